// The week schedule grid without a display: the letter table both ways,
// reading and writing the seven day strings, and the mouse rules in the
// grid's own pixel coordinates.
#include "week_schedule.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

using namespace talvoro;

namespace {

TEST(WeekScheduleLetters, TableBothWays)
{
    // Case matters in this table: 'A' is kind 1 while 'a' is 15, the sum of 1, 2, 4 and 8.
    const std::pair<int32_t, char> table[] = {{0, '0'}, {1, 'A'}, {2, 'B'}, {4, 'C'}, {8, 'D'}, {15, 'a'}};
    for (const auto& [kind, letter] : table) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(RecordTypeToLetter(kind), letter);
        EXPECT_EQ(LetterToRecordType(letter), kind);
    }
    // Other sums such as 3 or 5 have no letter of their own. They are written as '0', so kind 3
    // would read back as 0.
    for (int32_t kind : {-1, 3, 5, 7, 16, 255, 1 << 20})
        EXPECT_EQ(RecordTypeToLetter(kind), '0') << kind;
    // Printed as a number because '\0' and the space would not show in a failure message.
    for (char letter : {'1', 'b', 'E', 'c', ' ', '\0', 'Z'})
        EXPECT_EQ(LetterToRecordType(letter), 0) << int(letter);
}

// Puts the same string in all seven days, so a single case exercises each row of the grid.
schedora::RecordChannelRow RowOf(const std::string& all)
{
    schedora::RecordChannelRow r;
    r.TimeSegment.fill(all);
    return r;
}

