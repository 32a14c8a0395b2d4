/*
 * Runs the live page: a device tree and PTZ panel on the left, the grid with its toolbar, and the
 * alarm list below. User commands from the tree, the menus and the toolbar become calls on the
 * grid's model, and result codes from many of them end in ShowResult. Hub messages enter through
 * HandleMessage and bring the tree images, cell titles and buttons up to date. focus_ holds the
 * focused cell and is shared with the PTZ panel, so it has to be stored before anything that reads
 * it runs. SaveAndClose stores the page's state and closes the cells, and does its work once.
 */
#include "live_page.h"

#include <QApplication>
#include <algorithm>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>

#include "app_settings.h"
#include "app_widgets.h"
#include "device_info_executors.h"
#include "device_list_change.h"
#include "device_registry.h"
#include "file_saved_popup.h"
#include "device_tree_items.h"
#include "language.h"
#include "message_box.h"
#include "skin_button.h"
#include "ui_texts.h"
#include "user_store.h"

namespace talvoro {

namespace {

constexpr int kOperationRunningTextId = 315;
constexpr int kStopTalkTextId = 332;
constexpr int kZoomOnTextId = 328;
constexpr int kMainStreamTextId = 360;
constexpr int kSubStreamTextId = 361;
constexpr int kWindowTextId = 187;
constexpr int kFullScreenTextId = 186;
constexpr int kDeviceTalkTextId = 559;
constexpr int kChannelTalkTextId = 558;

using namespace device_tree;

// Passed to PageTree, which loads these images once. SetItemImage shows no icon for a name that is
// not in this list, so a new image name has to be added here too.
const char* const kIconNames[] = {"area.png",        "cloud.png",   "ipc.png",      "nvr.png",
                                  "ipc_offline.png", "nvr_offline.png", "playing.png", "play_offline.png",
                                  "speaking.png",    "speak_offline.png"};

// Toolbar buttons: id, images (in, out), tooltip text, x offset.
struct Tool {
    int id;
    const char* in;
    const char* out;
    int tip;
    int x;
};
// The x offsets count from the grid's left edge. The 0 of kHideAlarms is not used, because Layout
// centres that button.
constexpr Tool kTools[] = {
    {live_ctrl::kCloseAll, "stopin.png", "stopout.png", 193, 10},
    {live_ctrl::kSnapshotAll, "snapin.png", "snapout.png", 194, 50},
    {live_ctrl::kRecordAll, "recordin.png", "recordout.png", 195, 90},
    {live_ctrl::kSound, "mutein.png", "muteout.png", 213, 130},
    {live_ctrl::kLayoutMenu, "splitin.png", "splitout.png", 198, 170},
    {live_ctrl::kFullScreen, "fullscrin.png", "fullscrout.png", 203, 210},
    {live_ctrl::kNextScreen, "next_split_in.png", "next_split_out.png", 524, 250},
    {live_ctrl::kHideAlarms, "hidealarmin.png", "hidealarmout.png", 351, 0},
};
constexpr int kToolSize = 32;

QString Q(const std::string& s) { return QString::fromStdString(s); }

void SetToolImages(SkinButton* b, const char* in, const char* out)
{
    b->SetImages(LoadToolFaces(in, out), kToolFaceNormal, kToolFaceHighlight, kToolFaceHighlight, kToolFaceDisabled);
}

bool Talking(const DeviceSession& s) { return SessionTalking(s); }
// Talk mode of the session: 0 device, 1 channel; the channel it talks to.
int TalkMode(const DeviceSession& s) { return int(s.talk_value.load() >> 16); }
// The value packs the mode above the low 16 bits: 0x10003 is mode 1 on channel 3.
int TalkChannel(const DeviceSession& s) { return int(s.talk_value.load() & 0xFFFF); }

}  // namespace

LivePage::LivePage(LivePageEnv env, QWidget* parent)
    : QWidget(parent), PageTree(kIconNames), env_(std::move(env))
{
    const AppSettings settings = Settings();
    // In the settings a nonzero app_tabwidth or app_alarmheigh means hidden. SaveAndClose writes
    // them the same way round, 0 for shown and 1 for hidden.
    left_width_ = settings.app_tabwidth ? 0 : kLeftWidth;
    alarm_height_ = settings.app_alarmheigh ? 0 : kAlarmHeight;

    // The left panel.
    left_ = new QWidget(this);
    tabs_ = WithCtrlId(new QTabWidget(left_), live_ctrl::kTabs);
    tree_ = WithCtrlId(new QTreeWidget(), live_ctrl::kDeviceTree);
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(24, 24));
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    groups_ = WithCtrlId(new QTreeWidget(), live_ctrl::kGroupTree);
    groups_->setHeaderHidden(true);
    tabs_->addTab(tree_, Q(CtrlText(188)));
    tabs_->addTab(groups_, Q(CtrlText(189)));
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) { OpenTreeItem(item); });
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& p) { ShowTreeMenu(p); });
    ptz_button_ = WithCtrlId(new QPushButton(Q(CtrlText(192)), left_), live_ctrl::kPtzButton);
    connect(ptz_button_, &QPushButton::clicked, this, [this] { SetPtzPanelVisible(ptz_height_ == 0); });
    PtzPanelEnv ptz_env;
    // The panel gets the address and not the cell, so it follows later focus changes without being
    // told which cell is focused.
    ptz_env.focus = &focus_;
    ptz_ = new PtzPanel(ptz_env, left_);
    ptz_->hide();

    hide_left_ = WithCtrlId(new SkinButton(this), live_ctrl::kHideLeft);
    hide_left_->SetSkinStyle(skin::kSelfManaged);
    connect(hide_left_, &QAbstractButton::clicked, this, [this] { SetLeftPanelVisible(!LeftPanelVisible()); });

    // The grid.
    LiveGridEnv grid_env = env_.grid;
    // The page's registry replaces whatever the caller's grid environment names, while the
    // callbacks below are filled in where the caller left them empty.
    grid_env.model.registry = env_.panel.registry;
    if (!grid_env.model.settings)
        grid_env.model.settings = [this] { return Settings(); };
    if (!grid_env.model.current_user_id)
        grid_env.model.current_user_id = [] { return CurrentUser().id; };
    if (!grid_env.cell.settings)
        grid_env.cell.settings = [this] { return Settings(); };
    if (!grid_env.cell.channel_name)
        grid_env.cell.channel_name = [](DeviceSession& s, int channel) { return GetChannelDisplayName(s, channel); };
    grid_env.main_window = env_.panel.main;
    grid_env.focus_changed = [this](LiveCell* cell) { OnFocus(cell); };
    // In full screen the grid has no Qt parent, so grid_ must own it for it to be deleted with the
    // page in that state too.
    grid_ = std::make_unique<LiveGrid>(*env_.panel.hub, grid_env, this);
    // With this policy Qt emits customContextMenuRequested and does not call
    // LiveGrid::contextMenuEvent, so the page's cell menu opens from the handler below.
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid_.get(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu comes with the press, before the release would move the
        // focus: the cell under the mouse is focused first.
        grid_->FocusCellAt(at);
        std::unique_ptr<QMenu> menu(BuildCellMenu());
        if (QAction* a = menu->exec(QCursor::pos()))
            RunCellCommand(a->data().toInt());
    });
    const int layout = settings.app_layouttype;
    // Accepts the stored codes 1 to 6 and 8; others, such as 7 or 9, become 3. A stored 0 must not
    // pass through, because SetLayout takes it as a switch to full screen.
    grid_->SetLayout(layout >= 1 && layout <= 8 && layout != 7 ? layout : 3);
    // The grid reports changes of focus, not the cell it starts with, so the first one is fetched
    // here.
    focus_.store(grid_->model().Focused());

    BuildToolbar();

    // The alarm list.
    std::function<ColorRef(uint32_t)> colour;
    // Without client settings the function stays empty and the model gets no colour source.
    if (const ClientSettings* cs = env_.panel.settings)
        colour = [cs](uint32_t type) { return cs->GetAlarmTypeColor(type); };
    alarm_model_ = new AlarmTableModel(AlarmTexts::FromLanguage(), std::move(colour), this);
    alarm_view_ = MakeAlarmTableView(alarm_model_, this);
    alarm_view_->setProperty(kCtrlIdProperty, live_ctrl::kAlarmList);
    if (env_.panel.main)
        alarm_model_->Fill(env_.panel.main->Alarms(), env_.panel.main->Alarms().FilterMask());

    // These calls need the finished page: FillTree asks the grid for open cells, and the two
    // setters run Layout, which moves the toolbar buttons and the alarm view.
    FillTree();
    SetLeftPanelVisible(left_width_ > 0);
    SetAlarmListVisible(alarm_height_ > 0);
    // Installed on the application so that Escape leaves full screen whichever widget has the
    // keyboard focus.
    qApp->installEventFilter(this);
}

