/*
 * Ties the device tree, calendar, source box, time bar and grid together around one choice of
 * device and channel, one date and one source. A new choice or source closes the open stream,
 * drops the cell's records and asks for the month's marks; Search then fetches records and Play or
 * a seek starts from the time bar's position. These requests show the busy indicator and return at
 * once, and their outcome arrives as hub messages in HandleMessage, where OnPlaybackEvent closes
 * the indicator and updates the page.
 */
#include "playback_page.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>

#include "app_settings.h"
#include "app_widgets.h"
#include "busy_indicator.h"
#include "device_info_executors.h"
#include "device_list_change.h"
#include "device_registry.h"
#include "device_tree_items.h"
#include "file_saved_popup.h"
#include "language.h"
#include "message_box.h"
#include "skin_button.h"
#include "stream_helpers.h"
#include "text_ids.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kSoundOnTextId = 197;
constexpr int kSoundOffTextId = 213;
constexpr int kSnapshotTextId = 322;
constexpr int kZoomOnTextId = 328;
constexpr int kZoomOffTextId = 555;
constexpr int kSpeedPrefixTextId = 391;

using namespace device_tree;

const char* const kIconNames[] = {"area.png",        "cloud.png",      "ipc.png",
                                  "nvr.png",         "ipc_offline.png", "nvr_offline.png"};

// Toolbar buttons: id, images (in, out), tooltip, x in the toolbar row
// (from the page's left edge), width.
struct Tool {
    int id;
    const char* in;
    const char* out;
    int tip;
    int x;
    int width;
};
// The buttons stand 40 pixels apart, from 290 to 610, so a 32 pixel button leaves a gap of 8.
// BuildButtons creates them and LayOut reads x again at each resize.
constexpr Tool kTools[] = {
    {playback_ctrl::kPlay, "playin.png", "playout.png", 386, 290, 32},
    {playback_ctrl::kPause, "pausein.png", "pauseout.png", 317, 330, 32},
    {playback_ctrl::kStop, "stopin_big.png", "stopout_big.png", 318, 370, 32},
    {playback_ctrl::kSound, "mutein.png", "muteout.png", kSoundOffTextId, 410, 32},
    {playback_ctrl::kFaster, "fastin.png", "fastout.png", 320, 450, 32},
    {playback_ctrl::kSlower, "slowin.png", "slowout.png", 321, 490, 32},
    {playback_ctrl::kSnapshot, "snapin.png", "snapout.png", kSnapshotTextId, 530, 32},
    {playback_ctrl::kDownload, "downloadin.png", "downloadout.png", 324, 570, 28},
    {playback_ctrl::kRecord, "recordin.png", "recordout.png", 182, 610, 32},
};
constexpr int kToolHeight = 32;
constexpr int kToolbarHeight = 40;

// The record-type legend: id and its square.
struct Legend {
    int id;
    const char* image;
};
constexpr Legend kLegend[] = {
    {playback_ctrl::kLegendOther, "record_type_other.png"},
    {playback_ctrl::kLegendType2, "record_type_2.png"},
    {playback_ctrl::kLegendType4, "record_type_4.png"},
    {playback_ctrl::kLegendType8, "record_type_8.png"},
};
constexpr int kLegendSize = 25;

QString Q(const std::string& s) { return QString::fromStdString(s); }

void SetButtonImages(SkinButton* b, const char* in, const char* out)
{
    b->SetImages(LoadToolFaces(in, out), kToolFaceNormal, kToolFaceHighlight, kToolFaceHighlight, kToolFaceDisabled);
}

}  // namespace

