/*
 * Probe first compares the address with the local interfaces, which settles the matter without
 * traffic when it is the machine's own or on no attached network. Otherwise it subscribes to
 * neighbour changes, sends one datagram, then alternates between reading the whole neighbour table
 * and waiting for a change. A change message merely wakes the wait; the verdict is taken from the
 * table. Separate netlink sockets keep the dump's answers apart from the notifications.
 */
#include "neighbour_prober.h"

#include "netlink_dump.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace talvoro {

namespace {

enum class Local { kNone, kOwn, kOnLink };

// The candidate on the networks of this machine's interfaces (loopback
// aside); *ifindex the interface it lies on.
Local FindNetwork(uint32_t address, unsigned* ifindex)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return Local::kNone;
    Local found = Local::kNone;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
            !(a->ifa_flags & IFF_UP))
            continue;
        const uint32_t own = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        if (own == address) {
            found = Local::kOwn;
            break;
        }
        if ((own & mask) == (address & mask) && found == Local::kNone) {
            found = Local::kOnLink;
            *ifindex = if_nametoindex(a->ifa_name);
        }
    }
    freeifaddrs(list);
    return found;
}

// The neighbour entry's state for address on ifindex: 0 none, -1 error.
int NeighbourState(int nl, uint32_t address, unsigned ifindex)
{
    int state = 0;
    const bool done = NetlinkDump(nl, RTM_GETNEIGH, AF_INET, sizeof(ndmsg), [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWNEIGH || h.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
            return;
        const auto* n = static_cast<const ndmsg*>(NLMSG_DATA(&h));
        if (n->ndm_family != AF_INET || unsigned(n->ndm_ifindex) != ifindex)
            return;
        int attr_left = int(h.nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
        for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(n) + NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
            if (a->rta_type != NDA_DST || RTA_PAYLOAD(a) != 4)
                continue;
            uint32_t dst;
            std::memcpy(&dst, RTA_DATA(a), 4);
            if (ntohl(dst) == address)
                state = n->ndm_state;
        }
    });
    // A dump that broke off gives -1 even when the entry was already seen, so Probe reports an
    // error rather than judge from a partial table.
    return done ? state : -1;
}

}  // namespace

ArpAnswer NeighbourProber::Probe(uint32_t address)
{
    unsigned ifindex = 0;
    switch (FindNetwork(address, &ifindex)) {
    case Local::kNone:
        return ArpAnswer::kError;
    case Local::kOwn:
        return ArpAnswer::kTaken;
    case Local::kOnLink:
        break;
    }
    ScopedFd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    ScopedFd events(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    ScopedFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (nl.fd < 0 || events.fd < 0 || udp.fd < 0)
        return ArpAnswer::kError;
    // Neighbour changes wake the wait below.
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = RTMGRP_NEIGH;
    // Bound before the datagram goes out and before the first table read: a change that follows a
    // read is queued here and ends the next poll at once.
    if (bind(events.fd, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0)
        return ArpAnswer::kError;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard
    to.sin_addr.s_addr = htonl(address);
    const char nothing = 0;
    // The datagram itself may be refused (no route yet); the resolution
    // still starts, and the table says the rest.
    (void)sendto(udp.fd, &nothing, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
    for (;;) {
        const int state = NeighbourState(nl.fd, address, ifindex);
        if (state < 0)
            return ArpAnswer::kError;
        // The state is a bit mask. An entry still being resolved, or none at all (0), matches
        // neither this test nor the next and is waited for.
        if (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT))
            return ArpAnswer::kTaken;
        if (state & NUD_FAILED)
            return ArpAnswer::kFree;
        // Taken from the fixed deadline in each round, so changes of other neighbours wake the
        // loop but do not prolong the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ArpAnswer::kFree;
        pollfd p{events.fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) > 0) {
            char drain[8192];
            // The socket is non-blocking, so this ends once the queue is empty. Messages left
            // behind would make the next poll return at once and turn the wait into a busy loop.
            while (recv(events.fd, drain, sizeof drain, 0) > 0) {
            }
        }
    }
}

}  // namespace talvoro
