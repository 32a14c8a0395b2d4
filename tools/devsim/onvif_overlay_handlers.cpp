// The simulated device's imaging settings, on-screen display, analytics
// modules and rules, and the privacy masks of the maker's extension
// service (platform/brevicam/MAKER_EXT.md). Requests are read strictly, by
// namespace-qualified names; what they change is kept in the device's
// state (under Impl::mu), which tests read back.
#include "onvif_impl.h"

#include "system/secret_box.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace devsim {

using tinyxml2::XMLElement;

namespace {

// The tokens onvif_handlers.cpp writes into the profiles.
constexpr const char* kSourceToken = "VideoSource_1";
// Written into each OSD by WriteOsd and demanded back by ReadOsd, GetOSDOptions and GetOSDs, so an
// OSD read from the device can be sent back in SetOSD unchanged.
constexpr const char* kSourceConfigToken = "VideoSourceConfig_1";

// The largest finite 32-bit float, held as a double. It bounds the numbers read from requests on
// both sides, so a value that fits only a double is refused.
constexpr double kFloatMax = 3.4028234663852886e38;

// Returns what Fault returns, so a handler can report the fault and leave with its own failure
// result in one statement.
bool Invalid(SoapFault* f, const std::string& reason) { return Fault(f, "ter:InvalidArgVal", reason); }

// Shortest text that reads back as the same double, independent of the locale: 50.0 gives "50" and
// 2.0 / 22 gives "0.09090909090909091".
std::string Number(double v)
{
    // The longest shortest-form double takes 24 characters, such as -2.2250738585072014e-308, so
    // 32 are enough. to_chars writes no terminator, which is why the string is built from the end
    // pointer.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "0";
}

// A missing attribute arrives as null and fails just as unreadable text does, so callers need one
// check for both.
bool ReadNumber(const char* text, double* out)
{
    return text && xml::ToFloat(text, -kFloatMax, kFloatMax, out);
}

// The one child of the operation that names its target; false with a
// fault when it is missing or names another.
bool Token(const XMLElement* request, Ns ns, const char* local, std::string_view expected, const char* subcode,
           SoapFault* fault)
{
    // The element must be in the namespace given; one of the same local name in another namespace
    // does not count.
    const XMLElement* t = xml::ChildNs(request, ns, local);
    if (!t)
        return Invalid(fault, std::string(local) + " expected");
    // The comparison is exact, including case. The subcode comes from the caller because an
    // unknown video source and an unknown configuration are answered with different faults.
    if (xml::Text(t) != expected)
        return Fault(fault, subcode, std::string(local) + " names nothing on this device");
    return true;
}

// --- imaging ---------------------------------------------------------------

struct Setting {
    // Ties an element name to the field that holds its value, so that reading, listing the options
    // and setting all walk one table. A new setting needs a row here and a member in
    // OnvifImagingSpec.
    const char* element;
    OnvifImagingValue OnvifImagingSpec::*member;
};
// ImagingSettings20 and ImagingOptions20 order.
constexpr Setting kSettings[] = {
    {"Brightness", &OnvifImagingSpec::brightness},
    {"ColorSaturation", &OnvifImagingSpec::color_saturation},
    {"Contrast", &OnvifImagingSpec::contrast},
    {"Sharpness", &OnvifImagingSpec::sharpness},
};

// Returns a copy made under the lock, so the response is written from one consistent state without
// holding the mutex. Do not call it with d.mu already held: std::mutex is not recursive.
OnvifImagingSpec ImagingState(OnvifDevice::Impl& d)
{
    std::lock_guard<std::mutex> lock(d.mu);
    return d.imaging;
}

// --- OSD -----------------------------------------------------------------

constexpr const char* kPositions[] = {"UpperLeft", "UpperRight", "LowerLeft", "LowerRight", "Custom"};
// This table and kPositions are both what GetOSDOptions offers and what ReadOsd accepts, so an
// entry added here is advertised and admitted together. Code that depends on "Plain" or "Custom"
// compares the text itself.
constexpr const char* kTextTypes[] = {"Plain", "Date", "Time", "DateAndTime"};

// Compares contents, not pointers, because each entry is compared with a string_view. The array's
// size is deduced from the argument, so the tables carry no separate count.
template <size_t N>
bool OneOf(std::string_view v, const char* const (&set)[N])
{
    return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// The service the request came in (media or media2): the answer is in it.
Ns ServiceOf(const XMLElement* request)
{
    // Media is the answer whenever the namespace is absent or unknown; the last line returns the
    // constant, not ns, in that case.
    Ns ns = Ns::Media;
    const char* uri = xml::NamespaceOf(request);
    return uri && brevicam::NsOfUri(uri, &ns) ? ns : Ns::Media;
}

// Writes the shape that ReadOsd reads. Only the outer element is in the service's namespace;
// everything within it is in the schema's.
void WriteOsd(xml::Writer& w, Ns ns, const char* local, const OnvifOsdSpec& o)
{
    w.Open(ns, local);
    w.Attribute("token", o.token);
    w.Element(Ns::Schema, "VideoSourceConfigurationToken", kSourceConfigToken);
    w.Element(Ns::Schema, "Type", "Text");
    w.Open(Ns::Schema, "Position");
    w.Element(Ns::Schema, "Type", o.position);
    // A named corner usually carries no coordinates, so Pos is written only when the OSD was given
    // some.
    if (o.has_pos) {
        w.Open(Ns::Schema, "Pos");
        w.Attribute("x", Number(o.x));
        w.Attribute("y", Number(o.y));
        w.Close();
    }
    w.Close();
    w.Open(Ns::Schema, "TextString");
    w.Element(Ns::Schema, "Type", o.text_type);
    // An empty format stands for none given, and its element is left out instead of being sent
    // empty.
    if (!o.date_format.empty())
        w.Element(Ns::Schema, "DateFormat", o.date_format);
    if (!o.time_format.empty())
        w.Element(Ns::Schema, "TimeFormat", o.time_format);
    // ReadOsd keeps a PlainText sent with a date or time type, but it is not shown in the answer
    // for such an OSD.
    if (o.text_type == "Plain")
        w.Element(Ns::Schema, "PlainText", o.plain_text);
    w.Close();
    w.Close();
}

// An OSD element of SetOSD or CreateOSD (tt:OSDConfiguration): a text OSD
// on the device's video source configuration.
bool ReadOsd(const XMLElement* osd, OnvifOsdSpec* out, SoapFault* fault)
{
    // Callers pass the result of their child lookup straight in, so a request without an OSD
    // element is answered here.
    if (!osd)
        return Invalid(fault, "OSD expected");
    const char* token = osd->Attribute("token");
    // The attribute must be there but may be empty: CreateOSD then picks a token, while SetOSD
    // looks for an OSD with that very token.
    if (!token)
        return Invalid(fault, "the OSD has no token attribute");
    out->token = token;
    const XMLElement* source = xml::ChildNs(osd, Ns::Schema, "VideoSourceConfigurationToken");
    // The device has one video source configuration, so any other token is a fault and the token
    // itself need not be stored.
    if (!source || xml::Text(source) != kSourceConfigToken)
        return Fault(fault, "ter:NoConfig", "VideoSourceConfigurationToken names no configuration");
    if (xml::Text(xml::ChildNs(osd, Ns::Schema, "Type")) != "Text")
        return Invalid(fault, "only text OSDs are supported");
    const XMLElement* position = xml::ChildNs(osd, Ns::Schema, "Position");
    const std::string_view pos_type = xml::Text(xml::ChildNs(position, Ns::Schema, "Type"));
    if (!OneOf(pos_type, kPositions))
        return Invalid(fault, "Position/Type expected");
    out->position = std::string(pos_type);
    if (const XMLElement* pos = xml::ChildNs(position, Ns::Schema, "Pos")) {
        // Values go into out as they are read, so after a failure it may be half filled. Both
        // callers parse into a local OSD and drop it when this returns false.
        if (!ReadNumber(pos->Attribute("x"), &out->x) || !ReadNumber(pos->Attribute("y"), &out->y))
            return Invalid(fault, "Pos needs x and y");
        // Coordinates sent with a named corner are kept too, and will be written back; only
        // "Custom" requires them.
        out->has_pos = true;
    } else if (pos_type == "Custom") {
        return Invalid(fault, "a custom position needs Pos");
    }
    const XMLElement* text = xml::ChildNs(osd, Ns::Schema, "TextString");
    const std::string_view text_type = xml::Text(xml::ChildNs(text, Ns::Schema, "Type"));
    if (!text || !OneOf(text_type, kTextTypes))
        return Invalid(fault, "TextString/Type expected");
    // Copied into a string because the view points at text owned by the parsed request, while the
    // OSD outlives it.
    out->text_type = std::string(text_type);
    out->date_format = std::string(xml::Text(xml::ChildNs(text, Ns::Schema, "DateFormat")));
    out->time_format = std::string(xml::Text(xml::ChildNs(text, Ns::Schema, "TimeFormat")));
    const XMLElement* plain = xml::ChildNs(text, Ns::Schema, "PlainText");
    // Only the element's presence is checked, so an empty PlainText is a valid, blank title.
    if (text_type == "Plain" && !plain)
        return Invalid(fault, "a Plain text needs PlainText");
    out->plain_text = std::string(xml::Text(plain));
    return true;
}

// --- analytics -----------------------------------------------------------

// The Type QName resolved: {namespace URI, local name}.
std::pair<std::string, std::string> ResolvedType(const XMLElement* e, std::string_view qname)
{
    // The view need not end in a null character, and the helpers take C strings, hence the copy.
    // "tt:TamperEngine" with tt bound to the schema gives {schema URI, "TamperEngine"}; an unbound
    // prefix gives an empty URI, which Modify then finds to differ from the schema's.
    const std::string text(qname);
    const char* uri = xml::UriOfPrefix(e, xml::PrefixOf(text.c_str()));
    return {uri ? uri : "", std::string(xml::LocalName(text.c_str()))};
}

// Simple items are written first and element items after them, each group in its stored order. A
// request that mixed the two kinds is therefore answered in a different order.
void WriteConfig(xml::Writer& w, Ns ns, const char* local, const OnvifConfigSpec& c)
{
    w.Open(ns, local);
    w.Attribute("Name", c.name);
    w.Attribute("Type", c.type);
    w.Open(Ns::Schema, "Parameters");
    for (const OnvifItemSpec& s : c.simple_items) {
        w.Open(Ns::Schema, "SimpleItem");
        w.Attribute("Name", s.name);
        w.Attribute("Value", s.value);
        w.Close();
    }
    for (const OnvifItemSpec& e : c.element_items) {
        w.Open(Ns::Schema, "ElementItem");
        w.Attribute("Name", e.name);
        // The value is already serialized XML, from Polygon, the cell layout or OuterXml, so it
        // goes in as markup and not as text or an attribute.
        w.Fragment(e.value);
        w.Close();
    }
    w.Close();
    w.Close();
}

// A tt:Config of a Modify request, read strictly: Name, Type, Parameters
// with SimpleItem (Name, Value) and ElementItem (Name, one element).
bool ReadConfig(const XMLElement* e, OnvifConfigSpec* out, std::pair<std::string, std::string>* type,
                SoapFault* fault)
{
    // tinyxml2 returns null for an absent attribute, so the check below tells a missing Name from
    // an empty one, which passes here.
    const char* name = e->Attribute("Name");
    const char* t = e->Attribute("Type");
    const XMLElement* params = xml::ChildNs(e, Ns::Schema, "Parameters");
    if (!name || !t || !params)
        return Invalid(fault, "a configuration needs Name, Type and Parameters");
    out->name = name;
    *type = ResolvedType(e, t);
    // Items are appended in document order and names are not compared, so a repeated name yields
    // two entries.
    for (const XMLElement* c = xml::FirstElement(params); c; c = c->NextSiblingElement()) {
        const char* n = c->Attribute("Name");
        if (xml::Is(c, Ns::Schema, "SimpleItem")) {
            const char* v = c->Attribute("Value");
            if (!n || !v)
                return Invalid(fault, "a SimpleItem needs Name and Value");
            // Decoded only to see that the text is Base64; the bytes are dropped and the request's
            // own text is stored. The test matches any name that contains "activecells", in that
            // case.
            std::vector<uint8_t> bytes;
            if (std::string_view(n).find("activecells") != std::string_view::npos &&
                !platform::Base64Decode(v, &bytes))
                return Invalid(fault, "activecells is not Base64");
            out->simple_items.push_back({n, v});
        } else if (xml::Is(c, Ns::Schema, "ElementItem")) {
            // Exactly one element must be inside: none, or a second one beside it, is refused.
            const XMLElement* item = xml::FirstElement(c);
            if (!n || !item || item->NextSiblingElement())
                return Invalid(fault, "an ElementItem needs Name and one element");
            // Stored as text, so the item does not depend on the request document staying alive.
            out->element_items.push_back({n, xml::OuterXml(item)});
        } else if (!xml::Is(c, Ns::Schema, "Extension")) {
            // An Extension is passed over and not kept, so it will not appear in later answers;
            // any other element fails the whole request.
            return Invalid(fault, "Parameters holds SimpleItem and ElementItem only");
        }
    }
    return true;
}

// ModifyAnalyticsModules and ModifyRules: each configuration replaces the
// device's one of that name and type.
bool Modify(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault, bool rules)
{
    if (!Token(request, Ns::Analytics, "ConfigurationToken", kAnalyticsConfigToken, "ter:NoConfig", fault))
        return false;
    const char* item = rules ? "Rule" : "AnalyticsModule";
    // All configurations are parsed before the lock is taken, so a malformed one is refused
    // without touching or blocking the device's state.
    std::vector<std::pair<OnvifConfigSpec, std::pair<std::string, std::string>>> changes;
    // ChildNs finds the first match only; from there the loop walks all later siblings, so those
    // of other names must be skipped.
    for (const XMLElement* c = xml::ChildNs(request, Ns::Analytics, item); c; c = c->NextSiblingElement()) {
        if (!xml::Is(c, Ns::Analytics, item))
            continue;
        OnvifConfigSpec config;
        std::pair<std::string, std::string> type;
        if (!ReadConfig(c, &config, &type, fault))
            return false;
        changes.emplace_back(std::move(config), std::move(type));
    }
    if (changes.empty())
        return Invalid(fault, std::string(item) + " expected");
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // The changes go into a copy that replaces the device's list only after the last one
        // succeeds. If the first of two rules is fine and the second is unknown, neither is
        // changed. When a request names one configuration twice, the later one wins.
        std::vector<OnvifConfigSpec> list = rules ? d.rules : d.modules;
        for (auto& [config, type] : changes) {
            // The init-capture is needed because C++17 does not let a lambda capture a structured
            // binding directly.
            auto it = std::find_if(list.begin(), list.end(), [&name = config.name](const OnvifConfigSpec& c) { return c.name == name; });
            if (it == list.end())
                return Fault(fault, rules ? "ter:InvalidRule" : "ter:InvalidModule", "no configuration of that name");
            // Its Type cannot change; a QName whose prefix is bound to
            // another namespace names another type.
            const std::string_view stored(it->type);
            // Stored types are taken to be in the schema namespace, so only their local part is
            // compared and the request may use any prefix bound to that namespace. The temporary
            // string lives until the end of this full expression, which is as long as LocalName's
            // result is used.
            const bool same = type.first == brevicam::Uri(Ns::Schema) &&
                              type.second == xml::LocalName(std::string(stored).c_str());
            if (!same)
                return Fault(fault, "ter:ConfigurationConflict", "the Type differs from the configuration's");
            // Keeps the stored spelling: a request that wrote "x:CellMotionEngine" with its own
            // prefix must not change the "tt:" name that later answers send.
            config.type = it->type;
            *it = std::move(config);
        }
        (rules ? d.rules : d.modules) = std::move(list);
    }
    w.Open(Ns::Analytics, rules ? "ModifyRulesResponse" : "ModifyAnalyticsModulesResponse");
    w.Declare(Ns::Analytics);
    w.Close();
    return true;
}

// Copies the chosen list under the lock and writes it afterwards, so a large answer does not hold
// up other requests.
bool List(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault, bool rules)
{
    if (!Token(request, Ns::Analytics, "ConfigurationToken", kAnalyticsConfigToken, "ter:NoConfig", fault))
        return false;
    std::vector<OnvifConfigSpec> list;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        list = rules ? d.rules : d.modules;
    }
    w.Open(Ns::Analytics, rules ? "GetRulesResponse" : "GetAnalyticsModulesResponse");
    w.Declare(Ns::Analytics);
    for (const OnvifConfigSpec& c : list)
        WriteConfig(w, Ns::Analytics, rules ? "Rule" : "AnalyticsModule", c);
    w.Close();
    return true;
}

