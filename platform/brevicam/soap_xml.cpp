/*
 * Puts namespace handling and strict value checks around tinyxml2, for reading and for writing. On
 * the way in, Parse screens the raw bytes before the parser runs; the lookups then walk the tree
 * by local name, or by namespace URI where Is is used, and the converters turn text into checked
 * values. Lookups accept a null element and pass null on, so they can be chained and tested once
 * at the end. Returned views and pointers lead into the document and last no longer than it does.
 * On the way out, Writer checks each text with XmlSafe and keeps a failure until the caller asks
 * ok().
 */
#include "soap_xml.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace brevicam::xml {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Markup that starts with "<!" and is neither a comment nor a CDATA
// section: a document type declaration, an entity or other declaration.
bool HasDeclarations(std::string_view body)
{
    // Comments and CDATA sections are skipped whole, so a "<!DOCTYPE" quoted inside one does not
    // count, while one that follows it is still found.
    size_t at = 0;
    while ((at = body.find("<!", at)) != std::string_view::npos) {
        const std::string_view rest = body.substr(at);
        if (rest.starts_with("<!--")) {
            const size_t end = body.find("-->", at + 4);
            if (end == std::string_view::npos)
                return false;  // unterminated: the parser refuses it
            at = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            const size_t end = body.find("]]>", at + 9);
            if (end == std::string_view::npos)
                return false;
            at = end + 3;
        } else {
            return true;
        }
    }
    return false;
}

}  // namespace

ParseResult Parse(tinyxml2::XMLDocument& doc, std::string_view body)
{
    // The order matters: the size limit bounds the scan, and the scan comes before the parser, so
    // a document with declarations never reaches tinyxml2.
    if (body.size() > kMaxDocument)
        return ParseResult::TooLarge;
    if (HasDeclarations(body))
        return ParseResult::Doctype;
    // A document can parse without having an element, for example a lone comment; callers may rely
    // on a root after Ok.
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement())
        return ParseResult::Malformed;
    return ParseResult::Ok;
}

