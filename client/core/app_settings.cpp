/*
 * Reads the client's config.ini, brings its values into range and keeps them in memory for other
 * threads. The section readers load the file afresh, parse into locals and publish under mutex_;
 * the getters hand out copies taken under the same lock. The writers of config.ini hold
 * file_mutex_ from loading to saving, so one writer cannot undo another's keys and the keys it
 * does not set stay in the file. Passwords go through the SecretBox of the environment, and the
 * autostart entry is a separate desktop file beside all this.
 */
#include "app_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "system/ini_file.h"
#include "system/program_dir.h"
#include "system/secret_box.h"
#include "system/text.h"

namespace talvoro {

namespace {

constexpr char kMain[] = "Talvoro";
// Readable and writable by the owner only, since config.ini holds login and database passwords,
// some of them possibly in plain form.
constexpr unsigned kFileMode = 0600;

bool HasControl(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A line break in a value would start a new key or section when the file
// is written; such values are written empty instead.
std::string IniValue(const std::string& s) { return HasControl(s) ? std::string() : s; }

bool IsHex(const std::string& s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    // Empty text is not hexadecimal, so callers need no check of their own for it.
    return !s.empty();
}

std::string NumberedKey(const char* stem, size_t n)
{
    char key[32];
    // Two digits at least, not at most: stem UserName gives UserName01 for 1 and UserName100 for
    // 100.
    std::snprintf(key, sizeof key, "%s%02zu", stem, n);
    return key;
}

// How many numbered entries to read: CountNum, at most limit.
size_t CountNum(const platform::IniFile& ini, const char* section, size_t limit)
{
    const int64_t n = ParseSettingInt(ini.Get(section, "CountNum"));
    // Tested as a signed number before the cast: a CountNum of -3 gives 0 instead of a huge
    // size_t. A missing or non-numeric count gives 0 too.
    return n <= 0 ? 0 : size_t(std::min<int64_t>(n, int64_t(limit)));
}

// "RGB(%d,%d,%d)" as a scanf would read it: blanks before each number,
// nothing checked after the third. Numbers saturate instead of overflowing.
bool ParseRgb(const std::string& text, int rgb[3])
{
    const char* p = text.c_str();
    if (std::strncmp(p, "RGB(", 4) != 0)
        return false;
    p += 4;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != ',')
                return false;
            ++p;
        }
        // Blanks are skipped here only, after the bracket or a comma. "RGB(1, 2, 3)" is read,
        // while "RGB(1 ,2,3)" fails at the comma test.
        while (*p == ' ' || *p == '\t')
            ++p;
        bool neg = false;
        if (*p == '-' || *p == '+')
            neg = *p++ == '-';
        if (*p < '0' || *p > '9')
            return false;
        long long v = 0;
        while (*p >= '0' && *p <= '9') {
            // v is at most INT_MAX before each step, so v * 10 + 9 fits a long long, and the
            // negated value below still fits an int.
            v = std::min<long long>(v * 10 + (*p++ - '0'), INT_MAX);
        }
        // Written as the numbers are read, so after a false return rgb may be partly filled and
        // must not be used.
        rgb[i] = int(neg ? -v : v);
    }
    return true;
}

// Desktop Entry Specification, "The Exec key": an argument with reserved
// characters goes in double quotes, with ", `, $ and \ escaped inside; the
// value itself escapes \ again, and % is doubled.
std::string ExecValue(const std::string& path)
{
    const std::string reserved = " \t\"'\\><~|&;$*?#()`";
    std::string arg;
    // A path without reserved characters stays unquoted. ReadAutoRun compares with this exact
    // text, so a change of the quoting makes entries already on disk count as different.
    if (path.find_first_of(reserved) == std::string::npos) {
        arg = path;
    } else {
        arg = "\"";
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                arg += '\\';
            arg += c;
        }
        arg += '"';
    }
    // The second pass works on the quoted text, so a backslash added above is doubled here:
    // /opt/$x becomes "/opt/\$x" in the first pass and "/opt/\\$x" in the second.
    std::string out;
    for (char c : arg) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

