// The SOAP half without a device: the PasswordDigest against openssl's
// own SHA-1 and Base64, time texts, service addresses, safe reading
// (document types, sizes, prefixes devices choose) and the readers of
// answers written the way other devices write them.
#include "onvif_ops.h"
#include "soap_security.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brevicam;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Base64(SHA-1(bytes)) as the openssl program computes it.
std::string OpensslDigest(const std::vector<uint8_t>& bytes)
{
    testsupport::TempDir dir("wss");
    {
        std::ofstream in(dir.file("in"), std::ios::binary);
        in.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const auto sha = testsupport::Run({"openssl", "dgst", "-sha1", "-binary", "-out", dir.file("sha"), dir.file("in")});
    EXPECT_EQ(sha.status, 0) << sha.err;
    const auto b64 = testsupport::Run({"openssl", "base64", "-A", "-in", dir.file("sha")});
    EXPECT_EQ(b64.status, 0) << b64.err;
    std::string out = b64.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(WsSecurity, PasswordDigestEqualsOpensslOverTheSameBytes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> nonce;
        const char* created;
        const char* password;
    };
    const Case cases[] = {
        {"plain login", Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), "2024-05-01T12:00:00Z", "admin"},
        {"nonce with zero and high bytes, empty password",
         Bytes({0xff, 0x00, 0x80, 0x7f, 0x00, 0x00, 0xfe, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x00}),
         "1999-12-31T23:59:59Z", ""},
        {"UTF-8 and markup characters in the password", Bytes({0x42, 0x13, 0x99, 0xaa, 0x55, 0x01, 0x02, 0x03, 0x04,
                                                               0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}),
         "2038-01-19T03:14:08Z", "p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac&<>\"'"},
        {"longest password a camera keeps", Bytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}),
         "2024-02-29T00:00:00Z", "0123456789012345678901234567890123456789012345678901234567890ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> all = c.nonce;
        all.insert(all.end(), c.created, c.created + std::strlen(c.created));
        all.insert(all.end(), c.password, c.password + std::strlen(c.password));
        const std::string ours = wss::PasswordDigest(c.nonce, c.created, c.password);
        EXPECT_EQ(ours.size(), 28u);  // 20 bytes of SHA-1 in Base64
        EXPECT_EQ(ours, OpensslDigest(all));
    }
}

TEST(WsSecurity, CreatedTextsAreUtcAndReadBack)
{
    struct Case {
        int64_t seconds;
        const char* text;
    };
    for (const Case c : {Case{0, "1970-01-01T00:00:00Z"}, Case{1714564800, "2024-05-01T12:00:00Z"},
                         Case{951782400, "2000-02-29T00:00:00Z"}, Case{253402300799, "9999-12-31T23:59:59Z"},
                         Case{-86400, "1969-12-31T00:00:00Z"}}) {
        SCOPED_TRACE(c.text);
        std::string text;
        ASSERT_TRUE(wss::CreatedText(c.seconds, &text));
        EXPECT_EQ(text, c.text);
        int64_t back = 0;
        ASSERT_TRUE(wss::ParseCreated(text, &back));
        EXPECT_EQ(back, c.seconds);
    }
    std::string text;
    EXPECT_FALSE(wss::CreatedText(253402300800, &text));  // year 10000

    struct Read {
        const char* text;
        bool ok;
        int64_t seconds;
    };
    for (const Read r : {Read{"2024-05-01T12:00:00.123Z", true, 1714564800},
                         Read{"2024-05-01T20:00:00+08:00", true, 1714564800},
                         Read{"2024-05-01T07:30:00-04:30", true, 1714564800}, Read{"2024-05-01T12:00:00", false, 0},
                         Read{"2024-13-01T12:00:00Z", false, 0}, Read{"2024-05-01 12:00:00Z", false, 0},
                         Read{"2024-05-01T12:00:00Zjunk", false, 0}, Read{"", false, 0}}) {
        SCOPED_TRACE(r.text);
        int64_t s = 0;
        EXPECT_EQ(wss::ParseCreated(r.text, &s), r.ok);
        if (r.ok) {
            EXPECT_EQ(s, r.seconds);
        }
    }
}