std::string_view LocalName(const char* qualified)
{
    if (!qualified)
        return {};
    const char* colon = std::strrchr(qualified, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(qualified);
}

std::string_view PrefixOf(const char* qualified)
{
    if (!qualified)
        return {};
    const char* colon = std::strchr(qualified, ':');
    return colon ? std::string_view(qualified, size_t(colon - qualified)) : std::string_view();
}

const char* NamespaceOf(const tinyxml2::XMLElement* e)
{
    return e ? UriOfPrefix(e, PrefixOf(e->Name())) : nullptr;
}

const char* UriOfPrefix(const tinyxml2::XMLElement* e, std::string_view prefix)
{
    const std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // Climbs from e outwards, so the nearest declaration wins, as XML scoping demands. The
    // document node is no element and ends the climb.
    for (const tinyxml2::XMLNode* n = e; n; n = n->Parent()) {
        const tinyxml2::XMLElement* el = n->ToElement();
        if (!el)
            break;
        if (const char* uri = el->Attribute(attr.c_str()))
            return uri;
    }
    return nullptr;
}

bool Is(const tinyxml2::XMLElement* e, Ns ns, std::string_view local)
{
    if (!e || LocalName(e->Name()) != local)
        return false;
    const char* uri = NamespaceOf(e);
    // An undeclared prefix gives a null URI and never matches, even when the local name does.
    return uri && std::strcmp(uri, Uri(ns)) == 0;
}

const tinyxml2::XMLElement* Child(const tinyxml2::XMLElement* e, std::string_view local)
{
    for (const tinyxml2::XMLElement* c = e ? e->FirstChildElement() : nullptr; c; c = c->NextSiblingElement())
        if (LocalName(c->Name()) == local)
            return c;
    return nullptr;
}

const tinyxml2::XMLElement* Next(const tinyxml2::XMLElement* e, std::string_view local)
{
    for (const tinyxml2::XMLElement* c = e ? e->NextSiblingElement() : nullptr; c; c = c->NextSiblingElement())
        if (LocalName(c->Name()) == local)
            return c;
    return nullptr;
}

const tinyxml2::XMLElement* ChildNs(const tinyxml2::XMLElement* e, Ns ns, std::string_view local)
{
    for (const tinyxml2::XMLElement* c = e ? e->FirstChildElement() : nullptr; c; c = c->NextSiblingElement())
        if (Is(c, ns, local))
            return c;
    return nullptr;
}

const tinyxml2::XMLElement* FirstElement(const tinyxml2::XMLElement* e)
{
    return e ? e->FirstChildElement() : nullptr;
}

const char* Attribute(const tinyxml2::XMLElement* e, std::string_view local)
{
    for (const tinyxml2::XMLAttribute* a = e ? e->FirstAttribute() : nullptr; a; a = a->Next()) {
        // Namespace declarations are attributes to tinyxml2; without this skip, xmlns:token would
        // answer a search for "token".
        if (PrefixOf(a->Name()) == "xmlns" || std::strcmp(a->Name(), "xmlns") == 0)
            continue;
        if (LocalName(a->Name()) == local)
            return a->Value();
    }
    return nullptr;
}

std::string_view Text(const tinyxml2::XMLElement* e)
{
    // GetText gives null when the element starts with a child element, which reads here as no
    // text.
    const char* t = e ? e->GetText() : nullptr;
    return t ? Trim(t) : std::string_view();
}

const tinyxml2::XMLElement* Path(const tinyxml2::XMLElement* e, std::initializer_list<std::string_view> locals)
{
    // Child returns null for a null parent, so a missing step carries through to the result. An
    // empty list returns e itself.
    for (std::string_view l : locals)
        e = Child(e, l);
    return e;
}

bool ToInt(std::string_view text, int64_t min, int64_t max, int64_t* out)
{
    text = Trim(text);
    // from_chars refuses a leading plus sign, which the schema number types allow.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check refuses trailing characters such as "12abc", and ec reports a number too big
    // for 64 bits. *out is written only on success.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool ToFloat(std::string_view text, double min, double max, double* out)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double v = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // from_chars also reads "inf" and "nan", and a NaN would pass both range comparisons, hence
    // the isfinite test.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < min ||
        v > max)
        return false;
    *out = v;
    return true;
}

bool ToBool(std::string_view text, bool* out)
{
    text = Trim(text);
    if (text == "true" || text == "1")
        *out = true;
    else if (text == "false" || text == "0")
        *out = false;
    else
        return false;
    return true;
}

// Decodes each UTF-8 sequence to its code point and tests that. NUL is among the characters
// refused, so the writer can hand texts on as C strings without cutting them.
bool XmlSafe(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Smallest code point for each sequence length, indexed by len. C0 80 decodes to 0, below
        // 0x80, and is refused.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len])
            return false;  // overlong form
        // The gaps leave out the surrogates D800 to DFFF, and FFFE and FFFF.
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed)
            return false;
        i += len;
    }
    return true;
}

namespace {

// Prefixes the names of e and its descendants use ("" for unprefixed
// elements); xml and xmlns need no declaration.
void UsedPrefixes(const tinyxml2::XMLElement* e, std::set<std::string>* out)
{
    out->insert(std::string(PrefixOf(e->Name())));
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        // An attribute without a prefix is in no namespace, so it does not call for the default
        // one.
        const std::string_view p = PrefixOf(a->Name());
        if (!p.empty() && p != "xml" && p != "xmlns")
            out->insert(std::string(p));
    }
    for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        UsedPrefixes(c, out);
}

}  // namespace

