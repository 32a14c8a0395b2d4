/*
 * Shows and runs the device page: a tree of areas, devices and channels, the list of added devices
 * and the list of probed ones. The widgets are drawn from model_, the registry and probe_rows_,
 * with shown_rows_ giving the device id of each list row. Buttons and menus go through RunCommand
 * to a hook or the registry, and the changes come back as hub messages to HandleMessage, which
 * updates model and widgets. syncing_ keeps the tick and selection handlers quiet while code
 * changes the lists. Teardown ends the probe before the workers.
 */
#include "devmgr_dlg.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QStyle>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "app_widgets.h"
#include "device_list_change.h"
#include "device_registry.h"
#include "device_session.h"
#include "device_settings_messages.h"
#include "language.h"
#include "message_box.h"
#include "op_log.h"
#include "skin_button.h"
#include "text_ids.h"
#include "ui_texts.h"
#include "user_store.h"

namespace talvoro {

namespace {

constexpr int kIconSize = 24;
constexpr int kIdRole = Qt::UserRole;
constexpr QRgb kOfflineText = 0xFFFF0000;
constexpr QRgb kAreaButtonColour = 0xFF19BFFD;  // 25, 191, 253
constexpr std::string_view kMsg = "MSGSTRINGTABLE";

// In the order of DeviceIcon.
constexpr const char* kImageFiles[] = {"area.png", "cloud.png", "ipc.png", "nvr.png", "ipc_offline.png",
                                       "nvr_offline.png"};

// Title ids by column. Code further down relies on this order: SortDevices reads the status text
// from column 7, and a modified record rewrites columns 0, 3 and 6.
constexpr int kDeviceHeaders[kDeviceListColumns] = {132, 133, 553, 134, 135, 136, 137, 345, 138};
// Column 7 holds the row's status text, which kUmLanScanResult rewrites in place.
constexpr int kProbeHeaders[kProbeListColumns] = {139, 140, 141, 135, 133, 553, 136, 487};

// Area commands on the tree's selected root item.
constexpr int kAreaNameMode = 2;
constexpr int kAreaAddMode = 1;
constexpr int kAreaAddedLog = 11, kAreaRenamedLog = 12, kAreaDeletedLog = 13;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The width a column's title needs in the header's font (translations and
// fonts differ from the lists' own widths).
int TitleWidth(const QHeaderView* header, const QString& title)
{
    // The header's margin on both sides plus 4 pixels: a margin of 4 and a title 50 wide give 62.
    const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 4;
    return header->fontMetrics().horizontalAdvance(title) + margins;
}

}  // namespace

// Measures each column twice, by its title alone and by title and cells together, and leaves it to
// ContentColumnWidths to share out the room between the two.
void FitListColumns(QTableWidget* list)
{
    const QHeaderView* header = list->horizontalHeader();
    const int n = list->columnCount();
    const size_t columns = size_t(std::max(n, 0));
    std::vector<int> least(columns), content(columns);
    for (int c = 0; c < n; ++c) {
        least[size_t(c)] = TitleWidth(header, list->horizontalHeaderItem(c)->text());
        // The base's public call: the table's own measure of the cells.
        const int cells = static_cast<const QAbstractItemView*>(list)->sizeHintForColumn(c);
        // With a title needing 62, cells of 80 give 82 and cells of 40 give 62, so the content
        // width is never below the least one.
        content[size_t(c)] = std::max(least[size_t(c)], cells + 2);
    }
    // The scroll bar's width is taken off even when no bar is shown, so the last column is not
    // covered once enough rows bring it up.
    const int room = list->maximumViewportSize().width() - list->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const std::vector<int> widths = ContentColumnWidths(content, least, room);
    for (int c = 0; c < n; ++c)
        list->setColumnWidth(c, widths[size_t(c)]);
}

namespace {

// Gives the page a ProbeEngine behind the IPageProbe interface, so another probe can take its
// place through make_probe.
class EngineProbe : public IPageProbe {
public:
    explicit EngineProbe(ProbeEngineOptions options) : engine_(std::move(options)) {}
    void Start() override { engine_.Start(); }
    void Stop() override { engine_.Stop(); }
    bool Refresh() override { return engine_.Refresh(); }
    void SetFilter(int filter) override { engine_.SetFilter(filter); }
    void SetShown(bool shown) override { engine_.SetShown(shown); }
    bool StartAddressJob(const AddressJobRequest& request, const std::vector<ProbeEntry>& rows) override
    {
        return engine_.StartAddressJob(request, rows);
    }

private:
    ProbeEngine engine_;
};

// The icon index of a probe row (online images by kind).
DeviceIcon ProbeIcon(const ProbeEntry& e) { return DeviceIconFor(e.record.device_type, true); }

}  // namespace

std::function<std::unique_ptr<IPageProbe>(WindowId)> EngineProbeFactory(ProbeEngineOptions options)
{
    // The options are copied on each call, because the page's window id is known only when the
    // page asks for its probe and differs from page to page.
    return [options](WindowId page) -> std::unique_ptr<IPageProbe> {
        ProbeEngineOptions o = options;
        o.page = page;
        return std::make_unique<EngineProbe>(std::move(o));
    };
}

namespace {
// Atomic, so it can be set from another thread. AreaMenuFor reads it for each menu it builds, so a
// change shows the next time one opens.
std::atomic<bool> g_cloud_web_pages{false};
}  // namespace

bool CloudWebPagesAvailable() { return g_cloud_web_pages.load(); }
void SetCloudWebPagesAvailable(bool available) { g_cloud_web_pages.store(available); }

// Without the right or a registry the constructor returns before Build and tree_ stays null.
// Layout, Control, HandleMessage, RunCommand and closeEvent take that null as the sign of an empty
// page, so a new entry point needs the same test.
CDevmgrDlg::CDevmgrDlg(DevicePageEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env))
{
    setAutoFillBackground(false);
    for (size_t i = 0; i < icons_.size(); ++i) {
        const QImage image = LoadAppImage(kImageFiles[i]);
        // A missing image leaves an empty icon, and the page works without it.
        if (!image.isNull())
            icons_[i] = QIcon(QPixmap::fromImage(
                image.scaled(kIconSize, kIconSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    }
    // Without the device-management right the page stays empty and probes nothing.
    if (!CurrentUserHasRights(rights::kDeviceManagement) || !env_.registry)
        return;
    // Read before Build, which uses it to lay out the page and to hide the cloud button.
    cloud_account_ = Settings().cloud_account != 0;
    Build();
    // The window opens only after Build, so no message meets half-made widgets. The probe comes
    // next, as it needs the window's id to send its rows to.
    if (env_.hub)
        own_window_ = env_.hub->OpenWindow(this, [this](const HubMessage& m) { HandleMessage(m); });
    if (env_.make_probe && own_window_ != kNoWindow) {
        probe_ = env_.make_probe(own_window_);
        if (probe_)
            probe_->Start();
    }
    // The workers start last. Their wake callback tests probe_ each time, because there may be no
    // probe and Teardown clears it.
    if (env_.workers)
        env_.workers->Start(this, [this] {
            if (probe_)
                probe_->Refresh();
        });
}

CDevmgrDlg::~CDevmgrDlg()
{
    // This may be the second run after closeEvent: probe_ is null by then, and
    // DeviceListWorkers::Stop returns at once when nothing is started. The hub window closes
    // afterwards, so the probe has a target until it has ended.
    Teardown();
    if (env_.hub && own_window_ != kNoWindow)
        env_.hub->CloseWindow(own_window_);
}

// The probe thread ends before anything it reaches goes.
void CDevmgrDlg::Teardown()
{
    if (probe_)
        probe_->Stop();
    probe_.reset();
    // After the probe: it no longer offers rows to the automatic add.
    if (env_.workers)
        env_.workers->Stop();
}

AppSettings CDevmgrDlg::Settings() const { return env_.settings ? env_.settings() : AppSettings{}; }

int CDevmgrDlg::CloudUsers() const { return env_.cloud_users ? env_.cloud_users() : 0; }

// Makes the controls, places them, fills them from the registry and only then connects the
// filters, headers and menus. Hooks and settings are read during this, so env_ must be complete
// before the page is constructed.
void CDevmgrDlg::Build()
{
    tree_ = WithCtrlId(new QTreeWidget(this), devctl::kTree);
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(kIconSize, kIconSize));
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    device_group_ = WithCtrlId(new QGroupBox(this), devctl::kDeviceGroup);
    probe_group_ = WithCtrlId(new QGroupBox(this), devctl::kProbeGroup);

    // Makes one of the two lists. Both get the same tick and selection handlers, which receive the
    // list as an argument and so need no copy for each.
    auto make_list = [this](int id, const int* headers, int columns) {
        auto* list = WithCtrlId(new QTableWidget(0, columns, this), id);
        QStringList titles;
        for (int c = 0; c < columns; ++c)
            titles << Q(CtrlText(headers[c]));
        list->setHorizontalHeaderLabels(titles);
        list->verticalHeader()->hide();
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list->setShowGrid(false);
        list->setIconSize(QSize(kIconSize, kIconSize));
        list->horizontalHeader()->setSectionsClickable(true);
        connect(list, &QTableWidget::itemChanged, this, [this, list](QTableWidgetItem* item) {
            // Only column 0 has a tick box; setting text or colour in any cell raises the same
            // signal and must not touch the selection.
            if (item->column() == 0)
                OnCheckChanged(list, item->row());
        });
        connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this, list] { OnSelectionChanged(list); });
        return list;
    };
    devices_ = make_list(devctl::kDeviceList, kDeviceHeaders, kDeviceListColumns);
    probes_ = make_list(devctl::kProbeList, kProbeHeaders, kProbeListColumns);
    devices_->setContextMenuPolicy(Qt::CustomContextMenu);

    // A button's control id is also its command and its caption's text id. Whether it is enabled
    // is decided once here, from the hooks present at this moment.
    for (int id : {devctl::kAdd, devctl::kModify, devctl::kDelete, devctl::kUpgrade, devctl::kImport,
                   devctl::kExport, devctl::kWakeAll, devctl::kAddProbed, devctl::kChangeAddress,
                   devctl::kRefresh, devctl::kAddArea, devctl::kCloudAccount}) {
        auto* b = WithCtrlId(new SkinButton(this), id);
        b->SetSkinStyle(skin::kThinEdges);
        b->setText(Q(CtrlText(id)));
        b->setEnabled(CommandAvailable(id));
        connect(b, &QAbstractButton::clicked, this, [this, id] { RunCommand(id); });
        buttons_[id] = b;
    }
    for (int id : {devctl::kAddArea, devctl::kCloudAccount}) {
        buttons_[id]->setAutoFillBackground(true);
        QPalette p = buttons_[id]->palette();
        p.setColor(QPalette::Button, QColor::fromRgb(kAreaButtonColour));
        p.setColor(QPalette::Window, QColor::fromRgb(kAreaButtonColour));
        buttons_[id]->setPalette(p);
        buttons_[id]->SetTextColor(Qt::white);
    }
    area_label_ = WithCtrlId(new QLabel(this), devctl::kAreaLabel);
    protocol_label_ = WithCtrlId(new QLabel(this), devctl::kProtocolLabel);
    for (QLabel* l : {area_label_, protocol_label_}) {
        l->setText(Q(CtrlText(l->property(kCtrlIdProperty).toInt())));
        l->setStyleSheet("color: black; background: transparent;");
    }
    device_group_->setTitle(Q(CtrlText(devctl::kDeviceGroup)));
    probe_group_->setTitle(Q(CtrlText(devctl::kProbeGroup)));
    area_filter_ = WithCtrlId(new QComboBox(this), devctl::kAreaFilter);
    protocol_filter_ = WithCtrlId(new QComboBox(this), devctl::kProtocolFilter);
    // The item data is the filter value given to the probe and saved; the index is only its place
    // in the box.
    protocol_filter_->addItem(Q(CtrlText(609)), kProbeFilterAll);
    protocol_filter_->addItem("K2V", 0);
    protocol_filter_->addItem("ONVIF", 2);
    const int saved = Settings().detect_protocol;
    // Turns the saved value into an index: 0 selects entry 1, 2 selects entry 2 and any other
    // value the first entry, which shows all.
    protocol_filter_->setCurrentIndex(saved == 0 ? 1 : saved == 2 ? 2 : 0);
    // The group boxes are frames behind the lists.
    device_group_->lower();
    probe_group_->lower();
    buttons_[devctl::kWakeAll]->hide();
    if (!cloud_account_)
        buttons_[devctl::kCloudAccount]->hide();
    Layout();

    const DevicePageSnapshot page = ReadDevicePage(*env_.registry);
    model_.Reset(page.areas, page.order);
    // Takes over each session's last login code, so the rows show the right state before the first
    // status message arrives.
    for (int32_t id : model_.ListRows())
        if (SessionRef s = env_.registry->FindDevice(id))
            status_[id] = s->LastLoginCode();
    FillTree();
    SyncDeviceRows();
    FillAreaFilter();

    // activated comes only from a choice by the user, so FillAreaFilter can set the index without
    // running this.
    connect(area_filter_, &QComboBox::activated, this, [this](int index) {
        if (model_.ChooseFilter(size_t(index))) {
            // With shown_rows_ emptied, the rows come in the model's order for the new filter; an
            // earlier sort is not carried over.
            shown_rows_.clear();
            SyncDeviceRows();
        }
    });
    connect(protocol_filter_, &QComboBox::activated, this, [this](int index) {
        const int filter = protocol_filter_->itemData(index).toInt();
        if (probe_)
            probe_->SetFilter(filter);
        if (env_.save_probe_filter)
            env_.save_probe_filter(filter);
    });
    connect(devices_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int c) { SortDevices(c); });
    connect(probes_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int c) { SortProbes(c); });
    // The flag tells ModifyDevice about the double click, which can be turned down without a box.
    connect(devices_, &QTableWidget::cellDoubleClicked, this, [this] { ModifyDevice(true); });
    connect(probes_, &QTableWidget::cellDoubleClicked, this, [this] {
        if (env_.commands.add_probed)
            env_.commands.add_probed(this, SelectedProbes());
    });
    connect(devices_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (std::unique_ptr<QMenu> menu = DeviceMenu())
            if (QAction* a = menu->exec(devices_->viewport()->mapToGlobal(pos)))
                RunCommand(a->data().toInt());
    });
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QTreeWidgetItem* item = tree_->itemAt(pos);
        if (!item)
            return;
        tree_->setCurrentItem(item);  // a right click selects the item under the cursor
        if (item->parent())
            return;
        if (std::unique_ptr<QMenu> menu = AreaMenuFor(item->data(0, kIdRole).toInt()))
            if (QAction* a = menu->exec(tree_->viewport()->mapToGlobal(pos)))
                RunCommand(a->data().toInt());
    });
}