LivePage::~LivePage()
{
    qApp->removeEventFilter(this);
    // A page destroyed without a close event still has its cells closed here; after SaveAndClose
    // this is already done.
    if (!closed_)
        grid_->model().CloseAll();
}

const AppSettings LivePage::Settings() const
{
    // Returns a copy, so a caller works on one consistent set of values. Without a settings store
    // the defaults apply.
    return env_.panel.settings ? env_.panel.settings->Settings() : AppSettings{};
}

void LivePage::BuildToolbar()
{
    for (const Tool& t : kTools) {
        auto* b = WithCtrlId(new SkinButton(this), t.id);
        b->SetSkinStyle(skin::kSelfManaged);
        SetToolImages(b, t.in, t.out);
        b->SetTooltipText(CtrlText(t.tip));
        b->resize(kToolSize, kToolSize);
        tools_[t.id] = b;
    }
    connect(tools_[live_ctrl::kCloseAll], &QAbstractButton::clicked, this, [this] {
        if (grid_->model().CountOpenCells() > 0) {
            grid_->model().CloseAll();
            // Setting the flag first makes the toggle take its stop branch, so the button returns
            // to its record look whatever it showed before.
            record_all_ = true;
            ToggleRecordAll();
        }
    });
    connect(tools_[live_ctrl::kSnapshotAll], &QAbstractButton::clicked, this, [this] {
        if (grid_->model().CountOpenCells() == 0)
            return;
        // busy_ is shared with OpenTreeItem, so a snapshot of the cells and an open from the tree
        // refuse to start inside one another. A click can find it set when the running call lets
        // events through.
        if (busy_) {
            ShowMessageBox(kMsgStringTable, this, kOperationRunningTextId, mb::kOk | mb::kIconError);
            return;
        }
        busy_ = true;
        grid_->model().SnapshotAll();
        busy_ = false;
    });
    connect(tools_[live_ctrl::kRecordAll], &QAbstractButton::clicked, this, [this] { ToggleRecordAll(); });
    connect(tools_[live_ctrl::kSound], &QAbstractButton::clicked, this, [this] { ToggleSound(); });
    connect(tools_[live_ctrl::kLayoutMenu], &QAbstractButton::clicked, this, [this] { ShowLayoutMenu(); });
    connect(tools_[live_ctrl::kFullScreen], &QAbstractButton::clicked, this, [this] { grid_->SetLayout(0); });
    // The next screen is asked for by setting the layout that is already in use.
    connect(tools_[live_ctrl::kNextScreen], &QAbstractButton::clicked, this,
            [this] { grid_->SetLayout(grid_->model().Layout().layout()); });
    connect(tools_[live_ctrl::kHideAlarms], &QAbstractButton::clicked, this,
            [this] { SetAlarmListVisible(!AlarmListVisible()); });
}