std::string OuterXml(const tinyxml2::XMLElement* e)
{
    if (!e)
        return {};
    tinyxml2::XMLDocument doc;
    // The clone has lost its ancestors, so prefixes are looked up from e in the source tree and
    // declared on the copy; the source stays unchanged.
    tinyxml2::XMLElement* copy = e->DeepClone(&doc)->ToElement();
    doc.InsertEndChild(copy);
    std::set<std::string> prefixes;
    UsedPrefixes(e, &prefixes);
    for (const std::string& p : prefixes) {
        const std::string attr = p.empty() ? std::string("xmlns") : "xmlns:" + p;
        // A declaration the element carries itself is nearer than an inherited one and must stay.
        if (copy->Attribute(attr.c_str()))
            continue;
        if (const char* uri = UriOfPrefix(e, p))
            copy->SetAttribute(attr.c_str(), uri);
    }
    tinyxml2::XMLPrinter printer(nullptr, true);
    copy->Accept(&printer);
    // CStrSize counts the closing NUL, hence the minus one. The text is copied out because the
    // buffer goes with the printer.
    return printer.CStrSize() > 0 ? std::string(printer.CStr(), size_t(printer.CStrSize() - 1)) : std::string();
}

Writer::Writer() : printer_(nullptr, true) {}

void Writer::Fragment(std::string_view xml_text)
{
    // The text is parsed and printed anew, not pasted in, so it cannot leave this writer's
    // elements unbalanced.
    tinyxml2::XMLDocument doc;
    // One element and nothing else: no declaration, no second element, no
    // text beside it.
    if (!XmlSafe(xml_text) || Parse(doc, xml_text) != ParseResult::Ok || doc.FirstChild() != doc.RootElement() ||
        doc.LastChild() != doc.RootElement()) {
        ok_ = false;
        return;
    }
    // The printer holds pointers to these names only while their elements are open; all are closed
    // before doc is destroyed.
    doc.RootElement()->Accept(&printer_);
}

void Writer::Declaration() { printer_.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""); }

void Writer::Open(Ns ns, const char* local)
{
    names_.push_back(std::string(Prefix(ns)) + ":" + local);
    printer_.OpenElement(names_.back().c_str(), true);
}

void Writer::OpenRaw(const char* qualified)
{
    names_.push_back(qualified);
    printer_.OpenElement(names_.back().c_str(), true);
}

// Call it after Open and before any text or child: the printer can add attributes only while the
// start tag is unfinished.
void Writer::Attribute(const char* name, std::string_view value)
{
    if (!XmlSafe(value)) {
        ok_ = false;
        return;
    }
    printer_.PushAttribute(name, std::string(value).c_str());
}

void Writer::Declare(Ns ns) { Attribute(("xmlns:" + std::string(Prefix(ns))).c_str(), Uri(ns)); }

void Writer::Text(std::string_view text)
{
    // A refused text is left out and writing goes on. ok_ is never set back to true, so one check
    // after the last call is enough.
    if (!XmlSafe(text)) {
        ok_ = false;
        return;
    }
    printer_.PushText(std::string(text).c_str());
}

void Writer::Close()
{
    // A Close without an Open is caught here, before the printer would pop its own empty stack.
    if (names_.empty()) {
        ok_ = false;
        return;
    }
    // The printer reads the stored name for the end tag, so the name is dropped only afterwards.
    printer_.CloseElement(true);
    names_.pop_back();
}

void Writer::Element(Ns ns, const char* local, std::string_view text)
{
    Open(ns, local);
    Text(text);
    Close();
}

void Writer::IntElement(Ns ns, const char* local, int64_t value) { Element(ns, local, std::to_string(value)); }

void Writer::BoolElement(Ns ns, const char* local, bool value) { Element(ns, local, value ? "true" : "false"); }

std::string Writer::str() const
{
    const int size = printer_.CStrSize();
    return size > 0 ? std::string(printer_.CStr(), size_t(size - 1)) : std::string();
}

// --- PTZ service
std::string FloatText(float v)
{
    // The float overload matters: 0.1f gives "0.1", where widening to double first would give
    // 0.10000000149011612. to_chars writes infinities and NaN without an error, so isfinite turns
    // them into "0".
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc() && std::isfinite(v) ? std::string(text, end) : std::string("0");
}
// --- end of the PTZ service

}  // namespace brevicam::xml
