/*
 * Gives the device page its configure and upgrade dialogs as hooks and leaves the other hooks as
 * they were.
 */
#include "transfer_commands.h"

#include "config_dlg.h"
#include "upgrade_device_dlg.h"

namespace talvoro {

void FillTransferCommands(DevicePageCommands& commands, DeviceRegistry& registry, QtMessageHub& hub)
{
    commands.configure = ConfigDialogCommand(registry, hub);
    commands.upgrade = UpgradeDialogCommand(registry, hub);
}

}  // namespace talvoro
