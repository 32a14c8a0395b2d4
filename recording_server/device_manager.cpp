#include "device_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "server_log.h"
#include "text_utils.h"

namespace cantorel {

namespace {

const std::string& SerialOrMac(const ServerDeviceRow& row) { return row.SerialNum.empty() ? row.Mac : row.SerialNum; }

bool IsValidDevice(const ServerDeviceRow& r)
{
    if (r.DeviceId == 0 || r.StrategyId == 0 || r.Address.empty() || r.UserName.empty())
        return false;
    if (r.Mac.empty() && r.SerialNum.empty())
        return false;
    // The serial (or MAC) names the device's recording folder.
    return IsSafePathComponent(SerialOrMac(r));
}

int64_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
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

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)))
        return 29;
    return kDays[month - 1];
}

ServerDeviceRow CDeviceConnection::Row() const
{
    std::lock_guard lock(mutex_);
    return row_;
}

uint64_t CDeviceConnection::DeviceId() const
{
    std::lock_guard lock(mutex_);
    return row_.DeviceId;
}

uint64_t CDeviceConnection::StrategyId() const
{
    std::lock_guard lock(mutex_);
    return row_.StrategyId;
}

std::string CDeviceConnection::GetTableName()
{
    std::lock_guard lock(mutex_);
    if (table_name_.empty())
        table_name_ = "_" + SerialOrMac(row_);
    return table_name_;
}

void CDeviceConnection::Update(const ServerDeviceRow& r)
{
    std::lock_guard lock(mutex_);
    row_.Address = r.Address;
    row_.UserName = r.UserName;
    row_.Password = r.Password;
    row_.Mac = r.Mac;
    row_.SerialNum = r.SerialNum;
    row_.CmdPort = r.CmdPort;
    row_.HttpPort = r.HttpPort;
    row_.MediaPort = r.MediaPort;
    row_.DeviceId = r.DeviceId;
}

void CDeviceManager::Start()
{
    // Devices first: the channels, loaded later in queue order, find them.
    worker_.QueueLoadDevices([this](ServerDeviceRow&& row) {
        const bool allowed = strategies_.GetStrategyMode(row.StrategyId) != kStrategyModeDisabled;
        std::lock_guard lock(mutex_);
        AddConnectionLocked(row, allowed, false);
        return true;
    });
    worker_.QueueLoadRecordTables([this](std::vector<RecordTableRow>&& rows) {
        std::lock_guard lock(mutex_);
        for (RecordTableRow& r : rows)
            record_tables_.push_back(std::make_shared<RecordTableRow>(std::move(r)));
    });
    thread_.Start([this] { return Pass(); });
}

void CDeviceManager::Stop()
{
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_)
            c->deleted_ = true;
        stopping_ = true;
    }
    thread_.Wake();
}

bool CDeviceManager::Pass()
{
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        // use_count 1: only this list still holds the connection, and a
        // deleted one can no longer be found, so nobody can take it again.
        if (!(*it)->Deleted() || it->use_count() != 1) {
            ++it;
            continue;
        }
        const uint64_t id = (*it)->DeviceId();
        for (auto t = record_tables_.begin(); t != record_tables_.end(); ++t) {
            if ((*t)->devId == id) {
                record_tables_.erase(t);
                break;
            }
        }
        it = connections_.erase(it);
    }
    return stopping_ && connections_.empty();
}

size_t CDeviceManager::LiveCountLocked() const
{
    size_t n = 0;
    for (const auto& c : connections_)
        n += c->Deleted() ? 0 : 1;
    return n;
}

void CDeviceManager::AddConnectionLocked(const ServerDeviceRow& row, bool login_allowed, bool insert)
{
    ServerDeviceRow stored = row;
    stored.KeyId = 0;
    auto connection = std::make_shared<CDeviceConnection>(stored, login_allowed);
    connections_.push_back(connection);
    if (!insert)
        return;
    auto table = std::make_shared<RecordTableRow>(RecordTableRow{0, stored.DeviceId, connection->GetTableName()});
    record_tables_.push_back(table);
    worker_.QueueDeviceInsert(stored, table->name);
    std::weak_ptr<RecordTableRow> weak = table;
    worker_.QueueRecordTableInsert(*table, [this, weak](uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto t = weak.lock())
            t->id = id;
    });
    LogEvent("device %llu (%s) added to strategy %llu", (unsigned long long)stored.DeviceId,
             SerialOrMac(stored).c_str(), (unsigned long long)stored.StrategyId);
}

SchedoraStatus CDeviceManager::AddDevice(ServerDeviceRow request)
{
    NormaliseDeviceIds(&request);
    if (!IsValidDevice(request))
        return SchedoraStatus::BadRequest;
    if (stopping_)
        return SchedoraStatus::Stopping;
    const bool allowed = strategies_.GetStrategyMode(request.StrategyId) != kStrategyModeDisabled;
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (!c->Deleted() && c->DeviceId() == request.DeviceId && c->StrategyId() == request.StrategyId)
            return SchedoraStatus::Ok;
    for (const auto& c : connections_) {
        if (c->Deleted() || c->StrategyId() != request.StrategyId)
            continue;
        const ServerDeviceRow row = c->Row();
        if (EqualsIgnoreCase(SerialOrMac(row), SerialOrMac(request))) {
            request.KeyId = row.DeviceId;
            UpdateDeviceLocked(request);
            LogEvent("device %llu now known as %llu", (unsigned long long)row.DeviceId,
                     (unsigned long long)request.DeviceId);
            return SchedoraStatus::Ok;
        }
    }
    if (LiveCountLocked() >= kMaxDevices)
        return SchedoraStatus::DeviceLimit;
    AddConnectionLocked(request, allowed, true);
    return SchedoraStatus::Ok;
}

