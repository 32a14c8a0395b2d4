/*
 * Draws a grid of cells and lets the left mouse button repaint a rectangle of them. The cell
 * vector is either empty or exactly kCells long, so the drawing and mouse code index it after an
 * empty test alone. A press fixes the anchor cell and the value to paint, moves shift the opposite
 * corner, painting previews the result, and only the release writes the cells and calls changed_.
 */
#include "motion_area_grid.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "cui_blocks.h"

namespace device_settings {
namespace {
constexpr int kCells = CUI_MOTION_COLUMNS * CUI_MOTION_ROWS;
constexpr int kCellPixels = 12;
}  // namespace

MotionAreaGrid::MotionAreaGrid(QWidget* parent, std::function<void()> changed)
    : QWidget(parent), changed_(std::move(changed))
{
    setObjectName(QStringLiteral("motionGrid"));
    setMinimumSize(CUI_MOTION_COLUMNS * 8, CUI_MOTION_ROWS * 8);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setCursor(Qt::CrossCursor);
}

QSize MotionAreaGrid::sizeHint() const { return {CUI_MOTION_COLUMNS * kCellPixels, CUI_MOTION_ROWS * kCellPixels}; }

void MotionAreaGrid::SetCells(const std::vector<uint8_t>& cells)
{
    cells_ = cells.size() == size_t(kCells) ? cells : std::vector<uint8_t>();
    // New cells end a drag in progress, so its release cannot paint over them.
    dragging_ = false;
    update();
}

bool MotionAreaGrid::CellAt(const QPoint& at, int* column, int* row) const
{
    if (width() <= 0 || height() <= 0 || at.x() < 0 || at.y() < 0 || at.x() >= width() || at.y() >= height())
        return false;
    *column = std::min(at.x() * CUI_MOTION_COLUMNS / width(), CUI_MOTION_COLUMNS - 1);
    *row = std::min(at.y() * CUI_MOTION_ROWS / height(), CUI_MOTION_ROWS - 1);
    return true;
}

QPoint MotionAreaGrid::CellCentre(int column, int row) const
{
    // Doubling keeps the half cell in whole numbers: column 1 lies at 3 * width() over twice the
    // columns.
    return {(2 * column + 1) * width() / (2 * CUI_MOTION_COLUMNS), (2 * row + 1) * height() / (2 * CUI_MOTION_ROWS)};
}

void MotionAreaGrid::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), isEnabled() ? QColor(40, 40, 40) : QColor(90, 90, 90));
    if (cells_.empty())
        return;
    // A drag up or to the left leaves the end before the start, so the corners are sorted first.
    const int left = std::min(start_column_, end_column_), right = std::max(start_column_, end_column_);
    const int top = std::min(start_row_, end_row_), bottom = std::max(start_row_, end_row_);
    for (int r = 0; r < CUI_MOTION_ROWS; ++r)
        for (int c = 0; c < CUI_MOTION_COLUMNS; ++c) {
            bool watched = cells_[size_t(r * CUI_MOTION_COLUMNS + c)] != 0;
            if (dragging_ && c >= left && c <= right && r >= top && r <= bottom)
                watched = paint_ != 0;  // the rectangle being dragged, as it will be
            // Sizes are differences of neighbouring edges, so rounding leaves no gaps: 8 columns
            // over 100 pixels would start at 0, 12, 25 and be 12 or 13 wide.
            const QRect cell(c * width() / CUI_MOTION_COLUMNS, r * height() / CUI_MOTION_ROWS,
                             (c + 1) * width() / CUI_MOTION_COLUMNS - c * width() / CUI_MOTION_COLUMNS,
                             (r + 1) * height() / CUI_MOTION_ROWS - r * height() / CUI_MOTION_ROWS);
            if (watched)
                p.fillRect(cell, QColor(200, 60, 60, isEnabled() ? 220 : 110));
            p.setPen(QColor(120, 120, 120));
            p.drawRect(cell.adjusted(0, 0, -1, -1));
        }
}

void MotionAreaGrid::mousePressEvent(QMouseEvent* event)
{
    int column = 0, row = 0;
    if (event->button() != Qt::LeftButton || cells_.empty() || !CellAt(event->position().toPoint(), &column, &row))
        return;
    dragging_ = true;
    paint_ = cells_[size_t(row * CUI_MOTION_COLUMNS + column)] != 0 ? 0 : 1;
    start_column_ = end_column_ = column;
    start_row_ = end_row_ = row;
    update();
}

void MotionAreaGrid::mouseMoveEvent(QMouseEvent* event)
{
    int column = 0, row = 0;
    if (!dragging_)
        return;
    // Outside the widget the drag continues along the nearest edge cell.
    const QPoint at(std::clamp(int(event->position().x()), 0, width() - 1),
                    std::clamp(int(event->position().y()), 0, height() - 1));
    if (CellAt(at, &column, &row) && (column != end_column_ || row != end_row_)) {
        end_column_ = column;
        end_row_ = row;
        update();
    }
}

void MotionAreaGrid::mouseReleaseEvent(QMouseEvent* event)
{
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    // Takes in the release position, which may differ from the last move.
    mouseMoveEvent(event);
    dragging_ = false;
    for (int r = std::min(start_row_, end_row_); r <= std::max(start_row_, end_row_); ++r)
        for (int c = std::min(start_column_, end_column_); c <= std::max(start_column_, end_column_); ++c)
            cells_[size_t(r * CUI_MOTION_COLUMNS + c)] = paint_;
    update();
    // Called last, with the drag over and the cells written, because the owner may call SetCells
    // from here.
    if (changed_)
        changed_();
}

}  // namespace device_settings
