/*
 * Shows a time ruler with a strip of recordings under it and turns pointer and wheel input into
 * zooming and seeking. The model holds the geometry, the zoom and the pointer state; input
 * handlers change it and invalidate the areas affected, and painting reads it back. Records and
 * stream time are not kept here: each paint asks the host for them by the stored device and
 * channel. Without a host the bar still draws its ruler and an empty strip.
 */
#include "time_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace talvoro {

namespace {

QColor ToColor(TimeBarRgb rgb) { return QColor(rgb.r, rgb.g, rgb.b); }

}  // namespace

TimeBar::TimeBar(QWidget* parent) : QWidget(parent), font_(QStringLiteral("Arial"))
{
    font_.setPixelSize(12);
    font_.setWeight(QFont::Normal);
    setFont(font_);
    setMinimumHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, Qt sends move events only while a button is held, and the hover line would
    // not follow a free pointer.
    setMouseTracking(true);
    // The wheel reaches the bar once a click gave it the focus.
    setFocusPolicy(Qt::ClickFocus);
    model_.Layout(width());
    refresh_.setInterval(kRefreshMs);
    // Repainting the strip is enough to move the position mark and show new records, since
    // PaintStrip asks the host again. The timer runs only after SetRefreshing(true).
    connect(&refresh_, &QTimer::timeout, this, [this] { InvalidateStrip(); });
}

void TimeBar::SetShown(int64_t device_id, int channel)
{
    device_id_ = device_id;
    channel_ = channel;
    InvalidateStrip();
}

void TimeBar::SetZoom(int level, int x)
{
    model_.SetZoom(level, x);
    update(0, 5, width(), 35);  // the ruler band
    InvalidateStrip();
}

// Leaves the refresh timer as it is; stopping it takes SetRefreshing(false).
void TimeBar::Reset()
{
    device_id_ = 0;
    channel_ = 0;
    model_.Reset();
    update();
}

void TimeBar::InvalidateStrip() { update(StripRect()); }

void TimeBar::SetRefreshing(bool on)
{
    // Starting an active QTimer restarts its interval, so repeated calls would keep putting off
    // the next tick.
    if (on && !refresh_.isActive()) refresh_.start();
    if (!on) refresh_.stop();
}

// Both corners belong to the rectangle: a top of 50 and a bottom of 70 would give rows 50 to 69,
// and the column at axis_right is included.
QRect TimeBar::StripRect() const
{
    // The bottom edge is the bar's last row.
    return QRect(QPoint(model_.axis_left(), TimeBarModel::kStripTop),
                 QPoint(model_.axis_right(), TimeBarModel::kStripBottom - 1));
}

int TimeBar::LabelWidth() const
{
    // Labels are all "HH:MM"; the widest digits size every box.
    return QFontMetrics(font_).horizontalAdvance(QStringLiteral("00:00"));
}

std::vector<QRect> TimeBar::LabelRects() const
{
    const int height = QFontMetrics(font_).height();
    std::vector<QRect> out;
    for (const TimeBarTick& tick : model_.Ruler(LabelWidth()))
        if (!tick.label.empty())
            out.emplace_back(tick.label_x, TimeBarModel::kLabelY, LabelWidth(), height);
    return out;
}

// The band the pointer's time text goes in: the row below the labels' (the
// font's height, whatever font the system gave).
QRect TimeBar::TextBand() const
{
    const int height = QFontMetrics(font_).height();
    return QRect(model_.axis_left(), TimeBarModel::kLabelY + height + 1, model_.axis_right() - model_.axis_left() + 1,
                 height);
}

QRect TimeBar::HoverTextRect() const
{
    const std::string hover = model_.HoverText();
    if (hover.empty())
        return {};
    const QRect band = TextBand();
    // With a band from 10 to 109 and a width of 52, x stops at 58, so a pointer at 90 still gets
    // its whole text. If the text is wider than the band, the left edge wins.
    const int width = QFontMetrics(font_).horizontalAdvance(QString::fromStdString(hover)) + 2;
    // From the pointer on, kept inside the axis.
    const int x = std::max(band.left(), std::min(model_.mouse_x(), band.right() + 1 - width));
    return QRect(x, band.top(), width, band.height());
}

void TimeBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    model_.Layout(width());
}

// Draws everything each time; Qt clips the output to the invalidated region. The hover text comes
// last so that its white box covers the ticks.
void TimeBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setFont(font_);
    PaintRuler(p);
    PaintStrip(p);
    const std::string hover = model_.HoverText();
    if (!hover.empty()) {
        // On white: the tops of the ticks under it do not run through it.
        const QRect box = HoverTextRect();
        p.fillRect(box, Qt::white);
        p.setPen(Qt::black);
        p.drawText(box, Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(hover));
    }
}

void TimeBar::PaintRuler(QPainter& p)
{
    p.setPen(QPen(Qt::black, 1));
    p.drawLine(model_.axis_left(), TimeBarModel::kAxisY, model_.axis_right(), TimeBarModel::kAxisY);
    const QFontMetrics fm(font_);
    const int label_width = LabelWidth();
    for (const TimeBarTick& tick : model_.Ruler(label_width)) {
        p.drawLine(tick.x, TimeBarModel::kAxisY, tick.x, TimeBarModel::kAxisY - tick.height);
        if (!tick.label.empty())
            p.drawText(QRect(tick.label_x, TimeBarModel::kLabelY, label_width, fm.height()),
                       Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(tick.label));
    }
}

void TimeBar::PaintStrip(QPainter& p)
{
    const QRect strip = StripRect();
    p.fillRect(strip, ToColor(kTimeBarStripBackground));
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);
    // A one-pixel pen draws a rectangle one pixel wider and higher than given, hence the shrink
    // that keeps the frame inside the strip.
    p.drawRect(strip.adjusted(0, 0, -1, -1));

    const std::vector<TimeBarRecord> records =
        host_ ? host_->BarRecords(device_id_, channel_) : std::vector<TimeBarRecord>{};
    // Leaves the frame's top and bottom rows uncovered: for strip rows 50 to 69 the spans fill 51
    // to 68.
    const int top = strip.top() + 1;
    const int height = strip.height() - 2;
    for (const TimeBarSpan& span : model_.Spans(records)) {
        // Width 0 is a line of one pixel.
        p.fillRect(QRect(span.x, top, std::max(span.width, 1), height), ToColor(span.colour));
    }
    if (model_.hover()) {
        p.setPen(QPen(Qt::white, 1));
        p.drawLine(model_.mouse_x(), strip.top(), model_.mouse_x(), strip.bottom());
    }
    const std::optional<int64_t> stream = host_ ? host_->BarStreamTime(device_id_, channel_) : std::nullopt;
    // The flag goes in apart from the value because 0 is also a possible time. Drawn last, the
    // mark lies over the hover line.
    if (const std::optional<int> x = model_.PositionX(stream.has_value(), stream.value_or(0))) {
        p.fillRect(QRect(*x, strip.top(), 2, strip.height()), ToColor(kTimeBarPositionColour));
    }
}

void TimeBar::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    // Read before MouseMove changes it: when hovering ends, one more repaint must erase the old
    // line and text.
    const bool was = model_.hover();
    model_.MouseMove(at.x(), at.y());
    if (model_.hover() || was) {
        InvalidateStrip();
        update(TextBand());
    }
}

void TimeBar::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    model_.MouseLeave();
    InvalidateStrip();
    update(TextBand());
}

void TimeBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::RightButton) InvalidateStrip();
    QWidget::mousePressEvent(event);
}

void TimeBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    if (const std::optional<int64_t> t = model_.DoubleClick(at.x(), at.y())) {
        InvalidateStrip();
        if (host_) host_->SeekOrPlayAt(*t);
    }
}

void TimeBar::wheelEvent(QWheelEvent* event)
{
    const QPoint at = event->position().toPoint();
    // A zoom alters both ruler and strip, so the whole bar is redrawn. The event is accepted even
    // when nothing changed, which keeps it from the parent widget.
    if (model_.Wheel(event->angleDelta().y(), at.x(), at.y())) update();
    event->accept();
}

}  // namespace talvoro
