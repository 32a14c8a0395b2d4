// MediaFrameHeader is packed (its time stamp sits at offset 10); tests
// compare fields of this aligned copy, since gtest binds references.
#pragma once

#include <media_frame.h>

#include <cstdint>

struct AlignedHeader {
    uint32_t sequence = 0;
    uint8_t frame_type = 0;
    uint8_t codec = 0;
    uint32_t time_stamp = 0;
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    uint32_t payload_length = 0;
};

inline AlignedHeader Aligned(const MediaFrameHeader& h)
{
    AlignedHeader a;
    a.sequence = h.sequence;
    a.frame_type = h.frame_type;
    a.codec = h.codec;
    a.time_stamp = h.time_stamp;
    a.seconds = h.seconds;
    a.microseconds = h.microseconds;
    a.payload_length = h.payload_length;
    return a;
}
