// The network readers of the SOAP half without a device: answers in
// foreign prefixes, prefixes out of 0..32 passed on as written, lists with
// entries to skip, answers that lack what the operation needs, and the
// request elements the writers make.
#include "onvif_ops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace brevicam;

namespace {

// The prefixes env, sch and dev are bound to the usual namespaces here, so a reader passes only if
// it goes by namespace and not by prefix. The body is inserted as it is, without escaping, and
// must be well-formed.
std::string Wrap(const std::string& body)
{
    return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:sch=\"http://www.onvif.org/ver10/schema\" xmlns:dev=\"http://www.onvif.org/ver10/device/wsdl\">"
           "<env:Body>" +
           body + "</env:Body></env:Envelope>";
}

// The attribute text brings its own leading space, as in " token=\"eth0\"". An empty string leaves
// the attribute out, which differs from an empty token, and an empty ipv4 leaves out the whole
// IPv4 element.
std::string Interface(const std::string& token_attribute, const std::string& ipv4)
{
    return "<dev:NetworkInterfaces" + token_attribute +
           "><sch:Enabled>true</sch:Enabled><sch:Info><sch:Name>NetworkInterfaces_Info_1</sch:Name>"
           "<sch:HwAddress>00:12:34:56:78:9a</sch:HwAddress></sch:Info>" +
           ipv4 + "</dev:NetworkInterfaces>";
}

// The prefix is text rather than a number, so that values such as x can be put into the answer.
std::string IPv4(const std::string& prefix, const std::string& dhcp = "false")
{
    return "<sch:IPv4><sch:Enabled>true</sch:Enabled><sch:Config><sch:Manual><sch:Address>192.168.0.90</sch:Address>"
           "<sch:PrefixLength>" +
           prefix + "</sch:PrefixLength></sch:Manual><sch:DHCP>" + dhcp + "</sch:DHCP></sch:Config></sch:IPv4>";
}

std::string Interfaces(const std::string& inner)
{
    return Wrap("<dev:GetNetworkInterfacesResponse>" + inner + "</dev:GetNetworkInterfacesResponse>");
}

TEST(NetworkReplies, InterfacesReadWithPresenceFlagsAndPrefixesAsWritten)
{
    struct Case {
        const char* what;
        std::string body;
        // Says whether the whole answer is accepted. The two fields after it are compared only
        // when it is true.
        bool ok;
        int prefix;
        int has_manual;
    };
    const Case cases[] = {
        {"prefix 24", Interfaces(Interface(" token=\"eth0\"", IPv4("24"))), true, 24, 1},
        {"prefix 40 kept", Interfaces(Interface(" token=\"eth0\"", IPv4("40"))), true, 40, 1},
        {"prefix -3 kept", Interfaces(Interface(" token=\"eth0\"", IPv4("-3"))), true, -3, 1},
        {"prefix no number", Interfaces(Interface(" token=\"eth0\"", IPv4("x"))), true, 0, 0},
        {"no IPv4", Interfaces(Interface(" token=\"eth0\"", "")), true, 0, 0},
        {"no token", Interfaces(Interface("", IPv4("24"))), false, 0, 0},
        {"empty token", Interfaces(Interface(" token=\"\"", IPv4("24"))), false, 0, 0},
        {"token too long", Interfaces(Interface(" token=\"" + std::string(128, 'a') + "\"", IPv4("24"))), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so the size check below cannot count entries of an earlier one.
        std::vector<OnvifNetworkInterface> list;
        ASSERT_EQ(ReadReply<ops::GetNetworkInterfaces>(c.body, &list), c.ok);
        if (!c.ok)
            continue;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].has_info, 1);
        EXPECT_STREQ(list[0].name, "NetworkInterfaces_Info_1");
        EXPECT_EQ(list[0].has_manual, c.has_manual);
        EXPECT_EQ(list[0].prefix_length, c.prefix);
        EXPECT_STREQ(list[0].address, c.has_manual ? "192.168.0.90" : "");
    }
    std::string many;
    // Runs up to and including the cap, so it makes one entry too many: with a cap of 8, if0 to
    // if8 would be nine. Each token is valid and different, which leaves the number as the only
    // ground for refusal.
    for (size_t i = 0; i <= ops::kMaxNetworkInterfaces; ++i)
        many += Interface(" token=\"if" + std::to_string(i) + "\"", "");
    std::vector<OnvifNetworkInterface> list;
    EXPECT_FALSE(ReadReply<ops::GetNetworkInterfaces>(Interfaces(many), &list));  // past the cap
}

