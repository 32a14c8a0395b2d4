// The main window, offscreen, with a table of recording test panels: the
// alarm list as the panels see it (trimming, the filter, unknown types,
// closing), forwarding of relays and of the window's own messages, sends
// from workers, the rights of the tabs and the busy lock, what the window
// paints, maximising, the start-up selection and the log-out.
#include "main_window.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMovie>
#include <QScreen>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "alarm_event.h"
#include "counted_alarm.h"
#include "app_widgets.h"
#include "busy_indicator.h"
#include "scripted_registry.h"
#include "skin_button.h"
#include "text_ids.h"
#include "main_window_env.h"
#include "ui_test_support.h"
#include "ui_texts.h"
#include "language.h"
#include "system/program_dir.h"

namespace talvoro {
namespace {

using ui_test::Flush;
using ui_test::RunUntil;
using ui_test::ScriptedPresenter;

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("main_window"));

using client_test::CountedAlarm;
using client_test::FreedAlarms;

// Each alarm made here adds one to FreedAlarms when it is destroyed, which is how the tests tell a
// record that was let go from one still held somewhere.
std::shared_ptr<AlarmEvent> MakeAlarm(uint32_t type, int channel = 0)
{
    return client_test::MakeCountedAlarm(type, channel);
}

// What one test panel received.
struct Delivery {
    // The button of the panel whose handler took the message, captured when its factory was
    // registered.
    int button;
    // A copy, so it shares the payload: a recorded alarm stays alive, and is not counted as freed,
    // until the record is cleared.
    HubMessage message;
};

// The eight buttons given a factory, in the order OpenAllPanels selects them. The expected counts
// follow from it: one message to all panels gives 8 records, 1000 alarms give 8000.
const int kAllPanels[] = {panel::kLive,   panel::kDevices, panel::kSettings, panel::kPlayback,
                          panel::kAlbum,  panel::kLogs,    panel::kAlarms,   panel::kRecordingPlan};
// Table order as the main window walks it.
const int kTableOrder[] = {panel::kLive,  panel::kDevices, panel::kSettings, panel::kPlayback,
                           panel::kAlbum, panel::kLogs,    panel::kAlarms,   panel::kRecordingPlan};

// Fixture around one hub, one registry and at most one main window. The registry and database come
// from the ScriptedRegistry base; the panels are plain widgets whose handlers append to received_,
// so a test posts messages, lets the event loop run and then reads what arrived.
class MainWindowTest : public ::testing::Test, protected client_test::ScriptedRegistry {
protected:
    MainWindowTest() : ScriptedRegistry("main_window_db") {}
    void SetUp() override
    {
        // Both flags are global and outlive a test, so they are put back before anything here can
        // look at them.
        SetAppClosing(false);
        SetPanelsReady(false);
        OpenRegistry();
        // User 2 with privilege 1 may open every panel, which OpenAllPanels relies on; the log-out
        // test also looks for id 2 in the log and the user table.
        SetCurrentUser(testing_support::MakeUser(2, "admin", 1));
        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
    }
    void TearDown() override
    {
        // The order matters: the indicator may be lying over the window, and the window's
        // environment holds raw pointers to the hub and the registry, so the window goes before
        // both of them.
        HideBusyIndicator();
        window_.reset();
        hub_.reset();
        registry_.reset();
        ClearCurrentUser();
        SetAppClosing(false);
    }

