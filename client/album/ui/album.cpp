/*
 * Shows an album panel for device channels: a tree picks the channel, one tab lists files found on
 * disk, and a second tab, present for devices with storage, lists files held by the device.
 * Searches, page loads and downloads run on one worker thread, which works on copies of the rows
 * and settings and hands results to the GUI thread through calls_. busy_ and downloading_ hold off
 * further jobs meanwhile. Raw recordings go on to the converter, at once or after their download.
 * List rows index shown_ and remote_rows_, so a list and its vector must change together.
 */
#include "album.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTimeEdit>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>
#include <map>
#include <utility>

#include "album_kxp2p.h"
#include "app_widgets.h"
#include "busy_indicator.h"
#include "converter_dialog.h"
#include "device_info_executors.h"
#include "device_record.h"
#include "device_registry.h"
#include "device_session.h"
#include "gui_call_queue.h"
#include "language.h"
#include "local_player.h"
#include "message_box.h"
#include "ui_texts.h"
#include "user_store.h"

namespace talvoro {

namespace {

constexpr int kNoOpenerMessage = 702;  // MSGSTRINGTABLE: no program opens the file

// Lays the album out again when its remote tab's page changes size.
class ResizeWatch : public QObject {
public:
    ResizeWatch(QObject* parent, std::function<void()> on_resize) : QObject(parent), on_resize_(std::move(on_resize)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            on_resize_();
        // False lets the event travel on to the watched page, which still has to handle its own
        // resize.
        return false;
    }

private:
    std::function<void()> on_resize_;
};

constexpr QSize kThumbSize(256, 144);
enum ItemKind { kAreaItem = 0, kDeviceItem = 1, kChannelItem = 2 };
constexpr int kKindRole = Qt::UserRole;
// What the id means depends on the kind beside it: an area id, a device id, or a channel index
// counted from 0 within its device.
constexpr int kIdRole = Qt::UserRole + 1;

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

QIcon TreeIcon(const char* name)
{
    return QIcon(QPixmap::fromImage(LoadAppImage(name)));
}

// Carries the time of day as well as the date. The remote search relies on that, since it passes
// these values as the bounds of its range.
DateTime DayOf(const QDateTime& t)
{
    return {t.date().year(), t.date().month(), t.date().day(), t.time().hour(), t.time().minute(),
            t.time().second()};
}

int64_t Seconds(const QDateTime& t)
{
    int64_t out = 0;
    DateTimeToTime64(DayOf(t), &out);
    return out;
}

}  // namespace

// Runs on the worker thread during a local search, so it stays with QImage; QPixmap belongs to the
// GUI thread and is made later, in ShowLocal.
QImage MakeAlbumThumbnail(const LocalAlbumFile& file)
{
    QImage thumb(kThumbSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and these would show through wherever nothing is
    // drawn.
    thumb.fill(Qt::transparent);
    const bool video = file.kind != kAlbumPicture;
    // A video is represented by its cover picture. When that or the picture itself cannot be read,
    // the generic icon takes its place. The source is stretched to 256 by 144 without keeping its
    // proportions.
    QImage source(Q(video ? CoverPathOf(file.Path()) : file.Path()));
    if (source.isNull())
        source = LoadAppImage("VideoIcon.png");
    QPainter p(&thumb);
    if (!source.isNull())
        p.drawImage(QRect(QPoint(0, 0), kThumbSize), source);
    if (video) {
        // The play mark keeps its own size and is centred. A mark 64 pixels wide would start at x
        // = (256 - 64) / 2 = 96.
        const QImage overlay = LoadAppImage("play_max.png");
        if (!overlay.isNull())
            p.drawImage(QPoint((kThumbSize.width() - overlay.width()) / 2, (kThumbSize.height() - overlay.height()) / 2),
                        overlay);
    }
    return thumb;
}

Album::Album(AlbumEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env))
{
    // Created before the rights check, so it exists even for a panel that stays empty. In that
    // case Build never runs, which is why RefreshTree, resizeEvent and contextMenuEvent test tree_
    // or tabs_ before using them.
    calls_ = new GuiCallQueue(this);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // Without the album right the panel stays empty.
    if (!(CurrentUserRights() & rights::kPlaybackAlbum))
        return;
    // The defaults fill in only what the caller left unset. The player lives on the stack, and
    // exec() holds this call until its window closes.
    if (!env_.open_player)
        env_.open_player = [this](const std::string& path) {
            LocalPlayer player(this, path);
            player.exec();
        };
    if (!env_.move_to_trash)
        env_.move_to_trash = [](const std::string& path) { return QFile::moveToTrash(Q(path)); };
    Build();
    initialised_ = true;
}

Album::~Album()
{
    // A batch download under way ends at its next report instead of
    // running through every file while the GUI thread waits.
    cancel_download_.store(true);
    // The worker reaches env_, calls_ and the flags through this, so it must have ended before the
    // members go. A search does not look at cancel_download_, so for one under way the wait lasts
    // until its work is done.
    JoinWorker();
    // The end of a search or batch that would have hidden it never comes.
    if (busy_.load())
        HideBusyIndicator();
}

// Needed before worker_ is given a new thread, because assigning to a std::thread that is still
// joinable ends the process. The completion calls use it too; by then the worker has posted its
// last call, so the wait is short.
void Album::JoinWorker()
{
    if (worker_.joinable())
        worker_.join();
}

void Album::Build()
{
    tree_ = WithCtrlId(new QTreeWidget(this), 1246);
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(24, 24));
    // The order matters: Layout pairs the first label with the start time, the second with the end
    // time and the third with the kind.
    const int label_ids[] = {1267, 1268, 1269};
    for (int id : label_ids)
        labels_.push_back(WithCtrlId(new QLabel(Q(CtrlText(id)), this), id));
    const QDate today = QDate::currentDate();
    // The default range is the whole of today, which also satisfies the rule in Search that both
    // ends fall on one date.
    start_ = WithCtrlId(new QDateTimeEdit(QDateTime(today, QTime(0, 0, 0)), this), 1245);
    end_ = WithCtrlId(new QDateTimeEdit(QDateTime(today, QTime(23, 59, 59)), this), 1265);
    for (QDateTimeEdit* e : {start_, end_})
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    kind_ = WithCtrlId(new QComboBox(this), 1266);
    kind_->addItem(Q(CtrlText(489)), kAlbumPictures);
    kind_->addItem(Q(CtrlText(490)), kAlbumVideos);
    kind_->setCurrentIndex(1);
    search_ = WithCtrlId(new QPushButton(Q(CtrlText(1207)), this), 1207);
    search_->setStyleSheet(QStringLiteral("QPushButton { background: rgb(25, 191, 253); color: white; border: none; }"));
    tabs_ = WithCtrlId(new QTabWidget(this), 1270);
    local_ = WithCtrlId(new QListWidget, 1271);
    local_->setViewMode(QListView::IconMode);
    local_->setIconSize(kThumbSize);
    local_->setResizeMode(QListView::Adjust);
    local_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    local_->setMovement(QListView::Static);
    tabs_->addTab(local_, Q(CtrlText(491)));
    // Not a tab yet: UpdateDeviceTab adds and removes this page as the current device has storage
    // or not. Its widgets are built once here and keep their contents in between.
    remote_ = new QWidget;
    remote_list_ = WithCtrlId(new QTableWidget(0, 5, remote_), 1272);
    remote_list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    remote_list_->setSelectionMode(QAbstractItemView::MultiSelection);
    remote_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    remote_list_->verticalHeader()->hide();
    page_box_ = WithCtrlId(new QLineEdit(remote_), 1280);
    page_box_->setMaxLength(11);
    page_box_->setFixedWidth(80);
    // The order fixes the indexes used below and in Layout: 0 is the previous page, 1 the next
    // page, 2 the jump to the number typed in the page box.
    for (int id : {1278, 1279, 1281}) {
        auto* b = WithCtrlId(new QPushButton(Q(CtrlText(id)), remote_), id);
        page_buttons_.push_back(b);
    }
    download_ = WithCtrlId(new QPushButton(Q(CtrlText(1285)), remote_), 1285);
    convert_ = WithCtrlId(new QPushButton(Q(CtrlText(1367)), remote_), 1367);
    connect(page_buttons_[0], &QPushButton::clicked, this, &Album::PreviousPage);
    connect(page_buttons_[1], &QPushButton::clicked, this, &Album::NextPage);
    connect(page_buttons_[2], &QPushButton::clicked, this,
            [this] { GoToPage(AlbumPageFromText(page_box_->text().toStdString())); });
    connect(download_, &QPushButton::clicked, this, &Album::DownloadSelected);
    connect(convert_, &QPushButton::clicked, this, &Album::ConvertSelected);
    connect(remote_list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { RemoteDoubleClick(row); });
    if (!env_.library)
        env_.library = &AlbumDeviceLibrary();
    // The tab widget sizes this page itself, after Album's own layout has read its old size.
    // Watching the page places its table and buttons again once the new size is known.
    remote_->installEventFilter(new ResizeWatch(this, [this] { Layout(); }));

