/*
 * Converts a recording plan between seven day strings and a grid of record kinds, and turns mouse
 * input into painted cells. A drag runs as Press, which stores an anchor, then Move, which fills
 * the rectangle from the anchor to the point with the pen, then Release, which drops the anchor
 * and paints one last cell. Cell access is bounds checked, so a bad row or hour reads as 0 and is
 * not written.
 */
#include "week_schedule.h"

#include <algorithm>

namespace talvoro {

namespace {

struct LetterEntry {
    int32_t kind;
    char letter;
};

// Both lookups scan this one table, which keeps them inverse to each other. A kind without an
// entry, such as 3, is saved as '0' and so comes back as 0 after a reload.
constexpr LetterEntry kLetters[] = {
    {0, '0'}, {1, 'A'}, {2, 'B'}, {4, 'C'}, {8, 'D'}, {15, 'a'},
};

}  // namespace

char RecordTypeToLetter(int32_t kind)
{
    for (const LetterEntry& e : kLetters)
        if (e.kind == kind)
            return e.letter;
    return '0';
}

int32_t LetterToRecordType(char letter)
{
    for (const LetterEntry& e : kLetters)
        if (e.letter == letter)
            return e.kind;
    return 0;
}

int32_t WeekScheduleGrid::Cell(int row, int hour) const
{
    if (row < 0 || row >= kScheduleDays || hour < 0 || hour >= kScheduleHours)
        return 0;
    // Rows lie one after another: row 2, hour 5 is index 2 * 24 + 5 = 53.
    return cells_[size_t(row * kScheduleHours + hour)];
}

void WeekScheduleGrid::SetCell(int row, int hour, int32_t kind)
{
    if (row < 0 || row >= kScheduleDays || hour < 0 || hour >= kScheduleHours)
        return;
    cells_[size_t(row * kScheduleHours + hour)] = kind;
}

void WeekScheduleGrid::Fill(int32_t kind) { cells_.fill(kind); }

void WeekScheduleGrid::SetWeekSchedule(const schedora::RecordChannelRow& row)
{
    for (int d = 0; d < kScheduleDays; ++d) {
        const std::string& s = row.TimeSegment[size_t(d)];
        for (int h = 0; h < kScheduleHours; ++h)
            SetCell(d, h, size_t(h) < s.size() ? LetterToRecordType(s[size_t(h)]) : 0);
    }
}

void WeekScheduleGrid::GetWeekSchedule(schedora::RecordChannelRow& row) const
{
    for (int d = 0; d < kScheduleDays; ++d) {
        std::string s(kScheduleHours, '0');
        for (int h = 0; h < kScheduleHours; ++h)
            s[size_t(h)] = RecordTypeToLetter(Cell(d, h));
        row.TimeSegment[size_t(d)] = std::move(s);
    }
}

void WeekScheduleGrid::SetPen(int32_t kind)
{
    // Loaded plans may also hold 2, 8 or 15; those cells survive until painted over, but cannot be
    // chosen as the pen.
    if (kind == kRecordNone || kind == kRecordNormal || kind == kRecordEvent)
        pen_ = kind;
}

bool WeekScheduleGrid::Inside(int x, int y)
{
    return x >= 0 && x < kScheduleWidth && y >= 0 && y < kScheduleHeight;
}

ScheduleCell WeekScheduleGrid::CellAt(int x, int y)
{
    // Needs a point that passed Inside. Division truncates toward zero, so x = -5 would give hour
    // 0, while the last pixel (479, 209) correctly gives row 6, hour 23.
    return {y / kScheduleCellHeight, x / kScheduleCellWidth};
}

void WeekScheduleGrid::PaintAt(int x, int y, std::vector<ScheduleCell>& painted)
{
    if (!Inside(x, y))
        return;
    const ScheduleCell c = CellAt(x, y);
    SetCell(c.row, c.hour, pen_);
    painted.push_back(c);
}

std::vector<ScheduleCell> WeekScheduleGrid::Press(int x, int y)
{
    if (Inside(x, y)) {
        anchor_x_ = x;
        anchor_y_ = y;
    }
    return {};
}

std::vector<ScheduleCell> WeekScheduleGrid::Release(int x, int y)
{
    anchor_x_ = -1;
    anchor_y_ = -1;
    std::vector<ScheduleCell> painted;
    PaintAt(x, y, painted);
    return painted;
}

std::vector<ScheduleCell> WeekScheduleGrid::Move(int x, int y, bool button_held)
{
    std::vector<ScheduleCell> painted;
    if (!button_held || !HasAnchor() || !Inside(x, y))
        return painted;
    PaintAt(x, y, painted);
    // Every cell between the anchor's and the point's, whichever way the
    // drag goes. Stepping one cell width from the smaller x (and one height
    // from the smaller y) would miss the anchor's own column or row when
    // the drag runs left or up from inside a cell.
    const ScheduleCell a = CellAt(anchor_x_, anchor_y_);
    // With the anchor at (50, 100), row 3 hour 2, and the point at (10, 40), row 1 hour 0, the
    // loops paint rows 1 to 3 and hours 0 to 2: nine cells, after the one PaintAt already
    // reported.
    const ScheduleCell p = CellAt(x, y);
    for (int r = std::min(a.row, p.row); r <= std::max(a.row, p.row); ++r)
        for (int h = std::min(a.hour, p.hour); h <= std::max(a.hour, p.hour); ++h) {
            SetCell(r, h, pen_);
            painted.push_back({r, h});
        }
    return painted;
}

}  // namespace talvoro
