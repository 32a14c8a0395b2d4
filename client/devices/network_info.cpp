/*
 * Adapters gathers the first IPv4 address of each usable interface from getifaddrs, then fills in
 * gateways from one dump of the kernel's routes. The two sources are joined by interface index,
 * which is looked up from the name. A failed route read costs the gateways but not the adapters.
 */
#include "network_info.h"

#include "netlink_dump.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

namespace talvoro {

namespace {

constexpr int kRouteReadTimeoutMs = 1000;

// Reads the address as a sockaddr_in without checking its family, so the caller has to check for
// AF_INET first.
uint32_t HostOrder(const sockaddr* a) { return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr); }

// Interface index -> the first IPv4 default gateway of the main table
// through it, in the kernel's dump order.
std::map<int, uint32_t> DefaultGateways()
{
    std::map<int, uint32_t> gateways;
    ScopedFd nl(OpenRouteSocket(kRouteReadTimeoutMs));
    if (nl.fd < 0)
        return gateways;
    // Filled during the dump and handed over only when it completes, so a dump that breaks off
    // yields no gateways instead of some.
    std::map<int, uint32_t> found;
    const bool done = NetlinkDump(nl.fd, RTM_GETROUTE, AF_INET, sizeof(rtmsg), [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(&h));
        // A destination length of 0 bits is the default route.
        if (r->rtm_family != AF_INET || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST)
            return;
        // The header field has only 8 bits; an RTA_TABLE attribute carries the full table number
        // and replaces it below.
        uint32_t table = r->rtm_table;
        uint32_t gateway = 0;
        int oif = 0;
        int left = int(RTM_PAYLOAD(&h));
        for (const rtattr* a = RTM_RTA(r); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == 4)
                std::memcpy(&table, RTA_DATA(a), 4);
            else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
                std::memcpy(&gateway, RTA_DATA(a), 4);
                gateway = ntohl(gateway);
            } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4)
                std::memcpy(&oif, RTA_DATA(a), 4);
        }
        // A default route without a gateway address or an outgoing interface of its own is passed
        // over.
        if (table == RT_TABLE_MAIN && gateway != 0 && oif > 0)
            found.emplace(oif, gateway);  // the first one stays
    });
    if (done)
        gateways = std::move(found);
    return gateways;
}

}  // namespace

bool AdapterListed(uint32_t address) { return address != 0 && address != 0xFFFFFFFFu && address != 0xFFFFFFFEu; }

std::string AddressText(uint32_t address)
{
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::vector<NetworkAdapter> SystemNetworkInfo::Adapters()
{
    std::vector<NetworkAdapter> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return adapters;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
            (a->ifa_flags & IFF_LOOPBACK))
            continue;
        // A labelled address ("eth0:1") belongs to its interface.
        std::string name = a->ifa_name;
        // Without a colon, find gives npos and the whole name stays. The cut also lets "eth0:1"
        // count as a repeat of "eth0" below.
        name = name.substr(0, name.find(':'));
        bool seen = false;
        for (const NetworkAdapter& known : adapters)
            seen = seen || known.name == name;
        if (seen)
            continue;  // only the interface's first address
        NetworkAdapter adapter;
        adapter.name = std::move(name);
        adapter.address = HostOrder(a->ifa_addr);
        adapter.netmask = a->ifa_netmask ? HostOrder(a->ifa_netmask) : 0;
        adapters.push_back(std::move(adapter));
    }
    freeifaddrs(list);
    if (adapters.empty())
        return adapters;
    const std::map<int, uint32_t> gateways = DefaultGateways();
    // if_nametoindex gives 0 for an interface that has gone meanwhile; the map holds only indexes
    // above 0, so such an adapter keeps gateway 0.
    for (NetworkAdapter& adapter : adapters)
        if (auto g = gateways.find(int(if_nametoindex(adapter.name.c_str()))); g != gateways.end())
            adapter.gateway = g->second;
    return adapters;
}

}  // namespace talvoro