    connect(search_, &QPushButton::clicked, this, &Album::Search);
    connect(local_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { OpenRow(local_->row(item)); });
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
        if (busy_.load())
            return;
        if (downloading_.load()) {
            // The click has already moved the tree's highlight, so the marks are put back on the
            // channel that the running download belongs to.
            MarkCurrent(current_device_, current_channel_);
            ShowMessageBox(kMsgStringTable, this, 315, mb::kOk | mb::kIconError);
            return;
        }
        const int kind = item->data(0, kKindRole).toInt();
        // A click on a device chooses its first channel. A click on an area changes nothing.
        if (kind == kDeviceItem)
            ChooseChannel(item->data(0, kIdRole).toInt(), 0);
        else if (kind == kChannelItem && item->parent())
            ChooseChannel(item->parent()->data(0, kIdRole).toInt(), item->data(0, kIdRole).toInt());
    });
    // Comes after the widgets are made, since it may choose a channel and so reach the tabs, the
    // local list and Layout.
    BuildTree();
    Layout();
}

// Rebuilds the whole tree from the registry. The leaving devices and area are skipped even if the
// registry still lists them, so the tree can be refreshed while they are being removed.
void Album::BuildTree(const std::vector<int32_t>& leaving_devices, int32_t leaving_area)
{
    tree_->clear();
    if (!env_.registry)
        return;
    std::map<int32_t, QTreeWidgetItem*> areas;
    // An empty reference asks for the first area, and the one just handled is handed back to get
    // the next. The device loop below works the same way.
    for (AreaRef a = env_.registry->NextArea({}); a; a = env_.registry->NextArea(std::move(a))) {
        if (a->Id() == leaving_area)
            continue;
        auto* item = new QTreeWidgetItem(tree_, QStringList(Q(a->Name())));
        item->setData(0, kKindRole, kAreaItem);
        item->setData(0, kIdRole, a->Id());
        item->setIcon(0, TreeIcon(a->Cloud() ? "cloud.png" : "area.png"));
        item->setCheckState(0, Qt::Unchecked);
        areas[a->Id()] = item;
    }
    for (SessionRef s = env_.registry->NextDevice({}); s; s = env_.registry->NextDevice(std::move(s))) {
        // A device whose area has no item is left out too, which covers the devices of the leaving
        // area.
        auto it = areas.find(s->AreaId());
        if (it == areas.end() ||
            std::find(leaving_devices.begin(), leaving_devices.end(), s->Id()) != leaving_devices.end())
            continue;
        const DeviceRecord r = s->Record();
        auto* device = new QTreeWidgetItem(it->second, QStringList(Q(r.alias)));
        device->setData(0, kKindRole, kDeviceItem);
        device->setData(0, kIdRole, r.id);
        device->setCheckState(0, Qt::Unchecked);
        for (uint32_t c = 0; c < r.channel_count; ++c) {
            auto* channel = new QTreeWidgetItem(device, QStringList(Q(GetChannelDisplayName(*s, int(c)))));
            channel->setData(0, kKindRole, kChannelItem);
            channel->setData(0, kIdRole, int(c));
            channel->setCheckState(0, Qt::Unchecked);
        }
        // Looks the device up in the tree and walks its channel items, so both must have been
        // added before this call.
        SetDeviceIcons(r.id);
    }
    tree_->expandAll();
    // The current channel stays while its device is listed; otherwise the
    // first device's first channel takes its place.
    if (current_device_ && DeviceItem(current_device_)) {
        // Only the marks are restored. ChooseChannel would also clear the local search results,
        // which are still valid for this channel.
        MarkCurrent(current_device_, current_channel_);
        return;
    }
    // Zero means that no device has been found, here as in current_device_. The loop stops at the
    // first area that has a device.
    int32_t first_device = 0;
    for (int a = 0; a < tree_->topLevelItemCount() && !first_device; ++a)
        if (tree_->topLevelItem(a)->childCount() > 0)
            first_device = tree_->topLevelItem(a)->child(0)->data(0, kIdRole).toInt();
    if (first_device) {
        ChooseChannel(first_device, 0);
    } else if (current_device_) {
        // No device is left to choose. UpdateDeviceTab then finds no storage, takes the remote tab
        // away and empties the local list.
        current_device_ = 0;
        current_channel_ = -1;
        UpdateDeviceTab();
    }
}

