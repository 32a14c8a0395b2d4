/*
 * Keeps copies of the recording server's strategy, disk map and channel plans, and changes a copy
 * only after the matching server call has returned 0. RunLoadRounds has to obtain a strategy
 * first, since Save and the copy check refuse to go on without one; Refresh then adds the plans
 * and the map that belongs to that strategy. Save works in stages, mode, disk map, channels, and
 * ends at the first stage that fails. One mutex guards the three copies and is released around
 * server calls, so a slow request does not hold up lookups. The classes at the end adapt the
 * device registry and the Schedora calls to the controller's interfaces.
 */
#include "plan_controller.h"

#include <algorithm>
#include <utility>

#include "common_helpers.h"
#include "device_registry.h"
#include "registry_schedora.h"
#include "text_ids.h"

namespace talvoro {

namespace {

std::array<std::string, 7> AllDayWeek()
{
    std::array<std::string, 7> week;
    week.fill(std::string(24, 'A'));
    return week;
}

}  // namespace

PlanController::PlanController(ISchedora& server, IPlanStorage& storage, IPlanDevices& devices)
    : server_(server), storage_(storage), devices_(devices)
{
}

// Returns a copy, so a caller can go on to a server call without the lock. The mutex is not
// recursive: this and the other locking lookups must not be called while it is held.
schedora::StrategyRow PlanController::Strategy() const
{
    std::lock_guard lock(mutex_);
    return strategy_;
}

schedora::DiskMapRow PlanController::DiskMap() const
{
    std::lock_guard lock(mutex_);
    return disk_map_;
}

bool PlanController::RunLoadRounds(const PlanWait& wait)
{
    std::optional<std::vector<schedora::StrategyRow>> list;
    int last = -1;
    for (int round = 0; round < kPlanLoadRounds; ++round) {
        // The wait comes before each round, the first included: 16 rounds of 500 ms make 8 s of
        // waiting when the server never starts. A false answer leaves at once and skips the
        // refresh below.
        if (!wait(kPlanRoundMs))
            return false;
        // A round with the server down is used up all the same.
        if (!server_.IsRunning())
            continue;
        // Rows of an earlier round must not pass for this round's answer.
        list.reset();
        last = server_.ListStrategies(list);
        if (last == 0 && list && !list->empty())
            break;
        // The server answered but holds no strategy, so one is created. Its id is not known here;
        // the next round's list brings it. Save does nothing beyond the mode change for mode 3, so
        // this default plans no recording by itself.
        if (last == 0) {
            schedora::StrategyRow fallback;
            fallback.StrategyMode = 3;
            fallback.StrategyName = "Default";
            server_.AddStrategy(fallback);
        }
    }
    // Tested again because the loop also ends when its rounds run out.
    if (last == 0 && list && !list->empty()) {
        {
            std::lock_guard lock(mutex_);
            strategy_ = list->front();
        }
        // Set after the strategy is stored, so a thread that sees Loaded() true also finds the
        // strategy.
        loaded_.store(true);
    }
    Refresh();
    return loaded_.load();
}

void PlanController::Refresh()
{
    if (!server_.IsRunning())
        return;
    {
        std::lock_guard lock(mutex_);
        // A map with a nonzero StorageStrategy counts as held, and then the channel plans are not
        // asked for either.
        if (disk_map_.StorageStrategy != 0)
            return;
    }
    bool empty;
    {
        std::lock_guard lock(mutex_);
        empty = plans_.empty();
    }
    if (empty) {
        std::optional<std::vector<schedora::RecordChannelRow>> rows;
        if (server_.ListChannels(rows) == 0 && rows) {
            std::lock_guard lock(mutex_);
            // The lock was open during the request. Plans that another call stored meanwhile are
            // newer than this list and must stay.
            if (plans_.empty())
                plans_ = std::move(*rows);
        }
    }
    std::optional<std::vector<schedora::DiskMapRow>> maps;
    // Plans stored above are kept when this request fails; the map stays unset, so a later Refresh
    // asks again.
    if (server_.ListDiskMaps(maps) != 0 || !maps)
        return;
    std::lock_guard lock(mutex_);
    // Same second look as for the plans: a map that got its id during the request is not
    // overwritten.
    if (disk_map_.UniqueId != 0)
        return;
    for (const auto& m : *maps) {
        // Matching needs the strategy's id, which is why the strategy is loaded first. With no
        // matching row the map stays as it was.
        if (m.StrategyId == strategy_.UniqueId) {
            disk_map_ = m;
            break;
        }
    }
}

// Device and channel alone make the key here; the row's strategy is not compared. The result is a
// copy, so changing it does not touch the kept plan.
std::optional<schedora::RecordChannelRow> PlanController::FindPlan(uint64_t device_id, int32_t channel) const
{
    std::lock_guard lock(mutex_);
    for (const auto& row : plans_)
        if (row.Channel == channel && row.DeviceId == device_id)
            return row;
    return std::nullopt;
}

// Serves as the sign that the server already has the device: both ways of adding a channel send
// AddDevice first when this is false.
bool PlanController::DevicePlanned(uint64_t device_id) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(plans_.begin(), plans_.end(), [&](const auto& r) { return r.DeviceId == device_id; });
}

