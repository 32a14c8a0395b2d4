/*
 * Writes AVI files through the library's open, write and close calls and has ffprobe and a full
 * decode judge the result. Fixture clips are cut into access units, built into frames with or
 * without G.711 sound, and handed over one serialized frame per call. A file is probed only after
 * its handle has been closed. Other tests cover a recording that starts between key frames, input
 * that must be refused, and the symbols the shared library shows when it is loaded at run time.
 */
#include "frame_builder.h"
#include "kx_avi.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sstream>

namespace {

using testsupport::Probe;
using testsupport::ProbeValue;

std::string Clip(const std::string& name) { return std::string(TALVORO_FIXTURE_DIR) + "/clips/" + name; }

// The codecs are chosen by the file name's ending alone. Without an audio file the block list
// stays empty and only video frames are built. A clip that cannot be read is recorded as a
// failure, but the test goes on with whatever was read.
std::vector<framebuilder::Frame> ClipFrames(const std::string& video, const std::string& audio)
{
    const bool hevc = video.ends_with(".hevc");
    std::vector<framebuilder::AccessUnit> aus;
    EXPECT_TRUE(framebuilder::ReadAnnexB(Clip(video), hevc ? "hevc" : "h264", aus));
    framebuilder::BuildOptions opt;
    opt.video_codec = hevc ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
    opt.audio_codec = audio.ends_with(".ulaw") ? MEDIA_CODEC_G711U : MEDIA_CODEC_G711A;
    std::vector<std::vector<uint8_t>> blocks;
    if (!audio.empty())
        blocks = framebuilder::ReadG711Blocks(Clip(audio));
    return framebuilder::BuildFrames(aus, blocks, opt);
}

// Each frame must be accepted with 0. A failed ASSERT ends only this function, so the caller still
// goes on to close the handle.
void WriteAll(KX_AVI_HANDLE h, const std::vector<framebuilder::Frame>& frames)
{
    for (const auto& f : frames) {
        std::vector<uint8_t> raw = framebuilder::Serialize({f}, false);
        ASSERT_EQ(AVI_API_Write(h, raw.data(), int(raw.size())), 0);
    }
}

struct AviCase {
    // Used as the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* video;
    const char* audio;
    const char* vcodec;
    const char* acodec;  // "" when no audio stream
    int width, height;
};

class KxAviClips : public testing::TestWithParam<AviCase> {};

TEST_P(KxAviClips, ReadsBackWithCodecSizeFramesAndCleanDecode)
{
    const AviCase& c = GetParam();
    testsupport::TempDir dir("kxavi");
    const std::string path = dir.file("out.avi");
    KX_AVI_HANDLE h = AVI_API_Open(path.c_str(), 0, 0, 1);
    ASSERT_NE(h, nullptr);
    WriteAll(h, ClipFrames(c.video, c.audio));
    ASSERT_EQ(AVI_API_Close(h), 0);

    const std::string v = Probe(path, "stream=codec_name,width,height,nb_read_frames", true, "v:0");
    EXPECT_EQ(ProbeValue(v, "codec_name"), c.vcodec) << v;
    EXPECT_EQ(ProbeValue(v, "width"), std::to_string(c.width));
    EXPECT_EQ(ProbeValue(v, "height"), std::to_string(c.height));
    // Counted by reading the frames, not taken from the file's index. The clip with several slices
    // to a picture must give 50 as well, one frame for each picture.
    EXPECT_EQ(ProbeValue(v, "nb_read_frames"), "50");
    const std::string a = Probe(path, "stream=codec_name,sample_rate", false, "a:0");
    EXPECT_EQ(ProbeValue(a, "codec_name"), c.acodec) << a;

    // Probing looks at the streams, while this decodes the file and expects not a single message.
    EXPECT_EQ(testsupport::DecodeComplaints(path), "");
}

INSTANTIATE_TEST_SUITE_P(
    Clips, KxAviClips,
    testing::Values(AviCase{"h264_alaw", "h264_640x360_high.h264", "tone.alaw", "h264", "pcm_alaw", 640, 360},
                    AviCase{"h264_slices_ulaw", "h264_640x360_slices.h264", "tone.ulaw", "h264", "pcm_mulaw", 640, 360},
                    AviCase{"h265_video_only", "h265_352x288_main.hevc", "", "hevc", "", 352, 288}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KxAvi, FramesBeforeFirstKeyAreSkippedAndBadInputRefused)
{
    testsupport::TempDir dir("kxavi");
    auto frames = ClipFrames("h264_352x288_baseline.h264", "");
    // Start in the middle of the first GOP: frames 5..49, so 20 frames
    // precede the key frame at 25.
    std::vector<framebuilder::Frame> tail(frames.begin() + 5, frames.end());
    const std::string path = dir.file("tail.avi");
    KX_AVI_HANDLE h = AVI_API_Open(path.c_str(), 0, 0, 1);
    ASSERT_NE(h, nullptr);
    // WriteAll expects 0 for every frame, so the ones skipped before the key frame count as
    // success and not as an error.
    WriteAll(h, tail);

    // Begins with the bytes 0, 0, 1 like a frame, but ten bytes are too few to be one.
    const uint8_t short_frame[10] = {0, 0, 1, 0xB7};
    EXPECT_EQ(AVI_API_Write(h, short_frame, sizeof short_frame), -1);
    std::vector<uint8_t> lying = framebuilder::Serialize({tail.back()}, false);
    lying.resize(lying.size() - 1);  // payload length says one byte more
    EXPECT_EQ(AVI_API_Write(h, lying.data(), int(lying.size())), -1);
    EXPECT_EQ(AVI_API_Write(nullptr, lying.data(), int(lying.size())), -1);
    ASSERT_EQ(AVI_API_Close(h), 0);

    const std::string v = Probe(path, "stream=nb_read_frames", true, "v:0");
    // Of the 45 frames written, the 20 before the key frame are left out. The refused writes came
    // before the close, so this also shows that they added no frame.
    EXPECT_EQ(ProbeValue(v, "nb_read_frames"), "25");

    // Directories that do not exist are not created; the open just fails.
    EXPECT_EQ(AVI_API_Open(dir.file("missing/dir/x.avi").c_str(), 0, 0, 1), nullptr);
    EXPECT_EQ(AVI_API_Open(nullptr, 0, 0, 1), nullptr);
}

TEST(KxAvi, LoadsAtRunTimeWithOnlyItsThreeFunctionsVisible)
{
    // RTLD_NOW resolves every symbol during the load, so a missing dependency fails here and not
    // at some later call. RTLD_LOCAL keeps the library's symbols out of the rest of the program.
    void* lib = dlopen((std::string(TALVORO_BIN_DIR) + "/libKX_AVI.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "AVI_API_Open"), nullptr);
    EXPECT_NE(dlsym(lib, "AVI_API_Write"), nullptr);
    EXPECT_NE(dlsym(lib, "AVI_API_Close"), nullptr);
    dlclose(lib);

    // Nothing else of ours is exported.
    auto nm = testsupport::Run({"nm", "-D", "--defined-only", std::string(TALVORO_BIN_DIR) + "/libKX_AVI.so"});
    ASSERT_EQ(nm.status, 0);
    std::istringstream lines(nm.out);
    std::string addr, kind, name;
    // Defined symbols are listed with an address, a kind and a name. Undefined ones have no
    // address and would throw this reading in threes out of step, which is why nm is told to leave
    // them out.
    while (lines >> addr >> kind >> name) {
        // T marks a global function in the code section.
        if (kind == "T") {
            EXPECT_TRUE(name.starts_with("AVI_API_")) << name;
        }
    }
}

}  // namespace
