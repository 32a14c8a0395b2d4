// Device service operations on the network settings: interfaces, default
// gateway, DNS, and the reboot.
#include "onvif_ops.h"

#include <climits>

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Path;
using xml::Text;

namespace {

// Returns whether the text could be read as a boolean, not the boolean itself, which lands in out.
// Callers that want a plain yes write Flag(...) && b, so a missing or malformed element counts as
// no.
bool Flag(const XMLElement* e, bool* out) { return e && xml::ToBool(Text(e), out); }

// The IPv4 part of an interface: Enabled, then in Config the first Manual
// address and the DHCP flag. A prefix length is taken as any xs:int; the
// caller bounds it where it computes a mask.
void ReadIPv4(const XMLElement* ipv4, OnvifNetworkInterface* out)
{
    bool b = false;
    out->has_ipv4 = 1;
    out->ipv4_enabled = Flag(Child(ipv4, "Enabled"), &b) && b;
    const XMLElement* config = Child(ipv4, "Config");
    if (const XMLElement* manual = Child(config, "Manual")) {
        int64_t prefix = 0;
        const std::string_view address = Text(Child(manual, "Address"));
        // Address and prefix length are taken together or not at all: an address whose prefix
        // length does not read leaves has_manual at 0. The int bounds keep the cast below from
        // losing bits.
        if (!address.empty() && xml::ToInt(Text(Child(manual, "PrefixLength")), INT_MIN, INT_MAX, &prefix)) {
            out->has_manual = 1;
            CopyText(out->address, address);
            out->prefix_length = int(prefix);
        }
    }
    // has_dhcp tells "the device said no" from "the device did not say". b may still hold the
    // Enabled value here, so it is used only once Flag has succeeded.
    if (Flag(Child(config, "DHCP"), &b)) {
        out->has_dhcp = 1;
        out->dhcp = b;
    }
}

// The first two texts of the children named local that fit their field.
void FirstAddresses(const XMLElement* parent, std::string_view local, char (&out)[2][32])
{
    // n counts accepted texts, not visited elements, so a skipped one does not use up a slot. A
    // 32-byte field takes up to 31 characters and the terminator; an empty text, one of 40
    // characters, then A, B and C give A and B.
    int n = 0;
    for (const XMLElement* e = Child(parent, local); e && n < 2; e = Next(e, local))
        if (!Text(e).empty() && Text(e).size() < sizeof out[0])
            CopyText(out[n++], Text(e));
}

}  // namespace

// One interface without a usable token fails the whole answer, because SetNetworkInterfaces needs
// that token to name the interface. The same goes for more interfaces than the limit; those read
// before the failure are already in out.
bool GetNetworkInterfaces::Read(const XMLElement* response, Answer* out)
{
    for (const XMLElement* n = Child(response, "NetworkInterfaces"); n; n = Next(n, "NetworkInterfaces")) {
        if (out->size() >= kMaxNetworkInterfaces)
            return false;
        OnvifNetworkInterface i{};
        const char* token = Attribute(n, "token");
        if (!token || !CopyToken(i.token, token))
            return false;
        bool b = false;
        i.enabled = Flag(Child(n, "Enabled"), &b) && b;
        if (const XMLElement* info = Child(n, "Info")) {
            i.has_info = 1;
            CopyText(i.name, Text(Child(info, "Name")));
            CopyText(i.hw_address, Text(Child(info, "HwAddress")));
        }
        if (const XMLElement* ipv4 = Child(n, "IPv4"))
            ReadIPv4(ipv4, &i);
        out->push_back(i);
    }
    return true;
}

void SetNetworkInterfaces::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "InterfaceToken", FieldText(r.token));
    w.Open(kService, "NetworkInterface");
    w.BoolElement(Ns::Schema, "Enabled", true);  // an interface is never switched off from here
    w.Open(Ns::Schema, "IPv4");
    w.BoolElement(Ns::Schema, "Enabled", r.ipv4_enabled != 0);
    // An empty address leaves out the whole Manual block, prefix length included.
    if (r.address[0]) {
        w.Open(Ns::Schema, "Manual");
        w.Element(Ns::Schema, "Address", FieldText(r.address));
        w.IntElement(Ns::Schema, "PrefixLength", r.prefix_length);
        w.Close();
    }
    w.BoolElement(Ns::Schema, "DHCP", r.dhcp != 0);
    w.Close();
    w.Close();
}

