// Text helpers of the recording server. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "schedora/schedora_documents.h"

namespace cantorel {

// Utf16Units comes with the Schedora documents, which check text widths.
using schedora::Utf16Units;

// Equal without regard to letter case (Unicode simple case mapping where
// the C.UTF-8 locale is present, ASCII otherwise). Both must be valid UTF-8.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A name that may become one path component: [A-Za-z0-9_.-], not empty,
// not "." or "..".
bool IsSafePathComponent(std::string_view name);

}  // namespace cantorel
