// The QR code of a text as a 24-bit pixel buffer, and where the device's
// QR pop-up draws it. GUI-free; the pop-up widget (ui/qr_code_dlg.h) only
// paints what these give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace talvoro {

// Pixels per module and modules of margin on every side.
inline constexpr int kQrScale = 8;
inline constexpr int kQrMarginModules = 4;
// Byte values of the buffer (all three bytes of a pixel are equal).
inline constexpr uint8_t kQrDark = 0x00;
inline constexpr uint8_t kQrLight = 0xFF;
inline constexpr uint8_t kQrMargin = 0xCC;

// A square picture of side S = (modules + 8) x 8 pixels, rows from the top;
// each row holds RowBytes(S) bytes.
struct QrBitmap {
    std::vector<uint8_t> pixels;
    int side = 0;
    int Modules() const { return side / kQrScale - 2 * kQrMarginModules; }
};
// Bytes of one row of a picture of side S: S x 3 rounded up to 4.
inline size_t QrRowBytes(int side) { return (size_t(side) * 3 + 3) / 4 * 4; }

// Encodes text (8-bit, case-sensitive, level L, the smallest version that
// holds it) and renders it into *out: 0. When libqrencode cannot encode
// it: "Failed to encode the input data" on standard error, -1, and *out
// left empty.
int QrToBitmap(std::string_view text, QrBitmap* out);

// The characters the pop-up keeps of its text.
inline constexpr size_t kQrTextChars = 259;
// The first 259 characters (not bytes) of a UTF-8 text.
std::string_view QrTextPrefix(std::string_view text);

// The device QR pop-up: its size, the code's place and its pixels per
// module. The pop-up is 374 x 285 with the code from y 33, which shows a
// code of up to 250 pixels whole; a larger code grows the pop-up so that
// all of it (quiet zone too) shows, and where the screen's available
// height cannot hold that, the module size shrinks until it fits.
struct QrPopupLayout {
    int width = 374, height = 285;
    int code_x = 0, code_y = 33;
    int scale = kQrScale;  // pixels per module on screen
    int code_side = 0;     // pixels of the drawn code
};
inline constexpr int kQrPopupWidth = 374;
inline constexpr int kQrPopupHeight = 285;
inline constexpr int kQrTitleHeight = 23;
inline constexpr int kQrFrameWidth = 2;
// side: the bitmap's S (0 for no code); available_height: the screen's
// available height (0: unknown, no limit).
QrPopupLayout LayoutQrPopup(int side, int available_height);

// Where a dragged pop-up of w x h at (x, y) goes so that its edges lie in
// the area: shifted right or left, then down or up (the left and top edges
// win when it is larger than the area).
struct QrPoint {
    int x = 0, y = 0;
    bool operator==(const QrPoint&) const = default;
};
QrPoint KeepPopupInside(int x, int y, int w, int h, int area_x, int area_y, int area_w, int area_h);

}  // namespace talvoro
