/* The exported header compiles as C, and a C caller converts through the
 * library: two frames pushed, the MP4 handed to a C callback. */
#include <media_frame.h>
#include <muxwell.h>

#include <string.h>

struct Out {
    uint64_t bytes;
    int calls;
};

static int on_data(int handle, double percent, const void *data, uint64_t length, uint64_t total, void *user)
{
    struct Out *out = (struct Out *)user;
    (void)handle;
    (void)percent;
    (void)data;
    out->bytes += length;
    out->calls += total == out->bytes;
    return 0;
}

int muxwell_c_face_check(const uint8_t *frames, int length)
{
    struct Out out;
    int handle = -1;
    memset(&out, 0, sizeof out);
    if (Converter_Initialize() != CONVERTER_OK)
        return 1;
    if (Converter_CreateStream(&handle, CONVERTER_FORMAT_MP4, on_data, &out) != CONVERTER_OK)
        return 2;
    if (Converter_Input(handle, frames, length) != CONVERTER_OK)
        return 3;
    if (Converter_Destroy(handle) != CONVERTER_OK || out.bytes == 0 || out.calls < 2)
        return 4;
    if (Converter_Destroy(CONVERTER_SLOTS) != CONVERTER_ERROR || Converter_Release() != CONVERTER_OK)
        return 5;
    return 0;
}
