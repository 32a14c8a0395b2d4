// The pure rules of the network operations: masks and prefix lengths at
// and past their bounds, the block each interface fills or is written
// from, and the filling of the caller's record.
#include "network_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace onvif;

namespace {

// Builds an enabled IPv4 interface with a manual address. A null name leaves has_info at 0 and
// both the name and the hardware address empty. The last byte of the hardware address is the
// token's length, so "eth0" gives 02:00:00:00:00:04, which the filling test relies on. The prefix
// is stored unchecked, so cases can pass lengths no device should send.
OnvifNetworkInterface Interface(const char* token, const char* name, const char* address, int prefix, int dhcp = 0)
{
    OnvifNetworkInterface i{};
    std::snprintf(i.token, sizeof i.token, "%s", token);
    if (name) {
        i.has_info = 1;
        std::snprintf(i.name, sizeof i.name, "%s", name);
        std::snprintf(i.hw_address, sizeof i.hw_address, "02:00:00:00:00:%02d", int(std::strlen(token)));
    }
    i.has_ipv4 = 1;
    i.ipv4_enabled = 1;
    i.has_manual = 1;
    std::snprintf(i.address, sizeof i.address, "%s", address);
    i.prefix_length = prefix;
    i.has_dhcp = 1;
    i.dhcp = dhcp;
    return i;
}

TEST(NetworkRules, PrefixAndNetmaskBothWays)
{
    struct Case {
        int prefix;
        const char* mask;
        int back;  // the prefix the mask turns back into
    };
    // The prefix counts the leading one bits: 20 is two full bytes and four bits of the third,
    // hence 240. The rows from 33 on do not come back as they went in: 40 becomes 32 and -1
    // becomes 0.
    for (const Case& c : {Case{0, "0.0.0.0", 0}, Case{1, "128.0.0.0", 1}, Case{8, "255.0.0.0", 8},
                          Case{20, "255.255.240.0", 20}, Case{24, "255.255.255.0", 24}, Case{31, "255.255.255.254", 31},
                          Case{32, "255.255.255.255", 32},
                          // Out of range from the device: held to the ends, no shift past 31.
                          Case{33, "255.255.255.255", 32}, Case{40, "255.255.255.255", 32},
                          Case{2147483647, "255.255.255.255", 32}, Case{-1, "0.0.0.0", 0},
                          Case{-2147483647 - 1, "0.0.0.0", 0}}) {
        SCOPED_TRACE(c.prefix);
        const uint32_t mask = PrefixToNetmask(c.prefix);
        EXPECT_EQ(DottedAddress(mask), c.mask);
        // The mask has to share InetAddr's byte order, since addresses and masks sit side by side
        // in the caller's block.
        EXPECT_EQ(mask, InetAddr(c.mask));
        EXPECT_EQ(NetmaskToPrefix(mask), c.back);
    }
    EXPECT_EQ(NetmaskToPrefix(InetAddr("255.0.255.0")), 8);  // leading ones only
}

TEST(NetworkRules, BlocksByNameOnReadingAndByTokenOnWriting)
{
    struct Case {
        const char* what;
        size_t index;
        OnvifNetworkInterface i;
        int read, write;
    };
    // Reading picks block 1 only for an interface at index 1 whose name is wlan0, so the first row
    // reads into block 0 and the row without a name does too. Writing ignores the index and the
    // name: the token wlan0 alone picks block 1.
    const Case cases[] = {
        {"first", 0, Interface("wlan0", "wlan0", "1.2.3.4", 24), 0, 1},
        {"second wlan0", 1, Interface("wlan0", "wlan0", "1.2.3.4", 24), 1, 1},
        {"second eth0", 1, Interface("eth1", "eth0", "1.2.3.4", 24), 0, 0},
        {"second maker name", 1, Interface("if2", "NetworkInterfaces_Info_1", "1.2.3.4", 24), 0, 0},
        {"second without Info", 1, Interface("wlan0", nullptr, "1.2.3.4", 24), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReadBlock(c.index, c.i), c.read);
        EXPECT_EQ(WriteBlock(c.i), c.write);
    }
}

TEST(NetworkRules, FillingLeavesUnpickedBlocksAsTheCallerLeftThem)
{
    OnvifNetworkConfig config{};
    // A non-zero pattern shows a stray write even if it wrote zeros, which a cleared block would
    // hide. Only one interface is passed, so nothing may pick this block.
    std::memset(&config.interfaces[1], 0x5A, sizeof config.interfaces[1]);
    const OnvifNetInterfaceBlock untouched = config.interfaces[1];
    OnvifNetworkGateway gateway{};
    std::snprintf(gateway.ipv4[0], sizeof gateway.ipv4[0], "192.168.1.1");
    FillBlocks({Interface("eth0", "eth0", "192.168.1.64", 24)}, gateway, &config);
    const OnvifNetInterfaceBlock& b = config.interfaces[0];
    EXPECT_EQ(b.valid, 1);
    EXPECT_EQ(b.dhcp, 0);
    EXPECT_EQ(DottedAddress(b.address), "192.168.1.64");
    EXPECT_EQ(DottedAddress(b.netmask), "255.255.255.0");
    EXPECT_EQ(DottedAddress(b.gateway), "192.168.1.1");
    EXPECT_STREQ(b.mac, "02:00:00:00:00:04");
    EXPECT_EQ(std::memcmp(&config.interfaces[1], &untouched, sizeof untouched), 0);

    // A second interface named wlan0 fills block 2; the gateway is the last
    // non-empty text; an interface whose IPv4 is off only marks its block.
    std::snprintf(gateway.ipv4[1], sizeof gateway.ipv4[1], "10.0.0.1");
    OnvifNetworkInterface off = Interface("eth0", "eth0", "192.168.1.99", 16);
    // The manual address and prefix stay set on this interface, so the zero address checked below
    // comes from the IPv4 switch and not from missing data.
    off.ipv4_enabled = 0;
    config = OnvifNetworkConfig{};
    FillBlocks({off, Interface("wlan0", "wlan0", "10.0.0.7", 40, 1)}, gateway, &config);
    EXPECT_EQ(config.interfaces[0].valid, 1);
    EXPECT_EQ(config.interfaces[0].address, 0u);
    EXPECT_EQ(config.interfaces[1].valid, 1);
    EXPECT_EQ(config.interfaces[1].dhcp, 1);
    EXPECT_EQ(DottedAddress(config.interfaces[1].netmask), "255.255.255.255");  // prefix 40
    EXPECT_EQ(DottedAddress(config.interfaces[1].gateway), "10.0.0.1");

    // No gateway text at all: 0.0.0.0, never inet_addr("")'s 255.255.255.255.
    config = OnvifNetworkConfig{};
    FillBlocks({Interface("eth0", "eth0", "192.168.1.64", 24)}, OnvifNetworkGateway{}, &config);
    EXPECT_EQ(config.interfaces[0].gateway, 0u);
}

TEST(NetworkRules, InterfaceRequestFromItsBlock)
{
    OnvifNetInterfaceBlock b{};
    b.valid = 1;
    b.address = InetAddr("10.1.2.3");
    b.netmask = InetAddr("255.255.240.0");
    const OnvifSetNetworkInterfaceRequest r = InterfaceRequest(Interface("wlan0", "wlan0", "1.1.1.1", 8, 1), b);
    EXPECT_STREQ(r.token, "wlan0");
    EXPECT_EQ(r.ipv4_enabled, 1);
    EXPECT_EQ(r.dhcp, 0);
    EXPECT_STREQ(r.address, "10.1.2.3");
    EXPECT_EQ(r.prefix_length, 20);
}

}  // namespace