// A command that needs a hook is available only when that hook is set. The default covers those
// the page carries out itself, such as waking all devices, refreshing the probe or deleting an
// area.
bool CDevmgrDlg::CommandAvailable(int id) const
{
    const DevicePageCommands& c = env_.commands;
    switch (id) {
    case devctl::kAdd: return bool(c.add_device);
    case devctl::kModify: return bool(c.modify_device);
    case devctl::kDelete: return bool(c.delete_devices);
    case devctl::kUpgrade: return bool(c.upgrade);
    case devctl::kImport:
    case devctl::kExport: return bool(c.configure);
    case devctl::kAddProbed: return bool(c.add_probed);
    case devctl::kChangeAddress: return bool(c.change_addresses);
    case devctl::kAddArea:
    case devmenu::kAddArea:
    case devmenu::kModifyArea: return bool(c.area_name);
    case devctl::kCloudAccount: return bool(c.cloud_login);
    case devmenu::kCloudPassword: return bool(c.cloud_change);
    case devmenu::kCloudInfo: return bool(c.cloud_info);
    case devmenu::kRemoteConfig: return bool(c.remote_config);
    case devmenu::kShowQrCode: return bool(c.show_qr_code);
    default: return true;
    }
}

void CDevmgrDlg::Layout()
{
    if (!tree_)
        return;
    // The layout names controls by id; one that does not exist on this page is passed over.
    for (const PageControlRect& c : DevicePageLayout(width(), height(), cloud_account_))
        if (QWidget* w = Control(c.ctrl_id))
            w->setGeometry(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
    // Every column in sight at the window's smaller sizes: the last ones
    // (connection status) were cut at the list's edge.
    FitListColumns(devices_);
    FitListColumns(probes_);
}

// Puts off the column fit to the next turn of the event loop and joins the requests made until
// then: 200 rows drawn in one go ask 200 times and are measured once. With the page as the timer's
// context, the call is dropped if the page is destroyed first.
void CDevmgrDlg::ScheduleColumnFit()
{
    if (fit_pending_)
        return;
    fit_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        fit_pending_ = false;
        FitListColumns(devices_);
        FitListColumns(probes_);
    });
}