    // Settings are null here. The pointers are borrowed from the fixture, and the log writer
    // captures it, so a window made from this environment must not outlive the test.
    MainWindowEnv Env()
    {
        MainWindowEnv env = ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), &users_, nullptr, db_.get());
        env.user_store.password_iterations = testing_support::kTestIterations;
        // Replaces the writer that discards entries, so that tests can check what was logged and
        // in which order.
        env.write_op_log = [this](const OpLogEntry& e) { op_log_.push_back(e); };
        return env;
    }

    // A window whose every panel records what it is sent.
    MainWindow& Window(MainWindowEnv env)
    {
        window_.reset();  // one main window at a time
        // Assignment alone would construct the new window before destroying the old one, which is
        // why the pointer is reset first.
        window_ = std::make_unique<MainWindow>(std::move(env));
        // Registering a factory makes no panel yet; that happens when the panel is first selected,
        // or in Start for some of them. A test can therefore choose which panels exist.
        for (int button : kAllPanels)
            window_->SetPanelFactory(button, [this, button](const PanelContext& c) {
                auto* w = new QWidget(c.main);
                return PanelInstance{w, [this, button](const HubMessage& m) {
                                         // Handlers run on the GUI thread while a test's worker
                                         // may be reading the records through Received, so both
                                         // sides take the lock.
                                         std::lock_guard lock(mutex_);
                                         received_.push_back({button, m});
                                     }};
            });
        return *window_;
    }
    MainWindow& Window() { return Window(Env()); }

    // Needs a window and a user with rights to all panels. Selecting a button makes its panel; the
    // last call leaves the live panel active, so each test starts from the same tab.
    void OpenAllPanels()
    {
        for (int button : kAllPanels)
            window_->SelectPanel(button);
        window_->SelectPanel(panel::kLive);
    }

    // Returns copies in order of arrival, taken under the lock, so the result stays valid after
    // ClearReceived and keeps its payloads alive.
    std::vector<Delivery> Received(unsigned message)
    {
        std::lock_guard lock(mutex_);
        std::vector<Delivery> out;
        for (const auto& d : received_)
            if (d.message.message == message)
                out.push_back(d);
        return out;
    }
    // Reduces deliveries to the buttons they went to, so one comparison checks both who was told
    // and in which order.
    std::vector<int> Buttons(const std::vector<Delivery>& d)
    {
        std::vector<int> out;
        for (const auto& x : d)
            out.push_back(x.button);
        return out;
    }
    // Also lets go of the payloads the records share, which can free alarms.
    void ClearReceived()
    {
        std::lock_guard lock(mutex_);
        received_.clear();
    }

    UserList users_;
    std::unique_ptr<QtMessageHub> hub_;
    std::unique_ptr<MainWindow> window_;
    std::vector<OpLogEntry> op_log_;
    // Guards received_ alone.
    std::mutex mutex_;
    std::vector<Delivery> received_;
};

// The list holds at most 1000 alarms. The next one pushes out the oldest, and each panel must hear
// of the removal before it hears of the new alarm.
TEST_F(MainWindowTest, TheThousandAndFirstAlarmRemovesTheOldestFromEveryPanelFirst)
{
    Window();
    OpenAllPanels();
    FreedAlarms() = 0;
    // The sessions relay alarms from their own threads.
    std::thread worker([] {
        // The channel numbers the alarms 0 to 999, so the one posted later with channel 1000 can
        // be told apart.
        for (int i = 0; i < 1000; ++i)
            PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(kAlarmMotion, i));
    });
    // Joining first is fine for posts, which do not wait for the GUI thread; a send would block
    // here for good.
    worker.join();
    // Waits for the full list and for an empty queue, so that no late delivery slips past the
    // ClearReceived below.
    RunUntil([&] { return window_->Alarms().Size() == 1000 && hub_->Pending() == 0; });
    EXPECT_EQ(Received(kUmAlarmEvent).size(), 8000u);
    EXPECT_TRUE(Received(kUmAlarmRemove).empty());
    // Next with null gives the first, oldest entry. Holding it keeps its address and its dropped
    // flag readable after the list has let it go.
    const std::shared_ptr<AlarmEvent> oldest = window_->Alarms().Next(nullptr);
    ClearReceived();

    ASSERT_TRUE(PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(kAlarmHuman, 1000)));
    Flush();
    EXPECT_EQ(window_->Alarms().Size(), 1000u);
    std::vector<Delivery> all;
    {
        std::lock_guard lock(mutex_);
        all = received_;
    }
    // Eight panels with one removal and one new alarm each make 16; the loop then checks the order
    // within each panel.
    ASSERT_EQ(all.size(), 16u);
    for (int button : kTableOrder) {
        SCOPED_TRACE(button);
        std::vector<unsigned> order;
        for (const auto& d : all)
            if (d.button == button)
                order.push_back(d.message.message);
        EXPECT_EQ(order, (std::vector<unsigned>{kUmAlarmRemove, kUmAlarmEvent}));
    }
    const std::vector<Delivery> removes = Received(kUmAlarmRemove);
    // Among themselves the removals follow the table order too.
    EXPECT_EQ(Buttons(removes), std::vector<int>(std::begin(kTableOrder), std::end(kTableOrder)));
    for (const auto& r : removes) {
        // A wparam of 1 means a single alarm, named by its address in lparam; the request that
        // clears the whole list is posted with 0 and 0.
        EXPECT_EQ(r.message.wparam, 1);
        EXPECT_EQ(r.message.lparam, reinterpret_cast<intptr_t>(oldest.get()));
    }
    const std::vector<Delivery> events = Received(kUmAlarmEvent);
    for (const auto& e : events) {
        EXPECT_EQ(e.message.payload, events[0].message.payload) << "one record for every panel";
        // The address in wparam is that of the shared payload, so it is good for as long as
        // someone holds the payload.
        EXPECT_EQ(e.message.wparam, reinterpret_cast<intptr_t>(e.message.payload.get()));
    }
    EXPECT_EQ(dynamic_cast<AlarmEvent*>(events[0].message.payload.get())->channel, 1000);
    // The flag is set although this test still holds the record, so a holder can tell that the
    // alarm has left the list.
    EXPECT_TRUE(oldest->dropped.load());
}

