// Messages around the device settings window. UM_OPEN_DEVICE_SETTINGS:
// posted to the main window's relay to open a device's settings window (0 /
// device id). UM_PTZ_SETTINGS: sent to the panels when the window changed a
// device's PTZ settings (0 / 0, payload PtzSettingsPayload of
// client/manage/ui/device_settings_bridge.h).
#pragma once

namespace talvoro {

inline constexpr unsigned kUmOpenDeviceSettings = 0x4A0;
inline constexpr unsigned kUmPtzSettings = 0x4AC;

}  // namespace talvoro
