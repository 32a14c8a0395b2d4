// The main window as the program assembles it (the very functions main
// calls), offscreen, over an in-process device simulator reached through
// the real device access library: every one of the eight tabs gets its own
// panel (the plan tab as a started recording server leaves it), every
// command of the device page's
// buttons and menus is installed and enabled for an online device, the
// live page takes every message of its table, a channel renamed on the
// settings window's Image page shows its name in the trees and the cell's
// title, motion alarms reach the alarm page as its Alarms page sets the
// device, the settings panel's app QR code button shown only where its
// pictures are, and a PTZ speed the device's settings window reports (its event 6 through the
// login's callback) reaches the live page's PTZ panel and the cell of that
// channel, and nothing else. At the window's default size a double click
// on the playback page's time bar plays the recording.
#include "window_assembly.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QTabWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QTableWidget>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "background_jobs.h"
#include "busy_indicator.h"
#include "device_settings_messages.h"
#include "album.h"
#include "alarm_panel.h"
#include "alarm_rows.h"
#include "cui_blocks.h"
#include "devsim.h"
#include "onvif_device.h"
#include "options_panel.h"
#include "plan_video_dlg.h"
#include "rtspd_peer.h"
#include "settings_window_driver.h"
#include "device_settings_library.h"
#include "devmgr_dlg.h"
#include "devsim_client_fixture.h"
#include "live_executors.h"
#include "live_page.h"
#include "log_panel.h"
#include "login_param.h"
#include "main_window_env.h"
#include "playback_page.h"
#include "options_panel.h"
#include "qr_code_dlg.h"
#include "ui_test_support.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("window_assembly"));

// The job thread, as the program starts it once the window is assembled.
class JobThread : public ::testing::Environment {
public:
    void SetUp() override
    {
        RegisterLiveJobExecutors(BackgroundJobs());
        StartBackgroundJobs();
    }
    void TearDown() override { StopBackgroundJobs(); }
};
::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new JobThread);

constexpr int kWaitMs = 20000;

