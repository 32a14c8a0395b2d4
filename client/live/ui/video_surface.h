// VideoSurface: the widget a live or playback cell shows its video in. It
// is the VideoSink the libraries draw into: a picture is written on the
// decode thread straight into the surface's spare buffer (or, from a
// library that lends no memory, copied into it), which then takes the
// shown one's place; the GUI thread paints the latest (no queue grows when
// the GUI is slow), scaled to the widget when the sizes differ.
// The surface asks for 4:2:0 planes at its size, which the paint converts
// straight into the window's buffer (a third of the bytes of BGRA cross
// from the decode thread, and no BGRA picture is written to be copied);
// where the window's buffer is not a plain image (or the picture is not at
// the widget's size) it converts into a picture of its own and draws that.
// BGRA pictures are shown as well.
// Until the first picture, and after a clear, it shows the idle colour
// 0x484E5C. Draw callbacks get a DrawContext over the picture just
// presented (DrawOnContext draws a line on one: on a BGRA picture's
// pixels, for planar ones kept with the picture and drawn at each paint).
// Mouse events go to the cell in surface coordinates; a double click is
// UM_CELL_DBLCLK.
#pragma once

#include <QImage>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <framix.h>

#include "gui_call_queue.h"
#include "zoom_drag.h"

class QPainter;

namespace talvoro {

// A line drawn on a picture, in its pixels; colour 0xRRGGBB.
struct PictureLine {
    int x1, y1, x2, y2;
    uint32_t colour;
};

class VideoSurface : public QWidget {
public:
    explicit VideoSurface(QWidget* parent = nullptr);
    ~VideoSurface() override;

    // The sink handed to the libraries; valid as long as the widget. The
    // owner stops the stream before the widget goes.
    VideoSink* Sink() { return &sink_; }

    // Mouse events, in surface coordinates (the cell's handlers).
    struct MouseHandlers {
        std::function<void(int x, int y)> press, move, release;
        std::function<void()> right_release, double_click, context_menu;
    };
    void SetMouseHandlers(MouseHandlers handlers) { mouse_ = std::move(handlers); }
    // Called on the GUI thread when a newer picture waits to be painted (at
    // most once a paint): the cell checks there whether the stream's
    // picture size changed.
    void SetPictureHandler(std::function<void()> handler) { picture_handler_ = std::move(handler); }

    // A zoom drag keeps the pointer with the surface (the selection is
    // clamped to it), in place of confining the cursor.
    void GrabPointer(bool grab);
    // Where the surface is on the screen (a moved cell ends a drag).
    Rect ScreenRect() const;

    // The picture shown now (null before the first and after a clear).
    QImage CurrentPicture() const;
    uint64_t Pictures() const { return pictures_.load(); }
    // Paints that converted a picture straight into the window's buffer
    // (GUI thread).
    uint64_t PaintsInPlace() const { return paints_in_place_; }

    // Called on the GUI thread right after each surface's first paint that
    // showed a picture, with how many surfaces have painted one so far
    // (start-up measurement: the first cell, and every cell).
    static void OnFirstPicturePainted(std::function<void(int surfaces)> hook);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The paint; true when it showed a picture.
    bool PaintPicture();
    static void GetSize(void* user, int* width, int* height);
    static void Present(void* user, const FramixPicture* picture);
    static DrawContext* BeginDraw(void* user);
    static void EndDraw(void* user, DrawContext* dc);
    static void Clear(void* user);
    static uint8_t* PictureMemory(void* user, int width, int height, int stride, size_t bytes);
    void ScheduleUpdate();
    bool PaintInPlace(QPainter& painter);

    // A picture's memory and what it holds, laid out as the library wrote
    // it (its stride; maybe a row more than the picture shows): a BGRA
    // image over it, or planes.
    struct Buffer {
        std::vector<uint8_t> bytes;
        QImage image;             // BGRA: the picture; null otherwise
        FramixPicture planar{};   // I420: the picture (data in bytes); data null otherwise
        std::vector<PictureLine> lines;  // drawn on the planar picture
        bool Shows() const { return !image.isNull() || planar.data; }
    };

    VideoSink sink_{};
    MouseHandlers mouse_;
    std::function<void()> picture_handler_;
    std::atomic<int> width_{0}, height_{0};
    mutable std::mutex mutex_;  // guards shown_, converter_, converted_
    Buffer shown_;              // the picture shown; none when !Shows()
    std::unique_ptr<FramixConverter, void (*)(FramixConverter*)> converter_;
    QImage converted_;          // a planar picture converted where the paint cannot in place
    uint64_t paints_in_place_ = 0;
    bool painted_picture_ = false;  // told to the first-picture hook (GUI thread)
    // The next picture's buffer, lent to one presenting thread at a time
    // (lent_to_) from PictureMemory until its Present.
    Buffer next_;
    std::atomic<std::thread::id> lent_to_{};
    std::atomic<bool> update_pending_{false};
    std::atomic<uint64_t> pictures_{0};
    std::atomic<bool> alive_{true};
    GuiCallQueue gui_calls_;
};

// The mouse handlers of a live or playback cell's surface: the cell's own
// button, move and double-click handlers.
template <class Cell>
VideoSurface::MouseHandlers CellMouseHandlers(Cell& cell)
{
    VideoSurface::MouseHandlers mouse;
    mouse.press = [&cell](int x, int y) { cell.OnButtonDown(x, y); };
    mouse.move = [&cell](int x, int y) { cell.OnMouseMove(x, y); };
    mouse.release = [&cell](int x, int y) { cell.OnButtonUp(x, y); };
    mouse.right_release = [&cell] { cell.OnRightButtonUp(); };
    mouse.double_click = [&cell] { cell.OnDoubleClick(); };
    return mouse;
}

// A line of width 1 in colour (0xRRGGBB) on a draw context; nothing on null.
// On a planar picture it is kept with the picture and drawn at each paint.
void DrawOnContext(DrawContext* dc, int x1, int y1, int x2, int y2, uint32_t colour);
// The rectangle (x1, y1)-(x2, y2) in lines of width 1; nothing on null.
void DrawRubberBand(DrawContext* dc, int x1, int y1, int x2, int y2, uint32_t colour);

// The draw callback of a cell's stream (user: the cell): the rubber band of
// its zoom drag, on the decode thread.
template <class Cell>
void CellRubberBandCallback(int, DrawContext* dc, void* user)
{
    auto* cell = static_cast<Cell*>(user);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    if (dc && cell && cell->RubberBand(&x1, &y1, &x2, &y2))
        DrawRubberBand(dc, x1, y1, x2, y2, kRubberBandColour);
}

}  // namespace talvoro
