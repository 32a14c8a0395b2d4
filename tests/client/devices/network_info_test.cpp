// The machine's network adapters: the same IPv4 interfaces that "ip -4
// addr" shows (loopback left out), and inside a network namespace made
// here, a veth's first address with its mask and the default route's
// gateway.
// The namespace case fails where namespaces are refused (it needs root).
#include "leftover_guard.h"
#include "network_info.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "probe_entry.h"

using namespace talvoro;

namespace {

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string Output(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    return out;
}

// Interface -> its first address, as "ip -4 -o addr show up" lists them.
std::map<std::string, std::string> IpAddrFirstAddresses()
{
    std::map<std::string, std::string> out;
    const std::string text = Output("ip -4 -o addr show up 2>/dev/null");
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        char name[64] = {}, address[64] = {};
        // "2: eth0    inet 10.0.2.15/24 brd ..."
        if (std::sscanf(line.c_str(), "%*d: %63s inet %63[0-9.]", name, address) == 2) {
            std::string n = name;
            if (const size_t at = n.find('@'); at != std::string::npos)
                n.resize(at);  // "veth0@if3"
            out.emplace(n, address);  // the first one stays
        }
    }
    return out;
}

}  // namespace

TEST(NetworkInfoTest, ListsTheInterfacesIpShows)
{
    const std::map<std::string, std::string> expected_all = IpAddrFirstAddresses();
    if (expected_all.empty() && Shell("ip -V") != 0)
        FAIL() << "ip(8) is not installed";
    std::map<std::string, std::string> expected;
    for (const auto& [name, address] : expected_all)
        if (name != "lo" && address.rfind("127.", 0) != 0)
            expected.emplace(name, address);
    std::map<std::string, std::string> got;
    for (const NetworkAdapter& a : SystemNetworkInfo().Adapters()) {
        EXPECT_NE(a.name, "lo");
        got.emplace(a.name, AddressText(a.address));
    }
    EXPECT_EQ(got, expected);
}

TEST(NetworkInfoTest, InANamespaceTheVethAddressMaskAndGateway)
{
    testsupport::NetworkNamespaces namespaces;
    const std::string ns = namespaces.Add("netinfo");
    ASSERT_NE(ns, "") << namespaces.Why();
    const std::string setup = "ip -n " + ns + " link add va type veth peer name vb && ip -n " + ns +
                              " addr add 10.66.5.20/22 dev va && ip -n " + ns +
                              " addr add 10.66.9.9/24 dev va label va:1 && ip -n " + ns + " link set va up && ip -n " + ns +
                              " link set vb up && ip -n " + ns + " link set lo up && ip -n " + ns +
                              " route add default via 10.66.4.1 dev va";
    const int made = Shell(setup);
    // Network namespaces belong to threads: a thread of its own enters it.
    const auto adapters = std::async(std::launch::async, [&ns] {
                              const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                              std::vector<NetworkAdapter> out;
                              if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
                                  out = SystemNetworkInfo().Adapters();
                              if (fd >= 0)
                                  close(fd);
                              return out;
                          }).get();
    ASSERT_EQ(made, 0) << setup;
    // vb is up without an address, lo is a loopback: only va is listed,
    // with its first address (the labelled second one is va's too).
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].name, "va");
    EXPECT_EQ(adapters[0].address, HostOrderAddress("10.66.5.20"));
    EXPECT_EQ(adapters[0].netmask, HostOrderAddress("255.255.252.0"));
    EXPECT_EQ(adapters[0].gateway, HostOrderAddress("10.66.4.1"));
}
