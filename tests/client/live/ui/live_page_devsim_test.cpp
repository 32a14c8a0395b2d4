// The live page in the main window, offscreen, against in-process device
// simulators (a two-channel and a one-channel one, the library's exports
// in this process, test audio devices): its geometry, hidden panels kept
// across a restart, the idle cell's menu, Escape out of full screen, the
// saved cells restored after the login, offline icons and titles, talk
// from the cell menu with its tree icon, and a device alarm in both alarm
// lists.
#include "live_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QWindow>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <fstream>
#include <thread>

#include "device_tree_items.h"
#include "device_workers.h"
#include "devsim_registry.h"
#include "device_workers.h"
#include "login_dialog.h"
#include "talk_audio_testing.h"
#include "live_window.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("live_page_devsim"));

constexpr int kWaitMs = 20000;

class LivePageDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    LivePageDevsim() : DevsimRegistry("live_page_devsim") {}
    void SetUp() override
    {
        SetAppClosing(false);
        backend_ = std::make_shared<audio::TestBackend>();
        audio::SetBackend(backend_);
        for (int channels : channel_counts_) {
            devsim::Options o = client_test::LocalDevsimOptions(channels);
            o.identity.serial = "SIMPAGE000" + std::to_string(channels);
            o.identity.mac = "02-00-00-00-02-0" + std::to_string(channels);
            ASSERT_TRUE(StartDevice(o));
        }
        ASSERT_TRUE(StartLibrary(1000));

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
        for (size_t i = 0; i < devices_.size(); ++i) {
            client_test::DeviceRow row;
            row.alias = "Sim" + std::to_string(i + 1);
            row.port = devices_[i]->port();
            row.channels = channel_counts_[i];
            row.type = 1;
            ASSERT_TRUE(AddDeviceRow(row));
        }
        // Device 1's two channels were open when the client last closed.
        ASSERT_EQ(WritePreviewRows(*db_, {{1, 2, 1, 0, 0}, {1, 2, 1, 1, 1}}), 0);
        settings_ = ui_test::SettingsFromIni(dir_.path(), "[Color]\nmotion=RGB(200, 10, 20)\n");
        settings_->ReadAlarmColors();
        SetCurrentUser(ui_test::AdminUser());
        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
    }
    void TearDown() override
    {
        Stop();
        registry_.reset();
        hub_.reset();
        CloseRegistry();
        audio::SetBackend(nullptr);
        ClearCurrentUser();
    }

    // The main window with the live page and the alarm tab, as the program
    // makes them; the registry loads the devices with their saved cells.
    void Start()
    {
        auto context = OmnivaneContext();
        // The main window's start opens the process's panels flag.
        context->panels_ready = nullptr;
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        ASSERT_EQ(registry_->LoadPreviews(), 0);
        window_ = ui_test::StartLiveWindow(hub_.get(), registry_.get(), &users_, settings_.get(), db_.get());
        window_->SelectPanel(panel::kAlarms);
        window_->SelectPanel(panel::kLive);
        page_ = static_cast<LivePage*>(window_->Panel(panel::kLive));
        alarms_ = static_cast<AlarmPanel*>(window_->Panel(panel::kAlarms));
        ASSERT_TRUE(page_);
    }
    // Cell widgets may go only once idle: the libraries draw into them
    // until their close has run.
    void Stop()
    {
        if (!window_)
            return;
        window_->ClosePanels();
        EXPECT_TRUE(Wait([&] { return Idle(); })) << "a cell kept its stream after the close";
        window_.reset();
        registry_.reset();
        SetPanelsReady(false);
    }
    bool Idle()
    {
        for (int i = 0; i < kGridCells; ++i)
            if (Model().Cell(i)->Session())
                return false;
        return true;
    }
    bool Wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
    // The device logged in (a channel can be opened).
    bool Online(int32_t id)
    {
        SessionRef s = registry_->FindDevice(id);
        return s && s->IsOnline();
    }
    GridModel& Model() { return page_->grid().model(); }
    bool BothRestored()
    {
        return Model().CountOpenCells() == 2 && page_->grid().CellWidget(0)->surface().Pictures() > 0 &&
               page_->grid().CellWidget(1)->surface().Pictures() > 0;
    }

    // The simulators' channels (device 1 first).
    std::vector<int> channel_counts_{2, 1};
    std::shared_ptr<audio::TestBackend> backend_;
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<QtMessageHub> hub_;
    UserList users_;
    std::unique_ptr<MainWindow> window_;
    LivePage* page_ = nullptr;
    AlarmPanel* alarms_ = nullptr;
};