QWidget* CDevmgrDlg::Control(int ctrl_id) const
{
    if (!tree_)
        return nullptr;
    // A child without the property reads as 0, so 0 cannot serve as a control id.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->property(kCtrlIdProperty).toInt() == ctrl_id)
            return w;
    return nullptr;
}

void CDevmgrDlg::resizeEvent(QResizeEvent*) { Layout(); }

void CDevmgrDlg::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void CDevmgrDlg::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored, and leave the probe as it is.
    if (probe_ && !event->spontaneous())
        probe_->SetShown(true);
}

// When only a parent is hidden, isVisibleTo still answers true for the page, and the probe goes on
// as if shown.
void CDevmgrDlg::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Only the page's own hide, not its parent's.
    if (probe_ && !event->spontaneous() && (!parentWidget() || !isVisibleTo(parentWidget())))
        probe_->SetShown(false);
}

void CDevmgrDlg::closeEvent(QCloseEvent* event)
{
    // closed_ lets this run once and makes HandleMessage drop what still arrives. The sessions are
    // stopped first, then the probe and the workers.
    if (!closed_ && tree_) {
        closed_ = true;
        env_.registry->StopAll();
        Teardown();
        probe_rows_.clear();
        // When the whole application is closing, redrawing an emptied list is left out.
        if (!IsAppClosing())
            RenderProbeRows();
    }
    event->accept();
}

// ---- Tree and lists ----

void CDevmgrDlg::FillTree()
{
    // Builds the whole tree anew from the model, which also drops the current item. The id stored
    // in kIdRole depends on the level: the area's id at the root, the device's id below it and the
    // channel's index, from 0, on the leaves.
    tree_->clear();
    for (const TreeArea& a : model_.Areas()) {
        auto* area = new QTreeWidgetItem(tree_, QStringList(Q(a.name)));
        area->setIcon(0, Icon(a.cloud ? DeviceIcon::kCloud : DeviceIcon::kArea));
        area->setData(0, kIdRole, a.id);
        for (const TreeDevice& d : a.devices) {
            auto* dev = new QTreeWidgetItem(area, QStringList(Q(d.alias)));
            dev->setData(0, kIdRole, d.id);
            for (size_t c = 0; c < d.channels.size(); ++c) {
                auto* ch = new QTreeWidgetItem(dev, QStringList(Q(d.channels[c])));
                ch->setData(0, kIdRole, int(c));
            }
            // Comes after the channel items, as it finds the device through the tree and sets the
            // icons of its children too.
            RefreshDeviceIcons(d.id);
        }
    }
    tree_->expandAll();
}

QTreeWidgetItem* CDevmgrDlg::AreaItem(int32_t area_id) const
{
    for (int i = 0; tree_ && i < tree_->topLevelItemCount(); ++i)
        if (tree_->topLevelItem(i)->data(0, kIdRole).toInt() == area_id)
            return tree_->topLevelItem(i);
    return nullptr;
}