TEST(ServiceAddresses, XAddrsSplitIntoHostPortAndPath)
{
    struct Case {
        const char* xaddr;
        bool ok;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"http://192.168.1.64/onvif/device_service", true, "192.168.1.64", 80, "/onvif/device_service"},
        {"http://255.255.255.255:8899/onvif/media_service", true, "255.255.255.255", 8899, "/onvif/media_service"},
        {"HTTP://cam.local:8080", true, "cam.local", 8080, "/"},
        {"https://10.0.0.2/onvif/Media", true, "10.0.0.2", 443, "/onvif/Media"},
        {"http://admin:secret@10.0.0.2:81/onvif/ptz", true, "10.0.0.2", 81, "/onvif/ptz"},
        {"http://[fe80::1]:8000/onvif/device_service", true, "fe80::1", 8000, "/onvif/device_service"},
        {"rtsp://10.0.0.2/stream", false, "", 0, ""},
        {"http://10.0.0.2:0/onvif", false, "", 0, ""},
        {"http://10.0.0.2:99999/onvif", false, "", 0, ""},
        {"http://:80/onvif", false, "", 0, ""},
        {"10.0.0.2/onvif", false, "", 0, ""},
    };
    // A NUL would cut the host short where it is kept as a C text.
    for (const std::string x : {std::string("http://u@\0x", 11), std::string("http://10.0.0.2\0:81/onvif", 24),
                                std::string("http://10.0.0.2/onvif\0/ptz", 26)}) {
        OnvifServiceAddress a{};
        EXPECT_FALSE(ops::SplitXAddr(x, &a)) << x.size();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xaddr);
        OnvifServiceAddress a{};
        ASSERT_EQ(ops::SplitXAddr(c.xaddr, &a), c.ok);
        if (!c.ok)
            continue;
        EXPECT_STREQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_STREQ(a.path, c.path);
    }
    OnvifServiceAddress a{};
    EXPECT_FALSE(ops::SplitXAddr("http://10.0.0.2/" + std::string(300, 'a'), &a));  // path does not fit
}

TEST(ServiceAddresses, RequestsGoToTheDescriptorsAddressOnly)
{
    auto base = [] {
        OnvifRequestDescriptor d{};
        std::strcpy(d.ip, "10.0.0.5");
        d.port = 8080;
        return d;
    };
    std::string url;
    OnvifRequestDescriptor d = base();
    ASSERT_TRUE(ServiceUrl(d, Ns::Device, &url));
    EXPECT_EQ(url, "http://10.0.0.5:8080/onvif/device_service");
    ASSERT_TRUE(ServiceUrl(d, Ns::Media2, &url));
    EXPECT_EQ(url, "http://10.0.0.5:8080/onvif/media2_service");

    // The capability record gives port and path; the host stays the
    // descriptor's, whatever the XAddr named.
    std::strcpy(d.capabilities.media.host, "203.0.113.9");
    d.capabilities.media.port = 554;
    std::strcpy(d.capabilities.media.path, "/onvif/Media");
    ASSERT_TRUE(ServiceUrl(d, Ns::Media, &url));
    EXPECT_EQ(url, "http://10.0.0.5:554/onvif/Media");

    std::strcpy(d.device_address, "http://10.0.0.5:8080/onvif/device_service");
    ASSERT_TRUE(ServiceUrl(d, Ns::Device, &url));
    EXPECT_EQ(url, "http://10.0.0.5:8080/onvif/device_service");
    std::strcpy(d.extra_path, "/onvif/maker_ext");
    ASSERT_TRUE(ServiceUrl(d, Ns::Imaging, &url));
    EXPECT_EQ(url, "http://10.0.0.5:8080/onvif/maker_ext");

    d = base();
    std::strcpy(d.ip, "fe80::2");
    ASSERT_TRUE(ServiceUrl(d, Ns::Device, &url));
    EXPECT_EQ(url, "http://[fe80::2]:8080/onvif/device_service");

    // Addresses that could carry credentials or smuggle another request.
    struct Bad {
        const char* name;
        void (*set)(OnvifRequestDescriptor&);
        Ns service;
    };
    const Bad bad[] = {
        {"userinfo in the device address",
         [](OnvifRequestDescriptor& x) { std::strcpy(x.device_address, "http://admin:pw@10.0.0.5/onvif/device_service"); },
         Ns::Device},
        {"a scheme that is not HTTP", [](OnvifRequestDescriptor& x) { std::strcpy(x.device_address, "file:///etc/passwd"); },
         Ns::Device},
        {"a path with a space", [](OnvifRequestDescriptor& x) { std::strcpy(x.capabilities.media.path, "/a b"); }, Ns::Media},
        {"a path without its slash", [](OnvifRequestDescriptor& x) { std::strcpy(x.capabilities.media.path, "x@evil"); },
         Ns::Media},
        {"an address text with a slash", [](OnvifRequestDescriptor& x) { std::strcpy(x.ip, "10.0.0.5/x"); }, Ns::Device},
        {"no address text", [](OnvifRequestDescriptor& x) { x.ip[0] = '\0'; }, Ns::Device},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        OnvifRequestDescriptor x = base();
        b.set(x);
        EXPECT_FALSE(ServiceUrl(x, b.service, &url));
    }
}

