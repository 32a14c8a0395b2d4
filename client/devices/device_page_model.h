// The device page's GUI-free rules: the text of a device status code, the
// sort order of the device list and the probe list, the two context menus,
// the area filter and which page actions reach the operation log. The
// device page widget (ui/) asks these and only draws.
#pragma once

#include "device_record.h"
#include "device_registry.h"
#include "op_log.h"
#include "probe_entry.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

// The further change types of UM_DEVICE_LIST_CHANGED the page handles
// (deleted and the two of an area removal are in device_registry.h, the
// probe row refresh in probe_engine.h).
inline constexpr intptr_t kDeviceListAdded = 1;
inline constexpr intptr_t kDeviceListModified = 3;
inline constexpr intptr_t kDeviceListAreaAdded = 6;
inline constexpr intptr_t kDeviceListAreaRenamed = 7;
inline constexpr intptr_t kDeviceListInfoRead = 9;
inline constexpr intptr_t kDeviceListChannelsRebuilt = 12;
inline constexpr intptr_t kDeviceListCapabilitiesRead = 13;
// lparam: the change type in the low word, flags in the high word.
struct DeviceListChange {
    int type = 0;
    int flags = 0;
};
inline DeviceListChange DecodeDeviceListChange(intptr_t lparam)
{
    return {static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF)};
}

// Which language text a status column shows: a text of section under id,
// or "-" when section is empty.
struct StatusTextRef {
    std::string_view section;
    int id = 0;
    bool operator==(const StatusTextRef&) const = default;
};
// The text of a session's status or login code; cloud_users is the count of
// signed-in cloud users (it picks the advice for a device bound to a cloud
// account). -1 is "-".
StatusTextRef DeviceStatusTextRef(int code, int cloud_users);
std::string DeviceStatusText(int code, int cloud_users);

// "K2V", "KXP2P" or "ONVIF".
std::string_view ProtocolName(int32_t protocol);
// A probe row's protocol: "ONVIF" for an ONVIF answer, else "K2V".
std::string_view ProbeProtocolName(const ProbeEntry& entry);
// Case-insensitive (ASCII) order of two texts: <0, 0 or >0.
int CompareTextNoCase(std::string_view a, std::string_view b);

// The image of a device or probe row, in the page's image list order.
enum class DeviceIcon { kArea, kCloud, kIpc, kNvr, kIpcOffline, kNvrOffline };
// A device's image by its kind and online state: NVRs their own, every
// other kind the camera's.
DeviceIcon DeviceIconFor(int32_t device_type, bool online);
// A channel's image: the camera's, by its device's online state.
inline DeviceIcon ChannelIcon(bool online) { return online ? DeviceIcon::kIpc : DeviceIcon::kIpcOffline; }

// The texts of a device-list row's columns (status and area as given).
std::vector<std::string> DeviceRowTexts(const DeviceRecord& device, std::string_view status_text,
                                        std::string_view area_name);
// The texts of a probe row's columns; status_text is "-" until an address change reports.
std::vector<std::string> ProbeRowTexts(const ProbeEntry& entry, std::string_view status_text = "-");

// A device-list row as the comparison sees it. device null: the device is
// gone, and the row compares equal with every other.
struct DeviceRowView {
    const DeviceRecord* device = nullptr;
    std::string_view status_text;  // column 7 as shown
    std::string_view area_name;    // column 8
};

inline constexpr int kDeviceListColumns = 9;
inline constexpr int kProbeListColumns = 8;

// Ascending order of two device rows by a column: <0, 0 or >0.
int CompareDeviceRows(const DeviceRowView& a, const DeviceRowView& b, int column);
// Ascending order of two probe rows by a column; columns past 6 are equal.
int CompareProbeRows(const ProbeEntry& a, const ProbeEntry& b, int column);

// The sort state of one list: a click on a new column sorts it ascending,
// a click on the sorted column turns the direction round.
class ListSort {
public:
    enum Direction { kNone = 0, kAscending = 1, kDescending = 2 };
    void Click(int column);
    int Column() const { return column_; }
    Direction Dir() const { return direction_; }
    // A comparison result in the current direction.
    int Apply(int ascending) const { return direction_ == kDescending ? -ascending : ascending; }

private:
    int column_ = -1;
    Direction direction_ = kNone;
};

