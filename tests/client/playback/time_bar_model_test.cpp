// The record time bar's maths without a display: time to x and back, the
// zoom around the pointer and the wheel, the ruler's ticks and labels, the
// record spans and their colours, hover, double click and the position.
#include "time_bar_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace talvoro;

namespace {

// 804 pixels wide: the axis runs from 2 to 802, 800 pixels.
constexpr int kWidth = 804;
// The axis left at 2 plus half of its 800 pixels.
constexpr int kMid = 402;
// One "00:00" in a 12-pixel font.
constexpr int kLabelWidth = 34;

// Level 5 shows the whole day and level 0 shows 45 minutes; start is in seconds since midnight.
// The layout comes first, so the axis has its width before a view is set.
TimeBarModel MakeBar(int level = 5, int64_t start = 0) {
    TimeBarModel bar;
    bar.Layout(kWidth);
    bar.SetView(level, start);
    return bar;
}

}  // namespace

TEST(TimeBarModel, TimeToXAndBack) {
    struct Case {
        const char* name;
        int level;
        int64_t start;
        int64_t t;
        int x;
    };
    // Inside the view, x is 2 + (t - start) * 800 / span, truncated: 107 s of a whole day is 0.99
    // pixels, so x stays 2. Outside it, even by one second, the result is pinned 5 pixels beyond
    // the axis: 2 - 5 = -3 on the left and 802 + 5 = 807 on the right.
    const Case cases[] = {
        {"whole day, start of the day at the axis left", 5, 0, 0, 2},
        {"whole day, noon mid-axis", 5, 0, 43200, kMid},
        {"whole day, end of the day at the axis right", 5, 0, 86400, 802},
        {"whole day, one pixel is 108 s, truncated", 5, 0, 107, 2},
        {"45 minutes from 23:15, before the view", 0, 83700, 83699, -3},
        {"45 minutes from 23:15, its end", 0, 83700, 86400, 802},
        {"45 minutes from 10:00, after the view", 0, 36000, 38701, 807},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeBarModel bar = MakeBar(c.level, c.start);
        EXPECT_EQ(bar.TimeToX(c.t), c.x);
        // The way back is exact only where a pixel starts: 86400 / 800 = 108 seconds each. The row
        // with 107 s lands on x 2, which reads back as 0, so it is left out.
        if (c.x >= 2 && c.x <= 802 && c.t % 108 == 0 && c.level == 5) {
            EXPECT_EQ(bar.XToTime(c.x), c.t);
        }
    }
    TimeBarModel bar = MakeBar(0, 83700);
    // Mid-axis is half of the 2700 seconds shown: 83700 + 1350 = 85050.
    EXPECT_EQ(bar.XToTime(kMid), 85050);
    EXPECT_EQ(bar.XToTime(3), 83703);  // 3.375 s per pixel, truncated
}

