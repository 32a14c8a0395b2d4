// The channel recorder against a scripted device library, a converter that
// echoes its input (so a file holds exactly the frames written) and a clock
// the test sets frame by frame. Passes run on the test's thread.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <media/frame_stream_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "channel_recorder.h"
#include "device_connection.h"
#include "recording_fakes.h"
#include "server_log.h"
#include "sql_worker.h"

namespace fs = std::filesystem;

namespace cantorel_test {
namespace {

using cantorel::CChannelRecorder;
using cantorel::RecordChannelRow;
using cantorel::RecordFileRow;

constexpr uint32_t kClipStartSeconds = 1700000000;  // the frame builder's first frame

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("recorder_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "rec");
        root_.Set((dir_ / "rec").string());
        worker_ = std::make_unique<cantorel::CSQLWorker>((dir_ / "Schedora.db").string(), &open_files_);
        ASSERT_TRUE(worker_->Start());
        device_.DeviceId = 5;
        device_.StrategyId = 1;
        device_.SerialNum = "CAM_1";
        device_.Address = "10.0.0.5";
        device_.UserName = "admin";
        device_.CmdPort = 6060;
        device_.MediaPort = 6061;
        worker_->QueueDeviceInsert(device_, "_CAM_1");
        barrier_.Set();
        connection_ = std::make_shared<cantorel::CDeviceConnection>(device_, true, devices_, barrier_);
        connection_->Start();
        ASSERT_TRUE(devices_.changed.WaitFor([&] { return connection_->LoginHandle() != -1; }));

        env_.devices = &devices_;
        env_.converter = &converter_;
        env_.clock = &clock_;
        env_.worker = worker_.get();
        env_.roots = &root_;
        env_.open_files = &open_files_;
        env_.start_barrier = &barrier_;
        env_.tuning.own_thread = false;
        // The echo converter writes no MP4: its journaled files count as playable.
        env_.journal = [](int, RecordFileRow&, bool) {
            cantorel::RecoveryResult r;
            r.outcome = cantorel::RecoveryResult::Outcome::Finished;
            return r;
        };
    }
    void TearDown() override
    {
        recorder_.reset();
        connection_->MarkDeleted();
        connection_.reset();
        worker_->Stop();
        cantorel::SetLogSink({});
        fs::remove_all(dir_);
    }

    static RecordChannelRow Channel(int channel, int duration, const std::string& day = std::string(24, 'A'))
    {
        RecordChannelRow r;
        r.Enable = 1;
        r.Channel = channel;
        r.Duration = duration;
        r.RecordFormat = 1;
        r.UniqueId = 1;
        r.DeviceId = 5;
        r.StrategyId = 1;
        r.TimeSegment.fill(day);
        return r;
    }

    CChannelRecorder& Record(const RecordChannelRow& row)
    {
        recorder_ = std::make_unique<CChannelRecorder>(row, connection_, true, env_);
        recorder_->Start();
        recorder_->RunPass();  // connects the stream
        EXPECT_EQ(devices_.OpenStreams(), 1u);
        return *recorder_;
    }

    // Frames [from, to) of the clip, the clock following their time from base.
    void Feed(const ClipFrames& clip, size_t from, size_t to, int64_t base, int32_t channel = 0)
    {
        for (size_t i = from; i < to && i < clip.frames.size(); ++i) {
            MediaFrameHeader h{};
            ASSERT_EQ(media_frame_header_decode(clip.frames[i].data(), clip.frames[i].size(), &h), 0);
            clock_.Set(base + int64_t(h.seconds) - kClipStartSeconds);
            devices_.Push(channel, clip.frames[i]);
        }
    }

    // Ends the recorder; its files are closed and their rows written.
    void Finish()
    {
        recorder_.reset();
        worker_->Flush(-1);
    }

