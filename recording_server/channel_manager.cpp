/*
 * Keeps one list of recorders in step with the stored channel rows. Commands that change channels
 * find or make recorders under mutex_ and queue the matching database write there; PlanChange then
 * either undoes the change in memory or, for deletions, carries it out after the commit. A new
 * channel has UniqueId 0 until its insert reports the id, so commands that need ids first call
 * AwaitPendingIds. Stopped recorders stay in the list, passed over by lookups, until Pass on the
 * manager's thread takes them out. That thread ends only after Stop, once the list is empty.
 */
#include "channel_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "file_presence.h"
#include "plan_change.h"
#include "server_log.h"

namespace cantorel {

namespace {

// Bounds the wait in AwaitPendingIds; the command goes on afterwards even if an id is still 0.
constexpr int kIdWaitMs = 1000;
// Seconds. An add replaces a Duration outside 1..3600 with this, while a modify refuses one.
constexpr int32_t kDefaultDuration = 1800;
constexpr int32_t kMaxDuration = 3600;
// An exclusive bound: a file of 1024 bytes is left out, one of 1025 is listed.
constexpr uint32_t kMinListedFileSize = 1024;

// RecordFormat 0 would name files without an extension: an add and a
// modify both store 1 for it.
int32_t StoredRecordFormat(int32_t format) { return format == 0 ? 1 : format; }

// The query's times are signed: without the cap, a request for "up to the largest uint64" would
// turn into a negative end and match nothing.
int64_t ClampTime(uint64_t t)
{
    return t > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(t);
}

// The first n rows that keep(i) holds to, moved to the front in order by
// swaps (every row keeps its path's room for the next search); their count.
template <typename Keep>
size_t KeepRows(std::vector<RecordFileRow>& rows, size_t n, Keep keep)
{
    // For rows A B C where B is refused, i = 2 swaps positions 1 and 2, giving A C B and a count
    // of 2. The refused rows end up behind the kept ones.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        // Swaps touch only positions up to i, so keep(i) still sees the row that stood at i at the
        // start. Callers may therefore look i up in a table made before the call.
        if (!keep(i))
            continue;
        if (kept != i)
            std::swap(rows[kept], rows[i]);
        ++kept;
    }
    return kept;
}

}  // namespace

// Joins from a copy of the list and without the lock: Pass may be running on the manager's thread,
// and it needs the same lock and erases from the list.
CChannelManager::~CChannelManager()
{
    Stop();
    std::list<std::shared_ptr<CChannelRecorder>> recorders;
    {
        std::lock_guard lock(mutex_);
        recorders = recorders_;
    }
    for (const auto& r : recorders)
        r->Join();
}

void CChannelManager::Start()
{
    // The rows arrive when the queued load runs, so the list may still be empty when Start
    // returns.
    worker_.QueueLoadChannels([this](RecordChannelRow&& row) {
        LoadChannel(row);
        return true;
    });
    thread_.Start([this] { return Pass(); });
}

void CChannelManager::Stop()
{
    {
        std::lock_guard lock(mutex_);
        // A recorder keeps the discard choice of its first stop, so a channel already deleted
        // together with its recordings still drops them.
        for (const auto& r : recorders_)
            StopRecorderLocked(*r, false);
        stopping_ = true;
    }
    thread_.Wake();
}