TEST(SoapXml, DocumentsAreReadSafely)
{
    struct Case {
        const char* name;
        std::string body;
        xml::ParseResult result;
    };
    const Case cases[] = {
        {"plain", "<a><b>1</b></a>", xml::ParseResult::Ok},
        {"comments and CDATA are fine", "<?xml version=\"1.0\"?><!-- x <!DOCTYPE --><a><![CDATA[<!ENTITY]]></a>",
         xml::ParseResult::Ok},
        {"document type", "<?xml version=\"1.0\"?><!DOCTYPE a><a/>", xml::ParseResult::Doctype},
        {"entity definitions", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
         xml::ParseResult::Doctype},
        {"declaration inside an element", "<a><!ELEMENT b ANY></a>", xml::ParseResult::Doctype},
        {"not XML", "HTTP/1.1 500", xml::ParseResult::Malformed},
        {"truncated", "<a><b>", xml::ParseResult::Malformed},
        {"too large", "<a>" + std::string(xml::kMaxDocument, 'x') + "</a>", xml::ParseResult::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tinyxml2::XMLDocument doc;
        EXPECT_EQ(xml::Parse(doc, c.body), c.result);
    }
    std::string deep;
    for (int i = 0; i < 150; ++i)
        deep += "<e>";
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(xml::Parse(doc, deep), xml::ParseResult::Malformed);  // nesting past the parser's limit
}

TEST(SoapXml, NamespacesResolveThroughAncestorsAndDefaults)
{
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(xml::Parse(doc, "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
                              "<e:Body><GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>"
                              "<x:GetProfiles xmlns:x=\"http://www.onvif.org/ver20/media/wsdl\"/>"
                              "<y:GetProfiles/></e:Body></e:Envelope>"),
              xml::ParseResult::Ok);
    const auto* body = xml::Child(doc.RootElement(), "Body");
    EXPECT_TRUE(xml::Is(doc.RootElement(), Ns::Soap, "Envelope"));
    const auto* media = xml::FirstElement(body);
    const auto* media2 = media->NextSiblingElement();
    const auto* undeclared = media2->NextSiblingElement();
    EXPECT_TRUE(xml::Is(media, Ns::Media, "GetProfiles"));
    EXPECT_FALSE(xml::Is(media, Ns::Media2, "GetProfiles"));
    EXPECT_TRUE(xml::Is(media2, Ns::Media2, "GetProfiles"));
    EXPECT_EQ(xml::NamespaceOf(undeclared), nullptr);
    EXPECT_EQ(xml::ChildNs(body, Ns::Media2, "GetProfiles"), media2);
}

TEST(SoapXml, WriterEscapesTextsAndRefusesWhatXmlCannotCarry)
{
    xml::Writer w;
    w.Open(Ns::Device, "A");
    w.Attribute("v", "\"<&>'");
    w.Text("x < y & z > \"q\"");
    w.Close();
    ASSERT_TRUE(w.ok());
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(xml::Parse(doc, w.str()), xml::ParseResult::Ok) << w.str();
    EXPECT_STREQ(doc.RootElement()->GetText(), "x < y & z > \"q\"");
    EXPECT_STREQ(doc.RootElement()->Attribute("v"), "\"<&>'");

    for (const char* bad : {"a\x01z", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xef\xbf\xbe"}) {
        xml::Writer b;
        b.Open(Ns::Device, "A");
        b.Text(bad);
        b.Close();
        EXPECT_FALSE(b.ok()) << bad;
    }
    EXPECT_TRUE(xml::XmlSafe("tab\tline\nreturn\r \xc3\xa4 \xf0\x9f\x93\xb7"));
}

TEST(SoapCalls, CharactersXmlCannotCarryStopTheRequestBeforeItIsSent)
{
    OnvifRequestDescriptor d{};
    std::strcpy(d.ip, "127.0.0.1");
    d.port = 1;  // nothing is sent, so nothing needs to listen
    std::strcpy(d.user, "ad\x01min");
    std::strcpy(d.password, "secret");
    OnvifDeviceInformation info{};
    EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), 0);
    EXPECT_STREQ(d.error, "a request text holds characters XML cannot carry");
    EXPECT_EQ(d.http_status, 0);
    EXPECT_EQ(onvif_GetDeviceInformation(nullptr, &info), 0);
    EXPECT_EQ(onvif_GetDeviceInformation(&d, nullptr), 0);
}