PlaybackPage::PlaybackPage(PlaybackPageEnv env, QWidget* parent)
    : QWidget(parent), PageTree(kIconNames), env_(std::move(env))
{

    source_label_ = WithCtrlId(new QLabel(Q(CtrlText(playback_ctrl::kSourceLabel)), this), playback_ctrl::kSourceLabel);
    source_ = WithCtrlId(new QComboBox(this), playback_ctrl::kSource);
    // Local() reads the item's data, not its text or index: 1 stands for the local source.
    source_->addItem(Q(CtrlText(550)), 0);
    source_->addItem(Q(CtrlText(551)), 1);
    source_->setCurrentIndex(1);
    // Connected after the first index is set, because SetSource uses the grid, the time bar and
    // the calendar, which do not exist yet.
    connect(source_, &QComboBox::currentIndexChanged, this, [this](int index) { SetSource(index); });

    tree_ = WithCtrlId(new QTreeWidget(this), playback_ctrl::kTree);
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(24, 24));
    // SyncChecks and FillTree move the current item themselves; syncing_ keeps those moves from
    // being taken for a choice of the user.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
        if (!syncing_)
            SelectTreeItem(item);
    });
    // A click on a check box (itemChanged would also come for icons and
    // texts).
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
        if (!syncing_)
            SelectTreeItem(item);
    });

    record_types_ =
        WithCtrlId(new QLabel(Q(CtrlText(playback_ctrl::kRecordTypes)), this), playback_ctrl::kRecordTypes);
    search_ = WithCtrlId(new QPushButton(Q(CtrlText(playback_ctrl::kSearch)), this), playback_ctrl::kSearch);
    connect(search_, &QPushButton::clicked, this, [this] { Search(); });
    BuildButtons();
    speed_ = WithCtrlId(new QLabel(this), playback_ctrl::kSpeedLabel);
    speed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    speed_prefix_ = CtrlText(kSpeedPrefixTextId);

    calendar_ = new Calendar(this, 0, 0, env_.today);
    calendar_->SetDefaultYearRange();
    calendar_->SetListener(this);
    calendar_->OpenPopup();
    calendar_->show();
    // The date starts as the calendar's own, so the first month query asks for the month on show.
    calendar_->GetDate(&date_.day, &date_.month, &date_.year);

    time_bar_ = new TimeBar(this);
    time_bar_->SetHost(this);
    // A copy of the environment is completed: a function the caller gave is kept, and an absent
    // one is replaced by the page's own.
    PlaybackCellEnv cell_env = env_.cell;
    if (!cell_env.settings)
        cell_env.settings = [this] { return Settings(); };
    if (!cell_env.close_busy)
        cell_env.close_busy = [this] { CloseBusy(); };
    grid_ = new PlaybackGrid(*env_.panel.hub, env_.panel.registry, std::move(cell_env), this);
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid_, &QWidget::customContextMenuRequested, this, [this](const QPoint&) { ShowCellMenu(); });
    // The video surface takes the mouse; its right click opens the menu too.
    VideoSurface::MouseHandlers mouse = CellMouseHandlers(grid_->cell());
    mouse.context_menu = [this] { ShowCellMenu(); };
    // This replaces the handlers the cell widget set in its constructor, which is why the set
    // starts from the same CellMouseHandlers and adds the menu to them.
    grid_->cellWidget().surface().SetMouseHandlers(std::move(mouse));

    // No channel is picked here; showEvent does that when the page is first shown without a
    // choice.
    FillTree();
    QueryMonthMarks();
    LayOut();
    initialised_ = true;
}

// ClosePage may have closed the streams already, which closed_ tells. The grid is a child widget
// and still exists while this body runs.
PlaybackPage::~PlaybackPage()
{
    if (!closed_)
        grid_->model().CloseAll();
    if (busy_)
        HideBusyIndicator();
}

// Without a settings source the defaults of AppSettings apply.
AppSettings PlaybackPage::Settings() const
{
    return env_.panel.settings ? env_.panel.settings->Settings() : AppSettings{};
}

void PlaybackPage::BuildButtons()
{
    for (const Tool& t : kTools) {
        auto* b = WithCtrlId(new SkinButton(this), t.id);
        b->SetSkinStyle(skin::kSelfManaged);
        SetButtonImages(b, t.in, t.out);
        b->SetTooltipText(CtrlText(t.tip));
        b->resize(t.width, kToolHeight);
        // Kept by control id, so that LayOut, UpdateSoundButton and Button() can find a button
        // without a member for it.
        buttons_[t.id] = b;
    }
    // The button is built and placed with the others but stays hidden, and no click handler is
    // bound to it below.
    buttons_[playback_ctrl::kRecord]->hide();
    for (const Legend& l : kLegend) {
        auto* b = WithCtrlId(new SkinButton(this), l.id);
        b->SetSkinStyle(skin::kSelfManaged);
        b->SetImages(LoadSkinImages({l.image}), 0, 0, 0);
        b->SetTooltipText(CtrlText(l.id));
        b->resize(kLegendSize, kLegendSize);
        buttons_[l.id] = b;
        legend_texts_[l.id] = new QLabel(Q(CtrlText(l.id)), this);
    }
    // Binds a button's click to a page method. The id must already be in buttons_, so these calls
    // follow the two loops.
    auto on = [this](int id, void (PlaybackPage::*run)()) {
        connect(buttons_[id], &QAbstractButton::clicked, this, [this, run] { (this->*run)(); });
    };
    on(playback_ctrl::kPlay, &PlaybackPage::Play);
    on(playback_ctrl::kPause, &PlaybackPage::Pause);
    on(playback_ctrl::kStop, &PlaybackPage::Stop);
    on(playback_ctrl::kSound, &PlaybackPage::ToggleSound);
    on(playback_ctrl::kFaster, &PlaybackPage::Faster);
    on(playback_ctrl::kSlower, &PlaybackPage::Slower);
    on(playback_ctrl::kSnapshot, &PlaybackPage::Snapshot);
    on(playback_ctrl::kDownload, &PlaybackPage::ExportByTime);
}

// Uses find, because operator[] would add a null entry for an unknown id; such an id gives null
// here.
SkinButton* PlaybackPage::Button(int id) const
{
    auto it = buttons_.find(id);
    return it == buttons_.end() ? nullptr : it->second;
}

// ---- Layout ----