void Album::RefreshTree(const std::vector<int32_t>& leaving_devices, int32_t leaving_area)
{
    if (tree_)
        BuildTree(leaving_devices, leaving_area);
}

QTreeWidgetItem* Album::DeviceItem(int32_t device_id) const
{
    for (int a = 0; a < tree_->topLevelItemCount(); ++a) {
        QTreeWidgetItem* area = tree_->topLevelItem(a);
        for (int d = 0; d < area->childCount(); ++d)
            if (area->child(d)->data(0, kIdRole).toInt() == device_id)
                return area->child(d);
    }
    return nullptr;
}

// Does nothing when the device is missing from the tree or from the registry. Channels carry the
// camera icon even under a recorder, and they follow the online state of their device.
void Album::SetDeviceIcons(int32_t device_id)
{
    QTreeWidgetItem* device = DeviceItem(device_id);
    SessionRef s = env_.registry ? env_.registry->FindDevice(device_id) : SessionRef{};
    if (!device || !s)
        return;
    const bool online = s->IsOnline();
    const bool recorder = s->Record().device_type == kDeviceRecorder;
    const char* image = recorder ? (online ? "nvr.png" : "nvr_offline.png") : (online ? "ipc.png" : "ipc_offline.png");
    device->setIcon(0, TreeIcon(image));
    for (int c = 0; c < device->childCount(); ++c)
        device->child(c)->setIcon(0, TreeIcon(online ? "ipc.png" : "ipc_offline.png"));
}

void Album::ChooseChannel(int32_t device_id, int channel)
{
    MarkCurrent(device_id, channel);
    current_device_ = device_id;
    current_channel_ = channel;
    UpdateDeviceTab();
}

