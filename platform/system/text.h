// Small text helpers shared by the stand-ins.
#pragma once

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

}  // namespace platform
