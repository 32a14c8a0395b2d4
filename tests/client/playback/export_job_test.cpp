// The export of a time range over local files: raw (PRV) files split by
// Sifton and MP4 files read back by Cinevok, into one MP4 that ffprobe and
// ffmpeg read; cancel, an output that cannot be made, a raw file cut inside
// its last frame; and the dialog's range, path and free-space decisions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cinevok.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <future>
#include <mutex>
#include <muxwell.h>
#include <sifton.h>
#include <vector>

#include "export_job.h"
#include "export_range.h"
#include "export_test_support.h"
#include "frame_builder.h"
#include "test_clips.h"
#include "test_support.h"
#include "text_ids.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

// A zone other than UTC: every local time below is read in it.
constexpr const char* kZone = "<+03>-3";

// What value holds depends on code: the percentage for kExportPercent, the errno for
// kExportOutputFailed, the search's result for kExportNothing.
struct Posted {
    int code;
    int64_t value;
};

// What the job posted, and a wait for its last report.
class PostLog {
public:
    // The returned callback keeps a pointer to this log, so the log has to outlive every job that
    // posts into it. Each call stores its report under the mutex.
    std::function<void(int, int64_t)> Sink()
    {
        return [this](int code, int64_t value) {
            std::lock_guard<std::mutex> lock(mutex_);
            posts_.push_back({code, value});
            cv_.notify_all();
        };
    }
    // Progress reports are left out because their number varies from run to run. What remains can
    // be compared with an exact list, which also catches a second, unexpected end report.
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> codes;
        for (const Posted& p : posts_)
            if (p.code != kExportPercent)
                codes.push_back(p.code);
        return codes;
    }
    // Gives the value of the first report with this code. INT64_MIN stands for "never posted", so
    // a missing report can't pass for an expected 0.
    int64_t ValueOf(int code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Posted& p : posts_)
            if (p.code == code)
                return p.value;
        return INT64_MIN;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Posted> posts_;
};

using export_test::FileRecord;
using export_test::Local;
using export_test::ProbeFacts;
using export_test::ProbeMp4;

std::vector<framebuilder::Frame> Frames(int64_t start_seconds) { return export_test::ClipFrom(start_seconds); }

// Everything that is not audio counts, key frames and the others alike, which makes the result
// comparable with ffprobe's count of the video stream.
int VideoFrames(const std::vector<framebuilder::Frame>& frames)
{
    int n = 0;
    for (const auto& f : frames)
        n += f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO;
    return n;
}

// An MP4 file of frames, made by Muxwell's push conversion.
void WriteMp4(const std::string& path, const std::vector<framebuilder::Frame>& frames)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Converter_Initialize();
    int handle = -1;
    ASSERT_EQ(Converter_CreateStream(
                  &handle, CONVERTER_FORMAT_MP4,
                  [](int, double, const void* data, uint64_t length, uint64_t, void* user) {
                      // The lambda captures nothing, so that it converts to a plain function
                      // pointer; the file reaches it as the user value instead. Calls without data
                      // are passed over, and pieces are appended in the order they come.
                      if (data)
                          std::fwrite(data, 1, size_t(length), static_cast<FILE*>(user));
                      return 0;
                  },
                  f),
              0);
    const std::vector<uint8_t> bytes = framebuilder::Serialize(frames);
    // The stream goes in as 64 KiB pieces cut without regard to frame borders. For example, 150000
    // bytes go in as 65536, 65536 and 18928.
    for (size_t at = 0; at < bytes.size(); at += 65536)
        ASSERT_EQ(Converter_Input(handle, bytes.data() + at, int(std::min<size_t>(65536, bytes.size() - at))), 0);
    // The converter holds f as its user value until it is destroyed, so the file may be closed
    // only after this call.
    ASSERT_EQ(Converter_Destroy(handle), 0);
    std::fclose(f);
}

