/*
 * Finds the IPv4 address of the interface that carries the default route. The routing table is
 * read from /proc/net/route as text and parsed down to an interface name, which is then looked up
 * in the getifaddrs list. A step that finds nothing ends in 0, so the caller sees a single failure
 * value.
 */
#include "default_interface.h"

#include "onvif_events.h"

#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace brevicam {

namespace {

bool Hex(std::string_view text, unsigned long* out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
    // The whole field has to be digits: "0003" gives 3, while "", "0x3" and "3G" are refused.
    return ec == std::errc() && end == text.data() + text.size();
}

bool Decimal(std::string_view text, unsigned long* out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string DefaultRouteInterface(std::string_view table)
{
    std::string best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    bool header = true;
    while (!table.empty()) {
        const size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (header) {
            header = false;  // "Iface Destination Gateway ..."
            continue;
        }
        // Iface, Destination, Gateway, Flags, RefCnt, Use, Metric, Mask, ...
        std::vector<std::string_view> f;
        while (!line.empty() && f.size() < 8) {
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos)
                break;
            line.remove_prefix(start);
            const size_t stop = line.find_first_of(" \t");
            f.push_back(line.substr(0, stop));
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        unsigned long destination, flags, metric, mask;
        if (f.size() < 8 || !Hex(f[1], &destination) || !Hex(f[3], &flags) || !Decimal(f[6], &metric) ||
            !Hex(f[7], &mask))
            continue;
        if (destination != 0 || mask != 0 || !(flags & RTF_UP) || metric >= best_metric)
            continue;
        best = std::string(f[0]);
        best_metric = metric;
    }
    return best;
}

}  // namespace brevicam

uint32_t get_default_if_ip()
{
    std::ifstream in("/proc/net/route");
    std::stringstream table;
    // An unreadable file adds nothing, which leaves an empty table, an empty name and the result
    // 0.
    table << in.rdbuf();
    const std::string name = brevicam::DefaultRouteInterface(table.str());
    if (name.empty())
        return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t address = 0;
    // ifa_addr may be null, so it is tested before its family; the first nonzero IPv4 address of
    // the interface wins.
    for (ifaddrs* a = list; a && !address; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name && name == a->ifa_name)
            address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    return address;
}
