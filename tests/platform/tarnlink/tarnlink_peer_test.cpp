// The library against a scripted peer on 127.0.0.1 that answers badly:
// every case ends in an error result or a clean disconnect, in bounded time.
#include "net.h"
#include "tarnlink.h"
#include "wire.h"

#include <scripted_peer.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

namespace wire = tarnlink::wire;
namespace net = tarnlink::net;

// The scripted device takes one connection: the library's reconnects find
// nobody.
class ScriptedPeer : public talvoro_test::ScriptedPeer {
public:
    // The base calls its script with a second int that no script here needs, so the lambda drops
    // it. The lambda owns the moved script, so what the caller passed in may go out of scope.
    explicit ScriptedPeer(std::function<void(int fd)> script)
        : talvoro_test::ScriptedPeer([script = std::move(script)](int fd, int) { script(fd); }, 1)
    {
    }
};

using BadAnswer = talvoro_test::BadAnswer<wire::Header>;

const talvoro_test::RequestReader<wire::Header> kClient(net::kRules, wire::kMaxControlBody);

// The result of SendAll is dropped: a client that has already hung up is a normal outcome here,
// and each test judges by what the library returns.
void Send(int fd, const std::vector<uint8_t>& bytes) { net::SendAll(fd, bytes, 1000); }

// Takes the message by value, so the caller's copy stays whole, and overwrites the four bytes from
// offset at. There is no bounds check, so m must hold at least at + 4 bytes; the callers pass 12,
// the place of the length in the header.
std::vector<uint8_t> Raw(std::vector<uint8_t> m, size_t at, uint32_t v)
{
    media_wr_le32(m.data() + at, v);
    return m;
}

class TarnlinkPeer : public ::testing::Test {
protected:
    // The attributes are set once the library runs. The short limits (500 ms to connect, 300 ms
    // for a command) keep even a silent peer well inside the 3 s that the tests allow.
    void SetUp() override
    {
        ASSERT_EQ(Tarnlink_Start(), TARNLINK_OK);
        Tarnlink_SetAttribute(TARNLINK_ATTR_CONNECT_TIMEOUT_MS, 500);
        Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 300);
        Tarnlink_SetAttribute(TARNLINK_ATTR_HEARTBEAT_MS, 100);
    }
    void TearDown() override { Tarnlink_Stop(); }
    // The password must stay the one that LoginThen feeds to DeviceProof, or the scripted logins
    // fail with a bad proof.
    int Login(uint16_t port, int* login)
    {
        TarnlinkLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        info.port = port;
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "pw");
        return Tarnlink_UserLogin(login, &info);
    }
};

