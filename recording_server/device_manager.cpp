#include "device_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "file_presence.h"
#include "plan_change.h"
#include "record_file_layout.h"
#include "server_log.h"
#include "text_utils.h"

namespace cantorel {

namespace {

bool IsValidDevice(const ServerDeviceRow& r)
{
    if (r.DeviceId == 0 || r.StrategyId == 0 || r.Address.empty() || r.UserName.empty())
        return false;
    if (r.Mac.empty() && r.SerialNum.empty())
        return false;
    // The serial (or MAC) names the device's recording folder.
    return IsSafePathComponent(SerialOrMac(r));
}

// A date and time of day, the zone's daylight saving left to mktime.
tm Civil(int year, int month, int day, int hour, int minute, int second)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return t;
}

int64_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    tm t = Civil(year, month, day, hour, minute, second);
    return int64_t(mktime(&t));
}

}  // namespace

void NormaliseDeviceIds(ServerDeviceRow* row)
{
    for (char& c : row->Mac)
        if (c == '-' || c == ':')
            c = '_';
    for (char& c : row->SerialNum)
        if (c == '-')
            c = '_';
}

namespace {

// What the zone mktime uses depends on: glibc reads its zone again only
// when TZ changes or, with TZ unset, when /etc/localtime is another file
// or was changed (seen by a stat of it, as mktime does).
struct ZoneMark {
    bool has_tz = false;
    std::string tz;
    bool found = false;
    FileMark file;  // of /etc/localtime

    static ZoneMark Now()
    {
        ZoneMark z;
        if (const char* tz = std::getenv("TZ")) {
            z.has_tz = true;
            z.tz = tz;
            return z;
        }
        struct stat st{};
        z.found = stat("/etc/localtime", &st) == 0;
        if (z.found)
            z.file = FileMark::Of(st);
        return z;
    }
    bool operator==(const ZoneMark& o) const
    {
        return has_tz == o.has_tz && tz == o.tz && found == o.found && file == o.file;
    }
};

// Each day's first and last second of a month. mktime looks at the zone
// file (a stat) on every call; so the first day's offset is taken from
// mktime once and each day begins 86400 s after the one before, checked by
// localtime_r; a day ends a second before the next begins (no zone changes
// its offset twice within a day). Where the offset changes within the
// month, mktime does all.
std::vector<std::pair<int64_t, int64_t>> WorkOutMonthDayBounds(int year, int month, int days)
{
    std::vector<std::pair<int64_t, int64_t>> bounds;
    bounds.reserve(size_t(std::max(days, 0)));
    tm first = Civil(year, month, 1, 0, 0, 0);
    const time_t start = mktime(&first);
    const long offset = first.tm_gmtoff;
    bool same_offset = start != time_t(-1) && first.tm_mday == 1 && first.tm_hour == 0 && first.tm_min == 0 &&
                       first.tm_sec == 0;
    // The beginning of day d (the next month's first day for d = days + 1).
    const auto begins = [&](int d) -> int64_t {
        const time_t t = start + time_t(d - 1) * 86400;
        tm back{};
        if (!localtime_r(&t, &back) || back.tm_gmtoff != offset || back.tm_mday != (d <= days ? d : 1) ||
            back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0)
            same_offset = false;
        return int64_t(t);
    };
    int64_t begin = int64_t(start);
    for (int d = 1; d <= days && same_offset; ++d) {
        const int64_t next = begins(d + 1);
        bounds.emplace_back(begin, next - 1);
        begin = next;
    }
    if (same_offset)
        return bounds;
    bounds.clear();
    for (int d = 1; d <= days; ++d)
        bounds.emplace_back(LocalTime(year, month, d, 0, 0, 0), LocalTime(year, month, d, 23, 59, 59));
    return bounds;
}

}  // namespace

// The months a server thread worked out last, kept with the zone they were
// worked out in: a client browsing the months of its recordings asks the
// same few again and again, and each costs some thirty calls that take
// glibc's zone lock.
std::vector<std::pair<int64_t, int64_t>> MonthDayBounds(int year, int month, int days)
{
    struct Month {
        ZoneMark zone;
        int year, month, days;
        std::vector<std::pair<int64_t, int64_t>> bounds;
    };
    constexpr size_t kKeptMonths = 16;
    thread_local std::vector<Month> kept;
    ZoneMark zone = ZoneMark::Now();
    for (const Month& m : kept)
        if (m.year == year && m.month == month && m.days == days && m.zone == zone)
            return m.bounds;
    // mktime below reads the zone again when the mark says it changed.
    std::vector<std::pair<int64_t, int64_t>> bounds = WorkOutMonthDayBounds(year, month, days);
    if (kept.size() >= kKeptMonths)
        kept.erase(kept.begin());
    kept.push_back({std::move(zone), year, month, days, bounds});
    return bounds;
}

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)))
        return 29;
    return kDays[month - 1];
}

