// The device-settings seam over the library itself
// (libconfiguration_ui_based_omnivane.so, platform/device_settings).
#pragma once

#include "device_settings_port.h"

namespace talvoro {

// The process's instance. Each call makes a CCommonComandSender with the
// login (third word 2 for KXP2P, else 1; seventh word the LoginHandle),
// runs the one Get or Set and drops it; any thread.
IDeviceSettings& DeviceSettingsLibrary();

}  // namespace talvoro
