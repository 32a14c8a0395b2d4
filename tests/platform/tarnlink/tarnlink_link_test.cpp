// A connection's reader with receive gathering on, against a peer on the
// other end of a socket pair: pushes arrive whole and in order across
// gathers (those that came with the handshake first), a request's reply and
// a stop are not held for the gather time, a device whose pushes a gather
// could not buffer is not held up by it, and a silent peer is still found
// out by the heartbeat rule.
#include "library.h"
#include "link.h"
#include "net.h"
#include "tarnlink_test_helpers.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

namespace {

namespace wire = tarnlink::wire;
namespace net = tarnlink::net;
using namespace std::chrono_literals;

// A generous bound for waits that end at once when the link works.
constexpr auto kBound = 30s;

struct Pushes {
    tarnlink_test::Waiter w;
    std::vector<std::vector<uint8_t>> bodies;
    int closed_with = -1;
};

class GatheringLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        peer_ = fds_[1];
    }
    void TearDown() override
    {
        if (link_)
            link_->Close();
        ::close(peer_);
        auto& a = tarnlink::Attrs();
        a.receive_gather_ms = 0;
        a.heartbeat_ms = 5000;
        a.command_ms = 10000;
    }
    // Starts a gathering link over the pair's first end; parser holds what
    // its handshake read beyond the reply.
    void Open(int gather_ms, int heartbeat_ms, int command_ms = 10000,
              wire::Parser parser = wire::Parser(wire::kMaxMediaBody))
    {
        auto& a = tarnlink::Attrs();
        a.receive_gather_ms = gather_ms;
        a.heartbeat_ms = heartbeat_ms;
        a.command_ms = command_ms;
        link_ = std::make_shared<tarnlink::Link>(
            fds_[0], std::move(parser),
            [this](const wire::Header& h, std::span<const uint8_t> body) {
                if (h.type != wire::kFrame)
                    return;
                std::lock_guard<std::mutex> lock(got_.w.mu);
                got_.bodies.emplace_back(body.begin(), body.end());
                got_.w.cv.notify_all();
            },
            [this](int error) {
                std::lock_guard<std::mutex> lock(got_.w.mu);
                got_.closed_with = error;
                got_.w.cv.notify_all();
            },
            /*gather=*/true);
        link_->Start();
    }
    // The pair as a TCP connection over loopback instead, its reading end's
    // receive buffer fixed at rcvbuf (as a kernel that has not grown it).
    void UseTcp(int rcvbuf)
    {
        uint16_t port = 0;
        const int listener = talvoro::sockets::ListenTcp("127.0.0.1", 0, &port);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
        ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int device = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(device, 0);
        ::close(listener);
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = reader;
        fds_[1] = peer_ = device;
    }
    void Push(std::vector<uint8_t> body)
    {
        ASSERT_TRUE(net::SendAll(peer_, wire::Encode(wire::kFrame, 0, false, body), 10000));
    }
    bool WaitForPushes(size_t n)
    {
        return got_.w.WaitFor([&] { return got_.bodies.size() >= n; }, kBound);
    }

    int fds_[2] = {-1, -1};
    int peer_ = -1;
    Pushes got_;
    std::shared_ptr<tarnlink::Link> link_;
};

std::vector<uint8_t> Body(size_t index, size_t size)
{
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = uint8_t(index * 31 + i * 7);
    return b;
}

