/*
 * Shows the recording plan page (mode, storage roots, device tree, week editor) and turns clicks
 * into calls on the PlanController in env_.plan. The controller holds the plans, the disk map and
 * the strategy; the page keeps the selection, the pen and the enable state. After a load, a save
 * or a mode choice it reads the controller again and redraws. The loader's report reaches the
 * widgets through calls_, and hub messages update the tree and the controller before they go on to
 * an open copy dialog. MakePlanPanelFactory ties the lifetime of the controller and of all it
 * refers to into one shared block.
 */
#include "plan_video_dlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include "app_widgets.h"
#include "channel_copy_dlg.h"
#include "common_helpers.h"
#include "device_registry.h"
#include "gui_call_queue.h"
#include "language.h"
#include "message_box.h"
#include "message_hub.h"
#include "record_time_cfg.h"
#include "recording_server_seam.h"
#include "registry_schedora.h"
#include "system/ini_file.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kIconSize = 24;
constexpr int kSwatch = 20;
// In the order of PickerImage.
constexpr const char* kImageFiles[] = {"area.png", "ipc.png", "nvr.png", "ipc_offline.png", "nvr_offline.png"};
// The position is the StrategyMode less one: Build stores i + 1 as the item's data, and the rest
// of the page compares that data, not the index.
constexpr int kModeTexts[] = {646, 647, 648};  // data 1, 2, 3
constexpr int kStorageOverwriteText = 650;  // data 2
constexpr int kStorageStopText = 649;  // data 1
constexpr int kRootColumns[] = {580, 581, 582};
constexpr int kRootWidths[] = {70, 190, 190};
constexpr int kButtonW = 105, kButtonH = 28;
constexpr int kLabelW = 120, kRowH = 20, kListW = 250;
// "The operation succeeded." (ERRORDESCRIPTION), shown for 5 s after a save.
constexpr int kSavedTextId = 488;
constexpr int kSavedShownMs = 5000;
// The pens in the order of the pictures: event, normal, no recording.
constexpr int32_t kPenKinds[] = {4, 1, 0};
enum Level { kLevelArea = 0, kLevelDevice = 1, kLevelChannel = 2 };

// A pen's picture: its cell colour, framed when selected.
QPixmap PenPicture(int32_t kind, bool selected)
{
    QPixmap pixmap(kSwatch, kSwatch);
    pixmap.fill(QColor::fromRgb(CRecordTimeCfg::KindColour(kind)));
    QPainter p(&pixmap);
    p.setPen(QPen(Qt::black, selected ? 3 : 1));
    // The thick pen is centred on the outline, so the rectangle is inset to stay inside the
    // picture. With 20 pixels the selected lines lie at 1 and 18 and cover 0 to 2 and 17 to 19;
    // the thin ones lie at 0 and 19.
    p.drawRect(selected ? QRect(1, 1, kSwatch - 3, kSwatch - 3) : QRect(0, 0, kSwatch - 1, kSwatch - 1));
    return pixmap;
}

// The text colour is fixed because paintEvent fills the page with white whatever the desktop
// theme; a light theme text would vanish on it.
QLabel* Label(QWidget* parent, int id)
{
    auto* label = WithCtrlId(new QLabel(parent), id);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
    return label;
}

}  // namespace

// Channel items with a plan take the plan colour when drawn.
class CPlanVideoDlg::ItemModel : public QStandardItemModel {
public:
    ItemModel(const PlanController& plan, QObject* parent) : QStandardItemModel(parent), plan_(plan) {}
    QVariant data(const QModelIndex& index, int role) const override
    {
        // While the program closes the controller is not asked any more, and a late repaint uses
        // the ordinary colour.
        if (role == Qt::ForegroundRole && index.isValid() && index.data(kPlanLevelRole).toInt() == kLevelChannel &&
            !IsAppClosing()) {
            const uint32_t device = uint32_t(index.parent().data(kPlanIdRole).toInt());
            // As the plan is looked up at drawing time, a change of plans needs only a repaint of
            // the tree's viewport, not new items.
            if (plan_.HasPlan(device, index.data(kPlanIdRole).toInt()))
                return QColor::fromRgb(kPlanRootColour);
        }
        return QStandardItemModel::data(index, role);
    }

private:
    const PlanController& plan_;
};

// The picker is used here only as the source of the tree, hence no plans, device 0 and channel -1.
// calls_ must exist before the loader starts, since the loader's report is posted to it. Build has
// to precede RebuildTree and ApplyMode, which use its widgets.
CPlanVideoDlg::CPlanVideoDlg(PlanPageEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)), tree_data_(*env_.source, nullptr, 0, -1)
{
    calls_ = new GuiCallQueue(this);
    Build();
    tree_data_.Fill();
    RebuildTree();
    ApplyMode();
    if (env_.start_loader) {
        // The callback captures the page, so the loader must be stopped before the page is
        // destroyed. Its argument is not used, because OnLoaded asks the controller itself whether
        // the load succeeded.
        loader_ = std::make_unique<PlanLoader>(env_.plan, env_.round_ms, [this](bool) {
            calls_->Post([this] { OnLoaded(); });
        });
        loader_->Start();
    }
}

