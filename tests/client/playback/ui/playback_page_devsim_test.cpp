// The playback page in the main window, offscreen, against an in-process
// device simulator (three days of short recordings, the library's exports
// through the real device access library, the local searches on the job
// thread), in the device's zone: the month marks are the simulator's days,
// a double click on the bar before any search searches and then plays from
// that second, pause stays paused until play, the speed label follows, the
// bar shows the records in their type colours, a day without records warns
// and plays nothing, and the
// export button's dialog exports a range of the device's recordings into
// one MP4 that ffprobe and ffmpeg read.
#include "playback_page.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "background_jobs.h"
#include "busy_indicator.h"
#include "common_helpers.h"
#include "device_tree_items.h"
#include "devsim_registry.h"
#include "device_workers.h"
#include "skin_button.h"
#include "language.h"
#include "playback_executors.h"
#include "record_executors.h"
#include "test_support.h"
#include "main_window_env.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("playback_page_devsim"));

// The process's job thread (local searches and players) starts once.
class JobThread : public ::testing::Environment {
public:
    void SetUp() override
    {
        RegisterRecordJobExecutors(BackgroundJobs());
        RegisterPlaybackJobExecutors(BackgroundJobs());
        StartBackgroundJobs();
    }
    void TearDown() override { StopBackgroundJobs(); }
};
::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new JobThread);

constexpr int kWaitMs = 20000;
constexpr int kYear = 2024, kMonth = 3, kToday = 14;
constexpr int32_t kDeviceId = 1;

