// The alarm tab in the main window, offscreen, beside a second alarm table
// standing where the live page's list goes: alarms as the sessions post
// them, their [Color] colours, the type ticks, clearing, the export and
// rows that outlive the main window's records.
#include "alarm_panel.h"

#include <gtest/gtest.h>

#include <QTableView>
#include <fstream>

#include "app_widgets.h"
#include "counted_alarm.h"
#include "login_dialog.h"
#include "scripted_registry.h"
#include "main_window_env.h"
#include "ui_test_support.h"

namespace talvoro {
namespace {

using ui_test::Flush;

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("alarm_panel"));

// Stands in for the save dialog while it is in scope. The constructor installs it and the
// destructor puts the previous chooser back, so instances must end in the reverse order of their
// creation.
class ChosenPath : public SaveFileChooser {
public:
    explicit ChosenPath(std::string path) : path_(std::move(path)) { previous_ = SetSaveFileChooser(this); }
    ~ChosenPath() override { SetSaveFileChooser(previous_); }
    // Returns the path unchecked, so a test can also choose one that cannot be written.
    std::optional<std::string> Choose(QWidget*, const SaveFileRequest&) override { return path_; }

private:
    std::string path_;
    SaveFileChooser* previous_ = nullptr;
};

class AlarmPanelTest : public ::testing::Test, protected client_test::ScriptedRegistry {
protected:
    AlarmPanelTest() : ScriptedRegistry("alarm_panel_ui") {}
    void SetUp() override
    {
        SetAppClosing(false);
        // Written before ReadAlarmColors is called below; the temporary stream closes with the
        // statement, so the file is complete by then.
        std::ofstream(temp_.file("config.ini")) << "[Color]\nmotion=RGB(200, 10, 20)\nalarm_in=RGB(0,0,255)\n";
        SettingsEnvironment se;
        se.config_dir = temp_.path();
        settings_ = std::make_unique<ClientSettings>(se);
        settings_->ReadAlarmColors();
        OpenRegistry();
        SetCurrentUser(testing_support::MakeUser(2, "admin", 1));
        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
        // The window is given plain pointers to the hub, registry, users, settings and database,
        // so these must outlive it.
        window_ = std::make_unique<MainWindow>(
            ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), &users_, settings_.get(), db_.get()));
        window_->SetPanelFactory(panel::kAlarms, MakeAlarmPanelFactory());
        // The live page's alarm list follows the same messages.
        window_->SetPanelFactory(panel::kLive, MakeAlarmPanelFactory());
        // Both pages are selected once before Panel() is asked for them. The live page stays in
        // front, so the tests drive the alarm panel while another page is selected.
        window_->SelectPanel(panel::kAlarms);
        window_->SelectPanel(panel::kLive);
        // The casts are unchecked and hold only because both pages were given the alarm panel
        // factory.
        alarms_ = static_cast<AlarmPanel*>(window_->Panel(panel::kAlarms));
        live_ = static_cast<AlarmPanel*>(window_->Panel(panel::kLive));
    }
    void TearDown() override
    {
        // The window goes first because it uses the hub and the registry.
        window_.reset();
        hub_.reset();
        registry_.reset();
        ClearCurrentUser();
        // Reset once the window is gone, so the flag does not carry over into the next test.
        SetAppClosing(false);
    }

    // Posts an alarm the way a session does and runs the event loop, so both lists are up to date
    // on return. A failed ASSERT here leaves only this helper, not the calling test.
    void Raise(uint32_t type, int channel, const std::string& name = "Gate")
    {
        auto a = client_test::MakeCountedAlarm(type, channel);
        a->device_name = name;
        a->time = 1700000000;
        ASSERT_TRUE(PostRelayPayload(0, kUmAlarmEvent, 0, a));
        Flush();
    }
    // The texts of column 3, the event column, from the top row down.
    static std::vector<std::string> Events(const AlarmPanel* p)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < p->Model()->Rows().Size(); ++i)
            out.push_back(p->Model()->Rows().Text(i, 3));
        return out;
    }

    std::unique_ptr<ClientSettings> settings_;
    UserList users_;
    std::unique_ptr<QtMessageHub> hub_;
    std::unique_ptr<MainWindow> window_;
    AlarmPanel* alarms_ = nullptr;
    AlarmPanel* live_ = nullptr;
};

