/*
 * Turns the INI files of one folder into the program's texts. A scan sorts the folder's file
 * names, reads each file within a size limit, converts its bytes to a form the INI parser takes
 * and keeps one record per file with an id; selection reads the chosen file again and keeps its
 * parsed texts. LanguageCatalog guards folder, records and current texts with one mutex but reads
 * files outside it. Lookups copy a shared pointer, so a language change cannot free texts in use.
 * ClientLanguage holds the one process-wide catalog, which has no texts before SelectLanguage.
 */
#include "language.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app_settings.h"
#include "system/ini_file.h"
#include "system/program_dir.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

constexpr char kLanguageSection[] = "language";

void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 at which two-byte
    // sequences start. ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Reads a regular file of at most kMaxLanguageFileBytes. A FIFO or device
// named *.ini would otherwise block the start or read without end.
std::optional<std::string> ReadBounded(const std::string& path)
{
    // O_NONBLOCK makes open return at once for a FIFO without a writer. Type and size are then
    // taken from the descriptor, so they belong to the very file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxLanguageFileBytes) {
        close(fd);
        return std::nullopt;
    }
    // The size is fixed here: a file that grows meanwhile is read only up to it, and an empty file
    // gives an empty string, not nullopt.
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the file shrank: keep what was read
        done += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    return bytes;
}

bool HasIniExtension(std::string_view name)
{
    // The length test comes first because size() - 4 would wrap for shorter names and make substr
    // throw.
    return name.size() >= 4 && platform::IEquals(name.substr(name.size() - 4), ".ini");
}

// A help file name from a language file becomes a path only when it names a
// file in the help folder itself.
bool PlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

struct ScanState {
    std::vector<LanguageRecord> records;
    bool found = false;
};

// Works only on its arguments and returns a finished list, so the catalog can call it without
// holding its mutex. A folder that cannot be opened gives an empty list.
ScanState Scan(const std::string& lan_dir, uint32_t wanted)
{
    ScanState out;
    std::vector<std::string> names;
    if (DIR* dir = opendir(lan_dir.c_str())) {
        while (const dirent* e = readdir(dir)) {
            // d_type may be DT_UNKNOWN or a link, so a folder can pass here; ReadBounded drops it
            // through its regular-file test.
            if (e->d_type == DT_DIR || !HasIniExtension(e->d_name))
                continue;
            names.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    // readdir's order differs between file systems; name order makes "the
    // first file with an id" the same on every machine.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Counts the records kept, so files that are unreadable or have no id do not use up the
        // limit.
        if (out.records.size() == kMaxLanguageFiles)
            break;
        const std::string path = lan_dir + "/" + name;
        const std::optional<std::string> bytes = ReadBounded(path);
        if (!bytes)
            continue;
        platform::IniFile ini;
        ParseLanguageFile(*bytes, ini);
        LanguageRecord r;
        r.id = CleanLanguageText(ini.Get(kLanguageSection, "id"), kLanguageIdChars);
        if (r.id.empty())
            continue;
        r.name = CleanLanguageText(ini.Get(kLanguageSection, "name"), kLanguageNameChars);
        r.help = CleanLanguageText(ini.Get(kLanguageSection, "help"), kLanguageNameChars);
        r.path = path;
        // Compares numbers, so 409, 0409 and 0x0409 all match the wanted id 0x0409. Files with
        // equal ids are all marked; SelectLanguage takes the first.
        if (ParseLanguageId(r.id) == wanted) {
            r.selected = true;
            out.found = true;
        }
        out.records.push_back(std::move(r));
    }
    // The fallback compares the id as text instead and marks one file only. found is then true
    // although the wanted id was absent.
    if (!out.found) {
        for (LanguageRecord& r : out.records) {
            if (platform::IEquals(r.id, kFallbackLanguageId)) {
                r.selected = true;
                out.found = true;
                break;
            }
        }
    }
    return out;
}

struct LocaleEntry {
    const char* name;  // language_REGION; the first of a language is its main region
    uint32_t id;
};

constexpr LocaleEntry kLocales[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_IE", 0x1809},
    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"de_DE", 0x0407}, {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"fr_FR", 0x040C}, {"fr_BE", 0x080C},
    {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"it_IT", 0x0410},
    {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ru_RU", 0x0419},
    {"pl_PL", 0x0415}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"tr_TR", 0x041F}, {"cs_CZ", 0x0405},
    {"sk_SK", 0x041B}, {"hu_HU", 0x040E}, {"ro_RO", 0x0418}, {"bg_BG", 0x0402}, {"el_GR", 0x0408},
    {"uk_UA", 0x0422}, {"sv_SE", 0x041D}, {"da_DK", 0x0406}, {"fi_FI", 0x040B}, {"nb_NO", 0x0414},
    {"he_IL", 0x040D}, {"ar_SA", 0x0401}, {"fa_IR", 0x0429}, {"th_TH", 0x041E}, {"vi_VN", 0x042A},
    {"id_ID", 0x0421}, {"ms_MY", 0x043E}, {"hi_IN", 0x0439}, {"hr_HR", 0x041A}, {"sr_RS", 0x241A},
    {"sl_SI", 0x0424}, {"lt_LT", 0x0427}, {"lv_LV", 0x0426}, {"et_EE", 0x0425},
};

}  // namespace

