// The C face of Nalscope: thin shims over the readers in analysis.h.
#include "analysis.h"

#include <media_frame.h>
#include <nalscope.h>

using namespace Nalscope;

extern "C" {

// Locates the SPS inside a media frame and reports it relative to the frame's first byte, not the
// payload's. Failures give -1, and the two position outputs are written only on success.
NALSCOPE_API int get_sps_info_from_frame(const uint8_t* frame, int length, int* sps_offset, int* sps_length,
                                         int* kind)
{
    // An exception must not cross the C boundary, so each shim turns one into -1.
    try {
        // At least one payload byte must follow the header, which keeps the size passed to
        // FindLeadingSps above zero.
        if (!frame || !sps_offset || !sps_length || !kind || length <= MEDIA_FRAME_HEADER_SIZE)
            return -1;
        if (frame[8] != MEDIA_FRAME_TYPE_KEY)
            return -1;
        const uint8_t codec = frame[9];
        Codec c;
        // kind is set before the search, so a caller learns the codec even when no SPS is found
        // and the result is -1.
        if (media_codec_is_h264(codec)) {
            *kind = NALSCOPE_KIND_H264;
            c = Codec::H264;
        } else if (codec == MEDIA_CODEC_H265) {
            *kind = NALSCOPE_KIND_H265;
            c = Codec::H265;
        } else {
            *kind = NALSCOPE_KIND_OTHER;
            return -1;
        }
        const uint8_t* payload = frame + MEDIA_FRAME_HEADER_SIZE;
        NalUnit sps;
        if (!FindLeadingSps(c, payload, size_t(length) - MEDIA_FRAME_HEADER_SIZE, &sps))
            return -1;
        // Callers step 4 bytes from the offset to the unit, so the offset
        // is counted back 4 from it even after a 3-byte start code.
        *sps_offset = int(sps.data - frame) - 4;
        *sps_length = int(sps.size) + 4;
        return 0;
    } catch (...) {
        return -1;
    }
}

// Parses into a local H264Sps and copies afterwards, so a failed parse leaves out untouched.
// Fields that are skipped below because the stream does not carry them keep the caller's values.
NALSCOPE_API int h264_parse_sequence_parameter_set(H264SpsInfo* out, const uint8_t* nal, int bit_count)
{
    try {
        if (!out || !nal || bit_count < 8)
            return -1;
        H264Sps s;
        // A bit count that is no multiple of 8 is rounded down: 15 bits hand over 1 byte.
        if (ParseH264Sps(nal, size_t(bit_count) / 8, &s) != SpsError::None)
            return -1;
        out->nal_ref_idc = s.nal_ref_idc;
        out->nal_unit_type = s.nal_unit_type;
        out->profile_idc = s.profile_idc;
        if (H264HasChromaInfo(s.profile_idc)) {
            out->chroma_format_idc = s.chroma_format_idc;
            if (s.chroma_format_idc == 3)
                out->separate_colour_plane_flag = s.separate_colour_plane_flag;
            out->bit_depth_luma_minus8 = s.bit_depth_luma_minus8;
            out->bit_depth_chroma_minus8 = s.bit_depth_chroma_minus8;
            out->qpprime_y_zero_transform_bypass_flag = s.qpprime_y_zero_transform_bypass_flag;
            out->seq_scaling_matrix_present_flag = s.seq_scaling_matrix_present_flag;
        }
        out->log2_max_frame_num_minus4 = s.log2_max_frame_num_minus4;
        out->pic_order_cnt_type = s.pic_order_cnt_type;
        if (s.pic_order_cnt_type == 0)
            out->log2_max_pic_order_cnt_lsb_minus4 = s.log2_max_pic_order_cnt_lsb_minus4;
        else if (s.pic_order_cnt_type == 1)
            out->delta_pic_order_always_zero_flag = s.delta_pic_order_always_zero_flag;
        out->frame_mbs_only_flag = s.frame_mbs_only_flag;
        // This is the size before cropping: a 1080-line picture coded in 68 macroblock rows
        // reports 1088.
        out->width = s.coded_width;
        out->height = s.coded_height;
        return 0;
    } catch (...) {
        return -1;
    }
}

NALSCOPE_API int h265_parse_sequence_parameter_set(const uint8_t* nal, unsigned int byte_count, H265SpsInfo* out)
{
    try {
        // The reader's own code goes back unchanged, where the other shims reduce theirs to 0 or
        // -1.
        return CAnalysisH265::GetSPSInfo(nal, byte_count, out);
    } catch (...) {
        return -1;
    }
}

NALSCOPE_API int get_picture_info_from_sps(const uint8_t* nal, unsigned int byte_count, int kind,
                                           SpsPictureInfo* out)
{
    try {
        // Other kinds stop here, so below this check anything but H264 means H265.
        if (!nal || !out || (kind != NALSCOPE_KIND_H264 && kind != NALSCOPE_KIND_H265))
            return -1;
        const Codec c = kind == NALSCOPE_KIND_H264 ? Codec::H264 : Codec::H265;
        return GetPictureInfo(c, nal, byte_count, out) == SpsError::None ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
