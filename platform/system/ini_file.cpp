/*
 * Reads, edits and rewrites INI text while keeping the order of its lines, its comments and its
 * blank lines. Load passes the file's bytes to Parse, which makes them UTF-8 and splits them into
 * sections of lines; a line holds a key and value or, with an empty key, its raw text. The first
 * section is the unnamed one for lines ahead of any header, and the lookups, Set and Serialize
 * rely on that place. Where a section or key occurs twice, the first match is used.
 */
#include "system/ini_file.h"

#include "system/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// For example, 0x20AC becomes the three bytes E2 82 AC and 0x1F600 the four bytes F0 9F 98 80.
// Surrogates are not checked here; the caller replaces them first.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Expects the text without its byte order mark. An odd last byte is dropped.
std::string IniFile::Utf16LeToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const size_t n = bytes.size() / 2;
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the upper
    // bits.
    auto unit = [&](size_t i) { return uint32_t(uint8_t(bytes[2 * i])) | (uint32_t(uint8_t(bytes[2 * i + 1])) << 8); };
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = unit(i);
        // A high and a low surrogate make one character: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra step of i skips the low half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            uint32_t lo = unit(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner has no UTF-8 form and becomes the replacement character
        // U+FFFD; the unit after it is still read on its own.
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

bool IniFile::Load(const std::string& path)
{
    // The old content goes even when the file cannot be opened, which leaves no section at all.
    sections_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    Parse(ss.str());
    return true;
}

void IniFile::Parse(std::string_view bytes)
{
    sections_.clear();
    std::string text;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        text = Utf16LeToUtf8(bytes.substr(2));
    } else {
        if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB && uint8_t(bytes[2]) == 0xBF)
            bytes.remove_prefix(3);
        text.assign(bytes);
    }
    // The unnamed section is there even for empty text, so that sections_.back() is valid from the
    // first line on.
    sections_.push_back(Section{});
    size_t pos = 0;
    // The "<=" gives a last pass at the end of the text. After "a=1\n" that pass sees an empty
    // line with pos already past the end, and the break below drops it; otherwise each load and
    // save would add a blank line.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string_view t = Trim(line);
        // Text after the ']' is dropped. A '[' without ']' is no header and falls through, so
        // "[a=b" is read as the key "[a".
        if (!t.empty() && t.front() == '[') {
            size_t close = t.find(']');
            if (close != std::string_view::npos) {
                sections_.push_back(Section{std::string(Trim(t.substr(1, close - 1))), {}});
                continue;
            }
        }
        // Lines without a key are kept raw: blanks, comments, lines without '=' and those that
        // begin with it. This ensures that a stored key is never empty, which is the mark of a raw
        // line.
        size_t eq = t.find('=');
        if (t.empty() || t.front() == ';' || t.front() == '#' || eq == std::string_view::npos || eq == 0) {
            if (pos > text.size() && line.empty())
                break;  // no blank line for the final newline
            sections_.back().lines.push_back(Line{{}, {}, std::string(line)});
            continue;
        }
        std::string_view key = Trim(t.substr(0, eq));
        std::string_view value = Trim(t.substr(eq + 1));
        // One pair of matching quotes is removed and not stored, so Serialize writes the value
        // without them. Blanks inside the quotes survive, as the trimming came before.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
            value = value.substr(1, value.size() - 2);
        sections_.back().lines.push_back(Line{std::string(key), std::string(value), {}});
    }
}

std::string IniFile::Serialize() const
{
    std::string out;
    for (const Section& s : sections_) {
        // The leading unnamed section gets no header line; a later one with an empty name is
        // written as "[]", so that its keys do not move into the section before it.
        if (!s.name.empty() || &s != &sections_.front())
            out += "[" + s.name + "]\n";
        for (const Line& l : s.lines) {
            if (l.key.empty())
                out += l.raw + "\n";
            else
                out += l.key + "=" + l.value + "\n";
        }
    }
    return out;
}

bool IniFile::Save(const std::string& path, unsigned mode) const
{
    // The data goes to a second file beside the target and is synced before the rename, so a
    // failed write leaves the old file as it was. Two Saves of one path at a time would share this
    // name.
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The mode given to open is narrowed by the umask and ignored when the file already exists, so
    // it is set again here.
    fchmod(fd, mode);
    const std::string data = Serialize();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += size_t(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

IniFile::Section* IniFile::FindSection(std::string_view name)
{
    // An empty name means only the leading unnamed section, never a later "[]".
    for (Section& s : sections_)
        if (IEquals(s.name, name) && (!name.empty() || &s == &sections_.front()))
            return &s;
    return nullptr;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const
{
    return const_cast<IniFile*>(this)->FindSection(name);
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const
{
    const Section* s = FindSection(section);
    if (!s)
        return std::nullopt;
    for (const Line& l : s->lines)
        if (!l.key.empty() && IEquals(l.key, key))
            return l.value;
    return std::nullopt;
}

std::string IniFile::Get(std::string_view section, std::string_view key, std::string_view def) const
{
    auto v = Find(section, key);
    return v ? *v : std::string(def);
}

int64_t IniFile::GetInt(std::string_view section, std::string_view key, int64_t def) const
{
    auto v = Find(section, key);
    if (!v)
        return def;
    std::string_view s = *v;
    bool neg = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A value must begin with a digit after its optional sign, or def is returned; what follows
    // the digits is ignored, so "10 s" gives 10.
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return def;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        // Checked before multiplying, so n cannot overflow. With n at 922337203685477580 a next
        // digit 7 still fits and gives INT64_MAX, while 8 returns the limit for the sign.
        if (n > (INT64_MAX - (c - '0')) / 10)
            return neg ? INT64_MIN : INT64_MAX;
        n = n * 10 + (c - '0');
    }
    return neg ? -n : n;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value)
{
    // After a failed Load there is no section; the unnamed one must come first, or a named one
    // would take its place and be written without its blank-line and lookup rules holding.
    if (sections_.empty())
        sections_.push_back(Section{});
    Section* s = FindSection(section);
    if (!s) {
        sections_.push_back(Section{std::string(section), {}});
        s = &sections_.back();
    }
    for (Line& l : s->lines) {
        if (!l.key.empty() && IEquals(l.key, key)) {
            l.value.assign(value);
            return;
        }
    }
    // New keys go after the section's last key, before trailing blank lines.
    auto at = s->lines.end();
    // Steps back over blank raw lines only; a comment at the section's end stays above the new
    // key.
    while (at != s->lines.begin() && std::prev(at)->key.empty() && Trim(std::prev(at)->raw).empty())
        --at;
    s->lines.insert(at, Line{std::string(key), std::string(value), {}});
}

void IniFile::SetInt(std::string_view section, std::string_view key, int64_t value)
{
    Set(section, key, std::to_string(value));
}

bool IniFile::Remove(std::string_view section, std::string_view key)
{
    Section* s = FindSection(section);
    if (!s)
        return false;
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it) {
        if (!it->key.empty() && IEquals(it->key, key)) {
            // Only the first match goes; a second line with the same key would then be the one
            // Find returns.
            s->lines.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> IniFile::Sections() const
{
    std::vector<std::string> out;
    // Starts at 1 to leave out the unnamed section. Repeated names are listed as often as they
    // occur, though Keys reads only the first of them.
    for (size_t i = 1; i < sections_.size(); ++i)
        out.push_back(sections_[i].name);
    return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const
{
    std::vector<std::string> out;
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (!l.key.empty())
                out.push_back(l.key);
    return out;
}

}  // namespace platform
