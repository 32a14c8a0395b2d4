/* The exported headers compile as C, and C callers link the exports. */
#include <nalscope.h>
#include <sifton.h>

#include <stddef.h>

int c_face_check(void)
{
    int offset = 0, length = 0, kind = 0;
    StreamInformation info;
    if (get_sps_info_from_frame(NULL, 0, &offset, &length, &kind) != -1)
        return 1;
    if (Parse_GetInformation(0, NULL) != 2)
        return 2;
    if (Parse_Initialize() != 0 || Parse_GetInformation(0, &info) != 1 || Parse_Release() != 0)
        return 3;
    if (sizeof(StreamInformation) != 148 || sizeof(H264SpsInfo) != 592 || offsetof(H264SpsInfo, width) != 584)
        return 4;
    return 0;
}