std::vector<schedora::RecordChannelRow> PlanController::Plans() const
{
    std::lock_guard lock(mutex_);
    return plans_;
}

// Changes the kept list only, so callers run it after the server has accepted the row. With
// replace set, the strategy must match as well as device and channel; a row that matches nothing
// is appended.
void PlanController::ReplaceOrAppend(const schedora::RecordChannelRow& row, bool replace)
{
    std::lock_guard lock(mutex_);
    if (replace) {
        for (auto& r : plans_) {
            if (r.Channel == row.Channel && r.DeviceId == row.DeviceId && r.StrategyId == row.StrategyId) {
                r = row;
                return;
            }
        }
    }
    plans_.push_back(row);
}

// Tests the space only until it has been marked as checked, which ApplyDiskMap does after the
// first map is added. The limit is in GiB, with 10 standing in for 0: 10 << 30 is 10737418240
// bytes. The 64-bit variable keeps that shift from overflowing.
bool PlanController::FreeSpaceOk(uint32_t disk_map)
{
    if (storage_.SpaceChecked())
        return true;
    uint64_t gib = storage_.RecycleSpaceGiB();
    if (gib == 0)
        gib = 10;
    return storage_.FreeBytes(disk_map) >= (gib << 30);
}

int PlanController::ApplyDiskMap(uint32_t bits, int32_t storage)
{
    // Starts from the held map so that its UniqueId and other fields go back to the server
    // unchanged.
    schedora::DiskMapRow copy = DiskMap();
    copy.DiskMap = bits;
    copy.StorageStrategy = storage;
    // Comes before the test for an unchanged map, so saving the same roots again can still be
    // refused for lack of space. No roots at all gives the same code.
    if (bits == 0 || !FreeSpaceOk(bits))
        return kAppNoDiskSpace;
    const schedora::DiskMapRow current = DiskMap();
    if (current.DiskMap == bits && current.StorageStrategy == storage)
        return 0;
    copy.StrategyId = Strategy().UniqueId;
    // A held id means the server has a row to modify; 0 means the map must be added.
    if (current.UniqueId != 0) {
        const int rc = server_.ModifyDiskMap(copy);
        if (rc != 0)
            return rc;
        std::lock_guard lock(mutex_);
        disk_map_ = copy;
        return 0;
    }
    const int rc = server_.AddDiskMap(copy);
    if (rc != 0)
        return rc;
    storage_.MarkSpaceChecked();
    // The list gives the map's UniqueId; until it answers the page keeps
    // what it sent.
    std::optional<std::vector<schedora::DiskMapRow>> maps;
    const bool listed = server_.ListDiskMaps(maps) == 0 && maps && !maps->empty();
    std::lock_guard lock(mutex_);
    disk_map_ = listed ? maps->front() : copy;
    return 0;
}

