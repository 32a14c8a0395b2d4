// What every record read by a Schedora fuzz target has to satisfy: texts
// are valid UTF-8, fit their field and hold no NUL. A broken rule aborts,
// which is how a fuzz target reports.
#pragma once

#include <string>

#include "fuzz_checks.h"
#include "schedora/schedora_documents.h"

namespace schedora_fuzz {

using fuzz_checks::Check;

inline void CheckText(const std::string& text, int width)
{
    const int64_t units = schedora::Utf16Units(text);
    Check(units >= 0 && units < width);
    Check(text.find('\0') == std::string::npos);
}

}  // namespace schedora_fuzz