class WindowAssemblyTest : public client_test::DevsimClientTest {
protected:
    WindowAssemblyTest() : DevsimClientTest("window_assembly") {}
    void SetUp() override
    {
        // The live page saves its cells into the program's database on close.
        setenv("TALVORO_HOME", dir_.path().c_str(), 1);
        // The device settings as the program's: channel names and blocks.
        ASSERT_NO_FATAL_FAILURE(StartClient("Sim", 1000, &DeviceSettingsLibrary()));
        // The settings window: it keeps the login and, while shown, raises
        // the events of window_script_ through the login's callback.
        SettingsWindowCalls settings_window;
        settings_window.set_login_param = [this](const CuiLoginParam& login, const std::vector<uint8_t>&) {
            login_ = login;
            return 0;
        };
        settings_window.show = [this] {
            if (window_script_)
                window_script_();
            return 0;
        };
        settings_window.notify_status = [](int) {};
        // A desktop's window system, which the offscreen platform lacks: a
        // move or sizing of the window takes the pointer until the button
        // goes up, so the window's widgets see nothing more of that press.
        system_move_resize_ = [this](QWindow*, Qt::Edges) {
            ++system_moves_;
            window_system_.held = true;
            return true;
        };
        qApp->installEventFilter(&window_system_);
        // The recording server as the program finds it running; its port is
        // taken here and refuses every connection, so the plan page loads
        // nothing and asks nothing.
        plan_port_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ASSERT_TRUE(plan_port_fd_ >= 0 && bind(plan_port_fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
                    getsockname(plan_port_fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            << "no port for the recording server";
        plan_endpoint_.port = ntohs(a.sin_port);
        RecordingServerStart server;
        server.plan_tab_visible = true;
        server.swap_tabs = true;
        AssembleWindow(std::move(settings_window), &server);
        window_->SelectPanel(panel::kDevices);
        window_->SelectPanel(panel::kLive);
        live_ = dynamic_cast<LivePage*>(window_->Panel(panel::kLive));
        devices_page_ = dynamic_cast<CDevmgrDlg*>(window_->Panel(panel::kDevices));
        ASSERT_TRUE(live_);
        ASSERT_TRUE(devices_page_);
        ASSERT_TRUE(DeviceOnline(*devices_page_, kWaitMs)) << "the simulator never came online on the page";
    }
    void TearDown() override
    {
        qApp->removeEventFilter(&window_system_);
        if (window_) {
            window_->ClosePanels();
            EXPECT_TRUE(Wait([&] {
                for (int i = 0; live_ && i < kGridCells; ++i)
                    if (live_->grid().model().Cell(i)->Session())
                        return false;
                return true;
            })) << "a cell kept its stream after the close";
        }
        CloseClient();
        if (plan_port_fd_ >= 0)
            close(plan_port_fd_);
    }

    bool Wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
    void SelectDevice(int32_t id = 0)
    {
        QTableWidget* list = devices_page_->DeviceList();
        list->clearSelection();
        list->selectionModel()->select(list->model()->index(devices_page_->DeviceRow(id ? id : id_), 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        ui_test::Flush();
    }

    template <class W>
    static W* Child(QWidget* window, const char* name)
    {
        return settings_window_driver::Child<W>(window, name);
    }
    // The library's own settings window, opened from the device page's menu
    // as the program opens it, with script run inside it before it closes.
    void RunSettingsWindow(const std::function<void(QWidget*)>& script, int32_t device = 0)
    {
        const SettingsWindowCalls library = LibrarySettingsWindowCalls();
        bool ran = false;
        window_script_ = [&] {
            ASSERT_EQ(library.set_login_param(login_, {}), 0);
            settings_window_driver::DriveOpenWindowSoon(script, &ran);
            EXPECT_EQ(library.show(), 0);
        };
        SelectDevice(device);
        devices_page_->RunCommand(devmenu::kRemoteConfig);
        ui_test::Flush();
        window_script_ = nullptr;
        EXPECT_TRUE(ran) << "the settings window did not open";
    }
    static int ResultCode(QWidget* window) { return settings_window_driver::ResultCode(window); }

    // Holds the pointer from a move or sizing until the button goes up.
    class WindowSystem : public QObject {
    public:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            switch (event->type()) {
            case QEvent::MouseButtonRelease:
                if (!held)
                    break;
                held = false;
                return true;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::MouseMove:
                if (held)
                    return true;
                break;
            default:
                break;
            }
            return QObject::eventFilter(watched, event);
        }
        bool held = false;
    };

    WindowSystem window_system_;
    int system_moves_ = 0;
    LivePage* live_ = nullptr;
    CDevmgrDlg* devices_page_ = nullptr;
    CuiLoginParam login_{};
    std::function<void()> window_script_;
    int plan_port_fd_ = -1;
};

TEST_F(WindowAssemblyTest, EveryPanelFactoryAndDevicePageCommandIsInstalled)
{
    // Each of the eight tabs shows its own panel, none a placeholder.
    struct Tab {
        int id;
        const char* name;
        std::function<bool(QWidget*)> is;
    };
    const Tab tabs[] = {
        {panel::kRecordingPlan, "plan", [](QWidget* w) { return dynamic_cast<CPlanVideoDlg*>(w) != nullptr; }},
        {panel::kSettings, "settings", [](QWidget* w) { return dynamic_cast<OptionsPanel*>(w) != nullptr; }},
        {panel::kLogs, "log", [](QWidget* w) { return dynamic_cast<LogPanel*>(w) != nullptr; }},
        {panel::kAlarms, "alarms", [](QWidget* w) { return dynamic_cast<AlarmPanel*>(w) != nullptr; }},
        {panel::kLive, "live", [](QWidget* w) { return dynamic_cast<LivePage*>(w) != nullptr; }},
        {panel::kAlbum, "album", [](QWidget* w) { return dynamic_cast<Album*>(w) != nullptr; }},
        {panel::kPlayback, "playback",
         [](QWidget* w) { return w && std::string(typeid(*w).name()).find("PlaybackPage") != std::string::npos; }},
        {panel::kDevices, "devices", [](QWidget* w) { return dynamic_cast<CDevmgrDlg*>(w) != nullptr; }},
    };
    for (const Tab& t : tabs) {
        ASSERT_TRUE(window_->TabButton(t.id)) << t.name;
        EXPECT_TRUE(window_->TabButton(t.id)->isVisible()) << t.name;
        window_->SelectPanel(t.id);
        EXPECT_EQ(window_->ActivePanel(), t.id) << t.name;
        EXPECT_TRUE(t.is(window_->Panel(t.id))) << t.name;
    }
    EXPECT_EQ(std::size(tabs), 8u);

    // The buttons.
    for (int id : {devctl::kAdd, devctl::kModify, devctl::kDelete, devctl::kUpgrade, devctl::kImport,
                   devctl::kExport, devctl::kAddProbed, devctl::kChangeAddress, devctl::kAddArea,
                   devctl::kCloudAccount}) {
        QWidget* b = devices_page_->Control(id);
        ASSERT_TRUE(b) << id;
        EXPECT_TRUE(b->isEnabled()) << "button " << id;
    }
    // The device list's menu for one selected device, and a local area's.
    SelectDevice();
    std::unique_ptr<QMenu> menu = devices_page_->DeviceMenu();
    ASSERT_TRUE(menu);
    std::vector<int> seen;
    for (QAction* a : menu->actions()) {
        seen.push_back(a->data().toInt());
        EXPECT_TRUE(a->isEnabled()) << "device menu command " << a->data().toInt();
    }
    EXPECT_EQ(seen, (std::vector<int>{devmenu::kRemoteConfig, devmenu::kTimeSync, devmenu::kClearAlarm,
                                       devmenu::kShowQrCode}));
    std::unique_ptr<QMenu> area = devices_page_->AreaMenuFor(1);
    ASSERT_TRUE(area);
    for (QAction* a : area->actions())
        EXPECT_TRUE(a->isEnabled()) << "area menu command " << a->data().toInt();
}

// At the window's default size a double click on the time bar's record
// span plays the day's recording from that second: the press is the
// bar's, not a move of the window (the window system would take the
// pointer and the double click with it). A press on the caption still
// moves the window.
TEST_F(WindowAssemblyTest, ADoubleClickOnTheTimeBarPlaysAtTheDefaultSize)
{
    ui_test::ScriptedPresenter boxes;
    ASSERT_EQ(window_->size(), QSize(MainWindow::kWidth, MainWindow::kHeight));
    window_->SelectPanel(panel::kPlayback);
    auto* page = dynamic_cast<PlaybackPage*>(window_->Panel(panel::kPlayback));
    ASSERT_TRUE(page);
    const auto idle = [&] { return !BusyIndicatorWindow() && page->isEnabled(); };
    ASSERT_TRUE(Wait([&] { return page->choice().Complete() && idle(); }));
    // The device's recordings of today, searched with the page's button.
    page->source()->setCurrentIndex(0);
    ASSERT_TRUE(Wait(idle));
    page->search_button()->click();
    PlaybackCell& cell = page->grid().cell();
    ASSERT_TRUE(Wait([&] { return cell.SearchFinished() && idle(); }));
    const std::vector<TimeBarRecord> records = TimeBarRecords(cell.Records());
    ASSERT_FALSE(records.empty()) << "the device listed no recording of today";
    const int64_t chosen = (records[0].start + records[0].end) / 2;

    // The bar zoomed in around the record (45 minutes across), then the
    // double click in the middle of its strip.
    TimeBar& bar = page->time_bar();
    bar.SetZoom(0, bar.model().TimeToX(chosen));
    const QPoint at(bar.model().TimeToX(chosen), (TimeBarModel::kStripTop + TimeBarModel::kStripBottom) / 2);
    ASSERT_EQ(window_->childAt(bar.mapTo(window_.get(), at)), &bar) << "something covers the strip";
    // The gesture as the window system reports it: press and release, then
    // the second press, which makes it a double click.
    QTest::mousePress(&bar, Qt::LeftButton, {}, at);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, at);
    QTest::mousePress(&bar, Qt::LeftButton, {}, at);
    QTest::mouseDClick(&bar, Qt::LeftButton, {}, at);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, at);
    EXPECT_LE(std::abs(bar.position() - chosen), 3) << "the double click chose no time";
    ASSERT_TRUE(Wait([&] { return cell.IsOpen() && page->grid().cellWidget().surface().Pictures() > 0; }))
        << "nothing played; window moves asked for: " << system_moves_;
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{});
    EXPECT_EQ(system_moves_, 0);

    // The caption is the window's own: a press there moves it.
    QTest::mousePress(window_.get(), Qt::LeftButton, {}, QPoint(MainWindow::kWidth / 2, 10));
    QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, QPoint(MainWindow::kWidth / 2, 10));
    EXPECT_EQ(system_moves_, 1);
}