// Answers as other devices write them: their own prefixes, default
// namespaces, SOAP 1.1 faults.
const char* kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

std::string Wrap(const std::string& body, const char* env_prefix = "SOAP-ENV")
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + env_prefix + ":Envelope xmlns:" + env_prefix +
           "=\"" + kSoap12 +
           "\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:ns1=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:m2=\"http://www.onvif.org/ver20/media/wsdl\"><" +
           env_prefix + ":Body>" + body + "</" + env_prefix + ":Body></" + env_prefix + ":Envelope>";
}

TEST(SoapReaders, AnswersAreReadByLocalNameWhateverThePrefix)
{
    OnvifDeviceInformation info{};
    ASSERT_TRUE(ReadReply<ops::GetDeviceInformation>(
        Wrap("<GetDeviceInformationResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
                 "<Manufacturer> Acme </Manufacturer><Model>X&amp;Y</Model>"
                 "<FirmwareVersion>V5.5&#xA;build 1</FirmwareVersion><SerialNumber>" +
                 std::string(100, 's') + "</SerialNumber></GetDeviceInformationResponse>"),
        &info));
    EXPECT_STREQ(info.manufacturer, "Acme");
    EXPECT_STREQ(info.model, "X&Y");
    EXPECT_STREQ(info.firmware_version, "V5.5\nbuild 1");  // texts arrive decoded
    EXPECT_EQ(std::string(info.serial_number), std::string(63, 's'));  // cut to the field
    EXPECT_STREQ(info.hardware_id, "");

    OnvifCapabilities caps{};
    ASSERT_TRUE(ReadReply<ops::GetCapabilities>(
        Wrap("<ns1:GetCapabilitiesResponse><ns1:Capabilities>"
                 "<tt:Device><tt:XAddr>http://255.255.255.255/onvif/device_service</tt:XAddr></tt:Device>"
                 "<tt:Media><tt:XAddr> http://10.1.1.1:8000/onvif/Media </tt:XAddr><tt:StreamingCapabilities>"
                 "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
                 "<tt:PTZ><tt:XAddr>not an address</tt:XAddr></tt:PTZ>"
                 "</ns1:Capabilities></ns1:GetCapabilitiesResponse>",
                 "env"),
        &caps));
    EXPECT_STREQ(caps.device.host, "255.255.255.255");
    EXPECT_EQ(caps.device.port, 80);
    EXPECT_EQ(caps.media.port, 8000);
    EXPECT_STREQ(caps.media.path, "/onvif/Media");
    EXPECT_EQ(caps.rtp_rtsp_tcp, 1);
    EXPECT_STREQ(caps.ptz.path, "");  // an address that cannot be read: no PTZ service
    EXPECT_STREQ(caps.events.path, "");

    OnvifSystemDateTime t{};
    ASSERT_TRUE(ReadReply<ops::GetSystemDateAndTime>(
        Wrap("<ns1:GetSystemDateAndTimeResponse><ns1:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
                 "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>CST-8</tt:TZ></tt:TimeZone>"
                 "<tt:UTCDateTime><tt:Time><tt:Hour>25</tt:Hour><tt:Minute>0</tt:Minute><tt:Second>0</tt:Second>"
                 "</tt:Time><tt:Date><tt:Year>2024</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date>"
                 "</tt:UTCDateTime><tt:LocalDateTime><tt:Time><tt:Hour>8</tt:Hour><tt:Minute>1</tt:Minute>"
                 "<tt:Second>2</tt:Second></tt:Time><tt:Date><tt:Year>2024</tt:Year><tt:Month>1</tt:Month>"
                 "<tt:Day>2</tt:Day></tt:Date></tt:LocalDateTime></ns1:SystemDateAndTime>"
                 "</ns1:GetSystemDateAndTimeResponse>"),
        &t));
    EXPECT_EQ(t.ntp, 1);
    EXPECT_STREQ(t.tz, "CST-8");
    EXPECT_EQ(t.has_utc, 0);  // hour 25: no usable UTC time
    ASSERT_EQ(t.has_local, 1);
    EXPECT_EQ(t.local.hour, 8);
    EXPECT_EQ(t.local.second, 2);
}

