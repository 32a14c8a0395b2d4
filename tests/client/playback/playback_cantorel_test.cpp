// Playback of what the real recording server recorded: cantorel records
// the in-process device simulator by a plan put through client/plan's
// Schedora calls (strategy 1, files of 3 s); the cell's local search lists
// the server's files with their rows' times, followed by the client's own
// folder; the month map marks today; an MP4 plays in the media-file player,
// its pictures reach the surface, its time advances; a time in the gap left
// while the simulator was offline is nothing to play; at the file's end the
// next record starts at its own start with the same speed; a final close
// leaves the cell idle. After Operate 18 ends the server, the search skips
// it.
#include "cantorel_recording.h"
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
constexpr uint32_t kDeviceId = cantorel_test::RecordingServer::kDeviceId;
constexpr int kChannel = cantorel_test::RecordingServer::kChannel;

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
        ASSERT_NO_FATAL_FAILURE(server_.Start(client_test::LocalDevsimOptions(2)));

        DeviceRecord r;
        r.id = kDeviceId;
        r.address = "127.0.0.1";
        r.port = server_.sim().port();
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
        server_.Stop();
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
    cantorel_test::RecordingServer server_{dir_.path()};
    std::unique_ptr<playback_test::CellHarness> harness_;
};

}  // namespace

TEST_F(PlaybackCantorelTest, TheServersRecordingsAreFoundAndPlayed)
{
    PlaybackCell& cell = harness_->cell();
    ASSERT_TRUE(IsCantorelRunning());
    ASSERT_NO_FATAL_FAILURE(server_.PutPlan(3));
    std::vector<schedora::RecordFileRow> files;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (files = server_.Finished()).size() >= 2; }, 60)) << server_.daemon().Log();
    const HistoryTime day = LocalTime(files[0].StartTime);
    // Around midnight the two files may lie on two days.
    ASSERT_EQ(LocalTime(files[1].StartTime).day, day.day) << "recorded across midnight; run again";

    // The simulator offline for a few seconds leaves a gap between files.
    server_.sim().SetOnline(false);
    const int64_t offline_at = time(nullptr);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return time(nullptr) >= offline_at + 3; }, 10));
    server_.sim().SetOnline(true);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            files = server_.Finished();
            return !files.empty() && files.back().StartTime >= offline_at + 2;
        },
        60))
        << server_.daemon().Log();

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
    files = server_.Finished();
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
    ASSERT_EQ(SchedoraSetGlobalFlag(server_.endpoint(), {2, 0}), 0);
    EXPECT_EQ(server_.daemon().WaitExit(), 0) << server_.daemon().Log();
    EXPECT_FALSE(IsCantorelRunning());
    ASSERT_TRUE(harness_->Search(day.year, day.month, day.day, kChannel));
    ASSERT_EQ(cell.Records().size(), 1u);
    EXPECT_EQ(cell.Records()[0].path, own);
}