// The settings panel offers the phone application's QR codes only where a
// deployment placed their pictures beside the program: without them the
// pop-up showed two empty squares.
TEST_F(WindowAssemblyTest, TheAppQrCodeButtonOnlyWhereItsPicturesAre)
{
    const auto button = [&]() -> QPushButton* {
        window_->SelectPanel(panel::kSettings);
        ui_test::Flush();
        auto* page = dynamic_cast<OptionsPanel*>(window_->Panel(panel::kSettings));
        return page ? dynamic_cast<QPushButton*>(page->Control(options_ctrl::kAppQrCode)) : nullptr;
    };
    QPushButton* without = button();
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->isVisible()) << "no pictures beside the program";

    // One picture placed beside the program: the window made next offers it.
    const std::string picture = AppProgramDir() + "/AppQrcodeApple.png";
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{picture};
    QImage green(256, 256, QImage::Format_RGB32);
    green.fill(qRgb(0, 160, 0));
    ASSERT_TRUE(green.save(QString::fromStdString(picture)));
    window_->ClosePanels();
    ASSERT_TRUE(Wait([&] {
        for (int i = 0; i < kGridCells; ++i)
            if (live_->grid().model().Cell(i)->Session())
                return false;
        return true;
    }));
    live_ = nullptr;
    devices_page_ = nullptr;
    window_.reset();
    MainWindowEnv env = ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), users_.get(), settings_.get(), db_.get());
    assembly_->FillWindowEnv(env);
    window_ = std::make_unique<MainWindow>(std::move(env));
    window_->show();
    window_->Start();
    QPushButton* with = button();
    ASSERT_TRUE(with);
    EXPECT_TRUE(with->isVisible());
    bool shown = false;
    QTimer::singleShot(0, [&] {
        if (auto* popup = dynamic_cast<CAppQrcode*>(QApplication::activeModalWidget())) {
            shown = popup->HasApplePicture() && !popup->HasAndroidPicture();
            popup->close();
        }
    });
    with->click();
    EXPECT_TRUE(shown) << "the pop-up with the placed picture";
}