std::string CleanLanguageText(std::string_view raw, size_t max_chars)
{
    raw = raw.substr(0, raw.find('\0'));
    std::string out;
    out.reserve(std::min(raw.size(), max_chars * 4));
    size_t chars = 0;
    for (size_t i = 0; i < raw.size() && chars < max_chars; ++chars) {
        const size_t len = Utf8SequenceLength(raw, i);
        if (len == 0) {
            // A bad byte counts as one character and only that byte is skipped, so reading resumes
            // at the next: E4 B8 41 becomes two U+FFFD and an A.
            AppendReplacement(out);
            ++i;
        } else {
            out.append(raw.substr(i, len));
            i += len;
        }
    }
    return out;
}

void ParseLanguageFile(std::string_view bytes, platform::IniFile& ini)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
        // UTF-16BE: swap each unit into the UTF-16LE form the reader knows.
        std::string le = "\xFF\xFE";
        le.reserve(bytes.size());
        // FE FF 00 41 becomes FF FE 41 00. The bound i + 1 drops an odd last byte instead of
        // reading past the end.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            le += bytes[i + 1];
            le += bytes[i];
        }
        ini.Parse(le);
        return;
    }
    const bool bom = bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xEF && byte(1) == 0xBB));
    if (!bom && bytes.size() >= 2 && byte(0) != 0 && byte(1) == 0) {
        // UTF-16LE without BOM: an ASCII first character followed by a zero
        // byte, which no UTF-8 text begins with.
        std::string le = "\xFF\xFE";
        le.append(bytes);
        ini.Parse(le);
        return;
    }
    ini.Parse(bytes);
}

uint32_t ParseLanguageId(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        value = value * 16 + uint64_t(d);
        // Tested after every digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and cannot overflow 64 bits. The nine digits 100000000 end here.
        if (value > 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(value);
}

uint32_t LanguageIdFromLocale(std::string_view locale)
{
    // Drops codeset and modifier: de_DE.UTF-8 and de_DE@euro both become de_DE.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return 0x0409;
    const size_t sep = locale.find_first_of("_-");
    const std::string_view lang = locale.substr(0, sep);
    if (sep != std::string_view::npos) {
        // Rebuilding the name with an underscore lets the form en-GB find en_GB, 0x0809.
        const std::string full = std::string(lang) + "_" + std::string(locale.substr(sep + 1));
        for (const LocaleEntry& e : kLocales)
            if (platform::IEquals(e.name, full))
                return e.id;
    }
    // Reached for a bare language or an unlisted region: de_LU finds no pair above and takes
    // de_DE, 0x0407.
    for (const LocaleEntry& e : kLocales) {
        const std::string_view name(e.name);
        if (platform::IEquals(name.substr(0, name.find('_')), lang))
            return e.id;
    }
    return 0;
}

uint32_t UserDefaultLanguageId()
{
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v)
            return LanguageIdFromLocale(v);
    }
    return LanguageIdFromLocale("");
}

// Record and texts sit in one object, so both change with a single pointer swap. It is not altered
// once current_ points to it.
struct LanguageCatalog::Loaded {
    LanguageRecord record;
    platform::IniFile texts;
};

LanguageCatalog::LanguageCatalog(std::string lan_dir, uint32_t user_language)
    : lan_dir_(std::move(lan_dir)), user_language_(user_language)
{
}

LanguageCatalog::~LanguageCatalog() = default;

void LanguageCatalog::SetFolder(std::string lan_dir, uint32_t user_language)
{
    std::lock_guard lock(mutex_);
    lan_dir_ = std::move(lan_dir);
    user_language_ = user_language;
}

// Copies the folder under the lock, scans without it and publishes under it again, so slow file
// reading holds up no lookup. When two threads scan at once, the one that finishes last sets the
// list.
void LanguageCatalog::ScanLanguageFiles(uint32_t language_id)
{
    std::string dir;
    {
        std::lock_guard lock(mutex_);
        dir = lan_dir_;
        if (language_id == 0)
            language_id = user_language_;
    }
    ScanState state = Scan(dir, language_id);
    std::lock_guard lock(mutex_);
    records_ = std::move(state.records);
    found_ = state.found;
    // Drops only the catalog's reference; a lookup that already copied the pointer finishes with
    // the old texts.
    current_.reset();
}

