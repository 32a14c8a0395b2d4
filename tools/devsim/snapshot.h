// Snapshots of the simulated cameras: a JPEG of the picture a clip shows
// at a moment, as a camera's snapshot address serves the picture it shows
// now.
#pragma once

#include "clip.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace devsim {

// The JPEG of the video frame a clip shows at_us microseconds after its
// start (clips loop): the frames from the key frame before it decoded,
// that one encoded. "" with a message on failure.
std::string ClipJpeg(const Clip& clip, int64_t at_us, std::string* error);

// A picture source for OnvifOptions::snapshot_source over one channel's
// clips: the first profile shows the main stream, the others the sub
// stream, each where a live stream started at start would be now.
std::function<std::string(const std::string& profile_token, size_t profile_index)> ChannelPictures(
    std::shared_ptr<const Clip> main, std::shared_ptr<const Clip> sub,
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

}  // namespace devsim
