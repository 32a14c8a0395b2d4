/*
 * Follows a drag from Press through Move to Release and turns the pixel rectangle it spans into a
 * DisplayRegion. While nothing is anchored, Move just records the pointer for RubberBand, and
 * Release computes the region. Once a selection is anchored, Move shifts it and computes a region
 * at each step, and Release keeps the last position. In both cases the region comes from Apply,
 * which also stores it in region_. Press has to come first, because it fixes the start point and
 * the screen rectangle that Apply compares with.
 */
#include "zoom_drag.h"

#include <algorithm>

namespace talvoro {

void ZoomDrag::SetMode(bool on)
{
    anchored_sel_ = working_sel_ = kNoSelection;
    anchored_.store(false);
    region_ = kNoRegion;
    mode_.store(on);
}

void ZoomDrag::Reset()
{
    mode_.store(false);
    dragging_.store(false);
    anchored_.store(false);
    anchored_sel_ = working_sel_ = kNoSelection;
    region_ = kNoRegion;
}

DisplayRegion ZoomDrag::SelectionRegion(int width, int height, const Rect& sel)
{
    if (width <= 0 || height <= 0 || sel.Width() <= 4 || sel.Height() <= 4)
        return kFullRegion;
    const DisplayRegion f = kFullRegion;
    const double rw = f.right - f.left, rh = f.bottom - f.top;
    DisplayRegion r;
    // Left and top are measured from the full region's near edges, right and bottom back from its
    // far edges, so a selection of the whole surface gives exactly kFullRegion. With a full region
    // of 0 to 10000 and a width of 1000, a selection from 250 to 700 becomes 2500 to 7000.
    r.left = int(f.left + sel.left * rw / width);
    r.top = int(f.top + sel.top * rh / height);
    r.right = int(f.right - (width - sel.right) * rw / width);
    r.bottom = int(f.bottom - (height - sel.bottom) * rh / height);
    if (r.right - r.left <= 32 || r.bottom - r.top <= 32)
        return kFullRegion;
    return r;
}

DisplayRegion ZoomDrag::Apply(const Rect& sel, const Surface& surface)
{
    DisplayRegion region = kFullRegion;
    if (surface.screen == press_screen_ && sel.Width() > 4 && sel.Height() > 4)
        region = SelectionRegion(surface.width, surface.height, sel);
    else
        dragging_.store(false);
    region_ = region;
    return region;
}

bool ZoomDrag::Press(int x, int y, const Rect& screen)
{
    if (!mode_.load())
        return false;
    press_screen_ = screen;
    x1_.store(x);
    y1_.store(y);
    x2_.store(x);
    y2_.store(y);
    // Set after the coordinates, so that a RubberBand call that sees the drag also sees its start
    // point and not the previous drag's.
    dragging_.store(true);
    return true;
}

std::optional<DisplayRegion> ZoomDrag::Move(int x, int y, const std::optional<Surface>& shown)
{
    const Surface surface = shown.value_or(Surface{});
    if (!dragging_.load() && !mode_.load())
        return std::nullopt;
    x2_.store(x);
    y2_.store(y);
    if (!(dragging_.load() && anchored_.load()))
        return std::nullopt;
    // A pan: the anchored selection moved, kept inside the surface.
    int dx = x - x1_.load(), dy = y - y1_.load();
    dx = std::clamp(dx, -anchored_sel_.left, surface.width - anchored_sel_.right);
    dy = std::clamp(dy, -anchored_sel_.top, surface.height - anchored_sel_.bottom);
    // The shift is taken from the anchored selection and the press point, not from the last
    // working position, so anchored_sel_ must stay unchanged until Release.
    working_sel_ = Rect{anchored_sel_.left + dx, anchored_sel_.top + dy, anchored_sel_.right + dx,
                        anchored_sel_.bottom + dy};
    const DisplayRegion region = Apply(working_sel_, surface);
    return shown ? std::optional<DisplayRegion>(region) : std::nullopt;
}

std::optional<DisplayRegion> ZoomDrag::Release(int x, int y, const std::optional<Surface>& shown)
{
    const Surface surface = shown.value_or(Surface{});
    if (!mode_.load())
        return std::nullopt;
    x2_.store(x);
    y2_.store(y);
    std::optional<DisplayRegion> applied;
    if (dragging_.load()) {
        if (!anchored_.load()) {
            const int x1 = x1_.load(), y1 = y1_.load();
            // Orders the corners for drags up or to the left: a press at (300, 200) released at
            // (100, 50) gives 100, 50, 300, 200. Unordered corners would give a negative width,
            // which Apply rejects.
            const Rect sel{std::min(x1, x), std::min(y1, y), std::max(x1, x), std::max(y1, y)};
            anchored_sel_ = working_sel_ = sel;
            applied = Apply(sel, surface);
            // A selection too small shows the whole picture and anchors nothing.
            anchored_.store(!(region_ == kFullRegion));
            if (region_ == kFullRegion)
                anchored_sel_ = working_sel_ = kNoSelection;
        } else {
            anchored_sel_ = working_sel_;
        }
    }
    dragging_.store(false);
    return shown ? applied : std::nullopt;
}

bool ZoomDrag::RubberBand(int* x1, int* y1, int* x2, int* y2) const
{
    if (!mode_.load() || anchored_.load() || !dragging_.load())
        return false;
    *x1 = x1_.load();
    *y1 = y1_.load();
    *x2 = x2_.load();
    *y2 = y2_.load();
    return true;
}

}  // namespace talvoro