TEST_F(TarnlinkPeer, BadAnswersToTheLoginGiveErrorsNotHangs)
{
    // A hello that succeeds, with the reply's default nonce. It has to echo the id of the request
    // it answers.
    const auto hello_ok = [](uint32_t id) {
        wire::HelloReply r;
        return wire::EncodeReply(wire::kHello, id, 0, wire::Body(r));
    };
    const BadAnswer cases[] = {
        {"oversized length", [](int fd, const wire::Header& h) {
             Send(fd, Raw(wire::EncodeReply(wire::kHello, h.id, 0), 12, 0x7FFFFFFF)); }, TARNLINK_ERR_PROTOCOL},
        {"truncated reply, then closed", [](int fd, const wire::Header& h) {
             auto m = wire::EncodeReply(wire::kHello, h.id, 0, std::vector<uint8_t>(34, 0));
             // The header still promises the full body, but the last 10 bytes never come. The
             // shutdown after the send turns the wait for them into a receive error; with the
             // connection left open it would be a timeout.
             m.resize(m.size() - 10);
             Send(fd, m);
             ::shutdown(fd, SHUT_RDWR); }, TARNLINK_ERR_RECV},
        {"not K2V at all", [](int fd, const wire::Header&) {
             // Eight bytes are less than a header, whose length field alone begins at offset 12.
             // To give a protocol error and not a timeout, the client has to refuse them on the
             // first bytes, without waiting for a whole header.
             Send(fd, {'H', 'T', 'T', 'P', '/', '1', '.', '1'}); }, TARNLINK_ERR_PROTOCOL},
        {"another protocol version", [](int fd, const wire::Header& h) {
             auto m = wire::EncodeReply(wire::kHello, h.id, 0);
             m[4] = 9;
             Send(fd, m); }, TARNLINK_ERR_VERSION},
        {"reply too short for its status", [](int fd, const wire::Header& h) {
             // Encode puts in the two bytes as the whole body, where EncodeReply would have added
             // a status.
             Send(fd, wire::Encode(wire::kHello, h.id, true, std::vector<uint8_t>{1, 2})); }, TARNLINK_ERR_PROTOCOL},
        {"hello without a nonce", [](int fd, const wire::Header& h) {
             Send(fd, wire::EncodeReply(wire::kHello, h.id, 0)); }, TARNLINK_ERR_PROTOCOL},
        {"silent peer", [](int, const wire::Header&) {}, TARNLINK_ERR_TIMEOUT},
        {"device that cannot prove the password", [&](int fd, const wire::Header& h) {
             // Two steps: the hello is answered well, then the nested AnswerNext takes the login
             // request. Its reply has status 0, so only the client's own check of the proof can
             // refuse the device.
             Send(fd, hello_ok(h.id));
             kClient.AnswerNext(fd, [](int fd, const wire::Header& login) {
                 wire::LoginReply r;  // a zero proof
                 Send(fd, wire::EncodeReply(wire::kLogin, login.id, 0, wire::Body(r)));
             }); }, TARNLINK_ERR_BAD_PASSWORD},
    };
    for (const BadAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the peer, so it is destroyed after it: the script reads done through a
        // reference.
        std::atomic<bool> done{false};
        ScriptedPeer peer([&](int fd) {
            kClient.AnswerNext(fd, c.answer);
            // Hold the connection until the client gave up.
            while (!done) {
                uint8_t b[256];
                if (::recv(fd, b, sizeof b, 0) <= 0)
                    break;
            }
        });
        // Starts at 5 so that the check for -1 shows that a failed login writes the handle and
        // does not just leave it alone.
        int login = 5;
        const auto t0 = net::Clock::now();
        EXPECT_EQ(Login(peer.port(), &login), c.expect);
        EXPECT_EQ(login, -1);
        EXPECT_LT(net::Clock::now() - t0, std::chrono::seconds(3));
        done = true;
    }
}

// A peer that logs in properly, then misbehaves on the open connection.
void LoginThen(int fd, const std::function<void(int, wire::Parser&)>& after)
{
    // One parser serves the whole connection and is handed on to after, so bytes it has taken in
    // beyond the login request are not lost.
    wire::Parser p(wire::kMaxControlBody);
    wire::Header h;
    std::vector<uint8_t> body;
    const auto deadline = net::Clock::now() + std::chrono::seconds(3);
    if (net::ReadMessage(fd, p, deadline, h, body) != TARNLINK_OK)
        return;
    wire::HelloReply hello;
    hello.nonce.fill(7);
    Send(fd, wire::EncodeReply(wire::kHello, h.id, 0, wire::Body(hello)));
    wire::LoginRequest req;
    // On a failed read or an unreadable request the script just returns. The test then sees it as
    // a failed login on the client's side.
    if (net::ReadMessage(fd, p, deadline, h, body) != TARNLINK_OK || !wire::Parse(body, req))
        return;
    wire::LoginReply r;
    // The proof covers both nonces and the user name as the client sent it, so it has to be
    // computed after the login request was read.
    r.device_proof = wire::DeviceProof("pw", hello.nonce, req.client_nonce, req.user);
    Send(fd, wire::EncodeReply(wire::kLogin, h.id, 0, wire::Body(r)));
    after(fd, p);
}

