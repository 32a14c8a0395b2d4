/*
 * Reads a device list change by its type, so that a receiver gets an id, a record or nothing, and
 * not an address mistaken for an id. Each accessor tests the type before it casts wparam. For
 * sending, RelayDevicesDeleted builds the zero-terminated list on its own stack and lends its
 * address to the relay.
 */
#include "device_list_change.h"

#include <algorithm>

#include "app_messages.h"

namespace talvoro {

namespace {

constexpr int kModified = 3;
constexpr int kAreaAdded = 6;
constexpr int kAreaRenamed = 7;

}  // namespace

// Id() depends on this test: a type that starts to lend an address must be added here, or Id()
// returns that address cut to 32 bits.
bool DeviceListChangeView::CarriesAddress() const
{
    const int type = Type();
    return type == kDeviceListDeleted || type == kModified || type == kAreaAdded || type == kAreaRenamed;
}

int32_t DeviceListChangeView::Id() const { return CarriesAddress() ? 0 : int32_t(wparam_); }

std::vector<int32_t> DeviceListChangeView::DeletedIds() const
{
    std::vector<int32_t> ids;
    if (Type() != kDeviceListDeleted)
        return ids;
    // A null wparam gives an empty result.
    if (const auto* list = reinterpret_cast<const int32_t*>(wparam_))
        for (; *list != 0; ++list)
            ids.push_back(*list);
    return ids;
}

bool DeviceListChangeView::Deletes(int32_t device_id) const
{
    const std::vector<int32_t> ids = DeletedIds();
    return std::find(ids.begin(), ids.end(), device_id) != ids.end();
}

const DeviceRecord* DeviceListChangeView::Device() const
{
    return Type() == kModified ? reinterpret_cast<const DeviceRecord*>(wparam_) : nullptr;
}

const AreaRecord* DeviceListChangeView::Area() const
{
    const int type = Type();
    return type == kAreaAdded || type == kAreaRenamed ? reinterpret_cast<const AreaRecord*>(wparam_) : nullptr;
}

DeletedDeviceList::DeletedDeviceList(const std::vector<int32_t>& ids)
{
    for (const int32_t id : ids)
        if (id != 0)
            list_.push_back(id);
    list_.push_back(0);
}

void RelayDevicesDeleted(const std::vector<int32_t>& ids)
{
    const DeletedDeviceList list(ids);
    PostRelayMessage(1, kUmDeviceListChanged, list.WParam(), kDeviceListDeleted);
}

}  // namespace talvoro
