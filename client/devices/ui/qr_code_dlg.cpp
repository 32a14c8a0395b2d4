/*
 * Draws two frameless pop-ups over a shared base that paints the frame, handles the drag, drops
 * Escape and Enter and ends with 2 on a close event. CShowQRCode encodes its text in SetQRText,
 * which also fixes the window size, and its paintEvent redraws the stored bitmap cell by cell.
 * CAppQrcode loads two picture files in its constructor and drops them when it closes. The two
 * Show functions build a pop-up on the stack and run it modally.
 */
#include "qr_code_dlg.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "common_helpers.h"
#include "language.h"
#include "skin_button.h"
#include "ui_texts.h"

namespace talvoro {
namespace {

constexpr int kCloseTipTextId = 399;
constexpr int kAppCaptionTextId = 529;
constexpr int kAndroidTextId = 531;
constexpr int kAppleTextId = 532;
constexpr int kAppWidth = 592;
constexpr int kAppHeight = 349;
constexpr int kPictureSide = 256;

QString Q(const std::string& s) { return QString::fromStdString(s); }

constexpr const char* kAppPictures[] = {"/AppQrcodeAndroid.png", "/AppQrcodeApple.png"};

QString AppPicture(const std::string& program_dir, int which)
{
    return Q((program_dir.empty() ? AppProgramDir() : program_dir) + kAppPictures[which]);
}

QLabel* WhiteLabel(QWidget* parent, int ctrl_id)
{
    auto* label = WithCtrlId(new QLabel(parent), ctrl_id);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

QrPopup::QrPopup(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setModal(true);
    // The button is not connected here; each derived pop-up joins it to its own way of closing.
    close_ = new SkinButton(this);
    close_->SetImages(LoadSkinImages({"close.png"}), 0);
    close_->SetTooltipText(CtrlText(kCloseTipTextId));
    close_->setFocusPolicy(Qt::NoFocus);
    caption_ = WhiteLabel(this, qrctl::kCaption);
    caption_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void QrPopup::Arrange(int width, int height)
{
    setFixedSize(width, height);
    // With a width of 592 the button starts at 569 and ends 10 short of the right edge, and the
    // caption runs from 10 up to 569, so they do not overlap.
    close_->setGeometry(width - 23, 5, 13, 13);
    caption_->setGeometry(10, 0, width - 33, kQrTitleHeight);
}

void QrPopup::PaintFrame(QPainter& p) const
{
    const int w = width(), h = height();
    // The order counts: the white goes over the frame colour and leaves it showing at the left,
    // right and bottom only.
    p.fillRect(0, 0, w, kQrTitleHeight, kQrTitleColor);
    p.fillRect(0, kQrTitleHeight, w, h - kQrTitleHeight, kQrFrameColor);
    p.fillRect(kQrFrameWidth, kQrTitleHeight, w - 2 * kQrFrameWidth, h - kQrTitleHeight - kQrFrameWidth, Qt::white);
}

void QrPopup::keyPressEvent(QKeyEvent* event)
{
    // Escape and Enter do nothing here.
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter: event->accept(); return;
    default: QDialog::keyPressEvent(event);
    }
}

void QrPopup::closeEvent(QCloseEvent* event)
{
    // QDialog's handler is left out, as it would reject() and end with 0.
    event->accept();
    done(2);
}

void QrPopup::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        // Global coordinates, because the window moves under the pointer during the drag; the grab
        // keeps the moves coming when the pointer leaves it.
        last_ = event->globalPosition().toPoint();
        grabMouse();
    }
    QDialog::mousePressEvent(event);
}

void QrPopup::mouseMoveEvent(QMouseEvent* event)
{
    if (dragging_) {
        const QPoint now = event->globalPosition().toPoint();
        QPoint to = pos() + (now - last_);
        // Updated even when the position is then held at an edge. With the pop-up at x 5 and the
        // screen starting at 0, a move 20 left asks for -15 and gets 0; the same move back gives
        // 20, not 5.
        last_ = now;
        QScreen* s = QGuiApplication::screenAt(now);
        // Where the pointer is on no screen, the pop-up's own screen sets the limits.
        if (!s)
            s = screen();
        if (s) {
            const QRect a = s->availableGeometry();
            const QrPoint in = KeepPopupInside(to.x(), to.y(), width(), height(), a.x(), a.y(), a.width(), a.height());
            to = QPoint(in.x, in.y);
        }
        move(to);
    }
    QDialog::mouseMoveEvent(event);
}

void QrPopup::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        releaseMouse();
    }
    QDialog::mouseReleaseEvent(event);
}

// ---- CShowQRCode ----

