/*
 * Resamples a byte plane by blending two neighbouring rows, then two neighbouring samples for each
 * output column. Scale has BuildTables work out column positions and weights, kept until a width
 * changes, and then goes row by row: Tap finds the source rows, a row blend fills row_ when both
 * count, and the column blends go from sixteen columns a step down to one. The vector and plain
 * paths share weights of 64 and rounding, so they give the same bytes. Tables and row_ belong to
 * the object, so concurrent calls need a scaler each.
 */
#include "plane_scale.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FRAMIX_SSSE3 1
#endif

namespace framix {

namespace {

// Centre-aligned source position of output sample d, as index and weight
// of the next sample in 1/256; the last source sample is reached with
// weight 256 of it, so index + 1 never leaves the plane.
void Tap(int d, int s, int dn, int* index, int* weight)
{
    if (s == 1) {
        *index = 0;
        *weight = 0;
        return;
    }
    // Positions are 16.16 fixed point, less half a sample to align the centres. From 4 samples to
    // 2, output 1 gives 3 * 4 / 4 - 0.5 = 2.5: index 2, weight 128. From 2 to 4, output 0 falls at
    // -0.25 and is held at 0, while output 3 falls at 1.25 and becomes index 0 with weight 256.
    int64_t p = ((int64_t(2 * d + 1) * s) << 16) / (2 * int64_t(dn)) - 32768;
    p = std::max<int64_t>(p, 0);
    int i = int(p >> 16);
    int w = int((p >> 8) & 255);
    if (i >= s - 1) {
        i = s - 2;
        w = 256;
    }
    *index = i;
    *weight = w;
}

// a * (64 - w) + b * w, rounded; vectorised by the compiler.
void BlendRowsPlain(const uint8_t* a, const uint8_t* b, unsigned w, uint8_t* out, int n)
{
    // The two weights add up to 64, so the rounded sum is at most 255 * 64 + 32 = 16352 and the
    // shift yields no more than 255.
    const unsigned iw = 64 - w;
    for (int x = 0; x < n; ++x)
        out[x] = uint8_t((a[x] * iw + b[x] * w + 32) >> 6);
}

void BlendColumns(const uint8_t* line, const int* index, const uint8_t* weight, uint8_t* out, int from, int to)
{
    for (int x = from; x < to; ++x) {
        const unsigned w = weight[x];
        const uint8_t* p = line + index[x];
        out[x] = uint8_t((p[0] * (64 - w) + p[1] * w + 32) >> 6);
    }
}

#ifdef FRAMIX_SSSE3
__attribute__((target("ssse3"))) void BlendGroups(const uint8_t* line, const PlaneScaler::Group* g, int n,
                                                  uint8_t* out)
{
    const __m128i round = _mm_set1_epi16(32);
    for (int i = 0; i < n; ++i, ++g, out += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + g->base[0]));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + g->base[1]));
        // A pick byte of 0x80 makes the shuffle write zero, so the OR joins four columns from one
        // window with four from the other. Weights up to 64 fit the signed bytes maddubs takes,
        // and a pair's sum, at most 16320, cannot saturate 16 bits.
        const __m128i pairs =
            _mm_or_si128(_mm_shuffle_epi8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g->pick[0]))),
                         _mm_shuffle_epi8(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g->pick[1]))));
        __m128i sum = _mm_maddubs_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g->weight)));
        sum = _mm_srli_epi16(_mm_add_epi16(sum, round), 6);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(sum, sum));
    }
}

__attribute__((target("avx2"))) void BlendGroups16(const uint8_t* line, const PlaneScaler::Group16* g, int n,
                                                   uint8_t* out)
{
    const __m256i round = _mm256_set1_epi16(32);
    for (int i = 0; i < n; ++i, ++g, out += 16) {
        // The AVX2 shuffle picks only within its own 128-bit half, so base[0]'s window goes into
        // the low half and base[1]'s into the high one; no OR is needed.
        const __m256i windows = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(line + g->base[1]),
                                                    reinterpret_cast<const __m128i*>(line + g->base[0]));
        const __m256i pairs =
            _mm256_shuffle_epi8(windows, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g->pick)));
        __m256i sum = _mm256_maddubs_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g->weight)));
        sum = _mm256_srli_epi16(_mm256_add_epi16(sum, round), 6);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)));
    }
}

