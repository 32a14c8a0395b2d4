// The live grid's page arithmetic: capacities, the pages walked by choosing
// the same layout again, single-cell paging wrapping at the last cell, the
// cell rectangles with their remainders, maximise, focus and auto-grow.
#include "grid_layout.h"

#include <gtest/gtest.h>

#include <vector>

using namespace talvoro;

namespace {

// Neither side divides evenly in most layouts, so the remainders come into play.
constexpr int kW = 803, kH = 611;

// Collects the page start after each press of the same layout button. The first press arrives from
// from_layout, which must differ from code for it to open page 0 instead of turning a page.
std::vector<int> Starts(int from_layout, int code, int presses)
{
    GridLayout g;
    g.SetLayout(from_layout, kW, kH, nullptr);
    std::vector<int> starts;
    for (int i = 0; i < presses; ++i) {
        g.SetLayout(code, kW, kH, nullptr);
        starts.push_back(g.page_start());
    }
    return starts;
}

TEST(GridLayout, Capacities)
{
    // The index is the layout code and the capacity its square. Codes 0, 7 and 9 have no page and
    // hold 0 cells, as does a code below the range.
    const int want[] = {0, 1, 4, 9, 16, 25, 36, 0, 64, 0};
    for (int code = 0; code <= 9; ++code)
        EXPECT_EQ(LayoutCapacity(code), want[code]) << code;
    EXPECT_EQ(LayoutCapacity(-1), 0);
}

TEST(GridLayout, ChoosingTheSameLayoutWalksThePages)
{
    struct Case {
        int code, presses;
        std::vector<int> starts;
    };
    // Pages advance by the capacity, but a last page that would run past the 36 cells is pulled
    // back to stay full: layout 4 goes from 16 to 36 - 16 = 20, not 32, and layout 5 from 0 to 36
    // - 25 = 11. The press after the last page returns to 0, and layout 6 has just the one page.
    const Case cases[] = {
        {2, 10, {0, 4, 8, 12, 16, 20, 24, 28, 32, 0}},
        {3, 5, {0, 9, 18, 27, 0}},
        {4, 4, {0, 16, 20, 0}},
        {5, 3, {0, 11, 0}},
        {6, 2, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Starts(1, c.code, c.presses), c.starts) << c.code;
}

TEST(GridLayout, SingleCellPagingWalksEveryCellAndWraps)
{
    std::vector<int> want;
    for (int i = 0; i < kGridCells; ++i)
        want.push_back(i);
    want.push_back(0);
    want.push_back(1);
    // Two presses more than there are cells show the wrap: 0 to 35, then 0 and 1.
    EXPECT_EQ(Starts(3, 1, kGridCells + 2), want);
    // The next page of the last cell is the first, never a cell past the end.
    EXPECT_EQ(NextPageStart(1, kGridCells - 1), 0);
}

TEST(GridLayout, KeepPageKeepsOnlyAPageThatFits)
{
    GridLayout g;
    g.SetLayout(2, kW, kH, nullptr);
    // The layout was already chosen once, so these eight presses turn eight pages of 4 and end at
    // 32, the last page.
    for (int i = 0; i < 8; ++i)
        g.SetLayout(2, kW, kH, nullptr);
    ASSERT_EQ(g.page_start(), 32);
    g.Arrange(false, true, kW, kH);  // a resize keeps the page
    EXPECT_EQ(g.page_start(), 32);
    // The first of four presses changes the layout and starts at 0; the other three walk 9, 18 and
    // 27. Page 27 ends exactly at cell 35, so it still fits and must be kept.
    g.SetLayout(3, kW, kH, nullptr);
    g.SetLayout(3, kW, kH, nullptr);
    g.SetLayout(3, kW, kH, nullptr);
    g.SetLayout(3, kW, kH, nullptr);
    ASSERT_EQ(g.page_start(), 27);
    g.Arrange(false, true, kW, kH);
    EXPECT_EQ(g.page_start(), 27);
    // Single-cell mode keeps its cell, the last one included.
    GridLayout s;
    // The first press only enters the layout at cell 0, so 36 presses end on cell 35.
    for (int i = 0; i < kGridCells; ++i)
        s.SetLayout(1, kW, kH, nullptr);
    ASSERT_EQ(s.page_start(), 35);
    Arrangement a = s.Arrange(false, true, kW, kH);
    ASSERT_EQ(a.shown.size(), 1u);
    EXPECT_EQ(a.shown[0].cell, 35);
}

TEST(GridLayout, PageRectsTileTheGridWithRemaindersInTheLastColumnAndRow)
{
    struct Case {
        int n, w, h;
    };
    const Case cases[] = {{1, 100, 80}, {2, 803, 611}, {3, 803, 611}, {3, 100, 101},
                          {4, 641, 479}, {5, 1000, 700}, {6, 1921, 1081}, {8, 800, 600}};
    for (const Case& c : cases) {
        const std::vector<Rect> r = PageRects(c.n, c.w, c.h);
        ASSERT_EQ(r.size(), static_cast<size_t>(c.n * c.n));
        // Cell 0 gives the regular size for the other cells. With n = 1 it is itself in the last
        // column and row, so there only its edges against the grid are checked.
        const int cw = r[0].Width(), ch = r[0].Height();
        for (int j = 0; j < c.n * c.n; ++j) {
            const int col = j % c.n, row = j / c.n;
            EXPECT_EQ(r[j].left, col * (cw + 2) + 2) << c.n << " " << j;
            EXPECT_EQ(r[j].top, row * (ch + 2) + 2) << c.n << " " << j;
            if (col < c.n - 1)
                EXPECT_EQ(r[j].Width(), cw);
            else
                EXPECT_EQ(r[j].right, c.w - 2) << c.n << " " << j;
            // Cells stand 2 pixels apart and 2 pixels from the border. The last row ends at the
            // border whatever the rounding did, so its height may differ from the others.
            if (row < c.n - 1)
                EXPECT_EQ(r[j].Height(), ch);
            else
                EXPECT_EQ(r[j].bottom, c.h - 2) << c.n << " " << j;
        }
    }
    // Halves round away from zero: (803 - 8) / 3 = 265, (611 - 8) / 3 = 201;
    // (100 - 6) / 2 = 47; (101 - 6) / 2 = 47.5 -> 48 and (24 - 10) / 4 = 3.5 -> 4,
    // the last column taking what is left.
    EXPECT_EQ(PageRects(3, 803, 611)[0], (Rect{2, 2, 267, 203}));
    // The last cell starts at 2 + 47 + 2 = 51 and ends at 100 - 2 = 98.
    EXPECT_EQ(PageRects(2, 100, 100)[3], (Rect{51, 51, 98, 98}));
    // Rounding up to 48 puts the second column at 52; it ends at 99 and is left with 47.
    EXPECT_EQ(PageRects(2, 101, 100)[0].Width(), 48);
    EXPECT_EQ(PageRects(2, 101, 100)[1].Width(), 47);
    EXPECT_EQ(PageRects(4, 24, 24)[0].Width(), 4);
    // Three columns of 4 put the last one at 3 * 6 + 2 = 20, and it ends at 22.
    EXPECT_EQ(PageRects(4, 24, 24)[3].Width(), 2);
}

TEST(GridLayout, ArrangeShowsThePageAndTheFrame)
{
    GridLayout g;
    Arrangement a;
    g.SetLayout(3, kW, kH, &a);
    ASSERT_EQ(a.shown.size(), 9u);
    EXPECT_EQ(a.shown[0].cell, 0);
    EXPECT_FALSE(a.shown[0].big);
    EXPECT_EQ(a.shown[8].rect, PageRects(3, kW, kH)[8]);
    EXPECT_TRUE(a.draw_frame);
    // The next page focuses its first cell.
    g.SetLayout(3, kW, kH, &a);
    EXPECT_EQ(a.shown.front().cell, 9);
    EXPECT_EQ(a.shown.back().cell, 17);
    EXPECT_EQ(g.focused(), 9);
    // Layout 2 wants main streams; a focused cell off the page gives way to cell 0.
    ASSERT_TRUE(g.SetFocused(12));
    // Cell 12 was on the page from 9 to 17, but changing the layout starts again at cells 0 to 3.
    g.SetLayout(2, kW, kH, &a);
    EXPECT_TRUE(a.shown[0].big);
    EXPECT_EQ(g.focused(), 0);
    EXPECT_TRUE(a.draw_frame);
    // Layout 8 (the start) shows all 36 cells in an 8 x 8 page.
    GridLayout eight;
    a = eight.Arrange(true, false, kW, kH);
    // The page has room for 64, but placements stop at the last existing cell.
    EXPECT_EQ(a.shown.size(), 36u);
    EXPECT_EQ(eight.page_start(), 0);
    // Layout 7 shows nothing; code 0 only asks for full screen.
    EXPECT_FALSE(g.SetLayout(7, kW, kH, &a));
    EXPECT_TRUE(a.shown.empty());
    EXPECT_TRUE(g.SetLayout(0, kW, kH, &a));
    // Code 0 is accepted, yet the layout stays at the 7 set before it.
    EXPECT_EQ(g.layout(), 7);
    EXPECT_FALSE(g.SetLayout(9, kW, kH, &a));
    // Cells run from 0 to 35, so 36 is the first number refused.
    EXPECT_FALSE(g.SetFocused(36));
}

TEST(GridLayout, SingleCellAndMaximisedFillTheGridWithoutAFrame)
{
    GridLayout g;
    Arrangement a;
    // Choosing layout 4 twice shows cells 16 to 31, which puts cell 18 on the page for the focus
    // below.
    g.SetLayout(4, kW, kH, &a);
    g.SetLayout(4, kW, kH, &a);
    ASSERT_TRUE(g.SetFocused(18));
    ASSERT_TRUE(g.ToggleMaximised(kW, kH, &a));
    ASSERT_EQ(a.shown.size(), 1u);
    // A maximised cell ends 3 pixels before the far edges, at 800 and 608 here, one pixel short of
    // where PageRects ends its last cells.
    EXPECT_EQ(a.shown[0], (CellPlacement{18, Rect{2, 2, kW - 3, kH - 3}, true}));
    EXPECT_FALSE(a.draw_frame);
    // Back: the first page of layout 4; the focused cell is not on it.
    ASSERT_TRUE(g.ToggleMaximised(kW, kH, &a));
    EXPECT_EQ(a.shown.size(), 16u);
    EXPECT_EQ(g.page_start(), 0);
    EXPECT_EQ(g.focused(), 0);
    EXPECT_TRUE(a.draw_frame);
    // Layout 1: no maximise, no frame, the shown cell is focused.
    g.SetLayout(1, kW, kH, &a);
    // The second press moves from cell 0 to cell 1, and the focus goes with it.
    g.SetLayout(1, kW, kH, &a);
    EXPECT_FALSE(g.ToggleMaximised(kW, kH, &a));
    EXPECT_EQ(g.focused(), 1);
    a = g.Arrange(false, true, kW, kH);
    ASSERT_EQ(a.shown.size(), 1u);
    EXPECT_EQ(a.shown[0].cell, 1);
    EXPECT_FALSE(a.draw_frame);
}

TEST(GridLayout, AutomaticStreamRule)
{
    // The values are: open, KXP2P, the stream type (6 main, 3 sub) and whether the grid rather
    // than the user chose that stream.
    const CellStream auto_main{true, false, 6, true};
    const CellStream user_main{true, false, 6, false};
    const CellStream auto_sub{true, false, 3, true};
    const CellStream user_sub{true, false, 3, false};
    const CellStream kx{true, true, 3, true};
    const CellStream idle{false, false, 0, true};
    struct Case {
        const char* what;
        CellStream cell;
        bool big, maximised;
        int layout;
        bool toggles;
    };
    // A big cell goes to main even when the user picked sub. A small one goes back to sub only if
    // its main was automatic, except while another cell is maximised, when the user's main gives
    // way too.
    const Case cases[] = {
        {"sub cell in layout 2 goes main", auto_sub, true, false, 2, true},
        {"user's sub in layout 2 goes main too", user_sub, true, false, 2, true},
        {"automatic main in layout 3 goes back to sub", auto_main, false, false, 3, true},
        {"user's main in layout 3 is kept", user_main, false, false, 3, false},
        {"user's main maximised elsewhere follows the grid", user_main, false, true, 3, true},
        {"main and big: nothing", auto_main, true, false, 2, false},
        {"sub and small: nothing", auto_sub, false, false, 4, false},
        {"KXP2P never switches", kx, true, false, 2, false},
        {"idle cell never switches", idle, true, false, 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutoStreamToggles(c.cell, c.big, c.maximised, c.layout), c.toggles) << c.what;

    // A newly opened sub cell goes to main in layout 2, or in layout 4 when the second argument is
    // true. A cell already on main, or a KXP2P one, is left alone.
    EXPECT_TRUE(OpenedCellToMain(auto_sub, false, 2));
    EXPECT_TRUE(OpenedCellToMain(user_sub, true, 4));
    EXPECT_FALSE(OpenedCellToMain(auto_sub, false, 3));
    EXPECT_FALSE(OpenedCellToMain(auto_main, false, 1));
    EXPECT_FALSE(OpenedCellToMain(kx, false, 2));

    // A cell that leaves the page gives up an automatic main stream. The user's main is kept in
    // layout 3 but not in layout 2, and a cell already on sub or idle has nothing to switch.
    EXPECT_TRUE(HiddenCellToSub(auto_main, false, 3));
    EXPECT_FALSE(HiddenCellToSub(user_main, false, 3));
    EXPECT_TRUE(HiddenCellToSub(user_main, false, 2));
    EXPECT_FALSE(HiddenCellToSub(auto_sub, true, 2));
    EXPECT_FALSE(HiddenCellToSub(idle, true, 2));
}

TEST(GridLayout, AutoGrowPicksTheSmallestLayoutThatHoldsTheOpenCells)
{
    // Pairs of open cells and expected layout, taken at each capacity and one past it. No open
    // cell still gives layout 1, and 37 skips layout 7, which holds nothing, for 8.
    const int want[][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 2}, {5, 3}, {9, 3}, {10, 4},
                           {16, 4}, {17, 5}, {25, 5}, {26, 6}, {36, 6}, {37, 8}};
    for (const auto& w : want)
        EXPECT_EQ(LayoutForOpenCount(w[0]), w[1]) << w[0];
}

}  // namespace
