// The fixture clips of tests/fixtures/clips as frames of the system's
// format (one frame per access unit, 40 ms apart, G.711 beside them).
#pragma once

#include "frame_builder.h"

#include <string>
#include <vector>

namespace testsupport {

std::string ClipPath(const std::string& name);
// video: a clip name ending in .h264 or .hevc; audio: "", or tone.alaw /
// tone.ulaw. Fails the calling test when the clip cannot be read.
std::vector<framebuilder::Frame> ClipFrames(const std::string& video, const std::string& audio = {},
                                            framebuilder::BuildOptions options = {});

}  // namespace testsupport
