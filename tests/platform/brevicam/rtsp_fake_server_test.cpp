// CRtsp against a scripted server: control addresses without Content-Base,
// a stale Digest nonce, streams that break off or go out of step, silence,
// keep-alive, RTCP BYE, and calls it refuses from its own callbacks.
#include "fake_rtsp_server.h"
#include "rtsp.h"
#include "rtsp_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using fake_rtsp::Bytes;
using fake_rtsp::Connection;
using fake_rtsp::Server;

namespace {

// What a client received.
struct Client {
    CRtsp rtsp;
    // Guards the fields below, which the callbacks fill on the thread of the client while the test
    // waits on its own.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Bytes> units;
    std::vector<int> notices;  // but PLAYING, which is counted apart
    int playing = 0;
    // Becomes true when a unit arrives while no PLAYING notice has been counted, and stays so.
    bool unit_before_play = false;
    std::vector<std::string> log;
    // What rtsp_stop returned inside the video callback. It starts at 1 because the tests expect 0
    // or -1 from that call, so 1 means that no video callback has run.
    int stop_from_callback = 1;

    // The callbacks are set here, ahead of any rtsp_start, so no early notice or log line is
    // missed. They hold the address of this object, which therefore must stay where it is.
    Client()
    {
        rtsp.set_notify_cb(&Client::OnNotice, this);
        rtsp.set_video_cb(&Client::OnVideo, this);
        rtsp.set_log_cb(&Client::OnLog, this);
    }
    static void OnLog(const char* line, void* user)
    {
        auto& c = *static_cast<Client*>(user);
        std::lock_guard lock(c.mutex);
        c.log.emplace_back(line);
    }
    static int OnNotice(int notice, void* user)
    {
        auto& c = *static_cast<Client*>(user);
        std::lock_guard lock(c.mutex);
        // PLAYING returns before the list and the wake-up, so WaitNotices(1) waits for a loss or a
        // close and is not satisfied by a session that merely began.
        if (notice == RTSP_NOTICE_PLAYING) {
            c.playing++;
            return 0;
        }
        c.notices.push_back(notice);
        c.cond.notify_all();
        return 0;
    }
    // Keeps each unit and, on the way, tries to stop the session from inside its own callback,
    // which has to be refused.
    static int OnVideo(uint8_t* data, int length, uint32_t, uint16_t, void* user)
    {
        auto& c = *static_cast<Client*>(user);
        // Called before the mutex is taken. Were a notice or log line to come on this thread
        // during the call, its callback would need the same mutex, which cannot be locked twice.
        const int refused = c.rtsp.rtsp_stop();
        std::lock_guard lock(c.mutex);
        c.stop_from_callback = refused;
        c.unit_before_play = c.unit_before_play || c.playing == 0;
        // A unit is delivered with four bytes in front of it. They are dropped here so that it
        // compares equal to the payload the server sent, such as 0x65 1 2 3.
        c.units.emplace_back(data + 4, data + length);
        c.cond.notify_all();
        return 0;
    }
    // Waits until at least n notices have come or ms have passed, and returns false in the latter
    // case. Notices that came before the call count as well, so there is no race with a fast
    // server.
    bool WaitNotices(size_t n, int ms = 5000)
    {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return notices.size() >= n; });
    }
    bool WaitUnits(size_t n, int ms = 5000)
    {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return units.size() >= n; });
    }
};

// Gives a pointer that can be dereferenced in any case: a missing header yields an empty string,
// which is static so that it outlives the call.
const std::string* Header(const brevicam::RtspMessage& m, const char* name)
{
    static const std::string none;
    const std::string* v = m.Header(name);
    return v ? v : &none;
}

