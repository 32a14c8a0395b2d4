#include "video_surface.h"

#include <QContextMenuEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEngine>
#include <QPointer>

#include <cmath>
#include <cstring>

#include "live_cell.h"

// The draw context of a surface: the picture just presented, held under
// the surface's picture lock until the draw ends. On a BGRA picture the
// painter starts at the first line (a cell's draw callback runs after every
// picture and mostly draws nothing); a planar one keeps its lines.
struct DrawContext {
    std::unique_lock<std::mutex> lock;
    QImage* picture = nullptr;
    std::vector<talvoro::PictureLine>* lines = nullptr;
    QPainter painter;
    bool drew = false;
};

namespace talvoro {

namespace {

std::mutex g_first_mutex;
std::function<void(int)> g_first_hook;
std::atomic<bool> g_first_armed{false};  // a hook waits: one load a paint otherwise
int g_first_count = 0;  // surfaces that have painted a picture while armed
const QColor kIdle = QColor::fromRgb(kCellIdleColour);

void DrawLine(QPainter& painter, const PictureLine& l)
{
    painter.setPen(QPen(QColor::fromRgb(l.colour), 1));
    painter.drawLine(l.x1, l.y1, l.x2, l.y2);
}
}  // namespace

VideoSurface::VideoSurface(QWidget* parent)
    : QWidget(parent), converter_(Framix_NewConverter(), &Framix_FreeConverter)
{
    sink_.user = this;
    sink_.get_size = &GetSize;
    sink_.present = &Present;
    sink_.begin_draw = &BeginDraw;
    sink_.end_draw = &EndDraw;
    sink_.clear = &Clear;
    sink_.picture_memory = &PictureMemory;
    sink_.pixel_format = FRAMIX_PIXEL_I420;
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
        if (picture_handler_)
            picture_handler_();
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
    if (width <= 0 || height <= 0 || stride < width || bytes < size_t(stride) * size_t(height)) {
        s->lent_to_.store(std::thread::id{});
        return nullptr;
    }
    // Kept across pictures: no allocation (and first touch of fresh pages)
    // per picture.
    Buffer& b = s->next_;
    if (b.bytes.size() < bytes)
        b.bytes.resize(bytes);
    return b.bytes.data();
}

void VideoSurface::Present(void* user, const FramixPicture* p)
{
    auto* s = static_cast<VideoSurface*>(user);
    const bool lent = s->lent_to_.load() == std::this_thread::get_id();
    const bool planar = p && p->format == FRAMIX_PIXEL_I420;
    if (!p || !p->data || p->width <= 0 || p->height <= 0 || (!planar && p->format != FRAMIX_PIXEL_BGRA) ||
        (planar && (p->stride % 16 || p->stride < p->width)) || (!planar && p->stride < p->width * 4)) {
        if (lent)
            s->lent_to_.store(std::thread::id{});
        return;
    }
    const size_t bytes = planar ? FRAMIX_I420_BYTES(p->stride, p->height) : size_t(p->stride) * size_t(p->height);
    Buffer& next = s->next_;
    if (lent && p->data == next.bytes.data() && bytes <= next.bytes.size()) {
        // Written in place: the spare buffer becomes the shown one.
        next.lines.clear();
        if (planar) {
            next.image = QImage();
            next.planar = *p;
        } else {
            // BGRA bytes are ARGB32 words on a little-endian machine.
            if (next.image.constBits() != next.bytes.data() || next.image.width() != p->width ||
                next.image.height() != p->height || next.image.bytesPerLine() != p->stride)
                next.image = QImage(next.bytes.data(), p->width, p->height, p->stride, QImage::Format_RGB32);
            next.planar = FramixPicture{};
        }
        {
            std::lock_guard lock(s->mutex_);
            std::swap(s->shown_, next);
        }
        s->lent_to_.store(std::thread::id{});
    } else {
        if (lent)
            s->lent_to_.store(std::thread::id{});
        // Pixels valid only during the call: copied. A BGRA picture of the
        // same size goes into the last one's pixels.
        std::lock_guard lock(s->mutex_);
        Buffer& b = s->shown_;
        b.lines.clear();
        if (planar) {
            b.image = QImage();  // it may be over the bytes
            b.bytes.assign(p->data, p->data + bytes);
            b.planar = *p;
            b.planar.data = b.bytes.data();
        } else {
            b.planar = FramixPicture{};
            QImage& picture = b.image;
            if (picture.width() == p->width && picture.height() == p->height && picture.isDetached()) {
                const size_t row = size_t(p->width) * 4;
                for (int y = 0; y < p->height; ++y)
                    std::memcpy(picture.scanLine(y), p->data + size_t(y) * size_t(p->stride), row);
            } else {
                picture = QImage(p->data, p->width, p->height, p->stride, QImage::Format_RGB32).copy();
            }
        }
    }
    s->pictures_.fetch_add(1);
    s->ScheduleUpdate();
}

DrawContext* VideoSurface::BeginDraw(void* user)
{
    auto* s = static_cast<VideoSurface*>(user);
    auto* dc = new DrawContext;
    dc->lock = std::unique_lock<std::mutex>(s->mutex_);
    if (!s->shown_.Shows()) {
        delete dc;
        return nullptr;
    }
    if (s->shown_.planar.data)
        dc->lines = &s->shown_.lines;
    else
        dc->picture = &s->shown_.image;
    return dc;
}

void VideoSurface::EndDraw(void* user, DrawContext* dc)
{
    if (!dc)
        return;
    // The picture's own repaint was asked for when it was presented; one
    // more only for lines drawn on it (the paint may already have run).
    const bool drew = dc->drew;
    if (dc->painter.isActive())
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
        s->converted_ = QImage();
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
    const FramixPicture& planar = shown_.planar;
    if (!planar.data)
        return shown_.image.copy();
    QImage picture(planar.width, planar.height, QImage::Format_RGB32);
    if (picture.isNull() || !converter_ ||
        !Framix_ConvertToBgra(converter_.get(), &planar, picture.bits(), int(picture.bytesPerLine())))
        return QImage();
    if (!shown_.lines.empty()) {
        QPainter painter(&picture);
        for (const PictureLine& l : shown_.lines)
            DrawLine(painter, l);
    }
    return picture;
}

// A picture at the widget's size converted straight into the window's
// buffer, when the painter draws on a plain 32-bit image, unscaled, and
// may touch the whole widget there (nothing above it, no clip of its own).
bool VideoSurface::PaintInPlace(QPainter& painter)
{
    const FramixPicture& planar = shown_.planar;
    if (planar.width != width() || planar.height != height() || !converter_ || painter.hasClipping() ||
        painter.opacity() < 1.0)
        return false;
    QPaintEngine* engine = painter.paintEngine();
    QPaintDevice* device = engine && engine->type() == QPaintEngine::Raster ? engine->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image)
        return false;
    auto* window = static_cast<QImage*>(device);
    // Written without a detach: the painter draws on these very pixels.
    if ((window->format() != QImage::Format_RGB32 && window->format() != QImage::Format_ARGB32_Premultiplied) ||
        !window->isDetached())
        return false;
    const QTransform t = painter.deviceTransform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) || t.dy() != std::floor(t.dy()))
        return false;
    const QRect target(QPoint(int(t.dx()), int(t.dy())), size());
    const QRegion clip = engine->systemClip();
    if (!window->rect().contains(target) || clip.rectCount() != 1 || !clip.boundingRect().contains(target))
        return false;
    const qsizetype line = window->bytesPerLine();
    uint8_t* at = const_cast<uint8_t*>(window->constBits()) + target.y() * line + qsizetype(target.x()) * 4;
    if (!Framix_ConvertToBgra(converter_.get(), &planar, at, int(line)))
        return false;
    ++paints_in_place_;
    return true;
}