TEST_F(MainWindowTest, FilteredAlarmsAreKeptButNotShownAndUnknownTypesAreFreedAtOnce)
{
    Window();
    OpenAllPanels();
    // The wparam carries the alarm type, and the lparam says whether it is shown: 0 hides it, 1
    // shows it again.
    PostWindowMessage(kMainWindow, kUmAlarmFilter, kAlarmVideoLost, 0);
    Flush();
    const std::vector<Delivery> filters = Received(kUmAlarmFilter);
    ASSERT_EQ(filters.size(), 8u);
    // Panels are sent the resulting mask, not the single change: all bits set except those of the
    // hidden type.
    EXPECT_EQ(uint32_t(filters[0].message.wparam), ~uint32_t(kAlarmVideoLost)) << "the whole mask";
    EXPECT_EQ(filters[0].message.lparam, 0);

    FreedAlarms() = 0;
    PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(kAlarmVideoLost));
    PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(0));
    PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(32));
    Flush();
    // Of the three alarms only the hidden type is kept in the list; the two unknown ones never
    // enter it.
    EXPECT_EQ(window_->Alarms().Size(), 1u);
    EXPECT_TRUE(Received(kUmAlarmEvent).empty());
    EXPECT_EQ(FreedAlarms().load(), 2) << "types 0 and 32";

    // Turning the type on again replays nothing.
    PostWindowMessage(kMainWindow, kUmAlarmFilter, kAlarmVideoLost, 1);
    Flush();
    EXPECT_TRUE(Received(kUmAlarmEvent).empty());

    // Clearing drops the list and tells every panel.
    std::shared_ptr<AlarmEvent> held = window_->Alarms().Next(nullptr);
    PostWindowMessage(kMainWindow, kUmAlarmRemove, 0, 0);
    Flush();
    EXPECT_EQ(window_->Alarms().Size(), 0u);
    EXPECT_EQ(Received(kUmAlarmRemove).size(), 8u);
    // Clearing marks the alarm as dropped even though it cannot be freed yet, because held still
    // refers to it.
    EXPECT_TRUE(held->dropped.load());
    // Moving held into Next gives up the last reference. The list is empty, so null comes back,
    // and the alarm's end brings the count from 2 to 3.
    EXPECT_FALSE(window_->Alarms().Next(std::move(held)));
    EXPECT_EQ(FreedAlarms().load(), 3);
}

TEST_F(MainWindowTest, WhileClosingAlarmsAreFreedAndNoHandlerRuns)
{
    Window();
    OpenAllPanels();
    FreedAlarms() = 0;
    ASSERT_TRUE(PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(kAlarmMotion)));  // queued before
    SetAppClosing(true);
    // Once closing has begun a post is refused and its alarm freed straight away, giving a count
    // of 1, while the one queued earlier is still waiting.
    EXPECT_FALSE(PostRelayPayload(0, kUmAlarmEvent, 0, MakeAlarm(kAlarmMotion)));
    EXPECT_EQ(FreedAlarms().load(), 1);
    Flush();
    EXPECT_EQ(window_->Alarms().Size(), 0u);
    EXPECT_TRUE(Received(kUmAlarmEvent).empty());
    // The queued alarm is freed when the loop reaches it, without entering the list or reaching a
    // panel: 1 + 1 = 2.
    EXPECT_EQ(FreedAlarms().load(), 2);
}

