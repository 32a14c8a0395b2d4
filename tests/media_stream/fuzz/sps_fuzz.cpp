// Fuzz target of the SPS readers: the input is one NAL unit, read as an
// H.264 and as an H.265 SPS through the C++ readers and the C exports.
#include "analysis.h"
#include "fuzz_check.h"
#include "sps_reader.h"

#include <nalscope.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so any read past it is caught.
    std::vector<uint8_t> nal(data, data + size);
    const uint8_t* p = nal.empty() ? nullptr : nal.data();

    Nalscope::H264Sps s264;
    if (Nalscope::ParseH264Sps(p, size, &s264) == Nalscope::SpsError::None) {
        FUZZ_CHECK(s264.width > 0 && s264.height > 0);
        FUZZ_CHECK(s264.width <= s264.coded_width && s264.height <= s264.coded_height);
        FUZZ_CHECK(s264.coded_width % 16 == 0 && s264.coded_height % 16 == 0);
        FUZZ_CHECK(s264.coded_width <= 65536 && s264.coded_height <= 65536);
        FUZZ_CHECK(s264.chroma_format_idc <= 3);
        H264SpsInfo raw;
        std::memset(&raw, 0, sizeof raw);
        FUZZ_CHECK(h264_parse_sequence_parameter_set(&raw, p, int(size * 8)) == 0);
        FUZZ_CHECK(raw.width == s264.coded_width && raw.height == s264.coded_height);
        SpsPictureInfo info;
        FUZZ_CHECK(get_picture_info_from_sps(p, unsigned(size), NALSCOPE_KIND_H264, &info) == 0);
        FUZZ_CHECK(info.width == s264.width && info.height == s264.height);
    }

    Nalscope::H265Sps s265;
    if (Nalscope::ParseH265Sps(p, size, &s265) == Nalscope::SpsError::None) {
        FUZZ_CHECK(s265.width > 0 && s265.height > 0);
        FUZZ_CHECK(uint32_t(s265.width) <= s265.pic_width_in_luma_samples);
        FUZZ_CHECK(uint32_t(s265.height) <= s265.pic_height_in_luma_samples);
        FUZZ_CHECK(s265.sps_max_sub_layers_minus1 <= 6);
        H265SpsInfo raw{};
        const int rc = h265_parse_sequence_parameter_set(p, unsigned(size), &raw);
        if (size >= 20) {
            FUZZ_CHECK(uint32_t(raw.width) == s265.pic_width_in_luma_samples);
            FUZZ_CHECK(rc == (s265.bit_depth_luma_minus8 == s265.bit_depth_chroma_minus8 ? 0 : -1));
        } else {
            FUZZ_CHECK(rc == -1);
        }
        int w = 0, h = 0;
        FUZZ_CHECK(Nalscope::CAnalysisH265::GetDisplaySize(p, size, &w, &h));
        FUZZ_CHECK(w == s265.width && h == s265.height);
    }

    // Every shorter bit count of the exported H.264 reader stays inside.
    H264SpsInfo raw;
    for (int bits = 0; bits <= int(size * 8) && bits < 2048; bits += 13)
        h264_parse_sequence_parameter_set(&raw, p, bits);
    return 0;
}