std::string ProgramStem(const std::string& program_path)
{
    std::string name = std::filesystem::path(program_path).filename().string();
    const size_t dot = name.rfind('.');
    // Cuts the last extension only: a.b.c gives a.b. A leading dot is part of the name, so .client
    // stays whole instead of becoming empty.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

}  // namespace

// Reads the number at the start of the text and ignores what follows: "12abc" gives 12, and text
// without a leading number, also empty text, gives 0. Callers therefore cannot tell a missing key
// from a 0.
int64_t ParseSettingInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        neg = text[i++] == '-';
    // Saturates: a huge value stays out of every range instead of wrapping
    // into one.
    int64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (text[i] - '0');
    return neg ? -n : n;
}

// Judges a folder that need not exist yet by its nearest existing ancestor: for /home/u/a/b with
// only /home/u present, /home/u must be a writable directory. Nothing is created here.
bool FolderUsable(const std::string& folder)
{
    if (folder.empty() || folder.front() != '/' || HasControl(folder))
        return false;
    std::filesystem::path p(folder);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec)) {
        // The root is its own parent, so this ends the climb when not even the root can be
        // examined.
        if (!p.has_parent_path() || p.parent_path() == p)
            return false;
        p = p.parent_path();
    }
    // access() also refuses a folder on a file system mounted read-only.
    return std::filesystem::is_directory(p, ec) && access(p.c_str(), W_OK | X_OK) == 0;
}

const platform::SecretBox* ClientSecretBox()
{
    // Opened once, by the first caller, and kept until the program ends. A failed opening is kept
    // too: later calls then return null without another try.
    static const std::optional<platform::SecretBox> box = [] {
        const std::string dir = platform::ProgramDir("TALVORO_HOME") + "/config";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return platform::SecretBox::Open(dir + "/" + kClientKeyFile);
    }();
    return box ? &*box : nullptr;
}

SettingsEnvironment SettingsEnvironment::ForProgram()
{
    SettingsEnvironment env;
    env.config_dir = platform::ProgramDir("TALVORO_HOME") + "/config";
    if (const char* home = std::getenv("HOME"))
        env.home = home;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules demand. With no home
    // folder either, autostart_dir stays empty and the autostart methods return ENOENT.
    if (xdg && *xdg == '/')
        env.autostart_dir = std::string(xdg) + "/autostart";
    else if (!env.home.empty())
        env.autostart_dir = env.home + "/.config/autostart";
    std::error_code ec;
    // A failed read leaves the path empty, which ReadAutoRun and WriteAutoRun also answer with
    // ENOENT.
    env.program_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    env.folder_usable = FolderUsable;
    env.secrets = ClientSecretBox();
    return env;
}

// The default colours stand in the order of the keys in ReadAlarmColors: motion, video_lost,
// alarm_in, heart_lost, human_detect. A colour that the file lacks keeps its default.
ClientSettings::ClientSettings(SettingsEnvironment env)
    : env_(std::move(env)),
      colors_{MakeColorRef(255, 0, 0), MakeColorRef(0, 255, 0), MakeColorRef(0, 0, 255), MakeColorRef(0, 0, 0),
              MakeColorRef(205, 16, 118)}
{
    // ReadSettings calls the function without a test, and calling an empty std::function throws.
    if (!env_.folder_usable)
        env_.folder_usable = FolderUsable;
}

std::string ClientSettings::ConfigPath() const { return env_.config_dir + "/config.ini"; }

platform::IniFile ClientSettings::Load() const
{
    platform::IniFile ini;
    ini.Load(ConfigPath());  // a missing file reads as all keys missing
    return ini;
}

bool ClientSettings::Store(const platform::IniFile& ini) const
{
    // The error is not examined here; the caller learns only the result of Save.
    std::error_code ec;
    std::filesystem::create_directories(env_.config_dir, ec);
    return ini.Save(ConfigPath(), kFileMode);
}

