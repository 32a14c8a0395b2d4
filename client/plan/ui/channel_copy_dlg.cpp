/*
 * Shows the areas, devices and channels of ChannelCopyPicker as checkable items and hands back the
 * destinations chosen with Copy. The picker holds the state and the item model is its picture: a
 * tick goes to the picker through OnItemChanged, and SyncChecks writes the resulting ticks back.
 * Hub messages change the picker first, and Rebuild then makes the items anew. While code writes
 * the items syncing_ is set, so those writes are not taken for clicks. SetNotifyOwner has to come
 * before the dialog is shown, or it registers for no messages.
 */
#include "channel_copy_dlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app_widgets.h"
#include "device_list_change.h"
#include "language.h"
#include "message_box.h"
#include "message_hub.h"
#include "ui_texts.h"

namespace talvoro {

namespace {

constexpr int kTreeCtrlId = 1504;
constexpr int kCopyCtrlId = 1505;
constexpr int kTitleTextId = 683;
constexpr int kIconSize = 24;

// In the order of PickerImage.
constexpr const char* kImageFiles[] = {"area.png", "ipc.png", "nvr.png", "ipc_offline.png", "nvr_offline.png"};

}  // namespace

// The device and area records are copied into the notice, so it stays usable after the message has
// been handled. When the message carries neither, those members stay empty.
DeviceListNotice DecodeDeviceListChanged(intptr_t wparam, intptr_t lparam)
{
    const DeviceListChangeView view(wparam, lparam);
    DeviceListNotice n;
    n.type = view.Type();
    n.flags = view.Flags();
    n.id = view.Id();
    n.deleted = view.DeletedIds();
    if (const DeviceRecord* r = view.Device())
        n.device = *r;
    if (const AreaRecord* a = view.Area())
        n.area = *a;
    return n;
}

// Channel items take the plan colour when they are drawn, so a plan the
// page adds or removes meanwhile shows at the next repaint.
class CChannelCopyDlg::ItemModel : public QStandardItemModel {
public:
    ItemModel(const ChannelCopyPicker& picker, QObject* parent) : QStandardItemModel(parent), picker_(picker) {}
    QVariant data(const QModelIndex& index, int role) const override
    {
        // The inner data() calls ask for other roles, so they fall through to the base class and
        // do not recurse. A channel item holds only its channel number; the device id comes from
        // its parent.
        if (role == Qt::ForegroundRole && index.isValid() &&
            index.data(kPickerLevelRole).toInt() == kPickerLevelChannel) {
            const int32_t device = index.parent().data(kPickerIdRole).toInt();
            if (picker_.HasPlan(device, index.data(kPickerIdRole).toInt()))
                return QColor::fromRgb(kPlannedChannelColour);
        }
        return QStandardItemModel::data(index, role);
    }

private:
    const ChannelCopyPicker& picker_;
};

CChannelCopyDlg::CChannelCopyDlg(const IPickerSource& source, const IChannelPlans* plans, int32_t source_device,
                                 int32_t source_channel, QWidget* parent)
    : QDialog(parent), picker_(source, plans, source_device, source_channel)
{
    setWindowTitle(QString::fromStdString(CtrlText(kTitleTextId)));
    // The index is the PickerImage value. An image that fails to load leaves an empty icon, and
    // the item still shows its text.
    for (size_t i = 0; i < icons_.size(); ++i) {
        const QImage image = LoadAppImage(kImageFiles[i]);
        if (!image.isNull())
            icons_[i] = QIcon(QPixmap::fromImage(
                image.scaled(kIconSize, kIconSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    }
    model_ = new ItemModel(picker_, this);
    tree_ = WithCtrlId(new QTreeView(this), kTreeCtrlId);
    tree_->setModel(model_);
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(kIconSize, kIconSize));
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    copy_ = WithCtrlId(new QPushButton(this), kCopyCtrlId);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // Copy.
    copy_->setAutoDefault(false);
    SetCtrlText(this, kCopyCtrlId, CtrlTextKind::DialogItem);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(copy_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tree_);
    layout->addLayout(buttons);
    // The form's 215 x 250 dialog units at the usual 1.5 x 1.625 pixels.
    resize(323, 406);

    connect(copy_, &QPushButton::clicked, this, [this] { OnCopy(); });
    connect(model_, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) { OnItemChanged(item); });
    // Fill has to come before Rebuild, which draws whatever the picker's tree holds at that
    // moment.
    picker_.Fill();
    Rebuild();
}

QStandardItemModel* CChannelCopyDlg::Model() const { return model_; }

// The window's handler captures this dialog, so the window must be closed before the object goes.
// A dialog that was not shown has no window to close; the hub must outlive the dialog.
CChannelCopyDlg::~CChannelCopyDlg()
{
    if (hub_ && own_window_ != kNoWindow)
        hub_->CloseWindow(own_window_);
}

void CChannelCopyDlg::SetNotifyOwner(QtMessageHub* hub, WindowId plan_page)
{
    hub_ = hub;
    plan_page_ = plan_page;
}

void CChannelCopyDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A show event can come more than once, for example after hiding; the check keeps the dialog
    // to one window and one registration. The window is opened first because its id is the content
    // of the message.
    if (hub_ && own_window_ == kNoWindow) {
        own_window_ = hub_->OpenWindow(this, [this](const HubMessage& m) { HandleMessage(m); });
        hub_->Post(plan_page_, kUmRegisterNotifyWindow, 0, own_window_);
    }
}

void CChannelCopyDlg::keyPressEvent(QKeyEvent* event)
{
    if (!SwallowDialogKey(event))
        QDialog::keyPressEvent(event);
}

// The close box ends here through QDialog's close event. The result code is the same as for Copy,
// but result_ is not filled.
void CChannelCopyDlg::reject() { done(kChannelCopyResult); }

// An error leaves the dialog open with its ticks, so the user can change the choice and try again.
// On success result_ is filled before done(), because the caller reads it once exec() has
// returned.
void CChannelCopyDlg::OnCopy()
{
    const int rc = picker_.Copy();
    if (rc != 0) {
        ShowErrorBox(rc, this);
        return;
    }
    result_ = picker_.Result();
    done(kChannelCopyResult);
}

// The first device with the id decides the search: when it lacks the channel the answer is null
// and later areas are not tried. Channel 0 is a real channel, so only a negative number means the
// device itself.
QStandardItem* CChannelCopyDlg::FindItem(int32_t device_id, int32_t channel) const
{
    for (int a = 0; a < model_->rowCount(); ++a) {
        QStandardItem* area = model_->item(a);
        for (int d = 0; d < area->rowCount(); ++d) {
            QStandardItem* device = area->child(d);
            if (device->data(kPickerIdRole).toInt() != device_id)
                continue;
            if (channel < 0)
                return device;
            for (int c = 0; c < device->rowCount(); ++c)
                if (device->child(c)->data(kPickerIdRole).toInt() == channel)
                    return device->child(c);
            return nullptr;
        }
    }
    return nullptr;
}

void CChannelCopyDlg::OnItemChanged(QStandardItem* item)
{
    // itemChanged is also emitted for changes made by code; without this test SyncChecks would
    // call back into this method for each tick it writes.
    if (syncing_)
        return;
    const bool checked = item->checkState() == Qt::Checked;
    const int level = item->data(kPickerLevelRole).toInt();
    if (level == kPickerLevelDevice)
        picker_.SetDeviceChecked(item->data(kPickerIdRole).toInt(), checked);
    else if (level == kPickerLevelChannel)
        picker_.SetChannelChecked(item->parent()->data(kPickerIdRole).toInt(), item->data(kPickerIdRole).toInt(),
                                  checked);
    // One tick may change others, and that is for the picker to decide, so the whole tree is read
    // back and not just this item.
    SyncChecks();
}

void CChannelCopyDlg::SyncChecks()
{
    syncing_ = true;
    for (const PickerAreaItem& a : picker_.Tree())
        for (const PickerDeviceItem& d : a.devices) {
            if (QStandardItem* item = FindItem(d.id))
                item->setCheckState(d.checked ? Qt::Checked : Qt::Unchecked);
            for (const PickerChannelItem& c : d.channels)
                if (QStandardItem* item = FindItem(d.id, c.channel))
                    item->setCheckState(c.checked ? Qt::Checked : Qt::Unchecked);
        }
    syncing_ = false;
}

// Deletes all items and builds new ones, so a pointer from FindItem must not be kept across this
// call. The ticks survive because they are read from the picker.
void CChannelCopyDlg::Rebuild()
{
    syncing_ = true;
    model_->clear();
    auto make = [](const std::string& text, int level, int id, const QIcon& icon) {
        auto* item = new QStandardItem(icon, QString::fromStdString(text));
        item->setData(level, kPickerLevelRole);
        item->setData(id, kPickerIdRole);
        item->setCheckable(true);
        item->setEditable(false);
        return item;
    };
    const auto icon = [this](PickerImage image) { return icons_[size_t(image)]; };
    for (const PickerAreaItem& a : picker_.Tree()) {
        QStandardItem* area = make(a.name, kPickerLevelArea, a.id, icon(PickerImage::Area));
        for (const PickerDeviceItem& d : a.devices) {
            QStandardItem* device = make(d.alias, kPickerLevelDevice, d.id, icon(ChannelCopyPicker::DeviceImage(d)));
            device->setCheckState(d.checked ? Qt::Checked : Qt::Unchecked);
            for (const PickerChannelItem& c : d.channels) {
                // The picture is chosen from the device, so the channels of one device share the
                // same icon.
                QStandardItem* channel =
                    make(c.name, kPickerLevelChannel, c.channel, icon(ChannelCopyPicker::ChannelImage(d)));
                channel->setCheckState(c.checked ? Qt::Checked : Qt::Unchecked);
                device->appendRow(channel);
            }
            area->appendRow(device);
        }
        // Areas join the model complete with their children, so the view sees one insertion for
        // each area.
        model_->appendRow(area);
    }
    tree_->expandAll();
    syncing_ = false;
}

// Rebuilds only when the picker reports a change, since a rebuild costs the user the selection in
// the tree. For the status and channel messages wparam is the device id; other messages are
// ignored.
void CChannelCopyDlg::HandleMessage(const HubMessage& m)
{
    bool changed = false;
    if (m.message == kUmDeviceListChanged)
        changed = picker_.OnDeviceListChanged(DecodeDeviceListChanged(m.wparam, m.lparam));
    else if (m.message == kUmDeviceStatus)
        changed = picker_.OnDeviceStatus(int32_t(m.wparam));
    else if (m.message == kUmDeviceChannelsLoaded)
        changed = picker_.OnChannelsLoaded(int32_t(m.wparam));
    if (changed)
        Rebuild();
}

}  // namespace talvoro
