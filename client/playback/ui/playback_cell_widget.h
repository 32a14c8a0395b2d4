// PlaybackCellWidget: the widget of the playback cell. It owns the
// PlaybackCell (client/playback) and the VideoSurface, sized to the whole cell,
// that the players draw into; it opens a window at the message hub and
// hands the cell its session events, file-end messages and mouse events.
// Idle, it shows RGB 72, 78, 92.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "message_hub.h"
#include "playback_cell.h"
#include "video_surface.h"

namespace talvoro {

class PlaybackCellWidget : public QWidget, public PlaybackCellView {
public:
    PlaybackCellWidget(QtMessageHub& hub, PlaybackCellEnv env, QWidget* parent = nullptr);
    ~PlaybackCellWidget() override;

    PlaybackCell& cell() { return *cell_; }
    VideoSurface& surface() { return *surface_; }
    WindowId Window() const { return window_; }

    // PlaybackCellView.
    VideoSink* Surface() override { return surface_->Sink(); }
    void SurfaceSize(int* width, int* height) override;
    Rect SurfaceScreenRect() override { return surface_->ScreenRect(); }
    void GrabPointer(bool grab) override { surface_->GrabPointer(grab); }
    void Repaint() override { update(); }
    void StartRetryTimer(int ms) override { retry_timer_.start(ms); }
    void ShowTitle(const std::string& text) override;
    QLabel& title() { return *title_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void OnMessage(const HubMessage& m);

    QtMessageHub& hub_;
    WindowId window_ = kNoWindow;
    std::unique_ptr<PlaybackCell> cell_;
    VideoSurface* surface_ = nullptr;
    QLabel* title_ = nullptr;  // over the picture, hidden while empty
    QTimer retry_timer_;
};

}  // namespace talvoro
