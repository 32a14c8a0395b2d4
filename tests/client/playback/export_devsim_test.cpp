// The export of a time range from a device's recordings: devsim's history
// streams through the real device access library and the real conversion,
// in a zone other than UTC (the device's own). ffprobe and ffmpeg read the
// result; the frames counted are the records' own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "export_job.h"
#include "record_executors.h"
#include "recording_port.h"
#include "test_support.h"

namespace talvoro {
namespace {

constexpr int kYear = 2026, kMonth = 12, kDay = 15;

class ExportDevsimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o = client_test::LocalDevsimOptions(2);
        o.recordings.days = 1;
        o.recordings.per_day = 3;
        o.recordings.seconds = RecordSeconds();
        o.recordings.year = kYear;
        o.recordings.month = kMonth;
        o.recordings.day = kDay;
        o.recordings.size_changes = SizeChanges();
        o.time_zone = DeviceZone();
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;
        ASSERT_EQ(library_.Start(), 0);
        RegisterRecordExecutors(executors_);
        library_.context->executors = &executors_;
        library_.context->worker_wait_ms = 200;
        session_ = std::make_unique<DeviceSession>(client_test::DevsimRecord(device_->port(), 2), library_.context);
        session_->StartWorker();
        // The login's status is relayed through the port: wait on it.
        ASSERT_TRUE(port_.WaitFor([this](const auto&) { return session_->IsOnline(); }));
    }
    // Two passes of the clip with 4.
    virtual int RecordSeconds() const { return 2; }
    virtual std::string DeviceZone() const { return "GMT+08:00"; }
    virtual bool SizeChanges() const { return false; }

    void TearDown() override
    {
        if (session_)
            session_->Stop();
        session_.reset();
        if (device_)
            device_->Stop();
    }

    std::vector<devsim::RecordingInfo> Records(int channel) const
    {
        std::vector<devsim::RecordingInfo> out;
        for (const auto& r : device_->Recordings())
            if (r.channel == channel && r.start.day == kDay)
                out.push_back(r);
        return out;
    }

    ExportSetup Setup(int channel, DateTime start, DateTime end)
    {
        ExportSetup s;
        s.channel = channel;
        s.start = start;
        s.end = end;
        s.output_path = dir_.file("out.mp4");
        s.search = [this, channel](HistoryRecordList& records) {
            int result = 0;
            const int posted =
                session_->PostRecordQuery(channel, 1, kYear, kMonth, kDay, &result, &records, WindowId{});
            return posted != 0 ? posted : result;
        };
        s.find_session = [this] {
            session_->AddRef();
            return SessionRef(session_.get());
        };
        s.post = [this](int code, int64_t value) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (code != kExportPercent)
                codes_.push_back(code);
            (void)value;
        };
        // devsim's record ends a second after its last frame: every record
        // ends by the idle rule.
        s.idle_timeout = std::chrono::milliseconds(600);
        return s;
    }
    void RunToEnd(ExportSetup setup)
    {
        ASSERT_TRUE(job_.Start(std::move(setup)));
        auto done = std::async(std::launch::async, [this] { job_.Wait(); });
        if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
            job_.Cancel();
            done.wait();
            FAIL() << "the export did not end";
        }
    }
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    int CountedVideoFrames(const std::string& path)
    {
        const std::string n =
            testsupport::ProbeValue(testsupport::Probe(path, "stream=nb_read_frames", true, "v:0"), "nb_read_frames");
        return n.empty() ? -1 : std::stoi(n);
    }
    std::string FirstVideoFrameKey(const std::string& path)
    {
        const auto r = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=key_frame", "-read_intervals", "%+#1", "-of", "default=nw=1", path});
        return testsupport::ProbeValue(r.out, "key_frame");
    }
    // The sizes of the decoded frames, "WxH" each, in order, repeats left out.
    std::vector<std::string> FrameSizes(const std::string& path)
    {
        const auto r = testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=width,height", "-of", "csv=p=0:s=x", path});
        std::vector<std::string> sizes;
        size_t at = 0;
        while (at < r.out.size()) {
            const size_t end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && (sizes.empty() || sizes.back() != line))
                sizes.push_back(line);
            at = end == std::string::npos ? r.out.size() : end + 1;
        }
        return sizes;
    }
    std::string DecodeErrors(const std::string& path)
    {
        return testsupport::DecodeComplaints(path);
    }
    static DateTime At(const TarnlinkTime& t, int plus_seconds = 0)
    {
        int64_t s = 0;
        DateTimeToTime64(DateTime{t.year, t.month, t.day, t.hour, t.minute, t.second}, &s);
        DateTime d;
        Time64ToDateTime(s + plus_seconds, &d);
        return d;
    }

    testsupport::ZoneScope zone_{"<+08>-8"};  // devsim's zone, GMT+08:00
    testsupport::TempDir dir_{"export_devsim_test"};
    client_test::RecordingPort port_;
    std::unique_ptr<devsim::Device> device_;
    client_test::DevsimLibrary library_;
    SessionExecutorTable executors_;
    std::unique_ptr<DeviceSession> session_;
    std::mutex mutex_;
    std::vector<int> codes_;
    ExportJob job_;
};

