#include "window_assembly.h"

#include <QApplication>

#include "album_panel.h"
#include "alarm_panel.h"
#include "app_settings.h"
#include "cloud_dialog_hooks.h"
#include "cloud_web_dialog.h"
#include "device_dialog_hooks.h"
#include "device_list_workers.h"
#include "device_registry.h"
#include "devmgr_dlg.h"
#include "live_page.h"
#include "message_box.h"
#include "plan_video_dlg.h"
#include "playback_tab.h"
#include "probe_engine.h"
#include "qr_code_dlg.h"
#include "transfer_commands.h"

namespace talvoro {

WindowAssembly::WindowAssembly(WindowAssemblyEnv env)
    : env_(std::move(env)),
      settings_bridge_(std::make_unique<DeviceSettingsBridge>(
          *env_.registry, env_.settings_window, [](QWidget* page, int32_t id) {
              if (auto* p = dynamic_cast<CDevmgrDlg*>(page))
                  p->RefreshDeviceRow(id);
          }))
{
}

void WindowAssembly::FillWindowEnv(MainWindowEnv& env) const
{
    // The settings panel's default-login dialog.
    env.settings_dialogs.default_logins = DefaultLoginsDialog(env_.settings);
    // The settings panel's QR code of the mobile application, where its
    // pictures were placed beside the program.
    if (HasAppQrPictures())
        env.settings_dialogs.app_qrcode = [](QWidget* parent) { ShowAppQrCode(parent); };
}

void WindowAssembly::InstallPanels(MainWindow& window)
{
    ClientSettings& settings = *env_.settings;
    DeviceRegistry& registry = *env_.registry;
    const std::unique_ptr<UserList>& users = *env_.users;
    const UserStoreEnv& user_env = env_.user_env;

    window.SetPanelFactory(panel::kAlarms, MakeAlarmPanelFactory());
    // The live page with the device tree's channel rename and the cells' QR
    // codes.
    window.SetPanelFactory(panel::kLive, MakeLivePageFactory([](LivePageEnv& e) {
        e.rename_channel = RenameChannelDialog(e.panel.registry);
        e.grid.cell.show_qr = [](const std::string& id) { ShowDeviceQrCode(QApplication::activeWindow(), id); };
    }));
    // The album tab.
    window.SetPanelFactory(panel::kAlbum, MakeAlbumPanelFactory());
    // The playback tab.
    InstallPlaybackTab(window);
    // The device tab: the page over the registry, its LAN probe, and the
    // dialogs behind its commands.
    DevicePageEnv devices;
    devices.settings = [&settings] { return settings.Settings(); };
    devices.save_probe_filter = [&settings](int filter) {
        AppSettings s = settings.Settings();
        s.detect_protocol = filter;
        settings.SetSettings(s);
        settings.WriteSettings();
    };
    devices.cloud_users = [&user_env, &users] { return UserStore(user_env).CountCloudUsers(*users); };
    ProbeEngineOptions probe;
    probe.access = env_.context->access;
    probe.filter = settings.Settings().detect_protocol;
    probe.auto_login = [&settings] { return settings.Settings().auto_login != 0; };
    probe.prober = &neighbour_prober_;
    UseRegistry(probe, registry);
    AutoAddOptions auto_add;
    auto_add.registry = &registry;
    auto_add.default_logins = [&settings] { return settings.DefaultUsers(); };
    auto_add.exclusions = [&settings] { return settings.OnvifBindExclusions(); };
    auto_add.ready = &LibraryReady();
    auto workers = std::make_shared<DeviceListWorkers>(&registry, std::move(auto_add));
    workers->Install(devices.commands);
    workers->InstallProbe(probe);
    devices.workers = workers;
    devices.make_probe = EngineProbeFactory(probe);
    FillDeviceDialogCommands(devices.commands, &registry);
    devices.commands.show_qr_code = [](QWidget* page, const std::string& text) { ShowDeviceQrCode(page, text); };
    InstallDeviceSettingsCommands(devices.commands, *settings_bridge_);
    FillTransferCommands(devices.commands, registry, *env_.hub);
    // The cloud account's login and details dialogs.
    InstallCloudDialogs(devices.commands, &settings, workers,
                        [&user_env, &users](const std::string& account, const std::string& password, int32_t* id,
                                            bool login_first) {
                            return UserStore(user_env).AddCloudUser(*users, account, password, id, login_first);
                        },
                        env_.web_pages ? CloudWebPages : nullptr);
    window.SetPanelFactory(panel::kDevices, DevicePanelFactory(std::move(devices)));
}

void WindowAssembly::InstallPlanTab(MainWindow& window, const RecordingServerStart& started)
{
    window.SetTabVisible(panel::kRecordingPlan, started.plan_tab_visible);
    // The window makes the plan page at its start; with the tab hidden (no
    // server) it stays a placeholder that asks nothing of a server.
    if (started.plan_tab_visible)
        window.SetPanelFactory(panel::kRecordingPlan, MakePlanPanelFactory(env_.plan_endpoint, env_.config_dir));
    if (started.error)
        ShowErrorBox(started.error, &window);
    else if (started.swap_tabs)
        window.SwapTabs(panel::kRecordingPlan, panel::kSettings);
}

}  // namespace talvoro
