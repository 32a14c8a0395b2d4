// CStrategyList: the record strategies (name and mode) in memory, stored in
// table strategy through the database worker. Mode 3 turns recording off
// for the strategy's channels and logins; other modes are kept and
// reported unchanged.
//
// Lock: the list's own mutex, never held while waiting for the worker and
// never taken by the worker except to write a new row id. The device and
// channel managers ask for modes before they take their own locks.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "schedora_records.h"
#include "sql_worker.h"

namespace cantorel {

class CStrategyList {
public:
    explicit CStrategyList(CSQLWorker& worker) : worker_(worker) {}

    // Fills the list from table strategy and waits for it (start only).
    void Load();

    // 7 stopping, 9 name in use (any letter case), else 0.
    SchedoraStatus AddStrategy(const StrategyRow& request);
    // 7 stopping, 10 no strategy with that id (0 never names one), else 0.
    SchedoraStatus ModifyStrategy(const StrategyRow& request);
    // Removes the strategy with the request's id, if any.
    void DeleteStrategy(const StrategyRow& request);
    // 7 stopping, else 0 with a copy of every strategy. A strategy added just
    // before gets its id first (the wait for the worker is at most 1 s).
    SchedoraStatus ListStrategies(std::vector<StrategyRow>* out);
    // The mode of a strategy; 0 when there is none with that id.
    int32_t GetStrategyMode(uint64_t unique_id) const;
    // Whether a strategy has the id (waiting, at most 1 s, for one just added).
    bool Exists(uint64_t unique_id);

    void SetStopping() { stopping_ = true; }
    bool Stopping() const { return stopping_; }

private:
    // Waits (at most 1 s) for pending inserts when no strategy has the id yet.
    void AwaitId(uint64_t unique_id);

    CSQLWorker& worker_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<StrategyRow>> strategies_;  // load or add order
    std::atomic<bool> stopping_{false};
};

}  // namespace cantorel
