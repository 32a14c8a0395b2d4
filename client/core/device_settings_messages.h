// Messages around the device settings window. UM_OPEN_DEVICE_SETTINGS:
// posted to the main window's relay to open a device's settings window (0 /
// device id). UM_PTZ_SETTINGS: sent to the panels when the window changed a
// device's PTZ settings (0 / 0, payload PtzSettingsPayload).
#pragma once

#include <cstdint>
#include <vector>

#include "app_messages.h"

namespace talvoro {

inline constexpr unsigned kUmOpenDeviceSettings = 0x4A0;
inline constexpr unsigned kUmPtzSettings = 0x4AC;

// UM_PTZ_SETTINGS's record: the channel and device the window changed and
// its PTZ configuration block (cui_blocks.h).
struct PtzSettingsPayload : MessagePayload {
    int32_t channel = 0;
    int32_t device_id = 0;
    std::vector<uint8_t> block;
};
// The block's PTZ speed, 0 when it holds none.
int PtzSettingsSpeed(const PtzSettingsPayload& record);

}  // namespace talvoro
