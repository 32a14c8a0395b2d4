/*
 * Moves the process into a new network namespace, then sets up the loopback there through one
 * datagram socket. The order matters: the socket belongs to the namespace it is made in, so it
 * comes after unshare, and the interface must be up before a route can use it. The first error
 * skips the steps that follow and is returned, but the process stays in the new namespace.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

std::string AddLoopbackRoute(int s, const char* destination, const char* netmask)
{
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = mask->sin_family = AF_INET;
    inet_pton(AF_INET, destination, &dst->sin_addr);
    inet_pton(AF_INET, netmask, &mask->sin_addr);
    route.rt_gateway.sa_family = AF_INET;
    route.rt_flags = RTF_UP;
    // rt_dev is a plain char*, so the name sits in a writable array.
    char lo[] = "lo";
    route.rt_dev = lo;
    if (::ioctl(s, SIOCADDRT, &route) != 0)
        return std::string("SIOCADDRT ") + destination + ": " + std::strerror(errno);
    return "";
}

}  // namespace

std::string EnterPrivateNetwork(bool default_route)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return "no socket";
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    std::string error;
    if (::ioctl(s, SIOCGIFFLAGS, &r) != 0)
        error = "SIOCGIFFLAGS";
    r.ifr_flags = short(r.ifr_flags | IFF_UP | IFF_RUNNING | IFF_MULTICAST);
    if (error.empty() && ::ioctl(s, SIOCSIFFLAGS, &r) != 0)
        error = "SIOCSIFFLAGS";
    if (error.empty())
        error = AddLoopbackRoute(s, "239.0.0.0", "255.0.0.0");
    // A zero address with a zero mask matches every destination that no narrower route takes.
    if (error.empty() && default_route)
        error = AddLoopbackRoute(s, "0.0.0.0", "0.0.0.0");
    ::close(s);
    return error;
}

}  // namespace testsupport
