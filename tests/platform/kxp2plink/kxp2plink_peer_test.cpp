// The library against a scripted rendezvous service and a scripted device
// on 127.0.0.1 that answer badly: every case ends in an error result, in
// bounded time, and a live stream whose device breaks the framing ends
// without a callback after its disconnect.
#include "kxp2plink.h"
#include "io.h"
#include "wire.h"

#include <scripted_peer.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace wire = kxp2plink::wire;
namespace sockets = talvoro::sockets;
using Clock = sockets::Clock;

// Sent in the login and mixed into the proof of HonestDevice, so both must use this same id.
const char* kDevice = "KXSIM-0000-0001-ABC";

using talvoro_test::ScriptedPeer;
using BadAnswer = talvoro_test::BadAnswer<wire::Header>;

// Plays the receiving side for the scripted peers: it reads the messages the library sends, framed
// by the library's own wire rules.
const talvoro_test::RequestReader<wire::Header> kClient(kxp2plink::kWireRules, wire::kMaxControlBody);

// The result is dropped: a client that has already hung up on a bad answer does not fail the test
// here.
void Send(int fd, const std::vector<uint8_t>& bytes) { sockets::SendAll(fd, bytes, 1000); }

// Holds the connection until the client closes it (or the wait passes).
void Hold(int fd, int ms = 1000)
{
    uint8_t b[256];
    size_t n = 0;
    // Whatever arrives is thrown away. The wait starts anew with each read, so ms limits one
    // silence and not the whole stay.
    while (sockets::ReadSome(fd, ms, b, sizeof b, &n) == sockets::kRead)
        ;
}

// A rendezvous service that sends every device id to one port.
class Rendezvous {
public:
    // Answers one request on a connection and then keeps it open. For the silent service this
    // matters: a close would look like a lost connection and not like a timeout.
    explicit Rendezvous(std::function<void(int fd, const wire::Header&)> answer)
        : peer_([answer](int fd, int) {
              kClient.AnswerNext(fd, answer);
              Hold(fd);
          })
    {
    }
    static std::function<void(int, const wire::Header&)> To(uint16_t device_port)
    {
        // The port is captured by value, because the returned function is called long after To has
        // ended.
        return [device_port](int fd, const wire::Header& h) {
            wire::LookupReply r;
            r.address = {127, 0, 0, 1};
            r.port = device_port;
            Send(fd, wire::ReplyWith(wire::kLookup, h.id, r));
        };
    }
    uint16_t port() const { return peer_.port(); }

private:
    ScriptedPeer peer_;
};

class Kxp2pPeer : public ::testing::Test {
protected:
    // An assertion that fails in here ends only this function; the calling test runs on.
    void StartWith(uint16_t service_port)
    {
        KXP2PLinkStartBlock block{};
        const std::string access = wire::EncodeServiceAccess({127, 0, 0, 1}, service_port);
        std::memcpy(block.service, access.data(), access.size());
        block.mode = 1;
        ASSERT_EQ(KXP2PLink_Start(&block), KXP2PLINK_OK);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_CONNECT_TIMEOUT_MS, 500);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, 300);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_HEARTBEAT_MS, 100);
    }
    // Also runs after tests that stopped the library themselves. The command timeout is put back
    // last, since it was shortened for these tests only.
    void TearDown() override
    {
        KXP2PLink_Stop();
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, 10000);
    }
    static int Login(int* login)
    {
        KXP2PLinkLoginBlock block{};
        std::strcpy(block.device_id, kDevice);
        std::strcpy(block.user, "admin");
        // HonestDevice computes its proof from this password and user name; changing them here
        // alone would make its logins fail.
        std::strcpy(block.password, "pw");
        return KXP2PLink_UserLogin(login, &block);
    }
};