void PlaybackPage::LayOut()
{
    // The grid is the last child the constructor creates, so once it exists the other widgets used
    // below do too; an earlier resize is skipped.
    if (!grid_)
        return;
    const int w = width(), h = height();
    const int column = kPageLeftColumn;
    // The left column, from the top: source, tree; from the bottom:
    // calendar, search button, record-type group.
    const int label_width = source_label_->fontMetrics().horizontalAdvance(source_label_->text());
    source_label_->setGeometry(5, 5, label_width, 24);
    const int selector_x = 5 + label_width + 10;
    source_->setGeometry(selector_x, 5, std::max(0, column - selector_x - 5), 24);
    // The lower part is stacked upwards from the page's bottom edge. With a height of 700 and a
    // calendar 200 high, the calendar is at 500, the search button at 469 and the legend group at
    // 330, since four lines of 28 and a heading of 22 lie between; the tree gets the remaining
    // 291.
    const int calendar_y = std::max(0, h - calendar_->height());
    calendar_->move(0, calendar_y);
    const int search_y = calendar_y - 5 - 26;
    search_->setGeometry(0, search_y, column, 26);
    // The legend: a square and its text on each line (two to a line do not
    // fit the column in English).
    constexpr int kLegendLine = kLegendSize + 3;
    const int group_y = search_y - 5 - 22 - int(std::size(kLegend)) * kLegendLine;
    record_types_->setGeometry(5, group_y, column - 10, 20);
    for (size_t i = 0; i < std::size(kLegend); ++i) {
        const int y = group_y + 22 + int(i) * kLegendLine;
        buttons_[kLegend[i].id]->move(10, y);
        legend_texts_[kLegend[i].id]->setGeometry(10 + kLegendSize + 6, y, column - kLegendSize - 26, kLegendSize);
    }
    // The tree starts at 34, which is the source row's top 5, its height 24 and a gap of 5. In a
    // very low page the height stops at 0 instead of turning negative.
    tree_->setGeometry(0, 34, column, std::max(0, group_y - 5 - 34));

    const PageLayout l = LayOutPlaybackPage(w, h);
    grid_->setGeometry(l.grid.x, l.grid.y, l.grid.width, l.grid.height);
    time_bar_->setGeometry(l.time_bar.x, l.time_bar.y, l.time_bar.width, l.time_bar.height);
    // Centres the 32 pixel buttons in the 40 pixel toolbar, 4 pixels below its top.
    const int tool_y = l.toolbar.y + (kToolbarHeight - kToolHeight) / 2;
    for (const Tool& t : kTools)
        buttons_[t.id]->move(t.x, tool_y);
    // The label's place depends on its text and the page size, so it is shown again with the
    // exponent it last had; before the first one the property is not valid and the label has no
    // speed.
    ShowSpeedLabel(speed_->property("exponent").isValid() ? speed_->property("exponent").toInt() : kNoSpeedLabel);
}

void PlaybackPage::ShowSpeedLabel(int exponent)
{
    // Remembered on the label itself, so that LayOut can place it again without asking the cell.
    speed_->setProperty("exponent", exponent);
    const QString text = Q(SpeedLabelText(speed_prefix_, exponent));
    speed_->setText(text);
    // Right-aligned: the label is as wide as its text, its right edge fixed.
    const int text_width = fontMetrics().horizontalAdvance(text);
    // In a page of 800 by 600 a text 60 pixels wide is put at x 730 and y 500: the right edge
    // stays at 790 however long the text is.
    const int right = width() - 10;
    const int y = height() - 110 + (kToolbarHeight - 20) / 2;
    speed_->setGeometry(right - text_width, y, text_width, 20);
}

void PlaybackPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayOut();
}

void PlaybackPage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void PlaybackPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A negative area id means nothing is chosen; a page shown again with a choice keeps it.
    if (choice_.AreaId() < 0)
        SelectFirstChannel();
}

// ---- The tree ----

void PlaybackPage::FillTree()
{
    // The choice is remembered by device id, since positions in the rebuilt tree may differ from
    // the old ones.
    const int32_t kept_device = choice_.DeviceId();
    const int kept_channel = choice_.Channel();
    // Clearing and filling the tree can change its current item, which must not count as a
    // selection.
    syncing_ = true;
    tree_->clear();
    std::vector<PageTreeArea> areas;
    DeviceRegistry* registry = env_.panel.registry;
    if (registry) {
        // The page's model of the tree, area by area and device by device.
        AddAreas(
            tree_, *registry, true, icons_, [&](const Area& area) { areas.push_back(PageTreeArea{area.Id(), {}}); },
            [&](const DeviceRecord& record) {
                PageTreeDevice model_device;
                model_device.id = record.id;
                model_device.channels = int(record.channel_count);
                model_device.channel_checked.assign(record.channel_count, false);
                // The device goes to the area announced last, so the area's callback has to run
                // before those of its devices.
                areas.back().devices.push_back(std::move(model_device));
            });
    }
    choice_ = PlaybackChoice(std::move(areas));
    // The choice stays while its device is listed.
    for (size_t a = 0; a < choice_.Areas().size(); ++a)
        for (size_t d = 0; d < choice_.Areas()[a].devices.size(); ++d)
            if (choice_.Areas()[a].devices[d].id == kept_device && kept_device >= 0) {
                // A channel below 0 means the device as a whole was chosen. The result is not
                // used: restoring the same choice is no change, so AfterChoiceChanged is not run
                // and an open stream plays on.
                if (kept_channel >= 0)
                    choice_.ChooseChannel(a, d, kept_channel);
                else
                    choice_.ChooseDevice(a, d);
            }
    syncing_ = false;
    SyncChecks();
    // The walk starts from an empty reference and ends when NextDevice returns none; the previous
    // reference is moved into the call.
    if (registry)
        for (SessionRef s = registry->NextDevice({}); s; s = registry->NextDevice(std::move(s)))
            RefreshDeviceIcons(s->Id());
}