// Cells all set, as PackBits repeat runs of 0xFF bytes (at most 128 bytes
// a run) and a literal last byte when the count is no multiple of 8, in
// Base64: the device's initial "activecells".
std::string AllCellsActive(int columns, int rows)
{
    // Negative sizes count as zero. For 22 by 18 there are 396 cells: 49 full bytes and 4 cells
    // over, packed as D0 FF 00 F0, in Base64 "0P8A8A==".
    const int cells = std::max(columns, 0) * std::max(rows, 0);
    std::vector<uint8_t> packed;
    // Each pass takes at most 128 bytes: 300 full bytes become runs of 128, 128 and 44.
    for (int full = cells / 8; full > 0;) {
        const int run = std::min(full, 128);
        // A single byte is a literal: header 0 says that one byte follows as it is.
        if (run == 1) {
            packed.push_back(0x00);
        } else {
            // PackBits marks a repeat of n bytes with the signed header 1 - n, here in two's
            // complement: 49 gives -48, or 0xD0, and 128 gives -127, or 0x81.
            packed.push_back(uint8_t(1 - run));
        }
        packed.push_back(0xFF);
        full -= run;
    }
    if (cells % 8) {
        packed.push_back(0x00);
        // Sets the leading bits and leaves the padding clear, first cell in the highest bit. With
        // 4 cells over, 0xFF00 >> 4 is 0x0FF0, whose low byte is 0xF0.
        packed.push_back(uint8_t(0xFF00 >> (cells % 8)));
    }
    // With no cells at all, one literal zero byte is packed so that the item's value is not empty.
    if (packed.empty())
        packed = {0x00, 0x00};
    return platform::Base64Encode(packed.data(), packed.size());
}