// Menu command ids.
namespace devmenu {
inline constexpr int kAddArea = 32805;
inline constexpr int kModifyArea = 32807;
inline constexpr int kDeleteArea = 32808;
inline constexpr int kRemoteConfig = 32814;
inline constexpr int kTimeSync = 32816;
inline constexpr int kClearAlarm = 32821;
inline constexpr int kShowQrCode = 32834;
inline constexpr int kCloudInfo = 32852;
inline constexpr int kCloudPassword = 32853;
}  // namespace devmenu

struct MenuEntry {
    int command = 0;
    int ctrl_text_id = 0;  // not 0: the text is this CTRLSTRINGTABLE id, not the command's own
    bool operator==(const MenuEntry&) const = default;
};
// The device list's menu for a selection of this many rows; none for 0.
std::vector<MenuEntry> DeviceListMenu(size_t selected_rows);
// The tree's menu on an area. cloud_pages: the cloud web pages can be shown
// (the password change lives there).
std::vector<MenuEntry> AreaMenu(bool cloud_area, bool cloud_pages);
// The text that reads "log out" on a cloud area's delete entry.
inline constexpr int kCloudLogoutTextId = 403;

// The area filter box: "all" (data 0), then every area in tree order.
class AreaFilter {
public:
    struct Entry {
        std::string name;  // empty for "all": the page shows text 609
        int32_t area_id = 0;
        bool operator==(const Entry&) const = default;
    };
    // New entries for these areas; the choice goes back to "all". The device
    // list is not refilled by this.
    void Rebuild(std::span<const Entry> areas);
    // Chooses an entry by index; false (nothing changed) when out of range.
    bool Choose(size_t index);
    const std::vector<Entry>& Entries() const { return entries_; }
    size_t Chosen() const { return chosen_; }
    // The chosen area id, 0 for "all".
    int32_t ChosenArea() const;
    // Whether a device of this area belongs in the device list.
    bool Admits(int32_t area_id) const;

private:
    std::vector<Entry> entries_{Entry{}};
    size_t chosen_ = 0;
};

// What the page shows of the device world: the area tree (areas, their
// devices, each device's channels) and the device ids of the device list's
// rows, kept in step with the device-list change notifications.
struct TreeDevice {
    int32_t id = 0;
    int32_t area_id = 0;
    std::string alias;
    int32_t device_type = 0;
    bool online = false;
    std::vector<std::string> channels;  // display names, channel 0 first
    bool operator==(const TreeDevice&) const = default;
};
struct TreeArea {
    int32_t id = 0;
    std::string name;
    bool cloud = false;
    std::vector<TreeDevice> devices;  // registry order
    bool operator==(const TreeArea&) const = default;
};

class DevicePageModel {
public:
    // Fills the tree from the registry's areas and the device list with
    // every device, in registry order (registry_order: the device ids as
    // the registry lists them; empty: area by area).
    void Reset(std::vector<TreeArea> areas, std::vector<int32_t> registry_order = {});
    const std::vector<TreeArea>& Areas() const { return areas_; }
    const std::vector<int32_t>& ListRows() const { return list_rows_; }
    const AreaFilter& Filter() const { return filter_; }
    const TreeArea* FindArea(int32_t area_id) const;
    const TreeDevice* FindDevice(int32_t device_id) const;

