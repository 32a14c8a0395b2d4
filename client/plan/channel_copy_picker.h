// ChannelCopyPicker: the decisions of the channel copy picker without a
// widget. It builds the tree of areas, devices and channels to which one
// channel's recording plan may be copied, keeps the check states and the
// link between a device and its first channel, keeps the tree up to date
// with device notifications and turns the checked channels into the
// recording server's copy destinations.
//
// Left out: areas of cloud accounts, KXP2P devices (the recording server
// does not record them), the source channel, and the source device when it
// has no other channel.
//
// All calls on one thread (the GUI thread of the dialog).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_record.h"
#include "device_registry.h"
#include "schedora/schedora_records.h"

namespace talvoro {

// A device as the picker reads it: the record and its state, read once.
struct PickerDeviceState {
    DeviceRecord record;
    bool online = false;    // neither marked offline nor a failed last login
    bool stopping = false;  // the session is stopping
};

// What the picker reads of the device registry; the program's form is
// RegistryPickerSource, tests give their own.
class IPickerSource {
public:
    virtual ~IPickerSource() = default;
    virtual std::vector<AreaRecord> Areas() const = 0;  // registry order
    virtual std::vector<PickerDeviceState> Devices() const = 0;  // registry order
    virtual std::optional<PickerDeviceState> FindDevice(int32_t id) const = 0;
    virtual std::string ChannelName(int32_t device_id, int channel) const = 0;
};

// The plan page's channel plans, read under the page's own lock.
class IChannelPlans {
public:
    virtual ~IChannelPlans() = default;
    virtual bool HasPlan(uint64_t device_id, int32_t channel) const = 0;
};

// The name a channel shows: its own name when it has one, else
// CTRLSTRINGTABLE 135 and the channel number from 1 ("Channel 01").
std::string ChannelDisplayName(const std::string& own_name, int channel);

// The registry as the picker reads it. Channel names are the session's
// (GetChannelDisplayName): the name the device gave, else the numbered one.
class RegistryPickerSource : public IPickerSource {
public:
    explicit RegistryPickerSource(DeviceRegistry& registry) : registry_(registry) {}
    std::vector<AreaRecord> Areas() const override;
    std::vector<PickerDeviceState> Devices() const override;
    std::optional<PickerDeviceState> FindDevice(int32_t id) const override;
    std::string ChannelName(int32_t device_id, int channel) const override;

private:
    DeviceRegistry& registry_;
};

// Images of the tree, in the order of the dialog's image list.
enum class PickerImage { Area = 0, Ipc = 1, Nvr = 2, IpcOffline = 3, NvrOffline = 4 };

struct PickerChannelItem {
    int32_t channel = 0;  // 0-based
    std::string name;
    bool checked = false;
};

struct PickerDeviceItem {
    int32_t id = 0;
    std::string alias;
    int32_t device_type = 0;
    bool online = false;
    bool checked = false;
    std::vector<PickerChannelItem> channels;
};

struct PickerAreaItem {
    int32_t id = 0;
    std::string name;
    std::vector<PickerDeviceItem> devices;
};

// A decoded UM_DEVICE_LIST_CHANGED: the change type (lparam's low word),
// its flags (the high word) and what wparam carried.
struct DeviceListNotice {
    int type = 0;
    uint32_t flags = 0;
    int32_t id = 0;  // device or area id (types 1, 5, 12)
    std::vector<int32_t> deleted;  // type 2
    std::optional<DeviceRecord> device;  // type 3
    std::optional<AreaRecord> area;  // types 6, 7
};

// Change types the picker acts on.
inline constexpr int kPickerDeviceAdded = 1;
inline constexpr int kPickerDevicesDeleted = 2;
inline constexpr int kPickerDeviceModified = 3;
inline constexpr int kPickerAreaDeleted = 5;
inline constexpr int kPickerAreaAdded = 6;
inline constexpr int kPickerAreaRenamed = 7;
inline constexpr int kPickerChannelsRebuilt = 12;
// Bit 16 of lparam (bit 0 of the high word) with type 12: the device's
// channel items must be built.
inline constexpr uint32_t kPickerBuildChannelsFlag = 1;

class ChannelCopyPicker {
public:
    ChannelCopyPicker(const IPickerSource& source, const IChannelPlans* plans, int32_t source_device,
                      int32_t source_channel);

    // Builds the tree from the registry (the dialog's start).
    void Fill();
    const std::vector<PickerAreaItem>& Tree() const { return tree_; }

    // A click on a device's check box: the device and its first channel
    // take the state. False when the device is not in the tree.
    bool SetDeviceChecked(int32_t device_id, bool checked);
    // A click on a channel's check box; the device's first channel carries
    // its state to the device.
    bool SetChannelChecked(int32_t device_id, int32_t channel, bool checked);

    // Drawn in the plan colour: the plan page has a plan for the channel.
    // Nothing is marked once the client is closing.
    bool HasPlan(int32_t device_id, int32_t channel) const;

    static PickerImage DeviceImage(const PickerDeviceItem& device);
    static PickerImage ChannelImage(const PickerDeviceItem& device);

    // Copy: the checked channels in tree order as destinations, with the
    // device's address, ports and login from its record. 0, or
    // kAppChooseCopyTargets (-71) when none is checked (result left empty).
    int Copy();
    const std::vector<schedora::CopyDestination>& Result() const { return result_; }

    // Notifications; each returns true when the tree changed.
    bool OnDeviceListChanged(const DeviceListNotice& notice);
    bool OnDeviceStatus(int32_t device_id);
    bool OnChannelsLoaded(int32_t device_id);

    PickerDeviceItem* FindDeviceItem(int32_t device_id);
    PickerAreaItem* FindAreaItem(int32_t area_id);

private:
    bool Listed(const PickerDeviceState& device) const;
    PickerDeviceItem MakeDeviceItem(const PickerDeviceState& device) const;
    void AddChannels(PickerDeviceItem& item, const PickerDeviceState& device) const;

    const IPickerSource& source_;
    const IChannelPlans* plans_;
    const int32_t source_device_;
    const int32_t source_channel_;
    std::vector<PickerAreaItem> tree_;
    std::vector<schedora::CopyDestination> result_;
};

}  // namespace talvoro