bool SetNetworkInterfaces::Read(const XMLElement* response, Answer* out)
{
    bool b = false;
    // An answer without a readable RebootNeeded fails instead of passing for "no reboot".
    if (!Flag(Child(response, "RebootNeeded"), &b))
        return false;
    out->reboot_needed = b;
    return true;
}

bool GetNetworkDefaultGateway::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* gateway = Child(response, "NetworkGateway");
    if (!gateway)
        return false;
    // A gateway element without a usable address still succeeds and leaves out->ipv4 as it came
    // in.
    FirstAddresses(gateway, "IPv4Address", out->ipv4);
    return true;
}

void SetNetworkDefaultGateway::Write(xml::Writer& w, const Request& r)
{
    // An empty slot is skipped, so two empty slots give a request with no IPv4Address at all.
    for (const auto& address : r.ipv4)
        if (address[0])
            w.Element(kService, "IPv4Address", FieldText(address));
}

bool GetDNS::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* dns = Child(response, "DNSInformation");
    bool b = false;
    if (!dns || !Flag(Child(dns, "FromDHCP"), &b))
        return false;
    out->from_dhcp = b;
    // manual_count grows only for non-empty IPv4 entries, so entries of another type do not take
    // one of the two places. Counting continues from the value in out, which has to start at 0.
    for (const XMLElement* m = Child(dns, "DNSManual"); m && out->manual_count < 2; m = Next(m, "DNSManual")) {
        const std::string_view address = Text(Child(m, "IPv4Address"));
        if (Text(Child(m, "Type")) == "IPv4" && !address.empty())
            CopyText(out->manual[out->manual_count++], address);
    }
    return true;
}

void SetDNS::Write(xml::Writer& w, const Request& r)
{
    w.BoolElement(kService, "FromDHCP", r.from_dhcp != 0);
    // The index stops at 2 even if manual_count is larger. With manual_count 2 and just the second
    // slot filled, one DNSManual is written.
    for (int i = 0; i < r.manual_count && i < 2; ++i) {
        if (!r.manual[i][0])
            continue;
        w.Open(kService, "DNSManual");
        w.Element(Ns::Schema, "Type", "IPv4");
        w.Element(Ns::Schema, "IPv4Address", FieldText(r.manual[i]));
        w.Close();
    }
}

bool SystemReboot::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* message = Child(response, "Message");
    if (!message)
        return false;
    CopyText(out->message, Text(message));
    return true;
}

}  // namespace brevicam::ops

using namespace brevicam;

int onvif_GetNetworkInterfaces(OnvifRequestDescriptor* d, std::vector<OnvifNetworkInterface>* out)
{
    return Call<ops::GetNetworkInterfaces>(d, {}, out);
}

int onvif_SetNetworkInterfaces(OnvifRequestDescriptor* d, const OnvifSetNetworkInterfaceRequest* request,
                               OnvifSetNetworkInterfaceAnswer* out)
{
    if (!request)
        return 0;
    return Call<ops::SetNetworkInterfaces>(d, *request, out);
}

int onvif_GetNetworkDefaultGateway(OnvifRequestDescriptor* d, OnvifNetworkGateway* out)
{
    return Call<ops::GetNetworkDefaultGateway>(d, {}, out);
}

int onvif_SetNetworkDefaultGateway(OnvifRequestDescriptor* d, const OnvifNetworkGateway* request)
{
    if (!request)
        return 0;
    // The operation has no answer to pass on, but Call takes a record to fill, so an Empty serves.
    ops::Empty none;
    return Call<ops::SetNetworkDefaultGateway>(d, *request, &none);
}

int onvif_GetDNS(OnvifRequestDescriptor* d, OnvifDns* out) { return Call<ops::GetDNS>(d, {}, out); }

int onvif_SetDNS(OnvifRequestDescriptor* d, const OnvifDns* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::SetDNS>(d, *request, &none);
}

int onvif_SystemReboot(OnvifRequestDescriptor* d, OnvifSystemRebootAnswer* out)
{
    return Call<ops::SystemReboot>(d, {}, out);
}