// The manager thread's step; true ends the thread. It moves out the recorders that can go,
// destroys them, then checks whether stopping is complete.
bool CChannelManager::Pass()
{
    std::vector<std::shared_ptr<CChannelRecorder>> freed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = recorders_.begin(); it != recorders_.end();) {
            // use_count 1: only this list holds the stopped recorder.
            if ((*it)->Stopped() && (*it)->Finished() && it->use_count() == 1) {
                freed.push_back(std::move(*it));
                it = recorders_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock, because a recorder's destructor joins its thread and commands
    // should not wait for that.
    freed.clear();
    std::lock_guard lock(mutex_);
    return stopping_ && recorders_.empty();
}

// Stopped recorders do not count, so a deleted channel gives up its place while its thread is
// still closing files.
size_t CChannelManager::LiveCountLocked() const
{
    size_t n = 0;
    for (const auto& r : recorders_)
        n += r->Stopped() ? 0 : 1;
    return n;
}

void CChannelManager::StopRecorderLocked(CChannelRecorder& recorder, bool discard) { recorder.Stop(discard); }

// A nonzero unique_id decides alone and the other ids are ignored; with 0, device, channel and
// strategy must all match. Stopped recorders are passed over, so a deleted channel can be added
// again while its old recorder is still ending.
std::shared_ptr<CChannelRecorder> CChannelManager::FindRecorderLocked(uint64_t unique_id, uint64_t device_id,
                                                                      int32_t channel, uint64_t strategy_id) const
{
    for (const auto& r : recorders_) {
        if (r->Stopped())
            continue;
        const CChannelRecorder::Key row = r->Ids();
        if (unique_id != 0 ? row.UniqueId == unique_id
                           : (row.DeviceId == device_id && row.Channel == channel && row.StrategyId == strategy_id))
            return r;
    }
    return nullptr;
}

std::shared_ptr<CChannelRecorder> CChannelManager::FindRecorder(uint64_t unique_id, uint64_t device_id,
                                                                int32_t channel, uint64_t strategy_id)
{
    std::lock_guard lock(mutex_);
    return FindRecorderLocked(unique_id, device_id, channel, strategy_id);
}

void CChannelManager::AwaitPendingIds()
{
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : recorders_)
            pending = pending || (!r->Stopped() && r->Ids().UniqueId == 0);
    }
    // Flushed without the lock: a load callback waiting for mutex_ in LoadChannel could otherwise
    // hold up the very worker this waits for.
    if (pending)
        worker_.Flush(kIdWaitMs);
}

// With insert the channel is new and its row is written; without it the row came from the table
// and keeps its id. The caller holds mutex_ and has already checked for duplicates and the limit
// where they apply.
void CChannelManager::CreateRecorderLocked(const RecordChannelRow& row, std::shared_ptr<CDeviceConnection> connection,
                                           bool allowed, bool insert)
{
    RecordChannelRow stored = row;
    if (insert) {
        // The database gives the id, which comes back through the insert's callback. The flags
        // carry options of a request, such as kCleanRecordsFlag, and are not kept.
        stored.UniqueId = 0;
        stored.flags = 0;
    }
    // The device has a channel from here on, so a later refused add must not remove it as unused.
    // The old value is kept for the undo.
    const bool just_added = connection->JustAdded();
    connection->SetJustAdded(false);
    auto recorder = std::make_shared<CChannelRecorder>(stored, connection, allowed, environment_);
    recorders_.push_back(recorder);
    if (insert) {
        PlanChange::OnUndo([this, recorder, connection, just_added] {
            recorder->Stop(false);
            connection->SetJustAdded(just_added);
            thread_.Wake();
        });
        // A weak reference, so that a waiting insert does not raise the use count that Pass
        // checks. If the recorder is gone by then, the id is dropped.
        std::weak_ptr<CChannelRecorder> weak = recorder;
        worker_.QueueChannelInsert(stored, [weak](uint64_t id) {
            if (auto r = weak.lock())
                r->SetUniqueId(id);
        });
    }
    recorder->Start();
    if (!insert)
        return;
    LogEvent("channel %d of device %llu added to strategy %llu", stored.Channel, (unsigned long long)stored.DeviceId,
             (unsigned long long)stored.StrategyId);
}

void CChannelManager::LoadChannel(const RecordChannelRow& row)
{
    const bool allowed = strategies_.GetStrategyMode(row.StrategyId) != kStrategyModeDisabled;
    auto connection = devices_.FindConnection(row.DeviceId, row.StrategyId);
    if (!connection) {
        // A stored channel of a device that is gone stays in its table.
        LogEvent("channel %d of device %llu not recorded: the device is not in the plan", row.Channel,
                 (unsigned long long)row.DeviceId);
        return;
    }
    std::lock_guard lock(mutex_);
    CreateRecorderLocked(row, std::move(connection), allowed, false);
}

