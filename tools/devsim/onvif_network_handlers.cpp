// The device's network settings, reboot and snapshot address: interfaces
// with their IPv4 settings, the default gateway and DNS, each read and
// changed by the requests, a reboot that is counted (or refused) and
// silences the device for a while, and GetSnapshotUri for the profiles.
#include "onvif_impl.h"

#include <climits>
#include <string>

namespace devsim {

using tinyxml2::XMLElement;

namespace {

bool Invalid(SoapFault* f, const std::string& reason) { return Fault(f, "ter:InvalidArgVal", reason); }

bool ReadFlag(const XMLElement* e, bool* out) { return e && xml::ToBool(xml::Text(e), out); }

// A dotted IPv4 address of four parts 0..255.
bool IsIPv4(std::string_view text)
{
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255)
            return false;
        if (++parts < 4) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
    }
    return at == text.size();
}

void WriteInterface(xml::Writer& w, const OnvifInterfaceSpec& i)
{
    w.Open(Ns::Device, "NetworkInterfaces");
    w.Attribute("token", i.token);
    w.BoolElement(Ns::Schema, "Enabled", true);
    w.Open(Ns::Schema, "Info");
    w.Element(Ns::Schema, "Name", i.name);
    w.Element(Ns::Schema, "HwAddress", i.hw_address);
    w.IntElement(Ns::Schema, "MTU", 1500);
    w.Close();
    w.Open(Ns::Schema, "IPv4");
    w.BoolElement(Ns::Schema, "Enabled", i.ipv4_enabled);
    w.Open(Ns::Schema, "Config");
    if (!i.dhcp || !i.address.empty()) {
        w.Open(Ns::Schema, i.dhcp ? "FromDHCP" : "Manual");
        w.Element(Ns::Schema, "Address", i.address);
        w.IntElement(Ns::Schema, "PrefixLength", i.prefix_length);
        w.Close();
    }
    w.BoolElement(Ns::Schema, "DHCP", i.dhcp);
    w.Close();
    w.Close();
    w.Close();
}

}  // namespace

bool NetGetNetworkInterfaces(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    std::lock_guard<std::mutex> lock(d.mu);
    w.Open(Ns::Device, "GetNetworkInterfacesResponse");
    for (const OnvifInterfaceSpec& i : d.network.interfaces)
        WriteInterface(w, i);
    w.Close();
    return true;
}

bool NetSetNetworkInterfaces(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, Ns::Device, "InterfaceToken");
    const XMLElement* config = xml::ChildNs(request, Ns::Device, "NetworkInterface");
    if (!token || !config)
        return Invalid(fault, "InterfaceToken and NetworkInterface expected");
    std::lock_guard<std::mutex> lock(d.mu);
    OnvifInterfaceSpec* target = nullptr;
    for (OnvifInterfaceSpec& i : d.network.interfaces)
        if (i.token == xml::Text(token))
            target = &i;
    if (!target)
        return Fault(fault, "ter:InvalidNetworkInterface", "InterfaceToken names no interface");
    OnvifInterfaceSpec changed = *target;
    if (const XMLElement* ipv4 = xml::ChildNs(config, Ns::Schema, "IPv4")) {
        if (const XMLElement* e = xml::ChildNs(ipv4, Ns::Schema, "Enabled"))
            if (!ReadFlag(e, &changed.ipv4_enabled))
                return Invalid(fault, "Enabled is no boolean");
        if (const XMLElement* manual = xml::ChildNs(ipv4, Ns::Schema, "Manual")) {
            const std::string address(xml::Text(xml::ChildNs(manual, Ns::Schema, "Address")));
            int64_t prefix = 0;
            if (!IsIPv4(address))
                return Fault(fault, "ter:InvalidIPv4Address", "Address is no IPv4 address");
            if (!xml::ToInt(xml::Text(xml::ChildNs(manual, Ns::Schema, "PrefixLength")), 0, 32, &prefix))
                return Invalid(fault, "PrefixLength out of 0..32");
            changed.address = address;
            changed.prefix_length = int(prefix);
        }
        if (const XMLElement* e = xml::ChildNs(ipv4, Ns::Schema, "DHCP"))
            if (!ReadFlag(e, &changed.dhcp))
                return Invalid(fault, "DHCP is no boolean");
    }
    *target = changed;
    w.Open(Ns::Device, "SetNetworkInterfacesResponse");
    w.BoolElement(Ns::Device, "RebootNeeded", d.network.reboot_needed);
    w.Close();
    return true;
}

bool NetGetNetworkDefaultGateway(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    std::lock_guard<std::mutex> lock(d.mu);
    w.Open(Ns::Device, "GetNetworkDefaultGatewayResponse");
    w.Open(Ns::Device, "NetworkGateway");
    if (!d.network.gateway.empty())
        w.Element(Ns::Schema, "IPv4Address", d.network.gateway);
    w.Close();
    w.Close();
    return true;
}

