/*
 * Finds the pictures or videos stored on this computer for one channel and one day, and shows them
 * as thumbnails that can be opened, deleted, located or converted. A choice in the tree sets
 * current_device_ and current_channel_ and empties the list; Search then scans the folders on
 * worker_ and posts the result through calls_ to ShowLocal, which fills the list. Row i of local_
 * belongs to shown_[i], so the two must change together. busy_ is set from the start of a scan
 * until its result is shown and holds off further searches and tree clicks.
 */
#include "album.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTimeEdit>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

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

constexpr QSize kThumbSize(256, 144);
enum ItemKind { kAreaItem = 0, kDeviceItem = 1, kChannelItem = 2 };
// Each tree item carries its ItemKind and a number whose meaning depends on it: the area's id, the
// device's id or the channel's index from 0.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

QIcon TreeIcon(const char* name)
{
    return QIcon(QPixmap::fromImage(LoadAppImage(name)));
}

// Keeps the time of day as well as the date, which Seconds needs to tell two moments of one day
// apart.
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

// Runs on the worker thread during a search and therefore paints on a QImage; a QPixmap belongs to
// the GUI thread. The source is stretched to the full 256 x 144 without keeping its proportions.
QImage MakeAlbumThumbnail(const LocalAlbumFile& file)
{
    QImage thumb(kThumbSize, QImage::Format_ARGB32_Premultiplied);
    thumb.fill(Qt::transparent);
    const bool video = file.kind != kAlbumPicture;
    // Everything that is not a picture counts as video and is shown by its cover image. A file
    // that can't be read as an image gets the video icon.
    QImage source(Q(video ? CoverPathOf(file.Path()) : file.Path()));
    if (source.isNull())
        source = LoadAppImage("VideoIcon.png");
    QPainter p(&thumb);
    if (!source.isNull())
        p.drawImage(QRect(QPoint(0, 0), kThumbSize), source);
    if (video) {
        const QImage overlay = LoadAppImage("play_max.png");
        // Centres the play sign: one of 64 x 64 would go to (256 - 64) / 2 = 96 and (144 - 64) / 2
        // = 40.
        if (!overlay.isNull())
            p.drawImage(QPoint((kThumbSize.width() - overlay.width()) / 2, (kThumbSize.height() - overlay.height()) / 2),
                        overlay);
    }
    return thumb;
}

Album::Album(AlbumEnv env, QWidget* parent) : QWidget(parent), env_(std::move(env))
{
    calls_ = new GuiCallQueue(this);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // Without the album right the panel stays empty.
    if (!(CurrentUserRights() & rights::kPlaybackAlbum))
        return;
    // The defaults fill only what the caller left empty, so an environment can bring its own
    // player or trash.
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
    // The worker uses this object, so it has to end before the members go. Destroying a
    // std::thread that is still joinable would also end the program.
    JoinWorker();
}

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
    // Layout relies on this order: label 0 stands beside the start time, 1 beside the end time and
    // 2 beside the kind.
    const int label_ids[] = {1267, 1268, 1269};
    for (int id : label_ids)
        labels_.push_back(WithCtrlId(new QLabel(Q(CtrlText(id)), this), id));
    // The first range is the whole of today, which meets Search's rule that both ends lie on one
    // day.
    const QDate today = QDate::currentDate();
    start_ = WithCtrlId(new QDateTimeEdit(QDateTime(today, QTime(0, 0, 0)), this), 1245);
    end_ = WithCtrlId(new QDateTimeEdit(QDateTime(today, QTime(23, 59, 59)), this), 1265);
    for (QDateTimeEdit* e : {start_, end_})
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    kind_ = WithCtrlId(new QComboBox(this), 1266);
    // The item data, not the translated text, tells Search and the context menu which kind is
    // chosen.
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
    // Not a tab yet: UpdateDeviceTab adds the page when the current device has storage.
    remote_ = WithCtrlId(new QWidget, 1272);

    connect(search_, &QPushButton::clicked, this, &Album::Search);
    connect(local_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { OpenRow(local_->row(item)); });
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) {
        // During a scan the current channel must stay, or the result would appear under a channel
        // it doesn't belong to.
        if (busy_.load())
            return;
        // A click on a device means its channel 0. A channel item holds only its index, so the
        // device comes from its parent. A click on an area chooses nothing.
        const int kind = item->data(0, kKindRole).toInt();
        if (kind == kDeviceItem)
            ChooseChannel(item->data(0, kIdRole).toInt(), 0);
        else if (kind == kChannelItem && item->parent())
            ChooseChannel(item->parent()->data(0, kIdRole).toInt(), item->data(0, kIdRole).toInt());
    });
    // Comes after all widgets are made, because choosing the first device already reaches the
    // tabs, the list and Layout.
    BuildTree();
    Layout();
}

