// The items of the device trees on the live and the playback page: areas
// at the top, their devices under them, each device's channels under it.
// An item keeps its kind, its id (area or device id, or the zero-based
// channel) and the name of the image it shows.
#pragma once

#include <QIcon>
#include <QTreeWidget>
#include <cstdint>
#include <map>
#include <string>

namespace talvoro {
class Area;
class DeviceSession;
struct DeviceRecord;
}  // namespace talvoro

namespace talvoro::device_tree {

enum ItemKind { kAreaItem = 1, kDeviceItem = 2, kChannelItem = 3 };
inline constexpr int kIdRole = Qt::UserRole;
inline constexpr int kKindRole = Qt::UserRole + 1;
inline constexpr int kImageRole = Qt::UserRole + 2;

QTreeWidgetItem* FindDeviceItem(const QTreeWidget* tree, int32_t device_id);
QTreeWidgetItem* FindChannelItem(const QTreeWidget* tree, int32_t device_id, int channel);
// Shows the named image (none when icons lacks it) and remembers its name.
void SetItemImage(QTreeWidgetItem* item, const std::string& image, const std::map<std::string, QIcon>& icons);
std::string ItemImage(const QTreeWidgetItem* item);
// A device's item shows it online while it is not offline and its last
// login did not fail.
bool ShownOnline(const DeviceSession& session);
// The same rule for the login code a device status notice carries.
bool NoticeSaysOnline(intptr_t login_code);
// An area's item at the end of the tree: its name, id and kind; checkable:
// with an unchecked box.
QTreeWidgetItem* AddAreaItem(QTreeWidget* tree, const Area& area, bool checkable);
// A device's item under its area's, expanded, with one item per channel of
// record (the session's display names of the channels).
QTreeWidgetItem* AddDeviceItem(QTreeWidgetItem* area, const DeviceSession& session, const DeviceRecord& record,
                               bool checkable);

}  // namespace talvoro::device_tree
