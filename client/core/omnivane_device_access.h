// The device access seam over the exports of libOmnivane.so: what the
// client program uses. Linking this library binds the program to the
// deliverable, as the client binds it through its import table.
#pragma once

#include "device_access.h"

namespace talvoro {

// The process's forwarder to the DRSA_ exports; it keeps no state.
IDeviceAccess& OmnivaneDeviceAccess();

}  // namespace talvoro
