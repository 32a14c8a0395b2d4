// ZoomDrag: the digital zoom a live or playback cell chooses by dragging a
// rectangle on its picture, GUI-free. A left drag in zoom mode spans a
// selection (drawn as a rubber band by the decode thread's draw callback);
// on release it becomes the display region of the picture in 1/10000
// units. Dragging again moves that anchored selection inside the surface
// (a pan). A drag whose surface moved on the screen applies the whole
// picture and ends.
//
// Threads: the GUI thread drives it; RubberBand is read by the decode
// thread, so the drag fields it reads are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "stream_helpers.h"

namespace talvoro {

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

inline constexpr Rect kNoSelection{-1, -1, -1, -1};
// The rubber band's colour (0xRRGGBB).
inline constexpr uint32_t kRubberBandColour = 0x00FF00;
// No region chosen (distinct from kFullRegion, the whole picture).
inline constexpr DisplayRegion kNoRegion{0, 0, 0, 0};

class ZoomDrag {
public:
    // The surface as a drag sees it: its size and its place on the screen.
    struct Surface {
        int width = 0, height = 0;
        Rect screen;
    };

    // On or off: no selection and no region either way.
    void SetMode(bool on);
    bool mode() const { return mode_.load(); }
    // Off, no drag, no selection, no region.
    void Reset();

    // Button down: true when a drag starts (the owner grabs the pointer).
    bool Press(int x, int y, const Rect& screen);
    // The region to apply now when the move pans an anchored selection.
    // Without a surface (no view or no stream yet) the drag goes on but
    // nothing is to be applied.
    std::optional<DisplayRegion> Move(int x, int y, const std::optional<Surface>& surface);
    // The region to apply when the release ends a new selection; a pan's
    // release only anchors where it got to.
    std::optional<DisplayRegion> Release(int x, int y, const std::optional<Surface>& surface);

    bool dragging() const { return dragging_.load(); }
    bool anchored() const { return anchored_.load(); }
    // The region last applied (kNoRegion when none).
    DisplayRegion region() const { return region_; }
    // The rubber band being dragged (decode thread): false when none.
    bool RubberBand(int* x1, int* y1, int* x2, int* y2) const;

    // A selection of a W x H surface as a region of the whole picture; the
    // full region for 4 pixels or less, or 32 units or less.
    static DisplayRegion SelectionRegion(int width, int height, const Rect& selection);

private:
    DisplayRegion Apply(const Rect& selection, const Surface& surface);

    std::atomic<bool> mode_{false};
    std::atomic<bool> dragging_{false};
    std::atomic<bool> anchored_{false};
    std::atomic<int> x1_{0}, y1_{0}, x2_{0}, y2_{0};
    Rect press_screen_;
    Rect anchored_sel_ = kNoSelection;
    Rect working_sel_ = kNoSelection;
    DisplayRegion region_ = kNoRegion;
};

}  // namespace talvoro
