/*
 * Draws a text as a QR picture with libqrencode and works out where a pop-up shows it.
 * LayoutQrPopup takes the side that QrToBitmap computed and divides it by kQrScale to get the
 * module count back, so both must use the same scale. No state is kept between calls.
 */
#include "qr_bitmap.h"

#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace talvoro {

int QrToBitmap(std::string_view text, QrBitmap* out)
{
    *out = {};
    const std::string input(text);  // libqrencode wants a zero-ended text
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
    if (!code || code->width <= 0) {
        std::fputs("Failed to encode the input data\n", stderr);
        return -1;
    }
    const int modules = code->width;
    // A code of 21 modules gives (21 + 8) x 8 = 232 pixels a side and rows of 696 bytes.
    const int side = (modules + 2 * kQrMarginModules) * kQrScale;
    const size_t row_bytes = QrRowBytes(side);
    out->pixels.assign(row_bytes * size_t(side), kQrMargin);
    out->side = side;
    // One row image per module row, copied to its 8 pixel rows; margin
    // rows and columns keep the fill.
    const size_t left = size_t(kQrMarginModules) * kQrScale * 3;
    for (int y = 0; y < modules; ++y) {
        uint8_t* first = out->pixels.data() + size_t(kQrMarginModules * kQrScale + y * kQrScale) * row_bytes;
        for (int x = 0; x < modules; ++x) {
            // libqrencode keeps the colour in the lowest bit of each module byte; the other bits
            // describe the module's role and must be masked off.
            const bool dark = (code->data[size_t(y) * size_t(modules) + size_t(x)] & 1) != 0;
            std::memset(first + left + size_t(x) * kQrScale * 3, dark ? kQrDark : kQrLight, kQrScale * 3);
        }
        for (int r = 1; r < kQrScale; ++r)
            std::memcpy(first + size_t(r) * row_bytes, first, row_bytes);
    }
    return 0;
}

std::string_view QrTextPrefix(std::string_view text)
{
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xC0) == 0x80)
            continue;  // a continuation byte belongs to the character before
        // Reached at the first byte of character 260, so the cut never splits a character.
        if (chars == kQrTextChars)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

QrPopupLayout LayoutQrPopup(int side, int available_height)
{
    QrPopupLayout l;
    const int modules = side / kQrScale;  // quiet zone included
    l.code_side = side;
    // Room below the code: the gap above it (10) and the frame.
    const int below = l.code_y - kQrTitleHeight + kQrFrameWidth;
    // A side of 250 gives 33 + 250 + 2 = 285 and just fits.
    if (l.code_y + side + kQrFrameWidth > kQrPopupHeight) {
        l.height = l.code_y + side + below;
        l.width = std::max(kQrPopupWidth, side + 2 * below);
        if (available_height > 0 && l.height > available_height && modules > 0) {
            // With side 1480 and 800 pixels available, modules is 185 and (800 - 33 - 12) / 185
            // gives scale 4: a code of 740 in a pop-up 785 high. The scale never drops below 1,
            // even if the result is then too tall.
            l.scale = std::max(1, (available_height - l.code_y - below) / modules);
            l.code_side = modules * l.scale;
            l.height = std::max(kQrPopupHeight, l.code_y + l.code_side + below);
            l.width = std::max(kQrPopupWidth, l.code_side + 2 * below);
        }
    }
    l.code_x = (l.width - l.code_side) / 2;
    return l;
}

QrPoint KeepPopupInside(int x, int y, int w, int h, int area_x, int area_y, int area_w, int area_h)
{
    if (x + w > area_x + area_w)
        x = area_x + area_w - w;
    // Testing the left edge after the right one lets it win when the pop-up is wider than the
    // area.
    if (x < area_x)
        x = area_x;
    if (y + h > area_y + area_h)
        y = area_y + area_h - h;
    if (y < area_y)
        y = area_y;
    return {x, y};
}

}  // namespace talvoro