TEST(RtspFakeServer, ControlAddressesAndStopRefusedInCallback)
{
    struct Case {
        const char* name;
        std::vector<std::string> describe_headers;
        std::string session_control;  // a=control of the session, "" for none
        // SETUP goes to the address of the track, PLAY and TEARDOWN to that of the whole session.
        std::string setup, play;      // addresses after the port
    };
    // The cases follow how a control value is joined to its base. With no control, PLAY uses the
    // request address itself, and the track is appended after a slash. A control of * means the
    // base as it stands, so /base/ keeps its slash. A base without a final slash gets one, so /loc
    // and agg give /loc/agg.
    const std::vector<Case> cases = {
        {"relative to the request address", {}, "", "/live/main/trackID=1", "/live/main"},
        {"relative to Content-Base", {"Content-Base: rtsp://127.0.0.1:PORT/base/"}, "*", "/base/trackID=1", "/base/"},
        {"Content-Location without Content-Base", {"Content-Location: rtsp://127.0.0.1:PORT/loc"}, "agg",
         "/loc/trackID=1", "/loc/agg"},
    };
    // The low five bits of 0x65 are 5, the H.264 type of an IDR slice, so this is a unit that
    // decoding can start from.
    const Bytes idr = {0x65, 1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script needs the port in its headers, but the port exists only after the server it
        // is passed to has been built. The script first reads it when a client connects, which is
        // after it has been set, and atomic covers the change of threads.
        std::atomic<int> port{0};  // known once the server listens
        Server server([&](Connection& conn) {
            std::vector<std::string> headers = c.describe_headers;
            // Each header listed in a case has to contain PORT; without it find returns npos and
            // replace throws.
            for (std::string& h : headers)
                h.replace(h.find("PORT"), 4, std::to_string(port.load()));
            std::string sdp = fake_rtsp::H264Sdp();
            // The line goes in ahead of m=video, which makes it an attribute of the session.
            // Behind that line it would belong to the track.
            if (!c.session_control.empty())
                sdp.insert(sdp.find("m=video"), "a=control:" + c.session_control + "\r\n");
            // The Session header carries a time-out after the id, and the checks below expect the
            // client to send back only 5E55.
            if (conn.Handshake(sdp, 1, "Session: 5E55;timeout=60",
                               "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER", headers))
                conn.SendInterleaved(0, fake_rtsp::Rtp(1, 9000, true, idr));
        });
        const std::string url = server.Url("/live/main");
        port = std::stoi(url.substr(17));
        const std::string root = url.substr(0, url.find("/live"));
        Client client;
        ASSERT_EQ(client.rtsp.rtsp_start(url.c_str(), "", ""), 0);
        ASSERT_TRUE(client.WaitUnits(1));
        EXPECT_EQ(client.units[0], idr);
        EXPECT_EQ(client.stop_from_callback, -1) << "a callback cannot wait for its own thread";
        EXPECT_EQ(client.rtsp.video_codec(), RTSP_VIDEO_H264);
        EXPECT_EQ(client.rtsp.audio_codec(), RTSP_AUDIO_NONE);
        EXPECT_EQ(client.rtsp.rtsp_stop(), 0);
        EXPECT_FALSE(client.rtsp.rtp_over_udp());
        // The server may read the TEARDOWN a little after rtsp_stop has returned, so the requests
        // are fetched only once it has been seen.
        ASSERT_TRUE(server.WaitForRequest("TEARDOWN", 5000));
        const auto requests = server.Requests();
        // The requests come as OPTIONS, DESCRIBE, SETUP, PLAY and TEARDOWN, so index 2 is the
        // SETUP, 3 the PLAY and the last one the TEARDOWN.
        ASSERT_GE(requests.size(), 5u);
        EXPECT_EQ(requests[2].method, "SETUP");
        EXPECT_EQ(requests[2].uri, root + c.setup);
        EXPECT_EQ(*Header(requests[2], "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
        EXPECT_EQ(requests[3].uri, root + c.play) << "PLAY on the aggregate address";
        EXPECT_EQ(*Header(requests[3], "Session"), "5E55") << "the id without its time-out";
        EXPECT_EQ(requests.back().uri, root + c.play) << "TEARDOWN too";
        EXPECT_EQ(*Header(requests.back(), "Session"), "5E55");
        EXPECT_TRUE(client.notices.empty()) << "a stop asked for is no notice";
    }
}

// The client may answer a stale nonce with the fresh one a single time. With one stale reply the
// session goes on to play; with two it has to give up instead of trying for ever.
TEST(RtspFakeServer, StaleNonceIsAnsweredOnce)
{
    struct Case {
        const char* name;
        int stale_replies;  // 401 with stale=true after the first answer
        bool plays;
    };
    for (const Case& c : std::vector<Case>{{"one stale nonce: retried", 1, true},
                                           {"a second stale nonce: refused", 2, false}}) {
        SCOPED_TRACE(c.name);
        // Filled by the script and declared before the server, so it is still there for as long as
        // the script can run.
        std::vector<std::string> authorizations;
        Server server([&](Connection& conn) {
            auto m = conn.ReadRequest();  // OPTIONS
            if (!m)
                return;
            conn.Reply(*m, 200, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY"});
            m = conn.ReadRequest();
            if (!m)
                return;
            conn.Reply(*m, 401, {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\", qop=\"auth\""});
            // Each round refuses the nonce handed out before it and offers the next: round 1 takes
            // the answer for n0 and gives n1, round 2 takes the one for n1 and gives n2.
            for (int i = 1; i <= c.stale_replies; i++) {
                if (!(m = conn.ReadRequest()))
                    return;
                authorizations.push_back(*Header(*m, "Authorization"));
                conn.Reply(*m, 401,
                           {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n" + std::to_string(i) +
                            "\", qop=\"auth\", stale=true"});
            }
            // In the refused case the client sends nothing more after n2, so the script ends here.
            if (!(m = conn.ReadRequest()) || m->method != "DESCRIBE")
                return;
            authorizations.push_back(*Header(*m, "Authorization"));
            conn.Reply(*m, 200, {}, fake_rtsp::H264Sdp());
            if (!(m = conn.ReadRequest()))
                return;
            // This one belongs to SETUP. It uses the same nonce as the DESCRIBE before it, so its
            // count has to be 2.
            authorizations.push_back(*Header(*m, "Authorization"));
            conn.Reply(*m, 200, {"Session: 1", "Transport: RTP/AVP/TCP;interleaved=0-1"});
            if (!(m = conn.ReadRequest()))
                return;
            conn.Reply(*m, 200, {"Session: 1"});
            conn.SendInterleaved(0, fake_rtsp::Rtp(1, 1, true, {0x41, 7}));
        });
        Client client;
        ASSERT_EQ(client.rtsp.rtsp_start(server.Url("/s").c_str(), "admin", "secret"), 0);
        if (c.plays) {
            ASSERT_TRUE(client.WaitUnits(1));
            client.rtsp.rtsp_stop();
            // The three are DESCRIBE with n0, DESCRIBE with n1 and SETUP with n1; the header of
            // PLAY is not recorded.
            ASSERT_EQ(authorizations.size(), 3u);
            EXPECT_NE(authorizations[0].find("nonce=\"n0\""), std::string::npos);
            EXPECT_NE(authorizations[1].find("nonce=\"n1\""), std::string::npos) << "the fresh nonce";
            EXPECT_NE(authorizations[1].find("nc=00000001"), std::string::npos) << "a new nonce counts from 1";
            EXPECT_NE(authorizations[2].find("nc=00000002"), std::string::npos) << "later requests answer too";
            // The answer with the fresh nonce, recomputed here from RFC 2617.
            const std::string cnonce = authorizations[1].substr(authorizations[1].find("cnonce=\"") + 8, 16);
            // The client picks its cnonce at will, so it is taken from the header it sent: the 16
            // characters after the eight of cnonce=". With it the hash can be worked out
            // independently, over the full address and not just its path.
            const std::string want = brevicam::Md5Hex(
                brevicam::Md5Hex("admin:cam:secret") + ":n1:00000001:" + cnonce +
                ":auth:" + brevicam::Md5Hex("DESCRIBE:" + server.Url("/s")));
            EXPECT_NE(authorizations[1].find("response=\"" + want + "\""), std::string::npos) << authorizations[1];
        } else {
            ASSERT_TRUE(client.WaitNotices(1));
            EXPECT_EQ(client.notices, std::vector<int>{RTSP_NOTICE_CLOSED});
            client.rtsp.rtsp_stop();
            // One answer for n0 and one for n1; the challenge with n2 goes unanswered.
            EXPECT_EQ(authorizations.size(), 2u) << "no third answer";
        }
    }
}

// Whatever ends the stream, the client has to give exactly one close notice and one log line with
// the reason, and keep the unit that came before the damage.
TEST(RtspFakeServer, BrokenStreamsCloseCleanly)
{
    struct Case {
        const char* name;
        // Bytes sent raw behind the first good packet; an empty text stands for the RTCP BYE case.
        std::string after_play;
        bool close_connection;
        const char* told;  // the log's line
    };
    // The first case announces a frame of 0xffff, or 65535, bytes on channel 0 and sends only 100,
    // so the frame never completes. The lengths 4 and 8 are given to std::string because a plain
    // literal would end at the zero byte of the first text.
    const std::vector<Case> cases = {
        {"interleave length beyond what comes, then the connection closes",
         std::string("$\x00\xff\xff", 4) + std::string(100, 'x'), true,
         "session ended: the server closed the connection"},
        {"a byte that starts neither a frame nor a message", std::string("\x17garbage", 8), false,
         "session ended: the server's stream went out of step"},
        {"a reply that is not RTSP", "RTSP/1.0 abc\r\n\r\n", false,
         "session ended: the server's stream went out of step"},
        {"RTCP BYE", "", false, "session ended: the server ended the stream (RTCP BYE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](Connection& conn) {
            if (!conn.Handshake(fake_rtsp::H264Sdp(), 1))
                return;
            conn.SendInterleaved(0, fake_rtsp::Rtp(1, 1, true, {0x41, 7}));
            // The BYE goes out on channel 1, which carries RTCP beside the media on channel 0. In
            // it 0x81 is version 2 with one source, 203 the packet type, and the length 1 means
            // one 32-bit word after the first, which is the source id.
            if (c.after_play.empty())
                conn.SendInterleaved(1, {0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44});
            else
                conn.Send(c.after_play);
            if (c.close_connection)
                conn.Close();
        });
        Client client;
        client.rtsp.set_media_timeouts(20000, 30000);  // the notice must not come from silence
        ASSERT_EQ(client.rtsp.rtsp_start(server.Url("/s").c_str(), "", ""), 0);
        ASSERT_TRUE(client.WaitNotices(1));
        EXPECT_EQ(client.notices, std::vector<int>{RTSP_NOTICE_CLOSED});
        // Only the good packet counts; nothing of what followed it may come through as a unit.
        EXPECT_EQ(client.units.size(), 1u);
        // A stop after the session has ended by itself still succeeds.
        EXPECT_EQ(client.rtsp.rtsp_stop(), 0);
        EXPECT_EQ(client.playing, 1);
        EXPECT_FALSE(client.unit_before_play) << "PLAYING comes before the media";
        EXPECT_EQ(client.log, std::vector<std::string>{c.told});
    }
}

// A session that ends by itself says why in the log, in words; a slow
// answer is told with its time; PLAYING comes only with a PLAY answer.
TEST(RtspFakeServer, FailedAndSlowRequestsAreTold)
{
    struct Case {
        const char* name;
        std::function<void(Connection&)> script;
        // These are regular expressions that have to match the whole line, which is why the
        // parentheses and the dot are escaped.
        std::vector<std::string> told;  // patterns of the log's lines
    };
    // OPTIONS, then DESCRIBE answered with status after delay_ms.
    const auto describe = [](Connection& conn, int status, int delay_ms) {
        auto options = conn.ReadRequest();
        conn.Reply(*options, 200, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN"});
        auto request = conn.ReadRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        conn.Reply(*request, status, {}, status == 200 ? fake_rtsp::H264Sdp() : "");
    };
    // Only the last case gets as far as a PLAY answer, and only it is slow enough to be told about
    // its answer time.
    const std::vector<Case> cases = {
        {"DESCRIBE refused", [&](Connection& conn) { describe(conn, 404, 0); },
         {"session ended: DESCRIBE refused \\(404\\)"}},
        {"the camera closes before answering SETUP",
         [&](Connection& conn) {
             describe(conn, 200, 0);
             // Reads the SETUP and leaves it unanswered, so that the close falls while the client
             // is waiting for the reply.
             conn.ReadRequest();
             conn.Close();
         },
         {"session ended: the server closed the connection"}},
        {"DESCRIBE answered after 2.2 s, then the session plays and the camera closes it",
         [&](Connection& conn) {
             // The pattern takes 2.2 to 2.9 s, which leaves room for a loaded machine to add some
             // delay.
             describe(conn, 200, 2200);
             auto setup = conn.ReadRequest();
             conn.Reply(*setup, 200, {"Session: 5E55", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"});
             auto play = conn.ReadRequest();
             conn.Reply(*play, 200, {"Session: 5E55"});
             conn.Close();
         },
         {"the server took 2\\.[2-9] s to answer DESCRIBE", "session ended: the server closed the connection"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.script);
        Client client;
        ASSERT_EQ(client.rtsp.rtsp_start(server.Url("/s").c_str(), "", ""), 0);
        ASSERT_TRUE(client.WaitNotices(1));
        EXPECT_EQ(client.rtsp.rtsp_stop(), 0);
        EXPECT_EQ(client.notices, std::vector<int>{RTSP_NOTICE_CLOSED});
        // The number of expected lines doubles as the mark of a session that played: two lines
        // means the slow case, one means that no PLAY was answered. A new case has to fit this or
        // the check must change.
        EXPECT_EQ(client.playing, c.told.size() == 2 ? 1 : 0);
        // Has to be fatal, since the loop below uses the index of told for the log as well.
        ASSERT_EQ(client.log.size(), c.told.size());
        for (size_t i = 0; i < c.told.size(); i++)
            EXPECT_TRUE(std::regex_match(client.log[i], std::regex(c.told[i]))) << client.log[i];
    }
}

TEST(RtspFakeServer, SilenceGivesLossThenCloseAndTeardown)
{
    // The script sends one packet and ends without closing the connection. The server goes on
    // recording requests, as the wait for TEARDOWN below relies on.
    Server server([&](Connection& conn) {
        if (conn.Handshake(fake_rtsp::H264Sdp(), 1))
            conn.SendInterleaved(0, fake_rtsp::Rtp(1, 1, true, {0x41, 7}));
    });
    Client client;
    // Long enough that the one packet behind PLAY is in before silence is
    // counted, even on a loaded machine: else a second loss notice follows.
    client.rtsp.set_media_timeouts(1000, 2000);
    ASSERT_EQ(client.rtsp.rtsp_start(server.Url("/s").c_str(), "", ""), 0);
    ASSERT_TRUE(client.WaitNotices(2));
    // The loss is told after 1 s without media and the close after 2 s, each once and in this
    // order.
    EXPECT_EQ(client.notices, (std::vector<int>{RTSP_NOTICE_LOSS, RTSP_NOTICE_CLOSED}));
    ASSERT_EQ(client.log.size(), 1u);
    // Looking for the text at position 0 only makes this a test of how the line begins. The digits
    // after "2." depend on the timing and are left open.
    EXPECT_EQ(client.log[0].rfind("session ended: no media for 2.", 0), 0u) << client.log[0];
    EXPECT_TRUE(server.WaitForRequest("TEARDOWN", 5000)) << "the session is torn down";
    // The session has already ended and been torn down, so this stop has nothing more to tell and
    // must not add a notice.
    EXPECT_EQ(client.rtsp.rtsp_stop(), 0);
    EXPECT_EQ(client.notices.size(), 2u) << "nothing after the close notice";
}

TEST(RtspFakeServer, KeepAliveAtHalfTheSessionTimeout)
{
    struct Case {
        const char* name;
        std::string public_methods;
        // The method expected to keep the session alive, which follows from public_methods.
        std::string keepalive;
    };
    for (const Case& c : std::vector<Case>{{"GET_PARAMETER when offered", "OPTIONS, DESCRIBE, GET_PARAMETER",
                                            "GET_PARAMETER"},
                                           {"else OPTIONS", "OPTIONS, DESCRIBE, SETUP, PLAY", "OPTIONS"}}) {
        SCOPED_TRACE(c.name);
        Server server([&](Connection& conn) {
            // A time-out of one second makes the keep-alive due soon, well inside the 3 s that the
            // test waits for it.
            conn.Handshake(fake_rtsp::H264Sdp(), 1, "Session: K1;timeout=1", c.public_methods);
            // Keep-alives are answered like any request, in the stream.
            while (auto m = conn.ReadRequest()) {
                conn.Reply(*m, 200, {"Session: K1"});
                // The loop ends at the first keep-alive of the expected kind. Other requests are
                // answered too, so that a wrong choice of method shows up as a missed wait.
                if (m->method == c.keepalive)
                    break;
            }
        });
        Client client;
        ASSERT_EQ(client.rtsp.rtsp_start(server.Url("/s").c_str(), "", ""), 0);
        // OPTIONS also opened the session: the keep-alive is the second one.
        ASSERT_TRUE(server.WaitForRequest(c.keepalive, 3000, c.keepalive == "OPTIONS" ? 2 : 1));
        const auto requests = server.Requests();
        // Nothing has been stopped yet, so the last request is the keep-alive. It has to name the
        // session, or the server could not tell which one to keep.
        EXPECT_EQ(*Header(requests.back(), "Session"), "K1");
        EXPECT_TRUE(client.notices.empty()) << "the reply in the stream ends nothing";
        client.rtsp.rtsp_stop();
    }
}

// Checks a login without starting a session, and keeps a refused password apart from a camera that
// gives no answer.
TEST(RtspFakeServer, AuthCheck)
{
    struct Case {
        const char* name;
        const char* password;
        int want;
    };
    for (const Case& c : std::vector<Case>{{"right password", "secret", RTSP_AUTH_ACCEPTED},
                                           {"wrong password", "guess", RTSP_AUTH_REFUSED}}) {
        SCOPED_TRACE(c.name);
        Server server([&](Connection& conn) {
            auto m = conn.ReadRequest();
            if (!m)
                return;
            // The first request comes without credentials and gets the challenge; the second has
            // to carry them on the same connection.
            conn.Reply(*m, 401, {"WWW-Authenticate: Basic realm=\"cam\""});
            if (!(m = conn.ReadRequest()))
                return;
            const bool ok = *Header(*m, "Authorization") == "Basic YWRtaW46c2VjcmV0";  // admin:secret
            // A wrong password meets the same challenge again, which the client has to take as a
            // refusal and not as a reason for another try.
            conn.Reply(*m, ok ? 200 : 401, {"WWW-Authenticate: Basic realm=\"cam\""}, ok ? fake_rtsp::H264Sdp() : "");
        });
        CRtsp rtsp;
        EXPECT_EQ(rtsp.rtsp_auth(server.Url("/s").c_str(), "admin", c.password), c.want);
    }
    {
        // A slow camera takes seconds to DESCRIBE: its answer still counts.
        Server slow([&](Connection& conn) {
            // No challenge is sent here, so a plain 200 to the first request is enough to be
            // accepted. The client keeps its default request time-out, which has to be longer than
            // the six seconds.
            auto m = conn.ReadRequest();
            if (!m)
                return;
            std::this_thread::sleep_for(std::chrono::seconds(6));
            conn.Reply(*m, 200, {}, fake_rtsp::H264Sdp());
        });
        CRtsp rtsp;
        EXPECT_EQ(rtsp.rtsp_auth(slow.Url("/s").c_str(), "admin", "secret"), RTSP_AUTH_ACCEPTED);
    }
    CRtsp rtsp;
    // Shortens the wait for an answer for this client only, which all the remaining checks use.
    rtsp.set_request_timeout(500);
    int closed_port;
    {
        // This server exists just to obtain a port number. It is gone at the end of the block, so
        // nothing listens on that port when the client tries it.
        Server gone([](Connection&) {});
        closed_port = std::stoi(gone.Url("").substr(17));
    }
    EXPECT_EQ(rtsp.rtsp_auth(("rtsp://127.0.0.1:" + std::to_string(closed_port) + "/s").c_str(), "a", "b"),
              RTSP_AUTH_NO_ANSWER);
    // An address with another scheme is reported the same way as a camera that cannot be reached.
    EXPECT_EQ(rtsp.rtsp_auth("http://127.0.0.1/", "a", "b"), RTSP_AUTH_NO_ANSWER);
    // A line break inside the user name would split the header lines of a request, so the start
    // fails with -1 for such a name.
    EXPECT_EQ(rtsp.rtsp_start("rtsp://127.0.0.1/s", "bad\r\nuser", "x"), -1) << "refused before anything is sent";
}

// Redirects: 301, 302, 303 and 307 to DESCRIBE are followed (the session
// and the login check), told with the new host and port, at most 3 in a
// row; the credentials go along only to the same host.
TEST(RtspFakeServer, RedirectsAreFollowedAndTold)
{
    // The camera the redirects lead to: Basic, as the credentials show.
    auto camera = [](std::vector<std::string>* authorizations) {
        // The script keeps only the pointer, so the vector has to outlive the server. The callers
        // below declare it first for that reason.
        return [authorizations](Connection& conn) {
            while (auto m = conn.ReadRequest()) {
                const std::string a = *Header(*m, "Authorization");
                // Requests without credentials are recorded as empty strings, so the list shows
                // both how often the camera was asked and what it was given.
                authorizations->push_back(a);
                if (a.empty()) {
                    conn.Reply(*m, 401, {"WWW-Authenticate: Basic realm=\"cam\""});
                    // The connection stays open after the challenge, so the client can answer it
                    // there.
                    continue;
                }
                conn.Reply(*m, 200, {"Public: OPTIONS, DESCRIBE"}, m->method == "DESCRIBE" ? fake_rtsp::H264Sdp() : "");
                if (m->method == "DESCRIBE")
                    return;
            }
        };
    };
    // A server that answers DESCRIBE with status and Location to.
    auto redirecting = [](int status, std::string to) {
        // Both values are copied into the script, because it runs long after this call has
        // returned.
        return [status, to](Connection& conn) {
            while (auto m = conn.ReadRequest()) {
                if (m->method == "DESCRIBE") {
                    conn.Reply(*m, status, {"Location: " + to});
                    return;
                }
                // Requests ahead of DESCRIBE, such as OPTIONS, succeed, so the redirect is met at
                // DESCRIBE and nowhere earlier.
                conn.Reply(*m, 200, {"Public: OPTIONS, DESCRIBE"});
            }
        };
    };
    for (int status : {301, 302, 303, 307}) {
        SCOPED_TRACE(status);
        std::vector<std::string> authorizations;
        Server target(camera(&authorizations));
        Server first(redirecting(status, target.Url("/real")));
        CRtsp rtsp;
        EXPECT_EQ(rtsp.rtsp_auth(first.Url("/s").c_str(), "admin", "secret"), RTSP_AUTH_ACCEPTED);
        // Exactly two requests reach the target: one without credentials, which is challenged, and
        // one with them. The two servers differ in their port only, so it is the host that decides
        // and not the port.
        EXPECT_EQ(authorizations, (std::vector<std::string>{"", "Basic YWRtaW46c2VjcmV0"}))
            << "the same host gets the credentials";
    }
    {
        // The session: the log names the new host and port.
        std::vector<std::string> authorizations;
        Server target(camera(&authorizations));
        Server first(redirecting(302, target.Url("/real")));
        Client client;
        ASSERT_EQ(client.rtsp.rtsp_start(first.Url("/s").c_str(), "admin", "secret"), 0);
        // Waits until the redirect has been followed, so the stop does not come before there is
        // anything to tell.
        ASSERT_TRUE(target.WaitForRequest("DESCRIBE", 5000));
        client.rtsp.rtsp_stop();
        const std::string told = "the server redirected DESCRIBE (302) to 127.0.0.1 port " + target.Url("").substr(17);
        std::lock_guard lock(client.mutex);
        // The line is looked for anywhere in the log, since other lines may stand before or after
        // it.
        EXPECT_NE(std::find(client.log.begin(), client.log.end(), told), client.log.end()) << told;
    }
    {
        // Another host ("localhost" is not the address the credentials were
        // given for) is asked without them.
        std::vector<std::string> authorizations;
        Server target(camera(&authorizations));
        // The same server under another name: substr(17) keeps the port and the path and drops the
        // numeric host, so only the spelling of the host differs.
        const std::string elsewhere = "rtsp://localhost:" + target.Url("/real").substr(17);
        Server first(redirecting(302, elsewhere));
        Client client;
        ASSERT_EQ(client.rtsp.rtsp_start(first.Url("/s").c_str(), "admin", "secret"), 0);
        // Without credentials the client cannot answer the challenge of the camera, so the session
        // ends by itself.
        ASSERT_TRUE(client.WaitNotices(1));
        client.rtsp.rtsp_stop();
        // Needed because the loop below would also pass if the second host had never been asked.
        EXPECT_FALSE(authorizations.empty()) << "the other host was asked";
        for (const std::string& a : authorizations)
            EXPECT_EQ(a, "") << "a credential went to another host";
    }
    {
        // A loop ends after 3 redirects.
        std::vector<std::unique_ptr<Server>> hops;
        std::string next = "rtsp://127.0.0.1:1/never";
        // The chain is built from its end: each new server redirects to the one made before it,
        // and next finally holds the address of the outermost. With five servers there are more
        // redirects than the three that are followed.
        for (int i = 0; i < 5; i++) {
            hops.push_back(std::make_unique<Server>(redirecting(302, next)));
            next = hops.back()->Url("/s");
        }
        CRtsp rtsp;
        EXPECT_EQ(rtsp.rtsp_auth(next.c_str(), "admin", "secret"), RTSP_AUTH_NO_ANSWER);
    }
}

}  // namespace
