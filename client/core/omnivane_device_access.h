// The device access seam over the exports of libOmnivane.so: what the
// client program uses. Linking this library binds the program to the
// deliverable, as the client binds it through its import table.
#pragma once

#include "device_access.h"
#include "device_session.h"

namespace talvoro {

// The process's forwarder to the DRSA_ exports; it keeps no state.
IDeviceAccess& OmnivaneDeviceAccess();
// The network-client library's probe configuration calls, which the client
// makes directly (libTarnlink.so, the library the device access library
// loads too: one copy in the process).
IProbeConfigAccess& TarnlinkProbeConfigAccess();

}  // namespace talvoro