void Album::MarkCurrent(int32_t device_id, int channel)
{
    // One channel is current, checked with its device; the others not.
    for (int a = 0; a < tree_->topLevelItemCount(); ++a) {
        QTreeWidgetItem* area = tree_->topLevelItem(a);
        area->setCheckState(0, Qt::Unchecked);
        for (int d = 0; d < area->childCount(); ++d) {
            QTreeWidgetItem* device = area->child(d);
            const bool this_device = device->data(0, kIdRole).toInt() == device_id;
            device->setCheckState(0, this_device ? Qt::Checked : Qt::Unchecked);
            for (int c = 0; c < device->childCount(); ++c) {
                QTreeWidgetItem* item = device->child(c);
                // Channel indexes repeat from device to device, so the match counts only beneath
                // the chosen device.
                const bool current = this_device && item->data(0, kIdRole).toInt() == channel;
                item->setCheckState(0, current ? Qt::Checked : Qt::Unchecked);
                if (current)
                    tree_->setCurrentItem(item);
            }
        }
    }
}

// The local page is always tab 0, so a count above one means that the remote page is shown as tab
// 1. Without the album right there are no tabs at all.
bool Album::HasRemoteTab() const
{
    return tabs_ && tabs_->count() > 1;
}

void Album::UpdateDeviceTab()
{
    bool storage = false;
    if (env_.registry && current_device_) {
        if (SessionRef s = env_.registry->FindDevice(current_device_)) {
            // The capability block is read under the session's buffer lock. The lock is released
            // at the end of this block, before the tabs change.
            std::lock_guard lock(s->buffers_mutex);
            storage = AlbumHasStorage(s->capability_block);
        }
    }
    if (storage && tabs_->count() == 1)
        tabs_->addTab(remote_, Q(CtrlText(492)));
    else if (!storage && tabs_->count() > 1) {
        // removeTab takes the page out without deleting it, so remote_ can be added again for the
        // next device with storage.
        tabs_->removeTab(1);
        tabs_->setCurrentIndex(0);
    }
    // The results belong to the previous channel. The list and shown_ are emptied together because
    // a row number in one is used as an index into the other.
    local_->clear();
    shown_.clear();
    Layout();
}

void Album::Search()
{
    const QDateTime start = start_->dateTime(), end = end_->dateTime();
    if (start > end) {
        ShowErrorBox(-27, this);
        return;
    }
    // One search covers one day: the scan below is given a single date, and the times only narrow
    // the result within it.
    if (start.date() != end.date()) {
        ShowErrorBox(-30, this);
        return;
    }
    if (busy_.load() || !env_.registry || !current_device_)
        return;
    SessionRef s = env_.registry->FindDevice(current_device_);
    if (!s)
        return;
    const DeviceRecord r = s->Record();
    if (r.channel_count == 0)
        return;
    if (!(r.capabilities & kCapPlayback)) {
        ShowErrorBox(-73, this);
        return;
    }
    const AppSettings settings = env_.settings ? env_.settings() : AppSettings{};
    const uint32_t kind = kind_->currentData().toUInt();
    // The tab in front decides where to search. The local search below needs no online device, so
    // the online check applies to this branch alone.
    if (HasRemoteTab() && tabs_->currentIndex() == 1) {
        if (downloading_.load())
            return;
        if (!s->IsOnline()) {
            ShowErrorBox(-16, this);
            return;
        }
        AlbumPlaces places;
        places.snap_path = settings.snap_path;
        places.record_path = settings.record_path;
        places.day = DayOf(start);
        places.device_folder = DeviceFolderName(r);
        RemoteSearch(r, s->LoginHandle(), kind == kAlbumPictures, places, DayOf(start), DayOf(end));
        return;
    }
    const std::string base = kind == kAlbumPictures ? settings.snap_path : settings.record_path;
    const std::string device_folder = DeviceFolderName(r);
    // Everything the worker needs is taken from the widgets and members here and captured by
    // value, because the operator may change them while it runs.
    const int channel = current_channel_;
    const DateTime day = DayOf(start);
    const int64_t from = Seconds(start), to = Seconds(end);
    local_->clear();
    shown_.clear();
    // Set before the thread starts, so that no second search can slip in. ShowLocal clears it and
    // hides the indicator when the results arrive.
    busy_.store(true);
    ShowBusyIndicator(this);
    JoinWorker();
    worker_ = std::thread([this, base, device_folder, channel, day, kind, from, to] {
        const std::vector<LocalAlbumFile> all = ScanLocalAlbumFolder(base, day, device_folder, channel);
        std::vector<LocalAlbumFile> files;
        std::vector<QImage> thumbnails;
        // The filter yields pointers into the scanned list, so that list must outlive the loop and
        // the files are copied out. Each thumbnail is added with its file, which keeps the same
        // index in both vectors.
        for (const LocalAlbumFile* f : FilterLocalAlbum(all, kind, from, to)) {
            files.push_back(*f);
            thumbnails.push_back(MakeAlbumThumbnail(*f));
        }
        // Widgets may be touched only on the GUI thread, so the results are handed over through
        // the queue. The lambda is mutable so that it can move its captured vectors on instead of
        // copying them.
        calls_->Post([this, files = std::move(files), thumbnails = std::move(thumbnails)]() mutable {
            ShowLocal(std::move(files), std::move(thumbnails));
        });
    });
}

