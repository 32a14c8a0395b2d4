// OptionsPanel: the settings tab of the main window (template 154; no right
// needed) over OptionsModel. Check boxes 1114 start with the session, 1302
// automatic stream choice, 1115 device time sync (shows 1111 and its range
// 1168), 1309 automatic ONVIF logins (shows 1310); number boxes 1118
// recording length, 1111 time sync, the hidden 1116 tour; list 1120 log
// age; folders 1122, 1123, 1345 with their pickers 1130, 1142, 1346; buttons
// 1146 accounts, 1145 save, 1292 app QR code, 1298 configuration tool, 1310
// default logins. Labels and their information marks carry tooltips
// (635-643).
//
// 1292 and 1310 open other components' dialogs and stay hidden until those
// are given; 1298 asks 533 and starts the program "talvoro-config" beside
// the client with the current language file's path, and is hidden when there
// is no such program. Folder pickers and sub-dialogs sit behind seams tests
// answer.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "options_model.h"
#include "user_store.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace talvoro {

class AccountManagerDialog;
class DeviceRegistry;
class ImageCheckBox;
class LimitLineEdit;

namespace options_ctrl {
inline constexpr int kAutoRun = 1114;
inline constexpr int kAutoStream = 1302;
inline constexpr int kTimeSyncOn = 1115;
inline constexpr int kTimeSync = 1111;
inline constexpr int kTimeSyncRange = 1168;
inline constexpr int kAutoLogin = 1309;
inline constexpr int kDefaultLogins = 1310;
inline constexpr int kRecordLength = 1118;
inline constexpr int kTour = 1116;
inline constexpr int kApplog = 1120;
inline constexpr int kSnapPath = 1122;
inline constexpr int kRecordPath = 1123;
inline constexpr int kMediaPath = 1345;
inline constexpr int kSnapBrowse = 1130;
inline constexpr int kRecordBrowse = 1142;
inline constexpr int kMediaBrowse = 1346;
inline constexpr int kAccounts = 1146;
inline constexpr int kSave = 1145;
inline constexpr int kAppQrCode = 1292;
inline constexpr int kConfigTool = 1298;
}  // namespace options_ctrl

// The program that imports and exports configurations, beside the client
// (not "config": that is the settings folder there).
inline constexpr char kConfigToolName[] = "talvoro-config";

// Dialogs of other components the panel opens; empty ones hide their
// buttons.
struct SettingsDialogs {
    std::function<void(QWidget* parent)> default_logins;  // 1310
    std::function<void(QWidget* parent)> app_qrcode;  // 1292
};

struct OptionsPanelEnv {
    ClientSettings* settings = nullptr;  // required
    UserList* users = nullptr;
    DeviceRegistry* registry = nullptr;
    UserStoreEnv user_store;
    SettingsDialogs dialogs;
    std::function<bool(const std::string&)> folder_usable;  // FolderUsable
    // The folder picker: the chosen folder, none when cancelled.
    std::function<std::optional<std::string>(QWidget* owner, const std::string& start)> choose_folder;
    // Runs the account management modally.
    std::function<void(AccountManagerDialog&)> run_accounts;
    // Starts a program (RunProgram).
    std::function<int(const std::string& path, const std::vector<std::string>& args)> run_program;
    // The folder holding the client's programs (the program folder).
    std::string program_dir;
};

class OptionsPanel : public QWidget {
public:
    explicit OptionsPanel(OptionsPanelEnv env, QWidget* parent = nullptr);

    // Shows the stored settings.
    void Reload();
    void Save();
    void ChooseFolder(int browse_button);
    void OpenAccounts();
    void RunConfigTool();
    // The path of the configuration tool, "" when there is none.
    std::string ConfigToolPath() const;

    // The form as the controls hold it now.
    OptionsForm Form() const;
    QWidget* Control(int id) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ApplyTexts();
    void ShowDependents();

    OptionsPanelEnv env_;
    OptionsModel model_;
    ImageCheckBox* auto_run_ = nullptr;
    ImageCheckBox* auto_stream_ = nullptr;
    ImageCheckBox* time_sync_on_ = nullptr;
    ImageCheckBox* auto_login_ = nullptr;
    LimitLineEdit* time_sync_ = nullptr;
    LimitLineEdit* record_length_ = nullptr;
    LimitLineEdit* tour_ = nullptr;
    QComboBox* applog_ = nullptr;
    QLineEdit* snap_path_ = nullptr;
    QLineEdit* record_path_ = nullptr;
    QLineEdit* media_path_ = nullptr;
};

}  // namespace talvoro