// Builds the whole record in a local and publishes it once, so other threads do not see half-read
// settings. Corrected values also go back to the file: a record_length of 100 is stored as 600.
int ClientSettings::ReadSettings()
{
    const platform::IniFile ini = Load();
    AppSettings s;

    // A folder that cannot be written (or a Windows path from an older
    // file) is replaced by the default folder under the home folder.
    struct Folder {
        std::string* value;
        const char* key;
        const char* fallback;
    };
    // The table points into s, so the loops below change the record itself.
    const Folder folders[] = {{&s.snap_path, "snap_path", "Image"},
                              {&s.record_path, "record_path", "Video"},
                              {&s.media_path, "media_path", "Media"}};
    for (const Folder& f : folders) {
        *f.value = ini.Get(kMain, f.key);
        if (!env_.folder_usable(*f.value))
            f.value->clear();
    }
    // Without a known home folder the value stays empty and is written back empty.
    for (const Folder& f : folders)
        if (f.value->empty() && !env_.home.empty())
            *f.value = env_.home + "/Talvoro/" + f.fallback;

    auto integer = [&](const char* key) { return ParseSettingInt(ini.Get(kMain, key)); };
    // Keeps the low byte instead of reducing to 0 or 1, since stream kinds and widths are read
    // this way too: 2 stays 2, -1 becomes 255 and 256 becomes 0.
    auto flag = [&](const char* key) { return uint8_t(integer(key) & 0xFF); };
    // Missing or empty reads as 1.
    auto flag_on = [&](const char* key) {
        const std::string v = ini.Get(kMain, key);
        return v.find_first_not_of(" \t") == std::string::npos ? uint8_t(1) : uint8_t(integer(key) & 0xFF);
    };

    const int64_t record_length = integer("record_length");
    // A value outside the range becomes 600, not the nearest bound: 299 and 1801 both give 600, as
    // does a missing key.
    s.record_length = record_length >= 300 && record_length <= 1800 ? uint32_t(record_length) : 600;

    const int64_t time_sync = ParseSettingInt(ini.Get(kMain, "time_sync", "1800"));
    // 0 and -1 both become -1. Other values outside 1800 to 7200 become 7200, also the small ones:
    // 600 gives 7200, not 1800. A missing key reads as 1800 and is kept.
    if (time_sync == 0 || time_sync == -1)
        s.time_sync = -1;
    else if (time_sync < 1800 || time_sync > 7200)
        s.time_sync = 7200;
    else
        s.time_sync = int32_t(time_sync);

    const int64_t loop_interval = integer("loop_interval");
    // A missing key reads as 0, which is below the range, and so gives 1800000.
    s.loop_interval = loop_interval >= 300000 && loop_interval <= 1800000 ? uint32_t(loop_interval) : 1800000;

    const int64_t applog_alive = integer("applog_alive");
    s.applog_alive = applog_alive == 1 || applog_alive == 3 || applog_alive == 6 ? int32_t(applog_alive) : 6;

    s.auto_run = flag("auto_run");
    // Renews the autostart entry when it is missing or names another program file, for instance
    // after the program was moved. The result is not examined, and with auto_run off an existing
    // entry is left alone.
    if (s.auto_run && ReadAutoRun() != 0)
        WriteAutoRun(true);
    s.preview_fill = flag("preview_fill");
    s.clean_records = flag_on("clean_records");
    s.Swapstart = flag("Swapstart");
    s.cloud_server = flag("cloud_server");
    s.auto_stream = flag("auto_stream");
    s.auto_openvideo = flag("auto_openvideo");
    s.auto_login = flag("auto_login");
    s.cloud_account = flag_on("cloud_account");
    s.k2v_stream = flag("k2v_stream");
    s.p2p_stream = flag("p2p_stream");
    // Clamped before the cast, so that a large number ends at the bound instead of wrapping to an
    // unrelated one.
    s.detect_protocol = int32_t(std::clamp<int64_t>(integer("detect_protocol"), INT32_MIN, INT32_MAX));
    // The live grid knows the sides 1 to 6 and 8 only; any other side
    // would index past its layout table.
    const int64_t layout = integer("app_layouttype");
    // 7 lies between the accepted sides and gives 3, as do 9 and a missing key.
    s.app_layouttype = (layout >= 1 && layout <= 6) || layout == 8 ? int32_t(layout) : 3;
    s.app_tabwidth = flag("app_tabwidth");
    s.app_alarmheigh = flag("app_alarmheigh");

    // A missing key has read as 0 by now, so these two tests also supply the defaults, 3 and 5.
    if (s.k2v_stream != 6 && s.k2v_stream != 3)
        s.k2v_stream = 3;
    if (s.p2p_stream != 6 && s.p2p_stream != 3 && s.p2p_stream != 5)
        s.p2p_stream = 5;

    // Must come before WriteSettings, which takes its values from the published record.
    SetSettings(s);
    WriteSettings();
    return 0;
}