TEST_F(MainWindowTest, RelaysReachEveryMadePanelInTableOrderAndSendsWaitForThem)
{
    Window();
    // Logs is opened before live, so the order expected below can come only from the table and not
    // from the order of making.
    window_->SelectPanel(panel::kLogs);
    window_->SelectPanel(panel::kLive);
    // Posted: live, then logs; panels not made get nothing.
    auto payload = std::make_shared<CountedAlarm>();
    PostRelayPayload(0, kUmDeviceListChanged, 7, payload);
    payload.reset();
    Flush();
    const std::vector<Delivery> changed = Received(kUmDeviceListChanged);
    EXPECT_EQ(Buttons(changed), (std::vector<int>{panel::kLive, panel::kLogs}));
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].message.payload, changed[1].message.payload);

    // A send from a worker returns once every panel has handled it; the
    // list it lends lives on its stack.
    int32_t ids[] = {5, 6, 0};
    std::atomic<bool> returned{false};
    size_t seen_on_return = 0;
    std::thread worker([&] {
        // A first argument of 1 makes the call wait until the message has been handled; the posts
        // above pass 0.
        PostRelayMessage(1, kUmUserListChanged, 2, reinterpret_cast<intptr_t>(ids));
        // Counted on the worker directly after the call returns. Counting after the join would not
        // show that the send had waited.
        seen_on_return = Received(kUmUserListChanged).size();
        returned = true;
        // Posting an event wakes the GUI thread's loop, so that RunUntil gets to look at returned
        // again.
        QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::User));
    });
    // The loop has to run before the join: the worker is waiting for this thread to handle its
    // message, and joining first would lock both.
    RunUntil([&] { return returned.load(); });
    worker.join();
    EXPECT_EQ(seen_on_return, 2u);

    // A sender still waiting when closing begins is let go unhandled.
    ClearReceived();
    std::atomic<int> pending{0};
    std::thread late([&] {
        pending = 1;
        PostRelayMessage(1, kUmUserListChanged, 2, reinterpret_cast<intptr_t>(ids));
        pending = 2;
    });
    // This thread only yields and handles no events, so the message stays queued and the sender is
    // sure to be waiting when closing begins.
    while (hub_->Pending() == 0)
        std::this_thread::yield();
    SetAppClosing(true);
    // No event loop runs here, so the join can return only because closing released the sender.
    late.join();
    EXPECT_EQ(pending.load(), 2);
    Flush();
    EXPECT_TRUE(Received(kUmUserListChanged).empty());
}

// Messages for the window itself: a log entry goes to the writer, a live error to the live panel
// and a playback event to the playback panel, although all eight panels are open.
TEST_F(MainWindowTest, TheWindowsOwnMessagesGoWhereTheyBelong)
{
    Window();
    OpenAllPanels();
    OpLogEntry entry;
    entry.appaction = 6;
    entry.devalias = "Gate";
    ASSERT_TRUE(PostOpLogEntry(entry));
    PostWindowMessage(kMainWindow, kUmLiveError, 0, -3);
    // The arguments arrive crossed over: the second, 4, as wparam and the first, 9, as lparam.
    PostPlaybackEvent(9, 4);
    Flush();
    ASSERT_EQ(op_log_.size(), 1u);
    EXPECT_EQ(op_log_[0], entry);
    EXPECT_EQ(Buttons(Received(kUmLiveError)), std::vector<int>{panel::kLive});
    EXPECT_EQ(Received(kUmLiveError)[0].message.lparam, -3);
    const std::vector<Delivery> playback = Received(kUmPlaybackEvent);
    ASSERT_EQ(Buttons(playback), std::vector<int>{panel::kPlayback});
    EXPECT_EQ(playback[0].message.wparam, 4);
    EXPECT_EQ(playback[0].message.lparam, 9);

    // Moving the window tells the panels.
    window_->show();
    // Showing the window may itself report a move, so that is flushed out and cleared before the
    // move being counted.
    Flush();
    ClearReceived();
    window_->move(window_->pos() + QPoint(5, 5));
    Flush();
    EXPECT_EQ(Received(kUmMainWindowMoved).size(), 8u);
}