TEST_F(Kxp2pPeer, BadRendezvousAnswersGiveErrorsNotHangs)
{
    const BadAnswer cases[] = {
        {"unknown device id", [](int fd, const wire::Header& h) {
             // The status in the service's reply becomes the result of the login unchanged.
             Send(fd, wire::Reply(wire::kLookup, h.id, KXP2PLINK_ERR_UNKNOWN_DEVICE)); }, KXP2PLINK_ERR_UNKNOWN_DEVICE},
        {"device offline", [](int fd, const wire::Header& h) {
             Send(fd, wire::Reply(wire::kLookup, h.id, KXP2PLINK_ERR_OFFLINE)); }, KXP2PLINK_ERR_OFFLINE},
        {"silent service", [](int, const wire::Header&) {}, KXP2PLINK_ERR_SERVICE_TIMEOUT},
        {"an address with port 0", [](int fd, const wire::Header& h) {
             // Six zero bytes are a well-formed address and port with status 0, so the refusal
             // comes from the port's value and not from the length.
             Send(fd, wire::Reply(wire::kLookup, h.id, 0, std::vector<uint8_t>(6, 0))); }, KXP2PLINK_ERR_PROTOCOL},
        {"a device address nobody listens on", Rendezvous::To(1), KXP2PLINK_ERR_CONNECT},
    };
    for (const BadAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        Rendezvous service(c.answer);
        StartWith(service.port());
        // Starts at a value that could be a handle, so the -1 below shows that the failed login
        // wrote it.
        int login = 5;
        const auto t0 = Clock::now();
        EXPECT_EQ(Login(&login), c.expect);
        EXPECT_EQ(login, -1);
        // Well above the 500 ms and 300 ms timeouts set in StartWith, so a slow machine passes
        // while a hang does not.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        // The next round calls StartWith again, which would be refused while the library is still
        // running.
        KXP2PLink_Stop();
    }

    // No service at all.
    uint16_t closed_port = 0;
    // Port 0 lets the system choose a free port. Closing the listener leaves a number on which
    // connections are refused.
    int fd = sockets::ListenTcp("127.0.0.1", 0, &closed_port);
    ::close(fd);
    StartWith(closed_port);
    int login = 5;
    EXPECT_EQ(Login(&login), KXP2PLINK_ERR_NO_SERVICE);
}

// Takes the message by value and returns the changed copy; at must lie inside it.
std::vector<uint8_t> Raw(std::vector<uint8_t> m, size_t at, uint8_t v)
{
    m[at] = v;
    return m;
}

TEST_F(Kxp2pPeer, BadDeviceAnswersToTheLoginGiveErrorsNotHangs)
{
    const auto hello_ok = [](uint32_t id) { return wire::ReplyWith(wire::kHello, id, wire::HelloReply{}); };
    const BadAnswer cases[] = {
        {"oversized length", [](int fd, const wire::Header& h) {
             auto m = wire::Reply(wire::kHello, h.id, 0);
             // Byte 15 is the top byte of the body length, so the header announces about two
             // billion bytes. The client has to refuse it from the header, as waiting for the body
             // would end in a timeout.
             m[15] = 0x7F;
             Send(fd, m); }, KXP2PLINK_ERR_PROTOCOL},
        {"bad magic", [](int fd, const wire::Header&) {
             // Fewer bytes than a header has. The expected protocol error means the client judges
             // the first bytes as they come and does not wait for the rest.
             Send(fd, {'K', '2', 'V', 'L', 1, 0}); }, KXP2PLINK_ERR_PROTOCOL},
        {"truncated reply, then closed", [](int fd, const wire::Header& h) {
             auto m = wire::ReplyWith(wire::kHello, h.id, wire::HelloReply{});
             // The cut makes the message incomplete, and the shutdown after it tells the client
             // that no more will come. Without it this case would be a timeout.
             m.resize(m.size() - 10);
             Send(fd, m);
             ::shutdown(fd, SHUT_RDWR); }, KXP2PLINK_ERR_CONNECTION_LOST},
        {"wrong version", [&](int fd, const wire::Header& h) {
             // Byte 4 holds the version; everything else in the reply is valid.
             Send(fd, Raw(hello_ok(h.id), 4, 2)); }, KXP2PLINK_ERR_PROTOCOL},
        {"reply too short for its status", [](int fd, const wire::Header& h) {
             // A status takes four bytes and only two are there.
             Send(fd, wire::Message(wire::kReply, wire::kHello, h.id, std::vector<uint8_t>{1, 2})); },
         KXP2PLINK_ERR_PROTOCOL},
        {"hello without a nonce", [](int fd, const wire::Header& h) {
             Send(fd, wire::Reply(wire::kHello, h.id, 0)); }, KXP2PLINK_ERR_PROTOCOL},
        {"silence", [](int, const wire::Header&) {}, KXP2PLINK_ERR_TIMEOUT},
        {"a device that cannot prove the password", [&](int fd, const wire::Header& h) {
             // The hello is good here, so the client goes on to its login, and the second answer
             // is the bad one. The device reports success, yet the client checks the proof it was
             // sent and refuses.
             Send(fd, hello_ok(h.id));
             kClient.AnswerNext(fd, [](int fd, const wire::Header& login) {
                 wire::LoginReply r;  // a zero proof
                 r.channels = 1;
                 Send(fd, wire::ReplyWith(wire::kLogin, login.id, r));
             }); }, KXP2PLINK_ERR_BAD_PASSWORD},
    };
    for (const BadAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the service, which needs its port, and the service before StartWith for
        // the same reason.
        ScriptedPeer device([&](int fd, int) {
            kClient.AnswerNext(fd, c.answer);
            Hold(fd);
        });
        Rendezvous service(Rendezvous::To(device.port()));
        StartWith(service.port());
        int login = 5;
        const auto t0 = Clock::now();
        EXPECT_EQ(Login(&login), c.expect);
        EXPECT_EQ(login, -1);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
        KXP2PLink_Stop();
    }
}

