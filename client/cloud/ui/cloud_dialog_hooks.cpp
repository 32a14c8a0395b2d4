/*
 * Turns the cloud dialogs into callbacks that a device page can invoke. InstallCloudDialogs
 * gathers the settings, the workers and the function that adds an account into a CloudDialogHooks,
 * and FillCloudDialogCommands moves it into shared storage so that the stored callbacks keep it
 * alive. They check for an application key before they open anything, then run a web page or a
 * native dialog on a record. A finished login travels on as a job for the workers, while an
 * account change is only reported back as true or false.
 */
#include "cloud_dialog_hooks.h"

#include "device_list_workers.h"
#include "message_box.h"

namespace talvoro {

namespace {

constexpr int kNoCloudServiceMessage = 700;  // MSGSTRINGTABLE

// Without an application key no cloud call is made: the operator hears so
// at once instead of a page or login that can only fail.
bool CloudServiceConfigured(QWidget* page, const CloudDialogEnv& env)
{
    if (!CloudDialogService(env).app_key.empty())
        return true;
    ShowMessageBox("MSGSTRINGTABLE", page, kNoCloudServiceMessage, mb::kOk | mb::kIconError);
    return false;
}

}  // namespace

void FillCloudDialogCommands(DevicePageCommands& commands, CloudDialogHooks hooks)
{
    auto h = std::make_shared<CloudDialogHooks>(std::move(hooks));
    commands.cloud_login = [h](QWidget* page) {
        if (!CloudServiceConfigured(page, h->dialogs))
            return;
        // Preset to "nothing finished", so a page or dialog that ends without writing to the
        // record cannot pass for a login.
        CloudPageResult result;
        result.opttype = kCloudOpNone;
        result.status = 1;
        int ended = 0;
        if (h->web_pages && CloudWebPagesAvailable()) {
            ended = h->web_pages(page, kCloudPageLogin, &result);
        } else {
            CCloudLoginXP dialog(h->dialogs, page);
            dialog.SetResult(&result);
            ended = RunDialog(h->runner, dialog);
        }
        std::unique_ptr<CloudAccountJob> job = CloudAccountJobOf(ended, result, h->add_cloud_user);
        if (!job)
            return;
        // Held weakly because the page's workers may go away while the dialog is open; the job is
        // then simply destroyed with its unique_ptr.
        if (std::shared_ptr<DeviceListWorkers> workers = h->workers.lock())
            workers->AddCloudAccount(std::move(job));
    };
    commands.cloud_info = [h](QWidget* page, const std::string& account) {
        if (!CloudServiceConfigured(page, h->dialogs))
            return;
        CCloudAccountInfoDlg dialog(h->dialogs, page);
        dialog.SetAccount(account);
        RunDialog(h->runner, dialog);
    };
    // Without a web page runner cloud_change is not assigned here, since there is no native dialog
    // to fall back on.
    if (h->web_pages)
        commands.cloud_change = [h](QWidget* page, const std::string& account) {
            if (!CloudWebPagesAvailable() || !CloudServiceConfigured(page, h->dialogs))
                return false;
            CloudPageResult result;
            result.opttype = kCloudOpNone;
            result.status = 1;
            result.username = CutToChars(account, kCloudPageUserChars);
            const int ended = h->web_pages(page, kCloudPageChange, &result);
            result.WipePassword();
            return ended == 1 && result.status == 0 && result.opttype == kCloudOpChanged;
        };
}

void InstallCloudDialogs(DevicePageCommands& commands, ClientSettings* settings,
                         std::weak_ptr<DeviceListWorkers> workers,
                         std::function<int(const std::string&, const std::string&, int32_t*, bool)> add_cloud_user,
                         std::function<CloudWebPageRunner(CloudDialogEnv)> web_pages)
{
    CloudDialogHooks hooks;
    hooks.dialogs.settings = settings;
    hooks.workers = std::move(workers);
    hooks.add_cloud_user = std::move(add_cloud_user);
    // The runner gets its own copy of the env, so dialogs.settings has to be filled in before this
    // call.
    if (web_pages)
        hooks.web_pages = web_pages(hooks.dialogs);
    FillCloudDialogCommands(commands, std::move(hooks));
}

}  // namespace talvoro
