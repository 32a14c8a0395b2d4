#include "nal_scanner.h"

#include <cstring>

namespace Nalscope {

size_t FindStartCode(const uint8_t* data, size_t size, size_t from)
{
    // Look for the 01 and check the two bytes before it: in coded data a
    // 01 is rare, so memchr does most of the walking.
    size_t i = from + 2;
    while (i < size) {
        const void* hit = std::memchr(data + i, 1, size - i);
        if (!hit)
            return size;
        i = size_t(static_cast<const uint8_t*>(hit) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0)
            return i - 2;
        // A 00 00 01 that does not end here ends three bytes on at the
        // earliest, since this 01 cannot be one of its zeros.
        i += 3;
    }
    return size;
}

bool FindNalUnit(Codec codec, const uint8_t* data, size_t size, size_t offset, NalUnit* unit)
{
    if (!data || !unit)
        return false;
    size_t sc = FindStartCode(data, size, offset);
    while (sc < size) {
        const size_t begin = sc + 3;
        const size_t next_sc = FindStartCode(data, size, begin);
        size_t end = next_sc;
        // A zero before the next 00 00 01 is its zero_byte, and zeros after
        // rbsp_trailing_bits are trailing_zero_8bits; neither is the unit's.
        while (end > begin && data[end - 1] == 0)
            --end;
        if (end > begin) {
            const bool four = sc > offset && data[sc - 1] == 0;
            unit->data = data + begin;
            unit->size = end - begin;
            unit->start_code_offset = four ? sc - 1 : sc;
            unit->start_code_size = four ? 4 : 3;
            unit->next = end;
            unit->type = NalUnitType(codec, data[begin]);
            return true;
        }
        sc = next_sc;
    }
    return false;
}

}  // namespace Nalscope
