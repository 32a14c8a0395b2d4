/*
 * Decides, on plain UTF-8 strings and with no state of its own, whether a typed character may
 * enter a limited edit box and what is left of a changed text.
 */
#include "limit_edit.h"

namespace talvoro {

namespace {

// Next code point of UTF-8 text; a malformed byte reads as U+FFFD.
char32_t Next(std::string_view s, size_t& i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    char32_t cp = len == 1 ? c : char32_t(c & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Moves on by at least one byte, so the caller's loop ends, and leaves the bad byte to
            // be read as a possible start.
            i += k;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Start of the last character of non-empty UTF-8 text.
size_t LastCharStart(std::string_view s)
{
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

}  // namespace

EditLimits LoginPasswordLimits() { return EditLimits{0, {{U'0', U'9'}, {U'a', U'z'}, {U'A', U'Z'}}}; }

bool IsEditControlChar(char32_t ch) { return ch == 3 || ch == 8 || ch == 22 || ch == 24; }

bool InRanges(const EditLimits& limits, char32_t ch)
{
    if (limits.ranges.empty())
        return true;
    for (const CharRange& r : limits.ranges)
        if (ch >= r.low && ch <= r.high)
            return true;
    return false;
}

bool AcceptTypedChar(const EditLimits& limits, std::string_view text, char32_t ch, bool has_selection)
{
    if (IsEditControlChar(ch))
        return true;
    if (!InRanges(limits, ch))
        return false;
    if (limits.byte_limit == 0)
        return true;
    const size_t bytes = text.size();
    if (bytes <= 1 || bytes < limits.byte_limit)
        return true;
    return has_selection;
}

std::string ApplyChangeRule(const EditLimits& limits, std::string_view text)
{
    std::string out(text);
    // Whole characters go, so no half sequence is left: with limit 4, characters of 1, 2 and 3
    // bytes lose the last one and stop at 3 bytes.
    if (limits.byte_limit > 0)
        while (out.size() > 1 && out.size() > limits.byte_limit)
            out.resize(LastCharStart(out));
    if (!limits.ranges.empty()) {
        for (size_t i = 0; i < out.size();) {
            if (!InRanges(limits, Next(out, i)))
                return {};
        }
    }
    return out;
}

}  // namespace talvoro