CDeviceManager::~CDeviceManager()
{
    Stop();
    std::list<std::shared_ptr<CDeviceConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    for (const auto& c : connections)
        c->Join();
}

void CDeviceManager::Start()
{
    // Each device keeps the file table it was given, whatever its serial
    // is now: the table names come first.
    worker_.QueueLoadRecordTables([this](std::vector<RecordTableRow>&& rows) { stored_tables_ = std::move(rows); });
    // Devices first: the channels, loaded later in queue order, find them.
    worker_.QueueLoadDevices([this](ServerDeviceRow&& row) {
        const bool allowed = strategies_.GetStrategyMode(row.StrategyId) != kStrategyModeDisabled;
        std::lock_guard lock(mutex_);
        AddConnectionLocked(row, allowed, false, DeviceTableName(row, stored_tables_));
        return true;
    });
    thread_.Start([this] { return Pass(); });
}

void CDeviceManager::Stop()
{
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_)
            c->MarkDeleted();
        stopping_ = true;
    }
    thread_.Wake();
}

bool CDeviceManager::Pass()
{
    std::vector<std::shared_ptr<CDeviceConnection>> freed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // use_count 1: only this list still holds the connection, and a
            // deleted one can no longer be found, so nobody can take it again.
            if ((*it)->Deleted() && (*it)->Finished() && it->use_count() == 1) {
                freed.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined and freed outside the lock: their threads have ended already.
    freed.clear();
    std::lock_guard lock(mutex_);
    return stopping_ && connections_.empty();
}

size_t CDeviceManager::LiveCountLocked() const
{
    size_t n = 0;
    for (const auto& c : connections_)
        n += c->Deleted() ? 0 : 1;
    return n;
}

void CDeviceManager::AddConnectionLocked(const ServerDeviceRow& row, bool login_allowed, bool insert,
                                        const std::string& table)
{
    ServerDeviceRow stored = row;
    stored.KeyId = 0;
    auto connection = std::make_shared<CDeviceConnection>(stored, login_allowed, devices_, start_barrier_, tuning_);
    if (!table.empty())
        connection->KeepTableName(table);
    connection->SetJustAdded(insert);
    connections_.push_back(connection);
    connection->Start([this] { thread_.Wake(); });
    if (!insert)
        return;
    PlanChange::OnUndo([this, connection] {
        connection->MarkDeleted();
        thread_.Wake();
    });
    const std::string name = connection->GetTableName();
    worker_.QueueDeviceInsert(stored, name);
    worker_.QueueRecordTableInsert(RecordTableRow{0, stored.DeviceId, name}, {});
    LogEvent("device %llu (%s) added to strategy %llu", (unsigned long long)stored.DeviceId,
             SerialOrMac(stored).c_str(), (unsigned long long)stored.StrategyId);
}

void CDeviceManager::Announce(const std::optional<Rename>& rename)
{
    if (!rename)
        return;
    LogEvent("device %llu of strategy %llu now known as %llu", (unsigned long long)rename->old_id,
             (unsigned long long)rename->strategy_id, (unsigned long long)rename->new_id);
    if (!on_rename_)
        return;
    on_rename_(rename->old_id, rename->new_id, rename->strategy_id);
    PlanChange::OnUndo([this, r = *rename] { on_rename_(r.new_id, r.old_id, r.strategy_id); });
}

SchedoraStatus CDeviceManager::AddDevice(ServerDeviceRow request)
{
    NormaliseDeviceIds(&request);
    if (!IsValidDevice(request))
        return SchedoraStatus::BadRequest;
    if (stopping_)
        return SchedoraStatus::Stopping;
    // A device of no strategy could never be removed with its strategy.
    if (!strategies_.Exists(request.StrategyId))
        return SchedoraStatus::BadRequest;
    const bool allowed = strategies_.GetStrategyMode(request.StrategyId) != kStrategyModeDisabled;
    std::optional<Rename> rename;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_)
            if (!c->Deleted() && c->DeviceId() == request.DeviceId && c->StrategyId() == request.StrategyId)
                return SchedoraStatus::Ok;
        bool found = false;
        for (const auto& c : connections_) {
            if (c->Deleted() || c->StrategyId() != request.StrategyId)
                continue;
            const ServerDeviceRow row = c->Row();
            if (EqualsIgnoreCase(SerialOrMac(row), SerialOrMac(request))) {
                request.KeyId = row.DeviceId;
                rename = UpdateDeviceLocked(request, &found);
                break;
            }
        }
        if (!found) {
            if (LiveCountLocked() >= kMaxDevices)
                return SchedoraStatus::DeviceLimit;
            AddConnectionLocked(request, allowed, true);
        }
    }
    Announce(rename);
    return SchedoraStatus::Ok;
}