SkinButton* LivePage::ToolButton(int id) const
{
    // Looks up with find, since indexing the map would add an empty entry for an unknown id; such
    // an id gives null.
    auto it = tools_.find(id);
    return it == tools_.end() ? nullptr : it->second;
}

// ---- Layout ----

void LivePage::SetLeftPanelVisible(bool visible)
{
    // The width is the state that Layout works from: 0 folds the panel away and lets the grid
    // start further left. It must be set before Layout runs.
    left_width_ = visible ? kLeftWidth : 0;
    left_->setVisible(visible);
    if (visible)
        SetToolImages(hide_left_, "hidein.png", "hideout.png");
    else
        SetToolImages(hide_left_, "showin.png", "showout.png");
    hide_left_->SetTooltipText(CtrlText(visible ? 190 : 191));
    Layout();
}

void LivePage::SetAlarmListVisible(bool visible)
{
    // As with the left panel, a height of 0 is the hidden state, and Layout gives the freed rows
    // to the grid.
    alarm_height_ = visible ? kAlarmHeight : 0;
    alarm_view_->setVisible(visible);
    SkinButton* b = tools_[live_ctrl::kHideAlarms];
    if (visible)
        SetToolImages(b, "hidealarmin.png", "hidealarmout.png");
    else
        SetToolImages(b, "showalarmin.png", "showalarmout.png");
    b->SetTooltipText(CtrlText(visible ? 351 : 352));
    Layout();
}

void LivePage::SetPtzPanelVisible(bool visible)
{
    ptz_height_ = visible ? kPtzHeight : 0;
    ptz_->setVisible(visible);
    // The controls are brought up to date on showing, because the focused cell may have changed
    // while the panel was hidden.
    if (visible)
        ptz_->EnablePanel();
    Layout();
}