TEST_F(LivePageDevsim, GeometryAndTheIdleCellsMenu)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    Wait([&] { return BothRestored(); });
    const QRect page = page_->rect();
    EXPECT_EQ(page_->left_panel()->width(), LivePage::kLeftWidth);
    EXPECT_EQ(page_->alarm_view()->height(), LivePage::kAlarmHeight);
    EXPECT_EQ(page_->alarm_view()->geometry().bottom(), page.bottom());
    // The toolbar strip: 40 pixels between the grid and the alarm list.
    EXPECT_EQ(page_->alarm_view()->y() - page_->grid().geometry().bottom() - 1, LivePage::kToolbarHeight);
    EXPECT_FALSE(page_->ptz_panel()->isVisible());
    for (int id : {live_ctrl::kCloseAll, live_ctrl::kSnapshotAll, live_ctrl::kRecordAll, live_ctrl::kSound,
                   live_ctrl::kLayoutMenu, live_ctrl::kFullScreen, live_ctrl::kNextScreen, live_ctrl::kHideAlarms}) {
        const QRect b = page_->ToolButton(id)->geometry();
        EXPECT_GT(b.top(), page_->grid().geometry().bottom()) << id;
        EXPECT_LT(b.bottom(), page_->alarm_view()->y()) << id;
    }

    // An idle cell's menu offers full screen only.
    Model().SetFocusCell(5);
    std::unique_ptr<QMenu> menu(page_->BuildCellMenu());
    std::vector<int> enabled;
    for (QAction* a : menu->actions())
        if (a->isEnabled())
            enabled.push_back(a->data().toInt());
    EXPECT_EQ(enabled, std::vector<int>{live_cmd::kFullScreen});

}

TEST_F(LivePageDevsim, HiddenPanelsStayHiddenAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    page_->SetLeftPanelVisible(false);
    page_->SetAlarmListVisible(false);
    EXPECT_EQ(page_->grid().x(), LivePage::kHideColumn);
    // Only cells open at the close are saved for the next start.
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    Stop();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(page_->LeftPanelVisible());
    EXPECT_FALSE(page_->AlarmListVisible());
    EXPECT_FALSE(page_->left_panel()->isVisible());
    EXPECT_FALSE(page_->alarm_view()->isVisible());
    // The saved cells came back once the device logged in again.
    EXPECT_TRUE(Wait([&] { return BothRestored(); }));
}

// Closing the page while the saved cells are still opening: each open that
// completes after the close is closed again, so no stream outlives the
// cell widgets it plays into (it used to draw into freed widgets).
TEST_F(LivePageDevsim, CloseDuringTheRestoreLeavesNoStream)
{
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(Wait([&] { return !Idle(); }));
        Stop();
        // The close saved no open cell: back to the two for the next round.
        ASSERT_EQ(WritePreviewRows(*db_, {{1, 2, 1, 0, 0}, {1, 2, 1, 1, 1}}), 0);
    }
}