TEST(WeekScheduleStrings, ReadAndWriteBack)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    std::string alternating;
    for (int h = 0; h < 24; ++h)
        alternating += (h % 2) ? 'A' : '0';
    // Letters are judged one by one and keep their position: in "AxC?b1" the A and the C stay,
    // while x, ?, b and 1 each become 0, which gives "A0C000". The output is 24 characters long
    // whatever the input's length.
    const Case cases[] = {
        {"alternating 0 and A", alternating, alternating},
        {"B, D and a kept though drawn white", "BDaBDaBDaBDaBDaBDaBDaBDa", "BDaBDaBDaBDaBDaBDaBDaBDa"},
        {"unknown letters become 0", "AxC?b1AAAAAAAAAAAAAAAAAA", "A0C000AAAAAAAAAAAAAAAAAA"},
        {"only the first 24 characters count", std::string(24, 'C') + "AAAA", std::string(24, 'C')},
        {"a short string reads as 0 past its end", "AAA", "AAA" + std::string(21, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WeekScheduleGrid g;
        g.SetWeekSchedule(RowOf(c.in));
        schedora::RecordChannelRow back;
        g.GetWeekSchedule(back);
        for (const std::string& s : back.TimeSegment)
            EXPECT_EQ(s, c.out);
    }
}

TEST(WeekScheduleStrings, AlternatingCellsAndSundayFirst)
{
    WeekScheduleGrid g;
    schedora::RecordChannelRow r;
    r.TimeSegment[0] = std::string(24, 'A');  // Sunday
    for (int d = 1; d < 7; ++d)
        r.TimeSegment[size_t(d)] = std::string(24, '0');
    // The first index is the day with Sunday as 0, the second the hour, so this letter must turn
    // up in cell (6, 23).
    r.TimeSegment[6][23] = 'C';  // Saturday 23:00
    g.SetWeekSchedule(r);
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(g.Cell(0, h), kRecordNormal);
    EXPECT_EQ(g.Cell(1, 0), kRecordNone);
    EXPECT_EQ(g.Cell(6, 23), kRecordEvent);

    // Painting the top row writes Sunday's string.
    WeekScheduleGrid top;
    top.SetPen(kRecordNormal);
    top.Press(0, 5);
    // The last pixel inside the grid: columns are 20 pixels wide, so 479 / 20 gives hour 23, while
    // kScheduleWidth itself is already outside. The move alone paints the row; no release is
    // needed before reading it back.
    top.Move(kScheduleWidth - 1, 5, true);
    schedora::RecordChannelRow out;
    top.GetWeekSchedule(out);
    EXPECT_EQ(out.TimeSegment[0], std::string(24, 'A'));
    for (int d = 1; d < 7; ++d)
        EXPECT_EQ(out.TimeSegment[size_t(d)], std::string(24, '0'));
}

TEST(WeekScheduleStrings, FilledWithNormalGivesSevenStringsOfA)
{
    WeekScheduleGrid g;
    // Fill takes the kind as its argument; the pen of this new grid is still kRecordNone.
    g.Fill(kRecordNormal);
    schedora::RecordChannelRow r;
    g.GetWeekSchedule(r);
    for (const std::string& s : r.TimeSegment)
        EXPECT_EQ(s, std::string(24, 'A'));
}

TEST(WeekSchedulePen, OnlyThePagesPens)
{
    WeekScheduleGrid g;
    EXPECT_EQ(g.Pen(), kRecordNone);
    for (int32_t pen : {kRecordNormal, kRecordEvent, kRecordNone}) {
        g.SetPen(pen);
        EXPECT_EQ(g.Pen(), pen);
    }
    // Starting from the event pen shows that a rejected value leaves the pen alone, since a reset
    // to kRecordNone would be noticed. 2, 8 and 15 are kinds with letters of their own, yet they
    // are not accepted as pens.
    g.SetPen(kRecordEvent);
    for (int32_t other : {2, 8, 15, -1})
        g.SetPen(other);
    EXPECT_EQ(g.Pen(), kRecordEvent);
}

// One mouse step: p press, m move with the button, u move without it, r release.
struct Step {
    // The coordinates are pixels from the grid's top left corner and may lie outside it, as -5
    // does.
    char kind;
    int x;
    int y;
};

// Collects (day, hour) pairs of the cells that are not empty, whatever their kind; the kind itself
// is checked in PaintsWithTheCurrentPen.
std::set<std::pair<int, int>> Painted(const WeekScheduleGrid& g)
{
    std::set<std::pair<int, int>> out;
    for (int r = 0; r < kScheduleDays; ++r)
        for (int h = 0; h < kScheduleHours; ++h)
            if (g.Cell(r, h) != kRecordNone)
                out.insert({r, h});
    return out;
}

// Both corners are included, and the first must be the upper left one: with r0 > r1 or h0 > h1 the
// set is empty.
std::set<std::pair<int, int>> Rect(int r0, int h0, int r1, int h1)
{
    std::set<std::pair<int, int>> out;
    for (int r = r0; r <= r1; ++r)
        for (int h = h0; h <= h1; ++h)
            out.insert({r, h});
    return out;
}

TEST(WeekScheduleMouse, RulesInGridCoordinates)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::set<std::pair<int, int>> after_last_move;  // painted before the final step
        std::set<std::pair<int, int>> painted;  // after all steps
    };
    // A cell is 20 pixels wide and 30 high, so a point falls in row y / 30 and hour x / 20: (45,
    // 40) is cell (1, 2). The drag from (25, 35) to (85, 95) runs from (1, 1) to (3, 4). The one
    // from x = 39 to 61 covers just 22 pixels but crosses the borders at 40 and 60, so it paints
    // hours 1 to 3.
    const Case cases[] = {
        {"press alone paints nothing", {{'p', 45, 40}}, {}, {}},
        {"click and release in one cell paints it on release", {{'p', 45, 40}, {'r', 46, 41}}, {}, {{1, 2}}},
        {"press outside, move in: nothing until the release inside",
         {{'p', -5, 40}, {'m', 45, 40}, {'m', 65, 70}, {'r', 65, 70}},
         {},
         {{2, 3}}},
        {"press below the grid counts as outside",
         {{'p', 10, kScheduleHeight}, {'m', 10, 10}, {'r', 10, 10}},
         {},
         {{0, 0}}},
        {"drag three right and two down paints that rectangle",
         {{'p', 25, 35}, {'m', 85, 95}, {'r', 85, 95}},
         Rect(1, 1, 3, 4),
         Rect(1, 1, 3, 4)},
        {"drag from inside a cell to the right reaches the point's column",
         {{'p', 39, 31}, {'m', 61, 31}, {'r', 61, 31}},
         Rect(1, 1, 1, 3),
         Rect(1, 1, 1, 3)},
        {"drag to the left and up keeps the anchor's column and row",
         {{'p', 45, 65}, {'m', 15, 5}, {'r', 15, 5}},
         Rect(0, 0, 2, 2),
         Rect(0, 0, 2, 2)},
        {"move without the button paints nothing",
         {{'p', 5, 5}, {'u', 85, 95}},
         {},
         {}},
        {"a move outside paints nothing, the release outside nothing either",
         {{'p', 5, 5}, {'m', kScheduleWidth + 3, 5}, {'r', kScheduleWidth + 3, 5}},
         {},
         {}},
        {"after a release a move with the button paints nothing (no anchor)",
         {{'p', 5, 5}, {'r', 5, 5}, {'m', 85, 95}},
         {{0, 0}},
         {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new grid for each case, so no anchor or paint carries over from the one before.
        WeekScheduleGrid g;
        g.SetPen(kRecordNormal);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // Compared before the final step runs, which tells cells painted by a move from cells
            // painted by the release. A case with one step is compared here while its grid is
            // still untouched.
            if (i + 1 == c.steps.size()) {
                EXPECT_EQ(Painted(g), c.after_last_move);
            }
            switch (s.kind) {
            // A press must also return an empty result, as must a move without the button below;
            // what Release and a move with the button return is not checked.
            case 'p': EXPECT_TRUE(g.Press(s.x, s.y).empty()); break;
            case 'm': g.Move(s.x, s.y, true); break;
            case 'u': EXPECT_TRUE(g.Move(s.x, s.y, false).empty()); break;
            case 'r': g.Release(s.x, s.y); break;
            }
        }
        EXPECT_EQ(Painted(g), c.painted);
        // A release drops the anchor even when it happens outside the grid. Cases that end in
        // another step are not held to this, since a press may rightly leave an anchor behind.
        EXPECT_FALSE(c.steps.back().kind == 'r' && g.HasAnchor());
    }
}

TEST(WeekScheduleMouse, PaintsWithTheCurrentPen)
{
    WeekScheduleGrid g;
    // Starts from a full week so that both pens leave a visible trace: the event pen replaces the
    // kind in hour 0, and kRecordNone works as an eraser in hour 1.
    g.Fill(kRecordNormal);
    g.SetPen(kRecordEvent);
    g.Press(5, 5);
    g.Release(5, 5);
    g.SetPen(kRecordNone);
    g.Press(25, 5);
    g.Release(25, 5);
    EXPECT_EQ(g.Cell(0, 0), kRecordEvent);
    EXPECT_EQ(g.Cell(0, 1), kRecordNone);
    // The neighbouring hour was never clicked and keeps what Fill gave it.
    EXPECT_EQ(g.Cell(0, 2), kRecordNormal);
}

}  // namespace
