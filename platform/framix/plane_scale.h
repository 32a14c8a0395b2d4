// Two-tap (bilinear) resampling of one 8-bit picture plane, the scaled
// half of the display conversion: each plane of a 4:2:0 picture is brought
// to the target size here, then turned into BGRA by swscale's unscaled
// converter, which is vectorised where its scaled output to packed RGB is
// not. Same taps as swscale's fast bilinear: no prefilter on downscaling.
#pragma once

#include <cstdint>
#include <vector>

namespace framix {

class PlaneScaler {
public:
    // src: sw x sh bytes, src_stride a row; dst: dw x dh bytes, dst_stride
    // a row. Sizes from 1 up; the tables are kept while the sizes stay.
    // Only rows [first, first + count) when count >= 0, the first of them
    // at dst.
    void Scale(const uint8_t* src, int src_stride, int sw, int sh, uint8_t* dst, int dst_stride, int dw, int dh,
               int first = 0, int count = -1);

    // Eight output columns taken from two 16-byte windows of the row: the
    // shuffle picks each column's pair of samples, the weights (of 64)
    // blend them.
    struct Group {
        int base[2];
        uint8_t pick[2][16];
        int8_t weight[16];
    };

    // Sixteen columns: two eights, each from one 16-byte window (where a
    // window holds its eight columns' samples: downscaling by up to 2).
    struct Group16 {
        int base[2];
        uint8_t pick[32];
        int8_t weight[32];
    };

private:
    void BuildTables(int sw, int dw);

    std::vector<int> x_index_;       // per output column: its left sample
    std::vector<uint8_t> x_weight_;  // and the right one's weight, of 64
    std::vector<Group> groups_;      // the leading columns, in eights
    std::vector<Group16> groups16_;  // the leading columns, in sixteens
    int table_sw_ = 0, table_dw_ = 0;
    std::vector<uint8_t> row_;       // one source row blended between two
};

}  // namespace framix
