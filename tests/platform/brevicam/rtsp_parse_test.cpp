// The RTSP client's readers of outside text: stream addresses, replies,
// Session and Transport headers, the interleaved stream, authentication
// challenges and answers, and SDP.
#include "rtsp_auth.h"
#include "rtsp_message.h"
#include "sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brevicam;

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(RtspUrl, Table)
{
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string host;
        int port;
        std::string user, password, request_uri;
    };
    const std::vector<Case> cases = {
        {"plain camera address", "rtsp://192.168.1.10/stream1", true, "192.168.1.10", 554, "", "",
         "rtsp://192.168.1.10/stream1"},
        {"credentials are taken out of the request address", "rtsp://admin:p%40ss@10.0.0.2:8554/live?ch=1", true,
         "10.0.0.2", 8554, "admin", "p@ss", "rtsp://10.0.0.2:8554/live?ch=1"},
        {"IPv6 literal", "rtsp://[::1]:8554/a", true, "::1", 8554, "", "", "rtsp://[::1]:8554/a"},
        {"scheme in capitals, no path", "RTSP://cam", true, "cam", 554, "", "", "rtsp://cam"},
        {"another scheme", "http://cam/", false, "", 0, "", "", ""},
        {"no host", "rtsp://", false, "", 0, "", "", ""},
        {"empty host after userinfo", "rtsp://u:p@/x", false, "", 0, "", "", ""},
        {"port 0", "rtsp://cam:0/", false, "", 0, "", "", ""},
        {"port above 65535", "rtsp://cam:70000/", false, "", 0, "", "", ""},
        {"space would split the request line", "rtsp://cam/a b", false, "", 0, "", "", ""},
        {"line break would add a header", "rtsp://cam/a\r\nX-Evil: 1", false, "", 0, "", "", ""},
        {"unclosed IPv6 bracket", "rtsp://[::1/x", false, "", 0, "", "", ""},
        {"bad percent escape in the password", "rtsp://u:%zz@cam/", false, "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspUrl u;
        ASSERT_EQ(ParseRtspUrl(c.text, &u), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.request_uri, c.request_uri);
    }
}