void Album::BuildTree()
{
    tree_->clear();
    if (!env_.registry)
        return;
    std::map<int32_t, QTreeWidgetItem*> areas;
    // The walk starts with an empty reference, hands in the current entry to get the next and ends
    // when an empty one comes back. The map lets the devices find their area's item afterwards.
    for (AreaRef a = env_.registry->NextArea({}); a; a = env_.registry->NextArea(std::move(a))) {
        auto* item = new QTreeWidgetItem(tree_, QStringList(Q(a->Name())));
        item->setData(0, kKindRole, kAreaItem);
        item->setData(0, kIdRole, a->Id());
        item->setIcon(0, TreeIcon(a->Cloud() ? "cloud.png" : "area.png"));
        item->setCheckState(0, Qt::Unchecked);
        areas[a->Id()] = item;
    }
    int32_t first_device = 0;
    for (SessionRef s = env_.registry->NextDevice({}); s; s = env_.registry->NextDevice(std::move(s))) {
        // A device whose area is not in the tree is left out.
        auto it = areas.find(s->AreaId());
        if (it == areas.end())
            continue;
        const DeviceRecord r = s->Record();
        const bool online = s->IsOnline();
        const char* image = r.device_type == kDeviceRecorder ? (online ? "nvr.png" : "nvr_offline.png")
                                                             : (online ? "ipc.png" : "ipc_offline.png");
        auto* device = new QTreeWidgetItem(it->second, QStringList(Q(r.alias)));
        device->setData(0, kKindRole, kDeviceItem);
        device->setData(0, kIdRole, r.id);
        device->setIcon(0, TreeIcon(image));
        device->setCheckState(0, Qt::Unchecked);
        for (uint32_t c = 0; c < r.channel_count; ++c) {
            auto* channel = new QTreeWidgetItem(device, QStringList(Q(GetChannelDisplayName(*s, int(c)))));
            channel->setData(0, kKindRole, kChannelItem);
            channel->setData(0, kIdRole, int(c));
            channel->setIcon(0, TreeIcon(online ? "ipc.png" : "ipc_offline.png"));
            channel->setCheckState(0, Qt::Unchecked);
        }
        // Remembers the first device that got an item; 0 means none so far.
        if (!first_device)
            first_device = r.id;
    }
    tree_->expandAll();
    if (first_device)
        ChooseChannel(first_device, 0);
}

void Album::ChooseChannel(int32_t device_id, int channel)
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
                const bool current = this_device && item->data(0, kIdRole).toInt() == channel;
                item->setCheckState(0, current ? Qt::Checked : Qt::Unchecked);
                // Setting the current item from code doesn't raise itemClicked, so this doesn't
                // call back into ChooseChannel.
                if (current)
                    tree_->setCurrentItem(item);
            }
        }
    }
    // Set even when no item matched, as for a device without channels; Search checks the channel
    // count itself.
    current_device_ = device_id;
    current_channel_ = channel;
    UpdateDeviceTab();
}

