// A device registry as the channel copy picker reads it, scripted by the
// test: areas (a cloud one among them), K2V, ONVIF and KXP2P devices, an
// NVR of four channels and a one-channel source camera; and the plan
// page's channel plans as a set.
#pragma once

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "channel_copy_picker.h"

namespace client_test {

// The overrides read the public vectors directly, so a test changes the registry by editing them
// between calls. Nothing is locked: edits and reads must not overlap on different threads.
class FakePickerSource : public talvoro::IPickerSource {
public:
    // Ids of the standard set.
    static constexpr int32_t kDefaultArea = 1, kHall = 2, kCloudArea = -3;
    static constexpr int32_t kCamera = 10, kOnvif = 11, kP2p = 12, kNvr = 13, kSource = 14;

    // The id makes the identifying fields distinct: id 10 gives mac "02-00-00-00-00-10", serial
    // "SN10" and address 192.0.2.10. It is written in decimal, so keep ids at two digits for a
    // well-formed mac.
    static talvoro::PickerDeviceState Device(int32_t id, int32_t area, int32_t protocol, int32_t type,
                                            uint32_t channels, const char* alias, bool online = true)
    {
        talvoro::PickerDeviceState s;
        s.record.id = id;
        s.record.area_id = area;
        s.record.protocol = protocol;
        s.record.device_type = type;
        s.record.channel_count = channels;
        s.record.alias = alias;
        s.record.mac = "02-00-00-00-00-" + std::to_string(id);
        s.record.serial = "SN" + std::to_string(id);
        s.record.account = "admin";
        s.record.password = "pw" + std::to_string(id);
        s.record.address = "192.0.2." + std::to_string(id);  // documentation range: never reached
        s.record.port = 6060;
        s.record.http_port = 80;
        s.record.media_port = 6061;
        s.online = online;
        return s;
    }

    // Appends without clearing, so a second call doubles every entry, and lookups by id then stop
    // at the first of each pair.
    void AddStandardSet()
    {
        using namespace talvoro;
        areas.push_back({0, kDefaultArea, 2, "default area"});
        areas.push_back({0, kHall, 2, "Hall"});
        areas.push_back({1, kCloudArea, 7, "cloud account"});
        devices.push_back(Device(kCamera, kDefaultArea, kProtocolK2V, kDeviceCamera, 1, "Door"));
        devices.push_back(Device(kOnvif, kHall, kProtocolOnvif, kDeviceOnvifProbed, 1, "Onvif cam"));
        devices.push_back(Device(kP2p, kDefaultArea, kProtocolKXP2P, kDeviceCamera, 1, "P2P cam"));
        // The only device of the set that is offline, and the only one with more than one channel.
        devices.push_back(Device(kNvr, kHall, kProtocolK2V, kDeviceRecorder, 4, "Recorder", false));
        devices.push_back(Device(kSource, kDefaultArea, kProtocolK2V, kDeviceCamera, 1, "Source"));
    }

    std::vector<talvoro::AreaRecord> Areas() const override { return areas; }
    std::vector<talvoro::PickerDeviceState> Devices() const override { return devices; }
    // Gives a copy, so later edits of devices do not show in it; use Find to change an entry.
    std::optional<talvoro::PickerDeviceState> FindDevice(int32_t id) const override
    {
        for (const auto& d : devices)
            if (d.record.id == id)
                return d;
        return std::nullopt;
    }
    // The first matching entry of names wins. Without one, the name comes from ChannelDisplayName
    // with an empty text, even for a device id that is not in devices.
    std::string ChannelName(int32_t device_id, int channel) const override
    {
        for (const auto& [key, name] : names)
            if (key == std::make_pair(device_id, channel))
                return name;
        return talvoro::ChannelDisplayName("", channel);
    }
    // Points into devices for editing in place. Adding or removing devices can invalidate the
    // pointer, so look it up again afterwards.
    talvoro::PickerDeviceState* Find(int32_t id)
    {
        for (auto& d : devices)
            if (d.record.id == id)
                return &d;
        return nullptr;
    }

    std::vector<talvoro::AreaRecord> areas;
    std::vector<talvoro::PickerDeviceState> devices;
    // Each entry is ((device id, channel), name).
    std::vector<std::pair<std::pair<int32_t, int>, std::string>> names;
};

class FakeChannelPlans : public talvoro::IChannelPlans {
public:
    bool HasPlan(uint64_t device_id, int32_t channel) const override
    {
        // Both parts must match: a plan for {13, 2} says nothing about channel 1 of device 13.
        return plans.count({device_id, channel}) != 0;
    }
    std::set<std::pair<uint64_t, int32_t>> plans;
};

}  // namespace client_test