std::optional<CDeviceManager::Rename> CDeviceManager::UpdateDeviceLocked(const ServerDeviceRow& request, bool* found)
{
    const uint64_t key = request.KeyId ? request.KeyId : request.DeviceId;
    *found = false;
    for (const auto& c : connections_) {
        // Ids are unique within a strategy; a request of another strategy
        // leaves this one alone.
        if (c->Deleted() || c->DeviceId() != key || c->StrategyId() != request.StrategyId)
            continue;
        *found = true;
        PlanChange::OnUndo([c, before = c->Row()] { c->Update(before); });
        c->Update(request);
        ServerDeviceRow stored = c->Row();
        stored.KeyId = key;
        worker_.QueueDeviceUpdate(stored);
        if (key == request.DeviceId)
            return std::nullopt;
        // The channels, the file table's entry and its rows follow the new id.
        worker_.QueueDeviceRename(key, request.DeviceId, request.StrategyId, c->GetTableName());
        return Rename{key, request.DeviceId, request.StrategyId};
    }
    return std::nullopt;
}

SchedoraStatus CDeviceManager::ModifyDevice(const ServerDeviceRow& request)
{
    if (!IsValidDevice(request))
        return SchedoraStatus::BadRequest;
    std::optional<Rename> rename;
    {
        std::lock_guard lock(mutex_);
        bool found = false;
        rename = UpdateDeviceLocked(request, &found);
        if (found)
            LogEvent("device %llu changed", (unsigned long long)request.DeviceId);
    }
    Announce(rename);
    return SchedoraStatus::Ok;
}

bool CDeviceManager::DeleteRecordFile(const RecordFileRow& row) const
{
    return DeleteRecordedFile(settings_.storage_roots, row.FilePath);
}

void CDeviceManager::RemoveDeviceLocked(const std::shared_ptr<CDeviceConnection>& connection, bool clean,
                                        std::vector<std::shared_ptr<CDeviceConnection>>* gone)
{
    if (std::find(gone->begin(), gone->end(), connection) != gone->end())
        return;
    const ServerDeviceRow row = connection->Row();
    const std::string table = connection->GetTableName();
    worker_.QueueRecordTableDelete(row.DeviceId, table);
    if (clean) {
        // Only this strategy's files; the table goes once nothing refers to
        // it (another strategy's device with the same serial shares it).
        worker_.QueueRecordFileCleanup(
            table, row.StrategyId, [this](const RecordFileRow& file) { return DeleteRecordFile(file); }, true);
    }
    worker_.QueueDeviceDelete(row);
    gone->push_back(connection);
    LogEvent("device %llu of strategy %llu removed%s", (unsigned long long)row.DeviceId,
             (unsigned long long)row.StrategyId, clean ? " with its recordings" : "");
}

void CDeviceManager::EndConnections(std::vector<std::shared_ptr<CDeviceConnection>> gone)
{
    // Once the database has let the devices go: their logins end then.
    PlanChange::AfterCommit([this, gone = std::move(gone)] {
        for (const auto& c : gone)
            c->MarkDeleted();
        thread_.Wake();
    });
}

SchedoraStatus CDeviceManager::RemoveDevices(const DeviceRemoveRequest& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    std::vector<std::shared_ptr<CDeviceConnection>> gone;
    {
        std::lock_guard lock(mutex_);
        for (const DeviceRemoveEntry& e : request.entries) {
            for (const auto& c : connections_) {
                if (c->Deleted() || c->DeviceId() != e.DeviceId || c->StrategyId() != e.StrategyId)
                    continue;
                RemoveDeviceLocked(c, e.CleanRecords != 0, &gone);
                break;
            }
        }
        // A table left without device and without recordings goes at once:
        // devices added and removed again must not pile up empty tables.
        worker_.QueueDropForgottenTables();
    }
    EndConnections(std::move(gone));
    return SchedoraStatus::Ok;
}

