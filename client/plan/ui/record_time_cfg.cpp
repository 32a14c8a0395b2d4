/*
 * Shows a week of recording times as a grid of days by hours and lets the left mouse button paint
 * it. The cell values live in grid_: the mouse handlers pass it positions relative to the grid's
 * corner, and it returns the cells that changed, which Repaint marks for redrawing. paintEvent
 * then reads the colours back from grid_, so the widget keeps no second copy of the schedule. A
 * channel's row is loaded with SetWeekSchedule and read back with GetWeekSchedule.
 */
#include "record_time_cfg.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kFirstDayLabel = 1443;  // Sunday; 1444..1449 Monday..Saturday
constexpr int kFirstHourLabel = 1450;  // "0"; 1451..1474 "1".."24"

// Where the form places the first day and hour labels; the grid and the
// other labels are laid out from them.
const QRect kDayLabelForm(4, 43, 40, 20);
const QRect kHourLabelForm(42, 8, 20, 20);

QLabel* Label(QWidget* parent, int id, const QRect& rect)
{
    auto* label = WithCtrlId(new QLabel(parent), id);
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignCenter);
    // Black text on the editor's white, as the plan page's own labels.
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(p);
    label->setAutoFillBackground(false);
    return label;
}

}  // namespace

CRecordTimeCfg::CRecordTimeCfg(QWidget* parent) : QWidget(parent)
{
    // Grid: 16 pixels right of the first day label, 10 below the hour labels.
    grid_rect_ = QRect(kDayLabelForm.x() + kDayLabelForm.width() + 16, kHourLabelForm.y() + kHourLabelForm.height() + 10,
                       kScheduleWidth, kScheduleHeight);
    for (int d = 0; d < kScheduleDays; ++d) {
        Label(this, kFirstDayLabel + d,
              QRect(kDayLabelForm.x() + 20, kDayLabelForm.y() + d * kScheduleCellHeight, 30, 20));
        // The text is set through the parent by control id, so the label must already exist with
        // that id.
        SetCtrlText(this, kFirstDayLabel + d, CtrlTextKind::DialogItem);
    }
    // One label more than there are columns, as the numbers name the grid lines. Label 0 spans x
    // 50 to 69, centring it on the grid's left edge at 42 - 2 + 20 = 60.
    for (int h = 0; h <= kScheduleHours; ++h)
        Label(this, kFirstHourLabel + h,
              QRect(kHourLabelForm.x() + 8 + h * kScheduleCellWidth, kHourLabelForm.y(), 20, 20))
            ->setText(QString::number(h));
    // The closing grid line is drawn one pixel past the rectangle, hence the + 1. The last hour
    // label reaches further right than that line, so the labels are measured too.
    int right = grid_rect_.x() + grid_rect_.width() + 1;
    for (const QLabel* l : findChildren<QLabel*>())
        right = std::max(right, l->geometry().right() + 1);
    setFixedSize(right, grid_rect_.y() + grid_rect_.height() + 1);
}

QRgb CRecordTimeCfg::KindColour(int32_t kind)
{
    switch (kind) {
    case kRecordNormal: return kScheduleBlue;
    case kRecordEvent: return kScheduleYellow;
    // Any other value is shown as no recording.
    default: return kScheduleWhite;
    }
}

QPoint CRecordTimeCfg::CellCentre(int row, int hour) const
{
    // Widget coordinates; row and hour are not range-checked.
    return grid_rect_.topLeft() +
           QPoint(hour * kScheduleCellWidth + kScheduleCellWidth / 2, row * kScheduleCellHeight + kScheduleCellHeight / 2);
}

void CRecordTimeCfg::SetWeekSchedule(const schedora::RecordChannelRow& row)
{
    grid_.SetWeekSchedule(row);
    update();
}

void CRecordTimeCfg::GetWeekSchedule(schedora::RecordChannelRow& row) const { grid_.GetWeekSchedule(row); }

void CRecordTimeCfg::paintEvent(QPaintEvent*)
{
    // One off-screen picture, copied at once, so a repaint never flickers
    // through white.
    if (buffer_.size() != size())
        buffer_ = QPixmap(size());
    buffer_.fill(Qt::white);
    {
        QPainter p(&buffer_);
        const int left = grid_rect_.x(), top = grid_rect_.y();
        for (int r = 0; r < kScheduleDays; ++r)
            for (int h = 0; h < kScheduleHours; ++h)
                p.fillRect(QRect(left + h * kScheduleCellWidth, top + r * kScheduleCellHeight, kScheduleCellWidth + 1,
                                 kScheduleCellHeight),
                           QColor::fromRgb(KindColour(grid_.Cell(r, h))));
        p.setPen(Qt::black);
        for (int k = 0; k <= kScheduleHours; ++k)
            p.drawLine(left + k * kScheduleCellWidth, top, left + k * kScheduleCellWidth, top + kScheduleHeight);
        for (int k = 0; k <= kScheduleDays; ++k)
            p.drawLine(left, top + k * kScheduleCellHeight, left + kScheduleWidth, top + k * kScheduleCellHeight);
    }
    QPainter(this).drawPixmap(0, 0, buffer_);
}

void CRecordTimeCfg::Repaint(const std::vector<ScheduleCell>& painted)
{
    // Cells share their border lines, so the extra pixel takes in the right and bottom ones. An
    // empty list redraws nothing.
    for (const ScheduleCell& c : painted)
        update(QRect(grid_rect_.x() + c.hour * kScheduleCellWidth, grid_rect_.y() + c.row * kScheduleCellHeight,
                     kScheduleCellWidth + 1, kScheduleCellHeight + 1));
}

void CRecordTimeCfg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // May be negative or past the grid, as on the labels; grid_ gets it unclipped.
    const QPoint p = event->position().toPoint() - grid_rect_.topLeft();
    Repaint(grid_.Press(p.x(), p.y()));
}

void CRecordTimeCfg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint p = event->position().toPoint() - grid_rect_.topLeft();
    Repaint(grid_.Release(p.x(), p.y()));
}

void CRecordTimeCfg::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint() - grid_rect_.topLeft();
    // A move event has no button of its own, so the held buttons are tested instead.
    Repaint(grid_.Move(p.x(), p.y(), (event->buttons() & Qt::LeftButton) != 0));
}

}  // namespace talvoro
