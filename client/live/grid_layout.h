// GridLayout: the live grid's page arithmetic, GUI-free. A layout code is
// the side length n of the n x n page; the grid owns kGridCells cells and
// shows a page of them starting at the page start. Choosing the current
// layout again walks the pages and wraps; one cell can be maximised. The
// grid widget asks Arrange for the cells to place and whether to draw the
// focus frame, and places its widgets accordingly.
#pragma once

#include <vector>

#include "live_cell.h"

namespace talvoro {

constexpr int kGridCells = 36;

// Cells per page of a layout code: n * n for 1..6 and 8, 0 for 7 and any
// other code.
int LayoutCapacity(int code);

// The layout auto-grow picks for this many open cells (1 -> 1, up to 4 ->
// 2, up to 9 -> 3, ... up to 36 -> 6, more -> 8).
int LayoutForOpenCount(int open_cells);

// The start of the page after the one starting at start (codes 1..6; other
// codes give start unchanged). Single-cell paging wraps at kGridCells.
int NextPageStart(int code, int start);

// Where the n * n cells of a page go in a grid of width x height: 2-pixel
// gaps and margins, sizes rounded halves away from zero; the last column
// takes the width remainder and the last row the height remainder.
std::vector<Rect> PageRects(int n, int width, int height);

// The one cell of layout 1, or the maximised cell: (2, 2) sized
// width - 5 x height - 5.
Rect SingleCellRect(int width, int height);

// One cell on the shown page: its index, where it goes, and whether the
// automatic stream rule wants the main stream for it (big).
struct CellPlacement {
    int cell = 0;
    Rect rect;
    bool big = false;
    bool operator==(const CellPlacement&) const = default;
};

// The grid runs the automatic stream rule on what Arrange gives: in layout
// 1 every cell with big = (it is the shown cell); maximised, the shown
// cell towards main; otherwise AutoStreamToggles for the shown cells and
// HiddenCellToSub for the others.
struct Arrangement {
    std::vector<CellPlacement> shown;  // every other cell is hidden
    bool draw_frame = false;           // the focus frame around the focused cell
};

// What the automatic main/sub stream rule looks at in a cell (stream type
// 6 main, 3 sub; auto_quality: the grid, not the user, chose the stream).
struct CellStream {
    bool open = false;
    bool kxp2p = false;
    int stream_type = 0;
    bool auto_quality = false;
};

// The rule's decisions, when the auto_stream setting is on; true means
// ToggleMainSub(automatic). A shown cell wants main when big, sub otherwise,
// but a stream the user chose is kept in pages of more than 4 cells.
bool AutoStreamToggles(const CellStream& cell, bool big, bool maximised, int layout);
// A cell leaving the page goes to sub.
bool HiddenCellToSub(const CellStream& cell, bool maximised, int layout);
// A cell that has just opened goes to main in small pages and maximised.
bool OpenedCellToMain(const CellStream& cell, bool maximised, int layout);

class GridLayout {
public:
    int layout() const { return layout_; }
    int page_start() const { return page_start_; }
    bool maximised() const { return maximised_; }
    int focused() const { return focused_; }

    // The focused cell (0..kGridCells-1); false (and no change) otherwise.
    bool SetFocused(int cell);

    // Code 1..8: chooses a layout, or the next page when code is the
    // current one, and arranges. Code 0 only asks the caller to toggle full
    // screen (true); other codes do nothing.
    bool SetLayout(int code, int width, int height, Arrangement* out);

    // Flips the maximised view (not in layout 1: false) and arranges;
    // leaving it shows the first page.
    bool ToggleMaximised(int width, int height, Arrangement* out);

    // Places the page (or the maximised cell) in a grid of width x height;
    // next_page moves to the following page, keep_page keeps the current
    // page where it still fits.
    Arrangement Arrange(bool next_page, bool keep_page, int width, int height);

    // Whether the grid currently wants the focus frame drawn.
    bool FrameWanted() const;

    // Whether cell lies on the shown page (or is the maximised cell).
    bool IsShown(int cell) const;

private:
    int layout_ = 8;
    int page_start_ = 0;
    int page_counter_ = 1;
    bool maximised_ = false;
    int focused_ = 0;
};

}  // namespace talvoro
