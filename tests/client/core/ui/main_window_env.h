// The main window's environment as the tests give it: the hub, registry,
// user list, settings (may be null) and the user store's database; the
// operation log goes nowhere.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "app_settings.h"
#include "main_window.h"
#include "user_store.h"

namespace talvoro::ui_test {

inline MainWindowEnv TestMainWindowEnv(QtMessageHub* hub, DeviceRegistry* registry, UserList* users,
                                       ClientSettings* settings, LocalDatabase* db)
{
    MainWindowEnv env;
    env.hub = hub;
    env.registry = registry;
    env.users = users;
    env.settings = settings;
    env.user_store.db = db;
    env.write_op_log = [](const OpLogEntry&) {};
    return env;
}

// The client's settings read from a config.ini of the given text, written
// into config_dir.
inline std::unique_ptr<ClientSettings> SettingsFromIni(const std::string& config_dir, const std::string& ini)
{
    std::ofstream(config_dir + "/config.ini") << ini;
    SettingsEnvironment se;
    se.config_dir = config_dir;
    auto settings = std::make_unique<ClientSettings>(se);
    settings->ReadSettings();
    return settings;
}

// The user the page tests sign in: the administrator, id 2.
inline UserRecord AdminUser()
{
    UserRecord u;
    u.id = 2;
    u.name = "admin";
    u.privilege = 1;
    return u;
}

}  // namespace talvoro::ui_test