    // Device added (under its area, which must be listed): the tree always,
    // the list when the filter admits its area. False: no such area.
    bool AddDevice(TreeDevice device);
    // Devices deleted: their tree items and list rows go.
    void RemoveDevices(std::span<const int32_t> ids);
    // Device modified: the alias of its tree item. False: not listed.
    bool SetAlias(int32_t device_id, std::string alias);
    // Online state or channels of a device. False: not listed.
    bool SetOnline(int32_t device_id, bool online);
    bool SetChannels(int32_t device_id, std::vector<std::string> channels);
    // Area removed: its tree item and its devices' list rows go.
    void RemoveArea(int32_t area_id);
    // Area added: a new root at the end.
    void AddArea(TreeArea area);
    // Area name changed. False: not listed.
    bool RenameArea(int32_t area_id, std::string name);
    // Every area change puts the filter back to "all" without refilling the
    // list; choosing an entry refills the list in registry order.
    bool ChooseFilter(size_t index);

private:
    TreeDevice* MutableDevice(int32_t device_id);
    void RebuildFilter();
    std::vector<TreeArea> areas_;
    std::vector<int32_t> list_rows_;
    std::vector<int32_t> registry_order_;  // device ids as the registry lists them
    AreaFilter filter_;
};

// The registry's areas (registry order) with their devices and channel
// names, and the device ids in registry order: what Reset takes.
struct DevicePageSnapshot {
    std::vector<TreeArea> areas;
    std::vector<int32_t> order;
};
DevicePageSnapshot ReadDevicePage(DeviceRegistry& registry);
// One device as the tree shows it (its channel names read now).
TreeDevice ReadTreeDevice(const DeviceSession& session);

// The page's controls in pixels from its client size; cloud_account: the
// cloud-account button is shown (else the tree takes its place).
struct ControlRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ControlRect&) const = default;
};
struct PageControlRect {
    int ctrl_id = 0;
    ControlRect rect;
};
std::vector<PageControlRect> DevicePageLayout(int width, int height, bool cloud_account);

// A list's column widths within room pixels: each column as wanted (at
// least its least, the width its title needs); where they do not all fit,
// each gives up the same share of what it has above its least, so that the
// last columns are not pushed out of sight. Only where the leasts alone are
// wider than room do the columns pass it.
std::vector<int> FitColumnWidths(std::span<const int> wanted, std::span<const int> least, int room);
// Columns sized to their content (content: the widest cell or title of
// each): FitColumnWidths of it, then what room is left shared out equally,
// so that no column is cut while another has room to spare.
std::vector<int> ContentColumnWidths(std::span<const int> content, std::span<const int> least, int room);

// The question before deleting an area: 632 "log out the cloud account?"
// for a cloud area, else 158; or -33 (nothing asked, nothing done) for the
// default area.
struct AreaDeleteStep {
    int error = 0;         // not 0: ShowErrorBox with it, nothing more
    int question_id = 0;   // MSGSTRINGTABLE
};
AreaDeleteStep AreaDeleteCheck(int32_t area_id, bool cloud_area);

// Selection rules of the device commands: 0 go on, else the MSGSTRINGTABLE
// id to show with the error icon (142 none selected, 149 several where one
// is needed). A double click shows nothing: it gives 0 or -1 (do nothing).
int DeviceSelectionCheck(size_t selected_rows, bool one_only, bool double_click = false);

// The QR code of a device: its device id (at most 63 characters), or the
// error to show: -31 for an ONVIF device, -29 without a device id.
struct QrCodeText {
    int error = 0;
    std::string text;
};
QrCodeText DeviceQrCodeText(const DeviceRecord& device);

// The device ids of the selected rows, in list order.
std::vector<int32_t> SelectedDeviceIds(std::span<const int32_t> row_ids, std::span<const bool> selected);

// Operation-log actions of the page.
namespace oplog {
inline constexpr int32_t kDeviceAdded = 14;
inline constexpr int32_t kDeviceModified = 15;
inline constexpr int32_t kDeviceDeleted = 16;
}  // namespace oplog

// Who acts and when, for a log entry.
struct OpLogActor {
    uint32_t user_id = 0;
    std::string user_name;
    int64_t now = 0;
};
// The entry of an action on a device (device set) or an area; none for a
// cloud device or a cloud-account area.
std::optional<OpLogEntry> DevicePageLogEntry(int32_t action, const DeviceRecord* device, int32_t area_id,
                                             std::string_view area_name, bool cloud_area,
                                             const OpLogActor& actor);

}  // namespace talvoro
