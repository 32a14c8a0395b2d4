/*
 * Shows the live cells in a grid and turns what happens in them into calls on a GridModel. The
 * model answers through PlaceCell, HideCell and FrameChanged, while focus, drag and double-click
 * messages come back from the cells through OnMessage. Focus changes made here go through
 * FocusMoved, which tells the page when the focused cell differs from the last one reported. Full
 * screen detaches the widget from its parent, so parent, geometry and layout place are stored
 * first and put back on return.
 */
#include "live_grid.h"

#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace talvoro {

namespace {

constexpr uint32_t kFrameColour = 0x00FF00;
constexpr int kFrameWidth = 2;

}  // namespace

LiveGrid::LiveGrid(QtMessageHub& hub, LiveGridEnv env, QWidget* parent)
    : QWidget(parent), hub_(hub), env_(std::move(env))
{
    setFocusPolicy(Qt::StrongFocus);
    window_ = hub_.OpenWindow(this, [this](const HubMessage& m) { OnMessage(m); });
    // The cells get a copy of the environment that names this grid as their window, so window_
    // must be open before the loop.
    LiveCellEnv cell_env = env_.cell;
    cell_env.grid_window = window_;
    std::vector<LiveCell*> cells;
    for (int i = 0; i < kGridCells; ++i) {
        auto* w = new LiveCellWidget(hub_, i, cell_env, this);
        // The filter lets eventFilter see a button release on the surface before the surface
        // handles it.
        w->surface().installEventFilter(this);
        w->hide();
        widgets_.push_back(w);
        cells.push_back(&w->cell());
    }
    model_ = std::make_unique<GridModel>(std::move(cells), env_.model, this);
    last_focused_ = model_->Focused();
}

LiveGrid::~LiveGrid()
{
    // The hub window goes before model_, which OnMessage uses. model_ goes before the cells it
    // points to, because the child widgets that own them are deleted later, in the QWidget
    // destructor.
    hub_.CloseWindow(window_);
    model_.reset();
}

// Searches by cell and not by index, because the model can move cells to other places while
// widgets_ keeps creation order.
LiveCellWidget* LiveGrid::WidgetOf(const LiveCell* cell) const
{
    for (LiveCellWidget* w : widgets_)
        if (&w->cell() == cell)
            return w;
    return nullptr;
}

LiveCellWidget* LiveGrid::CellWidget(int index) const { return WidgetOf(model_->Cell(index)); }

void LiveGrid::SetLayout(int code)
{
    // True is the model's request to switch full screen, in either direction.
    if (model_->SetLayout(code))
        ToggleFullScreen();
    FocusMoved();
}

void LiveGrid::SetFocusCell(int index)
{
    model_->SetFocusCell(index);
    FocusMoved();
}

void LiveGrid::ToggleFullScreen()
{
    if (!full_screen_) {
        full_screen_ = true;
        home_parent_ = parentWidget();
        home_geometry_ = geometry();
        RememberLayoutPlace();
        // Detached before the main window is hidden, since a child would disappear along with it.
        setParent(nullptr);
        showFullScreen();
        if (env_.main_window)
            env_.main_window->hide();
        setFocus();
        return;
    }
    full_screen_ = false;
    if (env_.main_window)
        env_.main_window->show();
    // Changing the parent hides a widget, so show() follows once window state, geometry and layout
    // place are back.
    setParent(home_parent_);
    setWindowState(windowState() & ~Qt::WindowFullScreen);
    setGeometry(home_geometry_);
    RestoreLayoutPlace();
    show();
    model_->Arrange(false, true);
}

// Leaving the parent takes the grid out of the parent's layout; the place
// is remembered so the grid goes back where it was.
void LiveGrid::RememberLayoutPlace()
{
    home_layout_ = home_parent_ ? home_parent_->layout() : nullptr;
    home_index_ = home_layout_ ? home_layout_->indexOf(this) : -1;
    if (auto* grid = qobject_cast<QGridLayout*>(home_layout_.data()); grid && home_index_ >= 0)
        grid->getItemPosition(home_index_, &home_row_, &home_column_, &home_row_span_, &home_column_span_);
}

void LiveGrid::RestoreLayoutPlace()
{
    // The layout pointer is null if the layout was deleted during full screen, and the index is -1
    // if the grid was in no layout. The saved geometry alone applies then.
    if (!home_layout_ || home_index_ < 0)
        return;
    if (auto* box = qobject_cast<QBoxLayout*>(home_layout_.data()))
        box->insertWidget(home_index_, this);
    else if (auto* grid = qobject_cast<QGridLayout*>(home_layout_.data()))
        grid->addWidget(this, home_row_, home_column_, home_row_span_, home_column_span_);
    else
        home_layout_->addWidget(this);
}