// The fragment declares the tt prefix itself, so it is well-formed wherever it is inserted. Points
// are written in the order given, which is the order of the outline.
std::string Polygon(const std::vector<std::pair<int, int>>& points)
{
    std::string s = "<tt:PolygonConfiguration xmlns:tt=\"" + std::string(brevicam::Uri(Ns::Schema)) + "\"><tt:Polygon>";
    for (const auto& [x, y] : points)
        s += "<tt:Point x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"/>";
    return s + "</tt:Polygon></tt:PolygonConfiguration>";
}

// --- privacy masks -------------------------------------------------------

constexpr size_t kMaxMaskText = 127;
// Both limits are inclusive. The fault text in MaskCreate spells them out, so change it along with
// them.
constexpr int kMinMaskPoints = 3, kMaxMaskPoints = 16;

}  // namespace

// One plain title and one clock. Their tokens are in lower case and so cannot clash with the
// "OSD_" tokens that CreateOSD makes, since tokens are compared by case.
std::vector<OnvifOsdSpec> OnvifDefaultOsds()
{
    OnvifOsdSpec title;
    title.token = "osd_title";
    title.text_type = "Plain";
    title.position = "LowerLeft";
    title.plain_text = "Camera 1";
    OnvifOsdSpec time;
    time.token = "osd_time";
    time.text_type = "DateAndTime";
    time.position = "UpperLeft";
    time.date_format = "yyyy-MM-dd";
    time.time_format = "HH:mm:ss";
    return {title, time};
}

