// Skinned buttons and the tooltip label shared by the panels.
//
// SkinButton draws one of four images of an image list by its state:
// disabled, pressed, hovered (self-managed mode) or focused (otherwise),
// else normal; a missing image falls back to the normal one. Style bits:
//   kSelfManaged  the button follows the mouse itself: hover tracking, its
//                 own press and release, its click posted (queued) to the
//                 receivers; the space key does nothing
//   kThinEdges / kEdges  a one- or two-pixel raised edge (sunken while
//                 pressed); in self-managed mode the raised edge only while
//                 the mouse is over it. Pressed without a pressed image, the
//                 image moves one pixel right and down
//   kSizeToImage  the button takes the images' size when they are set
//   kSharedImages kept for callers that set it; lists are always shared
//   kRepeat       while held: one click after the keyboard repeat delay,
//                 then one per repeat interval; none while the pointer is
//                 outside, and the ordinary click on release inside
// Its text is drawn centred on one line, black by default, in a 13-pixel
// font: "宋体" where that face is installed, else the default face.
//
// ActionButton (the PTZ panel's pad and lens buttons) also reports the
// left button going down and up. TooltipLabel is a label with a tooltip.
#pragma once

#include <QAbstractButton>
#include <QBasicTimer>
#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvoro {

// Images of skinned buttons, shared by every button that uses them.
using SkinImageList = std::shared_ptr<const std::vector<QPixmap>>;
// Images of the folder "image" by name, in order (a missing one is null).
SkinImageList LoadSkinImages(const std::vector<std::string>& names);
// A horizontal strip cut into count images of equal width.
SkinImageList SplitSkinStrip(const QPixmap& strip, int count);
// A toolbar button's faces from its skin's pair: the grey face (index 0,
// for a disabled tool), the highlighted face (1, pressed and pointed at)
// and the usable face (2): the grey face's glyph in the highlight's colour,
// since the grey face alone reads as disabled.
SkinImageList LoadToolFaces(const std::string& in, const std::string& out);
inline constexpr int kToolFaceDisabled = 0;
inline constexpr int kToolFaceHighlight = 1;
inline constexpr int kToolFaceNormal = 2;

namespace skin {
inline constexpr uint8_t kSelfManaged = 0x01;
inline constexpr uint8_t kThinEdges = 0x02;
inline constexpr uint8_t kEdges = 0x04;
inline constexpr uint8_t kSizeToImage = 0x08;
inline constexpr uint8_t kSharedImages = 0x10;
inline constexpr uint8_t kRepeat = 0x20;
// The click-repeat timers.
inline constexpr int kDelayTimer = 1000;
inline constexpr int kRepeatTimer = 1001;
}  // namespace skin

// The face of skinned texts: "宋体" when installed, else the default.
QFont SkinFont();

// The keyboard's repeat timing as the desktop gives it: the delay before
// the first repeat (250 ms when not known) and the interval between
// repeats (1000 / the repeat rate, 250 ms when not known).
int KeyboardRepeatDelayMs();
int KeyboardRepeatIntervalMs();

class SkinButton : public QAbstractButton {
public:
    explicit SkinButton(QWidget* parent = nullptr);

    void SetSkinStyle(uint8_t style) { style_ = style; }
    uint8_t SkinStyle() const { return style_; }
    // Indices into images; -1 none (the normal image is drawn instead).
    void SetImages(SkinImageList images, int normal, int pressed = -1, int hover = -1, int disabled = -1);
    void SetImageIndices(int normal, int pressed = -1, int hover = -1, int disabled = -1);
    const SkinImageList& Images() const { return images_; }
    // None: no tooltip. Always true (Qt copies the text).
    bool SetTooltipText(const std::optional<std::string>& text);
    void SetTextColor(const QColor& color);
    // Where the text is centred; the whole button when empty.
    void SetTextRect(const QRect& rect);
    // The click repeat's timing in milliseconds (the keyboard's by default).
    void SetRepeatTiming(int delay_ms, int interval_ms);

    bool Hovered() const { return hovered_; }
    // The button follows the mouse between a press and its release.
    bool Captured() const { return captured_; }
    // The image index the state selects now (normal when the one for the
    // state is missing); -1 when there is none.
    int CurrentImage() const;

    QSize sizeHint() const override;

    // One tick of a click-repeat timer (skin::kDelayTimer, kRepeatTimer).
    void OnRepeatTimer(int id);

protected:
    // The click-repeat timers; tests drive them through OnRepeatTimer.
    virtual void StartRepeatTimer(int id, int ms);
    virtual void StopRepeatTimer(int id);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    bool SelfManaged() const { return style_ & skin::kSelfManaged; }
    void FitToImages();

    uint8_t style_ = skin::kSizeToImage;
    SkinImageList images_;
    int normal_ = -1, pressed_ = -1, hover_ = -1, disabled_ = -1;
    QColor text_color_ = Qt::black;
    QRect text_rect_;
    bool hovered_ = false;
    bool captured_ = false;
    int repeat_delay_ms_;
    int repeat_interval_ms_;
    QBasicTimer delay_timer_;
    QBasicTimer repeat_timer_;
};

// A SkinButton that also reports the left button: down(id) when it goes
// down on the button, up(id) when it comes up (wherever), id being the
// button's "ctrl_id" property.
class ActionButton : public SkinButton {
public:
    using Handler = std::function<void(int ctrl_id, bool down)>;
    explicit ActionButton(QWidget* parent = nullptr) : SkinButton(parent) {}
    void SetActionHandler(Handler handler) { handler_ = std::move(handler); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Report(bool down);
    Handler handler_;
};

// A label whose tooltip (long ones wrapped) covers the whole label.
class TooltipLabel : public QLabel {
public:
    explicit TooltipLabel(QWidget* parent = nullptr) : QLabel(parent) {}
    void SetTipText(const QString& tip);
};

}  // namespace talvoro