TEST_F(TarnlinkPeer, UnknownPushesAreSkippedAndUnknownRepliesIgnored)
{
    ScriptedPeer peer([](int fd) {
        LoginThen(fd, [](int fd, wire::Parser& p) {
            Send(fd, wire::Encode(0x7F01, 0, false, std::vector<uint8_t>(100, 1)));  // a later revision's push
            Send(fd, wire::EncodeReply(wire::kPtzControl, 999, 0));                   // a reply nobody asked for
            wire::Header h;
            // Heartbeats come every 100 ms and are answered, so that a missing answer cannot end
            // the connection during the test. The PTZ request gets an error status under its own
            // id, unlike the stray reply with id 999.
            while (kClient.Read(fd, p, h)) {
                if (h.type == wire::kPtzControl && !h.is_reply())
                    Send(fd, wire::EncodeReply(h.type, h.id, TARNLINK_ERR_DEVICE_UNSUPPORTED));
                else if (h.type == wire::kHeartbeat && !h.is_reply())
                    Send(fd, wire::EncodeReply(h.type, h.id, 0));
                else if (h.type == wire::kLogout)
                    return;
            }
        });
    });
    int login = -1;
    ASSERT_EQ(Login(peer.port(), &login), TARNLINK_OK);
    // The device's status comes back as the result of the call. This shows that the reader skipped
    // the 100-byte push by its length and still matches replies to requests.
    EXPECT_EQ(Tarnlink_PTZControl(login, 0, 21, 1, 1, 0, 0), TARNLINK_ERR_DEVICE_UNSUPPORTED);
    EXPECT_EQ(Tarnlink_UserLogout(login), TARNLINK_OK);
}

// Counts losses only, other events are ignored. The counter is atomic because the test thread
// polls it while the library calls in.
int CountEvents(int, int code, int, int, int, void* user)
{
    if (code == TARNLINK_EVENT_OFFLINE)
        ++*static_cast<std::atomic<int>*>(user);
    return 0;
}

TEST_F(TarnlinkPeer, GarbageAfterLoginDropsTheConnectionAndReportsTheLoss)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"oversized push", Raw(wire::Encode(wire::kEvent, 0, false, {}), 12, 0xFFFFFFF0u)},
        {"bad magic", {0, 0, 1, 0xB7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"event push of the wrong size, then a broken frame",
         [] {
             // A complete frame with a 3-byte body, and right behind it two bytes that begin no
             // frame. They go out in one send, so the reader has to get past the event to meet
             // them.
             auto m = wire::Encode(wire::kEvent, 0, false, std::vector<uint8_t>(3, 0));
             auto tail = std::vector<uint8_t>{'x', 'y'};
             m.insert(m.end(), tail.begin(), tail.end());
             return m;
         }()},
    };
    Tarnlink_SetAttribute(TARNLINK_ATTR_RECONNECT_MS, 60000);  // the scripted peer takes one connection
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](int fd) {
            LoginThen(fd, [&](int fd, wire::Parser& p) {
                // Garbage once the client subscribed, so the loss has a listener.
                wire::Header h;
                // Read overwrites h each time, so after the loop h.id is the id of the subscribe
                // request, which the reply needs.
                while (kClient.Read(fd, p, h) && h.type != wire::kSubscribe) {
                }
                Send(fd, wire::EncodeReply(wire::kSubscribe, h.id, 0));
                Send(fd, c.bytes);
                uint8_t b[256];
                // Stays until the client closes, so the loss comes from the garbage and not from
                // the peer hanging up.
                while (::recv(fd, b, sizeof b, 0) > 0) {
                }
            });
        });
        int login = -1;
        ASSERT_EQ(Login(peer.port(), &login), TARNLINK_OK);
        std::atomic<int> offline{0};
        ASSERT_EQ(Tarnlink_SubscribeEvent(login, 23, CountEvents, &offline), TARNLINK_OK);
        // The library drops the connection; the loss is an event, not a crash.
        const auto t0 = net::Clock::now();
        while (offline == 0 && net::Clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::yield();
        // Exactly one: the reconnect interval of 60 s is far beyond the 3 s wait, so no second
        // loss can be counted.
        EXPECT_EQ(offline.load(), 1);
        // The logout comes before offline goes out of scope, as the subscription holds its
        // address.
        EXPECT_EQ(Tarnlink_UserLogout(login), TARNLINK_OK);
    }
}

}  // namespace