// The page destroyed without its close (the window goes while its cells
// play or are still opening): the page waits for the cells' closes, so no
// stream stays open at the simulator and none plays into freed cells
// (ASan and TSan builds watch the latter).
TEST_F(LivePageDevsim, DestroyingThePageClosesEveryStream)
{
    const struct {
        const char* name;
        bool playing;
    } cases[] = {{"playing", true}, {"opening", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(Wait([&] { return c.playing ? BothRestored() : !Idle(); }));
        window_.reset();
        page_ = nullptr;
        EXPECT_TRUE(Wait([&] { return devices_[0]->stats().open_streams == 0; }))
            << devices_[0]->stats().open_streams << " streams still open";
        registry_.reset();
        SetPanelsReady(false);
        ASSERT_EQ(WritePreviewRows(*db_, {{1, 2, 1, 0, 0}, {1, 2, 1, 1, 1}}), 0);
    }
}

// Deleting a device whose cells play, through the device page's worker: the
// page closes the cells before the registry stops the session, so the
// simulator serves none of its streams, the cells give the session back
// (the reaper frees it and it logs out) and the other device plays on.
TEST_F(LivePageDevsim, DeletingAPlayingDeviceClosesItsCellsAndLogsItOut)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    ASSERT_TRUE(Wait([&] { return Online(2); }));
    ASSERT_EQ(Model().OpenChannel(2, 0), 0);
    ASSERT_TRUE(Wait([&] { return Model().FindCell(2, 0) && Model().FindCell(2, 0)->IsOpen(); }));
    ASSERT_EQ(registry_->ListedSessions(), 2u);

    RunDeleteDevices(*registry_, {1}, WorkerUi{});
    EXPECT_TRUE(Wait([&] { return !Model().FindCell(1, 0) && !Model().FindCell(1, 1); }))
        << "the deleted device's cells stay open";
    EXPECT_TRUE(Wait([&] { return devices_[0]->stats().open_streams == 0; }))
        << devices_[0]->stats().open_streams << " streams of the deleted device still served";
    EXPECT_TRUE(Wait([&] {
        registry_->ReapOnce();
        return registry_->ListedSessions() == 1;
    })) << "the deleted device's session is still held";
    EXPECT_TRUE(Wait([&] { return devices_[0]->stats().open_connections == 0; }))
        << "the deleted device is still logged in";
    LiveCell* other = Model().FindCell(2, 0);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->IsOpen());
    EXPECT_EQ(devices_[1]->stats().open_streams, 1);
}

// A modified device logs in again: its cells' streams are closed before the
// logout frees their handles. Otherwise the library hands a freed handle to
// the next stream opened (here the other device's), and the late close of
// the modified device's cell closes that stream instead.
TEST_F(LivePageDevsim, ModifyingADeviceNeverClosesAnotherDevicesStream)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    DeviceRecord now;
    {
        SessionRef s = registry_->FindDevice(1);
        ASSERT_TRUE(s);
        now = s->Record();
    }
    DeviceRecord before = now;
    before.password = "old secret";  // the login data changed: a new login
    ASSERT_TRUE(Wait([&] { return Online(2); }));
    // Run here, where the hub's sends are direct calls and its posts wait
    // for the event loop: whatever the modify leaves queued for the cells
    // runs only after the other device's stream has opened.
    ASSERT_EQ(RunModifyDevice(*registry_, before, now, WorkerUi{}), 0);
    for (int i = 0; i < 2000 && devices_[0]->stats().open_streams != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(devices_[0]->stats().open_streams, 0) << "the logout did not end the device's streams";
    ASSERT_EQ(Model().OpenChannel(2, 0), 0);
    LiveCell* other = Model().FindCell(2, 0);
    ASSERT_TRUE(other);
    for (int i = 0; i < 2000 && !other->IsOpen(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(other->IsOpen());

    // Now the cells hear of everything: the modified device's cells end idle
    // (their closes have run), and the other device's stream is still served.
    EXPECT_TRUE(Wait([&] { return !Model().FindCell(1, 0) && !Model().FindCell(1, 1); }));
    ui_test::Flush();
    EXPECT_TRUE(other->IsOpen());
    EXPECT_EQ(devices_[1]->stats().open_streams, 1) << "the other device's stream was closed";
}

TEST_F(LivePageDevsim, EscapeLeavesFullScreen)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    page_->grid().SetLayout(0);
    ASSERT_TRUE(page_->grid().IsFullScreen());
    QTest::keyClick(&page_->grid(), Qt::Key_Escape);
    EXPECT_TRUE(Wait([&] { return !page_->grid().IsFullScreen(); }));
    EXPECT_EQ(page_->grid().parentWidget(), page_);
}

TEST_F(LivePageDevsim, OfflineDeviceIconsAndTitles)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    ASSERT_TRUE(Wait([&] { return page_->ItemImage(page_->ChannelItem(1, 0)) == "playing.png"; }));
    EXPECT_EQ(page_->ItemImage(page_->ChannelItem(2, 0)), "ipc.png");
    devices_[0]->SetOnline(false);
    EXPECT_TRUE(Wait([&] {
        return page_->ItemImage(page_->ChannelItem(1, 0)) == "play_offline.png" &&
               page_->ItemImage(page_->ChannelItem(1, 1)) == "play_offline.png";
    }));
    EXPECT_EQ(page_->ItemImage(page_->DeviceItem(1)), "ipc_offline.png");
    // Title mode 5: the name and "device offline".
    LiveCellWidget* cell = page_->grid().WidgetOf(Model().FindCell(1, 0));
    ASSERT_TRUE(cell);
    EXPECT_TRUE(Wait([&] { return cell->title().text().contains(QString::fromStdString(CtrlText(530))); }));
}

