// Playback of what the real recording server recorded: cantorel records
// the in-process device simulator by a plan put through client/manage's
// Schedora calls (strategy 1, files of 3 s); the cell's local search lists
// the server's files with their rows' times, followed by the client's own
// folder; the month map marks today; an MP4 plays in the media-file player,
// its pictures reach the surface, its time advances; a time in the gap left
// while the simulator was offline is nothing to play; at the file's end the
// next record starts at its own start with the same speed; a final close
// leaves the cell idle. After Operate 18 ends the server, the search skips
// it.
#include "cantorel_daemon.h"
#include "common_helpers.h"
#include "devsim_options.h"
#include "frame_builder.h"
#include "playback_cell_harness.h"
#include "registry_schedora.h"
#include "schedora_client.h"
#include "stream_helpers.h"
#include "test_clips.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

constexpr WindowId kCellWindow = 61;
constexpr uint32_t kDeviceId = 5;
constexpr int kChannel = 0;

::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new playback_test::JobsEnvironment);

HistoryTime LocalTime(int64_t seconds)
{
    const time_t t = time_t(seconds);
    tm local{};
    localtime_r(&t, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

class PlaybackCantorelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // IsCantorelRunning looks for the lock where the server keeps it.
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_runtime_ = old ? old : "";
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        fs::create_directories(dir_.file("rec"));
        std::ofstream(dir_.file("config.ini"))
            << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA=" << dir_.file("rec") << "\n";

        std::string why;
        sim_ = std::make_unique<devsim::Device>(client_test::LocalDevsimOptions(2));
        ASSERT_TRUE(sim_->Start(&why)) << why;
        daemon_ = std::make_unique<testsupport::CantorelDaemon>(dir_.path());
        SchedoraEndpoint e;
        e.port = daemon_->WaitStarted();
        e.connect_timeout_ms = 1000;
        e.transfer_timeout_ms = 5000;
        ASSERT_NE(e.port, 0) << daemon_->Log();
        endpoint_ = e;
        SetSchedoraEndpoint(e);
        InstallRecordingServerSeam([] { return CurrentSchedoraEndpoint(); });

        DeviceRecord r;
        r.id = kDeviceId;
        r.address = "127.0.0.1";
        r.port = sim_->port();
        r.account = "admin";
        r.password = "secret";
        r.channel_count = 2;
        r.serial = "SIM0000001";
        r.device_type = kDeviceRecorder;
        r.protocol = kProtocolK2V;
        harness_ = std::make_unique<playback_test::CellHarness>(r, dir_.file("client"), kCellWindow);
    }
    void TearDown() override
    {
        harness_.reset();
        if (daemon_ && !daemon_->Exited())
            SchedoraSetGlobalFlag(endpoint_, {2, 0});
        daemon_.reset();
        if (sim_)
            sim_->Stop();
        SetRecordingServerSeam({});
        if (saved_runtime_.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    }

    // The plan: strategy 1, drive A, the simulator as device 5, channel 0
    // every hour of the week in files of seconds.
    void PutPlan(int seconds)
    {
        schedora::StrategyRow strategy;
        strategy.StrategyMode = 1;
        strategy.StrategyName = "devsim";
        ASSERT_EQ(SchedoraAddStrategy(endpoint_, strategy), 0);
        // The strategy's id comes from its row, stored on the server's own
        // thread: the commands that name it wait for it.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                std::optional<std::vector<schedora::StrategyRow>> rows;
                return SchedoraListStrategies(endpoint_, rows) == 0 && rows &&
                       std::any_of(rows->begin(), rows->end(), [](const auto& s) { return s.UniqueId == 1; });
            },
            20));
        schedora::DiskMapRow disk;
        disk.DiskMap = 1;
        disk.StrategyId = 1;
        disk.StorageStrategy = 2;
        ASSERT_EQ(SchedoraAddDiskMap(endpoint_, disk), 0);
        SchedoraDevice device;
        device.id = kDeviceId;
        device.strategy = 1;
        device.cmd_port = device.media_port = sim_->port();
        device.http_port = 80;
        device.account = "admin";
        device.password = "secret";
        device.address = "127.0.0.1";
        device.serial = "SIM0000001";
        ASSERT_EQ(SchedoraAddDevice(endpoint_, device), 0);
        schedora::RecordChannelRow channel;
        channel.Enable = 1;
        channel.Channel = kChannel;
        channel.Duration = seconds;
        channel.RecordFormat = 1;
        channel.DeviceId = kDeviceId;
        channel.StrategyId = 1;
        channel.TimeSegment.fill(std::string(24, 'A'));
        ASSERT_EQ(SchedoraAddChannel(endpoint_, channel), 0);
    }

    // The server's finished files of the channel, oldest first.
    std::vector<schedora::RecordFileRow> Finished()
    {
        schedora::RecordSearchRequest q;
        q.DeviceId = kDeviceId;
        q.Channel = kChannel;
        q.RecordFormat = 1;
        q.StrategyId = 1;
        q.StartTime = uint64_t(time(nullptr) - 86400);
        q.EndTime = uint64_t(time(nullptr) + 3600);
        std::optional<std::vector<schedora::RecordFileRow>> out;
        std::vector<schedora::RecordFileRow> done;
        if (SchedoraListRecordFiles(endpoint_, q, out) == 0 && out)
            for (const auto& row : *out)
                if (row.EndTime != 0)
                    done.push_back(row);
        std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
        return done;
    }

    // The month map the job queue reports to the page.
    std::optional<uint32_t> MonthMap(const HistoryTime& day)
    {
        harness_->ClearMessages();
        if (harness_->cell().QueryMonth(day.year, day.month, true) != 0)
            return std::nullopt;
        std::optional<uint32_t> days;
        harness_->port().WaitFor([&](const std::vector<client_test::RecordingPort::Message>& m) {
            for (const auto& x : m)
                if (x.window == kMainWindow && x.message == kUmPlaybackEvent && (x.wparam & 0xFFFF) == kPlaybackMonthMap)
                    days = uint32_t(x.lparam);
            return days.has_value();
        });
        return days;
    }

    testsupport::TempDir dir_{"playback_cantorel"};
    std::string saved_runtime_;
    std::unique_ptr<devsim::Device> sim_;
    std::unique_ptr<testsupport::CantorelDaemon> daemon_;
    SchedoraEndpoint endpoint_;
    std::unique_ptr<playback_test::CellHarness> harness_;
};

}  // namespace