TEST(RtspMessage, RepliesAndServerRequests)
{
    struct Case {
        const char* name;
        std::string text;
        ParseStatus status;
        int code;
        std::string body;
        std::string rest = "";  // bytes after the message
    };
    const std::string sdp_reply =
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\nRTSP/1.0";
    const std::vector<Case> cases = {
        {"reply with body, next message behind it", sdp_reply, ParseStatus::kDone, 200, "v=0\r\n", "RTSP/1.0"},
        {"headers not complete", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", ParseStatus::kNeedMore, 0, ""},
        {"body not complete", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", ParseStatus::kNeedMore, 0, ""},
        {"bare LF line ends", "RTSP/1.0 401 Unauthorized\nCSeq: 3\n\n", ParseStatus::kDone, 401, ""},
        {"status not a number", "RTSP/1.0 2x0 OK\r\n\r\n", ParseStatus::kBad, 0, ""},
        {"HTTP is not RTSP", "HTTP/1.1 200 OK\r\n\r\n", ParseStatus::kBad, 0, ""},
        {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", ParseStatus::kBad, 0, ""},
        {"length over the cap", "RTSP/1.0 200 OK\r\nContent-Length: 999999999\r\n\r\n", ParseStatus::kBad, 0, ""},
        {"header line without colon", "RTSP/1.0 200 OK\r\nGarbage\r\n\r\n", ParseStatus::kBad, 0, ""},
        {"endless headers", "RTSP/1.0 200 OK\r\n" + std::string(kMaxHeaderBytes, 'a'), ParseStatus::kBad, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspMessage m;
        size_t used = 0;
        ASSERT_EQ(ParseRtspMessage(Bytes(c.text), c.text.size(), &used, &m), c.status);
        if (c.status != ParseStatus::kDone)
            continue;
        EXPECT_EQ(m.status, c.code);
        EXPECT_EQ(m.body, c.body);
        EXPECT_EQ(c.text.substr(used), c.rest);
    }

    const std::string folded =
        "RTSP/1.0 200 OK\r\ncseq: 7\r\nPublic: OPTIONS, DESCRIBE,\r\n GET_PARAMETER\r\nPublic: PLAY\r\n\r\n";
    RtspMessage m;
    size_t used = 0;
    ASSERT_EQ(ParseRtspMessage(Bytes(folded), folded.size(), &used, &m), ParseStatus::kDone);
    EXPECT_EQ(m.CSeq(), 7) << "header names are case-insensitive";
    EXPECT_TRUE(PublicHasMethod(m, "GET_PARAMETER")) << "a folded line continues its header";
    EXPECT_TRUE(PublicHasMethod(m, "play")) << "every Public header counts";
    EXPECT_FALSE(PublicHasMethod(m, "RECORD"));

    const std::string announce = "ANNOUNCE rtsp://cam/x RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    ASSERT_EQ(ParseRtspMessage(Bytes(announce), announce.size(), &used, &m), ParseStatus::kDone);
    EXPECT_TRUE(m.is_request);
    EXPECT_EQ(m.method, "ANNOUNCE");
}

TEST(RtspMessage, SessionAndTransportHeaders)
{
    SessionHeader s;
    ASSERT_TRUE(ParseSessionHeader(" 7C0A8F2B;timeout=30", &s));
    EXPECT_EQ(s.id, "7C0A8F2B");
    EXPECT_EQ(s.timeout, 30);
    ASSERT_TRUE(ParseSessionHeader("abc", &s));
    EXPECT_EQ(s.timeout, 0) << "no time-out given";
    EXPECT_FALSE(ParseSessionHeader(";timeout=5", &s)) << "no id";

    struct Case {
        const char* name;
        std::string value;
        bool ok, tcp;
        int ch0, ch1, sp0, sp1;
    };
    const std::vector<Case> cases = {
        {"interleaved", "RTP/AVP/TCP;unicast;interleaved=2-3", true, true, 2, 3, 0, 0},
        {"UDP with server ports", "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B", true,
         false, -1, -1, 6970, 6971},
        {"chosen transport first in a list", "RTP/AVP/TCP;interleaved=0-1,RTP/AVP;unicast", true, true, 0, 1, 0, 0},
        {"channel beyond one byte", "RTP/AVP/TCP;interleaved=300-301", false, false, 0, 0, 0, 0},
        {"not RTP", "RAW/RAW/UDP;unicast", false, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHeader t;
        ASSERT_EQ(ParseTransportHeader(c.value, &t), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(t.tcp, c.tcp);
        EXPECT_EQ(t.interleaved[0], c.ch0);
        EXPECT_EQ(t.interleaved[1], c.ch1);
        EXPECT_EQ(t.server_port[0], c.sp0);
        EXPECT_EQ(t.server_port[1], c.sp1);
    }
}

TEST(InterleaveReader, SplitsFramesAndRepliesFedByteByByte)
{
    const std::string stream = std::string("$\x00\x00\x03" "abc", 7) + "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n" +
                               std::string("$\x01\x00\x00", 4) + std::string("$\x02\x01\x00", 4) +
                               std::string(256, 'x');
    InterleaveReader r;
    std::vector<std::string> seen;
    for (char c : stream) {
        r.Feed(reinterpret_cast<const uint8_t*>(&c), 1);
        for (auto item = r.Next(); item.kind != InterleaveReader::Item::kNone; item = r.Next()) {
            ASSERT_NE(item.kind, InterleaveReader::Item::kBad);
            if (item.kind == InterleaveReader::Item::kFrame)
                seen.push_back("frame " + std::to_string(item.channel) + " " + std::to_string(item.size));
            else
                seen.push_back("reply " + std::to_string(item.message.CSeq()));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"frame 0 3", "reply 5", "frame 1 0", "frame 2 256"}));

    InterleaveReader bad;
    bad.Feed(Bytes("\x17garbage"), 8);
    EXPECT_EQ(bad.Next().kind, InterleaveReader::Item::kBad) << "a stream out of step cannot be resynchronised";
}

TEST(RtspAuth, ChallengesTable)
{
    struct Case {
        const char* name;
        std::string value;
        bool ok;
        AuthChallenge::Scheme scheme;
        std::string realm, nonce;
        bool qop, stale, sess;
    };
    const std::vector<Case> cases = {
        {"GStreamer's Digest", "Digest realm=\"GStreamer RTSP Server\", nonce=\"5ce33f23ea234802\"", true,
         AuthChallenge::kDigest, "GStreamer RTSP Server", "5ce33f23ea234802", false, false, false},
        {"qop list, stale, escaped quote", "Digest realm=\"a\\\"b\",qop=\"auth,auth-int\",nonce=n1,stale=TRUE", true,
         AuthChallenge::kDigest, "a\"b", "n1", true, true, false},
        {"MD5-sess", "Digest realm=r, nonce=n, algorithm=MD5-sess", true, AuthChallenge::kDigest, "r", "n", false,
         false, true},
        {"Basic", "Basic realm=\"cam\"", true, AuthChallenge::kBasic, "cam", "", false, false, false},
        {"qop auth-int only is not answered with auth", "Digest realm=r, nonce=n, qop=\"auth-int\"", true,
         AuthChallenge::kDigest, "r", "n", false, false, false},
        {"SHA-256 is not offered by this client", "Digest realm=r, nonce=n, algorithm=SHA-256", false,
         AuthChallenge::kNone, "", "", false, false, false},
        {"Digest without nonce", "Digest realm=r", false, AuthChallenge::kNone, "", "", false, false, false},
        {"unknown scheme", "Bearer realm=r", false, AuthChallenge::kNone, "", "", false, false, false},
        {"line break inside a value", "Digest realm=\"a\r\nX: y\", nonce=n", false, AuthChallenge::kNone, "", "",
         false, false, false},
        {"unterminated quoted string", "Digest realm=\"abc, nonce=n", false, AuthChallenge::kNone, "", "", false,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthChallenge a;
        ASSERT_EQ(ParseAuthChallenge(c.value, &a), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(a.scheme, c.scheme);
        EXPECT_EQ(a.realm, c.realm);
        EXPECT_EQ(a.nonce, c.nonce);
        EXPECT_EQ(a.qop_auth, c.qop);
        EXPECT_EQ(a.stale, c.stale);
        EXPECT_EQ(a.md5_sess, c.sess);
    }

    RtspMessage both;
    both.headers = {{"WWW-Authenticate", "Basic realm=\"x\""}, {"WWW-Authenticate", "Digest realm=\"x\", nonce=\"q\""}};
    AuthChallenge picked;
    ASSERT_TRUE(PickChallenge(both, &picked));
    EXPECT_EQ(picked.scheme, AuthChallenge::kDigest) << "Digest before Basic";
}

TEST(RtspAuth, AnswersMatchReferenceDigests)
{
    // RFC 2617 3.5, method and address as given there.
    RtspAuthenticator rfc("Mufasa", "Circle Of Life");
    AuthChallenge c;
    ASSERT_TRUE(ParseAuthChallenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        &c));
    rfc.SetChallenge(c);
    rfc.SetCnonceForTest("0a4f113b");
    const std::string h = rfc.Header("GET", "/dir/index.html");
    EXPECT_NE(h.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << h;
    EXPECT_NE(h.find("nc=00000001"), std::string::npos) << h;
    EXPECT_NE(h.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << h;
    EXPECT_NE(rfc.Header("GET", "/dir/index.html").find("nc=00000002"), std::string::npos) << "nonce count goes up";

    // Without qop, as GStreamer asks (reference value from Python's hashlib).
    RtspAuthenticator gst("admin", "secret");
    ASSERT_TRUE(ParseAuthChallenge("Digest realm=\"GStreamer RTSP Server\", nonce=\"5ce33f23ea234802\"", &c));
    gst.SetChallenge(c);
    const std::string g = gst.Header("DESCRIBE", "rtsp://127.0.0.1:8554/v");
    EXPECT_NE(g.find("response=\"6fc403177acf71feecd1ad5bb409ec93\""), std::string::npos) << g;
    EXPECT_EQ(g.find("nc="), std::string::npos) << g;

    // RFC 7617 2.
    RtspAuthenticator basic("Aladdin", "open sesame");
    ASSERT_TRUE(ParseAuthChallenge("Basic realm=\"WallyWorld\"", &c));
    EXPECT_EQ(basic.Header("DESCRIBE", "rtsp://x/"), "") << "nothing is sent before a challenge";
    basic.SetChallenge(c);
    EXPECT_EQ(basic.Header("DESCRIBE", "rtsp://x/"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    EXPECT_FALSE(RtspAuthenticator::UsableCredentials("admin\r\nX-Evil: 1", "p"));
    EXPECT_FALSE(RtspAuthenticator::UsableCredentials("ad:min", "p")) << "a colon cannot stand in a Basic user";
    EXPECT_TRUE(RtspAuthenticator::UsableCredentials("admin", "pä:ss\"word"));
}

TEST(Sdp, MediaSectionsTable)
{
    // GStreamer's answer for H.265 with A-law.
    const std::string gst =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nt=0 0\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H265/90000\r\n"
        "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA/koCQ;sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA/oAUCAWllkqSTK8BaAgAAAwACAAADADIQ;"
        "sprop-pps=RAHBcrRiQA==\r\na=control:stream=0\r\n"
        "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:stream=1\r\n";
    SdpSession s;
    ASSERT_TRUE(ParseSdp(gst, &s));
    EXPECT_EQ(s.control, "*");
    ASSERT_EQ(s.media.size(), 2u);
    EXPECT_EQ(s.media[0].encoding, "H265");
    EXPECT_EQ(s.media[0].clock_rate, 90000);
    EXPECT_EQ(s.media[0].control, "stream=0");
    const auto sets = SdpParameterSets(s.media[0]);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ((sets[0][0] >> 1) & 0x3F, 32) << "VPS";
    EXPECT_EQ((sets[1][0] >> 1) & 0x3F, 33) << "SPS";
    EXPECT_EQ((sets[2][0] >> 1) & 0x3F, 34) << "PPS";
    EXPECT_EQ(s.media[1].encoding, "PCMA");
    EXPECT_EQ(s.media[1].payload_type, 8);

    const std::string camera =
        "v=0\nm=video 0 RTP/AVP 96 97\na=rtpmap:97 JPEG/90000\na=rtpmap:96 h264/90000\n"
        "a=fmtp:96 packetization-mode=1; Sprop-Parameter-Sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA\n"
        "m=audio 0 RTP/AVP 0\n"
        "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/16000/2\na=fmtp:97 streamtype=5; config=1408\n";
    ASSERT_TRUE(ParseSdp(camera, &s));
    ASSERT_EQ(s.media.size(), 3u);
    EXPECT_EQ(s.media[0].encoding, "H264") << "the first format's rtpmap, upper case";
    const auto h264_sets = SdpParameterSets(s.media[0]);
    ASSERT_EQ(h264_sets.size(), 2u) << "fmtp keys are case-insensitive, padding may be missing";
    EXPECT_EQ(h264_sets[0][0] & 0x1F, 7);
    EXPECT_EQ(h264_sets[1][0] & 0x1F, 8);
    EXPECT_EQ(s.media[1].encoding, "PCMU") << "static payload type 0 without rtpmap";
    EXPECT_EQ(s.media[1].clock_rate, 8000);
    EXPECT_EQ(s.media[2].channels, 2);
    EXPECT_EQ(HexBytes(s.media[2].fmtp["config"], 64), (std::vector<uint8_t>{0x14, 0x08}));

    EXPECT_FALSE(ParseSdp("v=0\r\ns=no media\r\n", &s));
    std::string many = "v=0\n";
    for (size_t i = 0; i <= kMaxSdpMedia; i++)
        many += "m=video 0 RTP/AVP 96\n";
    EXPECT_FALSE(ParseSdp(many, &s)) << "media sections are capped";
    EXPECT_FALSE(ParseSdp("m=video 0\n", &s)) << "m= line without a format";
}

TEST(Sdp, ControlAddresses)
{
    struct Case {
        std::string base, control, want;
    };
    const std::vector<Case> cases = {
        {"rtsp://h:554/live/", "stream=0", "rtsp://h:554/live/stream=0"},
        {"rtsp://h/live", "trackID=1", "rtsp://h/live/trackID=1"},
        {"rtsp://h/live/", "/trackID=1", "rtsp://h/live/trackID=1"},
        {"rtsp://h/live", "rtsp://other:8554/x/track1", "rtsp://other:8554/x/track1"},
        {"rtsp://h/live", "*", "rtsp://h/live"},
        {"rtsp://h/live", "", "rtsp://h/live"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveControl(c.base, c.control), c.want) << c.base << " + " << c.control;
}

}  // namespace
