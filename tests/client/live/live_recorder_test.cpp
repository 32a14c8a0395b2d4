// The live cell's recorder with an injected local clock and a scripted
// conversion (each frame in becomes as many bytes out, on the calling
// thread; a destroy adds 8 closing bytes): the length roll at a key frame,
// the day roll at 23:59:59 and at a date change without such a frame, the
// size roll, a failed conversion keeping wait-for-key (no cover asked), a
// taken name, an unwritable folder, and bytes of a replaced conversion.
#include "frame_builder.h"
#include "live_recorder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

using namespace talvoro;

namespace {

struct ScriptedConverter : IRecordConverter {
    struct Conv {
        Converter_DataCallback cb;
        void* user;
        int frames = 0;
    };
    int Create(int* handle, Converter_DataCallback cb, void* user) override
    {
        if (fail_create > 0) {
            --fail_create;
            return 2;
        }
        *handle = next++;
        convs[*handle] = {cb, user};
        return 0;
    }
    int Input(int handle, const void*, int length) override
    {
        auto it = convs.find(handle);
        if (it == convs.end())
            return 1;
        ++it->second.frames;
        std::vector<uint8_t> out(size_t(length) * multiplier, 0x11);
        it->second.cb(handle, 0, out.data(), out.size(), 0, it->second.user);
        return 0;
    }
    int Destroy(int handle) override
    {
        auto it = convs.find(handle);
        if (it == convs.end())
            return 0;
        const uint8_t tail[8] = {};
        it->second.cb(handle, 100, tail, sizeof tail, 0, it->second.user);
        destroyed.push_back({handle, it->second.frames});
        convs.erase(it);
        return 0;
    }
    std::map<int, Conv> convs;
    std::vector<std::pair<int, int>> destroyed;  // handle, frames fed
    int next = 1;
    int fail_create = 0;
    size_t multiplier = 1;
};

// A frame: header and a payload of n bytes.
std::vector<uint8_t> Frame(uint8_t type, uint32_t seconds, size_t n = 100)
{
    std::vector<uint8_t> f(sizeof(MediaFrameHeader) + n, 0);
    MediaFrameHeader h{};
    h.start_code[2] = 1;
    h.start_code[3] = 0xB7;
    h.frame_type = type;
    h.seconds = seconds;
    h.payload_length = uint32_t(n);
    std::memcpy(f.data(), &h, sizeof h);
    return f;
}

std::tm At(int year, int mon, int day, int h, int m, int s)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

class RecorderTest : public ::testing::Test {
protected:
    void Start(uint32_t length = 10, uint64_t file_limit = kRecordFileLimit)
    {
        LiveRecorderSetup s;
        s.record_path = dir_.file("rec");
        s.device_folder = "SN01";
        s.channel = 1;
        s.record_length = length;
        s.file_limit = file_limit;
        s.converter = &conv_;
        s.local_now = [this] { return now_; };
        s.request_cover = [this](const std::string& p) { covers_.push_back(p); };
        recorder_.Start(std::move(s));
    }
    void Feed(uint8_t type, uint32_t seconds, size_t n = 100)
    {
        const auto f = Frame(type, seconds, n);
        recorder_.RecordFrame(f.data(), int(f.size()));
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir_.file("rec"), ec))
            if (e.is_regular_file())
                out.push_back(std::filesystem::relative(e.path(), dir_.file("rec")).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::TempDir dir_{"recorder"};
    ScriptedConverter conv_;
    std::tm now_ = At(2024, 1, 31, 10, 0, 0);
    std::vector<std::string> covers_;
    LiveRecorder recorder_;
};

TEST_F(RecorderTest, FilesBeginWithKeyFramesAndRollByFrameTimeAtKeyFrames)
{
    Start(10);
    Feed(MEDIA_FRAME_TYPE_VIDEO, 1000);  // dropped: waiting for a key frame
    EXPECT_FALSE(recorder_.FileOpen());
    Feed(MEDIA_FRAME_TYPE_KEY, 1000);
    ASSERT_TRUE(recorder_.FileOpen());
    EXPECT_EQ(recorder_.FilePath(), dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100000.MP4");
    ASSERT_EQ(covers_.size(), 1u);
    EXPECT_EQ(covers_[0], dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100000.jpg");
    for (uint32_t s = 1001; s <= 1011; ++s)
        Feed(MEDIA_FRAME_TYPE_VIDEO, s);  // past the length but no key frame yet: same file
    Feed(MEDIA_FRAME_TYPE_AUDIO, 1011, 40);
    EXPECT_EQ(conv_.destroyed.size(), 0u);
    now_ = At(2024, 1, 31, 10, 0, 12);
    Feed(MEDIA_FRAME_TYPE_KEY, 1012);  // cuts, and begins the next file
    ASSERT_EQ(conv_.destroyed.size(), 1u);
    EXPECT_EQ(conv_.destroyed[0].second, 13) << "every frame fed from the first key frame on";
    EXPECT_EQ(recorder_.FilePath(), dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100012.MP4");
    recorder_.CloseFile();
    ASSERT_EQ(conv_.destroyed.size(), 2u);
    EXPECT_EQ(conv_.destroyed[1].second, 1);
    // After a stop, a frame still on its way opens nothing.
    recorder_.Stop();
    Feed(MEDIA_FRAME_TYPE_KEY, 1013);
    EXPECT_FALSE(recorder_.FileOpen());
    const auto files = Files();
    ASSERT_EQ(files.size(), 2u);
    // Bytes: each frame's length once, and the 8 closing bytes.
    EXPECT_EQ(std::filesystem::file_size(dir_.file("rec") + "/" + files[0]), 12 * 128u + 68u + 8u);
}

TEST_F(RecorderTest, DayRolls)
{
    // A frame at 23:59:59 closes the file and the rest of that second is dropped.
    Start(600);
    now_ = At(2024, 1, 31, 23, 59, 58);
    Feed(MEDIA_FRAME_TYPE_KEY, 5000);
    now_ = At(2024, 1, 31, 23, 59, 59);
    Feed(MEDIA_FRAME_TYPE_VIDEO, 5001);
    EXPECT_FALSE(recorder_.FileOpen());
    Feed(MEDIA_FRAME_TYPE_KEY, 5001);
    EXPECT_FALSE(recorder_.FileOpen()) << "dropped within 23:59:59";
    now_ = At(2024, 2, 1, 0, 0, 0);
    Feed(MEDIA_FRAME_TYPE_VIDEO, 5002);
    EXPECT_FALSE(recorder_.FileOpen()) << "the next file starts with a key frame";
    Feed(MEDIA_FRAME_TYPE_KEY, 5002);
    EXPECT_EQ(recorder_.FilePath(), dir_.file("rec") + "/2024_02_01/SN01/1/2_20240201000000.MP4");
    recorder_.CloseFile();

    // No frame during 23:59:59: the date change alone ends the file.
    Start(600);
    now_ = At(2024, 2, 1, 23, 59, 50);
    Feed(MEDIA_FRAME_TYPE_KEY, 9000);
    now_ = At(2024, 2, 2, 0, 0, 1);
    Feed(MEDIA_FRAME_TYPE_VIDEO, 9011);
    EXPECT_FALSE(recorder_.FileOpen());
    Feed(MEDIA_FRAME_TYPE_KEY, 9011);
    EXPECT_EQ(recorder_.FilePath(), dir_.file("rec") + "/2024_02_02/SN01/1/2_20240202000001.MP4");
    recorder_.CloseFile();
    for (const auto& f : Files())
        EXPECT_EQ(f.substr(0, 10), f.substr(20, 4) + "_" + f.substr(24, 2) + "_" + f.substr(26, 2)) << f;
}

TEST_F(RecorderTest, SizeRollAndFailedFiles)
{
    // The size limit ends a file after the frame that reached it.
    Start(600, 300);
    Feed(MEDIA_FRAME_TYPE_KEY, 100);
    Feed(MEDIA_FRAME_TYPE_VIDEO, 100);
    EXPECT_TRUE(recorder_.FileOpen());
    Feed(MEDIA_FRAME_TYPE_VIDEO, 100);  // 384 bytes
    EXPECT_FALSE(recorder_.FileOpen());
    ASSERT_EQ(conv_.destroyed.size(), 1u);
    EXPECT_EQ(conv_.destroyed[0].second, 3);
    Feed(MEDIA_FRAME_TYPE_VIDEO, 100);
    EXPECT_FALSE(recorder_.FileOpen()) << "the next file waits for a key frame";

    // A conversion that does not start: the file goes, no cover is asked,
    // and the next non-key frame is still dropped.
    covers_.clear();
    conv_.multiplier = 1;
    conv_.fail_create = 1;
    Start(600);
    now_ = At(2024, 1, 31, 10, 0, 5);
    Feed(MEDIA_FRAME_TYPE_KEY, 200);
    EXPECT_FALSE(recorder_.FileOpen());
    EXPECT_TRUE(covers_.empty());
    Feed(MEDIA_FRAME_TYPE_VIDEO, 200);
    EXPECT_FALSE(recorder_.FileOpen()) << "still waiting for a key frame";
    EXPECT_FALSE(std::filesystem::exists(dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100005.MP4"));
    now_ = At(2024, 1, 31, 10, 0, 6);
    Feed(MEDIA_FRAME_TYPE_KEY, 201);
    EXPECT_TRUE(recorder_.FileOpen());
    EXPECT_EQ(covers_.size(), 1u);
    recorder_.CloseFile();

    // A file that exists already (O_EXCL) is never replaced: the file of
    // that second takes the next free numbered name.
    covers_.clear();
    Start(600);
    now_ = At(2024, 1, 31, 10, 0, 2);
    const std::string taken = dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100002.MP4";
    std::filesystem::create_directories(std::filesystem::path(taken).parent_path());
    { std::ofstream(taken) << "someone else's"; }
    { std::ofstream(dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100002_2.MP4") << "someone else's"; }
    Feed(MEDIA_FRAME_TYPE_KEY, 300);
    EXPECT_TRUE(recorder_.FileOpen());
    EXPECT_EQ(recorder_.FilePath(), dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100002_3.MP4");
    EXPECT_EQ(covers_, std::vector<std::string>{dir_.file("rec") + "/2024_01_31/SN01/1/2_20240131100002_3.jpg"});
    recorder_.CloseFile();
    std::ifstream in(taken);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "someone else's");
}

// A camera that changes its picture size and back, recorded through
// libMuxwell: each size in files of its own, every one decoding in ffmpeg
// at the size the camera sent then, also when the changes come within one
// second of the local clock (the later files of that second are numbered).
TEST(RecorderPictures, ASizeChangeBothWaysStartsFilesThatPlay)
{
    testsupport::TempDir dir("pictures");
    const std::pair<int, int> sizes[] = {{320, 240}, {640, 480}, {320, 240}};
    std::vector<framebuilder::Frame> frames;
    for (int i = 0; i < 3; ++i) {
        const std::string clip = dir.file("part" + std::to_string(i) + ".h264");
        const std::string size = std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
        const testsupport::RunResult r = testsupport::Run(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=2",
             "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "25", "-x264-params", "repeat-headers=1",
             "-pix_fmt", "yuv420p", clip});
        ASSERT_EQ(r.status, 0) << "ffmpeg makes the camera's pictures: " << r.err;
        std::vector<framebuilder::AccessUnit> units;
        std::string err;
        ASSERT_TRUE(framebuilder::ReadAnnexB(clip, "h264", units, &err)) << err;
        framebuilder::BuildOptions o;
        o.start_stamp = uint32_t(i) * 50 * o.tick;
        o.start_seconds += uint32_t(i) * 2;
        const auto part = framebuilder::BuildFrames(units, {}, o);
        frames.insert(frames.end(), part.begin(), part.end());
    }
    const struct {
        const char* clock;
        bool one_second;
        std::vector<std::string> names;
    } clocks[] = {
        {"the frames' own seconds", false,
         {"2_20240131100000.MP4", "2_20240131100002.MP4", "2_20240131100004.MP4"}},
        {"one second for all", true, {"2_20240131100000.MP4", "2_20240131100000_2.MP4", "2_20240131100000_3.MP4"}},
    };
    for (const auto& clock : clocks) {
        SCOPED_TRACE(clock.clock);
        LiveRecorder recorder;
        LiveRecorderSetup s;
        s.record_path = dir.file(clock.one_second ? "one" : "own");
        s.device_folder = "SN01";
        int second = 0;  // of the frame fed
        s.local_now = [&second] { return At(2024, 1, 31, 10, 0, second); };
        std::vector<std::string> paths;
        recorder.Start(std::move(s));
        for (const framebuilder::Frame& f : frames) {
            std::vector<uint8_t> bytes(MEDIA_FRAME_HEADER_SIZE);
            media_frame_header_encode(&f.header, bytes.data());
            bytes.insert(bytes.end(), f.payload.begin(), f.payload.end());
            if (!clock.one_second)
                second = int(f.header.seconds - frames.front().header.seconds);
            recorder.RecordFrame(bytes.data(), int(bytes.size()));
            if (recorder.FileOpen() && (paths.empty() || paths.back() != recorder.FilePath()))
                paths.push_back(recorder.FilePath());
        }
        recorder.Stop();
        ASSERT_EQ(paths.size(), 3u) << "a file for each size";
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(std::filesystem::path(paths[i]).filename().string(), clock.names[i]);
            const testsupport::RunResult probe =
                testsupport::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=width,height", "-of", "csv=p=0", paths[i]});
            ASSERT_EQ(probe.status, 0) << probe.err;
            const std::string want = std::to_string(sizes[i].first) + "," + std::to_string(sizes[i].second) + "\n";
            size_t pictures = 0;
            for (size_t at = 0; at < probe.out.size(); at = probe.out.find('\n', at) + 1, ++pictures)
                ASSERT_EQ(probe.out.compare(at, want.size(), want), 0) << "picture " << pictures;
            EXPECT_EQ(pictures, 50u) << "the camera's 2 s at that size";
            EXPECT_EQ(testsupport::DecodeComplaints(paths[i]), "") << "no decode error";
        }
    }
}

TEST(RecorderFolders, WritableProbe)
{
    testsupport::TempDir dir("writable");
    EXPECT_TRUE(IsFolderWritable(dir.file("new/deeper")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("new/deeper"))) << "the probe is removed";
    EXPECT_FALSE(IsFolderWritable(""));
    if (geteuid() != 0) {
        std::filesystem::create_directories(dir.file("ro"));
        ::chmod(dir.file("ro").c_str(), 0500);
        EXPECT_FALSE(IsFolderWritable(dir.file("ro")));
        ::chmod(dir.file("ro").c_str(), 0700);
    }
    // A file where the folder should be.
    { std::ofstream(dir.file("plain")) << "x"; }
    EXPECT_FALSE(IsFolderWritable(dir.file("plain")));
    EXPECT_FALSE(IsFolderWritable(dir.file("plain/sub")));
}

}  // namespace
