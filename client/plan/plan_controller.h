#pragma once

// The recording-plan page without widgets: the server's strategy, disk map
// and channel plans as the page keeps them, the load rounds, Save and the
// checks before Copy. The page feeds it the state of its controls and
// shows the codes it returns.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel_copy_picker.h"
#include "schedora_client.h"

namespace talvoro {

// The recording server as the page reaches it: the Schedora calls in the
// product, a script in tests.
class ISchedora {
public:
    virtual ~ISchedora() = default;
    virtual bool IsRunning() = 0;
    virtual int ListStrategies(std::optional<std::vector<schedora::StrategyRow>>& out) = 0;
    virtual int ListChannels(std::optional<std::vector<schedora::RecordChannelRow>>& out) = 0;
    virtual int ListDiskMaps(std::optional<std::vector<schedora::DiskMapRow>>& out) = 0;
    virtual int AddStrategy(const schedora::StrategyRow& row) = 0;
    virtual int ModifyStrategy(const schedora::StrategyRow& row) = 0;
    virtual int AddDevice(const SchedoraDevice& device) = 0;
    virtual int ModifyDevice(const SchedoraDevice& device) = 0;
    virtual int RemoveDevices(const schedora::DeviceRemoveRequest& request) = 0;
    virtual int AddChannel(const schedora::RecordChannelRow& row) = 0;
    virtual int ModifyChannel(const schedora::RecordChannelRow& row) = 0;
    virtual int CopyChannel(const schedora::ChannelCopyRequest& request) = 0;
    virtual int AddDiskMap(const schedora::DiskMapRow& row) = 0;
    virtual int ModifyDiskMap(const schedora::DiskMapRow& row) = 0;
};

// The free-space check's inputs: free bytes under the roots of the DiskMap
// bits, and the [Cantorel] keys of the client's settings.
class IPlanStorage {
public:
    virtual ~IPlanStorage() = default;
    virtual uint64_t FreeBytes(uint32_t disk_map) = 0;
    virtual bool SpaceChecked() = 0;
    virtual uint32_t RecycleSpaceGiB() = 0;  // 0: missing or empty
    virtual void MarkSpaceChecked() = 0;
    // The roots of the automatic plan: all but those on the system drive.
    virtual uint32_t AutomaticRoots() = 0;
};

// A device as the page sends it, with its channel count.
struct PlanDevice {
    SchedoraDevice device;
    int32_t channels = 0;
};

class IPlanDevices {
public:
    virtual ~IPlanDevices() = default;
    virtual std::optional<PlanDevice> Find(uint32_t id) = 0;
    virtual std::vector<PlanDevice> All() = 0;
};

// Waits between load rounds; tests pass one that returns at once, and a
// page that closes makes it return false.
using PlanWait = std::function<bool(int ms)>;

inline constexpr int kPlanLoadRounds = 16;
inline constexpr int kPlanRoundMs = 500;
inline constexpr int32_t kPlanDuration = 1800;
inline constexpr int32_t kPlanFormatMp4 = 1;

// What the page's controls hold when Save runs.
struct PlanSaveInput {
    int32_t mode = 3;  // the selected mode item's data
    uint32_t checked_roots = 0;  // bits of the checked root rows
    int32_t storage = 2;  // the selected storage item's data
    bool channel_selected = false;  // the tree's selection is a channel
    uint32_t device_id = 0;
    int32_t channel = 0;
    bool enable = false;
    std::array<std::string, 7> week;  // the editor's day strings
};

class PlanController : public IChannelPlans {
public:
    PlanController(ISchedora& server, IPlanStorage& storage, IPlanDevices& devices);

    // The load thread's strategy rounds. True when the plan is loaded.
    bool RunLoadRounds(const PlanWait& wait);
    // Loads the channel plans and the disk map while the server runs and
    // none is held.
    void Refresh();

    bool Loaded() const { return loaded_.load(); }
    schedora::StrategyRow Strategy() const;
    schedora::DiskMapRow DiskMap() const;

