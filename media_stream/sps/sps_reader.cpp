/*
 * Decodes an H.264 or H.265 sequence parameter set field by field and derives the shown picture
 * size from it. Both parsers pull bits from an RbspReader in strict syntax order, so even unwanted
 * fields must be read or skipped to keep the position right. They fill a local struct, check
 * ranges as they go, test the reader for overrun before computing sizes, and copy to the caller's
 * struct as the last step. The chroma format then sets the unit in which Crop takes the cropping
 * offsets off the coded size.
 */
#include "sps_reader.h"

#include "rbsp_reader.h"

namespace Nalscope {

namespace {

// Each picture dimension is held below this many luma samples, which keeps
// every product below in int range and is far above the largest picture
// of any level in H.264 Annex A or H.265 Annex A.
constexpr uint64_t kMaxDimension = 65536;

// Luma samples per chroma sample in each direction, which is also the step in which crop offsets
// count.
struct Subsampling {
    uint64_t width;   // SubWidthC
    uint64_t height;  // SubHeightC
};

// Table 6-1 of both standards; 1 and 1 where there is no chroma array
// (monochrome, or colour planes coded separately).
Subsampling ChromaSubsampling(uint32_t chroma_format_idc, bool separate_colour_plane_flag)
{
    // Separately coded planes are treated like monochrome, so 4:4:4 with the flag set gives 1 and
    // 1.
    const uint32_t chroma_array_type = separate_colour_plane_flag ? 0 : chroma_format_idc;
    // Format 1 (4:2:0) gives 2 and 2, format 2 (4:2:2) gives 2 and 1, format 3 (4:4:4) gives 1 and
    // 1.
    return {chroma_array_type == 1 || chroma_array_type == 2 ? 2u : 1u, chroma_array_type == 1 ? 2u : 1u};
}

// Takes the crop offsets (in units of unit_x / unit_y samples) off a coded
// size. False when nothing of the picture would remain.
bool Crop(uint64_t w, uint64_t h, uint64_t unit_x, uint64_t unit_y, uint32_t left, uint32_t right, uint32_t top,
          uint32_t bottom, int* width, int* height)
{
    // Widened before the addition, since two 32-bit offsets from a corrupt stream could wrap to a
    // small sum and pass the check.
    const uint64_t crop_x = unit_x * (uint64_t{left} + right);
    const uint64_t crop_y = unit_y * (uint64_t{top} + bottom);
    // Equality fails too, so at least one sample remains each way and the subtractions cannot go
    // below zero.
    if (crop_x >= w || crop_y >= h)
        return false;
    *width = int(w - crop_x);
    *height = int(h - crop_y);
    return true;
}

// scaling_list() of 7.3.2.1.1.1: only read to step over it.
bool SkipScalingList(RbspReader& r, int size)
{
    int last_scale = 8;
    int next_scale = 8;
    for (int j = 0; j < size; ++j) {
        // Once next_scale is 0 the stream holds no more deltas for this list; reading on would eat
        // the fields that follow.
        if (next_scale != 0) {
            const int32_t delta_scale = r.se();
            if (delta_scale < -128 || delta_scale > 127)  // 7.4.2.1.1.1
                return false;
            // Adding 256 keeps the dividend positive: from 8, a delta of -8 gives 256 % 256 = 0
            // and ends the deltas, while -128 gives 136.
            next_scale = (last_scale + delta_scale + 256) % 256;
        }
        last_scale = next_scale == 0 ? last_scale : next_scale;
    }
    // An overrun is not reported here: failed reads yield delta 0, the loop still ends after size
    // steps, and the caller checks failed().
    return true;
}

// profile_tier_level(1, maxNumSubLayersMinus1), 7.3.3.
void ReadProfileTierLevel(RbspReader& r, unsigned max_sub_layers_minus1, H265Sps& s)
{
    // The general part takes 96 bits: 2 + 1 + 5 + 32 + 48 + 8.
    s.general_profile_space = uint8_t(r.u(2));
    s.general_tier_flag = r.flag();
    s.general_profile_idc = uint8_t(r.u(5));
    s.general_profile_compatibility_flags = r.u(32);
    // progressive, interlaced, non-packed and frame-only flags (4 bits),
    // then 43 constraint bits and general_inbld_flag / reserved bit.
    r.skip(4 + 43 + 1);
    s.general_level_idc = uint8_t(r.u(8));
    bool profile_present[8] = {};
    bool level_present[8] = {};
    // The flags of all sub-layers come before any sub-layer's data, so they are kept for the
    // second loop. The caller limits the count to 6, within the arrays. Padding fills the flags to
    // eight pairs: with a count of 2, two pairs and six skips make 16 bits.
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.flag();
        level_present[i] = r.flag();
    }
    if (max_sub_layers_minus1 > 0)
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i)
            r.skip(2);  // reserved_zero_2bits
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer profile has the layout of the general one without its level: 2 + 1 + 5 + 32
        // + 48 = 88 bits.
        if (profile_present[i])
            r.skip(88);
        if (level_present[i])
            r.skip(8);
    }
}

}  // namespace