void VideoSurface::OnFirstPicturePainted(std::function<void(int surfaces)> hook)
{
    std::lock_guard lock(g_first_mutex);
    g_first_hook = std::move(hook);
    g_first_armed = bool(g_first_hook);
}

void VideoSurface::paintEvent(QPaintEvent*)
{
    if (PaintPicture() && !painted_picture_ && g_first_armed.load(std::memory_order_relaxed)) {
        painted_picture_ = true;
        std::function<void(int)> hook;
        int surfaces = 0;
        {
            std::lock_guard lock(g_first_mutex);
            hook = g_first_hook;
            surfaces = ++g_first_count;
        }
        if (hook)
            hook(surfaces);
    }
}

bool VideoSurface::PaintPicture()
{
    QPainter painter(this);
    // Drawn under the lock, for the same reason.
    std::lock_guard lock(mutex_);
    const FramixPicture& planar = shown_.planar;
    if (planar.data) {
        if (!PaintInPlace(painter)) {
            if (converted_.width() != planar.width || converted_.height() != planar.height)
                converted_ = QImage(planar.width, planar.height, QImage::Format_RGB32);
            if (converted_.isNull() || !converter_ ||
                !Framix_ConvertToBgra(converter_.get(), &planar, converted_.bits(), int(converted_.bytesPerLine()))) {
                painter.fillRect(rect(), kIdle);
                return false;
            }
            painter.drawImage(rect(), converted_);
        }
        if (!shown_.lines.empty()) {
            painter.scale(double(width()) / planar.width, double(height()) / planar.height);
            for (const PictureLine& l : shown_.lines)
                DrawLine(painter, l);
        }
        return true;
    }
    if (shown_.image.isNull()) {
        painter.fillRect(rect(), kIdle);
        return false;
    }
    painter.drawImage(rect(), shown_.image);
    return true;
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
    const PictureLine line{x1, y1, x2, y2, colour};
    if (dc->lines) {
        dc->lines->push_back(line);
    } else {
        if (!dc->painter.isActive() && !dc->painter.begin(dc->picture))
            return;
        DrawLine(dc->painter, line);
    }
    dc->drew = true;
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
