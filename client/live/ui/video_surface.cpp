#include "video_surface.h"

#include <QContextMenuEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cstring>

#include "live_cell.h"

// The draw context of a surface: a painter on the picture just presented,
// held under the surface's picture lock until the draw ends.
struct DrawContext {
    std::unique_lock<std::mutex> lock;
    QPainter painter;
};

namespace talvoro {

namespace {
const QColor kIdle = QColor::fromRgb(kCellIdleColour);
}

VideoSurface::VideoSurface(QWidget* parent) : QWidget(parent)
{
    sink_.user = this;
    sink_.get_size = &GetSize;
    sink_.present = &Present;
    sink_.begin_draw = &BeginDraw;
    sink_.end_draw = &EndDraw;
    sink_.clear = &Clear;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
}

VideoSurface::~VideoSurface() { alive_.store(false); }

void VideoSurface::GetSize(void* user, int* width, int* height)
{
    auto* s = static_cast<VideoSurface*>(user);
    *width = s->width_.load();
    *height = s->height_.load();
}

void VideoSurface::ScheduleUpdate()
{
    // One queued repaint at a time; it paints whatever picture is latest.
    if (update_pending_.exchange(true))
        return;
    gui_calls_.Post([this] {
        update_pending_.store(false);
        update();
    });
}

void VideoSurface::Present(void* user, const FramixPicture* p)
{
    auto* s = static_cast<VideoSurface*>(user);
    if (!p || !p->data || p->width <= 0 || p->height <= 0 || p->format != FRAMIX_PIXEL_BGRA)
        return;
    // BGRA bytes are ARGB32 words on a little-endian machine; the copy
    // outlives the call. A picture of the same size goes into the last
    // one's pixels: no allocation (and first touch of fresh pages) per
    // picture.
    {
        std::lock_guard lock(s->mutex_);
        QImage& picture = s->picture_;
        if (picture.width() == p->width && picture.height() == p->height && picture.isDetached()) {
            const size_t row = size_t(p->width) * 4;
            for (int y = 0; y < p->height; ++y)
                std::memcpy(picture.scanLine(y), p->data + size_t(y) * size_t(p->stride), row);
        } else {
            picture = QImage(p->data, p->width, p->height, p->stride, QImage::Format_RGB32).copy();
        }
    }
    s->pictures_.fetch_add(1);
    s->ScheduleUpdate();
}

DrawContext* VideoSurface::BeginDraw(void* user)
{
    auto* s = static_cast<VideoSurface*>(user);
    auto* dc = new DrawContext{std::unique_lock<std::mutex>(s->mutex_), {}};
    if (s->picture_.isNull() || !dc->painter.begin(&s->picture_)) {
        delete dc;
        return nullptr;
    }
    return dc;
}

void VideoSurface::EndDraw(void* user, DrawContext* dc)
{
    if (!dc)
        return;
    dc->painter.end();
    delete dc;
    static_cast<VideoSurface*>(user)->ScheduleUpdate();
}

void VideoSurface::Clear(void* user)
{
    auto* s = static_cast<VideoSurface*>(user);
    {
        std::lock_guard lock(s->mutex_);
        s->picture_ = QImage();
    }
    s->ScheduleUpdate();
}

QImage VideoSurface::CurrentPicture() const
{
    // A copy of its own: the decode thread frees the shared pixels when the
    // next picture comes, ordered only by this lock.
    std::lock_guard lock(mutex_);
    return picture_.copy();
}

void VideoSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Drawn under the lock, for the same reason.
    std::lock_guard lock(mutex_);
    if (picture_.isNull())
        painter.fillRect(rect(), kIdle);
    else
        painter.drawImage(rect(), picture_);
}

void VideoSurface::resizeEvent(QResizeEvent* event)
{
    width_.store(width());
    height_.store(height());
    QWidget::resizeEvent(event);
}

void VideoSurface::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && mouse_.press)
        mouse_.press(int(e->position().x()), int(e->position().y()));
}

void VideoSurface::mouseMoveEvent(QMouseEvent* e)
{
    if (mouse_.move)
        mouse_.move(int(e->position().x()), int(e->position().y()));
}

void VideoSurface::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && mouse_.release)
        mouse_.release(int(e->position().x()), int(e->position().y()));
    else if (e->button() == Qt::RightButton && mouse_.right_release)
        mouse_.right_release();
}

void VideoSurface::mouseDoubleClickEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton && mouse_.double_click)
        mouse_.double_click();
}

void VideoSurface::contextMenuEvent(QContextMenuEvent* event)
{
    // Without a menu of its own the cell's menu opens, as on the title strip.
    if (!mouse_.context_menu) {
        event->ignore();
        return;
    }
    mouse_.context_menu();
}

void DrawOnContext(DrawContext* dc, int x1, int y1, int x2, int y2, uint32_t colour)
{
    if (!dc)
        return;
    dc->painter.setPen(QPen(QColor::fromRgb(colour), 1));
    dc->painter.drawLine(x1, y1, x2, y2);
}

void DrawRubberBand(DrawContext* dc, int x1, int y1, int x2, int y2, uint32_t colour)
{
    DrawOnContext(dc, x1, y1, x1, y2, colour);
    DrawOnContext(dc, x1, y2, x2, y2, colour);
    DrawOnContext(dc, x2, y2, x2, y1, colour);
    DrawOnContext(dc, x2, y1, x1, y1, colour);
}

void VideoSurface::GrabPointer(bool grab)
{
    if (grab)
        grabMouse();
    else
        releaseMouse();
}

Rect VideoSurface::ScreenRect() const
{
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    return Rect{origin.x(), origin.y(), origin.x() + width(), origin.y() + height()};
}

}  // namespace talvoro
