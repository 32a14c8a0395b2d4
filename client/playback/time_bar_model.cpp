/*
 * Maps seconds of the day to pixels and back for a zoomable window, and derives everything drawn
 * on the bar from that mapping. Layout sets the axis and SetView, SetZoom, Wheel and Reset set the
 * window; TimeToX and XToTime combine the two for ticks, spans, hover text and play position. The
 * constructor lays out a width of 0, so Layout has to be given the real width before the results
 * are useful. MouseMove and DoubleClick store what HoverText and PositionX read later.
 */
#include "time_bar_model.h"

#include <algorithm>
#include <cstdio>

namespace talvoro {

namespace {

constexpr int64_t kDay = 86400;

// Each row is span, major step and minor step in seconds: the first shows 45 minutes, labelled
// every 3 minutes with short ticks every 30 seconds. Rows must run from narrowest to widest,
// because Wheel zooms by stepping the index.
constexpr TimeBarZoomLevel kLevels[kTimeBarLevels] = {
    {2700, 180, 30},    {5400, 360, 60},     {10800, 900, 180},
    {21600, 1800, 300}, {43200, 3600, 900},  {86400, 7200, 1800},
};

std::string HoursMinutes(int64_t t) {
    t %= kDay;  // the right end of the day reads 00:00
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(t / 3600),
                  static_cast<int>(t / 60 % 60));
    return text;
}

}  // namespace

const TimeBarZoomLevel& TimeBarZoom(int level) {
    return kLevels[std::clamp(level, 0, kTimeBarLevels - 1)];
}

TimeBarRgb TimeBarRecordColour(int record_type) {
    switch (record_type) {
    case 2: return {0, 255, 0};
    case 4: return {255, 0, 0};
    case 8: return {255, 255, 0};
    default: return {0, 0, 255};
    }
}

std::vector<TimeBarRecord> TimeBarRecords(const HistoryRecordList& records) {
    std::vector<TimeBarRecord> out;
    out.reserve(records.size());
    // Only the time of day is kept, so a record from 23:50 to 00:10 gets start 85800 and end 600.
    for (const HistoryRecord& r : records) out.push_back({r.type(), SecondsOfDay(r.head.start), SecondsOfDay(r.head.end)});
    return out;
}

TimeBarModel::TimeBarModel() { Layout(0); }

void TimeBarModel::Layout(int client_width) {
    axis_left_ = 2;
    // At a width of 4 or less the right end is not beyond the left one; XToTime and SetZoom test
    // for this before dividing.
    axis_right_ = client_width - 2;
}

void TimeBarModel::SetView(int level, int64_t start) {
    level_ = std::clamp(level, 0, kTimeBarLevels - 1);
    // The span is set first because the clamp below depends on it; at the widest level the only
    // start left is 0.
    view_span_ = TimeBarZoom(level_).span;
    view_start_ = std::clamp<int64_t>(start, 0, kDay - view_span_);
}

int TimeBarModel::TimeToX(int64_t t) const {
    if (t < view_start_) return axis_left_ - 5;
    if (t > view_start_ + view_span_) return axis_right_ + 5;
    // Multiplied in 64 bits before dividing, to keep precision. On an axis from 2 to 722 showing
    // the whole day, 43200 lands at x 362.
    return axis_left_ + static_cast<int>(int64_t{axis_right_ - axis_left_} * (t - view_start_) / view_span_);
}

int64_t TimeBarModel::XToTime(int x) const {
    const int64_t width = axis_right_ - axis_left_;
    // A bar narrower than its margins has no axis to map.
    if (width <= 0) return view_start_;
    // x is not clamped, so a point off the axis gives a time outside the view. Whole-number
    // division also limits the precision: 720 pixels for a day make 120 seconds per pixel.
    return view_start_ + int64_t{x - axis_left_} * view_span_ / width;
}

std::vector<TimeBarTick> TimeBarModel::Ruler(int label_width) const {
    const TimeBarZoomLevel& zoom = TimeBarZoom(level_);
    const int64_t end = view_start_ + view_span_;
    label_width = std::max(label_width, 0);
    // Labels on every n-th major tick, n the smallest that leaves the gap
    // between neighbours (the major step in pixels shrinks with the bar).
    const int64_t axis = std::max(axis_right_ - axis_left_, 1);
    const int64_t pitch = axis * zoom.major / view_span_;
    // With 720 pixels for a day the major ticks are 60 apart, enough for a 40-pixel label plus its
    // gap; with 360 pixels they are 30 apart and every second one is labelled. The span limit ends
    // the loop even when the pitch rounds down to 0.
    int64_t every = 1;
    while (every * pitch < label_width + kLabelGap && every * zoom.major < view_span_) ++every;
    std::vector<TimeBarTick> ticks;
    TimeBarTick* previous = nullptr;  // the last tick that kept its label
    TimeBarTick* first = nullptr;
    auto pass = [&](int64_t step, bool labelled_pass) {
        // Rounding down may start on a tick before the view; TimeToX puts that one left of the
        // axis and the range test below drops it.
        int64_t k = view_start_ / step;
        if (view_start_ != 0 && k < 1) k = 1;
        for (; k <= end / step; ++k) {
            const int64_t t = k * step;
            const bool major = t % zoom.major == 0;
            // The minor pass reaches every labelled tick again.
            if (major != labelled_pass) continue;
            const int x = TimeToX(t);
            if (x < axis_left_ || x > axis_right_) continue;
            TimeBarTick tick;
            tick.x = x;
            tick.height = major ? kMajorTick : kMinorTick;
            // Counted from midnight, not from the view's start, so labels stay on the same times
            // as the view moves.
            if (major && (t / zoom.major) % every == 0) {
                tick.label_x = std::clamp(x - label_width / 2, axis_left_, std::max(axis_left_, axis_right_ - label_width));
                // An axis narrower than one label gets ticks without text.
                if (tick.label_x + label_width <= axis_right_) tick.label = HoursMinutes(t);
            }
            ticks.push_back(std::move(tick));
        }
    };
    pass(zoom.major, true);
    // The labels pushed inside at the ends may meet their neighbours: the
    // ends keep theirs, the neighbours give way.
    for (TimeBarTick& tick : ticks) {
        if (tick.label.empty()) continue;
        if (previous && tick.label_x < previous->label_x + label_width + kLabelGap) {
            const bool last = &tick == &ticks.back();
            // On a collision the later label goes, except that the last tick displaces its
            // neighbour instead, unless that neighbour is the first label.
            if (!last || previous == first) {
                tick.label.clear();
                continue;
            }
            previous->label.clear();
        }
        if (!first) first = &tick;
        previous = &tick;
    }
    // Has to follow the thinning, which expects only major ticks in rising order and keeps
    // pointers into the vector that further push_back calls could invalidate.
    pass(zoom.minor, false);
    return ticks;
}

