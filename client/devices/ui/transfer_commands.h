// The device page's hooks for the configuration dialog (export and import)
// and the firmware upgrade dialog.
#pragma once

#include "devmgr_dlg.h"

namespace talvoro {

class DeviceRegistry;
class QtMessageHub;

// Sets commands.configure and commands.upgrade; the registry and the hub
// outlive the page.
void FillTransferCommands(DevicePageCommands& commands, DeviceRegistry& registry, QtMessageHub& hub);

}  // namespace talvoro
