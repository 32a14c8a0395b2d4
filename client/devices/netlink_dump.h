// One rtnetlink dump request (RTM_GETNEIGH, RTM_GETROUTE, ...) on a socket
// of the caller's, its answers handed to a callback one message at a time.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>

namespace talvoro {

// Closes the descriptor it holds; -1 none.
struct ScopedFd {
    int fd = -1;
    explicit ScopedFd(int f) : fd(f) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
};

// A NETLINK_ROUTE socket whose reads give up after timeout_ms (0: never),
// so a kernel that does not answer cannot hold the caller.
int OpenRouteSocket(int timeout_ms);

// Sends a dump request of that type (header then a family-only body of
// body_size bytes, the family in its first byte) and calls each answer
// message until the dump ends. False when the request could not be sent,
// a read failed or timed out, or the kernel answered with an error.
bool NetlinkDump(int fd, uint16_t type, uint8_t family, size_t body_size,
                 const std::function<void(const nlmsghdr&)>& each);

}  // namespace talvoro