void Album::RemoteSearch(const DeviceRecord& device, int login, bool pictures, AlbumPlaces places, DateTime start,
                         DateTime end)
{
    remote_list_->setRowCount(0);
    remote_rows_.clear();
    // Kept with the result rows. Later page loads, downloads and local paths use the folders and
    // day of this search, even if the settings or date boxes have changed since.
    remote_places_ = places;
    busy_.store(true);
    ShowBusyIndicator(this);
    JoinWorker();
    worker_ = std::thread([this, device, login, pictures, places, start, end] {
        IAlbumLibrary& library = *env_.library;
        // Set before the count and page requests. GoToPage does not set the login again and
        // depends on this call.
        library.SetLoginparam(AlbumLoginParamFor(device, login));
        RemotePageResult count;
        CountRemoteFiles(library, pictures, start, end, &count);
        std::vector<RemoteAlbumFile> rows;
        // With nothing found no page is requested, and the table is shown empty as page 0 of 0.
        if (count.pages > 0)
            LoadRemotePage(library, pictures, 1, device.protocol == kProtocolKXP2P, places, &rows);
        calls_->Post([this, count, rows = std::move(rows), pictures]() mutable {
            JoinWorker();
            ShowRemotePage(count.total, count.pages, count.pages > 0 ? 1 : 0, std::move(rows), pictures);
            HideBusyIndicator();
            busy_.store(false);
        });
    });
}

QString Album::RowText(int id) const
{
    return Q(CtrlText(id));
}

void Album::ShowRemotePage(int, int pages, int page, std::vector<RemoteAlbumFile> rows, bool pictures)
{
    pages_ = pages;
    page_ = page;
    remote_pictures_ = pictures;
    remote_rows_ = std::move(rows);
    // Columns: number, name, time, (end time for videos), operation, status.
    std::vector<int> headers = {143, 493, 494};
    // Pictures have five columns and videos six. The status stays last in both cases, and
    // SetRowStatus finds it by that position.
    if (!pictures)
        headers.push_back(497);
    headers.push_back(495);
    headers.push_back(487);
    // Removes the headers as well as the cells, so they are all made again for the new column set.
    remote_list_->clear();
    remote_list_->setColumnCount(int(headers.size()));
    for (size_t c = 0; c < headers.size(); ++c)
        remote_list_->setHorizontalHeaderItem(int(c), new QTableWidgetItem(RowText(headers[c])));
    remote_list_->setRowCount(int(remote_rows_.size()));
    for (size_t r = 0; r < remote_rows_.size(); ++r) {
        const RemoteAlbumFile& f = remote_rows_[r];
        // Numbering starts at 1 on each page and does not continue from the page before.
        std::vector<QString> texts = {QString::number(r + 1), Q(f.name), Q(f.time)};
        if (!pictures)
            texts.push_back(Q(f.end_time));
        texts.push_back(RowText(f.downloaded ? 498 : 522));
        texts.push_back(RowText(f.downloaded ? 520 : 521));
        for (size_t c = 0; c < texts.size(); ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            if (f.downloaded)
                item->setForeground(QColor(0, 0, 255));
            remote_list_->setItem(int(r), int(c), item);
        }
    }
    page_box_->setText(Q(AlbumPageText(page, pages)));
    convert_->setVisible(!pictures);
}

void Album::SetRowStatus(size_t row, const std::string& text)
{
    // The text arrives through the queue, so the row is checked against the table as it stands now
    // and not as it was when the download began.
    if (row >= remote_rows_.size())
        return;
    const int column = remote_list_->columnCount() - 1;
    if (QTableWidgetItem* item = remote_list_->item(int(row), column))
        item->setText(Q(text));
}

void Album::GoToPage(int page)
{
    if (busy_.load())
        return;
    if (downloading_.load()) {
        ShowMessageBox(kMsgStringTable, this, 315, mb::kOk | mb::kIconError);
        return;
    }
    // Zero means that the request leads to no page to load, so the current page stays. The page
    // count comes from the last search and is not asked for again.
    if (AlbumGoToPage(page, page_, pages_) == 0 || !env_.registry)
        return;
    SessionRef s = env_.registry->FindDevice(current_device_);
    if (!s)
        return;
    const DeviceRecord device = s->Record();
    const bool pictures = remote_pictures_;
    const AlbumPlaces places = remote_places_;
    const int total = pages_;
    busy_.store(true);
    JoinWorker();
    worker_ = std::thread([this, device, pictures, places, page, total] {
        std::vector<RemoteAlbumFile> rows;
        LoadRemotePage(*env_.library, pictures, page, device.protocol == kProtocolKXP2P, places, &rows);
        calls_->Post([this, rows = std::move(rows), page, total, pictures]() mutable {
            JoinWorker();
            // The total is passed as 0 because ShowRemotePage takes no notice of it.
            ShowRemotePage(0, total, page, std::move(rows), pictures);
            busy_.store(false);
        });
    });
}

void Album::DownloadSelected()
{
    std::vector<size_t> rows;
    // Rows already downloaded are left out. If that leaves none, DownloadRows returns at once
    // without starting the worker.
    for (const QModelIndex& index : remote_list_->selectionModel()->selectedRows())
        if (!remote_rows_[size_t(index.row())].downloaded)
            rows.push_back(size_t(index.row()));
    if (remote_list_->selectionModel()->selectedRows().isEmpty() || busy_.load())
        return;
    if (downloading_.load()) {
        ShowMessageBox(kMsgStringTable, this, 315, mb::kOk | mb::kIconError);
        return;
    }
    // Selected rows may come in the order they were picked. Sorting makes the downloads run from
    // the top of the table down.
    std::sort(rows.begin(), rows.end());
    DownloadRows(std::move(rows), false);
}

