// The one reading of UM_DEVICE_LIST_CHANGED for every receiver. lparam holds
// the change type in its low word and flags in its high word; what wparam
// holds depends on the type:
//   2        the address of a zero-terminated int32_t list of device ids,
//            lent for the send (never one id: reading it as one names a
//            device that does not exist and leaves the deleted one alone)
//   3        the address of the new DeviceRecord, lent for the send
//   6, 7     the address of an AreaRecord, lent for the send
//   others   a device or area id
// The view copies nothing: read it while the message is handled.
#pragma once

#include <cstdint>
#include <vector>

#include "device_record.h"
#include "device_registry.h"

namespace talvoro {

class DeviceListChangeView {
public:
    DeviceListChangeView(intptr_t wparam, intptr_t lparam) : wparam_(wparam), lparam_(lparam) {}

    int Type() const { return int(uint32_t(lparam_) & 0xFFFF); }
    uint32_t Flags() const { return (uint32_t(lparam_) >> 16) & 0xFFFF; }
    // The device or area id of the types that carry one; 0 for the others.
    int32_t Id() const;
    // Type 2: the deleted devices, in the sender's order; empty otherwise.
    std::vector<int32_t> DeletedIds() const;
    // Type 2 names this device.
    bool Deletes(int32_t device_id) const;
    // Type 3: the new record; null otherwise.
    const DeviceRecord* Device() const;
    // Types 6 and 7: the area; null otherwise.
    const AreaRecord* Area() const;

private:
    bool CarriesAddress() const;
    intptr_t wparam_;
    intptr_t lparam_;
};

// Type 2 as the senders lend it: the ids with the terminating 0 (ids of 0
// are left out, they would end the list early).
class DeletedDeviceList {
public:
    explicit DeletedDeviceList(const std::vector<int32_t>& ids);
    intptr_t WParam() const { return reinterpret_cast<intptr_t>(list_.data()); }

private:
    std::vector<int32_t> list_;
};

// Sends type 2 for the ids to every panel (handled before the call returns,
// so the list may live on the sender's stack).
void RelayDevicesDeleted(const std::vector<int32_t>& ids);

}  // namespace talvoro
