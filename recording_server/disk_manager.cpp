#include "disk_manager.h"

#include <bit>

#include "server_log.h"

namespace cantorel {

namespace {
constexpr int kIdWaitMs = 1000;
constexpr uint32_t kDriveBits = (1u << 26) - 1;
}  // namespace

void CDiskManager::Start()
{
    std::vector<DiskMapRow> rows;
    platform::Event done(true);
    if (worker_.QueueLoadDiskMaps(&rows, &done))
        done.Wait();
    std::lock_guard lock(mutex_);
    for (DiskMapRow& r : rows)
        maps_.push_back(std::make_shared<DiskMapRow>(r));
    RecountLocked();
}

void CDiskManager::RecountLocked()
{
    const uint32_t bits = maps_.empty() ? 0 : maps_.front()->DiskMap & kDriveBits;
    drive_count_ = std::popcount(bits);
    for (int i = 0; i < 26; ++i)
        if ((bits >> i) & 1 && settings_.storage_roots[size_t(i)].empty())
            LogEvent("disk map names drive %c, which has no storage folder in config.ini [Storage]", char('A' + i));
}

uint32_t CDiskManager::CurrentDiskMap() const
{
    std::lock_guard lock(mutex_);
    return maps_.empty() ? 0 : maps_.front()->DiskMap;
}

SchedoraStatus CDiskManager::AddDiskMap(const DiskMapRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.StrategyId == 0)
        return SchedoraStatus::BadRequest;
    std::lock_guard lock(mutex_);
    if (maps_.size() >= kMaxDiskMaps)
        return SchedoraStatus::DiskMapLimit;
    auto row = std::make_shared<DiskMapRow>(request);
    row->UniqueId = 0;
    maps_.push_back(row);
    std::weak_ptr<DiskMapRow> weak = row;
    worker_.QueueDiskInsert(*row, [this, weak](uint64_t id) {
        std::lock_guard id_lock(mutex_);
        if (auto r = weak.lock())
            r->UniqueId = id;
    });
    RecountLocked();
    LogEvent("disk map 0x%x added to strategy %llu", request.DiskMap, (unsigned long long)request.StrategyId);
    return SchedoraStatus::Ok;
}

SchedoraStatus CDiskManager::ModifyDiskMap(const DiskMapRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.StrategyId == 0 || request.UniqueId == 0)
        return SchedoraStatus::BadRequest;
    bool known = false, pending = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& m : maps_) {
            known = known || m->UniqueId == request.UniqueId;
            pending = pending || m->UniqueId == 0;
        }
    }
    // The id may belong to a map whose insert has not run yet.
    if (!known && pending)
        worker_.Flush(kIdWaitMs);
    std::lock_guard lock(mutex_);
    for (const auto& m : maps_) {
        if (m->UniqueId != request.UniqueId)
            continue;
        m->DiskMap = request.DiskMap;
        m->StorageStrategy = request.StorageStrategy;
        worker_.QueueDiskUpdate(*m);
        LogEvent("disk map %llu changed to 0x%x", (unsigned long long)m->UniqueId, m->DiskMap);
        break;
    }
    RecountLocked();
    return SchedoraStatus::Ok;
}

SchedoraStatus CDiskManager::DeleteStrategyDiskMaps(const StrategyRow& request)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    if (request.UniqueId == 0)
        return SchedoraStatus::BadRequest;
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        if (!maps_.empty() && maps_.front()->StrategyId == request.UniqueId)
            return SchedoraStatus::BadRequest;
        if (maps_.size() == 1)
            return SchedoraStatus::BadRequest;
        for (const auto& m : maps_)
            pending = pending || (m->StrategyId == request.UniqueId && m->UniqueId == 0);
    }
    // A map whose insert has not run yet has no id to delete by.
    if (pending)
        worker_.Flush(kIdWaitMs);
    std::lock_guard lock(mutex_);
    for (auto it = maps_.begin(); it != maps_.end();) {
        if ((*it)->StrategyId != request.UniqueId) {
            ++it;
            continue;
        }
        worker_.QueueDiskDelete(**it);
        it = maps_.erase(it);
    }
    RecountLocked();
    return SchedoraStatus::Ok;
}

SchedoraStatus CDiskManager::ListDiskMaps(std::vector<DiskMapRow>* out)
{
    if (stopping_)
        return SchedoraStatus::Stopping;
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& m : maps_)
            pending = pending || m->UniqueId == 0;
    }
    if (pending)
        worker_.Flush(kIdWaitMs);
    std::lock_guard lock(mutex_);
    for (const auto& m : maps_)
        out->push_back(*m);
    return SchedoraStatus::Ok;
}

}  // namespace cantorel