// Does nothing unless the device has both an item in the tree and a session in the registry. Its
// channels take the camera image in the same online state as the device.
void PlaybackPage::RefreshDeviceIcons(int32_t device_id)
{
    QTreeWidgetItem* item = DeviceItem(device_id);
    SessionRef s = env_.panel.registry ? env_.panel.registry->FindDevice(device_id) : SessionRef();
    if (!item || !s)
        return;
    const bool online = ShownOnline(*s);
    SetItemImage(item, PlaybackTreeImage(int(s->Record().device_type), online));
    for (int c = 0; c < item->childCount(); ++c)
        SetItemImage(item->child(c), PlaybackTreeImage(kDeviceCamera, online));
}

// Sets the boxes from choice_, the one source of truth: Qt has already toggled a box when its
// click arrives, and this overwrites that state. The loops stop at the shorter of tree and model,
// so a mismatch reads past neither.
void PlaybackPage::SyncChecks()
{
    syncing_ = true;
    const auto& areas = choice_.Areas();
    for (int a = 0; a < tree_->topLevelItemCount() && a < int(areas.size()); ++a) {
        QTreeWidgetItem* area = tree_->topLevelItem(a);
        area->setCheckState(0, Qt::Unchecked);
        for (int d = 0; d < area->childCount() && d < int(areas[size_t(a)].devices.size()); ++d) {
            const PageTreeDevice& md = areas[size_t(a)].devices[size_t(d)];
            QTreeWidgetItem* device = area->child(d);
            device->setCheckState(0, md.checked ? Qt::Checked : Qt::Unchecked);
            for (int c = 0; c < device->childCount(); ++c) {
                const bool on = size_t(c) < md.channel_checked.size() && md.channel_checked[size_t(c)];
                device->child(c)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
            }
        }
    }
    // The chosen item is the tree's current one.
    QTreeWidgetItem* chosen = choice_.Channel() >= 0 ? ChannelItem(choice_.DeviceId(), choice_.Channel())
                                                     : DeviceItem(choice_.DeviceId());
    // With nothing chosen, or an item that is not listed, the current item stays where it was.
    if (chosen)
        tree_->setCurrentItem(chosen);
    syncing_ = false;
}

// The items' positions in the tree serve as indices into choice_, so both must keep the same
// order, as FillTree builds them. An area item is passed to choice_ but leaves changed false, so
// it closes no stream and starts no query.
void PlaybackPage::SelectTreeItem(QTreeWidgetItem* item)
{
    if (!item)
        return;
    bool changed = false;
    const int kind = item->data(0, kKindRole).toInt();
    if (kind == kAreaItem) {
        choice_.ChooseArea(size_t(tree_->indexOfTopLevelItem(item)));
    } else if (kind == kDeviceItem && item->parent()) {
        changed = choice_.ChooseDevice(size_t(tree_->indexOfTopLevelItem(item->parent())),
                                       size_t(item->parent()->indexOfChild(item)));
    } else if (kind == kChannelItem && item->parent() && item->parent()->parent()) {
        QTreeWidgetItem* device = item->parent();
        changed = choice_.ChooseChannel(size_t(tree_->indexOfTopLevelItem(device->parent())),
                                        size_t(device->parent()->indexOfChild(device)), device->indexOfChild(item));
    }
    // Done even without a change, to put back a box that the click itself toggled.
    SyncChecks();
    if (changed)
        AfterChoiceChanged();
}

void PlaybackPage::AfterChoiceChanged()
{
    // A stream still playing the previous choice closes before the cell is
    // pointed at the new device.
    for (PlaybackCell* cell : grid_->model().cells())
        if (cell->IsOpen()) {
            cell->CloseStream(true, true);
            grid_->cellWidget().update();
            StopRefresh();
        }
    // The records still held belong to the earlier choice; without this the time bar would have
    // old stretches to draw for the new one.
    if (PlaybackCell* cell = grid_->model().GetCell(choice_.DeviceId(), choice_.Channel()))
        cell->ClearRecords();
    time_bar_->InvalidateStrip();
    QueryMonthMarks();
}

void PlaybackPage::SelectFirstChannel()
{
    const bool changed = choice_.ChooseFirstChannel();
    SyncChecks();
    if (QTreeWidgetItem* device = DeviceItem(choice_.DeviceId()))
        device->setExpanded(true);
    if (changed)
        AfterChoiceChanged();
}

void PlaybackPage::SetSource(int index)
{
    // A caller's index is first put into the box, whose signal calls this method again with both
    // values equal; the work below is then done once.
    if (source_->currentIndex() != index) {
        source_->setCurrentIndex(index);  // comes back here
        return;
    }
    // Stream and records belong to the old source, so both go before the marks of the new one are
    // asked for.
    for (PlaybackCell* cell : grid_->model().cells()) {
        if (cell->IsOpen())
            cell->CloseStream(true, true);
        cell->ClearRecords();
    }
    StopRefresh();
    time_bar_->InvalidateStrip();
    QueryMonthMarks();
}

