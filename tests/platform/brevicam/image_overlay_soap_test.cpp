// The readers and writers of the imaging, OSD, analytics and privacy-mask
// operations over answers as devices write them (foreign prefixes,
// default namespaces, missing and malformed values, more entries than
// the records hold), without a device: element items kept as XML text
// that parses alone, Type QNames that survive being written back into
// another envelope, and fragments that cannot break a request.
#include "onvif_ops.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace brevicam;

namespace {

// An answer envelope around body, with the schema namespace under the
// prefix sch and the service's under svc.
std::string Answer(Ns service, const std::string& body)
{
    // The prefixes env, sch and svc differ from those the writer puts out, so a reader that
    // compared prefixes instead of namespaces would fail. They are declared on the envelope, far
    // above the elements that use them. body goes in as it is, without escaping.
    return std::string("<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
                       "xmlns:sch=\"") +
           Uri(Ns::Schema) + "\" xmlns:svc=\"" + Uri(service) + "\"><env:Body>" + body + "</env:Body></env:Envelope>";
}

// The root element's namespace and local name of a text parsed alone.
std::string RootOf(const std::string& text)
{
    tinyxml2::XMLDocument doc;
    if (xml::Parse(doc, text) != xml::ParseResult::Ok)
        return "(not XML)";
    // Null means the element's namespace is not declared inside the text, which a test then sees
    // as "(undeclared)". The result is built as a new string because doc owns the names and ends
    // with this function.
    const char* uri = xml::NamespaceOf(doc.RootElement());
    return std::string(uri ? uri : "(undeclared)") + " " + std::string(xml::LocalName(doc.RootElement()->Name()));
}

TEST(AnalyticsReader, ElementItemsParseAloneAndTypesKeepTheirNamespace)
{
    // The four modules write their Type in four ways: with a foreign prefix for the schema, with a
    // vendor's prefix, with "tt" bound to something else, and with no prefix. The first also has
    // one element item that relies on the envelope's sch prefix and one that sets its own default
    // namespace.
    const std::string body =
        "<svc:GetAnalyticsModulesResponse>"
        "<svc:AnalyticsModule Name=\"MyCellMotion\" Type=\"sch:CellMotionEngine\"><sch:Parameters>"
        "<sch:SimpleItem Name=\"Sensitivity\" Value=\"70\"/>"
        "<sch:ElementItem Name=\"Layout\"><sch:CellLayout Columns=\"22\" Rows=\"18\"><sch:Transformation>"
        "<sch:Translate x=\"-1\" y=\"-1\"/></sch:Transformation></sch:CellLayout></sch:ElementItem>"
        "<sch:ElementItem Name=\"Plain\"><Area xmlns=\"urn:vendor\" w=\"3\"/></sch:ElementItem>"
        "</sch:Parameters></svc:AnalyticsModule>"
        "<svc:AnalyticsModule Name=\"vendor\" Type=\"v:Engine\" xmlns:v=\"urn:vendor\"><sch:Parameters/>"
        "</svc:AnalyticsModule>"
        "<svc:AnalyticsModule Name=\"clash\" Type=\"tt:Engine\" xmlns:tt=\"urn:not-the-schema\"><sch:Parameters/>"
        "</svc:AnalyticsModule>"
        "<svc:AnalyticsModule Name=\"bare\" Type=\"Engine\"><sch:Parameters/></svc:AnalyticsModule>"
        "</svc:GetAnalyticsModulesResponse>";
    std::vector<OnvifAnalyticsConfig> modules;
    ASSERT_TRUE(ReadReply<ops::GetAnalyticsModules>(Answer(Ns::Analytics, body), &modules));
    ASSERT_EQ(modules.size(), 4u);

    const OnvifAnalyticsConfig& m = modules[0];
    EXPECT_EQ(m.name, "MyCellMotion");
    EXPECT_EQ(m.type, "tt:CellMotionEngine");  // the table's prefix for the schema
    // Empty because the type uses a prefix from the writer's own table, so no extra declaration
    // has to travel with it.
    EXPECT_EQ(m.type_namespace, "");
    ASSERT_EQ(m.simple_items.size(), 1u);
    EXPECT_EQ(m.simple_items[0].name, "Sensitivity");
    EXPECT_EQ(m.simple_items[0].value, "70");
    ASSERT_EQ(m.element_items.size(), 2u);
    EXPECT_EQ(m.element_items[0].name, "Layout");
    // sch was declared on the envelope, so this resolves just when the kept text has brought the
    // declaration along.
    EXPECT_EQ(RootOf(m.element_items[0].xml), std::string(Uri(Ns::Schema)) + " CellLayout");
    EXPECT_NE(m.element_items[0].xml.find("Columns=\"22\""), std::string::npos);
    EXPECT_EQ(RootOf(m.element_items[1].xml), "urn:vendor Area");

    struct TypeCase {
        const char* name;
        const char* type;
        // The namespace that must be declared for the type's prefix when it is written back; empty
        // if the type has no prefix.
        const char* type_namespace;
    } types[] = {
        {"vendor", "v:Engine", "urn:vendor"},
        // "tt" bound to another namespace would rebind the schema's prefix.
        {"clash", "dev:Engine", "urn:not-the-schema"},
        {"bare", "Engine", ""},
    };
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i].name);
        // modules[0] was checked above, so types[0] belongs to modules[1].
        EXPECT_EQ(modules[i + 1].name, types[i].name);
        EXPECT_EQ(modules[i + 1].type, types[i].type);
        EXPECT_EQ(modules[i + 1].type_namespace, types[i].type_namespace);
    }

    // Written back into a request of our own prefixes, every QName and
    // element resolves as it did in the device's answer (xmllint checks
    // the prefixes are declared) and reads back the same.
    OnvifModifyAnalyticsRequest request{};
    std::snprintf(request.configuration_token, sizeof request.configuration_token, "VideoAnalyticsConfig_1");
    request.configs = modules;
    xml::Writer w;
    w.Declaration();
    w.Open(Ns::Soap, "Envelope");
    // Declare adds to the start tag just opened, so the three declarations have to come before the
    // next Open.
    w.Declare(Ns::Soap);
    w.Declare(Ns::Analytics);
    w.Declare(Ns::Schema);
    w.Open(Ns::Soap, "Body");
    // The response's name, although the modules go out as a request would write them: this lets
    // the same reader take them in again below.
    w.Open(Ns::Analytics, "GetAnalyticsModulesResponse");
    for (const OnvifAnalyticsConfig& c : request.configs)
        ops::WriteAnalyticsConfig(w, Ns::Analytics, "AnalyticsModule", c);
    // Closes the response, the Body and the Envelope, in that order.
    w.Close();
    w.Close();
    w.Close();
    ASSERT_TRUE(w.ok());
    // An empty result means xmllint had no complaint. It checks the text independently of the
    // reader and writer under test, which could share a mistake.
    EXPECT_EQ(soaptest::Xmllint({w.str()}), "");
    std::vector<OnvifAnalyticsConfig> again;
    ASSERT_TRUE(ReadReply<ops::GetAnalyticsModules>(w.str(), &again));
    ASSERT_EQ(again.size(), modules.size());
    for (size_t i = 0; i < again.size(); ++i) {
        SCOPED_TRACE(again[i].name);
        EXPECT_EQ(again[i].type, modules[i].type);
        EXPECT_EQ(again[i].type_namespace, modules[i].type_namespace);
        ASSERT_EQ(again[i].element_items.size(), modules[i].element_items.size());
        // Compares what the root resolves to and not the raw text, since prefixes and declarations
        // may be written differently the second time.
        for (size_t k = 0; k < again[i].element_items.size(); ++k)
            EXPECT_EQ(RootOf(again[i].element_items[k].xml), RootOf(modules[i].element_items[k].xml));
    }
}

