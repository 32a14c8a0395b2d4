// The live page's file-saved popup, offscreen: a snapshot of a cell playing
// an in-process device simulator's stream brings the popup with the saved
// picture; a page that is not shown brings none.
#include "live_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "devsim_registry.h"
#include "file_saved_popup.h"
#include "stream_helpers.h"
#include "live_window.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("live_page_file_saved"));

// Upper bound for each wait here; qWaitFor returns as soon as its condition holds, so the full 20
// s is spent only when a test is failing.
constexpr int kWaitMs = 20000;

// Walks the application's top-level widgets and keeps the visible popups, so one that was closed
// but not yet destroyed is not counted.
std::vector<FileSavedPopup*> Popups()
{
    std::vector<FileSavedPopup*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<FileSavedPopup*>(w); p && p->isVisible())
            out.push_back(p);
    return out;
}

void ClosePopups()
{
    for (FileSavedPopup* p : Popups())
        p->close();
    ui_test::Flush();
}

// Set-up runs in dependency order: the running device supplies the port for its database row, the
// registry loads from that database, and the window is built last over all of them.
class LivePageFileSaved : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    LivePageFileSaved() : DevsimRegistry("live_page_file_saved") {}
    void SetUp() override
    {
        SetAppClosing(false);
        devsim::Options o = client_test::LocalDevsimOptions(1);
        o.identity.serial = "SIMSAVED01";
        ASSERT_TRUE(StartDevice(o));
        ASSERT_TRUE(StartLibrary(1000));

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        client_test::DeviceRow row;
        row.alias = "Sim";
        row.port = devices_[0]->port();
        row.channels = 1;
        row.type = 1;
        ASSERT_TRUE(AddDeviceRow(row));
        // The cell was open when the client last closed: it comes back.
        ASSERT_EQ(WritePreviewRows(*db_, {{1, 2, 1, 0, 0}}), 0);
        std::filesystem::create_directories(snaps_.path());
        // The snapshot folder is set to snaps_, which lets a test recognise its own files by their
        // path prefix.
        settings_ = ui_test::SettingsFromIni(dir_.path(), "[Talvoro]\nsnap_path=" + snaps_.path() + "\n");
        SetCurrentUser(ui_test::AdminUser());
        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();

        auto context = OmnivaneContext();
        // The main window's start opens the process's panels flag.
        context->panels_ready = nullptr;
        // The lambda reads settings_ through this on each call, so settings_ has to outlive the
        // registry that holds the context.
        context->app_settings = [this] { return settings_->Settings(); };
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        ASSERT_EQ(registry_->LoadPreviews(), 0);
        // The window receives raw pointers to the hub, registry, users, settings and database, so
        // it must be destroyed before them.
        window_ = ui_test::StartLiveWindow(hub_.get(), registry_.get(), &users_, settings_.get(), db_.get());
        window_->SelectPanel(panel::kLive);
        // The unchecked cast relies on StartLiveWindow registering the live page factory for this
        // panel.
        page_ = static_cast<LivePage*>(window_->Panel(panel::kLive));
        ASSERT_TRUE(page_);
    }
    void TearDown() override
    {
        ClosePopups();
        // TearDown also runs after a failed assertion in SetUp, when window_ may still be null.
        if (window_) {
            window_->ClosePanels();
            // Keeps the event loop running until cell 0 has let go of its session, before the
            // window and then the registry go. A null page_ means SetUp stopped early and there is
            // nothing to wait for.
            QTest::qWaitFor([&] { return !page_ || !page_->grid().model().Cell(0)->Session(); }, kWaitMs);
            window_.reset();
        }
        registry_.reset();
        SetPanelsReady(false);
        hub_.reset();
        CloseRegistry();
        ClearCurrentUser();
    }

    testsupport::TempDir snaps_{"live_page_snaps"};
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<QtMessageHub> hub_;
    UserList users_;
    std::unique_ptr<MainWindow> window_;
    LivePage* page_ = nullptr;
};

TEST_F(LivePageFileSaved, ASnapshotBringsThePopupWithThePicture)
{
    GridModel& model = page_->grid().model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page_->grid().CellWidget(0)->surface().Pictures() > 0; }, kWaitMs))
        << "the saved cell did not play";
    // Removes popups already on screen, so the single one counted below comes from this snapshot.
    ClosePopups();
    ASSERT_EQ(model.Cell(0)->Snapshot(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Popups().empty(); }, kWaitMs)) << "no popup after the snapshot";
    const std::vector<FileSavedPopup*> popups = Popups();
    ASSERT_EQ(popups.size(), 1u);
    const std::string path = popups.front()->Path();
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the path
    // begins with the snapshot folder.
    EXPECT_EQ(path.rfind(snaps_.path(), 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::file_size(path) > 0) << "the popup names the picture the device wrote";
    EXPECT_EQ(std::filesystem::path(path).extension(), ".JPG");
}

TEST_F(LivePageFileSaved, AHiddenPageShowsNoPopup)
{
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // message names it.
    std::ofstream(snaps_.file("a.JPG")) << "x";
    auto saved = [&] {
        auto payload = std::make_shared<SavedFilePayload>();
        payload->path = snaps_.file("a.JPG");
        PostRelayPayload(0, kUmFileSaved, 0, std::move(payload));
        QTest::qWaitFor([&] { return hub_->Pending() == 0; }, kWaitMs);
        ui_test::Flush();
    };
    // The control case: the same message does bring a popup while the page is shown, so the empty
    // result later is due to the page being hidden.
    saved();
    ASSERT_EQ(Popups().size(), 1u) << "the shown page announces the file";
    ClosePopups();
    window_->SelectPanel(panel::kAlarms);
    ASSERT_FALSE(page_->isVisible());
    saved();
    EXPECT_TRUE(Popups().empty()) << "a page in the background stays quiet";
}

}  // namespace
