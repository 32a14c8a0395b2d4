// The device page's LAN probe engine: the probe callback, the probe thread
// with its one-second windows, the merge of each cycle into the probe list,
// the hand-off to the auto-add, the refresh and filter commands, and the
// address jobs that give probed devices free addresses through their probe
// configuration. Row changes reach the page as messages posted through the
// message hub, in order; nothing here touches a widget.
#pragma once

#include "app_messages.h"
#include "probe_entry.h"

#include <tarnlink.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvoro {

class DeviceRegistry;
class IDeviceAccess;

// Messages posted to the page window.
// UM_PROBE_ROW: wparam a ProbeRowChange, payload ProbeRowMessage.
inline constexpr unsigned kUmProbeRow = 0x4B0;
// UM_PROBE_CYCLE_DONE: 0 / 0, once per cycle: the device list redraws.
inline constexpr unsigned kUmProbeCycleDone = 0x4B1;
// UM_PROBE_DEVICE_MERGED: wparam the MergeProbedDevice bits (1 address, 2
// firmware), lparam the registered device's id.
inline constexpr unsigned kUmProbeDeviceMerged = 0x4B2;
// UM_LAN_SCAN_RESULT: wparam an address change's result, lparam the row's
// ProbeEntry::self.
inline constexpr unsigned kUmLanScanResult = 0x4B3;
// UM_DEVICE_LIST_CHANGED type 11 (payload ProbeRowMessage): a pending ONVIF
// answer was replaced by the K2V answer at its address.
inline constexpr intptr_t kDeviceListProbeReplaced = 11;

struct ProbeRowMessage final : MessagePayload {
    ProbeRowChange change = ProbeRowChange::kUpdated;
    ProbeEntry entry;
};

// Whether an address is in use on a directly connected network.
enum class ArpAnswer { kTaken, kFree, kError };
class IArpProber {
public:
    virtual ~IArpProber() = default;
    virtual ArpAnswer Probe(uint32_t address) = 0;  // host byte order
};

// The product's probe port block: devices' port 5555 both ways, the
// network-client library's probe address.
TarnlinkProbePorts ProductProbePorts();

// What an address job asks for (the address dialog's values).
struct AddressJobRequest {
    uint32_t first_address = 0;  // host byte order
    uint32_t netmask = 0;
    uint32_t gateway = 0;
    std::string account;
    std::string password;
};

struct ProbeEngineOptions {
    IDeviceAccess* access = nullptr;  // required: the probe start and stop
    TarnlinkProbePorts ports{};       // the block handed to the probe start
    // The registry's calls; null members do nothing (no device registered).
    std::function<bool(const DeviceRecord&)> device_exists;
    std::function<int(DeviceRecord&)> merge_probed;  // bits; record.id the device's
    std::function<void(const DeviceRecord&, bool resolved)> update_conflict;
    BoardNameLookup board_name;
    WindowId page = kNoWindow;          // where changes and results go
    ProcessFlag* library_ready = nullptr;  // null: LibraryReady()
    int window_ms = 1000;
    int shown_interval_ms = 10000;
    int flag_wait_ms = 500;  // longest wait on the ready flag between looks at stop
    int filter = kProbeFilterAll;
    std::function<void(int filter)> save_filter;  // detect_protocol, then WriteSettings
    std::function<bool()> auto_login;           // the setting auto_login
    // The auto-add queue: takes the records when the auto-add is idle (then
    // true), and is woken after every cycle with auto_login on.
    std::function<bool(const std::vector<DeviceRecord>&)> auto_add;
    std::function<void()> wake_auto_add;
    IArpProber* prober = nullptr;  // null: address jobs end at once
    // Address change of one entry (a temporary session and ChangeIpByProbe).
    std::function<int(const ProbeEntry&, uint32_t address, uint32_t netmask, uint32_t gateway)> change_ip;
};

struct DeviceContext;
// The address change of one probed device: a temporary session made from
// the entry with its probe key, netmask and gateway, ChangeIpByProbe.
int ChangeProbedAddress(const ProbeEntry& entry, const std::shared_ptr<const DeviceContext>& context,
                        uint32_t address, uint32_t netmask, uint32_t gateway);
// Fills the registry calls and a change_ip over temporary sessions of the
// registry's context.
void UseRegistry(ProbeEngineOptions& options, DeviceRegistry& registry);

class ProbeEngine {
public:
    explicit ProbeEngine(ProbeEngineOptions options);
    ~ProbeEngine();  // Stop()
    ProbeEngine(const ProbeEngine&) = delete;
    ProbeEngine& operator=(const ProbeEngine&) = delete;

    // Starts the probe thread (one engine probes at a time in a process).
    void Start();
    void Stop();

    // Refresh: nothing during a probe window, else a new cycle at once.
    // False when ignored.
    bool Refresh();
    // The filter (-1, 0, 2); another value is stored, saved and refreshes.
    void SetFilter(int filter);
    int Filter() const { return filter_.load(); }
    // Page shown: a cycle every shown_interval_ms; hidden: only on demand.
    void SetShown(bool shown);
    // Hands over an address job for these rows (ONVIF rows are left out);
    // it replaces one not yet taken. False when no row was left.
    bool StartAddressJob(const AddressJobRequest& request, const std::vector<ProbeEntry>& rows);

    bool Probing() const { return probing_.load(); }
    // A copy of the probe list (for tests and the page's first fill).
    std::vector<ProbeEntry> Rows() const;
    // Cycles finished so far; waits until at least n finished or stop.
    uint64_t Cycles() const;
    bool WaitCycles(uint64_t n, int timeout_ms) const;
    bool WaitJobsDone(uint64_t n, int timeout_ms) const;

    // The callback's work for one answer (public for the tests).
    void OnAnswer(const ProbeRecord& record);

private:
    struct Job {
        AddressJobRequest request;
        std::vector<ProbeEntry> entries;
    };
    static int Callback(const ProbeRecord* record);
    void Loop();
    void RunCycle();
    void RunJob(const Job& job);
    bool Stopping() const;
    void Pulse();
    void PostRow(ProbeRowChange change, const ProbeEntry& entry);

    ProbeEngineOptions options_;
    ProbeAnswerQueue pending_;
    mutable std::mutex rows_mutex_;
    ProbeRows rows_;
    std::atomic<bool> probing_{false};
    std::atomic<int> filter_;
    std::atomic<int> interval_ms_{0};  // < 0 none
    std::unique_ptr<Job> job_;  // under mutex_
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    uint64_t pulses_ = 0;
    uint64_t cycles_ = 0;
    uint64_t jobs_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace talvoro
