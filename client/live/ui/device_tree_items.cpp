/*
 * Builds the rows of a device tree from the registry and finds them again later. AddAreas walks
 * the areas and, for each, adds the devices that belong to it. The finders depend on the shape
 * this leaves: areas at the top, devices below them, and channels as children whose position is
 * the channel number. Ids, kinds and image names are kept in item data roles, so callers can read
 * them back from the item itself.
 */
#include "device_tree_items.h"

#include "app_widgets.h"
#include "device_info_executors.h"
#include "device_registry.h"

namespace talvoro::device_tree {

// Compares ids on the second level and leaves out the areas' own ids, which could equal a
// device's. Null when no device row has the id.
QTreeWidgetItem* FindDeviceItem(const QTreeWidget* tree, int32_t device_id)
{
    for (int a = 0; a < tree->topLevelItemCount(); ++a) {
        QTreeWidgetItem* area = tree->topLevelItem(a);
        for (int d = 0; d < area->childCount(); ++d)
            if (area->child(d)->data(0, kIdRole).toInt() == device_id)
                return area->child(d);
    }
    return nullptr;
}

// The channel is used as the child position, so channel rows must stay in the order AddDeviceItem
// makes them.
QTreeWidgetItem* FindChannelItem(const QTreeWidget* tree, int32_t device_id, int channel)
{
    QTreeWidgetItem* device = FindDeviceItem(tree, device_id);
    return device && channel >= 0 && channel < device->childCount() ? device->child(channel) : nullptr;
}

std::map<std::string, QIcon> LoadIcons(std::span<const char* const> names)
{
    std::map<std::string, QIcon> icons;
    for (const char* name : names)
        icons[name] = QIcon(LoadAppBitmap(name));
    return icons;
}

void SetItemImage(QTreeWidgetItem* item, const std::string& image, const std::map<std::string, QIcon>& icons)
{
    item->setData(0, kImageRole, QString::fromStdString(image));
    auto it = icons.find(image);
    item->setIcon(0, it == icons.end() ? QIcon() : it->second);
}

std::string ItemImage(const QTreeWidgetItem* item)
{
    return item ? item->data(0, kImageRole).toString().toStdString() : std::string();
}

bool ShownOnline(const DeviceSession& session) { return !session.IsOffline() && session.LastLoginCode() <= 0; }

// Positive codes count as a failed login: 5 gives false. kLoginOffline is excluded separately,
// whatever its sign.
bool NoticeSaysOnline(intptr_t login_code) { return login_code != kLoginOffline && login_code <= 0; }

namespace {

// The check state is set just when asked for, because Qt draws a box as soon as an item has a
// state, even an unchecked one.
QTreeWidgetItem* Fill(QTreeWidgetItem* item, const std::string& text, int id, ItemKind kind, bool checkable)
{
    item->setText(0, QString::fromStdString(text));
    item->setData(0, kIdRole, id);
    item->setData(0, kKindRole, kind);
    if (checkable)
        item->setCheckState(0, Qt::Unchecked);
    return item;
}

}  // namespace

QTreeWidgetItem* AddAreaItem(QTreeWidget* tree, const Area& area, bool checkable)
{
    return Fill(new QTreeWidgetItem(tree), area.Name(), area.Id(), kAreaItem, checkable);
}

QTreeWidgetItem* AddDeviceItem(QTreeWidgetItem* area, const DeviceSession& session, const DeviceRecord& record,
                               bool checkable)
{
    QTreeWidgetItem* device = Fill(new QTreeWidgetItem(area), record.alias, record.id, kDeviceItem, checkable);
    // Rows are added from channel 0 upwards, which keeps row position and stored id equal.
    for (uint32_t c = 0; c < record.channel_count; ++c)
        Fill(new QTreeWidgetItem(device), GetChannelDisplayName(session, int(c)), int(c), kChannelItem, checkable);
    device->setExpanded(true);
    return device;
}

void AddAreas(QTreeWidget* tree, DeviceRegistry& registry, bool checkable, const std::map<std::string, QIcon>& icons,
              const std::function<void(const Area&)>& added_area,
              const std::function<void(const DeviceRecord&)>& added_device)
{
    for (AreaRef area = registry.NextArea({}); area; area = registry.NextArea(std::move(area))) {
        QTreeWidgetItem* root = AddAreaItem(tree, *area.get(), checkable);
        SetItemImage(root, area->Cloud() ? "cloud.png" : "area.png", icons);
        if (added_area)
            added_area(*area.get());
        for (SessionRef s = registry.NextDevice({}); s; s = registry.NextDevice(std::move(s))) {
            // The registry lists devices across areas, so the inner walk goes through them again
            // for each area and keeps the matches.
            if (s->AreaId() != area->Id())
                continue;
            const DeviceRecord record = s->Record();
            AddDeviceItem(root, *s, record, checkable);
            if (added_device)
                added_device(record);
        }
        root->setExpanded(true);
    }
}

}  // namespace talvoro::device_tree
