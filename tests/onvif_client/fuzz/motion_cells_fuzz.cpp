// Fuzz target of the motion cell readers: any bytes as PackBits runs, as a
// Base64 cell string and as "layout" and "Field" element items. What must
// hold: decoding never passes the cells' bytes, counting agrees with
// decoding into room enough, what is decoded encodes and decodes back to
// itself, and at most 6 points come out of a Field.
#include "motion_cells.h"

#include <onvif_soap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr int kCellBytes = 544;
constexpr int kCells = kCellBytes * 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int n = int(size > 4096 ? 4096 : size);
    std::vector<uint8_t> cells(kCellBytes + 1, 0xEE);
    const int decoded = onvif::packbits_decode(data, n, cells.data(), kCellBytes);
    Check(decoded >= 0 && decoded <= kCellBytes && cells[kCellBytes] == 0xEE);
    const int counted = onvif::packbits_decode(data, n, nullptr, 0);
    Check(counted >= decoded && (counted > kCellBytes || counted == decoded));

    std::vector<uint8_t> packed(onvif::PackbitsBound(size_t(decoded)));
    const int length = onvif::packbits_encode(cells.data(), decoded, packed.data());
    Check(size_t(length) < packed.size());
    std::vector<uint8_t> again(size_t(decoded) + 1);
    Check(onvif::packbits_decode(packed.data(), length, again.data(), decoded + 1) == decoded);
    Check(std::memcmp(again.data(), cells.data(), size_t(decoded)) == 0);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> bytes;
    if (onvif_base64_decode(text, &bytes))
        Check(onvif_base64_encode(bytes.data(), bytes.size()) == text || text.find('=') != std::string_view::npos);
    std::vector<uint8_t> grid(kCells + 1, 0xEE);
    onvif::ExpandCellString(text, grid.data(), kCells);
    Check(grid[kCells] == 0xEE);

    int columns = 0, rows = 0;
    (void)onvif::ParseLayout(text, &columns, &rows);
    Check(onvif::ParseFieldPoints(text, 6).size() <= 6);
    return 0;
}