    std::vector<RecordFileRow> Rows()
    {
        worker_->Flush(-1);
        std::vector<RecordFileRow> rows;
        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
        if (!db.tableExists("_CAM_1"))
            return rows;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.getHandle(),
                               "SELECT id, devId, channel, startTime, endTime, type, format, duration, size, path, "
                               "strategy FROM \"_CAM_1\" ORDER BY id",
                               -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db.getHandle());
            return rows;
        }
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back(cantorel::ReadRecordFileRow(cantorel::SqlRow(st), "_CAM_1"));
        sqlite3_finalize(st);
        return rows;
    }

    // The frames of a recorded file (the echo converter's output).
    static std::vector<MediaFrameHeader> FramesIn(const std::string& path)
    {
        const std::vector<uint8_t> data = DRSA_Media::ReadWholeFile(path);
        DRSA_Media::FrameStreamReader reader(data);
        std::vector<MediaFrameHeader> out;
        DRSA_Media::FrameStreamItem item;
        while (reader.Next(item))
            if (item.kind == DRSA_Media::FrameStreamItem::Frame)
                out.push_back(item.header);
        EXPECT_EQ(reader.SkippedBytes(), 0u) << path;
        EXPECT_FALSE(reader.Truncated()) << path;
        return out;
    }

    std::string Expected(const std::string& date, int channel, int type, int64_t start) const
    {
        return (dir_ / "rec" / "Schedora" / date / "CAM_1" / std::to_string(channel) /
                (std::to_string(type) + "_" + std::to_string(start) + ".mp4"))
            .string();
    }

    static const ClipFrames& H264Clip()
    {
        // 6 s: 150 video frames (a key frame each second) and 150 audio blocks.
        static const ClipFrames clip =
            LoadClipFrames("h264_352x288_baseline.h264", "h264", "tone.alaw", 3, MEDIA_CODEC_H264);
        return clip;
    }

    fs::path dir_;
    FixedRoot root_{""};
    cantorel::OpenFileSet open_files_;
    std::unique_ptr<cantorel::CSQLWorker> worker_;
    FakeDevices devices_;
    EchoConverter converter_;
    FakeClock clock_;
    platform::Event barrier_{true};
    cantorel::ServerDeviceRow device_;
    std::shared_ptr<cantorel::CDeviceConnection> connection_;
    cantorel::RecorderEnvironment env_;
    std::unique_ptr<CChannelRecorder> recorder_;
};

TEST(WeekSchedule, LettersGiveTheMaskOfTheirHour)
{
    struct Case {
        const char* name;
        char32_t letter;
        int32_t mask;
    };
    const Case cases[] = {{"A", U'A', 1}, {"B", U'B', 2}, {"C", U'C', 4},     {"D", U'D', 8},
                          {"a", U'a', 15}, {"0", U'0', 0}, {"x", U'x', 0}, {"space", U' ', 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cantorel::RecordTypeMaskOf(c.letter), c.mask);
    }
    std::array<std::string, 7> week;
    week.fill(std::string(24, '0'));
    week[1][14] = 'C';  // Monday, 14:00 to 14:59
    // A letter beyond U+FFFF takes two positions, one below it one: hours
    // after them move on accordingly.
    week[3] = "\xC3\xA4" "A" "\xF0\x9F\x8E\xA5" "B" + std::string(20, '0');
    week[6] = "AB";  // short: the rest of the day records nothing
    const cantorel::WeekMasks masks = cantorel::CompileWeekSchedule(week);
    EXPECT_EQ(masks.At(1, 14), 4);
    EXPECT_EQ(masks.At(1, 13), 0);
    EXPECT_EQ(masks.At(0, 14), 0);
    EXPECT_EQ(masks.At(3, 0), 0);
    EXPECT_EQ(masks.At(3, 1), 1);
    EXPECT_EQ(masks.At(3, 4), 2);
    EXPECT_EQ(masks.At(6, 1), 2);
    EXPECT_EQ(masks.At(6, 2), 0);
    EXPECT_EQ(masks.At(7, 0), 0);
    EXPECT_EQ(masks.At(1, 24), 0);

    tm monday{};
    monday.tm_year = 2024 - 1900;
    monday.tm_mon = 2;
    monday.tm_mday = 4;
    EXPECT_EQ(cantorel::RecordFilePath("/srv/rec", monday, "AB_12", 3, 15, 1709510400, 1),
              "/srv/rec/Schedora/2024_03_04/AB_12/3/15_1709510400.mp4");
    EXPECT_EQ(cantorel::RecordFilePath("/srv/rec", monday, "AB_12", 0, 1, 7, 2), "/srv/rec/Schedora/2024_03_04/AB_12/0/1_7.");
}

