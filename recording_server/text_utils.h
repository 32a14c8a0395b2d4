// Text helpers of the recording server. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cantorel {

// UTF-16 code units needed for the UTF-8 text; -1 when it is not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
int64_t Utf16Units(std::string_view utf8);

// Equal without regard to letter case (Unicode simple case mapping where
// the C.UTF-8 locale is present, ASCII otherwise). Both must be valid UTF-8.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A name that may become one path component: [A-Za-z0-9_.-], not empty,
// not "." or "..".
bool IsSafePathComponent(std::string_view name);

}  // namespace cantorel