TEST_F(MainWindowTest, TabsOpenByRightsAndAreDeadWhileBusy)
{
    // For one privilege, the panels that must answer with the error box. The lists need no order,
    // since both sides are sorted before they are compared.
    struct Case {
        int privilege;
        std::vector<int> refused;
    };
    const Case cases[] = {
        {3, {panel::kPlayback, panel::kAlbum, panel::kDevices, panel::kLogs, panel::kRecordingPlan}},
        {2, {panel::kDevices, panel::kRecordingPlan}},
        {1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.privilege);
        SetCurrentUser(testing_support::MakeUser(3, "guard", c.privilege));
        ScriptedPresenter boxes;
        // A new window for each user, so that no panel opened under the previous privilege is
        // carried over.
        Window();
        window_->SelectPanel(panel::kLive);
        std::vector<int> refused;
        for (int button : kAllPanels) {
            // A refusal is recognised by one more box than before the selection.
            const size_t before = boxes.boxes.size();
            window_->SelectPanel(button);
            if (boxes.boxes.size() > before) {
                refused.push_back(button);
                EXPECT_EQ(boxes.boxes.back().text, MsgText(kNoPermissionTextId));
                EXPECT_EQ(boxes.boxes.back().icon, MessageIcon::Error);
                EXPECT_NE(window_->ActivePanel(), button) << "the current panel stays";
            } else {
                EXPECT_EQ(window_->ActivePanel(), button);
                // Qt calls a child visible only if its window is shown, so with a hidden window
                // the condition lets the panel pass.
                EXPECT_TRUE(window_->Panel(button)->isVisible() || !window_->isVisible());
            }
        }
        std::sort(refused.begin(), refused.end());
        std::vector<int> want = c.refused;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(refused, want);
    }

    // Busy: the active panel is disabled and no tab does anything.
    window_->SelectPanel(panel::kLive);
    // Continues with the window of the last case, whose user may open everything; a tab that stays
    // dead is therefore dead because of the lock and not for lack of rights.
    ShowBusyIndicator(window_.get());
    ASSERT_TRUE(BusyIndicatorWindow());
    // The lock reaches the window as a posted message, so nothing is disabled until the loop has
    // run.
    Flush();
    EXPECT_TRUE(window_->Busy());
    EXPECT_FALSE(window_->Panel(panel::kLive)->isEnabled());
    window_->SelectPanel(panel::kSettings);
    QTest::mouseClick(window_->TabButton(panel::kAlarms), Qt::LeftButton);
    Flush();
    EXPECT_EQ(window_->ActivePanel(), panel::kLive);
    HideBusyIndicator();
    Flush();
    EXPECT_FALSE(window_->Busy());
    EXPECT_TRUE(window_->Panel(panel::kLive)->isEnabled());
    QTest::mouseClick(window_->TabButton(panel::kAlarms), Qt::LeftButton);
    Flush();
    EXPECT_EQ(window_->ActivePanel(), panel::kAlarms);
}