int PlanController::ApplyChannelPlan(const PlanSaveInput& in)
{
    if (!in.channel_selected)
        return 0;
    schedora::RecordChannelRow row;
    row.Channel = in.channel;
    row.DeviceId = in.device_id;
    row.StrategyId = Strategy().UniqueId;
    row.Enable = in.enable ? 1 : 0;
    row.Duration = kPlanDuration;
    row.RecordFormat = kPlanFormatMp4;
    row.TimeSegment = in.week;
    // The existing id is copied in before the comparison, so the rows differ only where the page
    // or the strategy changed something. An untouched plan then costs no request.
    if (const auto existing = FindPlan(in.device_id, in.channel)) {
        row.UniqueId = existing->UniqueId;
        if (row == *existing)
            return 0;
        const int rc = server_.ModifyChannel(row);
        if (rc != 0)
            return rc;
        ReplaceOrAppend(row, true);
        return 0;
    }
    // The device goes to the server ahead of its first channel. If AddChannel then fails, no plan
    // is kept, and the next Save sends the device again.
    if (!DevicePlanned(in.device_id)) {
        auto device = devices_.Find(in.device_id);
        if (!device)
            return kAppInvalidDevice;
        device->device.strategy = uint32_t(row.StrategyId);
        const int rc = server_.AddDevice(device->device);
        if (rc != 0)
            return rc;
    }
    const int rc = server_.AddChannel(row);
    if (rc != 0)
        return rc;
    ReplaceOrAppend(row, false);
    return 0;
}

// Channels are numbered from 0. With four channels and channel 1 already planned, 0, 2 and 3 are
// sent; if 2 fails, 3 is still tried and the code of 2 is returned. A refused device ends the call
// before its channels.
int PlanController::AddToAutomaticPlan(const PlanDevice& device)
{
    if (device.device.protocol == 1)  // KXP2P never reaches the recording server from here
        return 0;
    const uint64_t strategy = Strategy().UniqueId;
    if (!DevicePlanned(device.device.id)) {
        SchedoraDevice d = device.device;
        d.strategy = uint32_t(strategy);
        if (const int rc = server_.AddDevice(d); rc != 0)
            return rc;
    }
    int failed = 0;
    for (int32_t ch = 0; ch < device.channels; ++ch) {
        if (FindPlan(device.device.id, ch))
            continue;
        schedora::RecordChannelRow row;
        row.Enable = 1;
        row.Channel = ch;
        row.Duration = kPlanDuration;
        row.RecordFormat = kPlanFormatMp4;
        row.DeviceId = device.device.id;
        row.StrategyId = strategy;
        row.TimeSegment = AllDayWeek();
        const int rc = server_.AddChannel(row);
        if (rc == 0)
            ReplaceOrAppend(row, false);
        else if (failed == 0)
            failed = rc;
    }
    return failed;
}

void PlanController::AddToAutomaticPlan(uint32_t device_id)
{
    if (const auto device = devices_.Find(device_id))
        AddToAutomaticPlan(*device);
}

// The order decides which code the page shows: a stopped server is reported ahead of a plan that
// is not loaded.
int PlanController::CheckReady()
{
    if (!server_.IsRunning())
        return kAppNoRecordingService;
    if (!Loaded())
        return kAppUnexpected;
    if (Strategy().UniqueId == 0)
        return kAppStrategyLoadFailed;
    return 0;
}

// Stages that went through are not undone when a later one fails: a refused disk map leaves the
// new mode in force. Modes other than 1 and 2 end after the mode change.
int PlanController::Save(const PlanSaveInput& in)
{
    if (const int rc = CheckReady(); rc != 0)
        return rc;
    schedora::StrategyRow strategy = Strategy();
    if (in.mode != strategy.StrategyMode) {
        strategy.StrategyMode = in.mode;
        // A refused mode change is shown, and the page keeps the mode the
        // server still has.
        const int rc = server_.ModifyStrategy(strategy);
        if (rc != 0)
            return rc;
        std::lock_guard lock(mutex_);
        strategy_ = strategy;
    }
    if (in.mode == 1) {
        const int rc = ApplyDiskMap(in.checked_roots, in.storage);
        if (rc != 0)
            return rc;
        return ApplyChannelPlan(in);
    }
    if (in.mode == 2) {
        // The roots and the storage value picked on the page are not used in this mode.
        const int rc = ApplyDiskMap(storage_.AutomaticRoots(), 2);
        if (rc != 0)
            return rc;
        // Every device is tried; the page is told of the first that failed,
        // so that it never confirms a plan the server did not store.
        int failed = 0;
        for (const PlanDevice& d : devices_.All())
            if (const int added = AddToAutomaticPlan(d); added != 0 && failed == 0)
                failed = added;
        return failed;
    }
    return 0;
}

