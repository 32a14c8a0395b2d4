/*
 * Maps resolution flags to frame sizes and back through constant tables scanned from the top, and
 * codec codes to names. Row order is part of the result, because the first match wins. Several
 * sizes share a flag, so a round trip can change the size: 2592x1944 gives 8192, which turns back
 * into 2560x2048.
 */
#include "encoder_rules.h"

#include "onvif_rules.h"

#include <iterator>

namespace onvif {

namespace {

struct Row {
    int width, height, flag;
};

// Rows repeating an earlier size are left out: they change no lookup.
constexpr Row kGeneral[] = {
    {1920, 1080, 128}, {1280, 720, 16},   {1280, 1024, 64},  {2048, 1536, 256}, {2304, 1296, 256},
    {1600, 1200, 512}, {1280, 960, 32},   {320, 240, 2048},  {2560, 1600, 4096}, {2592, 1520, 4096},
    {2304, 1728, 4096}, {2688, 1512, 4096}, {2560, 2048, 8192}, {2592, 1920, 8192}, {2560, 1920, 8192},
    {2592, 1944, 8192}, {640, 480, 8},    {704, 480, 4},     {640, 360, 1024},
};
// The 704x576 row with flag 0 serves the lookup by flag; a lookup by size stops at the row with
// flag 4 above it.
constexpr Row k576[] = {
    {704, 576, 4},   {720, 576, 4},    {704, 288, 2},    {352, 288, 1}, {320, 240, 2048},
    {704, 576, 0},   {640, 360, 1024}, {640, 352, 1024}, {640, 480, 8}, {704, 480, 4},
};
constexpr Row k480[] = {
    {704, 480, 4}, {704, 240, 2}, {352, 240, 1}, {320, 240, 2048}, {640, 480, 8}, {640, 360, 1024},
    {640, 352, 1024}, {704, 480, 0},
};

template <size_t N>
const Row* BySize(const Row (&rows)[N], int width, int height)
{
    for (const Row& r : rows)
        if (r.width == width && r.height == height)
            return &r;
    return nullptr;
}

template <size_t N>
const Row* ByFlag(const Row (&rows)[N], int flag)
{
    for (const Row& r : rows)
        if (r.flag == flag)
            return &r;
    return nullptr;
}

}  // namespace

bool resolution_of_flag(int flag, int* width, int* height)
{
    const Row* r = flag > 4 ? ByFlag(kGeneral, flag) : ByFlag(k576, flag);
    if (!r)
        return false;
    *width = r->width;
    *height = r->height;
    return true;
}

bool flag_of_resolution(int width, int height, int* flag)
{
    const Row* r = BySize(kGeneral, width, height);
    if (!r)
        r = BySize(k576, width, height);
    // Sizes such as 352x240 are found just here and give flag 1, which resolution_of_flag reads as
    // 352x288 because it does not search this table.
    if (!r)
        r = BySize(k480, width, height);
    if (!r)
        return false;
    *flag = r->flag;
    return true;
}

const char* codec_name(int codec)
{
    switch (codec) {
    case kCodecMpeg4: return "MPEG4";
    case kCodecJpeg: return "JPEG";
    case kCodecH265: return "H265";
    default: return "H264";
    }
}

}  // namespace onvif