TEST_F(RecorderTest, ScheduleLettersChooseTheFileType)
{
    struct Case {
        const char* name;
        char letter;
        int32_t type;  // 0: no file
    };
    const Case cases[] = {{"A", 'A', 1}, {"B", 'B', 2}, {"C", 'C', 4}, {"D", 'D', 8},
                          {"a", 'a', 15}, {"0", '0', 0}, {"x", 'x', 0}, {"space", ' ', 0}};
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Rows().size();
        Record(Channel(channel, 600, std::string(24, c.letter)));
        Feed(H264Clip(), 0, 60, base, channel);
        Finish();
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), before + (c.type ? 1 : 0));
        if (c.type) {
            EXPECT_EQ(rows.back().RecordType, c.type);
        }
        ++channel;
    }
}

TEST_F(RecorderTest, FilesRollOverAtKeyFramesAndHoldEveryFrame)
{
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);  // a Saturday
    const ClipFrames& clip = H264Clip();
    CChannelRecorder& r = Record(Channel(0, 2));
    Feed(clip, 0, clip.frames.size(), base);
    const CChannelRecorder::Stats stats = r.GetStats();
    Finish();

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    size_t frames = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const RecordFileRow& row = rows[i];
        EXPECT_EQ(row.StartTime, base + 2 * int64_t(i));
        EXPECT_EQ(row.EndTime, row.StartTime + 2);
        EXPECT_EQ(row.Duration, 2u);
        EXPECT_EQ(row.RecordType, 1);
        EXPECT_EQ(row.Channel, 0);
        EXPECT_EQ(row.DeviceId, 5u);
        EXPECT_EQ(row.StrategyId, 1u);
        EXPECT_EQ(row.FilePath, Expected("2024_03_09", 0, 1, row.StartTime));
        EXPECT_EQ(row.FileSize, fs::file_size(row.FilePath));
        const auto in_file = FramesIn(row.FilePath);
        ASSERT_FALSE(in_file.empty());
        EXPECT_EQ(in_file.front().frame_type, MEDIA_FRAME_TYPE_KEY);  // every file starts with a key frame
        frames += in_file.size();
    }
    // Nothing falls between the files.
    EXPECT_EQ(frames, clip.frames.size());
    EXPECT_EQ(stats.frames_in, clip.frames.size());
    EXPECT_EQ(stats.frames_written, clip.frames.size());
    EXPECT_EQ(stats.files_opened, 3u);
    EXPECT_TRUE(open_files_.Contains(rows[0].FilePath) == false);
}

TEST_F(RecorderTest, AFileEndsWithItsDayAlsoWithoutAFrameInTheLastSecond)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 23, 59, 57);
    const int64_t midnight = Utc(2024, 3, 10, 0, 0, 0);
    Record(Channel(0, 600));
    Feed(clip, 0, 100, base);  // up to 23:59:58.96; nothing in 23:59:59
    // The first frame after midnight is no key frame: the file ends, the
    // next one waits for a key frame.
    Feed(clip, 160, clip.frames.size(), base);
    Finish();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].StartTime, base);
    EXPECT_EQ(rows[0].EndTime, midnight - 1);
    EXPECT_EQ(rows[1].StartTime, midnight + 1);
    EXPECT_EQ(rows[1].FilePath, Expected("2024_03_10", 0, 1, midnight + 1));

    // No frames at all after 23:59:58: the recorder's pass ends the file in
    // the new day, and its row stays within its day.
    Record(Channel(1, 600));
    Feed(clip, 0, 100, base, 1);
    clock_.Set(midnight + 1);
    recorder_->RunPass();
    worker_->Flush(-1);
    rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].EndTime, midnight - 1);
    EXPECT_EQ(rows[2].Duration, 2u);
    EXPECT_TRUE(fs::exists(rows[2].FilePath));
}

