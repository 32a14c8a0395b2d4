// The export of a local range over what the two real sources leave on
// disk: an MP4 the recording server (cantorel) recorded from an in-process
// device simulator, and a raw (PRV) file downloaded from the same simulator
// with DRSA_HistoryStreamDownload. One MP4 comes out, holding both in the
// order of the list, every video frame of each, readable by ffprobe and
// ffmpeg.
#include <gtest/gtest.h>

#include <cinevok.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cantorel_recording.h"
#include "devsim_download.h"
#include "devsim_options.h"
#include "export_job.h"
#include "export_test_support.h"

namespace talvoro {
namespace {

// The video frames of path's first video stream as decoded pictures'
// checksums, in order.
std::vector<std::string> PictureSums(const std::string& path)
{
    const auto r = testsupport::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> sums;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            sums.push_back(line.substr(line.rfind(',') + 1));
    return sums;
}

int64_t SecondsOf(const TarnlinkTime& t)
{
    int64_t s = 0;
    EXPECT_EQ(DateTimeToTime64(DateTime{t.year, t.month, t.day, t.hour, t.minute, t.second}, &s), 0);
    return s;
}

class ExportCantorelTest : public ::testing::Test {
protected:
    void RunToEnd(HistoryRecordList records, int64_t start, int64_t end, const std::string& output)
    {
        ExportSetup s;
        s.local = true;
        ASSERT_EQ(Time64ToDateTime(start, &s.start), 0);
        ASSERT_EQ(Time64ToDateTime(end, &s.end), 0);
        s.output_path = output;
        s.search = [records](HistoryRecordList& out) {
            out = records;
            return 0;
        };
        s.post = [this](int code, int64_t) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (code != kExportPercent)
                codes_.push_back(code);
        };
        // Both sources end by their files' ends.
        s.idle_timeout = std::chrono::hours(1);
        ExportJob job;
        ASSERT_TRUE(job.Start(std::move(s)));
        auto done = std::async(std::launch::async, [&job] { job.Wait(); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            job.Cancel();
            done.wait();
            FAIL() << "the export did not end by itself";
        }
    }
    std::vector<int> TakeCodes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(codes_, {});
    }

    // The recordings' times and the range are read in a zone other than
    // UTC; the simulator and the server take it from the test.
    testsupport::ZoneScope zone_{"<+03>-3"};
    testsupport::TempDir dir_{"export_cantorel"};
    SiftonScope sifton_;
    cantorel_test::RecordingServer server_{dir_.path()};
    std::mutex mutex_;
    std::vector<int> codes_;
};

TEST_F(ExportCantorelTest, ServersMp4AndDownloadedPrvGiveOneMp4InListOrder)
{
    ASSERT_GE(Cinevok_Create(), 0);
    // One short recording of today on the simulator, for the download.
    const time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.recordings = {1, 1, 2, today.tm_year + 1900, today.tm_mon + 1, today.tm_mday};
    ASSERT_NO_FATAL_FAILURE(server_.Start(o));
    ASSERT_EQ(server_.sim().Recordings().size(), 1u);
    const devsim::RecordingInfo recording = server_.sim().Recordings()[0];

    // The server's first finished file (files of 3 s).
    ASSERT_NO_FATAL_FAILURE(server_.PutPlan(3));
    std::vector<schedora::RecordFileRow> files;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !(files = server_.Finished()).empty(); }, 60))
        << server_.daemon().Log();
    const schedora::RecordFileRow mp4 = files[0];

    const std::string prv = dir_.file("download.PRV");
    int asked = 0;
    ASSERT_NO_FATAL_FAILURE(devsim_download::DownloadRecording(server_.sim().port(), recording, prv, &asked));
    EXPECT_EQ(asked, 1);
    server_.Stop();

    // The server's file first, as the local search lists it, although the
    // download's recording may be the earlier one.
    const int64_t prv_start = SecondsOf(recording.start), prv_end = SecondsOf(recording.end);
    const HistoryRecordList records = {
        export_test::FileRecord(mp4.FilePath, int64_t(mp4.StartTime), int64_t(mp4.EndTime)),
        export_test::FileRecord(prv, prv_start, prv_end)};
    const int64_t start = std::min(int64_t(mp4.StartTime), prv_start) - 1;
    const int64_t end = std::max(int64_t(mp4.EndTime), prv_end) + 1;
    ASSERT_EQ(export_test::TimeOf(start).day, export_test::TimeOf(end).day) << "the range spans midnight; run again";

    const std::string out = dir_.file("out.mp4");
    ASSERT_NO_FATAL_FAILURE(RunToEnd(records, start, end, out));
    EXPECT_EQ(TakeCodes(), std::vector<int>{kExportFinished});
    // The download alone, for its pictures.
    const std::string prv_only = dir_.file("prv_only.mp4");
    ASSERT_NO_FATAL_FAILURE(RunToEnd({records[1]}, start, end, prv_only));
    EXPECT_EQ(TakeCodes(), std::vector<int>{kExportFinished});

    const export_test::ProbeFacts server_file = export_test::ProbeMp4(mp4.FilePath);
    ASSERT_GT(server_file.video_frames, 0);
    EXPECT_EQ(server_file.first_key, "1");
    const export_test::ProbeFacts facts = export_test::ProbeMp4(out);
    RecordProperty("server_file_video_frames", server_file.video_frames);
    RecordProperty("download_video_frames", int(recording.video_frames));
    RecordProperty("exported_video_frames", facts.video_frames);
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.video_frames, server_file.video_frames + int(recording.video_frames))
        << "server's file " << server_file.video_frames << ", download " << recording.video_frames;
    EXPECT_EQ(facts.first_key, "1");
    EXPECT_EQ(facts.decode_errors, "");

    // The pictures: the server's file's, then the download's.
    std::vector<std::string> expected = PictureSums(mp4.FilePath);
    const std::vector<std::string> downloaded = PictureSums(prv_only);
    EXPECT_EQ(downloaded.size(), recording.video_frames);
    expected.insert(expected.end(), downloaded.begin(), downloaded.end());
    EXPECT_EQ(PictureSums(out), expected);
}

}  // namespace
}  // namespace talvoro
