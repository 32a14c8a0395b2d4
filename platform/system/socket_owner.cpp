/*
 * Finds the user id behind a TCP socket from its two addresses. The public look-ups turn their
 * input into a pair of Endpoints and hand it to Owner, which asks the kernel over netlink and
 * reads the /proc/net tables when that gives no answer. The order of the pair matters: local is
 * the end whose owner is wanted, so PeerOwner passes the peer's address first. Nothing is kept
 * between calls, and when no owner is found the result is nullopt, which PeerIsOwnAccount treats
 * as a no.
 */
#include "system/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

struct Endpoint {
    int family = 0;
    // IPv4 fills only the first word and the rest stay zero, which the 16-byte copies and
    // comparison in AskSockDiag rely on.
    uint32_t address[4] = {};  // as stored in the socket address (network order)
    uint16_t port = 0;  // host order
};

bool ToEndpoint(const sockaddr* a, Endpoint* e)
{
    if (!a)
        return false;
    if (a->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
        e->family = AF_INET;
        std::memcpy(e->address, &v4->sin_addr, 4);
        e->port = ntohs(v4->sin_port);
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
        e->family = AF_INET6;
        std::memcpy(e->address, &v6->sin6_addr, 16);
        e->port = ntohs(v6->sin6_port);
        return true;
    }
    return false;
}

bool ToEndpoint(const char* ip, int port, Endpoint* e)
{
    if (!ip || port < 0 || port > 65535)
        return false;
    e->port = uint16_t(port);
    if (inet_pton(AF_INET, ip, e->address) == 1)
        e->family = AF_INET;
    else if (inet_pton(AF_INET6, ip, e->address) == 1)
        e->family = AF_INET6;
    else
        return false;
    return true;
}

// One exact look-up (no dump) of the socket by its four-tuple.
std::optional<uid_t> AskSockDiag(const Endpoint& local, const Endpoint& remote)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    // The receive waits one second at most, so a missing reply cannot block the caller for good; a
    // timeout leaves owner empty and Owner goes on to the proc table.
    const timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = uint8_t(local.family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // The wanted socket's own end goes in as the source and its peer as the destination, with
    // ports in network order.
    ask.request.id.idiag_sport = htons(local.port);
    ask.request.id.idiag_dport = htons(remote.port);
    std::memcpy(ask.request.id.idiag_src, local.address, sizeof local.address);
    std::memcpy(ask.request.id.idiag_dst, remote.address, sizeof remote.address);
    // No cookie from an earlier reply is at hand; this value tells the kernel to match without
    // one.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            int left = int(n);
            // One answer is expected, so the body leaves the loop on its first pass, and NLMSG_OK
            // serves to check that the message fits in the bytes received. An error reply has
            // another type and leaves owner empty.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    break;
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // The kernel may offer a listener when no connection has
                // that tuple: only the connection itself counts.
                if (ntohs(found->id.idiag_sport) == local.port && ntohs(found->id.idiag_dport) == remote.port &&
                    std::memcmp(found->id.idiag_dst, remote.address, sizeof remote.address) == 0)
                    owner = found->idiag_uid;
                break;
            }
        }
    }
    close(fd);
    return owner;
}

// The same from the text tables, where sock_diag is not offered. Addresses
// there are the socket's 32-bit words printed in hexadecimal as they lie
// in memory, ports in host order.
std::optional<uid_t> ReadProcTable(const Endpoint& local, const Endpoint& remote)
{
    const bool v4 = local.family == AF_INET;
    FILE* f = std::fopen(v4 ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (!f)
        return std::nullopt;
    const int words = v4 ? 1 : 4;
    std::optional<uid_t> owner;
    char line[512];
    while (!owner && std::fgets(line, sizeof line, f)) {
        // The first colon ends the row number; the heading row has none and is skipped.
        const char* p = std::strchr(line, ':');
        if (!p)
            continue;
        ++p;
        Endpoint ends[2];
        bool ok = true;
        for (Endpoint& e : ends) {
            while (*p == ' ')
                ++p;
            for (int w = 0; w < words && ok; ++w) {
                unsigned value = 0;
                int used = 0;
                ok = std::sscanf(p, "%8X%n", &value, &used) == 1 && used == 8;
                e.address[w] = value;
                p += used;
            }
            unsigned port = 0;
            int used = 0;
            // The port follows in hexadecimal: ":1F90" gives 8080 and moves p on by five.
            ok = ok && std::sscanf(p, ":%4X%n", &port, &used) == 1;
            e.port = uint16_t(port);
            p += used;
        }
        unsigned state = 0, uid = 0;
        // The starred fields are the queue sizes, timer and retransmit count, parsed only to reach
        // the uid. They do not count in the result, so 2 means that state and uid were both read.
        if (!ok || std::sscanf(p, " %X %*X:%*X %*X:%*X %*X %u", &state, &uid) != 2)
            continue;
        if (ends[0].port == local.port && ends[1].port == remote.port &&
            std::memcmp(ends[0].address, local.address, 4 * words) == 0 &&
            std::memcmp(ends[1].address, remote.address, 4 * words) == 0)
            owner = uid;
    }
    std::fclose(f);
    return owner;
}

std::optional<uid_t> Owner(const Endpoint& local, const Endpoint& remote)
{
    if (local.family != remote.family)
        return std::nullopt;
    if (auto owner = AskSockDiag(local, remote))
        return owner;
    return ReadProcTable(local, remote);
}

}  // namespace

std::optional<uid_t> TcpSocketOwner(const sockaddr* local, const sockaddr* remote)
{
    Endpoint l, r;
    if (!ToEndpoint(local, &l) || !ToEndpoint(remote, &r))
        return std::nullopt;
    return Owner(l, r);
}

std::optional<uid_t> TcpSocketOwner(const char* local_ip, int local_port, const char* remote_ip, int remote_port)
{
    Endpoint l, r;
    if (!ToEndpoint(local_ip, local_port, &l) || !ToEndpoint(remote_ip, remote_port, &r))
        return std::nullopt;
    return Owner(l, r);
}

std::optional<uid_t> PeerOwner(int fd)
{
    // sockaddr_storage has room for either family; ToEndpoint later picks the layout from the
    // family stored in it.
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return std::nullopt;
    // Their socket: their address is its own, ours its peer.
    return TcpSocketOwner(reinterpret_cast<sockaddr*>(&theirs), reinterpret_cast<sockaddr*>(&mine));
}

bool PeerIsOwnAccount(int fd)
{
    const auto owner = PeerOwner(fd);
    return owner && *owner == geteuid();
}

}  // namespace platform