// The wall clock steps while a file is open (a time service's correction):
// back ten minutes, or forward an hour. The file still ends by its length
// of media, the stream is not taken for stalled, and each row holds its
// media's length with its end at its start plus that length.
TEST_F(RecorderTest, AWallClockStepChangesNeitherAFilesLengthNorItsEnd)
{
    // 12 s: a key frame each second.
    static const ClipFrames clip =
        LoadClipFrames("h264_352x288_baseline.h264", "h264", "tone.alaw", 6, MEDIA_CODEC_H264);
    const int64_t base = Utc(2024, 3, 9, 12, 0, 0);
    int32_t channel = 0;
    for (const int64_t step : {int64_t(-600), int64_t(3600)}) {
        SCOPED_TRACE(step);
        Record(Channel(channel, 8));
        const size_t connects = devices_.ConnectCount();
        Feed(clip, 0, 200, base, channel);  // 4 s of pictures and sound
        clock_.StepWall(step);
        recorder_->RunPass();
        Feed(clip, 200, 600, base, channel);
        recorder_->RunPass();
        EXPECT_EQ(devices_.ConnectCount(), connects) << "no stall was seen";
        Finish();
        clock_.StepWall(-step);
        ++channel;
    }
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    const struct {
        int64_t start;
        uint32_t duration;
    } expected[] = {{base, 8}, {base + 8 - 600, 4}, {base, 8}, {base + 8 + 3600, 4}};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].StartTime, expected[i].start);
        EXPECT_EQ(rows[i].Duration, expected[i].duration);
        EXPECT_EQ(rows[i].EndTime, rows[i].StartTime + int64_t(rows[i].Duration));
    }
}

TEST_F(RecorderTest, AQuietStreamEndsItsFileAndIsConnectedAgain)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    env_.tuning.stall_seconds = 1000;
    env_.tuning.key_frame_grace_seconds = 5;
    Record(Channel(0, 3));
    Feed(clip, 0, 50, base);  // 1 s
    clock_.Set(base + 3 + 4);
    recorder_->RunPass();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].EndTime, 0) << "still open within Duration and grace";
    clock_.Set(base + 3 + 5);
    recorder_->RunPass();
    rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].EndTime, base + 1);
    EXPECT_EQ(rows[0].Duration, 1u);  // what the file holds

    // A stream silent for stall_seconds is connected again.
    recorder_.reset();
    env_.tuning.stall_seconds = 10;
    Record(Channel(1, 600));
    Feed(clip, 0, 50, base + 100, 1);
    const size_t connects = devices_.ConnectCount();
    clock_.Advance(9);
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects);
    clock_.Advance(1);
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects + 1);
    EXPECT_EQ(devices_.OpenStreams(), 1u);
    worker_->Flush(-1);
    EXPECT_EQ(Rows().size(), 2u);
    Feed(clip, 50, 100, base + 110, 1);  // the new stream records again
    Finish();
    EXPECT_EQ(Rows().size(), 3u);

    // A file that got one picture before the silence holds no seconds.
    Record(Channel(2, 3));
    Feed(clip, 0, 1, base + 50, 2);
    clock_.Set(base + 50 + 3 + 5);
    recorder_->RunPass();
    rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].StartTime, base + 50);
    EXPECT_EQ(rows[3].EndTime, base + 50);
    EXPECT_EQ(rows[3].Duration, 0u);
    ASSERT_EQ(FramesIn(rows[3].FilePath).size(), 1u);
}

// An ONVIF stream tells when its RTSP PLAY was answered: the wait for its
// frames counts from then, however long DESCRIBE and SETUP took; one that
// never begins to play is connected again after open_seconds.
TEST_F(RecorderTest, AnOnvifStreamsWaitForFramesCountsFromItsPlayAnswer)
{
    connection_->MarkDeleted();
    connection_->Join();
    device_.ProtocolType = 2;
    device_.HttpPort = 8080;
    connection_ = std::make_shared<cantorel::CDeviceConnection>(device_, true, devices_, barrier_);
    connection_->Start();
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return connection_->LoginHandle() != -1; }));
    LogLines log;
    env_.tuning.stall_seconds = 10;
    env_.tuning.open_seconds = 60;
    clock_.Set(Utc(2024, 3, 9, 10, 0, 0));
    Record(Channel(0, 600));
    const size_t connects = devices_.ConnectCount();
    clock_.Advance(30);  // a camera slow to answer DESCRIBE
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects) << "no frames are due before PLAY was answered";
    devices_.Raise(cantorel::kDeviceEventNotice, 0, cantorel::kNoticeStreamPlaying);  // the sub stream's
    devices_.Raise(cantorel::kDeviceEventNotice, cantorel::kMainStreamIndex, cantorel::kNoticeStreamPlaying);
    clock_.Advance(9);
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects);
    clock_.Advance(1);
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects + 1) << "10 s after the PLAY answer without a frame";
    EXPECT_EQ(log.Count({"channel 0 of device 5", "no frames for 10s"}), 1u);
    // The next stream never begins to play.
    clock_.Advance(59);
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects + 1);
    clock_.Advance(1);
    recorder_->RunPass();
    EXPECT_EQ(devices_.ConnectCount(), connects + 2);
    EXPECT_EQ(log.Count({"the stream did not begin to play in 60s"}), 1u);
}