void LivePage::Layout()
{
    // A resize can arrive before the constructor has made the grid; the parts placed below do not
    // all exist then.
    if (!grid_)
        return;
    const int w = width(), h = height();
    const int l = left_width_, p = ptz_height_, a = alarm_height_;
    left_->setGeometry(0, 0, l, h);
    // The tabs take the height left over by the PTZ button and the panel above it. In a low window
    // the difference can turn negative, hence the max.
    tabs_->setGeometry(0, 0, l, std::max(0, h - kPtzButtonHeight - p));
    ptz_->setGeometry(0, h - kPtzButtonHeight - p, l, p);
    ptz_button_->setGeometry(0, h - kPtzButtonHeight, l, kPtzButtonHeight);
    hide_left_->setGeometry(l, (h - 40) / 2, kHideColumn, 40);
    const int grid_x = l + kHideColumn;
    // In full screen the grid is a window of its own, and page coordinates would shrink and move
    // it.
    if (!grid_->IsFullScreen())
        grid_->setGeometry(grid_x, 0, std::max(0, w - grid_x), std::max(0, h - a - kToolbarHeight));
    const int tool_y = h - a - kToolbarHeight + (kToolbarHeight - kToolSize) / 2;
    for (const Tool& t : kTools) {
        SkinButton* b = tools_[t.id];
        // The alarm button is centred over the grid's width: with w 1000 and grid_x 200 it lands
        // at 200 + (800 - 32) / 2 = 584.
        const int x = t.id == live_ctrl::kHideAlarms ? grid_x + (w - grid_x - kToolSize) / 2 : grid_x + t.x;
        b->move(x, tool_y);
    }
    alarm_view_->setGeometry(grid_x, h - a, std::max(0, w - grid_x), a);
}

void LivePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Layout();
}

void LivePage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

// ---- The device tree ----

void LivePage::FillTree()
{
    // Deletes the old items, so item pointers obtained before a refill must not be used after it.
    tree_->clear();
    DeviceRegistry* registry = env_.panel.registry;
    if (!registry)
        return;
    AddAreas(tree_, *registry, false, icons_);
    // AddAreas gives images to the area rows alone. Device and channel images depend on session
    // and cell state, so they are set in a second pass over the finished tree.
    for (SessionRef s = registry->NextDevice({}); s; s = registry->NextDevice(std::move(s)))
        RefreshDeviceIcons(s->Id());
}

void LivePage::RefreshDeviceIcons(int32_t device_id)
{
    QTreeWidgetItem* item = DeviceItem(device_id);
    SessionRef s = env_.panel.registry ? env_.panel.registry->FindDevice(device_id) : SessionRef();
    // A notice can name a device that has no row or has left the registry; nothing is touched
    // then.
    if (!item || !s)
        return;
    const bool online = ShownOnline(*s);
    const bool nvr = s->Record().device_type == 3;
    const bool talking = Talking(*s);
    // Device talk marks the device's row. Channel talk leaves it with its normal image and marks
    // the channel's row in the loop below.
    if (talking && TalkMode(*s) == 0)
        SetItemImage(item, online ? "speaking.png" : "speak_offline.png");
    else
        SetItemImage(item, nvr ? (online ? "nvr.png" : "nvr_offline.png") : (online ? "ipc.png" : "ipc_offline.png"));
    for (int c = 0; c < item->childCount(); ++c) {
        QTreeWidgetItem* channel = item->child(c);
        LiveCell* cell = grid_->model().FindCell(device_id, c);
        // Talking goes before playing: a channel that is both open and being talked to shows the
        // speaking image.
        if (talking && TalkMode(*s) != 0 && TalkChannel(*s) == c)
            SetItemImage(channel, online ? "speaking.png" : "speak_offline.png");
        else if (cell)
            SetItemImage(channel, online ? "playing.png" : "play_offline.png");
        else
            SetItemImage(channel, online ? "ipc.png" : "ipc_offline.png");
        // A cell showing the channel takes its title from the same online value, so tree and grid
        // agree.
        if (cell)
            cell->SetTitleMode(online ? 4 : 5);
    }
}

void LivePage::OpenTreeItem(QTreeWidgetItem* item)
{
    if (!item)
        return;
    if (busy_) {
        ShowMessageBox(kMsgStringTable, this, kOperationRunningTextId, mb::kOk | mb::kIconError);
        return;
    }
    const int kind = item->data(0, kKindRole).toInt();
    // A double click on an area opens nothing; its channels are opened from the area's menu.
    if (kind == kAreaItem)
        return;
    busy_ = true;
    // Stays 0 when the channel is already open, and ShowResult then shows no box.
    int rc = 0;
    if (kind == kDeviceItem) {
        rc = grid_->model().OpenDevice(item->data(0, kIdRole).toInt());
    } else if (kind == kChannelItem && item->parent()) {
        const int32_t device = item->parent()->data(0, kIdRole).toInt();
        const int channel = item->data(0, kIdRole).toInt();
        if (!grid_->model().IsChannelOpen(device, channel))
            rc = grid_->model().OpenChannel(device, channel);
    }
    // Cleared before the result is shown, so an error box does not count as a running operation.
    busy_ = false;
    ShowResult(rc);
}

