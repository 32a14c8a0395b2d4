// Finds the NAL units of an Annex-B byte stream (H.264 / H.265 Annex B).
// Start codes of 3 bytes (00 00 01) and 4 bytes (00 00 00 01) are both
// accepted: encoders use the short form for every unit but the first of an
// access unit, so a key frame's PPS, SEI and slices often carry it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Nalscope {

enum class Codec { H264, H265 };

// H.264 nal_unit_type values used here (Table 7-1).
constexpr int kH264NonIdrSlice = 1;
constexpr int kH264IdrSlice = 5;
constexpr int kH264Sei = 6;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH264Aud = 9;
// H.265 nal_unit_type values used here (Table 7-1).
constexpr int kH265VclMax = 31;
constexpr int kH265Vps = 32;
constexpr int kH265Sps = 33;
constexpr int kH265Pps = 34;
constexpr int kH265Aud = 35;
constexpr int kH265PrefixSei = 39;

struct NalUnit {
    const uint8_t* data = nullptr;  // the NAL unit header first
    size_t size = 0;                // trailing zero bytes (B.2) not counted
    size_t start_code_offset = 0;   // first byte of the start code, in the range
    size_t start_code_size = 0;     // 3 or 4
    size_t next = 0;                // where the search for the next unit starts
    int type = -1;                  // nal_unit_type
};

// Finds the first NAL unit whose start code begins at or after offset in
// [data, data + size). The unit runs to the next start code or to the end
// of the range. Units that hold no byte at all are passed over. False when
// no further unit exists. Reads only inside the range.
bool FindNalUnit(Codec codec, const uint8_t* data, size_t size, size_t offset, NalUnit* unit);

// Offset of the first 00 00 01 at or after from, or size when none.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from);

inline int NalUnitType(Codec codec, uint8_t first_header_byte)
{
    return codec == Codec::H264 ? (first_header_byte & 0x1F) : ((first_header_byte >> 1) & 0x3F);
}

// VCL units carry slice data: H.264 types 1 to 5, H.265 types 0 to 31.
inline bool IsVcl(Codec codec, int type)
{
    return codec == Codec::H264 ? (type >= 1 && type <= 5) : (type >= 0 && type <= kH265VclMax);
}

}  // namespace Nalscope