TEST_F(RecorderTest, OfflineEndsTheFileAndTheNextKeyFrameStartsANewOne)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    Record(Channel(0, 600));
    Feed(clip, 0, 60, base);
    devices_.Raise(cantorel::kDeviceEventOffline);
    recorder_->RunPass();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].EndTime, 0);
    EXPECT_EQ(FramesIn(rows[0].FilePath).size(), 60u);
    Feed(clip, 60, 100, base);  // no key frame among them
    devices_.Raise(cantorel::kDeviceEventOnline);
    Feed(clip, 100, 150, base);
    Finish();
    rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].StartTime, base + 2);
    EXPECT_EQ(FramesIn(rows[1].FilePath).front().frame_type, MEDIA_FRAME_TYPE_KEY);
}

TEST_F(RecorderTest, TheHourThatDoesNotRecordEndsTheFile)
{
    const ClipFrames& clip = H264Clip();
    std::string day(24, '0');
    day[10] = 'B';
    Record(Channel(0, 600, day));
    const int64_t base = Utc(2024, 3, 9, 10, 59, 58);
    Feed(clip, 0, clip.frames.size(), base);
    Finish();
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].RecordType, 2);
    EXPECT_EQ(rows[0].Duration, 2u);
    EXPECT_EQ(FramesIn(rows[0].FilePath).size(), 100u);
}

TEST_F(RecorderTest, ShortWritesAreCompletedAndFailedOnesReported)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    std::vector<std::string> log;
    std::mutex log_mutex;
    cantorel::SetLogSink([&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log.push_back(line);
    });

    // Every write takes at most 7 bytes: the file is whole all the same.
    env_.write = [](int fd, const void* data, size_t length) { return ::write(fd, data, std::min<size_t>(length, 7)); };
    Record(Channel(0, 600));
    Feed(clip, 0, 50, base);
    Finish();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FramesIn(rows[0].FilePath).size(), 50u);

    // The 5th write fails (disk full): that file goes with its row, the
    // failure is in the log, and the next key frame records again. Frames
    // are handed over one by one here, so that the write is one mid-file.
    env_.tuning.input_batch_ms = 0;
    std::atomic<int> writes{0};
    env_.write = [&](int fd, const void* data, size_t length) -> ssize_t {
        if (++writes == 5) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, length);
    };
    Record(Channel(1, 600));
    Feed(clip, 0, 100, base + 10, 1);
    Finish();
    rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].Channel, 1);
    EXPECT_EQ(rows[1].StartTime, base + 11);
    EXPECT_EQ(FramesIn(rows[1].FilePath).size(), 50u);
    EXPECT_FALSE(fs::exists(Expected("2024_03_09", 1, 1, base + 10)));
    std::lock_guard lock(log_mutex);
    bool reported = false;
    for (const std::string& line : log)
        reported = reported || (line.find("write failed") != std::string::npos &&
                                line.find(Expected("2024_03_09", 1, 1, base + 10)) != std::string::npos);
    EXPECT_TRUE(reported);
}