// The layout's transformation maps cell indices onto -1 to 1. With 22 columns the scale is 2 / 22,
// so column 0 lies at -1 and the far edge, 22, at 22 * 2 / 22 - 1 = 1. The max calls only keep a
// size of zero from dividing by zero; Columns and Rows are written as given.
std::vector<OnvifConfigSpec> OnvifDefaultModules(int columns, int rows)
{
    const std::string layout = "<tt:CellLayout xmlns:tt=\"" + std::string(brevicam::Uri(Ns::Schema)) +
                               "\" Columns=\"" + std::to_string(columns) + "\" Rows=\"" + std::to_string(rows) +
                               "\"><tt:Transformation><tt:Translate x=\"-1\" y=\"-1\"/><tt:Scale x=\"" +
                               Number(2.0 / std::max(columns, 1)) + "\" y=\"" + Number(2.0 / std::max(rows, 1)) +
                               "\"/></tt:Transformation></tt:CellLayout>";
    return {
        {"motion", "tt:CellMotionEngine", {{"sensitivity", "50"}}, {{"layout", layout}}},
        {"tamper", "tt:TamperEngine", {{"sensitivity", "50"}},
         {{"Field", Polygon({{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}})}}},
    };
}

// Pass the same columns and rows as to OnvifDefaultModules: activecells has one bit per cell and
// makes sense only against that layout. The names equal those of the modules, but Modify searches
// one list at a time, so they do not collide.
std::vector<OnvifConfigSpec> OnvifDefaultRules(int columns, int rows)
{
    return {
        {"motion", "tt:CellMotionDetector",
         {{"MinCount", "5"}, {"AlarmOnDelay", "1000"}, {"AlarmOffDelay", "1000"},
          {"activecells", AllCellsActive(columns, rows)}},
         {}},
        {"tamper", "tt:TamperDetector", {}, {{"Field", Polygon({{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}})}}},
    };
}

