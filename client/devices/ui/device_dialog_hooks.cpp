/*
 * Supplies the callbacks that open the device dialogs. A callback builds its dialog on the stack,
 * runs it through RunDialog and uses what was entered while the dialog still exists. Registry and
 * settings are captured as plain pointers and must outlive the callbacks, while the network
 * information is shared and kept alive by the capture.
 */
#include "device_dialog_hooks.h"

#include "device_registry.h"
#include "language.h"
#include "message_box.h"

namespace talvoro {

void FillDeviceDialogCommands(DevicePageCommands& commands, DeviceRegistry* registry,
                              std::shared_ptr<INetworkInfo> network, DialogRunner runner)
{
    // Settled before the capture below, because the callback dereferences the pointer without a
    // test.
    if (!network)
        network = std::make_shared<SystemNetworkInfo>();
    commands.area_name = [registry, runner](QWidget* page, int mode,
                                            const std::string&) -> std::optional<std::string> {
        CAreaHandleDlg dialog([registry](std::string_view name) { return registry->AreaNameExists(name); }, mode,
                              page);
        if (RunDialog(runner, dialog) != kDialogOk)
            return std::nullopt;
        return dialog.Name();
    };
    commands.change_addresses = [network, runner](QWidget* page, const std::vector<ProbeEntry>& rows) {
        // A nonzero result is the text id of the message to show. The check has to come first,
        // since rows.front() needs at least one row.
        if (const int text = DeviceSelectionCheck(rows.size(), false)) {
            ShowMessageBox(kMsgStringTable, page, text, mb::kOk | mb::kIconError);
            return;
        }
        // The first row fills the dialog, but the job below gets all the rows.
        CModifyIpDlg dialog(rows.front(), *network, page);
        if (RunDialog(runner, dialog) != kDialogOk)
            return;
        AddressJobRequest request;
        request.first_address = dialog.Values().address;
        request.netmask = dialog.Values().netmask;
        request.gateway = dialog.Values().gateway;
        request.account = dialog.Account();
        request.password = dialog.Password();
        if (auto* devmgr = dynamic_cast<CDevmgrDlg*>(page))
            devmgr->StartAddressJob(request, rows);
    };
}

std::function<void(QWidget*)> DefaultLoginsDialog(ClientSettings* settings, DialogRunner runner)
{
    return [settings, runner](QWidget* parent) {
        CDefaultUserDlg dialog(*settings, parent);
        dialog.SetRunner(runner);
        RunDialog(runner, dialog);
    };
}

std::function<void(QWidget*, int32_t, int, const std::string&)> RenameChannelDialog(DeviceRegistry* registry,
                                                                                   DialogRunner runner)
{
    return [registry, runner](QWidget* owner, int32_t device_id, int channel, const std::string& name) {
        // Held in a local declared before the dialog, which works on the session by reference.
        SessionRef session = registry->FindDevice(device_id);
        if (!session)
            return;
        CModifyDevName dialog(name, channel, *session, owner);
        RunDialog(runner, dialog);  // the result changes nothing here
    };
}

}  // namespace talvoro
