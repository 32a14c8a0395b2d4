// Scripted stand-ins of the recording-plan page's model: a recording server
// that records the Operates it is sent, the storage inputs and the devices.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plan_controller.h"

namespace plan_test {

using namespace talvoro;

// Each request takes the lock, logs its Operate number and answers with the code set for it, or 0.
// Tests set the public fields beforehand and read the logs afterwards.
class FakeServer : public ISchedora {
public:
    std::mutex mutex;  // the load thread and the page both call
    bool running = true;
    // Rounds (calls to IsRunning) before the server starts.
    int starts_after = 0;
    std::vector<schedora::StrategyRow> strategies;
    std::vector<schedora::RecordChannelRow> channels;
    std::vector<schedora::DiskMapRow> disk_maps;
    // A code stays in force for all later calls until the test removes it.
    std::map<int, int> refuse;  // Operate -> code
    std::vector<int> ops;  // Operates sent, in order
    std::vector<schedora::DeviceRemoveRequest> removals;
    std::vector<SchedoraDevice> added_devices;
    std::vector<schedora::RecordChannelRow> added_channels;

    bool IsRunning() override
    {
        std::lock_guard lock(mutex);
        // Counts down whatever running says: with 3, the first three calls answer false and the
        // fourth gives the value of running. The calls are not logged in ops.
        if (starts_after > 0) {
            --starts_after;
            return false;
        }
        return running;
    }
    // Under the lock.
    int Op(int n)
    {
        // Logged before the code is looked up, so a refused Operate appears in the list as well.
        ops.push_back(n);
        auto it = refuse.find(n);
        return it == refuse.end() ? 0 : it->second;
    }
    int ListStrategies(std::optional<std::vector<schedora::StrategyRow>>& out) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(1);
        // On a refusal out is left untouched, so a caller can tell a list that was not read from
        // an empty one.
        if (rc == 0)
            out = strategies;
        return rc;
    }
    int ListChannels(std::optional<std::vector<schedora::RecordChannelRow>>& out) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(9);
        if (rc == 0)
            out = channels;
        return rc;
    }
    int ListDiskMaps(std::optional<std::vector<schedora::DiskMapRow>>& out) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(14);
        if (rc == 0)
            out = disk_maps;
        return rc;
    }
    int AddStrategy(const schedora::StrategyRow& row) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(2);
        if (rc == 0) {
            strategies.push_back(row);
            // The id is the number of rows after the add, so the first strategy gets 1.
            strategies.back().UniqueId = strategies.size();
        }
        return rc;
    }
    int ModifyStrategy(const schedora::StrategyRow& row) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(3);
        // Replaces the whole row with the same UniqueId. An unknown id changes nothing and still
        // answers 0.
        if (rc == 0)
            for (auto& s : strategies)
                if (s.UniqueId == row.UniqueId)
                    s = row;
        return rc;
    }
    int AddDevice(const SchedoraDevice& device) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(6);
        // Holds accepted devices only, unlike the modified ones, the removals and the copies,
        // which are kept even when refused.
        if (rc == 0)
            added_devices.push_back(device);
        return rc;
    }
    std::vector<SchedoraDevice> modified_devices;
    int ModifyDevice(const SchedoraDevice& device) override
    {
        std::lock_guard lock(mutex);
        modified_devices.push_back(device);
        return Op(7);
    }
    int RemoveDevices(const schedora::DeviceRemoveRequest& request) override
    {
        std::lock_guard lock(mutex);
        // The request is only recorded. The channels list keeps its rows, so a removal shows in
        // the page's own plans alone.
        removals.push_back(request);
        return Op(8);
    }
    int AddChannel(const schedora::RecordChannelRow& row) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(10);
        // Kept apart from channels, so listing the channels later does not return the added row.
        if (rc == 0)
            added_channels.push_back(row);
        return rc;
    }
    int ModifyChannel(const schedora::RecordChannelRow&) override
    {
        std::lock_guard lock(mutex);
        // The row is not stored; a test sees the change in the page's copy.
        return Op(11);
    }
    std::vector<schedora::ChannelCopyRequest> copies;
    int CopyChannel(const schedora::ChannelCopyRequest& request) override
    {
        std::lock_guard lock(mutex);
        copies.push_back(request);
        return Op(13);
    }
    int AddDiskMap(const schedora::DiskMapRow& row) override
    {
        std::lock_guard lock(mutex);
        const int rc = Op(15);
        if (rc == 0) {
            disk_maps.push_back(row);
            // A fixed id, unlike the strategy ids the tests use, so mixing up the two would show.
            disk_maps.back().UniqueId = 7;
        }
        return rc;
    }
    int ModifyDiskMap(const schedora::DiskMapRow&) override
    {
        std::lock_guard lock(mutex);
        return Op(16);
    }
};

// The page's storage inputs, set directly by the test. Marking the space as checked sets the same
// flag that SpaceChecked reads, so a later Save skips the free space.
class FakeStorage : public IPlanStorage {
public:
    uint64_t free_bytes = uint64_t(100) << 30;
    bool checked = false;
    // 0 makes the page use its default threshold of 10 GiB.
    uint32_t recycle_gib = 0;
    // The second root, so it differs from the first one that the mode 1 inputs check.
    uint32_t automatic = 0b10;
    // Ignores which roots are asked about and gives the same figure for all.
    uint64_t FreeBytes(uint32_t) override { return free_bytes; }
    bool SpaceChecked() override { return checked; }
    uint32_t RecycleSpaceGiB() override { return recycle_gib; }
    void MarkSpaceChecked() override { checked = true; }
    uint32_t AutomaticRoots() override { return automatic; }
};

class FakeDevices : public IPlanDevices {
public:
    std::vector<PlanDevice> devices;
    // Returns a copy of the first match. Nothing is returned for an id not in the list, which is
    // how a test plays a device gone from the registry.
    std::optional<PlanDevice> Find(uint32_t id) override
    {
        for (const auto& d : devices)
            if (d.device.id == id)
                return d;
        return std::nullopt;
    }
    std::vector<PlanDevice> All() override { return devices; }
};

inline PlanDevice Device(uint32_t id, int32_t channels, int32_t protocol = 0)
{
    PlanDevice d;
    d.device.id = id;
    d.device.protocol = protocol;
    d.device.address = "10.0.0." + std::to_string(id);
    d.channels = channels;
    return d;
}

}  // namespace plan_test