// The model names the device's area, so only that area's children are searched. Null means that
// the model does not know the device or the tree does not show it, and callers have to test for
// it.
QTreeWidgetItem* CDevmgrDlg::DeviceItem(int32_t device_id) const
{
    const TreeDevice* d = model_.FindDevice(device_id);
    QTreeWidgetItem* area = d ? AreaItem(d->area_id) : nullptr;
    for (int i = 0; area && i < area->childCount(); ++i)
        if (area->child(i)->data(0, kIdRole).toInt() == device_id)
            return area->child(i);
    return nullptr;
}

void CDevmgrDlg::RefreshDeviceIcons(int32_t device_id)
{
    const TreeDevice* d = model_.FindDevice(device_id);
    QTreeWidgetItem* item = DeviceItem(device_id);
    if (!d || !item)
        return;
    // Channels have no state of their own here: each takes its icon from whether the device is
    // online.
    item->setIcon(0, Icon(DeviceIconFor(d->device_type, d->online)));
    for (int c = 0; c < item->childCount(); ++c)
        item->child(c)->setIcon(0, Icon(ChannelIcon(d->online)));
}

void CDevmgrDlg::FillAreaFilter()
{
    area_filter_->clear();
    // Area id 0 marks the entry for all areas, which gets its text from the language table and not
    // from an area's name.
    for (const AreaFilter::Entry& e : model_.Filter().Entries())
        area_filter_->addItem(e.area_id == 0 ? Q(CtrlText(609)) : Q(e.name), e.area_id);
    area_filter_->setCurrentIndex(0);
}

// Returns -1 for a device that has no row, for instance because the area filter leaves it out;
// callers test this before touching the list.
int CDevmgrDlg::DeviceRow(int32_t device_id) const
{
    const auto it = std::find(shown_rows_.begin(), shown_rows_.end(), device_id);
    return it == shown_rows_.end() ? -1 : int(it - shown_rows_.begin());
}