SchedoraStatus CDeviceManager::RemoveStrategyDevices(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.UniqueId == 0)
        return SchedoraStatus::BadRequest;
    std::vector<std::shared_ptr<CDeviceConnection>> gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_)
            if (!c->Deleted() && c->StrategyId() == request.UniqueId)
                RemoveDeviceLocked(c, (request.flags & kCleanRecordsFlag) != 0, &gone);
        worker_.QueueDropForgottenTables();
    }
    EndConnections(std::move(gone));
    return SchedoraStatus::Ok;
}

void CDeviceManager::ApplyStrategyMode(uint64_t strategy_id, int32_t mode)
{
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (!c->Deleted() && c->StrategyId() == strategy_id)
            c->SetLoginAllowed(mode != kStrategyModeDisabled);
}

SchedoraStatus CDeviceManager::ListDevices(std::vector<ServerDeviceRow>* out)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    std::lock_guard lock(mutex_);
    out->reserve(out->size() + connections_.size());
    for (const auto& c : connections_)
        if (!c->Deleted())
            out->push_back(c->Row());
    return SchedoraStatus::Ok;
}

SchedoraStatus CDeviceManager::AddCopyDestinations(const ChannelCopyRequest& request)
{
    std::vector<ServerDeviceRow> rows;
    for (const CopyDestination& d : request.destinations) {
        ServerDeviceRow row;
        row.DeviceId = d.DeviceId;
        row.StrategyId = request.StrategyId;
        row.MediaPort = d.MediaPort;
        row.CmdPort = d.CmdPort;
        row.HttpPort = d.HttpPort;
        row.ProtocolType = d.ProtocolType;
        row.Address = d.Address;
        row.UserName = d.UserName;
        row.Password = d.Password;
        row.Mac = d.Mac;
        row.SerialNum = d.SerialNum;
        rows.push_back(std::move(row));
    }
    // A destination that would be refused for its folder name would make
    // the copy skip it silently: refuse the whole copy instead.
    for (ServerDeviceRow row : rows) {
        NormaliseDeviceIds(&row);
        if ((row.Mac.empty() && row.SerialNum.empty()) || IsSafePathComponent(SerialOrMac(row)) ||
            FindConnection(row.DeviceId, row.StrategyId))
            continue;
        LogEvent("copy of channel settings refused: destination device %llu has a serial that cannot name a folder",
                 (unsigned long long)row.DeviceId);
        return SchedoraStatus::BadRequest;
    }
    for (ServerDeviceRow& row : rows)
        if (AddDevice(std::move(row)) == SchedoraStatus::DeviceLimit)
            break;
    return SchedoraStatus::Ok;
}

std::shared_ptr<CDeviceConnection> CDeviceManager::FindConnection(uint64_t device_id, uint64_t strategy_id)
{
    if (stopping_)
        return nullptr;
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (!c->Deleted() && c->DeviceId() == device_id && c->StrategyId() == strategy_id)
            return c;
    return nullptr;
}

SchedoraStatus CDeviceManager::GetMonthMap(RecordMonthMap* map)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    // The year range keeps mktime inside what time_t and tm_year hold.
    if (map->DeviceId == 0 || map->Year < 1900 || map->Year > 9999 || map->Month < 1 || map->Month > 12)
        return SchedoraStatus::BadRequest;
    auto connection = FindConnection(map->DeviceId, map->StrategyId);
    if (!connection)
        return SchedoraStatus::NoSuchDevice;
    if (connection->Deleted())
        return SchedoraStatus::Closing;

    int days = DaysInMonth(map->Year, map->Month);
    const time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    if (today.tm_year + 1900 == map->Year && today.tm_mon + 1 == map->Month)
        days = today.tm_mday;

    RecordFileQuery query;
    query.table = connection->GetTableName();
    query.DeviceId = connection->DeviceId();
    query.Channel = map->Channel;
    query.RecordType = map->RecordType;
    std::vector<CSQLWorker::TimeRange> ranges = MonthDayBounds(map->Year, map->Month, days);
    std::vector<uint64_t> counts;
    platform::Event done(true);
    // A day's mark needs one file of it, not all.
    if (!worker_.QueueCountFinished(query, std::move(ranges), &counts, &done, 1))
        return SchedoraStatus::Ok;
    done.Wait();
    for (size_t d = 0; d < counts.size(); ++d)
        if (counts[d] != 0)
            map->DataMap |= 1u << d;
    return SchedoraStatus::Ok;
}

}  // namespace cantorel
