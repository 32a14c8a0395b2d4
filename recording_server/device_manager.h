// CDeviceManager: the devices whose channels the server records. Each has
// its stored ServerDeviceRow (table devList), its file table (named in
// recordTables) and one CDeviceConnection, which the channel recorders of
// the device share.
//
// Ownership: connections are shared; the manager's list holds one
// reference, recorders and lookups hold more. A removed connection is
// marked deleted at once (lookups no longer find it) and freed by the
// manager's thread once nobody else holds it.
//
// Lock order: strategy list (asked before), then this manager's lock, then
// a connection's own lock. The channel manager takes its lock before this
// one only through FindConnection, which it calls before its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager_thread.h"
#include "schedora_records.h"
#include "server_settings.h"
#include "sql_worker.h"
#include "strategy_list.h"

namespace cantorel {

// Live devices at most; the next add answers 13.
inline constexpr size_t kMaxDevices = 512;

class CDeviceConnection {
public:
    CDeviceConnection(const ServerDeviceRow& row, bool login_allowed) : row_(row), login_allowed_(login_allowed) {}

    ServerDeviceRow Row() const;
    uint64_t DeviceId() const;
    uint64_t StrategyId() const;
    // "_" + serial, or + MAC when the serial is empty; fixed at the first
    // call for the life of the connection. Names the device's file table.
    std::string GetTableName();

    bool Deleted() const { return deleted_; }
    // False when the strategy's mode was "recording off" at creation.
    bool LoginAllowed() const { return login_allowed_; }

private:
    friend class CDeviceManager;
    // Copies the changeable fields of a modify request (not strategy, protocol).
    void Update(const ServerDeviceRow& request);

    mutable std::mutex mutex_;  // row and table name
    ServerDeviceRow row_;
    std::string table_name_;
    std::atomic<bool> deleted_{false};
    std::atomic<bool> login_allowed_;
};

class CDeviceManager {
public:
    CDeviceManager(CSQLWorker& worker, CStrategyList& strategies, const ServerSettings& settings)
        : worker_(worker), strategies_(strategies), settings_(settings)
    {
    }

    // Queues the loading of devList and recordTables and starts the thread.
    void Start();
    // Marks every connection deleted; operations then answer 7.
    void Stop();
    bool Stopping() const { return stopping_; }
    void Wake() { thread_.Wake(); }
    // True once the thread has ended (every connection freed).
    bool WaitStopped(std::chrono::steady_clock::time_point deadline) { return thread_.WaitEnded(deadline); }

    // 1 invalid, 7 stopping, 13 device limit, else 0: adds the device, takes
    // over a device of the same strategy with the same serial or MAC (which
    // gets the request's id and values), or does nothing when the id and
    // strategy exist already.
    SchedoraStatus AddDevice(ServerDeviceRow request);
    // 1 invalid, else 0.
    SchedoraStatus ModifyDevice(const ServerDeviceRow& request);
    // 7 stopping, else 0; unknown devices are skipped.
    SchedoraStatus RemoveDevices(const DeviceRemoveRequest& request);
    // 7 stopping, 1 id 0, else 0: every device of the strategy, recordings included.
    SchedoraStatus RemoveStrategyDevices(const StrategyRow& request);
    SchedoraStatus ListDevices(std::vector<ServerDeviceRow>* out);
    // AddDevice for each destination, under the source's strategy, until the
    // first 13. 0 always.
    SchedoraStatus AddCopyDestinations(const ChannelCopyRequest& request);
    // 7 stopping, 1 invalid (id, year 1900..9999, month 1..12), 6 unknown
    // device, 12 device being removed, else 0 with DataMap filled.
    SchedoraStatus GetMonthMap(RecordMonthMap* map);

    // The live connection with both ids, or none (also while stopping).
    std::shared_ptr<CDeviceConnection> FindConnection(uint64_t device_id, uint64_t strategy_id);

private:
    // Under mutex_.
    void AddConnectionLocked(const ServerDeviceRow& row, bool login_allowed, bool insert);
    bool UpdateDeviceLocked(const ServerDeviceRow& request);
    void RemoveDeviceRecordsLocked(const ServerDeviceRow& row, bool clean);
    size_t LiveCountLocked() const;
    bool Pass();
    void DeleteRecordFile(const RecordFileRow& row) const;

    CSQLWorker& worker_;
    CStrategyList& strategies_;
    const ServerSettings& settings_;
    std::mutex mutex_;
    std::list<std::shared_ptr<CDeviceConnection>> connections_;  // creation order
    std::list<std::shared_ptr<RecordTableRow>> record_tables_;
    std::atomic<bool> stopping_{false};
    ManagerThread thread_;
};

// Replaces '-' and ':' of a MAC, and '-' of a serial, by '_'.
void NormaliseDeviceIds(ServerDeviceRow* row);

// Days of a month (February by the Gregorian rule).
int DaysInMonth(int year, int month);

}  // namespace cantorel