int PlanController::CheckCopy(uint32_t device_id, int32_t channel)
{
    if (const int rc = CheckReady(); rc != 0)
        return rc;
    if (!FindPlan(device_id, channel))
        return kAppChoosePath;
    return 0;
}

bool PlanController::EnableFillsWeek(bool checked, uint32_t device_id, int32_t channel) const
{
    return checked && !FindPlan(device_id, channel);
}

int PlanController::RemoveDevices(const std::vector<uint32_t>& ids, bool clean_records)
{
    if (ids.empty())
        return 0;
    schedora::DeviceRemoveRequest request;
    const uint64_t strategy = Strategy().UniqueId;
    for (uint32_t id : ids)
        request.entries.push_back({clean_records ? 1 : 0, id, strategy});
    const int rc = server_.RemoveDevices(request);
    if (rc != 0)
        return rc;
    std::lock_guard lock(mutex_);
    // Matches on the device alone, so its plans on all channels and under any strategy go.
    std::erase_if(plans_, [&](const auto& r) { return std::find(ids.begin(), ids.end(), r.DeviceId) != ids.end(); });
    return 0;
}

void PlanController::OnDeviceModified(const SchedoraDevice& device)
{
    if (device.protocol == 1)
        return;
    SchedoraDevice d = device;
    // Replaces whatever strategy the caller's record carries, such as the fixed one
    // ToSchedoraDevice fills in.
    d.strategy = uint32_t(Strategy().UniqueId);
    server_.ModifyDevice(d);
}

int PlanController::ApplyCopy(uint32_t source_device, int32_t source_channel,
                              const std::vector<schedora::CopyDestination>& chosen)
{
    const auto source = FindPlan(source_device, source_channel);
    if (!source)
        return kAppChoosePath;
    const uint64_t strategy = Strategy().UniqueId;
    schedora::ChannelCopyRequest request;
    request.Channel = source_channel;
    request.DeviceId = source_device;
    request.StrategyId = strategy;
    for (const auto& c : chosen) {
        // Only device and channel are taken from the picker; address, ports and login come from
        // the registry.
        const auto device = devices_.Find(uint32_t(c.DeviceId));
        if (!device)
            continue;
        const schedora::ServerDeviceRow row = ToServerDevice(device->device);
        schedora::CopyDestination dest;
        dest.Channel = c.Channel;
        dest.DeviceId = c.DeviceId;
        dest.MediaPort = row.MediaPort;
        dest.CmdPort = row.CmdPort;
        dest.HttpPort = row.HttpPort;
        dest.ProtocolType = row.ProtocolType;
        dest.Mac = row.Mac;
        dest.UserName = row.UserName;
        dest.Password = row.Password;
        dest.SerialNum = row.SerialNum;
        dest.Address = row.Address;
        request.destinations.push_back(std::move(dest));
    }
    // When no destination is left, nothing is sent and the copy counts as done.
    if (request.destinations.empty())
        return 0;
    const int rc = server_.CopyChannel(request);
    if (rc != 0)
        return rc;
    std::lock_guard lock(mutex_);
    for (const auto& dest : request.destinations) {
        // Mirrors the server's copy locally. Copying device 5 channel 0 onto device 7 channel 2,
        // whose plan has id 31, takes over the source's week, format and enable flag but keeps 31
        // and that plan's strategy. A new row gets id 0, as the reply brings none.
        schedora::RecordChannelRow row = *source;
        row.Channel = dest.Channel;
        row.DeviceId = dest.DeviceId;
        auto it = std::find_if(plans_.begin(), plans_.end(), [&](const auto& r) {
            return r.Channel == dest.Channel && r.DeviceId == dest.DeviceId;
        });
        if (it != plans_.end()) {
            row.StrategyId = it->StrategyId;
            row.UniqueId = it->UniqueId;
            *it = row;
        } else {
            row.StrategyId = strategy;
            row.UniqueId = 0;
            plans_.push_back(row);
        }
    }
    return 0;
}