// The vertical blend with weights of 64 (w 1..63), 32 bytes a step.
__attribute__((target("avx2"))) void BlendRowsAvx2(const uint8_t* a, const uint8_t* b, unsigned w, uint8_t* out,
                                                   int n)
{
    // The low byte, 64 - w, multiplies a and the high byte, w, multiplies b: w = 16 gives 0x1030.
    // Unpack and pack both work within 128-bit halves, so the bytes end up in their original
    // order.
    const __m256i weights = _mm256_set1_epi16(int16_t((w << 8) | (64 - w)));
    const __m256i round = _mm256_set1_epi16(32);
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x));
        __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), weights);
        __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), weights);
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 6);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 6);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(lo, hi));
    }
    for (; x < n; ++x)
        out[x] = uint8_t((a[x] * (64 - w) + b[x] * w + 32) >> 6);
}

// Asks for a source row a row ahead: the decoded picture has mostly left
// the core's cache by the time it is scaled, and the rows are read faster
// when their loads overlap the blending of the row before.
void PrefetchRow(const uint8_t* p, int n)
{
    for (int x = 0; x < n; x += 64)
        _mm_prefetch(reinterpret_cast<const char*>(p + x), _MM_HINT_T0);
}

// The target attributes compile the vector code whatever the build's baseline, so the CPU is asked
// once at start-up; without that check an older one could hit an illegal instruction.
const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void PlaneScaler::BuildTables(int sw, int dw)
{
    x_index_.resize(size_t(dw));
    x_weight_.resize(size_t(dw));
    for (int x = 0; x < dw; ++x) {
        int w = 0;
        Tap(x, sw, dw, &x_index_[size_t(x)], &w);
        // Rounds 0..256 to 0..64: 128 becomes 32, and 256 becomes 64, the right sample alone.
        x_weight_[size_t(x)] = uint8_t((w + 2) >> 2);
    }
    // Groups while both windows hold their columns' samples and stay
    // inside the row (sw bytes); the rest of the row goes column by column.
    groups_.clear();
    for (int x = 0; sw > 1 && x + 8 <= dw; x += 8) {
        Group g{};
        bool fits = true;
        for (int half = 0; half < 2; ++half) {
            const int first = x + 4 * half;
            g.base[half] = x_index_[size_t(first)];
            fits = fits && x_index_[size_t(first + 3)] + 1 - g.base[half] < 16 && g.base[half] + 16 <= sw;
            std::memset(g.pick[half], 0x80, 16);
            for (int j = 0; j < 4; ++j) {
                const int col = first + j, lane = 2 * (4 * half + j);
                const int at = x_index_[size_t(col)] - g.base[half];
                g.pick[half][lane] = uint8_t(at);
                g.pick[half][lane + 1] = uint8_t(at + 1);
                g.weight[lane] = int8_t(64 - x_weight_[size_t(col)]);
                g.weight[lane + 1] = int8_t(x_weight_[size_t(col)]);
            }
        }
        // Stops at the first misfit because Scale takes the groups as covering the columns from 0
        // without a gap. From 128 samples to 32, four columns span samples 1..14 and fit a window,
        // but eight span 1..30, so no sixteens are built. The eights end after 24 columns, as
        // column 28's window would start at 113 and pass the row's end.
        if (!fits)
            break;
        groups_.push_back(g);
    }
    groups16_.clear();
    for (int x = 0; sw > 1 && x + 16 <= dw; x += 16) {
        Group16 g{};
        bool fits = true;
        for (int half = 0; half < 2; ++half) {
            const int first = x + 8 * half;
            g.base[half] = x_index_[size_t(first)];
            fits = fits && x_index_[size_t(first + 7)] + 1 - g.base[half] < 16 && g.base[half] + 16 <= sw;
            for (int j = 0; j < 8; ++j) {
                const int col = first + j, lane = 16 * half + 2 * j;
                const int at = x_index_[size_t(col)] - g.base[half];
                g.pick[lane] = uint8_t(at);
                g.pick[lane + 1] = uint8_t(at + 1);
                g.weight[lane] = int8_t(64 - x_weight_[size_t(col)]);
                g.weight[lane + 1] = int8_t(x_weight_[size_t(col)]);
            }
        }
        if (!fits)
            break;
        groups16_.push_back(g);
    }
    table_sw_ = sw;
    table_dw_ = dw;
}

