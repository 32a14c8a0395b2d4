// The client's settings: config.ini in the folder "config" of the program
// folder (TALVORO_HOME overrides the program folder), read at start-up,
// normalised and written back, so every start leaves a complete file.
//
//   [Talvoro]               AppSettings below; "defaultlan" the language id;
//                           "db_password" the database password setting
//                           (default 71836418, sealed or plain, never
//                           written by the client)
//   [SelfUpdate]            the six identity texts of the update query;
//                           UpdateHost, UpdatePort, UpdateScheme,
//                           UpdateCaFile: the update server (read only)
//   [DefaultUser]           CountNum, UserName01/PassWord01 ...; passwords
//                           sealed with the key file (plain values still read)
//   [OnvifAutoBindDisable]  CountNum, TradeName01 ...
//   [Color]                 alarm colours as RGB(r,g,b)
//   [Cantorel]              the recording-plan page's keys, left untouched
//   [Cloud]                 the cloud service: Host1, Host2, AppKey, Scheme,
//                           CaFile; read only, never written
// boardtype.ini beside it maps board types to model texts.
//
// Every writer reads the file again, changes only its own keys and replaces
// the file atomically with mode 0600, so keys of other writers, unknown
// keys and comments survive. Texts are UTF-8; a UTF-16LE file with BOM is
// read and written back as UTF-8. Any thread may call; readers get copies,
// so a worker never sees a record half changed by the settings panel.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common_helpers.h"

namespace platform {
class IniFile;
class SecretBox;
}

namespace talvoro {

// The one settings record. Flags hold the low byte of the integer read.
struct AppSettings {
    uint8_t auto_run = 0;
    uint8_t preview_fill = 0;
    uint8_t auto_stream = 0;
    uint8_t k2v_stream = 3;  // K2V live stream type: 6 or 3
    uint8_t p2p_stream = 5;  // KXP2P live stream type: 6, 3 or 5
    uint8_t auto_openvideo = 0;
    uint8_t auto_login = 0;
    uint8_t app_tabwidth = 0;
    uint8_t app_alarmheigh = 0;
    uint8_t cloud_server = 0;  // 0 by language, 1 first host, 2 second host
    uint8_t clean_records = 1;
    uint8_t Swapstart = 0;
    uint8_t cloud_account = 1;
    uint32_t record_length = 600;  // seconds, 300..1800
    uint32_t loop_interval = 1800000;  // milliseconds, 300000..1800000
    int32_t applog_alive = 6;  // months: 1, 3 or 6
    int32_t time_sync = 1800;  // seconds 1800..7200, -1 off
    int32_t app_layouttype = 3;  // live grid side: 1..6 or 8
    int32_t detect_protocol = 0;
    std::string record_path;
    std::string snap_path;
    std::string media_path;

    bool operator==(const AppSettings&) const = default;
};

inline constexpr size_t kDefaultLoginChars = 31;  // user name and password
inline constexpr size_t kMaxDefaultLogins = 99;  // "%02d" keys
inline constexpr size_t kMaxBindExclusions = 32;
inline constexpr size_t kBindExclusionChars = 63;
inline constexpr size_t kUpdateIdentityBytes = 29;
inline constexpr char kDefaultDatabasePassword[] = "71836418";

struct DefaultDeviceLogin {
    int32_t number = 0;  // n of UserName%02d
    std::string user;
    std::string password;

    bool operator==(const DefaultDeviceLogin&) const = default;
};

struct UpdateIdentity {
    std::string BoardId, BoardType, DeviceType, ArchiveLang, UserId, UserVersionId;
};

// The update server, from [SelfUpdate]. The client never writes these keys.
inline constexpr uint16_t kDefaultUpdatePort = 8090;
struct UpdateServerSettings {
    std::string host;  // UpdateHost; when missing or empty Host1 of [Cloud] (the China-region host)
    uint16_t port = kDefaultUpdatePort;  // UpdatePort: 1..65535, else the default
    std::string scheme = "https";  // UpdateScheme: "http" only when the file says so
    std::string ca_file;  // UpdateCaFile: certificates to trust; empty: the system's trust store

    bool operator==(const UpdateServerSettings&) const = default;
};

// 0x00BBGGRR, red in the low byte.
using ColorRef = uint32_t;
inline constexpr ColorRef MakeColorRef(int r, int g, int b)
{
    return ColorRef(r & 0xFF) | (ColorRef(g & 0xFF) << 8) | (ColorRef(b & 0xFF) << 16);
}

// The cloud service, from [Cloud]. The client never writes these keys.
struct CloudServiceSettings {
    CloudHosts hosts;  // Host1 (China region), Host2 (international); defaults when missing or empty
    std::string app_key;  // AppKey: 32 upper-case hexadecimal digits, else empty (no cloud call is made)
    std::string scheme = "https";  // Scheme: "http" only when the file says so
    std::string ca_file;  // CaFile: certificates to trust; empty: the system's trust store

