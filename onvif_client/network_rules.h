// Pure rules of the ONVIF client library's network operations, kept apart
// so that they can be tested without a device: masks and prefix lengths,
// which interface block an interface fills or is written from, and the
// filling of the caller's record from what the device answered.
#pragma once

#include <netclient.h>
#include <onvif_soap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace onvif {

// The netmask (network byte order) of a prefix length; a length the device
// wrote above 32 is taken as 32, a negative one as 0.
uint32_t PrefixToNetmask(int prefix_length);
// The number of leading one bits of a netmask in network byte order (0..32).
int NetmaskToPrefix(uint32_t netmask);

// The block (0 or 1) the interface at index of the list fills on reading:
// the second when it has Info, is not the first, and its name is neither
// "eth0" nor "NetworkInterfaces_Info_1"; the first otherwise.
int ReadBlock(size_t index, const OnvifNetworkInterface& i);
// The block an interface is written from: the second for the token
// "wlan0", the first for any other.
int WriteBlock(const OnvifNetworkInterface& i);

// The dotted text of an address in network byte order.
std::string DottedAddress(uint32_t address);
// inet_addr of a text: the address in network byte order; INADDR_NONE
// (255.255.255.255) for a text that is no address.
uint32_t InetAddr(const std::string& text);

// Fills the blocks of config from the interface list and the gateway
// answer (its last non-empty text, 0.0.0.0 when none): valid for an interface with Info;
// DHCP, address, netmask, the MAC text when not empty and the gateway for
// one whose IPv4 part is present and enabled. A later interface overwrites
// an earlier one's block; blocks no interface picks keep what they held.
void FillBlocks(const std::vector<OnvifNetworkInterface>& interfaces, const OnvifNetworkGateway& gateway,
                OnvifNetworkConfig* config);

// The SetNetworkInterfaces request of an interface from its valid block:
// IPv4 enabled, the block's address, DHCP flag and prefix length.
OnvifSetNetworkInterfaceRequest InterfaceRequest(const OnvifNetworkInterface& i, const OnvifNetInterfaceBlock& b);

}  // namespace onvif
