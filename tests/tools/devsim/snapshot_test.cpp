// The simulated cameras' snapshots: the JPEG a clip gives at a moment is
// the picture ffmpeg decodes for that frame of the clip (judged by PSNR
// against that frame and against one three frames away), at every kind of
// place in a clip: a key frame, inside a group of pictures, in the second
// group, in H.265, after the clip looped.
#include "clip.h"
#include "snapshot.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

// PSNR (dB, average over the planes) of a picture against frame n of a
// clip as ffmpeg decodes it (its psnr filter); -1 when ffmpeg gives none.
double Psnr(const std::string& picture, const std::string& clip, int n)
{
    const testsupport::RunResult r = testsupport::Run(
        {"ffmpeg", "-hide_banner", "-i", picture, "-i", kClips + "/" + clip, "-lavfi",
         "[1:v]select=eq(n\\," + std::to_string(n) + ")[frame];[0:v][frame]psnr", "-frames:v", "1", "-f", "null", "-"});
    const size_t at = r.err.find("average:");
    if (at == std::string::npos)
        return -1;
    const std::string value = r.err.substr(at + 8, r.err.find(' ', at) - at - 8);
    return value == "inf" ? 100 : std::atof(value.c_str());
}

TEST(ClipJpeg, IsThePictureOfTheFrameShownAtThatMoment)
{
    struct Case {
        const char* name;
        const char* clip;
        int64_t at_us;
        int frame;  // 25 fps, 50 frames a pass, a key frame every 25
    };
    const Case cases[] = {
        {"H.264 key frame at the start", "h264_640x360_high.h264", 0, 0},
        {"H.264 inside the first group", "h264_640x360_high.h264", 12 * 40000 + 100, 12},
        {"H.264 late in the second group", "h264_640x360_high.h264", 47 * 40000, 47},
        {"H.265 just before the next frame", "h265_352x288_main.hevc", 30 * 40000 + 39999, 30},
        {"after the clip looped", "h264_352x288_baseline.h264", 2000000 + 5 * 40000, 5},
    };
    testsupport::TempDir dir("clip_jpeg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto clip = devsim::LoadClip(kClips, {c.clip, ""}, &error);
        ASSERT_NE(clip, nullptr) << error;
        const std::string jpeg = devsim::ClipJpeg(*clip, c.at_us, &error);
        ASSERT_GT(jpeg.size(), 4u) << error;
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
        const std::string file = dir.file("snapshot.jpg");
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(jpeg.data(), 1, jpeg.size(), f);
        std::fclose(f);
        const double right = Psnr(file, c.clip, c.frame);
        const double wrong = Psnr(file, c.clip, (c.frame + 3) % 50);
        EXPECT_GT(right, 30) << "a JPEG of that frame (" << wrong << " dB against another)";
        EXPECT_GT(right, wrong + 3) << "not of another frame";
    }
}

}  // namespace
