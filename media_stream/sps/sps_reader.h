// Readers of the sequence parameter set of H.264 (7.3.2.1.1) and H.265
// (7.3.2.2.1), up to the fields that give the picture size. Field names are
// the standards' syntax elements. A reader fills its result only on success.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Nalscope {

enum class SpsError {
    None,
    NotSps,      // nal_unit_type is not an SPS, or the unit is too short to be one
    Truncated,   // a read ran past the end of the unit
    OutOfRange,  // a field outside the standard's range, or an empty picture
};

const char* SpsErrorText(SpsError e);

struct H264Sps {
    // NAL unit header (7.3.1)
    uint8_t forbidden_zero_bit = 0;
    uint8_t nal_ref_idc = 0;
    uint8_t nal_unit_type = 0;

    uint8_t profile_idc = 0;
    uint8_t constraint_set_flags = 0;  // constraint_set0_flag in bit 7 .. constraint_set5_flag in bit 2
    uint8_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 1;  // inferred 1 when absent (7.4.2.1.1)
    bool separate_colour_plane_flag = false;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    bool delta_pic_order_always_zero_flag = false;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = false;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;

    // Derived: the decoded frame, and the frame after cropping (what is shown).
    int coded_width = 0;
    int coded_height = 0;
    int width = 0;
    int height = 0;
};

// True for the profiles whose SPS carries chroma_format_idc and the bit
// depths (7.3.2.1.1), 144 included for the withdrawn High 4:4:4 profile.
bool H264HasChromaInfo(unsigned profile_idc);

// nal starts at the NAL unit header; size counts the unit's bytes
// (emulation-prevention bytes included, start code excluded).
SpsError ParseH264Sps(const uint8_t* nal, size_t size, H264Sps* out);

struct H265Sps {
    uint8_t nal_unit_type = 0;
    uint8_t sps_video_parameter_set_id = 0;
    uint8_t sps_max_sub_layers_minus1 = 0;
    bool sps_temporal_id_nesting_flag = false;
    // profile_tier_level (7.3.3), general part
    uint8_t general_profile_space = 0;
    bool general_tier_flag = false;
    uint8_t general_profile_idc = 0;
    uint32_t general_profile_compatibility_flags = 0;  // flag j in bit 31 - j
    uint8_t general_level_idc = 0;

    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    bool separate_colour_plane_flag = false;
    uint32_t pic_width_in_luma_samples = 0;
    uint32_t pic_height_in_luma_samples = 0;
    bool conformance_window_flag = false;
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;

    // Derived: the picture after the conformance window (what is shown).
    int width = 0;
    int height = 0;
};

// As ParseH264Sps, for an H.265 SPS (two-byte NAL unit header first).
SpsError ParseH265Sps(const uint8_t* nal, size_t size, H265Sps* out);

}  // namespace Nalscope
