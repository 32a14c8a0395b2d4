/*
 * Computes which cells of the grid are visible, where they go and which stream they should use,
 * with no widgets involved. SetLayout and ToggleMaximised change the state and then call Arrange,
 * which picks the page start, takes the rectangles from PageRects and settles the focus. The
 * stream functions are separate: they hold no state and answer only from the cell and layout
 * passed in.
 */
#include "grid_layout.h"

#include <algorithm>

#include "common_helpers.h"

namespace talvoro {

int LayoutCapacity(int code)
{
    if ((code >= 1 && code <= 6) || code == 8)
        return code * code;
    return 0;
}

int LayoutForOpenCount(int open_cells)
{
    // Side 7 is not offered, so 37 cells or more go straight to 8; 10 cells give 4, since 9 < 10
    // <= 16.
    for (int n = 1; n <= 6; ++n) {
        if (open_cells <= n * n)
            return n;
    }
    return 8;
}

int NextPageStart(int code, int start)
{
    if (code == 1)
        return (start + 1) % kGridCells;
    if (code < 2 || code > 6)
        return start;
    const int c = LayoutCapacity(code);
    // Page numbers past the last page go back to the first; the last page
    // is pulled back so that it ends with the last cell.
    const int last_page = (kGridCells + c - 1) / c - 1;
    int page = start / c + 1;
    if (page > last_page)
        page = 0;
    // With code 4 the starts are 0, 16 and then 20: the third page would begin at 32, but 32 + 16
    // passes 36.
    int next = page * c;
    if (next + c > kGridCells)
        next = kGridCells - c;
    return next;
}

Rect SingleCellRect(int width, int height) { return Rect{2, 2, 2 + width - 5, 2 + height - 5}; }

std::vector<Rect> PageRects(int n, int width, int height)
{
    std::vector<Rect> rects;
    if (n <= 0)
        return rects;
    // For n 3 and width 640, 632 / 3 rounds to 211, the last column gets 210, and the columns
    // start at 2, 215 and 428, ending at 638.
    const int cw = RoundHalfAway(static_cast<double>(width - 2 * n - 2) / n);
    const int ch = RoundHalfAway(static_cast<double>(height - 2 * n - 2) / n);
    const int last_w = width - (n - 1) * cw - 2 * n - 2;
    const int last_h = height - (n - 1) * ch - 2 * n - 2;
    rects.reserve(static_cast<size_t>(n) * n);
    for (int j = 0; j < n * n; ++j) {
        const int col = j % n, row = j / n;
        const int x = col * (cw + 2) + 2;
        const int y = row * (ch + 2) + 2;
        const int w = col == n - 1 ? last_w : cw;
        const int h = row == n - 1 ? last_h : ch;
        rects.push_back(Rect{x, y, x + w, y + h});
    }
    return rects;
}

namespace {

constexpr int kMainStream = 6;
constexpr int kSubStream = 3;

bool Switchable(const CellStream& cell)
{
    return cell.open && !cell.kxp2p;
}

// Small pages, a maximised cell or no layout at all: the grid picks the
// stream whatever the user chose.
bool GridPicksStream(bool maximised, int layout)
{
    // Layouts 1 and 2 hold 1 and 4 cells; code 7 has capacity 0 and so counts as small too.
    return maximised || layout < 1 || layout > 8 || LayoutCapacity(layout) <= 4;
}

}  // namespace

bool AutoStreamToggles(const CellStream& cell, bool big, bool maximised, int layout)
{
    if (!Switchable(cell))
        return false;
    if ((big && cell.stream_type == kMainStream) || (!big && cell.stream_type == kSubStream))
        return false;
    if (!cell.auto_quality && !maximised && LayoutCapacity(layout) > 4)
        return false;
    return true;
}

bool HiddenCellToSub(const CellStream& cell, bool maximised, int layout)
{
    if (!Switchable(cell) || cell.stream_type == kSubStream)
        return false;
    // A stream the grid chose drops to sub in every layout; one the user chose does so only where
    // the grid decides anyway.
    return cell.auto_quality || GridPicksStream(maximised, layout);
}

bool OpenedCellToMain(const CellStream& cell, bool maximised, int layout)
{
    return Switchable(cell) && cell.stream_type != kMainStream && GridPicksStream(maximised, layout);
}

bool GridLayout::SetFocused(int cell)
{
    if (cell < 0 || cell >= kGridCells)
        return false;
    focused_ = cell;
    return true;
}

bool GridLayout::SetLayout(int code, int width, int height, Arrangement* out)
{
    if (code == 0)
        return true;
    if (code < 1 || code > 8)
        return false;
    bool same = code == layout_;
    // The counter is the number of pages shown since the walk began. Code 4 shows starts 0, 16 and
    // 20; then 16 * 3 >= 36 and the walk begins again at 0. Clearing same makes Arrange use the
    // first page instead of the next.
    if (LayoutCapacity(code) * page_counter_ >= kGridCells || !same) {
        page_start_ = 0;
        page_counter_ = 0;
        same = false;
    }
    layout_ = code;
    maximised_ = false;
    Arrangement a = Arrange(same, false, width, height);
    ++page_counter_;
    if (out)
        *out = std::move(a);
    return false;
}

bool GridLayout::ToggleMaximised(int width, int height, Arrangement* out)
{
    if (layout_ == 1)
        return false;
    maximised_ = !maximised_;
    Arrangement a = Arrange(false, false, width, height);
    if (out)
        *out = std::move(a);
    return true;
}

bool GridLayout::FrameWanted() const
{
    return !maximised_ && layout_ != 1 && IsShown(focused_);
}

bool GridLayout::IsShown(int cell) const
{
    if (layout_ == 1 || maximised_)
        return cell == (layout_ == 1 ? page_start_ : focused_);
    const int c = LayoutCapacity(layout_);
    return cell >= page_start_ && cell < page_start_ + c && cell < kGridCells;
}

Arrangement GridLayout::Arrange(bool next_page, bool keep_page, int width, int height)
{
    Arrangement a;
    // All 36 cells fit in the 64 places of layout 8, so there is no next page, and the focus must
    // not jump to cell 0.
    if (next_page && layout_ == 8) {
        next_page = false;
        keep_page = true;
    }
    const Rect whole = SingleCellRect(width, height);
    if (layout_ == 1) {
        int index = 0;
        if (next_page)
            index = NextPageStart(1, page_start_);
        else if (keep_page)
            index = page_start_;
        a.shown.push_back({index, whole, true});
        focused_ = index;
        page_start_ = index;
        return a;
    }
    if (maximised_) {
        a.shown.push_back({focused_, whole, true});
        return a;
    }
    const int n = layout_;
    const int c = LayoutCapacity(n);
    int start = 0;
    if (next_page)
        start = NextPageStart(n, page_start_);
    else if (keep_page && kGridCells - page_start_ >= c)
        start = page_start_;
    if (layout_ == 8)
        start = 0;
    const std::vector<Rect> rects = PageRects(n, width, height);
    // The end is capped because layout 8 has more places than cells.
    for (int i = start; i < std::min(start + c, kGridCells); ++i) {
        const int j = i - start;
        a.shown.push_back({i, rects[static_cast<size_t>(j)], c < 9});
        if (j == 0 && next_page)
            focused_ = i;
    }
    page_start_ = start;
    // Cell 0 can itself be off a page that was kept; FrameWanted then gives no frame.
    if (!IsShown(focused_))
        focused_ = 0;
    a.draw_frame = FrameWanted();
    return a;
}

}  // namespace talvoro