// A right click on a cell other than the focused one, on its title strip
// or its picture: the menu is the clicked cell's and acts on it (the menu
// came with the press, before the release moved the focus, and a click on
// the picture opened none).
TEST_F(LivePageDevsim, CellMenuActsOnTheCellUnderTheMouse)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    const struct {
        const char* name;
        bool on_picture;
    } cases[] = {{"title strip", false}, {"picture", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!Model().FindCell(1, 1)) {
            ASSERT_EQ(Model().OpenChannel(1, 1), 0);
        }
        ASSERT_TRUE(Wait([&] { return Model().FindCell(1, 1) && Model().FindCell(1, 1)->IsOpen(); }));
        LiveCell* focused = Model().FindCell(1, 0);
        LiveCell* clicked = Model().FindCell(1, 1);
        ASSERT_TRUE(focused && focused->IsOpen());
        Model().SetFocusCell(Model().IndexOf(focused));
        LiveCellWidget* w = page_->grid().WidgetOf(clicked);
        QWidget* target = c.on_picture ? static_cast<QWidget*>(&w->surface()) : &w->title();
        // The menu runs modally: its entry is chosen from a timer.
        bool shown = false;
        QTimer picker;
        QObject::connect(&picker, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            picker.stop();
            shown = true;
            for (QAction* a : menu->actions())
                if (a->data().toInt() == live_cmd::kStopPreview && a->isEnabled())
                    menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        picker.start(20);
        // Through the window, as the platform delivers a click: the context
        // menu event comes with the press.
        QWindow* window = target->window()->windowHandle();
        ASSERT_TRUE(window);
        const QPoint at = target->mapTo(target->window(), QPoint(8, 8));
        QTest::mousePress(window, Qt::RightButton, {}, at);
        QTest::mouseRelease(window, Qt::RightButton, {}, at);
        ASSERT_TRUE(Wait([&] { return shown; })) << "no menu opened";
        picker.stop();
        EXPECT_TRUE(Wait([&] { return Model().FindCell(1, 1) == nullptr; })) << "the clicked cell kept playing";
        EXPECT_TRUE(focused->IsOpen()) << "the focused cell was closed";
        EXPECT_EQ(Model().FindCell(1, 0), focused);
    }
}