TEST_F(GatheringLink, PushesArriveWholeAndInOrderAcrossGathers)
{
    // Sizes around the read chunk, tiny ones and a large frame; the peer
    // writes them without pause while the reader sleeps between gathers,
    // so gathers end mid-message and hold many messages.
    const size_t sizes[] = {1, 700, net::kReadChunk - 16, net::kReadChunk, net::kReadChunk + 3, 20, 300000, 5000};
    constexpr size_t kCount = 120;
    Open(/*gather_ms=*/5, /*heartbeat_ms=*/60000);
    std::thread writer([&] {
        for (size_t i = 0; i < kCount; ++i)
            Push(Body(i, sizes[i % std::size(sizes)]));
    });
    ASSERT_TRUE(WaitForPushes(kCount));
    writer.join();
    std::lock_guard<std::mutex> lock(got_.w.mu);
    ASSERT_EQ(got_.bodies.size(), kCount);
    for (size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(got_.bodies[i], Body(i, sizes[i % std::size(sizes)])) << "push " << i;
    EXPECT_EQ(got_.closed_with, -1);
}

TEST_F(GatheringLink, ADeviceFasterThanAGatherCanBufferIsNotHeldUp)
{
    // 200 KB/s for 3 s into a receive buffer of some 32 KB. Gathers of 5 s
    // would let the device send only a buffer's worth every 5 s (a minute
    // and more for all of it); shortened to fit the buffer, it keeps pace.
    UseTcp(16 * 1024);
    Open(/*gather_ms=*/5000, /*heartbeat_ms=*/600000);
    constexpr size_t kCount = 75;
    std::thread device([&] {
        for (size_t i = 0; i < kCount; ++i) {
            Push(Body(i, 8000));
            std::this_thread::sleep_for(40ms);
        }
    });
    const bool all = got_.w.WaitFor([&] { return got_.bodies.size() >= kCount; }, 20s);
    device.join();
    ASSERT_TRUE(all) << "the reader slept through what its buffer could not hold";
    std::lock_guard<std::mutex> lock(got_.w.mu);
    for (size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(got_.bodies[i], Body(i, 8000)) << "push " << i;
}

// How long the next gather is: as asked while the last gather's bytes fit a
// third of the buffer, shorter as they outgrow it, never below 100 ms (or
// what was asked); the first, before any rate is known, the shortest.
TEST(GatherFor, FitsTheGatherToTheReceiveBuffer)
{
    struct Case {
        const char* name;
        int asked;
        size_t round_bytes;
        int64_t interval_ms;
        int rcvbuf;
        int expected;
    } cases[] = {
        {"4 Mbit/s in a grown buffer", 250, 125000, 250, 900000, 250},
        {"4 Mbit/s in a buffer still small", 250, 125000, 250, 300000, 200},
        {"16 Mbit/s in the first buffer", 250, 500000, 250, 131072, 100},
        {"a gather that filled half the buffer", 250, 70000, 1000, 131072, 100},
        {"asked less than the shortest", 50, 500000, 50, 131072, 50},
        {"nothing came", 250, 0, 250, 131072, 250},
        {"the first gather", 250, 125000, 0, 900000, 100},
        {"the buffer unknown", 250, 125000, 250, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(talvoro::linkcore::GatherFor(c.asked, c.round_bytes, c.interval_ms, c.rcvbuf), c.expected);
    }
}

TEST_F(GatheringLink, RepliesAreReadAtOnceNotAfterTheGatherTime)
{
    // A gather time far beyond the command time-out: a reply held for it
    // would fail its request with TIMEOUT.
    Open(/*gather_ms=*/600000, /*heartbeat_ms=*/600000, /*command_ms=*/20000);
    constexpr int kRounds = 3;
    std::thread device([&] {
        wire::Parser p(wire::kMaxControlBody);
        for (int round = 0; round < kRounds; ++round) {
            wire::Header h;
            std::vector<uint8_t> body;
            if (net::ReadMessage(peer_, p, net::Clock::now() + kBound, h, body) != TARNLINK_OK)
                return;
            const std::vector<uint8_t> payload = {uint8_t(round), 9};
            net::SendAll(peer_, wire::EncodeReply(h.type, h.id, 7, payload), 10000);
        }
    });
    // A push first: the reader hands it on, then sleeps to gather; so it
    // does again after each reply.
    Push(Body(0, 100));
    ASSERT_TRUE(WaitForPushes(1));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int32_t status = 0;
        std::vector<uint8_t> payload;
        ASSERT_EQ(link_->Request(wire::kMediaControl, {}, &status, &payload), TARNLINK_OK);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(payload, (std::vector<uint8_t>{uint8_t(round), 9}));
    }
    device.join();
}

TEST_F(GatheringLink, CloseDuringAGatherWaitReturnsPromptly)
{
    Open(/*gather_ms=*/600000, /*heartbeat_ms=*/600000);
    Push(Body(0, 100));
    ASSERT_TRUE(WaitForPushes(1));
    auto closed = std::async(std::launch::async, [&] { link_->Close(); });
    ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(link_->alive());
    std::lock_guard<std::mutex> lock(got_.w.mu);
    EXPECT_EQ(got_.closed_with, -1);  // a deliberate close reports no loss
}

TEST_F(GatheringLink, PushesThatCameWithTheHandshakeAreHandedOnWithoutMoreBytes)
{
    // The device sent two frames right behind its attach reply; the peer
    // then stays silent (and the heartbeat is far off).
    wire::Parser parser(wire::kMaxMediaBody);
    for (size_t i = 0; i < 2; ++i) {
        const auto m = wire::Encode(wire::kFrame, 0, false, Body(i, 50 + i));
        parser.Append(m.data(), m.size());
    }
    Open(/*gather_ms=*/100, /*heartbeat_ms=*/600000, /*command_ms=*/10000, std::move(parser));
    ASSERT_TRUE(WaitForPushes(2));
    std::lock_guard<std::mutex> lock(got_.w.mu);
    EXPECT_EQ(got_.bodies[0], Body(0, 50));
    EXPECT_EQ(got_.bodies[1], Body(1, 51));
}

// Gather times below, near and far above the heartbeat interval: the
// gather wait never outlasts the next heartbeat.
class SilentPeer : public GatheringLink, public ::testing::WithParamInterface<int> {};

TEST_P(SilentPeer, IsLostAfterThreeHeartbeatIntervals)
{
    Open(/*gather_ms=*/GetParam(), /*heartbeat_ms=*/20);
    Push(Body(0, 100));
    ASSERT_TRUE(got_.w.WaitFor([&] { return got_.closed_with != -1; }, kBound));
    {
        std::lock_guard<std::mutex> lock(got_.w.mu);
        EXPECT_EQ(got_.closed_with, TARNLINK_ERR_TIMEOUT);
        EXPECT_EQ(got_.bodies.size(), 1u);
    }
    // The link asked with heartbeats before giving up, then shut the
    // connection (the peer's reads end).
    wire::Parser p(wire::kMaxControlBody);
    wire::Header h;
    std::vector<uint8_t> body;
    int heartbeats = 0;
    while (net::ReadMessage(peer_, p, net::Clock::now() + kBound, h, body) == TARNLINK_OK)
        heartbeats += h.type == wire::kHeartbeat ? 1 : 0;
    EXPECT_GE(heartbeats, 2);
}

INSTANTIATE_TEST_SUITE_P(GatherTimes, SilentPeer, ::testing::Values(5, 20, 1000));

TEST(GatherAttribute, TakesZeroToOneSecond)
{
    struct Case {
        int value, rc, stored;
    } cases[] = {{100, TARNLINK_OK, 100}, {0, TARNLINK_OK, 0}, {1000, TARNLINK_OK, 1000},
                 {-1, TARNLINK_ERR_BAD_ARG, 1000}, {1001, TARNLINK_ERR_BAD_ARG, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Tarnlink_SetAttribute(TARNLINK_ATTR_RECEIVE_GATHER_MS, c.value), c.rc);
        int v = -5;
        ASSERT_EQ(Tarnlink_GetAttribute(TARNLINK_ATTR_RECEIVE_GATHER_MS, &v), TARNLINK_OK);
        EXPECT_EQ(v, c.stored);
    }
    Tarnlink_SetAttribute(TARNLINK_ATTR_RECEIVE_GATHER_MS, 0);
}

// Each time-out is an attribute of its own and 1 ms at the least.
TEST(TimeoutAttributes, EachReadsBackItsOwnValueAndRefusesLessThanOneMillisecond)
{
    const int attributes[] = {TARNLINK_ATTR_CONNECT_TIMEOUT_MS, TARNLINK_ATTR_COMMAND_TIMEOUT_MS,
                              TARNLINK_ATTR_HEARTBEAT_MS, TARNLINK_ATTR_RECONNECT_MS, TARNLINK_ATTR_PROBE_RESEND_MS};
    std::vector<int> before;
    for (int a : attributes) {
        int v = -5;
        ASSERT_EQ(Tarnlink_GetAttribute(a, &v), TARNLINK_OK);
        before.push_back(v);
    }
    for (size_t i = 0; i < std::size(attributes); ++i)
        EXPECT_EQ(Tarnlink_SetAttribute(attributes[i], int(100 + i)), TARNLINK_OK);
    for (size_t i = 0; i < std::size(attributes); ++i) {
        SCOPED_TRACE(attributes[i]);
        EXPECT_EQ(Tarnlink_SetAttribute(attributes[i], 0), TARNLINK_ERR_BAD_ARG);
        EXPECT_EQ(Tarnlink_SetAttribute(attributes[i], -1), TARNLINK_ERR_BAD_ARG);
        int v = -5;
        ASSERT_EQ(Tarnlink_GetAttribute(attributes[i], &v), TARNLINK_OK);
        EXPECT_EQ(v, int(100 + i));
    }
    for (size_t i = 0; i < std::size(attributes); ++i)
        Tarnlink_SetAttribute(attributes[i], before[i]);
}

}  // namespace
