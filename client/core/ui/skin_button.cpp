/*
 * Draws buttons from shared image lists and turns mouse input into single or repeated clicks. The
 * loaders build the lists; a SkinButton keeps indices into one, and CurrentImage picks among them
 * at each paint from the enabled, down, hover or focus state. A press sets captured_, moves switch
 * the down state as the pointer crosses the edge, and the repeat timers click only while the
 * button is down. ActionButton reports the left button to its handler before passing the event on.
 */
#include "skin_button.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QTextDocument>
#include <QTimerEvent>
#include <qdrawutil.h>

#include "app_widgets.h"
#include "ui_texts.h"

namespace talvoro {

namespace {
constexpr int kUnknownRepeatMs = 250;
// The face of the skinned texts where it is installed.
const QString kSkinFace = QString::fromUtf8("宋体");
}  // namespace

SkinImageList LoadSkinImages(const std::vector<std::string>& names)
{
    auto list = std::make_shared<std::vector<QPixmap>>();
    for (const std::string& n : names)
        list->push_back(QPixmap::fromImage(LoadAppImage(n)));
    return list;
}

namespace {

// The highlight's colour: the mean of its strongly coloured opaque pixels.
QColor HighlightColour(const QImage& in)
{
    int64_t r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < in.width(); ++x) {
            const QColor c = in.pixelColor(x, y);
            if (c.alpha() > 200 && c.hsvSaturation() > 100) {
                r += c.red(), g += c.green(), b += c.blue();
                ++n;
            }
        }
    // With no such pixel, or no image, n is 0 and the fixed colour avoids the division.
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor(0x1E, 0xA0, 0xE6);
}

}  // namespace

// Missing images do not fail: a null grey face leaves the loop below without pixels, and a null
// lit face gives the fallback colour. The three pushes must keep the order of the kToolFace
// indices.
SkinImageList LoadToolFaces(const std::string& in, const std::string& out)
{
    const QImage grey = LoadAppImage(out), lit = LoadAppImage(in);
    QImage usable = grey.convertToFormat(QImage::Format_ARGB32);
    const QColor colour = HighlightColour(lit.convertToFormat(QImage::Format_ARGB32));
    for (int y = 0; y < usable.height(); ++y)
        for (int x = 0; x < usable.width(); ++x) {
            QColor c = usable.pixelColor(x, y);
            // Coloured marks (a record button's red dot) stay as they are.
            if (c.alpha() == 0 || c.hsvSaturation() > 60)
                continue;
            // Grey (the glyph) takes the colour; the shade keeps its depth.
            const double depth = 1.0 - c.lightnessF() * 0.3;
            // Lightness runs from 0 to 1, so a black pixel takes the full colour and a white one
            // 70 percent of it. The alpha is carried over, which keeps the glyph's soft edges.
            usable.setPixelColor(x, y, QColor(int(colour.red() * depth), int(colour.green() * depth),
                                              int(colour.blue() * depth), c.alpha()));
        }
    auto list = std::make_shared<std::vector<QPixmap>>();
    list->push_back(QPixmap::fromImage(grey));
    list->push_back(QPixmap::fromImage(lit));
    list->push_back(QPixmap::fromImage(usable));
    return list;
}

SkinImageList SplitSkinStrip(const QPixmap& strip, int count)
{
    auto list = std::make_shared<std::vector<QPixmap>>();
    if (strip.isNull() || count <= 0)
        return list;
    // Integer division: a strip 100 pixels wide cut in 3 gives images of 33, and the last column
    // is left out.
    const int w = strip.width() / count;
    for (int i = 0; i < count; ++i)
        list->push_back(strip.copy(i * w, 0, w, strip.height()));
    return list;
}

QFont SkinFont()
{
    QFont font;
    if (QFontDatabase::hasFamily(kSkinFace))
        font.setFamily(kSkinFace);
    font.setPixelSize(13);
    font.setWeight(QFont::Normal);
    return font;
}

int KeyboardRepeatDelayMs()
{
    // Qt does not tell the keyboard's delay; the usual first-repeat delay.
    return kUnknownRepeatMs;
}

int KeyboardRepeatIntervalMs()
{
    const int rate = QGuiApplication::styleHints()->keyboardAutoRepeatRate();  // per second
    // A rate of 30 gives 33 ms; above 1000 the division gives 0, which is raised to 1.
    return rate > 0 ? std::max(1, 1000 / rate) : kUnknownRepeatMs;
}

// ---- SkinButton ----

SkinButton::SkinButton(QWidget* parent)
    : QAbstractButton(parent), repeat_delay_ms_(KeyboardRepeatDelayMs()), repeat_interval_ms_(KeyboardRepeatIntervalMs())
{
    setFont(SkinFont());
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
}

