// The event half without a device: Notify and PullMessages readers over
// documents written the way devices write them, subscription answers, and
// the default route of routing tables.
#include "default_interface.h"
#include "onvif_discovery.h"
#include "onvif_ops_events.h"

#include <gtest/gtest.h>

#include <string>

using namespace brevicam;

namespace {

// A Notify envelope around messages, in the prefixes a device chose.
std::string NotifyDoc(const std::string& messages, const std::string& soap = "http://www.w3.org/2003/05/soap-envelope")
{
    // The prefixes are chosen here, so a reader passes by resolving namespaces, not by matching
    // prefixes. The XML declaration is 21 characters long, and the document type case cuts it off
    // by that number; a change here must be made there too.
    return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"" + soap +
           "\" xmlns:b=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:onv=\"http://www.onvif.org/ver10/schema\">"
           "<env:Body><b:Notify>" +
           messages + "</b:Notify></env:Body></env:Envelope>";
}

// An empty source or data leaves the whole element out instead of writing an empty one. That lets
// a test tell a missing list, whose present flag is 0, from one that is there.
std::string Message(const std::string& topic, const std::string& data, const std::string& source = "")
{
    // The time is fixed so that tests can compare it: noon UTC on 1 May 2024 is 1714564800 seconds
    // after the epoch.
    return "<b:NotificationMessage><b:Topic Dialect=\"x\">" + topic +
           "</b:Topic><b:Message><onv:Message UtcTime=\"2024-05-01T12:00:00Z\" PropertyOperation=\"Changed\">" +
           (source.empty() ? "" : "<onv:Source>" + source + "</onv:Source>") +
           (data.empty() ? "" : "<onv:Data>" + data + "</onv:Data>") + "</onv:Message></b:Message></b:NotificationMessage>";
}

// Nothing is escaped here, so a caller passes text that is already valid inside an XML attribute,
// such as "vsc&amp;1" for "vsc&1".
std::string Item(const std::string& name, const std::string& value)
{
    return "<onv:SimpleItem Name=\"" + name + "\" Value=\"" + value + "\"/>";
}

// Covers the reader's results one by one, from complete messages to bodies that are no Notify at
// all. A document is taken whole or not at all: in each refused case the output vector must stay
// empty.
TEST(NotifyReader, ReadsMessagesAndRefusesWhatIsNoNotify)
{
    struct Case {
        const char* name;
        std::string body;
        ops::NotifyRead result;
        // How many messages the reader hands over; 0 goes with each refusal, but also with a valid
        // Notify that is empty.
        size_t messages;
    };
    // One message more than the limit, built from the smallest message the helper can write. The
    // reader must refuse the document instead of keeping the first kOnvifMaxMessages.
    std::string many;
    for (int i = 0; i < kOnvifMaxMessages + 1; ++i)
        many += Message("tns1:A", "");
    // Exactly the limit, which must still be accepted; together with the list above it pins the
    // border on both sides.
    std::string most;
    for (int i = 0; i < kOnvifMaxMessages; ++i)
        most += Message("tns1:A", "");
    // The cases keep the kinds of refusal apart. Text the parser cannot finish, an empty body
    // included, is Malformed; well-formed XML without an envelope or with another operation is
    // NotNotify. In the document type case substr(21) drops the declaration NotifyDoc wrote, since
    // a second one behind the DOCTYPE would be a syntax error of its own.
    const Case cases[] = {
        {"two messages", NotifyDoc(Message("tns1:RuleEngine/CellMotionDetector/Motion", Item("IsMotion", "true")) +
                                   Message("tns1:Device/Trigger/DigitalInput", Item("LogicalState", "false"))),
         ops::NotifyRead::Ok, 2},
        {"SOAP 1.1 envelope", NotifyDoc(Message("tns1:A", ""), "http://schemas.xmlsoap.org/soap/envelope/"),
         ops::NotifyRead::Ok, 1},
        {"an empty Notify", NotifyDoc(""), ops::NotifyRead::Ok, 0},
        {"the message limit", NotifyDoc(most), ops::NotifyRead::Ok, size_t(kOnvifMaxMessages)},
        {"past the message limit", NotifyDoc(many), ops::NotifyRead::TooManyMessages, 0},
        {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x \"y\">]>" + NotifyDoc("").substr(21),
         ops::NotifyRead::Doctype, 0},
        {"not XML", "<env:Envelope", ops::NotifyRead::Malformed, 0},
        {"an envelope with another operation",
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><Renew/></e:Body></e:Envelope>",
         ops::NotifyRead::NotNotify, 0},
        {"a bare Notify", "<Notify/>", ops::NotifyRead::NotNotify, 0},
        {"an empty body", "", ops::NotifyRead::Malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new vector for each case, so messages left from an earlier one cannot hide that a
        // refusal returned something.
        ops::MessageVector messages;
        EXPECT_EQ(ops::ReadNotify(c.body, &messages), c.result);
        EXPECT_EQ(messages.size(), c.messages);
    }
}

// Reads one document with three messages: an ordinary one, one with too long a topic and too many
// items, and one with a topic but no inner message. Overlong parts are cut and missing ones left
// at zero; neither makes the reader refuse the document.
TEST(NotifyReader, FieldsOfAMessageAreReadAndCut)
{
    // Items are named Item0 to Item8, one more than a list holds. With eight kept, the last must
    // be Item7 at index 7, which shows that the end is cut and not the start.
    std::string nine_items;
    for (int i = 0; i < 9; ++i)
        nine_items += Item("Item" + std::to_string(i), "v" + std::to_string(i));
    // Both texts are longer than their fields: of the 300 characters of the topic 255 are kept, of
    // the 200 of the value 127.
    const std::string long_topic(300, 't');
    const std::string long_value(200, 'v');
    // The first message has an ElementItem behind its two simple items, to be passed over, and an
    // escaped ampersand in its source. The third is written out by hand, because the helper
    // Message has no way to leave the inner element out.
    const std::string doc = NotifyDoc(
        Message("tns1:RuleEngine/CellMotionDetector/Motion",
                Item("IsMotion", "true") + Item("Note", long_value) + "<onv:ElementItem Name=\"x\"/>",
                Item("VideoSourceConfigurationToken", "vsc&amp;1")) +
        Message(long_topic, nine_items) + "<b:NotificationMessage><b:Topic>tns1:NoMessage</b:Topic></b:NotificationMessage>");
    ops::MessageVector m;
    ASSERT_EQ(ops::ReadNotify(doc, &m), ops::NotifyRead::Ok);
    // All three count as messages, the one without content too; the checks by index below rely on
    // this.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_STREQ(m[0].topic, "tns1:RuleEngine/CellMotionDetector/Motion");
    EXPECT_STREQ(m[0].property_operation, "Changed");
    EXPECT_EQ(m[0].utc_time, 1714564800);
    // The present flag tells that the element was in the document, and count how many simple items
    // it had. The document has no Key element, so the flag for key stays 0 further down.
    EXPECT_EQ(m[0].source.present, 1);
    ASSERT_EQ(m[0].source.count, 1);
    EXPECT_STREQ(m[0].source.items[0].value, "vsc&1") << "texts arrive decoded";
    EXPECT_EQ(m[0].key.present, 0);
    ASSERT_EQ(m[0].data.count, 2) << "element items are not simple items";
    EXPECT_STREQ(m[0].data.items[0].name, "IsMotion");
    EXPECT_STREQ(m[0].data.items[0].value, "true");
    // Cutting keeps the start of the text; the comparison as a whole string also fails if the
    // field were not ended after 127 characters.
    EXPECT_EQ(std::string(m[0].data.items[1].value), long_value.substr(0, 127));
    EXPECT_EQ(std::string(m[1].topic), long_topic.substr(0, 255));
    EXPECT_EQ(m[1].data.count, 8) << "a list keeps its first eight items";
    EXPECT_STREQ(m[1].data.items[7].name, "Item7");
    EXPECT_STREQ(m[2].topic, "tns1:NoMessage");
    // Without an inner message there is neither data nor a time, and 0 stands for a time that is
    // not known.
    EXPECT_EQ(m[2].data.present, 0);
    EXPECT_EQ(m[2].utc_time, 0);
}

// Wraps the body of an answer. The prefix x is bound to the namespace passed in, w to the
// notification namespace and a to WS-Addressing, so each case decides by prefix which namespace an
// element belongs to.
std::string Answer(const std::string& ns, const std::string& body)
{
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:x=\"" + ns +
           "\" xmlns:a=\"http://www.w3.org/2005/08/addressing\" xmlns:w=\"http://docs.oasis-open.org/wsn/b-2\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

// Checks what each answer must have to be accepted. A reference or termination time the client
// could not work with makes the whole answer fail, while parts it can do without are left at zero.
TEST(EventAnswers, SubscriptionPullAndRenewAnswersAreReadOrRefused)
{
    const std::string tev = "http://www.onvif.org/ver10/events/wsdl";
    // The two times are ten minutes apart, so their difference must come out as 600 seconds
    // whatever the device's clock says.
    const std::string times =
        "<w:CurrentTime>2024-05-01T12:00:00Z</w:CurrentTime><w:TerminationTime>2024-05-01T12:10:00Z</w:TerminationTime>";
    OnvifSubscriptionAnswer s{};
    ASSERT_TRUE(ReadReply<ops::CreatePullPointSubscription>(
        Answer(tev, "<x:CreatePullPointSubscriptionResponse><x:SubscriptionReference><a:Address>http://10.0.0.5/sub?i=1"
                    "</a:Address></x:SubscriptionReference>" +
                        times + "</x:CreatePullPointSubscriptionResponse>"),
        &s));
    EXPECT_STREQ(s.reference, "http://10.0.0.5/sub?i=1");
    EXPECT_EQ(s.termination_time - s.current_time, 600);
    EXPECT_FALSE(ReadReply<ops::CreatePullPointSubscription>(
        Answer(tev, "<x:CreatePullPointSubscriptionResponse><x:SubscriptionReference><a:Address></a:Address>"
                    "</x:SubscriptionReference></x:CreatePullPointSubscriptionResponse>"),
        &s))
        << "an empty reference names no subscription";
    // The address is 309 characters long. Cutting it as a topic is cut would yield a valid-looking
    // address of something else, so here the answer is refused. Unlike the pull point's answer,
    // this one has its elements in the notification namespace.
    EXPECT_FALSE(ReadReply<ops::Subscribe>(
        Answer(tev, "<w:SubscribeResponse><w:SubscriptionReference><a:Address>http://h/" + std::string(300, 'p') +
                        "</a:Address></w:SubscriptionReference></w:SubscribeResponse>"),
        &s))
        << "a reference that does not fit would name another";

    // The same result object is used for the reads below, the refused ones among them, so the
    // count of two messages further down also shows that the message read first is not kept.
    ops::PullMessagesResult pulled;
    ASSERT_TRUE(ReadReply<ops::PullMessages>(
        Answer(tev, "<x:PullMessagesResponse><x:CurrentTime>2024-05-01T12:00:00Z</x:CurrentTime>"
                    "<x:TerminationTime>2024-05-01T12:00:05Z</x:TerminationTime><w:NotificationMessage><w:Topic>t"
                    "</w:Topic></w:NotificationMessage></x:PullMessagesResponse>"),
        &pulled));
    EXPECT_EQ(pulled.termination_time - pulled.current_time, 5);
    // A message with just a topic is enough to be counted.
    EXPECT_EQ(pulled.messages.size(), 1u);
    EXPECT_FALSE(ReadReply<ops::PullMessages>(
        Answer(tev, "<x:PullMessagesResponse><x:CurrentTime>2024-05-01T12:00:00Z</x:CurrentTime></x:PullMessagesResponse>"),
        &pulled))
        << "without a termination time the pull loop could not renew in time";

    // A day the calendar does not have is no time: a termination time on
    // April 31 leaves the answer without one instead of reading May 1.
    EXPECT_FALSE(ReadReply<ops::PullMessages>(
        Answer(tev, "<x:PullMessagesResponse><x:CurrentTime>2026-04-30T23:59:00Z</x:CurrentTime>"
                    "<x:TerminationTime>2026-04-31T00:09:00Z</x:TerminationTime></x:PullMessagesResponse>"),
        &pulled));
    // The two messages differ in their UtcTime alone. A date that does not exist costs the first
    // its time but not its place in the list, whereas the same mistake in the termination time
    // above made the entire answer fail.
    ASSERT_TRUE(ReadReply<ops::PullMessages>(
        Answer(tev, "<x:PullMessagesResponse><x:CurrentTime>2026-02-28T12:00:00Z</x:CurrentTime>"
                    "<x:TerminationTime>2026-02-28T12:10:00Z</x:TerminationTime><w:NotificationMessage><w:Topic>t"
                    "</w:Topic><w:Message><tt:Message xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
                    "UtcTime=\"2026-02-29T12:00:00Z\"/></w:Message></w:NotificationMessage><w:NotificationMessage>"
                    "<w:Topic>t</w:Topic><w:Message><tt:Message xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
                    "UtcTime=\"2026-02-28T12:00:00Z\"/></w:Message></w:NotificationMessage></x:PullMessagesResponse>"),
        &pulled));
    ASSERT_EQ(pulled.messages.size(), 2u);
    EXPECT_EQ(pulled.messages[0].utc_time, 0) << "February 29 of 2026 is no event time";
    // Noon UTC on 28 February 2026. The second message's time is read in full, so the bad date in
    // the first does not spoil the one behind it.
    EXPECT_EQ(pulled.messages[1].utc_time, 1772280000);
    // The answer to a renewal is held to the same calendar rule: February 31 leaves it without a
    // termination time, and so it is refused.
    OnvifRenewAnswer refused{};
    EXPECT_FALSE(ReadReply<ops::Renew>(
        Answer(tev, "<w:RenewResponse><w:TerminationTime>2026-02-31T00:00:00Z</w:TerminationTime></w:RenewResponse>"),
        &refused));

    OnvifRenewAnswer renewed{};
    ASSERT_TRUE(ReadReply<ops::Renew>(
        Answer(tev, "<w:RenewResponse><w:TerminationTime>2024-05-01T12:01:00+01:00</w:TerminationTime></w:RenewResponse>"),
        &renewed));
    // The offset has to be taken off: 12:01 at +01:00 is 11:01 UTC. 1714564860 is 12:01 UTC, and
    // an hour less gives 1714561260.
    EXPECT_EQ(renewed.termination_time, 1714564860 - 3600);
    // This answer has no CurrentTime, and it is accepted all the same: the field stays 0, so a
    // caller must not subtract it to get the term without looking.
    EXPECT_EQ(renewed.current_time, 0);
    // The duration is written in seconds alone and not broken up into minutes, so 600 becomes
    // PT600S and not PT10M.
    EXPECT_EQ(ops::DurationText(600), "PT600S");
}

// Feeds the reader routing tables as text, in the layout Linux uses for /proc/net/route, so the
// result does not depend on the network of the machine running the test.
TEST(DefaultInterface, TheUpDefaultRouteWithTheLowestMetricWins)
{
    // The column titles come first in each table, so the reader has to pass over this line and
    // never take "Iface" for an interface.
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        std::string rows;
        // An empty name means that no row qualified.
        const char* interface;
    };
    // A row counts when its destination and mask are zero and the lowest bit of its flags, the one
    // for a route that is up, is set: 0003 has it, 0002 does not. In the metric case the row with
    // 600 comes before the one with 100, so taking the first default route would give wlan0 and
    // fail. A row with too few columns is skipped without an error.
    const Case cases[] = {
        {"one default route",
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\neth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"the lower metric", "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                             "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"a route that is down", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {"only a subnet route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"a short line", "eth0\t00000000\n", ""},
        {"no rows", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The title line is put in front here, so the case without rows is a table with nothing
        // but its titles.
        EXPECT_EQ(DefaultRouteInterface(header + c.rows), c.interface);
    }
}

// The ProbeMatches reader: only answers to our Probes, the first http
// XAddr (https when the device offers nothing else), the two scopes decoded.
TEST(ProbeMatches, AnswersToOurProbeAreReadAndOthersIgnored)
{
    // The MessageID of the one Probe treated as sent. It is handed to the reader below, and an
    // answer counts if its RelatesTo names it.
    const std::string ours = "urn:uuid:11111111-2222-4333-8444-555555555555";
    // An empty relates leaves the RelatesTo element out altogether, which must be treated like a
    // foreign one: the answer is ignored.
    auto doc = [](const std::string& relates, const std::string& matches) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
               "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header>" +
               (relates.empty() ? "" : "<a:RelatesTo>" + relates + "</a:RelatesTo>") +
               "</s:Header><s:Body><d:ProbeMatches>" + matches + "</d:ProbeMatches></s:Body></s:Envelope>";
    };
    // Writes one device's entry. Several can be joined in one document, and each must then give an
    // answer of its own.
    auto match = [](const std::string& endpoint, const std::string& xaddrs, const std::string& scopes = "") {
        return "<d:ProbeMatch><a:EndpointReference><a:Address>" + endpoint +
               "</a:Address></a:EndpointReference><d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
               "</d:XAddrs></d:ProbeMatch>";
    };
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> ip_port_hardware_name;  // of each answer, joined by "|"
    };
    const Case cases[] = {
        {"an answer to our Probe",
         doc(ours, match("urn:uuid:a", "http://10.0.0.5/onvif/device_service",
                         "onvif://www.onvif.org/hardware/IPC%20One onvif://www.onvif.org/name/Gate%231")),
         {"10.0.0.5|80|IPC One|Gate#1"}},
        {"the first http address", doc(ours, match("urn:uuid:a", "https://10.0.0.9/x http://10.0.0.5:8080/y http://10.0.0.6/z")),
         {"10.0.0.5|8080||"}},
        {"two devices in one answer", doc(ours, match("urn:uuid:a", "http://10.0.0.5/") + match("urn:uuid:b", "http://10.0.0.6/")),
         {"10.0.0.5|80||", "10.0.0.6|80||"}},
        {"https only: listed at its https port", doc(ours, match("urn:uuid:a", "https://10.0.0.5/")), {"10.0.0.5|443||"}},
        {"no http or https address", doc(ours, match("urn:uuid:a", "rtsp://10.0.0.5/ ftp://10.0.0.5/")), {}},
        {"a foreign RelatesTo", doc("urn:uuid:99999999-2222-4333-8444-555555555555", match("urn:uuid:a", "http://10.0.0.5/")), {}},
        {"no RelatesTo", doc("", match("urn:uuid:a", "http://10.0.0.5/")), {}},
        {"a document type", "<!DOCTYPE x>" + doc(ours, match("urn:uuid:a", "http://10.0.0.5/")), {}},
        {"a bad escape stays", doc(ours, match("urn:uuid:a", "http://10.0.0.5/", "onvif://www.onvif.org/name/a%zz%2")),
         {"10.0.0.5|80||a%zz%2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const OnvifProbeAnswer& a : discovery::ReadProbeMatches(c.body, {ours}, ""))
            got.push_back(std::string(a.ip) + "|" + std::to_string(a.port) + "|" + a.hardware + "|" + a.name);
        // Compares the whole list, so an extra answer, a missing one or a changed order fails as
        // well as a wrong field.
        EXPECT_EQ(got, c.ip_port_hardware_name);
    }
    // A Probe's MessageID is fresh each time.
    EXPECT_NE(discovery::NewMessageId(), discovery::NewMessageId());
    // "urn:uuid:" has 9 characters and a UUID in its usual text form 36, which makes 45.
    EXPECT_EQ(discovery::NewMessageId().size(), 45u);
}

// Which address an answer's XAddrs list gives, with the datagram's sender
// to fall back on: cameras list link-local, IPv6 or stale addresses first,
// and some serve https only.
TEST(ProbeMatches, AddressIsTheFirstRoutableIpv4XAddrElseTheSender)
{
    // Each case's document relates to this Probe, so an empty result here comes from the addresses
    // and not from an unrelated answer.
    const std::string ours = "urn:uuid:11111111-2222-4333-8444-555555555555";
    struct Case {
        const char* name;
        const char* xaddrs;
        const char* sender;
        const char* ip_port;  // "" when the answer is left out
    };
    // Together the cases give this order: a routable http address, then a routable https one, then
    // the datagram's sender. The sender takes its port from the list, from an http entry before an
    // https one: with https on 8443 and link-local http on 81 it is listed at 81. Without a port
    // in the address, 80 or 443 follows from the scheme. A list without a readable http or https
    // address gives no answer, even when the sender is known.
    const Case cases[] = {
        {"link-local first, routable behind", "http://169.254.12.7/onvif/device_service http://192.168.1.64/onvif/device_service",
         "192.168.1.64", "192.168.1.64|80"},
        {"IPv6 first, routable behind", "http://[fe80::1]/onvif/device_service http://10.1.2.3:8080/onvif/device_service",
         "10.1.2.3", "10.1.2.3|8080"},
        {"only link-local: the sender at that port", "http://169.254.1.1:8000/onvif/device_service", "192.168.1.70",
         "192.168.1.70|8000"},
        {"only IPv6: the sender", "http://[2001:db8::5]/onvif/device_service", "192.168.1.71", "192.168.1.71|80"},
        {"a host name: the sender", "http://cam-7.local/onvif/device_service", "10.0.0.7", "10.0.0.7|80"},
        {"a stale address-like name: the sender", "http://192.168.1.300/onvif/device_service", "192.168.1.91",
         "192.168.1.91|80"},
        {"loopback, broadcast, unspecified and multicast are no camera's address",
         "http://127.0.0.1/x http://255.255.255.255/x http://0.0.0.0/x http://239.255.255.250/x", "192.168.1.90",
         "192.168.1.90|80"},
        {"upper-case scheme", "HTTP://10.0.0.12/onvif/device_service", "10.0.0.12", "10.0.0.12|80"},
        {"http before https on routable hosts", "https://10.0.0.9/x http://10.0.0.5:8080/y", "10.0.0.5", "10.0.0.5|8080"},
        {"a routable https address before a link-local http one", "http://169.254.9.9/x https://10.0.0.9/x",
         "10.0.0.9", "10.0.0.9|443"},
        {"https only", "https://192.168.1.80/onvif/device_service", "192.168.1.80", "192.168.1.80|443"},
        {"https only, IPv6 first", "https://[fe80::2]:8443/x https://192.168.1.81:8443/x", "192.168.1.81",
         "192.168.1.81|8443"},
        {"https only on link-local: the sender at the https port", "https://169.254.3.3/x", "192.168.1.82",
         "192.168.1.82|443"},
        {"http link-local and https IPv6: the sender at the http port", "https://[fe80::3]:8443/x http://169.254.4.4:81/x",
         "192.168.1.83", "192.168.1.83|81"},
        {"no readable XAddr", "rtsp://10.0.0.1/ ftp://10.0.0.1/ http://:80/", "10.0.0.1", ""},
        {"nothing routable and no sender known", "http://169.254.1.1/x", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry is written without a Scopes element, which must not keep the reader from
        // giving an answer.
        const std::string body =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header><a:RelatesTo>" +
            ours + "</a:RelatesTo></s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>"
                   "urn:uuid:a</a:Address></a:EndpointReference><d:XAddrs>" +
            c.xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
        // Answers are joined with a comma, so a second one for the same device would show up in
        // the comparison instead of being overlooked.
        std::string got;
        for (const OnvifProbeAnswer& a : discovery::ReadProbeMatches(body, {ours}, c.sender))
            got += std::string(got.empty() ? "" : ",") + a.ip + "|" + std::to_string(a.port);
        // An answer that is left out leaves got empty, which matches the cases whose expected text
        // is "".
        EXPECT_EQ(got, c.ip_port);
    }
}

}  // namespace
