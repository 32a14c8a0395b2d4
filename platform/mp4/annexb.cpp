// Annex-B byte stream (H.264 / H.265 Annex B) to the length-prefixed
// sample form of ISO/IEC 14496-15.
#include "mp4.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// First byte of the next 00 00 01 at or after p, or end. Coded slices
// hold a zero byte every few hundred bytes, so a search for zeros stops
// far more often than for whole start codes: 16 places are tested at once.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    while (end - p >= 18) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i hit =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one));
        if (const int mask = _mm_movemask_epi8(hit))
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    while (end - p >= 3) {
        const auto* z = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p) - 2));
        if (!z)
            break;
        if (z[1] != 0)
            p = z + 2;
        else if (z[2] == 1)
            return z;
        else
            p = z + 1;
    }
    return end;
}

}  // namespace

extern "C" int64_t MP4AnnexBToLengthPrefixed(const uint8_t* annexB, uint64_t size, uint8_t* out,
                                             uint64_t outCapacity, MP4NalUnitCallback onNal, void* userData)
{
    if ((!annexB && size) || (!out && outCapacity))
        return -1;
    if (size == 0)
        return 0;
    const uint8_t* end = annexB + size;
    const uint8_t* start = FindStartCode(annexB, end);
    uint64_t used = 0;
    while (start < end) {
        const uint8_t* nal = start + 3;
        const uint8_t* next = FindStartCode(nal, end);
        // A NAL unit never ends in a zero byte (its rbsp_trailing_bits end
        // in a one bit, 7.4.2): zeros before a start code are
        // trailing_zero_8bits or the zero_byte of a 4-byte start code.
        const uint8_t* last = next;
        while (last > nal && last[-1] == 0)
            --last;
        const uint64_t len = uint64_t(last - nal);
        start = next;
        if (len == 0)
            continue;
        if (len > 0xFFFFFFFFu)
            return -1;
        const int keep = onNal ? onNal(nal, uint32_t(len), userData) : 1;
        if (keep < 0)
            return -1;
        if (keep == 0)
            continue;
        if (outCapacity - used < len + 4)
            return -1;
        uint8_t* o = out + used;
        o[0] = uint8_t(len >> 24);
        o[1] = uint8_t(len >> 16);
        o[2] = uint8_t(len >> 8);
        o[3] = uint8_t(len);
        std::memcpy(o + 4, nal, len);
        used += len + 4;
    }
    return int64_t(used);
}
