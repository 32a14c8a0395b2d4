// PlaybackGrid: the playback page's grid widget, white, holding one
// PlaybackCellWidget at (2, 2) sized to the grid less 5 pixels (layout 1),
// over a PlaybackGridModel. Its hub window takes the cell's UM_CELL_FOCUS
// (the focus moves) and UM_CELL_DBLCLK (nothing in layout 1). Destroy it
// only with the cell idle (CloseAll, then wait for the close), as the live
// grid.
#pragma once

#include <QWidget>

#include "message_hub.h"
#include "playback_cell_widget.h"
#include "playback_grid_model.h"

namespace talvoro {

class PlaybackGrid : public QWidget {
public:
    PlaybackGrid(QtMessageHub& hub, DeviceRegistry* registry, PlaybackCellEnv env, QWidget* parent = nullptr);
    ~PlaybackGrid() override;

    PlaybackGridModel& model() { return model_; }
    PlaybackCellWidget& cellWidget() { return *cell_; }
    PlaybackCell& cell() { return cell_->cell(); }
    WindowId Window() const { return window_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void OnMessage(const HubMessage& m);

    QtMessageHub& hub_;
    WindowId window_ = kNoWindow;
    PlaybackGridModel model_;
    PlaybackCellWidget* cell_ = nullptr;
};

}  // namespace talvoro