const char* SpsErrorText(SpsError e)
{
    switch (e) {
    case SpsError::None: return "ok";
    case SpsError::NotSps: return "not a sequence parameter set";
    case SpsError::Truncated: return "truncated";
    case SpsError::OutOfRange: return "field out of range";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

bool H264HasChromaInfo(unsigned profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144:
        return true;
    // Profiles such as 66 (Baseline) and 77 (Main) carry no chroma fields, so the parser keeps its
    // defaults: 4:2:0 and 8 bits.
    default:
        return false;
    }
}

SpsError ParseH264Sps(const uint8_t* nal, size_t size, H264Sps* out)
{
    if (!nal || size < 1 || !out)
        return SpsError::NotSps;
    RbspReader r(nal, size);
    H264Sps s;
    s.forbidden_zero_bit = uint8_t(r.u(1));
    s.nal_ref_idc = uint8_t(r.u(2));
    s.nal_unit_type = uint8_t(r.u(5));
    // Checked before anything else is read, so a short unit of another type is reported as NotSps,
    // not Truncated.
    if (s.nal_unit_type != 7)
        return SpsError::NotSps;

    s.profile_idc = uint8_t(r.u(8));
    s.constraint_set_flags = uint8_t(r.u(8));  // six flags and reserved_zero_2bits
    s.level_idc = uint8_t(r.u(8));
    s.seq_parameter_set_id = r.ue();
    // A code cut off after its prefix still yields a number: six zeros and a one with the suffix
    // missing give 63. failed() therefore decides whether a large value means Truncated or
    // OutOfRange, here and in the checks below.
    if (s.seq_parameter_set_id > 31)
        return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;

    if (H264HasChromaInfo(s.profile_idc)) {
        s.chroma_format_idc = r.ue();
        if (s.chroma_format_idc > 3)
            return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
        if (s.chroma_format_idc == 3)
            s.separate_colour_plane_flag = r.flag();
        s.bit_depth_luma_minus8 = r.ue();
        s.bit_depth_chroma_minus8 = r.ue();
        if (s.bit_depth_luma_minus8 > 6 || s.bit_depth_chroma_minus8 > 6)
            return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
        s.qpprime_y_zero_transform_bypass_flag = r.flag();
        s.seq_scaling_matrix_present_flag = r.flag();
        if (s.seq_scaling_matrix_present_flag) {
            // Twelve lists for 4:4:4, eight otherwise (7.3.2.1.1).
            const int lists = s.chroma_format_idc != 3 ? 8 : 12;
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64. A list whose flag
            // is 0 has no data.
            for (int i = 0; i < lists && !r.failed(); ++i)
                if (r.flag() && !SkipScalingList(r, i < 6 ? 16 : 64))
                    return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
        }
    }

    s.log2_max_frame_num_minus4 = r.ue();
    if (s.log2_max_frame_num_minus4 > 12)
        return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
    s.pic_order_cnt_type = r.ue();
    if (s.pic_order_cnt_type > 2)
        return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
    // Type 2 has no fields of its own, so parsing goes straight on.
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_pic_order_cnt_lsb_minus4 = r.ue();
        if (s.log2_max_pic_order_cnt_lsb_minus4 > 12)
            return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero_flag = r.flag();
        s.offset_for_non_ref_pic = r.se();
        s.offset_for_top_to_bottom_field = r.se();
        s.num_ref_frames_in_pic_order_cnt_cycle = r.ue();
        // 7.4.2.1.1: 0..255; a corrupt count would otherwise spin here.
        if (s.num_ref_frames_in_pic_order_cnt_cycle > 255)
            return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
        // The offsets are dropped, but each has a variable length and must be decoded to reach the
        // next field.
        for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle && !r.failed(); ++i)
            r.se();  // offset_for_ref_frame[i]
    }

    s.max_num_ref_frames = r.ue();
    s.gaps_in_frame_num_value_allowed_flag = r.flag();
    s.pic_width_in_mbs_minus1 = r.ue();
    s.pic_height_in_map_units_minus1 = r.ue();
    s.frame_mbs_only_flag = r.flag();
    if (!s.frame_mbs_only_flag)
        s.mb_adaptive_frame_field_flag = r.flag();
    s.direct_8x8_inference_flag = r.flag();
    s.frame_cropping_flag = r.flag();
    // Without the flag the offsets stay 0 and Crop returns the coded size unchanged.
    if (s.frame_cropping_flag) {
        s.frame_crop_left_offset = r.ue();
        s.frame_crop_right_offset = r.ue();
        s.frame_crop_top_offset = r.ue();
        s.frame_crop_bottom_offset = r.ue();
    }
    // The VUI that follows is not needed for the picture size.
    if (r.failed())
        return SpsError::Truncated;

    // When fields are allowed, a map unit spans two macroblock rows, so 34 units give 2 * 34 * 16
    // = 1088 lines, as 68 do for frames only.
    const uint64_t field_factor = s.frame_mbs_only_flag ? 1 : 2;
    const uint64_t w = (uint64_t{s.pic_width_in_mbs_minus1} + 1) * 16;
    const uint64_t h = field_factor * (uint64_t{s.pic_height_in_map_units_minus1} + 1) * 16;
    if (w > kMaxDimension || h > kMaxDimension)
        return SpsError::OutOfRange;

    // CropUnitX = SubWidthC, CropUnitY = SubHeightC x (2 - frame_mbs_only_flag)
    // (7.4.2.1.1; both 1 apart from the field factor when ChromaArrayType is 0).
    const Subsampling sub = ChromaSubsampling(s.chroma_format_idc, s.separate_colour_plane_flag);
    // For 4:2:0 frames the vertical unit is 2, so a bottom offset of 4 turns 1088 into 1080. With
    // fields the unit is 4 and an offset of 2 does the same.
    if (!Crop(w, h, sub.width, sub.height * field_factor, s.frame_crop_left_offset, s.frame_crop_right_offset,
              s.frame_crop_top_offset, s.frame_crop_bottom_offset, &s.width, &s.height))
        return SpsError::OutOfRange;
    s.coded_width = int(w);
    s.coded_height = int(h);
    *out = s;
    return SpsError::None;
}

