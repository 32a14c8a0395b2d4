/*
 * Reads picture properties out of H.264 and H.265 parameter sets and finds those sets in a
 * payload. The searches step through the NAL units with FindNalUnit, and the unit they return
 * points into the caller's payload, so it is valid only as long as that buffer. The readers parse
 * one such unit and copy selected fields, leaving the caller's output alone when parsing fails.
 */
#include "analysis.h"

#include <cstring>

namespace Nalscope {

bool CAnalysisH264::GetSPSInfo(const uint8_t* nal, size_t size, int* width, int* height)
{
    H264Sps sps;
    if (!width || !height || ParseH264Sps(nal, size, &sps) != SpsError::None)
        return false;
    *width = sps.width;
    *height = sps.height;
    return true;
}

int CAnalysisH265::GetSPSInfo(const uint8_t* nal, size_t size, H265SpsInfo* info)
{
    H265Sps sps;
    if (!info || size < 20 || ParseH265Sps(nal, size, &sps) != SpsError::None)
        return -1;
    // This is the coded size: a 1080-line picture may be coded as 1088 lines, which is what shows
    // here, while GetDisplaySize gives 1080.
    info->width = int(sps.pic_width_in_luma_samples);
    info->height = int(sps.pic_height_in_luma_samples);
    info->profile = sps.general_profile_idc;
    info->level = sps.general_level_idc;
    // The record is already filled at this point. With 10-bit luma (2) and 8-bit chroma (0) the
    // caller gets -1 together with the values.
    return sps.bit_depth_luma_minus8 == sps.bit_depth_chroma_minus8 ? 0 : -1;
}

bool CAnalysisH265::GetDisplaySize(const uint8_t* nal, size_t size, int* width, int* height)
{
    H265Sps sps;
    if (!width || !height || ParseH265Sps(nal, size, &sps) != SpsError::None)
        return false;
    *width = sps.width;
    *height = sps.height;
    return true;
}

bool FindLeadingSps(Codec codec, const uint8_t* payload, size_t size, NalUnit* sps)
{
    const int sps_type = codec == Codec::H264 ? kH264Sps : kH265Sps;
    NalUnit u;
    size_t at = 0;
    while (FindNalUnit(codec, payload, size, at, &u)) {
        if (u.type == sps_type) {
            *sps = u;
            return true;
        }
        // Parameter sets, SEI and delimiters may come before the SPS; once
        // slice data starts this access unit brings no SPS any more.
        if (IsVcl(codec, u.type))
            return false;
        // next is the end of this unit's data, ahead of any zeros before the following start code.
        // In 00 00 01 67 AA 00 00 00 01 68 the first unit has next 5, so the search resumes on the
        // zero that makes the second start code four bytes long.
        at = u.next;
    }
    return false;
}

bool FindFirstNalUnit(Codec codec, const uint8_t* payload, size_t size, int type, NalUnit* unit)
{
    NalUnit u;
    size_t at = 0;
    // Slices do not end this search, unlike the one in FindLeadingSps, so a unit behind slice data
    // is found too, at the cost of scanning the whole payload when there is none.
    while (FindNalUnit(codec, payload, size, at, &u)) {
        if (u.type == type) {
            *unit = u;
            return true;
        }
        at = u.next;
    }
    return false;
}

SpsError GetPictureInfo(Codec codec, const uint8_t* nal, size_t size, SpsPictureInfo* info)
{
    SpsPictureInfo out;
    // Leaves interlaced at 0 for H.265, whose branch does not set it. Filling a local copy keeps
    // info untouched when the SPS cannot be parsed.
    std::memset(&out, 0, sizeof out);
    if (codec == Codec::H264) {
        H264Sps s;
        const SpsError e = ParseH264Sps(nal, size, &s);
        if (e != SpsError::None)
            return e;
        out.width = s.width;
        out.height = s.height;
        // For 1080-line H.264 video the coded height is typically 1088, a multiple of 16, and
        // cropping brings the shown height to 1080.
        out.coded_width = s.coded_width;
        out.coded_height = s.coded_height;
        out.profile = s.profile_idc;
        out.level = s.level_idc;
        out.chroma_format_idc = int(s.chroma_format_idc);
        // The stream stores the depth less 8, so a value of 2 means 10 bits.
        out.bit_depth_luma = int(s.bit_depth_luma_minus8) + 8;
        out.bit_depth_chroma = int(s.bit_depth_chroma_minus8) + 8;
        // A flag of 0 says only that field coding is allowed; the pictures may still all be coded
        // as frames.
        out.interlaced = s.frame_mbs_only_flag ? 0 : 1;
    } else {
        H265Sps s;
        const SpsError e = ParseH265Sps(nal, size, &s);
        if (e != SpsError::None)
            return e;
        out.width = s.width;
        out.height = s.height;
        out.coded_width = int(s.pic_width_in_luma_samples);
        out.coded_height = int(s.pic_height_in_luma_samples);
        out.profile = s.general_profile_idc;
        out.level = s.general_level_idc;
        out.chroma_format_idc = int(s.chroma_format_idc);
        out.bit_depth_luma = int(s.bit_depth_luma_minus8) + 8;
        out.bit_depth_chroma = int(s.bit_depth_chroma_minus8) + 8;
    }
    *info = out;
    return SpsError::None;
}

}  // namespace Nalscope
