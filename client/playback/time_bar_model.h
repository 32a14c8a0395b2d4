// TimeBarModel: the record time bar's geometry and decisions, GUI-free.
// The widget (ui/) paints what this model computes: the ruler of the
// visible part of the day, one span per record, the hover line and time,
// and the play position; it forwards mouse moves, wheel turns and double
// clicks here. All times are seconds of the day (0..86400).
//
// Threads: the GUI thread only. The records it draws are a copy the cell
// hands over on that thread, never a list a worker fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_search.h"

namespace talvoro {

struct TimeBarZoomLevel {
    int64_t span;   // seconds shown across the axis
    int64_t major;  // labelled tick step
    int64_t minor;  // short tick step
};

constexpr int kTimeBarLevels = 6;
// Level 0 shows 45 minutes, level 5 the whole day.
const TimeBarZoomLevel& TimeBarZoom(int level);

struct TimeBarRgb {
    uint8_t r, g, b;
    bool operator==(const TimeBarRgb&) const = default;
};

// Record colours by record type: 2 green, 4 red, 8 yellow, others blue.
TimeBarRgb TimeBarRecordColour(int record_type);
inline constexpr TimeBarRgb kTimeBarStripBackground{192, 192, 192};
inline constexpr TimeBarRgb kTimeBarPositionColour{128, 64, 64};

// One record as the bar sees it: its type and its start and end as
// seconds of the day.
struct TimeBarRecord {
    int type = 0;
    int64_t start = 0;
    int64_t end = 0;
};

// The records of a cell's list as the bar draws them (times of day).
std::vector<TimeBarRecord> TimeBarRecords(const HistoryRecordList& records);

struct TimeBarTick {
    int x = 0;
    int height = 0;     // 12 for a labelled tick, 8 for the others
    std::string label;  // "%02d:%02d" on labelled ticks that keep their text, else empty
    int label_x = 0;    // left edge of the label, inside the axis
};

// A span to fill: width 0 is a 1-pixel line.
struct TimeBarSpan {
    int x = 0;
    int width = 0;
    TimeBarRgb colour{};
};

class TimeBarModel {
public:
    // Bar geometry, fixed by the 70-pixel-high bar: the axis at y 39,
    // ticks drawn upwards from it, the strip from y 40 to 70.
    static constexpr int kAxisY = 39;
    static constexpr int kStripTop = 40;
    static constexpr int kStripBottom = 70;
    static constexpr int kLabelY = 4;
    static constexpr int kMajorTick = 12;
    static constexpr int kMinorTick = 8;

    TimeBarModel();

    // The client area's width: axis and strip run from x 2 to width - 2.
    void Layout(int client_width);
    int axis_left() const { return axis_left_; }
    int axis_right() const { return axis_right_; }

    int level() const { return level_; }
    int64_t view_start() const { return view_start_; }
    int64_t view_span() const { return view_span_; }
    // For restoring a view and for tests; start is clamped into the day.
    void SetView(int level, int64_t start);

    // Before the view: strip left - 5; after it: strip right + 5.
    int TimeToX(int64_t t) const;
    int64_t XToTime(int x) const;

    // label_width is the pixel width of one "00:00" in the painter's font.
    // Labels are centred on their ticks and kept inside the axis (the first
    // starts at its left end, the last ends at its right end); where they
    // would come closer than kLabelGap, only every n-th keeps its text.
    std::vector<TimeBarTick> Ruler(int label_width) const;
    static constexpr int kLabelGap = 6;
    // Spans of the records in list order, clipped to the strip. A record
    // that ends before it starts (across midnight) draws nothing.
    std::vector<TimeBarSpan> Spans(const std::vector<TimeBarRecord>& records) const;

    // Keeps the time under x in place; the view stays inside the day.
    void SetZoom(int level, int x);
    // A turn towards the user (delta <= 0) zooms out, away zooms in, around
    // the pointer. Returns false at the end of the levels.
    bool Wheel(int delta, int x, int y);
    bool has_anchor() const { return has_anchor_; }
    int anchor_x() const { return anchor_x_; }
    // Whole day, level 5; the view start stays.
    void Reset();

    bool InStrip(int x, int y) const;
    // Remembers the pointer; returns the hover flag.
    bool MouseMove(int x, int y);
    void MouseLeave() { hover_ = false; }
    bool hover() const { return hover_; }
    int mouse_x() const { return mouse_x_; }
    // "%02d:%02d:%02d" of the time under the pointer, empty without hover.
    std::string HoverText() const;

    // A double click inside the strip chooses its time (and returns it for
    // the page to seek or play at); outside it does nothing.
    std::optional<int64_t> DoubleClick(int x, int y);

    // The play position to draw. With an open cell the stream time wins
    // when it is non-zero or nothing was chosen; without one the last
    // position stays. Returns the line's x when the time is in view.
    std::optional<int> PositionX(bool cell_open, int64_t stream_time);
    int64_t position() const { return position_; }
    int64_t chosen() const { return chosen_; }

private:
    int axis_left_ = 2;
    int axis_right_ = 2;
    int64_t view_start_ = 0;
    int64_t view_span_ = 86400;
    int level_ = 5;
    int mouse_x_ = 0;
    int mouse_y_ = 0;
    bool has_anchor_ = false;
    int anchor_x_ = 0;
    int anchor_y_ = 0;
    bool hover_ = false;
    int64_t position_ = -1;
    int64_t chosen_ = -1;
};

}  // namespace talvoro
