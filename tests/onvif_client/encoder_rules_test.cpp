// The resolution tables and codec names of the encoder operations, both
// directions over every row that decides a lookup.
#include "encoder_rules.h"
#include "onvif_rules.h"

#include <netclient.h>

#include <gtest/gtest.h>

#include <string>

// Compares the encoder lookups with tables written out by hand: flag to size, size to flag, and
// codec code to name and back. The two resolution directions are not inverses, so each has its own
// table: 704x576 belongs to flags 4 and 0 but gives 4 back, and 2304x1296 gives 256 although 256
// stands for 2048x1536. The last test calls two functions built as C to compare record sizes
// across the language border.
extern "C" int netclient_c_face_encoder_options(void);
extern "C" int netclient_c_face_codec_capability(void);

namespace {

TEST(EncoderRules, FlagsGiveTheFirstRowOfTheirTable)
{
    const struct {
        int flag, width, height;
    } rows[] = {
        {8, 640, 480},     {16, 1280, 720},   {32, 1280, 960},    {64, 1280, 1024},  {128, 1920, 1080},
        {256, 2048, 1536}, {512, 1600, 1200}, {1024, 640, 360},   {2048, 320, 240},  {4096, 2560, 1600},
        {8192, 2560, 2048}, {4, 704, 576},    {2, 704, 288},      {1, 352, 288},     {0, 704, 576},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.flag);
        int w = -1, h = -1;
        ASSERT_TRUE(onvif::resolution_of_flag(r.flag, &w, &h));
        EXPECT_EQ(w, r.width);
        EXPECT_EQ(h, r.height);
    }
    // 3 and 5 are sums of known flags (1 + 2 and 1 + 4), so the lookup must match the whole value
    // and not test bits. A failed lookup leaves both outputs alone.
    for (int flag : {3, 5, 16384, -1}) {
        int w = 7, h = 9;
        EXPECT_FALSE(onvif::resolution_of_flag(flag, &w, &h)) << flag;
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
    }
}

TEST(EncoderRules, SizesGiveTheFlagOfTheFirstMatchingRow)
{
    const struct {
        int width, height, flag;
    } rows[] = {
        // general
        {1920, 1080, 128}, {1280, 720, 16}, {1280, 1024, 64}, {2048, 1536, 256}, {2304, 1296, 256},
        {1600, 1200, 512}, {1280, 960, 32}, {320, 240, 2048}, {2560, 1600, 4096}, {2592, 1520, 4096},
        {2304, 1728, 4096}, {2688, 1512, 4096}, {2560, 2048, 8192}, {2592, 1920, 8192}, {2560, 1920, 8192},
        {2592, 1944, 8192}, {640, 480, 8}, {704, 480, 4}, {640, 360, 1024},
        // 576-line (704x576 is 4: the row with 0 comes later)
        {704, 576, 4}, {720, 576, 4}, {704, 288, 2}, {352, 288, 1}, {640, 352, 1024},
        // 480-line
        {704, 240, 2}, {352, 240, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        int flag = -5;
        ASSERT_TRUE(onvif::flag_of_resolution(r.width, r.height, &flag));
        EXPECT_EQ(flag, r.flag);
    }
    int flag = 77;
    // 2560 is a known width with heights 1600, 1920 and 2048, so one matching dimension is not
    // enough.
    EXPECT_FALSE(onvif::flag_of_resolution(2560, 1440, &flag));
    EXPECT_EQ(flag, 77);  // unknown sizes leave the value as it was
}

TEST(EncoderRules, CodecNamesAndCodesGoBothWays)
{
    for (int code : {onvif::kCodecH264, onvif::kCodecMpeg4, onvif::kCodecJpeg, onvif::kCodecH265})
        EXPECT_EQ(onvif::VideoCodecCode(onvif::codec_name(code)), code);
    // Unknown codes still get a name while unknown names get -1, so a failed name lookup passed on
    // to codec_name comes out as H264.
    EXPECT_STREQ(onvif::codec_name(0), "H264");
    EXPECT_STREQ(onvif::codec_name(-1), "H264");
    EXPECT_EQ(onvif::VideoCodecCode("VP8"), -1);
}

// The header's static_asserts fix the layout; a C caller must see the same
// sizes.
TEST(EncoderRules, RecordsHaveTheSameSizeInC)
{
    EXPECT_EQ(netclient_c_face_encoder_options(), 412);
    EXPECT_EQ(netclient_c_face_codec_capability(), 320);
    EXPECT_EQ(int(sizeof(OnvifEncoderOptions)), 412);
}

}  // namespace