std::vector<TimeBarSpan> TimeBarModel::Spans(const std::vector<TimeBarRecord>& records) const {
    std::vector<TimeBarSpan> spans;
    for (const TimeBarRecord& record : records) {
        const int x1 = std::max(TimeToX(record.start), axis_left_);
        const int x2 = std::min(TimeToX(record.end), axis_right_);
        // A record wholly outside the view ends up here as well: its off-axis x, clipped on one
        // side only, leaves x2 below x1.
        if (x2 < x1) continue;
        spans.push_back({x1, x2 - x1, TimeBarRecordColour(record.type)});
    }
    return spans;
}

void TimeBarModel::SetZoom(int level, int x) {
    // Read with the old span, before the level changes; afterwards the same x would mean another
    // time.
    const int64_t t = XToTime(x);
    level_ = std::clamp(level, 0, kTimeBarLevels - 1);
    view_span_ = TimeBarZoom(level_).span;
    const int64_t width = axis_right_ - axis_left_;
    // Places the view so that t falls under x again. Zooming from level 5 to 4 at the middle of
    // the axis, t is 43200 and the start 21600, which shows 06:00 to 18:00.
    int64_t start = width > 0 ? t - int64_t{x - axis_left_} * view_span_ / width : t;
    // Staying inside the day takes precedence over keeping t under the pointer.
    if (start < 0) start = 0;
    if (start + view_span_ > kDay) start = kDay - view_span_;
    view_start_ = start;
}

bool TimeBarModel::Wheel(int delta, int x, int y) {
    const int level = delta <= 0 ? level_ + 1 : level_ - 1;
    // Returns before the anchor is stored, so a refused turn leaves the old anchor in place.
    if (level < 0 || level >= kTimeBarLevels) return false;
    has_anchor_ = true;
    anchor_x_ = x;
    anchor_y_ = y;
    SetZoom(level, x);
    return true;
}

void TimeBarModel::Reset() {
    level_ = kTimeBarLevels - 1;
    view_span_ = TimeBarZoom(level_).span;
    // The last level spans the whole day, so any start above 0 is pulled back to 0 here.
    if (view_start_ + view_span_ > kDay) view_start_ = kDay - view_span_;
}

bool TimeBarModel::InStrip(int x, int y) const {
    return x >= axis_left_ && x <= axis_right_ && y >= kStripTop && y <= kStripBottom;
}

bool TimeBarModel::MouseMove(int x, int y) {
    mouse_x_ = x;
    mouse_y_ = y;
    hover_ = InStrip(x, y);
    return hover_;
}

std::string TimeBarModel::HoverText() const {
    if (!hover_) return {};
    // The modulo makes the right end of the day read 00:00:00 instead of 24:00:00.
    const int64_t t = XToTime(mouse_x_) % kDay;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(t / 3600),
                  static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
    return text;
}

std::optional<int64_t> TimeBarModel::DoubleClick(int x, int y) {
    if (!InStrip(x, y)) return std::nullopt;
    const int64_t t = XToTime(x);
    // Setting position_ too moves the line to the clicked time even when no cell is open.
    position_ = t;
    chosen_ = t;
    return t;
}

std::optional<int> TimeBarModel::PositionX(bool cell_open, int64_t stream_time) {
    int64_t drawn = position_;
    if (cell_open) {
        if (chosen_ == 0 || stream_time != 0) {
            position_ = stream_time;
            drawn = stream_time;
        } else {
            // While an open stream still reports 0, the chosen time is drawn, so the line waits at
            // the clicked spot until a real stream time arrives.
            drawn = chosen_;
        }
    }
    // Without this test TimeToX would return a point 5 pixels off the axis; the initial -1 is also
    // caught here.
    if (drawn < view_start_ || drawn > view_start_ + view_span_) return std::nullopt;
    return TimeToX(drawn);
}

}  // namespace talvoro