// The list keeps its order (sorted or not): rows of devices gone leave,
// rows the model added come at the end.
void CDevmgrDlg::SyncDeviceRows(std::optional<std::vector<int32_t>> keep)
{
    const std::vector<int32_t>& want = model_.ListRows();
    // The selection is held by row number, so it is turned into ids before any row moves. A caller
    // that has already changed shown_rows_, as SortDevices does, passes the ids in keep.
    const std::vector<int32_t> selected = keep ? std::move(*keep) : SelectedDevices();
    // With rows 5, 2, 9 shown and 2, 5, 7 wanted by the model, 9 leaves, 7 goes to the end and the
    // result is 5, 2, 7.
    std::erase_if(shown_rows_, [&](int32_t id) { return std::find(want.begin(), want.end(), id) == want.end(); });
    for (int32_t id : want)
        if (DeviceRow(id) < 0)
            shown_rows_.push_back(id);
    // Clearing and restoring below would run the tick and selection handlers for each row, so they
    // are silenced and both marks are set together by hand.
    syncing_ = true;
    devices_->setUpdatesEnabled(false);
    devices_->clearSelection();
    devices_->setRowCount(int(shown_rows_.size()));
    for (size_t r = 0; r < shown_rows_.size(); ++r) {
        RenderDeviceRow(int(r), shown_rows_[r]);
        devices_->item(int(r), 0)->setCheckState(Qt::Unchecked);
    }
    for (int32_t id : selected)
        if (const int r = DeviceRow(id); r >= 0) {
            devices_->selectionModel()->select(devices_->model()->index(r, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
            devices_->item(r, 0)->setCheckState(Qt::Checked);
        }
    devices_->setUpdatesEnabled(true);
    syncing_ = false;
}

void CDevmgrDlg::RenderDeviceRow(int row, int32_t device_id)
{
    SessionRef s = env_.registry->FindDevice(device_id);
    if (!s)
        return;
    const DeviceRecord r = s->Record();
    const auto code = status_.find(device_id);
    // The code from the latest status message wins over the session's own last login code. Only 0
    // counts as online here, for the text colour as well as the icon.
    const int status = code == status_.end() ? s->LastLoginCode() : code->second;
    const bool online = status == 0;
    const std::vector<std::string> texts =
        DeviceRowTexts(r, DeviceStatusText(status, CloudUsers()), env_.registry->GetAreaName(r.area_id));
    // The old value is put back and not simply false: SyncDeviceRows calls this with syncing_ set
    // and needs it to stay so for its remaining rows.
    const bool was_syncing = syncing_;
    syncing_ = true;
    for (int c = 0; c < kDeviceListColumns; ++c) {
        QTableWidgetItem* item = devices_->item(row, c);
        if (!item) {
            item = new QTableWidgetItem;
            // The box is cleared only when the cell is made, so redrawing a row for a new status
            // keeps the user's tick.
            if (c == 0)
                item->setCheckState(Qt::Unchecked);
            devices_->setItem(row, c, item);
        }
        item->setText(Q(texts[size_t(c)]));
        item->setData(kIdRole, device_id);
        item->setForeground(online ? QBrush(Qt::black) : QBrush(QColor::fromRgb(kOfflineText)));
    }
    devices_->item(row, 0)->setIcon(Icon(DeviceIconFor(r.device_type, online)));
    syncing_ = was_syncing;
    ScheduleColumnFit();
}

// Draws the probe list anew from probe_rows_, so row r of the widget is entry r of the vector.
// Ticks and selection are cleared and, unlike in SyncDeviceRows, not restored.
void CDevmgrDlg::RenderProbeRows()
{
    syncing_ = true;
    probes_->clearSelection();
    probes_->setRowCount(int(probe_rows_.size()));
    for (size_t r = 0; r < probe_rows_.size(); ++r) {
        const std::vector<std::string> texts = ProbeRowTexts(probe_rows_[r].entry, probe_rows_[r].status);
        for (int c = 0; c < kProbeListColumns; ++c) {
            QTableWidgetItem* item = probes_->item(int(r), c);
            if (!item) {
                item = new QTableWidgetItem;
                if (c == 0)
                    item->setCheckState(Qt::Unchecked);
                probes_->setItem(int(r), c, item);
            }
            item->setText(Q(texts[size_t(c)]));
            item->setData(kIdRole, QVariant::fromValue<qulonglong>(probe_rows_[r].entry.self));
        }
        probes_->item(int(r), 0)->setCheckState(Qt::Unchecked);
        probes_->item(int(r), 0)->setIcon(Icon(ProbeIcon(probe_rows_[r].entry)));
    }
    syncing_ = false;
    ScheduleColumnFit();
}

std::vector<int32_t> CDevmgrDlg::SelectedDevices() const
{
    const size_t n = shown_rows_.size();
    // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a span
    // of bool.
    const auto selected = std::make_unique<bool[]>(n);
    if (devices_)
        for (const QModelIndex& i : devices_->selectionModel()->selectedRows())
            if (size_t(i.row()) < n)
                selected[size_t(i.row())] = true;
    return SelectedDeviceIds(shown_rows_, std::span<const bool>(selected.get(), n));
}

std::vector<ProbeEntry> CDevmgrDlg::SelectedProbes() const
{
    std::vector<int> rows;
    for (const QModelIndex& i : probes_->selectionModel()->selectedRows())
        rows.push_back(i.row());
    // The selection model promises no row order. Sorting gives the hooks the entries as listed,
    // and the add dialog takes its first values from the front one.
    std::sort(rows.begin(), rows.end());
    std::vector<ProbeEntry> out;
    for (int r : rows)
        if (size_t(r) < probe_rows_.size())
            out.push_back(probe_rows_[size_t(r)].entry);
    return out;
}

// Returns 0 when nothing is selected or the current item is a device or a channel, as only root
// items are areas.
int32_t CDevmgrDlg::SelectedArea() const
{
    QTreeWidgetItem* item = tree_ ? tree_->currentItem() : nullptr;
    return item && !item->parent() ? item->data(0, kIdRole).toInt() : 0;
}

// A box ticked selects its row, a box cleared deselects it; a row selected
// is ticked, a row deselected cleared.
void CDevmgrDlg::OnCheckChanged(QTableWidget* list, int row)
{
    if (syncing_)
        return;
    // Selecting the row raises selectionChanged, whose handler would set ticks in turn; the flag
    // ends that circle.
    syncing_ = true;
    const bool on = list->item(row, 0)->checkState() == Qt::Checked;
    const QModelIndex index = list->model()->index(row, 0);
    // Select or Deselect without Clear leaves the other rows as they are, so ticking rows 1 and 4
    // selects both.
    list->selectionModel()->select(index, (on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                              QItemSelectionModel::Rows);
    // NoUpdate moves the current row along without altering the selection just made.
    if (on)
        list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    syncing_ = false;
}

void CDevmgrDlg::OnSelectionChanged(QTableWidget* list)
{
    if (syncing_)
        return;
    syncing_ = true;
    // One click can change many rows, since picking row 3 after row 1 also deselects row 1, so all
    // of them are compared and only boxes that differ are written.
    for (int r = 0; r < list->rowCount(); ++r) {
        const bool selected = list->selectionModel()->isRowSelected(r, QModelIndex());
        if (QTableWidgetItem* item = list->item(r, 0))
            if ((item->checkState() == Qt::Checked) != selected)
                item->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
    }
    syncing_ = false;
}

// Gathers record, status text and area name for every row before sorting. The comparison then
// works on fixed values, while sessions may go on changing, and looks nothing up in the registry.
void CDevmgrDlg::SortDevices(int column)
{
    device_sort_.Click(column);
    struct Row {
        int32_t id;
        DeviceRecord record;
        bool present;
        std::string status, area;
    };
    std::vector<Row> rows;
    for (int32_t id : shown_rows_) {
        // A device the registry no longer has stays in as a row that is not present, and the
        // comparison receives a null record for it.
        Row row{id, {}, false, {}, {}};
        if (SessionRef s = env_.registry->FindDevice(id)) {
            row.record = s->Record();
            row.present = true;
            const int r = DeviceRow(id);
            row.status = devices_->item(r, 7) ? devices_->item(r, 7)->text().toStdString() : "";
            row.area = env_.registry->GetAreaName(row.record.area_id);
        }
        rows.push_back(std::move(row));
    }
    // A stable sort keeps equal rows in their present order: sorting by area and then by status
    // leaves the areas in order within each status.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        const DeviceRowView va{a.present ? &a.record : nullptr, a.status, a.area};
        const DeviceRowView vb{b.present ? &b.record : nullptr, b.status, b.area};
        return device_sort_.Apply(CompareDeviceRows(va, vb, column)) < 0;
    });
    // Has to be read before shown_rows_ is rebuilt, as SelectedDevices turns row numbers into ids
    // through it.
    std::vector<int32_t> selected = SelectedDevices();
    shown_rows_.clear();
    for (const Row& r : rows)
        shown_rows_.push_back(r.id);
    SyncDeviceRows(std::move(selected));
}

void CDevmgrDlg::SortProbes(int column)
{
    probe_sort_.Click(column);
    // Sorts the data itself; rows the probe adds later go to the end until the next click on a
    // header.
    std::stable_sort(probe_rows_.begin(), probe_rows_.end(), [&](const ProbeRow& a, const ProbeRow& b) {
        return probe_sort_.Apply(CompareProbeRows(a.entry, b.entry, column)) < 0;
    });
    RenderProbeRows();
}

// ---- Messages ----

void CDevmgrDlg::HandleMessage(const HubMessage& m)
{
    // The hub window stays open until the destructor, so messages can still arrive after
    // closeEvent has stopped everything.
    if (!tree_ || closed_)
        return;
    switch (m.message) {
    case kUmDeviceListChanged: OnDeviceListChanged(m); break;
    case kUmDeviceStatus: OnStatus(int32_t(m.wparam), int(m.lparam)); break;
    case kUmDeviceChannelsLoaded: {
        SessionRef s = env_.registry->FindDevice(int32_t(m.wparam));
        QTreeWidgetItem* item = DeviceItem(int32_t(m.wparam));
        // A stopped session or a device missing from the tree is skipped.
        if (!s || s->IsStopped() || !item)
            break;
        const TreeDevice d = ReadTreeDevice(*s);
        // Renames only items that exist: with four items and six names the first four are set. The
        // model gets the whole list.
        for (int c = 0; c < item->childCount() && size_t(c) < d.channels.size(); ++c)
            item->child(c)->setText(0, Q(d.channels[size_t(c)]));
        model_.SetChannels(d.id, d.channels);
        break;
    }
    // An lparam of 0 takes the registration back.
    case kUmRegisterNotifyWindow: notify_window_ = m.lparam ? WindowId(m.lparam) : kNoWindow; break;
    case kUmOpenDeviceSettings:
        if (env_.commands.remote_config)
            env_.commands.remote_config(this, int32_t(m.lparam));
        break;
    case kUmProbeRow:
        // A message without a payload, or with one of another type, gives null here and is
        // ignored.
        if (const auto* row = dynamic_cast<const ProbeRowMessage*>(m.payload.get()))
            OnProbeRow(*row);
        break;
    case kUmProbeCycleDone: devices_->viewport()->update(); break;
    case kUmProbeDeviceMerged:
        if (const int r = DeviceRow(int32_t(m.lparam)); r >= 0)
            RenderDeviceRow(r, int32_t(m.lparam));
        break;
    case kUmLanScanResult:
        for (size_t r = 0; r < probe_rows_.size(); ++r)
            if (probe_rows_[r].entry.self == uint64_t(m.lparam)) {
                // The text is kept in the row's status as well as put in the cell, so sorting or
                // redrawing the list does not lose it.
                GetLanguageText("ERRORDESCRIPTION", LanScanResultTextId(int(m.wparam)), probe_rows_[r].status);
                if (QTableWidgetItem* item = probes_->item(int(r), 7))
                    item->setText(Q(probe_rows_[r].status));
                ScheduleColumnFit();
            }
        break;
    default: break;
    }
}

// Rows are recognised by entry.self. Adding a known row or updating an unknown one changes
// nothing, and an update replaces only the entry, so the status text of an earlier scan stays. A
// new row starts with "-".
void CDevmgrDlg::OnProbeRow(const ProbeRowMessage& m)
{
    auto it = std::find_if(probe_rows_.begin(), probe_rows_.end(),
                           [&](const ProbeRow& r) { return r.entry.self == m.entry.self; });
    switch (m.change) {
    case ProbeRowChange::kAdded:
        if (it == probe_rows_.end())
            probe_rows_.push_back({m.entry, "-"});
        break;
    case ProbeRowChange::kUpdated:
        if (it != probe_rows_.end())
            it->entry = m.entry;
        break;
    case ProbeRowChange::kRemoved:
        if (it != probe_rows_.end())
            probe_rows_.erase(it);
        break;
    }
    RenderProbeRows();
}

void CDevmgrDlg::OnDeviceListChanged(const HubMessage& m)
{
    const DeviceListChange change = DecodeDeviceListChange(m.lparam);
    // For some changes wparam points to the sender's own record, as in AddArea and RenameArea, so
    // nothing the view returns may be kept after this call.
    const DeviceListChangeView view(m.wparam, m.lparam);
    const int32_t id = view.Id();
    switch (change.type) {
    case kDeviceListAdded: {
        SessionRef s = env_.registry->FindDevice(id);
        if (!s)
            break;
        const DeviceRecord r = s->Record();
        // Set before SyncDeviceRows, which draws the new row with this code.
        status_[id] = s->LastLoginCode();
        // If the model does not take the device, nothing is redrawn and no log entry is written.
        if (model_.AddDevice(ReadTreeDevice(*s))) {
            FillTree();
            SyncDeviceRows();
            WriteLog(oplog::kDeviceAdded, &r, r.area_id, env_.registry->GetAreaName(r.area_id), false);
        }
        break;
    }
    case kDeviceListDeleted: {
        model_.RemoveDevices(view.DeletedIds());
        FillTree();
        SyncDeviceRows();
        break;
    }
    case kDeviceListModified: {
        const DeviceRecord* r = view.Device();
        if (!r || !model_.SetAlias(r->id, r->alias))
            break;
        if (QTreeWidgetItem* item = DeviceItem(r->id))
            item->setText(0, Q(r->alias));
        // The sender copies the record into the session after the send: the row shows the record.
        if (const int row = DeviceRow(r->id); row >= 0) {
            // Status and area are passed empty, because only columns 0, 3 and 6 are taken from
            // these texts and the others keep what they show.
            const std::vector<std::string> texts = DeviceRowTexts(*r, "", "");
            for (int c : {0, 3, 6})
                devices_->item(row, c)->setText(Q(texts[size_t(c)]));
        }
        WriteLog(oplog::kDeviceModified, r, r->area_id, env_.registry->GetAreaName(r->area_id), false);
        break;
    }
    case kDeviceListAreaDeleted:
        model_.RemoveArea(id);
        FillTree();
        SyncDeviceRows();
        FillAreaFilter();
        break;
    case kDeviceListAreaAdded:
        if (const AreaRecord* a = view.Area()) {
            model_.AddArea({a->id, a->name, a->cloud != 0, {}});
            FillTree();
            FillAreaFilter();
            WriteLog(kAreaAddedLog, nullptr, a->id, a->name, a->cloud != 0);
        }
        break;
    case kDeviceListAreaRenamed:
        if (const AreaRecord* a = view.Area()) {
            // Asked from the registry, since RenameArea sends a record with just the id and the
            // name filled in.
            const bool cloud = env_.registry->IsCloudArea(a->id);
            model_.RenameArea(a->id, a->name);
            if (QTreeWidgetItem* item = AreaItem(a->id))
                item->setText(0, Q(a->name));
            FillAreaFilter();
            WriteLog(kAreaRenamedLog, nullptr, a->id, a->name, cloud);
        }
        break;
    case kDeviceListInfoRead:
        if (const int row = DeviceRow(id); row >= 0) {
            RenderDeviceRow(row, id);
            env_.registry->SaveFirmware(id);
        }
        break;
    case kDeviceListProbeReplaced:
        if (const auto* row = dynamic_cast<const ProbeRowMessage*>(m.payload.get())) {
            // The payload is shared and const, so a copy is marked as an update; whatever change
            // it named, it replaces the row's entry and never adds one.
            ProbeRowMessage updated = *row;
            updated.change = ProbeRowChange::kUpdated;
            OnProbeRow(updated);
        }
        break;
    case kDeviceListChannelsRebuilt: {
        if (!(change.flags & 1))
            break;
        SessionRef s = env_.registry->FindDevice(id);
        const TreeDevice* d = model_.FindDevice(id);
        if (!s || !d)
            break;
        const TreeDevice now = ReadTreeDevice(*s);
        // Names are taken over only when the model has none for the device; names already there
        // stay.
        if (d->channels.empty())
            model_.SetChannels(id, now.channels);
        model_.SetOnline(id, now.online);
        FillTree();
        if (const int row = DeviceRow(id); row >= 0)
            RenderDeviceRow(row, id);
        break;
    }
    case kDeviceListCapabilitiesRead:
        // Passed on unchanged to the window that registered through kUmRegisterNotifyWindow, if
        // there is one.
        if (notify_window_ != kNoWindow)
            PostWindowMessage(notify_window_, m.message, m.wparam, m.lparam);
        break;
    default: break;
    }
}

// The tree's icons follow the session's IsOnline, while the list row follows the code received. A
// device the registry no longer has counts as offline. The settings hook is called on every
// update, and DeviceSettingsBridge filters out repeats.
void CDevmgrDlg::OnStatus(int32_t device_id, int code)
{
    SessionRef s = env_.registry->FindDevice(device_id);
    model_.SetOnline(device_id, s && s->IsOnline());
    RefreshDeviceIcons(device_id);
    status_[device_id] = code;
    if (const int row = DeviceRow(device_id); row >= 0)
        RenderDeviceRow(row, device_id);
    if (env_.commands.settings_status)
        env_.commands.settings_status(device_id, s && s->IsOnline());
}

void CDevmgrDlg::RefreshDeviceRow(int32_t device_id)
{
    if (const int row = DeviceRow(device_id); tree_ && row >= 0)
        RenderDeviceRow(row, device_id);
}

// ---- Menus ----

std::unique_ptr<QMenu> CDevmgrDlg::DeviceMenu()
{
    // The entries depend on how many devices are selected; with none to offer, null is returned
    // and no menu opens.
    const std::vector<MenuEntry> entries = DeviceListMenu(SelectedDevices().size());
    if (entries.empty())
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    for (const MenuEntry& e : entries) {
        QAction* a = menu->addAction(QString());
        // The command travels in the action's data, and the caller hands it to RunCommand once the
        // menu has closed.
        a->setData(e.command);
        a->setEnabled(CommandAvailable(e.command));
        // A ctrl_text_id of 0 means that the command's number is its text id as well.
        SetMenuText(menu.get(), e.command, e.ctrl_text_id ? e.ctrl_text_id : e.command);
    }
    return menu;
}

std::unique_ptr<QMenu> CDevmgrDlg::AreaMenuFor(int32_t area_id)
{
    const TreeArea* area = model_.FindArea(area_id);
    if (!area)
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    for (const MenuEntry& e : AreaMenu(area->cloud, CloudWebPagesAvailable())) {
        QAction* a = menu->addAction(QString());
        a->setData(e.command);
        a->setEnabled(CommandAvailable(e.command));
        SetMenuText(menu.get(), e.command, e.ctrl_text_id ? e.ctrl_text_id : e.command);
    }
    return menu;
}

// ---- Commands ----

void CDevmgrDlg::RunCommand(int id)
{
    // Buttons, menus and DeviceListWorkers all come through here. The availability test is what
    // allows the cases below to call their hooks without checking them for null.
    if (!tree_ || !CommandAvailable(id))
        return;
    switch (id) {
    case devctl::kAdd: AddDevice(); break;
    case devctl::kModify: ModifyDevice(false); break;
    case devctl::kDelete: DeleteDevices(); break;
    case devctl::kWakeAll: env_.registry->WakeAll(); break;
    case devctl::kUpgrade:
    case devctl::kImport:
    case devctl::kExport:
    case devmenu::kTimeSync:
    case devmenu::kClearAlarm: DeviceCommand(id); break;
    case devctl::kAddProbed: env_.commands.add_probed(this, SelectedProbes()); break;
    case devctl::kChangeAddress: env_.commands.change_addresses(this, SelectedProbes()); break;
    case devctl::kRefresh:
        if (probe_)
            probe_->Refresh();
        break;
    case devctl::kAddArea:
    case devmenu::kAddArea: AddArea(); break;
    case devmenu::kModifyArea: RenameArea(); break;
    case devmenu::kDeleteArea: DeleteArea(); break;
    case devctl::kCloudAccount: CloudLogin(); break;
    case devmenu::kCloudPassword: ChangeCloudAccount(); break;
    case devmenu::kCloudInfo:
        // Only an area with a name qualifies, as the name is what the hook is given.
        if (QTreeWidgetItem* item = tree_->currentItem(); item && !item->parent() && !item->text(0).isEmpty())
            env_.commands.cloud_info(this, item->text(0).toStdString());
        break;
    case devmenu::kRemoteConfig: {
        // The settings window has a right of its own; a request relayed from
        // the live page (UM_OPEN_DEVICE_SETTINGS) was checked there.
        if (!CurrentUserHasRights(rights::kDeviceSettings)) {
            ShowMessageBox(kMsg, this, kNoPermissionTextId, mb::kOk | mb::kIconError);
            break;
        }
        const std::vector<int32_t> ids = SelectedDevices();
        // A result of 0 has to mean that a row is selected, because front() below needs one.
        if (const int message = DeviceSelectionCheck(ids.size(), true); message != 0) {
            ShowMessageBox(kMsg, this, message, mb::kOk | mb::kIconError);
            break;
        }
        env_.commands.remote_config(this, ids.front());
        break;
    }
    case devmenu::kShowQrCode: ShowQrCode(); break;
    default: break;
    }
}

void CDevmgrDlg::AddDevice()
{
    // A device needs an area. Without one the box is followed by the area dialog, and the user
    // then starts the add again.
    if (model_.Areas().empty()) {
        ShowMessageBox(kMsg, this, 161, mb::kOk | mb::kIconError);
        AddArea();
        return;
    }
    // Only an add confirmed in the dialog refreshes the probe.
    if (env_.commands.add_device(this, CloudUsers() != 0) && probe_)
        probe_->Refresh();
}

void CDevmgrDlg::ModifyDevice(bool double_click)
{
    // A double click arrives here without passing RunCommand, so the hook is tested again.
    if (!env_.commands.modify_device)
        return;
    const std::vector<int32_t> ids = SelectedDevices();
    // Positive results are text ids for a box; a negative one ends the command silently.
    if (const int message = DeviceSelectionCheck(ids.size(), true, double_click); message != 0) {
        if (message > 0)
            ShowMessageBox(kMsg, this, message, mb::kOk | mb::kIconError);
        return;
    }
    SessionRef s = env_.registry->FindDevice(ids.front());
    if (!s) {
        ShowErrorBox(kAppInvalidDevice, this);
        return;
    }
    const DeviceRecord record = s->Record();
    // The dialog works on the copied record, and the session is not held while the user types.
    s = {};
    env_.commands.modify_device(this, record);
}

void CDevmgrDlg::DeleteDevices()
{
    const std::vector<int32_t> ids = SelectedDevices();
    if (const int message = DeviceSelectionCheck(ids.size(), false); message != 0) {
        ShowMessageBox(kMsg, this, message, mb::kOk | mb::kIconError);
        return;
    }
    if (ShowQuestionBox(this, 162) != kIdYes)
        return;
    env_.commands.delete_devices(this, ids);
}

// The commands on the selected devices as a whole.
void CDevmgrDlg::DeviceCommand(int id)
{
    const std::vector<int32_t> ids = SelectedDevices();
    if (const int message = DeviceSelectionCheck(ids.size(), false); message != 0) {
        ShowMessageBox(kMsg, this, message, mb::kOk | mb::kIconError);
        return;
    }
    switch (id) {
    case devctl::kUpgrade:
        env_.commands.upgrade(this, ids);
        // The registration for capability messages ends with the upgrade call, so later ones are
        // no longer forwarded.
        notify_window_ = kNoWindow;
        break;
    // The second argument tells the shared hook the direction: 1 imports, 0 exports.
    case devctl::kImport: env_.commands.configure(this, 1, ids); break;
    case devctl::kExport: env_.commands.configure(this, 0, ids); break;
    case devmenu::kTimeSync: env_.registry->SyncTime(ids); break;
    case devmenu::kClearAlarm: env_.registry->ClearAlarmOut(ids); break;
    default: break;
    }
}

void CDevmgrDlg::ShowQrCode()
{
    const std::vector<int32_t> ids = SelectedDevices();
    if (ids.empty())
        return;
    // With several devices selected, only the first in list order is shown.
    SessionRef s = env_.registry->FindDevice(ids.front());
    if (!s)
        return;
    const QrCodeText qr = DeviceQrCodeText(s->Record());
    s = {};
    if (qr.error != 0)
        ShowErrorBox(qr.error, this);
    else
        env_.commands.show_qr_code(this, qr.text);
}

void CDevmgrDlg::AddArea()
{
    if (!env_.commands.area_name)
        return;
    // No name means the dialog was cancelled, and nothing is stored or sent.
    const std::optional<std::string> name = env_.commands.area_name(this, kAreaAddMode, {});
    if (!name)
        return;
    AreaRecord area;
    area.name = *name;
    // Any result but 0 ends here, so the other panels hear only of areas the registry has
    // accepted.
    if (env_.registry->AddArea(area) != 0) {
        ShowMessageBox(kMsg, this, 151, mb::kOk | mb::kIconError);
        return;
    }
    // Sent: every panel has used the record before it goes.
    PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&area), kDeviceListAreaAdded);
    FillAreaFilter();
}