int64_t SecondsOf(const TarnlinkTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

DateTime At(const TarnlinkTime& t, int plus_seconds)
{
    int64_t s = 0;
    DateTimeToTime64(DateTime{t.year, t.month, t.day, t.hour, t.minute, t.second}, &s);
    DateTime d;
    Time64ToDateTime(s + plus_seconds, &d);
    return d;
}

class PlaybackPageDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    PlaybackPageDevsim() : DevsimRegistry("playback_page_devsim") {}
    // Long enough for a double click on the bar zoomed in to hit.
    virtual int RecordSeconds() const { return 10; }
    void SetUp() override
    {
        SetAppClosing(false);
        devsim::Options o = client_test::LocalDevsimOptions(2);
        o.recordings = {3, 4, RecordSeconds(), kYear, kMonth, kToday};
        ASSERT_TRUE(StartDevice(o));
        device_ = devices_[0].get();
        // The command time-out stays the library's default of 10 s (the
        // export searches the device).
        ASSERT_TRUE(StartLibrary(10000));

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        client_test::DeviceRow row;
        row.alias = "Sim";
        row.port = device_->port();
        row.type = 1;
        ASSERT_TRUE(AddDeviceRow(row));
        // The client's own recordings go to an empty folder of the test.
        settings_ = ui_test::SettingsFromIni(dir_.path(), "[Talvoro]\nrecord_path=" + dir_.file("video") + "\n");
        SetCurrentUser(ui_test::AdminUser());
        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
    }
    void TearDown() override
    {
        Stop();
        hub_.reset();
        CloseRegistry();
        ClearCurrentUser();
    }

    void Start()
    {
        auto context = OmnivaneContext();
        // The main window's start opens the process's panels flag.
        context->panels_ready = nullptr;
        ClientSettings* settings = settings_.get();
        context->app_settings = [settings] { return settings->Settings(); };
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        window_ = std::make_unique<MainWindow>(
            ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), &users_, settings_.get(), db_.get()));
        window_->SetPanelFactory(panel::kPlayback, MakePlaybackPageFactory([this](PlaybackPageEnv& e) {
            e.today = [] { return CalendarDate{kYear, kMonth, kToday}; };
            e.run_export = [this](QWidget*, ExportContext c) { exported_ = std::move(c); };
        }));
        window_->show();
        window_->Start();
        window_->SelectPanel(panel::kPlayback);
        page_ = static_cast<PlaybackPage*>(window_->Panel(panel::kPlayback));
        ASSERT_TRUE(page_);
        SessionRef s = registry_->FindDevice(kDeviceId);
        ASSERT_TRUE(s);
        ASSERT_TRUE(Wait([&] { return s->IsOnline(); }));
        // Showing the page chose the first channel and asked for the month
        // of the local source.
        ASSERT_TRUE(Wait([&] { return page_->choice().Complete() && Idle(); }));
    }
    void Stop()
    {
        if (!window_)
            return;
        window_->ClosePanels();
        EXPECT_TRUE(Wait([&] { return page_->grid().cell().Handle() == kNoStream; }));
        window_.reset();
        registry_.reset();
        SetPanelsReady(false);
    }
    bool Wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
    PlaybackCell& Cell() { return page_->grid().cell(); }
    std::vector<int> MarkedDays() const
    {
        std::vector<int> days;
        for (const CalendarCell& c : page_->calendar().Model().Cells())
            if (c.marked && c.day > 0)
                days.push_back(c.day);
        return days;
    }
    std::vector<devsim::RecordingInfo> Records(int channel, int day) const
    {
        std::vector<devsim::RecordingInfo> out;
        for (const auto& r : device_->Recordings())
            if (r.channel == channel && r.start.day == day)
                out.push_back(r);
        return out;
    }
    // Clicks a day of the shown month in the calendar's month view.
    void ClickDay(int day)
    {
        Calendar& cal = page_->calendar();
        const auto& cells = cal.Model().Cells();
        for (int i = 0; i < CalendarModel::kCells; ++i)
            if (cells[size_t(i)].day == day && cells[size_t(i)].kind != kCalendarBlank) {
                const QPoint at(CalendarModel::kHitLeft + (i % 7) * CalendarModel::kStepX + 10,
                                CalendarModel::kHitTop + (i / 7) * CalendarModel::kStepY + 8);
                QTest::mouseClick(&cal, Qt::LeftButton, {}, at);
                return;
            }
        ADD_FAILURE() << "no cell for day " << day;
    }
    // A double click on the time bar at a second of the day (the bar zoomed
    // in to 45 minutes there, so the pixel hits the second within 3 s).
    void DoubleClickBar(int64_t second)
    {
        TimeBar& bar = page_->time_bar();
        bar.SetZoom(5, 0);
        bar.SetZoom(0, bar.model().TimeToX(second));
        const QPoint at(bar.model().TimeToX(second), TimeBarModel::kStripTop + 5);
        QTest::mouseDClick(&bar, Qt::LeftButton, {}, at);
    }

    // No busy indicator, and the page enabled again (UM_BUSY 0 is posted).
    bool Idle() { return !BusyIndicatorWindow() && page_->isEnabled(); }

    testsupport::ZoneScope zone_{"<+08>-8"};  // devsim's zone, GMT+08:00
    devsim::Device* device_ = nullptr;
    std::unique_ptr<ClientSettings> settings_;
    std::unique_ptr<QtMessageHub> hub_;
    UserList users_;
    std::unique_ptr<MainWindow> window_;
    PlaybackPage* page_ = nullptr;
    ui_test::ScriptedPresenter boxes_;
    std::optional<ExportContext> exported_;
};