void Album::RemoteDoubleClick(int row)
{
    if (row < 0 || size_t(row) >= remote_rows_.size() || busy_.load())
        return;
    if (downloading_.load()) {
        ShowMessageBox(kMsgStringTable, this, 315, mb::kOk | mb::kIconError);
        return;
    }
    const RemoteAlbumFile& f = remote_rows_[size_t(row)];
    // A downloaded row opens its local copy, and nothing happens if that file has since been
    // removed. Other rows are fetched first and opened on completion.
    if (f.downloaded) {
        const std::string path = LocalCopyOf(f);
        if (!path.empty() && QFile::exists(Q(path)))
            OpenFile(path);
        return;
    }
    DownloadRows({size_t(row)}, true);
}

// Builds the path from the places stored by the last search, the same ones DownloadRows gives to
// the download.
std::string Album::LocalCopyOf(const RemoteAlbumFile& row) const
{
    return AlbumDownloadTarget(remote_places_.BaseFor(row.kind), remote_places_.day, remote_places_.device_folder,
                               row.name);
}

// Fetches the rows one after another on the worker. True means only that the worker was started;
// on false nothing will report back, so ConvertRemoteSelected withdraws its conversion wishes
// itself.
bool Album::DownloadRows(std::vector<size_t> rows, bool open_after)
{
    if (!env_.registry || rows.empty())
        return false;
    SessionRef s = env_.registry->FindDevice(current_device_);
    if (!s)
        return false;
    if (!s->IsOnline()) {
        ShowErrorBox(-16, this);
        return false;
    }
    const DeviceRecord device = s->Record();
    const int login = s->LoginHandle();
    // An access object supplied by the environment wins over the one in the registry's context.
    IDeviceAccess* access = env_.access;
    if (!access && env_.registry->Context())
        access = env_.registry->Context()->access;
    // The worker gets copies of the rows, because remote_rows_ belongs to the GUI thread, which
    // updates it as files complete.
    std::vector<RemoteAlbumFile> files;
    for (size_t r : rows)
        files.push_back(remote_rows_[r]);
    const AlbumPlaces places = remote_places_;
    // A batch marks the panel busy, locks the table and shows the indicator. A single file fetched
    // by double click leaves the table usable, and downloading_ alone holds off other downloads
    // and page changes.
    busy_.store(!open_after);
    downloading_.store(true);
    download_device_ = device.id;
    // Cleared before the thread starts, since a flag left set would end the loop before its first
    // file.
    cancel_download_.store(false);
    remote_list_->setEnabled(open_after);
    if (!open_after)
        ShowBusyIndicator(this);
    JoinWorker();
    worker_ = std::thread([this, device, login, access, rows, files, places, open_after] {
        for (size_t i = 0; i < files.size() && !cancel_download_.load(); ++i) {
            const size_t row = rows[i];
            auto status = [this, row](int id, const std::string& progress) {
                // A nonzero id names a text in the table of control texts; with id 0 the progress
                // string is shown as it is.
                const std::string text = id ? CtrlText(id) : progress;
                calls_->Post([this, row, text] { SetRowStatus(row, text); });
            };
            // KXP2P devices send their files over their own link; the
            // others serve them on their web port.
            std::unique_ptr<AlbumDownload> download;
            if (device.protocol == kProtocolKXP2P) {
                AlbumKxp2pDownload::Env env;
                env.access = access;
                env.login = login;
                env.now_ms = env_.now_ms;
                env.status = status;
                env.cancelled = [this] { return cancel_download_.load(); };
                download = std::make_unique<AlbumKxp2pDownload>(env);
            } else {
                AlbumHttpDownload::Env env;
                env.library = env_.library;
                env.now_ms = env_.now_ms;
                env.status = status;
                env.cancelled = [this] { return cancel_download_.load(); };
                download = std::make_unique<AlbumHttpDownload>(env);
            }
            download->Start(files[i], places, device);
            // Holds the worker until this file is done, so there is one transfer at a time and the
            // cancel flag is looked at again before the next.
            const int outcome = download->Wait();
            const std::string target = download->Target();
            calls_->Post([this, row, outcome, target, open_after] {
                if (row >= remote_rows_.size())
                    return;
                RemoteAlbumFile& f = remote_rows_[row];
                // A failed download drops the wish too: a later plain
                // download of the row only downloads.
                const bool convert = std::exchange(f.convert_after_download, false);
                // 520 is also the text shown in the status column of a downloaded row. With
                // another outcome the row keeps its state and can be fetched again.
                if (outcome != 520)
                    return;
                f.downloaded = true;
                for (int c = 0; c < remote_list_->columnCount(); ++c)
                    if (QTableWidgetItem* item = remote_list_->item(int(row), c))
                        item->setForeground(QColor(0, 0, 255));
                if (open_after && QFile::exists(Q(target)))
                    OpenFile(target);
                if (convert)
                    HandToConverter({ConvertJobOf(f, target)});
            });
        }
        calls_->Post([this, rows, open_after] {
            JoinWorker();
            // A batch cut short (its device or area deleted) leaves no row
            // it never reached to be converted by a later plain download.
            for (size_t row : rows)
                if (row < remote_rows_.size())
                    remote_rows_[row].convert_after_download = false;
            // Undoes what was set at the start, for a cancelled batch as well as a complete one.
            // The indicator is hidden only for a batch, as a single file never showed it.
            remote_list_->setEnabled(true);
            downloading_.store(false);
            busy_.store(false);
            if (!open_after)
                HideBusyIndicator();
        });
    });
    return true;
}