SchedoraStatus CChannelManager::AddChannel(const RecordChannelRow& request)
{
    // The checks run in a fixed order: a channel that exists answers Duplicate even when its
    // connection was not found.
    if (request.DeviceId == 0 || request.StrategyId == 0)
        return SchedoraStatus::BadRequest;
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (!strategies_.Exists(request.StrategyId))
        return SchedoraStatus::BadRequest;
    const bool allowed = strategies_.GetStrategyMode(request.StrategyId) != kStrategyModeDisabled;
    auto connection = devices_.FindConnection(request.DeviceId, request.StrategyId);
    bool remove_device = false;
    {
        std::lock_guard lock(mutex_);
        // Passing id 0 compares device, channel and strategy; a UniqueId in the request plays no
        // part in an add.
        if (FindRecorderLocked(0, request.DeviceId, request.Channel, request.StrategyId))
            return SchedoraStatus::Duplicate;
        if (!connection)
            return SchedoraStatus::NoSuchDevice;
        // With 35 live recorders the add still goes through and makes the 36th; with 36 it is
        // refused.
        if (LiveCountLocked() >= kMaxRecorders) {
            // The client adds a device just before its first channel: a
            // device added in this run that has no channel yet goes again.
            // A device of the plan keeps its place; recordings stay.
            remove_device = connection->JustAdded();
        } else {
            RecordChannelRow row = request;
            // 0 and 3601 both become 1800; 1 and 3600 stay as they are.
            if (row.Duration <= 0 || row.Duration > kMaxDuration)
                row.Duration = kDefaultDuration;
            row.RecordFormat = StoredRecordFormat(row.RecordFormat);
            CreateRecorderLocked(row, std::move(connection), allowed, true);
            return SchedoraStatus::Ok;
        }
    }
    // This call's own reference goes first, so that it does not keep the connection alive through
    // the removal. The removal runs after mutex_ is released, since the device manager is not to
    // be entered under it.
    connection.reset();
    if (remove_device)
        devices_.RemoveDevices(DeviceRemoveRequest{{{0, request.DeviceId, request.StrategyId}}});
    LogEvent("channel %d of device %llu refused: %zu channels are recorded already", request.Channel,
             (unsigned long long)request.DeviceId, kMaxRecorders);
    return SchedoraStatus::ChannelLimit;
}

SchedoraStatus CChannelManager::ModifyChannel(const RecordChannelRow& request)
{
    // The add's range: 0 or less would close a file at every key frame, and
    // a huge value never by duration.
    if (request.DeviceId == 0 || request.StrategyId == 0 || request.Duration <= 0 || request.Duration > kMaxDuration)
        return SchedoraStatus::BadRequest;
    if (stopping_)
        return SchedoraStatus::Stopping;
    AwaitPendingIds();
    RecordChannelRow settings = request;
    // Converted before the comparison in ApplySettings: a request with format 0 for a channel
    // stored with 1 then counts as no change.
    settings.RecordFormat = StoredRecordFormat(request.RecordFormat);
    RecordChannelRow updated;
    {
        // Applied and queued under one lock: a modify that finds the
        // settings already so is answered after the write of the one that
        // made them so has been queued (and so after its commit).
        std::lock_guard lock(mutex_);
        const auto recorder =
            FindRecorderLocked(request.UniqueId, request.DeviceId, request.Channel, request.StrategyId);
        if (!recorder)
            return SchedoraStatus::NotFound;
        // A modify that changes nothing writes nothing, and reads need not
        // wait for it (a change the database did not take was undone here).
        const RecordChannelRow before = recorder->Row();
        if (!recorder->ApplySettings(settings))
            return SchedoraStatus::Ok;
        // ApplySettings takes only Duration, Enable, RecordFormat and TimeSegment from a row, so
        // the undo leaves an id that arrived in the meantime untouched.
        PlanChange::OnUndo([recorder, before] { recorder->ApplySettings(before); });
        // Read back from the recorder, so that the update carries the channel's own ids even when
        // the request named it by UniqueId alone.
        updated = recorder->Row();
        worker_.QueueChannelUpdate(updated);
    }
    LogEvent("channel %d of device %llu changed (enable %d)", updated.Channel, (unsigned long long)updated.DeviceId,
             updated.Enable);
    return SchedoraStatus::Ok;
}