TEST(NetworkReplies, GatewayDnsRebootAndTheirRefusals)
{
    // Slots fill in order with the entries that are usable. The IPv6 address and the 32-digit text
    // take none, so the last IPv4Address element lands in slot 1.
    OnvifNetworkGateway gateway{};
    ASSERT_TRUE(ReadReply<ops::GetNetworkDefaultGateway>(
        Wrap("<dev:GetNetworkDefaultGatewayResponse><dev:NetworkGateway><sch:IPv6Address>fe80::1</sch:IPv6Address>"
             "<sch:IPv4Address>192.168.0.1</sch:IPv4Address><sch:IPv4Address>" + std::string(32, '1') +
             "</sch:IPv4Address><sch:IPv4Address>192.168.0.2</sch:IPv4Address></dev:NetworkGateway>"
             "</dev:GetNetworkDefaultGatewayResponse>"),
        &gateway));
    EXPECT_STREQ(gateway.ipv4[0], "192.168.0.1");
    EXPECT_STREQ(gateway.ipv4[1], "192.168.0.2");  // one too long for its field is skipped, not cut
    // An answer without the NetworkGateway element is refused, not read as a device without a
    // gateway.
    EXPECT_FALSE(ReadReply<ops::GetNetworkDefaultGateway>(
        Wrap("<dev:GetNetworkDefaultGatewayResponse/>"), &gateway));

    // The type serves twice, as the text of Type and as the start of the address element's name:
    // IPv4 gives IPv4Address.
    auto manual = [](const char* type, const char* address) {
        return std::string("<sch:DNSManual><sch:Type>") + type + "</sch:Type><sch:" + type + "Address>" + address +
               "</sch:" + type + "Address></sch:DNSManual>";
    };
    OnvifDns dns{};
    ASSERT_TRUE(ReadReply<ops::GetDNS>(
        Wrap("<dev:GetDNSResponse><dev:DNSInformation><sch:FromDHCP>false</sch:FromDHCP>" + manual("IPv4", "8.8.8.8") +
             manual("IPv6", "::1") + manual("IPv4", "1.1.1.1") + manual("IPv4", "9.9.9.9") +
             "</dev:DNSInformation></dev:GetDNSResponse>"),
        &dns));
    EXPECT_EQ(dns.from_dhcp, 0);
    // Counts the entries kept, not the elements sent: four came in, and two are stored without a
    // gap.
    ASSERT_EQ(dns.manual_count, 2);  // IPv6 skipped, the third left out
    EXPECT_STREQ(dns.manual[0], "8.8.8.8");
    EXPECT_STREQ(dns.manual[1], "1.1.1.1");
    EXPECT_FALSE(ReadReply<ops::GetDNS>(
        Wrap("<dev:GetDNSResponse><dev:DNSInformation/></dev:GetDNSResponse>"), &dns));  // FromDHCP required

    OnvifSetNetworkInterfaceAnswer set{};
    // Without RebootNeeded the caller could not know whether to restart the device, so the answer
    // fails instead of defaulting to 0.
    EXPECT_FALSE(ReadReply<ops::SetNetworkInterfaces>(Wrap("<dev:SetNetworkInterfacesResponse/>"), &set));
    ASSERT_TRUE(ReadReply<ops::SetNetworkInterfaces>(
        Wrap("<dev:SetNetworkInterfacesResponse><dev:RebootNeeded>1</dev:RebootNeeded>"
             "</dev:SetNetworkInterfacesResponse>"),
        &set));
    // XML Schema allows 1 as well as true for a boolean, and both must read as set.
    EXPECT_EQ(set.reboot_needed, 1);
    OnvifSystemRebootAnswer reboot{};
    EXPECT_FALSE(ReadReply<ops::SystemReboot>(Wrap("<dev:SystemRebootResponse/>"), &reboot));
}

TEST(NetworkReplies, WritersSendOnlyWhatIsSet)
{
    // The writers make only the inner elements. This gives them a parent with both namespaces
    // declared, and closes it before the text is taken.
    auto written = [](auto write) {
        xml::Writer w;
        w.Open(Ns::Device, "Op");
        w.Declare(Ns::Device);
        w.Declare(Ns::Schema);
        write(w);
        w.Close();
        return w.str();
    };
    // Zeroed, so the address is empty and the prefix 0; just the token and the two flags are set.
    OnvifSetNetworkInterfaceRequest dhcp{};
    std::snprintf(dhcp.token, sizeof dhcp.token, "eth0");
    dhcp.ipv4_enabled = 1;
    dhcp.dhcp = 1;
    const std::string a = written([&](xml::Writer& w) { ops::SetNetworkInterfaces::Write(w, dhcp); });
    // The search text starts after the prefix and ends at the next tag, so it fits any prefix but
    // only the exact value.
    EXPECT_NE(a.find("InterfaceToken>eth0<"), std::string::npos) << a;
    EXPECT_EQ(a.find("Manual"), std::string::npos) << a;  // no address: no Manual
    EXPECT_NE(a.find("DHCP>true<"), std::string::npos) << a;

    OnvifNetworkGateway none{};
    // Empty slots must not turn into empty IPv4Address elements, which a device would have to take
    // as an address.
    EXPECT_EQ(written([&](xml::Writer& w) { ops::SetNetworkDefaultGateway::Write(w, none); }).find("IPv4Address"),
              std::string::npos);
    OnvifDns dns{};
    dns.manual_count = 2;
    std::snprintf(dns.manual[1], sizeof dns.manual[1], "9.9.9.9");  // the first empty: skipped
    const std::string b = written([&](xml::Writer& w) { ops::SetDNS::Write(w, dns); });
    EXPECT_EQ(b.find("9.9.9.9"), b.rfind("9.9.9.9")) << b;
    // False is written out, not left out for being zero; the DNS reader above likewise insists on
    // this element.
    EXPECT_NE(b.find("FromDHCP>false<"), std::string::npos) << b;
}

}  // namespace