bool CDeviceManager::UpdateDeviceLocked(const ServerDeviceRow& request)
{
    const uint64_t key = request.KeyId ? request.KeyId : request.DeviceId;
    for (const auto& c : connections_) {
        if (c->Deleted() || c->DeviceId() != key)
            continue;
        c->Update(request);
        ServerDeviceRow stored = request;
        stored.KeyId = key;
        worker_.QueueDeviceUpdate(stored);
        return true;
    }
    return false;
}

SchedoraStatus CDeviceManager::ModifyDevice(const ServerDeviceRow& request)
{
    if (!IsValidDevice(request))
        return SchedoraStatus::BadRequest;
    std::lock_guard lock(mutex_);
    if (UpdateDeviceLocked(request))
        LogEvent("device %llu changed", (unsigned long long)request.DeviceId);
    return SchedoraStatus::Ok;
}

void CDeviceManager::DeleteRecordFile(const RecordFileRow& row) const
{
    // Paths come from our own rows; still, delete only below a storage root.
    bool under_root = false;
    for (const std::string& root : settings_.storage_roots)
        if (!root.empty() && row.FilePath.size() > root.size() + 1 && row.FilePath.compare(0, root.size(), root) == 0 &&
            row.FilePath[root.size()] == '/' && row.FilePath.find("/../") == std::string::npos)
            under_root = true;
    if (!under_root)
        return;
    if (unlink(row.FilePath.c_str()) != 0 && errno != ENOENT)
        LogEvent("recording %s cannot be deleted: %s", row.FilePath.c_str(), std::strerror(errno));
}

void CDeviceManager::RemoveDeviceRecordsLocked(const ServerDeviceRow& row, bool clean)
{
    for (const auto& t : record_tables_) {
        if (t->devId != row.DeviceId)
            continue;
        if (clean) {
            worker_.QueueRecordFileCleanup(t->name, [this](RecordFileRow&& file) {
                DeleteRecordFile(file);
                return true;
            });
            worker_.QueueRecordFileTableDrop(t->name);
        }
        worker_.QueueRecordTableDelete(*t);
        break;
    }
    worker_.QueueDeviceDelete(row);
}

SchedoraStatus CDeviceManager::RemoveDevices(const DeviceRemoveRequest& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    std::lock_guard lock(mutex_);
    for (const DeviceRemoveEntry& e : request.entries) {
        for (const auto& c : connections_) {
            if (c->Deleted() || c->DeviceId() != e.DeviceId || c->StrategyId() != e.StrategyId)
                continue;
            RemoveDeviceRecordsLocked(c->Row(), e.CleanRecords != 0);
            c->deleted_ = true;
            LogEvent("device %llu removed%s", (unsigned long long)e.DeviceId,
                     e.CleanRecords ? " with its recordings" : "");
            break;
        }
    }
    thread_.Wake();
    return SchedoraStatus::Ok;
}

SchedoraStatus CDeviceManager::RemoveStrategyDevices(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.UniqueId == 0)
        return SchedoraStatus::BadRequest;
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
        if (c->Deleted() || c->StrategyId() != request.UniqueId)
            continue;
        RemoveDeviceRecordsLocked(c->Row(), true);
        c->deleted_ = true;
        LogEvent("device %llu removed with strategy %llu", (unsigned long long)c->DeviceId(),
                 (unsigned long long)request.UniqueId);
    }
    thread_.Wake();
    return SchedoraStatus::Ok;
}

SchedoraStatus CDeviceManager::ListDevices(std::vector<ServerDeviceRow>* out)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_)
        if (!c->Deleted())
            out->push_back(c->Row());
    return SchedoraStatus::Ok;
}

SchedoraStatus CDeviceManager::AddCopyDestinations(const ChannelCopyRequest& request)
{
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
        if (AddDevice(std::move(row)) == SchedoraStatus::DeviceLimit)
            break;
    }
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
    query.Channel = map->Channel;
    query.RecordType = map->RecordType;
    std::vector<CSQLWorker::TimeRange> ranges;
    for (int d = 1; d <= days; ++d)
        ranges.emplace_back(LocalTime(map->Year, map->Month, d, 0, 0, 0), LocalTime(map->Year, map->Month, d, 23, 59, 59));
    std::vector<uint64_t> counts;
    platform::Event done(true);
    if (!worker_.QueueCountFinished(query, std::move(ranges), &counts, &done))
        return SchedoraStatus::Ok;
    done.Wait();
    for (size_t d = 0; d < counts.size(); ++d)
        if (counts[d] != 0)
            map->DataMap |= 1u << d;
    return SchedoraStatus::Ok;
}

}  // namespace cantorel