// --- imaging -------------------------------------------------------------

bool ImagingGetImagingSettings(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!Token(request, Ns::Imaging, "VideoSourceToken", kSourceToken, "ter:NoSource", fault))
        return false;
    const OnvifImagingSpec s = ImagingState(d);
    w.Open(Ns::Imaging, "GetImagingSettingsResponse");
    w.Open(Ns::Imaging, "ImagingSettings");
    // A setting the device lacks is left out, which lets a client tell it from one whose value is
    // 0.
    for (const Setting& k : kSettings)
        if ((s.*k.member).present)
            w.Element(Ns::Schema, k.element, Number((s.*k.member).value));
    w.Close();
    w.Close();
    return true;
}

bool ImagingGetOptions(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!Token(request, Ns::Imaging, "VideoSourceToken", kSourceToken, "ter:NoSource", fault))
        return false;
    const OnvifImagingSpec s = ImagingState(d);
    w.Open(Ns::Imaging, "GetOptionsResponse");
    w.Open(Ns::Imaging, "ImagingOptions");
    for (const Setting& k : kSettings) {
        const OnvifImagingValue& v = s.*k.member;
        // A setting without a range has nothing to offer here, though GetImagingSettings still
        // reports its value.
        if (!v.present || !v.has_range)
            continue;
        w.Open(Ns::Schema, k.element);
        w.Element(Ns::Schema, "Min", Number(v.min));
        w.Element(Ns::Schema, "Max", Number(v.max));
        w.Close();
    }
    w.Close();
    w.Close();
    return true;
}