// Runs an ExportJob over local files. Setup builds a job description whose search returns a fixed
// list and whose reports go to log_; RunToEnd starts the job and waits for it. A test may change
// the setup between the two calls.
class ExportLocalTest : public ::testing::Test {
protected:
    ExportSetup Setup(HistoryRecordList records, DateTime start, DateTime end)
    {
        ExportSetup s;
        s.local = true;
        s.start = start;
        s.end = end;
        s.output_path = dir_.file("out.mp4");
        // The list is captured by value, so the search still works after the setup has been moved
        // into the job and the caller's list is gone. Returning 0 means the search succeeded.
        s.search = [records](HistoryRecordList& out) {
            out = records;
            return 0;
        };
        s.post = log_.Sink();
        // Ends of segments in these tests never depend on the idle rule.
        s.idle_timeout = std::chrono::hours(1);
        return s;
    }
    // Runs the job to its end, bounded so a hang fails instead of waiting.
    void RunToEnd(ExportSetup setup)
    {
        // A fatal failure here leaves only RunToEnd, not the test that called it. A test that runs
        // several exports in a loop has to look at HasFatalFailure itself.
        ASSERT_TRUE(job_.Start(std::move(setup)));
        auto done = std::async(std::launch::async, [this] { job_.Wait(); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Wait is still blocked on the other thread at this point. Without the cancel, the
            // future's destructor would block on it too, and the hang would never be reported.
            job_.Cancel();
            done.wait();
            FAIL() << "the export did not end by itself";
        }
    }

    // Declared first, so the zone is in place before the other members are built and until they
    // are destroyed.
    testsupport::ZoneScope zone_{kZone};
    testsupport::TempDir dir_{"export_job_test"};
    SiftonScope sifton_;
    PostLog log_;
    // Declared last and so destroyed first, while the log and the folder it uses still exist.
    ExportJob job_;
};

TEST_F(ExportLocalTest, RawAndMp4FilesGiveOneMp4InListOrder)
{
    ASSERT_EQ(Cinevok_Create() >= 0, true);
    const auto raw = Frames(Local(10, 0, 0));
    const auto mp4 = Frames(Local(10, 5, 0));
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("a.prv"), raw));
    WriteMp4(dir_.file("b.MP4"), mp4);
    // Checks the input before the export, so that frames missing later can be put down to the
    // export and not to WriteMp4, whose own fatal failures do not stop this test.
    ASSERT_EQ(ProbeMp4(dir_.file("b.MP4")).video_frames, VideoFrames(mp4));
    // One second past the last frame's second, so that the records cover all frames of that
    // second.
    const int64_t raw_end = raw.back().header.seconds + 1, mp4_end = mp4.back().header.seconds + 1;
    // The third record lies inside the range, but its file is never made and its name has no
    // extension. The export must still finish with exactly the frames of the other two.
    RunToEnd(Setup({FileRecord(dir_.file("a.prv"), Local(10, 0, 0), raw_end),
                    FileRecord(dir_.file("b.MP4"), Local(10, 5, 0), mp4_end),
                    FileRecord(dir_.file("no_extension"), Local(10, 1, 0), Local(10, 2, 0))},
                   {2026, 12, 15, 9, 55, 0}, {2026, 12, 15, 10, 10, 0}));
    EXPECT_EQ(log_.Codes(), std::vector<int>{kExportFinished});
    const ProbeFacts facts = ProbeMp4(dir_.file("out.mp4"));
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.video_frames, VideoFrames(raw) + VideoFrames(mp4));
    EXPECT_EQ(facts.first_key, "1");
    EXPECT_EQ(facts.decode_errors, "");
    const std::string audio = testsupport::Probe(dir_.file("out.mp4"), "stream=codec_name", false, "a:0");
    EXPECT_EQ(testsupport::ProbeValue(audio, "codec_name"), "pcm_alaw");
}

TEST_F(ExportLocalTest, RangeInsideARawFileStartsWithAKeyFrame)
{
    const auto raw = export_test::ClipFrom(Local(10, 0, 0), 3);
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("a.prv"), raw));
    const int64_t last = raw.back().header.seconds;
    ASSERT_GE(last - Local(10, 0, 0), 2) << "the clip is too short for a range inside it";
    // From the second second on: the frames before the next key frame are
    // dropped.
    RunToEnd(Setup({FileRecord(dir_.file("a.prv"), Local(10, 0, 0), last + 1)}, {2026, 12, 15, 10, 0, 1},
                   {2026, 12, 15, 11, 0, 0}));
    EXPECT_EQ(log_.Codes(), std::vector<int>{kExportFinished});
    // Works out the expected count from the clip itself. Frames before 10:00:01 and audio are
    // skipped, then counting begins at the first key frame, which is included because key_seen is
    // updated before it is added. If the remaining video frames were other, other, key, other,
    // other, the result would be 3.
    int expected = 0;
    bool key_seen = false;
    for (const auto& f : raw) {
        if (f.header.seconds < Local(10, 0, 1) || f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO)
            continue;
        key_seen |= f.header.frame_type == MEDIA_FRAME_TYPE_KEY;
        expected += key_seen;
    }
    const ProbeFacts facts = ProbeMp4(dir_.file("out.mp4"));
    EXPECT_EQ(facts.video_frames, expected);
    EXPECT_EQ(facts.first_key, "1");
    EXPECT_EQ(facts.decode_errors, "");
}