// Every message of the live page's table that reaches it through the main
// window's relay is taken by the page (unknown devices and empty payloads
// change nothing).
TEST_F(WindowAssemblyTest, TheLivePageTakesEveryMessageOfItsTable)
{
    const unsigned messages[] = {kUmDeviceListChanged, kUmAlarmEvent,          kUmAlarmFilter,
                                 kUmAlarmRemove,       kUmDeviceStatus,        kUmChannelPlayState,
                                 kUmDeviceChannelsLoaded, kUmUserLoggingOut,   kUmTalkState,
                                 kUmFileSaved,         kUmLiveError,           kUmAutoOpenVideo,
                                 kUmCloseDeviceStreams, kUmPtzSettings,        kUmDeviceReady};
    for (unsigned message : messages)
        EXPECT_TRUE(live_->HandleMessage({message, 0, 0, nullptr})) << "message 0x" << std::hex << message;
}

TEST_F(WindowAssemblyTest, PtzSpeedFromTheSettingsWindowReachesThePtzPanelAndTheCell)
{
    GridModel& model = live_->grid().model();
    ASSERT_EQ(model.OpenChannel(id_, 1), 0);
    ASSERT_TRUE(Wait([&] { return model.FindCell(id_, 1) && model.FindCell(id_, 1)->IsOpen(); }));
    LiveCell* cell = model.FindCell(id_, 1);
    model.SetFocusCell(model.IndexOf(cell));
    ASSERT_TRUE(Wait([&] { return live_->ptz_panel()->TargetDeviceId() == id_; }));
    const int before = live_->ptz_panel()->Speed();

    struct Case {
        const char* name;
        int32_t channel;  // the window's PTZ channel
        uint32_t speed_set, speed;
        int expected;  // the panel's and the cell's speed afterwards; 0: as before
    };
    const Case cases[] = {
        {"another channel of the device", 0, 1, 3, 0},
        {"a block without a speed", 1, 0, 4, 0},
        {"a speed out of range", 1, 1, 11, 0},
        {"the focused cell's channel", 1, 1, 8, 8},
        {"the same channel again", 1, 1, 2, 2},
    };
    int now = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block(CUI_PTZ_CONFIG_SIZE, 0);
        std::memcpy(block.data() + CUI_PTZ_SPEED_SET, &c.speed_set, 4);
        std::memcpy(block.data() + CUI_PTZ_SPEED, &c.speed, 4);
        window_script_ = [&] {
            ASSERT_TRUE(login_.callback);
            login_.callback(CUI_EVENT_PTZ, c.channel, block.data(), login_.user);
        };
        SelectDevice();
        devices_page_->RunCommand(devmenu::kRemoteConfig);
        ui_test::Flush();
        if (c.expected)
            now = c.expected;
        EXPECT_EQ(live_->ptz_panel()->Speed(), now);
        EXPECT_EQ(cell->PtzSpeed(), now);
    }
}