CShowQRCode::CShowQRCode(QWidget* parent) : QrPopup(parent)
{
    connect(CloseButton(), &QAbstractButton::clicked, this, [this] { done(2); });
    layout_ = LayoutQrPopup(0, 0);
    Arrange(layout_.width, layout_.height);
}

void CShowQRCode::SetQRText(const std::string& text)
{
    text_ = std::string(QrTextPrefix(text));
    // A failed encoding clears the bitmap, so no earlier code is drawn or measured.
    if (QrToBitmap(text_, &bitmap_) != 0)
        bitmap_ = {};
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    layout_ = LayoutQrPopup(bitmap_.side, s ? s->availableGeometry().height() : 0);
    Arrange(layout_.width, layout_.height);
    Caption()->setText(Q(text_));
    update();
}

void CShowQRCode::paintEvent(QPaintEvent*)
{
    QPixmap off(size());
    {
        QPainter p(&off);
        PaintFrame(p);
        if (bitmap_.side > 0) {
            const int cells = bitmap_.side / kQrScale;
            // Rows are QrRowBytes apart and a pixel takes 3 bytes: were kQrScale 4, cell 2 of cell
            // row 1 would be read at 4 * row + 24. That one pixel stands for the whole cell, which
            // is redrawn at layout_.scale.
            const size_t row = QrRowBytes(bitmap_.side);
            for (int cy = 0; cy < cells; ++cy)
                for (int cx = 0; cx < cells; ++cx) {
                    // The first byte of the cell's top-left pixel: 0 dark, else light or margin.
                    const uint8_t v = bitmap_.pixels[size_t(cy * kQrScale) * row + size_t(cx * kQrScale) * 3];
                    p.fillRect(layout_.code_x + cx * layout_.scale, layout_.code_y + cy * layout_.scale,
                               layout_.scale, layout_.scale, v != 0 ? Qt::white : Qt::black);
                }
        }
    }
    QPainter(this).drawPixmap(0, 0, off);
}

// ---- CAppQrcode ----

bool HasAppQrPictures(const std::string& program_dir)
{
    // One picture is enough, and canRead is a quick test that does not load the image.
    for (int which : {0, 1})
        if (QImageReader(AppPicture(program_dir, which)).canRead())
            return true;
    return false;
}

CAppQrcode::CAppQrcode(QWidget* parent, const std::string& program_dir) : QrPopup(parent)
{
    android_.load(AppPicture(program_dir, 0));
    apple_.load(AppPicture(program_dir, 1));
    Arrange(kAppWidth, kAppHeight);
    CloseButton()->move(569, 5);
    WithCtrlId(Caption(), qrctl::kAppCaption);
    Caption()->setGeometry(10, 0, 559, kQrTitleHeight);
    Caption()->setText(Q(CtrlText(kAppCaptionTextId)));
    const std::pair<int, int> labels[] = {{qrctl::kAndroidLabel, kAndroidTextId}, {qrctl::kAppleLabel, kAppleTextId}};
    int left = 23;
    for (const auto& [id, text_id] : labels) {
        QLabel* label = WhiteLabel(this, id);
        label->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
        label->setText(Q(CtrlText(text_id)));
        // Centres the text over 256 pixels from left: a text 56 wide starts at 123 for the first
        // label and at 439 for the second. A text wider than 256 starts before left.
        const int w = label->fontMetrics().horizontalAdvance(label->text());
        label->setGeometry((kPictureSide - w) / 2 + left, 304, w, 30);
        left = 339;
    }
    // The close button asks for a close, which ends the dialog.
    connect(CloseButton(), &QAbstractButton::clicked, this, [this] { close(); });
}

void CAppQrcode::paintEvent(QPaintEvent*)
{
    QPixmap off(size());
    {
        QPainter p(&off);
        PaintFrame(p);
        // A picture that failed to load is null and skipped; the others are scaled to the square
        // whatever their own size.
        if (!android_.isNull())
            p.drawPixmap(QRect(10, 38, kPictureSide, kPictureSide), android_);
        if (!apple_.isNull())
            p.drawPixmap(QRect(326, 38, kPictureSide, kPictureSide), apple_);
    }
    QPainter(this).drawPixmap(0, 0, off);
}

void CAppQrcode::closeEvent(QCloseEvent* event)
{
    // Both the close button and a close request come through here; afterwards HasAndroidPicture
    // and HasApplePicture give false.
    android_ = QPixmap();
    apple_ = QPixmap();
    QrPopup::closeEvent(event);
}

int ShowDeviceQrCode(QWidget* owner, const std::string& text)
{
    CShowQRCode dlg(owner);
    dlg.SetQRText(text);
    return dlg.exec();
}

int ShowAppQrCode(QWidget* owner)
{
    CAppQrcode dlg(owner);
    return dlg.exec();
}

}  // namespace talvoro
