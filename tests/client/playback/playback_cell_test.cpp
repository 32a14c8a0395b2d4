// The playback cell over a session on the scripted device access library
// and, for local files, the real players on the job queue; the worker's and
// players' messages are handed to the cell as the hub would. Device
// recordings: open, the speed limits of a camera and a recorder; the found
// list swapped in from event 13; PRV files moving on to the next record at
// its start with the same speed, the last one's end resetting the cell;
// seeks between files; the grid's PlayAt.
#include "background_jobs.h"
#include "frame_builder.h"
#include "memory_sink.h"
#include "playback_cell.h"
#include "playback_executors.h"
#include "playback_grid_model.h"
#include "record_executors.h"
#include "stream_helpers.h"
#include "test_clips.h"
#include "test_support.h"
#include "text_ids.h"
#include "worker_session.h"

#include <gtest/gtest.h>

using namespace talvoro;
using client_test::RecordingPort;

namespace {

constexpr WindowId kCellWindow = 41;
constexpr WindowId kGrid = 42;
constexpr int kChannel = 1;

// A job that sets the flag its value points at.
constexpr int kFlushJob = 1000;

// The job queue with the local players, once for the run.
class JobsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        RegisterPlaybackJobExecutors(BackgroundJobs());
        BackgroundJobs().SetExecutor(kFlushJob, [](SessionCommand& c) { reinterpret_cast<ProcessFlag*>(c.value)->Set(); });
        ASSERT_TRUE(StartBackgroundJobs());
    }
    void TearDown() override { StopBackgroundJobs(); }
};
::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new JobsEnvironment);

// Pictures go to a memory sink (a player needs somewhere to draw).
struct FakeView : PlaybackCellView {
    VideoSink* Surface() override { return sink.Sink(); }
    void SurfaceSize(int* w, int* h) override { *w = 400, *h = 300; }
    Rect SurfaceScreenRect() override { return Rect{0, 0, 400, 300}; }
    void GrabPointer(bool) override {}
    void Repaint() override { ++repaints; }
    int repaints = 0;
    framix::MemorySink sink;
};

HistoryRecord FileRecord(const std::string& path, HistoryTime start, HistoryTime end)
{
    HistoryRecord r;
    r.head.value0 = 1;
    r.head.value2 = 2;
    r.head.start = start;
    r.head.end = end;
    r.path = path;
    return r;
}

class PlaybackCellTest : public ::testing::Test, protected client_test::WorkerSessionFixture {
protected:
    void Start(int device_type)
    {
        DeviceRecord r;
        r.id = 4;
        r.alias = "Yard";
        r.address = "10.0.0.4";
        r.channel_count = 4;
        r.serial = "SN4";
        r.device_type = device_type;
        ASSERT_TRUE(StartSession(r));
        PlaybackCellEnv env;
        env.grid_window = kGrid;
        env.close_busy = [this] { ++busy_closed_; };
        cell_ = std::make_unique<PlaybackCell>(env);
        cell_->Attach(&view_, kCellWindow);
    }
    void TearDown() override
    {
        cell_.reset();
        if (!session_)
            return;
        // Jobs hold the session until they are dropped: a job queued behind
        // them runs once they are done.
        // (The flag outlives the job thread's last touch of it.)
        static ProcessFlag* const flushed = new ProcessFlag;
        flushed->Clear();
        SessionCommand flush{kFlushJob, nullptr, nullptr, intptr_t(flushed)};
        ASSERT_TRUE(PostBackgroundJob(std::move(flush)));
        EXPECT_TRUE(flushed->Wait(nullptr, 20000));
        session_->Stop();
        session_.reset();
    }

    // Hands the cell its messages (as the hub would) until pred holds.
    bool Pump(const std::function<bool()>& pred)
    {
        return Deliver(
            [&](const RecordingPort::Message& x) {
                if (x.relay || x.window != kCellWindow)
                    return;
                if (x.message == kUmSessionEvent)
                    cell_->OnSessionEvent(x.wparam, x.lparam, x.payload);
                else if (x.message == kUmPlayFileEnd)
                    cell_->OnFileEnd();
            },
            pred);
    }

    // The page's reports (UM_PLAYBACK_EVENT) of one event, as lparams.
    std::vector<intptr_t> Reports(int event) const
    {
        std::vector<intptr_t> out;
        for (const auto& x : port_.Posts(kMainWindow, kUmPlaybackEvent))
            if ((x.wparam & 0xFFFF) == event)
                out.push_back(x.lparam);
        return out;
    }