void PlaneScaler::Scale(const uint8_t* src, int src_stride, int sw, int sh, uint8_t* dst, int dst_stride, int dw,
                        int dh, int first, int count)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    first = std::clamp(first, 0, dh);
    const int end = count < 0 ? dh : std::min(dh, first + count);
    if (table_sw_ != sw || table_dw_ != dw)
        BuildTables(sw, dw);
    row_.resize(size_t(sw) + 1);
    int simd_columns = 0, wide_columns = 0;
#ifdef FRAMIX_SSSE3
    if (kHaveSsse3)
        simd_columns = 8 * int(groups_.size());
    // The sixteens can reach further than the eights, yet must end inside simd_columns, where the
    // single columns begin. From 64 samples to 32 there are two sixteens but three eights: the
    // result is 16 wide columns, one eight, then 8 single columns.
    if (kHaveAvx2)
        wide_columns = std::min(16 * int(groups16_.size()), simd_columns & ~15);
#endif
    for (int y = first; y < end; ++y) {
        int sy, wy;
        Tap(y, sh, dh, &sy, &wy);
        wy = (wy + 2) >> 2;  // of 64, as the columns
#ifdef FRAMIX_SSSE3
        if (y + 1 < end) {
            int ny, nw;
            Tap(y + 1, sh, dh, &ny, &nw);
            const uint8_t* next = src + std::ptrdiff_t(ny) * src_stride;
            PrefetchRow(next, sw);
            PrefetchRow(next + src_stride, sw);
        }
#endif
        const uint8_t* a = src + std::ptrdiff_t(sy) * src_stride;
        const uint8_t* line = a;
        // Weights 0 and 64 use a source row in place, which also keeps BlendRowsAvx2 within its
        // 1..63. With a single source row Tap gives weight 0, so no row below it is blended.
        if (wy == 64)
            line = a + src_stride;
        else if (wy != 0) {
            line = row_.data();
#ifdef FRAMIX_SSSE3
            if (kHaveAvx2)
                BlendRowsAvx2(a, a + src_stride, unsigned(wy), row_.data(), sw);
            else
#endif
                BlendRowsPlain(a, a + src_stride, unsigned(wy), row_.data(), sw);
        }
        // Tap gets the row's number in the whole picture and only the output counts from first, so
        // strips scaled by separate calls join without a seam.
        uint8_t* out = dst + std::ptrdiff_t(y - first) * dst_stride;
        // A single sample has no right neighbour, and BlendColumns would read one byte past it.
        if (sw == 1) {
            std::memset(out, line[0], size_t(dw));
            continue;
        }
#ifdef FRAMIX_SSSE3
        if (wide_columns > 0)
            BlendGroups16(line, groups16_.data(), wide_columns / 16, out);
        if (simd_columns > wide_columns)
            BlendGroups(line, groups_.data() + wide_columns / 8, (simd_columns - wide_columns) / 8, out + wide_columns);
#endif
        BlendColumns(line, x_index_.data(), x_weight_.data(), out, simd_columns, dw);
    }
}

}  // namespace framix
