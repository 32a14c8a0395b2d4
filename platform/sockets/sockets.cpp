/*
 * Opens, connects, reads and writes IPv4 sockets with poll for the time-outs, and wakes a poll
 * loop through an eventfd. ConnectTcp returns a non-blocking socket, while BindSocket makes the
 * listeners and UDP sockets in blocking mode; SendAll and ReadSome pass MSG_DONTWAIT themselves,
 * so they work on both kinds. A descriptor that is returned belongs to the caller, who must close
 * it.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvoro::sockets {

// A rest below one millisecond is cut to 0 and counts as passed. The cap of 1 << 30 ms, about 12
// days, keeps the result within the int that poll takes.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // With -1 stored, a second call does nothing; otherwise it could close a descriptor that has
    // since been given the same number.
    fd = -1;
}

bool ResolveV4(const std::string& host, uint16_t port, sockaddr_in& out)
{
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // Numeric text needs no resolver. For a name, the first IPv4 address found is taken, and only
    // the address is copied: getaddrinfo gets no service, so the port stays the one set above.
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* error)
{
    sockaddr_in addr;
    if (host.empty() || port == 0 || !ResolveV4(host, port, addr)) {
        *error = kConnectRefused;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = kConnectNoSocket;
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        // poll reports the socket writable both when the connection stands and when it failed, so
        // SO_ERROR decides. A time-out leaves rc at 0, which must become -1 here or it would pass
        // for success below.
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, timeout_ms);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0)
            rc = 0;
        else
            rc = -1;
    }
    if (rc != 0) {
        ::close(fd);
        *error = kConnectRefused;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, std::span<const uint8_t> data, int timeout_ms)
{
    // One deadline covers the whole buffer, so partial sends do not extend it. It is checked only
    // when the socket takes no more bytes; empty data returns true at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int left = MsLeft(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// cap must be above 0, because a recv that returns 0 is taken as the peer's close.
ReadResult ReadSome(int fd, int timeout_ms, uint8_t* buf, size_t cap, size_t* got)
{
    *got = 0;
    // Without a wait the recv alone answers (a reader that has polled
    // already saves a system call per read).
    if (timeout_ms != 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do
            rc = ::poll(&p, 1, timeout_ms);
        while (rc < 0 && errno == EINTR);
        if (rc == 0)
            return kTimeout;
        // POLLHUP and POLLERR are left to recv, which still delivers bytes that came before the
        // close and then tells the end or the error.
        if (rc < 0 || (p.revents & POLLNVAL))
            return kError;
    }
    ssize_t n;
    do
        n = ::recv(fd, buf, cap, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 0)
        return kClosed;
    // Nothing to read is a time-out for a caller that asked for no wait; after a poll that
    // reported the socket ready it is a spurious wake, given as kRead with *got 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return timeout_ms == 0 ? kTimeout : kRead;
    if (n < 0)
        return kError;
    *got = size_t(n);
    return kRead;
}

namespace {

int BindSocket(int type, const std::string& host, uint16_t port, uint16_t* bound_port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return -1;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the bound address, so that a caller who passed port 0
    // learns which port the kernel chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 128) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound_port)
        *bound_port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int ListenTcp(const std::string& host, uint16_t port, uint16_t* bound_port)
{
    return BindSocket(SOCK_STREAM, host, port, bound_port);
}
int BindUdp(const std::string& host, uint16_t port, uint16_t* bound_port)
{
    return BindSocket(SOCK_DGRAM, host, port, bound_port);
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() { CloseFd(fd_); }
void Waker::Wake()
{
    // The eventfd adds up what is written, so several Wakes before a Drain merge into one readable
    // state.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}
void Waker::Drain()
{
    // One read sets the counter back to 0, however many Wakes came, and returns at once when there
    // was none. A loop that drains before it looks for work loses no wake given in between.
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

}  // namespace talvoro::sockets
