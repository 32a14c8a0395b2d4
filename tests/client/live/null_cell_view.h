// A live cell's view without a screen: frames go to a memory sink, sizes
// are CIF's, everything else is ignored.
#pragma once

#include "live_cell.h"
#include "memory_sink.h"

#include <string>

namespace client_test {

struct NullCellView : talvoro::LiveCellView {
    VideoSink* Surface() override { return sink.Sink(); }
    framix::MemorySink sink;
    void SurfaceSize(int* w, int* h) override { *w = 352, *h = 288; }
    void SetTitleText(const std::string&) override {}
    void ShowButtons(bool, bool, bool) override {}
    void PlaceSurface(const talvoro::Rect&) override {}
    void CellSize(int* w, int* h) override { *w = 352, *h = 308; }
    void StartErrorTimer(int) override {}
    void StopErrorTimer() override {}
    void GrabPointer(bool) override {}
    talvoro::Rect SurfaceScreenRect() override { return {}; }
};

}  // namespace client_test