TEST_F(ExportDevsimTest, TwoWholeRecordsGiveOneMp4PerChannelCodec)
{
    struct Case {
        int channel;
        const char* video;
        const char* audio;  // "" none
    };
    const Case cases[] = {{0, "h264", "pcm_alaw"}, {1, "hevc", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        codes_.clear();
        const auto records = Records(c.channel);
        ASSERT_GE(records.size(), 3u);
        // The first two records, whole; the range ends before the third.
        RunToEnd(Setup(c.channel, At(records[0].start, -1), At(records[1].end, 1)));
        EXPECT_EQ(Codes(), std::vector<int>{kExportFinished});
        const std::string out = dir_.file("out.mp4");
        EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(out, "stream=codec_name", false, "v:0"), "codec_name"),
                  c.video);
        EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(out, "stream=codec_name", false, "a:0"), "codec_name"),
                  c.audio);
        EXPECT_EQ(CountedVideoFrames(out), int(records[0].video_frames + records[1].video_frames));
        EXPECT_EQ(FirstVideoFrameKey(out), "1");
        EXPECT_EQ(DecodeErrors(out), "");
    }
}

TEST_F(ExportDevsimTest, RangeStartingInsideARecordBeginsWithAKeyFrame)
{
    const auto records = Records(0);
    ASSERT_FALSE(records.empty());
    RunToEnd(Setup(0, At(records[0].start, 1), At(records[0].end, 1)));
    EXPECT_EQ(Codes(), std::vector<int>{kExportFinished});
    const std::string out = dir_.file("out.mp4");
    const int frames = CountedVideoFrames(out);
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, int(records[0].video_frames));
    EXPECT_EQ(FirstVideoFrameKey(out), "1");
    EXPECT_EQ(DecodeErrors(out), "");
}

// The camera's pictures change between records (devsim plays every second
// record from its sub stream's clip): each kind of picture gets a file of
// its own, named after the chosen one, every frame decoded at the size it
// was sent in.
class ExportDevsimSizeChangeTest : public ExportDevsimTest {
protected:
    bool SizeChanges() const override { return true; }
};

