#include "video_surface.h"

#include <QContextMenuEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cstring>

#include "live_cell.h"

// The draw context of a surface: the picture just presented, held under
// the surface's picture lock until the draw ends. The painter starts at the
// first line: a cell's draw callback runs after every picture and mostly
// draws nothing.
struct DrawContext {
    std::unique_lock<std::mutex> lock;
    QImage* picture = nullptr;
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
    sink_.picture_memory = &PictureMemory;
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

uint8_t* VideoSurface::PictureMemory(void* user, int width, int height, int stride, size_t bytes)
{
    auto* s = static_cast<VideoSurface*>(user);
    // One presenting thread at a time writes into next_; another one (two
    // ports on one surface for a moment) gets none and its picture is
    // copied.
    const auto me = std::this_thread::get_id();
    std::thread::id none{};
    if (!s->lent_to_.compare_exchange_strong(none, me) && none != me)
        return nullptr;
    if (width <= 0 || height <= 0 || stride < width * 4 || bytes < size_t(stride) * size_t(height)) {
        s->lent_to_.store(std::thread::id{});
        return nullptr;
    }
    // Kept across pictures: no allocation (and first touch of fresh pages)
    // per picture.
    Buffer& b = s->next_;
    if (b.bytes.size() < bytes)
        b.bytes.resize(bytes);
    // BGRA bytes are ARGB32 words on a little-endian machine.
    if (b.image.constBits() != b.bytes.data() || b.image.width() != width || b.image.height() != height ||
        b.image.bytesPerLine() != stride)
        b.image = QImage(b.bytes.data(), width, height, stride, QImage::Format_RGB32);
    return b.bytes.data();
}

void VideoSurface::Present(void* user, const FramixPicture* p)
{
    auto* s = static_cast<VideoSurface*>(user);
    if (!p || !p->data || p->width <= 0 || p->height <= 0 || p->format != FRAMIX_PIXEL_BGRA)
        return;
    const bool lent = s->lent_to_.load() == std::this_thread::get_id();
    if (lent && p->data == s->next_.bytes.data() && p->width == s->next_.image.width() &&
        p->height == s->next_.image.height() && p->stride == s->next_.image.bytesPerLine()) {
        // Converted in place: the spare buffer becomes the shown one.
        {
            std::lock_guard lock(s->mutex_);
            std::swap(s->shown_, s->next_);
        }
        s->lent_to_.store(std::thread::id{});
        s->pictures_.fetch_add(1);
        s->ScheduleUpdate();
        return;
    }
    if (lent)
        s->lent_to_.store(std::thread::id{});
    // Pixels valid only during the call: copied. A picture of the same
    // size goes into the last one's pixels.
    {
        std::lock_guard lock(s->mutex_);
        QImage& picture = s->shown_.image;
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
    auto* dc = new DrawContext{std::unique_lock<std::mutex>(s->mutex_), &s->shown_.image, {}};
    if (dc->picture->isNull()) {
        delete dc;
        return nullptr;
    }
    return dc;
}

void VideoSurface::EndDraw(void* user, DrawContext* dc)
{
    if (!dc)
        return;
    // The picture's own repaint was asked for when it was presented; one
    // more only for lines drawn on it (the paint may already have run).
    const bool drew = dc->painter.isActive();
    if (drew)
        dc->painter.end();
    delete dc;
    if (drew)
        static_cast<VideoSurface*>(user)->ScheduleUpdate();
}

void VideoSurface::Clear(void* user)
{
    auto* s = static_cast<VideoSurface*>(user);
    {
        std::lock_guard lock(s->mutex_);
        s->shown_ = Buffer{};
    }
    // An idle cell keeps no picture memory: the spare buffer goes too,
    // unless a presenting thread holds it.
    std::thread::id none{};
    if (s->lent_to_.compare_exchange_strong(none, std::this_thread::get_id())) {
        s->next_ = Buffer{};
        s->lent_to_.store(std::thread::id{});
    }
    s->ScheduleUpdate();
}

QImage VideoSurface::CurrentPicture() const
{
    // A copy of its own: the decode thread frees the shared pixels when the
    // next picture comes, ordered only by this lock.
    std::lock_guard lock(mutex_);
    return shown_.image.copy();
}

void VideoSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Drawn under the lock, for the same reason.
    std::lock_guard lock(mutex_);
    if (shown_.image.isNull())
        painter.fillRect(rect(), kIdle);
    else
        painter.drawImage(rect(), shown_.image);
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
    if (!dc || (!dc->painter.isActive() && !dc->painter.begin(dc->picture)))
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
