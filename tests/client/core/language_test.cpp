// Language files: which file becomes the current language, what a lookup
// gives for good and bad files, the error-code texts, the action tables
// and the message boxes built from them.
#include "language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "login_model.h"
#include "message_box.h"
#include "op_log.h"
#include "system/ini_file.h"
#include "test_support.h"
#include "text_ids.h"
#include "user_store.h"

namespace fs = std::filesystem;

namespace talvoro {
namespace {

// Writes each character as two bytes, low byte first, so "id" becomes 69 00 64 00. It widens plain
// ASCII and does no real conversion, so non-ASCII input would give wrong units.
std::string Utf16Le(std::string_view ascii, bool bom)
{
    std::string out = bom ? "\xFF\xFE" : "";
    for (char c : ascii) {
        out += c;
        // The NUL has to go in as a char. Appending the literal "\0" would add nothing, because a
        // C string ends at its first NUL.
        out += '\0';
    }
    return out;
}

// The high byte comes first here and the byte order mark is part of the result: "id" becomes FE FF
// 00 69 00 64.
std::string Utf16Be(std::string_view ascii)
{
    std::string out = "\xFE\xFF";
    for (char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

// Builds a small complete language file. The id goes in exactly as given, so case and leading
// zeros reach the parser, and the name repeats the id so that a test can tell whether both came
// from the same record. The caption lands under key 130 of the message table, which lets two files
// with one id differ in content.
std::string LanguageFile(std::string_view id, std::string_view caption = "Caption")
{
    return "[language]\nid=" + std::string(id) + "\nname=Lang " + std::string(id) + "\nhelp=help_" +
           std::string(id) + ".pdf\n[MSGSTRINGTABLE]\n130=" + std::string(caption) + "\n";
}

// Gives each test its own lan folder inside a temporary directory. Tests fill it through Write and
// then build a LanguageCatalog on it, except for the client test, which reaches the folder through
// TALVORO_HOME.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(lan_); }
    // Replaces a file of the same name. Binary mode and streaming a string_view keep NUL bytes and
    // byte order marks as they are, which the UTF-16 and NUL rows need.
    void Write(const std::string& name, std::string_view bytes)
    {
        std::ofstream(lan_ / name, std::ios::binary) << bytes;
    }
    // Reduces a record to its bare file name, so that the tables don't depend on where the
    // temporary directory lies. An empty optional becomes "(none)".
    std::string Name(const std::optional<LanguageRecord>& r) const
    {
        return r ? fs::path(r->path).filename().string() : std::string("(none)");
    }

    // Must stay declared before lan_, whose initializer calls temp_.path(); members are
    // initialized in declaration order.
    testsupport::TempDir temp_{"client_language"};
    fs::path lan_ = fs::path(temp_.path()) / "lan";
};

// Runs the choice in its order of preference: a readable defaultlan, else the user language, and
// if no file has that id, 0409. When that is missing too, no language is current, although the
// files are still counted.
TEST_F(LanguageTest, ChoosesWantedLanguageThenEnglishThenNone)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string defaultlan;
        uint32_t user_language;
        std::string chosen;  // file name, "(none)"
        // Number of files accepted as language files, meaning those with a non-empty id in
        // [language]. It doesn't depend on whether one of them was chosen.
        size_t count;
        bool found;
    };
    // In the row on the 9-character cut, "0000000804" has ten characters and shrinks to
    // "000000080", which is 0x80, so it no longer matches 0x804. "000000804" has exactly nine,
    // stays whole and wins, although a.ini comes first by name. In the row with defaultlan "0",
    // the value counts as no choice; the user language 0411 has no file, so 0409 is taken.
    const Case cases[] = {
        {"user language 0804 when defaultlan is empty", {{"a.ini", LanguageFile("0409")}, {"b.ini", LanguageFile("0804")}}, "", 0x0804, "b.ini", 2, true},
        {"no 0804 file: the 0409 file", {{"a.ini", LanguageFile("0409")}, {"c.ini", LanguageFile("0407")}}, "", 0x0804, "a.ini", 2, true},
        {"neither: none, but files are counted", {{"c.ini", LanguageFile("0407")}, {"d.ini", LanguageFile("040C")}}, "", 0x0804, "(none)", 2, false},
        {"defaultlan wins over the user language", {{"a.ini", LanguageFile("0409")}, {"c.ini", LanguageFile("0407")}}, "407", 0x0804, "c.ini", 2, true},
        {"defaultlan with 0x and lower case", {{"a.ini", LanguageFile("0409")}, {"z.ini", LanguageFile("080c")}}, "0x080C", 0, "z.ini", 2, true},
        {"unreadable defaultlan means the user language", {{"a.ini", LanguageFile("0409")}, {"b.ini", LanguageFile("0804")}}, "zz", 0x0804, "b.ini", 2, true},
        {"same id twice: the first by name", {{"b.ini", LanguageFile("0804", "B")}, {"a.ini", LanguageFile("0804", "A")}}, "804", 0, "a.ini", 2, true},
        {"fallback id compares without case", {{"x.ini", LanguageFile("0C07")}, {"y.ini", LanguageFile("0409")}}, "0", 0x0411, "y.ini", 2, true},
        {"a file without id is not counted", {{"a.ini", "[language]\nname=No id\n"}, {"b.ini", LanguageFile("0409")}}, "", 0x0409, "b.ini", 1, true},
        {"only files without id: no language file", {{"a.ini", "[language]\nid=\n"}, {"b.ini", "[other]\nid=0409\n"}}, "", 0x0409, "(none)", 0, false},
        {"other extensions are skipped, .INI is not", {{"a.txt", LanguageFile("0409")}, {"B.INI", LanguageFile("0409")}}, "", 0x0409, "B.INI", 1, true},
        {"id cut at 9 characters", {{"a.ini", LanguageFile("0000000804")}, {"b.ini", LanguageFile("000000804")}}, "804", 0, "b.ini", 2, true},
        {"UTF-16LE with BOM", {{"a.ini", Utf16Le(LanguageFile("0804"), true)}}, "804", 0, "a.ini", 1, true},
        {"UTF-16LE without BOM", {{"a.ini", Utf16Le(LanguageFile("0804"), false)}}, "804", 0, "a.ini", 1, true},
        {"UTF-16BE with BOM", {{"a.ini", Utf16Be(LanguageFile("0804"))}}, "804", 0, "a.ini", 1, true},
        {"UTF-8 with BOM", {{"a.ini", "\xEF\xBB\xBF" + LanguageFile("0804")}}, "804", 0, "a.ini", 1, true},
        {"binary garbage is no language file", {{"a.ini", std::string("\x00\xFF\x10[language\x00id=0409", 19)}}, "", 0x0409, "(none)", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each row with an empty folder. Files left from the row before would change the
        // count and could win the choice.
        fs::remove_all(lan_);
        fs::create_directories(lan_);
        for (const auto& [name, bytes] : c.files)
            Write(name, bytes);
        LanguageCatalog catalog(lan_.string(), c.user_language);
        catalog.SelectLanguage(c.defaultlan);
        EXPECT_EQ(Name(catalog.Current()), c.chosen);
        EXPECT_EQ(catalog.LanguageCount(), c.count);
        EXPECT_EQ(catalog.LanguageFound(), c.found);
        // Current() may be empty in the "(none)" rows, so the record is looked at only when there
        // is one. LanguageFile derives the name from the id, hence comparing the two shows that
        // both fields belong to the same file.
        if (catalog.Current()) {
            EXPECT_TRUE(catalog.Current()->selected);
            EXPECT_EQ(catalog.Current()->name, "Lang " + catalog.Current()->id);
        }
    }
}

// Puts entries with the right extension but unfit content sources next to one good file. A count
// of 1 shows that the others were dropped before the choice, not merely passed over by it.
TEST_F(LanguageTest, NonRegularAndHugeFilesAreLeftOut)
{
    // A directory whose name ends in .ini, so the extension alone must not be enough.
    fs::create_directories(lan_ / "folder.ini");
    ASSERT_EQ(mkfifo((lan_ / "pipe.ini").c_str(), 0600), 0);  // opening it blocking would hang the start
    fs::create_symlink("/dev/zero", lan_ / "zero.ini");  // endless without a size bound
    {
        // The inner block closes the stream before the file is resized. Otherwise the buffered
        // text could be written after the resize.
        std::ofstream big(lan_ / "big.ini", std::ios::binary);
        big << LanguageFile("0409");
    }
    // The file starts with a valid 0409 header and is one byte over the limit, so its size is the
    // reason to refuse it. As "big.ini" sorts before "ok.ini", it would also win the choice if it
    // were accepted.
    fs::resize_file(lan_ / "big.ini", kMaxLanguageFileBytes + 1);  // sparse, quick
    Write("ok.ini", LanguageFile("0409"));
    LanguageCatalog catalog(lan_.string(), 0x0409);
    catalog.SelectLanguage("");
    EXPECT_EQ(catalog.LanguageCount(), 1u);
    EXPECT_EQ(Name(catalog.Current()), "ok.ini");
}

// With no folder, the catalog must still answer calls: zero files, no current record and an empty
// help path, without throwing.
TEST_F(LanguageTest, MissingFolderGivesNoLanguage)
{
    LanguageCatalog catalog((lan_ / "absent").string(), 0x0409);
    catalog.SelectLanguage("409");
    EXPECT_EQ(catalog.LanguageCount(), 0u);
    EXPECT_FALSE(catalog.Current());
    // The text is preset to show that a lookup without a current language returns false and leaves
    // the output alone. With a language chosen, a missing key behaves differently: it returns true
    // and empties the output.
    std::string text = "kept";
    EXPECT_FALSE(catalog.GetLanguageText(kMsgStringTable, 130, text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(catalog.HelpFilePath("/opt/talvoro"), "");
}

// Checks what a lookup does to raw file content: the length limit, bad UTF-8, NUL bytes, repeated
// keys and repeated sections. The file is one string, so the rows share it and differ in section
// and id.
TEST_F(LanguageTest, LookupGivesCleanBoundedTexts)
{
    const std::string long_text(300, 'x');
    // 300 characters of three bytes each, 900 bytes in all. A limit of 259 characters keeps 777
    // bytes, while a limit counted in bytes would stop after 86 characters.
    const std::string long_wide = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "\xE4\xB8\xAD";  // one character, three bytes
        return s;
    }();
    // The NUL is added as a one-character std::string, because inside the literal it would end the
    // text there and lose the keys that follow. The second section differs from the first in
    // letter case alone and so counts as a repeat of it; key 9 exists just there.
    Write("a.ini", "[language]\nid=0409\n[CTRLSTRINGTABLE]\n1=Plain\n2=" + long_text + "\n3=" + long_wide +
                       "\n4=bad \xC3 byte\n5=cut" + std::string(1, '\0') + "here\n0006=padded\n7=first\n7=second\n"
                       "8=\n[ctrlstringtable]\n9=second section\n");
    LanguageCatalog catalog(lan_.string(), 0x0409);
    catalog.SelectLanguage("");
    ASSERT_TRUE(catalog.Current());
    struct Case {
        const char* what;
        std::string_view section;
        int id;
        std::string expected;
    };
    // The expected text is empty for a missing key, a missing section, an empty value and a
    // negative id alike, so a caller can't tell these cases apart by the result.
    const Case cases[] = {
        {"plain", kCtrlStringTable, 1, "Plain"},
        {"section name without case", "ctrlstringtable", 1, "Plain"},
        {"cut at 259 characters", kCtrlStringTable, 2, std::string(259, 'x')},
        {"cut at 259 characters, not bytes", kCtrlStringTable, 3, long_wide.substr(0, 259 * 3)},
        {"bad byte becomes U+FFFD", kCtrlStringTable, 4, "bad \xEF\xBF\xBD byte"},
        {"cut at NUL", kCtrlStringTable, 5, "cut"},
        {"keys are decimal texts: 0006 is not 6", kCtrlStringTable, 6, ""},
        {"first of two equal keys", kCtrlStringTable, 7, "first"},
        {"empty value", kCtrlStringTable, 8, ""},
        {"missing key", kCtrlStringTable, 999, ""},
        {"key of a repeated section is not seen", kCtrlStringTable, 9, ""},
        {"missing section", kErrorDescription, 411, ""},
        {"negative id", kCtrlStringTable, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-empty start value makes the rows that expect "" meaningful: the lookup has to
        // overwrite the text, not just leave it.
        std::string text = "before";
        EXPECT_TRUE(catalog.GetLanguageText(c.section, c.id, text));
        EXPECT_EQ(text, c.expected);
    }
}

// The limit counts characters, not bytes, and each byte that can't be part of a valid sequence
// becomes its own U+FFFD.
TEST(LanguageTextTest, CleanTextKeepsValidUtf8Only)
{
    struct Case {
        const char* what;
        std::string in;
        size_t max;
        std::string out;
    };
    // The overlong slash has two bytes and gives two replacements, the surrogate half three. The
    // sequence above U+10FFFF would give several, but its limit of 1 leaves one, which shows that
    // replacements count towards the limit as well.
    const Case cases[] = {
        {"ASCII", "abc", 259, "abc"},
        {"four-byte character counts once", "\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
        {"overlong slash", "\xC0\xAF", 259, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate half", "\xED\xA0\x80", 259, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1, "\xEF\xBF\xBD"},
        {"truncated at the end", "ab\xE4\xB8", 259, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"zero limit", "abc", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CleanLanguageText(c.in, c.max), c.out);
    }
}

TEST(LanguageTextTest, LanguageIdsAndLocales)
{
    // Ids are read as hexadecimal, after leading blanks and an optional 0x, up to the first
    // character that doesn't fit: "12zz" gives 0x12. Text with no usable digits gives 0, and so
    // does a minus sign. Nine digits exceed 32 bits and stop at 0xFFFFFFFF instead of wrapping
    // round.
    const std::pair<std::string, uint32_t> ids[] = {
        {"0409", 0x409}, {" 0x0804", 0x804}, {"080c", 0x80C}, {"12zz", 0x12}, {"", 0}, {"zz", 0},
        {"-1", 0}, {"FFFFFFFF", 0xFFFFFFFF}, {"123456789", 0xFFFFFFFF},
    };
    for (const auto& [text, id] : ids) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseLanguageId(text), id);
    }
    // Encoding and modifier are ignored, and a hyphen works like an underscore. The region matters
    // for zh_CN and zh_TW, while de_LU gets the general German id 0407. C, POSIX and an empty
    // locale mean English; an unknown language gives 0.
    const std::pair<std::string, uint32_t> locales[] = {
        {"zh_CN.UTF-8", 0x0804}, {"zh_TW.UTF-8", 0x0404}, {"en_GB.UTF-8@euro", 0x0809}, {"de_LU", 0x0407},
        {"fr", 0x040C}, {"C", 0x0409}, {"POSIX", 0x0409}, {"C.UTF-8", 0x0409}, {"", 0x0409}, {"xx_YY", 0},
        {"pt-BR", 0x0416},
    };
    for (const auto& [locale, id] : locales) {
        SCOPED_TRACE(locale);
        EXPECT_EQ(LanguageIdFromLocale(locale), id);
    }
}

// The help entry comes from a file and is joined to a folder path, so anything with a directory
// part, or "..", gives an empty path instead of one that leads out of the help folder.
TEST_F(LanguageTest, HelpFileMustBeAPlainName)
{
    const std::pair<std::string, std::string> cases[] = {
        {"guide.pdf", "/opt/t/help/guide.pdf"},
        {"../../etc/passwd", ""},
        {"sub/guide.pdf", ""},
        {"..", ""},
        {"", ""},
    };
    for (const auto& [help, path] : cases) {
        SCOPED_TRACE(help);
        // Overwrites the same a.ini for each row; the catalog below is new each time, so it reads
        // the row's own entry.
        Write("a.ini", "[language]\nid=0409\nhelp=" + help + "\n");
        LanguageCatalog catalog(lan_.string(), 0x0409);
        catalog.SelectLanguage("");
        EXPECT_EQ(catalog.HelpFilePath("/opt/t"), path);
    }
}

// Pairs are code, then text id. Code 0 maps to 0, meaning there is no error to describe, and 411
// is the answer for codes without a text of their own. INT_MIN and INT_MAX make sure that the
// extremes end there too.
TEST(ErrorTextIdTest, CodesMapToTheirTexts)
{
    const std::pair<int, int> cases[] = {
        {0, 0},
        {10001, 412}, {10246, 412}, {10007, 418}, {10101, 418}, {10212, 459}, {10213, 459},
        {10220, 458}, {10228, 458}, {10229, 439}, {10230, 458}, {10238, 458}, {10239, 411}, {10240, 439},
        {10242, 464}, {10247, 464}, {10248, 690}, {10249, 411}, {10251, 701}, {10000, 411}, {1, 411}, {INT_MAX, 411},
        {-1, 411}, {-2, 440}, {-6, 444}, {-15, 444}, {-9, 411}, {-34, 411}, {-38, 615}, {-57, 426},
        {-73, 464}, {-75, 411}, {-76, 689}, {-77, 705}, {-78, 411}, {INT_MIN, 411},
    };
    for (const auto& [code, id] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ErrorTextId(code), id);
    }
    EXPECT_EQ(AppErrorTextId(5), 411);
    EXPECT_EQ(DeviceErrorTextId(-16), 411);
}

// Pins positions as well as content, since the lists are read by index.
TEST(ErrorTextIdTest, ActionTablesKeepTheirOrder)
{
    // The size is asserted first, because the lines below index into the list and would read past
    // the end of a shorter one.
    ASSERT_EQ(ActionTextIds().size(), 19u);
    EXPECT_EQ(ActionTextIds()[2].text_id, 392);
    EXPECT_EQ(ActionTextIds()[16].code, 5);
    const auto types = DeviceLogTypeTextIds();
    ASSERT_EQ(types.size(), 65u);
    EXPECT_EQ(types.front().code, 9);
    EXPECT_EQ(types.back().code, 122);
    // The index is a position, not the entry's code. For code 1 this checks position 1 against
    // text 246 and position 9 against text 255; for code 7, position 7 against 252 and position 15
    // against 261.
    for (int code = 1; code <= 7; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(types[size_t(code)].text_id, 245 + code);  // main type
        EXPECT_EQ(types[size_t(code) + 8].text_id, 254 + code);  // system subtype
    }
}

// The shipped English file carries every text the tables can ask for.
TEST(ShippedLanguageTest, EnglishHasEveryTableText)
{
    // Checks the source folder and the one beside the built program, so a stale or incomplete copy
    // made by the build fails as well.
    for (const std::string& dir : {std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan",
                                  std::string(TALVORO_BIN_DIR) + "/lan"}) {
        SCOPED_TRACE(dir);
        // Asks for 0804 while expecting 0409, so this also runs the fallback to English. Adding a
        // 0804 file to the folder would make the id check below fail.
        LanguageCatalog catalog(dir, 0x0804);
        catalog.SelectLanguage("");
        ASSERT_TRUE(catalog.Current());
        EXPECT_EQ(catalog.Current()->id, "0409");
        EXPECT_FALSE(catalog.LanguageText(kMsgStringTable, kCaptionTextId).empty());
        // Many codes share one text, so a set asks for each id once. The two code ranges go beyond
        // the mapped codes on purpose, which brings the default text 411 in as well.
        std::set<int> ids;
        for (int code = -100; code <= 0; ++code)
            ids.insert(ErrorTextId(code));
        for (int code = 10000; code <= 10300; ++code)
            ids.insert(ErrorTextId(code));
        // Code 0 lies in the first range and yields id 0, which stands for "no text" and has no
        // entry to look up.
        ids.erase(0);
        for (int id : ids) {
            SCOPED_TRACE(id);
            EXPECT_FALSE(catalog.LanguageText(kErrorDescription, id).empty());
        }
        const ActionNameLists lists = LoadActionNames(catalog);
        ASSERT_EQ(lists.actions.size(), 19u);
        ASSERT_EQ(lists.device_log_types.size(), 65u);
        EXPECT_EQ(lists.actions[0], (ActionName{0, "User log-in"}));
        for (const ActionName& a : lists.actions)
            EXPECT_FALSE(a.name.empty()) << a.code;
        for (const ActionName& a : lists.device_log_types)
            EXPECT_FALSE(a.name.empty()) << a.code;
    }
}

// Collects the ids from the tables the client itself uses, so a column or label added there is
// checked here without a change to this test.
TEST(ShippedLanguageTest, EnglishHasTheAccountLoginAndLogTexts)
{
    LanguageCatalog catalog(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x0409);
    catalog.SelectLanguage("");
    ASSERT_TRUE(catalog.Current());
    // A set, since the tables may name the same id more than once.
    std::set<int> ctrl(std::begin(kLoginTextIds), std::end(kLoginTextIds));
    ctrl.insert(std::begin(kLogPanelTextIds), std::end(kLogPanelTextIds));
    for (const LogColumn& c : kLogColumns)
        ctrl.insert(c.text_id);
    for (int privilege = 0; privilege <= 3; ++privilege)
        ctrl.insert(PrivilegeNameTextId(privilege));
    ctrl.insert({kAllOperatorsTextId, 410});
    for (int id : ctrl) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(catalog.LanguageText(kCtrlStringTable, id).empty());
    }
    // These ids belong to the message table, not the control table, so they can't join the set
    // above.
    for (int id : {kWrongPasswordTextId, kLogSearchBusyTextId, kLogExportedTextId}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(catalog.LanguageText(kMsgStringTable, id).empty());
    }
}

// Splits one flags word into icon, buttons, default button and the result of Escape.
TEST(MessageBoxTest, FlagsGiveButtonsIconAndDefault)
{
    struct Case {
        const char* what;
        uint32_t flags;
        MessageIcon icon;
        std::vector<int> buttons;
        int default_button;
        // The result when the box is closed with Escape: Cancel where there is such a button, OK
        // when OK stands alone, and 0 when neither applies, as with Yes/No.
        int escape;
    };
    // A default position beyond the last button falls back to the first one: kDefButton3 on a box
    // with just OK gives kIdOk. An unknown button kind turns into a plain OK box without an icon.
    const Case cases[] = {
        {"error box", mb::kOk | mb::kIconError, MessageIcon::Error, {kIdOk}, kIdOk, kIdOk},
        {"question, No default", mb::kYesNo | mb::kIconQuestion | mb::kDefButton2, MessageIcon::Question, {kIdYes, kIdNo}, kIdNo, 0},
        {"OK/Cancel warning", mb::kOkCancel | mb::kIconWarning, MessageIcon::Warning, {kIdOk, kIdCancel}, kIdOk, kIdCancel},
        {"Yes/No/Cancel third default", mb::kYesNoCancel | mb::kDefButton3, MessageIcon::None, {kIdYes, kIdNo, kIdCancel}, kIdCancel, kIdCancel},
        {"default beyond the buttons", mb::kOk | mb::kDefButton3 | mb::kIconInformation, MessageIcon::Information, {kIdOk}, kIdOk, kIdOk},
        {"retry/cancel", mb::kRetryCancel, MessageIcon::None, {kIdRetry, kIdCancel}, kIdRetry, kIdCancel},
        {"abort/retry/ignore", mb::kAbortRetryIgnore | mb::kDefButton2, MessageIcon::None, {kIdAbort, kIdRetry, kIdIgnore}, kIdRetry, 0},
        {"unknown button kind", 0xF | 0x70, MessageIcon::None, {kIdOk}, kIdOk, kIdOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageBoxModel box = MakeMessageBox("cap", "text", c.flags);
        EXPECT_EQ(box.caption, "cap");
        EXPECT_EQ(box.text, "text");
        EXPECT_EQ(box.icon, c.icon);
        EXPECT_EQ(box.buttons, c.buttons);
        EXPECT_EQ(box.default_button, c.default_button);
        EXPECT_EQ(box.escape_result, c.escape);
    }
}

// Stands in for the real box window: it keeps a copy of each model and answers at once, so the box
// functions can run without a user or a widget.
class ScriptedPresenter : public MessageBoxPresenter {
public:
    int Present(QWidget*, const MessageBoxModel& box) override
    {
        shown.push_back(box);
        return answer ? answer : box.default_button;
    }
    std::vector<MessageBoxModel> shown;
    // Zero means "press the default button". Any other value is returned for each later box,
    // whether or not that box has such a button.
    int answer = 0;
};

// The client's own functions: TALVORO_HOME's config.ini chooses the file,
// the boxes reach the presenter with the file's texts.
TEST_F(LanguageTest, ClientBoxesUseTheChosenLanguage)
{
    fs::create_directories(fs::path(temp_.path()) / "config");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before SelectLanguage reads it.
    std::ofstream(fs::path(temp_.path()) / "config" / "config.ini") << "[Talvoro]\ndefaultlan=0407\n";
    Write("de.ini", "[language]\nid=0407\nhelp=hilfe.pdf\n[MSGSTRINGTABLE]\n130=Talvoro DE\n500=Wirklich?\n"
                    "[ERRORDESCRIPTION]\n411=Unbekannt\n451=Offline\n[CTRLSTRINGTABLE]\n400=Maximieren\n"
                    "[ACTIONDESCRIPTION]\n222=Anmelden\n");
    // A second file makes the choice a real one: without the defaultlan entry, German would not be
    // the obvious result.
    Write("en.ini", LanguageFile("0409"));
    const char* old_home = std::getenv("TALVORO_HOME");
    // Copies the value, because the pointer from getenv may become invalid once setenv changes the
    // variable.
    const std::string saved = old_home ? old_home : "";
    setenv("TALVORO_HOME", temp_.path().c_str(), 1);
    SelectLanguage();
    // Puts the environment back before the first ASSERT. An ASSERT leaves the test at once, and a
    // later test would then run with this folder as its home.
    if (old_home)
        setenv("TALVORO_HOME", saved.c_str(), 1);
    else
        unsetenv("TALVORO_HOME");

    ASSERT_TRUE(ClientLanguage().Current());
    EXPECT_EQ(ClientLanguage().Current()->id, "0407");
    EXPECT_EQ(CtrlText(400), "Maximieren");
    EXPECT_EQ(LoadActionNames().actions[0].name, "Anmelden");

    EXPECT_EQ(ShowErrorBox(-16, nullptr), kIdNone);  // no presenter yet: nothing shown

    ScriptedPresenter presenter;
    // The setter returns the presenter it replaces; null confirms that no earlier test left one
    // behind.
    ASSERT_EQ(SetMessageBoxPresenter(&presenter), nullptr);
    // Code 0 has no text, so no box appears and the result is kIdNone.
    EXPECT_EQ(ShowErrorBox(0, nullptr), kIdNone);
    EXPECT_TRUE(presenter.shown.empty());
    EXPECT_EQ(ShowErrorBox(kAppDeviceOffline, nullptr), kIdOk);
    EXPECT_EQ(ShowErrorBox(-78, nullptr), kIdOk);
    // The script has no answer yet, so this returns the default button, and a question defaults to
    // No.
    EXPECT_EQ(ShowQuestionBox(nullptr, 500), kIdNo);
    presenter.answer = kIdYes;
    EXPECT_EQ(ShowQuestionBox(nullptr, 500), kIdYes);
    // The scripted Yes still applies here, although this is a plain OK box. It shows that the
    // presenter's answer is passed through unchanged.
    EXPECT_EQ(ShowSystemErrorBox(ENOENT, nullptr), kIdYes);
    EXPECT_EQ(ShowSystemErrorBox(99999, nullptr), kIdNone);  // no system text
    EXPECT_EQ(ShowSystemErrorBox(-1, nullptr), kIdNone);
    // The presenter is a local object, so it has to be taken out before the test ends, or later
    // boxes would reach a destroyed one.
    SetMessageBoxPresenter(nullptr);

    // Five boxes: offline, the unknown code, the question twice and the ENOENT error. The calls
    // that returned kIdNone add nothing.
    ASSERT_EQ(presenter.shown.size(), 5u);
    EXPECT_EQ(presenter.shown[0], MakeMessageBox("Talvoro DE", "Offline", mb::kOk | mb::kIconError));
    EXPECT_EQ(presenter.shown[1].text, "Unbekannt");
    EXPECT_EQ(presenter.shown[2], MakeMessageBox("Talvoro DE", "Wirklich?", mb::kYesNo | mb::kIconQuestion | mb::kDefButton2));
    EXPECT_EQ(presenter.shown[4].caption, "Talvoro DE");
    EXPECT_EQ(presenter.shown[4].text, *SystemErrorText(ENOENT));
    EXPECT_EQ(presenter.shown[4].icon, MessageIcon::Error);
}

// Readers on other threads while the language is chosen again.
TEST_F(LanguageTest, LookupsRaceWithSelection)
{
    Write("a.ini", LanguageFile("0409", "One"));
    // Selected once before the threads start, so the readers have a language to find from their
    // first lookup.
    LanguageCatalog catalog(lan_.string(), 0x0409);
    catalog.SelectLanguage("");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string text = catalog.LanguageText(kMsgStringTable, 130);
                // A reader may get no text or the whole one, but not a mixture or a damaged
                // string.
                EXPECT_TRUE(text.empty() || text == "One") << text;
                (void)catalog.Current();
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        catalog.SelectLanguage("");
    // The flag is set before the joins, or the readers would loop forever. The joins must come
    // before the scope ends, because the threads use catalog and stop by reference.
    stop = true;
    for (std::thread& t : readers)
        t.join();
}

}  // namespace
}  // namespace talvoro
