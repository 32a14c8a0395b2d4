// The settings window of libconfiguration_ui_based_omnivane.so.
#include "device_settings_bridge.h"

#include "login_param.h"

namespace talvoro {

// Wraps the library's three functions as the calls the bridge expects. An empty capability block
// goes over as a null pointer with size 0, because data() of an empty vector need not be null.
SettingsWindowCalls LibrarySettingsWindowCalls()
{
    SettingsWindowCalls c;
    c.set_login_param = [](const CuiLoginParam& login, const std::vector<uint8_t>& capability) {
        return ConfigurationUISetLoginparam(&login, capability.empty() ? nullptr : capability.data(),
                                            capability.size());
    };
    c.show = [] { return ShowSettingsWindow(); };
    c.notify_status = [](int online) { NotifyDeviceStatus(online); };
    return c;
}

}  // namespace talvoro
