// The items of the device trees on the live and the playback page: areas
// at the top, their devices under them, each device's channels under it.
// An item keeps its kind, its id (area or device id, or the zero-based
// channel) and the name of the image it shows.
#pragma once

#include <QIcon>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace talvoro {
class Area;
class DeviceRegistry;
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
// The application's images of the given names, by name.
std::map<std::string, QIcon> LoadIcons(std::span<const char* const> names);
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
// Adds the registry's areas in its order, each with its image (area.png,
// or cloud.png for the cloud's), its devices' items under it and expanded.
// added_area (when given) is called as an area's item is added, before its
// devices; added_device after each device's item, with the record it shows.
void AddAreas(QTreeWidget* tree, DeviceRegistry& registry, bool checkable, const std::map<std::string, QIcon>& icons,
              const std::function<void(const Area&)>& added_area = nullptr,
              const std::function<void(const DeviceRecord&)>& added_device = nullptr);

// What the live and the playback page's trees share, mixed into each page:
// the tree (the page makes it), the images its items may show, and the
// look-ups of a device's and a channel's item.
class PageTree {
public:
    QTreeWidget* tree() const { return tree_; }
    QTreeWidgetItem* DeviceItem(int32_t device_id) const { return FindDeviceItem(tree_, device_id); }
    QTreeWidgetItem* ChannelItem(int32_t device_id, int channel) const
    {
        return FindChannelItem(tree_, device_id, channel);
    }
    // The image name a tree item shows ("playing.png", ...).
    std::string ItemImage(const QTreeWidgetItem* item) const { return device_tree::ItemImage(item); }

protected:
    // icon_names: every image the page's items show.
    explicit PageTree(std::span<const char* const> icon_names) : icons_(LoadIcons(icon_names)) {}
    ~PageTree() = default;

    void SetItemImage(QTreeWidgetItem* item, const std::string& image)
    {
        device_tree::SetItemImage(item, image, icons_);
    }

    QTreeWidget* tree_ = nullptr;
    std::map<std::string, QIcon> icons_;
};

}  // namespace talvoro::device_tree