// A page may be deleted without a close event, so the loader is stopped here as well.
CPlanVideoDlg::~CPlanVideoDlg() { Close(); }

// Can run twice for one page, from closeEvent and then from the destructor, so it must stay
// harmless when repeated.
void CPlanVideoDlg::Close()
{
    if (loader_)
        loader_->Stop();
}

void CPlanVideoDlg::closeEvent(QCloseEvent* event)
{
    Close();
    QWidget::closeEvent(event);
}

QStandardItemModel* CPlanVideoDlg::TreeModel() const { return model_; }

// Finds the label by pen kind, not by position: kind 4 is at 0, kind 1 at 1 and kind 0 at 2. Any
// other kind gives null.
QLabel* CPlanVideoDlg::Pen(int32_t kind) const
{
    for (size_t i = 0; i < pens_.size(); ++i)
        if (kPenKinds[i] == kind)
            return pens_[i];
    return nullptr;
}

// Creates the widgets once, then sets captions and starting state. Each widget gets its control id
// before the caption loop at the end, which addresses the widgets by id.
void CPlanVideoDlg::Build()
{
    setAutoFillBackground(false);
    global_ = WithCtrlId(new QGroupBox(this), plan_ctrl::kGlobalGroup);
    channel_ = WithCtrlId(new QGroupBox(this), plan_ctrl::kChannelGroup);
    mode_label_ = Label(this, plan_ctrl::kModeLabel);
    mode_ = WithCtrlId(new QComboBox(this), plan_ctrl::kMode);
    for (int i = 0; i < 3; ++i)
        mode_->addItem(QString::fromStdString(CtrlText(kModeTexts[i])), i + 1);
    // Index 2 carries mode 3, so the page starts in that mode and keeps it until a load brings the
    // server's mode.
    mode_->setCurrentIndex(2);
    storage_label_ = Label(this, plan_ctrl::kStorageLabel);
    storage_ = WithCtrlId(new QComboBox(this), plan_ctrl::kStorage);
    // The first entry carries 2 and the second 1, so code that sets this list has to go through
    // findData and not use the value as an index.
    storage_->addItem(QString::fromStdString(CtrlText(kStorageOverwriteText)), 2);
    storage_->addItem(QString::fromStdString(CtrlText(kStorageStopText)), 1);
    storage_->setCurrentIndex(0);
    note_ = Label(this, plan_ctrl::kAutoNote);
    note_->setWordWrap(true);

    roots_ = WithCtrlId(new QTreeWidget(this), plan_ctrl::kRoots);
    roots_->setRootIsDecorated(false);
    roots_->setSelectionBehavior(QAbstractItemView::SelectRows);
    roots_->setColumnCount(3);
    QStringList headers;
    for (int id : kRootColumns)
        headers << QString::fromStdString(CtrlText(id));
    roots_->setHeaderLabels(headers);
    for (int c = 0; c < 3; ++c) {
        roots_->setColumnWidth(c, kRootWidths[c]);
        roots_->headerItem()->setTextAlignment(c, Qt::AlignCenter);
    }
    for (const PlanRoot& r : env_.roots) {
        auto* row = new QTreeWidgetItem(roots_);
        row->setText(0, QString(QChar(r.letter)));
        // This bit ties the row to the disk map: CheckedRoots combines the bits of the ticked rows
        // and MarkRoots tests them against the map.
        row->setData(0, Qt::UserRole, r.bit);
        // A root whose figures could not be queried is still listed and can be ticked; only its
        // size columns stay empty.
        if (r.queried) {
            row->setText(1, QString::fromStdString(FormatByteSize(r.figures.free)));
            row->setText(2, QString::fromStdString(FormatByteSize(r.figures.total)));
        }
        for (int c = 0; c < 3; ++c)
            row->setTextAlignment(c, Qt::AlignCenter);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, Qt::Unchecked);
    }
    // Choosing a row ticks it.
    connect(roots_, &QTreeWidget::itemClicked, this, [](QTreeWidgetItem* item, int column) {
        // Column 0 holds the check box, which Qt toggles itself; toggling again here would undo
        // the user's click.
        if (column != 0)
            item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    });

    model_ = new ItemModel(*env_.plan, this);
    tree_ = WithCtrlId(new QTreeView(this), plan_ctrl::kTree);
    tree_->setModel(model_);
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(kIconSize, kIconSize));
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(tree_, &QTreeView::clicked, this, [this](const QModelIndex& index) { ClickTree(index); });

    editor_ = new CRecordTimeCfg(this);
    enable_ = WithCtrlId(new QToolButton(this), plan_ctrl::kEnable);
    enable_->setAutoRaise(true);
    enable_->setFocusPolicy(Qt::NoFocus);
    enable_->setIconSize(QSize(kSwatch, kSwatch));
    enable_->setStyleSheet("QToolButton { border: none; }");
    connect(enable_, &QToolButton::clicked, this, [this] { ClickEnable(); });
    enable_label_ = Label(this, plan_ctrl::kEnableLabel);
    const int pen_ids[] = {plan_ctrl::kEventPen, plan_ctrl::kNormalPen, plan_ctrl::kNoRecordPen};
    const int pen_label_ids[] = {plan_ctrl::kEventLabel, plan_ctrl::kNormalLabel, plan_ctrl::kNoRecordLabel};
    for (size_t i = 0; i < 3; ++i) {
        pens_[i] = Label(this, pen_ids[i]);
        pen_labels_[i] = Label(this, pen_label_ids[i]);
        // A QLabel has no click signal, so the page watches the pens' mouse events in eventFilter.
        pens_[i]->installEventFilter(this);
        pens_[i]->setCursor(Qt::PointingHandCursor);
    }
    copy_ = WithCtrlId(new QPushButton(this), plan_ctrl::kCopy);
    save_ = WithCtrlId(new QPushButton(this), plan_ctrl::kSave);
    saved_ = new QLabel(this);
    saved_->setObjectName(QStringLiteral("saved"));
    saved_timer_ = new QTimer(this);
    // Starting it again while it runs begins the full time anew, so a second save gets its own 5
    // seconds.
    saved_timer_->setSingleShot(true);
    connect(saved_timer_, &QTimer::timeout, saved_, &QLabel::clear);
    connect(copy_, &QPushButton::clicked, this, [this] { ClickCopy(); });
    connect(save_, &QPushButton::clicked, this, [this] { ClickSave(); });
    // activated is emitted for a user's choice but not for setCurrentIndex, so the places that set
    // the list from code do not come back into SelectMode.
    connect(mode_, &QComboBox::activated, this, [this](int index) { SelectMode(mode_->itemData(index).toInt()); });

    const int captions[] = {plan_ctrl::kGlobalGroup, plan_ctrl::kChannelGroup, plan_ctrl::kModeLabel,
                            plan_ctrl::kStorageLabel, plan_ctrl::kAutoNote, plan_ctrl::kEnableLabel,
                            plan_ctrl::kEventLabel, plan_ctrl::kNormalLabel, plan_ctrl::kNoRecordLabel,
                            plan_ctrl::kCopy, plan_ctrl::kSave};
    // Runs after all the controls exist, and before the constructor's layout, which measures the
    // label texts.
    for (int id : captions)
        SetCtrlText(this, id, CtrlTextKind::DialogItem);
    // The page starts with pen 1 and recording switched off. Both calls need the editor, the pens
    // and the enable button created above.
    ClickPen(1);
    SetEnable(false);
    resize(MainWindow::kWidth - 20, MainWindow::kHeight - MainWindow::kLogoHeight - MainWindow::kCaptionHeight);
}

