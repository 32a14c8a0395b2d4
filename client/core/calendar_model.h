// The date field with its month view, without the drawing: the 42 day
// cells (six weeks, Sunday first), the selected date, the navigation and
// the clicks of the month view, the day marks and the texts. The widget
// (ui/calendar.h) paints these cells and forwards its buttons and clicks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace talvoro {

struct CalendarDate {
    int year = 0, month = 0, day = 0;
    bool operator==(const CalendarDate&) const = default;
};

enum CalendarCellKind : int32_t {
    kCalendarSelectedDay = 0,
    kCalendarOtherDay = 1,
    kCalendarBlank = 2,
};

// Change kinds handed to the date-changed operation.
enum CalendarChange : int {
    kCalendarYearChanged = 0,
    kCalendarMonthChanged = 1,
    kCalendarDayChanged = 2,
};

// Notification codes to the owner window.
enum CalendarNotify : int {
    kCalendarDayPicked = 0x101,
    kCalendarViewOpened = 0x102,
    kCalendarViewClosed = 0x103,
};

struct CalendarCell {
    int32_t day = 0;  // 0 for blank cells
    int32_t kind = kCalendarBlank;
    uint32_t mark_colour = 0;  // 0x00RRGGBB
    bool marked = false;
    bool today = false;
};

// The owner's listener. calendar is the calendar that raised the call.
class IFCalendarEvent {
public:
    virtual ~IFCalendarEvent() = default;
    virtual void OnDateChanged(const void* calendar, int change_kind, int year, int month, int day) = 0;
    // The result is the owner's; the calendar does not use it.
    virtual int OnDateClicked(const void* calendar, int year, int month, int day) = 0;
};

// Weekday of a Gregorian date, Sunday 0.
int Weekday(int year, int month, int day);

class CalendarModel {
public:
    static constexpr int kCells = 42;
    static constexpr int kClosedHeight = 20;
    static constexpr int kOpenHeight = 210;
    // The month view's cell grid: cells 27 x 21 on a 26 x 20 step; painted
    // from (29, 66), hit-tested from (28, 65).
    static constexpr int kCellWidth = 27, kCellHeight = 21, kStepX = 26, kStepY = 20;
    static constexpr int kPaintLeft = 29, kPaintTop = 66, kHitLeft = 28, kHitTop = 65;

    using Clock = std::function<CalendarDate()>;
    // clock gives today's local date (the system's when empty); the
    // selected date starts as today.
    explicit CalendarModel(Clock clock = {});

    // The listener and the value it receives as the calendar.
    void SetListener(IFCalendarEvent* listener, const void* calendar);
    // Codes kCalendarDayPicked, kCalendarViewOpened, kCalendarViewClosed.
    void SetOwnerNotify(std::function<void(int code)> notify);

    // Selectable years 1970 to 3000 (1900 to 2099 otherwise).
    void SetDefaultYearRange();
    int LowestYear() const { return lowest_year_; }
    int HighestYear() const { return highest_year_; }

    CalendarDate Selected() const { return selected_; }
    CalendarDate Today() const;
    const std::array<CalendarCell, kCells>& Cells() const { return cells_; }
    bool IsOpen() const { return open_; }
    int Height() const { return open_ ? kOpenHeight : kClosedHeight; }
    // 23 blanks, then "dd / mm / yyyy".
    std::string FieldText() const;

    // The drop-down command: opens or closes the view (marks cleared).
    void ToggleView();
    // Opens the view, also when it is open already.
    void OpenView();
    // Month "<" and ">" wrap inside the year; year "<" and ">" wrap inside
    // the selectable range.
    void PreviousMonth();
    void NextMonth();
    void PreviousYear();
    void NextYear();
    // A left click at (x, y) in the month view of the given height.
    void Click(int x, int y, int view_height);
    // marks[d - 1] == 1 marks day d in colours[d - 1]; marks of days beyond
    // the month fall on blank cells and are not kept.
    void SetDayMarks(const std::array<uint8_t, 31>& marks, const std::array<uint32_t, 31>& colours);
    void ClearMarks();

    // The cell a point of the month view hits, -1 for none.
    static int HitCell(int x, int y);
    // The today icon's area: x 5 to 20, the view's lowest 18 pixels.
    static bool HitsToday(int x, int y, int view_height);

private:
    void Rebuild();
    // The common tail of a command: marks cleared, cells rebuilt, the
    // listener told of a change.
    void CommandTail(const CalendarDate& before);
    static int ChangeKind(const CalendarDate& before, const CalendarDate& after);
    void SetMonth(int year, int month);

    Clock clock_;
    IFCalendarEvent* listener_ = nullptr;
    const void* calendar_ = nullptr;
    std::function<void(int)> notify_;
    CalendarDate selected_;
    std::array<CalendarCell, kCells> cells_{};
    bool open_ = false;
    int lowest_year_ = 1900, highest_year_ = 2099;
};

}  // namespace talvoro