TEST_F(ExportLocalTest, RawFileCutInsideItsLastFrameEndsBySiftonsEndEvent)
{
    const auto raw = Frames(Local(10, 0, 0));
    std::vector<uint8_t> bytes = framebuilder::Serialize(raw);
    // Takes half of the last payload's length off the end, so the file stops in the middle of a
    // frame.
    bytes.resize(bytes.size() - raw.back().payload.size() / 2);
    {
        FILE* f = std::fopen(dir_.file("cut.prv").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // The record claims to last until 10:30 and the idle timeout is an hour. Neither can end the
    // segment within RunToEnd's 60 seconds, so the end of the file has to.
    RunToEnd(Setup({FileRecord(dir_.file("cut.prv"), Local(10, 0, 0), Local(10, 30, 0))}, {2026, 12, 15, 9, 0, 0},
                   {2026, 12, 15, 11, 0, 0}));
    EXPECT_EQ(log_.Codes(), std::vector<int>{kExportFinished});
    EXPECT_EQ(ProbeMp4(dir_.file("out.mp4")).decode_errors, "");
}

TEST_F(ExportLocalTest, CancelHalfWayKeepsAPlayableMp4)
{
    // Long enough that the cancel lands while frames still come.
    const auto raw = export_test::ClipFrom(Local(10, 0, 0), 6);
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("a.prv"), raw));
    ExportSetup setup = Setup({FileRecord(dir_.file("a.prv"), Local(10, 0, 0), raw.back().header.seconds + 1)},
                              {2026, 12, 15, 10, 0, 0}, {2026, 12, 15, 10, 0, 0});
    // Replaces the placeholder end with one second past the clip's last second: a last frame at
    // 10:00:12 gives 10:00:13. The sum goes straight into the seconds field, so the clip has to
    // stay shorter than a minute.
    setup.end = DateTime{2026, 12, 15, 10, 0, int(raw.back().header.seconds - Local(10, 0, 0)) + 1};
    auto sink = log_.Sink();
    // The report is logged first, then the cancel is made from inside the job's own callback.
    // Later percent reports may call Cancel again, so repeated calls have to be harmless.
    setup.post = [this, sink](int code, int64_t value) {
        sink(code, value);
        if (code == kExportPercent && value >= 40)
            job_.Cancel();
    };
    RunToEnd(std::move(setup));
    EXPECT_EQ(log_.Codes(), std::vector<int>{kExportCancelled});
    const ProbeFacts facts = ProbeMp4(dir_.file("out.mp4"));
    EXPECT_GT(facts.video_frames, 0);
    EXPECT_LT(facts.video_frames, VideoFrames(raw));
    EXPECT_EQ(facts.first_key, "1");
    EXPECT_EQ(facts.decode_errors, "");
}

TEST_F(ExportLocalTest, OutputThatCannotBeMadeIsReportedAndCancels)
{
    const auto raw = Frames(Local(10, 0, 0));
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("a.prv"), raw));
    ExportSetup setup = Setup({FileRecord(dir_.file("a.prv"), Local(10, 0, 0), raw.back().header.seconds + 1)},
                              {2026, 12, 15, 9, 0, 0}, {2026, 12, 15, 11, 0, 0});
    // The folder "missing" is never created, so opening the output fails with ENOENT, which is the
    // value expected with the failure report below.
    setup.output_path = dir_.file("missing/out.mp4");
    RunToEnd(std::move(setup));
    EXPECT_EQ(log_.Codes(), (std::vector<int>{kExportOutputFailed, kExportCancelled}));
    EXPECT_EQ(log_.ValueOf(kExportOutputFailed), ENOENT);
}

