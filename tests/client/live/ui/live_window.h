// The main window of the live page tests: the live page over the user
// store's database (its preview rows) and the alarm panel, shown and started.
#pragma once

#include <memory>

#include "alarm_panel.h"
#include "live_page.h"
#include "main_window_env.h"

namespace talvoro::ui_test {

inline std::unique_ptr<MainWindow> StartLiveWindow(QtMessageHub* hub, DeviceRegistry* registry, UserList* users,
                                                   ClientSettings* settings, LocalDatabase* db)
{
    auto window = std::make_unique<MainWindow>(TestMainWindowEnv(hub, registry, users, settings, db));
    window->SetPanelFactory(panel::kLive, MakeLivePageFactory([db](LivePageEnv& e) { e.grid.model.database = db; }));
    window->SetPanelFactory(panel::kAlarms, MakeAlarmPanelFactory());
    window->show();
    window->Start();
    return window;
}

}  // namespace talvoro::ui_test
