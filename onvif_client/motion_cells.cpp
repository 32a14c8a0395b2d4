/*
 * Turns a grid of motion cells into a device's text form and back, and reads and writes the small
 * XML texts that go with it. CellString chains PackCells, packbits_encode and Base64;
 * ExpandCellString runs the same steps backwards, with limits on the packed bytes and on the
 * cells. The encoder feeds its input byte by byte to packbits_append, whose only state is the
 * header of the last run in the output buffer. The XML readers answer unusable text with false or
 * an empty list.
 */
#include "motion_cells.h"

#include <onvif_soap.h>
#include <soap_xml.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace onvif {

namespace {

namespace xml = brevicam::xml;

// A run's header as the signed count it stands for.
int Header(const uint8_t* run) { return static_cast<int8_t>(*run); }

// A decimal attribute; 0 when it reads badly.
int IntAttribute(const tinyxml2::XMLElement* e, const char* name)
{
    // A missing attribute gives 0 as well. from_chars leaves value alone when no number starts the
    // text or the number overflows int, and it ignores what follows the digits.
    const char* text = e->Attribute(name);
    int value = 0;
    if (text)
        std::from_chars(text, text + std::strlen(text), value);
    return value;
}

constexpr size_t kMaxCellBytes = 1024;

}  // namespace

uint8_t* packbits_append(uint8_t* run, uint8_t byte)
{
    // The last run is the only one that can change. A header n of 0 or more means n + 1 literal
    // bytes, a negative one means 1 - n copies of the byte behind it.
    const int n = Header(run);
    if (n == 127 || n == -127) {
        // The run holds 128 bytes: a new literal run after it.
        uint8_t* next = run + (n >= 0 ? n + 2 : 2);
        next[0] = 0;
        next[1] = byte;
        return next;
    }
    const uint8_t last = n >= 0 ? run[n + 1] : run[1];
    if (byte == last) {
        // Literal A B (header 1) followed by another B becomes literal A (header 0), then header
        // -1 and B. The new header overwrites the place where the first B stood.
        if (n > 0) {
            // A literal run gives up its last byte to a new repeat of 2.
            run[0] = uint8_t(n - 1);
            uint8_t* next = run + n + 1;
            next[0] = uint8_t(-1);
            next[1] = byte;
            return next;
        }
        run[0] = uint8_t(n - 1);  // one literal byte, or a repeat, grows a repeat
        return run;
    }
    // Byte differs from the last one: a literal run just gets longer, with its new byte behind the
    // n + 1 it has.
    if (n >= 0) {
        run[0] = uint8_t(n + 1);
        run[n + 2] = byte;
        return run;
    }
    // A repeat cannot take a different byte, and it fills exactly two bytes, so the next run
    // starts at run + 2.
    uint8_t* next = run + 2;
    next[0] = 0;
    next[1] = byte;
    return next;
}

int packbits_encode(const uint8_t* data, int size, uint8_t* out)
{
    if (size <= 0) {
        out[0] = 0;
        return 0;
    }
    uint8_t* run = out;
    // packbits_append needs a run to extend, so the first byte is laid down by hand as a literal
    // run of one.
    run[0] = 0;
    run[1] = data[0];
    for (int i = 1; i < size; ++i)
        run = packbits_append(run, data[i]);
    const int n = Header(run);
    uint8_t* end = run + (n >= 0 ? n + 2 : 2);
    *end = 0;
    return int(end - out);
}

int packbits_decode(const uint8_t* in, int size, uint8_t* out, int capacity)
{
    int written = 0;
    int i = 0;
    while (i < size) {
        const int n = static_cast<int8_t>(in[i++]);
        if (n < 0) {
            // Truncated input ends the decoding without an error; what was decoded so far stands.
            if (i >= size)
                break;  // a repeat header without its byte
            const uint8_t byte = in[i++];
            int count = 1 - n;
            if (out) {
                count = std::min(count, capacity - written);
                std::memset(out + written, byte, size_t(count));
            }
            written += count;
        } else {
            // A literal run cut off by the end of the input yields the bytes that are there. The
            // input position moves before count is clipped to the output room.
            int count = std::min(n + 1, size - i);
            const uint8_t* from = in + i;
            i += count;
            if (out) {
                count = std::min(count, capacity - written);
                std::memcpy(out + written, from, size_t(count));
            }
            written += count;
        }
        if (out && written >= capacity)
            break;
    }
    return written;
}

