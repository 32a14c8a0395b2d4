// The client over one simulated device, as the program makes it: a devsim
// with two channels listed as a recorder and reached through the real
// device access library, the client's settings and message hub, admin as
// the current user, and the main window as the program assembles it (the
// very functions main calls). Mixed into the fixtures of the offscreen
// tests of the whole window; they link a client_devsim_registry.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devsim_registry.h"
#include "main_window_env.h"
#include "user_store.h"
#include "window_assembly.h"

namespace client_test {

class DevsimClientTest : public ::testing::Test, protected DevsimRegistry {
protected:
    // dir: the temporary folder's name.
    explicit DevsimClientTest(const std::string& dir) : DevsimRegistry(dir) {}

    // The device listed as alias (its row id_), the library started with
    // command_ms, then the registry over context_ loaded; device_settings
    // goes into the context when given.
    void StartClient(const std::string& alias, int command_ms, talvoro::IDeviceSettings* device_settings = nullptr)
    {
        talvoro::SetAppClosing(false);
        ASSERT_TRUE(StartDevice(LocalDevsimOptions(2)));
        ASSERT_TRUE(StartLibrary(command_ms));
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        DeviceRow row;
        row.alias = alias;
        row.port = devices_[0]->port();
        row.channels = 2;
        row.type = 1;
        ASSERT_TRUE(AddDeviceRow(row, &id_));
        ASSERT_NO_FATAL_FAILURE(AddMoreDevices());
        settings_ = talvoro::ui_test::SettingsFromIni(dir_.path(), "");
        talvoro::SetCurrentUser(talvoro::ui_test::AdminUser());
        hub_ = std::make_unique<talvoro::QtMessageHub>();
        hub_->Install();
        context_ = OmnivaneContext();
        context_->panels_ready = nullptr;  // the window's start opens the process's flag
        if (device_settings)
            context_->settings = device_settings;
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context_));
        users_ = std::make_unique<talvoro::UserList>();
    }
    // Rows of further devices, before the registry loads.
    virtual void AddMoreDevices() {}

    // The main window with every panel of the program's assembly, shown and
    // started; settings_window: the device's settings window it opens;
    // server, when given: the recording server's start the plan tab
    // follows, its page talking to plan_endpoint_.
    void AssembleWindow(talvoro::SettingsWindowCalls settings_window,
                        const talvoro::RecordingServerStart* server = nullptr)
    {
        talvoro::WindowAssemblyEnv parts;
        parts.settings = settings_.get();
        parts.registry = registry_.get();
        parts.context = context_.get();
        parts.users = &users_;
        parts.user_env.db = db_.get();
        parts.hub = hub_.get();
        parts.settings_window = std::move(settings_window);
        parts.plan_endpoint = [this] { return plan_endpoint_; };
        parts.config_dir = dir_.path();
        assembly_ = std::make_unique<talvoro::WindowAssembly>(std::move(parts));
        talvoro::MainWindowEnv env =
            talvoro::ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), users_.get(), settings_.get(), db_.get());
        assembly_->FillWindowEnv(env);
        env.system_move_resize = system_move_resize_;
        window_ = std::make_unique<talvoro::MainWindow>(std::move(env));
        assembly_->InstallPanels(*window_);
        if (server)
            assembly_->InstallPlanTab(*window_, *server);
        window_->show();
        window_->Start();
    }
    // Waits (up to wait_ms) until the device is online with its two
    // channels and listed on the device page (a CDevmgrDlg: its header
    // stays out of tests that do not show the page).
    template <class DevicePage>
    bool DeviceOnline(const DevicePage& page, int wait_ms)
    {
        return QTest::qWaitFor(
            [&] {
                talvoro::SessionRef s = registry_->FindDevice(id_);
                return s && s->IsOnline() && s->Record().channel_count == 2 && page.DeviceRow(id_) >= 0;
            },
            wait_ms);
    }
    // What is left once the panels closed, in the order the program ends.
    void CloseClient()
    {
        window_.reset();
        assembly_.reset();
        registry_.reset();
        talvoro::SetPanelsReady(false);
        hub_.reset();
        CloseRegistry();
        talvoro::ClearCurrentUser();
    }

    int32_t id_ = 0;
    // The window system's move and sizing of the window; null: the
    // platform's (the offscreen one has none).
    std::function<bool(QWindow*, Qt::Edges)> system_move_resize_;
    std::unique_ptr<talvoro::ClientSettings> settings_;
    std::unique_ptr<talvoro::QtMessageHub> hub_;
    std::unique_ptr<talvoro::UserList> users_;
    std::shared_ptr<talvoro::DeviceContext> context_;
    talvoro::SchedoraEndpoint plan_endpoint_;
    std::unique_ptr<talvoro::WindowAssembly> assembly_;
    std::unique_ptr<talvoro::MainWindow> window_;
};

}  // namespace client_test
