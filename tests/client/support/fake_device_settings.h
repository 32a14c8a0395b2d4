// A scripted stand-in for the device-settings library: it keeps one block
// per command and path as a device would, answers Get from them (a command
// or path it holds nothing for answers 7, as a device lacking the block),
// stores what Set sends for the commands that have a block, records every
// call and replays scripted results (queued ones first, then a fixed one).
// Thread-safe; hooks run without the fake's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device_settings_port.h"

namespace client_test {

struct SettingsCall {
    bool set = false;
    int command = 0;
    std::string path;  // "" for none
    int32_t login = -1;
    int32_t protocol = 0;
    int size = 0;
    std::vector<uint8_t> data;  // what Set sent
};

class FakeDeviceSettings : public talvoro::IDeviceSettings {
public:
    // The result of a Get of a block that is not held.
    static constexpr int kNoBlock = 7;

    void SetBlock(int command, const std::string& path, std::vector<uint8_t> block);
    std::vector<uint8_t> Block(int command, const std::string& path) const;
    // The next Get or Set of command answers result (queued first), or every one.
    void QueueResult(int command, int result);
    void SetResult(int command, int result);
    // Runs after a call of command was recorded, before it is answered.
    void SetHook(int command, std::function<void(const SettingsCall&)> hook);
    void SetZoneOffset(int64_t seconds);

    std::vector<SettingsCall> Calls() const;
    std::vector<SettingsCall> Calls(int command, bool set) const;
    void ClearCalls();

    int Get(const talvoro::DeviceSettingsLogin& login, int command, const char* path, void* buffer, int size) override;
    int Set(const talvoro::DeviceSettingsLogin& login, int command, const char* path, const void* buffer,
            int size) override;
    int64_t TimeZoneToSeconds(const std::string& zone) override;

    // Blocks as the device simulator makes them, for tests that want a
    // whole device: basic information, time zone, network of two
    // interfaces, the active interface, ports, capabilities, and PTZ, OSD
    // and multi-line OSD blocks with the names of channels.
    void FillDevice(const std::vector<std::string>& names, const std::string& active = "ETH0", bool ai = false);

private:
    int Answer(SettingsCall call, int fallback);

    mutable std::mutex mutex_;
    std::map<std::pair<int, std::string>, std::vector<uint8_t>> blocks_;
    std::map<int, std::vector<int>> queued_;
    std::map<int, int> fixed_;
    std::map<int, std::function<void(const SettingsCall&)>> hooks_;
    std::vector<SettingsCall> calls_;
    int64_t zone_offset_ = 0;
};

}  // namespace client_test
