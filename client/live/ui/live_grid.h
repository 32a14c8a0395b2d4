// LiveGrid: the live page's grid widget. It makes the 36 LiveCellWidgets,
// hands their cells to a GridModel (the page arithmetic, bulk opens and
// closes, the stream rule, talk and saving) and does what the model asks
// of a view: places and hides the cell widgets, paints the white
// background and the 2-pixel 0x00FF00 focus frame just outside the
// focused cell. It receives the cells' UM_CELL_* messages on its own hub
// window: a press in an open cell and the release over another cell swap
// the two, a double click maximises. Full screen takes the grid out of
// its parent (setParent(nullptr), showFullScreen) with the main window
// hidden; Escape's key release brings it back.
#pragma once

#include <QLayout>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "grid_model.h"
#include "live_cell_widget.h"
#include "message_hub.h"

namespace talvoro {

struct LiveGridEnv {
    GridModelEnv model;
    // Every cell's environment; the grid sets grid_window to its own.
    LiveCellEnv cell;
    // Hidden while the grid is full screen; may be null.
    QWidget* main_window = nullptr;
    // The focused cell changed (the page's PTZ panel and toolbar follow it).
    std::function<void(LiveCell* focused)> focus_changed;
    // A context menu was asked over the grid or a cell (the page's menu).
    std::function<void()> context_menu;
};

class LiveGrid : public QWidget, public GridView {
public:
    LiveGrid(QtMessageHub& hub, LiveGridEnv env, QWidget* parent = nullptr);
    ~LiveGrid() override;

    GridModel& model() { return *model_; }
    WindowId Window() const { return window_; }
    // The widget of the cell now at a cell index.
    LiveCellWidget* CellWidget(int index) const;
    LiveCellWidget* WidgetOf(const LiveCell* cell) const;

    // The layout code (0 toggles full screen).
    void SetLayout(int code);
    // Focuses a cell (by index) and tells focus_changed.
    void SetFocusCell(int index);
    void ToggleFullScreen();
    bool IsFullScreen() const { return full_screen_; }
    // The window hidden while the grid is full screen (null: none).
    void SetMainWindow(QWidget* main_window) { env_.main_window = main_window; }

    // GridView.
    void GridSize(int* width, int* height) override;
    void PlaceCell(LiveCell& cell, const Rect& rect) override;
    void HideCell(LiveCell& cell) override;
    void FrameChanged() override;

    // Focuses the shown cell at a point of the grid (a right click's menu
    // is for the cell under the mouse); false when none is there.
    bool FocusCellAt(const QPoint& point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnMessage(const HubMessage& m);
    void FocusMoved();
    // The cell index under a point of the grid; -1 for none.
    int CellAt(const QPoint& point) const;
    void RememberLayoutPlace();
    void RestoreLayoutPlace();

    QtMessageHub& hub_;
    LiveGridEnv env_;
    WindowId window_ = kNoWindow;
    std::vector<LiveCellWidget*> widgets_;  // children, in creation order
    std::unique_ptr<GridModel> model_;
    LiveCell* last_focused_ = nullptr;
    // Where the last left release in a cell ended (cell index), for the
    // drop of a drag.
    int release_target_ = -1;
    bool full_screen_ = false;
    QPointer<QWidget> home_parent_;
    QRect home_geometry_;
    QPointer<QLayout> home_layout_;
    int home_index_ = -1;
    int home_row_ = 0, home_column_ = 0, home_row_span_ = 1, home_column_span_ = 1;
};

}  // namespace talvoro