TEST_F(PlaybackPageDevsim, MarksSearchPlaySpeedAndTheBar)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(page_->choice().DeviceId(), kDeviceId);
    EXPECT_EQ(page_->choice().Channel(), 0);
    EXPECT_EQ(page_->DeviceItem(kDeviceId)->checkState(0), Qt::Checked);
    EXPECT_EQ(page_->ChannelItem(kDeviceId, 0)->checkState(0), Qt::Checked);
    EXPECT_EQ(page_->ItemImage(page_->DeviceItem(kDeviceId)), "ipc.png");
    EXPECT_TRUE(MarkedDays().empty()) << "nothing recorded by this client";

    // The device's own recordings: the month marks are its three days.
    page_->source()->setCurrentIndex(0);
    ASSERT_TRUE(Wait([&] { return !MarkedDays().empty(); }));
    EXPECT_EQ(MarkedDays(), (std::vector<int>{kToday - 2, kToday - 1, kToday}));

    // Channel 1: only the channel is checked, the marks asked again.
    page_->tree()->setCurrentItem(page_->ChannelItem(kDeviceId, 1));
    EXPECT_EQ(page_->choice().Channel(), 1);
    EXPECT_EQ(page_->DeviceItem(kDeviceId)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(page_->ChannelItem(kDeviceId, 0)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(page_->ChannelItem(kDeviceId, 1)->checkState(0), Qt::Checked);
    ASSERT_TRUE(Wait([&] { return MarkedDays().size() == 3 && Idle(); }));

    // A double click on the bar before any search: the day is searched,
    // then played from the chosen second.
    const auto records = Records(1, kToday);
    ASSERT_EQ(records.size(), 4u);
    const int64_t chosen = SecondsOf(records[1].start) + 5;
    EXPECT_FALSE(Cell().SearchFinished());
    DoubleClickBar(chosen);
    ASSERT_TRUE(Wait([&] { return Cell().IsOpen() && page_->grid().cellWidget().surface().Pictures() > 0; }))
        << "searched " << Cell().SearchFinished() << " records " << Cell().Records().size() << " position "
        << page_->time_bar().position() << " chosen " << chosen << " handle " << Cell().Handle() << " boxes "
        << boxes_.boxes.size() << (boxes_.boxes.empty() ? "" : boxes_.boxes[0].text);
    EXPECT_EQ(Cell().Records().size(), records.size());
    EXPECT_LE(std::abs(page_->time_bar().position() - chosen), 3);
    int64_t shown = 0;
    ASSERT_TRUE(Wait([&] { return (shown = Cell().StreamTimeOfDay()) != 0; }));
    EXPECT_GE(shown, SecondsOf(records[1].start));
    EXPECT_LE(shown, SecondsOf(records[1].end));
    ASSERT_TRUE(Wait([&] { return !page_->speed_label()->text().isEmpty(); }));
    EXPECT_EQ(page_->speed_label()->text().toStdString(), CtrlText(391) + ": x1");
    EXPECT_TRUE(page_->time_bar().refreshing());
    EXPECT_TRUE(boxes_.boxes.empty());

    // It plays: the picture changes.
    VideoSurface& surface = page_->grid().cellWidget().surface();
    const QImage first = surface.grab().toImage();
    const uint64_t pictures = surface.Pictures();
    ASSERT_TRUE(Wait([&] { return surface.Pictures() >= pictures + 25; }));
    EXPECT_NE(surface.grab().toImage(), first);

    // Pause twice stays paused; play resumes (the device plays already,
    // which says nothing).
    page_->Button(playback_ctrl::kPause)->click();
    page_->Button(playback_ctrl::kPause)->click();
    EXPECT_TRUE(Cell().Paused());
    page_->Button(playback_ctrl::kPlay)->click();
    EXPECT_FALSE(Cell().Paused());
    EXPECT_TRUE(Cell().IsOpen());
    EXPECT_TRUE(boxes_.boxes.empty());

    // Faster twice: x4.
    page_->Button(playback_ctrl::kFaster)->click();
    page_->Button(playback_ctrl::kFaster)->click();
    EXPECT_EQ(page_->speed_label()->text().toStdString(), CtrlText(391) + ": x4");

    // The whole day on the bar: each record of the channel at its start in
    // its type's colour (the played one lies under the position line).
    page_->time_bar().SetZoom(5, 0);
    const QImage bar = page_->time_bar().grab().toImage();
    for (size_t i = 0; i < records.size(); ++i) {
        if (i == 1)
            continue;
        SCOPED_TRACE(i);
        const int x = page_->time_bar().model().TimeToX(SecondsOf(records[i].start));
        const TimeBarRgb want = TimeBarRecordColour(records[i].type);
        EXPECT_EQ(bar.pixelColor(x, TimeBarModel::kStripTop + 5), QColor(want.r, want.g, want.b));
    }

    // Stop: closed for good, the label empties, the refresh stops.
    page_->Button(playback_ctrl::kStop)->click();
    ASSERT_TRUE(Wait([&] { return !Cell().IsOpen() && page_->speed_label()->text().isEmpty(); }));
    EXPECT_FALSE(page_->time_bar().refreshing());
    EXPECT_TRUE(Wait([&] { return Idle() && device_->stats().open_streams == 0; }));
}

// Deleting the device whose recording plays, through the device page's
// worker: the page closes the cell before the registry stops the session,
// the simulator serves no stream, the cell gives the session back (the
// reaper frees it) and the time bar, painted again, reads nothing freed.
TEST_F(PlaybackPageDevsim, DeletingThePlayingDeviceClosesTheCellAndFreesTheSession)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    page_->source()->setCurrentIndex(0);
    ASSERT_TRUE(Wait([&] { return MarkedDays().size() == 3 && Idle(); }));
    const auto records = Records(0, kToday);
    ASSERT_FALSE(records.empty());
    DoubleClickBar(SecondsOf(records[0].start) + 2);
    ASSERT_TRUE(Wait([&] { return Cell().IsOpen() && device_->stats().open_streams > 0; }));

    RunDeleteDevices(*registry_, {kDeviceId}, WorkerUi{});
    EXPECT_TRUE(Wait([&] { return Cell().Handle() == kNoStream && !Cell().Session(); }))
        << "the deleted device's recording still plays";
    EXPECT_TRUE(Wait([&] { return device_->stats().open_streams == 0; }))
        << device_->stats().open_streams << " streams of the deleted device still served";
    EXPECT_TRUE(Wait([&] {
        registry_->ReapOnce();
        return registry_->ListedSessions() == 0;
    })) << "the deleted device's session is still held";
    page_->time_bar().SetZoom(5, 0);
    const QImage bar = page_->time_bar().grab().toImage();
    EXPECT_FALSE(bar.isNull());
}

