/*
 * Compares texts without regard to case and checks names meant for paths. The comparison decodes
 * both texts to code points and lowers them one at a time through a locale facet looked up once;
 * the path check works on raw bytes.
 */
#include "text_utils.h"

#include <locale>
#include <vector>

namespace cantorel {

namespace {

// Decodes valid UTF-8 (checked by Utf16Units) to code points.
std::u32string Decode(std::string_view s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        // The lead byte gives the length and the top bits. For C3 A9, len is 2 and cp starts as 3;
        // the next byte adds 0x29, which makes 0xE9.
        size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
        out += char32_t(cp);
        i += len;
    }
    return out;
}

const std::ctype<wchar_t>* Folding()
{
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            // Static because the facet lives only as long as a locale holding it. If the locale is
            // missing, the constructor throws and the null result is kept for later calls.
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return facet;
}

char32_t Lower(char32_t c)
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    const std::ctype<wchar_t>* f = Folding();
    return f ? char32_t(f->tolower(wchar_t(c))) : c;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    const std::u32string x = Decode(a), y = Decode(b);
    // Counts code points, not bytes, since the two cases of a letter may differ in encoded length.
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (Lower(x[i]) != Lower(y[i]))
            return false;
    return true;
}

bool IsSafePathComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        // Bytes of non-ASCII characters match none of these ranges, so such names are refused, as
        // are slashes and spaces.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace cantorel