namespace {

PlanDevice PlanDeviceOf(const DeviceRecord& r)
{
    return {ToSchedoraDevice(r), int32_t(r.channel_count)};
}

}  // namespace

std::optional<PlanDevice> RegistryPlanDevices::Find(uint32_t id)
{
    SessionRef s = registry_.FindDevice(int32_t(id));
    if (!s)
        return std::nullopt;
    return PlanDeviceOf(s->Record());
}

std::vector<PlanDevice> RegistryPlanDevices::All()
{
    std::vector<PlanDevice> out;
    // An empty reference starts the walk, each session leads to the next, and an empty result ends
    // it.
    for (SessionRef s = registry_.NextDevice({}); s; s = registry_.NextDevice(std::move(s)))
        out.push_back(PlanDeviceOf(s->Record()));
    return out;
}

SchedoraPlanServer::SchedoraPlanServer(std::function<SchedoraEndpoint()> endpoint, std::function<bool()> running)
    : endpoint_(std::move(endpoint)), running_(std::move(running))
{
}

bool SchedoraPlanServer::IsRunning()
{
    return running_ ? running_() : IsCantorelRunning();
}

// The wrappers hand the call's code back unchanged. endpoint_ has to be set: unlike running_ it is
// called without a test, and an empty std::function throws.
int SchedoraPlanServer::ListStrategies(std::optional<std::vector<schedora::StrategyRow>>& out)
{
    return SchedoraListStrategies(endpoint_(), out);
}

int SchedoraPlanServer::ListChannels(std::optional<std::vector<schedora::RecordChannelRow>>& out)
{
    return SchedoraListChannels(endpoint_(), out);
}

int SchedoraPlanServer::ListDiskMaps(std::optional<std::vector<schedora::DiskMapRow>>& out)
{
    return SchedoraListDiskMaps(endpoint_(), out);
}

int SchedoraPlanServer::AddStrategy(const schedora::StrategyRow& row) { return SchedoraAddStrategy(endpoint_(), row); }
int SchedoraPlanServer::ModifyStrategy(const schedora::StrategyRow& row)
{
    return SchedoraModifyStrategy(endpoint_(), row);
}
int SchedoraPlanServer::AddDevice(const SchedoraDevice& device) { return SchedoraAddDevice(endpoint_(), device); }
int SchedoraPlanServer::ModifyDevice(const SchedoraDevice& device)
{
    return SchedoraModifyDevice(endpoint_(), device);
}
int SchedoraPlanServer::RemoveDevices(const schedora::DeviceRemoveRequest& request)
{
    return SchedoraRemoveDevices(endpoint_(), request);
}
int SchedoraPlanServer::AddChannel(const schedora::RecordChannelRow& row) { return SchedoraAddChannel(endpoint_(), row); }
int SchedoraPlanServer::ModifyChannel(const schedora::RecordChannelRow& row)
{
    return SchedoraModifyChannel(endpoint_(), row);
}
int SchedoraPlanServer::CopyChannel(const schedora::ChannelCopyRequest& request)
{
    return SchedoraCopyChannel(endpoint_(), request);
}
int SchedoraPlanServer::AddDiskMap(const schedora::DiskMapRow& row) { return SchedoraAddDiskMap(endpoint_(), row); }
int SchedoraPlanServer::ModifyDiskMap(const schedora::DiskMapRow& row)
{
    return SchedoraModifyDiskMap(endpoint_(), row);
}

}  // namespace talvoro
