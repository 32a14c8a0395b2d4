// A clip of the simulator: one pass of its frames (built by framebuilder
// from an Annex-B file and optional G.711 audio), where its key frames lie,
// how long a pass lasts and the stream header block that describes it.
#pragma once

#include "devsim.h"
#include "frame_builder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct Clip {
    std::vector<framebuilder::Frame> frames;  // stamps from 0, 3600 ticks per video frame
    std::vector<size_t> keys;                 // positions of the key frames
    int64_t pass_us = 0;                      // duration of one pass
    uint64_t bytes = 0;                       // headers and payloads of one pass
    // A StreamHeaderBlock whose description holds the picture size of the
    // clip's first key frame (little-endian at description bytes 3 and 5).
    std::array<uint8_t, STREAM_HEADER_BLOCK_SIZE> header_block{};
    int width = 0, height = 0;  // the first key frame's shown size, 0 unknown
};

// Reads video (and audio) of spec from dir. Names only: a name holding '/'
// is refused, so nothing outside the clip folder is read.
std::shared_ptr<const Clip> LoadClip(const std::string& dir, const ClipSpec& spec, std::string* error);

}  // namespace devsim