// A renamed device shows its new name in the tree at once (the notice used
// to come before the session held the new name, and the tree kept the old
// one until the next start).
TEST_F(LivePageDevsim, RenameReachesTheTree)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    SessionRef s = registry_->FindDevice(2);
    ASSERT_TRUE(s);
    const DeviceRecord before = s->Record();
    DeviceRecord renamed = before;
    renamed.alias = "Porch";
    std::atomic<bool> done{false};
    int result = -1;
    // The device page's worker; its notice is sent to the GUI thread.
    std::thread worker([&] {
        result = RunModifyDevice(*registry_, before, renamed, WorkerUi{});
        done = true;
    });
    const bool ended = Wait([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(page_->DeviceItem(2));
    EXPECT_EQ(page_->DeviceItem(2)->text(0), "Porch");
}

TEST_F(LivePageDevsim, TalkFromTheCellMenu)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto open_talks = [&](size_t device) {
        std::vector<int> channels;
        for (const auto& t : devices_[device]->Talks())
            if (t.open)
                channels.push_back(t.channel);
        return channels;
    };
    // One channel: 32785 talks to the device; the entry then stops it.
    ASSERT_TRUE(Wait([&] { return Online(2); }));
    ASSERT_EQ(Model().OpenChannel(2, 0), 0);
    ASSERT_TRUE(Wait([&] { return Model().FindCell(2, 0) && Model().FindCell(2, 0)->IsOpen(); }));
    Model().SetFocusCell(Model().IndexOf(Model().FindCell(2, 0)));
    page_->RunCellCommand(live_cmd::kTalk);
    ASSERT_TRUE(Wait([&] { return open_talks(1) == std::vector<int>{0}; }));
    EXPECT_TRUE(Wait([&] { return page_->ItemImage(page_->DeviceItem(2)) == "speaking.png"; }));
    {
        std::unique_ptr<QMenu> menu(page_->BuildCellMenu());
        bool found = false;
        for (QAction* a : menu->actions())
            if (a->data().toInt() == live_cmd::kTalk) {
                found = true;
                EXPECT_EQ(a->text().toStdString(), CtrlText(332));
            }
        EXPECT_TRUE(found);
    }
    page_->RunCellCommand(live_cmd::kTalk);
    EXPECT_TRUE(Wait([&] { return open_talks(1).empty(); }));

    // Two channels: 32841 talks to the cell's channel (devsim counts from 1).
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    Model().SetFocusCell(Model().IndexOf(Model().FindCell(1, 1)));
    page_->RunCellCommand(live_cmd::kChannelTalk);
    EXPECT_TRUE(Wait([&] { return open_talks(0) == std::vector<int>{2}; }));
    // The entry stops only once the page knows the talk runs.
    EXPECT_TRUE(Wait([&] { return page_->ItemImage(page_->ChannelItem(1, 1)) == "speaking.png"; }));
    page_->RunCellCommand(live_cmd::kChannelTalk);
    EXPECT_TRUE(Wait([&] { return open_talks(0).empty(); }));
}

// Not yet passing: the simulator's raised event does not reach the lists
// within the wait (the alarm tab's own test covers both lists).
TEST_F(LivePageDevsim, DeviceAlarmInBothListsAndTheFilter)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The saved cells open first: Stop can only wait for cells whose open
    // has begun, and one still opening would draw into a gone surface.
    ASSERT_TRUE(Wait([&] { return BothRestored(); }));
    // The device pushes an event only to logins subscribed at that moment;
    // the subscription follows the login on the session's worker.
    ASSERT_TRUE(Wait([&] {
        SessionRef s = registry_->FindDevice(1);
        return s && s->IsOnline() && s->IsSubscribed();
    }));
    devices_[0]->RaiseEvent(1, 1, 0, 1);
    ASSERT_TRUE(Wait([&] { return page_->alarm_model()->rowCount() == 1 && alarms_->Model()->rowCount() == 1; }));
    for (const AlarmTableModel* m : {page_->alarm_model(), alarms_->Model()}) {
        EXPECT_EQ(m->data(m->index(0, 1), Qt::DisplayRole).toString(), "Sim1");
        EXPECT_EQ(m->data(m->index(0, 3), Qt::ForegroundRole).value<QColor>(), QColor(200, 10, 20));
    }
    alarms_->TypeTick(alarm_ctrl::kMotion)->click();
    EXPECT_TRUE(Wait([&] { return page_->alarm_model()->rowCount() == 0 && alarms_->Model()->rowCount() == 0; }));
}

// A recorder with 16 channels in 16 cells goes offline and comes back:
// every cell opens its stream again by itself and its picture moves on,
// the recording cell records into a new file, and the stream choice of
// before is kept.
class LivePageOutage : public LivePageDevsim {
protected:
    LivePageOutage() { channel_counts_ = {16, 1}; }
    LiveCellWidget* Widget(int channel) { return page_->grid().WidgetOf(Model().FindCell(1, channel)); }
    bool AllPlaying(int cells)
    {
        for (int ch = 0; ch < cells; ++ch) {
            LiveCell* c = Model().FindCell(1, ch);
            if (!c || !c->IsOpen() || page_->grid().WidgetOf(c)->surface().Pictures() == 0)
                return false;
        }
        return true;
    }
};