// Dates a camera may write that no calendar has: each is refused where a
// camera's time is read (token and event times, the clock's answer), never
// rolled into the next month; their neighbours that exist are read.
TEST(WsSecurity, DatesThatDoNotExistAreRefusedWhereverACameraWritesThem)
{
    struct Case {
        int year, month, day;
        bool exists;
    };
    const Case cases[] = {{2026, 2, 29, false}, {2026, 2, 31, false}, {2026, 4, 31, false}, {2026, 6, 31, false},
                          {2100, 2, 29, false}, {2024, 2, 30, false}, {2026, 2, 28, true},  {2024, 2, 29, true},
                          {2000, 2, 29, true},  {2026, 4, 30, true},  {2026, 12, 31, true}};
    for (const Case& c : cases) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT10:20:30Z", c.year, c.month, c.day);
        SCOPED_TRACE(text);
        int64_t seconds = 0;
        EXPECT_EQ(wss::ParseCreated(text, &seconds), c.exists);
        if (c.exists) {
            std::string back;
            ASSERT_TRUE(wss::CreatedText(seconds, &back));
            EXPECT_EQ(back, text) << "read as another day";
        }
        char offset[40];
        std::snprintf(offset, sizeof offset, "%04d-%02d-%02dT10:20:30.5+02:00", c.year, c.month, c.day);
        EXPECT_EQ(wss::ParseCreated(offset, &seconds), c.exists);

        OnvifSystemDateTime t{};
        ASSERT_TRUE(ReadReply<ops::GetSystemDateAndTime>(
            Wrap("<ns1:GetSystemDateAndTimeResponse><ns1:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
                 "<tt:DaylightSavings>false</tt:DaylightSavings><tt:UTCDateTime><tt:Time><tt:Hour>10</tt:Hour>"
                 "<tt:Minute>20</tt:Minute><tt:Second>30</tt:Second></tt:Time><tt:Date><tt:Year>" +
                 std::to_string(c.year) + "</tt:Year><tt:Month>" + std::to_string(c.month) +
                 "</tt:Month><tt:Day>" + std::to_string(c.day) +
                 "</tt:Day></tt:Date></tt:UTCDateTime></ns1:SystemDateAndTime></ns1:GetSystemDateAndTimeResponse>"),
            &t));
        EXPECT_EQ(t.has_utc, c.exists ? 1 : 0) << "the camera's clock answer";
        if (c.exists) {
            EXPECT_EQ(t.utc.day, c.day);
        }
    }
    int64_t seconds = 0;
    for (const char* text : {"2026-05-01T24:00:00Z", "2026-05-01T23:60:00Z", "2026-05-01T23:59:61Z"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(wss::ParseCreated(text, &seconds));
    }
}