bool NetSetNetworkDefaultGateway(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    std::string gateway;
    for (const XMLElement* e = xml::FirstElement(request); e; e = e->NextSiblingElement()) {
        if (xml::Is(e, Ns::Device, "IPv6Address"))
            continue;
        if (!xml::Is(e, Ns::Device, "IPv4Address") || !IsIPv4(xml::Text(e)))
            return Fault(fault, "ter:InvalidGatewayAddress", "IPv4Address is no IPv4 address");
        if (gateway.empty())
            gateway = xml::Text(e);
    }
    std::lock_guard<std::mutex> lock(d.mu);
    d.network.gateway = gateway;
    w.Open(Ns::Device, "SetNetworkDefaultGatewayResponse");
    w.Close();
    return true;
}

bool NetGetDNS(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    std::lock_guard<std::mutex> lock(d.mu);
    w.Open(Ns::Device, "GetDNSResponse");
    w.Open(Ns::Device, "DNSInformation");
    w.BoolElement(Ns::Schema, "FromDHCP", d.network.dns_from_dhcp);
    for (const std::string& server : d.network.dns) {
        w.Open(Ns::Schema, d.network.dns_from_dhcp ? "DNSFromDHCP" : "DNSManual");
        w.Element(Ns::Schema, "Type", "IPv4");
        w.Element(Ns::Schema, "IPv4Address", server);
        w.Close();
    }
    w.Close();
    w.Close();
    return true;
}

bool NetSetDNS(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    bool from_dhcp = false;
    if (!ReadFlag(xml::ChildNs(request, Ns::Device, "FromDHCP"), &from_dhcp))
        return Invalid(fault, "FromDHCP expected");
    std::vector<std::string> servers;
    for (const XMLElement* m = xml::ChildNs(request, Ns::Device, "DNSManual"); m;
         m = m->NextSiblingElement()) {
        if (!xml::Is(m, Ns::Device, "DNSManual"))
            continue;
        const std::string address(xml::Text(xml::ChildNs(m, Ns::Schema, "IPv4Address")));
        if (xml::Text(xml::ChildNs(m, Ns::Schema, "Type")) != "IPv4" || !IsIPv4(address))
            return Fault(fault, "ter:InvalidIPv4Address", "DNSManual holds no IPv4 address");
        servers.push_back(address);
    }
    std::lock_guard<std::mutex> lock(d.mu);
    d.network.dns_from_dhcp = from_dhcp;
    d.network.dns = servers;
    w.Open(Ns::Device, "SetDNSResponse");
    w.Close();
    return true;
}

bool NetSystemReboot(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault* fault)
{
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.network.refuse_reboot)
        return Fault(fault, "ter:Action", "the device will not reboot now", true);
    ++d.network.reboots;
    // Requests already under way are answered; what comes after this one
    // waits out the reboot and finds its connection closed.
    if (d.network.reboot_silence_ms > 0)
        d.reboot_silence_until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(d.network.reboot_silence_ms);
    w.Open(Ns::Device, "SystemRebootResponse");
    w.Element(Ns::Device, "Message", "Rebooting in 5 seconds");
    w.Close();
    return true;
}

bool NetGetSnapshotUri(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    // media and media2 ask alike; each answers in its own form.
    const bool media2 = xml::Is(request, Ns::Media2, "GetSnapshotUri");
    const XMLElement* token = xml::ChildNs(request, media2 ? Ns::Media2 : Ns::Media, "ProfileToken");
    if (!token)
        return Invalid(fault, "ProfileToken expected");
    const OnvifProfileSpec* p = d.Profile(xml::Text(token));
    if (!p)
        return Fault(fault, "ter:NoProfile", "The requested profile token does not exist");
    const std::string host = d.opt.xaddr_host.empty() ? d.opt.address : d.opt.xaddr_host;
    const std::string uri = "http://" + host + ":" + std::to_string(d.port) + kSnapshotPathPrefix + p->token;
    if (!media2) {
        WriteMediaUri(w, "GetSnapshotUriResponse", uri);
        return true;
    }
    w.Open(Ns::Media2, "GetSnapshotUriResponse");
    w.Element(Ns::Media2, "Uri", uri);
    w.Close();
    return true;
}

void WriteMediaUri(xml::Writer& w, const char* response, const std::string& uri)
{
    w.Open(Ns::Media, response);
    w.Open(Ns::Media, "MediaUri");
    w.Element(Ns::Schema, "Uri", uri);
    w.BoolElement(Ns::Schema, "InvalidAfterConnect", false);
    w.BoolElement(Ns::Schema, "InvalidAfterReboot", false);
    w.Element(Ns::Schema, "Timeout", "PT0S");
    w.Close();
    w.Close();
}

OnvifNetworkSpec OnvifDevice::Network() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->network;
}

std::vector<OnvifSnapshotLog> OnvifDevice::Snapshots() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->snapshots;
}

void OnvifDevice::SetNetwork(OnvifNetworkSpec network)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    network.reboots = impl_->network.reboots;
    impl_->network = std::move(network);
}

}  // namespace devsim
