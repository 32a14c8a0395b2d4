// The C program of tests/device_access/c_client (built as C against
// libOmnivane.so and include/ only) against the device simulator: its steps
// succeed, it saw live and recorded frames and the device's talk audio, and
// the raw files of its download read back with Sifton, convert with Muxwell
// and satisfy ffprobe.
#include "devsim.h"
#include "test_support.h"

#include <muxwell.h>
#include <sifton.h>
#include <system/event.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

// "key=value" tokens of the program's output.
std::map<std::string, std::string> Values(const std::string& out)
{
    // Extraction splits on any whitespace, so a line such as "live_video=25 live_first=1" gives
    // two entries. A token without '=' is dropped, the first '=' ends the key, and a repeated key
    // keeps its last value.
    std::map<std::string, std::string> v;
    std::istringstream in(out);
    std::string token;
    while (in >> token) {
        const size_t eq = token.find('=');
        if (eq != std::string::npos)
            v[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return v;
}

// What Sifton read of a raw file.
struct Parsed {
    // Guards the counters and the end results, which the two callbacks write while the test thread
    // waits on ended.
    std::mutex mu;
    platform::Event ended{true, false};
    // -1 in first_type means no frame has come yet.
    int video = 0, audio = 0, first_type = -1;
    int status = -1;
    uint64_t delivered = 0, size = 0;

    static int OnFrame(int, uint64_t, uint64_t, const MediaFrameHeader* h, const uint8_t*, uint64_t, void* user)
    {
        auto* p = static_cast<Parsed*>(user);
        std::lock_guard<std::mutex> lk(p->mu);
        // The first frame of any kind sets this, audio included, so a file that opens with audio
        // does not pass as starting at a key frame.
        if (p->first_type < 0)
            p->first_type = h->frame_type;
        (h->frame_type == MEDIA_FRAME_TYPE_AUDIO ? p->audio : p->video)++;
        return 0;
    }
    static int OnEnd(int, const ParseEndInfo* info, void* user)
    {
        auto* p = static_cast<Parsed*>(user);
        {
            // The results are stored and the lock released before the event is set, so a test that
            // wakes from the wait finds them complete.
            std::lock_guard<std::mutex> lk(p->mu);
            p->status = info->status;
            p->delivered = info->delivered;
            p->size = info->file_size;
        }
        p->ended.Set();
        return 0;
    }
};

// Two channels, two recordings of two seconds on 29 February 2024.
devsim::Options SimulatorOptions()
{
    devsim::Options o;
    // The tests that need the port number ask the started device for it with port().
    o.port = 0;
    o.probe = false;
    o.web = false;
    o.accounts = {{"admin", "secret"}};
    o.clip_dir = kClips;
    o.rate = 4;
    // One day with two recordings is what the program's found=2 is checked against; the date below
    // has to match the YEAR MONTH DAY arguments given to the program.
    o.recordings.days = 1;
    o.recordings.per_day = 2;
    o.recordings.seconds = 2;
    o.recordings.year = 2024;
    o.recordings.month = 2;
    o.recordings.day = 29;
    return o;
}

int OnProgress(int, double percent, void* user)
{
    // Only a report of exactly 100 wakes the waiting test. A conversion that stops earlier shows
    // up as a timed-out wait.
    if (percent == 100.0)
        static_cast<platform::Event*>(user)->Set();
    return 0;
}

TEST(CClient, AProgramInCRunsEveryStepAndItsDownloadReadsBack)
{
    const devsim::Options o = SimulatorOptions();
    devsim::Device device(o);
    std::string err;
    ASSERT_TRUE(device.Start(&err)) << err;
    std::vector<devsim::RecordingInfo> recorded;
    for (const auto& r : device.Recordings())
        if (r.channel == 0)
            recorded.push_back(r);
    // Fatal, because both entries are indexed below.
    ASSERT_EQ(recorded.size(), 2u);

    testsupport::TempDir out("c_client");
    // The program talks: null sound devices, whatever the machine has.
    setenv("TALVORO_AUDIO", "null", 1);
    // Nine arguments select the K2V path. The last one, 20000, is the size limit that makes the
    // download split.
    const testsupport::RunResult run =
        testsupport::Run({std::string(TALVORO_BIN_DIR) + "/c_client", "127.0.0.1", std::to_string(device.port()),
                          "admin", "secret", out.path(), "2024", "2", "29", "20000"});
    device.Stop();
    // A non-zero status is the number of the step that failed, or 100 for wrong arguments.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Not const, since operator[] inserts an empty string for a missing key. EXPECT_EQ then
    // reports a mismatch, while std::stoi throws.
    auto v = Values(run.out);
    EXPECT_EQ(v["login"], "0") << "the first LoginHandle";
    // A lower bound: the program waits for 25 frames, and more may arrive before it disconnects.
    EXPECT_GE(std::stoi(v["live_video"]), 25);
    EXPECT_EQ(v["live_first"], "1") << "live delivery starts at a key frame";
    EXPECT_EQ(v["found"], "2");
    EXPECT_EQ(std::stoul(v["played_video"]), recorded[0].video_frames) << "played to the recording's last frame";
    EXPECT_EQ(v["played_first"], "1");
    EXPECT_EQ(v["ptz"], "0");
    // The program prints whether at least 10 blocks came, as 1 or 0, not their number.
    EXPECT_EQ(v["talk_blocks"], "1") << "the device's audio reached the procedure";
    // 320 samples at 4 bits each take 160 bytes; the other 8 bytes of the frame are not samples.
    EXPECT_EQ(v["voice_frame"], "168");
    EXPECT_EQ(v["voice_samples"], "320");
    EXPECT_EQ(v["done"], "0");

    // The download: several raw files, each from a key frame, together every
    // video frame of both recordings; Sifton reads each to its end.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(out.path()))
        if (e.path().extension() == ".raw")
            files.push_back(e.path().string());
    // Directory order is unspecified. The zero-padded names part00, part01 and so on sort into
    // download order, so front() and back() are the first and last parts.
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 3u) << "the size limit splits the download";
    EXPECT_EQ(std::to_string(files.size()), v["files"]);
    ASSERT_EQ(Parse_Initialize(), 0);
    int video = 0;
    uint64_t bytes = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        // A new record for each file, so first_type and the counts start afresh.
        Parsed p;
        int h = -1;
        ASSERT_EQ(Parse_CreateFileToStreamEx(&h, f.c_str(), 0, Parsed::OnFrame, Parsed::OnEnd, &p), 0);
        ASSERT_TRUE(p.ended.Wait(20000));
        // The parser was given the address of p, so it is destroyed before p goes out of scope.
        Parse_Destroy(h);
        EXPECT_EQ(p.status, PARSE_END_COMPLETE);
        EXPECT_EQ(p.delivered, p.size);
        EXPECT_EQ(p.first_type, MEDIA_FRAME_TYPE_KEY);
        EXPECT_GT(p.audio, 0) << "channel 0 records its A-law audio";
        video += p.video;
        bytes += p.size;
    }
    Parse_Release();
    // Equality over the sum shows that no video frame was lost or repeated where the download was
    // split.
    EXPECT_EQ(uint32_t(video), recorded[0].video_frames + recorded[1].video_frames);
    EXPECT_EQ(std::to_string(bytes), v["bytes"]) << "the progress total is the size of all files";

    // Each converted by Muxwell: an MP4 that ffprobe reads with every frame.
    ASSERT_EQ(Converter_Initialize(), 0);
    for (const std::string& f : {files.front(), files.back()}) {
        SCOPED_TRACE(f);
        // Drops the four characters of ".raw": part00.raw becomes part00.mp4 in the same
        // directory.
        const std::string mp4 = f.substr(0, f.size() - 4) + ".mp4";
        platform::Event done(true, false);
        int h = -1;
        ASSERT_EQ(Converter_CreateFile(&h, f.c_str(), mp4.c_str(), CONVERTER_FORMAT_MP4, OnProgress, &done), 0);
        ASSERT_TRUE(done.Wait(30000));
        ASSERT_EQ(Converter_Destroy(h), 0);
        const std::string probe = testsupport::Probe(mp4, "stream=codec_name,width,height,nb_read_frames", true, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
        EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "640");
        EXPECT_EQ(testsupport::ProbeValue(probe, "height"), "360");
        Parsed p;
        int ph = -1;
        // Sifton was released after the loop above, so it is initialized again to count the raw
        // file's frames for the comparison with ffprobe.
        ASSERT_EQ(Parse_Initialize(), 0);
        ASSERT_EQ(Parse_CreateFileToStreamEx(&ph, f.c_str(), 0, Parsed::OnFrame, Parsed::OnEnd, &p), 0);
        ASSERT_TRUE(p.ended.Wait(20000));
        Parse_Release();
        EXPECT_EQ(testsupport::ProbeValue(probe, "nb_read_frames"), std::to_string(p.video));
    }
    Converter_Release();
}

