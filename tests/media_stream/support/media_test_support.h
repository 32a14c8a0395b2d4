// Test helpers for the media libraries: an Exp-Golomb bit writer, SPS
// builders whose fields follow the standards' syntax elements, and frame
// and Annex-B builders.
#pragma once

#include <media_frame.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace testsupport {

class BitWriter {
public:
    void u(int n, uint64_t v);
    void flag(bool b) { u(1, b ? 1 : 0); }
    void ue(uint64_t v);
    void se(int64_t v);
    // rbsp_trailing_bits(): a 1, then zeros up to the byte boundary.
    void trailing();
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int bit_ = 0;  // bits used in the last byte
};

// Inserts emulation_prevention_three_byte where the RBSP holds 00 00 0x
// (x <= 3); inserted counts the bytes added.
std::vector<uint8_t> Escape(std::span<const uint8_t> rbsp, int* inserted = nullptr);

struct H264SpsFields {
    int nal_ref_idc = 3;
    int profile_idc = 77;
    int constraint_flags = 0;
    int level_idc = 40;
    uint32_t seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 1;  // written only for profiles that code it
    bool separate_colour_plane_flag = false;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    // Lists present, by index; each present list is written with
    // delta_scale values that vary and then end in 0 (useDefault).
    std::vector<bool> seq_scaling_list_present_flag;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 2;
    bool delta_pic_order_always_zero_flag = false;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;  // offsets written as -1, 2, -3 ...
    uint32_t max_num_ref_frames = 1;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = true;
    bool frame_cropping_flag = false;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;
};
// NAL unit header and escaped RBSP (no start code). vui_parameters_present_flag 0.
std::vector<uint8_t> BuildH264Sps(const H264SpsFields& f, int* escapes = nullptr);

struct H265SpsFields {
    int general_profile_idc = 1;
    int general_level_idc = 120;
    uint32_t sps_max_sub_layers_minus1 = 0;
    bool sub_layer_profile_present = false;  // for every sub-layer
    bool sub_layer_level_present = false;
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    uint32_t pic_width_in_luma_samples = 1920;
    uint32_t pic_height_in_luma_samples = 1080;
    bool conformance_window_flag = false;
    uint32_t conf_win_left_offset = 0;
    uint32_t conf_win_right_offset = 0;
    uint32_t conf_win_top_offset = 0;
    uint32_t conf_win_bottom_offset = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
};
// Two-byte NAL unit header and escaped RBSP, with a plausible rest of the
// SPS after the bit depths.
std::vector<uint8_t> BuildH265Sps(const H265SpsFields& f);

// Annex-B bytes: each unit behind a start code of the given length (3 or 4).
std::vector<uint8_t> AnnexB(const std::vector<std::pair<int, std::vector<uint8_t>>>& units);

// A frame: 28-byte header and payload.
std::vector<uint8_t> MakeFrame(uint8_t frame_type, uint8_t codec, uint32_t stamp, std::span<const uint8_t> payload,
                               uint32_t sequence = 0);
inline std::vector<uint8_t> MakeFrame(uint8_t frame_type, uint8_t codec, uint32_t stamp, size_t payload_size,
                                      uint8_t fill = 0x5A)
{
    std::vector<uint8_t> p(payload_size, fill);
    return MakeFrame(frame_type, codec, stamp, p);
}
std::vector<uint8_t> HeaderBlock();

void Append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes);

// A deterministic byte generator (xorshift) for chunking and garbage.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed ? seed : 1) {}
    uint64_t Next()
    {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    size_t Below(size_t n) { return n ? size_t(Next() % n) : 0; }

private:
    uint64_t s_;
};

}  // namespace testsupport