bool Album::HasRemoteTab() const
{
    // The local list is tab 0 and stays, so a second tab can only be the device's. Before Build,
    // or without the album right, there are no tabs at all.
    return tabs_ && tabs_->count() > 1;
}

void Album::UpdateDeviceTab()
{
    bool storage = false;
    if (env_.registry && current_device_) {
        if (SessionRef s = env_.registry->FindDevice(current_device_)) {
            // The capability block is read under the session's buffers_mutex, which is released
            // before any widget is touched.
            std::lock_guard lock(s->buffers_mutex);
            storage = AlbumHasStorage(s->capability_block);
        }
    }
    // The count check keeps the page from being added twice when one device with storage follows
    // another. removeTab only takes the page out without deleting it, so remote_ can be added
    // again later.
    if (storage && tabs_->count() == 1)
        tabs_->addTab(remote_, Q(CtrlText(492)));
    else if (!storage && tabs_->count() > 1) {
        tabs_->removeTab(1);
        tabs_->setCurrentIndex(0);
    }
    // The rows shown belong to the channel chosen before.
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
    // The scan is given a single day, so a range such as 23:00 to 01:00 the next morning is turned
    // down.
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
    // All the worker needs is read here and copied into its closure, because widgets may only be
    // used on the GUI thread.
    const AppSettings settings = env_.settings ? env_.settings() : AppSettings{};
    const uint32_t kind = kind_->currentData().toUInt();
    const std::string base = kind == kAlbumPictures ? settings.snap_path : settings.record_path;
    const std::string device_folder = DeviceFolderName(r);
    const int channel = current_channel_;
    const DateTime day = DayOf(start);
    const int64_t from = Seconds(start), to = Seconds(end);
    local_->clear();
    shown_.clear();
    busy_.store(true);
    ShowBusyIndicator(this);
    // Assigning to a thread that is still joinable would end the program. After a normal search
    // ShowLocal has already joined it and this returns at once.
    JoinWorker();
    worker_ = std::thread([this, base, device_folder, channel, day, kind, from, to] {
        const std::vector<LocalAlbumFile> all = ScanLocalAlbumFolder(base, day, device_folder, channel);
        std::vector<LocalAlbumFile> files;
        std::vector<QImage> thumbnails;
        // The filter yields pointers to entries of all, which lives only as long as this closure
        // runs, so the files are copied. Each thumbnail is added with its file, which keeps both
        // vectors the same length and order.
        for (const LocalAlbumFile* f : FilterLocalAlbum(all, kind, from, to)) {
            files.push_back(*f);
            thumbnails.push_back(MakeAlbumThumbnail(*f));
        }
        // ShowLocal joins this very thread and fills widgets, so it has to run from the queue and
        // not be called here. mutable allows the vectors to be moved on instead of copied.
        calls_->Post([this, files = std::move(files), thumbnails = std::move(thumbnails)]() mutable {
            ShowLocal(std::move(files), std::move(thumbnails));
        });
    });
}

void Album::ShowLocal(std::vector<LocalAlbumFile> files, std::vector<QImage> thumbnails)
{
    // The worker has nothing left to do after posting, so this wait is short.
    JoinWorker();
    shown_ = std::move(files);
    local_->clear();
    // The pixmaps are made here, on the GUI thread, from the worker's images. Each item adds
    // itself to local_, which owns it.
    for (size_t i = 0; i < shown_.size(); ++i)
        new QListWidgetItem(QIcon(QPixmap::fromImage(thumbnails[i])), Q(shown_[i].name), local_);
    HideBusyIndicator();
    busy_.store(false);
}

void Album::OpenRow(int row)
{
    if (row < 0 || row >= static_cast<int>(shown_.size()))
        return;
    const std::string path = shown_[size_t(row)].Path();
    // The file may have gone since the search; a double click then does nothing.
    if (QFile::exists(Q(path)))
        OpenAlbumFile(path, env_.open_player);
}