void CDevmgrDlg::RenameArea()
{
    const int32_t id = SelectedArea();
    const TreeArea* current = model_.FindArea(id);
    if (!current || !env_.commands.area_name)
        return;
    // Messages handled while the dialog is open can change the model, so afterwards only id is
    // used and not current.
    const std::optional<std::string> name = env_.commands.area_name(this, kAreaNameMode, current->name);
    if (!name)
        return;
    AreaRecord area;
    area.id = id;
    area.name = *name;
    if (env_.registry->RenameArea(area) != 0) {
        ShowMessageBox(kMsg, this, 151, mb::kOk | mb::kIconError);
        return;
    }
    PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&area), kDeviceListAreaRenamed);
    FillAreaFilter();
}

void CDevmgrDlg::DeleteArea()
{
    const int32_t id = SelectedArea();
    const TreeArea* area = model_.FindArea(id);
    if (!area)
        return;
    const AreaDeleteStep step = AreaDeleteCheck(id, area->cloud);
    if (step.error != 0) {
        ShowErrorBox(step.error, this);
        return;
    }
    // The second button, No, is the default, so pressing Enter by reflex deletes nothing.
    if (ShowMessageBox(kMsg, this, step.question_id, mb::kYesNo | mb::kIconWarning | mb::kDefButton2) != kIdYes)
        return;
    RemoveAreaEverywhere(id, area->cloud);
}