void LiveGrid::GridSize(int* width, int* height)
{
    *width = this->width();
    *height = this->height();
}

void LiveGrid::PlaceCell(LiveCell& cell, const Rect& r)
{
    if (LiveCellWidget* w = WidgetOf(&cell)) {
        w->setGeometry(r.left, r.top, r.Width(), r.Height());
        w->show();
    }
}

void LiveGrid::HideCell(LiveCell& cell)
{
    if (LiveCellWidget* w = WidgetOf(&cell))
        w->hide();
}

void LiveGrid::FrameChanged() { update(); }

void LiveGrid::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    Rect r;
    if (!model_->FrameRect(&r))
        return;
    // The ring of two pixels just outside the cell, in the gap around it.
    const QColor green = QColor::fromRgb(kFrameColour);
    // A cell at 10,10 that is 100 wide gets a top bar from x 8, 104 wide, on rows 8 and 9. Top and
    // bottom bars include the corners, so the side bars need just the cell's height.
    const int f = kFrameWidth;
    painter.fillRect(QRect(r.left - f, r.top - f, r.Width() + 2 * f, f), green);
    painter.fillRect(QRect(r.left - f, r.bottom, r.Width() + 2 * f, f), green);
    painter.fillRect(QRect(r.left - f, r.top, f, r.Height()), green);
    painter.fillRect(QRect(r.right, r.top, f, r.Height()), green);
}

void LiveGrid::resizeEvent(QResizeEvent* event)
{
    model_->Arrange(false, true);
    QWidget::resizeEvent(event);
}

void LiveGrid::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && full_screen_) {
        ToggleFullScreen();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void LiveGrid::contextMenuEvent(QContextMenuEvent* event)
{
    if (env_.context_menu)
        env_.context_menu();
    event->accept();
}

int LiveGrid::CellAt(const QPoint& point) const
{
    for (int i = 0; i < kGridCells; ++i) {
        // CellWidget goes through the model's current order, so the index found is the cell's
        // place now, not its creation number.
        LiveCellWidget* w = CellWidget(i);
        if (w && w->isVisible() && w->geometry().contains(point))
            return i;
    }
    return -1;
}

bool LiveGrid::eventFilter(QObject* watched, QEvent* event)
{
    // A release belongs to the surface that had the press; the drop goes to
    // the cell under the pointer.
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(event);
        // A release in a gap or outside the grid gives -1, which also clears an earlier target.
        if (auto* surface = qobject_cast<QWidget*>(watched); surface && me->button() == Qt::LeftButton)
            release_target_ = CellAt(surface->mapTo(this, me->position().toPoint()));
    }
    return QWidget::eventFilter(watched, event);
}

bool LiveGrid::FocusCellAt(const QPoint& point)
{
    const int index = CellAt(point);
    if (index < 0)
        return false;
    model_->SetFocusCell(index);
    FocusMoved();
    return true;
}

void LiveGrid::FocusMoved()
{
    LiveCell* focused = model_->Focused();
    // Comparing with the last reported cell lets callers run this after each operation without
    // repeating a notice.
    if (focused == last_focused_)
        return;
    last_focused_ = focused;
    if (env_.focus_changed)
        env_.focus_changed(focused);
}

void LiveGrid::OnMessage(const HubMessage& m)
{
    // A cell pointer for the focus and opened messages. kUmCellClosed carries a number in lparam,
    // so cell must not be used there.
    auto* cell = reinterpret_cast<LiveCell*>(m.lparam);
    switch (m.message) {
    case kUmCellFocus: {
        const int index = model_->IndexOf(cell);
        if (m.wparam == 1) {
            model_->BeginDrag(index);
            break;
        }
        // The target recorded by eventFilter serves one drop. Without one the sender's own index
        // is used: a drag from cell 2 released in a gap drops on cell 2 itself.
        const int target = release_target_ >= 0 ? release_target_ : index;
        release_target_ = -1;
        model_->Drop(target);
        FocusMoved();
        break;
    }
    case kUmCellDblClk:
        model_->ToggleMaximised();
        FocusMoved();
        break;
    case kUmCellOpened:
        model_->OnCellOpened(cell);
        FocusMoved();
        break;
    case kUmCellClosed:
        model_->OnCellClosed(int32_t(m.lparam));
        break;
    default:
        break;
    }
}

}  // namespace talvoro
