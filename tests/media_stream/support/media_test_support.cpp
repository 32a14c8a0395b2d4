/*
 * Builds the byte streams that the media tests read. Data passes through layers in a fixed order:
 * fields are written as bits, the finished payload is escaped, a NAL header goes in front, and
 * start codes and a frame header are added around that. The SPS builders write the fields as given
 * without range checks, which lets a test produce units that a reader must refuse.
 */
#include "media_test_support.h"

namespace testsupport {

// Writes the lowest n bits of v, highest first; bits above n are ignored. bit_ counts the bits
// used in the last byte, and 0 means that a new byte is due. On an empty writer u(3, 5) gives
// 0xA0.
void BitWriter::u(int n, uint64_t v)
{
    for (int i = n - 1; i >= 0; --i) {
        if (bit_ == 0)
            bytes_.push_back(0);
        if ((v >> i) & 1)
            bytes_.back() |= uint8_t(0x80 >> bit_);
        bit_ = (bit_ + 1) & 7;
    }
}

// Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. For v = 3 that is 4
// = 100 after two zeros, so 00100. The 64-bit sum lets v = 0xFFFFFFFF through without wrapping.
void BitWriter::ue(uint64_t v)
{
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1)
        ++len;
    u(len, 0);
    u(len + 1, x);
}

// Positive values take the odd codes and the others the even ones: 0, 1, -1, 2 become 0, 1, 2, 3,
// and -7 becomes 14.
void BitWriter::se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }

// On a byte boundary this adds a whole 0x80. The last byte is thus never zero, so the payload
// cannot end in zeros that Escape would leave open.
void BitWriter::trailing()
{
    u(1, 1);
    while (bit_ != 0)
        u(1, 0);
}

