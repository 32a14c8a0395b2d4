// The motion and tamper cells of the analytics service: PackBits (the
// run-length scheme of TIFF 6.0, section 9), the cell grid as a bit
// string, and the readers of the "layout" and "Field" element items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace onvif {

// Bytes packbits_encode may write for size input bytes: each byte adds at
// most two (a pair split off a literal run costs a header), and the zero
// byte after the runs.
constexpr size_t PackbitsBound(size_t size) { return 2 * size + 2; }

// Compresses size bytes into out (PackbitsBound(size) bytes); returns the
// length of the runs and writes one zero byte after them (not counted).
int packbits_encode(const uint8_t* data, int size, uint8_t* out);
// Adds byte behind the run whose header is at run and returns the header
// of the run that now holds it (a new one after run, or run itself).
uint8_t* packbits_append(uint8_t* run, uint8_t byte);
// Decodes the runs of in. A header n of -1..-128 repeats the next byte
// 1 - n times (-128: 129 times), 0..127 copies n + 1 bytes. Decoding
// stops at the end of the input and at capacity bytes of output; without
// an output (null) it counts what the input decodes to. Returns the
// decoded length.
int packbits_decode(const uint8_t* in, int size, uint8_t* out, int capacity);

// Cells (one byte each, non-zero set) row by row as bits, most significant
// bit first; a last byte partly filled is kept. No cells give one zero byte.
std::vector<uint8_t> PackCells(const uint8_t* cells, int count);
// The "activecells" value: packed cells, PackBits, Base64.
std::string CellString(const uint8_t* cells, int count);
// Expands an "activecells" value into cells (0 or 1) from the start of
// cells, at most capacity cells; false when it is not Base64. At most
// 1,024 Base64-decoded bytes are taken.
bool ExpandCellString(std::string_view value, uint8_t* cells, int capacity);

// The Columns and Rows attributes of a "layout" element item's root
// element; false when the text is no XML element or lacks them.
bool ParseLayout(std::string_view xml_text, int* columns, int* rows);

struct AreaPoint {
    int x, y;
};
// The points of a "Field" element item whose root element is a
// PolygonConfiguration: its Polygon's Point children, at most max_points.
std::vector<AreaPoint> ParseFieldPoints(std::string_view xml_text, size_t max_points);
// The "Field" text of a polygon, declaring its own prefix.
std::string FieldText(const std::vector<AreaPoint>& points);

}  // namespace onvif
