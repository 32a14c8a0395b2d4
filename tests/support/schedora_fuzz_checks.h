// What every record read by a Schedora fuzz target has to satisfy: texts
// are valid UTF-8, fit their field and hold no NUL. A broken rule aborts,
// which is how a fuzz target reports.
#pragma once

#include <cstdlib>
#include <string>

#include "schedora/schedora_documents.h"

namespace schedora_fuzz {

inline void Check(bool ok)
{
    if (!ok)
        std::abort();
}

inline void CheckText(const std::string& text, int width)
{
    const int64_t units = schedora::Utf16Units(text);
    Check(units >= 0 && units < width);
    Check(text.find('\0') == std::string::npos);
}

}  // namespace schedora_fuzz