// The settings window itself (the library's, as the program opens it from
// the device page's menu) renames a channel on its Image page: the device
// takes the name, and the live page's tree, the device page's tree and the
// open cell's title show it; the other channel keeps its own.
TEST_F(WindowAssemblyTest, ARenameOnTheSettingsWindowsImagePageReachesTreesAndCellTitles)
{
    GridModel& model = live_->grid().model();
    for (int c : {0, 1})
        ASSERT_EQ(model.OpenChannel(id_, c), 0);
    ASSERT_TRUE(Wait([&] {
        for (int c : {0, 1})
            if (!model.FindCell(id_, c) || !model.FindCell(id_, c)->IsOpen())
                return false;
        return true;
    }));
    std::vector<std::string> names = {devices_[0]->ChannelName(0), devices_[0]->ChannelName(1)};
    struct Case {
        int channel;
        const char* name;
    };
    const Case cases[] = {{1, "Gate"}, {0, "Yard \xc3\xa9st"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int applied = -1;
        RunSettingsWindow([&](QWidget* w) {
            Child<QComboBox>(w, "osdChannel")->setCurrentIndex(c.channel);
            Child<QLineEdit>(w, "osdName")->setText(QString::fromUtf8(c.name));
            Child<QPushButton>(w, "applyOsd")->click();
            applied = ResultCode(w);
        });
        ASSERT_EQ(applied, 0) << "the device refused the name";
        EXPECT_EQ(devices_[0]->ChannelName(c.channel), c.name);
        names[size_t(c.channel)] = c.name;
        for (int ch : {0, 1}) {
            SCOPED_TRACE("channel " + std::to_string(ch + 1));
            const QString want = QString::fromStdString(names[size_t(ch)]);
            EXPECT_TRUE(Wait([&] {
                QTreeWidgetItem* live_item = live_->DeviceItem(id_);
                QTreeWidgetItem* page_item = devices_page_->DeviceItem(id_);
                return live_item && page_item && live_item->childCount() > ch && page_item->childCount() > ch &&
                       live_item->child(ch)->text(0) == want && page_item->child(ch)->text(0) == want;
            })) << "the trees show " << live_->DeviceItem(id_)->child(ch)->text(0).toStdString() << " and "
                << devices_page_->DeviceItem(id_)->child(ch)->text(0).toStdString();
            LiveCell* cell = model.FindCell(id_, ch);
            ASSERT_TRUE(cell);
            EXPECT_NE(cell->TitleText().find(names[size_t(ch)]), std::string::npos) << cell->TitleText();
        }
    }
}

// Motion detection as the settings window's Alarms page sets it on the
// device, judged by the device for each simulated movement: the alarm page
// lists the channel's motion alarm only when detection is on, the movement
// touches the watched area and is strong enough for the sensitivity. Each
// case is followed by a movement on the first channel (watched whole, most
// sensitive), whose alarm marks that anything raised before it arrived.
// The alarm output the alarm switched on goes off with the device menu's
// alarm clear.
TEST_F(WindowAssemblyTest, MotionAlarmsFollowTheAlarmsPageSettings)
{
    window_->SelectPanel(panel::kAlarms);
    auto* alarms = dynamic_cast<AlarmPanel*>(window_->Panel(panel::kAlarms));
    ASSERT_TRUE(alarms);
    ASSERT_TRUE(Wait([&] {
        SessionRef s = registry_->FindDevice(id_);
        return s && s->IsSubscribed();
    })) << "the device's events were never subscribed";
    const auto rows_of = [&](int channel) {
        int n = 0;
        const AlarmRowModel& rows = alarms->Model()->Rows();
        for (size_t i = 0; i < rows.Size(); ++i)
            n += rows.Row(i).channel == channel && rows.Row(i).type == kAlarmMotion;
        return n;
    };
    // The marker channel, and the first alarm output held until cleared.
    RunSettingsWindow([&](QWidget* w) {
        Child<QComboBox>(w, "motionChannel")->setCurrentIndex(0);
        Child<QCheckBox>(w, "motionEnabled")->setChecked(true);
        Child<QSpinBox>(w, "motionSensitivity")->setValue(CUI_MOTION_SENSITIVITY_MAX);
        Child<QPushButton>(w, "motionAreaAll")->click();
        Child<QPushButton>(w, "applyMotion")->click();
        EXPECT_EQ(ResultCode(w), 0);
        Child<QComboBox>(w, "alarmOutput")->setCurrentIndex(0);
        Child<QCheckBox>(w, "outputEnabled")->setChecked(true);
        Child<QSpinBox>(w, "outputHold")->setValue(0);
        Child<QPushButton>(w, "applyAlarmIo")->click();
        EXPECT_EQ(ResultCode(w), 0);
    });

    enum Area { kWhole, kNothing, kTopLeft };  // kTopLeft: 11 x 9 cells dragged on the grid
    struct Case {
        const char* name;
        bool enabled;
        int sensitivity;
        Area area;
        devsim::MotionSpot spot;
        bool alarm;
    };
    const devsim::MotionSpot whole_strong{0, 0, 22, 18, 100}, whole_faint{0, 0, 22, 18, 40};
    const Case cases[] = {
        {"detection off", false, 100, kWhole, whole_strong, false},
        {"on, the whole picture watched", true, 50, kWhole, whole_strong, true},
        {"on, nothing watched", true, 100, kNothing, whole_strong, false},
        {"a faint movement at a low sensitivity", true, 50, kWhole, whole_faint, false},
        {"a faint movement at a high sensitivity", true, 70, kWhole, whole_faint, true},
        {"a movement inside the dragged area", true, 100, kTopLeft, {8, 6, 4, 4, 100}, true},
        {"a movement just outside it", true, 100, kTopLeft, {11, 0, 11, 18, 100}, false},
        {"a movement below it", true, 100, kTopLeft, {0, 9, 22, 9, 100}, false},
    };
    int alarms_seen = 0;
    int markers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettingsWindow([&](QWidget* w) {
            Child<QComboBox>(w, "motionChannel")->setCurrentIndex(1);
            Child<QCheckBox>(w, "motionEnabled")->setChecked(c.enabled);
            Child<QSpinBox>(w, "motionSensitivity")->setValue(c.sensitivity);
            Child<QPushButton>(w, c.area == kWhole ? "motionAreaAll" : "motionAreaNone")->click();
            if (c.area == kTopLeft) {
                // Dragged with the mouse from the first cell to the 11th of the 9th row.
                auto* grid = Child<QWidget>(w, "motionGrid");
                Child<QTabWidget>(w, "pages")->setCurrentWidget(grid->parentWidget());
                ui_test::Flush();
                const auto centre = [grid](int column, int row) {
                    return QPoint((2 * column + 1) * grid->width() / (2 * CUI_MOTION_COLUMNS),
                                  (2 * row + 1) * grid->height() / (2 * CUI_MOTION_ROWS));
                };
                QTest::mousePress(grid, Qt::LeftButton, {}, centre(0, 0));
                QTest::mouseMove(grid, centre(5, 4));
                QTest::mouseRelease(grid, Qt::LeftButton, {}, centre(10, 8));
                EXPECT_EQ(Child<QLabel>(w, "motionArea")->text(), "99 of 396 cells watched");
            }
            Child<QPushButton>(w, "applyMotion")->click();
            EXPECT_EQ(ResultCode(w), 0);
        });
        if (c.area == kTopLeft) {
            // The device holds those cells, and a new window reads them back.
            const std::vector<uint8_t> block = devices_[0]->Block(CUI_K2V_BLOCK_BASE + CUI_CMD_MOTION, 1);
            ASSERT_EQ(block.size(), size_t(CUI_MOTION_SIZE));
            for (int r = 0; r < CUI_MOTION_ROWS; ++r)
                for (int col = 0; col < CUI_MOTION_COLUMNS; ++col)
                    EXPECT_EQ(block[CUI_MOTION_AREA + size_t(r * CUI_MOTION_COLUMNS + col)] != 0, r < 9 && col < 11)
                        << "cell " << col << "," << r;
            RunSettingsWindow([&](QWidget* w) {
                Child<QComboBox>(w, "motionChannel")->setCurrentIndex(1);
                EXPECT_EQ(Child<QLabel>(w, "motionArea")->text(), "99 of 396 cells watched");
            });
        }
        EXPECT_EQ(devices_[0]->SimulateMotion(1, c.spot), c.alarm);
        ASSERT_TRUE(devices_[0]->SimulateMotion(0, whole_strong));
        ++markers;
        ASSERT_TRUE(Wait([&] { return rows_of(0) == markers; })) << "the marker alarm never arrived";
        alarms_seen += c.alarm ? 1 : 0;
        EXPECT_EQ(rows_of(1), alarms_seen);
    }
    EXPECT_TRUE(devices_[0]->AlarmOutputOn(0)) << "the alarm did not switch the output on";
    SelectDevice();
    devices_page_->RunCommand(devmenu::kClearAlarm);
    EXPECT_TRUE(Wait([&] { return !devices_[0]->AlarmOutputOn(0); })) << "the clear left the output on";
}

