// The device page's bridge to the device-settings library's window: the
// refusals before it opens, the login parameters it is handed, the online
// state it is told while open, and what the page does with each event the
// window reports (new address, new ports, new password, PTZ settings, a
// channel's new on-screen name).
//
// GUI thread only: the window runs modally inside OpenDeviceSettings and
// calls back on that thread while it is open; the page keeps handling its
// messages meanwhile (status updates reach DeviceStatus).
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app_messages.h"
#include "device_settings_messages.h"
#include "device_settings_rules.h"

namespace talvoro {

class DeviceRegistry;
struct DevicePageCommands;

// The library's three calls; tests give their own window.
struct SettingsWindowCalls {
    std::function<int(const CuiLoginParam& login, const std::vector<uint8_t>& capability)> set_login_param;
    std::function<int()> show;  // returns when the window closed
    std::function<void(int online)> notify_status;
};
// The calls of libconfiguration_ui_based_omnivane.so.
SettingsWindowCalls LibrarySettingsWindowCalls();

// The settings device id and the page's part of the window's events.
class DeviceSettingsBridge {
public:
    // refresh_row: the page shows a device's row anew (its address and port
    // columns); null: nothing.
    DeviceSettingsBridge(DeviceRegistry& registry, SettingsWindowCalls calls,
                         std::function<void(QWidget* page, int32_t device_id)> refresh_row = nullptr);

    // UM_OPEN_DEVICE_SETTINGS and the menu: refusals -11, 10100, -16, -51
    // shown with ShowErrorBox; else the window, modally. Returns the error
    // shown, 0 once the window has closed.
    int OpenDeviceSettings(QWidget* page, int32_t device_id);
    // Every status update of the page: told to the open window of that
    // device, once per change of its online state.
    void DeviceStatus(int32_t device_id, bool online);
    // The device whose window is open, 0 when none.
    int32_t SettingsDeviceId() const { return settings_device_; }

    // One event of the window for the device (types 2 to 7; others ignored);
    // value: the channel of a PTZ or name event.
    void HandleSettingsEvent(int32_t type, const void* payload, int32_t device_id, QWidget* page,
                             int32_t value = 0);

    // The library's callback; user: the opener's context.
    static int Callback(int32_t type, int32_t value, const void* payload, void* user);

private:
    DeviceRegistry& registry_;
    SettingsWindowCalls calls_;
    std::function<void(QWidget*, int32_t)> refresh_row_;
    int32_t settings_device_ = 0;
    bool told_online_ = true;
};

// Fills the page's remote-configuration hooks with the bridge (which must
// outlive the page).
void InstallDeviceSettingsCommands(DevicePageCommands& commands, DeviceSettingsBridge& bridge);

}  // namespace talvoro
