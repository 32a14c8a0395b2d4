// The display conversion at another size than the picture's: Framix's own
// plane scaling then swscale's unscaled converter, against swscale's
// bilinear scaler doing the whole job, on smooth pictures (where any
// two-tap bilinear agrees) whose waves differ in every plane and place, so
// a shifted or swapped plane, a wrong crop or a lost row shows. The planes
// a sink converts itself give the same pixels, written into a buffer wider
// and taller than the picture without touching a byte beyond it.
#include "video.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;

// Fills three 8-bit planes with the chroma halved in both directions and rounded up, so odd sizes
// keep their last column and row. The format passed in has to have that layout.
FramePtr MakeFrame(int width, int height, AVPixelFormat format)
{
    // av_frame_free takes the address of the pointer, so the deleter wraps it and passes its own
    // copy.
    FramePtr f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    f->width = width;
    f->height = height;
    f->format = format;
    // FFmpeg picks the alignment, so a row may be longer than the picture is wide. The loops below
    // step by linesize for that reason.
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    // Slow waves of their own in every plane.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            f->data[0][y * f->linesize[0] + x] =
                uint8_t(std::lround(125 + 90 * std::sin(x / 97.0 + 0.3) * std::cos(y / 131.0 - 0.2)));
    // Plane 1 runs along x where plane 2 runs along y, so swapping them shows. Chroma stays within
    // 128 ± 60 and luma within 125 ± 90, that is 35 to 215, clear of both ends in limited range as
    // well.
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < (height + 1) / 2; ++y)
            for (int x = 0; x < (width + 1) / 2; ++x)
                f->data[p][y * f->linesize[p] + x] =
                    uint8_t(std::lround(128 + 60 * std::sin((p == 1 ? x : y) / 53.0 + p) * std::cos((p == 1 ? y : x) / 71.0)));
    return f;
}

