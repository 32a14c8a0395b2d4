// PackBits, the cell bit string, Base64 against coreutils and the readers
// of the "layout" and "Field" element items.
#include "motion_cells.h"

#include <netclient.h>
#include <onvif_soap.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Checks the path of a motion grid to text and back: cells are packed into bits, run-length coded
// and Base64 coded, and each stage is tested alone before CellString and ExpandCellString run the
// whole way. Expected bytes are worked by hand, and Base64 is compared with the system's own tools
// through a shell. Buffers are filled beforehand with values the code under test would not leave
// there, so a missing or stray write shows. The last test covers the XML items with the layout and
// the area points.
extern "C" int netclient_c_face_motion_cells(void);

namespace {

using Bytes = std::vector<uint8_t>;

// PackbitsBound must leave room for one byte beyond the runs, as the encoder ends them with a zero
// that its return value does not count. The 0xEE fill makes sure that this zero was really
// written.
Bytes Encode(const Bytes& in)
{
    Bytes out(onvif::PackbitsBound(in.size()), 0xEE);
    const int n = onvif::packbits_encode(in.data(), int(in.size()), out.data());
    EXPECT_EQ(out[size_t(n)], 0) << "a zero byte follows the runs";
    out.resize(size_t(n));
    return out;
}

// The default capacity of 65536 bytes is far above what these inputs expand to, so the result is
// cut by the input and not by the room.
Bytes Decode(const Bytes& in, int capacity = 1 << 16)
{
    Bytes out(size_t(capacity), 0xEE);
    const int n = onvif::packbits_decode(in.data(), int(in.size()), out.data(), capacity);
    out.resize(size_t(n));
    return out;
}

Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Packbits, EncodesAndDecodesTheWorkedRuns)
{
    // A header byte h from 0 to 127 copies the next h + 1 bytes; a negative h repeats the next
    // byte 1 - h times. So 0x01 copies 1 and 2, and 0xFE (-2) gives three 3s.
    EXPECT_EQ(Encode({1, 2, 3, 3, 3}), (Bytes{0x01, 0x01, 0x02, 0xFE, 0x03}));
    EXPECT_EQ(Decode({0xFE, 0x03}), (Bytes{3, 3, 3}));
    // Runs of the TIFF 6.0 scheme, worked by hand.
    const Bytes runs = {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA, 0x03,
                        0x80, 0x00, 0x2A, 0x22, 0xF7, 0xAA};
    // The headers are 0xFE (3 times), 0x02 (3 literals), 0xFD (4 times), 0x03 (4 literals) and
    // 0xF7 (-9, 10 times): 3 + 3 + 4 + 4 + 10 = 24 bytes.
    const Bytes expected = Join({Repeat(0xAA, 3), {0x80, 0x00, 0x2A}, Repeat(0xAA, 4), {0x80, 0x00, 0x2A, 0x22},
                                 Repeat(0xAA, 10)});
    EXPECT_EQ(expected.size(), 24u);
    EXPECT_EQ(Decode(runs), expected);
    EXPECT_EQ(onvif::packbits_decode(runs.data(), int(runs.size()), nullptr, 0), 24) << "counting only";

    struct Case {
        const char* name;
        Bytes in, runs;
    } cases[] = {
        {"one byte", {7}, {0x00, 0x07}},
        {"a pair", {7, 7}, {0xFF, 0x07}},
        {"literal then pair", {1, 2, 2}, {0x00, 0x01, 0xFF, 0x02}},
        {"repeat then literal", {5, 5, 5, 6}, {0xFE, 0x05, 0x00, 0x06}},
        {"128 equal bytes fill one run", Repeat(9, 128), {0x81, 0x09}},
        {"129 equal bytes open a second run", Repeat(9, 129), {0x81, 0x09, 0x00, 0x09}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode(c.in), c.runs) << c.name;
    EXPECT_EQ(Decode({0x80, 0x41}), Repeat(0x41, 129)) << "-128 repeats 129 times";
}

TEST(Packbits, DecodeOfEncodeGivesTheInputBack)
{
    // The seed is fixed, so a failing round comes back with the same input on the next run.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 400; ++round) {
        Bytes in(size_t(rng() % 1200));
        const bool runs = round % 2;
        // Odd rounds repeat the previous byte seven times out of eight and otherwise draw from
        // three values, which gives long runs; even rounds draw from all 256 values and are mostly
        // literals.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = runs && i > 0 && rng() % 8 != 0 ? in[i - 1] : uint8_t(rng() % (runs ? 3 : 256));
        const Bytes packed = Encode(in);
        ASSERT_LE(packed.size() + 1, onvif::PackbitsBound(in.size()));
        ASSERT_EQ(Decode(packed), in) << "round " << round;
    }
}

TEST(Packbits, DecodingStopsAtTheOutputAndTheInput)
{
    // A run that says more than the output holds fills it and no more.
    Bytes out(10, 0xEE);
    const Bytes long_run = {0x80, 0x11, 0x80, 0x22};
    // The first run alone would give 129 bytes. Capacity 8 is less than the vector's 10, so the
    // last two bytes show any write past the limit.
    EXPECT_EQ(onvif::packbits_decode(long_run.data(), 4, out.data(), 8), 8);
    EXPECT_EQ(out, (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xEE, 0xEE}));
    // Truncated runs give what the input holds.
    EXPECT_EQ(Decode({0x05, 1, 2}), (Bytes{1, 2})) << "a literal run cut short";
    EXPECT_EQ(Decode({0x00, 1, 0xFD}), (Bytes{1})) << "a repeat header without its byte";
    EXPECT_EQ(Decode({}), Bytes{});
}