void SkinButton::SetImages(SkinImageList images, int normal, int pressed, int hover, int disabled)
{
    images_ = std::move(images);
    SetImageIndices(normal, pressed, hover, disabled);
    FitToImages();
}

void SkinButton::SetImageIndices(int normal, int pressed, int hover, int disabled)
{
    normal_ = normal;
    pressed_ = pressed;
    hover_ = hover;
    disabled_ = disabled;
    update();
}

void SkinButton::FitToImages()
{
    // The style is read here, so kSizeToImage has to be set before the images; setting it later
    // does not resize the button. The size comes from the first image, whichever index is the
    // normal one.
    if (!(style_ & skin::kSizeToImage) || !images_ || images_->empty())
        return;
    const QSize s = images_->front().size();
    if (!s.isEmpty())
        resize(s);
}

bool SkinButton::SetTooltipText(const std::optional<std::string>& text)
{
    setToolTip(text ? QString::fromStdString(*text) : QString());
    return true;
}

void SkinButton::SetTextColor(const QColor& color)
{
    text_color_ = color;
    update();
}

void SkinButton::SetTextRect(const QRect& rect)
{
    text_rect_ = rect;
    update();
}

void SkinButton::SetRepeatTiming(int delay_ms, int interval_ms)
{
    repeat_delay_ms_ = delay_ms;
    repeat_interval_ms_ = interval_ms;
}

QSize SkinButton::sizeHint() const
{
    if (images_ && normal_ >= 0 && normal_ < int(images_->size()) && !(*images_)[normal_].isNull())
        return (*images_)[normal_].size();
    return QSize(16, 16);
}

int SkinButton::CurrentImage() const
{
    int wanted = normal_;
    if (!isEnabled())
        wanted = disabled_;
    else if (isDown())
        wanted = pressed_;
    else if (SelfManaged() ? hovered_ : hasFocus())
        wanted = hover_;
    // Indices are stored unchecked, so the range is tested here. With three images, normal 0 and
    // hover 5, a hovered button draws image 0; if normal is out of range too, the result is -1 and
    // no image is painted.
    const int count = images_ ? int(images_->size()) : 0;
    if (wanted < 0 || wanted >= count)
        wanted = normal_;
    return wanted >= 0 && wanted < count ? wanted : -1;
}

void SkinButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const bool down = isDown();
    const bool edges = style_ & (skin::kEdges | skin::kThinEdges);
    const int index = CurrentImage();
    if (index >= 0) {
        // CurrentImage has then fallen back to the normal image, so the move by one pixel is what
        // shows the press on the picture.
        const bool shift = down && edges && (pressed_ < 0 || pressed_ >= int(images_->size()));
        p.drawPixmap(shift ? 1 : 0, shift ? 1 : 0, (*images_)[index]);
    }
    if (edges) {
        const bool thin = style_ & skin::kThinEdges;
        if (down) {
            if (thin)
                qDrawShadeRect(&p, rect(), palette(), true, 1);
            else
                qDrawWinPanel(&p, rect(), palette(), true);
        } else if (!SelfManaged() || hovered_) {
            if (thin)
                qDrawShadeRect(&p, rect(), palette(), false, 1);
            else
                qDrawWinPanel(&p, rect(), palette(), false);
        }
        if (!SelfManaged() && hasFocus()) {
            p.setPen(QPen(Qt::black, 1, Qt::DotLine));
            // The pen adds one pixel on the right and bottom, hence 5 there against 4: in a button
            // 20 wide the frame covers pixels 4 to 15 and leaves 4 free on either side.
            p.drawRect(rect().adjusted(4, 4, -5, -5));
        }
    }
    if (!text().isEmpty()) {
        p.setPen(text_color_);
        p.drawText(text_rect_.isEmpty() ? rect() : text_rect_, Qt::AlignCenter | Qt::TextSingleLine, text());
    }
}

void SkinButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractButton::mousePressEvent(event);
    // This mode skips the base class, so it sets the down state and the capture itself. Otherwise
    // the base decides whether the press counts, and captured_ copies its outcome.
    if (SelfManaged()) {
        captured_ = true;
        setDown(true);
        event->accept();
    } else {
        QAbstractButton::mousePressEvent(event);
        captured_ = isDown();
    }
    if (captured_ && (style_ & skin::kRepeat))
        StartRepeatTimer(skin::kDelayTimer, repeat_delay_ms_);
    update();
}