TEST(SoapReaders, FaultsAndForeignAnswersAreNoSuccess)
{
    struct Case {
        const char* name;
        std::string body;
        Envelope result;
        const char* subcode;
        bool not_authorized;
    };
    const Case cases[] = {
        {"SOAP 1.2 NotAuthorized, nested",
         Wrap("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                  "</SOAP-ENV:Fault>"),
         Envelope::Fault, "ter:NotAuthorized", true},
        {"SOAP 1.2 receiver fault",
         Wrap("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                  "</SOAP-ENV:Fault>"),
         Envelope::Fault, "ter:ActionNotSupported", false},
        {"SOAP 1.1 fault", Wrap("<SOAP-ENV:Fault><faultcode>wsse:FailedAuthentication</faultcode></SOAP-ENV:Fault>"),
         Envelope::Fault, "wsse:FailedAuthentication", true},
        {"another operation's answer", Wrap("<ns1:GetServicesResponse/>"), Envelope::Unexpected, "", false},
        {"an empty body", Wrap(""), Envelope::Unexpected, "", false},
        {"no envelope", "<GetDeviceInformationResponse/>", Envelope::Malformed, "", false},
        {"HTML", "<html><body>500</body></html>", Envelope::Malformed, "", false},
        {"document type before a right answer",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]>" + Wrap("<ns1:GetDeviceInformationResponse/>").substr(38),
         Envelope::Doctype, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLElement* response = nullptr;
        FaultInfo fault;
        EXPECT_EQ(ReadEnvelope(c.body, "GetDeviceInformation", doc, &response, &fault), c.result);
        EXPECT_EQ(fault.subcode, c.subcode);
        EXPECT_EQ(fault.not_authorized, c.not_authorized);
    }
}

// A refusal is for the token's time only by its code (WS-Security's
// MessageExpired): the words of a reason ("expired", "clock skew", "try
// again after some time") say nothing either way, so the reader leaves
// them to the caller, who reads the camera's clock again.
TEST(SoapReaders, RefusalsForTheTokensTimeAreToldFromWrongPasswords)
{
    auto fault12 = [](const std::string& subcode, const std::string& reason) {
        return Wrap("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                    "<SOAP-ENV:Subcode><SOAP-ENV:Value>" +
                    subcode +
                    "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
                    "<SOAP-ENV:Text xml:lang=\"en\">" +
                    reason + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>");
    };
    struct Case {
        const char* name;
        std::string body;
        bool not_authorized, time_refused;
    };
    const Case cases[] = {
        {"MessageExpired", fault12("wsse:MessageExpired", "The message has expired"), true, true},
        {"NotAuthorized, the token expired", fault12("ter:NotAuthorized", "Security token expired"), true, false},
        {"InvalidSecurity, Created out of range", fault12("wsse:InvalidSecurity", "Created is out of range"), false,
         false},
        {"FailedAuthentication, clock skew", fault12("wsse:FailedAuthentication", "Clock skew too large"), true, false},
        {"SOAP 1.1, the message expired",
         Wrap("<SOAP-ENV:Fault><faultcode>wsse:FailedAuthentication</faultcode><faultstring>Message expired"
              "</faultstring></SOAP-ENV:Fault>"),
         true, false},
        {"NotAuthorized, a wrong password", fault12("ter:NotAuthorized", "Sender not Authorized"), true, false},
        {"FailedAuthentication, a wrong password",
         fault12("wsse:FailedAuthentication", "The security token could not be authenticated or authorized"), true,
         false},
        {"InvalidSecurity, a broken header", fault12("wsse:InvalidSecurity", "The Security header is malformed"),
         false, false},
        {"a time word in a fault that refuses nothing", fault12("ter:InvalidArgVal", "The time is not valid"), false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLElement* response = nullptr;
        FaultInfo fault;
        EXPECT_EQ(ReadEnvelope(c.body, "GetDeviceInformation", doc, &response, &fault), Envelope::Fault);
        EXPECT_EQ(fault.not_authorized, c.not_authorized);
        EXPECT_EQ(fault.time_refused, c.time_refused);
    }
}

TEST(SoapReaders, ProfilesWithTokensThatDoNotFitAreRefusedWhole)
{
    auto profiles = [](const std::string& inner) {
        return Wrap("<m2:GetProfilesResponse>" + inner + "</m2:GetProfilesResponse>");
    };
    std::vector<OnvifProfile> out;
    // Media2 form: GovLength and profile in attributes, rate as a float.
    ASSERT_TRUE(ReadReply<ops::Media2GetProfiles>(
        profiles("<m2:Profiles token=\"p1\" fixed=\"true\"><m2:Name>Main</m2:Name><m2:Configurations>"
                 "<m2:VideoEncoder token=\"ve1\" GovLength=\"60\" Profile=\"Main\"><tt:Name>E</tt:Name>"
                 "<tt:Encoding>H265</tt:Encoding><tt:Resolution><tt:Width>2560</tt:Width><tt:Height>1440</tt:Height>"
                 "</tt:Resolution><tt:RateControl><tt:FrameRateLimit>12.5</tt:FrameRateLimit>"
                 "<tt:BitrateLimit>abc</tt:BitrateLimit></tt:RateControl></m2:VideoEncoder>"
                 "<m2:AudioEncoder token=\"ae1\"><tt:Encoding>PCMA</tt:Encoding><tt:Bitrate>64</tt:Bitrate>"
                 "<tt:SampleRate>8</tt:SampleRate></m2:AudioEncoder></m2:Configurations></m2:Profiles>"
                 "<m2:Profiles><m2:Name>no token</m2:Name></m2:Profiles>"),
        &out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[0].token, "p1");
    EXPECT_EQ(out[0].fixed, 1);
    EXPECT_STREQ(out[0].video_encoder.encoding, "H265");
    EXPECT_EQ(out[0].video_encoder.gov_length, 60);
    EXPECT_DOUBLE_EQ(out[0].video_encoder.frame_rate_limit, 12.5);
    EXPECT_EQ(out[0].video_encoder.bitrate_limit, 0);  // a number the device wrote badly
    EXPECT_STREQ(out[0].audio_encoder.encoding, "PCMA");
    EXPECT_STREQ(out[1].token, "");  // kept; the caller skips profiles without a token
    EXPECT_EQ(out[1].video_encoder.present, 0);

    out.clear();
    EXPECT_FALSE(ReadReply<ops::Media2GetProfiles>(
        profiles("<m2:Profiles token=\"" + std::string(128, 't') + "\"/>"), &out));
    EXPECT_FALSE(ReadReply<ops::Media2GetProfiles>(
        profiles("<m2:Profiles token=\"p\"><m2:Configurations><m2:VideoEncoder token=\"" + std::string(200, 'e') +
                 "\"/></m2:Configurations></m2:Profiles>"),
        &out));
    std::string many;
    for (size_t i = 0; i <= ops::kMaxProfiles; ++i)
        many += "<m2:Profiles token=\"p" + std::to_string(i) + "\"/>";
    EXPECT_FALSE(ReadReply<ops::Media2GetProfiles>(profiles(many), &out));

    OnvifStreamUri uri{};
    EXPECT_FALSE(ReadReply<ops::Media2GetStreamUri>(
        Wrap("<m2:GetStreamUriResponse><m2:Uri>rtsp://h/" + std::string(600, 'u') + "</m2:Uri></m2:GetStreamUriResponse>"),
        &uri));
    EXPECT_FALSE(ReadReply<ops::Media2GetStreamUri>(
        Wrap("<m2:GetStreamUriResponse><m2:Uri> </m2:Uri></m2:GetStreamUriResponse>"), &uri));
}

}  // namespace
