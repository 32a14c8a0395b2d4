/*
 * Works out what the device page shows and allows: row texts, sort order, column widths, menus,
 * control rectangles, selection checks and log entries. ReadDevicePage walks the registry into a
 * snapshot of areas and device ids, and DevicePageModel::Reset takes those two parts as its
 * starting state. From then on, adding or removing devices edits the tree, the list rows and the
 * remembered registry order together. The AreaFilter decides which devices become rows; its
 * entries are copies, so the model rebuilds it whenever an area changes. The free functions keep
 * no state of their own.
 */
#include "device_page_model.h"

#include "device_info_executors.h"
#include "device_session.h"
#include "language.h"
#include "text_ids.h"

#include <algorithm>
#include <cctype>

namespace talvoro {

namespace {

constexpr std::string_view kCtrl = "CTRLSTRINGTABLE";
constexpr std::string_view kErrors = "ERRORDESCRIPTION";

// Uses only <, in both directions, so it serves ports, counts and sizes alike without a
// subtraction that could overflow or wrap.
int Order(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

// A code without a case falls to text 350, so a new code needs an entry here only when it needs
// its own wording.
StatusTextRef DeviceStatusTextRef(int code, int cloud_users)
{
    switch (code) {
    case -1: return {};
    case 0: return {kCtrl, 349};
    case -20: return {kCtrl, 406};
    case 10209: return {kCtrl, 347};
    case 10212:
    case 10213: return {kCtrl, 348};
    case 10218: return {kCtrl, 346};
    case 10245: return {kErrors, 526};
    case 10246: return {kErrors, 412};
    case 10247: return {kErrors, 464};
    case 10248: return {kErrors, 418};
    // Bound to a cloud account: sign in first, or add it again under the account.
    case 10249: return {kErrors, cloud_users == 0 ? 687 : 688};
    // An ONVIF camera that refused the login for its clock, not the password.
    case 10250: return {kErrors, 466};
    default: return {kCtrl, 350};
    }
}

std::string DeviceStatusText(int code, int cloud_users)
{
    const StatusTextRef ref = DeviceStatusTextRef(code, cloud_users);
    // The empty section that stands for -1 has to be caught before the lookup, since it names no
    // text table.
    if (ref.section.empty())
        return "-";
    std::string text;
    GetLanguageText(ref.section, ref.id, text);
    return text;
}

// A value that is neither KXP2P nor ONVIF reads as "K2V", whereas ShownPort gives a port only for
// the two protocols it tests.
std::string_view ProtocolName(int32_t protocol)
{
    switch (protocol) {
    case kProtocolKXP2P: return "KXP2P";
    case kProtocolOnvif: return "ONVIF";
    default: return "K2V";
    }
}

std::string_view ProbeProtocolName(const ProbeEntry& entry)
{
    return ProbeEntryProtocol(entry) == kProtocolOnvif ? "ONVIF" : "K2V";
}

// The common length decides first and the sizes only break a tie: "cam" against "CAM2" matches for
// three characters, then 3 < 4 gives -1. An empty text therefore sorts before any other.
int CompareTextNoCase(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The cast is needed because tolower is undefined for negative values other than EOF,
        // which a plain char holding a non-ASCII byte may have.
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return Order(a.size(), b.size());
}

DeviceIcon DeviceIconFor(int32_t device_type, bool online)
{
    if (device_type == kDeviceRecorder)
        return online ? DeviceIcon::kNvr : DeviceIcon::kNvrOffline;
    return online ? DeviceIcon::kIpc : DeviceIcon::kIpcOffline;
}

namespace {

// The port the device list shows: a K2V device's own, the web port an
// ONVIF camera is reached on; a KXP2P device has none.
std::optional<int> ShownPort(const DeviceRecord& d)
{
    if (d.protocol == kProtocolK2V)
        return d.port;
    if (d.protocol == kProtocolOnvif)
        return d.http_port;
    return std::nullopt;
}

// The probe list's MAC column: an ONVIF answer names the camera by a UUID,
// which is no MAC; "-" where the answer gave none.
std::string ProbeMacText(const ProbeEntry& e) { return e.record.mac.empty() ? "-" : e.record.mac; }

}  // namespace

// Each column starts at the larger of its wanted and least width, and the excess is taken from the
// parts above the least in proportion. Wanted 100 and 50, least 40 and 30, room 120: 30 pixels
// must go, the slack is 60 + 20 = 80, the columns give 23 and 7, and 77 and 43 remain.
std::vector<int> FitColumnWidths(std::span<const int> wanted, std::span<const int> least, int room)
{
    std::vector<int> widths(wanted.size());
    int total = 0, slack = 0;
    for (size_t c = 0; c < wanted.size(); ++c) {
        // least may be shorter than wanted; a column without an entry counts as 0 and can shrink
        // to nothing.
        const int floor = c < least.size() ? least[c] : 0;
        widths[c] = std::max(wanted[c], floor);
        total += widths[c];
        slack += widths[c] - floor;
    }
    const int over = total - std::max(room, 0);
    // Testing slack here also keeps the division in the share below from dividing by zero.
    if (over <= 0 || slack == 0)
        return widths;
    // When the leasts alone exceed room, give equals slack and every column ends exactly at its
    // least.
    const int give = std::min(over, slack);
    int given = 0;
    for (size_t c = 0; c < widths.size(); ++c) {
        const int floor = c < least.size() ? least[c] : 0;
        // The share is multiplied in 64 bits so that own * give cannot overflow int. Its cap at
        // give - given keeps the rounding from taking too much: in the example above, 20 * 30 / 80
        // rounds up to 8 for the second column, but only 7 pixels are still due.
        const int own = widths[c] - floor;
        // Rounded up, so that the shares cover what must go.
        const int share = std::min(own, std::min(give - given, int((int64_t(own) * give + slack - 1) / slack)));
        widths[c] -= share;
        given += share;
    }
    return widths;
}

std::vector<int> ContentColumnWidths(std::span<const int> content, std::span<const int> least, int room)
{
    std::vector<int> widths = FitColumnWidths(content, least, room);
    int total = 0;
    for (const int w : widths)
        total += w;
    const int left = room - total;
    // Nothing is left over when the columns had to shrink or when their leasts pass room. The
    // empty test protects the division by n.
    if (left <= 0 || widths.empty())
        return widths;
    const int n = int(widths.size());
    // The first left % n columns take one pixel more, so that the widths add up to room exactly:
    // 10 pixels over three columns go out as 4, 3 and 3.
    for (int c = 0; c < n; ++c)
        widths[size_t(c)] += left / n + (c < left % n ? 1 : 0);
    return widths;
}

// The order of these texts is the column numbering that CompareDeviceRows switches on, so a column
// moved or inserted here must move there as well.
std::vector<std::string> DeviceRowTexts(const DeviceRecord& d, std::string_view status_text,
                                        std::string_view area_name)
{
    return {
        d.alias,
        d.board_type,
        std::string(ProtocolName(d.protocol)),
        d.protocol == kProtocolKXP2P ? d.cloud_id : d.address,
        d.channel_count == 0 ? "-" : std::to_string(d.channel_count),
        d.firmware,
        ShownPort(d) ? std::to_string(*ShownPort(d)) : "-",
        std::string(status_text),
        std::string(area_name),
    };
}

// Shares its column numbers with CompareProbeRows. The status text is column 7, which has no case
// there and so never changes the order.
std::vector<std::string> ProbeRowTexts(const ProbeEntry& e, std::string_view status_text)
{
    return {
        e.record.address,
        ProbeMacText(e),
        e.record.cloud_id,
        std::to_string(e.record.channel_count),
        e.record.board_type,
        std::string(ProbeProtocolName(e)),
        e.record.firmware,
        std::string(status_text),
    };
}

int CompareDeviceRows(const DeviceRowView& ra, const DeviceRowView& rb, int column)
{
    if (!ra.device || !rb.device)
        return 0;
    const DeviceRecord& a = *ra.device;
    const DeviceRecord& b = *rb.device;
    switch (column) {
    case 0: return CompareTextNoCase(a.alias, b.alias);
    case 1: return CompareTextNoCase(a.board_type, b.board_type);
    case 2: return CompareTextNoCase(ProtocolName(a.protocol), ProtocolName(b.protocol));
    case 3: {
        const bool pa = a.protocol == kProtocolKXP2P;
        const bool pb = b.protocol == kProtocolKXP2P;
        // Two KXP2P devices compare by device id because that is what this column shows for them
        // in place of an address.
        if (pa && pb)
            return CompareTextNoCase(a.cloud_id, b.cloud_id);
        if (a.protocol == b.protocol)
            return Order(HostOrderAddress(a.address), HostOrderAddress(b.address));
        // A KXP2P device without a device id goes before the K2V devices,
        // one with an id after them.
        if (pa && b.protocol == kProtocolK2V)
            return a.cloud_id.empty() ? -1 : 1;
        if (pb && a.protocol == kProtocolK2V)
            return b.cloud_id.empty() ? 1 : -1;
        return 0;
    }
    // Compared as numbers, so 9 goes before 10, and a count of 0, shown as "-", comes first.
    case 4: return Order(a.channel_count, b.channel_count);
    case 5: return CompareTextNoCase(a.firmware, b.firmware);
    case 6: {
        // Devices that show a port go after those that show none.
        const std::optional<int> pa = ShownPort(a), pb = ShownPort(b);
        if (pa && pb)
            return Order(*pa, *pb);
        if (pa.has_value() != pb.has_value())
            return pa ? 1 : -1;
        return 0;
    }
    // Status and area come from the row view, not the record, so the sort follows the words on
    // screen.
    case 7: return CompareTextNoCase(ra.status_text, rb.status_text);
    case 8: return CompareTextNoCase(ra.area_name, rb.area_name);
    default: return 0;
    }
}

int CompareProbeRows(const ProbeEntry& a, const ProbeEntry& b, int column)
{
    switch (column) {
    case 0: return Order(HostOrderAddress(a.record.address), HostOrderAddress(b.record.address));
    // Goes through ProbeMacText so that an entry without a MAC sorts by the "-" it shows.
    case 1: return CompareTextNoCase(ProbeMacText(a), ProbeMacText(b));
    case 2: return CompareTextNoCase(a.record.cloud_id, b.record.cloud_id);
    case 3: return Order(a.record.channel_count, b.record.channel_count);
    case 4: return CompareTextNoCase(a.record.board_type, b.record.board_type);
    case 5: return CompareTextNoCase(ProbeProtocolName(a), ProbeProtocolName(b));
    case 6: return CompareTextNoCase(a.record.firmware, b.record.firmware);
    default: return 0;
    }
}

void ListSort::Click(int column)
{
    // Clicks on columns 2, 2, 2, 5 give ascending, descending and ascending on 2, then ascending
    // on 5. No click leads back to kNone.
    if (column == column_ && direction_ == kAscending) {
        direction_ = kDescending;
        return;
    }
    direction_ = kAscending;
    column_ = column;
}

std::vector<MenuEntry> DeviceListMenu(size_t selected_rows)
{
    if (selected_rows == 0)
        return {};
    std::vector<MenuEntry> menu{{devmenu::kRemoteConfig}, {devmenu::kTimeSync}, {devmenu::kClearAlarm}};
    if (selected_rows == 1)
        menu.push_back({devmenu::kShowQrCode});
    return menu;
}

std::vector<MenuEntry> AreaMenu(bool cloud_area, bool cloud_pages)
{
    if (!cloud_area)
        return {{devmenu::kAddArea}, {devmenu::kModifyArea}, {devmenu::kDeleteArea}};
    // The entry keeps the kDeleteArea command and replaces only the text, so whoever handles the
    // command must still tell a cloud area from a local one, as AreaDeleteCheck does for its
    // question.
    std::vector<MenuEntry> menu{{devmenu::kDeleteArea, kCloudLogoutTextId}, {devmenu::kCloudInfo}};
    if (cloud_pages)
        menu.push_back({devmenu::kCloudPassword});
    return menu;
}

void AreaFilter::Rebuild(std::span<const Entry> areas)
{
    // The default entry put first keeps entries_ from ever being empty, which ChosenArea relies on
    // when it indexes without a check. areas must not view entries_ itself, because this line
    // overwrites it before the insert reads them.
    entries_.assign(1, Entry{});
    entries_.insert(entries_.end(), areas.begin(), areas.end());
    chosen_ = 0;
}

bool AreaFilter::Choose(size_t index)
{
    if (index >= entries_.size())
        return false;
    chosen_ = index;
    return true;
}

int32_t AreaFilter::ChosenArea() const { return entries_[chosen_].area_id; }

bool AreaFilter::Admits(int32_t area_id) const
{
    // "All" is recognised by its index rather than by area id 0, so a listed area would still
    // filter properly if its id were 0.
    return chosen_ == 0 || ChosenArea() == area_id;
}

// The order is settled first, then the filter is rebuilt, then ChooseFilter(0) fills the rows,
// since it reads both the tree and registry_order_. It also clears the rows of an earlier Reset.
void DevicePageModel::Reset(std::vector<TreeArea> areas, std::vector<int32_t> registry_order)
{
    areas_ = std::move(areas);
    registry_order_ = std::move(registry_order);
    if (!registry_order_.empty()) {
        RebuildFilter();
        ChooseFilter(0);
        return;
    }
    for (const TreeArea& a : areas_) {
        for (const TreeDevice& d : a.devices)
            registry_order_.push_back(d.id);
    }
    RebuildFilter();
    ChooseFilter(0);
}

const TreeArea* DevicePageModel::FindArea(int32_t area_id) const
{
    for (const TreeArea& a : areas_) {
        if (a.id == area_id)
            return &a;
    }
    return nullptr;
}

const TreeDevice* DevicePageModel::FindDevice(int32_t device_id) const
{
    // The const_cast lets one search loop serve both methods; MutableDevice itself changes
    // nothing, and the result is const again.
    return const_cast<DevicePageModel*>(this)->MutableDevice(device_id);
}

// The pointer leads into an area's device vector, so use it at once: adding or removing devices or
// areas can leave it dangling.
TreeDevice* DevicePageModel::MutableDevice(int32_t device_id)
{
    for (TreeArea& a : areas_) {
        for (TreeDevice& d : a.devices) {
            if (d.id == device_id)
                return &d;
        }
    }
    return nullptr;
}

bool DevicePageModel::AddDevice(TreeDevice device)
{
    auto area = std::find_if(areas_.begin(), areas_.end(), [&](const TreeArea& a) { return a.id == device.area_id; });
    // A device id already in the tree is refused too, and on false nothing has changed.
    if (area == areas_.end() || FindDevice(device.id))
        return false;
    registry_order_.push_back(device.id);
    // The new row goes last, just as the id does in registry_order_, so the list stays in registry
    // order.
    if (filter_.Admits(device.area_id))
        list_rows_.push_back(device.id);
    area->devices.push_back(std::move(device));
    return true;
}

// ids must not view the model's own vectors, for example through ListRows(): erasing would shift
// the very ids that the search still reads. Unknown ids are ignored.
void DevicePageModel::RemoveDevices(std::span<const int32_t> ids)
{
    auto listed = [&](int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    for (TreeArea& a : areas_)
        std::erase_if(a.devices, [&](const TreeDevice& d) { return listed(d.id); });
    std::erase_if(list_rows_, listed);
    std::erase_if(registry_order_, listed);
}

bool DevicePageModel::SetAlias(int32_t device_id, std::string alias)
{
    TreeDevice* d = MutableDevice(device_id);
    if (d)
        d->alias = std::move(alias);
    return d != nullptr;
}

bool DevicePageModel::SetOnline(int32_t device_id, bool online)
{
    TreeDevice* d = MutableDevice(device_id);
    if (d)
        d->online = online;
    return d != nullptr;
}

bool DevicePageModel::SetChannels(int32_t device_id, std::vector<std::string> channels)
{
    TreeDevice* d = MutableDevice(device_id);
    if (d)
        d->channels = std::move(channels);
    return d != nullptr;
}

void DevicePageModel::RemoveArea(int32_t area_id)
{
    auto area = std::find_if(areas_.begin(), areas_.end(), [&](const TreeArea& a) { return a.id == area_id; });
    if (area != areas_.end()) {
        // The ids are copied out first because erasing the area destroys the devices they are read
        // from.
        std::vector<int32_t> ids;
        for (const TreeDevice& d : area->devices)
            ids.push_back(d.id);
        areas_.erase(area);
        // The tree part is already gone, so this call serves to clear the ids from list_rows_ and
        // registry_order_.
        RemoveDevices(ids);
    }
    RebuildFilter();
}

void DevicePageModel::AddArea(TreeArea area)
{
    // An area whose id is already listed keeps its old content and the new one is dropped, yet the
    // filter is reset either way.
    if (!FindArea(area.id))
        areas_.push_back(std::move(area));
    RebuildFilter();
}

bool DevicePageModel::RenameArea(int32_t area_id, std::string name)
{
    auto area = std::find_if(areas_.begin(), areas_.end(), [&](const TreeArea& a) { return a.id == area_id; });
    if (area != areas_.end())
        area->name = std::move(name);
    RebuildFilter();
    // The iterator is still valid because RebuildFilter only reads areas_.
    return area != areas_.end();
}

bool DevicePageModel::ChooseFilter(size_t index)
{
    // A bad index returns before the rows are cleared, so the old list stays.
    if (!filter_.Choose(index))
        return false;
    list_rows_.clear();
    for (int32_t id : registry_order_) {
        // The order handed to Reset may name ids that are not in the tree; those get no row.
        const TreeDevice* d = FindDevice(id);
        if (d && filter_.Admits(d->area_id))
            list_rows_.push_back(id);
    }
    return true;
}

// Entries follow areas_ behind the leading "all", so filter index i stands for areas_[i - 1]. The
// rows keep the earlier choice until ChooseFilter runs.
void DevicePageModel::RebuildFilter()
{
    std::vector<AreaFilter::Entry> entries;
    for (const TreeArea& a : areas_)
        entries.push_back({a.name, a.id});
    filter_.Rebuild(entries);
}

TreeDevice ReadTreeDevice(const DeviceSession& session)
{
    const DeviceRecord r = session.Record();
    // Filled by position, so the values must follow the field order of TreeDevice; the last braces
    // are the channels added below.
    TreeDevice d{r.id, r.area_id, r.alias, r.device_type, session.IsOnline(), {}};
    for (int c = 0; c < int(r.channel_count); ++c)
        d.channels.push_back(GetChannelDisplayName(session, c));
    return d;
}

DevicePageSnapshot ReadDevicePage(DeviceRegistry& registry)
{
    DevicePageSnapshot page;
    // Each step hands back the last reference to get the next one; an empty reference starts the
    // walk and an empty result ends it.
    for (AreaRef a = registry.NextArea({}); a; a = registry.NextArea(std::move(a)))
        page.areas.push_back({a->Id(), a->Name(), a->Cloud() != 0, {}});
    for (SessionRef s = registry.NextDevice({}); s; s = registry.NextDevice(std::move(s))) {
        TreeDevice d = ReadTreeDevice(*s);
        for (TreeArea& a : page.areas) {
            // A device whose area was not read above enters neither the tree nor the order, so the
            // two hold the same ids.
            if (a.id == d.area_id) {
                page.order.push_back(d.id);
                a.devices.push_back(std::move(d));
                break;
            }
        }
    }
    return page;
}

// The upper and lower halves are split at half with a gap of 10 pixels. With h = 600, rectangle
// 1035 ends at 295 and 1046 starts at 305. cloud_account changes only the height of 1034, which
// ends 10 pixels above 1348 (h - 76) or above 1257 (h - 38); 1348 is returned in both cases, so
// hiding it is up to the caller.
std::vector<PageControlRect> DevicePageLayout(int w, int h, bool cloud_account)
{
    const int half = h / 2;
    return {
        {1034, {0, 0, 250, h - 76 + (cloud_account ? 0 : 38)}},
        {1257, {0, h - 28, 250, 28}},
        {1348, {0, h - 66, 250, 28}},
        {1036, {260, 30, 105, 28}},
        {1037, {370, 30, 105, 28}},
        {1038, {480, 30, 105, 28}},
        {1235, {590, 30, 105, 28}},
        {1236, {700, 30, 105, 28}},
        {1237, {810, 30, 105, 28}},
        {1354, {w - 225, 30, 105, 28}},
        {1355, {w - 115, 32, 105, 24}},
        {1040, {260, 68, w - 273, half - 78}},
        {1047, {260, half + 68, w - 273, half - 78}},
        {1041, {260, half + 30, 105, 28}},
        {1042, {370, half + 30, 105, 28}},
        {1357, {w - 335, half + 30, 105, 28}},
        {1044, {w - 115, half + 30, 105, 28}},
        {1356, {w - 225, half + 33, 105, 24}},
        {1035, {255, 0, w - 256, half - 5}},
        {1046, {255, half + 5, w - 256, half - 5}},
    };
}

AreaDeleteStep AreaDeleteCheck(int32_t area_id, bool cloud_area)
{
    // Tested before the cloud flag, so the default area is refused whatever that flag says.
    if (area_id == kDefaultAreaId)
        return {kAppDefaultAreaDelete, 0};
    return {0, cloud_area ? 632 : 158};
}

int DeviceSelectionCheck(size_t selected_rows, bool one_only, bool double_click)
{
    int message = 0;
    if (selected_rows == 0)
        message = 142;
    else if (one_only && selected_rows > 1)
        message = 149;
    // No rows selected gives 142 on a command but -1 on a double click; a passed check stays 0 for
    // both.
    return message != 0 && double_click ? -1 : message;
}

QrCodeText DeviceQrCodeText(const DeviceRecord& device)
{
    if (device.protocol == kProtocolOnvif)
        return {kAppNotSupported, {}};
    // Any protocol but ONVIF gets this far, so it is the empty device id that turns away a device
    // that has none.
    std::string text = FitDeviceText(device.cloud_id, 63);
    if (text.empty())
        return {kAppInvalidDeviceId, {}};
    return {0, std::move(text)};
}

std::vector<int32_t> SelectedDeviceIds(std::span<const int32_t> row_ids, std::span<const bool> selected)
{
    std::vector<int32_t> ids;
    // Stops at the shorter of the two spans. Ids 7, 9, 12 with flags true, false, true give 7 and
    // 12.
    for (size_t i = 0; i < row_ids.size() && i < selected.size(); ++i) {
        if (selected[i])
            ids.push_back(row_ids[i]);
    }
    return ids;
}

std::optional<OpLogEntry> DevicePageLogEntry(int32_t action, const DeviceRecord* device, int32_t area_id,
                                             std::string_view area_name, bool cloud_area,
                                             const OpLogActor& actor)
{
    if (cloud_area || (device && device->origin == 1))
        return std::nullopt;
    OpLogEntry e;
    e.appaction = action;
    e.channel = -1;
    e.optid = actor.user_id;
    e.devid = device ? static_cast<uint32_t>(device->id) : 0;
    // The device's own area wins over the area_id argument, while the area name is taken as
    // passed, so the caller has to pass the name that belongs to the device's area.
    e.areaid = static_cast<uint32_t>(device ? device->area_id : area_id);
    e.logtime = actor.now;
    if (device)
        e.devalias = FitDeviceText(device->alias, kOpLogDevAliasChars);
    e.areaname = FitDeviceText(area_name, kOpLogAreaNameChars);
    e.optname = FitDeviceText(actor.user_name, kOpLogOptNameChars);
    return e;
}

}  // namespace talvoro