// After a failed write a journaled file keeps what reached the disk: its
// journal finishes it and its row is completed; while that fails (no room
// even for the index) the row stays open and the file is tried again every
// 5 s, and a stop leaves it to start-up recovery. Only a file the journal
// says holds nothing playable goes with its row. The next key frame
// records again.
TEST_F(RecorderTest, AFailedWriteFinishesTheFileFromItsJournal)
{
    using Outcome = cantorel::RecoveryResult::Outcome;
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    converter_.takes_journaled = true;
    env_.tuning.input_batch_ms = 0;
    env_.tuning.stall_seconds = 1000;
    struct Case {
        const char* name;
        int failures;  // finishing attempts that fail first; -1 all
        Outcome then;
        int attempts;  // in all, with three later passes 5 s apart and the stop
        bool row_finished, file_kept;
        const char* said;
    };
    const Case cases[] = {
        {"finished at once", 0, Outcome::Finished, 1, true, true, "finished from its journal"},
        {"finished at the third try", 2, Outcome::Finished, 3, true, true, "cannot be finished yet"},
        {"never finished", -1, Outcome::Finished, 5, false, true, "left for the next start's recovery"},
        {"nothing playable", 0, Outcome::NothingPlayable, 1, false, false, "removed: nothing in it can be played"},
    };
    int channel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        int attempts = 0;
        env_.journal = [&](int, RecordFileRow& row, bool finish) {
            cantorel::RecoveryResult r;
            r.outcome = Outcome::Finished;
            if (!finish)
                return r;
            if (c.failures < 0 || attempts++ < c.failures) {
                attempts += c.failures < 0;
                r.outcome = Outcome::Failed;
                r.why = "moov: No space left on device";
                return r;
            }
            r.outcome = c.then;
            row.EndTime = row.StartTime + 1;
            row.Duration = 1;
            row.FileSize = 1234;
            return r;
        };
        int writes = 0, failing = -1;  // the first file's writes fail from the 5th on
        env_.write = [&](int fd, const void* data, size_t length) -> ssize_t {
            if (failing == -1)
                failing = fd;
            if (fd == failing && ++writes >= 5) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, length);
        };
        Record(Channel(channel, 600));
        Feed(clip, 0, 100, base, channel);  // two key frames after the failure
        recorder_->RunPass();
        for (int pass = 0; pass < 3; ++pass) {
            clock_.Advance(5);
            recorder_->RunPass();
        }
        Finish();
        EXPECT_EQ(attempts, c.attempts);
        const std::string path = Expected("2024_03_09", channel, 1, base);
        std::vector<RecordFileRow> rows, others;
        for (const RecordFileRow& r : Rows())
            if (r.Channel == channel)
                (r.FilePath == path ? rows : others).push_back(r);
        EXPECT_EQ(fs::exists(path), c.file_kept);
        if (c.file_kept) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].EndTime, c.row_finished ? base + 1 : 0);
            EXPECT_EQ(rows[0].FileSize, c.row_finished ? 1234u : 0u);
        } else {
            EXPECT_TRUE(rows.empty());
        }
        // The next key frame recorded again.
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(others[0].StartTime, base + 1);
        EXPECT_GT(others[0].EndTime, 0);
        EXPECT_EQ(log.Count({path, c.said}), 1u);
        ++channel;
    }
}

// Frames go into the conversion in batches; none is held back for long: a
// key frame hands over those before it, a pass those of a quiet stream, the
// end of a file the last ones.
TEST_F(RecorderTest, HeldFramesReachTheFileAtAKeyFrameAPassAndTheEnd)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    env_.tuning.input_batch_ms = 60000;  // no batch ends by its age here
    Record(Channel(0, 600));
    const std::string path = Expected("2024_03_09", 0, 1, base);
    Feed(clip, 0, 10, base);
    EXPECT_EQ(fs::file_size(path), 0u);
    recorder_->RunPass();
    EXPECT_EQ(FramesIn(path).size(), 10u);
    Feed(clip, 10, 60, base);  // the key frame of the next second is the 51st
    EXPECT_EQ(FramesIn(path).size(), 50u);
    Finish();
    EXPECT_EQ(FramesIn(path).size(), 60u);
    ASSERT_EQ(Rows().size(), 1u);
}

