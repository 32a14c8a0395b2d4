// The settings window's motion area editor: the device's grid of motion
// cells (CUI_MOTION_COLUMNS x CUI_MOTION_ROWS, one byte a cell, row by row,
// not 0: watched), drawn over the page. A press on a cell and a release
// on another set every cell of the rectangle between them to the opposite
// of the first cell's state (a click toggles one cell).
#pragma once

#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

namespace device_settings {

class MotionAreaGrid : public QWidget {
public:
    // changed: after each edit by the mouse.
    MotionAreaGrid(QWidget* parent, std::function<void()> changed);

    // The cells shown (CUI_MOTION_COLUMNS * CUI_MOTION_ROWS bytes; any
    // other size shows none).
    void SetCells(const std::vector<uint8_t>& cells);
    const std::vector<uint8_t>& Cells() const { return cells_; }
    // The cell under a point of the widget: false outside the grid.
    bool CellAt(const QPoint& at, int* column, int* row) const;
    // The centre of a cell, in the widget's coordinates.
    QPoint CellCentre(int column, int row) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> changed_;
    std::vector<uint8_t> cells_;
    bool dragging_ = false;
    uint8_t paint_ = 1;
    int start_column_ = 0, start_row_ = 0, end_column_ = 0, end_row_ = 0;
};

}  // namespace device_settings