// A release of any mouse button over a pen selects it, and the event ends there. Other events take
// the normal way.
bool CPlanVideoDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease)
        for (size_t i = 0; i < pens_.size(); ++i)
            if (watched == pens_[i]) {
                ClickPen(kPenKinds[i]);
                return true;
            }
    return QWidget::eventFilter(watched, event);
}

// Keeps pen_, the editor and the pictures in step. All pictures are redrawn, because the pen
// selected before has to lose its frame.
void CPlanVideoDlg::ClickPen(int32_t kind)
{
    pen_ = kind;
    editor_->SetPen(kind);
    for (size_t i = 0; i < pens_.size(); ++i)
        pens_[i]->setPixmap(PenPicture(kPenKinds[i], kPenKinds[i] == kind));
}

// Changes only what the page shows and remembers; the server learns of it when ClickSave puts
// enabled_ into its input. The button is not a checkable one in Qt's sense, so the state is also
// set as a property.
void CPlanVideoDlg::SetEnable(bool on)
{
    enabled_ = on;
    QImage image = LoadAppImage(on ? "check.png" : "uncheck.png");
    enable_->setIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
    enable_->setProperty("checked_state", on);
}

void CPlanVideoDlg::RebuildTree()
{
    // Clearing the model invalidates its indexes and loses the view's selection, so the end of
    // this method finds the item again by its ids.
    model_->clear();
    std::array<QIcon, 5> icons;
    for (size_t i = 0; i < icons.size(); ++i) {
        const QImage image = LoadAppImage(kImageFiles[i]);
        if (!image.isNull())
            icons[i] = QIcon(QPixmap::fromImage(image.scaled(kIconSize, kIconSize)));
    }
    auto make = [](const std::string& text, int level, int id, const QIcon& icon) {
        auto* item = new QStandardItem(icon, QString::fromStdString(text));
        item->setData(level, kPlanLevelRole);
        item->setData(id, kPlanIdRole);
        item->setEditable(false);
        return item;
    };
    for (const PickerAreaItem& a : tree_data_.Tree()) {
        QStandardItem* area = make(a.name, kLevelArea, a.id, icons[size_t(PickerImage::Area)]);
        for (const PickerDeviceItem& d : a.devices) {
            QStandardItem* device =
                make(d.alias, kLevelDevice, d.id, icons[size_t(ChannelCopyPicker::DeviceImage(d))]);
            for (const PickerChannelItem& c : d.channels)
                device->appendRow(
                    make(c.name, kLevelChannel, c.channel, icons[size_t(ChannelCopyPicker::ChannelImage(d))]));
            area->appendRow(device);
        }
        model_->appendRow(area);
    }
    tree_->expandAll();
    // The selection survives a rebuild when its item is still there.
    if (channel_selected_ || device_selected_) {
        // For a selected device selected_channel_ is 0, which may also be a real channel, so the
        // flag decides whether the device (-1) or the channel is looked up.
        const QModelIndex index = FindItem(int32_t(selected_device_), channel_selected_ ? selected_channel_ : -1);
        // Setting the current index does not emit clicked, so ClickTree does not run and a week
        // being edited stays in the editor.
        if (index.isValid())
            tree_->setCurrentIndex(index);
        else {
            // The selected item is gone. Clearing the flags first lets ApplyMode disable Save and
            // Copy in mode 1, so that neither can act on a device that left the tree.
            channel_selected_ = device_selected_ = false;
            ApplyMode();
        }
    }
}

