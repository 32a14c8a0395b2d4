// The two QR pop-ups: CShowQRCode draws the QR code of a device id made at
// run time, CAppQrcode the two download pictures of the phone application
// from the program's folder. Both are frameless and modal, with a dark
// title strip, a blue frame around a white inside and a close button, end
// with 2 through the close button or a close request, ignore Escape and
// Enter, and are dragged by any point of their surface, kept inside the
// available geometry of the screen under the pointer.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <string>

#include "qr_bitmap.h"

class QLabel;

namespace talvoro {

class SkinButton;

// Control ids.
namespace qrctl {
inline constexpr int kDrawing = 1288;
inline constexpr int kCaption = 1290;
inline constexpr int kAppCaption = 1294;
inline constexpr int kAndroidLabel = 1296;
inline constexpr int kAppleLabel = 1297;
}  // namespace qrctl

// The pop-ups' colours.
inline const QColor kQrTitleColor(72, 78, 92);
inline const QColor kQrFrameColor(25, 191, 253);

// What both pop-ups share: the strip, frame and white inside, the close
// button and caption, and the drag.
class QrPopup : public QDialog {
public:
    explicit QrPopup(QWidget* parent);
    SkinButton* CloseButton() const { return close_; }
    QLabel* Caption() const { return caption_; }

protected:
    // Sizes the pop-up and places the close button and the caption.
    void Arrange(int width, int height);
    // Strip, frame and white inside.
    void PaintFrame(QPainter& painter) const;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    SkinButton* close_ = nullptr;
    QLabel* caption_ = nullptr;
    bool dragging_ = false;
    QPoint last_;
};

class CShowQRCode : public QrPopup {
public:
    explicit CShowQRCode(QWidget* parent = nullptr);
    // Keeps the first 259 characters, renders them and sizes the pop-up to
    // show the whole code; a text that cannot be encoded leaves the drawing
    // area empty. Call before the dialog runs.
    void SetQRText(const std::string& text);
    const std::string& Text() const { return text_; }
    const QrBitmap& Bitmap() const { return bitmap_; }
    const QrPopupLayout& Layout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string text_;
    QrBitmap bitmap_;
    QrPopupLayout layout_;
};

// Whether program_dir (empty: the program's folder) holds either download
// picture of the phone application: they are not shipped with the program
// and without both the pop-up would show two empty squares.
bool HasAppQrPictures(const std::string& program_dir = {});

class CAppQrcode : public QrPopup {
public:
    // Loads program_dir/AppQrcodeAndroid.png and AppQrcodeApple.png (a
    // missing one stays white); program_dir empty: the program's folder.
    explicit CAppQrcode(QWidget* parent = nullptr, const std::string& program_dir = {});
    bool HasAndroidPicture() const { return !android_.isNull(); }
    bool HasApplePicture() const { return !apple_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QPixmap android_, apple_;
};

// The page's and the live cells' QR code: CShowQRCode with the text, run modally.
int ShowDeviceQrCode(QWidget* owner, const std::string& text);
// The settings panel's application QR codes, run modally; offered only
// where HasAppQrPictures().
int ShowAppQrCode(QWidget* owner);

}  // namespace talvoro
