// Reading written MP4 back for the Muxwell tests: the box tree and tracks
// through our own box reader, each sample's bytes, and the NAL unit types
// inside a length-prefixed sample.
#pragma once

#include "box_reader.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace muxtest {

using Bytes = std::vector<uint8_t>;

struct Mp4 {
    Bytes file;
    std::vector<mp4test::Box> boxes;
    std::vector<mp4test::TrackInfo> tracks;
    std::string error;  // empty when the file parsed

    // Bytes of sample i (from 0) of track t (from 0).
    Bytes Sample(size_t t, size_t i) const;
    // The sample durations of track t added up.
    uint64_t Duration(size_t t) const;
};

Mp4 ReadMp4(Bytes file);
Bytes ReadWholeFile(const std::string& path);

// nal_unit_type of each unit of a sample with 4-byte lengths; {-1} when
// the lengths do not fill the sample exactly.
std::vector<int> NalTypes(std::span<const uint8_t> sample, bool h265);

}  // namespace muxtest