bool PlaybackPage::Local() const { return source_->currentData().toInt() == 1; }

// ---- Month marks ----

void PlaybackPage::QueryMonthMarks()
{
    PlaybackCell* cell = choice_.Complete() ? grid_->model().GetCell(choice_.DeviceId(), choice_.Channel()) : nullptr;
    // Without a session the query posts nothing, so nothing would close
    // the busy indicator.
    if (!cell || !cell->Session() || cell->QueryMonth(date_.year, date_.month, Local()) != 0) {
        // Marks left from another month or device would be wrong for the one now shown.
        ClearMarks();
        return;
    }
    ShowBusy();
}

// Zero bits stand for a month without marked days.
void PlaybackPage::ClearMarks() { SetDayMarks(0); }

void PlaybackPage::SetDayMarks(uint32_t day_bits)
{
    const DayMarks m = MonthMarks(day_bits);
    calendar_->SetDayMarks(m.marks, m.colours);
}

void PlaybackPage::OnDateChanged(const void*, int, int year, int month, int day)
{
    // OnMonthChanged takes over the new date and tells whether marks must be fetched; otherwise no
    // query is sent.
    if (date_.OnMonthChanged(year, month, day))
        QueryMonthMarks();
}

// A click on a day stores the date and starts no search; that waits for the search button or the
// time bar.
int PlaybackPage::OnDateClicked(const void*, int year, int month, int day)
{
    return date_.OnDateSelected(year, month, day);
}

// ---- Busy indicator and refresh ----

void PlaybackPage::ShowBusy()
{
    busy_ = true;
    ShowBusyIndicator(grid_);
}

// Can be reached both from the cell's close_busy function and from a playback event; busy_ makes
// the second call do nothing.
void PlaybackPage::CloseBusy()
{
    if (!busy_)
        return;
    busy_ = false;
    HideBusyIndicator();
}

void PlaybackPage::StartRefresh() { time_bar_->SetRefreshing(true); }

// When the bar was refreshing, this also redraws the sound button and, through it, the speed
// label.
void PlaybackPage::StopRefresh()
{
    if (!time_bar_->refreshing())
        return;
    time_bar_->SetRefreshing(false);
    UpdateSoundButton();
}

void PlaybackPage::ShowResult(int code)
{
    if (code != 0)
        ShowErrorBox(code, this);
}

// ---- Buttons ----

PlaybackCell* PlaybackPage::ChosenCell()
{
    // Null unless the choice is complete, and also when the model has no cell for it, so callers
    // test the result.
    return choice_.Complete() ? grid_->model().GetCell(choice_.DeviceId(), choice_.Channel()) : nullptr;
}

void PlaybackPage::Search()
{
    if (!choice_.Complete())
        return;
    // The bar is told the device and channel first, since it passes them back when it asks
    // BarRecords for what to draw.
    time_bar_->SetShown(choice_.DeviceId(), choice_.Channel());
    TimeBarModel& bar = time_bar_->model();
    if (bar.has_anchor())
        time_bar_->SetZoom(5, bar.anchor_x());
    const int rc = grid_->model().Search(Local(), date_.year, date_.month, date_.day, choice_.DeviceId(),
                                         choice_.Channel());
    // Done whatever the search returned. After a 0 the indicator stays until an event closes it;
    // kAppNothingToPlay is passed over in silence, and other codes get an error box.
    StopRefresh();
    if (rc == 0)
        ShowBusy();
    else if (rc != kAppNothingToPlay)
        ShowResult(rc);
}

void PlaybackPage::Play()
{
    if (!choice_.Complete())
        return;
    // The position is in seconds from midnight of the chosen date; a negative one means that no
    // time is set.
    const int64_t position = time_bar_->position();
    if (position < 0) {
        ShowMessageBox(kMsgStringTable, this, kNoPositionTextId, mb::kOk | mb::kIconError);
        return;
    }
    const PagePlayRequest r = MakePagePlayRequest(Local(), choice_.Channel(), date_.year, date_.month, date_.day,
                                                  int(position));
    PlayAtRequest request;
    request.source = r.source;
    request.channel = r.channel;
    request.start = r.start;
    const int rc = grid_->model().PlayAt(choice_.DeviceId(), request);
    if (rc == 0)
        ShowBusy();
    else if (rc != kAppAlreadyPlaying)
        ShowResult(rc);
}

// Pauses but does not resume: a cell that is already paused is left alone, so a second press
// changes nothing.
void PlaybackPage::Pause()
{
    PlaybackCell* cell = ChosenCell();
    if (cell && cell->IsOpen() && !cell->Paused())
        cell->TogglePause();
}

// A result of 0 means a close is under way, and the indicator covers the wait for it.
void PlaybackPage::Stop()
{
    if (choice_.Complete() && grid_->model().CloseDevice(choice_.DeviceId()) == 0)
        ShowBusy();
}

void PlaybackPage::ToggleSound()
{
    PlaybackCell* cell = ChosenCell();
    if (!cell)
        return;
    const int rc = cell->ToggleSound();
    // A code of 0 shows nothing, so this is called before the test; the button changes after a
    // success alone.
    ShowResult(rc);
    if (rc == 0)
        UpdateSoundButton();
}