void LivePage::ShowTreeMenu(const QPoint& pos)
{
    QTreeWidgetItem* item = tree_->itemAt(pos);
    if (!item)
        return;
    QMenu menu;
    const int kind = item->data(0, kKindRole).toInt();
    // The command ids double as text ids here, so a new command needs a control text under the
    // same number.
    auto add = [&](int command) {
        QAction* a = menu.addAction(Q(CtrlText(command)));
        a->setData(command);
    };
    if (kind == kAreaItem) {
        add(live_cmd::kOpenArea);
        add(live_cmd::kCloseArea);
        // Choosing the stream by hand is offered just while automatic stream choice is off.
        if (!Settings().auto_stream) {
            add(live_cmd::kAreaMain);
            add(live_cmd::kAreaSub);
        }
    } else if (kind == kChannelItem) {
        add(live_cmd::kRename);
    } else {
        // Device rows have no menu.
        return;
    }
    QAction* chosen = menu.exec(tree_->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    const int command = chosen->data().toInt();
    const int32_t id = item->data(0, kIdRole).toInt();
    GridModel& m = grid_->model();
    switch (command) {
    case live_cmd::kOpenArea:
        m.OpenArea(id);
        break;
    case live_cmd::kCloseArea:
        m.CloseArea(id);
        break;
    case live_cmd::kAreaMain:
        // The setting is read again because it may have changed while the menu was open.
        if (!Settings().auto_stream)
            m.OpenAreaMain(id);
        break;
    case live_cmd::kAreaSub:
        if (!Settings().auto_stream)
            m.OpenAreaSub(id);
        break;
    case live_cmd::kRename:
        // For a channel row, id is the zero-based channel, and the device id comes from the parent
        // row.
        if (env_.rename_channel && item->parent())
            env_.rename_channel(this, item->parent()->data(0, kIdRole).toInt(), id, item->text(0).toStdString());
        break;
    default:
        break;
    }
}

// ---- The cell menu ----

DeviceSession* LivePage::FocusedSession() const
{
    // Null both when no cell has the focus and when the focused cell has no session.
    LiveCell* cell = focus_.load();
    return cell ? cell->Session() : nullptr;
}

QMenu* LivePage::BuildCellMenu()
{
    // The caller has to delete the menu. The page is its parent, but without a delete each right
    // click would leave one behind until the page goes.
    auto* menu = new QMenu(this);
    LiveCell* cell = grid_->model().Focused();
    focus_.store(cell);
    const bool open = cell && cell->IsOpen();
    DeviceSession* s = open ? cell->Session() : nullptr;
    // For a closed cell the protocol is a placeholder that selects the two-stream labels; the
    // entries that need a stream are disabled anyway.
    const int protocol = s ? s->Protocol() : kProtocolK2V;
    const bool onvif = protocol == kProtocolOnvif;
    auto add = [&](QMenu* to, int command, int text, bool enabled) {
        QAction* a = to->addAction(Q(CtrlText(text)));
        a->setData(command);
        a->setEnabled(enabled);
        return a;
    };
    add(menu, live_cmd::kStopPreview, 181, open);
    // A volume of -2 is the muted state. The text ids match those UpdateSoundButton uses for the
    // toolbar.
    add(menu, live_cmd::kSound, cell && cell->Volume() == -2 ? 213 : 197, open);
    add(menu, live_cmd::kSnapshot, live_cmd::kSnapshot, open);
    add(menu, live_cmd::kRecord, cell && cell->IsRecording() ? 183 : 182, open);
    QMenu* ratio = menu->addMenu(Q(CtrlText(184)));
    ratio->menuAction()->setEnabled(open);
    QAction* own = add(ratio, live_cmd::kOwnRatio, live_cmd::kOwnRatio, open);
    QAction* fill = add(ratio, live_cmd::kFill, live_cmd::kFill, open);
    own->setCheckable(true);
    fill->setCheckable(true);
    own->setChecked(cell && cell->KeepRatio());
    fill->setChecked(cell && !cell->KeepRatio());
    // Enabled even without an open cell, since it acts on the whole grid. The text set here
    // replaces the one from add, depending on the current state.
    add(menu, live_cmd::kFullScreen, live_cmd::kFullScreen, true)
        ->setText(Q(CtrlText(grid_->IsFullScreen() ? kWindowTextId : kFullScreenTextId)));
    QMenu* quality = menu->addMenu(Q(CtrlText(185)));
    quality->menuAction()->setEnabled(open);
    // KXP2P streams have three quality steps with their own names. Other protocols get two
    // entries, labelled as main and sub stream, and smooth stays null.
    const bool kxp2p = protocol == kProtocolKXP2P;
    QAction* high = add(quality, live_cmd::kHigh, kxp2p ? live_cmd::kHigh : kMainStreamTextId, open);
    QAction* standard = add(quality, live_cmd::kStandard, kxp2p ? live_cmd::kStandard : kSubStreamTextId, open);
    QAction* smooth = kxp2p ? add(quality, live_cmd::kSmooth, live_cmd::kSmooth, open) : nullptr;
    for (QAction* a : {high, standard, smooth})
        if (a)
            a->setCheckable(true);
    if (cell) {
        // The stream types 6, 3 and 5 stand for high, standard and smooth, as RunCellCommand
        // passes them to SetQuality; the two places must match.
        high->setChecked(cell->StreamType() == 6);
        standard->setChecked(cell->StreamType() == 3);
        if (smooth)
            smooth->setChecked(cell->StreamType() == 5);
    }
    // Talk and the remote settings are disabled for ONVIF devices even while the cell is open.
    const bool talk_enabled = open && !onvif;
    const bool talking = s && Talking(*s);
    // With more than one channel the user chooses between the device and the cell's channel; a
    // single-channel device gets one entry that starts or stops.
    if (s && s->Record().channel_count > 1 && open) {
        QMenu* talk = menu->addMenu(Q(CtrlText(live_cmd::kTalk)));
        talk->menuAction()->setEnabled(talk_enabled);
        QAction* device = add(talk, live_cmd::kDeviceTalk, kDeviceTalkTextId, talk_enabled);
        QAction* channel = add(talk, live_cmd::kChannelTalk, kChannelTalkTextId, talk_enabled);
        device->setCheckable(true);
        channel->setCheckable(true);
        device->setChecked(talking && TalkMode(*s) == 0);
        channel->setChecked(talking && TalkMode(*s) != 0 && TalkChannel(*s) == cell->Channel());
    } else {
        add(menu, live_cmd::kTalk, talking ? kStopTalkTextId : live_cmd::kTalk, talk_enabled);
    }
    add(menu, live_cmd::kZoom, cell && cell->ZoomMode() ? kZoomOnTextId : live_cmd::kZoom, open);
    add(menu, live_cmd::kRemoteConfig, 486, talk_enabled);
    return menu;
}

void LivePage::Talk(int mode)
{
    DeviceSession* s = FocusedSession();
    LiveCell* cell = focus_.load();
    if (!s || !cell)
        return;
    const bool talking = Talking(*s);
    bool stop = false;
    // A negative mode stops whatever talk is running. Modes 0 and 1 stop just the talk they would
    // start: during a talk to channel 2, mode 1 from a cell on channel 2 stops it, while mode 0
    // starts device talk.
    if (mode < 0)
        stop = talking;
    else if (mode == 0)
        stop = talking && TalkMode(*s) == 0;
    else
        stop = talking && TalkMode(*s) != 0 && TalkChannel(*s) == cell->Channel();
    // The plain toggle of mode -1 starts device talk, mode 0.
    ShowResult(stop ? grid_->model().StopTalk() : grid_->model().StartTalk(mode < 0 ? 0 : mode));
}

void LivePage::RunCellCommand(int command)
{
    // Fetched again, because the focus can have moved while the menu was open.
    LiveCell* cell = grid_->model().Focused();
    focus_.store(cell);
    GridModel& m = grid_->model();
    switch (command) {
    case live_cmd::kStopPreview:
        if (cell && cell->IsOpen())
            cell->CloseLive();
        return;
    case live_cmd::kSound:
        ToggleSound();
        return;
    case live_cmd::kSnapshot:
        // A missing cell is reported with the fixed code -2, so the user gets a message and not
        // silence.
        ShowResult(cell ? cell->Snapshot() : -2);
        return;
    case live_cmd::kRecord:
        // Stopping shows no result; a start can fail and does.
        if (cell && cell->IsRecording())
            cell->StopRecording();
        else
            ShowResult(m.RecordFocused());
        return;
    case live_cmd::kOwnRatio:
    case live_cmd::kFill:
        // Both entries set the same flag, true for the own ratio and false for fill. Without an
        // open cell the code is -4.
        ShowResult(cell && cell->IsOpen() ? cell->SetKeepRatio(command == live_cmd::kOwnRatio) : -4);
        return;
    case live_cmd::kFullScreen:
        grid_->SetLayout(0);
        return;
    case live_cmd::kHigh:
    case live_cmd::kStandard:
    case live_cmd::kSmooth:
        if (cell)
            ShowResult(cell->SetQuality(command == live_cmd::kHigh ? 6 : command == live_cmd::kStandard ? 3 : 5));
        return;
    case live_cmd::kTalk:
        Talk(-1);
        return;
    case live_cmd::kDeviceTalk:
        Talk(0);
        return;
    case live_cmd::kChannelTalk:
        Talk(1);
        return;
    case live_cmd::kZoom:
        if (cell)
            cell->SetZoomMode(!cell->ZoomMode());
        return;
    case live_cmd::kRemoteConfig: {
        // The right is tested when the command runs, not when the menu is built, so the entry can
        // be enabled for a user who then gets the refusal.
        if ((CurrentUserRights() & rights::kDeviceSettings) == 0) {
            ShowMessageBox(kMsgStringTable, this, kNoPermissionTextId, mb::kOk | mb::kIconError);
            return;
        }
        if (DeviceSession* s = FocusedSession())
            PostRelayMessage(0, kUmOpenDeviceSettings, 0, s->Id());
        return;
    }
    default:
        return;
    }
}

void LivePage::ShowResult(int code)
{
    // Zero is success and stays silent; other codes, negative or positive, open the box.
    if (code != 0)
        ShowErrorBox(code, this);
}

// ---- Toolbar ----

void LivePage::OnFocus(LiveCell* cell)
{
    // Stored first, since UpdateSoundButton reads focus_ and the PTZ panel holds its address.
    focus_.store(cell);
    // A cell whose speed is 0 or less leaves the panel at the speed it already has.
    if (cell && cell->PtzSpeed() > 0)
        ptz_->SetSpeed(cell->PtzSpeed());
    ptz_->EnablePanel();
    UpdateSoundButton();
}

// Only for the channel the focused cell shows: the panel's speed and the
// cell's follow the settings window.
void LivePage::ApplyPtzSettings(const PtzSettingsPayload& record)
{
    LiveCell* cell = focus_.load();
    const int speed = PtzSettingsSpeed(record);
    // The channel is checked against the cell and the device against the panel's target; both must
    // match. Speeds outside 1 to 10 are ignored.
    if (!cell || speed < 1 || speed > 10 || cell->Channel() != record.channel ||
        ptz_->TargetDeviceId() != record.device_id)
        return;
    ptz_->SetSpeed(speed);
    cell->SetPtzSpeed(speed);
}

void LivePage::UpdateSoundButton()
{
    LiveCell* cell = focus_.load();
    SkinButton* b = tools_[live_ctrl::kSound];
    // No focused cell is shown like a muted one.
    const bool muted = !cell || cell->Volume() == -2;
    if (muted)
        SetToolImages(b, "mutein.png", "muteout.png");
    else
        SetToolImages(b, "unmutein.png", "unmuteout.png");
    b->SetTooltipText(CtrlText(muted ? 213 : 197));
}

void LivePage::ToggleSound()
{
    LiveCell* cell = focus_.load();
    if (!cell)
        return;
    int rc;
    if (cell->Volume() == -2) {
        if (cell->IsOpen()) {
            // Sound belongs to one cell at a time: talk is stopped and the cells are muted before
            // the focused one is turned on. This must come before SetVolume(-1), or the cell would
            // be muted again.
            grid_->model().StopAllTalk();
            grid_->model().MuteAll();
        }
        rc = cell->SetVolume(-1);
    } else {
        rc = cell->SetVolume(-2);
    }
    // This code is swapped for -28 before ShowResult looks up its message.
    if (rc == 10201)
        rc = -28;
    ShowResult(rc);
    // After a failure the button keeps its look, as the volume was not set.
    if (rc == 0)
        UpdateSoundButton();
}

void LivePage::ToggleRecordAll()
{
    if (record_all_)
        grid_->model().StopAllRecordings();
    else
        grid_->model().RecordAll();
    // The flag follows the button and not the cells: it flips whatever RecordAll achieved, and the
    // next click stops recording.
    record_all_ = !record_all_;
    SkinButton* b = tools_[live_ctrl::kRecordAll];
    if (record_all_)
        SetToolImages(b, "stoprecordin.png", "stoprecordout.png");
    else
        SetToolImages(b, "recordin.png", "recordout.png");
    b->SetTooltipText(CtrlText(record_all_ ? 196 : 195));
}

void LivePage::ShowLayoutMenu()
{
    QMenu menu;
    const int current = grid_->model().Layout().layout();
    for (int code = 1; code <= 6; ++code) {
        // The texts lie in a row after 32794: code 1 uses 32795 and code 6 uses 32800.
        QAction* a = menu.addAction(Q(CtrlText(32794 + code)));
        a->setData(code);
        a->setCheckable(true);
        a->setChecked(code == current);
    }
    SkinButton* b = tools_[live_ctrl::kLayoutMenu];
    if (QAction* a = menu.exec(b->mapToGlobal(QPoint(0, b->height()))))
        grid_->SetLayout(a->data().toInt());
}

// ---- Messages ----

bool LivePage::HandleMessage(const HubMessage& m)
{
    // Alarm messages are offered to the alarm list first; one it handles does not reach the switch
    // below. True tells the caller that the message was handled.
    if (env_.panel.main && HandleAlarmMessage(alarm_model_, alarm_view_, m, env_.panel.main->Alarms()))
        return true;
    GridModel& model = grid_->model();
    switch (m.message) {
    case kUmDeviceListChanged: {
        // Before the registry stops the sessions: cells that still play a
        // deleted device would hold its session and draw on.
        const DeviceListChangeView view(m.wparam, m.lparam);
        if (view.Type() == kDeviceListDeleted)
            model.CloseDevices(view.DeletedIds());
        else if (view.Type() == kDeviceListAreaRemoved)
            model.CloseArea(view.Id());
        // The tree is refilled after the cells were closed, so the images show those channels as
        // no longer playing.
        FillTree();
        return true;
    }
    case kUmDeviceStatus:
        RefreshDeviceIcons(int32_t(m.wparam));
        // The state the notice carries, not the session's state now: by the
        // time it is handled the device may be back, and the cells would
        // never see it go.
        model.OnDeviceStatus(int32_t(m.wparam), NoticeSaysOnline(m.lparam));
        return true;
    case kUmChannelPlayState:
    case kUmCellOpened:
        // These messages carry the device id in wparam, whereas kUmTalkState carries it in lparam.
        RefreshDeviceIcons(int32_t(m.wparam));
        UpdateSoundButton();
        return true;
    case kUmTalkState:
        RefreshDeviceIcons(int32_t(m.lparam));
        UpdateSoundButton();
        return true;
    case kUmDeviceChannelsLoaded:
        if (SessionRef s = env_.panel.registry->FindDevice(int32_t(m.wparam))) {
            if (QTreeWidgetItem* device = DeviceItem(int32_t(m.wparam)))
                for (int c = 0; c < device->childCount(); ++c)
                    device->child(c)->setText(0, Q(GetChannelDisplayName(*s, c)));
            // Open cells of the device take the new names in their titles.
            const int channels = int(std::min<uint32_t>(s->Record().channel_count, kSessionChannelBits));
            for (int c = 0; c < channels; ++c)
                if (LiveCell* cell = grid_->model().FindCell(s->Id(), c); cell && cell->IsOpen() && ShownOnline(*s))
                    cell->SetTitleMode(kTitleOnline);
        }
        return true;
    case kUmUserLoggingOut:
        // A wparam of 1 ends the recordings and leaves the pictures running; other values close
        // the cells as well.
        if (m.wparam == 1) {
            model.StopAllRecordings();
        } else {
            model.CloseAll();
            // Resets the button through the stop branch, as the close-all button does.
            record_all_ = true;
            ToggleRecordAll();
        }
        return true;
    case kUmLiveError:
        ShowResult(int(m.lparam));
        return true;
    case kUmFileSaved:
        ShowSavedFileThumb(*this, m);
        return true;
    case kUmAutoOpenVideo:
        model.OpenDevice(int32_t(m.lparam));
        RefreshDeviceIcons(int32_t(m.lparam));
        return true;
    case kUmCloseDeviceStreams:
        model.CloseDevice(int32_t(m.lparam));
        return true;
    case kUmDeviceReady:
        model.RestoreDevice(int32_t(m.lparam));
        RefreshDeviceIcons(int32_t(m.lparam));
        return true;
    case kUmPtzSettings:
        // A payload of another type, or none, gives null and is ignored, yet the message still
        // counts as handled.
        if (const auto* record = dynamic_cast<const PtzSettingsPayload*>(m.payload.get()))
            ApplyPtzSettings(*record);
        return true;
    default:
        return false;
    }
}

bool LivePage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Acts on the press and consumes it. The later release finds the grid out of full screen,
        // so LiveGrid::keyReleaseEvent does not switch it back.
        if (key->key() == Qt::Key_Escape && !key->isAutoRepeat() && grid_ && grid_->IsFullScreen()) {
            grid_->ToggleFullScreen();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Closing ----

void LivePage::SaveAndClose()
{
    // A second call returns here, so the state saved first is not overwritten with that of an
    // emptied grid.
    if (closed_)
        return;
    closed_ = true;
    GridModel& model = grid_->model();
    // Has to run before CloseAll, while the cells still show what is to be saved.
    model.SavePreviewRows();
    if (ClientSettings* cs = env_.panel.settings) {
        // Starts from the current settings and changes three fields, so values set elsewhere are
        // kept.
        AppSettings s = cs->Settings();
        s.app_layouttype = model.Layout().layout();
        s.app_tabwidth = LeftPanelVisible() ? 0 : 1;
        s.app_alarmheigh = AlarmListVisible() ? 0 : 1;
        cs->SetSettings(s);
        cs->WriteSettings();
    }
    // Also when none is open yet: a restore under way must close too.
    model.CloseAll();
    // Set directly, without a toggle: the page is closing and its record button needs no new look.
    record_all_ = false;
    SetPtzPanelVisible(false);
    // A closed page may live on for a while and must not go on taking Escape presses. Removing the
    // filter again in the destructor has no effect.
    qApp->removeEventFilter(this);
}

void LivePage::closeEvent(QCloseEvent* event)
{
    SaveAndClose();
    event->accept();
}

PanelFactory MakeLivePageFactory(std::function<void(LivePageEnv&)> adjust)
{
    return MakePageFactory<LivePage>(std::move(adjust));
}

}  // namespace talvoro
