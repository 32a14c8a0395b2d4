// The machine's IPv4 network adapters as the address dialog offers them:
// each interface that is up and not a loopback, with its first IPv4
// address, that address's mask and the first default gateway routed
// through the interface. Behind an interface so tests give their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvoro {

struct NetworkAdapter {
    std::string name;  // the interface's name, as the list shows it
    uint32_t address = 0;  // host byte order
    uint32_t netmask = 0;
    uint32_t gateway = 0;  // 0: no default route through this interface

    bool operator==(const NetworkAdapter&) const = default;
};

// Whether the address dialog lists an adapter with this first address:
// not 0.0.0.0, 255.255.255.255 or 255.255.255.254.
bool AdapterListed(uint32_t address);

class INetworkInfo {
public:
    virtual ~INetworkInfo() = default;
    // In the system's interface order; empty when the system cannot say.
    virtual std::vector<NetworkAdapter> Adapters() = 0;
};

// getifaddrs for the addresses, the main routing table over rtnetlink for
// the gateways (a route dump that fails leaves every gateway 0).
class SystemNetworkInfo final : public INetworkInfo {
public:
    std::vector<NetworkAdapter> Adapters() override;
};

// Hands out the adapters it was given.
class FakeNetworkInfo final : public INetworkInfo {
public:
    explicit FakeNetworkInfo(std::vector<NetworkAdapter> adapters = {}) : adapters(std::move(adapters)) {}
    std::vector<NetworkAdapter> Adapters() override { return adapters; }

    std::vector<NetworkAdapter> adapters;
};

// Dotted text of a host-order address ("0.0.0.0" for 0).
std::string AddressText(uint32_t address);

}  // namespace talvoro