TEST_F(MainWindowTest, PaintsItsCaptionFrameAndSelectedTabAndMaximisesToTheAvailableGeometry)
{
    Window();
    window_->SetUserName("admin");
    window_->show();
    window_->SelectPanel(panel::kSettings);
    const QImage shot = window_->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(MainWindow::kWidth, MainWindow::kHeight));
    const int w = shot.width(), h = shot.height();
    // Between the title and the user's name nothing covers the caption band.
    for (int y = 0; y < 23; ++y)
        EXPECT_EQ(QColor(shot.pixel(w * 3 / 4, y)), QColor(0x48, 0x4E, 0x5C)) << y;
    // The frame is two pixels wide on the left, right and bottom, with white directly inside it;
    // the checks read the third pixel to catch a frame that is too thick.
    const QColor frame(0x19, 0xBF, 0xFD);
    for (int y : {200, 500, h - 20}) {
        EXPECT_EQ(QColor(shot.pixel(0, y)), frame);
        EXPECT_EQ(QColor(shot.pixel(1, y)), frame);
        EXPECT_EQ(QColor(shot.pixel(2, y)), QColor(Qt::white));
        EXPECT_EQ(QColor(shot.pixel(w - 1, y)), frame);
        EXPECT_EQ(QColor(shot.pixel(w - 2, y)), frame);
        EXPECT_EQ(QColor(shot.pixel(w - 3, y)), QColor(Qt::white));
    }
    EXPECT_EQ(QColor(shot.pixel(w / 2, h - 1)), frame);
    EXPECT_EQ(QColor(shot.pixel(w / 2, h - 2)), frame);
    EXPECT_EQ(QColor(shot.pixel(w / 2, h - 3)), QColor(Qt::white));

    // The settings tab (seventh from x 270) shows its selected face; the
    // live tab its normal one over the logo band.
    const QImage selected = LoadAppImage("settings_sel.png");
    ASSERT_FALSE(selected.isNull());
    // Tabs are 116 pixels apart, so the seventh starts at 270 + 696 = 966, and all of them sit at
    // y 23, right below the caption band.
    const QPoint settings_tab(270 + 116 * 6, 23), live_tab(270, 23);
    EXPECT_EQ(QColor(shot.pixel(settings_tab + QPoint(3, 3))), QColor(selected.pixel(3, 3)));
    EXPECT_NE(QColor(shot.pixel(live_tab + QPoint(3, 3))), QColor(selected.pixel(3, 3)));
    const QImage live_selected = LoadAppImage("realtime_sel.png");
    window_->SelectPanel(panel::kLive);
    const QImage after = window_->grab().toImage();
    EXPECT_EQ(QColor(after.pixel(live_tab + QPoint(3, 3))), QColor(live_selected.pixel(3, 3)));
    EXPECT_NE(QColor(after.pixel(settings_tab + QPoint(3, 3))), QColor(selected.pixel(3, 3)));

    // Caption buttons from the right edge, every 22 pixels.
    EXPECT_EQ(window_->CaptionButton(caption::kClose)->geometry(), QRect(w - 22, 5, 13, 13));
    // Help is the fifth place from the right edge: 5 * 22 = 110.
    EXPECT_EQ(window_->CaptionButton(caption::kHelp)->geometry(), QRect(w - 110, 5, 13, 13));
    EXPECT_EQ(window_->CaptionButton(caption::kMaximize)->toolTip(), QString::fromStdString(CtrlText(400)));

    // Kept to show that restoring gives back the exact position and size from before maximising.
    const QRect normal = window_->geometry();
    QTest::mouseClick(window_->CaptionButton(caption::kMaximize), Qt::LeftButton);
    Flush();
    EXPECT_TRUE(window_->Maximized());
    EXPECT_EQ(window_->geometry(), window_->screen()->availableGeometry());
    EXPECT_EQ(window_->CaptionButton(caption::kMaximize)->toolTip(), QString::fromStdString(CtrlText(401)));
    EXPECT_EQ(window_->CaptionButton(caption::kClose)->x(), window_->width() - 22);
    // The panel keeps 10 pixels free at each side, 123 above and 15 below, which makes 138 in
    // height. In a window of 1200 by 728 it would measure 1180 by 590.
    EXPECT_EQ(window_->Panel(panel::kLive)->geometry(),
              QRect(10, 123, window_->width() - 20, window_->height() - 138));
    // A double click on the caption band restores it.
    QTest::mouseDClick(window_.get(), Qt::LeftButton, {}, QPoint(400, 10));
    EXPECT_FALSE(window_->Maximized());
    EXPECT_EQ(window_->geometry(), normal);
}

// The "?" button shows only where the language names a help file that is
// there to open: the shipped English names none, and the button did nothing.
TEST_F(MainWindowTest, TheHelpButtonShowsOnlyWithAHelpFileToOpen)
{
    Window().show();
    Flush();
    EXPECT_FALSE(window_->CaptionButton(caption::kHelp)->isVisible()) << "no help file";
    EXPECT_TRUE(window_->CaptionButton(caption::kClose)->isVisible());

    // A language naming its help file, and the file in "help".
    const std::string home = platform::ProgramDir("TALVORO_HOME");
    const std::string language = home + "/lan/Helpful.ini";
    const std::string help = home + "/help/guide.html";
    // Puts the shared program directory and the global language back however the test ends, so
    // that later tests find neither the extra language nor its help file.
    struct Restore {
        std::string language, help;
        ~Restore()
        {
            std::remove(language.c_str());
            std::remove(help.c_str());
            ClientLanguage().SelectLanguage("0409");
        }
    } restore{language, help};
    { std::ofstream(language) << "[language]\nid=0c09\nname=Helpful\nhelp=guide.html\n"; }
    // The missing file is tried first, because the second pass creates it and it stays until the
    // test ends.
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "the help file there" : "the help file missing");
        if (present) {
            std::filesystem::create_directories(home + "/help");
            std::ofstream(help) << "<html>Talvoro</html>";
        }
        // Selected again in each pass and followed by a new window, so the button is judged by the
        // files as they are now.
        ClientLanguage().SelectLanguage("0c09");
        Window().show();
        Flush();
        EXPECT_EQ(window_->CaptionButton(caption::kHelp)->isVisible(), present);
        EXPECT_EQ(HasHelpFile(), present);
    }
}