// A device that logs in with the right proofs, then runs more on its
// control connection and on the media connections that follow.
class HonestDevice {
public:
    using Media = std::function<void(int fd, wire::Parser& p, const wire::Header& first)>;
    // The first message of a connection decides its role: a hello makes it the control connection,
    // anything else goes to media.
    explicit HonestDevice(Media media)
        : peer_([this, media](int fd, int) {
              wire::Parser p(wire::kMaxMediaBody);
              wire::Header h;
              std::vector<uint8_t> body;
              if (!kClient.Read(fd, p, h, &body))
                  return;
              if (h.type != wire::kHello)
                  return media(fd, p, h);
              wire::HelloReply hello;
              // Any fixed value will do, as long as the proof below is made from the same one.
              hello.nonce.fill(4);
              Send(fd, wire::ReplyWith(wire::kHello, h.id, hello));
              wire::Login login;
              if (!kClient.Read(fd, p, h, &body) || !wire::Parse(body, login))
                  return;
              wire::LoginReply r;
              r.channels = 1;
              // Bound to both nonces, the id and the user as well as the password, so it fits this
              // one login only.
              r.device_proof = wire::DeviceProof("pw", hello.nonce, login.client_nonce, kDevice, "admin");
              Send(fd, wire::ReplyWith(wire::kLogin, h.id, r));
              // Heartbeats answered until the client goes.
              while (kClient.Read(fd, p, h, &body))
                  if (h.kind == wire::kRequest)
                      Send(fd, wire::Reply(h.type, h.id, 0));
          })
    {
    }
    uint16_t port() const { return peer_.port(); }

private:
    ScriptedPeer peer_;
};

struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
};

int OnFrame(int, KXP2PLinkFrame*, void* user)
{
    auto* f = static_cast<Frames*>(user);
    std::lock_guard<std::mutex> lock(f->mu);
    ++f->count;
    f->cv.notify_all();
    return 0;
}

