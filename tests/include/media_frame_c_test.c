/* The shared frame header must compile as C: C callers include it. */
#include <media_frame.h>

int media_frame_c_header_size(void) { return (int)sizeof(MediaFrameHeader); }