// Another client's start-up recovery over the same list of files being
// written (a shared media folder), looping while exports start one after
// another: every export is listed, whole, for as long as it is written,
// and recovery takes none of them.
TEST_F(ExportLocalTest, ExportsBesideALoopingRecoveryStayListed)
{
    const auto raw = Frames(Local(10, 0, 0));
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("a.prv"), raw));
    const std::string list = dir_.file("open_exports");
    std::atomic<bool> stop{false};
    std::mutex taken_mutex;
    std::vector<std::string> taken;
    std::vector<std::thread> recoveries;
    // Two loops without a pause, so that recoveries also run against each other and meet the
    // exports at as many different moments as possible.
    for (int i = 0; i < 2; ++i)
        recoveries.emplace_back([&] {
            while (!stop.load())
                for (const RecoveredFile& r : RecoverListedFiles(list)) {
                    std::lock_guard lock(taken_mutex);
                    taken.push_back(r.path);
                }
        });
    // The entries that name path, read while its export writes it.
    auto listed = [&](const std::string& path) {
        int n = 0;
        // With the error code, a list folder that cannot be opened counts as holding no entries
        // instead of throwing inside the job's callback.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(list, ec))
            if (e.path().extension() == ".path")
                n += testsupport::ReadFileText(e.path().string()) == path;
        return n;
    };
    constexpr int kExports = 150;
    int unlisted = 0, reports = 0;
    for (int i = 0; i < kExports && !HasFatalFailure(); ++i) {
        ExportSetup setup = Setup({FileRecord(dir_.file("a.prv"), Local(10, 0, 0), raw.back().header.seconds + 1)},
                                  {2026, 12, 15, 10, 0, 0}, {2026, 12, 15, 10, 0, 1});
        setup.output_path = dir_.file("out" + std::to_string(i) + ".mp4");
        setup.open_list = list;
        const std::string out = setup.output_path;
        setup.post = [&, out](int code, int64_t) {
            if (code != kExportPercent)
                return;
            ++reports;
            // Anything but exactly one entry counts as a miss: none, a path only partly written,
            // or the same path listed twice.
            unlisted += listed(out) != 1;
        };
        RunToEnd(std::move(setup));
    }
    // The threads use this test's locals by reference and must be joined before those go out of
    // scope, so the loop above leaves by its condition and not by a return.
    stop = true;
    for (std::thread& t : recoveries)
        t.join();
    // Guards against an empty success: without any percent reports, unlisted would stay 0 with
    // nothing checked.
    EXPECT_GE(reports, kExports);
    EXPECT_EQ(unlisted, 0) << "of " << reports << " reports while an export was written";
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(taken.empty()) << "recovery took " << taken.size() << " file(s) being written, the first "
                               << taken.front();
    EXPECT_TRUE(fs::is_empty(list)) << "every closed export's entry goes";
    EXPECT_EQ(ProbeMp4(dir_.file("out0.mp4")).codec, "h264");
}

TEST_F(ExportLocalTest, NothingInTheRange)
{
    struct Case {
        const char* name;
        int search_result;
        int64_t expected;
    };
    const Case cases[] = {{"records outside the range", 0, 0}, {"a search that failed", kAppParameterError,
                                                                 kAppParameterError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostLog log;
        // The record ends at 9:00:00, the second the range begins, and its file is never written,
        // so neither case has a frame to give.
        ExportSetup setup = Setup({FileRecord(dir_.file("a.prv"), Local(8, 0, 0), Local(9, 0, 0))},
                                  {2026, 12, 15, 9, 0, 0}, {2026, 12, 15, 10, 0, 0});
        setup.post = log.Sink();
        const int result = c.search_result;
        auto search = setup.search;
        // The list is filled even when the search reports failure, so the result code alone must
        // decide, and it comes back as the report's value.
        setup.search = [search, result](HistoryRecordList& out) {
            search(out);
            return result;
        };
        RunToEnd(std::move(setup));
        EXPECT_EQ(log.Codes(), std::vector<int>{kExportNothing});
        EXPECT_EQ(log.ValueOf(kExportNothing), c.expected);
    }
}

// Records that overlap the range but give it no frame: no file, and the
// export says there was nothing (it used to report a finished export).
TEST_F(ExportLocalTest, RecordsGivingNoFrameAreNotFinished)
{
    // These frames start at 8:00 while the record below claims 9:00 to 11:00. The record passes as
    // overlapping the range, and only the frames' own times rule them out.
    const auto raw = Frames(Local(8, 0, 0));
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(dir_.file("early.prv"), raw));
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a file gone since the search", dir_.file("gone.prv")},
        {"a file whose frames lie before the range", dir_.file("early.prv")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PostLog log;
        // Clears what an earlier case may have left, so that the check for a missing output speaks
        // of this case alone.
        std::filesystem::remove(dir_.file("out.mp4"));
        ExportSetup setup = Setup({FileRecord(c.path, Local(9, 0, 0), Local(11, 0, 0))}, {2026, 12, 15, 9, 30, 0},
                                  {2026, 12, 15, 10, 0, 0});
        setup.post = log.Sink();
        RunToEnd(std::move(setup));
        EXPECT_EQ(log.Codes(), std::vector<int>{kExportNothing});
        EXPECT_EQ(log.ValueOf(kExportNothing), 0);
        EXPECT_FALSE(std::filesystem::exists(dir_.file("out.mp4")));
    }
}

