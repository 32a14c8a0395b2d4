// Small text helpers shared by the stand-ins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Equal when the texts differ at most in the case of ASCII letters (keys,
// host names, file extensions); other bytes compare as they are.
inline bool IEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// RFC 3986 percent-encoding: unreserved characters (and "/" when
// keep_slash) as they are, every other byte as %XX.
inline std::string PercentEncode(std::string_view text, bool keep_slash = false)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The longest prefix of UTF-8 text holding at most max_chars characters
// (code points); a limit given in characters stays one in characters.
inline std::string_view Utf8PrefixChars(std::string_view s, size_t max_chars)
{
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == max_chars)
                return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// The longest prefix of at most max_bytes bytes that does not cut a UTF-8
// character in two.
inline std::string_view Utf8PrefixBytes(std::string_view s, size_t max_bytes)
{
    if (s.size() <= max_bytes)
        return s;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

// The n decimal digits of s from at as a number; false when s is shorter
// or holds anything else there (a sign, a space).
inline bool DecimalDigits(std::string_view s, size_t at, size_t n, int* out)
{
    if (at > s.size() || n > s.size() - at)
        return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace platform
