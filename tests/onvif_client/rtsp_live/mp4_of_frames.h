// Frames of the common format pushed through libMuxwell's stream
// conversion, as a recorder hands them on: the MP4 bytes it writes.
#pragma once

#include <muxwell.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtsp_live_test {

// False when Muxwell refuses to create the stream, a frame or the end.
inline bool Mp4OfFrames(const std::vector<std::string>& blocks, std::string* mp4)
{
    mp4->clear();
    int handle = -1;
    if (Converter_CreateStream(&handle, CONVERTER_FORMAT_MP4,
                               [](int, double, const void* data, uint64_t length, uint64_t, void* user) {
                                   static_cast<std::string*>(user)->append(static_cast<const char*>(data),
                                                                           size_t(length));
                                   return 0;
                               },
                               mp4) != 0)
        return false;
    bool ok = true;
    for (const std::string& b : blocks)
        ok = ok && Converter_Input(handle, b.data(), int(b.size())) == 0;
    return Converter_Destroy(handle) == 0 && ok;
}

}  // namespace rtsp_live_test
