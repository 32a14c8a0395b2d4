// WeekScheduleGrid: the recording plan of one channel as the week editor
// shows it, without a widget: 7 day rows of 24 hour cells, each holding a
// RecordTypeMask value, the pen that painting writes, and the mouse rules
// (press, move with the button held, release) in pixel coordinates relative
// to the grid's own origin, so the rules are tested without a display.
//
// Row 0 is Sunday: it is TimeSegment[0] of a RecordChannelRow, the string
// the recording server applies on Sundays.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "schedora/schedora_records.h"

namespace talvoro {

// RecordTypeMask values the editor paints with.
inline constexpr int32_t kRecordNone = 0;
inline constexpr int32_t kRecordNormal = 1;
inline constexpr int32_t kRecordEvent = 4;

inline constexpr int kScheduleDays = 7;
inline constexpr int kScheduleHours = 24;
inline constexpr int kScheduleCellWidth = 20;   // pixels
inline constexpr int kScheduleCellHeight = 30;  // pixels
inline constexpr int kScheduleWidth = kScheduleHours * kScheduleCellWidth;   // 480
inline constexpr int kScheduleHeight = kScheduleDays * kScheduleCellHeight;  // 210

// 0 "0", 1 "A", 2 "B", 4 "C", 8 "D", 15 "a"; any other kind "0".
char RecordTypeToLetter(int32_t kind);
// The inverse; any other character 0.
int32_t LetterToRecordType(char letter);

struct ScheduleCell {
    int row = 0;   // day, 0 = Sunday
    int hour = 0;  // 0..23

    bool operator==(const ScheduleCell&) const = default;
};

class WeekScheduleGrid {
public:
    int32_t Cell(int row, int hour) const;
    void SetCell(int row, int hour, int32_t kind);
    void Fill(int32_t kind);

    // The first 24 characters of each of the row's seven strings; missing
    // characters read as "0".
    void SetWeekSchedule(const schedora::RecordChannelRow& row);
    // 24 letters per day into the row's seven strings.
    void GetWeekSchedule(schedora::RecordChannelRow& row) const;

    // The kind painting writes: 0, 1 or 4 (the plan page's pens); another
    // value leaves the pen as it was.
    void SetPen(int32_t kind);
    int32_t Pen() const { return pen_; }

    // Mouse rules; points are pixels from the grid's top-left corner. Each
    // returns the cells painted (in painting order, repeats possible).
    // Press inside the grid sets the drag anchor; nothing is painted.
    std::vector<ScheduleCell> Press(int x, int y);
    // Release clears the anchor and paints the cell under the point when it
    // is inside the grid.
    std::vector<ScheduleCell> Release(int x, int y);
    // A move with the button held, an anchor set and the point inside the
    // grid paints the cell under the point and every cell of the rectangle
    // between the anchor and the point; anything else paints nothing.
    std::vector<ScheduleCell> Move(int x, int y, bool button_held);
    bool HasAnchor() const { return anchor_x_ >= 0; }

    static bool Inside(int x, int y);
    static ScheduleCell CellAt(int x, int y);

private:
    void PaintAt(int x, int y, std::vector<ScheduleCell>& painted);

    std::array<int32_t, kScheduleDays * kScheduleHours> cells_{};
    int32_t pen_ = kRecordNone;
    int anchor_x_ = -1;
    int anchor_y_ = -1;
};

}  // namespace talvoro