TEST_F(MainWindowTest, FrameEdgesOfTheBorderlessWindow)
{
    // The band that counts as an edge is 6 pixels deep. At width 1200, x 0 to 5 is left and 1194
    // to 1199 is right; at height 728, y 722 to 727 is bottom. A point within two bands gives both
    // edges.
    const QSize s(1200, 728);
    const struct {
        QPoint at;
        Qt::Edges edges;
    } cases[] = {
        {{0, 0}, Qt::LeftEdge | Qt::TopEdge},       {{1199, 0}, Qt::RightEdge | Qt::TopEdge},
        {{3, 727}, Qt::LeftEdge | Qt::BottomEdge},  {{1196, 724}, Qt::RightEdge | Qt::BottomEdge},
        {{5, 300}, Qt::LeftEdge},                   {{6, 300}, {}},
        {{1194, 300}, Qt::RightEdge},               {{1193, 300}, {}},
        {{600, 5}, Qt::TopEdge},                    {{600, 722}, Qt::BottomEdge},
        {{600, 10}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FrameEdgesAt(s, c.at), c.edges) << c.at.x() << "," << c.at.y();
}

// The registry has no device in either half, so the different start panel comes from the user's
// rights alone: privilege 1 may open the device panel, privilege 2 may not and lands on live.
TEST_F(MainWindowTest, StartMakesItsPanelsSelectsByTheRegistryAndSetsTheReadyFlag)
{
    Window();
    window_->Start();
    EXPECT_TRUE(window_->Panel(panel::kDevices));
    EXPECT_TRUE(window_->Panel(panel::kRecordingPlan));
    EXPECT_FALSE(window_->Panel(panel::kPlayback)) << "made when first chosen";
    EXPECT_EQ(window_->ActivePanel(), panel::kDevices) << "no device yet, and the user may add some";
    EXPECT_TRUE(ArePanelsReady());

    // The first Start has set the flag; without this the last check would pass even if the second
    // Start did nothing.
    SetPanelsReady(false);
    SetCurrentUser(testing_support::MakeUser(3, "viewer", 2));
    Window();
    window_->Start();
    EXPECT_EQ(window_->ActivePanel(), panel::kLive);
    EXPECT_TRUE(ArePanelsReady());
}

TEST_F(MainWindowTest, LogOutWritesTheLogTellsThePanelsAndLogsTheNextUserIn)
{
    UserStore store(Env().user_store);
    // Stores an automatic login for user 2, so that there is something for the log-out to clear.
    ASSERT_EQ(store.SaveLoginFlags(2, true, true), 0);
    ScriptedPresenter boxes;
    int logins = 0;
    MainWindowEnv env = Env();
    // Stands in for the login dialog. Its checks run in the middle of SwitchUser, the only moment
    // at which the hidden window can be seen, and it changes the current user as a real login
    // would.
    env.run_login = [&](QWidget* main) {
        ++logins;
        EXPECT_FALSE(main->isVisible()) << "the main window is hidden meanwhile";
        EXPECT_FALSE(BusyIndicatorWindow());
        SetCurrentUser(testing_support::MakeUser(7, "night shift", 3));
        return true;
    };
    Window(std::move(env));
    window_->show();
    // Only these two panels are made, so only they are expected to hear of the log-out and the
    // switch.
    window_->SelectPanel(panel::kLive);
    window_->SelectPanel(panel::kSettings);

    boxes.answers = {kIdNo};
    window_->SwitchUser();
    EXPECT_EQ(logins, 0) << "No keeps the user";
    EXPECT_EQ(boxes.boxes.back().text, MsgText(kLogOutQuestionTextId));
    EXPECT_EQ(boxes.boxes.back().default_button, kIdNo);

    boxes.answers = {kIdYes};
    window_->SwitchUser();
    Flush();
    EXPECT_EQ(logins, 1);
    // Two entries in all, so the refused attempt wrote none. The log-out carries the id of the
    // user who left, the login the name of the one who came.
    ASSERT_EQ(op_log_.size(), 2u);
    EXPECT_EQ(op_log_[0].appaction, oplog::kUserLogout);
    EXPECT_EQ(op_log_[0].optid, 2u);
    EXPECT_EQ(op_log_[1].appaction, oplog::kUserLogin);
    EXPECT_EQ(op_log_[1].optname, "night shift");
    EXPECT_EQ(Buttons(Received(kUmUserLoggingOut)), (std::vector<int>{panel::kLive, panel::kSettings}));
    EXPECT_EQ(Buttons(Received(kUmUserSwitched)), (std::vector<int>{panel::kLive, panel::kSettings}));
    EXPECT_TRUE(window_->isVisible());
    // Settings was active before, so the next user starts on the live panel and not where the last
    // one stopped.
    EXPECT_EQ(window_->ActivePanel(), panel::kLive);
    EXPECT_FALSE(window_->Busy());
    // Starts at -1 so that a query which fills in nothing cannot pass for a cleared flag.
    int32_t auto_login = -1;
    ASSERT_EQ(db_->QueryInt("SELECT auto_login FROM usertable WHERE id = 2", {}, &auto_login), 0);
    EXPECT_EQ(auto_login, 0) << "the automatic login of the user who left is cleared";
    EXPECT_FALSE(IsAppClosing());
}

TEST_F(MainWindowTest, ACancelledLoginAfterLogOutClosesTheClient)
{
    ScriptedPresenter boxes;
    boxes.answers = {kIdYes};
    int closes = 0;
    MainWindowEnv env = Env();
    env.run_login = [](QWidget*) { return false; };
    // Counts the close requests; returning true lets the window close.
    env.on_close = [&] {
        ++closes;
        return true;
    };
    Window(std::move(env));
    window_->show();
    window_->SwitchUser();
    // The closing flag is already set when SwitchUser returns, before the loop runs again.
    EXPECT_TRUE(IsAppClosing());
    Flush();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window_->isVisible());
}

