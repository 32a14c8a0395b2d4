// LiveCellWidget: the widget of one live cell. It owns the LiveCell (the
// state machine of client/live), the 20-pixel title strip with the close
// and QR buttons, the VideoSurface below it and the 3 s timer of an open
// failure's text; it opens a window at the message hub and hands the cell
// its session events, stream-switch requests, mouse events and timer.
//
// The grid (c08) makes 36 of these: it gives each its index and the
// environment (grid window, settings, texts), calls the cell's operations
// (cell()), and receives UM_CELL_FOCUS, UM_CELL_DBLCLK, UM_CELL_OPENED and
// UM_CELL_CLOSED on its own window.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "live_cell.h"
#include "message_hub.h"
#include "video_surface.h"

namespace talvoro {

class SkinButton;

class LiveCellWidget : public QWidget, public LiveCellView {
public:
    LiveCellWidget(QtMessageHub& hub, int index, LiveCellEnv env, QWidget* parent = nullptr);
    ~LiveCellWidget() override;

    LiveCell& cell() { return *cell_; }
    VideoSurface& surface() { return *surface_; }
    WindowId Window() const { return window_; }
    QLabel& title() { return *title_; }
    QAbstractButton& closeButton();
    QAbstractButton& qrButton();

    // LiveCellView.
    VideoSink* Surface() override { return surface_->Sink(); }
    void SurfaceSize(int* width, int* height) override;
    void SetTitleText(const std::string& text) override;
    void ShowButtons(bool close, bool qr, bool open_look) override;
    void PlaceSurface(const Rect& rect) override;
    void CellSize(int* width, int* height) override;
    void StartErrorTimer(int ms) override;
    void StopErrorTimer() override;
    void GrabPointer(bool grab) override;
    void StartRetryTimer(int ms) override;
    Rect SurfaceScreenRect() override;


protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void OnMessage(const HubMessage& m);
    // The title as it fits the strip: its last part ("device offline",
    // "recording", else the channel) stays whole and the name before it
    // gives way, so the state stays readable in small cells.
    void ShowTitle();

    QtMessageHub& hub_;
    WindowId window_ = kNoWindow;
    std::unique_ptr<LiveCell> cell_;
    QLabel* title_ = nullptr;
    SkinButton* close_ = nullptr;
    SkinButton* qr_ = nullptr;
    VideoSurface* surface_ = nullptr;
    QString title_text_;  // the whole title
    QTimer error_timer_;
    QTimer retry_timer_;
    bool open_look_ = false;
};

}  // namespace talvoro