std::vector<uint8_t> Escape(std::span<const uint8_t> rbsp, int* inserted)
{
    std::vector<uint8_t> out;
    int zeros = 0, added = 0;
    for (uint8_t b : rbsp) {
        // The count restarts after an insertion and then takes in b itself, so 00 00 00 00 becomes
        // 00 00 03 00 00 with one insertion.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            ++added;
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (inserted)
        *inserted = added;
    return out;
}

std::vector<uint8_t> BuildH264Sps(const H264SpsFields& f, int* escapes)
{
    BitWriter w;
    w.u(8, f.profile_idc);
    w.u(8, f.constraint_flags);
    w.u(8, f.level_idc);
    w.ue(f.seq_parameter_set_id);
    // Only these profiles carry the chroma fields; for others the values in f are silently left
    // out. The tests compare this choice with H264HasChromaInfo.
    switch (f.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144: {
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3)
            w.flag(f.separate_colour_plane_flag);
        w.ue(f.bit_depth_luma_minus8);
        w.ue(f.bit_depth_chroma_minus8);
        w.flag(f.qpprime_y_zero_transform_bypass_flag);
        w.flag(f.seq_scaling_matrix_present_flag);
        if (f.seq_scaling_matrix_present_flag) {
            const size_t lists = f.chroma_format_idc != 3 ? 8 : 12;
            for (size_t i = 0; i < lists; ++i) {
                // A flag vector shorter than the list count is allowed, and the missing entries
                // count as absent.
                const bool present = i < f.seq_scaling_list_present_flag.size() && f.seq_scaling_list_present_flag[i];
                w.flag(present);
                if (!present)
                    continue;
                // Walks the scale up and down, then ends the list with a
                // delta that makes nextScale 0.
                const int size = i < 6 ? 16 : 64;
                int last = 8;
                for (int j = 0; j < size; ++j) {
                    // The steps -1, 0, 1 keep last at 7 or 8. Halfway it is 7, so the delta is
                    // 249, which the next line folds to -7, and last becomes 0.
                    const int delta = j == size / 2 ? (256 - last) % 256 : (j % 3) - 1;
                    const int signed_delta = delta > 127 ? delta - 256 : delta;
                    w.se(signed_delta);
                    last = (last + signed_delta + 256) % 256;
                    // A reader takes no more deltas once the scale is 0, so writing on would shift
                    // all later fields.
                    if (last == 0)
                        break;
                }
            }
        }
        break;
    }
    default:
        break;
    }
    w.ue(f.log2_max_frame_num_minus4);
    w.ue(f.pic_order_cnt_type);
    if (f.pic_order_cnt_type == 0) {
        w.ue(f.log2_max_pic_order_cnt_lsb_minus4);
    } else if (f.pic_order_cnt_type == 1) {
        w.flag(f.delta_pic_order_always_zero_flag);
        w.se(f.offset_for_non_ref_pic);
        w.se(f.offset_for_top_to_bottom_field);
        w.ue(f.num_ref_frames_in_pic_order_cnt_cycle);
        // Gives -1, 2, -3, 4 and so on, so both signs occur.
        for (uint32_t i = 0; i < f.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            w.se((i % 2 ? 1 : -1) * int64_t(i + 1));
    }
    w.ue(f.max_num_ref_frames);
    w.flag(false);  // gaps_in_frame_num_value_allowed_flag
    w.ue(f.pic_width_in_mbs_minus1);
    w.ue(f.pic_height_in_map_units_minus1);
    w.flag(f.frame_mbs_only_flag);
    if (!f.frame_mbs_only_flag)
        w.flag(true);  // mb_adaptive_frame_field_flag
    w.flag(true);      // direct_8x8_inference_flag
    w.flag(f.frame_cropping_flag);
    if (f.frame_cropping_flag) {
        w.ue(f.frame_crop_left_offset);
        w.ue(f.frame_crop_right_offset);
        w.ue(f.frame_crop_top_offset);
        w.ue(f.frame_crop_bottom_offset);
    }
    w.flag(false);  // vui_parameters_present_flag
    w.trailing();
    // The header byte is added after escaping, which covers the payload alone.
    std::vector<uint8_t> nal{uint8_t((f.nal_ref_idc << 5) | 7)};
    const std::vector<uint8_t> body = Escape(w.bytes(), escapes);
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

std::vector<uint8_t> BuildH265Sps(const H265SpsFields& f)
{
    BitWriter w;
    w.u(4, 0);  // sps_video_parameter_set_id
    w.u(3, f.sps_max_sub_layers_minus1);
    w.flag(true);  // sps_temporal_id_nesting_flag
    // profile_tier_level(1, sps_max_sub_layers_minus1)
    w.u(2, 0);
    w.flag(false);
    w.u(5, f.general_profile_idc);
    // Flag j sits at bit 31 - j. Profile 1 also sets flag 2, giving 0x60000000; profile 4 gives
    // 0x08000000.
    w.u(32, (0x80000000u >> f.general_profile_idc) | (f.general_profile_idc == 1 ? 0x20000000u : 0));
    w.u(4, 0x9);  // progressive_source_flag, frame_only_constraint_flag
    w.u(43, 0);
    w.u(1, 0);
    w.u(8, f.general_level_idc);
    for (uint32_t i = 0; i < f.sps_max_sub_layers_minus1; ++i) {
        w.flag(f.sub_layer_profile_present);
        w.flag(f.sub_layer_level_present);
    }
    // Pads the flag pairs to eight, 16 bits in total, but only when there are sub-layers.
    if (f.sps_max_sub_layers_minus1 > 0)
        for (uint32_t i = f.sps_max_sub_layers_minus1; i < 8; ++i)
            w.u(2, 0);
    for (uint32_t i = 0; i < f.sps_max_sub_layers_minus1; ++i) {
        if (f.sub_layer_profile_present) {
            w.u(8, 0x01);  // space, tier, profile 1
            w.u(32, 0x60000000);
            w.u(48, 0x900000000000ull);
        }
        if (f.sub_layer_level_present)
            w.u(8, 90);
    }
    w.ue(0);  // sps_seq_parameter_set_id
    w.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3)
        w.flag(f.separate_colour_plane_flag);
    w.ue(f.pic_width_in_luma_samples);
    w.ue(f.pic_height_in_luma_samples);
    w.flag(f.conformance_window_flag);
    if (f.conformance_window_flag) {
        w.ue(f.conf_win_left_offset);
        w.ue(f.conf_win_right_offset);
        w.ue(f.conf_win_top_offset);
        w.ue(f.conf_win_bottom_offset);
    }
    w.ue(f.bit_depth_luma_minus8);
    w.ue(f.bit_depth_chroma_minus8);
    // The rest as a small encoder writes it; the readers stop before it.
    w.ue(4);       // log2_max_pic_order_cnt_lsb_minus4
    w.flag(true);  // sps_sub_layer_ordering_info_present_flag
    // Runs once more than the sub-layer loops above, as the highest layer has an entry too.
    for (uint32_t i = 0; i <= f.sps_max_sub_layers_minus1; ++i) {
        w.ue(1);
        w.ue(0);
        w.ue(0);
    }
    w.ue(0);  // log2_min_luma_coding_block_size_minus3
    w.ue(3);  // log2_diff_max_min_luma_coding_block_size
    w.ue(0);
    w.ue(3);
    w.ue(1);
    w.ue(1);
    w.u(8, 0x0B);  // scaling, amp, sao, pcm flags and the like
    w.ue(0);       // num_short_term_ref_pic_sets
    w.u(4, 0x2);
    w.trailing();
    std::vector<uint8_t> nal{0x42, 0x01};
    const std::vector<uint8_t> body = Escape(w.bytes());
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

// Units are copied unchanged, so they must already be escaped. Any length other than 4 gives a
// 3-byte start code.
std::vector<uint8_t> AnnexB(const std::vector<std::pair<int, std::vector<uint8_t>>>& units)
{
    std::vector<uint8_t> out;
    for (const auto& [sc, unit] : units) {
        if (sc == 4)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

std::vector<uint8_t> MakeFrame(uint8_t frame_type, uint8_t codec, uint32_t stamp, std::span<const uint8_t> payload,
                               uint32_t sequence)
{
    MediaFrameHeader h{};
    h.sequence = sequence;
    h.frame_type = frame_type;
    h.codec = codec;
    h.time_stamp = stamp;
    // The stamp counts 90000 ticks a second and the division drops the remainder, so 180000 adds
    // 2.
    h.seconds = 1700000000 + stamp / 90000;
    h.payload_length = uint32_t(payload.size());
    // Sized before encoding because the encoder writes through a bare pointer. The payload
    // follows, and payload_length leaves the header out.
    std::vector<uint8_t> out(MEDIA_FRAME_HEADER_SIZE);
    media_frame_header_encode(&h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> HeaderBlock()
{
    std::vector<uint8_t> b(STREAM_HEADER_BLOCK_SIZE);
    stream_header_block_default(b.data());
    return b;
}

// The span must not point into the target vector, since inserting may move its storage.
void Append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace testsupport