void Album::DeleteSelected()
{
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty()) {
        ShowMessageBox(kMsgStringTable, this, 404, mb::kOk | mb::kIconError);
        return;
    }
    const int row = local_->row(selected.front());
    // The row goes only once the file is in the trash.
    if (!env_.move_to_trash(shown_[size_t(row)].Path()))
        return;
    // takeItem hands the item over to the caller, hence the delete. The same index is erased from
    // shown_, or each later row would point to the file after its own.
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
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty()) {
        ShowMessageBox(kMsgStringTable, this, 404, mb::kOk | mb::kIconError);
        return;
    }
    std::vector<ConvertJob> jobs;
    for (QListWidgetItem* item : selected) {
        const LocalAlbumFile& f = shown_[size_t(local_->row(item))];
        // Only raw videos can become jobs; other files in the selection are passed over without a
        // message.
        if (f.kind != kAlbumRawVideo)
            continue;
        ConvertJob job;
        job.name = f.name;
        job.folder = f.folder;
        job.size = f.size;
        jobs.push_back(std::move(job));
    }
    // The warning appears only while there is no converter yet. Once there is one, a selection
    // without raw videos simply brings its window up again.
    if (jobs.empty() && !converter_) {
        ShowMessageBox(kMsgStringTable, this, 561, mb::kOk | mb::kIconWarning);
        return;
    }
    // Made on first use and kept, so later jobs join the same queue. The media path is read at
    // this moment only.
    if (!converter_) {
        ConverterQueueEnv env;
        env.media_path = env_.settings ? env_.settings().media_path : std::string();
        converter_ = new ConverterDialog(this, std::move(env));
    }
    for (auto& job : jobs)
        converter_->AddJob(std::move(job));
    converter_->show();
}

void Album::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu belongs to the local list, tab 0; without the album right tabs_ is null.
    if (tabs_ == nullptr || tabs_->currentIndex() != 0)
        return;
    const QList<QListWidgetItem*> selected = local_->selectedItems();
    if (selected.isEmpty())
        return;
    const bool pictures = kind_->currentData().toUInt() == kAlbumPictures;
    // The kind is worked out from the file name shown by the focused item, and from an empty name
    // when no item has the focus.
    const uint32_t focused = LocalAlbumKind(local_->currentItem() ? local_->currentItem()->text().toStdString() : "");
    QMenu menu(this);
    menu.addAction(Q(CtrlText(32811)), this, &Album::DeleteSelected);
    if (selected.size() == 1 && focused != kAlbumRawVideo)
        menu.addAction(Q(CtrlText(32812)), this, &Album::GoToSelected);
    // Offered by the focused item alone; ConvertSelected sorts out the rest of a mixed selection.
    if (!pictures && focused != kAlbumOtherVideo)
        menu.addAction(Q(CtrlText(32851)), this, &Album::ConvertSelected);
    menu.exec(event->globalPos());
}

void Album::Layout()
{
    // Build calls this while initialised_ is still false, so an existing tree is enough to go on.
    if (!initialised_ && !tree_)
        return;
    const int h = height();
    const int button_h = search_->sizeHint().height();
    // Stacks the left column from the bottom up. With h = 600 and button_h = 24 the search button
    // is at 576, the kind at 542, the end at 508 and the start at 474, which leaves the tree 464.
    int y = h - button_h;
    search_->setGeometry(0, y, 250, button_h);
    QWidget* rows[] = {kind_, end_, start_};
    for (int i = 0; i < 3; ++i) {
        y -= button_h + 10;
        labels_[size_t(2 - i)]->setGeometry(0, y, 80, button_h);
        rows[i]->setGeometry(90, y, 160, button_h);
    }
    tree_->setGeometry(0, 0, 250, std::max(0, y - 10));
    tabs_->setGeometry(260, 0, std::max(0, width() - 260), h);
}

void Album::resizeEvent(QResizeEvent*)
{
    // The tree is missing without the album right, and then there is nothing to place.
    if (tree_)
        Layout();
}

}  // namespace talvoro
