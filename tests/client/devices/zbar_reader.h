// Reads a QR code out of a 24-bit RGB picture with the GStreamer zbar
// element (appsrc ! videoconvert ! zbar ! fakesink): an independent reader
// of the codes the client draws. Returns the symbol of the first "barcode"
// message, or "" when none came before the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvoro::test {

std::string ReadQrWithZbar(const uint8_t* rgb, int width, int height, size_t row_bytes);

}  // namespace talvoro::test
