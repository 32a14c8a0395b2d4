// What fuzz targets check of what a parser gave back. A broken rule aborts,
// which is how a fuzz target reports.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz_checks {

inline void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// A fixed text field holds its terminating NUL.
template <size_t N>
void Ends(const char (&field)[N])
{
    Check(std::memchr(field, 0, N) != nullptr);
}

// Characters of valid UTF-8 text; -1 when it is not.
inline long Utf8Chars(const std::string& s)
{
    long chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return -1;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return -1;
        i += len;
    }
    return chars;
}

}  // namespace fuzz_checks