TEST(MotionCells, GridsPackRowByRowMostSignificantBitFirst)
{
    std::vector<uint8_t> cells(22 * 18, 1);
    // 22 * 18 = 396 cells make 49 full bytes and 4 cells over, which sit in the high half of byte
    // 50.
    Bytes packed = onvif::PackCells(cells.data(), int(cells.size()));
    ASSERT_EQ(packed.size(), 50u);
    EXPECT_EQ(packed.back(), 0xF0) << "the last byte holds 4 cells";
    // The four rows read 1000 0100 0010 0001, hence 0x84 0x21. The closing 7 shows that a cell
    // counts as set without being 1.
    const uint8_t grid4[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 7};
    EXPECT_EQ(onvif::PackCells(grid4, 16), (Bytes{0x84, 0x21}));
    // No cells still give one zero byte, not an empty vector.
    EXPECT_EQ(onvif::PackCells(nullptr, 0), (Bytes{0}));

    // The cell string expands back; a value that says more than the
    // cells hold fills them and stops.
    std::mt19937 rng(7);
    std::vector<uint8_t> grid(64 * 68);
    for (uint8_t& c : grid)
        c = rng() % 5 == 0;
    const std::string value = onvif::CellString(grid.data(), int(grid.size()));
    // The whole vector is compared with grid, so NETCLIENT_MOTION_CELLS has to equal 64 * 68 =
    // 4352. The 9s are neither 0 nor 1 and would reveal a cell left unwritten.
    std::vector<uint8_t> back(NETCLIENT_MOTION_CELLS, 9);
    ASSERT_TRUE(onvif::ExpandCellString(value, back.data(), int(back.size())));
    EXPECT_EQ(back, grid);
    // Ten cells end in the middle of the second packed byte, so expansion must be able to stop
    // between bits.
    std::vector<uint8_t> small(10, 9);
    ASSERT_TRUE(onvif::ExpandCellString(value, small.data(), int(small.size())));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), grid.begin()));
    EXPECT_FALSE(onvif::ExpandCellString("not base64!", small.data(), 10));
}

// Gives standard output only and ignores the exit status; a failed popen gives an empty string.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Octal escapes, which every shell's printf reads.
std::string Octal(const Bytes& b)
{
    std::string s;
    char h[8];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof h, "\\%03o", c);
        s += h;
    }
    return s;
}

TEST(Base64, EqualsCoreutils)
{
    const Bytes cases[] = {{}, {0}, {0xFF, 0xFE}, {'M', 'a', 'n'}, {0xFB, 0xFF, 0xBF, 0x00},
                           {0x84, 0x21, 0x81, 0x09, 0x00, 0x09, 0xFE, 0xAA}, Repeat(0xAA, 97)};
    for (const Bytes& bytes : cases) {
        const std::string ours = onvif_base64_encode(bytes.data(), bytes.size());
        // -w0 turns off line wrapping: the 97-byte case encodes to 132 characters, and base64
        // would otherwise break it after 76.
        const std::string theirs = Shell("printf '" + Octal(bytes) + "' | base64 -w0");
        EXPECT_EQ(ours, theirs) << Octal(bytes);
        Bytes decoded;
        ASSERT_TRUE(onvif_base64_decode(theirs, &decoded));
        EXPECT_EQ(decoded, bytes);
        // The other direction: the system tool decodes our text. od turns both sides into hex so
        // that zero bytes stay visible, and -v keeps it from folding the equal lines of the
        // 97-byte case into an asterisk.
        EXPECT_EQ(Shell("printf '%s' '" + ours + "' | base64 -d | od -An -v -tx1 | tr -d ' \\n'"),
                  Shell("printf '" + Octal(bytes) + "' | od -An -v -tx1 | tr -d ' \\n'"));
    }
    Bytes out;
    EXPECT_FALSE(onvif_base64_decode("QUJD=", &out)) << "length no multiple of 4";
    EXPECT_FALSE(onvif_base64_decode("QU*D", &out)) << "foreign character";
}

TEST(ElementItems, LayoutAndFieldReadTheirAttributes)
{
    int columns = 0, rows = 0;
    EXPECT_TRUE(onvif::ParseLayout(
        "<x:CellLayout xmlns:x=\"http://www.onvif.org/ver10/schema\" Columns=\"22\" Rows=\"18\"/>", &columns, &rows));
    EXPECT_EQ(columns, 22);
    EXPECT_EQ(rows, 18);
    EXPECT_FALSE(onvif::ParseLayout("<CellLayout Columns=\"22\"/>", &columns, &rows));
    // Both attributes are present here, so this refusal is not the missing-attribute case of the
    // line before.
    EXPECT_FALSE(onvif::ParseLayout("<!DOCTYPE a [<!ENTITY e \"x\">]><a Columns=\"1\" Rows=\"1\"/>", &columns, &rows));

    const std::vector<onvif::AreaPoint> six = {{0, 0}, {99999, 0}, {99999, 99999}, {50000, 12345}, {0, 99999}, {-1, 7}};
    const std::string field = onvif::FieldText(six);
    const std::vector<onvif::AreaPoint> back = onvif::ParseFieldPoints(field, 6);
    ASSERT_EQ(back.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(back[i].x == six[i].x && back[i].y == six[i].y) << i;
    // Surplus points are dropped and the rest is still returned; too many points are no parse
    // failure.
    EXPECT_EQ(onvif::ParseFieldPoints(field, 4).size(), 4u) << "cut to the record's points";
    EXPECT_TRUE(onvif::ParseFieldPoints("<tt:Polygon><tt:Point x=\"1\" y=\"1\"/></tt:Polygon>", 6).empty())
        << "the root must be a PolygonConfiguration";
    EXPECT_EQ(netclient_c_face_motion_cells(), 4368);
}

}  // namespace
