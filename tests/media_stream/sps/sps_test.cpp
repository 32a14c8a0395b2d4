/*
 * Checks the H.264 and H.265 SPS readers, the bit reader and the NAL scanner against units whose
 * fields are known. Table rows hold a field struct and the expected outcome; the test support
 * library turns the struct into bytes, and the same bytes then go through the internal parser, the
 * display size call and the exported C functions, whose answers must fit together. Two sizes are
 * kept apart throughout: the coded size in whole blocks and the shown size after cropping. Later
 * tests look for the SPS inside whole frames and in encoded clips read from disk.
 */
#include "analysis.h"
#include "media_test_support.h"
#include "nal_scanner.h"
#include "rbsp_reader.h"
#include "sps_reader.h"

#include <nalscope.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace Nalscope;
using testsupport::AnnexB;
using testsupport::BuildH264Sps;
using testsupport::BuildH265Sps;
using testsupport::H264SpsFields;
using testsupport::H265SpsFields;

namespace {

// A file that cannot be opened yields an empty vector rather than an error, so the caller has to
// check for emptiness before using the bytes.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The base for the H.264 rows: (119 + 1) * 16 = 1920 wide and (67 + 1) * 16 = 1088 high. The
// bottom offset of 4 counts in units of two rows for progressive 4:2:0, which removes 8 rows and
// leaves 1080. A row that changes the chroma format or the interlacing changes that unit, so it
// has to set the offset again to still end at 1080.
H264SpsFields Main1080()
{
    H264SpsFields f;
    f.profile_idc = 77;
    f.pic_width_in_mbs_minus1 = 119;
    f.pic_height_in_map_units_minus1 = 67;
    f.frame_cropping_flag = true;
    f.frame_crop_bottom_offset = 4;
    return f;
}

// Changes nothing but the profile, so a row built from the default shows whether the reader picks
// the right field layout for that profile number.
H264SpsFields High(int profile, H264SpsFields f = Main1080())
{
    f.profile_idc = profile;
    return f;
}

struct H264Case {
    const char* name;
    H264SpsFields fields;
    // When this is not None the four sizes are written as 0 and are not compared, because the test
    // returns before it reaches them.
    SpsError error;
    int width, height;              // shown
    int coded_width, coded_height;  // before cropping
};

// Takes the fields by value, so the edit never reaches the caller's struct. The plain function
// pointer accepts only lambdas without captures.
H264SpsFields With(H264SpsFields f, void (*edit)(H264SpsFields&))
{
    edit(f);
    return f;
}

// Crop offsets are scaled by chroma format and interlacing. Interlaced 4:2:0: 34 map units * 32 =
// 1088 rows, and 2 * 4 rows come off. 4:2:2: 4 * 2 columns leave 1912, while 8 * 1 rows leave
// 1080. Monochrome: 3 * 1 columns leave 1917. The refused rows sit at limits: (300 + 244) * 2 =
// 1088 leaves no rows, and two offsets of 0x7FFFFFFF, added and doubled, would wrap to -4 in 32
// bits and look harmless if the reader did not use wider arithmetic or check first.
const H264Case kH264Cases[] = {
    {"main_1920x1080_crop_bottom_4", Main1080(), SpsError::None, 1920, 1080, 1920, 1088},
    {"high_chroma_420_1920x1080", High(100), SpsError::None, 1920, 1080, 1920, 1088},
    {"interlaced_34_map_units_crop_bottom_2",
     With(Main1080(), [](H264SpsFields& f) { f.frame_mbs_only_flag = false; f.pic_height_in_map_units_minus1 = 33; f.frame_crop_bottom_offset = 2; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"high_scaling_matrix_all_lists_absent",
     With(High(100), [](H264SpsFields& f) { f.seq_scaling_matrix_present_flag = true; }), SpsError::None, 1920, 1080,
     1920, 1088},
    {"high_scaling_lists_present",
     With(High(100), [](H264SpsFields& f) { f.seq_scaling_matrix_present_flag = true; f.seq_scaling_list_present_flag = {true, false, true, false, false, true, true, true}; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"high444_twelve_scaling_lists",
     With(High(244), [](H264SpsFields& f) { f.chroma_format_idc = 3; f.seq_scaling_matrix_present_flag = true; f.seq_scaling_list_present_flag = std::vector<bool>(12, true); f.frame_crop_bottom_offset = 8; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"high422_crop_unit_y_is_one",
     With(High(122), [](H264SpsFields& f) { f.chroma_format_idc = 2; f.frame_crop_bottom_offset = 8; f.frame_crop_right_offset = 4; }),
     SpsError::None, 1912, 1080, 1920, 1088},
    {"monochrome_crop_units_of_one",
     With(High(100), [](H264SpsFields& f) { f.chroma_format_idc = 0; f.frame_crop_bottom_offset = 8; f.frame_crop_left_offset = 3; }),
     SpsError::None, 1917, 1080, 1920, 1088},
    {"separate_colour_planes",
     With(High(244), [](H264SpsFields& f) { f.chroma_format_idc = 3; f.separate_colour_plane_flag = true; f.frame_crop_bottom_offset = 8; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"cavlc444_profile_44", With(High(44), [](H264SpsFields& f) { f.chroma_format_idc = 3; f.frame_crop_bottom_offset = 8; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"scalable_high_83", High(83), SpsError::None, 1920, 1080, 1920, 1088},
    {"scalable_high_86", High(86), SpsError::None, 1920, 1080, 1920, 1088},
    {"multiview_high_118", High(118), SpsError::None, 1920, 1080, 1920, 1088},
    {"stereo_high_128", High(128), SpsError::None, 1920, 1080, 1920, 1088},
    {"profile_134", High(134), SpsError::None, 1920, 1080, 1920, 1088},
    {"profile_135", High(135), SpsError::None, 1920, 1080, 1920, 1088},
    {"multiview_depth_high_138", High(138), SpsError::None, 1920, 1080, 1920, 1088},
    {"profile_139", High(139), SpsError::None, 1920, 1080, 1920, 1088},
    {"high10_bit_depth_2", With(High(110), [](H264SpsFields& f) { f.bit_depth_luma_minus8 = 2; f.bit_depth_chroma_minus8 = 2; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"poc_type_1_with_cycle",
     With(Main1080(), [](H264SpsFields& f) { f.pic_order_cnt_type = 1; f.num_ref_frames_in_pic_order_cnt_cycle = 5; f.offset_for_non_ref_pic = -7; }),
     SpsError::None, 1920, 1080, 1920, 1088},
    {"poc_type_2_cif", With(Main1080(), [](H264SpsFields& f) { f.pic_order_cnt_type = 2; f.pic_width_in_mbs_minus1 = 21; f.pic_height_in_map_units_minus1 = 17; f.frame_cropping_flag = false; }),
     SpsError::None, 352, 288, 352, 288},
    {"odd_1366x768", With(High(100), [](H264SpsFields& f) { f.pic_width_in_mbs_minus1 = 85; f.pic_height_in_map_units_minus1 = 47; f.frame_crop_bottom_offset = 0; f.frame_crop_right_offset = 5; }),
     SpsError::None, 1366, 768, 1376, 768},
    {"poc_cycle_above_255", With(Main1080(), [](H264SpsFields& f) { f.pic_order_cnt_type = 1; f.num_ref_frames_in_pic_order_cnt_cycle = 256; }),
     SpsError::OutOfRange, 0, 0, 0, 0},
    {"poc_type_3", With(Main1080(), [](H264SpsFields& f) { f.pic_order_cnt_type = 3; }), SpsError::OutOfRange, 0, 0, 0, 0},
    {"chroma_format_idc_4", With(High(100), [](H264SpsFields& f) { f.chroma_format_idc = 4; }), SpsError::OutOfRange, 0, 0, 0, 0},
    {"bit_depth_above_14", With(High(110), [](H264SpsFields& f) { f.bit_depth_luma_minus8 = 7; }), SpsError::OutOfRange, 0, 0, 0, 0},
    {"seq_parameter_set_id_32", With(Main1080(), [](H264SpsFields& f) { f.seq_parameter_set_id = 32; }), SpsError::OutOfRange, 0, 0, 0, 0},
    {"log2_max_frame_num_minus4_13", With(Main1080(), [](H264SpsFields& f) { f.log2_max_frame_num_minus4 = 13; }), SpsError::OutOfRange, 0, 0, 0, 0},
    {"crop_takes_whole_height", With(Main1080(), [](H264SpsFields& f) { f.frame_crop_top_offset = 300; f.frame_crop_bottom_offset = 244; }),
     SpsError::OutOfRange, 0, 0, 0, 0},
    {"crop_beyond_width", With(Main1080(), [](H264SpsFields& f) { f.frame_crop_left_offset = 0x7FFFFFFF; f.frame_crop_right_offset = 0x7FFFFFFF; }),
     SpsError::OutOfRange, 0, 0, 0, 0},
    {"width_beyond_65536", With(Main1080(), [](H264SpsFields& f) { f.pic_width_in_mbs_minus1 = 0xFFFFFFF0u; }), SpsError::OutOfRange, 0, 0, 0, 0},
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would be dumped as raw bytes. It must stay in the same namespace
// as H264Case.
void PrintTo(const H264Case& c, std::ostream* os) { *os << c.name; }

// Inside this namespace the fixture hides the parser's struct of the same name, which is why the
// tests spell that one Nalscope::H264Sps. The H.265 fixture does the same.
class H264Sps : public testing::TestWithParam<H264Case> {};

TEST_P(H264Sps, ReadsShownAndCodedSize)
{
    const H264Case& c = GetParam();
    const std::vector<uint8_t> nal = BuildH264Sps(c.fields);
    Nalscope::H264Sps sps;
    // The second parse sits in the failure message, so it runs only when the comparison fails and
    // serves to name the error that came back.
    ASSERT_EQ(ParseH264Sps(nal.data(), nal.size(), &sps), c.error) << SpsErrorText(ParseH264Sps(nal.data(), nal.size(), &sps));
    // Starting at -1 keeps an output that was never written from matching an expected size.
    int w = -1, h = -1;
    EXPECT_EQ(CAnalysisH264::GetSPSInfo(nal.data(), nal.size(), &w, &h), c.error == SpsError::None);
    // The record is byte-packed: its fields are read by value (the unary +).
    H264SpsInfo raw{};
    // This call takes its length in bits, unlike the others here, which take bytes. It reports the
    // coded size, so its height is 1088 where the calls above give 1080.
    const int rc = h264_parse_sequence_parameter_set(&raw, nal.data(), int(nal.size() * 8));
    if (c.error != SpsError::None) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(+raw.width, 0) << "a failed read leaves the record alone";
        return;
    }
    EXPECT_EQ(sps.width, c.width);
    EXPECT_EQ(sps.height, c.height);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(+raw.width, c.coded_width);
    EXPECT_EQ(+raw.height, c.coded_height);
    EXPECT_EQ(raw.profile_idc, c.fields.profile_idc);
    // The builder's header byte is (3 << 5) | 7 = 0x67, which splits back into reference idc 3 and
    // unit type 7.
    EXPECT_EQ(raw.nal_unit_type, 7);
    EXPECT_EQ(raw.nal_ref_idc, 3);
    EXPECT_EQ(raw.frame_mbs_only_flag, c.fields.frame_mbs_only_flag ? 1 : 0);
    EXPECT_EQ(+raw.pic_order_cnt_type, c.fields.pic_order_cnt_type);
    // For Main and other profiles without these fields the record keeps the 0 it was initialised
    // with. That 0 does not mean monochrome here: the crop of such rows is still scaled as 4:2:0.
    if (H264HasChromaInfo(unsigned(c.fields.profile_idc))) {
        EXPECT_EQ(+raw.chroma_format_idc, c.fields.chroma_format_idc);
        EXPECT_EQ(+raw.bit_depth_luma_minus8, c.fields.bit_depth_luma_minus8);
        EXPECT_EQ(raw.seq_scaling_matrix_present_flag, c.fields.seq_scaling_matrix_present_flag ? 1 : 0);
    } else {
        EXPECT_EQ(+raw.chroma_format_idc, 0u) << "not written for profiles without chroma fields";
    }

    SpsPictureInfo info{};
    // This call returns both sizes at once, so one result is compared with the shown and the coded
    // columns of the row.
    ASSERT_EQ(get_picture_info_from_sps(nal.data(), unsigned(nal.size()), NALSCOPE_KIND_H264, &info), 0);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.coded_width, c.coded_width);
    EXPECT_EQ(info.coded_height, c.coded_height);
    EXPECT_EQ(info.profile, c.fields.profile_idc);
    EXPECT_EQ(info.level, c.fields.level_idc);
    EXPECT_EQ(info.interlaced, c.fields.frame_mbs_only_flag ? 0 : 1);

    // Every shorter unit is refused or, where it ends after the fields the
    // reader needs, gives the same answer; none reads past its end.
    for (size_t len = 0; len < nal.size(); ++len) {
        // Copying the prefix into a vector of its own puts the end of the allocation at the cut,
        // so a memory checker can notice a read beyond it. The first round has length 0, where
        // data() may be null.
        std::vector<uint8_t> cut(nal.begin(), nal.begin() + long(len));
        Nalscope::H264Sps s2;
        const SpsError e = ParseH264Sps(cut.data(), cut.size(), &s2);
        if (e == SpsError::None) {
            EXPECT_EQ(s2.width, c.width) << "prefix of " << len;
            EXPECT_EQ(s2.height, c.height) << "prefix of " << len;
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, H264Sps, testing::ValuesIn(kH264Cases),
                         [](const testing::TestParamInfo<H264Case>& i) { return std::string(i.param.name); });

// Searches for field values whose encoding needs an escape, then checks that the sizes still come
// out right. Whether one is needed depends on how the zero bits fall on byte boundaries, so the
// loop tries many sizes and stops after three hits.
TEST(H264SpsReader, EmulationPreventionBytesAreRemoved)
{
    // Long runs of zero bits in the size fields make the encoder insert
    // emulation_prevention_three_byte; a reader that keeps them misreads.
    int found = 0;
    for (uint32_t i = 0; i < 4096 * 4 && found < 3; ++i) {
        H264SpsFields f = Main1080();
        // Without cropping the shown size is just the block count times 16, which keeps the
        // expected values below simple.
        f.frame_cropping_flag = false;
        // At i = 0 the width is coded as 4096, which is 12 zeros, a one and 12 zeros, and the
        // height as 2048, with 11 zeros before its one, so 23 zero bits meet. Each width is tried
        // with the heights 2048, 1024, 512 and 256. The quotient i / 4 reaches at most 4095, so
        // the unsigned subtraction ends at 0 and does not wrap.
        f.pic_width_in_mbs_minus1 = 4095 - i / 4;
        f.pic_height_in_map_units_minus1 = (2048u >> (i % 4)) - 1;
        int escapes = 0;
        const std::vector<uint8_t> nal = BuildH264Sps(f, &escapes);
        if (escapes == 0)
            continue;
        ++found;
        SCOPED_TRACE(f.pic_width_in_mbs_minus1);
        int width = 0, height = 0;
        ASSERT_TRUE(CAnalysisH264::GetSPSInfo(nal.data(), nal.size(), &width, &height));
        EXPECT_EQ(width, int(f.pic_width_in_mbs_minus1 + 1) * 16);
        EXPECT_EQ(height, int(f.pic_height_in_map_units_minus1 + 1) * 16);
    }
    // Guards against an empty pass: if the builder stopped inserting escapes, the loop would skip
    // every candidate and check nothing.
    EXPECT_GE(found, 1) << "no escaped SPS produced";
}

TEST(H264SpsReader, NotAnSpsAndReadsPastTheEndFail)
{
    const std::vector<uint8_t> sps = BuildH264Sps(Main1080());
    std::vector<uint8_t> pps = sps;
    // 0x68 keeps the reference idc and changes only the unit type from 7 to 8. The payload is
    // still a valid SPS, so the refusal must come from the header byte.
    pps[0] = 0x68;
    H264SpsInfo raw{};
    EXPECT_EQ(h264_parse_sequence_parameter_set(&raw, pps.data(), int(pps.size() * 8)), -1);
    EXPECT_EQ(raw.nal_unit_type, 0);
    // A bit count that ends inside the SPS is a failure, not zeros.
    EXPECT_EQ(h264_parse_sequence_parameter_set(&raw, sps.data(), 8 * 6), -1);
    EXPECT_EQ(h264_parse_sequence_parameter_set(&raw, sps.data(), -8), -1);
    EXPECT_EQ(h264_parse_sequence_parameter_set(nullptr, sps.data(), 800), -1);
    EXPECT_EQ(h264_parse_sequence_parameter_set(&raw, nullptr, 800), -1);
    // The same record is used again after the failures above, so an earlier refusal must not stop
    // a later good read.
    EXPECT_EQ(h264_parse_sequence_parameter_set(&raw, sps.data(), int(sps.size() * 8)), 0);
    // Reserved bytes are never written.
    H264SpsInfo marked;
    // The fill value makes a write visible: a reserved byte that the parser cleared or overwrote
    // would no longer read 0xEE, while the width below shows that the real fields were filled in.
    std::memset(&marked, 0xEE, sizeof marked);
    ASSERT_EQ(h264_parse_sequence_parameter_set(&marked, sps.data(), int(sps.size() * 8)), 0);
    EXPECT_EQ(marked.reserved0, 0xEE);
    EXPECT_EQ(marked.reserved1, 0xEE);
    EXPECT_EQ(marked.reserved2[0], 0xEE);
    EXPECT_EQ(marked.reserved2[523], 0xEE);
    EXPECT_EQ(marked.reserved3[25], 0xEE);
    EXPECT_EQ(+marked.width, 1920);
}

TEST(RbspReader, ExpGolombLimitsAndEscapes)
{
    // In the longest valid code, 31 zeros and a one are followed by 31 ones, giving (2^31 - 1) +
    // (2^31 - 1) = 2^32 - 2. One more leading zero is refused. In {0x00, 0x40} nine zeros precede
    // the one, so nine bits should follow, but only six are left.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t value;
        bool failed;
    } cases[] = {
        {"ue 0", {0x80}, 0, false},
        {"ue 31 leading zeros gives 2^32 - 2", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, false},
        {"ue 32 leading zeros fails", {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, 0, true},
        {"ue cut short fails", {0x00, 0x40}, 0, true},
        {"all zeros fail", {0x00, 0x00}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No 00 00 0x runs here except where the case wants a long prefix,
        // so build the raw bytes without the reader's escape handling.
        RbspReader r(c.bytes.data(), c.bytes.size());
        const uint32_t v = r.ue();
        EXPECT_EQ(r.failed(), c.failed);
        // After a failure the returned value means nothing to the caller; only failed() counts.
        if (!c.failed) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The first 24 bits come from 00 00 01, because the 03 between them is dropped, and the next
    // 16 from 00 00. That uses up the payload, since the last 03 is dropped as well.
    const uint8_t escaped[] = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
    RbspReader r(escaped, sizeof escaped);
    EXPECT_EQ(r.u(24), 0x000001u);
    EXPECT_EQ(r.u(16), 0u);
    // Reading exactly up to the end is not a failure; the flag may rise only with the next bit
    // asked for.
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.u(1), 0u) << "the final 03 protects nothing and ends the unit";
    EXPECT_TRUE(r.failed());
}

struct H265Case {
    const char* name;
    H265SpsFields fields;
    // Kept apart from the sizes because the two can disagree: with differing bit depths the
    // exported call returns -1, yet the size is still read.
    int export_result;       // h265_parse_sequence_parameter_set
    // A width of 0 marks a row whose SPS is refused altogether, and the test branches on it.
    int width, height;       // shown
};

// With no edit it returns the struct's defaults, which the first table row expects to read as
// 1920x1080.
H265SpsFields H265(void (*edit)(H265SpsFields&) = nullptr)
{
    H265SpsFields f;
    if (edit)
        edit(f);
    return f;
}

// Window offsets count in chroma samples. 4:2:0: 1368 - 1 * 2 = 1366 and 1088 - 4 * 2 = 1080.
// 4:4:4: 360 - 3 = 357 and 248 - 7 = 241. 4:2:2 halves only the width, so 360 - 3 * 2 = 354 while
// the height stays 241. In the swallowed picture (480 + 480) * 2 = 1920 leaves no columns. The
// sub-layer rows move the size fields further along, which a reader that skips the wrong number of
// bits would misread.
const H265Case kH265Cases[] = {
    {"main_1920x1080", H265(), 0, 1920, 1080},
    {"main_1920x1088_window_8", H265([](H265SpsFields& f) { f.pic_height_in_luma_samples = 1088; f.conformance_window_flag = true; f.conf_win_bottom_offset = 4; }),
     0, 1920, 1080},
    {"x265_1366x768_reads_1368_coded", H265([](H265SpsFields& f) { f.pic_width_in_luma_samples = 1368; f.pic_height_in_luma_samples = 768; f.conformance_window_flag = true; f.conf_win_right_offset = 1; }),
     0, 1366, 768},
    {"rext_444_window_in_luma_units", H265([](H265SpsFields& f) { f.general_profile_idc = 4; f.chroma_format_idc = 3; f.pic_width_in_luma_samples = 360; f.pic_height_in_luma_samples = 248; f.conformance_window_flag = true; f.conf_win_right_offset = 3; f.conf_win_bottom_offset = 7; }),
     0, 357, 241},
    {"rext_422_half_width_units", H265([](H265SpsFields& f) { f.general_profile_idc = 4; f.chroma_format_idc = 2; f.pic_width_in_luma_samples = 360; f.pic_height_in_luma_samples = 248; f.conformance_window_flag = true; f.conf_win_right_offset = 3; f.conf_win_bottom_offset = 7; }),
     0, 354, 241},
    {"sub_layers_with_profile_and_level", H265([](H265SpsFields& f) { f.sps_max_sub_layers_minus1 = 1; f.sub_layer_profile_present = true; f.sub_layer_level_present = true; }),
     0, 1920, 1080},
    {"six_sub_layers_level_only", H265([](H265SpsFields& f) { f.sps_max_sub_layers_minus1 = 6; f.sub_layer_level_present = true; }), 0, 1920, 1080},
    {"main10", H265([](H265SpsFields& f) { f.general_profile_idc = 2; f.bit_depth_luma_minus8 = 2; f.bit_depth_chroma_minus8 = 2; }), 0, 1920, 1080},
    {"bit_depths_differ_still_read", H265([](H265SpsFields& f) { f.bit_depth_luma_minus8 = 2; }), -1, 1920, 1080},
    {"window_swallows_the_picture", H265([](H265SpsFields& f) { f.conformance_window_flag = true; f.conf_win_left_offset = 480; f.conf_win_right_offset = 480; }),
     -1, 0, 0},
    {"zero_width", H265([](H265SpsFields& f) { f.pic_width_in_luma_samples = 0; }), -1, 0, 0},
    {"chroma_format_idc_4", H265([](H265SpsFields& f) { f.chroma_format_idc = 4; }), -1, 0, 0},
    {"seven_sub_layers", H265([](H265SpsFields& f) { f.sps_max_sub_layers_minus1 = 7; }), -1, 0, 0},
};

void PrintTo(const H265Case& c, std::ostream* os) { *os << c.name; }

class H265Sps : public testing::TestWithParam<H265Case> {};

TEST_P(H265Sps, ReadsCodedRecordAndShownSize)
{
    const H265Case& c = GetParam();
    const std::vector<uint8_t> nal = BuildH265Sps(c.fields);
    H265SpsInfo info{};
    // The argument order differs from the H.264 call: the bytes come first, the length is in bytes
    // and the record is last.
    EXPECT_EQ(h265_parse_sequence_parameter_set(nal.data(), unsigned(nal.size()), &info), c.export_result);
    int w = 0, h = 0;
    const bool shown = CAnalysisH265::GetDisplaySize(nal.data(), nal.size(), &w, &h);
    EXPECT_EQ(shown, c.width != 0);
    if (c.width == 0) {
        EXPECT_EQ(info.width, 0) << "a refused SPS leaves the record alone";
        return;
    }
    // The record holds the coded size, straight from the fields, while w and h hold the size after
    // the conformance window.
    EXPECT_EQ(info.width, int(c.fields.pic_width_in_luma_samples));
    EXPECT_EQ(info.height, int(c.fields.pic_height_in_luma_samples));
    EXPECT_EQ(info.profile, c.fields.general_profile_idc);
    EXPECT_EQ(info.level, c.fields.general_level_idc);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    SpsPictureInfo pi{};
    // Must succeed for each row that has a size, including the one with differing bit depths where
    // the exported parser above returned -1.
    ASSERT_EQ(get_picture_info_from_sps(nal.data(), unsigned(nal.size()), NALSCOPE_KIND_H265, &pi), 0);
    EXPECT_EQ(pi.width, c.width);
    EXPECT_EQ(pi.height, c.height);
    EXPECT_EQ(pi.coded_width, int(c.fields.pic_width_in_luma_samples));
    EXPECT_EQ(pi.bit_depth_luma, int(c.fields.bit_depth_luma_minus8) + 8);
    // A prefix may be refused, but one that is accepted has to give the full unit's width, so
    // missing bits must not pass for field values.
    for (size_t len = 0; len < nal.size(); ++len) {
        Nalscope::H265Sps s2;
        if (ParseH265Sps(nal.data(), len, &s2) == SpsError::None) {
            EXPECT_EQ(s2.width, c.width) << "prefix of " << len;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, H265Sps, testing::ValuesIn(kH265Cases),
                         [](const testing::TestParamInfo<H265Case>& i) { return std::string(i.param.name); });

TEST(H265SpsReader, ShortUnitsAndOtherTypesAreRefused)
{
    std::vector<uint8_t> nal = BuildH265Sps(H265());
    H265SpsInfo info{};
    EXPECT_EQ(h265_parse_sequence_parameter_set(nal.data(), 19, &info), -1);
    EXPECT_EQ(h265_parse_sequence_parameter_set(nullptr, 40, &info), -1);
    EXPECT_EQ(h265_parse_sequence_parameter_set(nal.data(), unsigned(nal.size()), nullptr), -1);
    // The type is in bits 1 to 6 of the first byte: 0x42 >> 1 = 33 is an SPS and 0x40 >> 1 = 32 is
    // a VPS. The rest of the unit stays as it was.
    nal[0] = 0x40;  // VPS
    EXPECT_EQ(h265_parse_sequence_parameter_set(nal.data(), unsigned(nal.size()), &info), -1);
    // The record was zeroed once at the top, so this covers the refusals above that were given it.
    EXPECT_EQ(info.width, 0);
    SpsPictureInfo pi{};
    EXPECT_EQ(get_picture_info_from_sps(nal.data(), unsigned(nal.size()), 1, &pi), -1);
}

TEST(NalScanner, FindsUnitsBehindThreeAndFourByteStartCodes)
{
    // Zeros in front of a start code belong to no unit. In the trailing zero row six zeros follow
    // the 9: the last three go to the 4-byte start code, the first three are dropped, and the unit
    // keeps size 2. With 00 00 00 00 01 the start code is the last four bytes. A size counts
    // escape bytes too, hence 6 for the unit holding 00 00 03.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int> types;           // H.264 types found in order
        std::vector<size_t> sizes;
        std::vector<size_t> start_codes;  // start code sizes
    } cases[] = {
        {"four then three", AnnexB({{4, {0x67, 1, 2}}, {3, {0x68, 3}}, {3, {0x65, 4, 5, 6}}}), {7, 8, 5}, {3, 2, 4}, {4, 3, 3}},
        {"zero_byte before a later start code is not the unit's", AnnexB({{3, {0x67, 1}}, {4, {0x68, 2}}}), {7, 8}, {2, 2}, {3, 4}},
        {"trailing_zero_8bits dropped", {0, 0, 1, 0x06, 9, 0, 0, 0, 0, 0, 0, 1, 0x65, 7}, {6, 5}, {2, 2}, {3, 4}},
        {"five-byte 00 00 00 00 01 before the first unit", {0, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68}, {7, 8}, {2, 1}, {4, 3}},
        {"garbage before the first start code", {9, 9, 1, 0, 1, 0, 0, 1, 0x41, 5}, {1}, {2}, {3}},
        {"empty units are passed over", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x65}, {5}, {1}, {4}},
        {"no start code", {1, 2, 3, 0, 0, 2, 1}, {}, {}, {}},
        {"start code at the very end", {0x55, 0, 0, 1}, {}, {}, {}},
        {"emulation prevention is not a start code", AnnexB({{4, {0x67, 0, 0, 3, 1, 0x10}}}), {7}, {6}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> types;
        std::vector<size_t> sizes, scs;
        NalUnit u;
        size_t at = 0;
        // Each call starts at the position the previous one gave in u.next, and the walk ends when
        // no further unit is found. Units point into the caller's buffer, as the two bounds checks
        // require.
        while (FindNalUnit(Codec::H264, c.bytes.data(), c.bytes.size(), at, &u)) {
            ASSERT_GE(u.data, c.bytes.data());
            ASSERT_LE(u.data + u.size, c.bytes.data() + c.bytes.size());
            EXPECT_EQ(u.data - c.bytes.data(), long(u.start_code_offset + u.start_code_size));
            types.push_back(u.type);
            sizes.push_back(u.size);
            scs.push_back(u.start_code_size);
            // Without progress the loop would never end, so this has to be fatal and come before
            // the position is moved.
            ASSERT_GT(u.next, at);
            at = u.next;
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(scs, c.start_codes);
    }
    // H.265 types come from the first byte shifted right by one: 0x40, 0x42, 0x44 and 0x26 give
    // 32, 33, 34 and 19. The H.264 mask would give other numbers, so the codec argument matters.
    const std::vector<uint8_t> hevc = AnnexB({{4, {0x40, 1}}, {3, {0x42, 1}}, {3, {0x44, 1}}, {3, {0x26, 1}}});
    std::vector<int> types;
    NalUnit u;
    for (size_t at = 0; FindNalUnit(Codec::H265, hevc.data(), hevc.size(), at, &u); at = u.next)
        types.push_back(u.type);
    EXPECT_EQ(types, (std::vector<int>{32, 33, 34, 19}));
}

// The time stamp is fixed at 0. In the table below codec bytes 0 and 3 lead to H.264 and 4 to
// H.265.
std::vector<uint8_t> KeyFrame(uint8_t codec, const std::vector<uint8_t>& payload, uint8_t type = MEDIA_FRAME_TYPE_KEY)
{
    return testsupport::MakeFrame(type, codec, 0, payload);
}

TEST(GetSpsInfoFromFrame, WalksTheKeyFramesParameterSets)
{
    const std::vector<uint8_t> sps = BuildH264Sps(Main1080());
    const std::vector<uint8_t> pps{0x68, 0xEE, 0x3C, 0x80};
    const std::vector<uint8_t> idr{0x65, 0x88, 0x84, 0x00, 0x33};
    const std::vector<uint8_t> sei{0x06, 0x05, 0x01, 0x80};
    const std::vector<uint8_t> aud{0x09, 0xF0};
    const std::vector<uint8_t> vps265{0x40, 0x01, 0x0C, 0x01};
    const std::vector<uint8_t> sps265 = BuildH265Sps(H265());
    const std::vector<uint8_t> pps265{0x44, 0x01, 0xC1, 0x72};
    const std::vector<uint8_t> idr265{0x26, 0x01, 0xAF, 0x09};
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int result;
        // A value of -7 is the test's own marker and means that the call must not write the kind.
        // A frame with a known codec but no usable SPS fails and still reports its kind.
        int kind;
        // Null when no SPS is to be found. A slice ahead of the SPS gives this too, as the search
        // does not go on beyond picture data.
        const std::vector<uint8_t>* unit;
    } cases[] = {
        {"aud, sps, pps, idr", KeyFrame(0, AnnexB({{4, aud}, {4, sps}, {4, pps}, {4, idr}})), 0, 2, &sps},
        {"x264 style: sps 4-byte, the rest 3-byte", KeyFrame(0, AnnexB({{4, sps}, {3, pps}, {3, sei}, {3, idr}})), 0, 2, &sps},
        {"sps behind a 3-byte start code", KeyFrame(3, AnnexB({{3, sps}, {3, pps}, {3, idr}})), 0, 2, &sps},
        {"sei before sps", KeyFrame(0, AnnexB({{4, sei}, {4, sps}, {4, pps}, {4, idr}})), 0, 2, &sps},
        {"sps as the frame's last unit", KeyFrame(0, AnnexB({{4, sps}})), 0, 2, &sps},
        {"00 00 00 00 01 before the first unit", KeyFrame(0, [&] { auto b = AnnexB({{4, sps}, {4, pps}}); b.insert(b.begin(), 0); return b; }()), 0, 2, &sps},
        {"slice first", KeyFrame(0, AnnexB({{4, idr}, {4, sps}})), -1, 2, nullptr},
        {"no sps", KeyFrame(0, AnnexB({{4, pps}, {4, idr}})), -1, 2, nullptr},
        {"p frame", KeyFrame(0, AnnexB({{4, sps}, {4, idr}}), MEDIA_FRAME_TYPE_VIDEO), -1, -7, nullptr},
        {"audio", KeyFrame(1, {1, 2, 3, 4, 5}, MEDIA_FRAME_TYPE_AUDIO), -1, -7, nullptr},
        {"other codec", KeyFrame(7, AnnexB({{4, sps}})), -1, 0, nullptr},
        {"h265 vps, sps, pps", KeyFrame(4, AnnexB({{4, vps265}, {4, sps265}, {4, pps265}, {4, idr265}})), 0, 3, &sps265},
        {"h265 x265 style 3-byte codes", KeyFrame(4, AnnexB({{4, vps265}, {3, sps265}, {3, pps265}, {3, idr265}})), 0, 3, &sps265},
        {"h265 slice before sps", KeyFrame(4, AnnexB({{4, vps265}, {4, idr265}, {4, sps265}})), -1, 3, nullptr},
        {"header only", KeyFrame(0, {}), -1, -7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int offset = -7, length = -7, kind = -7;
        ASSERT_EQ(get_sps_info_from_frame(c.frame.data(), int(c.frame.size()), &offset, &length, &kind), c.result);
        EXPECT_EQ(kind, c.kind);
        if (!c.unit)
            continue;
        ASSERT_GE(offset, 24);
        ASSERT_LE(size_t(offset + length), c.frame.size());
        // The range always covers four bytes before the SPS, even behind a 3-byte start code.
        // There the offset lies one byte before 00 00 01, which for the first unit is the last
        // byte of the frame header. Callers can therefore add 4 without looking at the start code.
        EXPECT_EQ(std::vector<uint8_t>(c.frame.begin() + offset + 4, c.frame.begin() + offset + length), *c.unit);
        // The bytes as the frame dispatch hands them on.
        if (kind == NALSCOPE_KIND_H264) {
            H264SpsInfo raw{};
            EXPECT_EQ(h264_parse_sequence_parameter_set(&raw, c.frame.data() + offset + 4, (length - 4) * 8), 0);
            EXPECT_EQ(+raw.width, 1920);
        } else {
            H265SpsInfo raw{};
            EXPECT_EQ(h265_parse_sequence_parameter_set(c.frame.data() + offset + 4, unsigned(length - 4), &raw), 0);
            EXPECT_EQ(+raw.width, 1920);
        }
    }
    int o, l, k;
    // This frame succeeded above, so each failure below comes from the one argument that was
    // changed.
    const std::vector<uint8_t> f = cases[0].frame;
    EXPECT_EQ(get_sps_info_from_frame(nullptr, 100, &o, &l, &k), -1);
    EXPECT_EQ(get_sps_info_from_frame(f.data(), int(f.size()), nullptr, &l, &k), -1);
    EXPECT_EQ(get_sps_info_from_frame(f.data(), int(f.size()), &o, nullptr, &k), -1);
    EXPECT_EQ(get_sps_info_from_frame(f.data(), int(f.size()), &o, &l, nullptr), -1);
    EXPECT_EQ(get_sps_info_from_frame(f.data(), 28, &o, &l, &k), -1);
    EXPECT_EQ(get_sps_info_from_frame(f.data(), -5, &o, &l, &k), -1);
}

// The sizes and profiles here come from encoded clips rather than from the builders, so a mistake
// shared by builder and reader would show up.
TEST(FixtureClips, SpsOfEachClip)
{
    struct Case {
        const char* file;
        Codec codec;
        int width, height, profile;
    } cases[] = {
        {"h264_352x288_baseline.h264", Codec::H264, 352, 288, 66},
        {"h264_640x360_high.h264", Codec::H264, 640, 360, 100},
        {"h264_640x360_slices.h264", Codec::H264, 640, 360, 77},
        {"h265_352x288_main.hevc", Codec::H265, 352, 288, 1},
        {"h265_640x360_main.hevc", Codec::H265, 640, 360, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> clip = ReadFile(std::string(TALVORO_FIXTURE_DIR) + "/clips/" + c.file);
        // Also catches a missing file, and must come before the search, which would otherwise fail
        // with a less helpful message.
        ASSERT_FALSE(clip.empty());
        NalUnit sps;
        // The unit refers to bytes inside clip, so clip has to outlive it. The SPS type number
        // depends on the codec, 7 or 33.
        ASSERT_TRUE(FindFirstNalUnit(c.codec, clip.data(), clip.size(), c.codec == Codec::H264 ? kH264Sps : kH265Sps, &sps));
        SpsPictureInfo info{};
        ASSERT_EQ(GetPictureInfo(c.codec, sps.data, sps.size, &info), SpsError::None);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.profile, c.profile);
    }
}

}  // namespace
