// The K2V message codec: framing over arbitrary chunking, refusal of bad
// framing, and exact-size body decoders.
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace tarnlink::wire;

std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WireParser, YieldsMessagesWhateverTheChunking)
{
    std::vector<uint8_t> big(70000, 0xAB);
    const auto stream = Cat({Encode(kHello, 1, false, EncodeHelloRequest()), Encode(kHeartbeat, 2, true, {}),
                             Encode(kConfigSetV3, 3, false, EncodeConfigSet(200, -1, big))});
    for (size_t chunk : {size_t(1), size_t(7), size_t(16), size_t(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        Parser p(kMaxControlBody);
        std::vector<std::pair<Header, size_t>> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            p.Append(stream.data() + at, std::min(chunk, stream.size() - at));
            Header h;
            std::span<const uint8_t> body;
            while (p.Next(h, body) == Parser::kMessage)
                got.push_back({h, body.size()});
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].first.type, kHello);
        EXPECT_EQ(got[1].first.request_id, 2u);
        EXPECT_TRUE(got[1].first.is_reply());
        EXPECT_EQ(got[2].second, big.size() + 12);
        EXPECT_FALSE(p.failed());
        EXPECT_EQ(p.buffered(), 0u);
    }
}

TEST(WireParser, BreaksOnBadFramingAndStaysBroken)
{
    auto header = [](uint8_t version, uint32_t length) {
        std::vector<uint8_t> m = Encode(kHeartbeat, 9, false, {});
        m[4] = version;
        media_wr_le32(m.data() + 12, length);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t limit;
        Parser::Result expect;
    } cases[] = {
        {"bad magic in the first bytes", {'H', 'T', 'T'}, 1024, Parser::kBadMagic},
        {"body over the limit", header(kVersion, 1025), 1024, Parser::kTooLong},
        {"length near 2^32", header(kVersion, 0xFFFFFFF0u), kMaxMediaBody, Parser::kTooLong},
        {"another version", header(2, 0), 1024, Parser::kWrongVersion},
        {"truncated body waits", header(kVersion, 100), 1024, Parser::kNeedMore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parser p(c.limit);
        p.Append(c.bytes.data(), c.bytes.size());
        Header h;
        std::span<const uint8_t> body;
        EXPECT_EQ(p.Next(h, body), c.expect);
        if (c.expect != Parser::kNeedMore) {
            // Good bytes after a break are not read: the stream is lost.
            const auto good = Encode(kHeartbeat, 1, false, {});
            p.Append(good.data(), good.size());
            EXPECT_EQ(p.Next(h, body), c.expect);
        }
    }
}

TEST(WireBodies, DecodersTakeExactlyTheirBody)
{
    LoginRequest login;
    login.user = "admin";
    login.client_nonce.fill(3);
    login.proof.fill(4);
    LoginReply reply;
    reply.media_port = 6060;
    reply.channels = 2;
    AttachRequest attach;
    attach.channel = 1;
    attach.stream = 4;
    PtzRequest ptz;
    ptz.command = 42;
    EventPush ev;
    ev.code = 1;
    const uint8_t payload[5] = {0, 0, 0, 1, 0x67};
    MediaFrameHeader fh{};
    fh.frame_type = 1;
    ProbeAnswer probe;
    probe.run = 7;
    std::strcpy(probe.record.ip, "127.0.0.1");

    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        bool (*decode)(std::span<const uint8_t>);
    } cases[] = {
        {"login request", EncodeLoginRequest(login),
         [](std::span<const uint8_t> b) { LoginRequest o; return DecodeLoginRequest(b, o) && o.user == "admin"; }},
        {"login reply", EncodeLoginReply(reply),
         [](std::span<const uint8_t> b) { LoginReply o; return DecodeLoginReply(b, o) && o.media_port == 6060; }},
        {"attach", EncodeAttachRequest(attach),
         [](std::span<const uint8_t> b) { AttachRequest o; return DecodeAttachRequest(b, o) && o.stream == 4; }},
        {"configuration read", EncodeConfigGet({101, -1, 22248}),
         [](std::span<const uint8_t> b) { ConfigGetRequest o; return DecodeConfigGet(b, o) && o.length == 22248; }},
        {"configuration write", EncodeConfigSet(5, 0, std::vector<uint8_t>(10, 1)),
         [](std::span<const uint8_t> b) { ConfigSetRequest o; return DecodeConfigSet(b, o) && o.data.size() == 10; }},
        {"ptz", EncodePtz(ptz), [](std::span<const uint8_t> b) { PtzRequest o; return DecodePtz(b, o) && o.command == 42; }},
        {"event", EncodeEvent(ev), [](std::span<const uint8_t> b) { EventPush o; return DecodeEvent(b, o) && o.code == 1; }},
        {"frame", EncodeFramePush(1, {}, fh, payload),
         [](std::span<const uint8_t> b) { FramePush o; return DecodeFramePush(b, o) && o.header.payload_length == 5; }},
        {"probe answer", EncodeProbeAnswer(probe),
         [](std::span<const uint8_t> b) { ProbeAnswer o; return DecodeProbeAnswer(b, o) && o.run == 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.decode(c.body));
        for (size_t cut = 0; cut < c.body.size(); cut += std::max<size_t>(1, c.body.size() / 13))
            EXPECT_FALSE(c.decode(std::span(c.body).first(cut))) << "cut at " << cut;
        if (std::string(c.name) != "frame") {  // a frame's extra bytes are its payload, checked below
            auto longer = c.body;
            longer.push_back(0);
            EXPECT_FALSE(c.decode(longer));
        }
    }
}

TEST(WireBodies, FramesWhoseLengthLiesAreRefused)
{
    const uint8_t payload[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    MediaFrameHeader h{};
    h.frame_type = 1;
    auto body = EncodeFramePush(1, {}, h, payload);
    FramePush f;
    ASSERT_TRUE(DecodeFramePush(body, f));
    media_wr_le32(body.data() + 16 + 24, 9);  // header claims one byte more than sent
    EXPECT_FALSE(DecodeFramePush(body, f));
    media_wr_le32(body.data() + 16 + 24, 0xFFFFFFFFu);
    EXPECT_FALSE(DecodeFramePush(body, f));
    body[16] = 0x55;  // start code broken
    EXPECT_FALSE(DecodeFramePush(body, f));
    const auto bad_config = EncodeConfigGet({1, -1, TARNLINK_CONFIG_DATA_MAX + 1});
    ConfigGetRequest c;
    EXPECT_FALSE(DecodeConfigGet(bad_config, c));
}

TEST(WireProofs, DependOnPasswordNoncesAndSide)
{
    Nonce a{}, b{};
    a.fill(1);
    b.fill(2);
    const Proof p = ClientProof("secret", a, b, "admin");
    EXPECT_TRUE(ProofEqual(p, ClientProof("secret", a, b, "admin")));
    EXPECT_FALSE(ProofEqual(p, ClientProof("secreT", a, b, "admin")));
    EXPECT_FALSE(ProofEqual(p, ClientProof("secret", b, a, "admin")));
    EXPECT_FALSE(ProofEqual(p, ClientProof("secret", a, b, "admin2")));
    EXPECT_FALSE(ProofEqual(p, DeviceProof("secret", a, b, "admin")));
}

}  // namespace