// Gives an invalid index when the device is absent, or when it is present but lacks the channel. A
// negative channel asks for the device's own item.
QModelIndex CPlanVideoDlg::FindItem(int32_t device_id, int32_t channel) const
{
    for (int a = 0; a < model_->rowCount(); ++a) {
        QStandardItem* area = model_->item(a);
        for (int d = 0; d < area->rowCount(); ++d) {
            QStandardItem* device = area->child(d);
            if (device->data(kPlanIdRole).toInt() != device_id)
                continue;
            if (channel < 0)
                return device->index();
            for (int c = 0; c < device->rowCount(); ++c)
                if (device->child(c)->data(kPlanIdRole).toInt() == channel)
                    return device->child(c)->index();
            return {};
        }
    }
    return {};
}

int32_t CPlanVideoDlg::SelectedMode() const { return mode_->currentData().toInt(); }

// Ticked rows with the bits 1 and 4 give 5; with no row ticked the result is 0.
uint32_t CPlanVideoDlg::CheckedRoots() const
{
    uint32_t bits = 0;
    for (int i = 0; i < roots_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = roots_->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked)
            bits |= row->data(0, Qt::UserRole).toUInt();
    }
    return bits;
}

// Rows of the disk map are ticked and drawn in the plan colour; the
// storage list shows the map's choice.
void CPlanVideoDlg::MarkRoots()
{
    const schedora::DiskMapRow map = env_.plan->DiskMap();
    for (int i = 0; i < roots_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = roots_->topLevelItem(i);
        const bool in_map = (map.DiskMap & row->data(0, Qt::UserRole).toUInt()) != 0;
        // Rows are only ticked here, not unticked, so a root the user has just chosen keeps its
        // tick through a refresh. A DiskMap of 5 ticks the rows with the bits 1 and 4 and leaves
        // the row with bit 2 alone.
        if (in_map)
            row->setCheckState(0, Qt::Checked);
        // An empty brush takes the row back to the default colour when its root is no longer in
        // the map.
        for (int c = 0; c < 3; ++c)
            row->setForeground(c, in_map ? QBrush(QColor::fromRgb(kPlanRootColour)) : QBrush());
    }
    // findData gives -1 for a value the list does not offer, and the choice shown then stays.
    const int storage = storage_->findData(map.StorageStrategy);
    if (storage >= 0)
        storage_->setCurrentIndex(storage);
}

// Runs by way of calls_ once the loader reports. After a failed load the mode list keeps its
// value, but the rest is still brought up to date. load_done_ is set in both cases, so it means
// the attempt is over, not that it succeeded.
void CPlanVideoDlg::OnLoaded()
{
    if (env_.plan->Loaded()) {
        const int index = mode_->findData(env_.plan->Strategy().StrategyMode);
        if (index >= 0)
            mode_->setCurrentIndex(index);
    }
    MarkRoots();
    ApplyMode();
    update();
    load_done_ = true;
}