void SkinButton::mouseMoveEvent(QMouseEvent* event)
{
    // Crossing the edge switches the down state but keeps the capture, so dragging out and back in
    // presses the button again, while a release outside gives no click.
    if (captured_) {
        const bool inside = rect().contains(event->position().toPoint());
        if (inside != isDown()) {
            setDown(inside);
            update();
        }
        event->accept();
        return;
    }
    QAbstractButton::mouseMoveEvent(event);
}

void SkinButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractButton::mouseReleaseEvent(event);
    if (SelfManaged()) {
        const bool click = captured_ && isDown();
        captured_ = false;
        setDown(false);
        event->accept();
        // Posted, so a receiver may delete the button.
        if (click)
            QMetaObject::invokeMethod(this, [this] { emit clicked(false); }, Qt::QueuedConnection);
    } else {
        captured_ = false;
        QAbstractButton::mouseReleaseEvent(event);
    }
    update();
}

void SkinButton::keyPressEvent(QKeyEvent* event)
{
    // The base class would press the button on space. The release is ignored as well, so both
    // halves of the key pass to the parent.
    if (SelfManaged() && event->key() == Qt::Key_Space) {
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void SkinButton::keyReleaseEvent(QKeyEvent* event)
{
    if (SelfManaged() && event->key() == Qt::Key_Space) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void SkinButton::enterEvent(QEnterEvent* event)
{
    if (SelfManaged() && !hovered_) {
        hovered_ = true;
        update();
    }
    QAbstractButton::enterEvent(event);
}

void SkinButton::leaveEvent(QEvent* event)
{
    // Cleared in either mode, so a change of style under the pointer cannot leave a stale hover.
    if (hovered_) {
        hovered_ = false;
        update();
    }
    QAbstractButton::leaveEvent(event);
}

void SkinButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    update();
}

void SkinButton::focusOutEvent(QFocusEvent* event)
{
    // Losing the focus ends a press of the other mode; the capture goes too.
    QAbstractButton::focusOutEvent(event);
    update();
}

void SkinButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        // A disabled widget gets no mouse release, so the press has to end here. The next repeat
        // tick then finds neither down nor captured and stops its timer.
        if (!isEnabled()) {
            captured_ = false;
            setDown(false);
        }
        update();
    }
    QAbstractButton::changeEvent(event);
}

void SkinButton::StartRepeatTimer(int id, int ms)
{
    (id == skin::kDelayTimer ? delay_timer_ : repeat_timer_).start(std::max(1, ms), this);
}

void SkinButton::StopRepeatTimer(int id) { (id == skin::kDelayTimer ? delay_timer_ : repeat_timer_).stop(); }

void SkinButton::timerEvent(QTimerEvent* event)
{
    // The ids Qt hands out at run time are not the skin constants, so they are translated here;
    // other timers go to the base class, which runs its own.
    if (event->timerId() == delay_timer_.timerId())
        OnRepeatTimer(skin::kDelayTimer);
    else if (event->timerId() == repeat_timer_.timerId())
        OnRepeatTimer(skin::kRepeatTimer);
    else
        QAbstractButton::timerEvent(event);
}

// With a delay of 250 ms and an interval of 33, a held button clicks about 250, 283 and 316 ms
// after the press. The mouse release stops no timer itself; a later tick that finds the button up
// and no capture does.
void SkinButton::OnRepeatTimer(int id)
{
    if (id == skin::kDelayTimer) {
        StopRepeatTimer(skin::kDelayTimer);
        if (isDown()) {
            emit clicked(false);
            StartRepeatTimer(skin::kRepeatTimer, repeat_interval_ms_);
        }
        return;
    }
    if (isDown())
        emit clicked(false);
    else if (!captured_)
        StopRepeatTimer(skin::kRepeatTimer);
    // Held outside the button: the timer runs on without clicks.
}

// ---- ActionButton ----

void ActionButton::Report(bool down)
{
    // The id is read at each report, so it can be set after the handler; a button without the
    // property reports 0.
    if (handler_)
        handler_(property(kCtrlIdProperty).toInt(), down);
}

void ActionButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Report(true);
    SkinButton::mousePressEvent(event);
}

void ActionButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Reported before the base class runs, so the handler gets the up before the release's click.
    // Qt sends the release to the pressed widget, so it comes even with the pointer outside.
    if (event->button() == Qt::LeftButton)
        Report(false);
    SkinButton::mouseReleaseEvent(event);
}

// ---- TooltipLabel ----

void TooltipLabel::SetTipText(const QString& tip)
{
    // As rich text the tip wraps instead of running off the screen.
    setToolTip(tip.isEmpty() ? QString() : Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal));
}

}  // namespace talvoro
