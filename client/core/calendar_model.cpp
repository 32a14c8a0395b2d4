/*
 * Keeps one selected date and a grid of day cells for its month, and turns navigation and clicks
 * into changes of that date. The month, year and view commands copy the old date, change the state
 * and pass the copy to CommandTail, which rebuilds the cells and tells the listener if the date
 * differs. Click does this work itself because it keeps the marks within a month. Callbacks run
 * directly on the calling thread, and no lock is taken here.
 */
#include "calendar_model.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "record_search.h"

namespace talvoro {

int Weekday(int year, int month, int day)
{
    // Sakamoto's method on the proleptic Gregorian calendar.
    static constexpr int kOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as the end of the year before, so a leap day comes last. The
    // result is 0 for Sunday: 1 January 2024 gives (2023 + 505 - 20 + 5 + 0 + 1) % 7 = 1, a
    // Monday.
    if (month < 3)
        year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + kOffset[month - 1] + day) % 7;
}

namespace {

CalendarDate SystemToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace

CalendarModel::CalendarModel(Clock clock) : clock_(clock ? std::move(clock) : Clock(SystemToday))
{
    selected_ = clock_();
    Rebuild();
}

void CalendarModel::SetListener(IFCalendarEvent* listener, const void* calendar)
{
    listener_ = listener;
    calendar_ = calendar;
}

void CalendarModel::SetOwnerNotify(std::function<void(int)> notify) { notify_ = std::move(notify); }

void CalendarModel::SetDefaultYearRange()
{
    lowest_year_ = 1970;
    highest_year_ = 3000;
}

CalendarDate CalendarModel::Today() const { return clock_(); }

std::string CalendarModel::FieldText() const
{
    char text[64];
    std::snprintf(text, sizeof text, "                       %02d / %02d / %d", selected_.day, selected_.month,
                  selected_.year);
    return text;
}

void CalendarModel::Rebuild()
{
    const CalendarDate today = clock_();
    const int first = Weekday(selected_.year, selected_.month, 1);
    const int days = DaysInMonth(selected_.year, selected_.month);
    for (int i = 0; i < kCells; ++i) {
        CalendarCell& cell = cells_[i];
        // Column 0 is Sunday. March 2024 has first = 5, so cell 5 holds day 1, cell 35 holds day
        // 31 and the others are blank.
        const int day = i - first + 1;
        if (day < 1 || day > days) {
            cell.day = 0;
            cell.kind = kCalendarBlank;
            cell.today = false;
            continue;
        }
        cell.day = day;
        cell.kind = day == selected_.day ? kCalendarSelectedDay : kCalendarOtherDay;
        cell.today = today == CalendarDate{selected_.year, selected_.month, day};
    }
}

void CalendarModel::ClearMarks()
{
    for (CalendarCell& cell : cells_)
        cell.marked = false;
}

int CalendarModel::ChangeKind(const CalendarDate& before, const CalendarDate& after)
{
    // Only one kind is reported and the day wins: going from 31 March to April selects the 30th,
    // so the listener gets kCalendarDayChanged although the month changed too.
    if (before.day != after.day)
        return kCalendarDayChanged;
    if (before.month != after.month)
        return kCalendarMonthChanged;
    if (before.year != after.year)
        return kCalendarYearChanged;
    return -1;
}

void CalendarModel::CommandTail(const CalendarDate& before)
{
    // Marks belong to cells, not dates, so they go even when the date is unchanged and must be set
    // again through SetDayMarks.
    ClearMarks();
    Rebuild();
    const int kind = ChangeKind(before, selected_);
    if (kind >= 0 && listener_)
        listener_->OnDateChanged(calendar_, kind, selected_.year, selected_.month, selected_.day);
}

// A day past the new month's end (31 in April) would leave an impossible
// date selected, with no cell showing it: the last day of the month is
// selected instead.
void CalendarModel::SetMonth(int year, int month)
{
    selected_.year = year;
    selected_.month = month;
    selected_.day = std::min(selected_.day, DaysInMonth(year, month));
}

void CalendarModel::ToggleView()
{
    const CalendarDate before = selected_;
    open_ = !open_;
    // The owner is told before CommandTail runs, so marks set from inside this callback would be
    // cleared again.
    if (notify_)
        notify_(open_ ? kCalendarViewOpened : kCalendarViewClosed);
    CommandTail(before);
}

void CalendarModel::OpenView()
{
    open_ = false;
    ToggleView();
}

void CalendarModel::PreviousMonth()
{
    const CalendarDate before = selected_;
    SetMonth(selected_.year, selected_.month == 1 ? 12 : selected_.month - 1);
    CommandTail(before);
}

void CalendarModel::NextMonth()
{
    const CalendarDate before = selected_;
    SetMonth(selected_.year, selected_.month == 12 ? 1 : selected_.month + 1);
    CommandTail(before);
}

void CalendarModel::PreviousYear()
{
    const CalendarDate before = selected_;
    // Wraps at the ends of the range; a year already below it also goes to highest_year_. From 29
    // February 2024 the day becomes 28.
    SetMonth(selected_.year <= lowest_year_ ? highest_year_ : selected_.year - 1, selected_.month);
    CommandTail(before);
}

void CalendarModel::NextYear()
{
    const CalendarDate before = selected_;
    SetMonth(selected_.year >= highest_year_ ? lowest_year_ : selected_.year + 1, selected_.month);
    CommandTail(before);
}

int CalendarModel::HitCell(int x, int y)
{
    // Neighbouring cells overlap by one pixel; the first in order wins.
    for (int i = 0; i < kCells; ++i) {
        const int left = kHitLeft + (i % 7) * kStepX, top = kHitTop + (i / 7) * kStepY;
        if (x >= left && x < left + kCellWidth && y >= top && y < top + kCellHeight)
            return i;
    }
    return -1;
}

bool CalendarModel::HitsToday(int x, int y, int view_height)
{
    return x >= 5 && x <= 20 && y >= view_height - 18 && y < view_height;
}

void CalendarModel::Click(int x, int y, int view_height)
{
    if (!open_)
        return;
    const CalendarDate before = selected_;
    bool picked = false;
    const int hit = HitCell(x, y);
    // A blank cell counts as a miss and falls through to the today test; a day cell under the same
    // point wins over it.
    if (hit >= 0 && cells_[hit].kind != kCalendarBlank) {
        selected_.day = cells_[hit].day;
        picked = true;
    } else if (HitsToday(x, y, view_height)) {
        selected_ = clock_();
        picked = true;
    }
    const int kind = ChangeKind(before, selected_);
    // Marks still fit their cells while the month is the same, so only a jump to another month or
    // year, possible through the today spot, clears them.
    if (before.year != selected_.year || before.month != selected_.month)
        ClearMarks();
    Rebuild();
    if (picked && notify_)
        notify_(kCalendarDayPicked);
    // OnDateClicked fires for every click in the open view, even a miss, with the date then
    // selected.
    if (listener_) {
        listener_->OnDateClicked(calendar_, selected_.year, selected_.month, selected_.day);
        if (kind >= 0)
            listener_->OnDateChanged(calendar_, kind, selected_.year, selected_.month, selected_.day);
    }
}

void CalendarModel::SetDayMarks(const std::array<uint8_t, 31>& marks, const std::array<uint32_t, 31>& colours)
{
    const int first = Weekday(selected_.year, selected_.month, 1);
    const int days = DaysInMonth(selected_.year, selected_.month);
    for (int c = 0; c < kCells; ++c) {
        const int day = c - first + 1;
        CalendarCell& cell = cells_[c];
        if (day >= 1 && day <= days) {
            // Entry 0 is day 1 and only the value 1 marks a day. Entries past the month's end are
            // ignored: in April marks[30] has no effect.
            cell.marked = marks[day - 1] == 1;
            cell.mark_colour = colours[day - 1];
        } else {
            cell.marked = false;
        }
    }
}

}  // namespace talvoro