// Only the view changes: the chosen mode is not passed to the controller until ClickSave. A value
// that is not in the list leaves the list as it is, and the page is still refreshed.
void CPlanVideoDlg::SelectMode(int32_t mode)
{
    const int index = mode_->findData(mode);
    if (index >= 0)
        mode_->setCurrentIndex(index);
    saved_->clear();
    Refresh();
}

void CPlanVideoDlg::Refresh()
{
    env_.plan->Refresh();
    MarkRoots();
    ApplyMode();
    // The plan colours come from the model's data() while drawing, so the view has to be told to
    // repaint.
    tree_->viewport()->update();
}

// Derives visibility and button states from the mode shown in the list and from the selection, so
// it must follow each change of either made by code.
void CPlanVideoDlg::ApplyMode()
{
    const bool custom = SelectedMode() == 1;
    for (QWidget* w : std::initializer_list<QWidget*>{global_, channel_, roots_, storage_label_, storage_, tree_,
                                                      editor_, enable_, enable_label_, pens_[1], pens_[2],
                                                      pen_labels_[1], pen_labels_[2], copy_})
        w->setVisible(custom);
    // The event pen is not offered.
    pens_[0]->setVisible(false);
    pen_labels_[0]->setVisible(false);
    if (custom) {
        // Storage shows in every mode where the disk map is chosen by hand.
        note_->setVisible(false);
        // In mode 1 Save and Copy act on one channel, so an area or a device is not enough to
        // enable them.
        save_->setEnabled(channel_selected_);
        copy_->setEnabled(channel_selected_);
    } else {
        storage_label_->setVisible(false);
        storage_->setVisible(false);
        // The remark belongs to mode 2 alone; mode 3 shows neither it nor the storage list.
        note_->setVisible(SelectedMode() == 2);
        // In the other modes a save does not depend on the selection in the tree.
        save_->setEnabled(true);
    }
    // The mode row and Save have different places in mode 1 and in the others, so the page is laid
    // out again.
    Layout();
}

void CPlanVideoDlg::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Layout();
}

