// ipc_onvif's network operations: the interfaces, gateway and DNS into and
// out of the caller's OnvifNetworkConfig, and the reboot. Failures of the
// optional requests (device information, DNS, gateway writes) are not
// reported: the fields they would fill keep the caller's values.
#include "ipc_onvif.h"
#include "network_rules.h"
#include "onvif_rules.h"

#include <cstring>

namespace onvif {

// Both answers are needed: a failed gateway request gives false even though interfaces is already
// filled. A new descriptor is taken for each request.
bool ipc_onvif::read_interfaces(std::vector<OnvifNetworkInterface>* interfaces, OnvifNetworkGateway* gateway)
{
    OnvifRequestDescriptor d = descriptor(0);
    if (!onvif_GetNetworkInterfaces(&d, interfaces))
        return false;
    d = descriptor(0);
    return onvif_GetNetworkDefaultGateway(&d, gateway) != 0;
}

int ipc_onvif::get_network(OnvifNetworkConfig* config)
{
    if (!config)
        return NETCLIENT_BAD_ARGUMENT;
    if (capabilities_and_services() != 0)
        return 1;
    std::vector<OnvifNetworkInterface> interfaces;
    OnvifNetworkGateway gateway{};
    // Both reads finish before config is touched, so a return of 1 leaves the caller's structure
    // as it was.
    if (!read_interfaces(&interfaces, &gateway))
        return 1;
    FillBlocks(interfaces, gateway, config);
    OnvifDeviceInfo info{};
    // From here on nothing can fail the call: device information and DNS only add to what
    // FillBlocks wrote.
    if (get_devinfo(&info) == 0) {
        CopyField(config->manufacturer, Field(info.manufacturer));
        CopyField(config->model, Field(info.model));
        CopyField(config->firmware, Field(info.firmware));
        CopyField(config->serial, Field(info.serial));
        CopyField(config->hardware_id, Field(info.hardware_id));
    }
    read_dns(config);
    return 0;
}

void ipc_onvif::read_dns(OnvifNetworkConfig* config)
{
    OnvifRequestDescriptor d = descriptor(0);
    OnvifDns dns{};
    if (!onvif_GetDNS(&d, &dns))
        return;
    // A server the device does not name reads as 0.0.0.0, as the gateway
    // does (inet_addr of "" would be 255.255.255.255).
    for (int i = 0; i < 2; ++i)
        config->dns[i] = dns.manual[i][0] ? InetAddr(std::string(Field(dns.manual[i]))) : 0;
}

// Reads the device's DNS settings, changes them and writes them back, so fields not set here
// return as the device sent them. If the read fails, nothing is written.
void ipc_onvif::write_dns(const OnvifNetworkConfig* config)
{
    OnvifRequestDescriptor d = descriptor(0);
    OnvifDns dns{};
    if (!onvif_GetDNS(&d, &dns))
        return;
    dns.from_dhcp = config->dns_from_dhcp != 0;
    dns.manual_count = 0;
    // Servers are packed to the front: a zero first entry and a set second one give manual[0] and
    // a count of 1. With DHCP the count stays 0.
    if (!dns.from_dhcp)
        for (uint32_t server : config->dns)
            if (server != 0)  // 0.0.0.0: no server
                CopyField(dns.manual[dns.manual_count++], DottedAddress(server));
    d = descriptor(0);
    onvif_SetDNS(&d, &dns);
}

int ipc_onvif::set_network(const OnvifNetworkConfig* config)
{
    if (!config)
        return NETCLIENT_BAD_ARGUMENT;
    // The interfaces are read anew because the requests need the device's own tokens, which the
    // block does not supply.
    std::vector<OnvifNetworkInterface> interfaces;
    OnvifNetworkGateway gateway{};
    if (!read_interfaces(&interfaces, &gateway))
        return 1;
    write_dns(config);
    OnvifRequestDescriptor d{};
    bool reboot = false, failed = false;
    for (const OnvifNetworkInterface& i : interfaces) {
        const OnvifNetInterfaceBlock& b = config->interfaces[WriteBlock(i)];
        // A block not marked valid leaves its interface as the device has it.
        if (!b.valid)
            continue;
        const OnvifSetNetworkInterfaceRequest request = InterfaceRequest(i, b);
        OnvifSetNetworkInterfaceAnswer answer{};
        d = descriptor(0);
        if (!onvif_SetNetworkInterfaces(&d, &request, &answer)) {
            // Stops at the first refusal; interfaces and DNS already written are not put back.
            failed = true;
            break;
        }
        reboot = reboot || answer.reboot_needed;
        // A gateway is written only for a fixed address, after the interface accepted it. Its
        // outcome does not affect the result.
        if (!b.dhcp) {
            OnvifNetworkGateway g{};
            CopyField(g.ipv4[0], DottedAddress(b.gateway));
            d = descriptor(0);
            onvif_SetNetworkDefaultGateway(&d, &g);
        }
    }
    // A needed reboot outranks a failure: if the first interface asks for one and the second is
    // refused, the caller gets NETCLIENT_NEEDS_REBOOT.
    return reboot ? NETCLIENT_NEEDS_REBOOT : failed ? 1 : 0;
}

int ipc_onvif::reboot_device()
{
    OnvifRequestDescriptor d = descriptor(0);
    OnvifSystemRebootAnswer answer{};
    onvif_SystemReboot(&d, &answer);  // the caller learns nothing from the answer
    return 0;
}

// Works in two requests: the stream's profile token gets a snapshot URI, then the picture is
// fetched from it. An unknown stream, a null length and a failed request all give 1.
int ipc_onvif::snapshot(int number, char* buffer, int* length)
{
    StreamSlot* s = stream(number);
    if (!s || !length)
        return 1;
    OnvifSnapshotUriRequest request{};
    CopyField(request.profile_token, Field(s->record.profile_token));
    OnvifRequestDescriptor d = descriptor(0);
    OnvifStreamUri uri{};
    if (!onvif_GetSnapshotUri(&d, &request, &uri))
        return 1;
    d = descriptor(0);
    return onvif_GetSnapshot(&d, uri.uri, buffer, length) ? 0 : 1;
}

}  // namespace onvif