    FakeView view_;
    std::unique_ptr<PlaybackCell> cell_;
    int busy_closed_ = 0;
};

}  // namespace

TEST(PlaybackCellRules, SpeedValuesAndRecordTimes)
{
    EXPECT_EQ(PlaybackCell::SpeedValue(0), 1);
    EXPECT_EQ(PlaybackCell::SpeedValue(4), 16);
    EXPECT_EQ(PlaybackCell::SpeedValue(-2), -4);
    EXPECT_LT(RecordTimeKey({2024, 2, 29, 23, 59, 59}), RecordTimeKey({2024, 3, 1, 0, 0, 0}));
    EXPECT_LT(RecordTimeKey({2023, 12, 31, 23, 59, 59}), RecordTimeKey({2024, 1, 1, 0, 0, 0}));
}

// A camera stops at x4 and 1/4, a recorder at x16 and 1/16.
TEST_F(PlaybackCellTest, DeviceRecordingSpeedLimits)
{
    struct Case {
        int device_type;
        int limit;
    };
    for (const Case c : {Case{kDeviceCamera, 2}, Case{kDeviceRecorder, 4}}) {
        SCOPED_TRACE(c.device_type);
        TearDown();
        fake_.ClearCalls();
        delivered_ = port_.Messages().size();
        Start(c.device_type);
        const HistoryTime start{2024, 3, 14, 8, 0, 0}, end{2024, 3, 14, 23, 59, 59};
        ASSERT_EQ(cell_->OpenRecord(start, end, session_.get(), nullptr, 0, 1, 1, kChannel), 0);
        EXPECT_NE(cell_->Handle(), kNoStream);  // opening until the worker writes the stream
        ASSERT_TRUE(Pump([&] { return cell_->IsOpen(); }));
        EXPECT_EQ(cell_->SpeedLimit(), c.limit);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(cell_->Faster(), 0);
        EXPECT_EQ(cell_->GetSpeedExponent(), c.limit);
        ASSERT_TRUE(Pump([&] { return int(fake_.Calls("HistoryStreamFast").size()) == c.limit; }));
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(cell_->Slower(), 0);
        EXPECT_EQ(cell_->GetSpeedExponent(), -c.limit);
        ASSERT_TRUE(Pump([&] { return int(fake_.Calls("HistoryStreamSlow").size()) == 2 * c.limit; }));
        ASSERT_TRUE(Pump([&] { return Reports(kEvPlayState).size() >= size_t(3 * c.limit); }));
        EXPECT_EQ(Reports(kEvPlayState).back(), -c.limit);
        // A stop closes for good: the records go, the cell is idle.
        ASSERT_EQ(cell_->CloseStream(true, true), 0);
        ASSERT_TRUE(Pump([&] { return cell_->Handle() == kNoStream; }));
        EXPECT_EQ(Reports(kEvPlaybackClosed).size(), 1u);
        EXPECT_EQ(cell_->GetSpeedExponent(), 0xFFFF);
        port_.Clear();
        delivered_ = 0;
    }
}

// The found list is the message's own: swapped in, counted, reported.
TEST_F(PlaybackCellTest, FoundRecordsAreSwappedIn)
{
    Start(kDeviceRecorder);
    cell_->SetPlayAfterSearch(true);
    auto found = std::make_shared<RecordListPayload>();
    found->result = 0;
    for (int h = 8; h < 11; ++h)
        found->records.push_back(FileRecord("", {2024, 3, 14, h, 0, 0}, {2024, 3, 14, h, 30, 0}));
    cell_->OnSessionEvent(SessionEventWord(kEventRecordsFound, 3), 0, found);
    EXPECT_EQ(cell_->Records().size(), 3u);
    EXPECT_TRUE(found->records.empty());
    EXPECT_TRUE(cell_->SearchFinished());
    EXPECT_FALSE(cell_->PlayAfterSearch());
    const auto reports = port_.Posts(kMainWindow, kUmPlaybackEvent);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].wparam, SessionEventWord(kEventRecordsFound, 3));
    EXPECT_EQ(reports[0].lparam, 1 << 16);

    struct Find {
        HistoryTime t;
        int hour;  // -1 none
    };
    for (const Find& f : {Find{{2024, 3, 14, 8, 0, 0}, 8}, Find{{2024, 3, 14, 9, 29, 59}, 9},
                          Find{{2024, 3, 14, 9, 30, 0}, -1}, Find{{2024, 3, 15, 8, 10, 0}, -1}}) {
        const auto r = cell_->FindRecord(f.t, false);
        EXPECT_EQ(r ? r->head.start.hour : -1, f.hour);
    }
    EXPECT_FALSE(cell_->FindRecord(std::nullopt, true));  // no current record
    cell_->ClearRecords();
    EXPECT_TRUE(cell_->Records().empty());
    EXPECT_FALSE(cell_->SearchFinished());
}

