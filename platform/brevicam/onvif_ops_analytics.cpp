// Analytics service operations: the analytics modules and rules of an
// analytics configuration, read and written back as lists of tt:Config
// (Name, Type, Parameters with SimpleItem and ElementItem).
#include "onvif_ops.h"

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Text;

namespace {

// Texts of one configuration beyond this are refused with the answer:
// names and simple values are short; element items hold a cell layout or
// a polygon.
constexpr size_t kMaxName = 256;
constexpr size_t kMaxValue = 64u << 10;

// The Type QName with the table's prefix when its namespace is one of the
// table's; otherwise as written, with the namespace its prefix is bound to.
void ReadType(const XMLElement* config, OnvifAnalyticsConfig* out)
{
    const char* type = Attribute(config, "Type");
    if (!type)
        return;
    const std::string_view qname(type);
    const std::string_view prefix = xml::PrefixOf(type);
    const std::string_view local = xml::LocalName(type);
    const char* uri = xml::UriOfPrefix(config, prefix);
    Ns ns;
    if (uri && NsOfUri(uri, &ns)) {
        out->type = std::string(Prefix(ns)) + ":" + std::string(local);
    } else if (uri && !prefix.empty()) {
        // A prefix of the table bound to another namespace would rebind
        // the table's prefix for the whole configuration when written.
        bool clash = false;
        for (const NamespaceEntry& e : kNamespaces)
            clash = clash || prefix == e.prefix;
        out->type = clash ? "dev:" + std::string(local) : std::string(qname);
        out->type_namespace = uri;
    } else {
        out->type = std::string(qname);
    }
}

bool Fits(std::string_view text, size_t max) { return text.size() <= max; }

}  // namespace

bool ReadAnalyticsConfig(const XMLElement* config, OnvifAnalyticsConfig* out)
{
    const char* name = Attribute(config, "Name");
    if (!name || !Fits(name, kMaxName))
        return false;
    out->name = name;
    ReadType(config, out);
    const XMLElement* params = Child(config, "Parameters");
    for (const XMLElement* s = Child(params, "SimpleItem"); s; s = Next(s, "SimpleItem")) {
        const char* n = Attribute(s, "Name");
        const char* v = Attribute(s, "Value");
        if (!n || !v || !Fits(n, kMaxName) || !Fits(v, kMaxValue) || out->simple_items.size() == kMaxListEntries)
            return false;
        out->simple_items.push_back({n, v});
    }
    for (const XMLElement* e = Child(params, "ElementItem"); e; e = Next(e, "ElementItem")) {
        const char* n = Attribute(e, "Name");
        if (!n || !Fits(n, kMaxName) || out->element_items.size() == kMaxListEntries)
            return false;
        // The item's one element, as text that parses on its own; an item
        // without an element keeps an empty text.
        std::string text = xml::OuterXml(xml::FirstElement(e));
        if (!Fits(text, kMaxValue))
            return false;
        out->element_items.push_back({n, std::move(text)});
    }
    return true;
}

void WriteAnalyticsConfig(xml::Writer& w, Ns ns, const char* local, const OnvifAnalyticsConfig& c)
{
    w.Open(ns, local);
    w.Attribute("Name", c.name);
    if (!c.type.empty())
        w.Attribute("Type", c.type);
    if (!c.type_namespace.empty()) {
        const std::string_view prefix = xml::PrefixOf(c.type.c_str());
        w.Attribute(("xmlns:" + std::string(prefix)).c_str(), c.type_namespace);
    }
    w.Open(Ns::Schema, "Parameters");
    for (const OnvifSimpleItem& s : c.simple_items) {
        w.Open(Ns::Schema, "SimpleItem");
        w.Attribute("Name", s.name);
        w.Attribute("Value", s.value);
        w.Close();
    }
    for (const OnvifElementItem& e : c.element_items) {
        w.Open(Ns::Schema, "ElementItem");
        w.Attribute("Name", e.name);
        if (!e.xml.empty())
            w.Fragment(e.xml);
        w.Close();
    }
    w.Close();
    w.Close();
}

namespace {

template <class Op>
bool ReadConfigs(const XMLElement* response, std::vector<OnvifAnalyticsConfig>* out)
{
    for (const XMLElement* c = Child(response, Op::kItem); c; c = Next(c, Op::kItem)) {
        if (out->size() == kMaxListEntries)
            return false;
        OnvifAnalyticsConfig config;
        if (!ReadAnalyticsConfig(c, &config))
            return false;
        out->push_back(std::move(config));
    }
    return true;
}

template <class Op>
void WriteModify(xml::Writer& w, const OnvifModifyAnalyticsRequest& r)
{
    w.Element(Op::kService, "ConfigurationToken", FieldText(r.configuration_token));
    for (const OnvifAnalyticsConfig& c : r.configs)
        WriteAnalyticsConfig(w, Op::kService, Op::kItem, c);
}

}  // namespace

void GetAnalyticsModules::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "ConfigurationToken", FieldText(r.configuration_token));
}

bool GetAnalyticsModules::Read(const XMLElement* response, Answer* out)
{
    return ReadConfigs<GetAnalyticsModules>(response, out);
}

void GetRules::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "ConfigurationToken", FieldText(r.configuration_token));
}

bool GetRules::Read(const XMLElement* response, Answer* out) { return ReadConfigs<GetRules>(response, out); }

void ModifyAnalyticsModules::Write(xml::Writer& w, const Request& r) { WriteModify<ModifyAnalyticsModules>(w, r); }

void ModifyRules::Write(xml::Writer& w, const Request& r) { WriteModify<ModifyRules>(w, r); }

}  // namespace brevicam::ops

using namespace brevicam;

int onvif_GetAnalyticsModules(OnvifRequestDescriptor* d, const OnvifAnalyticsRequest* request,
                              std::vector<OnvifAnalyticsConfig>* out)
{
    return request ? Call<ops::GetAnalyticsModules>(d, *request, out) : 0;
}

int onvif_GetRules(OnvifRequestDescriptor* d, const OnvifAnalyticsRequest* request,
                   std::vector<OnvifAnalyticsConfig>* out)
{
    return request ? Call<ops::GetRules>(d, *request, out) : 0;
}

// The schema asks for at least one configuration: an empty list is not sent.
int onvif_ModifyAnalyticsModules(OnvifRequestDescriptor* d, const OnvifModifyAnalyticsRequest* request)
{
    ops::Empty none;
    return request && !request->configs.empty() ? Call<ops::ModifyAnalyticsModules>(d, *request, &none) : 0;
}

int onvif_ModifyRules(OnvifRequestDescriptor* d, const OnvifModifyAnalyticsRequest* request)
{
    ops::Empty none;
    return request && !request->configs.empty() ? Call<ops::ModifyRules>(d, *request, &none) : 0;
}