// Applies all the given settings or none. Elements that are not sent keep their values.
bool ImagingSetImagingSettings(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!Token(request, Ns::Imaging, "VideoSourceToken", kSourceToken, "ter:NoSource", fault))
        return false;
    const XMLElement* settings = xml::ChildNs(request, Ns::Imaging, "ImagingSettings");
    if (!settings)
        return Invalid(fault, "ImagingSettings expected");
    // Stays false when ForcePersistence is not sent; present but unreadable, it is a fault.
    bool force = false;
    if (const XMLElement* f = xml::ChildNs(request, Ns::Imaging, "ForcePersistence"))
        if (!xml::ToBool(xml::Text(f), &force))
            return Invalid(fault, "ForcePersistence is a boolean");
    // Held to the end of the function, so no other change can come between reading the current
    // settings and storing the new ones.
    std::lock_guard<std::mutex> lock(d.mu);
    // Work goes into a copy: if Brightness is accepted and Contrast is then out of range, the
    // early return leaves the device as it was.
    OnvifImagingSpec next = d.imaging;
    for (const Setting& k : kSettings) {
        const XMLElement* e = xml::ChildNs(settings, Ns::Schema, k.element);
        OnvifImagingValue& v = next.*k.member;
        if (!e || !v.present)
            continue;  // a setting the device lacks is left alone
        double value = 0;
        if (!xml::ToFloat(xml::Text(e), -kFloatMax, kFloatMax, &value))
            return Invalid(fault, std::string(k.element) + " is not a number");
        // The limits themselves are allowed: with a range of 0 to 100, both 0 and 100 pass and
        // 100.5 is refused. Without a range any finite float is taken.
        if (v.has_range && (value < v.min || value > v.max))
            return Fault(fault, "ter:SettingsInvalid", std::string(k.element) + " is outside its range");
        v.value = value;
    }
    // Records the flag of the latest successful request, so one that omits it sets this back to
    // false.
    next.force_persistence = force;
    d.imaging = next;
    w.Open(Ns::Imaging, "SetImagingSettingsResponse");
    w.Close();
    return true;
}

// --- OSD -----------------------------------------------------------------

bool OsdGetOSDOptions(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const Ns ns = ServiceOf(request);
    if (!Token(request, ns, "ConfigurationToken", kSourceConfigToken, "ter:NoConfig", fault))
        return false;
    const OnvifOptions& o = d.opt;
    w.Open(ns, "GetOSDOptionsResponse");
    w.Open(ns, "OSDOptions");
    w.Open(Ns::Schema, "MaximumNumberOfOSDs");
    w.Attribute("Total", std::to_string(o.max_osds));
    // One place of the total is set aside for the date and time OSD: a total of 4 gives 3 plain
    // texts. The max keeps a total of 0 from being written as -1.
    w.Attribute("PlainText", std::to_string(std::max(o.max_osds - 1, 0)));
    w.Attribute("DateAndTime", "1");
    w.Close();
    w.Element(Ns::Schema, "Type", "Text");
    for (const char* p : kPositions)
        w.Element(Ns::Schema, "PositionOption", p);
    w.Open(Ns::Schema, "TextOption");
    for (const char* t : kTextTypes)
        w.Element(Ns::Schema, "Type", t);
    for (const std::string& f : o.osd_date_formats)
        w.Element(Ns::Schema, "DateFormat", f);
    for (const std::string& f : o.osd_time_formats)
        w.Element(Ns::Schema, "TimeFormat", f);
    w.Close();
    w.Close();
    w.Close();
    return true;
}

bool OsdGetOSDs(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const Ns ns = ServiceOf(request);
    // The token is optional here: without it all OSDs are listed, and only a wrong one is a fault.
    if (const XMLElement* t = xml::ChildNs(request, ns, "ConfigurationToken"))
        if (xml::Text(t) != kSourceConfigToken)
            return Fault(fault, "ter:NoConfig", "ConfigurationToken names no configuration");
    std::vector<OnvifOsdSpec> osds;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        osds = d.osds;
    }
    w.Open(ns, "GetOSDsResponse");
    for (const OnvifOsdSpec& o : osds)
        WriteOsd(w, ns, "OSDs", o);
    w.Close();
    return true;
}