// Shows the state of the focused cell, or sound off and no speed without one. The speed label is
// refreshed here as well, which StopRefresh relies on.
void PlaybackPage::UpdateSoundButton()
{
    PlaybackCell* cell = grid_->model().focused();
    const bool on = cell && cell->Sound();
    SkinButton* b = buttons_[playback_ctrl::kSound];
    if (on)
        SetButtonImages(b, "unmutein.png", "unmuteout.png");
    else
        SetButtonImages(b, "mutein.png", "muteout.png");
    b->SetTooltipText(CtrlText(on ? kSoundOnTextId : kSoundOffTextId));
    ShowSpeedLabel(cell ? cell->GetSpeedExponent() : kNoSpeedLabel);
}

void PlaybackPage::Faster()
{
    if (PlaybackCell* cell = ChosenCell()) {
        cell->Faster();
        // The exponent is read back from the cell instead of being counted here, so the label
        // shows the speed the cell really took.
        ShowSpeedLabel(cell->GetSpeedExponent());
    }
}

void PlaybackPage::Slower()
{
    if (PlaybackCell* cell = ChosenCell()) {
        cell->Slower();
        ShowSpeedLabel(cell->GetSpeedExponent());
    }
}

void PlaybackPage::Snapshot()
{
    PlaybackCell* cell = grid_->model().focused();
    if (!cell || !cell->IsOpen()) {
        ShowResult(kAppLiveNotOpen);
        return;
    }
    // Success is silent: UM_FILE_SAVED announces the file.
    ShowResult(cell->TakeSnapshot(nullptr));
}

void PlaybackPage::ToggleZoom()
{
    PlaybackCell* cell = grid_->model().focused();
    if (!cell || !cell->IsOpen()) {
        // Without an open stream there is no picture to zoom, and the code is shown as an error
        // box.
        ShowResult(kAppNotSupported);
        return;
    }
    ShowResult(cell->SetZoomMode(!cell->ZoomMode()));
}

ExportContext PlaybackPage::MakeExportContext()
{
    ExportContext c;
    c.local = Local();
    c.channel = choice_.Channel();
    c.year = date_.year;
    c.month = date_.month;
    c.day = date_.day;
    // A position of 45296 gives 12:34:56. Without a position the three fields keep their -1, which
    // tells the dialog that no time was chosen.
    if (const int64_t position = time_bar_->position(); position >= 0) {
        c.hour = int(position / 3600);
        c.minute = int(position / 60 % 60);
        c.second = int(position % 60);
    }
    c.idle_timeout = env_.export_idle_timeout;
    // The export worker searches through the grid's model into the cell's
    // export records; the dialog is modal, so the grid outlives the job.
    PlaybackGridModel* model = &grid_->model();
    // The job runs these functions on its worker, so they capture copies of the choice and the
    // date; they must not read the page's widgets or choice_, which belong to the GUI thread.
    const bool local = c.local;
    const int32_t device = choice_.DeviceId();
    const int channel = c.channel;
    const int year = c.year, month = c.month, day = c.day;
    c.search = [model, local, device, channel, year, month, day](HistoryRecordList& records) {
        // The records are handed over after a successful search alone; otherwise the caller's list
        // is untouched and the code tells why.
        const int rc = model->SearchNow(local, year, month, day, device, channel);
        if (rc == 0 && !model->cells().empty())
            records = model->cells().front()->ExportRecords();
        return rc;
    };
    DeviceRegistry* registry = env_.panel.registry;
    // The session is looked up when the job asks for it and is not held here, so a device that has
    // left the registry gives whatever FindDevice returns then.
    c.find_session = [registry, device] { return registry ? registry->FindDevice(device) : SessionRef(); };
    return c;
}

void PlaybackPage::ExportByTime()
{
    if (!choice_.Complete())
        return;
    SessionRef s = env_.panel.registry ? env_.panel.registry->FindDevice(choice_.DeviceId()) : SessionRef();
    if (!s)
        return;
    const bool open = grid_->model().IsChannelOpen(s.get(), choice_.Channel());
    // Whether playback stands in the way depends on the source, the device's protocol and an open
    // stream on this channel. A yes closes the device's streams before the context is made; a no,
    // the default button, leaves them as they are.
    if (AskBeforeExport(Local(), s->Protocol() == kProtocolKXP2P, open)) {
        if (ShowMessageBox(kMsgStringTable, this, kExportStopsPlaybackTextId,
                           mb::kYesNo | mb::kIconWarning | mb::kDefButton2) != kIdYes)
            return;
        grid_->model().CloseDevice(choice_.DeviceId());
    }
    ExportContext context = MakeExportContext();
    // A function in the environment takes the place of the dialog and receives the page and the
    // context.
    if (env_.run_export) {
        env_.run_export(this, std::move(context));
        return;
    }
    // exec() returns when the dialog closes, and its destructor then waits for the job; the grid
    // used by the search function therefore outlives the export.
    ExportDialog dialog(std::move(context), this);
    dialog.exec();
}

// ---- Seek or play from the time bar ----

