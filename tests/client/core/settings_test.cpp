// The client's settings file: normalisation of every [Talvoro] key, the
// rewrite that keeps what it does not know, the lists and the autostart
// entry.
#include "app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "system/ini_file.h"
#include "system/secret_box.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace talvoro {
namespace {

// The raw text, for checks that parsing would hide: the byte order mark, comments, line ends and
// passwords in plain text.
std::string Read(const fs::path& p) { return testsupport::ReadFileText(p.string()); }


// Each test writes a config.ini, lets a ClientSettings read it, then looks at the record in memory
// and at the file, which Reload parses afresh. Two ClientSettings objects in one test share
// nothing but that file and the secret box, so a second one shows what was really stored.
class SettingsTest : public ::testing::Test {
protected:
    // The config folder has to exist before the key is opened in it and before WriteConfig runs,
    // since an ofstream does not create folders. The home and autostart folders are only named,
    // not made.
    void SetUp() override
    {
        dir_ = temp_.path();
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "config");
        box_ = platform::SecretBox::Open((dir_ / "config" / "talvoro.key").string());
        ASSERT_TRUE(box_);
    }

    // Every path lies in the temporary folder. The folder check is replaced by a prefix test, so
    // "/ok/pictures" is usable on any machine without existing. The program path has a space in it
    // for the quoting check of the autostart entry. secrets points into the fixture, so the
    // settings must not outlive it.
    SettingsEnvironment Env()
    {
        SettingsEnvironment env;
        env.config_dir = (dir_ / "config").string();
        env.home = (dir_ / "home").string();
        env.autostart_dir = (dir_ / "autostart").string();
        env.program_path = (dir_ / "bin dir" / "Talvoro").string();
        env.folder_usable = [](const std::string& f) { return f.rfind("/ok/", 0) == 0; };
        env.secrets = &*box_;
        return env;
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // next line can already read the text. Binary mode keeps \r\n and the UTF-16 bytes as they
    // are, and the zero bytes go out too because the string's length is used.
    void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config" / "config.ini", std::ios::binary) << text; }
    platform::IniFile Reload()
    {
        platform::IniFile ini;
        EXPECT_TRUE(ini.Load((dir_ / "config" / "config.ini").string()));
        return ini;
    }

    testsupport::TempDir temp_{"client_settings"};
    fs::path dir_;
    std::optional<platform::SecretBox> box_;
};

// Each row writes one line, reads it, checks the field and the rewritten file, then reads that
// file again.
TEST_F(SettingsTest, EachKeyIsNormalisedAndWrittenBack)
{
    // written selects the check on the file: a value the key must now have, or null for a key that
    // is read but not rewritten. With null, a line given in the file must stay as it was, and a
    // key that was missing must stay missing.
    struct Case {
        const char* name;
        const char* line;  // the [Talvoro] line, "" for none
        std::function<int64_t(const AppSettings&)> field;
        int64_t value;
        const char* key;
        const char* written;  // value in the rewritten file; null: key not written, line kept
    };
    // Each getter widens its field to int64_t, so one table can hold fields of different integer
    // types.
    auto time_sync = [](const AppSettings& s) { return int64_t(s.time_sync); };
    auto record_length = [](const AppSettings& s) { return int64_t(s.record_length); };
    auto loop_interval = [](const AppSettings& s) { return int64_t(s.loop_interval); };
    auto applog = [](const AppSettings& s) { return int64_t(s.applog_alive); };
    auto k2v = [](const AppSettings& s) { return int64_t(s.k2v_stream); };
    auto p2p = [](const AppSettings& s) { return int64_t(s.p2p_stream); };
    auto cloud = [](const AppSettings& s) { return int64_t(s.cloud_account); };
    auto clean = [](const AppSettings& s) { return int64_t(s.clean_records); };
    auto tab = [](const AppSettings& s) { return int64_t(s.app_tabwidth); };
    auto layout = [](const AppSettings& s) { return int64_t(s.app_layouttype); };
    auto auto_login = [](const AppSettings& s) { return int64_t(s.auto_login); };
    auto detect = [](const AppSettings& s) { return int64_t(s.detect_protocol); };
    // Missing and bad values can differ: a missing time_sync gives 1800, while 60 or a number too
    // large to hold gives 7200. Byte-sized fields are cut, not refused: 300 is 256 + 44 and
    // becomes 44, 257 becomes 1. The neighbours 299999 and 300000 pin the lower limit of
    // loop_interval.
    const Case cases[] = {
        {"time_sync 0 is off", "time_sync=0", time_sync, -1, "time_sync", "-1"},
        {"time_sync -1 stays off", "time_sync=-1", time_sync, -1, "time_sync", "-1"},
        {"time_sync 60 is too short", "time_sync=60", time_sync, 7200, "time_sync", "7200"},
        {"time_sync missing", "", time_sync, 1800, "time_sync", "1800"},
        {"time_sync with blanks and trailing text", "time_sync=  3600 s", time_sync, 3600, "time_sync", "3600"},
        {"time_sync far too large", "time_sync=99999999999999999999", time_sync, 7200, "time_sync", "7200"},
        {"record_length 1801", "record_length=1801", record_length, 600, "record_length", "600"},
        {"record_length 300 stays", "record_length=300", record_length, 300, "record_length", "300"},
        {"record_length negative", "record_length=-5", record_length, 600, "record_length", "600"},
        {"record_length unreadable", "record_length=abc", record_length, 600, "record_length", "600"},
        {"loop_interval below range", "loop_interval=299999", loop_interval, 1800000, "loop_interval", "1800000"},
        {"loop_interval in range", "loop_interval=300000", loop_interval, 300000, "loop_interval", "300000"},
        {"applog_alive 2", "applog_alive=2", applog, 6, "applog_alive", "6"},
        {"applog_alive 3 stays", "applog_alive=3", applog, 3, "applog_alive", "3"},
        {"k2v_stream 5", "k2v_stream=5", k2v, 3, "k2v_stream", nullptr},
        {"k2v_stream 6 stays", "k2v_stream=6", k2v, 6, "k2v_stream", nullptr},
        {"p2p_stream 5 stays", "p2p_stream=5", p2p, 5, "p2p_stream", nullptr},
        {"p2p_stream 4", "p2p_stream=4", p2p, 5, "p2p_stream", nullptr},
        {"cloud_account missing", "", cloud, 1, "cloud_account", nullptr},
        {"cloud_account empty", "cloud_account=", cloud, 1, "cloud_account", nullptr},
        {"cloud_account 0", "cloud_account=0", cloud, 0, "cloud_account", nullptr},
        {"clean_records missing", "", clean, 1, "clean_records", nullptr},
        {"clean_records 0", "clean_records=0", clean, 0, "clean_records", nullptr},
        {"app_tabwidth keeps the low byte", "app_tabwidth=300", tab, 44, "app_tabwidth", "44"},
        {"app_layouttype 0", "app_layouttype=0", layout, 3, "app_layouttype", "3"},
        {"app_layouttype 8 stays", "app_layouttype=8", layout, 8, "app_layouttype", "8"},
        {"app_layouttype 7 has no grid", "app_layouttype=7", layout, 3, "app_layouttype", "3"},
        {"app_layouttype negative", "app_layouttype=-2", layout, 3, "app_layouttype", "3"},
        {"flag of 257 keeps its low byte", "auto_login=257", auto_login, 1, "auto_login", "1"},
        {"detect_protocol as it is", "detect_protocol=-7", detect, -7, "detect_protocol", "-7"},
        {"key names ignore case", "TIME_SYNC=0", time_sync, -1, "time_sync", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(std::string("[Talvoro]\n") + c.line + "\n");
        // A new object for each row, so nothing read for the row before can show through.
        ClientSettings settings(Env());
        // ReadSettings also writes the normalised section back, which is why the file can be
        // checked without a call to WriteSettings.
        EXPECT_EQ(settings.ReadSettings(), 0);
        EXPECT_EQ(c.field(settings.Settings()), c.value);
        const platform::IniFile ini = Reload();
        // For k2v_stream=5 the record holds 3 but the file must still say 5, so key and value are
        // joined again and compared with the original line. An empty line begins with the
        // terminating zero, which makes *c.line false.
        if (c.written)
            EXPECT_EQ(ini.Get("Talvoro", c.key, "(missing)"), c.written);
        else if (*c.line)
            EXPECT_EQ(std::string(c.key) + "=" + ini.Get("Talvoro", c.key, "(missing)"), c.line);
        else
            EXPECT_FALSE(ini.Find("Talvoro", c.key));
        // The rewritten file reads back to the same record.
        ClientSettings again(Env());
        // Normalising must settle after one pass: 60 is written as 7200, and 7200 has to read back
        // as 7200. Otherwise the settings would change at every start.
        again.ReadSettings();
        EXPECT_EQ(again.Settings(), settings.Settings());
    }
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndACompleteFile)
{
    ClientSettings settings(Env());
    settings.ReadSettings();
    // Apart from the three folders, the record must equal a default-constructed one. The fallback
    // folders do not begin with "/ok/", so they are taken without passing the folder check.
    AppSettings expected;
    expected.snap_path = (dir_ / "home/Talvoro/Image").string();
    expected.record_path = (dir_ / "home/Talvoro/Video").string();
    expected.media_path = (dir_ / "home/Talvoro/Media").string();
    EXPECT_EQ(settings.Settings(), expected);
    const platform::IniFile ini = Reload();
    // Compares the order as well as the names, so a key newly added to the rewrite belongs here
    // too. k2v_stream, p2p_stream, cloud_account and clean_records are read but not written, and
    // so are absent.
    EXPECT_EQ(ini.Keys("Talvoro"),
              (std::vector<std::string>{"snap_path", "record_path", "media_path", "record_length", "loop_interval",
                                        "applog_alive", "cloud_server", "time_sync", "auto_run", "auto_openvideo",
                                        "auto_login", "auto_stream", "detect_protocol", "app_layouttype",
                                        "app_tabwidth", "app_alarmheigh"}));
    struct stat st{};
    ASSERT_EQ(stat((dir_ / "config" / "config.ini").c_str(), &st), 0);
    // The mask drops the file type bits; what remains is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, UnusableFoldersFallBackToTheHomeFolder)
{
    // One folder that passes the check and two that do not, a Windows path and a missing folder.
    // Only the first may be kept.
    WriteConfig("[Talvoro]\nsnap_path=/ok/pictures\nrecord_path=D:\\Talvoro\\Video\nmedia_path=/gone/media\n");
    {
        ClientSettings settings(Env());
        settings.ReadSettings();
        EXPECT_EQ(settings.Settings().snap_path, "/ok/pictures");
        EXPECT_EQ(settings.Settings().record_path, (dir_ / "home/Talvoro/Video").string());
        EXPECT_EQ(settings.Settings().media_path, (dir_ / "home/Talvoro/Media").string());
        // The fallback also goes into the file, so the unusable path is replaced there and not
        // just in memory.
        EXPECT_EQ(Reload().Get("Talvoro", "media_path"), (dir_ / "home/Talvoro/Media").string());
    }
    WriteConfig("[Talvoro]\nsnap_path=/gone\n");
    SettingsEnvironment env = Env();
    // Without a home folder there is no fallback. snap_path is refused and record_path is not in
    // the file at all; both end up empty.
    env.home.clear();  // nowhere to put them: the folders stay empty
    ClientSettings settings(env);
    settings.ReadSettings();
    EXPECT_EQ(settings.Settings().snap_path, "");
    EXPECT_EQ(settings.Settings().record_path, "");
}

// Calls the real FolderUsable, not the prefix test from Env.
TEST_F(SettingsTest, FolderCheckOnTheRealFileSystem)
{
    // A regular file, so that a path below it can never be created.
    std::ofstream(dir_ / "plain_file") << "x";
    struct Case {
        std::string folder;
        bool usable;
    };
    // A folder that does not exist yet is usable when what exists above it is a folder, as dir_ is
    // here, but not when that is a file. The row with a line break matters because a value in the
    // settings file must fit on one line.
    const Case cases[] = {
        {dir_.string(), true},
        {(dir_ / "not/yet/made").string(), true},  // made when the first file is written
        {(dir_ / "plain_file/below").string(), false},
        {"relative/folder", false},
        {"C:\\Talvoro\\Image", false},
        {"", false},
        {dir_.string() + "/line\nbreak", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(FolderUsable(c.folder), c.usable);
    }
}

TEST_F(SettingsTest, RewriteKeepsUnknownKeysCommentsAndSectionsOfAUtf16File)
{
    // Mixes known keys, an unknown key, a comment and two other sections, all with \r\n line ends.
    const std::string text =
        "; written by the installer\r\n[Talvoro]\r\nsnap_path=/ok/Bilder/Überwachung\r\nk2v_stream=6\r\n"
        "defaultlan=0804\r\nfuture_key=kept\r\n[Cantorel]\r\nVolumeFree=7\r\n[Mine]\r\nx=y\r\n";
    // The byte order mark of little-endian UTF-16; the low byte of each character comes first.
    std::string utf16 = "\xFF\xFE";
    // No step in the header, because a character takes one or two bytes of the UTF-8 text. An
    // ASCII character becomes itself and a zero byte; C3 9C, which is U+00DC, becomes DC 00.
    for (size_t i = 0; i < text.size();) {
        // The text is UTF-8; "Ü" is the only non-ASCII character.
        if (static_cast<unsigned char>(text[i]) == 0xC3 && static_cast<unsigned char>(text[i + 1]) == 0x9C) {
            utf16 += "\xDC";
            // Added as a char, since += "\0" would append an empty string.
            utf16 += '\0';
            i += 2;
            continue;
        }
        utf16 += text[i++];
        utf16 += '\0';
    }
    WriteConfig(utf16);
    ClientSettings settings(Env());
    settings.ReadSettings();
    EXPECT_EQ(settings.Settings().snap_path, "/ok/Bilder/Überwachung");
    EXPECT_EQ(settings.Settings().k2v_stream, 6);
    EXPECT_EQ(settings.LanguageChoice(), "0804");

    const std::string written = Read(dir_ / "config" / "config.ini");
    // A match at position 0 shows two things at once: no byte order mark stands before the
    // comment, and its line now ends in \n alone.
    EXPECT_EQ(written.rfind("; written by the installer\n", 0), 0u) << written;  // UTF-8 now, no BOM
    const platform::IniFile ini = Reload();
    EXPECT_EQ(ini.Get("Talvoro", "snap_path"), "/ok/Bilder/Überwachung");
    // The rewrite has to keep unknown keys inside its own section as well as whole sections it
    // does not use.
    EXPECT_EQ(ini.Get("Talvoro", "future_key"), "kept");
    EXPECT_EQ(ini.Get("Talvoro", "k2v_stream"), "6");
    EXPECT_EQ(ini.Get("Cantorel", "VolumeFree"), "7");
    EXPECT_EQ(ini.Get("Mine", "x"), "y");
}

TEST_F(SettingsTest, ValuesWithLineBreaksCannotAddKeys)
{
    ClientSettings settings(Env());
    settings.ReadSettings();
    AppSettings edited = settings.Settings();
    // Written as it stands, this would end the media_path line and open a [DefaultUser] section
    // with CountNum=5.
    edited.media_path = "/ok/m\n[DefaultUser]\nCountNum=5";
    settings.SetSettings(edited);
    ASSERT_TRUE(settings.WriteSettings());
    const platform::IniFile ini = Reload();
    EXPECT_FALSE(ini.Find("DefaultUser", "CountNum"));
    // The bad value is written as empty and WriteSettings still succeeds. The language choice
    // below behaves differently: it is refused with false.
    EXPECT_EQ(ini.Get("Talvoro", "media_path", "(missing)"), "");
    EXPECT_FALSE(settings.WriteLanguageChoice("0804\n[x]"));
    EXPECT_TRUE(settings.WriteLanguageChoice("0409"));
    EXPECT_EQ(settings.LanguageChoice(), "0409");
}

TEST_F(SettingsTest, DefaultLoginsAreSealedAndOlderPlainValuesStillRead)
{
    // Three kinds of entry: a plain password, a name of 40 characters that is cut to 31, and a
    // sealed password that cannot be opened, which gives an empty one while the name is kept.
    WriteConfig("[DefaultUser]\nCountNum=3\nUserName01=admin\nPassWord01=plain-old\nUserName02=" +
                std::string(40, 'u') + "\nPassWord02=\nUserName03=ой\nPassWord03=sealed1:AAAA\n");
    ClientSettings settings(Env());
    settings.ReadDefaultUsers();
    ASSERT_EQ(settings.DefaultUsers().size(), 3u);
    EXPECT_EQ(settings.DefaultUsers()[0], (DefaultDeviceLogin{1, "admin", "plain-old"}));
    EXPECT_EQ(settings.DefaultUsers()[1].user, std::string(31, 'u'));
    EXPECT_EQ(settings.DefaultUsers()[2], (DefaultDeviceLogin{3, "ой", ""}));  // sealed under no key we hold

    settings.SetDefaultUsers({{1, "admin", "12345"}, {2, "user", "pä\"ss"}});
    ASSERT_TRUE(settings.WriteDefaultUsers());
    // The raw text is searched, so the password would be found under whatever key it had been
    // written.
    const std::string file = Read(dir_ / "config" / "config.ini");
    EXPECT_EQ(file.find("12345"), std::string::npos) << file;
    // Going from three logins to two lowers CountNum but does not delete the entries of the third.
    EXPECT_EQ(Reload().Get("DefaultUser", "CountNum"), "2");
    EXPECT_TRUE(platform::SecretBox::IsSealed(Reload().Get("DefaultUser", "PassWord01")));
    EXPECT_EQ(Reload().Get("DefaultUser", "UserName03"), "ой");  // stays, no longer read

    // A new object has to open the sealed values from the file. The quote and the non-ASCII letter
    // must come through unchanged.
    ClientSettings again(Env());
    again.ReadDefaultUsers();
    EXPECT_EQ(again.DefaultUsers(),
              (std::vector<DefaultDeviceLogin>{{1, "admin", "12345"}, {2, "user", "pä\"ss"}}));

    // Without a secret box nothing can be sealed, so the write is refused and the file stays byte
    // for byte the same; the password is not stored in plain text instead.
    SettingsEnvironment keyless = Env();
    keyless.secrets = nullptr;
    ClientSettings no_key(keyless);
    no_key.SetDefaultUsers({{1, "x", "y"}});
    EXPECT_FALSE(no_key.WriteDefaultUsers());
    EXPECT_EQ(Read(dir_ / "config" / "config.ini"), file);
    no_key.ReadDefaultUsers();
    // The read replaced the "y" set above: the sealed password in the file cannot be opened
    // without the box, so it comes back empty.
    EXPECT_EQ(no_key.DefaultUsers()[0].password, "");
}

TEST_F(SettingsTest, ListCountsAndTextWidthsAreBounded)
{
    // The file asks for far more logins than allowed and names none of them. The list still gets
    // exactly kMaxDefaultLogins entries, so the limit and not the file decides its size.
    std::string text = "[DefaultUser]\nCountNum=2147483647\n[OnvifAutoBindDisable]\nCountNum=40\n";
    // Names are padded to two digits, as in TradeName01 and TradeName10. 40 entries are written
    // and only the first 32 may be read.
    for (int n = 1; n <= 40; ++n)
        text += "TradeName" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "=maker" + std::to_string(n) + "\n";
    text += "TradeName01=" + std::string(70, 'm') + "\n";  // the first of two equal keys counts
    // 28 bytes of "b" leave room for one more, but "ä" takes two in UTF-8. It is dropped whole and
    // not split, and the "x" after it does not move up into its place.
    text += "[SelfUpdate]\nBoardId=" + std::string(28, 'b') + "äx\nUserId=42\n";
    WriteConfig(text);
    ClientSettings settings(Env());
    settings.ReadDefaultUsers();
    EXPECT_EQ(settings.DefaultUsers().size(), kMaxDefaultLogins);
    settings.ReadOnvifBindExclusions();
    ASSERT_EQ(settings.OnvifBindExclusions().size(), 32u);
    EXPECT_EQ(settings.OnvifBindExclusions()[0], "maker1");
    EXPECT_EQ(settings.OnvifBindExclusions()[31], "maker32");
    settings.ReadUpdateIdentity();
    EXPECT_EQ(settings.GetUpdateIdentity().BoardId, std::string(28, 'b'));  // "ä" would pass 29 bytes
    EXPECT_EQ(settings.GetUpdateIdentity().UserId, "42");
    // A key missing from the section reads as empty.
    EXPECT_EQ(settings.GetUpdateIdentity().ArchiveLang, "");
}

TEST_F(SettingsTest, AlarmColoursBoardTypesAndDatabasePassword)
{
    // The colours cover a value that is too short, one with blanks, one out of range and one in
    // lower case. None of the types checked below takes 9,9,9 from the last.
    WriteConfig("[Talvoro]\ndb_password=" + box_->Seal("s3cret") +
                "\n[Color]\nmotion=RGB(1,2)\nvideo_lost=RGB(1, 2, 3)\nalarm_in=RGB(300,-1,0)\n"
                "heart_lost=rgb(9,9,9)\n");
    ClientSettings settings(Env());
    settings.ReadAlarmColors();
    EXPECT_EQ(settings.GetAlarmTypeColor(1), MakeColorRef(255, 0, 0));  // two numbers only
    EXPECT_EQ(settings.GetAlarmTypeColor(2), MakeColorRef(1, 2, 3));
    // 300 is 0x12C and keeps 0x2C, -1 keeps 0xFF, and 0 stays. With red in the lowest byte this
    // makes 0x00FF2C.
    EXPECT_EQ(settings.GetAlarmTypeColor(4), 0x00FF2Cu);  // each cut to 8 bits
    EXPECT_EQ(settings.GetAlarmTypeColor(8), MakeColorRef(0, 0, 0));
    EXPECT_EQ(settings.GetAlarmTypeColor(16), MakeColorRef(205, 16, 118));
    // The types are single bits; 3 combines two of them, matches none and gives white.
    EXPECT_EQ(settings.GetAlarmTypeColor(3), 0xFFFFFFu);
    EXPECT_EQ(settings.DatabasePassword(), "s3cret");

    // Written after the settings object was made, and no read call follows, so the names are
    // looked up in the file on request.
    std::ofstream(dir_ / "config" / "boardtype.ini") << "[IPC]\n0x10=IPC-10\n[NVR]\n0x1A=NVR-26\n0x10=NVR-16\n";
    EXPECT_EQ(settings.GetBoardTypeName(0x1A), "NVR-26");
    // 0x10 is in both sections; the name from the first one wins.
    EXPECT_EQ(settings.GetBoardTypeName(0x10), "IPC-10");
    EXPECT_EQ(settings.GetBoardTypeName(0x1B), std::nullopt);

    WriteConfig("[Talvoro]\n");
    // No read call comes after WriteConfig: the password is fetched from the file each time, and a
    // missing key gives the default.
    EXPECT_EQ(settings.DatabasePassword(), kDefaultDatabasePassword);
}

TEST_F(SettingsTest, CloudSectionIsReadAndNeverWritten)
{
    ClientSettings settings(Env());
    settings.ReadCloudSettings();
    // There is no config.ini yet, so the defaults must come without any file.
    EXPECT_EQ(settings.CloudSettings(), CloudServiceSettings{});
    EXPECT_EQ(settings.CloudSettings().scheme, "https");
    EXPECT_EQ(settings.CloudSettings().app_key, "");

    // Kept as one string because it is searched for word for word after the rewrite. The order,
    // the upper-case HTTP and the unknown Region key must all survive.
    const std::string cloud = "[Cloud]\nHost1=one.example\nHost2=two.example\n"
                              "AppKey=0123456789ABCDEF0123456789ABCDEF\nScheme=HTTP\nCaFile=/etc/talvoro/ca.pem\n"
                              "Region=kept\n";
    WriteConfig("[Talvoro]\nrecord_length=900\n" + cloud);
    settings.ReadCloudSettings();
    const CloudServiceSettings c = settings.CloudSettings();
    EXPECT_EQ(c.hosts.first, "one.example");
    EXPECT_EQ(c.hosts.second, "two.example");
    EXPECT_EQ(c.app_key, "0123456789ABCDEF0123456789ABCDEF");
    // Lower-cased in the record only; the file keeps HTTP.
    EXPECT_EQ(c.scheme, "http");
    EXPECT_EQ(c.ca_file, "/etc/talvoro/ca.pem");
    ASSERT_EQ(settings.ReadSettings(), 0);  // writes [Talvoro] back
    const std::string text = Read(dir_ / "config" / "config.ini");
    EXPECT_NE(text.find(cloud), std::string::npos) << text;

    // Every row expects the defaults. A key must have exactly 32 digits from 0-9 and A-F, so 31,
    // 33, lower case and G are all refused.
    const struct {
        const char* name;
        const char* lines;
        CloudServiceSettings expected;
    } cases[] = {
        {"empty hosts keep the defaults", "Host1=\nHost2=\n", {}},
        {"lower-case key", "AppKey=0123456789abcdef0123456789abcdef\n", {}},
        {"key of 31 digits", "AppKey=0123456789ABCDEF0123456789ABCDE\n", {}},
        {"key of 33 digits", "AppKey=0123456789ABCDEF0123456789ABCDEF0\n", {}},
        {"key with a letter past F", "AppKey=0123456789ABCDEF0123456789ABCDEG\n", {}},
        {"other schemes mean https", "Scheme=ftp\n", {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        WriteConfig(std::string("[Cloud]\n") + tc.lines);
        // The same object is reused, so each read must also clear what came before. Otherwise
        // one.example from above would still be there in the first row.
        settings.ReadCloudSettings();
        EXPECT_EQ(settings.CloudSettings(), tc.expected);
    }
}

TEST_F(SettingsTest, UpdateServerComesFromSelfUpdateElseTheChinaRegionCloudHost)
{
    ClientSettings settings(Env());
    settings.ReadUpdateIdentity();
    // With no file, the server is the first default cloud host on port 8090 over https.
    EXPECT_EQ(settings.GetUpdateServer(), (UpdateServerSettings{CloudHosts{}.first, 8090, "https", ""}));

    const std::string self_update = "[SelfUpdate]\nUserId=7\nUpdateHost=updates.example\nUpdatePort=9443\n"
                                    "UpdateScheme=Http\nUpdateCaFile=/etc/talvoro/update-ca.pem\n";
    // Both hosts are given, and UpdateHost must win over Host1.
    WriteConfig("[Cloud]\nHost1=one.example\n" + self_update);
    settings.ReadUpdateIdentity();
    EXPECT_EQ(settings.GetUpdateServer(),
              (UpdateServerSettings{"updates.example", 9443, "http", "/etc/talvoro/update-ca.pem"}));
    EXPECT_EQ(settings.GetUpdateIdentity().UserId, "7");
    ASSERT_EQ(settings.ReadSettings(), 0);  // writes [Talvoro] back, [SelfUpdate] untouched
    EXPECT_NE(Read(dir_ / "config" / "config.ini").find(self_update), std::string::npos);

    // Ports 0 and 65536 lie just outside the range and fall back to 8090, while 65535 is kept. In
    // the first row [Cloud] comes after [SelfUpdate], so the order of the sections must not
    // matter.
    const struct {
        const char* name;
        const char* lines;
        UpdateServerSettings expected;
    } cases[] = {
        {"empty host: Host1 of [Cloud]", "[SelfUpdate]\nUpdateHost=\n[Cloud]\nHost1=one.example\nHost2=two.example\n",
         {"one.example", 8090, "https", ""}},
        {"port 0", "[SelfUpdate]\nUpdatePort=0\n", {CloudHosts{}.first, 8090, "https", ""}},
        {"port 65536", "[SelfUpdate]\nUpdatePort=65536\n", {CloudHosts{}.first, 8090, "https", ""}},
        {"port 65535", "[SelfUpdate]\nUpdatePort=65535\n", {CloudHosts{}.first, 65535, "https", ""}},
        {"other schemes mean https", "[SelfUpdate]\nUpdateScheme=ftp\n", {CloudHosts{}.first, 8090, "https", ""}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        WriteConfig(tc.lines);
        settings.ReadUpdateIdentity();
        EXPECT_EQ(settings.GetUpdateServer(), tc.expected);
    }
}

TEST_F(SettingsTest, AutoRunEntryFollowsTheSetting)
{
    ClientSettings settings(Env());
    // Nonzero means no matching entry; nothing has been written so far.
    EXPECT_NE(settings.ReadAutoRun(), 0);
    WriteConfig("[Talvoro]\nauto_run=1\n");
    // Reading auto_run=1 is enough to create the entry; WriteAutoRun is not called for it.
    settings.ReadSettings();
    EXPECT_EQ(settings.ReadAutoRun(), 0);
    const std::string entry = Read(settings.AutoRunPath());
    // The quotes are needed because "bin dir" contains a space, which would otherwise end the
    // program path.
    EXPECT_NE(entry.find("Exec=\"" + (dir_ / "bin dir" / "Talvoro").string() + "\""), std::string::npos) << entry;

    SettingsEnvironment other = Env();
    other.program_path = (dir_ / "elsewhere" / "Talvoro").string();
    // The entry exists but names another program path, so for this program it counts as not set.
    EXPECT_NE(ClientSettings(other).ReadAutoRun(), 0);

    EXPECT_EQ(settings.WriteAutoRun(false), 0);
    EXPECT_NE(settings.ReadAutoRun(), 0);
    // The entry is already gone, so a second removal reports ENOENT.
    EXPECT_EQ(settings.WriteAutoRun(false), ENOENT);
}

// One thread copies the record over and over while the other stores it. Two fields always change
// as a pair, 300 with "/ok/a" and 900 with "/ok/b", so a mixed copy shows up as a mismatch.
TEST_F(SettingsTest, WorkersReadWholeRecordsWhileThePanelStoresOne)
{
    ClientSettings settings(Env());
    settings.ReadSettings();
    AppSettings first = settings.Settings();
    first.record_length = 900;
    first.record_path = "/ok/b";
    // A valid pair must be stored before the reader starts, or it would compare the default folder
    // with "/ok/b".
    settings.SetSettings(first);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const AppSettings s = settings.Settings();
            // Both fields change together; a torn copy would mix them.
            EXPECT_EQ(s.record_path, s.record_length == 300 ? "/ok/a" : "/ok/b");
        }
    });
    // Even steps store 900 and "/ok/b", odd ones 300 and "/ok/a". The last step is 49, so "/ok/a"
    // must be in the file at the end.
    for (int i = 0; i < 50; ++i) {
        AppSettings s = settings.Settings();
        s.record_length = i % 2 ? 300 : 900;
        s.record_path = i % 2 ? "/ok/a" : "/ok/b";
        settings.SetSettings(s);
        ASSERT_TRUE(settings.WriteSettings());
    }
    stop = true;
    reader.join();
    EXPECT_EQ(Reload().Get("Talvoro", "record_path"), "/ok/a");  // the last one stored
}

// Uses no fixture, because ForProgram takes its folders from the environment and not from a
// SettingsEnvironment the test fills in.
TEST(SettingsProgram, FilesOfTheProgramFolder)
{
    testsupport::TempDir home("client_settings_home");
    // Both variables must be set before ForProgram is called. They stay set for the rest of the
    // process.
    setenv("TALVORO_HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/xdg").c_str(), 1);
    const SettingsEnvironment env = SettingsEnvironment::ForProgram();
    EXPECT_EQ(env.config_dir, home.path() + "/config");
    EXPECT_EQ(env.autostart_dir, home.path() + "/xdg/autostart");
    ASSERT_NE(env.secrets, nullptr);
    // The same box that ClientSecretBox returns, not a second one opened on the same key file.
    EXPECT_EQ(env.secrets, ClientSecretBox());
    struct stat st{};
    // The home folder is new, so the key file found here was made while the environment was set
    // up. It must be readable and writable by its owner alone.
    ASSERT_EQ(stat((home.path() + "/config/" + kClientKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(env.program_path.empty());
}

}  // namespace
}  // namespace talvoro
