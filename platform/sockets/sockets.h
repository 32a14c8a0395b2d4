// Socket helpers of the network stand-ins and the device simulator. Every
// wait is bounded by a time-out; SIGPIPE is never raised (MSG_NOSIGNAL);
// sockets are close-on-exec. IPv4 only, as the devices are.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace talvoro::sockets {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, 0 when it passed.
int MsLeft(Clock::time_point deadline);
void CloseFd(int& fd);

// host (IPv4 text or a name) and port as an address; false when the name
// does not resolve.
bool ResolveV4(const std::string& host, uint16_t port, sockaddr_in& out);

enum ConnectError { kConnectRefused = 1, kConnectNoSocket = 2 };
// A connected TCP socket (TCP_NODELAY), or -1 with *error a ConnectError:
// no socket could be made, or the host does not resolve, refuses or does
// not answer within timeout_ms.
int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* error);
// Writes all bytes; false on error or when the peer takes none for timeout_ms.
bool SendAll(int fd, std::span<const uint8_t> data, int timeout_ms);

enum ReadResult { kRead, kClosed, kError, kTimeout };
// Waits up to timeout_ms for bytes and reads what one recv gives (at most
// cap) into buf; *got is the count (0 with kRead when the wake was spurious).
ReadResult ReadSome(int fd, int timeout_ms, uint8_t* buf, size_t cap, size_t* got);

// A TCP listener on host:port (0: any free port); -1 on failure.
int ListenTcp(const std::string& host, uint16_t port, uint16_t* bound_port);
// A UDP socket bound to host:port (0: any free port); -1 on failure.
int BindUdp(const std::string& host, uint16_t port, uint16_t* bound_port);

// Wakes a poll loop from another thread (an eventfd).
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    void Wake();
    void Drain();

private:
    int fd_ = -1;
};

}  // namespace talvoro::sockets