TEST_F(LivePageOutage, CellsReopenWhenTheDeviceComesBack)
{
    constexpr int kCells = 16;
    ASSERT_EQ(WritePreviewRows(*db_, {}), 0);
    {
        AppSettings a = settings_->Settings();
        a.record_path = dir_.file("rec");
        settings_->SetSettings(a);
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Wait([&] {
        SessionRef s = registry_->FindDevice(1);
        return s && s->IsOnline() && s->Record().channel_count == kCells;
    }));
    ASSERT_EQ(Model().OpenDevice(1), 0);
    ASSERT_TRUE(Wait([&] { return AllPlaying(kCells); })) << Model().CountOpenCells() << " cells open";
    // Channel 3 on the main stream, channel 0 recording.
    ASSERT_EQ(Model().FindCell(1, 3)->SetQuality(DRSA_STREAM_MAIN), 0);
    ASSERT_TRUE(Wait([&] { return Model().FindCell(1, 3)->StreamType() == DRSA_STREAM_MAIN; }));
    ASSERT_EQ(Model().FindCell(1, 0)->StartRecording(), 0);
    ASSERT_TRUE(Wait([&] { return Model().FindCell(1, 0)->Recorder().FileOpen(); }));
    const int files_before = Model().FindCell(1, 0)->Recorder().FilesOpened();

    devices_[0]->SetOnline(false);
    const QString offline = QString::fromStdString(CtrlText(kTextDeviceOffline));
    ASSERT_TRUE(Wait([&] {
        for (int ch = 0; ch < kCells; ++ch)
            if (!Widget(ch) || !Widget(ch)->title().text().contains(offline))
                return false;
        return true;
    }));
    std::vector<uint64_t> frozen(kCells);
    for (int ch = 0; ch < kCells; ++ch)
        frozen[size_t(ch)] = Widget(ch)->surface().Pictures();

    devices_[0]->SetOnline(true);
    EXPECT_TRUE(Wait([&] {
        for (int ch = 0; ch < kCells; ++ch) {
            LiveCellWidget* w = Widget(ch);
            if (!w || !w->cell().IsOpen() || w->surface().Pictures() < frozen[size_t(ch)] + 10)
                return false;
        }
        return true;
    })) << "a cell stayed frozen after the device came back";
    for (int ch = 0; ch < kCells; ++ch) {
        SCOPED_TRACE(ch);
        LiveCellWidget* w = Widget(ch);
        ASSERT_TRUE(w);
        EXPECT_FALSE(w->title().text().contains(offline));
    }
    EXPECT_EQ(Model().CountOpenCells(), kCells);
    EXPECT_EQ(Model().FindCell(1, 3)->StreamType(), DRSA_STREAM_MAIN);
    EXPECT_NE(Model().FindCell(1, 1)->StreamType(), DRSA_STREAM_MAIN);
    LiveCell* recording = Model().FindCell(1, 0);
    EXPECT_TRUE(Wait([&] {
        return recording->IsRecording() && recording->Recorder().FileOpen() &&
               recording->Recorder().FilesOpened() > files_before;
    }));
}

// The device stays away: the cells do not reopen against it, and the close
// of every cell ends the wait for good (nothing opens when it returns).
TEST_F(LivePageOutage, ClosedWhileAwayStaysClosed)
{
    ASSERT_EQ(WritePreviewRows(*db_, {}), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Wait([&] {
        SessionRef s = registry_->FindDevice(1);
        return s && s->IsOnline() && s->Record().channel_count == 16;
    }));
    ASSERT_EQ(Model().OpenChannel(1, 0), 0);
    ASSERT_EQ(Model().OpenChannel(1, 1), 0);
    ASSERT_TRUE(Wait([&] { return AllPlaying(2); }));
    devices_[0]->SetOnline(false);
    ASSERT_TRUE(Wait([&] { return !device_tree::ShownOnline(*registry_->FindDevice(1)); }));
    Model().CloseAll();
    ASSERT_TRUE(Wait([&] { return Idle(); }));
    devices_[0]->SetOnline(true);
    ASSERT_TRUE(Wait([&] { return device_tree::ShownOnline(*registry_->FindDevice(1)); }));
    // A channel opened after the return is the only stream.
    ASSERT_EQ(Model().OpenChannel(1, 5), 0);
    ASSERT_TRUE(Wait([&] { return Model().FindCell(1, 5) && Model().FindCell(1, 5)->IsOpen(); }));
    EXPECT_EQ(Model().CountOpenCells(), 1);
    EXPECT_EQ(Model().FindCell(1, 0), nullptr);
    EXPECT_EQ(devices_[0]->stats().open_streams, 1);
}

}  // namespace
