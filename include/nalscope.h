/* Nalscope: picture size and profile from H.264 and H.265 sequence
 * parameter sets (ITU-T H.264 7.3.2.1.1, ITU-T H.265 7.3.2.2.1).
 *
 * Every function is stateless, may run on any thread, never reads outside
 * the bytes it is given and writes no debug output. NAL units may follow
 * 3-byte (00 00 01) or 4-byte (00 00 00 01) start codes. */
#ifndef TALVORO_NALSCOPE_H
#define TALVORO_NALSCOPE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NALSCOPE_BUILD)
#define NALSCOPE_API __attribute__((visibility("default")))
#else
#define NALSCOPE_API
#endif

/* Kinds reported by get_sps_info_from_frame. */
enum {
    NALSCOPE_KIND_OTHER = 0,
    NALSCOPE_KIND_H264 = 2,
    NALSCOPE_KIND_H265 = 3
};

/* Result of h265_parse_sequence_parameter_set. The caller zeroes it. */
typedef struct H265SpsInfo {
    int width;    /* pic_width_in_luma_samples (before the conformance window) */
    int height;   /* pic_height_in_luma_samples */
    int profile;  /* general_profile_idc */
    int level;    /* general_level_idc, 30 x the level number */
    int reserved; /* not written */
} H265SpsInfo;

/* Result of h264_parse_sequence_parameter_set: byte-packed, fields at
 * fixed offsets. The caller zeroes it; reserved bytes are never written. */
#pragma pack(push, 1)
typedef struct H264SpsInfo {
    uint8_t profile_idc;
    uint8_t reserved0;
    uint32_t chroma_format_idc;            /* written for the profiles that code it */
    uint8_t separate_colour_plane_flag;    /* written when chroma_format_idc is 3 */
    uint32_t bit_depth_luma_minus8;        /* these four: profiles that code them */
    uint32_t bit_depth_chroma_minus8;
    uint8_t qpprime_y_zero_transform_bypass_flag;
    uint8_t seq_scaling_matrix_present_flag;
    uint32_t log2_max_frame_num_minus4;
    uint32_t log2_max_pic_order_cnt_lsb_minus4; /* written when pic_order_cnt_type is 0 */
    uint32_t pic_order_cnt_type;
    uint8_t frame_mbs_only_flag;
    uint8_t reserved1;
    uint8_t delta_pic_order_always_zero_flag;   /* written when pic_order_cnt_type is 1 */
    uint8_t reserved2[524];
    uint8_t nal_ref_idc;
    uint8_t nal_unit_type;
    uint8_t reserved3[26];
    int32_t width;  /* (pic_width_in_mbs_minus1 + 1) x 16, before cropping */
    int32_t height; /* (2 - frame_mbs_only_flag) x (pic_height_in_map_units_minus1 + 1) x 16 */
} H264SpsInfo;
#pragma pack(pop)

/* What a picture looks like on screen, for either codec. */
typedef struct SpsPictureInfo {
    int width;             /* shown size: after frame cropping (H.264) or */
    int height;            /* the conformance window (H.265) */
    int coded_width;       /* decoded size, before cropping */
    int coded_height;
    int profile;           /* profile_idc / general_profile_idc */
    int level;             /* level_idc / general_level_idc */
    int chroma_format_idc; /* 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4 */
    int bit_depth_luma;    /* bits, 8 and up */
    int bit_depth_chroma;
    int interlaced;        /* H.264: 1 when frame_mbs_only_flag is 0 */
    int reserved[6];
} SpsPictureInfo;

#ifdef __cplusplus
static_assert(sizeof(H264SpsInfo) == 592, "H264SpsInfo is 592 bytes");
static_assert(offsetof(H264SpsInfo, nal_ref_idc) == 556, "nal_ref_idc at 556");
static_assert(offsetof(H264SpsInfo, width) == 584, "width at 584");
static_assert(sizeof(H265SpsInfo) == 20, "H265SpsInfo is five ints");
static_assert(sizeof(SpsPictureInfo) == 64, "SpsPictureInfo is 64 bytes");
#else
_Static_assert(sizeof(H264SpsInfo) == 592, "H264SpsInfo is 592 bytes");
_Static_assert(sizeof(H265SpsInfo) == 20, "H265SpsInfo is five ints");
_Static_assert(sizeof(SpsPictureInfo) == 64, "SpsPictureInfo is 64 bytes");
#endif

/* Finds the SPS of a key frame (a 28-byte MediaFrameHeader with its
 * payload; length is their total). 0 when found: *kind is 2 (H.264) or 3
 * (H.265), frame + *sps_offset + 4 is the SPS's NAL unit header and
 * *sps_length - 4 the unit's size in bytes, whether the start code has 3 or
 * 4 bytes (for a 3-byte code the offset takes in the byte before it).
 * -1 for a null pointer, a length of 28 or less, a frame that is not a key
 * frame (type 1), another codec (*kind 0) or a frame whose parameter sets
 * hold no SPS before the first slice. */
NALSCOPE_API int get_sps_info_from_frame(const uint8_t *frame, int length, int *sps_offset, int *sps_length,
                                         int *kind);

/* Reads an H.264 SPS; nal starts at the NAL unit header and bit_count is
 * the number of bits that may be read (bits of a last partial byte are not
 * used). 0, or -1 when the unit is not an SPS (nal_unit_type 7), is cut
 * short or holds a value outside the standard's range; out is written only
 * on success. Width and height are before cropping. */
NALSCOPE_API int h264_parse_sequence_parameter_set(H264SpsInfo *out, const uint8_t *nal, int bit_count);

/* Reads an H.265 SPS (nal_unit_type 33) of byte_count bytes. 0, or -1 when
 * the unit is shorter than 20 bytes, not an SPS, cut short or out of range
 * (out untouched), and also -1 when bit_depth_luma_minus8 and
 * bit_depth_chroma_minus8 differ, with the four fields written. */
NALSCOPE_API int h265_parse_sequence_parameter_set(const uint8_t *nal, unsigned int byte_count, H265SpsInfo *out);

/* Reads the SPS at nal (byte_count bytes, NAL unit header first) of the
 * given kind (2 H.264, 3 H.265) into *out: the shown picture size, as a
 * player or a snapshot uses it. 0, or -1 with out untouched. */
NALSCOPE_API int get_picture_info_from_sps(const uint8_t *nal, unsigned int byte_count, int kind,
                                           SpsPictureInfo *out);

/* 1 when two SPSs describe pictures of one kind (shown size, coded size,
 * profile, chroma format, bit depths, interlacing): what one MP4 sample
 * entry can describe; a recording starts a new file where it changes. */
static inline int sps_picture_info_same_kind(const SpsPictureInfo *a, const SpsPictureInfo *b)
{
    return a->width == b->width && a->height == b->height && a->coded_width == b->coded_width &&
           a->coded_height == b->coded_height && a->profile == b->profile &&
           a->chroma_format_idc == b->chroma_format_idc && a->bit_depth_luma == b->bit_depth_luma &&
           a->bit_depth_chroma == b->bit_depth_chroma && a->interlaced == b->interlaced;
}

#ifdef __cplusplus
}
#endif

#endif
