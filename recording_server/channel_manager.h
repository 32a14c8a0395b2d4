// CChannelManager: the record channels (table recordChannel), one
// CChannelRecorder per channel, at most kMaxRecorders live in the server.
// A recorder holds a reference to its device's connection. Deleted
// recorders are stopped at once and freed by the manager's thread once
// their thread has ended and nobody else holds them.
//
// Lock order: strategy modes and connections are looked up before this
// manager's lock is taken; under it only a connection's listener lock and
// recorder locks are taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "channel_recorder.h"
#include "device_manager.h"
#include "manager_thread.h"
#include "schedora_records.h"
#include "sql_worker.h"
#include "strategy_list.h"

namespace cantorel {

inline constexpr size_t kMaxRecorders = 36;

class CChannelManager {
public:
    // environment: what the recorders share (worker, device library,
    // converter, clock, storage root, open files, start barrier).
    CChannelManager(CSQLWorker& worker, CStrategyList& strategies, CDeviceManager& devices,
                    const RecorderEnvironment& environment)
        : worker_(worker), strategies_(strategies), devices_(devices), environment_(environment)
    {
        environment_.on_finished = [this] { thread_.Wake(); };
    }
    // Ends every recorder's thread (they call back into this manager).
    ~CChannelManager();

    // Queues the loading of recordChannel (after the devices) and starts the thread.
    void Start();
    // Stops every recorder; operations then answer 7.
    void Stop();
    bool Stopping() const { return stopping_; }
    bool WaitStopped(std::chrono::steady_clock::time_point deadline) { return thread_.WaitEnded(deadline); }

    // 1 invalid (also: no strategy has the StrategyId), 7 stopping, 9
    // duplicate, 6 unknown device, 14 channel limit, else 0.
    SchedoraStatus AddChannel(const RecordChannelRow& request);
    // 1 invalid (a Duration outside 1..3600 too: nothing changes), 7
    // stopping, 10 not found, else 0.
    SchedoraStatus ModifyChannel(const RecordChannelRow& request);
    // 1 invalid, 7 stopping, else 0 (also when there is no such channel).
    SchedoraStatus DeleteChannel(const RecordChannelRow& request);
    // 7 stopping, 1 source not found, else 0.
    SchedoraStatus CopyChannel(const ChannelCopyRequest& request);
    SchedoraStatus ListChannels(std::vector<RecordChannelRow>* out);
    // 12 stopping, else 0: the strategy's channels record unless its mode is
    // 3; recorders disconnect or connect at once.
    SchedoraStatus ApplyStrategyMode(const StrategyRow& request);
    // A device took a new id: its channels follow (the table rows are
    // changed by the device manager).
    void RenameDevice(uint64_t old_id, uint64_t new_id, uint64_t strategy_id);
    void DeleteStrategyChannels(const StrategyRow& request);
    void DeleteDeviceChannels(const DeviceRemoveRequest& request);
    // 1 invalid range or no such channel, 7 channel stopped, else 0 with the
    // finished files (over 1024 bytes, present on disk) wholly inside the
    // range, in place of what out held (its rows' room is reused).
    SchedoraStatus SearchRecordFiles(const RecordSearchRequest& request, std::vector<RecordFileRow>* out);

    // The recorder of a channel (tests and benchmarks).
    std::shared_ptr<CChannelRecorder> FindRecorder(uint64_t unique_id, uint64_t device_id, int32_t channel,
                                                   uint64_t strategy_id);

private:
    void LoadChannel(const RecordChannelRow& row);
    void CreateRecorderLocked(const RecordChannelRow& row, std::shared_ptr<CDeviceConnection> connection, bool allowed,
                              bool insert);
    std::shared_ptr<CChannelRecorder> FindRecorderLocked(uint64_t unique_id, uint64_t device_id, int32_t channel,
                                                         uint64_t strategy_id) const;
    void StopRecorderLocked(CChannelRecorder& recorder, bool discard);
    // Recorders of deleted channels, each with whether its recordings go.
    using Stops = std::vector<std::pair<std::shared_ptr<CChannelRecorder>, bool>>;
    // Stops them once the deletion is committed. Outside the lock.
    void StopOnCommit(Stops stops);
    size_t LiveCountLocked() const;
    // Lets the worker write the ids of channels inserted just before, so
    // that changes and deletions name their rows.
    void AwaitPendingIds();
    bool Pass();

    CSQLWorker& worker_;
    CStrategyList& strategies_;
    CDeviceManager& devices_;
    RecorderEnvironment environment_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<CChannelRecorder>> recorders_;  // creation order
    std::atomic<bool> stopping_{false};
    ManagerThread thread_;
};

}  // namespace cantorel