TEST_F(PlaybackCantorelTest, TheServersRecordingsAreFoundAndPlayed)
{
    PlaybackCell& cell = harness_->cell();
    ASSERT_TRUE(IsCantorelRunning());
    PutPlan(3);
    std::vector<schedora::RecordFileRow> files;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (files = Finished()).size() >= 2; }, 60)) << daemon_->Log();
    const HistoryTime day = LocalTime(files[0].StartTime);
    // Around midnight the two files may lie on two days.
    ASSERT_EQ(LocalTime(files[1].StartTime).day, day.day) << "recorded across midnight; run again";

    // The simulator offline for a few seconds leaves a gap between files.
    sim_->SetOnline(false);
    const int64_t offline_at = time(nullptr);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return time(nullptr) >= offline_at + 3; }, 10));
    sim_->SetOnline(true);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            files = Finished();
            return !files.empty() && files.back().StartTime >= offline_at + 2;
        },
        60))
        << daemon_->Log();

    // The client's own folder holds a PRV of the same day and channel.
    const DeviceRecord record = harness_->session()->Record();
    const std::string own_folder =
        RecordDayFolder(dir_.file("client"), day.year, day.month, day.day, DeviceFolderName(record), kChannel);
    fs::create_directories(own_folder);
    char own_name[64];
    std::snprintf(own_name, sizeof own_name, "2_%04d%02d%02d000005.PRV", day.year, day.month, day.day);
    const std::string own = own_folder + "/" + own_name;
    ASSERT_TRUE(
        framebuilder::WriteFrameStreamFile(own, testsupport::ClipFrames("h264_352x288_baseline.h264")));
    // A PRV's end comes from the folder's reference.ini.
    int64_t own_start = 0;
    ASSERT_EQ(DateTimeToTime64({day.year, day.month, day.day, 0, 0, 5}, &own_start), 0);
    std::ofstream(own_folder + "/reference.ini") << "[end]\n" << own_name << "=0x" << std::hex << std::uppercase
                                                 << (own_start + 2) << "\n";

    // The server's files first (".mp4", their rows' times), then the
    // client's.
    ASSERT_TRUE(harness_->Search(day.year, day.month, day.day, kChannel));
    files = Finished();
    const HistoryRecordList& found = cell.Records();
    ASSERT_GE(found.size(), 3u) << [&] {
        std::string all;
        for (const auto& r : found)
            all += r.path + " ";
        for (const auto& f : files)
            all += "\nrow " + f.FilePath + " " + std::to_string(f.StartTime) + "-" + std::to_string(f.EndTime);
        return all;
    }();
    size_t server = 0;
    for (; server < found.size() && found[server].path != own; ++server) {
        SCOPED_TRACE(found[server].path);
        const auto row = std::find_if(files.begin(), files.end(),
                                      [&](const auto& f) { return f.FilePath == found[server].path; });
        ASSERT_NE(row, files.end()) << "a file the server does not list";
        EXPECT_EQ(fs::path(row->FilePath).extension(), ".mp4");
        EXPECT_EQ(RecordTimeKey(found[server].head.start), RecordTimeKey(LocalTime(row->StartTime)));
        EXPECT_EQ(RecordTimeKey(found[server].head.end), RecordTimeKey(LocalTime(row->EndTime)));
        EXPECT_EQ(found[server].head.value1, kChannel);
    }
    EXPECT_GE(server, 2u);
    ASSERT_EQ(server + 1, found.size()) << "the client's own file comes last";

    // Today is marked.
    const std::optional<uint32_t> month = MonthMap(day);
    ASSERT_TRUE(month);
    EXPECT_NE(*month & (1u << (day.day - 1)), 0u) << *month;

    // The first MP4 plays in the media-file player: pictures, time passing.
    const HistoryRecord first = found[0], second = found[1];
    ASSERT_EQ(cell.OpenRecord(first.head.start, first.head.start, harness_->session(), &first, 0, 1,
                                kPlaybackLocalFile | 1, kChannel),
              0);
    ASSERT_TRUE(harness_->Pump([&] { return cell.IsOpen(); }));
    EXPECT_EQ(StreamKindOf(cell.Handle()), StreamKind::kCinevok);
    const int64_t started = SecondsOfDay(first.head.start);
    ASSERT_TRUE(harness_->Pump([&] { return harness_->sink().Snapshot().pictures > 0 && cell.StreamTimeOfDay() > started; }))
        << "pictures " << harness_->sink().Snapshot().pictures << ", time " << cell.StreamTimeOfDay();

    // A time in the gap is nothing to play.
    std::optional<HistoryTime> in_gap;
    for (size_t i = 0; i + 1 < server && !in_gap; ++i)
        if (SecondsOfDay(found[i + 1].head.start) - SecondsOfDay(found[i].head.end) >= 2) {
            in_gap = found[i].head.end;
            in_gap->second += 1;
        }
    ASSERT_TRUE(in_gap) << "no gap while the simulator was offline";
    EXPECT_EQ(cell.SeekTo(*in_gap, true), kAppNothingToPlay);
    EXPECT_EQ(cell.CurrentRecord()->path, first.path) << "the file plays on";

    // At x4 its end comes soon: the next record starts at its own start
    // with the same speed.
    cell.Faster();
    cell.Faster();
    EXPECT_EQ(cell.GetSpeedExponent(), 2);
    ASSERT_TRUE(harness_->Pump([&] {
        return cell.IsOpen() && cell.CurrentRecord() && cell.CurrentRecord()->path == second.path &&
               !cell.Advancing();
    }));
    EXPECT_EQ(cell.GetSpeedExponent(), 2);
    const int64_t second_start = SecondsOfDay(second.head.start);
    int64_t at = 0;
    ASSERT_TRUE(harness_->Pump([&] { return (at = cell.StreamTimeOfDay()) != 0; }));
    EXPECT_GE(at, second_start);
    EXPECT_LE(at, second_start + 2);

    // A final close: idle, no records.
    ASSERT_EQ(cell.CloseStream(true, true), 0);
    ASSERT_TRUE(harness_->Pump([&] { return cell.Handle() == kNoStream && cell.Records().empty(); }));

    // Operate 18 ends the server; the search then lists only the client's
    // folder.
    ASSERT_EQ(SchedoraSetGlobalFlag(endpoint_, {2, 0}), 0);
    EXPECT_EQ(daemon_->WaitExit(), 0) << daemon_->Log();
    EXPECT_FALSE(IsCantorelRunning());
    ASSERT_TRUE(harness_->Search(day.year, day.month, day.day, kChannel));
    ASSERT_EQ(cell.Records().size(), 1u);
    EXPECT_EQ(cell.Records()[0].path, own);
}