// Replaces the whole OSD, not single fields: a format or Pos missing from the request is gone
// afterwards.
bool OsdSetOSD(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const Ns ns = ServiceOf(request);
    OnvifOsdSpec osd;
    if (!ReadOsd(xml::ChildNs(request, ns, "OSD"), &osd, fault))
        return false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // Search and replacement share one lock, so the iterator cannot be invalidated by a create
        // or delete in between.
        auto it = std::find_if(d.osds.begin(), d.osds.end(), [&](const OnvifOsdSpec& o) { return o.token == osd.token; });
        if (it == d.osds.end())
            return Fault(fault, "ter:NoConfig", "no OSD has that token");
        *it = osd;
    }
    w.Open(ns, "SetOSDResponse");
    w.Close();
    return true;
}

// Parses before locking, then checks the limit, picks the token and adds the OSD under a single
// lock, so two requests at once can neither exceed the limit nor get the same token.
bool OsdCreateOSD(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const Ns ns = ServiceOf(request);
    OnvifOsdSpec osd;
    if (!ReadOsd(xml::ChildNs(request, ns, "OSD"), &osd, fault))
        return false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (int(d.osds.size()) >= d.opt.max_osds)
            return Fault(fault, "ter:MaxOSDs", "the device holds no more OSDs", true);
        // Reads d.osds and so must be called with the lock held. The loop below moves the counter
        // on until a token is free: with next_osd at 1 and "OSD_1" taken by a caller's own token,
        // the result is "OSD_2".
        auto taken = [&](const std::string& t) {
            return std::any_of(d.osds.begin(), d.osds.end(), [&](const OnvifOsdSpec& o) { return o.token == t; });
        };
        // A token of the caller's own is kept when it is free.
        while (osd.token.empty() || taken(osd.token))
            osd.token = "OSD_" + std::to_string(d.next_osd++);
        d.osds.push_back(osd);
    }
    w.Open(ns, "CreateOSDResponse");
    // The token may differ from the one requested, so the caller has to use this one in later
    // calls.
    w.Element(ns, "OSDToken", osd.token);
    w.Close();
    return true;
}

bool OsdDeleteOSD(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const Ns ns = ServiceOf(request);
    const XMLElement* t = xml::ChildNs(request, ns, "OSDToken");
    if (!t)
        return Invalid(fault, "OSDToken expected");
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // Any OSD may be removed, the default ones included; the order of the rest is kept.
        auto it = std::find_if(d.osds.begin(), d.osds.end(), [&](const OnvifOsdSpec& o) { return o.token == xml::Text(t); });
        if (it == d.osds.end())
            return Fault(fault, "ter:NoConfig", "no OSD has that token");
        d.osds.erase(it);
    }
    w.Open(ns, "DeleteOSDResponse");
    w.Close();
    return true;
}

// --- analytics -----------------------------------------------------------

bool AnalyticsGetModules(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    // The last argument picks the list and the element names: false for modules, true for rules.
    // The same holds for Modify.
    return List(d, request, w, fault, false);
}

bool AnalyticsGetRules(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    return List(d, request, w, fault, true);
}

bool AnalyticsModifyModules(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    return Modify(d, request, w, fault, false);
}

bool AnalyticsModifyRules(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    return Modify(d, request, w, fault, true);
}

// Writes modules and rules as one configuration, under an element name and namespace chosen by the
// caller.
void WriteAnalyticsConfiguration(OnvifDevice::Impl& d, xml::Writer& w, Ns ns, const char* local)
{
    std::vector<OnvifConfigSpec> modules, rules;
    {
        // Both lists are copied under one lock, so they belong to the same moment.
        std::lock_guard<std::mutex> lock(d.mu);
        modules = d.modules;
        rules = d.rules;
    }
    w.Open(ns, local);
    w.Attribute("token", kAnalyticsConfigToken);
    w.Element(Ns::Schema, "Name", "VideoAnalyticsConfig");
    // Counts all profiles of the device, as each is taken to use this one configuration.
    w.IntElement(Ns::Schema, "UseCount", int64_t(d.opt.profiles.size()));
    w.Open(Ns::Schema, "AnalyticsEngineConfiguration");
    // Within the configuration the items are in the schema namespace, unlike in List, where they
    // are in the analytics service's.
    for (const OnvifConfigSpec& c : modules)
        WriteConfig(w, Ns::Schema, "AnalyticsModule", c);
    w.Close();
    w.Open(Ns::Schema, "RuleEngineConfiguration");
    for (const OnvifConfigSpec& c : rules)
        WriteConfig(w, Ns::Schema, "Rule", c);
    w.Close();
    w.Close();
}

// --- privacy masks -------------------------------------------------------