TEST_F(RecorderTest, FilesAreJournaledAndSyncedEverySyncSeconds)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    LogLines log;
    std::vector<ino_t> synced;  // the inode of each synced descriptor
    int sync_result = 0;
    env_.sync = [&](int fd) {
        struct stat st {};
        fstat(fd, &st);
        synced.push_back(st.st_ino);
        if (sync_result)
            errno = EIO;
        return sync_result;
    };
    env_.tuning.sync_seconds = 2;
    env_.tuning.stall_seconds = 1000;
    converter_.takes_journaled = true;

    struct Step {
        int64_t at;  // seconds after the first frame
        size_t syncs;
    };
    const Step steps[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {7, 3}};
    Record(Channel(0, 600));
    Feed(clip, 0, 25, base);
    EXPECT_EQ(converter_.last_format, cantorel::kConverterFormatMp4Journaled);
    const std::string path = Expected("2024_03_09", 0, 1, base);
    struct stat file {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        clock_.Set(base + s.at);
        recorder_->RunPass();
        EXPECT_EQ(synced.size(), s.syncs);
    }
    for (ino_t i : synced)
        EXPECT_EQ(i, file.st_ino);

    // A failing sync is said once per file.
    sync_result = -1;
    clock_.Advance(2);
    recorder_->RunPass();
    clock_.Advance(2);
    recorder_->RunPass();
    EXPECT_EQ(synced.size(), 5u);
    EXPECT_EQ(log.Count({"cannot be synced to disk"}), 1u);
    Finish();

    // Not durable: plain MP4 and no syncs in between.
    synced.clear();
    env_.tuning.durable = false;
    Record(Channel(1, 600));
    Feed(clip, 0, 25, base, 1);
    EXPECT_EQ(converter_.last_format, cantorel::kConverterFormatMp4);
    clock_.Advance(10);
    recorder_->RunPass();
    EXPECT_TRUE(synced.empty());
    Finish();

    // A library without the journaled format: plain MP4, said once.
    env_.tuning.durable = true;
    converter_.takes_journaled = false;
    converter_.last_format = -1;
    Record(Channel(2, 1));
    Feed(clip, 0, 100, base, 2);
    Finish();
    EXPECT_EQ(converter_.last_format, cantorel::kConverterFormatMp4);
    EXPECT_EQ(Rows().size(), 4u);
    EXPECT_EQ(log.Count({"has no journaled MP4"}), 1u);
}

TEST_F(RecorderTest, DiscardOrARefusedConversionLeavesNoFileBehind)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    Record(Channel(0, 600));
    Feed(clip, 0, 60, base);
    recorder_->Stop(true);  // the channel was deleted with its recordings
    Finish();
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(fs::exists(Expected("2024_03_09", 0, 1, base)));

    converter_.create_result = 3;
    Record(Channel(1, 600));
    Feed(clip, 0, 50, base, 1);
    worker_->Flush(-1);
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(fs::exists(Expected("2024_03_09", 1, 1, base)));
    converter_.create_result = 0;
    Feed(clip, 50, 100, base, 1);  // the next key frame tries again
    Finish();
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].StartTime, base + 1);
}

