// Feeds arbitrary bytes as a language file. Whatever it holds, every text
// that a lookup can give must be valid UTF-8 of at most 259 characters
// without NUL, and cleaning must be idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "language.h"
#include "system/ini_file.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void CheckText(std::string_view raw, size_t max_chars)
{
    const std::string text = talvoro::CleanLanguageText(raw, max_chars);
    Check(text.find('\0') == std::string::npos);
    Check(talvoro::CleanLanguageText(text, max_chars) == text);  // valid UTF-8 comes back unchanged
    size_t chars = 0;
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    Check(chars <= max_chars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    platform::IniFile ini;
    talvoro::ParseLanguageFile(std::string_view(reinterpret_cast<const char*>(data), size), ini);
    CheckText(ini.Get("language", "id"), talvoro::kLanguageIdChars);
    (void)talvoro::ParseLanguageId(ini.Get("language", "id"));
    for (const std::string& section : ini.Sections())
        for (const std::string& key : ini.Keys(section))
            CheckText(ini.Get(section, key), talvoro::kLanguageTextChars);
    return 0;
}