bool MaskGet(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!Token(request, Ns::MakerExt, "VideoSourceToken", kSourceToken, "ter:NoSource", fault))
        return false;
    // Copied under the lock and written after it is released, as in the other listings.
    std::vector<OnvifMaskSpec> masks;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        masks = d.masks;
    }
    w.Open(Ns::MakerExt, "GetPrivacyMaskResponse");
    w.Declare(Ns::MakerExt);
    for (const OnvifMaskSpec& m : masks) {
        w.Open(Ns::MakerExt, "Mask");
        w.Attribute("token", m.token);
        w.Element(Ns::MakerExt, "Name", m.name);
        for (const auto& [x, y] : m.points) {
            w.Open(Ns::MakerExt, "Point");
            w.Attribute("x", Number(x));
            w.Attribute("y", Number(y));
            w.Close();
        }
        w.Close();
    }
    w.Close();
    return true;
}

// The device assigns the token; unlike CreateOSD, this request offers none of its own. The points
// and name are checked before the lock is taken.
bool MaskCreate(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    if (!Token(request, Ns::MakerExt, "VideoSourceToken", kSourceToken, "ter:NoSource", fault))
        return false;
    OnvifMaskSpec mask;
    if (const XMLElement* name = xml::ChildNs(request, Ns::MakerExt, "Name")) {
        mask.name = std::string(xml::Text(name));
        // The limit counts bytes, not characters: 64 letters of two UTF-8 bytes each make 128 and
        // are refused.
        if (mask.name.size() > kMaxMaskText)
            return Invalid(fault, "Name is longer than 127 bytes");
    }
    // Other elements among the points are skipped, and the points keep their document order, which
    // gives the mask its outline.
    for (const XMLElement* p = xml::ChildNs(request, Ns::MakerExt, "Point"); p; p = p->NextSiblingElement()) {
        if (!xml::Is(p, Ns::MakerExt, "Point"))
            continue;
        double x = 0, y = 0;
        if (!ReadNumber(p->Attribute("x"), &x) || !ReadNumber(p->Attribute("y"), &y))
            return Invalid(fault, "a Point needs x and y");
        mask.points.emplace_back(x, y);
    }
    // The count is checked once all points are read, so a bad coordinate is reported before a
    // wrong number of points.
    if (int(mask.points.size()) < kMinMaskPoints || int(mask.points.size()) > kMaxMaskPoints)
        return Invalid(fault, "a mask has 3 to 16 points");
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (int(d.masks.size()) >= d.opt.max_masks)
            return Fault(fault, "ter:MaxMasks", "the device holds no more masks", true);
        // Taken only after the limit check, so a refused request uses up no number. Deleting a
        // mask does not give its number back, so a token is not handed out again for another mask.
        const int n = d.next_mask++;
        mask.token = d.opt.mask_token_prefix + std::to_string(n);
        // An absent or empty name gets the mask's number: the mask numbered 3 is called "Mask 3"
        // and its token ends in 3.
        if (mask.name.empty())
            mask.name = "Mask " + std::to_string(n);
        d.masks.push_back(mask);
    }
    w.Open(Ns::MakerExt, "CreatePrivacyMaskResponse");
    w.Declare(Ns::MakerExt);
    w.Element(Ns::MakerExt, "MaskToken", mask.token);
    w.Close();
    return true;
}

// Needs only the mask's token; no video source is asked for, unlike in the other two mask
// requests.
bool MaskDelete(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const XMLElement* t = xml::ChildNs(request, Ns::MakerExt, "MaskToken");
    if (!t)
        return Invalid(fault, "MaskToken expected");
    {
        std::lock_guard<std::mutex> lock(d.mu);
        auto it = std::find_if(d.masks.begin(), d.masks.end(), [&](const OnvifMaskSpec& m) { return m.token == xml::Text(t); });
        if (it == d.masks.end())
            return Fault(fault, "ter:NoMask", "no mask has that token");
        d.masks.erase(it);
    }
    w.Open(Ns::MakerExt, "DeletePrivacyMaskResponse");
    w.Declare(Ns::MakerExt);
    w.Close();
    return true;
}

// --- the device's state, for tests -----------------------------------------

OnvifImagingSpec OnvifDevice::Imaging() const
{
    // The return value is copied before the guard releases the mutex, so the test gets a snapshot
    // that later requests do not alter. The accessors below work the same way.
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->imaging;
}

std::vector<OnvifOsdSpec> OnvifDevice::Osds() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->osds;
}

std::vector<OnvifConfigSpec> OnvifDevice::AnalyticsModules() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->modules;
}

// Rules come back in stored order with their type names as stored, since a modification keeps
// both.
std::vector<OnvifConfigSpec> OnvifDevice::Rules() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->rules;
}

// Holds the names and tokens as assigned, including the names made up for masks that were sent
// without one.
std::vector<OnvifMaskSpec> OnvifDevice::Masks() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->masks;
}

}  // namespace devsim