void Album::ShowRemoteTab()
{
    if (HasRemoteTab())
        tabs_->setCurrentIndex(1);
}

void Album::ShowLocal(std::vector<LocalAlbumFile> files, std::vector<QImage> thumbnails)
{
    JoinWorker();
    // The list is filled in the order of shown_, so a row number can serve as an index into it.
    // Each new item adds itself to local_, and the pixmaps are made here because this runs on the
    // GUI thread.
    shown_ = std::move(files);
    local_->clear();
    for (size_t i = 0; i < shown_.size(); ++i)
        new QListWidgetItem(QIcon(QPixmap::fromImage(thumbnails[i])), Q(shown_[i].name), local_);
    HideBusyIndicator();
    busy_.store(false);
}

void Album::OpenFile(const std::string& path)
{
    // Without the desktop's handler nothing would open: the operator is told.
    if (OpenAlbumFile(path, env_.open_player) != 0)
        ShowMessageBox(kMsgStringTable, this, kNoOpenerMessage, mb::kOk | mb::kIconError);
}

void Album::OpenRow(int row)
{
    if (row < 0 || row >= static_cast<int>(shown_.size()))
        return;
    const std::string path = shown_[size_t(row)].Path();
    // The file may have gone since the search, in which case the double click does nothing.
    if (QFile::exists(Q(path)))
        OpenFile(path);
}

void Album::DeleteSelected()
{
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty()) {
        ShowMessageBox(kMsgStringTable, this, 404, mb::kOk | mb::kIconError);
        return;
    }
    // Only the first selected item is handled, even when several are selected.
    const int row = local_->row(selected.front());
    // The row goes only once the file is in the trash.
    if (!env_.move_to_trash(shown_[size_t(row)].Path()))
        return;
    // takeItem hands the item over to the caller, hence the delete. The same row leaves shown_
    // right after: with row 2 removed, the old row 3 becomes row 2 in both.
    delete local_->takeItem(row);
    shown_.erase(shown_.begin() + row);
}

void Album::GoToSelected()
{
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty()) {
        ShowMessageBox(kMsgStringTable, this, 404, mb::kOk | mb::kIconError);
        return;
    }
    OpenFolderAndSelect(shown_[size_t(local_->row(selected.front()))].Path());
}

void Album::ConvertSelected()
{
    if (HasRemoteTab() && tabs_->currentIndex() == 1) {
        ConvertRemoteSelected();
        return;
    }
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty()) {
        ShowMessageBox(kMsgStringTable, this, 404, mb::kOk | mb::kIconError);
        return;
    }
    std::vector<ConvertJob> jobs;
    for (QListWidgetItem* item : selected) {
        const LocalAlbumFile& f = shown_[size_t(local_->row(item))];
        // Only raw recordings can become jobs. If the selection holds none, the list stays empty
        // and HandToConverter decides what to show.
        if (f.kind != kAlbumRawVideo)
            continue;
        ConvertJob job;
        job.name = f.name;
        job.folder = f.folder;
        job.size = f.size;
        jobs.push_back(std::move(job));
    }
    HandToConverter(std::move(jobs));
}

void Album::ConvertRemoteSelected()
{
    QItemSelectionModel* selection = remote_list_->selectionModel();
    const QModelIndexList selected = selection->selectedRows();
    if (selected.isEmpty()) {
        ShowMessageBox(kMsgStringTable, this, 404, mb::kOk | mb::kIconError);
        return;
    }
    if (busy_.load())
        return;
    if (downloading_.load()) {
        ShowMessageBox(kMsgStringTable, this, 315, mb::kOk | mb::kIconError);
        return;
    }
    // Rows already here convert at once; raw recordings still on the
    // device stay selected and convert once their download completes.
    std::vector<ConvertJob> jobs;
    std::vector<size_t> fetch;
    for (const QModelIndex& index : selected) {
        const size_t row = size_t(index.row());
        RemoteAlbumFile& f = remote_rows_[row];
        if (f.kind == kAlbumRawVideo && !f.downloaded) {
            // The wish stays on the row until its download reports back. DownloadRows then clears
            // it, and hands the file over only if the download succeeded.
            f.convert_after_download = true;
            fetch.push_back(row);
            continue;
        }
        // Deselects rows that need no download, so the ones being fetched remain marked. The loop
        // runs over a copy of the selection and is not disturbed by this.
        selection->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        if (f.kind == kAlbumRawVideo)
            jobs.push_back(ConvertJobOf(f, LocalCopyOf(f)));
    }
    // If rows are still to be fetched and none is ready, the converter is left alone, which avoids
    // a warning that there is nothing to convert. An empty list is passed on only when the
    // selection has no raw recording.
    if (!jobs.empty() || fetch.empty())
        HandToConverter(std::move(jobs));
    std::sort(fetch.begin(), fetch.end());
    // Also false for an empty list, where the loop below has nothing to undo.
    if (!DownloadRows(fetch, false))
        for (size_t row : fetch)
            remote_rows_[row].convert_after_download = false;
}