// Channels count from 0 in the alarm and from 1 in the text, so channel 0 reads "Channel: 1";
// channel -1 leaves the channel out.
TEST_F(AlarmPanelTest, AlarmsShowInBothListsInTheirColours)
{
    Raise(kAlarmMotion, 0);
    Raise(kAlarmInput, 1);
    Raise(kAlarmHeartbeatLost, -1);
    for (const AlarmPanel* p : {alarms_, live_}) {
        EXPECT_EQ(Events(p), (std::vector<std::string>{"Motion detection, Channel: 1", "Alarm input, Channel: 2",
                                                       "Heartbeat lost"}));
        const AlarmTableModel* m = p->Model();
        // Colours are read from column 3 here and column 0 below, since the colour belongs to the
        // row and not to one cell.
        EXPECT_EQ(m->data(m->index(0, 3), Qt::ForegroundRole).value<QColor>(), QColor(200, 10, 20));
        EXPECT_EQ(m->data(m->index(1, 0), Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 255));
        EXPECT_EQ(m->data(m->index(1, 0), Qt::DisplayRole).toString(), "2");
        EXPECT_EQ(m->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Event");
    }
}

TEST_F(AlarmPanelTest, UntickingMotionHidesItInBothUntilTickedAgainAndClearEmptiesBoth)
{
    Raise(kAlarmMotion, 0);
    Raise(kAlarmVideoLost, 0);
    // Clicked in one panel only: the filter is kept in the window's alarm list, which is why the
    // other panel follows.
    alarms_->TypeTick(alarm_ctrl::kMotion)->click();
    Flush();
    EXPECT_EQ(window_->Alarms().FilterMask() & kAlarmMotion, 0u);
    // Raised while motion is hidden, this alarm is stored but not shown, and it turns up as
    // "Channel: 4" once the type is ticked again.
    Raise(kAlarmMotion, 3);
    for (const AlarmPanel* p : {alarms_, live_})
        EXPECT_EQ(Events(p), (std::vector<std::string>{"Video lost, Channel: 1"}));

    // Ticked again: the kept motion alarms come back, oldest first.
    alarms_->TypeTick(alarm_ctrl::kMotion)->click();
    Flush();
    for (const AlarmPanel* p : {alarms_, live_})
        EXPECT_EQ(Events(p), (std::vector<std::string>{"Motion detection, Channel: 1", "Video lost, Channel: 1",
                                                       "Motion detection, Channel: 4"}));

    // The button is found by its ctrl_id property; a child without that property reads as 0.
    for (QObject* o : alarms_->children())
        if (o->property("ctrl_id").toInt() == alarm_ctrl::kClear)
            static_cast<QAbstractButton*>(o)->click();
    Flush();
    EXPECT_EQ(window_->Alarms().Size(), 0u);
    EXPECT_EQ(alarms_->Model()->rowCount(), 0);
    EXPECT_EQ(live_->Model()->rowCount(), 0);
}

TEST_F(AlarmPanelTest, RowsOutliveTheRecordsTheMainWindowDrops)
{
    // The counter is shared by the whole process, so it starts from 0 here.
    client_test::FreedAlarms() = 0;
    // The <= posts kCapacity + 1 alarms, one more than the list holds, which pushes out the
    // oldest, channel 0.
    for (size_t i = 0; i <= AlarmList::kCapacity; ++i) {
        auto a = client_test::MakeCountedAlarm(kAlarmInput, int(i));
        ASSERT_TRUE(PostRelayPayload(0, kUmAlarmEvent, 0, a));
    }
    Flush();
    // Exactly one alarm has been destroyed, so nothing still holds the one pushed out and the
    // others are alive.
    EXPECT_EQ(client_test::FreedAlarms().load(), 1);
    for (const AlarmPanel* p : {alarms_, live_}) {
        ASSERT_EQ(p->Model()->rowCount(), int(AlarmList::kCapacity));
        EXPECT_EQ(p->Model()->Rows().Row(0).channel, 1);
        // Column 0 numbers the rows by position: the first row now holds the alarm of channel 1
        // and still shows "1".
        EXPECT_EQ(p->Model()->data(p->Model()->index(0, 0), Qt::DisplayRole).toString(), "1");
    }
}

TEST_F(AlarmPanelTest, ExportWritesEscapedNamesAndReportsFailures)
{
    Raise(kAlarmMotion, 0, "<b>yard</b>");
    ui_test::ScriptedPresenter boxes;
    {
        // The inner scope removes this chooser before the next one is installed.
        ChosenPath chosen(temp_.file("alarms.htm"));
        alarms_->Export();
    }
    const std::string html = testsupport::ReadFileText(temp_.file("alarms.htm"));
    // The name has to appear escaped and, by the next check, must not appear as markup.
    EXPECT_NE(html.find("&lt;b&gt;yard"), std::string::npos);
    EXPECT_EQ(html.find("<b>yard"), std::string::npos);
    {
        // The folder does not exist, so the file cannot be created and the export has to report a
        // failure.
        ChosenPath chosen(temp_.file("no such folder/alarms.htm"));
        alarms_->Export();
    }
    // Each export shows one box, and the checks below index both, so the count is asserted first.
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[0].text, "The list has been exported.");
    EXPECT_NE(boxes.boxes[1].text, boxes.boxes[0].text);
}

}  // namespace
}  // namespace talvoro
