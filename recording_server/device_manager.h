// CDeviceManager: the devices whose channels the server records. Each has
// its stored ServerDeviceRow (table devList), its file table (named in
// recordTables) and one CDeviceConnection, which the channel recorders of
// the device share.
//
// Ownership: connections are shared; the manager's list holds one
// reference, recorders and lookups hold more. A removed connection is
// marked deleted at once (lookups no longer find it), logs out on its own
// thread and is freed by the manager's thread once that thread has ended
// and nobody else holds it.
//
// Lock order: strategy list (asked before), then this manager's lock, then
// a connection's own lock. The channel manager takes its lock before this
// one only through FindConnection, which it calls before its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_connection.h"
#include "device_services.h"
#include "manager_thread.h"
#include "schedora_records.h"
#include "server_settings.h"
#include "sql_worker.h"
#include "strategy_list.h"

namespace cantorel {

// Live devices at most; the next add answers 13.
inline constexpr size_t kMaxDevices = 512;

class CDeviceManager {
public:
    CDeviceManager(CSQLWorker& worker, CStrategyList& strategies, const ServerSettings& settings,
                   IDeviceAccess& devices, platform::Event& start_barrier, ConnectionTuning tuning = {})
        : worker_(worker),
          strategies_(strategies),
          settings_(settings),
          devices_(devices),
          start_barrier_(start_barrier),
          tuning_(tuning)
    {
    }

    // Ends every connection's thread (they call back into this manager).
    ~CDeviceManager();

    // Told (outside this manager's lock) when a device takes a new DeviceId,
    // so that its channels follow. Set before Start.
    using RenameHandler = std::function<void(uint64_t old_id, uint64_t new_id, uint64_t strategy_id)>;
    void SetRenameHandler(RenameHandler handler) { on_rename_ = std::move(handler); }

    // Queues the loading of devList and recordTables and starts the thread.
    void Start();
    // Marks every connection deleted; operations then answer 7.
    void Stop();
    bool Stopping() const { return stopping_; }
    void Wake() { thread_.Wake(); }
    // True once the thread has ended (every connection freed).
    bool WaitStopped(std::chrono::steady_clock::time_point deadline) { return thread_.WaitEnded(deadline); }

    // 1 invalid (also: no strategy has the StrategyId), 7 stopping, 13
    // device limit, else 0: adds the device, takes
    // over a device of the same strategy with the same serial or MAC (which
    // gets the request's id and values), or does nothing when the id and
    // strategy exist already.
    SchedoraStatus AddDevice(ServerDeviceRow request);
    // 1 invalid, else 0.
    SchedoraStatus ModifyDevice(const ServerDeviceRow& request);
    // 7 stopping, else 0; unknown devices are skipped.
    SchedoraStatus RemoveDevices(const DeviceRemoveRequest& request);
    // 7 stopping, 1 id 0, else 0: every device of the strategy, with its
    // recordings when the request's CleanRecords flag is set.
    SchedoraStatus RemoveStrategyDevices(const StrategyRow& request);
    // Logs the strategy's devices in, or out for mode 3, at once.
    void ApplyStrategyMode(uint64_t strategy_id, int32_t mode);
    SchedoraStatus ListDevices(std::vector<ServerDeviceRow>* out);
    // AddDevice for each destination, under the source's strategy, until the
    // first 13; 0. But 1, with nothing added, when a destination that is
    // not in the plan yet has a serial (or MAC) that cannot name its
    // recording folder.
    SchedoraStatus AddCopyDestinations(const ChannelCopyRequest& request);
    // 7 stopping, 1 invalid (id, year 1900..9999, month 1..12), 6 unknown
    // device, 12 device being removed, else 0 with DataMap filled.
    SchedoraStatus GetMonthMap(RecordMonthMap* map);

    // The live connection with both ids, or none (also while stopping).
    std::shared_ptr<CDeviceConnection> FindConnection(uint64_t device_id, uint64_t strategy_id);

private:
    struct Rename {
        uint64_t old_id = 0, new_id = 0, strategy_id = 0;
    };
    // Under mutex_.
    // table: the stored device's file table ("" for a new device: named
    // after its serial).
    void AddConnectionLocked(const ServerDeviceRow& row, bool login_allowed, bool insert,
                             const std::string& table = {});
    // The rename to announce, when the device took a new id.
    std::optional<Rename> UpdateDeviceLocked(const ServerDeviceRow& request, bool* found);
    // Queues the removal of the device; its connection joins gone (once).
    void RemoveDeviceLocked(const std::shared_ptr<CDeviceConnection>& connection, bool clean,
                            std::vector<std::shared_ptr<CDeviceConnection>>* gone);
    // Ends the connections of removed devices once the removal is
    // committed. Outside the lock.
    void EndConnections(std::vector<std::shared_ptr<CDeviceConnection>> gone);
    size_t LiveCountLocked() const;
    void Announce(const std::optional<Rename>& rename);
    bool Pass();
    // True when the file is gone (deleted now or missing before).
    bool DeleteRecordFile(const RecordFileRow& row) const;

    CSQLWorker& worker_;
    CStrategyList& strategies_;
    const ServerSettings& settings_;
    IDeviceAccess& devices_;
    platform::Event& start_barrier_;
    const ConnectionTuning tuning_;
    RenameHandler on_rename_;
    std::vector<RecordTableRow> stored_tables_;  // recordTables, read at the start
    std::mutex mutex_;
    std::list<std::shared_ptr<CDeviceConnection>> connections_;  // creation order
    std::atomic<bool> stopping_{false};
    ManagerThread thread_;
};

// Replaces '-' and ':' of a MAC, and '-' of a serial, by '_'.
void NormaliseDeviceIds(ServerDeviceRow* row);

// Days of a month (February by the Gregorian rule).
int DaysInMonth(int year, int month);

// The first (00:00:00) and last (23:59:59) second of days 1 .. days of a
// month in local time, as mktime gives them.
std::vector<std::pair<int64_t, int64_t>> MonthDayBounds(int year, int month, int days);

}  // namespace cantorel
