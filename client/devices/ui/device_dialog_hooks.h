// The small device dialogs as the hooks their callers take: the device
// page's area name and address change (DevicePageCommands), the settings
// panel's default logins (SettingsDialogs) and the live page's channel
// rename (LivePageEnv::rename_channel).
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devmgr_dlg.h"
#include "device_dialogs.h"

namespace talvoro {

class ClientSettings;
class DeviceRegistry;

// Fills commands.area_name (CAreaHandleDlg over the registry's area names)
// and commands.change_addresses (CModifyIpDlg with the machine's adapters,
// then the page's address job). network null: SystemNetworkInfo. runner
// null: exec().
void FillDeviceDialogCommands(DevicePageCommands& commands, DeviceRegistry* registry,
                              std::shared_ptr<INetworkInfo> network = nullptr, DialogRunner runner = {});

// The settings panel's default-login dialog over the client's settings.
std::function<void(QWidget* parent)> DefaultLoginsDialog(ClientSettings* settings, DialogRunner runner = {});

// The live page's rename: CModifyDevName on the registry's session of the
// device; nothing when the device is gone.
std::function<void(QWidget* owner, int32_t device_id, int channel, const std::string& name)> RenameChannelDialog(
    DeviceRegistry* registry, DialogRunner runner = {});

}  // namespace talvoro
