// The client's language texts. Every text the operator sees comes from a
// language file in the folder "lan" of the program folder (TALVORO_HOME
// overrides the program folder): an INI file of any name ending in ".ini",
// UTF-8 or UTF-16 (with BOM; UTF-16LE without BOM is recognised too).
//
//   [language]            id (hexadecimal language id such as 0409 or
//                         0804), name (shown in the language choice), help
//                         (a help file in the folder "help")
//   [CTRLSTRINGTABLE]     texts of controls, menus and tooltips
//   [MSGSTRINGTABLE]      texts of message boxes; 130 is every box's caption
//   [ERRORDESCRIPTION]    error texts
//   [ACTIONDESCRIPTION]   names of operation-log actions and device-log types
//
// Texts are named by decimal keys. A language file is outside input: files
// above 4 MiB, non-regular files and more than 1000 files are left out,
// every text is valid UTF-8 (bad bytes become U+FFFD) of at most 259
// characters, cut at a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class IniFile;
}

namespace talvoro {

inline constexpr char kCtrlStringTable[] = "CTRLSTRINGTABLE";
inline constexpr char kMsgStringTable[] = "MSGSTRINGTABLE";
inline constexpr char kErrorDescription[] = "ERRORDESCRIPTION";
inline constexpr char kActionDescription[] = "ACTIONDESCRIPTION";

inline constexpr size_t kLanguageTextChars = 259;
inline constexpr size_t kLanguageIdChars = 9;
inline constexpr size_t kLanguageNameChars = 99;  // also the help file name
inline constexpr size_t kMaxLanguageFileBytes = size_t(4) << 20;
inline constexpr size_t kMaxLanguageFiles = 1000;
// The file that is chosen when no file has the wanted id.
inline constexpr char kFallbackLanguageId[] = "0409";
// Shown, with the system's caption, when the folder holds no language file
// at all; there is no language to translate it, so it is built in.
inline constexpr char kNoLanguageFileMessage[] = "Cannot fild language file, application will exit";

// One scanned language file.
struct LanguageRecord {
    bool selected = false;  // its id matches the wanted language
    std::string id;  // [language] id as written, at most 9 characters
    std::string name;
    std::string help;
    std::string path;  // full path of the file

    bool operator==(const LanguageRecord&) const = default;
};

// A text as it may be shown: cut at the first NUL, invalid UTF-8 replaced
// by U+FFFD, at most max_chars characters.
std::string CleanLanguageText(std::string_view raw, size_t max_chars = kLanguageTextChars);

// Parses a language file's bytes (UTF-8, UTF-16LE or UTF-16BE with BOM,
// UTF-16LE without BOM) into ini.
void ParseLanguageFile(std::string_view bytes, platform::IniFile& ini);

// A language id text as hexadecimal: leading blanks, optional "0x", hex
// digits up to the first other character; 0 when there are none, and
// 0xFFFFFFFF when the value does not fit.
uint32_t ParseLanguageId(std::string_view text);

// Windows language id of a POSIX locale name ("zh_CN.UTF-8" -> 0x0804);
// a language without a listed region takes its main region; C, POSIX and
// the empty locale give 0x0409; an unknown language gives 0.
uint32_t LanguageIdFromLocale(std::string_view locale);
// The user's interface language from LC_ALL, LC_MESSAGES or LANG.
uint32_t UserDefaultLanguageId();

// The list of language files and the current language. Any thread may call;
// the language changes only when the files are scanned again.
class LanguageCatalog {
public:
    // lan_dir: the folder of language files; user_language: the id wanted
    // when a scan asks for id 0.
    LanguageCatalog(std::string lan_dir, uint32_t user_language);
    ~LanguageCatalog();
    LanguageCatalog(const LanguageCatalog&) = delete;
    LanguageCatalog& operator=(const LanguageCatalog&) = delete;

    void SetFolder(std::string lan_dir, uint32_t user_language);

    // Lists the language files (sorted by file name) and marks those whose
    // id is language_id (0: the user's language); when none is marked, the
    // first whose id text is "0409". Replaces the previous list; no
    // language is current afterwards.
    void ScanLanguageFiles(uint32_t language_id);
    // Scans for the language chosen in the settings ("defaultlan", read as
    // hexadecimal; empty or unreadable is 0) and makes the first selected
    // file the current language, loading its texts. None when nothing is
    // selected.
    void SelectLanguage(std::string_view defaultlan);

    std::vector<LanguageRecord> Records() const;
    size_t LanguageCount() const;  // files found by the last scan
    bool LanguageFound() const;
    std::optional<LanguageRecord> Current() const;

    // The text of key id in the section of the current language; false and
    // text unchanged when no language is current. A missing key is "".
    bool GetLanguageText(std::string_view section, int id, std::string& text) const;
    // The same, "" when no language is current.
    std::string LanguageText(std::string_view section, int id) const;

    // program_dir/help/<help of the current language>; "" when no language
    // is current or its help name is not a plain file name.
    std::string HelpFilePath(const std::string& program_dir) const;

private:
    struct Loaded;

    mutable std::mutex mutex_;
    std::string lan_dir_;
    uint32_t user_language_;
    std::vector<LanguageRecord> records_;
    bool found_ = false;
    std::shared_ptr<const Loaded> current_;  // null: no language current
};

// ---- The client's process-wide language ----

// The client's catalog, over ProgramDir/lan and the user's language.
LanguageCatalog& ClientLanguage();
// At start-up: SelectLanguage with "defaultlan" of config.ini, over the
// folder lan of the program folder (read anew, so TALVORO_HOME counts).
void SelectLanguage();
// Scans the client's folder for the id (0: the user's language).
void ScanLanguageFiles(uint32_t language_id);
bool GetLanguageText(std::string_view section, int id, std::string& text);
// GetLanguageText on CTRLSTRINGTABLE.
bool GetCtrlText(int id, std::string& text);
// The text or "" when no language is current.
std::string CtrlText(int id);
std::string MsgText(int id);
// The error box's text of a result code (ErrorTextId), "" without a language.
std::string ErrorCodeText(int code);

// Names of the operation-log actions and of the device-log types, in the
// order of their tables, for the main window's two lists.
struct ActionName {
    int32_t code = 0;
    std::string name;

    bool operator==(const ActionName&) const = default;
};
struct ActionNameLists {
    std::vector<ActionName> actions;
    std::vector<ActionName> device_log_types;
};
ActionNameLists LoadActionNames(const LanguageCatalog& catalog);
ActionNameLists LoadActionNames();

}  // namespace talvoro