ConvertJob Album::ConvertJobOf(const RemoteAlbumFile& row, const std::string& local_path)
{
    ConvertJob job;
    job.name = row.name;
    // The folder is the part before the last slash: "/rec/day/a.raw" gives "/rec/day".
    job.folder = local_path.substr(0, local_path.rfind('/'));
    job.size = row.size;
    return job;
}

void Album::HandToConverter(std::vector<ConvertJob> jobs)
{
    // The warning appears only while no converter exists. Once there is one, an empty list simply
    // brings its window up again.
    if (jobs.empty() && !converter_) {
        ShowMessageBox(kMsgStringTable, this, 561, mb::kOk | mb::kIconWarning);
        return;
    }
    if (!converter_) {
        ConverterQueueEnv env;
        // Read once, when the dialog is first made. The dialog is kept for later jobs, so a media
        // path changed afterwards does not reach it through here.
        env.media_path = env_.settings ? env_.settings().media_path : std::string();
        converter_ = new ConverterDialog(this, std::move(env));
    }
    for (auto& job : jobs)
        converter_->AddJob(std::move(job));
    converter_->show();
}

void Album::contextMenuEvent(QContextMenuEvent* event)
{
    if (tabs_ == nullptr || tabs_->currentIndex() != 0)
        return;
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty())
        return;
    const bool pictures = kind_->currentData().toUInt() == kAlbumPictures;
    // The kind comes from the name of the item that has the focus, or from an empty name if none
    // has. The menu entries below depend on this one item and on the kind box, not on the whole
    // selection.
    const uint32_t focused = LocalAlbumKind(local_->currentItem() ? local_->currentItem()->text().toStdString() : "");
    QMenu menu(this);
    menu.addAction(Q(CtrlText(32811)), this, &Album::DeleteSelected);
    if (selected.size() == 1 && focused != kAlbumRawVideo)
        menu.addAction(Q(CtrlText(32812)), this, &Album::GoToSelected);
    if (!pictures && focused != kAlbumOtherVideo)
        menu.addAction(Q(CtrlText(32851)), this, &Album::ConvertSelected);
    menu.exec(event->globalPos());
}

void Album::Layout()
{
    // Build calls this before initialised_ is set, when tree_ already exists, and that call must
    // go through.
    if (!initialised_ && !tree_)
        return;
    const int h = height();
    const int button_h = search_->sizeHint().height();
    // The left column is stacked from the bottom up, and the tree takes what height remains.
    int y = h - button_h;
    search_->setGeometry(0, y, 250, button_h);
    QWidget* rows[] = {kind_, end_, start_};
    // A row is as high as its box needs (the date boxes are higher than the
    // button).
    int row_h = button_h;
    for (QWidget* r : rows)
        row_h = std::max(row_h, r->sizeHint().height());
    for (int i = 0; i < 3; ++i) {
        // With height 600, a button of 30 and rows of 32, the button sits at 570, the rows at 528,
        // 486 and 444, and the tree gets 434.
        y -= row_h + 10;
        // The rows run upwards from the kind box while the labels are stored from the top down, so
        // the index is reversed.
        labels_[size_t(2 - i)]->setGeometry(0, y, 80, row_h);
        rows[i]->setGeometry(90, y, 160, row_h);
    }
    tree_->setGeometry(0, 0, 250, std::max(0, y - 10));
    tabs_->setGeometry(260, 0, std::max(0, width() - 260), h);
    // The remote tab: the page box centred at the bottom, the buttons on its line.
    const QSize tab = remote_->size();
    const int w = page_box_->width(), bh = page_box_->sizeHint().height();
    // The box width is fixed at 80. In a tab 800 wide it starts at 360, the previous button at
    // 270, the next at 450, the jump at 540, convert at 620 and download at 710.
    const int px = (tab.width() - w) / 2, py = tab.height() - 10 - bh;
    page_box_->setGeometry(px, py, w, bh);
    page_buttons_[0]->setGeometry(px - w - 10, py, w, bh);
    page_buttons_[1]->setGeometry(px + w + 10, py, w, bh);
    page_buttons_[2]->setGeometry(px + 2 * w + 20, py, w, bh);
    download_->setGeometry(tab.width() - w - 10, py, w, bh);
    convert_->setGeometry(tab.width() - 2 * w - 20, py, w, bh);
    // The limits keep the size from going negative while the page is still smaller than its bottom
    // line of buttons.
    remote_list_->setGeometry(1, 1, std::max(0, tab.width() - 2), std::max(0, py - 10));
}

void Album::resizeEvent(QResizeEvent*)
{
    if (tree_)
        Layout();
}

}  // namespace talvoro
