/*
 * Joins a playback cell to Qt: a video surface filling the widget forwards mouse input to the
 * cell, and hub messages reach it through OnMessage. The cell is attached to the widget and its
 * hub window during construction, and a static callback draws its rubber band over the video.
 */
#include "playback_cell_widget.h"

#include <QPainter>

namespace talvoro {

PlaybackCellWidget::PlaybackCellWidget(QtMessageHub& hub, PlaybackCellEnv env, QWidget* parent)
    : QWidget(parent), hub_(hub), cell_(std::make_unique<PlaybackCell>(std::move(env)))
{
    // Qt skips erasing the background, so paintEvent must fill the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    surface_ = new VideoSurface(this);
    window_ = hub_.OpenWindow(this, [this](const HubMessage& m) { OnMessage(m); });
    cell_->Attach(this, window_);
    cell_->SetDrawProc(&PlaybackCellWidget::PlaybackDrawCallback);

    VideoSurface::MouseHandlers mouse;
    mouse.press = [this](int x, int y) { cell_->OnButtonDown(x, y); };
    mouse.move = [this](int x, int y) { cell_->OnMouseMove(x, y); };
    mouse.release = [this](int x, int y) { cell_->OnButtonUp(x, y); };
    mouse.right_release = [this] { cell_->OnRightButtonUp(); };
    mouse.double_click = [this] { cell_->OnDoubleClick(); };
    surface_->SetMouseHandlers(std::move(mouse));
}

PlaybackCellWidget::~PlaybackCellWidget()
{
    // OnMessage uses cell_ without a null check, so the window closes before the cell is reset.
    hub_.CloseWindow(window_);
    // The cell goes before the surface it names to the players.
    cell_.reset();
}

void PlaybackCellWidget::OnMessage(const HubMessage& m)
{
    switch (m.message) {
    case kUmSessionEvent:
        cell_->OnSessionEvent(m.wparam, m.lparam, m.payload);
        break;
    case kUmPlayFileEnd:
        cell_->OnFileEnd();
        break;
    default:
        break;
    }
}

void PlaybackCellWidget::SurfaceSize(int* width, int* height)
{
    *width = surface_->width();
    *height = surface_->height();
}

void PlaybackCellWidget::resizeEvent(QResizeEvent* event)
{
    surface_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void PlaybackCellWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgb(kPlaybackCellColour));
}

void PlaybackCellWidget::PlaybackDrawCallback(int, DrawContext* dc, void* user)
{
    // The user pointer is taken as the PlaybackCell, not this widget; passing anything else would
    // break the cast.
    auto* cell = static_cast<PlaybackCell*>(user);
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // Without a context, cell or current band, nothing is drawn.
    if (!dc || !cell || !cell->RubberBand(&x1, &y1, &x2, &y2))
        return;
    DrawRubberBand(dc, x1, y1, x2, y2, kRubberBandColour);
}

}  // namespace talvoro
