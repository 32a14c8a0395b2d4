// Fuzz target of the K2V client library against a hostile device over a
// real socket on 127.0.0.1: the device logs in properly, then answers each
// request of the client (configuration reads and writes in the three forms,
// PTZ, event subscription, key-frame request) as the input says: any
// status with any payload, raw bytes, an event push first, or nothing. What
// must hold for every input: no crash, no undefined behaviour, every call
// returns, and a configuration read that succeeds fills exactly the length
// asked for.
#include "net.h"
#include "tarnlink.h"
#include "wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace wire = tarnlink::wire;
namespace net = tarnlink::net;

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The input, read front to back; zeros once it is used up.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = std::min(n, size_ - at_);
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void Send(int fd, const std::vector<uint8_t>& bytes) { net::SendAll(fd, bytes, 500); }

// The device side of one connection: a proper login, then the answers the
// input gives, until the client logs out or goes.
void Device(int fd, Input& in)
{
    wire::Parser p(wire::kMaxControlBody);
    wire::Header h;
    std::vector<uint8_t> body;
    auto read = [&] { return net::ReadMessage(fd, p, net::Clock::now() + std::chrono::seconds(2), h, body) == TARNLINK_OK; };
    if (!read())
        return;
    wire::HelloReply hello;
    hello.nonce.fill(7);
    Send(fd, wire::EncodeReply(wire::kHello, h.id, 0, wire::Body(hello)));
    wire::LoginRequest login;
    if (!read() || !wire::Parse(body, login))
        return;
    wire::LoginReply reply;
    reply.device_proof = wire::DeviceProof("pw", hello.nonce, login.client_nonce, login.user);
    Send(fd, wire::EncodeReply(wire::kLogin, h.id, 0, wire::Body(reply)));
    while (read()) {
        if (h.type == wire::kLogout)
            return;
        if (h.is_reply())
            continue;
        if (h.type == wire::kHeartbeat) {
            Send(fd, wire::EncodeReply(h.type, h.id, 0));
            continue;
        }
        const uint8_t mode = in.Byte();
        const int32_t status = int8_t(in.Byte());
        size_t length = in.Byte();
        length |= size_t(in.Byte()) << 8;
        const std::vector<uint8_t> payload = in.Bytes(length);
        if (mode & 0x10) {
            wire::EventPush e;
            e.code = 1 << (mode & 7);
            e.data[0] = status;
            Send(fd, wire::Body(e));
        }
        switch (mode & 3) {
        case 0: Send(fd, wire::EncodeReply(h.type, h.id, 0, payload)); break;
        case 1: Send(fd, wire::EncodeReply(h.type, h.id, status, payload)); break;
        case 2: Send(fd, payload); break;  // whatever the input holds
        default: break;                    // no answer: the client's time-out
        }
    }
}

int OnEvent(int, int, int, int, int, void*) { return 0; }

bool Started()
{
    if (Tarnlink_Start() != TARNLINK_OK)
        return false;
    Tarnlink_SetAttribute(TARNLINK_ATTR_CONNECT_TIMEOUT_MS, 500);
    Tarnlink_SetAttribute(TARNLINK_ATTR_COMMAND_TIMEOUT_MS, 100);
    Tarnlink_SetAttribute(TARNLINK_ATTR_HEARTBEAT_MS, 60000);
    Tarnlink_SetAttribute(TARNLINK_ATTR_RECONNECT_MS, 60000);  // the device takes one connection
    return true;
}

// Fills a request's data with a mark and checks, after a successful read,
// that exactly length bytes were touched.
template <class Request>
void GetConfig(int (*get)(int, Request*), int login, int length)
{
    auto r = std::make_unique<Request>();
    r->block = 101;
    r->channel = -1;
    r->length = length;
    std::memset(r->data, 0xA5, sizeof r->data);
    if (get(login, r.get()) == TARNLINK_OK)
        Check(r->data[length] == 0xA5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = Started();
    Check(started);
    Input in(data, size);
    const int length = 1 + in.Byte() % 200;  // of the configuration reads

    uint16_t port = 0;
    const int listener = net::ListenTcp("127.0.0.1", 0, &port);
    Check(listener >= 0);
    std::thread device([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        Device(fd, in);
        ::close(fd);
    });

    TarnlinkLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = port;
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "pw");
    int login = -1;
    if (Tarnlink_UserLogin(&login, &info) == TARNLINK_OK) {
        GetConfig(Tarnlink_GetConfig, login, length);
        GetConfig(Tarnlink_GetConfigV2, login, length);
        GetConfig(Tarnlink_GetConfigV3, login, length);
        auto set = std::make_unique<TarnlinkConfigRequest>();
        set->block = 123;
        set->channel = 0;
        set->length = length;
        Tarnlink_SetConfigV2(login, set.get());
        Tarnlink_PTZControl(login, 0, 21, 1, 1, 0, 0);
        Tarnlink_SubscribeEvent(login, 23, OnEvent, nullptr);
        Tarnlink_ForceIFrame(login, 0);
        Tarnlink_UnSubscribeEvent(login, 23);
        Tarnlink_UserLogout(login);
    }
    ::shutdown(listener, SHUT_RDWR);
    device.join();
    ::close(listener);
    return 0;
}