TEST_F(RecorderTest, EnableAndPermissionTakeEffectAtOnce)
{
    const ClipFrames& clip = H264Clip();
    const int64_t base = Utc(2024, 3, 9, 10, 0, 0);
    CChannelRecorder& r = Record(Channel(0, 600));
    Feed(clip, 0, 30, base);
    RecordChannelRow off = Channel(0, 600);
    off.Enable = 0;
    r.ApplySettings(off);
    r.RunPass();
    EXPECT_EQ(devices_.OpenStreams(), 0u);
    ASSERT_EQ(Rows().size(), 1u);
    r.ApplySettings(Channel(0, 600));
    r.RunPass();
    EXPECT_EQ(devices_.OpenStreams(), 1u);

    r.SetRecordingAllowed(false);
    r.RunPass();
    EXPECT_EQ(devices_.OpenStreams(), 0u);
    r.SetRecordingAllowed(true);
    r.RunPass();
    EXPECT_EQ(devices_.OpenStreams(), 1u);
    Feed(clip, 50, 100, base);
    Finish();
    EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(RecorderTest, TheSizeLimitEndsFilesAndTheNextKeyFrameGoesOn)
{
    const ClipFrames& clip = H264Clip();
    env_.tuning.max_file_bytes = 20000;
    Record(Channel(0, 600));
    Feed(clip, 0, clip.frames.size(), Utc(2024, 3, 9, 10, 0, 0));
    Finish();
    size_t largest = 0;
    for (const auto& f : clip.frames)
        largest = std::max(largest, f.size());
    const auto rows = Rows();
    ASSERT_GE(rows.size(), 2u);
    size_t frames = 0;
    for (const auto& row : rows) {
        const auto in_file = FramesIn(row.FilePath);
        frames += in_file.size();
        // Ended at the first frame that found the limit reached.
        EXPECT_LT(row.FileSize, 20000u + largest);
        EXPECT_EQ(in_file.front().frame_type, MEDIA_FRAME_TYPE_KEY);
    }
    EXPECT_LE(frames, clip.frames.size());
}

// A recorder busy closing a file (here: a conversion whose end takes long)
// outlasts the wait of its device's logout. The device library frees the
// login's streams and gives the next stream the freed handle; the late
// recorder leaves that stream, and the connection's count of streams, alone.
TEST_F(RecorderTest, ALateRecorderLeavesTheStreamThatTookItsHandleAfterALogoutAlone)
{
    devices_.library_handles = true;
    cantorel::ConnectionTuning quick;
    quick.drain_wait = std::chrono::milliseconds(100);
    auto connection = std::make_shared<cantorel::CDeviceConnection>(device_, true, devices_, barrier_, quick);
    connection->Start();
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return connection->LoginHandle() != -1; }));
    const int first_login = connection->LoginHandle();
    auto stream_of = [&](const void* recorder) {
        std::lock_guard lock(devices_.mutex_);
        for (const auto& [media, st] : devices_.streams)
            if (st.user == recorder && st.flowing)
                return media;
        return -1;
    };

    std::mutex gate_mutex;
    std::condition_variable gate;
    bool hold = false, holding = false;
    converter_.before_destroy = [&] {
        std::unique_lock lock(gate_mutex);
        holding = hold;
        gate.notify_all();
        gate.wait(lock, [&] { return !hold; });
    };
    env_.tuning.own_thread = true;
    env_.tuning.pass_ms = 20;
    cantorel::RecorderEnvironment patient = env_;
    patient.tuning.stall_seconds = 100000;  // the second recorder's stream never counts as quiet
    CChannelRecorder late(Channel(0, 600), connection, true, env_);
    CChannelRecorder second(Channel(1, 600), connection, true, patient);
    // The clock at the clip's time before the stream connects: a pass of the
    // recorder's own thread between a jump of the clock and the first frame
    // would find the new stream silent since the jump's start.
    clock_.Set(Utc(2024, 3, 9, 10, 0, 0));
    late.Start();
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return stream_of(&late) != -1; }));
    const int handle = stream_of(&late);
    Feed(H264Clip(), 0, 30, Utc(2024, 3, 9, 10, 0, 0));
    ASSERT_EQ(late.GetStats().files_opened, 1u);
    {
        std::lock_guard lock(gate_mutex);
        hold = true;
    }
    // Offline ends the file; the recorder's thread then sits in its close.
    devices_.Raise(cantorel::kDeviceEventOffline);
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }
    // New login values: the connection drains, gives up waiting, logs out and in.
    cantorel::ServerDeviceRow changed = device_;
    changed.Password = "new";
    connection->Update(changed);
    ASSERT_TRUE(devices_.changed.WaitFor([&] {
        const int now = connection->LoginHandle();
        return now != -1 && now != first_login;
    }));
    EXPECT_EQ(connection->StreamsHeld(), 0u);
    second.Start();
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return stream_of(&second) != -1; }));
    ASSERT_EQ(stream_of(&second), handle) << "the freed handle went to the second channel";
    const size_t disconnects = devices_.Count(devices_.disconnects);

    // Later still, and long after its last frame, the late recorder goes on.
    clock_.Advance(env_.tuning.stall_seconds + 1);
    {
        std::lock_guard lock(gate_mutex);
        hold = false;
    }
    gate.notify_all();
    EXPECT_TRUE(devices_.changed.WaitFor([&] { return stream_of(&late) != -1; })) << "it connects a stream of its own";
    EXPECT_EQ(stream_of(&second), handle) << "the second channel's stream, callback and flow are untouched";
    {
        std::lock_guard lock(devices_.mutex_);
        for (size_t i = disconnects; i < devices_.disconnects.size(); ++i)
            EXPECT_NE(devices_.disconnects[i], handle);
    }
    EXPECT_EQ(connection->StreamsHeld(), 2u);
    late.Stop(false);
    second.Stop(false);
    late.Join();
    second.Join();
    EXPECT_EQ(connection->StreamsHeld(), 0u);
    converter_.before_destroy = nullptr;
    connection->MarkDeleted();
    connection->Join();
}

}  // namespace
}  // namespace cantorel_test