    int Save(const PlanSaveInput& input);
    // What Save and Copy need first: -66 no server, -64 not loaded, -72 a
    // strategy without id; else 0.
    int CheckReady();
    // The checks before the picker opens: 0 when it may open.
    int CheckCopy(uint32_t device_id, int32_t channel);
    // The enable box was ticked: true when the week is to be filled with
    // "A" and the normal pen selected (no plan for the channel).
    bool EnableFillsWeek(bool checked, uint32_t device_id, int32_t channel) const;
    // Adds the device and its unplanned channels on an "A" week (mode 2);
    // a failure skips the device or channel, the others are still tried.
    // Returns the first failure's code, 0 when every addition went through.
    int AddToAutomaticPlan(const PlanDevice& device);
    // The same for a device of the registry (one just added); an unknown id
    // does nothing.
    void AddToAutomaticPlan(uint32_t device_id);
    // Devices gone from the registry: one Operate 8 for all of them; on
    // success their plans leave the page. Returns the request's code.
    int RemoveDevices(const std::vector<uint32_t>& ids, bool clean_records);
    // A device's record changed: Operate 7 under the current strategy
    // (KXP2P never; the result is not examined).
    void OnDeviceModified(const SchedoraDevice& device);
    // Copies the source channel's plan to the picker's choice: -67 without
    // a source plan; destinations whose device is gone are left out, the
    // others carry the device's current record; one Operate 13, then each
    // destination's plan is replaced or appended.
    int ApplyCopy(uint32_t source_device, int32_t source_channel,
                  const std::vector<schedora::CopyDestination>& chosen);

    // Lookups of the channel plans (each under the lock).
    std::optional<schedora::RecordChannelRow> FindPlan(uint64_t device_id, int32_t channel) const;
    bool DevicePlanned(uint64_t device_id) const;
    std::vector<schedora::RecordChannelRow> Plans() const;
    bool HasPlan(uint64_t device_id, int32_t channel) const override { return FindPlan(device_id, channel).has_value(); }

private:
    int ApplyDiskMap(uint32_t disk_map, int32_t storage);
    int ApplyChannelPlan(const PlanSaveInput& input);
    bool FreeSpaceOk(uint32_t disk_map);
    void ReplaceOrAppend(const schedora::RecordChannelRow& row, bool replace);

    ISchedora& server_;
    IPlanStorage& storage_;
    IPlanDevices& devices_;
    mutable std::mutex mutex_;
    schedora::StrategyRow strategy_;
    schedora::DiskMapRow disk_map_;
    std::vector<schedora::RecordChannelRow> plans_;
    std::atomic<bool> loaded_{false};
};

}  // namespace talvoro

namespace talvoro {

// The product's recording server: the Schedora calls to the endpoint that
// endpoint() gives at each call, running when running() says so
// (IsCantorelRunning when null).
class SchedoraPlanServer : public ISchedora {
public:
    SchedoraPlanServer(std::function<SchedoraEndpoint()> endpoint, std::function<bool()> running = {});
    bool IsRunning() override;
    int ListStrategies(std::optional<std::vector<schedora::StrategyRow>>& out) override;
    int ListChannels(std::optional<std::vector<schedora::RecordChannelRow>>& out) override;
    int ListDiskMaps(std::optional<std::vector<schedora::DiskMapRow>>& out) override;
    int AddStrategy(const schedora::StrategyRow& row) override;
    int ModifyStrategy(const schedora::StrategyRow& row) override;
    int AddDevice(const SchedoraDevice& device) override;
    int ModifyDevice(const SchedoraDevice& device) override;
    int RemoveDevices(const schedora::DeviceRemoveRequest& request) override;
    int AddChannel(const schedora::RecordChannelRow& row) override;
    int ModifyChannel(const schedora::RecordChannelRow& row) override;
    int CopyChannel(const schedora::ChannelCopyRequest& request) override;
    int AddDiskMap(const schedora::DiskMapRow& row) override;
    int ModifyDiskMap(const schedora::DiskMapRow& row) override;

private:
    std::function<SchedoraEndpoint()> endpoint_;
    std::function<bool()> running_;
};

// The product's devices: the registry's sessions with their channel
// counts, each read once.
class RegistryPlanDevices : public IPlanDevices {
public:
    explicit RegistryPlanDevices(DeviceRegistry& registry) : registry_(registry) {}
    std::optional<PlanDevice> Find(uint32_t id) override;
    std::vector<PlanDevice> All() override;

private:
    DeviceRegistry& registry_;
};

}  // namespace talvoro
