/*
 * NetlinkDump sends one request and reads datagrams until the kernel's end mark, passing on the
 * messages that carry the request's sequence number. The callback runs on the caller's thread
 * during the read, so a false result can follow messages already delivered, and callers must then
 * discard what they gathered.
 */
#include "netlink_dump.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace talvoro {

ScopedFd::~ScopedFd()
{
    if (fd >= 0)
        close(fd);
}

int OpenRouteSocket(int timeout_ms)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd >= 0 && timeout_ms > 0) {
        // Split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

bool NetlinkDump(int fd, uint16_t type, uint8_t family, size_t body_size,
                 const std::function<void(const nlmsghdr&)>& each)
{
    // The largest family-only body (rtmsg, ndmsg, ifaddrmsg) is 12 bytes.
    constexpr size_t kMaxBody = 16;
    if (body_size == 0 || body_size > kMaxBody)
        return false;
    // Shared by all sockets and threads, hence the atomic increment below.
    static uint32_t next_seq = 1;
    alignas(nlmsghdr) char request[NLMSG_SPACE(kMaxBody)] = {};
    auto* h = reinterpret_cast<nlmsghdr*>(request);
    // The header counts too: a 12-byte body gives 16 + 12 = 28.
    h->nlmsg_len = NLMSG_LENGTH(body_size);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = __atomic_fetch_add(&next_seq, 1, __ATOMIC_RELAXED);
    static_cast<uint8_t*>(NLMSG_DATA(h))[0] = family;
    const uint32_t seq = h->nlmsg_seq;
    if (send(fd, request, h->nlmsg_len, 0) < 0)
        return false;
    std::vector<char> buffer(32768);
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        // A receive timeout set by OpenRouteSocket also ends here, as a read of -1.
        if (got <= 0)
            return false;
        size_t left = size_t(got);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != seq)
                continue;  // an answer to an earlier request on this socket
            if (m->nlmsg_type == NLMSG_DONE)
                return true;
            if (m->nlmsg_type == NLMSG_ERROR)
                return false;
            each(*m);
        }
    }
}

}  // namespace talvoro
