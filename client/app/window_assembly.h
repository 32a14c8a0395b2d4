// The main window as the program assembles it: the settings panel's
// dialogs, then the panel factories of the alarm, live, album, playback and
// device tabs with the device page's commands, dialogs and workers, and the
// recording plan's tab once the server's start is known (the window makes
// the settings and log panels itself). The
// program and the tests that check the assembly call the same functions.
#pragma once

#include <memory>

#include "device_settings_bridge.h"
#include "main_window.h"
#include "neighbour_prober.h"
#include "recording_server_start.h"
#include "schedora_client.h"
#include "user_store.h"

namespace talvoro {

class ClientSettings;
class DeviceRegistry;
class QtMessageHub;
struct DeviceContext;

struct WindowAssemblyEnv {
    ClientSettings* settings = nullptr;  // required
    DeviceRegistry* registry = nullptr;  // required
    DeviceContext* context = nullptr;    // required: its device access probes
    const std::unique_ptr<UserList>* users = nullptr;  // required; read when a command runs
    UserStoreEnv user_env;
    QtMessageHub* hub = nullptr;  // required
    // The device-settings window: LibrarySettingsWindowCalls() in the program.
    SettingsWindowCalls settings_window;
    bool web_pages = false;  // the cloud pages' browser can run
    // The recording server the plan tab talks to, and the program's config
    // folder, beside which the server keeps the storage roots it records to.
    std::function<SchedoraEndpoint()> plan_endpoint;
    std::string config_dir;
};

// What the window's panels use while it lives; made before the window and
// destroyed after it.
class WindowAssembly {
public:
    explicit WindowAssembly(WindowAssemblyEnv env);
    WindowAssembly(const WindowAssembly&) = delete;
    WindowAssembly& operator=(const WindowAssembly&) = delete;

    // The settings panel's dialogs, before the window is made.
    void FillWindowEnv(MainWindowEnv& env) const;
    // The panel factories and the device page's commands.
    void InstallPanels(MainWindow& window);
    // The plan tab by the recording server's start, before the window's
    // start: shown with its page only when the server can be reached,
    // placed before the settings tab when it runs; a failed start shows its
    // error and leaves the tab hidden.
    void InstallPlanTab(MainWindow& window, const RecordingServerStart& started);

    DeviceSettingsBridge& SettingsBridge() { return *settings_bridge_; }

private:
    WindowAssemblyEnv env_;
    NeighbourProber neighbour_prober_;
    std::unique_ptr<DeviceSettingsBridge> settings_bridge_;
};

}  // namespace talvoro
