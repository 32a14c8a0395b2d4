// Pure rules of the network operations (network_rules.h).
#include "network_rules.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace onvif {

uint32_t PrefixToNetmask(int prefix_length)
{
    // The device supplies the length: a shift by 32 or more is undefined.
    if (prefix_length <= 0)
        return 0;
    if (prefix_length >= 32)
        return 0xFFFFFFFFu;
    // For 24 the shift leaves 0xFF, the complement is 0xFFFFFF00, and htonl puts it in network
    // order: 255.255.255.0.
    return htonl(~(0xFFFFFFFFu >> prefix_length));
}

int NetmaskToPrefix(uint32_t netmask)
{
    uint32_t host = ntohl(netmask);
    int n = 0;
    while (n < 32 && (host & 0x80000000u)) {
        host <<= 1;
        ++n;
    }
    return n;
}

int ReadBlock(size_t index, const OnvifNetworkInterface& i)
{
    // strnlen keeps the read inside the array even when the name fills it without a terminator.
    const std::string_view name(i.name, strnlen(i.name, sizeof i.name));
    // The first interface goes to block 0 whatever its name. A later one goes to block 1 only if
    // it has info and neither of the two names.
    return i.has_info && index > 0 && name != "eth0" && name != "NetworkInterfaces_Info_1" ? 1 : 0;
}

int WriteBlock(const OnvifNetworkInterface& i)
{
    return std::string_view(i.token, strnlen(i.token, sizeof i.token)) == "wlan0" ? 1 : 0;
}

// The address is expected in network byte order, as InetAddr and PrefixToNetmask return it.
std::string DottedAddress(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint32_t InetAddr(const std::string& text) { return inet_addr(text.c_str()); }

namespace {

template <size_t N>
void CopyField(char (&field)[N], const char* text, size_t size)
{
    // Cuts to N - 1 characters so the terminator always fits, and reads at most size bytes of
    // text.
    const size_t n = strnlen(text, size) < N - 1 ? strnlen(text, size) : N - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

}  // namespace

void FillBlocks(const std::vector<OnvifNetworkInterface>& interfaces, const OnvifNetworkGateway& gateway,
                OnvifNetworkConfig* config)
{
    // No gateway text gives 0.0.0.0 (inet_addr of "" would be 255.255.255.255).
    uint32_t gateway_address = 0;
    // With several gateway texts the last non-empty one wins.
    for (const auto& text : gateway.ipv4)
        if (text[0])
            gateway_address = InetAddr(std::string(text, strnlen(text, sizeof text)));
    for (size_t index = 0; index < interfaces.size(); ++index) {
        const OnvifNetworkInterface& i = interfaces[index];
        OnvifNetInterfaceBlock& b = config->interfaces[ReadBlock(index, i)];
        // Set before the IPv4 test: an interface without active IPv4 still marks its block valid,
        // while the address fields keep their earlier values.
        if (i.has_info)
            b.valid = 1;
        if (!i.has_ipv4 || !i.ipv4_enabled)
            continue;
        b.dhcp = i.dhcp;
        b.address = InetAddr(std::string(i.address, strnlen(i.address, sizeof i.address)));
        b.netmask = PrefixToNetmask(i.prefix_length);
        // An empty hardware address leaves the MAC already in the block.
        if (i.hw_address[0])
            CopyField(b.mac, i.hw_address, sizeof i.hw_address);
        b.gateway = gateway_address;
    }
}

// IPv4 is always switched on, and address and prefix are filled in even when dhcp is set.
OnvifSetNetworkInterfaceRequest InterfaceRequest(const OnvifNetworkInterface& i, const OnvifNetInterfaceBlock& b)
{
    OnvifSetNetworkInterfaceRequest r{};
    std::memcpy(r.token, i.token, sizeof r.token);
    r.ipv4_enabled = 1;
    r.dhcp = b.dhcp != 0;
    std::snprintf(r.address, sizeof r.address, "%s", DottedAddress(b.address).c_str());
    r.prefix_length = NetmaskToPrefix(b.netmask);
    return r;
}

}  // namespace onvif