TEST(AnalyticsReader, AnswersBreakingALimitAreRefused)
{
    const std::string item = "<sch:SimpleItem Name=\"a\" Value=\"1\"/>";
    std::string many;
    // More items than the reader takes. Such an answer is refused as a whole and not cut, unlike
    // the overlay lists further down.
    for (int i = 0; i < 257; ++i)
        many += item;
    // The last two cases mark what may be missing: the Parameters, and the child of an
    // ElementItem. The last rule also has no Type and is accepted, so the missing Type in some
    // refused cases is not what makes them fail.
    struct Case {
        const char* name;
        std::string config;
        bool ok;
    } cases[] = {
        {"no Name", "<svc:Rule Type=\"sch:X\"><sch:Parameters/></svc:Rule>", false},
        {"a SimpleItem without a Value", "<svc:Rule Name=\"r\"><sch:Parameters><sch:SimpleItem Name=\"a\"/></sch:Parameters></svc:Rule>", false},
        {"257 simple items", "<svc:Rule Name=\"r\"><sch:Parameters>" + many + "</sch:Parameters></svc:Rule>", false},
        {"a value of 64 KiB and one byte",
         "<svc:Rule Name=\"r\"><sch:Parameters><sch:SimpleItem Name=\"a\" Value=\"" + std::string(65537, 'A') +
             "\"/></sch:Parameters></svc:Rule>",
         false},
        {"no Parameters at all", "<svc:Rule Name=\"r\" Type=\"sch:X\"/>", true},
        {"an empty ElementItem", "<svc:Rule Name=\"r\"><sch:Parameters><sch:ElementItem Name=\"e\"/></sch:Parameters></svc:Rule>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OnvifAnalyticsConfig> rules;
        // The rule is wrapped in an otherwise good response, so the outcome depends on the rule
        // alone.
        EXPECT_EQ(ReadReply<ops::GetRules>(Answer(Ns::Analytics, "<svc:GetRulesResponse>" + c.config + "</svc:GetRulesResponse>"), &rules), c.ok);
    }
}

// A fragment is copied into the request as text, so one that is not a single complete element
// could close or add elements around it. The writer reports this through ok() and does not repair
// the text.
TEST(XmlFragment, OnlyOneWellFormedElementIsWritten)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    } cases[] = {
        {"an element with a child and text", "<tt:Polygon><tt:Point x=\"1\" y=\"2\"/>a &amp; b</tt:Polygon>", true},
        {"two elements", "<a/><b/>", false},
        {"text beside the element", "<a/>tail", false},
        {"text alone", "just text", false},
        {"an XML declaration", "<?xml version=\"1.0\"?><a/>", false},
        {"a document type", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", false},
        {"unclosed", "<a><b></a>", false},
        {"a control character", "<a>\x01</a>", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xml::Writer w;
        w.Open(Ns::Schema, "ElementItem");
        // The first case uses tt: without declaring it, so the prefix must be declared on the
        // element around it.
        w.Declare(Ns::Schema);
        w.Fragment(c.text);
        w.Close();
        // Asked after Close, so an error from the fragment must still be standing when the element
        // has ended.
        EXPECT_EQ(w.ok(), c.ok) << w.str();
        if (c.ok) {
            // The good text comes out byte for byte; "&amp;" is not escaped a second time.
            EXPECT_EQ(w.str(), std::string("<tt:ElementItem xmlns:tt=\"") + Uri(Ns::Schema) + "\">" + c.text +
                                   "</tt:ElementItem>");
        }
    }
}

TEST(OverlayReaders, ValuesDevicesWriteBadlyOrTooManyAreLeftOutOrCut)
{
    // Imaging: a missing, a malformed and an out-of-float value are not
    // reported; a range without Max is no range.
    OnvifImagingSettings s{};
    // The answer is accepted although two values are unusable: 1e39 is past the largest float,
    // about 3.4e38, and "high" is no number. A bad value costs just its own setting.
    ASSERT_TRUE(ReadReply<ops::GetImagingSettings>(
        Answer(Ns::Imaging, "<svc:GetImagingSettingsResponse><svc:ImagingSettings><sch:Brightness>128.5</sch:Brightness>"
                            "<sch:ColorSaturation>high</sch:ColorSaturation><sch:Contrast>1e39</sch:Contrast>"
                            "</svc:ImagingSettings></svc:GetImagingSettingsResponse>"),
        &s));
    EXPECT_EQ(s.has_brightness, 1);
    EXPECT_DOUBLE_EQ(s.brightness, 128.5);
    EXPECT_EQ(s.has_color_saturation, 0);
    EXPECT_EQ(s.has_contrast, 0);
    // Sharpness is missing from the answer altogether and looks the same to the caller as a
    // malformed value.
    EXPECT_EQ(s.has_sharpness, 0);
    OnvifImagingOptions o{};
    ASSERT_TRUE(ReadReply<ops::GetImagingOptions>(
        Answer(Ns::Imaging, "<svc:GetOptionsResponse><svc:ImagingOptions><sch:Brightness><sch:Min>0</sch:Min>"
                            "<sch:Max>255</sch:Max></sch:Brightness><sch:Sharpness><sch:Min>0</sch:Min></sch:Sharpness>"
                            "</svc:ImagingOptions></svc:GetOptionsResponse>"),
        &o));
    EXPECT_EQ(o.brightness.present, 1);
    EXPECT_DOUBLE_EQ(o.brightness.max, 255);
    // Min came without Max, and half a range is reported as none.
    EXPECT_EQ(o.sharpness.present, 0);
    // A response without the ImagingOptions element is refused, while one that has it may lack
    // single ranges.
    EXPECT_FALSE(ReadReply<ops::GetImagingOptions>(Answer(Ns::Imaging, "<svc:GetOptionsResponse/>"), &o));

    // OSD options: at most 10 formats of each kind, 63 bytes each.
    std::string formats;
    // D0 to D11 are twelve formats. The first ten stay, so the last one kept is D9.
    for (int i = 0; i < 12; ++i)
        formats += "<sch:DateFormat>D" + std::to_string(i) + "</sch:DateFormat>";
    // 80 letters for a field that holds 63 and the ending zero: an overlong format is cut, not
    // dropped.
    formats += "<sch:TimeFormat>" + std::string(80, 'T') + "</sch:TimeFormat>";
    OnvifOSDConfigurationOptions opt{};
    ASSERT_TRUE(ReadReply<ops::Media2GetOSDOptions>(
        Answer(Ns::Media2, "<svc:GetOSDOptionsResponse><svc:OSDOptions><sch:MaximumNumberOfOSDs Total=\"8\" "
                           "PlainText=\"3\"/><sch:Type>Text</sch:Type><sch:PositionOption>LowerRight</sch:PositionOption>"
                           "<sch:PositionOption>Custom</sch:PositionOption><sch:TextOption><sch:Type>Plain</sch:Type>" +
                               formats + "</sch:TextOption></svc:OSDOptions></svc:GetOSDOptionsResponse>"),
        &opt));
    EXPECT_EQ(opt.maximum_total, 8);
    EXPECT_EQ(opt.has_maximum_plain_text, 1);
    EXPECT_EQ(opt.maximum_plain_text, 3);
    // The has_ flag separates an attribute that was not sent from a maximum of 0.
    EXPECT_EQ(opt.has_maximum_date_and_time, 0);
    // Two flags set here and three clear on the next line account for all five positions.
    EXPECT_EQ(opt.position_lower_right + opt.position_custom, 2);
    EXPECT_EQ(opt.position_upper_left + opt.position_upper_right + opt.position_lower_left, 0);
    EXPECT_EQ(opt.text_plain, 1);
    EXPECT_EQ(opt.text_date_and_time, 0);
    EXPECT_EQ(opt.date_format_count, 10);
    EXPECT_STREQ(opt.date_formats[9], "D9");
    EXPECT_EQ(opt.time_format_count, 1);
    EXPECT_EQ(std::string(opt.time_formats[0]), std::string(63, 'T'));

    // Masks: the first 4 masks with their first 4 points; a mask without a
    // token, or with one past 127 bytes, makes the answer unusable.
    std::string masks;
    // Six masks, M0 to M5, with six points each, both past the limit of 4. Point p is (p, -p.5),
    // so a value shows which point it came from.
    for (int i = 0; i < 6; ++i) {
        masks += "<m:Mask token=\"M" + std::to_string(i) + "\"><m:Name>n" + std::to_string(i) + "</m:Name>";
        for (int p = 0; p < 6; ++p)
            masks += "<m:Point x=\"" + std::to_string(p) + "\" y=\"-" + std::to_string(p) + ".5\"/>";
        masks += "</m:Mask>";
    }
    // The masks use the prefix m, which Answer does not declare, so the response element has to
    // bind it to the maker's namespace.
    auto mask_answer = [](const std::string& inner) {
        return Answer(Ns::MakerExt, "<m:GetPrivacyMaskResponse xmlns:m=\"" + std::string(Uri(Ns::MakerExt)) + "\">" +
                                        inner + "</m:GetPrivacyMaskResponse>");
    };
    OnvifPrivacyMasks list{};
    ASSERT_TRUE(ReadReply<ops::GetPrivacyMask>(mask_answer(masks), &list));
    EXPECT_EQ(list.count, 4);
    EXPECT_STREQ(list.masks[3].token, "M3");
    EXPECT_STREQ(list.masks[3].name, "n3");
    EXPECT_EQ(list.masks[3].point_count, 4);
    // The fourth point of the fourth mask, made with p = 3: x is "3" and y is "-3.5".
    EXPECT_DOUBLE_EQ(list.masks[3].points[3].x, 3);
    EXPECT_DOUBLE_EQ(list.masks[3].points[3].y, -3.5);
    // The third answer has a point without y. It is refused too, since a polygon with a missing
    // corner would be another shape. The entries are all std::string because a braced list in a
    // range loop needs a single type.
    for (const std::string& bad : {std::string("<m:Mask><m:Name>n</m:Name></m:Mask>"),
                                   "<m:Mask token=\"" + std::string(128, 't') + "\"/>",
                                   std::string("<m:Mask token=\"a\"><m:Point x=\"1\"/></m:Mask>")}) {
        // Cut to 40 bytes to keep the 128-letter token out of the failure message.
        SCOPED_TRACE(bad.substr(0, 40));
        // list still holds the masks read above, so the return value is what counts here.
        EXPECT_FALSE(ReadReply<ops::GetPrivacyMask>(mask_answer(bad), &list));
    }
}

TEST(OverlayWriters, NumbersAreTheShortestTextThatReadsBack)
{
    // 0.1 must not come out with the digits of its nearest binary value, and 1e20 is shorter with
    // an exponent than as 21 digits. Minus zero is compared as text because -0.0 == 0.0 would hide
    // a lost sign.
    for (const auto& [value, text] : std::initializer_list<std::pair<double, const char*>>{
             {127, "127"}, {-1, "-1"}, {0.5, "0.5"}, {0.1, "0.1"}, {1e20, "1e+20"}, {-0.0, "-0"}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ops::FloatText(value), text);
    }
}

}  // namespace
