// The codes QrToBitmap draws, read back by the zbar element.
#include "qr_bitmap.h"
#include "zbar_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace talvoro {
namespace {

// The size checks elsewhere would pass for a wrong pattern of modules; reading the code back
// proves its content.
TEST(QrToBitmapZbar, AnIndependentReaderGetsTheTextBack)
{
    struct Case {
        const char* name;
        std::string text;
        int modules;
    };
    std::string long_text;
    // A running alphabet, so that a shifted or wrongly cut text does not compare equal.
    for (int i = 0; i < 300; ++i)
        long_text += char('a' + i % 26);
    // Cut before encoding, because the text read back is compared with exactly what was encoded.
    const std::string cut(QrTextPrefix(long_text));
    const Case cases[] = {
        {"short id", "ABCDEF123", 21},
        {"19-character device id", "KX0123456789ABCDEFG", 21},
        {"40 lower-case characters", std::string(40, 'k'), 29},
        {"61-character id", std::string(61, 'a'), 33},
        {"300 characters cut to 259", cut, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QrBitmap b;
        ASSERT_EQ(QrToBitmap(c.text, &b), 0);
        EXPECT_EQ(b.Modules(), c.modules);
        EXPECT_EQ(test::ReadQrWithZbar(b.pixels.data(), b.side, b.side, QrRowBytes(b.side)), c.text);
    }
    EXPECT_EQ(cut.size(), 259u);
}

}  // namespace
}  // namespace talvoro
