// The parameter-set faces the media libraries call: the SPS readers as the
// MP4 writer and the stream information use them, the search for a key
// frame's SPS, and the picture information behind the Nalscope exports.
#pragma once

#include "nal_scanner.h"
#include "sps_reader.h"

#include <nalscope.h>

#include <cstddef>
#include <cstdint>

namespace Nalscope {

class CAnalysisH264 {
public:
    // The shown picture size (frame cropping applied). False when the unit
    // is not an SPS or cannot be read.
    static bool GetSPSInfo(const uint8_t* nal, size_t size, int* width, int* height);
};

class CAnalysisH265 {
public:
    // The exported reader's record: pic_width/height_in_luma_samples as
    // coded (the conformance window not applied), general_profile_idc and
    // general_level_idc. 0, or -1: for a unit under 20 bytes, not an SPS,
    // cut short or out of range (info untouched), and when the luma and
    // chroma bit depths differ (info written).
    static int GetSPSInfo(const uint8_t* nal, size_t size, H265SpsInfo* info);
    // The shown picture size (conformance window applied).
    static bool GetDisplaySize(const uint8_t* nal, size_t size, int* width, int* height);
};

// The SPS at the head of a key frame's payload: the first SPS before any
// slice, passing over other parameter sets, SEI and delimiters. False when
// a slice comes first or no SPS is present.
bool FindLeadingSps(Codec codec, const uint8_t* payload, size_t size, NalUnit* sps);

// The first NAL unit of the given type anywhere in the payload.
bool FindFirstNalUnit(Codec codec, const uint8_t* payload, size_t size, int type, NalUnit* unit);

// Picture information of an SPS of either codec.
SpsError GetPictureInfo(Codec codec, const uint8_t* nal, size_t size, SpsPictureInfo* info);

}  // namespace Nalscope