SchedoraStatus CChannelManager::DeleteChannel(const RecordChannelRow& request)
{
    if (request.DeviceId == 0 || request.StrategyId == 0)
        return SchedoraStatus::BadRequest;
    if (stopping_)
        return SchedoraStatus::Stopping;
    AwaitPendingIds();
    Stops stops;
    {
        std::lock_guard lock(mutex_);
        auto recorder = FindRecorderLocked(request.UniqueId, request.DeviceId, request.Channel, request.StrategyId);
        // Deleting a channel that does not exist succeeds, so a repeated delete does no harm.
        if (!recorder)
            return SchedoraStatus::Ok;
        const RecordChannelRow row = recorder->Row();
        // Only the database change is queued here. The recorder goes on recording until the
        // commit, so a deletion that is undone has nothing to restore in memory.
        worker_.QueueChannelDelete(row);
        stops.emplace_back(recorder, (request.flags & kCleanRecordsFlag) != 0);
        LogEvent("channel %d of device %llu deleted", row.Channel, (unsigned long long)row.DeviceId);
    }
    StopOnCommit(std::move(stops));
    return SchedoraStatus::Ok;
}

void CChannelManager::StopOnCommit(Stops stops)
{
    // A recorder stops (and with its recordings, drops its open file) only
    // once its channel's deletion is stored.
    PlanChange::AfterCommit([this, stops = std::move(stops)] {
        // The pairs hold references, so the recorders cannot be freed before this step has run.
        for (const auto& [recorder, discard] : stops)
            StopRecorderLocked(*recorder, discard);
        // If a recorder's thread is still running at this pass, its on_finished call wakes the
        // manager again later.
        thread_.Wake();
    });
}

// The request's UniqueId is the strategy's id, not a channel's; its clean flag applies to every
// channel found.
void CChannelManager::DeleteStrategyChannels(const StrategyRow& request)
{
    AwaitPendingIds();
    Stops stops;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : recorders_) {
            if (r->Stopped())
                continue;
            const RecordChannelRow row = r->Row();
            if (row.StrategyId != request.UniqueId)
                continue;
            worker_.QueueChannelDelete(row);
            stops.emplace_back(r, (request.flags & kCleanRecordsFlag) != 0);
        }
    }
    StopOnCommit(std::move(stops));
}

void CChannelManager::DeleteDeviceChannels(const DeviceRemoveRequest& request)
{
    AwaitPendingIds();
    Stops stops;
    {
        std::lock_guard lock(mutex_);
        for (const DeviceRemoveEntry& e : request.entries) {
            for (const auto& r : recorders_) {
                if (r->Stopped())
                    continue;
                const RecordChannelRow row = r->Row();
                if (row.DeviceId != e.DeviceId || row.StrategyId != e.StrategyId)
                    continue;
                // Recorders are not stopped before the commit, so a device named twice would match
                // again and queue a second deletion. The first entry decides: CleanRecords 0
                // followed by 1 for the same device and strategy keeps the recordings.
                if (std::any_of(stops.begin(), stops.end(), [&](const auto& s) { return s.first == r; }))
                    continue;
                worker_.QueueChannelDelete(row);
                stops.emplace_back(r, e.CleanRecords != 0);
            }
        }
    }
    StopOnCommit(std::move(stops));
}

// Copies the source's settings to each destination within the source's strategy: an existing
// channel is modified, a missing one is added. Except for the channel limit, the result of a
// destination is not looked at, so one with an unknown device is passed over and the answer is
// still 0.
SchedoraStatus CChannelManager::CopyChannel(const ChannelCopyRequest& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    AwaitPendingIds();
    auto source = FindRecorder(request.UniqueId, request.DeviceId, request.Channel, request.StrategyId);
    if (!source)
        return SchedoraStatus::BadRequest;
    // One snapshot serves all destinations. If the source is among them, its modify finds nothing
    // to change.
    const RecordChannelRow source_row = source->Row();
    for (const CopyDestination& d : request.destinations) {
        RecordChannelRow row = source_row;
        SchedoraStatus result;
        if (auto target = FindRecorder(0, d.DeviceId, d.Channel, source_row.StrategyId)) {
            const RecordChannelRow t = target->Row();
            // The target keeps its own ids and takes over only the settings.
            row.DeviceId = t.DeviceId;
            row.Channel = t.Channel;
            row.StrategyId = t.StrategyId;
            row.UniqueId = t.UniqueId;
            result = ModifyChannel(row);
        } else {
            row.DeviceId = d.DeviceId;
            row.Channel = d.Channel;
            row.UniqueId = 0;
            result = AddChannel(row);
        }
        // Destinations after the one that met the limit are not tried; those already done stay.
        if (result == SchedoraStatus::ChannelLimit)
            break;
    }
    return SchedoraStatus::Ok;
}

