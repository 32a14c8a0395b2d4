// QrToBitmap's buffer, the 259-character cut and the QR pop-up's geometry.
#include "qr_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace talvoro {
namespace {

// Checks the rows from the first up to but not including the last. Comparing single bytes is
// enough, since a margin pixel has the same value in its three bytes.
bool RowsAll(const QrBitmap& b, int from, int to, uint8_t value)
{
    const size_t row = QrRowBytes(b.side);
    for (size_t i = size_t(from) * row; i < size_t(to) * row; ++i)
        if (b.pixels[i] != value)
            return false;
    return true;
}

// A side is the modules plus a margin of four on either side, at 8 pixels each: version 1 gives
// (21 + 8) * 8 = 232. The margin is thus 32 pixels, or 96 bytes at 3 bytes a pixel. Each QR
// version adds 4 modules, so 57 belongs to version 10.
TEST(QrToBitmap, SizesAndMarginsByVersion)
{
    struct Case {
        const char* name;
        std::string text;
        int modules;
    };
    const Case cases[] = {
        {"short id, version 1", "ABCDEF123", 21},
        {"19-character device id, alphanumeric: version 1", "KX0123456789ABCDEFG", 21},
        {"40 lower-case characters, version 3", std::string(40, 'k'), 29},
        {"61 lower-case characters, version 4", std::string(61, 'a'), 33},
        {"259 characters, version 10", std::string(259, 'z'), 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QrBitmap b;
        ASSERT_EQ(QrToBitmap(c.text, &b), 0);
        EXPECT_EQ(b.Modules(), c.modules);
        EXPECT_EQ(b.side, (c.modules + 8) * 8);
        // A row needs no padding: the side is a multiple of 8, so three times the side is already
        // a multiple of 4.
        EXPECT_EQ(QrRowBytes(b.side), size_t(b.side) * 3);
        ASSERT_EQ(b.pixels.size(), QrRowBytes(b.side) * size_t(b.side));
        EXPECT_TRUE(RowsAll(b, 0, 32, kQrMargin));
        EXPECT_TRUE(RowsAll(b, b.side - 32, b.side, kQrMargin));
        // Inside: the left and right 96 bytes are margin, every module's 8
        // pixels are one value, dark or light, and the finder's corner is dark.
        const size_t row = QrRowBytes(b.side);
        for (int y = 32; y < b.side - 32; ++y) {
            const uint8_t* p = b.pixels.data() + size_t(y) * row;
            for (size_t i = 0; i < 96; ++i)
                ASSERT_EQ(p[i], kQrMargin) << "row " << y;
            for (size_t i = row - 96; i < row; ++i)
                ASSERT_EQ(p[i], kQrMargin) << "row " << y;
            for (size_t i = 96; i < row - 96; ++i)
                ASSERT_TRUE(p[i] == kQrDark || p[i] == kQrLight) << "row " << y;
            // Rows of one module are copies of its first row.
            if ((y - 32) % 8 != 0) {
                // Comparing with the row above is enough: rows 33 to 39 equal row 32 one after
                // another, and row 40 starts the next module.
                ASSERT_EQ(std::memcmp(p, p - row, row), 0) << "row " << y;
            }
        }
        // The first byte behind both margins, in the corner module of the upper left finder
        // pattern.
        EXPECT_EQ(b.pixels[32 * row + 96], kQrDark);
    }
}

TEST(QrToBitmap, VersionOneHasTheSizesOfTheTable)
{
    QrBitmap b;
    ASSERT_EQ(QrToBitmap("1234", &b), 0);
    EXPECT_EQ(b.side, 232);
    EXPECT_EQ(QrRowBytes(b.side), 696u);
}

TEST(QrToBitmap, ATextTooLongForAnyVersionGivesNothing)
{
    QrBitmap b;
    // A value left from before, to show that a failure resets the side as well.
    b.side = 7;
    testing::internal::CaptureStderr();
    // Lower-case text is encoded as bytes, and 3000 of them are more than the largest QR version
    // can hold.
    EXPECT_EQ(QrToBitmap(std::string(3000, 'x'), &b), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to encode the input data\n");
    EXPECT_TRUE(b.pixels.empty());
    EXPECT_EQ(b.side, 0);
}

TEST(QrTextPrefix, KeepsTheFirst259Characters)
{
    const std::string long_ascii(300, 'q');
    EXPECT_EQ(QrTextPrefix(long_ascii).size(), 259u);
    EXPECT_EQ(QrTextPrefix(std::string(63, 'a')), std::string(63, 'a'));
    // Two-byte characters are counted as characters and never split.
    std::string wide;
    // 300 characters make 600 bytes. The cut leaves 259 * 2 = 518 bytes, where a cut at 259 bytes
    // would go through the middle of the 130th character.
    for (int i = 0; i < 300; ++i)
        wide += "\xC3\xA9";
    EXPECT_EQ(QrTextPrefix(wide).size(), 518u);
    EXPECT_EQ(QrTextPrefix(""), "");
}

TEST(LayoutQrPopup, KeepsThePopupSizeWhenTheCodeFitsAndGrowsOrShrinksTheModulesOtherwise)
{
    struct Case {
        const char* name;
        int side, available;
        QrPopupLayout want;
    };
    // The code is centred: (374 - 232) / 2 = 71. A pop-up that grows leaves 12 pixels around the
    // code: 33 + 328 + 12 = 373 high, 520 + 24 = 544 wide. With 400 pixels available, the 65
    // modules of side 520 would need 33 + 390 + 12 = 435 at scale 6, so scale 5 is taken, 370
    // high. An available height of 0 means unknown and shrinks nothing.
    const Case cases[] = {
        {"version 1 fits", 232, 1080, {374, 285, 71, 33, 8, 232}},
        {"250 pixels just fit", 250, 1080, {374, 285, 62, 33, 8, 250}},
        {"version 4 grows the pop-up", 328, 1080, {374, 373, 23, 33, 8, 328}},
        {"version 10 grows it both ways", 520, 1080, {544, 565, 12, 33, 8, 520}},
        {"screen too small: 5-pixel modules", 520, 400, {374, 370, 24, 33, 5, 325}},
        {"no code", 0, 600, {374, 285, 187, 33, 8, 0}},
        {"unknown screen", 328, 0, {374, 373, 23, 33, 8, 328}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QrPopupLayout l = LayoutQrPopup(c.side, c.available);
        EXPECT_EQ(l.width, c.want.width);
        EXPECT_EQ(l.height, c.want.height);
        EXPECT_EQ(l.code_x, c.want.code_x);
        EXPECT_EQ(l.code_y, c.want.code_y);
        EXPECT_EQ(l.scale, c.want.scale);
        EXPECT_EQ(l.code_side, c.want.code_side);
        // The whole code lies inside the white area.
        EXPECT_LE(l.code_y + l.code_side, l.height - kQrFrameWidth);
        EXPECT_GE(l.code_x, kQrFrameWidth);
    }
}

}  // namespace
}  // namespace talvoro

namespace talvoro {
namespace {

TEST(KeepPopupInside, ShiftsThePopupBackInsideTheArea)
{
    // The limits are the far edges less the pop-up's size: x at most 1920 - 374 = 1546, y at most
    // 40 + 1040 - 285 = 795. The area's own offset counts, so y is at least 40, not 0.
    struct Case {
        const char* name;
        int x, y;
        QrPoint want;
    };
    // A 374 x 285 pop-up in an area of 1920 x 1040 from (0, 40).
    const Case cases[] = {
        {"inside stays", 100, 200, {100, 200}},
        {"past the left edge", -50, 200, {0, 200}},
        {"past the right edge", 1700, 200, {1546, 200}},
        {"above the area", 100, 10, {100, 40}},
        {"past the bottom", 100, 900, {100, 795}},
        {"past a corner", 1800, 1000, {1546, 795}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeepPopupInside(c.x, c.y, 374, 285, 0, 40, 1920, 1040), c.want);
    }
    // Larger than the area: the top left corner stays in it.
    EXPECT_EQ(KeepPopupInside(-10, -10, 400, 400, 0, 0, 300, 300), (QrPoint{0, 0}));
}

}  // namespace
}  // namespace talvoro