TEST(CClient, TheSameProgramRunsAgainstAKxp2pDevice)
{
    testsupport::TempDir files("c_client_p2p_files");
    devsim::Options o = SimulatorOptions();
    // The program asks for record/clip.bin and is expected to receive the clip.bin written into
    // this directory.
    o.upload_dir = files.path();
    o.p2p = true;
    devsim::Device device(o);
    std::string err;
    ASSERT_TRUE(device.Start(&err)) << err;
    // Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. All 256 values occur, zero and line
    // ends among them, which shows up a transfer that treats the data as text.
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    {
        std::ofstream out(files.file("clip.bin"), std::ios::binary);
        out << content;
    }
    uint32_t first_video = 0;
    for (const auto& r : device.Recordings())
        if (r.channel == 0) {
            // The program plays only the first recording found, and on this path downloads a
            // device file instead of recordings, so one count is enough.
            first_video = r.video_frames;
            break;
        }

    testsupport::TempDir out("c_client_p2p");
    setenv("TALVORO_AUDIO", "null", 1);
    // The deployment's rendezvous service, for the program's library.
    setenv("TALVORO_KXP2P_SERVICE", device.p2p_access().c_str(), 1);
    // Eleven arguments with "kxp2p" select the device file download. The address is the device id,
    // and the size limit of 0 is not read on this path.
    const testsupport::RunResult run =
        testsupport::Run({std::string(TALVORO_BIN_DIR) + "/c_client", o.p2p_device_id, "0", "admin", "secret",
                          out.path(), "2024", "2", "29", "0", "kxp2p", "record/clip.bin"});
    unsetenv("TALVORO_KXP2P_SERVICE");
    device.Stop();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto v = Values(run.out);
    EXPECT_EQ(v["login"], "0");
    EXPECT_GE(std::stoi(v["live_video"]), 25);
    EXPECT_EQ(v["live_first"], "1");
    EXPECT_EQ(v["found"], "2");
    EXPECT_EQ(std::stoul(v["played_video"]), first_video) << "played to the recording's last frame";
    EXPECT_EQ(v["played_first"], "1");
    EXPECT_EQ(v["file_bytes"], std::to_string(content.size()));
    // The byte count alone would miss wrong or reordered data; cmp exits with 0 only when the
    // files are identical.
    EXPECT_EQ(testsupport::Run({"cmp", files.file("clip.bin"), out.file("file.bin")}).status, 0);
    EXPECT_EQ(v["ptz"], "0");
    EXPECT_EQ(v["talk_blocks"], "1");
    EXPECT_EQ(v["done"], "0");
}

}  // namespace