// Takes cloud by value, because the model's area disappears while the deletion message is handled.
void CDevmgrDlg::RemoveAreaEverywhere(int32_t area_id, bool cloud)
{
    const std::string name = env_.registry->GetAreaName(area_id);
    // Both messages go out while the registry still knows the area, so panels can look up it and
    // its devices. The name is read even earlier, since the log entry needs it; the area and its
    // devices leave the registry only after that.
    PostRelayMessage(1, kUmDeviceListChanged, area_id, kDeviceListAreaRemoved);
    PostRelayMessage(1, kUmDeviceListChanged, area_id, kDeviceListAreaDeleted);
    WriteLog(kAreaDeletedLog, nullptr, area_id, name, cloud);
    env_.registry->DeleteArea(area_id);
    env_.registry->RemoveAreaDevices(area_id);
    env_.registry->MarkAreaDeleted(area_id);
}

void CDevmgrDlg::CloudLogin()
{
    if (!cloud_account_)
        return;
    // One signed-in cloud user is enough to refuse another login, with an information box in place
    // of the dialog.
    if (CloudUsers() != 0) {
        ShowMessageBox(kMsg, this, 613, mb::kOk | mb::kIconInformation);
        return;
    }
    env_.commands.cloud_login(this);
}

// After a changed account the operator signs in again: its area goes as
// an area deleted by the operator.
void CDevmgrDlg::ChangeCloudAccount()
{
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || item->parent() || item->text(0).isEmpty())
        return;
    // Read before the dialog and looked up again after the box, as the tree can be rebuilt and the
    // area can go in the meantime.
    const int32_t id = SelectedArea();
    if (!env_.commands.cloud_change(this, item->text(0).toStdString()))
        return;
    ShowMessageBox(kMsg, this, 624, mb::kOk | mb::kIconInformation);
    if (const TreeArea* area = model_.FindArea(id))
        RemoveAreaEverywhere(id, area->cloud);
}