TEST(TimeBarModel, ZoomKeepsTheTimeUnderThePointerInsideTheDay) {
    struct Case {
        const char* name;
        int level;
        int64_t start;
        int delta;
        int x;
        bool changed;
        int new_level;
        int64_t new_start;
    };
    // The time under the pointer is kept first, then the view is pushed back inside the day. Row
    // one: mid-axis is 85050, and a 5400-second view around it would start at 82350 and end at
    // 87750, past midnight, so it starts at 86400 - 5400 = 81000. Only the sign of delta counts:
    // -1 is a full step, and zero goes the same way as a negative one.
    const Case cases[] = {
        {"out from 23:15-24:00 mid-axis shows 22:30-24:00", 0, 83700, -120, kMid, true, 1, 81000},
        {"in at noon mid-axis from the whole day", 5, 0, 120, kMid, true, 4, 21600},
        {"in at the left end keeps 00:00 there", 5, 0, 120, 2, true, 4, 0},
        {"in at the right end keeps 24:00 there", 5, 0, 120, 802, true, 4, 43200},
        {"out from 00:00-00:45 stays at 00:00", 0, 0, -1, 700, true, 1, 0},
        {"a zero delta zooms out", 3, 21600, 0, kMid, true, 4, 10800},
        {"out at the whole day does nothing", 5, 0, -120, kMid, false, 5, 0},
        {"in at 45 minutes does nothing", 0, 3600, 120, kMid, false, 0, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeBarModel bar = MakeBar(c.level, c.start);
        EXPECT_EQ(bar.Wheel(c.delta, c.x, 50), c.changed);
        // The anchor appears only with a zoom that took effect; a wheel turn at either end of the
        // levels leaves none.
        EXPECT_EQ(bar.has_anchor(), c.changed);
        EXPECT_EQ(bar.level(), c.new_level);
        EXPECT_EQ(bar.view_span(), TimeBarZoom(c.new_level).span);
        EXPECT_EQ(bar.view_start(), c.new_start);
    }
}

TEST(TimeBarModel, ResetShowsTheWholeDay) {
    TimeBarModel bar = MakeBar(2, 30000);
    bar.Reset();
    EXPECT_EQ(bar.level(), 5);
    EXPECT_EQ(bar.view_span(), 86400);
    // The earlier start of 30000 cannot survive, since a view of 86400 seconds from there would
    // run past midnight.
    EXPECT_EQ(bar.view_start(), 0);  // the whole day fits only from 00:00
}

TEST(TimeBarModel, RulerTicksAndLabels) {
    {
        SCOPED_TRACE("whole day: 00:00 ... 22:00, 00:00 at the right end");
        TimeBarModel bar = MakeBar(5, 0);
        std::vector<std::string> labels;
        std::vector<int> label_x;
        int minor = 0;
        for (const TimeBarTick& tick : bar.Ruler(kLabelWidth)) {
            if (tick.height == TimeBarModel::kMajorTick) {
                labels.push_back(tick.label);
                // Kept relative to the tick, so that the three placements are easy to tell apart:
                // 0 is flush left, -34 flush right and -17 centred.
                label_x.push_back(tick.label_x - tick.x);
            } else {
                ++minor;
                EXPECT_TRUE(tick.label.empty());
                EXPECT_EQ(tick.height, TimeBarModel::kMinorTick);
            }
        }
        const std::vector<std::string> want = {"00:00", "02:00", "04:00", "06:00", "08:00", "10:00", "12:00",
                                               "14:00", "16:00", "18:00", "20:00", "22:00", "00:00"};
        EXPECT_EQ(labels, want);
        ASSERT_EQ(label_x.size(), 13u);
        // The ends inside the axis, the others centred on their ticks.
        EXPECT_EQ(label_x.front(), 0);
        EXPECT_EQ(label_x.back(), -kLabelWidth);
        // The loop skips the first and last labels, which are shifted to stay on the axis.
        for (size_t i = 1; i + 1 < label_x.size(); ++i) EXPECT_EQ(label_x[i], -kLabelWidth / 2);
        // Half-hour ticks cut the day into 48 parts, which makes 49 ticks with both ends; 13 of
        // them carry labels, so 36 remain.
        EXPECT_EQ(minor, 48 - 12);  // every half hour, less the labelled ones
    }
    {
        SCOPED_TRACE("45 minutes from 23:15: a label every 3 minutes, the ends' neighbours giving way");
        TimeBarModel bar = MakeBar(0, 83700);
        std::vector<std::string> labels;
        for (const TimeBarTick& tick : bar.Ruler(kLabelWidth))
            if (!tick.label.empty()) labels.push_back(tick.label);
        // Every 3 minutes would make 16 labels. 23:18 has its tick at x 55 and would start at 38,
        // just 2 pixels after 23:15 ends at 36; 23:57 would end at 765, 3 pixels before 00:00
        // starts at 768. Both are dropped in favour of the end labels, which leaves 14.
        ASSERT_EQ(labels.size(), 14u);
        EXPECT_EQ(labels.front(), "23:15");
        EXPECT_EQ(labels[1], "23:21");
        EXPECT_EQ(labels[labels.size() - 2], "23:54");
        EXPECT_EQ(labels.back(), "00:00");
    }
    {
        SCOPED_TRACE("a view starting between ticks draws none before it");
        TimeBarModel bar = MakeBar(1, 1000);
        for (const TimeBarTick& tick : bar.Ruler(kLabelWidth)) {
            EXPECT_GE(tick.x, bar.axis_left());
            EXPECT_LE(tick.x, bar.axis_right());
        }
        // The view starts at 00:16:40. Ticks fall on round times of the day rather than at steps
        // from the view's start, so the first is 00:18.
        EXPECT_EQ(bar.Ruler(kLabelWidth).front().label, "00:18");
    }
}

// Narrow bars and wide fonts: labels never overlap nor leave the axis, the
// day's first label stays, and as many stay as the room allows.
TEST(TimeBarModel, RulerLabelsThinOutWhereTheyWouldOverlap) {
    struct Case {
        const char* name;
        int width;
        int level;
        int label_width;
        size_t labels;
    };
    // The axis is the width less 4. At 404 wide, two hours are 33 pixels, less than a 34-pixel
    // label, so the step grows to four hours, 66 pixels. At 204 wide, six hours are 50 pixels:
    // 06:00 would start at 35 while 00:00 ends at 36, so it gives way, as does 18:00 at the other
    // end. At 40 wide the axis has 36 pixels, room for one label; at 30 it has 26, room for none.
    const Case cases[] = {
        {"whole day, 804 wide: every two hours", 804, 5, 34, 13},
        {"whole day, 404 wide: every four hours", 404, 5, 34, 7},
        {"whole day, 204 wide: every six hours, 06:00 and 18:00 giving way to the ends", 204, 5, 34, 3},
        {"whole day, 804 wide, a wide font: every four hours", 804, 5, 70, 7},
        {"45 minutes, 304 wide: every six minutes, the second giving way to the first", 304, 0, 34, 7},
        {"whole day, 40 wide: one label", 40, 5, 34, 1},
        {"narrower than a label: none", 30, 5, 34, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeBarModel bar;
        bar.Layout(c.width);
        bar.SetView(c.level, 0);
        std::vector<const TimeBarTick*> shown;
        // Held in a variable because shown keeps pointers into it; the ticks must outlive the
        // checks below.
        const std::vector<TimeBarTick> ticks = bar.Ruler(c.label_width);
        for (const TimeBarTick& tick : ticks)
            if (!tick.label.empty()) shown.push_back(&tick);
        EXPECT_EQ(shown.size(), c.labels);
        if (!shown.empty()) {
            EXPECT_EQ(shown.front()->label, "00:00");
        }
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_GE(shown[i]->label_x, bar.axis_left()) << shown[i]->label;
            EXPECT_LE(shown[i]->label_x + c.label_width, bar.axis_right()) << shown[i]->label;
            if (i > 0) {
                // Touching is not enough: neighbours must keep kLabelGap pixels between them.
                EXPECT_GE(shown[i]->label_x, shown[i - 1]->label_x + c.label_width + TimeBarModel::kLabelGap)
                    << shown[i]->label;
            }
        }
    }
}

TEST(TimeBarModel, RecordSpans) {
    struct Case {
        const char* name;
        int level;
        int64_t start;
        TimeBarRecord record;
        bool drawn;
        int x;
        int width;
    };
    // Both ends are mapped to x and the width is their difference: 3600 gives 35, 7200 gives 68,
    // so 33. Ends outside the view are clipped to the axis first: 36270 is 80 pixels into a view
    // from 36000, and the part before it is cut. 43200 and 43250 share one pixel, and the span of
    // width 0 is still returned, so a short record does not vanish.
    const Case cases[] = {
        {"a normal record of the day, type 1 blue", 5, 0, {1, 3600, 7200}, true, 35, 33},
        {"a record across midnight draws nothing", 5, 0, {2, 82800, 3600}, false, 0, 0},
        {"a record before the view draws nothing", 0, 36000, {2, 3600, 7200}, false, 0, 0},
        {"a record after the view draws nothing", 0, 0, {2, 3600, 7200}, false, 0, 0},
        {"a record over the whole view fills the strip", 0, 36000, {4, 0, 86399}, true, 2, 800},
        {"a record clipped at the left", 0, 36000, {8, 35000, 36270}, true, 2, 80},
        {"a record shorter than a pixel is a line", 5, 0, {2, 43200, 43250}, true, kMid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeBarModel bar = MakeBar(c.level, c.start);
        const auto spans = bar.Spans({c.record});
        ASSERT_EQ(spans.size(), c.drawn ? 1u : 0u);
        // Nothing was returned for this row, so spans[0] must not be touched.
        if (!c.drawn) continue;
        EXPECT_EQ(spans[0].x, c.x);
        EXPECT_EQ(spans[0].width, c.width);
        EXPECT_EQ(spans[0].colour, TimeBarRecordColour(c.record.type));
    }
    EXPECT_EQ(TimeBarRecordColour(2), (TimeBarRgb{0, 255, 0}));
    EXPECT_EQ(TimeBarRecordColour(4), (TimeBarRgb{255, 0, 0}));
    EXPECT_EQ(TimeBarRecordColour(8), (TimeBarRgb{255, 255, 0}));
    EXPECT_EQ(TimeBarRecordColour(1), (TimeBarRgb{0, 0, 255}));
    // A type without a colour of its own falls back to the blue of type 1.
    EXPECT_EQ(TimeBarRecordColour(16), (TimeBarRgb{0, 0, 255}));
}

TEST(TimeBarModel, HoverDoubleClickAndPosition) {
    TimeBarModel bar = MakeBar(5, 0);
    EXPECT_FALSE(bar.MouseMove(kMid, 30));  // above the strip
    EXPECT_EQ(bar.HoverText(), "");
    EXPECT_TRUE(bar.MouseMove(kMid, 40));
    EXPECT_EQ(bar.HoverText(), "12:00:00");
    // The right end is 86400 seconds, which the text wraps to 00:00:00 instead of showing hour 24.
    // Row 70 still belongs to the strip; the double click at 71 further down does not.
    EXPECT_TRUE(bar.MouseMove(802, 70));
    EXPECT_EQ(bar.HoverText(), "00:00:00");
    EXPECT_FALSE(bar.MouseMove(803, 50));
    // Hovering inside the strip first, so that the leave has something to clear.
    bar.MouseMove(3, 50);
    bar.MouseLeave();
    EXPECT_FALSE(bar.hover());

    // Before any choice: no position line, even with an open cell.
    EXPECT_EQ(bar.PositionX(false, 0), std::nullopt);
    EXPECT_EQ(bar.PositionX(true, 0), std::nullopt);
    EXPECT_EQ(bar.position(), -1);

    // A double click outside the strip returns nothing and must not alter the choice either.
    EXPECT_EQ(bar.DoubleClick(kMid, 71), std::nullopt);
    EXPECT_EQ(bar.chosen(), -1);
    // A hit returns the time and stores it both as the chosen time and as the position, so the
    // line can be drawn before the stream reports a time.
    EXPECT_EQ(bar.DoubleClick(kMid, 55), 43200);
    EXPECT_EQ(bar.position(), 43200);
    EXPECT_EQ(bar.chosen(), 43200);
    // Open, no stream time yet: the chosen position.
    EXPECT_EQ(bar.PositionX(true, 0), kMid);
    // The stream plays: its time wins and becomes the position.
    EXPECT_EQ(bar.PositionX(true, 43200 + 108), kMid + 1);
    EXPECT_EQ(bar.position(), 43308);
    // Closed: the last position stays.
    EXPECT_EQ(bar.PositionX(false, 0), kMid + 1);
    // Out of view: no line.
    bar.SetView(0, 0);
    // The position is 43308, but the view now ends at 2700. PositionX gives no value here, unlike
    // TimeToX, which would pin it beyond the axis.
    EXPECT_EQ(bar.PositionX(false, 0), std::nullopt);
}

TEST(TimeBarModel, NarrowBarMapsEveryXToTheViewStart) {
    TimeBarModel bar;
    // The axis needs 4 pixels for its margins, so a width of 3 leaves nothing to divide by.
    // Mapping x must fall back to the view's start, and a zoom must still change the level and
    // keep a start of 0.
    bar.Layout(3);
    EXPECT_EQ(bar.XToTime(100), 0);
    bar.SetZoom(0, 1);
    EXPECT_EQ(bar.level(), 0);
    EXPECT_EQ(bar.view_start(), 0);
}

TEST(TimeBarModel, RecordsOfACellListDrawInListOrder) {
    HistoryRecordList list(2);
    list[0].head.value2 = 8;
    list[0].head.start = {2024, 2, 12, 1, 0, 0};
    list[0].head.end = {2024, 2, 12, 2, 0, 0};
    list[1].head.value2 = 4;
    list[1].head.start = {2024, 2, 12, 23, 0, 0};
    list[1].head.end = {2024, 2, 13, 0, 30, 0};  // across midnight
    // The conversion keeps the time of day and drops the date: the second record becomes 82800 to
    // 1800. It is still in the list, with its type taken from value2; only Spans leaves it out,
    // because it ends before it starts.
    const auto records = TimeBarRecords(list);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].start, 3600);
    EXPECT_EQ(records[0].end, 7200);
    EXPECT_EQ(records[1].type, 4);
    const auto spans = MakeBar().Spans(records);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].colour, (TimeBarRgb{255, 255, 0}));
}