// Appends to out in creation order. Waiting for pending ids first lets a channel added just before
// appear with its id; if the wait runs out, it is listed with 0.
SchedoraStatus CChannelManager::ListChannels(std::vector<RecordChannelRow>* out)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    AwaitPendingIds();
    std::lock_guard lock(mutex_);
    out->reserve(out->size() + recorders_.size());
    for (const auto& r : recorders_)
        if (!r->Stopped())
            out->push_back(r->Row());
    return SchedoraStatus::Ok;
}

SchedoraStatus CChannelManager::ApplyStrategyMode(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Closing;
    // The mode comes from the strategy list, not from the request, so the list must hold the new
    // mode before this is called.
    const bool allowed = strategies_.GetStrategyMode(request.UniqueId) != kStrategyModeDisabled;
    std::lock_guard lock(mutex_);
    for (const auto& r : recorders_)
        if (!r->Stopped() && r->Ids().StrategyId == request.UniqueId)
            r->SetRecordingAllowed(allowed);
    return SchedoraStatus::Ok;
}

// The same device under another strategy keeps its id. Stopped recorders still in the list are
// renamed as well.
void CChannelManager::RenameDevice(uint64_t old_id, uint64_t new_id, uint64_t strategy_id)
{
    std::lock_guard lock(mutex_);
    for (const auto& r : recorders_) {
        const CChannelRecorder::Key row = r->Ids();
        if (row.DeviceId == old_id && row.StrategyId == strategy_id)
            r->SetDeviceId(new_id);
    }
}

SchedoraStatus CChannelManager::SearchRecordFiles(const RecordSearchRequest& request, std::vector<RecordFileRow>* out)
{
    if (!out)
        return SchedoraStatus::BadRequest;
    // A bad range gives a null recorder, just as an unknown channel does, so both get the same
    // answer below.
    const auto recorder = request.StartTime == 0 || request.EndTime == 0 || request.EndTime <= request.StartTime
                              ? nullptr
                              : FindRecorder(request.UniqueId, request.DeviceId, request.Channel, request.StrategyId);
    // The lookup passes over stopped recorders, so Stopped() here catches one that was stopped
    // just after it was found.
    if (!recorder || recorder->Stopped()) {
        out->clear();
        return recorder ? SchedoraStatus::Stopping : SchedoraStatus::BadRequest;
    }
    RecordFileQuery query;
    query.table = recorder->Connection()->GetTableName();
    // Taken from the recorder, because the request may hold nothing but the UniqueId.
    const CChannelRecorder::Key ids = recorder->Ids();
    query.DeviceId = ids.DeviceId;
    query.Channel = ids.Channel;
    query.StartTime = ClampTime(request.StartTime);
    query.EndTime = ClampTime(request.EndTime);
    platform::Event done(true);
    // When the worker does not take the query, the answer is an empty list with status 0, and
    // there is no event to wait for.
    if (!worker_.QueueSearchFiles(query, out, &done)) {
        out->clear();
        return SchedoraStatus::Ok;
    }
    // Waits without a time limit: the queued search holds pointers to out and to this stack's
    // event, which must outlive it.
    done.Wait();
    std::vector<RecordFileRow>& rows = *out;
    // Rows without a path, with no time span or with too few bytes go first, so that the disk is
    // asked about fewer files.
    const size_t listed = KeepRows(rows, rows.size(), [&](size_t i) {
        const RecordFileRow& row = rows[i];
        return !row.FilePath.empty() && row.EndTime > row.StartTime && row.FileSize > kMinListedFileSize;
    });
    // Files gone from the disk are left out; looked for here, so that the
    // one database thread does not wait for the disk.
    std::vector<std::string_view> paths;
    paths.reserve(listed);
    // The paths are views into the rows' strings, so no row may move until FilesPresent has
    // returned.
    for (size_t i = 0; i < listed; ++i)
        paths.push_back(rows[i].FilePath);
    const std::vector<bool> present = FilesPresent(paths);
    // present is indexed by the positions before this second sorting out. With three listed rows
    // and the middle file gone, rows 0 and 2 move to the front and resize(2) drops the rest,
    // including the rows refused earlier.
    rows.resize(KeepRows(rows, listed, [&](size_t i) { return present[i]; }));
    return SchedoraStatus::Ok;
}

}  // namespace cantorel