std::vector<TimeBarRecord> PlaybackPage::BarRecords(int64_t device_id, int channel)
{
    PlaybackCell* cell = grid_->model().cells().empty() ? nullptr : grid_->model().cells().front();
    DeviceSession* s = cell ? cell->Session() : nullptr;
    // The bar gets records when the cell's session is the asked device and the channel is the
    // chosen one; in other cases an empty list, so records of another device are not drawn.
    if (!s || s->Id() != device_id || channel != choice_.Channel())
        return {};
    return TimeBarRecords(cell->Records());
}

std::optional<int64_t> PlaybackPage::BarStreamTime(int64_t device_id, int)
{
    PlaybackCell* cell = grid_->model().cells().empty() ? nullptr : grid_->model().cells().front();
    DeviceSession* s = cell ? cell->Session() : nullptr;
    // Without an open stream of this device there is no moving time to show, and the bar receives
    // no value.
    if (!cell || !cell->IsOpen() || !s || s->Id() != device_id)
        return std::nullopt;
    return cell->StreamTimeOfDay();
}

void PlaybackPage::SeekOrPlayAt(int64_t seconds_of_day)
{
    PlaybackCell* cell = ChosenCell();
    // The decision is made from four facts about the choice and the cell. The search and seek
    // cases use the cell without a further test, so they rely on being returned just when there is
    // one.
    switch (DecideSeekOrPlay(choice_.Complete(), cell != nullptr, cell && cell->SearchFinished(),
                             cell && cell->IsOpen())) {
    case SeekOrPlay::kNothing:
        return;
    case SeekOrPlay::kSearchThenPlay:
        // Set before the search is queued, so that the wish to play is already known when the
        // search ends.
        cell->SetPlayAfterSearch(true);
        // Queued, because Search changes the time bar that is calling; it runs after the current
        // event has been handled.
        QMetaObject::invokeMethod(this, [this] { Search(); }, Qt::QueuedConnection);
        return;
    case SeekOrPlay::kPlay:
        QMetaObject::invokeMethod(this, [this] { Play(); }, Qt::QueuedConnection);
        return;
    case SeekOrPlay::kSeek: {
        // Splits the seconds of the day: 3725 becomes 1 hour, 2 minutes and 5 seconds.
        const HistoryTime at{date_.year,
                             date_.month,
                             date_.day,
                             int(seconds_of_day / 3600),
                             int(seconds_of_day / 60 % 60),
                             int(seconds_of_day % 60)};
        if (cell->SeekTo(at, Local()) == 0)
            ShowBusy();
        return;
    }
    }
}

// ---- The cell menu ----

QMenu* PlaybackPage::BuildCellMenu()
{
    auto* menu = new QMenu(this);
    PlaybackCell* cell = grid_->model().focused();
    const bool open = cell && cell->IsOpen();
    // The command is stored as the action's data; ShowCellMenu reads it back and passes it to
    // RunCellCommand.
    auto add = [&](int command, int text, bool enabled) {
        QAction* a = menu->addAction(Q(CtrlText(text)));
        a->setData(command);
        a->setEnabled(enabled);
    };
    add(playback_cmd::kSound, cell && cell->Sound() ? kSoundOnTextId : kSoundOffTextId, open);
    add(playback_cmd::kSnapshot, kSnapshotTextId, open);
    // Zoom is refused for the media-file player (MP4 files).
    const bool zoomable = open && StreamKindOf(cell->Handle()) != StreamKind::kCinevok;
    add(playback_cmd::kZoom, cell && cell->ZoomMode() ? kZoomOnTextId : kZoomOffTextId, zoomable);
    return menu;
}

void PlaybackPage::ShowCellMenu()
{
    // The menu is built anew for each opening so that texts and enabled states fit the cell; the
    // pointer deletes it here and does not leave it to its parent page.
    std::unique_ptr<QMenu> menu(BuildCellMenu());
    // exec() gives null when the menu is dismissed, and then no command runs.
    if (QAction* a = menu->exec(QCursor::pos()))
        RunCellCommand(a->data().toInt());
}

void PlaybackPage::RunCellCommand(int command)
{
    switch (command) {
    case playback_cmd::kSound:
        ToggleSound();
        return;
    case playback_cmd::kSnapshot:
        Snapshot();
        return;
    case playback_cmd::kZoom:
        ToggleZoom();
        return;
    default:
        return;
    }
}

// ---- Messages ----

void PlaybackPage::OnPlaybackEvent(const HubMessage& m)
{
    // Event and value share wparam: the low 16 bits are the event, the next 16 the value. So
    // 0x00030002 is event 2 with value 3.
    const int event = int(m.wparam & 0xFFFF);
    const int value = int((m.wparam >> 16) & 0xFFFF);
    PlaybackCell* cell = grid_->model().cells().empty() ? nullptr : grid_->model().cells().front();
    // What an event means is decided in one place, and the steps below merely carry it out,
    // several for one event if need be.
    const PageEventActions a =
        PlaybackEventActions(event, value, int64_t(m.lparam), cell ? cell->GetSpeedExponent() : kNoSpeedLabel);
    // First of the steps, so the indicator is gone before a message box further down holds up this
    // handler.
    if (a.close_busy)
        CloseBusy();
    if (a.start_refresh)
        StartRefresh();
    if (a.stop_refresh)
        StopRefresh();
    // Comes after StopRefresh, which sets the label from the cell; the exponent the event asks for
    // then has the last word.
    if (a.update_speed)
        ShowSpeedLabel(a.speed_exponent);
    if (a.repaint_records)
        time_bar_->InvalidateStrip();
    if (a.clear_marks)
        ClearMarks();
    if (a.set_marks)
        SetDayMarks(a.month_bits);
    if (a.error_box)
        ShowResult(a.error_box);
    if (a.nothing_found_box)
        ShowMessageBox(kMsgStringTable, this, kNothingFoundTextId, mb::kOk | mb::kIconWarning);
    // Queued like the plays from the time bar, so it starts after this event and its boxes are
    // finished.
    if (a.post_play)
        QMetaObject::invokeMethod(this, [this] { Play(); }, Qt::QueuedConnection);
}

