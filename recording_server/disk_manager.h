// CDiskManager: the disk maps (table disk), at most two. The first map in
// the list is the current one: its drive letters (bit i = letter 'A' + i,
// each a storage root of the settings) are where recordings go.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "schedora_records.h"
#include "server_settings.h"
#include "sql_worker.h"

namespace cantorel {

inline constexpr size_t kMaxDiskMaps = 2;

class CDiskManager {
public:
    CDiskManager(CSQLWorker& worker, const ServerSettings& settings) : worker_(worker), settings_(settings) {}

    // Loads the stored maps and waits for them.
    void Start();
    void Stop() { stopping_ = true; }
    bool Stopping() const { return stopping_; }

    // 7 stopping, 1 StrategyId 0, 11 two maps exist, else 0.
    SchedoraStatus AddDiskMap(const DiskMapRow& request);
    // 7 stopping, 1 StrategyId or UniqueId 0, else 0 (also when none matched).
    SchedoraStatus ModifyDiskMap(const DiskMapRow& request);
    // 7 stopping; 1 id 0, the current map's strategy, or only one map left;
    // else 0 with the strategy's maps deleted.
    SchedoraStatus DeleteStrategyDiskMaps(const StrategyRow& request);
    SchedoraStatus ListDiskMaps(std::vector<DiskMapRow>* out);

    // The current map's drive bits (0 without a map) and their count.
    uint32_t CurrentDiskMap() const;
    int DriveCount() const { return drive_count_; }

private:
    void RecountLocked();

    CSQLWorker& worker_;
    const ServerSettings& settings_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<DiskMapRow>> maps_;  // load or add order; front is current
    std::atomic<int> drive_count_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace cantorel