TEST_F(PlaybackPageDevsim, ADayWithoutRecordsWarnsAndPlaysNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    page_->source()->setCurrentIndex(0);
    ASSERT_TRUE(Wait([&] { return MarkedDays().size() == 3 && Idle(); }));
    ClickDay(kToday - 3);
    EXPECT_EQ(page_->date().day, kToday - 3);
    page_->search_button()->click();
    ASSERT_TRUE(Wait([&] { return Cell().SearchFinished(); }));
    ASSERT_TRUE(Wait([&] { return !boxes_.boxes.empty(); }));
    EXPECT_EQ(boxes_.boxes[0].text, MsgText(523));
    EXPECT_EQ(boxes_.boxes[0].icon, MessageIcon::Warning);
    // Nor does a double click on the bar play anything.
    DoubleClickBar(12 * 3600);
    ui_test::Flush();
    EXPECT_FALSE(Cell().IsOpen());
    EXPECT_EQ(Cell().Handle(), kNoStream);
    EXPECT_EQ(device_->stats().open_streams, 0);
}

// A device recording that plays while its device goes away and comes back:
// records long enough to play across the outage.
class PlaybackPageOutage : public PlaybackPageDevsim {
protected:
    int RecordSeconds() const override { return 60; }
    // Channel 0's first record of the day played from two seconds in, at x2,
    // until it has shown some seconds; returns the second reached.
    int64_t PlayFasterForAWhile()
    {
        page_->source()->setCurrentIndex(0);
        EXPECT_TRUE(Wait([&] { return MarkedDays().size() == 3 && Idle(); }));
        const auto records = Records(0, kToday);
        EXPECT_FALSE(records.empty());
        if (records.empty())
            return 0;
        const int64_t from = SecondsOf(records[0].start) + 2;
        DoubleClickBar(from);
        EXPECT_TRUE(Wait([&] { return Cell().IsOpen() && Surface().Pictures() > 0; }));
        page_->Button(playback_ctrl::kFaster)->click();
        EXPECT_EQ(page_->speed_label()->text().toStdString(), CtrlText(391) + ": x2");
        int64_t reached = 0;
        // A few seconds only: under ThreadSanitizer on a busy machine the
        // cell shows about a third of real time.
        EXPECT_TRUE(Wait([&] { return (reached = Cell().StreamTimeOfDay()) >= from + 3; }))
            << "reached " << reached - from << " s in, " << Surface().Pictures() << " pictures";
        return reached;
    }
    VideoSurface& Surface() { return page_->grid().cellWidget().surface(); }
    QLabel& Title() { return page_->grid().cellWidget().title(); }
    // The device goes away; the page shows it offline. The pictures shown so far.
    uint64_t LoseTheDevice()
    {
        device_->SetOnline(false);
        EXPECT_TRUE(Wait([&] { return !device_tree::ShownOnline(*registry_->FindDevice(kDeviceId)); }));
        return Surface().Pictures();
    }
};

