// CRecordTimeCfg: the week schedule editor of the recording-plan page, a
// child widget over WeekScheduleGrid. Day labels (control ids 1443 to 1449,
// Sunday at the top) left of the 480 x 210 grid, hour labels 0 to 24
// (1450 to 1474) above it at the column boundaries. Cells of kind 0, 1 and
// 4 are filled white, light blue and yellow; the other kinds stay stored
// and are drawn white. The owner sets the pen, loads and reads the plan.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QWidget>

#include "schedora/schedora_records.h"
#include "week_schedule.h"

namespace talvoro {

// The cell colours.
inline constexpr QRgb kScheduleWhite = 0xFFFFFFFF;
inline constexpr QRgb kScheduleBlue = 0xFF00CCFF;  // 0, 204, 255
inline constexpr QRgb kScheduleYellow = 0xFFFFFF00;  // 255, 255, 0

class CRecordTimeCfg : public QWidget {
public:
    explicit CRecordTimeCfg(QWidget* parent = nullptr);

    // Loads the plan and redraws.
    void SetWeekSchedule(const schedora::RecordChannelRow& row);
    void GetWeekSchedule(schedora::RecordChannelRow& row) const;
    void SetPen(int32_t kind) { grid_.SetPen(kind); }
    int32_t Pen() const { return grid_.Pen(); }
    const WeekScheduleGrid& Grid() const { return grid_; }

    // The grid in widget pixels and a cell's centre there.
    QRect GridRect() const { return grid_rect_; }
    QPoint CellCentre(int row, int hour) const;

    static QRgb KindColour(int32_t kind);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void Repaint(const std::vector<ScheduleCell>& painted);

    WeekScheduleGrid grid_;
    QRect grid_rect_;
    QPixmap buffer_;
};

}  // namespace talvoro
