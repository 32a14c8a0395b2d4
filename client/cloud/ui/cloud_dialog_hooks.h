// The cloud dialogs as the device page's hooks: the cloud account's login
// (then its worker) and its details (DevicePageCommands::cloud_login and
// cloud_info).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud_dialogs.h"
#include "device_dialogs.h"
#include "devmgr_dlg.h"

namespace talvoro {

class ClientSettings;
class DeviceListWorkers;

struct CloudDialogHooks {
    CloudDialogEnv dialogs;
    // The page's workers; once they are gone a login adds nothing.
    std::weak_ptr<DeviceListWorkers> workers;
    // UserStore::AddCloudUser on the client's user list, for the worker.
    std::function<int(const std::string& account, const std::string& password, int32_t* id, bool login_first)>
        add_cloud_user;
    DialogRunner runner;  // null: exec()
    // The web-page dialog; used while CloudWebPagesAvailable(), else the
    // native login (and no account change).
    CloudWebPageRunner web_pages;
};

// cloud_login: the native login (the record preset to opttype -1 and
// status 1); after an OK with a finished login the account's worker.
// cloud_info: the account's details. With web pages the login is the web
// login page, and cloud_change the account change page (true after a
// finished change).
void FillCloudDialogCommands(DevicePageCommands& commands, CloudDialogHooks hooks);

// The program's hooks: the settings' cloud server and [Cloud], the login
// through the installed cloud client, the page's workers; web_pages made
// over the dialogs' env when given.
void InstallCloudDialogs(DevicePageCommands& commands, ClientSettings* settings,
                         std::weak_ptr<DeviceListWorkers> workers,
                         std::function<int(const std::string&, const std::string&, int32_t*, bool)> add_cloud_user,
                         std::function<CloudWebPageRunner(CloudDialogEnv)> web_pages = nullptr);

}  // namespace talvoro
