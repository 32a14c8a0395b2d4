/*
 * Builds a tree of areas, devices and channels from an IPickerSource, changes its check marks on
 * clicks and produces copy destinations from the checked channels. Fill creates the tree, and the
 * notification handlers then patch it in place, so check marks on untouched items survive. The
 * tree holds copies of names and states, while ports, address and login are read again from the
 * source when Copy runs. Lookups go by id through FindDeviceItem and FindAreaItem, and a notice
 * about something not in the tree is ignored.
 */
#include "channel_copy_picker.h"

#include <cstdio>

#include "app_messages.h"
#include "device_info_executors.h"
#include "language.h"
#include "text_ids.h"

namespace talvoro {

namespace {

PickerDeviceState StateOf(const DeviceSession& session)
{
    PickerDeviceState s;
    s.record = session.Record();
    s.online = session.IsOnline();
    s.stopping = session.IsStopped();
    return s;
}

}  // namespace

std::string ChannelDisplayName(const std::string& own_name, int channel)
{
    if (!own_name.empty())
        return own_name;
    char number[16];
    // Channels count from 0 inside and from 1 on screen, so channel 0 gives " 01" and channel 11
    // gives " 12". The leading space separates the number from the word.
    std::snprintf(number, sizeof number, " %02d", channel + 1);
    return CtrlText(kChannelWordTextId) + number;
}

std::vector<AreaRecord> RegistryPickerSource::Areas() const
{
    std::vector<AreaRecord> out;
    // A deleted area is left out of the result but still serves as the position from which the
    // walk continues.
    for (AreaRef a = registry_.NextArea({}); a; a = registry_.NextArea(std::move(a)))
        if (!a->Deleted())
            out.push_back(a->Record());
    return out;
}

std::vector<PickerDeviceState> RegistryPickerSource::Devices() const
{
    std::vector<PickerDeviceState> out;
    for (SessionRef s = registry_.NextDevice({}); s; s = registry_.NextDevice(std::move(s)))
        out.push_back(StateOf(*s));
    return out;
}

std::optional<PickerDeviceState> RegistryPickerSource::FindDevice(int32_t id) const
{
    SessionRef s = registry_.FindDevice(id);
    if (!s)
        return std::nullopt;
    return StateOf(*s);
}

std::string RegistryPickerSource::ChannelName(int32_t device_id, int channel) const
{
    SessionRef s = registry_.FindDevice(device_id);
    // With no session to ask, the empty own name makes ChannelDisplayName fall back to the
    // numbered form.
    if (!s)
        return ChannelDisplayName("", channel);
    return GetChannelDisplayName(*s, channel);
}

ChannelCopyPicker::ChannelCopyPicker(const IPickerSource& source, const IChannelPlans* plans, int32_t source_device,
                                     int32_t source_channel)
    : source_(source), plans_(plans), source_device_(source_device), source_channel_(source_channel)
{
}

bool ChannelCopyPicker::Listed(const PickerDeviceState& device) const
{
    if (device.record.protocol == kProtocolKXP2P)
        return false;
    // A source with no other channel has nothing to copy to.
    return !(device.record.id == source_device_ && device.record.channel_count == 1);
}

void ChannelCopyPicker::AddChannels(PickerDeviceItem& item, const PickerDeviceState& device) const
{
    for (uint32_t c = 0; c < device.record.channel_count; ++c) {
        // Leaving out the source channel makes positions and channel numbers differ. For source
        // channel 0 of a device with 4 channels, the items are 1, 2 and 3, and the first item is
        // channel 1. Code that needs the channel number must read ch.channel and not use the
        // index.
        if (device.record.id == source_device_ && int32_t(c) == source_channel_)
            continue;
        PickerChannelItem ch;
        ch.channel = int32_t(c);
        ch.name = source_.ChannelName(device.record.id, int(c));
        item.channels.push_back(std::move(ch));
    }
}

PickerDeviceItem ChannelCopyPicker::MakeDeviceItem(const PickerDeviceState& device) const
{
    PickerDeviceItem item;
    item.id = device.record.id;
    item.alias = device.record.alias;
    item.device_type = device.record.device_type;
    item.online = device.online;
    AddChannels(item, device);
    return item;
}

void ChannelCopyPicker::Fill()
{
    tree_.clear();
    // Read once and matched against each area, so all areas are filled from the same list. An area
    // without devices still gets its item, which lets a device added later find its place.
    const std::vector<PickerDeviceState> devices = source_.Devices();
    for (const AreaRecord& a : source_.Areas()) {
        if (a.cloud)
            continue;
        PickerAreaItem area{a.id, a.name, {}};
        for (const PickerDeviceState& d : devices)
            if (d.record.area_id == a.id && Listed(d))
                area.devices.push_back(MakeDeviceItem(d));
        tree_.push_back(std::move(area));
    }
}

// The pointer leads into the vectors of tree_, so it must not be kept across a call that adds or
// removes items.
PickerDeviceItem* ChannelCopyPicker::FindDeviceItem(int32_t device_id)
{
    for (PickerAreaItem& a : tree_)
        for (PickerDeviceItem& d : a.devices)
            if (d.id == device_id)
                return &d;
    return nullptr;
}

PickerAreaItem* ChannelCopyPicker::FindAreaItem(int32_t area_id)
{
    for (PickerAreaItem& a : tree_)
        if (a.id == area_id)
            return &a;
    return nullptr;
}

bool ChannelCopyPicker::SetDeviceChecked(int32_t device_id, bool checked)
{
    PickerDeviceItem* d = FindDeviceItem(device_id);
    if (!d)
        return false;
    d->checked = checked;
    // Only the first listed channel follows the device's box; the others keep their own marks.
    // Copy looks at channel marks alone, so checking a device without channel items yields no
    // destination.
    if (!d->channels.empty())
        d->channels.front().checked = checked;
    return true;
}

bool ChannelCopyPicker::SetChannelChecked(int32_t device_id, int32_t channel, bool checked)
{
    PickerDeviceItem* d = FindDeviceItem(device_id);
    if (!d)
        return false;
    // Searches by channel number, because the position can differ from it. Position 0 is what ties
    // a channel to the device's box, whatever its number is.
    for (size_t i = 0; i < d->channels.size(); ++i) {
        if (d->channels[i].channel != channel)
            continue;
        d->channels[i].checked = checked;
        if (i == 0)
            d->checked = checked;
        return true;
    }
    return false;
}

bool ChannelCopyPicker::HasPlan(int32_t device_id, int32_t channel) const
{
    if (!plans_ || IsAppClosing())
        return false;
    // Widening through uint32_t keeps the upper 32 bits zero. A direct cast of a negative id would
    // extend the sign and give a different key. Copy builds DeviceId in the same way.
    return plans_->HasPlan(uint64_t(uint32_t(device_id)), channel);
}

PickerImage ChannelCopyPicker::DeviceImage(const PickerDeviceItem& device)
{
    switch (device.device_type) {
    case kDeviceCamera:
    case kDeviceOnvifProbed:
        return device.online ? PickerImage::Ipc : PickerImage::IpcOffline;
    case kDeviceRecorder:
        return device.online ? PickerImage::Nvr : PickerImage::NvrOffline;
    default:
        // Other device types get the area image, whether online or not.
        return PickerImage::Area;
    }
}

PickerImage ChannelCopyPicker::ChannelImage(const PickerDeviceItem& device)
{
    return device.online ? PickerImage::Ipc : PickerImage::IpcOffline;
}

int ChannelCopyPicker::Copy()
{
    result_.clear();
    for (const PickerAreaItem& a : tree_)
        for (const PickerDeviceItem& d : a.devices) {
            // Filled at the first checked channel and reused for the rest of the device, so
            // devices with nothing checked cost no lookup and the destinations of one device agree
            // with each other.
            std::optional<PickerDeviceState> state;
            for (const PickerChannelItem& c : d.channels) {
                if (!c.checked)
                    continue;
                if (!state)
                    state = source_.FindDevice(d.id);
                schedora::CopyDestination dest;
                dest.Channel = c.channel;
                dest.DeviceId = uint64_t(uint32_t(d.id));
                // If the device is no longer found, the destination still goes into the result,
                // with just the channel and device id set.
                if (state) {
                    const DeviceRecord& r = state->record;
                    dest.MediaPort = r.media_port;
                    dest.CmdPort = r.port;
                    dest.HttpPort = r.http_port;
                    dest.ProtocolType = r.protocol;
                    dest.Mac = r.mac;
                    dest.UserName = r.account;
                    dest.Password = r.password;
                    dest.SerialNum = r.serial;
                    dest.Address = r.address;
                }
                result_.push_back(std::move(dest));
            }
        }
    return result_.empty() ? kAppChooseCopyTargets : 0;
}

bool ChannelCopyPicker::OnDeviceListChanged(const DeviceListNotice& n)
{
    switch (n.type) {
    case kPickerDeviceAdded: {
        const std::optional<PickerDeviceState> d = source_.FindDevice(n.id);
        // The FindDeviceItem test keeps a repeated notice from listing the device twice. A device
        // whose area has no item, such as a cloud area that Fill left out, is not added either.
        if (!d || !Listed(*d) || FindDeviceItem(n.id))
            return false;
        PickerAreaItem* area = FindAreaItem(d->record.area_id);
        if (!area)
            return false;
        area->devices.push_back(MakeDeviceItem(*d));
        return true;
    }
    case kPickerDevicesDeleted: {
        bool changed = false;
        for (int32_t id : n.deleted)
            for (PickerAreaItem& a : tree_)
                changed |= std::erase_if(a.devices, [id](const PickerDeviceItem& d) { return d.id == id; }) > 0;
        return changed;
    }
    case kPickerDeviceModified: {
        if (!n.device || n.device->protocol == kProtocolKXP2P)
            return false;
        PickerAreaItem* area = FindAreaItem(n.device->area_id);
        if (!area)
            return false;
        // Looks only under the area named in the notice's record and takes over nothing but the
        // alias.
        for (PickerDeviceItem& d : area->devices)
            if (d.id == n.device->id) {
                d.alias = n.device->alias;
                return true;
            }
        return false;
    }
    case kPickerAreaDeleted:
        // The devices and channels below the area go with it, including their check marks.
        return std::erase_if(tree_, [&](const PickerAreaItem& a) { return a.id == n.id; }) > 0;
    case kPickerAreaAdded:
        if (!n.area || n.area->cloud || FindAreaItem(n.area->id))
            return false;
        tree_.push_back({n.area->id, n.area->name, {}});
        return true;
    case kPickerAreaRenamed: {
        if (!n.area || n.area->cloud)
            return false;
        PickerAreaItem* area = FindAreaItem(n.area->id);
        if (!area)
            return false;
        area->name = n.area->name;
        return true;
    }
    case kPickerChannelsRebuilt: {
        if (!(n.flags & kPickerBuildChannelsFlag))
            return false;
        PickerDeviceItem* item = FindDeviceItem(n.id);
        // Builds channels only for an item that has none. Running AddChannels on a filled item
        // would append the same channels again.
        if (!item || !item->channels.empty())
            return false;
        const std::optional<PickerDeviceState> d = source_.FindDevice(n.id);
        if (!d)
            return false;
        item->online = d->online;
        AddChannels(*item, *d);
        return true;
    }
    default:
        return false;
    }
}

bool ChannelCopyPicker::OnDeviceStatus(int32_t device_id)
{
    PickerDeviceItem* item = FindDeviceItem(device_id);
    if (!item)
        return false;
    const std::optional<PickerDeviceState> d = source_.FindDevice(device_id);
    // A stopping session leaves the item's last online state on display.
    if (!d || d->stopping)
        return false;
    item->online = d->online;
    return true;
}

bool ChannelCopyPicker::OnChannelsLoaded(int32_t device_id)
{
    PickerDeviceItem* item = FindDeviceItem(device_id);
    if (!item)
        return false;
    const std::optional<PickerDeviceState> d = source_.FindDevice(device_id);
    if (!d || d->stopping || d->record.protocol == kProtocolKXP2P)
        return false;
    // Renames the existing items in place, so their check marks stay. Channels are neither added
    // nor removed here.
    for (PickerChannelItem& c : item->channels)
        c.name = source_.ChannelName(device_id, c.channel);
    return true;
}

}  // namespace talvoro