AppSettings ClientSettings::Settings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

void ClientSettings::SetSettings(const AppSettings& settings)
{
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

// preview_fill, clean_records, Swapstart, cloud_account, k2v_stream,
// p2p_stream and defaultlan are never written here: their values in the
// file stay as the user or the installer left them.
bool ClientSettings::WriteSettings()
{
    // The copy is taken and mutex_ released before file_mutex_ is locked, so readers of the
    // settings do not wait for the disk.
    const AppSettings s = Settings();
    std::lock_guard lock(file_mutex_);
    // Starts from the file as it is now, not from an empty one; otherwise saving would drop the
    // other sections and the keys not set below.
    platform::IniFile ini = Load();
    ini.Set(kMain, "snap_path", IniValue(s.snap_path));
    ini.Set(kMain, "record_path", IniValue(s.record_path));
    ini.Set(kMain, "media_path", IniValue(s.media_path));
    ini.SetInt(kMain, "record_length", s.record_length);
    ini.SetInt(kMain, "loop_interval", s.loop_interval);
    ini.SetInt(kMain, "applog_alive", s.applog_alive);
    ini.SetInt(kMain, "cloud_server", s.cloud_server);
    ini.SetInt(kMain, "time_sync", s.time_sync);
    ini.SetInt(kMain, "auto_run", s.auto_run);
    ini.SetInt(kMain, "auto_openvideo", s.auto_openvideo);
    ini.SetInt(kMain, "auto_login", s.auto_login);
    ini.SetInt(kMain, "auto_stream", s.auto_stream);
    ini.SetInt(kMain, "detect_protocol", s.detect_protocol);
    ini.SetInt(kMain, "app_layouttype", s.app_layouttype);
    ini.SetInt(kMain, "app_tabwidth", s.app_tabwidth);
    ini.SetInt(kMain, "app_alarmheigh", s.app_alarmheigh);
    return Store(ini);
}

std::string ClientSettings::LanguageChoice() const
{
    const platform::IniFile ini = Load();
    return ini.Get(kMain, "defaultlan");
}

bool ClientSettings::WriteLanguageChoice(const std::string& language_id)
{
    // Takes one to nine hexadecimal digits; the IsHex test refuses empty text, a prefix such as 0x
    // and line breaks, so the value needs no IniValue.
    if (language_id.size() > 9 || !IsHex(language_id))
        return false;
    std::lock_guard lock(file_mutex_);
    platform::IniFile ini = Load();
    ini.Set(kMain, "defaultlan", language_id);
    return Store(ini);
}

// Reads the file at each call, so a changed password counts from the next call on. A stored value
// may be sealed or plain; a plain one is returned as it stands.
std::string ClientSettings::DatabasePassword() const
{
    const platform::IniFile ini = Load();
    const std::optional<std::string> stored = ini.Find(kMain, "db_password");
    if (!stored || stored->empty())
        return kDefaultDatabasePassword;
    if (!platform::SecretBox::IsSealed(*stored))
        return *stored;
    std::string plain;
    return env_.secrets && env_.secrets->Unseal(*stored, &plain) ? plain : std::string(kDefaultDatabasePassword);
}

void ClientSettings::ReadDefaultUsers()
{
    const platform::IniFile ini = Load();
    std::vector<DefaultDeviceLogin> logins;
    const size_t count = CountNum(ini, "DefaultUser", kMaxDefaultLogins);
    for (size_t n = 1; n <= count; ++n) {
        DefaultDeviceLogin login;
        // Numbers start at 1, matching UserName01 and PassWord01. An entry whose keys are missing
        // is still added with empty fields, so the position in the list and the number stay in
        // step.
        login.number = int32_t(n);
        login.user = platform::Utf8PrefixChars(ini.Get("DefaultUser", NumberedKey("UserName", n)), kDefaultLoginChars);
        const std::string stored = ini.Get("DefaultUser", NumberedKey("PassWord", n));
        // A value sealed under a lost or foreign key reads as an empty
        // password; a plain value (an older file) is taken as it is.
        if (!platform::SecretBox::IsSealed(stored))
            login.password = stored;
        else if (!env_.secrets || !env_.secrets->Unseal(stored, &login.password))
            login.password.clear();
        // Shortened only after unsealing: a cut in the sealed text would make it impossible to
        // open.
        login.password = platform::Utf8PrefixChars(login.password, kDefaultLoginChars);
        logins.push_back(std::move(login));
    }
    SetDefaultUsers(std::move(logins));
}

std::vector<DefaultDeviceLogin> ClientSettings::DefaultUsers() const
{
    std::lock_guard lock(mutex_);
    return default_users_;
}

void ClientSettings::SetDefaultUsers(std::vector<DefaultDeviceLogin> logins)
{
    std::lock_guard lock(mutex_);
    default_users_ = std::move(logins);
}

bool ClientSettings::WriteDefaultUsers()
{
    // Passwords are written sealed or not at all, so without a box the file is left untouched.
    if (!env_.secrets)
        return false;
    const std::vector<DefaultDeviceLogin> logins = DefaultUsers();
    std::lock_guard lock(file_mutex_);
    platform::IniFile ini = Load();
    const size_t count = std::min(logins.size(), kMaxDefaultLogins);
    for (size_t i = 0; i < count; ++i) {
        const DefaultDeviceLogin& login = logins[i];
        const std::string sealed = env_.secrets->Seal(login.password);
        // Leaves before Store, so a failed seal drops the changes made to ini so far and the file
        // keeps its former logins.
        if (sealed.empty())
            return false;
        // The keys follow the position in the list, not login.number, so after a removal the
        // logins are numbered anew without gaps.
        ini.Set("DefaultUser", NumberedKey("UserName", i + 1), IniValue(login.user));
        ini.Set("DefaultUser", NumberedKey("PassWord", i + 1), sealed);
    }
    // The reader goes by this count. When five logins shrink to three, the keys numbered 04 and 05
    // stay in the file but are no longer read.
    ini.SetInt("DefaultUser", "CountNum", int64_t(count));
    return Store(ini);
}

void ClientSettings::ReadOnvifBindExclusions()
{
    const platform::IniFile ini = Load();
    std::vector<std::string> names;
    const size_t count = CountNum(ini, "OnvifAutoBindDisable", kMaxBindExclusions);
    // A missing TradeName within the count is kept as an empty name.
    for (size_t n = 1; n <= count; ++n)
        names.emplace_back(platform::Utf8PrefixChars(ini.Get("OnvifAutoBindDisable", NumberedKey("TradeName", n)),
                                                     kBindExclusionChars));
    std::lock_guard lock(mutex_);
    bind_exclusions_ = std::move(names);
}

std::vector<std::string> ClientSettings::OnvifBindExclusions() const
{
    std::lock_guard lock(mutex_);
    return bind_exclusions_;
}

void ClientSettings::ReadAlarmColors()
{
    const platform::IniFile ini = Load();
    // The index of a key is also its bit number in GetAlarmTypeColor: alarm_in at index 2 answers
    // to the type bit 4. Reordering the keys would exchange the colours.
    const char* keys[5] = {"motion", "video_lost", "alarm_in", "heart_lost", "human_detect"};
    for (int i = 0; i < 5; ++i) {
        int rgb[3];
        // A missing or malformed colour leaves the current one as it is, and the others are still
        // read.
        if (auto v = ini.Find("Color", keys[i]); v && ParseRgb(*v, rgb)) {
            std::lock_guard lock(mutex_);
            colors_[i] = MakeColorRef(rgb[0], rgb[1], rgb[2]);
        }
    }
}

// Takes exactly one type bit, 1 to 16. A mask of several bits, such as 3, matches none and gets
// 0xFFFFFF, like an unknown type.
ColorRef ClientSettings::GetAlarmTypeColor(uint32_t alarm_type_bit) const
{
    std::lock_guard lock(mutex_);
    for (int i = 0; i < 5; ++i)
        if (alarm_type_bit == (1u << i))
            return colors_[i];
    return 0xFFFFFF;
}

void ClientSettings::ReadUpdateIdentity()
{
    const platform::IniFile ini = Load();
    auto text = [&](const char* key) {
        // Limited in bytes, unlike the login names and trade names above, which are limited in
        // characters.
        return std::string(platform::Utf8PrefixBytes(ini.Get("SelfUpdate", key), kUpdateIdentityBytes));
    };
    UpdateIdentity id;
    id.BoardId = text("BoardId");
    id.BoardType = text("BoardType");
    id.DeviceType = text("DeviceType");
    id.ArchiveLang = text("ArchiveLang");
    id.UserId = text("UserId");
    id.UserVersionId = text("UserVersionId");

    UpdateServerSettings server;
    auto value = [&](const char* section, const char* key) { return IniValue(ini.Get(section, key)); };
    // The host is the first non-empty one of UpdateHost, the cloud section's Host1 and the
    // built-in first cloud host. A value with control characters counts as empty and passes the
    // choice on.
    server.host = value("SelfUpdate", "UpdateHost");
    if (server.host.empty())
        server.host = value("Cloud", "Host1");
    if (server.host.empty())
        server.host = CloudHosts{}.first;
    if (const std::string port = value("SelfUpdate", "UpdatePort"); !port.empty()) {
        const int64_t n = ParseSettingInt(port);
        // Checked before the cast to 16 bits: 70000 would otherwise become 4464. A port out of
        // range leaves the default of UpdateServerSettings.
        if (n >= 1 && n <= 65535)
            server.port = uint16_t(n);
    }
    // Only http, in upper or lower case, changes the scheme; other text, misspellings included,
    // leaves the default.
    if (platform::IEquals(value("SelfUpdate", "UpdateScheme"), "http"))
        server.scheme = "http";
    server.ca_file = value("SelfUpdate", "UpdateCaFile");

    // Parsing is finished before the lock is taken, and both records change under one lock.
    std::lock_guard lock(mutex_);
    identity_ = std::move(id);
    update_server_ = std::move(server);
}

UpdateServerSettings ClientSettings::GetUpdateServer() const
{
    std::lock_guard lock(mutex_);
    return update_server_;
}

UpdateIdentity ClientSettings::GetUpdateIdentity() const
{
    std::lock_guard lock(mutex_);
    return identity_;
}

void ClientSettings::ReadCloudSettings()
{
    const platform::IniFile ini = Load();
    CloudServiceSettings c;
    auto text = [&](const char* key) { return IniValue(ini.Get("Cloud", key)); };
    // An empty host, or one with control characters, keeps the built-in host, and each of the two
    // is decided on its own.
    if (std::string host = text("Host1"); !host.empty())
        c.hosts.first = std::move(host);
    if (std::string host = text("Host2"); !host.empty())
        c.hosts.second = std::move(host);
    // The service knows the key in one form only; anything else would be
    // refused at every call, so it counts as not set.
    const std::string key = text("AppKey");
    // IsHex also accepts small letters, hence the extra test: 32 digits, with A to F in capitals
    // only.
    if (key.size() == 32 && IsHex(key) &&
        std::none_of(key.begin(), key.end(), [](char ch) { return ch >= 'a' && ch <= 'f'; }))
        c.app_key = key;
    if (platform::IEquals(text("Scheme"), "http"))
        c.scheme = "http";
    c.ca_file = text("CaFile");
    std::lock_guard lock(mutex_);
    cloud_ = std::move(c);
}

CloudServiceSettings ClientSettings::CloudSettings() const
{
    std::lock_guard lock(mutex_);
    return cloud_;
}

std::optional<std::string> ClientSettings::GetBoardTypeName(uint32_t board_type) const
{
    platform::IniFile ini;
    // Loaded at each call and kept nowhere, so callers with many lookups pay for the file each
    // time.
    if (!ini.Load(env_.config_dir + "/boardtype.ini"))
        return std::nullopt;
    char key[16];
    // Capital digits without leading zeros: 26 is looked up as 0x1A, so a key spelled 0x001A is
    // not the one asked for.
    std::snprintf(key, sizeof key, "0x%X", board_type);
    // The sections are searched in this order, and the first that has the key decides.
    for (const char* section : {"IPC", "IPD", "NVR", "DVR"})
        if (auto v = ini.Find(section, key))
            return v;
    return std::nullopt;
}

// A program file /opt/x/client.bin gives client.desktop in the autostart folder. The callers check
// first that both parts are known.
std::string ClientSettings::AutoRunPath() const
{
    return env_.autostart_dir + "/" + ProgramStem(env_.program_path) + ".desktop";
}

// Returns 0 when the entry starts this program file, 1 when it starts something else or has no
// Exec key, and ENOENT when there is no readable entry or the paths are unknown.
int ClientSettings::ReadAutoRun() const
{
    if (env_.autostart_dir.empty() || env_.program_path.empty())
        return ENOENT;
    platform::IniFile entry;
    if (!entry.Load(AutoRunPath()))
        return ENOENT;
    // Paths on Linux differ by case, so the comparison keeps it.
    // The INI reader drops the quotes around a whole value.
    const std::optional<std::string> exec = entry.Find("Desktop Entry", "Exec");
    const std::string expected = ExecValue(env_.program_path);
    // For /opt/a b the expected text has quotes but the reader returns it without them, so the
    // comparison is repeated with the quotes put back.
    return exec && (*exec == expected || "\"" + *exec + "\"" == expected) ? 0 : 1;
}

int ClientSettings::WriteAutoRun(bool on) const
{
    if (env_.autostart_dir.empty() || env_.program_path.empty())
        return ENOENT;
    // Removing an entry that does not exist returns ENOENT, so a caller that only wants it gone
    // should accept that code.
    if (!on)
        return unlink(AutoRunPath().c_str()) == 0 ? 0 : errno;
    // A line break in the path would start a new key in the entry.
    if (HasControl(env_.program_path))
        return EINVAL;
    std::error_code ec;
    std::filesystem::create_directories(env_.autostart_dir, ec);
    // Starts empty, so keys that were added to an existing entry by hand are lost when it is
    // rewritten.
    platform::IniFile entry;
    entry.Set("Desktop Entry", "Type", "Application");
    entry.Set("Desktop Entry", "Name", ProgramStem(env_.program_path));
    entry.Set("Desktop Entry", "Exec", ExecValue(env_.program_path));
    entry.Set("Desktop Entry", "X-GNOME-Autostart-enabled", "true");
    // The entry holds no secrets, so it is readable by others, unlike config.ini. EIO stands in
    // when errno is 0, so that a failed save is not returned as success.
    return entry.Save(AutoRunPath(), 0644) ? 0 : (errno ? errno : EIO);
}

}  // namespace talvoro
