// The main window's environment as the tests give it: the hub, registry,
// user list, settings (may be null) and the user store's database; the
// operation log goes nowhere.
#pragma once

#include "main_window.h"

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

}  // namespace talvoro::ui_test
