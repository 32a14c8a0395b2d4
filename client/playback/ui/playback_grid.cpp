/*
 * Hosts the single playback cell and its model: the cell learns the grid's hub window through its
 * environment, and a focus message sent there moves the model's focus.
 */
#include "playback_grid.h"

#include <QPainter>

#include "grid_layout.h"

namespace talvoro {

PlaybackGrid::PlaybackGrid(QtMessageHub& hub, DeviceRegistry* registry, PlaybackCellEnv env, QWidget* parent)
    : QWidget(parent), hub_(hub), model_(registry)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    window_ = hub_.OpenWindow(this, [this](const HubMessage& m) { OnMessage(m); });
    env.grid_window = window_;
    cell_ = new PlaybackCellWidget(hub_, std::move(env), this);
    model_.AddCell(&cell_->cell());
    model_.SetFocusCell(&cell_->cell());
}

PlaybackGrid::~PlaybackGrid() { hub_.CloseWindow(window_); }

void PlaybackGrid::OnMessage(const HubMessage& m)
{
    if (m.message == kUmCellFocus) {
        // The message carries the cell's address as a number. It is compared with the model's own
        // cells and not cast back, so an unknown address changes nothing.
        for (PlaybackCell* cell : model_.cells())
            if (intptr_t(cell) == m.lparam)
                model_.SetFocusCell(cell);
    }
    // UM_CELL_DBLCLK: nothing in the one-cell layout.
}

void PlaybackGrid::resizeEvent(QResizeEvent* event)
{
    const Rect r = SingleCellRect(width(), height());
    cell_->setGeometry(r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height()));
    QWidget::resizeEvent(event);
}

void PlaybackGrid::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

}  // namespace talvoro
