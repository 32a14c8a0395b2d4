// The seam to the device-settings library (its CCommonComandSender calls)
// for what the device sessions ask of it. The program fills it with the
// library's calls; without one, each operation gives kDeviceSettingsMissing.
// Every call runs on the calling thread and blocks for the device's answer.
#pragma once

#include <cstdint>
#include <string>

namespace talvoro {

// The login a command goes through: the session's LoginHandle and its
// protocol (the library tells KXP2P logins from the others).
struct DeviceSettingsLogin {
    int32_t login = -1;
    int32_t protocol = 0;  // ProtocolKind
};

// AppErrorCode when no device-settings library is installed.
inline constexpr int kDeviceSettingsMissing = -58;

class IDeviceSettings {
public:
    virtual ~IDeviceSettings() = default;

    // Command 5 (time zone): the device's time-zone text, "" when it has
    // none. 0 or the library's code.
    virtual int ReadTimeZone(const DeviceSettingsLogin& login, std::string* zone) = 0;
    // The library's conversion of a time-zone text into seconds east of UTC.
    virtual int64_t TimeZoneToSeconds(const std::string& zone) = 0;
    // Command 6 (time): sets the device's wall clock, given as
    // "YYYYMMDDThhmmss". 0 or the library's code.
    virtual int WriteTime(const DeviceSettingsLogin& login, const std::string& wall_clock) = 0;

    // Command 18 then 11 (network information of the active interface): the
    // MAC text. Used when DRSA_GetDeviceInfo names none.
    virtual int ReadNetworkMac(const DeviceSettingsLogin& login, std::string* mac)
    {
        (void)login, (void)mac;
        return kDeviceSettingsMissing;
    }
    // Command 2 (basic information): the serial. Used when DRSA_GetDeviceInfo
    // names none.
    virtual int ReadBasicSerial(const DeviceSettingsLogin& login, std::string* serial)
    {
        (void)login, (void)serial;
        return kDeviceSettingsMissing;
    }
    // Command 68 on "/System/<channel + 1>/RemoteForceIFrame": a key frame
    // from a KXP2P channel.
    virtual int ForceRemoteIFrame(const DeviceSettingsLogin& login, int channel)
    {
        (void)login, (void)channel;
        return kDeviceSettingsMissing;
    }
};

}  // namespace talvoro
