// The simulator against raw and hostile clients: it refuses what is not
// K2V, media attaches without a login, and stays up for the next client.
#include "devsim.h"
#include "device_impl.h"
#include "net.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace wire = tarnlink::wire;
namespace net = tarnlink::net;

class DevsimRaw : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.accounts = {{"admin", "pw"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.io_timeout_ms = 500;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
    }
    void TearDown() override { device_->Stop(); }
    int Connect()
    {
        int e = 0;
        return net::ConnectTcp("127.0.0.1", device_->port(), 1000, &e);
    }
    // Sends bytes, then reads what comes back until the device closes.
    std::vector<uint8_t> SendAndDrain(const std::vector<uint8_t>& bytes)
    {
        int fd = Connect();
        EXPECT_GE(fd, 0);
        net::SendAll(fd, bytes, 1000);
        wire::Parser p(wire::kMaxControlBody);
        std::vector<uint8_t> answer;
        while (net::ReadInto(fd, p, 3000) == net::kRead) {
        }
        wire::Header h;
        std::span<const uint8_t> body;
        if (p.Next(h, body) == wire::Parser::kMessage) {
            int32_t status = 0;
            std::span<const uint8_t> payload;
            if (wire::SplitReply(body, status, payload))
                answer = {uint8_t(status)};
        }
        ::close(fd);
        return answer;
    }
    std::unique_ptr<devsim::Device> device_;
};

TEST_F(DevsimRaw, HostileClientsAreAnsweredOrDroppedAndTheDeviceStaysUp)
{
    wire::AttachRequest attach;  // a token nobody was given
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> answer;  // status byte of the reply, or nothing
    } cases[] = {
        {"HTTP request", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}, {}},
        {"oversized first message", [] {
             auto m = wire::Encode(wire::kHello, 1, false, {});
             media_wr_le32(m.data() + 12, 0x7FFFFFFF);
             return m; }(), {}},
        {"request before login", wire::Encode(wire::kPtzControl, 1, false, std::vector<uint8_t>(24, 0)), {TARNLINK_ERR_DEVICE}},
        {"another version", [] {
             auto m = wire::Encode(wire::kHello, 1, false, wire::EncodeHelloRequest());
             m[4] = 3;
             return m; }(), {TARNLINK_ERR_VERSION}},
        {"media attach without a login", wire::Encode(wire::kStreamAttach, 1, false, wire::Body(attach)),
         {TARNLINK_ERR_BAD_PASSWORD}},
        {"truncated hello", [] {
             auto m = wire::Encode(wire::kHello, 1, false, wire::EncodeHelloRequest());
             m.pop_back();
             return m; }(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendAndDrain(c.bytes), c.answer);
    }
    // Still serving: a proper hello gets its nonce.
    int fd = Connect();
    ASSERT_GE(fd, 0);
    wire::Parser p(wire::kMaxControlBody);
    int32_t status = -1;
    std::vector<uint8_t> payload;
    ASSERT_EQ(net::Exchange(fd, p, wire::kHello, 1, wire::EncodeHelloRequest(), 1000, status, payload), TARNLINK_OK);
    EXPECT_EQ(status, 0);
    wire::HelloReply hello;
    EXPECT_TRUE(wire::Parse(payload, hello));
    ::close(fd);
    EXPECT_EQ(device_->stats().logins, 0);
}

TEST(DevsimStart, RefusesClipsOutsideItsFolderAndUnknownKinds)
{
    struct Case {
        const char* name;
        devsim::ClipSpec clip;
    } cases[] = {
        {"path outside the folder", {"../clips/h264_640x360_high.h264", ""}},
        {"unknown kind", {"tone.alaw", ""}},
        {"missing file", {"none.h264", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channels = {{c.clip, {"h264_352x288_baseline.h264", ""}}};
        devsim::Device d(o);
        std::string err;
        EXPECT_FALSE(d.Start(&err));
        EXPECT_FALSE(err.empty());
    }
}

// A paced sender waits for its next frame in whole milliseconds. Rounded
// down, the last fraction of a millisecond became a wait of 0, a read that
// returns at once, again and again until the frame was due: half a core
// for 36 streams.
TEST(DevsimPacing, AWaitNeverEndsBeforeItsFrameIsDue)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    for (const microseconds ahead : {microseconds(1), microseconds(300), microseconds(999), microseconds(1500),
                                     microseconds(40000)}) {
        SCOPED_TRACE(ahead.count());
        const auto due = devsim::Clock::now() + ahead;
        const int wait = devsim::WaitMsUntil(due, 200);
        const auto after = devsim::Clock::now();
        if (after < due) {
            EXPECT_GE(after + milliseconds(wait), due);
        }
        EXPECT_LE(wait, (ahead.count() + 999) / 1000);
    }
    EXPECT_EQ(devsim::WaitMsUntil(devsim::Clock::now() - milliseconds(5), 200), 0);
    EXPECT_EQ(devsim::WaitMsUntil(devsim::Clock::now() + milliseconds(900), 200), 200);
}

}  // namespace