TEST_F(ExportDevsimSizeChangeTest, EachPictureSizeGetsAFileOfItsOwn)
{
    struct Case {
        const char* name;
        int channel;
        bool taken;  // out_2.mp4 is there before the export
        std::vector<std::string> files;
        std::vector<std::string> sizes;  // of the files
    };
    const Case cases[] = {
        {"H.264 main then baseline", 0, false, {"out.mp4", "out_2.mp4", "out_3.mp4"},
         {"640x360", "352x288", "640x360"}},
        {"H.265", 1, false, {"out.mp4", "out_2.mp4", "out_3.mp4"}, {"640x360", "352x288", "640x360"}},
        {"a name taken is skipped", 0, true, {"out.mp4", "out_3.mp4", "out_4.mp4"},
         {"640x360", "352x288", "640x360"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        codes_.clear();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        if (c.taken)
            std::ofstream(dir_.file("out_2.mp4")) << "the operator's";
        const auto records = Records(c.channel);
        ASSERT_GE(records.size(), 3u);
        ExportSetup setup = Setup(c.channel, At(records[0].start, -1), At(records[2].end, 1));
        setup.open_list = dir_.file("open");
        RunToEnd(std::move(setup));
        EXPECT_EQ(Codes(), std::vector<int>{kExportFinished});
        std::vector<std::string> made;
        for (const std::string& f : job_.Files())
            made.push_back(std::filesystem::path(f).filename().string());
        ASSERT_EQ(made, c.files);
        for (size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE(c.files[i]);
            const std::string out = dir_.file(c.files[i]);
            EXPECT_EQ(DecodeErrors(out), "");
            EXPECT_EQ(FrameSizes(out), std::vector<std::string>{c.sizes[i]});
            EXPECT_EQ(CountedVideoFrames(out), int(records[i].video_frames));
            EXPECT_EQ(FirstVideoFrameKey(out), "1");
            EXPECT_FALSE(std::filesystem::exists(out + kOpenMark)) << "closed files are not marked";
        }
        if (c.taken) {
            EXPECT_EQ(testsupport::ReadFileText(dir_.file("out_2.mp4")), "the operator's");
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir_.file("open"))) << "nothing left listed";
    }
}

class ExportDevsimLongRecordTest : public ExportDevsimTest {
protected:
    int RecordSeconds() const override { return 4; }
};

TEST_F(ExportDevsimLongRecordTest, RangeEndingInsideARecordEndsWithoutWaiting)
{
    const auto records = Records(0);
    ASSERT_FALSE(records.empty());
    ExportSetup setup = Setup(0, At(records[0].start, -1), At(records[0].start, 1));
    // Only the frame past the range's end can end this segment in time.
    setup.idle_timeout = std::chrono::hours(1);
    RunToEnd(std::move(setup));
    EXPECT_EQ(Codes(), std::vector<int>{kExportFinished});
    const int frames = CountedVideoFrames(dir_.file("out.mp4"));
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, int(records[0].video_frames));
    EXPECT_EQ(DecodeErrors(dir_.file("out.mp4")), "");
}

TEST_F(ExportDevsimTest, DeviceCallFailureIsReported)
{
    const auto records = Records(0);
    ASSERT_FALSE(records.empty());
    // A channel the device does not have: the history stream is refused.
    ExportSetup setup = Setup(0, At(records[0].start, -1), At(records[0].end, 1));
    setup.channel = 7;
    RunToEnd(std::move(setup));
    ASSERT_EQ(Codes().size(), 1u);
    EXPECT_EQ(Codes()[0], kExportDeviceError);
}

// The device's zone away from the PC's. The range is the one picked on the
// device's records either way (it used to be moved by the zones'
// difference, no frame fell in it, and "finished" came without a file).
struct Zones {
    const char* name;
    const char* pc;      // TZ of this process
    const char* device;  // the device's zone text
};

class ExportDevsimZonesTest : public ExportDevsimTest, public ::testing::WithParamInterface<Zones> {
protected:
    std::string DeviceZone() const override { return GetParam().device; }
    testsupport::ZoneScope pc_{GetParam().pc};
};

TEST_P(ExportDevsimZonesTest, RangeIsTheDevicesWhateverTheZones)
{
    const auto records = Records(0);
    ASSERT_GE(records.size(), 2u);
    // From inside the first record to the end of the second.
    RunToEnd(Setup(0, At(records[0].start, 1), At(records[1].end, 1)));
    EXPECT_EQ(Codes(), std::vector<int>{kExportFinished});
    const std::string out = dir_.file("out.mp4");
    const int frames = CountedVideoFrames(out);
    EXPECT_GT(frames, int(records[1].video_frames));
    EXPECT_LT(frames, int(records[0].video_frames + records[1].video_frames));
    EXPECT_EQ(FirstVideoFrameKey(out), "1");
    EXPECT_EQ(DecodeErrors(out), "");
}

INSTANTIATE_TEST_SUITE_P(Zones, ExportDevsimZonesTest,
                         ::testing::Values(Zones{"PcUtcDeviceEast", "UTC0", "GMT+08:00"},
                                           Zones{"PcEastDeviceWest", "<+08>-8", "GMT-05:00"},
                                           Zones{"PcWestDeviceUtc", "<-05>5", "GMT+00:00"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvoro
