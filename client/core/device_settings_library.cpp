/*
 * Adapts the IDeviceSettings interface to the library's CCommonComandSender. Get and Set both
 * build a sender, load the login through Init and run the command only if that gave 0; otherwise
 * Init's code is the result. The class holds no data, so no state of its own carries over between
 * calls.
 */
#include "device_settings_library.h"

#include <device_settings.h>

#include "device_record.h"

namespace talvoro {

namespace {

class SettingsLibrary final : public IDeviceSettings {
public:
    int Get(const DeviceSettingsLogin& login, int command, const char* path, void* buffer, int size) override
    {
        CCommonComandSender sender;
        const int rc = Init(sender, login);
        // The sender takes a pointer to this call's own copy of size, so a length written there
        // never reaches the caller.
        return rc != 0 ? rc : sender.Get(command, 0, 0, path, buffer, &size);
    }
    int Set(const DeviceSettingsLogin& login, int command, const char* path, const void* buffer, int size) override
    {
        CCommonComandSender sender;
        const int rc = Init(sender, login);
        return rc != 0 ? rc : sender.Set(command, 0, 0, path, buffer, &size, 0);
    }
    int64_t TimeZoneToSeconds(const std::string& zone) override { return CGITimeZoneStringToSeconds(zone.c_str()); }

private:
    static int Init(CCommonComandSender& sender, const DeviceSettingsLogin& login)
    {
        _CUI_LOGIN_PARAM param{};
        param.login_mode = 1;
        param.protocol = login.protocol == kProtocolKXP2P ? kCuiProtocolKXP2P : kCuiProtocolK2V;
        param.login_handle = login.login;
        return sender.Init(&param);
    }
};

}  // namespace

IDeviceSettings& DeviceSettingsLibrary()
{
    static SettingsLibrary library;
    return library;
}

}  // namespace talvoro