// swscale's bilinear scaler to BGRA over the same crop and colours.
std::vector<uint8_t> Reference(const AVFrame* f, const framix::ScaleSettings& s, int width, int height, bool full)
{
    // A crop starts on a chroma sample.
    const int left = s.region ? s.left & ~1 : 0, top = s.region ? s.top & ~1 : 0;
    // Only the left and top edges are rounded down to even; right and bottom stay. The region from
    // 1201,601 to 1920,1080 becomes 720 by 480 starting at 1200,600.
    const int cw = s.region ? s.right - left : f->width, ch = s.region ? s.bottom - top : f->height;
    SwsContext* sws = sws_getContext(cw, ch, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
    // swscale counts in 16.16 fixed point and 64 is the neutral setting for both values.
    // Brightness 96 gives (32 << 16) / 64 = 32768, contrast 80 gives 81920, which is 1.25, and 1
    // << 16 leaves the saturation alone.
    sws_setColorspaceDetails(sws, coefs, full, coefs, 1, ((s.brightness - 64) << 16) / 64, (s.contrast << 16) / 64,
                             1 << 16);
    // top and left are even here, so half of them is an exact chroma position.
    const uint8_t* src[4] = {f->data[0] + top * f->linesize[0] + left,
                             f->data[1] + top / 2 * f->linesize[1] + left / 2,
                             f->data[2] + top / 2 * f->linesize[2] + left / 2, nullptr};
    std::vector<uint8_t> out(size_t(width) * height * 4);
    uint8_t* dst[4] = {out.data()};
    int dst_stride[4] = {width * 4};
    sws_scale(sws, src, f->linesize, 0, ch, dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

// One conversion. The name also becomes the test's name, and full_range is put on the frame, not
// into the settings.
struct Case {
    const char* name;
    int src_width, src_height;
    int width, height;
    framix::ScaleSettings settings;
    bool full_range;
};

// Right and bottom lie just outside the region: 100 to 740 is 640 pixels wide.
framix::ScaleSettings Region(int left, int top, int right, int bottom)
{
    framix::ScaleSettings s;
    s.region = true;
    s.left = left;
    s.top = top;
    s.right = right;
    s.bottom = bottom;
    return s;
}

framix::ScaleSettings Colours(int brightness, int contrast)
{
    framix::ScaleSettings s;
    s.brightness = brightness;
    s.contrast = contrast;
    return s;
}

class FramixScaledConversion : public testing::TestWithParam<Case> {};

TEST_P(FramixScaledConversion, MatchesSwscalesBilinearPixelForPixel)
{
    const Case& c = GetParam();
    FramePtr frame = MakeFrame(c.src_width, c.src_height, AV_PIX_FMT_YUV420P);
    if (c.full_range)
        frame->color_range = AVCOL_RANGE_JPEG;
    // Declared outside the loop, so the second pass meets the tables and buffers the first one
    // left.
    framix::Scaler scaler;
    framix::Image image;
    framix::PlanarToBgra to_bgra;
    // Twice through the same scaler: kept tables and buffers give the same.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        ASSERT_TRUE(scaler.Convert(frame.get(), c.settings, c.width, c.height, false, image));
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        ASSERT_GE(image.stride, c.width * 4);
        ASSERT_GE(image.pixels.size(), size_t(image.stride) * c.height);
        const std::vector<uint8_t> ref = Reference(frame.get(), c.settings, c.width, c.height, c.full_range);
        double sum = 0;
        int worst = 0, worst_x = 0, worst_y = 0;
        // Compares blue, green and red and skips the fourth byte. The two buffers have different
        // row lengths: image.stride in one, exactly c.width pixels in the other.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(int(image.pixels[size_t(y) * image.stride + x * 4 + k]) -
                                           int(ref[(size_t(y) * c.width + x) * 4 + k]));
                    sum += d;
                    if (d > worst) {
                        worst = d;
                        worst_x = x;
                        worst_y = y;
                    }
                }
        const double mean = sum / (3.0 * c.width * c.height);
        // The mean catches a small error spread over the whole picture, the worst value a single
        // lost row or edge that the mean would hide.
        EXPECT_LT(mean, 2.0);
        EXPECT_LT(worst, 24) << "at " << worst_x << "," << worst_y;

        framix::Image planes;
        ASSERT_TRUE(scaler.ConvertPlanar(frame.get(), c.settings, c.width, c.height, planes));
        ASSERT_TRUE(planes.planar);
        EXPECT_EQ(planes.full_range, c.full_range);
        // Each row gets 12 bytes more than the picture needs, and the buffer one row more, all
        // filled with a known byte. At 5 by 3 a row is 32 bytes, 20 of picture and 12 that must
        // stay as they were.
        const int stride = c.width * 4 + 12;
        constexpr uint8_t kUntouched = 0xA5;
        std::vector<uint8_t> shown(size_t(stride) * size_t(c.height + 1), kUntouched);
        ASSERT_TRUE(to_bgra.Convert(planes.data, planes.stride, c.width, c.height, planes.full_range,
                                    c.settings.brightness, c.settings.contrast, shown.data(), stride));
        std::string differ, touched;
        // Goes one row past the picture. There picture is 0, so the whole row must be untouched.
        for (int y = 0; y <= c.height; ++y) {
            const uint8_t* row = shown.data() + size_t(y) * size_t(stride);
            const int picture = y < c.height ? c.width * 4 : 0;
            // No tolerance here, and the fourth byte counts too: both ways have to give the same
            // bytes.
            if (picture && std::memcmp(row, image.pixels.data() + size_t(y) * size_t(image.stride), size_t(picture)))
                differ += std::to_string(y) + " ";
            for (int x = picture; x < stride; ++x)
                if (row[x] != kUntouched) {
                    touched += std::to_string(y) + " ";
                    break;
                }
        }
        EXPECT_EQ(differ, "") << "rows that differ from the BGRA conversion";
        EXPECT_EQ(touched, "") << "rows written past the picture";
    }
}

// Covers shrinking, by exactly 5 in one case, enlarging, odd target sizes, regions, colour
// settings and full range. The zoomed region is 640 by 360 shown at twice its size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FramixScaledConversion,
    testing::Values(Case{"Down1080pToCell", 1920, 1080, 1024, 576, {}, false},
                    Case{"DownToOddSizes", 1920, 1080, 641, 361, {}, false},
                    Case{"DownFiveTimes", 1920, 1080, 384, 216, {}, false},
                    Case{"Up", 640, 360, 1001, 703, {}, false},
                    Case{"RegionZoomed", 1920, 1080, 1280, 720, Region(100, 50, 740, 410), false},
                    Case{"RegionOddEdges", 1920, 1080, 500, 300, Region(1201, 601, 1920, 1080), false},
                    Case{"BrightnessAndContrast", 1920, 1080, 1024, 576, Colours(96, 80), false},
                    Case{"FullRange", 1920, 1080, 1024, 576, {}, true},
                    Case{"TinyTarget", 64, 36, 5, 3, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