TEST_F(PlaybackPageOutage, TheRecordingPlaysOnFromTheSecondReachedAtItsSpeed)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const int64_t reached = PlayFasterForAWhile();
    ASSERT_GT(reached, 0);
    const uint64_t frozen = LoseTheDevice();

    device_->SetOnline(true);
    EXPECT_TRUE(Wait([&] { return Cell().IsOpen() && Surface().Pictures() >= frozen + 10; }))
        << "the picture stayed frozen after the device came back";
    EXPECT_GE(Cell().StreamTimeOfDay(), reached - 1) << "played again from where it had begun";
    EXPECT_EQ(Cell().GetSpeedExponent(), 1);
    EXPECT_TRUE(Wait([&] { return page_->speed_label()->text().toStdString() == CtrlText(391) + ": x2"; }))
        << page_->speed_label()->text().toStdString();
    EXPECT_FALSE(Title().isVisible());
    EXPECT_TRUE(boxes_.boxes.empty());
    EXPECT_EQ(device_->stats().open_streams, 1);
}

// The device is back but refuses recording streams for a while: the cell
// says why in its title, with no box for an open nobody asked for, and
// plays again once the device takes the stream.
TEST_F(PlaybackPageOutage, AFailedReopenShowsInTheTitleAndIsTriedAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_GT(PlayFasterForAWhile(), 0);
    const uint64_t frozen = LoseTheDevice();

    device_->SetHistoryRefused(true);
    device_->SetOnline(true);
    ASSERT_TRUE(Wait([&] { return Title().isVisible() && !Title().text().isEmpty(); }))
        << "no word of the failed reopen";
    EXPECT_FALSE(Cell().IsOpen());
    EXPECT_TRUE(Cell().Resuming());
    EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes[0].text;

    device_->SetHistoryRefused(false);
    EXPECT_TRUE(Wait([&] { return Cell().IsOpen() && Surface().Pictures() >= frozen + 10; }))
        << "the reopen was not tried again";
    EXPECT_FALSE(Title().isVisible());
    EXPECT_EQ(Cell().GetSpeedExponent(), 1);
    EXPECT_TRUE(boxes_.boxes.empty());
}

// Device recordings stream in real time: short ones for the export.
class PlaybackPageExportDevsim : public PlaybackPageDevsim {
protected:
    int RecordSeconds() const override { return 2; }
};

TEST_F(PlaybackPageExportDevsim, ExportOfTwoRecordsThroughTheDialog)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    page_->source()->setCurrentIndex(0);
    ASSERT_TRUE(Wait([&] { return MarkedDays().size() == 3 && Idle(); }));
    const auto records = Records(0, kToday);
    ASSERT_GE(records.size(), 3u);
    page_->Button(playback_ctrl::kDownload)->click();
    ASSERT_TRUE(exported_);
    EXPECT_FALSE(exported_->local);
    EXPECT_EQ(exported_->channel, 0);
    EXPECT_EQ(exported_->day, kToday);
    EXPECT_EQ(exported_->hour, -1) << "nothing chosen on the bar";

    // The dialog over the page's context: the search runs through the
    // grid's SearchNow on the export's worker, the session comes from the
    // registry.
    ExportContext context = *exported_;
    context.idle_timeout = std::chrono::milliseconds(600);
    ExportDialog dialog(std::move(context), page_);
    dialog.SetRange(At(records[0].start, -1), At(records[1].end, 1));
    const std::string out = dir_.file("out.mp4");
    dialog.SetOutputPath(out);
    boxes_.answers.push_back(kIdNo);  // not the folder
    dialog.StartStop();
    ASSERT_TRUE(Wait([&] { return !dialog.Running() && !boxes_.boxes.empty(); }))
        << "running " << dialog.Running() << " boxes " << boxes_.boxes.size();
    EXPECT_EQ(boxes_.boxes[0].text, MsgText(355));
    EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(out, "stream=codec_name", false, "v:0"), "codec_name"),
              "h264");
    EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(out, "stream=codec_name", false, "a:0"), "codec_name"),
              "pcm_alaw");
    const std::string frames =
        testsupport::ProbeValue(testsupport::Probe(out, "stream=nb_read_frames", true, "v:0"), "nb_read_frames");
    EXPECT_EQ(frames, std::to_string(records[0].video_frames + records[1].video_frames));
    EXPECT_EQ(testsupport::DecodeComplaints(out), "");
}

}  // namespace