void CPlanVideoDlg::Layout()
{
    // A resize can arrive before Build has made the widgets.
    if (!roots_)
        return;
    const int w = width(), h = height();
    const QRect global(10, 0, w - 20, h / 3);
    // At a height of 600 the upper group takes 200 and the lower one 600 - 200 - 45 = 355, which
    // leaves a strip of 45 pixels at the bottom for Save.
    const QRect channel(10, h / 3, w - 20, h - h / 3 - 45);
    global_->setGeometry(global);
    channel_->setGeometry(channel);
    const bool custom = SelectedMode() == 1;
    const int row_y = global.y() + 30;
    int row_x = global.x() + 10;
    if (custom) {
        roots_->setGeometry(global.x() + 10, global.y() + 20, global.width() / 2 - 110, global.height() - 30);
        // In mode 1 the table fills the left half and the mode row starts at the middle; otherwise
        // the row starts at the left edge.
        row_x = global.x() + global.width() / 2;
    }
    // The lists start after the longer label (a translation's too), with a gap.
    int label_w = kLabelW;
    for (const QLabel* l : {mode_label_, storage_label_})
        label_w = std::max(label_w, l->fontMetrics().horizontalAdvance(l->text()) + 10);
    mode_label_->setGeometry(row_x, row_y, label_w, kRowH);
    mode_->setGeometry(row_x + label_w, row_y, kListW, kRowH);
    storage_label_->setGeometry(row_x, row_y + 40, label_w, kRowH);
    storage_->setGeometry(row_x + label_w, row_y + 40, kListW, kRowH);
    note_->setGeometry(row_x, row_y + 80, label_w + kListW, 2 * kRowH);

    // The channel group: the tree on the left, the editor and its boxes to
    // its right, Copy at the lower right.
    const QRect inner = channel.adjusted(10, 20, -10, -10);
    const QSize editor = editor_->size();
    // The tree gets what the editor leaves. With 900 pixels inside and an editor of 600 that is
    // 270; the 30 taken off cover the gap of 20 before the editor and a margin of 10. It does not
    // go below 150, even if the editor is then pushed to the right.
    const int tree_w = std::max(150, inner.width() - editor.width() - 30);
    tree_->setGeometry(inner.x(), inner.y(), tree_w, inner.height());
    const int ex = inner.x() + tree_w + 20;
    editor_->move(ex, inner.y());
    int y = inner.y() + editor.height() + 10;
    enable_->setGeometry(ex, y, kRowH + 4, kRowH + 4);
    enable_label_->setGeometry(ex + kRowH + 8, y + 2, kLabelW, kRowH);
    int px = ex + kRowH + 8 + kLabelW + 10;
    for (size_t i = 0; i < pens_.size(); ++i) {
        pens_[i]->setGeometry(px, y + 2, kSwatch, kSwatch);
        pen_labels_[i]->setGeometry(px + kSwatch + 6, y + 2, kLabelW, kRowH);
        // A hidden event pen takes no room, so the next pen moves into its place. A shown one
        // moves the position on by 20 + 6 + 120 + 10 = 156 pixels.
        if (i > 0 || pens_[0]->isVisible())
            px += kSwatch + 6 + kLabelW + 10;
    }
    copy_->setGeometry(channel.right() - 10 - kButtonW, channel.bottom() - 10 - kButtonH, kButtonW, kButtonH);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1; (45 - 28) / 2 = 8 then
    // centres Save in the bottom strip. In the other modes Save is centred on the storage row, 4
    // pixels above its top. The storage list is hidden there, but it was given a geometry above
    // and still serves as the anchor.
    if (custom)
        save_->setGeometry(copy_->x(), channel.bottom() + 1 + (45 - kButtonH) / 2, kButtonW, kButtonH);
    else
        save_->setGeometry(storage_->geometry().right() + 20, row_y + 40 - (kButtonH - kRowH) / 2, kButtonW,
                           kButtonH);
    // The confirmation left of Save, as wide as its text.
    const int saved_w = saved_->fontMetrics().horizontalAdvance(saved_->text()) + 10;
    saved_->setGeometry(save_->x() - 10 - saved_w, save_->y(), saved_w, kButtonH);
    saved_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void CPlanVideoDlg::paintEvent(QPaintEvent*)
{
    QPixmap buffer(size());
    buffer.fill(Qt::white);
    QPainter(this).drawPixmap(0, 0, buffer);
}

// Writes a full set of 24-character strings of '0', so nothing of the week shown before is left in
// the editor.
void CPlanVideoDlg::ShowEmptyWeek()
{
    schedora::RecordChannelRow empty;
    empty.TimeSegment.fill(std::string(24, '0'));
    editor_->SetWeekSchedule(empty);
}

// Without a stored plan both the enable state and the week are reset. Otherwise the values of the
// previous channel would stay on the page, and the next save would store them for this one.
void CPlanVideoDlg::ShowPlan(uint32_t device_id, int32_t channel)
{
    if (const auto plan = env_.plan->FindPlan(device_id, channel)) {
        SetEnable(plan->Enable != 0);
        editor_->SetWeekSchedule(*plan);
        return;
    }
    SetEnable(false);
    ShowEmptyWeek();
}

void CPlanVideoDlg::ClickTree(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    saved_->clear();  // it told of the last selection's save
    tree_->setCurrentIndex(index);
    const int level = index.data(kPlanLevelRole).toInt();
    // The two flags say whether the stored ids count. A click on an area clears both but leaves
    // selected_device_ and selected_channel_ as they were, so the ids must not be used without
    // testing a flag.
    channel_selected_ = level == kLevelChannel;
    device_selected_ = level == kLevelDevice;
    if (level == kLevelArea) {
        ShowEmptyWeek();
    } else if (level == kLevelDevice) {
        selected_device_ = uint32_t(index.data(kPlanIdRole).toInt());
        // A device shows the plan of its channel 0, and ClickEnable asks the controller about the
        // same channel.
        selected_channel_ = 0;
        ShowPlan(selected_device_, 0);
    } else {
        selected_device_ = uint32_t(index.parent().data(kPlanIdRole).toInt());
        selected_channel_ = index.data(kPlanIdRole).toInt();
        ShowPlan(selected_device_, selected_channel_);
    }
    // In the other modes Save stays enabled whatever is selected.
    if (SelectedMode() == 1) {
        save_->setEnabled(channel_selected_);
        copy_->setEnabled(channel_selected_);
    }
}

// The state flips first and without regard to the selection. With a device or channel selected the
// controller then decides from the new state whether the week is to be filled; if so, pen 1 is
// taken up again and the editor gets strings of 24 'A'.
void CPlanVideoDlg::ClickEnable()
{
    SetEnable(!enabled_);
    if (!(channel_selected_ || device_selected_))
        return;
    if (env_.plan->EnableFillsWeek(enabled_, selected_device_, selected_channel_)) {
        ClickPen(1);
        schedora::RecordChannelRow all;
        all.TimeSegment.fill(std::string(24, 'A'));
        editor_->SetWeekSchedule(all);
    }
}

// Returns the code unchanged, so callers can report and return in one statement; 0 opens no box.
int CPlanVideoDlg::Show(int code)
{
    if (code != 0)
        ShowErrorBox(code, this);
    return code;
}

// Gathers the whole page into one input and leaves it to the controller to use what the mode
// needs. Whatever the outcome, the page is then brought back in line with the controller before an
// error is shown.
int CPlanVideoDlg::ClickSave()
{
    PlanSaveInput in;
    in.mode = SelectedMode();
    in.checked_roots = CheckedRoots();
    in.storage = storage_->currentData().toInt();
    // Tells whether the two ids after it name a chosen channel; they may date from an earlier
    // selection.
    in.channel_selected = channel_selected_;
    in.device_id = selected_device_;
    in.channel = selected_channel_;
    in.enable = enabled_;
    schedora::RecordChannelRow week;
    editor_->GetWeekSchedule(week);
    in.week = week.TimeSegment;
    // Cleared before the attempt, so a failed save does not stand beside the confirmation of an
    // earlier one.
    saved_->clear();
    const int rc = env_.plan->Save(in);
    // Only a save the server took in full is confirmed.
    if (rc == 0) {
        saved_->setText(QString::fromStdString(ClientLanguage().LanguageText(kErrorDescription, kSavedTextId)));
        saved_timer_->start(kSavedShownMs);
    }
    // A refused mode change leaves the server's mode in the list.
    const int index = mode_->findData(env_.plan->Strategy().StrategyMode);
    // Without a successful load the strategy is not the server's, so the user's choice stays.
    // setCurrentIndex does not emit activated, hence the call of ApplyMode by hand.
    if (env_.plan->Loaded() && index >= 0 && index != mode_->currentIndex()) {
        mode_->setCurrentIndex(index);
        ApplyMode();
    }
    MarkRoots();
    tree_->viewport()->update();
    // The confirmation's box is as wide as its text, which has just changed.
    Layout();
    return Show(rc);
}

// The checks run from general to particular: the controller must be ready, then something must be
// selected, then it must be a channel, then the controller must accept that channel as a source.
// With nothing selected, or an area, the click does nothing and gives 0.
int CPlanVideoDlg::ClickCopy()
{
    if (const int rc = env_.plan->CheckReady(); rc != 0)
        return Show(rc);
    if (!channel_selected_ && !device_selected_)
        return 0;
    if (!channel_selected_)
        return Show(kAppChoosePath);
    if (const int rc = env_.plan->CheckCopy(selected_device_, selected_channel_); rc != 0)
        return Show(rc);
    const std::shared_ptr<PlanController> plan = env_.plan;  // the picker's hold on the plans
    std::vector<schedora::CopyDestination> chosen;
    // A function given in the environment takes the place of the dialog and supplies the
    // destinations itself.
    if (env_.run_picker) {
        chosen = env_.run_picker(this, int32_t(selected_device_), selected_channel_);
    } else {
        CChannelCopyDlg dlg(*env_.source, plan.get(), int32_t(selected_device_), selected_channel_, this);
        if (env_.hub && env_.own_window)
            dlg.SetNotifyOwner(env_.hub, env_.own_window());
        // exec() runs its own event loop, so this page goes on handling hub messages meanwhile.
        // That is how the dialog's registration arrives in notify_ and how device changes reach
        // the dialog.
        dlg.exec();
        chosen = dlg.Result();
    }
    // The dialog and its hub window are gone by now, so nothing more may be forwarded to that id.
    notify_.store(kNoWindow);
    const int rc = plan->ApplyCopy(selected_device_, selected_channel_, chosen);
    tree_->viewport()->update();
    return Show(rc);
}

// Does nothing while no window is registered. The message is copied because the hub call takes it
// by move and the caller's message is const.
void CPlanVideoDlg::Forward(const HubMessage& m, bool send)
{
    const WindowId target = notify_.load();
    if (target == kNoWindow || !env_.hub)
        return;
    HubMessage copy = m;
    if (send)
        env_.hub->SendTo(target, std::move(copy));
    else
        env_.hub->PostTo(target, std::move(copy));
}

void CPlanVideoDlg::OnDeviceListChanged(const HubMessage& m)
{
    // The type is in the low 16 bits of lparam: 0x00050002 gives 2.
    const int type = int(uint32_t(m.lparam) & 0xFFFF);
    const DeviceListNotice notice = DecodeDeviceListChanged(m.wparam, m.lparam);
    // A modified device goes on to the controller only when the message carried its record, and
    // KXP2P devices are left out.
    if (type == kPickerDeviceModified && notice.device && notice.device->protocol != kProtocolKXP2P)
        env_.plan->OnDeviceModified(ToSchedoraDevice(*notice.device));
    if (tree_data_.OnDeviceListChanged(notice))
        RebuildTree();
    if (type == kPickerDevicesDeleted && !notice.deleted.empty()) {
        const std::vector<uint32_t> ids(notice.deleted.begin(), notice.deleted.end());
        // When the environment gives no such function, true is passed.
        env_.plan->RemoveDevices(ids, env_.clean_records ? env_.clean_records() : true);
    }
    // This asks for the mode in the controller's strategy, not the one shown in the list, which
    // the user may have changed without saving.
    if (type == kPickerDeviceAdded && env_.plan->Strategy().StrategyMode == 2)
        env_.plan->AddToAutomaticPlan(uint32_t(notice.id));
    // The lent addresses are valid only while this message is handled.
    const bool send = type == kPickerDevicesDeleted || type == kPickerDeviceModified || type == kPickerAreaAdded ||
                      type == kPickerAreaRenamed;
    Forward(m, send);
}

void CPlanVideoDlg::HandleMessage(const HubMessage& m)
{
    switch (m.message) {
    case kUmDeviceListChanged:
        OnDeviceListChanged(m);
        break;
    case kUmDeviceStatus:
        // A status message for a device that the source does not know is dropped, for the tree as
        // well as for the dialog.
        if (env_.source->FindDevice(int32_t(m.wparam))) {
            if (tree_data_.OnDeviceStatus(int32_t(m.wparam)))
                RebuildTree();
            // The device is named by its id alone, so nothing lent has to outlive the call and the
            // message can be posted.
            Forward(m, false);
        }
        break;
    case kUmDeviceChannelsLoaded:
        // Loaded channels of KXP2P devices, like those of unknown devices, change neither the tree
        // nor the dialog.
        if (const auto d = env_.source->FindDevice(int32_t(m.wparam)); d && d->record.protocol != kProtocolKXP2P) {
            if (tree_data_.OnChannelsLoaded(int32_t(m.wparam)))
                RebuildTree();
            Forward(m, false);
        }
        break;
    case kUmRegisterNotifyWindow:
        // The latest registration replaces the one before, so one window at a time gets the
        // forwarded messages.
        notify_.store(WindowId(m.lparam));
        break;
    default:
        break;
    }
}

PanelFactory MakePlanPanelFactory(std::function<SchedoraEndpoint()> endpoint, std::string config_dir)
{
    // The factory is called later than it is made, so it keeps its own copies of the endpoint
    // function and the folder.
    return [endpoint = std::move(endpoint), config_dir = std::move(config_dir)](const PanelContext& c) {
        // The page cannot work without the registry and the settings, so the caller gets an empty
        // instance.
        if (!c.registry || !c.settings)
            return PanelInstance{};
        // Everything the controller reaches lives as long as the controller.
        struct Parts {
            // The order of these members matters. They are built from top to bottom and destroyed
            // in reverse: stats comes before storage, which is given it, and plan comes last
            // because it is given server, storage and devices.
            RegistryPickerSource source;
            SchedoraPlanServer server;
            StatvfsStats stats;
            ClientPlanStorage storage;
            RegistryPlanDevices devices;
            PlanController plan;
            Parts(DeviceRegistry& r, ClientSettings& s, std::function<SchedoraEndpoint()> e, std::vector<PlanRoot> rows)
                : source(r), server(std::move(e)), storage(s, std::move(rows), stats), devices(r),
                  plan(server, storage, devices)
            {
            }
        };
        // The storage roots are read each time a panel is made, so a changed config.ini shows in
        // the next page but not in one already open.
        platform::IniFile ini;
        ini.Load(RecordingServerFolder(config_dir) + "/config.ini");
        StatvfsStats stats;
        std::vector<PlanRoot> rows = ListPlanRoots(schedora::ReadStorageRoots(ini), stats);
        // The block gets a copy of the rows here; they are moved into the page's environment
        // further down, so this line has to come first.
        auto parts = std::make_shared<Parts>(*c.registry, *c.settings, endpoint, rows);
        PlanPageEnv env;
        env.source = &parts->source;
        // This pointer leads to the plan but owns the whole block. As long as the page or its
        // loader holds it, the server, the storage and the devices exist too, and so does the
        // source, to which env.source is only a plain pointer.
        env.plan = std::shared_ptr<PlanController>(parts, &parts->plan);
        env.roots = std::move(rows);
        env.hub = c.hub;
        MainWindow* main = c.main;
        // The window is looked up when the copy dialog needs it, because the panel does not exist
        // yet at this point.
        env.own_window = [main] { return main->PanelWindow(panel::kRecordingPlan); };
        ClientSettings* settings = c.settings;
        // Read at each removal of devices, so a change of the setting applies without a new page.
        env.clean_records = [settings] { return settings->Settings().clean_records != 0; };
        return MessagePanel(new CPlanVideoDlg(std::move(env), c.main));
    };
}

}  // namespace talvoro