std::vector<uint8_t> PackCells(const uint8_t* cells, int count)
{
    if (count <= 0)
        return {0};
    // Rounds up to whole bytes: 10 cells take 2 bytes, and cell 9 is bit 0x40 of the second.
    std::vector<uint8_t> bits(size_t(count + 7) / 8, 0);
    for (int i = 0; i < count; ++i)
        if (cells[i])
            bits[size_t(i) / 8] |= uint8_t(0x80u >> (i % 8));
    return bits;
}

std::string CellString(const uint8_t* cells, int count)
{
    const std::vector<uint8_t> bits = PackCells(cells, count);
    std::vector<uint8_t> packed(PackbitsBound(bits.size()));
    const int length = packbits_encode(bits.data(), int(bits.size()), packed.data());
    return onvif_base64_encode(packed.data(), size_t(length));
}

bool ExpandCellString(std::string_view value, uint8_t* cells, int capacity)
{
    std::vector<uint8_t> packed;
    if (!onvif_base64_decode(value, &packed))
        return false;
    // A cut in the middle of a run does no harm, as packbits_decode accepts a truncated last run.
    if (packed.size() > kMaxCellBytes)
        packed.resize(kMaxCellBytes);
    std::vector<uint8_t> bits(size_t(capacity + 7) / 8);
    const int length = packbits_decode(packed.data(), int(packed.size()), bits.data(), int(bits.size()));
    // Cells past the decoded length keep the caller's values, so a short string changes only the
    // start of the grid.
    for (int i = 0; i < length * 8 && i < capacity; ++i)
        cells[i] = (bits[size_t(i) / 8] >> (7 - i % 8)) & 1;
    return true;
}

bool ParseLayout(std::string_view xml_text, int* columns, int* rows)
{
    tinyxml2::XMLDocument doc;
    if (xml::Parse(doc, xml_text) != xml::ParseResult::Ok || !doc.RootElement())
        return false;
    const tinyxml2::XMLElement* root = doc.RootElement();
    // Only the presence of both is checked: an unreadable number gives 0 and still returns true.
    // On false the outputs stay untouched.
    if (!root->Attribute("Columns") || !root->Attribute("Rows"))
        return false;
    *columns = IntAttribute(root, "Columns");
    *rows = IntAttribute(root, "Rows");
    return true;
}

std::vector<AreaPoint> ParseFieldPoints(std::string_view xml_text, size_t max_points)
{
    std::vector<AreaPoint> points;
    tinyxml2::XMLDocument doc;
    if (xml::Parse(doc, xml_text) != xml::ParseResult::Ok || !doc.RootElement())
        return points;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (xml::LocalName(root->Name()).find("PolygonConfiguration") == std::string_view::npos)
        return points;
    const tinyxml2::XMLElement* polygon = nullptr;
    for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e && !polygon; e = e->NextSiblingElement())
        if (xml::LocalName(e->Name()) == "Polygon")
            polygon = e;
    if (!polygon)
        return points;
    // Other children are skipped and do not count towards max_points. A point without x or y gets
    // 0 for it.
    for (const tinyxml2::XMLElement* e = polygon->FirstChildElement(); e && points.size() < max_points;
         e = e->NextSiblingElement())
        if (xml::LocalName(e->Name()).find("Point") != std::string_view::npos)
            points.push_back({IntAttribute(e, "x"), IntAttribute(e, "y")});
    return points;
}

std::string FieldText(const std::vector<AreaPoint>& points)
{
    // The element names match those ParseFieldPoints looks for. No points give an empty Polygon
    // element.
    std::string s = "<tt:PolygonConfiguration xmlns:tt=\"";
    s += brevicam::Uri(brevicam::Ns::Schema);
    s += "\"><tt:Polygon>";
    for (const AreaPoint& p : points)
        s += "<tt:Point x=\"" + std::to_string(p.x) + "\" y=\"" + std::to_string(p.y) + "\"/>";
    return s + "</tt:Polygon></tt:PolygonConfiguration>";
}

}  // namespace onvif