TEST(ExportRangeTest, Proposals)
{
    struct Case {
        const char* name;
        int hour, minute, second;  // the bar's time, -1: none
        std::tm now;
        DateTime start, end;
    };
    std::tm at_0005{};
    at_0005.tm_min = 5;
    std::tm at_1430{};
    at_1430.tm_hour = 14;
    at_1430.tm_min = 30;
    // The proposal is the ten minutes before the bar's time, or before now when there is no bar,
    // cut off at midnight. 01:05:07 gives 00:55:07, while 00:09:59 would reach into the day before
    // and so starts at 00:00:00.
    const Case cases[] = {
        {"now 00:05", -1, -1, -1, at_0005, {2026, 12, 15, 0, 0, 0}, {2026, 12, 15, 0, 5, 0}},
        {"now 14:30", -1, -1, -1, at_1430, {2026, 12, 15, 14, 20, 0}, {2026, 12, 15, 14, 30, 0}},
        {"bar 00:09:59", 0, 9, 59, at_1430, {2026, 12, 15, 0, 0, 0}, {2026, 12, 15, 0, 9, 59}},
        {"bar 00:10:00", 0, 10, 0, at_1430, {2026, 12, 15, 0, 0, 0}, {2026, 12, 15, 0, 10, 0}},
        {"bar 01:05:07", 1, 5, 7, at_0005, {2026, 12, 15, 0, 55, 7}, {2026, 12, 15, 1, 5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportRange r = ProposeExportRange(2026, 12, 15, c.hour, c.minute, c.second, c.now);
        auto fields = [](const DateTime& d) {
            return std::vector<int>{d.year, d.month, d.day, d.hour, d.minute, d.second};
        };
        EXPECT_EQ(fields(r.start), fields(c.start));
        EXPECT_EQ(fields(r.end), fields(c.end));
        EXPECT_EQ(CheckExportRange(r.start, r.end), 0);
    }
}

TEST(ExportRangeTest, ChecksOfRangeAndPath)
{
    // A range has to stay within one day and end after it starts. Crossing midnight, an empty
    // range and a reversed one all give 590; one second is enough to pass.
    EXPECT_EQ(CheckExportRange({2026, 12, 15, 23, 0, 0}, {2026, 12, 16, 1, 0, 0}), 590);
    EXPECT_EQ(CheckExportRange({2026, 12, 15, 10, 0, 0}, {2026, 12, 15, 10, 0, 0}), 590);
    EXPECT_EQ(CheckExportRange({2026, 12, 15, 10, 0, 1}, {2026, 12, 15, 10, 0, 0}), 590);
    EXPECT_EQ(CheckExportRange({2026, 12, 15, 10, 0, 0}, {2026, 12, 15, 10, 0, 1}), 0);

    testsupport::TempDir dir("export_range_test");
    EXPECT_EQ(CheckExportPath(""), kAppInvalidPath);
    // The folder has to exist, but the file itself need not: out.mp4 is accepted below without
    // having been made.
    EXPECT_EQ(CheckExportPath(dir.file("missing/out.mp4")), kAppInvalidPath);
    EXPECT_EQ(CheckExportPath(dir.file("out.mp4")), 0);
    uint64_t free_bytes = 0;
    EXPECT_TRUE(FreeBytesForPath(dir.file("out.mp4"), &free_bytes));
    EXPECT_GT(free_bytes, 0u);
    EXPECT_FALSE(FreeBytesForPath(dir.file("missing/out.mp4"), &free_bytes));
}

TEST(ExportRangeTest, FreeSpaceText)
{
    const uint64_t mb = 1024 * 1024;
    struct Case {
        uint64_t bytes;
        const char* value;
        const char* unit;
    };
    // GB begins only above 1024 MB: exactly 1024 MB is still written as "1024.00" MB, while 1536
    // MB becomes 1536 / 1024 = "1.50" GB.
    const Case cases[] = {{1536 * mb, "1.50", "GB"}, {900 * mb, "900.00", "MB"}, {1024 * mb, "1024.00", "MB"},
                          {0, "0.00", "MB"}};
    for (const Case& c : cases) {
        const FreeSpaceText t = FormatFreeSpace(c.bytes);
        EXPECT_EQ(t.value, c.value);
        EXPECT_EQ(t.unit, c.unit);
    }
}

}  // namespace
}  // namespace talvoro