// An ONVIF camera (devsim's ONVIF device, its stream on rtspd) beside the
// simulator: the device page's menu opens the library's settings window
// for it; the stream page reads the camera's encoder, a new size, frame
// rate and bit rate are applied and a second window reads them back, as
// the camera holds them; the pages its protocol cannot serve are disabled
// with the reason.
class WindowAssemblyOnvifTest : public WindowAssemblyTest {
protected:
    static void SetUpTestSuite()
    {
        const rtspd_peer::Media& m = rtspd_peer::Containers();
        rtspd_peer::Options o;
        o.user = "admin";
        o.password = "secret";
        o.auth = "digest";
        o.mounts = {{"/main", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")}};
        rtsp_ = new rtspd_peer::Rtspd(o);
    }
    static void TearDownTestSuite()
    {
        delete rtsp_;
        rtsp_ = nullptr;
    }
    void AddMoreDevices() override
    {
        devsim::OnvifOptions o;
        o.accounts = {{"admin", "secret"}};
        o.profiles = devsim::OnvifProfiles(1);
        o.profiles[0].stream_uri = rtsp_->Url("/main");
        camera_ = std::make_unique<devsim::OnvifDevice>(o);
        std::string error;
        ASSERT_TRUE(camera_->Start(&error)) << error;
        client_test::DeviceRow row;
        row.alias = "Gatecam";
        row.protocol = 2;  // ONVIF
        row.type = 1;
        row.channels = 1;
        row.port = camera_->port();
        ASSERT_TRUE(AddDeviceRow(row, &camera_id_));
        ASSERT_EQ(db_->Execute("UPDATE devtable SET http_port = ?1 WHERE id = ?2", {int(camera_->port()), camera_id_}),
                  0);
    }
    void TearDown() override
    {
        WindowAssemblyTest::TearDown();
        camera_.reset();
    }

    static rtspd_peer::Rtspd* rtsp_;
    std::unique_ptr<devsim::OnvifDevice> camera_;
    int32_t camera_id_ = 0;
};
rtspd_peer::Rtspd* WindowAssemblyOnvifTest::rtsp_ = nullptr;

TEST_F(WindowAssemblyOnvifTest, TheSettingsWindowReadsAndWritesTheCamerasEncoder)
{
    ASSERT_TRUE(Wait([&] {
        SessionRef s = registry_->FindDevice(camera_id_);
        return s && s->IsOnline() && s->Record().channel_count == 1 && devices_page_->DeviceRow(camera_id_) >= 0;
    })) << "the ONVIF camera never came online";
    RunSettingsWindow(
        [&](QWidget* w) {
            auto* pages = Child<QTabWidget>(w, "pages");
            for (int tab = 0; tab < pages->count(); ++tab) {
                const bool served = pages->widget(tab)->isEnabled();
                const QString name = pages->tabText(tab);
                EXPECT_EQ(served, name == "Network" || name == "Streams" || name == "Image" || name == "Time")
                    << name.toStdString();
                if (!served) {
                    EXPECT_TRUE(pages->widget(tab)->findChild<QLabel*>(QStringLiteral("unserved")))
                        << name.toStdString();
                }
            }
            auto* resolution = Child<QComboBox>(w, "resolution");
            EXPECT_EQ(resolution->currentText(), "H.264 1920x1080");
            const int choice = resolution->findText("H.264 704x576");
            ASSERT_GE(choice, 0);
            resolution->setCurrentIndex(choice);
            Child<QSpinBox>(w, "frameRate")->setValue(12);
            Child<QSpinBox>(w, "bitRate")->setValue(1536);
            Child<QPushButton>(w, "applyStream")->click();
            EXPECT_EQ(ResultCode(w), 0);
        },
        camera_id_);
    const devsim::OnvifProfileSpec encoder = camera_->Encoder(0);
    EXPECT_EQ(encoder.width, 704);
    EXPECT_EQ(encoder.height, 576);
    EXPECT_EQ(encoder.fps, 12);
    EXPECT_EQ(encoder.bitrate_kbps, 1536);
    RunSettingsWindow(
        [&](QWidget* w) {
            EXPECT_EQ(Child<QComboBox>(w, "resolution")->currentText(), "H.264 704x576");
            EXPECT_EQ(Child<QSpinBox>(w, "frameRate")->value(), 12);
            EXPECT_EQ(Child<QSpinBox>(w, "bitRate")->value(), 1536);
        },
        camera_id_);
}

}  // namespace

