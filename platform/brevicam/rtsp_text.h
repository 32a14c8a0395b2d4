// Small text helpers of the RTSP and SDP readers.
#pragma once

#include "system/text.h"

#include <string>
#include <string_view>

namespace brevicam {

using platform::HexDigit;
using platform::IEquals;

// Without leading spaces and tabs, and trailing spaces, tabs and CR.
inline std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A decimal number of digits only, at most max; -1 otherwise.
inline long DecimalNumber(std::string_view s, long max)
{
    if (s.empty() || s.size() > 10)
        return -1;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
        if (v > max)
            return -1;
    }
    return v;
}


inline std::string AsciiLower(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return r;
}

inline std::string AsciiUpper(std::string_view s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return r;
}

// True when s holds a byte that must not reach a request or header line:
// control characters, CR and LF among them.
inline bool HasControlChars(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

}  // namespace brevicam