void PlaybackPage::OnDeviceListChanged(const HubMessage& m)
{
    const DeviceListChangeView view(m.wparam, m.lparam);
    PlaybackGridModel& model = grid_->model();
    switch (view.Type()) {
    case kDeviceListDeleted: {
        // The chosen device's id goes along, and the result decides whether the page's choice is
        // dropped. It is cleared before FillTree below, which would otherwise look for the kept
        // device again.
        if (model.CloseDevices(view.DeletedIds(), choice_.DeviceId())) {
            StopRefresh();
            time_bar_->InvalidateStrip();
            choice_.Clear();
        }
        break;
    }
    case kDeviceListAreaRemoved: {
        model.CloseArea(view.Id());
        if (choice_.AreaId() == view.Id()) {
            time_bar_->InvalidateStrip();
            choice_.Clear();
        }
        // The cleared choice has to vanish from the check boxes too, since the tree is not rebuilt
        // in this case.
        SyncChecks();
        return;  // the items stay
    }
    case kDeviceListAreaDeleted:
        if (choice_.AreaId() == view.Id()) {
            for (PlaybackCell* cell : model.cells())
                cell->ClearRecords();
            time_bar_->Reset();
            choice_.Clear();
        }
        FillTree();
        // Runs after the rebuild, because the channel is picked from the model that FillTree has
        // just made.
        SelectFirstChannel();
        return;
    default:
        break;
    }
    // Reached after a deletion and by the types without a case of their own; the tree is read anew
    // and the choice is kept while its device is listed.
    FillTree();
}

// Returns true for a message the page takes, even when there is nothing to do for it, and false
// for one it does not know.
bool PlaybackPage::HandleMessage(const HubMessage& m)
{
    switch (m.message) {
    case kUmPlaybackEvent:
        OnPlaybackEvent(m);
        return true;
    case kUmDeviceListChanged:
        OnDeviceListChanged(m);
        return true;
    case kUmDeviceStatus:
        RefreshDeviceIcons(int32_t(m.wparam));
        // The state the notice carries, not the session's state now: by the
        // time it is handled the device may be back, and the cells would
        // never see it go.
        grid_->model().OnDeviceStatus(int32_t(m.wparam), NoticeSaysOnline(m.lparam));
        return true;
    case kUmDeviceChannelsLoaded:
        if (QTreeWidgetItem* device = DeviceItem(int32_t(m.wparam)))
            if (SessionRef s = env_.panel.registry->FindDevice(int32_t(m.wparam)))
                if (!s->IsStopped())
                    for (int c = 0; c < device->childCount(); ++c)
                        device->child(c)->setText(0, Q(GetChannelDisplayName(*s, c)));
        return true;
    case kUmUserLoggingOut:
        // The chosen device is closed on its own first, because its result tells whether the
        // indicator is needed; CloseAll then covers the remaining streams.
        if (choice_.Complete() && grid_->model().CloseDevice(choice_.DeviceId()) == 0)
            ShowBusy();
        grid_->model().CloseAll();
        return true;
    case kUmCloseDeviceStreams:
        // The device id is in lparam here, unlike the status and channel messages above, which
        // carry it in wparam.
        grid_->model().CloseDevice(int32_t(m.lparam));
        return true;
    case kUmFileSaved:
        // A payload of another type, or none, casts to null and is ignored. A hidden page shows no
        // thumbnail, though the message still counts as handled.
        if (auto* saved = dynamic_cast<const SavedFilePayload*>(m.payload.get()); saved && isVisible())
            ShowMediaThumb(saved->path);
        return true;
    case kUmMainWindowMoved:
        return true;
    default:
        return false;
    }
}

// ---- Closing ----

void PlaybackPage::ClosePage()
{
    // A second call does nothing, and the destructor reads the same flag, so the streams are
    // closed once by either way.
    if (closed_)
        return;
    closed_ = true;
    grid_->model().CloseAll();
    StopRefresh();
    time_bar_->Reset();
}

void PlaybackPage::closeEvent(QCloseEvent* event)
{
    ClosePage();
    event->accept();
}

// The adjust function is handed on to the factory and takes the environment by reference, so its
// owner can change fields of it.
PanelFactory MakePlaybackPageFactory(std::function<void(PlaybackPageEnv&)> adjust)
{
    return MakePageFactory<PlaybackPage>(std::move(adjust));
}

}  // namespace talvoro
