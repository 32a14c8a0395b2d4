/*
 * Joins a PlaybackCell to Qt: hub messages, mouse events on the video surface and the retry timer
 * go to the cell, which acts on the widget through PlaybackCellView. The title lies over the
 * surface, and a resize fits both to the new width.
 */
#include "playback_cell_widget.h"

#include <QPainter>

namespace talvoro {

PlaybackCellWidget::PlaybackCellWidget(QtMessageHub& hub, PlaybackCellEnv env, QWidget* parent)
    : QWidget(parent), hub_(hub), cell_(std::make_unique<PlaybackCell>(std::move(env)))
{
    // Qt then does not clear the background first, so paintEvent has to fill the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    surface_ = new VideoSurface(this);
    window_ = hub_.OpenWindow(this, [this](const HubMessage& m) { OnMessage(m); });
    cell_->Attach(this, window_);
    cell_->SetDrawProc(&CellRubberBandCallback<PlaybackCell>);

    surface_->SetMouseHandlers(CellMouseHandlers(*cell_));

    title_ = new QLabel(this);
    title_->setObjectName("PlaybackCellTitle");
    title_->setStyleSheet("QLabel { background-color: #2A303E; color: white; padding: 0 4px; }");
    title_->hide();
    // One StartRetryTimer call gives one OnRetryTimer; a further try needs a new start.
    retry_timer_.setSingleShot(true);
    connect(&retry_timer_, &QTimer::timeout, this, [this] { cell_->OnRetryTimer(); });
}

void PlaybackCellWidget::ShowTitle(const std::string& text)
{
    title_->setText(QString::fromStdString(text));
    title_->setToolTip(title_->text());
    title_->setVisible(!text.empty());
    title_->raise();
}

PlaybackCellWidget::~PlaybackCellWidget()
{
    // The window is closed first, so that no hub message is delivered to a cell already destroyed.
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
    title_->setGeometry(0, 0, width(), title_->sizeHint().height());
    QWidget::resizeEvent(event);
}

void PlaybackCellWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgb(kPlaybackCellColour));
}

}  // namespace talvoro