    bool operator==(const CloudServiceSettings&) const = default;
};

// Where the settings live and what they consult; ForProgram() gives the
// real ones, tests fill their own.
struct SettingsEnvironment {
    std::string config_dir;  // holds config.ini and boardtype.ini
    std::string home;  // default folders go to home/Talvoro/...; empty: none
    std::string autostart_dir;  // the XDG autostart folder
    std::string program_path;  // the program file's full path
    // True when files can be made in the folder (it or its nearest existing
    // parent is a writable folder). Default: the real file system.
    std::function<bool(const std::string& folder)> folder_usable;
    // Seals default-login passwords; without it they are not written.
    const platform::SecretBox* secrets = nullptr;

    static SettingsEnvironment ForProgram();
};

// The key file that seals the client's secrets, in the config folder.
inline constexpr char kClientKeyFile[] = "talvoro.key";
// The process-wide key of config/talvoro.key (made, mode 0600, when
// missing); null when it can be neither read nor made.
const platform::SecretBox* ClientSecretBox();

// Nearest existing parent of an absolute path is a folder we may write to.
bool FolderUsable(const std::string& folder);

// The integer rule of the settings file: leading blanks, optional sign,
// decimal digits up to the first other character; no digits gives 0.
int64_t ParseSettingInt(const std::string& text);

class ClientSettings {
public:
    explicit ClientSettings(SettingsEnvironment env);

    std::string ConfigPath() const;  // config_dir/config.ini

    // Fills Settings() from [Talvoro], applying every range rule, renews
    // the autorun entry when auto_run is set, then WriteSettings. Returns 0.
    int ReadSettings();
    // Writes the user-facing keys of Settings() back (see the .cpp).
    bool WriteSettings();
    AppSettings Settings() const;
    // The settings panel stores its edited copy back (then WriteSettings).
    void SetSettings(const AppSettings& settings);

    std::string LanguageChoice() const;  // "defaultlan", "" when missing
    // Hexadecimal language ids of at most 9 characters; false otherwise.
    bool WriteLanguageChoice(const std::string& language_id);
    // The database password setting, opened when sealed.
    std::string DatabasePassword() const;

    void ReadDefaultUsers();
    // False (and nothing written) without a key to seal the passwords with.
    bool WriteDefaultUsers();
    std::vector<DefaultDeviceLogin> DefaultUsers() const;
    void SetDefaultUsers(std::vector<DefaultDeviceLogin> logins);

    void ReadOnvifBindExclusions();
    std::vector<std::string> OnvifBindExclusions() const;

    void ReadAlarmColors();
    // Colour of one AlarmTypeBit (1, 2, 4, 8, 16); white for anything else.
    ColorRef GetAlarmTypeColor(uint32_t alarm_type_bit) const;

    // Reads the identity texts and the update server of [SelfUpdate].
    void ReadUpdateIdentity();
    UpdateIdentity GetUpdateIdentity() const;
    UpdateServerSettings GetUpdateServer() const;

    // [Cloud]; read at start-up and whenever the cloud settings are needed.
    void ReadCloudSettings();
    CloudServiceSettings CloudSettings() const;

    // Model text of a board type from boardtype.ini ([IPC], [IPD], [NVR],
    // [DVR], first hit wins).
    std::optional<std::string> GetBoardTypeName(uint32_t board_type) const;

    // 0 when the autostart entry exists and starts this program, else not 0.
    int ReadAutoRun() const;
    // On writes the entry, off deletes it; 0 or an errno value.
    int WriteAutoRun(bool on) const;
    std::string AutoRunPath() const;

private:
    platform::IniFile Load() const;
    // Replaces config.ini atomically, mode 0600.
    bool Store(const platform::IniFile& ini) const;

    SettingsEnvironment env_;
    // Lock order: file_mutex_ (one read-change-write of config.ini at a
    // time) before mutex_ (the records below).
    mutable std::mutex file_mutex_;
    mutable std::mutex mutex_;
    AppSettings settings_;
    std::vector<DefaultDeviceLogin> default_users_;
    std::vector<std::string> bind_exclusions_;
    ColorRef colors_[5];
    UpdateIdentity identity_;
    UpdateServerSettings update_server_;
    CloudServiceSettings cloud_;
};

}  // namespace talvoro
