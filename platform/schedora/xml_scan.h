// A bound on the work of reading one XML document, checked by one pass over
// its bytes before tinyxml2 parses it. tinyxml2 limits only the depth
// (100): it keeps every element and attribute, and it looks for a duplicate
// name before it adds an attribute, so that an element with n attributes
// costs n^2 / 2 name compares (100,000 attributes in a 1 MiB body took
// about 33 s). Every count here is linear in the body.
//
// The scan follows tinyxml2's reading of markup (comments, CDATA sections,
// declarations and other "<!" or "<?" markup, end tags, start tags with
// quoted attribute values), so that it counts at least what tinyxml2 would
// build from the same bytes. It does not check well-formedness: what it
// lets through, tinyxml2 may still refuse.
#pragma once

#include <cstddef>
#include <string_view>

namespace schedora {

struct XmlLimits {
    size_t attributes_per_element;
    size_t elements;  // start tags in the whole document
    size_t depth;  // open elements at once
    size_t text_bytes;  // one run of text or one CDATA section, as sent
};

enum class XmlScan {
    Ok,
    OverLimits,  // do not parse it
    // A NUL byte, or a character reference to U+0000 or past U+10FFFF
    // (neither is an XML character): tinyxml2 would decode it into a NUL
    // and every reader of the text would stop there, silently cutting it.
    ForbiddenCharacter,
};

XmlScan ScanXml(std::string_view body, const XmlLimits& limits);

}  // namespace schedora