// Lookups from other threads find no language between the scan, which clears current_, and the
// last line here, which sets the new one.
void LanguageCatalog::SelectLanguage(std::string_view defaultlan)
{
    ScanLanguageFiles(ParseLanguageId(defaultlan));
    std::optional<LanguageRecord> chosen;
    {
        std::lock_guard lock(mutex_);
        for (const LanguageRecord& r : records_) {
            if (r.selected) {
                // Copied, because another thread's scan may replace records_ once the lock is
                // gone.
                chosen = r;
                break;
            }
        }
    }
    if (!chosen)
        return;
    auto loaded = std::make_shared<Loaded>();
    loaded->record = *chosen;
    // The file was read a moment ago; should it have gone since, the
    // language stays current with empty texts, as for a missing key.
    if (const std::optional<std::string> bytes = ReadBounded(chosen->path))
        ParseLanguageFile(*bytes, loaded->texts);
    std::lock_guard lock(mutex_);
    current_ = std::move(loaded);
}

std::vector<LanguageRecord> LanguageCatalog::Records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

size_t LanguageCatalog::LanguageCount() const
{
    std::lock_guard lock(mutex_);
    return records_.size();
}

bool LanguageCatalog::LanguageFound() const
{
    std::lock_guard lock(mutex_);
    return found_;
}

std::optional<LanguageRecord> LanguageCatalog::Current() const
{
    std::lock_guard lock(mutex_);
    if (!current_)
        return std::nullopt;
    return current_->record;
}

bool LanguageCatalog::GetLanguageText(std::string_view section, int id, std::string& text) const
{
    std::shared_ptr<const Loaded> loaded;
    {
        std::lock_guard lock(mutex_);
        loaded = current_;
    }
    if (!loaded)
        return false;
    text = CleanLanguageText(loaded->texts.Get(section, std::to_string(id)));
    return true;
}

// Relies on GetLanguageText leaving text untouched on failure, which returns the empty string.
std::string LanguageCatalog::LanguageText(std::string_view section, int id) const
{
    std::string text;
    GetLanguageText(section, id, text);
    return text;
}

// The help name comes from the language file, so a name such as ../x yields an empty path. Whether
// the file exists is not checked.
std::string LanguageCatalog::HelpFilePath(const std::string& program_dir) const
{
    const std::optional<LanguageRecord> current = Current();
    if (!current || !PlainFileName(current->help))
        return {};
    return program_dir + "/help/" + current->help;
}

// Built on the first call, and only once even when threads race for it. The user's language is
// read from the environment at that moment.
LanguageCatalog& ClientLanguage()
{
    static LanguageCatalog catalog(platform::ProgramDir("TALVORO_HOME") + "/lan", UserDefaultLanguageId());
    return catalog;
}

void SelectLanguage()
{
    LanguageCatalog& catalog = ClientLanguage();
    // The catalog may have been built earlier, so folder and user language are set anew before the
    // scan.
    catalog.SetFolder(platform::ProgramDir("TALVORO_HOME") + "/lan", UserDefaultLanguageId());
    const ClientSettings settings(SettingsEnvironment::ForProgram());
    catalog.SelectLanguage(settings.LanguageChoice());
}

void ScanLanguageFiles(uint32_t language_id) { ClientLanguage().ScanLanguageFiles(language_id); }

bool GetLanguageText(std::string_view section, int id, std::string& text)
{
    return ClientLanguage().GetLanguageText(section, id, text);
}

bool GetCtrlText(int id, std::string& text) { return GetLanguageText(kCtrlStringTable, id, text); }
std::string CtrlText(int id) { return ClientLanguage().LanguageText(kCtrlStringTable, id); }
std::string MsgText(int id) { return ClientLanguage().LanguageText(kMsgStringTable, id); }
std::string ErrorCodeText(int code) { return ClientLanguage().LanguageText(kErrorDescription, ErrorTextId(code)); }

// The names are copied, so the lists must be loaded again after a language change. An entry
// without a text stays in, with an empty name.
ActionNameLists LoadActionNames(const LanguageCatalog& catalog)
{
    ActionNameLists lists;
    for (const CodeTextId& e : ActionTextIds())
        lists.actions.push_back({e.code, catalog.LanguageText(kActionDescription, e.text_id)});
    for (const CodeTextId& e : DeviceLogTypeTextIds())
        lists.device_log_types.push_back({e.code, catalog.LanguageText(kActionDescription, e.text_id)});
    return lists;
}

ActionNameLists LoadActionNames() { return LoadActionNames(ClientLanguage()); }

}  // namespace talvoro