// Two PRV files: the first's end opens the second at its own start with the
// same speed; the second's end leaves the cell idle and reports 11. A time
// between them is nothing to play.
TEST_F(PlaybackCellTest, LocalFilesMoveOnToTheNextRecord)
{
    testsupport::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    testsupport::TempDir dir("playback_cell");
    const auto frames = testsupport::ClipFrames("h264_352x288_baseline.h264");
    const std::string first = dir.file("2_20240314101500.PRV"), second = dir.file("2_20240314102000.PRV");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(first, frames));
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(second, frames));
    Start(kDeviceCamera);
    auto found = std::make_shared<RecordListPayload>();
    found->records = {FileRecord(first, {2024, 3, 14, 10, 15, 0}, {2024, 3, 14, 10, 15, 10}),
                      FileRecord(second, {2024, 3, 14, 10, 20, 0}, {2024, 3, 14, 10, 20, 10})};
    cell_->OnSessionEvent(SessionEventWord(kEventRecordsFound, 2), 0, found);

    const HistoryRecord one = cell_->Records()[0];
    ASSERT_EQ(cell_->OpenRecord(one.head.start, one.head.start, session_.get(), &one, 0, 1, kPlaybackLocalFile | 1,
                                kChannel),
              0);
    ASSERT_TRUE(Pump([&] { return cell_->IsOpen(); })) << [&] {
        std::string all;
        for (const auto& x : port_.Messages())
            all += std::to_string(x.window) + ":" + std::to_string(x.message) + ":" + std::to_string(x.wparam) + ":" +
                   std::to_string(x.lparam) + " ";
        return all;
    }();
    EXPECT_EQ(StreamKindOf(cell_->Handle()), StreamKind::kFramixPort);
    // A local player's limit is 4 whatever the device.
    for (int i = 0; i < 5; ++i)
        cell_->Faster();
    EXPECT_EQ(cell_->GetSpeedExponent(), 4);
    EXPECT_EQ(cell_->SeekTo({2024, 3, 14, 10, 17, 0}, true), kAppNothingToPlay);

    // The first file's end: the second opens at its start at x16.
    const auto second_open = [&] {
        return cell_->IsOpen() && cell_->CurrentRecord() && cell_->CurrentRecord()->path == second &&
               !cell_->Advancing();
    };
    ASSERT_TRUE(Pump(second_open));
    EXPECT_EQ(cell_->GetSpeedExponent(), 4);
    // x16 once by the fourth Faster, once by the second file's open.
    int at_16 = 0;
    for (const auto& x : port_.Posts(kCellWindow, kUmSessionEvent))
        at_16 += x.wparam == SessionEventWord(kEvPlayState, 1) && x.lparam == 16;
    EXPECT_EQ(at_16, 2);
    EXPECT_TRUE(Reports(kEvPlaybackStopped).empty());

    // The last file's end: idle, 11 reported, the busy indicator closed.
    ASSERT_TRUE(Pump([&] { return cell_->Handle() == kNoStream && !Reports(kEvPlaybackStopped).empty(); }));
    EXPECT_EQ(busy_closed_, 1);
    EXPECT_GT(view_.sink.Snapshot().pictures, 0u);
    EXPECT_EQ(cell_->Records().size(), 2u);
    EXPECT_EQ(cell_->Session(), nullptr);
}

// The grid without a registry finds no device; the focused cell is the one.
TEST_F(PlaybackCellTest, GridWithoutRegistry)
{
    Start(kDeviceRecorder);
    PlaybackGridModel grid(nullptr);
    grid.AddCell(cell_.get());
    grid.SetFocusCell(cell_.get());
    PlayAtRequest request;
    request.channel = kChannel;
    request.start = {2024, 3, 14, 9, 0, 0};
    EXPECT_EQ(grid.PlayAt(4, request), kAppInvalidDevice);  // no registry: no device
    EXPECT_EQ(grid.GetCell(0, -1), cell_.get());
    EXPECT_EQ(grid.CloseDevice(4), -1);
}