TEST_F(MainWindowTest, BusyIndicatorTellsTheMainWindowOnceAndAnimatesWhileAWorkerRuns)
{
    std::vector<HubMessage> to_main;
    QObject main;
    // A bare object takes the main window's place at the hub, so the handler sees the raw messages
    // in order without a real window reacting to them.
    ASSERT_TRUE(hub_->OpenMainWindow(&main, [&](const HubMessage& m) { to_main.push_back(m); }));
    QWidget owner;
    owner.setGeometry(100, 100, 400, 300);
    HideBusyIndicator();  // nothing shown: still unlocks the panels
    ShowBusyIndicator(&owner);
    ShowBusyIndicator(&owner);  // already up: nothing
    QWidget* popup = BusyIndicatorWindow();
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->size(), QSize(70, 70));
    // Half of the 70 pixel popup is 35, which puts its middle on the owner's.
    EXPECT_EQ(popup->pos(), owner.frameGeometry().center() - QPoint(35, 35)) << "centred over its owner";
    EXPECT_TRUE(popup->windowFlags() & Qt::FramelessWindowHint);
    auto* picture = popup->findChild<QLabel*>();
    ASSERT_TRUE(picture && picture->movie());
    EXPECT_TRUE(picture->movie()->isValid()) << "our own busy.gif";
    EXPECT_EQ(picture->movie()->frameCount(), 12);
    EXPECT_EQ(picture->movie()->state(), QMovie::Running);
    // Neither Escape nor the window manager's close ends it.
    QTest::keyClick(popup, Qt::Key_Escape);
    popup->close();
    EXPECT_EQ(BusyIndicatorWindow(), popup);

    // A blocking wait keeps the GUI thread handling messages, so a worker
    // that sends to the main window meanwhile is not stuck.
    bool sent = false;
    RunWhileBusy([&] { sent = hub_->SendTo(kMainWindow, {0x600, 0, 0, nullptr}); });
    EXPECT_TRUE(sent);
    HideBusyIndicator();
    EXPECT_FALSE(BusyIndicatorWindow());
    // The last unlock is posted, so it arrives only once the loop runs.
    Flush();
    std::vector<std::pair<unsigned, intptr_t>> got;
    for (const auto& m : to_main)
        got.push_back({m.message, m.wparam});
    // The first hide gives 0 and the two shows a single 1; the worker's 0x600 comes in between,
    // and the final hide gives the last 0.
    const std::vector<std::pair<unsigned, intptr_t>> want = {{kUmBusy, 0}, {kUmBusy, 1}, {0x600, 0}, {kUmBusy, 0}};
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace talvoro
