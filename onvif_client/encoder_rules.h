// Pure rules of the encoder operations: resolution classes (the library's
// ResolutionFlag bits) of encoder sizes and back, and encoder names of
// codec codes.
#pragma once

namespace onvif {

// Width and height of a ResolutionFlag: flags above 4 the first general
// row with it, flags 0 to 4 the first 576-line row (0 and 4 give 704x576).
// False for a flag in no row (the outputs are then untouched).
bool resolution_of_flag(int flag, int* width, int* height);

// ResolutionFlag of a size: the general, 576-line and 480-line rows in
// turn, first match. False for a size in no row (*flag untouched).
bool flag_of_resolution(int width, int height, int* flag);

// Encoding text of a codec code: 2 "MPEG4", 3 "JPEG", 13 "H265", any
// other "H264".
const char* codec_name(int codec);

}  // namespace onvif
