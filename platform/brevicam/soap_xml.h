// XML helpers of the SOAP half, over tinyxml2 (which knows nothing of
// namespaces): reading a document safely, finding elements by local name
// whatever their prefix (devices differ in prefixes), resolving a prefix
// to its namespace URI for the strict side, and a writer that escapes
// every text. Shared by the client's reply readers and the device
// simulator.
#pragma once

#include "onvif_namespaces.h"

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brevicam::xml {

// Largest document either side reads.
inline constexpr size_t kMaxDocument = 4u << 20;

enum class ParseResult { Ok, TooLarge, Doctype, Malformed };
// Parses body into doc. A document larger than kMaxDocument, one that
// carries a document type declaration (or any other "<!" markup but
// comments and CDATA, which could bring entity definitions), or one that
// is not well-formed is refused.
ParseResult Parse(tinyxml2::XMLDocument& doc, std::string_view body);

// "tds:GetProfiles" -> "GetProfiles"; a name without prefix as it is.
std::string_view LocalName(const char* qualified);
// The prefix of a qualified name, "" when it has none.
std::string_view PrefixOf(const char* qualified);
// The namespace URI bound to the element's prefix (or the default
// namespace) by the element or its ancestors; null when undeclared.
const char* NamespaceOf(const tinyxml2::XMLElement* e);
// The namespace URI bound to prefix ("" the default namespace) in scope
// at e; null when undeclared.
const char* UriOfPrefix(const tinyxml2::XMLElement* e, std::string_view prefix);
// True when e is {uri}local.
bool Is(const tinyxml2::XMLElement* e, Ns ns, std::string_view local);

// The first child element of e whose local name is local (any prefix).
const tinyxml2::XMLElement* Child(const tinyxml2::XMLElement* e, std::string_view local);
// The next sibling element of e with the same local name as local.
const tinyxml2::XMLElement* Next(const tinyxml2::XMLElement* e, std::string_view local);
// The first child element that is {uri}local (strict form).
const tinyxml2::XMLElement* ChildNs(const tinyxml2::XMLElement* e, Ns ns, std::string_view local);
// First element child, whatever its name.
const tinyxml2::XMLElement* FirstElement(const tinyxml2::XMLElement* e);
// The value of the attribute whose local name is local, or null.
const char* Attribute(const tinyxml2::XMLElement* e, std::string_view local);
// The element's text with surrounding white space removed; "" when it has none.
std::string_view Text(const tinyxml2::XMLElement* e);
// Follows child elements by local names: Path(e, {"A", "B"}) is the first
// B under the first A under e; null when one is missing.
const tinyxml2::XMLElement* Path(const tinyxml2::XMLElement* e, std::initializer_list<std::string_view> locals);

// Number and flag values of xs:int, xs:float and xs:boolean, checked:
// false for an empty, malformed or out-of-range text.
bool ToInt(std::string_view text, int64_t min, int64_t max, int64_t* out);
bool ToFloat(std::string_view text, double min, double max, double* out);
bool ToBool(std::string_view text, bool* out);

// True when text is UTF-8 made only of characters XML 1.0 allows; texts
// that fail are never written into a document.
bool XmlSafe(std::string_view text);

// The element e and its content as XML text on its own: every prefix its
// names use that is declared above it (the answer's envelope) is declared
// on it, so the text parses alone and can go into another document.
std::string OuterXml(const tinyxml2::XMLElement* e);

// Writes a compact document: elements named by namespace and local name,
// texts and attributes escaped. A text that is not XmlSafe marks the
// writer failed (ok() false) instead of producing a broken document.
class Writer {
public:
    Writer();
    void Declaration();
    void Open(Ns ns, const char* local);
    // An element named exactly qualified (for the few the table lacks).
    void OpenRaw(const char* qualified);
    void Attribute(const char* name, std::string_view value);
    // Declares prefix -> uri of ns on the open element.
    void Declare(Ns ns);
    void Text(std::string_view text);
    void Close();
    // <p:local>text</p:local>
    void Element(Ns ns, const char* local, std::string_view text);
    void IntElement(Ns ns, const char* local, int64_t value);
    void BoolElement(Ns ns, const char* local, bool value);
    // One element given as XML text (an element item's content), written
    // again through this writer. Text that is not one well-formed element
    // marks the writer failed.
    void Fragment(std::string_view xml_text);
    bool ok() const { return ok_; }
    std::string str() const;

private:
    tinyxml2::XMLPrinter printer_;
    // Names of the open elements: the printer keeps pointers to them until
    // their close, and a deque does not move its elements.
    std::deque<std::string> names_;
    bool ok_ = true;
};

// --- PTZ service
// The text of an xs:float: the shortest one that reads back as v.
std::string FloatText(float v);
// --- end of the PTZ service

}  // namespace brevicam::xml
