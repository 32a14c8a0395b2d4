// Snapshot images of a decoded picture: 24-bit BMP written here, JPEG by
// libavcodec's MJPEG encoder.
#pragma once

#include "video.h"

#include <cstdint>
#include <string>
#include <vector>

struct AVFrame;

namespace framix {

// width/height 0: the picture's size.
bool EncodeBmp(const AVFrame* picture, const ScaleSettings& settings, int width, int height, std::vector<uint8_t>& out);
bool EncodeJpeg(const AVFrame* picture, int width, int height, std::vector<uint8_t>& out);
// A bottom-up 24-bit BMP of packed pixels (bytes_per_pixel 3: B G R, 4: B G R A).
void BmpFromPixels(const uint8_t* pixels, int stride, int bytes_per_pixel, int width, int height,
                   std::vector<uint8_t>& out);

}  // namespace framix