TEST_F(Kxp2pPeer, ALiveStreamWhoseDeviceBreaksTheFramingEndsQuietly)
{
    // Static, so that the lambdas below can use it without a capture. It is an H.264 start code
    // followed by 0x65, whose low five bits give 5, a key picture.
    static const uint8_t payload[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    struct Case {
        const char* name;
        std::vector<uint8_t> after_good;  // what follows one good key frame
    } cases[] = {
        {"bad magic", {'X', 'X', 'X', 'X', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"oversized frame", [] {
             auto m = wire::Message(wire::kPush, wire::kFrame, 0, {});
             m[15] = 0x7F;
             return m; }()},
        {"a frame whose kind is not one", [] {
             wire::Frame f;
             // The framing is intact here; it is the body that cannot be decoded as a frame.
             f.kind = 7;
             f.payload = payload;
             return wire::Push(f); }()},
        {"wrong version", [] {
             wire::Frame f;
             f.kind = 2;
             f.payload = payload;
             auto m = wire::Push(f);
             m[4] = 9;
             return m; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh promise for each case, as it can be set only once.
        std::promise<void> closed;
        HonestDevice device([&](int fd, wire::Parser& p, const wire::Header& first) {
            if (first.type != wire::kLiveOpen)
                return;
            Send(fd, wire::ReplyWith(wire::kLiveOpen, first.id, wire::Key{1}));
            // The client opens the audio once its callback is set.
            wire::Header h;
            // The test sets its callback before it opens the audio, so seeing that message means a
            // frame sent now will be counted. Other requests are answered on the way.
            while (kClient.Read(fd, p, h) && h.type != wire::kAudio)
                if (h.kind == wire::kRequest)
                    Send(fd, wire::Reply(h.type, h.id, 0));
            wire::Frame f;
            f.kind = 1;
            f.codec = 'N';
            f.payload = payload;
            Send(fd, wire::Push(f));
            // Follows the good frame directly, so a count of one shows both that the good frame
            // was delivered and that nothing after it was.
            Send(fd, c.after_good);
            // Returns early when the client closes. The test's wait of 5 s is longer than the 3 s
            // a silent client could take.
            Hold(fd, 3000);
            closed.set_value();
        });
        Rendezvous service(Rendezvous::To(device.port()));
        StartWith(service.port());
        // Has to follow StartWith, which sets this timeout to 300 ms.
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, 2000);
        int login = -1;
        ASSERT_EQ(Login(&login), KXP2PLINK_OK);
        KXP2PLinkLiveRequest request{};
        request.stream_type = KXP2PLINK_STREAM_MAIN;
        int stream = -1;
        ASSERT_EQ(KXP2PLink_RealStreamConnect(&stream, login, &request), KXP2PLINK_OK);
        // Lives until the end of the round, past the disconnect and the stop, because the callback
        // writes to it.
        Frames frames;
        ASSERT_EQ(KXP2PLink_StreamMediaCB(stream, &OnFrame, &frames), KXP2PLINK_OK);
        ASSERT_EQ(KXP2PLink_OpenAudio(stream), KXP2PLINK_OK);
        // The client drops the connection it cannot read any more.
        ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        {
            std::lock_guard<std::mutex> lock(frames.mu);
            EXPECT_EQ(frames.count, 1);
        }
        // The broken stream's controls fail, its disconnect works.
        EXPECT_EQ(KXP2PLink_OpenAudio(stream), KXP2PLINK_ERR_CONNECTION_LOST);
        EXPECT_EQ(KXP2PLink_RealStreamDisconnect(stream), KXP2PLINK_OK);
        std::lock_guard<std::mutex> lock(frames.mu);
        // Still one after the disconnect: ending the broken stream delivers nothing more.
        EXPECT_EQ(frames.count, 1);
        // The login has its own connection and survives the loss of the stream's.
        EXPECT_EQ(KXP2PLink_UserLogout(login), KXP2PLINK_OK);
        KXP2PLink_Stop();
    }
}

TEST_F(Kxp2pPeer, CallsBeforeStartAndWithBadArgumentsAnswerTheirCodes)
{
    int out = 7;
    EXPECT_EQ(Login(&out), KXP2PLINK_ERR_NOT_STARTED);
    KXP2PLinkStartBlock block{};
    std::strcpy(block.service, "ABC");
    EXPECT_EQ(KXP2PLink_Start(&block), KXP2PLINK_ERR_BAD_SERVICE);
    // The refused start has left the library as it was, not half started.
    EXPECT_EQ(Login(&out), KXP2PLINK_ERR_NOT_STARTED);
    // Nobody needs to listen on port 1: the start succeeds without a service that answers.
    StartWith(1);
    KXP2PLinkStartBlock again{};
    const std::string access = wire::EncodeServiceAccess({127, 0, 0, 1}, 1);
    std::memcpy(again.service, access.data(), access.size());
    // The text is a valid one, so the running library is the only reason for the refusal.
    EXPECT_EQ(KXP2PLink_Start(&again), KXP2PLINK_ERR_ALREADY_STARTED);
    KXP2PLinkLoginBlock bad{};
    std::strcpy(bad.device_id, "TOO-SHORT");
    // A malformed id is refused as an argument before the service is asked; otherwise a connection
    // error would come back.
    EXPECT_EQ(KXP2PLink_UserLogin(&out, &bad), KXP2PLINK_ERR_BAD_ARG);
    EXPECT_EQ(KXP2PLink_UserLogout(12345), KXP2PLINK_ERR_BAD_LOGIN);
    EXPECT_EQ(KXP2PLink_RealStreamDisconnect(12345), KXP2PLINK_ERR_BAD_HANDLE);
    EXPECT_EQ(KXP2PLink_ReleaseTransferCGIBuf(nullptr), KXP2PLINK_ERR_BAD_ARG);
    char not_ours[4];
    // The pointer is checked against the replies the library gave out, so a foreign one is
    // answered with an error and not freed.
    EXPECT_EQ(KXP2PLink_ReleaseTransferCGIBuf(not_ours), KXP2PLINK_ERR_BAD_ARG);
    EXPECT_EQ(KXP2PLink_SetAttribute(KXP2PLINK_ATTR_COMMAND_TIMEOUT_MS, 0), KXP2PLINK_ERR_BAD_ARG);
    // An unknown attribute is accepted without an error, unlike a bad value for a known one.
    EXPECT_EQ(KXP2PLink_SetAttribute(99, 5), KXP2PLINK_OK);
}

}  // namespace
