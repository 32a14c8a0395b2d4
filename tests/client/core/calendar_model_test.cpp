// The calendar's cells, navigation, clicks and marks, with a fixed today.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar_model.h"

namespace talvoro {
namespace {

// One listener call, with both callbacks flattened into the same shape so that a single vector
// keeps the order in which they arrived.
struct Call {
    std::string what;  // "changed" or "clicked"
    int kind;          // change kind, -1 for clicked
    CalendarDate date;
};

// Stores what the model reports and ignores the sender pointer, so the tests may register with
// whatever address is at hand.
class Listener : public IFCalendarEvent {
public:
    void OnDateChanged(const void*, int kind, int year, int month, int day) override
    {
        calls.push_back({"changed", kind, {year, month, day}});
    }
    int OnDateClicked(const void*, int year, int month, int day) override
    {
        calls.push_back({"clicked", -1, {year, month, day}});
        return 0;
    }
    std::vector<Call> calls;
};

// The fixed date serves both as today and as the day selected at the start. The lambda holds its
// own copy, so the model does not depend on the argument staying alive.
CalendarModel ModelAt(CalendarDate today) { return CalendarModel([today] { return today; }); }

std::array<uint8_t, 31> AllMarked()
{
    std::array<uint8_t, 31> marks{};
    marks.fill(1);
    return marks;
}

// Searches the shown month, so the answer changes after a month or year step. Blank cells hold day
// 0. The callers use the result as an index without testing for -1, so ask for days that the month
// really has.
int CellOfDay(const CalendarModel& m, int day)
{
    for (int i = 0; i < CalendarModel::kCells; ++i)
        if (m.Cells()[i].day == day)
            return i;
    return -1;
}

// The centre of a cell on the hit grid.
int CellX(int i) { return CalendarModel::kHitLeft + (i % 7) * CalendarModel::kStepX + 13; }
// Cells count row by row, seven to a row. Cell 8 is column 1, row 1: with the origin 28, 65 and
// the steps 26 and 20 seen in the hit grid test, its centre is x = 28 + 26 + 13 = 67, y = 65 + 20
// + 10 = 95. The centre keeps clear of the edges that neighbours share.
int CellY(int i) { return CalendarModel::kHitTop + (i / 7) * CalendarModel::kStepY + 10; }

TEST(CalendarModel, CellsOfAMonth)
{
    struct Case {
        const char* name;
        CalendarDate selected;
        // Also the weekday of day 1, counted from Sunday as 0.
        int first_cell;  // cell of day 1
        int days;
        // Five rows hold 35 cells, so a sixth is needed when first_cell + days exceeds 35: 6 + 31
        // = 37 does, 4 + 29 = 33 does not.
        bool uses_sixth_row;
    };
    const Case cases[] = {
        {"January 2000 starts on Saturday and fills six rows", {2000, 1, 5}, 6, 31, true},
        {"February 2024, a leap year", {2024, 2, 1}, 4, 29, false},
        {"February 1900, not a leap year", {1900, 2, 1}, 4, 28, false},
        {"February 2000, a leap century", {2000, 2, 1}, 2, 29, false},
        {"February 2015 starts on Sunday and fills exactly four rows", {2015, 2, 1}, 0, 28, false},
        {"December 2026 starts on Tuesday", {2026, 12, 15}, 2, 31, false},
        {"March 3000", {3000, 3, 1}, 6, 31, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarModel m = ModelAt(c.selected);
        const auto& cells = m.Cells();
        for (int i = 0; i < CalendarModel::kCells; ++i) {
            // Runs below 1 before the month and above its length after it. For January 2000, cell
            // 6 gives 1, cell 36 gives 31 and cell 37 gives 32, which must be blank.
            const int day = i - c.first_cell + 1;
            if (day < 1 || day > c.days) {
                EXPECT_EQ(cells[i].kind, kCalendarBlank) << i;
                EXPECT_EQ(cells[i].day, 0) << i;
            } else {
                EXPECT_EQ(cells[i].day, day) << i;
                EXPECT_EQ(cells[i].kind, day == c.selected.day ? kCalendarSelectedDay : kCalendarOtherDay) << i;
                // ModelAt made the selected date today as well, so both flags belong on the same
                // cell.
                EXPECT_EQ(cells[i].today, day == c.selected.day) << i;
            }
        }
        // Cell 35 is the first of the sixth row; if it is blank, the whole row is.
        EXPECT_EQ(cells[35].kind != kCalendarBlank, c.uses_sixth_row);
    }
}

// Runs one step per case from a fresh model. A month step wraps inside its year, and a year step
// wraps at the ends of the range in force.
TEST(CalendarModel, NavigationWrapsAndTellsTheListener)
{
    enum Step { kPrevMonth, kNextMonth, kPrevYear, kNextYear };
    struct Case {
        const char* name;
        CalendarDate start;
        // The cases show the range as 1900 to 2099 without SetDefaultYearRange and as 1970 to 3000
        // after it.
        bool default_range;
        Step step;
        CalendarDate expected;
        // 0 for a year step and 1 for a month step, but 2 for either one when the day had to be
        // shortened to fit the new month.
        int kind;
    };
    const Case cases[] = {
        {"December > gives January of the same year", {2026, 12, 15}, false, kNextMonth, {2026, 1, 15}, 1},
        {"January < gives December of the same year", {2026, 1, 15}, false, kPrevMonth, {2026, 12, 15}, 1},
        {"2099 > gives 1900 without the default range", {2099, 6, 1}, false, kNextYear, {1900, 6, 1}, 0},
        {"1900 < gives 2099 without the default range", {1900, 6, 1}, false, kPrevYear, {2099, 6, 1}, 0},
        {"3000 > gives 1970 with the default range", {3000, 6, 1}, true, kNextYear, {1970, 6, 1}, 0},
        {"1970 < gives 3000 with the default range", {1970, 6, 1}, true, kPrevYear, {3000, 6, 1}, 0},
        {"2099 > gives 2100 with the default range", {2099, 6, 1}, true, kNextYear, {2100, 6, 1}, 0},
        {"31 March < keeps a real date: 28 February", {2026, 3, 31}, false, kPrevMonth, {2026, 2, 28}, 2},
        {"29 February 2024 > year gives 28 February 2025", {2024, 2, 29}, false, kNextYear, {2025, 2, 28}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarModel m = ModelAt(c.start);
        if (c.default_range)
            m.SetDefaultYearRange();
        Listener listener;
        int dummy = 0;
        m.SetListener(&listener, &dummy);
        switch (c.step) {
        case kPrevMonth: m.PreviousMonth(); break;
        case kNextMonth: m.NextMonth(); break;
        case kPrevYear: m.PreviousYear(); break;
        case kNextYear: m.NextYear(); break;
        }
        EXPECT_EQ(m.Selected(), c.expected);
        // A step that also shortens the day still makes a single call. ASSERT stops here because
        // the next lines read calls[0].
        ASSERT_EQ(listener.calls.size(), 1u);
        EXPECT_EQ(listener.calls[0].what, "changed");
        EXPECT_EQ(listener.calls[0].kind, c.kind);
        EXPECT_EQ(listener.calls[0].date, c.expected);
        EXPECT_EQ(m.Cells()[CellOfDay(m, c.expected.day)].kind, kCalendarSelectedDay);
    }
}

// Marks belong to the month on view, so the test sets them anew before each action that must drop
// them.
TEST(CalendarModel, OpeningClosingAndMovingClearMarks)
{
    CalendarModel m = ModelAt({2026, 12, 15});
    std::vector<int> codes;
    m.SetOwnerNotify([&](int code) { codes.push_back(code); });
    Listener listener;
    m.SetListener(&listener, &m);
    const std::array<uint32_t, 31> blue = [] {
        std::array<uint32_t, 31> c{};
        c.fill(0x0000FF);
        return c;
    }();
    // Counts over the whole grid. December and the January that follows both have 31 days, so a
    // count of 0 can't come from a shorter month.
    auto marked = [&] {
        int n = 0;
        for (const CalendarCell& cell : m.Cells())
            n += cell.marked;
        return n;
    };

    EXPECT_EQ(m.Height(), 20);
    m.OpenView();
    EXPECT_TRUE(m.IsOpen());
    EXPECT_EQ(m.Height(), 210);
    m.SetDayMarks(AllMarked(), blue);
    EXPECT_EQ(marked(), 31);
    m.OpenView();  // opening again still clears
    EXPECT_TRUE(m.IsOpen());
    EXPECT_EQ(marked(), 0);
    m.SetDayMarks(AllMarked(), blue);
    m.NextMonth();
    EXPECT_EQ(marked(), 0);
    m.SetDayMarks(AllMarked(), blue);
    m.ToggleView();
    EXPECT_FALSE(m.IsOpen());
    EXPECT_EQ(marked(), 0);
    // Opening a view that is already open notifies the owner again, while the month step sends it
    // no code.
    EXPECT_EQ(codes, (std::vector<int>{kCalendarViewOpened, kCalendarViewOpened, kCalendarViewClosed}));
    // Opening and closing change no date: only the month step told the listener.
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].kind, kCalendarMonthChanged);
}

TEST(CalendarModel, DayMarksLandOnTheirDays)
{
    // June 2026 starts on Monday and has 30 days.
    CalendarModel m = ModelAt({2026, 6, 10});
    m.OpenView();
    // Indexed by day minus one, whereas the grid is indexed by cell; the model has to shift by the
    // weekday of day 1.
    std::array<uint8_t, 31> marks{};
    std::array<uint32_t, 31> colours{};
    marks[2] = 1;  // day 3
    colours[2] = 0x0000FF;
    marks[16] = 1;  // day 17
    colours[16] = 0x00FF00;
    marks[30] = 1;  // day 31 does not exist in June
    marks[4] = 2;   // only 1 marks
    m.SetDayMarks(marks, colours);
    for (int i = 0; i < CalendarModel::kCells; ++i) {
        const CalendarCell& cell = m.Cells()[i];
        SCOPED_TRACE(i);
        // Blank cells have day 0, so this also checks that the mark for day 31 did not spill into
        // the cells after day 30.
        EXPECT_EQ(cell.marked, cell.day == 3 || cell.day == 17);
    }
    EXPECT_EQ(m.Cells()[CellOfDay(m, 3)].mark_colour, 0x0000FFu);
    EXPECT_EQ(m.Cells()[CellOfDay(m, 17)].mark_colour, 0x00FF00u);
    EXPECT_EQ(CellOfDay(m, 1), 1);
}

TEST(CalendarModel, Clicks)
{
    struct Case {
        const char* name;
        CalendarDate start;
        bool open;
        int x, y;  // -1: the centre of day `day`'s cell
        int day;
        // The model's today is 15 December 2026 in each case, which is where the today icon leads.
        CalendarDate expected;
        std::vector<std::string> calls;  // in order
        bool picked;                     // 0x101 sent
        bool marks_kept;
    };
    const Case cases[] = {
        {"a day cell picks the day", {2026, 12, 15}, true, -1, -1, 20, {2026, 12, 20}, {"clicked", "changed"}, true,
         true},
        {"the selected day again changes nothing", {2026, 12, 15}, true, -1, -1, 15, {2026, 12, 15}, {"clicked"},
         true, true},
        {"a blank cell keeps the day and still calls date-clicked", {2026, 12, 15}, true, CellX(0), CellY(0), 0,
         {2026, 12, 15}, {"clicked"}, false, true},
        {"outside the grid keeps the day", {2026, 12, 15}, true, 200, 30, 0, {2026, 12, 15}, {"clicked"}, false,
         true},
        {"the today icon goes to today's month", {2026, 3, 2}, true, 10, 200, 0, {2026, 12, 15},
         {"clicked", "changed"}, true, false},
        {"a closed view takes no clicks", {2026, 12, 15}, false, -1, -1, 20, {2026, 12, 15}, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed today apart from the start date lets the today icon case begin in another month.
        // Stepping back from December reaches March with the year still 2026.
        CalendarModel m([] { return CalendarDate{2026, 12, 15}; });
        // Move to the case's start date through the model's own steps.
        while (m.Selected().month != c.start.month)
            m.PreviousMonth();
        if (c.open)
            m.OpenView();
        // The view must be open for this click to count, so a closed case has to start on day 15.
        if (m.Selected().day != c.start.day)
            m.Click(CellX(CellOfDay(m, c.start.day)), CellY(CellOfDay(m, c.start.day)), 210);
        ASSERT_EQ(m.Selected(), c.start);
        // Marks, listener and owner callback come after the setup moves; earlier, the marks would
        // be cleared and the setup's own calls recorded.
        m.SetDayMarks(AllMarked(), {});
        Listener listener;
        m.SetListener(&listener, &m);
        bool picked = false;
        m.SetOwnerNotify([&](int code) { picked |= code == kCalendarDayPicked; });
        // Both coordinates hang on c.x, so a case gives a point or a day, not a mix.
        const int x = c.x >= 0 ? c.x : CellX(CellOfDay(m, c.day));
        const int y = c.x >= 0 ? c.y : CellY(CellOfDay(m, c.day));
        m.Click(x, y, 210);
        EXPECT_EQ(m.Selected(), c.expected);
        std::vector<std::string> calls;
        for (const Call& call : listener.calls)
            calls.push_back(call.what);
        EXPECT_EQ(calls, c.calls);
        // Two calls mean the date moved, and the change comes second. The today icon reports a day
        // change even though the month changes too.
        if (calls.size() == 2) {
            EXPECT_EQ(listener.calls[1].kind, kCalendarDayChanged);
        }
        EXPECT_EQ(picked, c.picked);
        // Day 1 stands for the whole month, since the setup marked all 31 days.
        EXPECT_EQ(m.Cells()[CellOfDay(m, 1)].marked, c.marks_kept);
        int selected = 0;
        for (const CalendarCell& cell : m.Cells())
            selected += cell.kind == kCalendarSelectedDay;
        EXPECT_EQ(selected, 1);
    }
}

// Cells are 26 by 20 apart but include both edges: cell 0 spans x 28 to 54 and cell 1 starts at
// 54. The right edge is 28 + 7 * 26 = 210, and the bottom one 65 + 6 * 20 = 185.
TEST(CalendarModel, HitGridOverlapsByOnePixel)
{
    EXPECT_EQ(CalendarModel::HitCell(28, 65), 0);
    EXPECT_EQ(CalendarModel::HitCell(27, 65), -1);
    EXPECT_EQ(CalendarModel::HitCell(54, 85), 0);  // shared by four cells: the first wins
    EXPECT_EQ(CalendarModel::HitCell(55, 70), 1);
    EXPECT_EQ(CalendarModel::HitCell(210, 70), 6);
    EXPECT_EQ(CalendarModel::HitCell(211, 70), -1);
    // The added 1 steps off the edge shared with the cells to the left and above, which would win
    // otherwise.
    EXPECT_EQ(CalendarModel::HitCell(28 + 6 * 26 + 1, 65 + 5 * 20 + 1), 41);
    EXPECT_EQ(CalendarModel::HitCell(40, 65 + 6 * 20 + 1), -1);
}

TEST(CalendarModel, FieldText)
{
    struct Case {
        CalendarDate date;
        const char* text;
    };
    const Case cases[] = {
        {{2026, 12, 15}, "15 / 12 / 2026"},
        {{2026, 3, 5}, "05 / 03 / 2026"},
        {{1999, 11, 9}, "09 / 11 / 1999"},
    };
    for (const Case& c : cases) {
        CalendarModel m = ModelAt(c.date);
        // The 23 leading spaces are part of the text; day and month are padded to two digits.
        EXPECT_EQ(m.FieldText(), std::string(23, ' ') + c.text);
    }
}

}  // namespace
}  // namespace talvoro