SpsError ParseH265Sps(const uint8_t* nal, size_t size, H265Sps* out)
{
    // The H.265 NAL unit header takes two bytes, against one in H.264.
    if (!nal || size < 2 || !out)
        return SpsError::NotSps;
    RbspReader r(nal, size);
    H265Sps s;
    r.u(1);  // forbidden_zero_bit
    s.nal_unit_type = uint8_t(r.u(6));
    r.u(6);  // nuh_layer_id
    r.u(3);  // nuh_temporal_id_plus1
    if (s.nal_unit_type != 33)
        return SpsError::NotSps;

    s.sps_video_parameter_set_id = uint8_t(r.u(4));
    s.sps_max_sub_layers_minus1 = uint8_t(r.u(3));
    // Of the 3-bit values only 7 is refused, which keeps the sub-layer loops inside their arrays.
    // A cut read yields 0, so no failed() test is needed here.
    if (s.sps_max_sub_layers_minus1 > 6)  // 7.4.3.2.1
        return SpsError::OutOfRange;
    s.sps_temporal_id_nesting_flag = r.flag();
    ReadProfileTierLevel(r, s.sps_max_sub_layers_minus1, s);

    s.sps_seq_parameter_set_id = r.ue();
    if (s.sps_seq_parameter_set_id > 15)
        return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
    s.chroma_format_idc = r.ue();
    if (s.chroma_format_idc > 3)
        return r.failed() ? SpsError::Truncated : SpsError::OutOfRange;
    if (s.chroma_format_idc == 3)
        s.separate_colour_plane_flag = r.flag();
    // H.265 codes the size directly in luma samples, not in macroblocks minus 1, so 0 is possible
    // and is refused below.
    s.pic_width_in_luma_samples = r.ue();
    s.pic_height_in_luma_samples = r.ue();
    s.conformance_window_flag = r.flag();
    if (s.conformance_window_flag) {
        s.conf_win_left_offset = r.ue();
        s.conf_win_right_offset = r.ue();
        s.conf_win_top_offset = r.ue();
        s.conf_win_bottom_offset = r.ue();
    }
    s.bit_depth_luma_minus8 = r.ue();
    s.bit_depth_chroma_minus8 = r.ue();
    // Tested before the bit depths are judged, so a code cut short counts as Truncated and not as
    // OutOfRange.
    if (r.failed())
        return SpsError::Truncated;
    if (s.bit_depth_luma_minus8 > 8 || s.bit_depth_chroma_minus8 > 8)
        return SpsError::OutOfRange;

    const uint64_t w = s.pic_width_in_luma_samples;
    const uint64_t h = s.pic_height_in_luma_samples;
    if (w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension)
        return SpsError::OutOfRange;
    // The conformance window's offsets count SubWidthC / SubHeightC samples (7.4.3.2.1).
    const Subsampling sub = ChromaSubsampling(s.chroma_format_idc, s.separate_colour_plane_flag);
    // No field factor applies here: with 4:2:0, a bottom offset of 4 takes 8 lines off 1088 and
    // leaves 1080.
    if (!Crop(w, h, sub.width, sub.height, s.conf_win_left_offset, s.conf_win_right_offset, s.conf_win_top_offset,
              s.conf_win_bottom_offset, &s.width, &s.height))
        return SpsError::OutOfRange;
    *out = s;
    return SpsError::None;
}

}  // namespace Nalscope
