// INI settings files. Section and key names compare case-insensitively
// (ASCII). Reads UTF-8 (with or without BOM) and UTF-16LE with BOM; writes
// UTF-8 without BOM. Every section, key and comment that was read is kept
// in its order, so rewriting a file loses nothing the program does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniFile {
public:
    // False when the file cannot be read (the content is then empty).
    bool Load(const std::string& path);
    void Parse(std::string_view bytes);
    // Writes through a temporary file and a rename, with the given mode.
    bool Save(const std::string& path, unsigned mode = 0644) const;
    std::string Serialize() const;

    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    std::string Get(std::string_view section, std::string_view key, std::string_view def = {}) const;
    // Leading optional sign and decimal digits, as the Windows profile
    // reader does; def when the key is missing or has no digits.
    int64_t GetInt(std::string_view section, std::string_view key, int64_t def) const;
    void Set(std::string_view section, std::string_view key, std::string_view value);
    void SetInt(std::string_view section, std::string_view key, int64_t value);
    bool Remove(std::string_view section, std::string_view key);

    std::vector<std::string> Sections() const;
    std::vector<std::string> Keys(std::string_view section) const;

    // UTF-16LE bytes (no BOM) to UTF-8; unpaired surrogates become U+FFFD.
    static std::string Utf16LeToUtf8(std::string_view bytes);

private:
    struct Line {
        std::string key;  // empty for comments and blank lines
        std::string value;
        std::string raw;  // the text of a comment or blank line
    };
    struct Section {
        std::string name;  // "" for lines before the first section
        std::vector<Line> lines;
    };
    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;

    std::vector<Section> sections_;
};

}  // namespace platform