void CDevmgrDlg::WriteLog(int32_t action, const DeviceRecord* device, int32_t area_id, const std::string& area_name,
                          bool cloud)
{
    const UserRecord user = CurrentUser();
    const OpLogActor actor{uint32_t(user.id), user.name,
                           env_.now ? env_.now() : int64_t(std::time(nullptr))};
    // An action that yields no entry is simply not logged.
    if (std::optional<OpLogEntry> e = DevicePageLogEntry(action, device, area_id, area_name, cloud, actor))
        PostOpLogEntry(std::move(*e));
}

// Returns false when the page has no probe, be it because none was configured or because the page
// has closed.
bool CDevmgrDlg::StartAddressJob(const AddressJobRequest& request, const std::vector<ProbeEntry>& rows)
{
    return probe_ && probe_->StartAddressJob(request, rows);
}

PanelFactory DevicePanelFactory(DevicePageEnv env)
{
    // Each panel gets its own copy of env. A registry or hub already set there wins, and the
    // panel's context fills only the gaps.
    return [env](const PanelContext& c) {
        DevicePageEnv e = env;
        if (!e.registry)
            e.registry = c.registry;
        if (!e.hub)
            e.hub = c.hub;
        return MessagePanel(new CDevmgrDlg(std::move(e), c.main));
    };
}

}  // namespace talvoro
