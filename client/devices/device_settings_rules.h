// The device page's rules around the settings window: which devices it
// opens for, the login parameters it hands the window and what each event
// of the window carries. GUI-free; the bridge (ui/device_settings_bridge.h)
// acts on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_record.h"
#include "login_param.h"

namespace talvoro {

// Before the window opens: 0, or the error to show. device null: not found
// (-11); a kind other than camera and recorder 10100; offline or a login
// error -16; no channel yet -51. ONVIF cameras open it too: the window
// shows what their protocol serves.
inline constexpr int kSettingsNotSupported = 10100;
int SettingsOpenRefusal(const DeviceRecord* device, bool online);

// The login parameters of a device: mode 1, protocol 2 for KXP2P, 3 for
// ONVIF, else 1,
// its kind, channels, ports, login, language id text (at most 9
// characters), account, password, device id and address, each cut on a
// character boundary to its field.
CuiLoginParam MakeSettingsLoginParam(const DeviceRecord& device, int32_t login_handle, const std::string& language_id,
                                     SettingsWindowCallback callback, void* user);
// Overwrites the password (and the rest) once the window is gone.
void WipeLoginParam(CuiLoginParam& param);

// An event of the window as the page reads it. Texts are read only within
// their fields, so a payload without a terminator cannot run past them.
struct SettingsEvent {
    enum Kind { kIgnored, kAddress, kPorts, kPassword, kPtz, kChannelName } kind = kIgnored;
    std::string address;                            // kAddress
    uint16_t http = 0, command = 0, media = 0;      // kPorts
    std::string account, password;                  // kPassword
    std::vector<uint8_t> ptz;                       // kPtz: the block as given
    std::vector<uint8_t> multi_osd;                 // kChannelName: the block as given
};
// payload null: ignored.
SettingsEvent DecodeSettingsEvent(int32_t type, const void* payload);

}  // namespace talvoro
