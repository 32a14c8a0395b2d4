/*
 * Get and Set each build a SettingsCall and pass it to Answer, which records it, runs the hook and
 * picks the result; only a result of 0 lets Get copy a block out or Set store one. One mutex
 * guards the blocks, scripts, call list and zone offset. It is taken in short separate sections,
 * never across a hook, so a hook can call back into the fake. FillDevice takes no lock itself and
 * stores its blocks through SetBlock.
 */
#include "fake_device_settings.h"

#include <cstring>

namespace client_test {

using namespace talvoro;

void FakeDeviceSettings::SetBlock(int command, const std::string& path, std::vector<uint8_t> block)
{
    std::lock_guard lock(mutex_);
    blocks_[{command, path}] = std::move(block);
}

std::vector<uint8_t> FakeDeviceSettings::Block(int command, const std::string& path) const
{
    std::lock_guard lock(mutex_);
    const auto it = blocks_.find({command, path});
    // A block that is not held and one stored empty both come back as an empty vector.
    return it == blocks_.end() ? std::vector<uint8_t>{} : it->second;
}

void FakeDeviceSettings::QueueResult(int command, int result)
{
    std::lock_guard lock(mutex_);
    // Keyed by command alone, so a Get and a Set of the same command, on whatever path, draw from
    // one queue.
    queued_[command].push_back(result);
}

void FakeDeviceSettings::SetResult(int command, int result)
{
    std::lock_guard lock(mutex_);
    fixed_[command] = result;
}

void FakeDeviceSettings::SetHook(int command, std::function<void(const SettingsCall&)> hook)
{
    std::lock_guard lock(mutex_);
    hooks_[command] = std::move(hook);
}

void FakeDeviceSettings::SetZoneOffset(int64_t seconds)
{
    std::lock_guard lock(mutex_);
    zone_offset_ = seconds;
}

std::vector<SettingsCall> FakeDeviceSettings::Calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<SettingsCall> FakeDeviceSettings::Calls(int command, bool set) const
{
    std::vector<SettingsCall> out;
    for (const SettingsCall& c : Calls())
        if (c.command == command && c.set == set)
            out.push_back(c);
    return out;
}

void FakeDeviceSettings::ClearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// fallback counts only when nothing is scripted. With 5 queued and 3 fixed, the calls give 5, 3, 3
// and so on.
int FakeDeviceSettings::Answer(SettingsCall call, int fallback)
{
    // Copied out under the lock, so a SetHook from the hook itself or another thread cannot
    // destroy the function while it runs.
    std::function<void(const SettingsCall&)> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const auto h = hooks_.find(call.command);
        if (h != hooks_.end())
            hook = h->second;
    }
    if (hook)
        hook(call);
    // Locked again only after the hook, so a result the hook queues or fixes already answers this
    // call.
    std::lock_guard lock(mutex_);
    auto& queue = queued_[call.command];
    if (!queue.empty()) {
        const int r = queue.front();
        queue.erase(queue.begin());
        return r;
    }
    const auto f = fixed_.find(call.command);
    return f != fixed_.end() ? f->second : fallback;
}

int FakeDeviceSettings::Get(const DeviceSettingsLogin& login, int command, const char* path, void* buffer, int size)
{
    SettingsCall call;
    call.command = command;
    call.path = path ? path : "";
    call.login = login.login;
    call.protocol = login.protocol;
    call.size = size;
    // The block is copied before Answer runs, so a hook that replaces it changes the next Get, not
    // this one.
    std::vector<uint8_t> block;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = blocks_.find({command, call.path});
        if (it != blocks_.end()) {
            block = it->second;
            held = true;
        }
    }
    // A scripted result overrides both defaults: a scripted 0 for a missing block gives a zeroed
    // buffer, and a scripted error hides a held block.
    const int rc = Answer(call, held ? 0 : kNoBlock);
    if (rc == 0 && buffer && size > 0) {
        // Zeroed first because the copy stops at the shorter size: an 8-byte block in a 12-byte
        // buffer leaves four zero bytes, and a 12-byte block in an 8-byte buffer is cut without an
        // error.
        std::memset(buffer, 0, size_t(size));
        std::memcpy(buffer, block.data(), std::min(block.size(), size_t(size)));
    }
    return rc;
}

int FakeDeviceSettings::Set(const DeviceSettingsLogin& login, int command, const char* path, const void* buffer,
                            int size)
{
    SettingsCall call;
    call.set = true;
    call.command = command;
    call.path = path ? path : "";
    call.login = login.login;
    call.protocol = login.protocol;
    call.size = size;
    if (buffer && size > 0)
        call.data.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    // Kept aside because call is moved into Answer, while the store below still needs the bytes.
    const std::vector<uint8_t> data = call.data;
    const int rc = Answer(std::move(call), 0);
    // Other commands are recorded with their data, but the block a later Get reads stays as it
    // was.
    const bool has_block = command == CUI_CMD_OSD || command == CUI_CMD_MULTI_OSD;
    if (rc == 0 && has_block) {
        std::lock_guard lock(mutex_);
        // Replaces the whole block, with no merge. A Set without data stores an empty block, which
        // Get then answers with zeros.
        blocks_[{command, path ? path : ""}] = data;
    }
    return rc;
}

int64_t FakeDeviceSettings::TimeZoneToSeconds(const std::string&)
{
    std::lock_guard lock(mutex_);
    return zone_offset_;
}

// Replaces blocks key by key and clears nothing first, so a second call with fewer names leaves
// the higher channels' blocks in place.
void FakeDeviceSettings::FillDevice(const std::vector<std::string>& names, const std::string& active, bool ai)
{
    std::vector<uint8_t> b(CUI_BASIC_INFO_SIZE, 0);
    PutBlockWord(b, CUI_BASIC_VALID, 1);
    PutBlockText(b, CUI_BASIC_BOARD_TYPE, "K2V-SIM", CUI_BASIC_BOARD_TYPE_WIDTH);
    PutBlockText(b, CUI_BASIC_SERIAL, "SIM0000001", CUI_BASIC_SERIAL_WIDTH);
    PutBlockText(b, CUI_BASIC_FIRMWARE, "1.0.0", CUI_BASIC_FIRMWARE_WIDTH);
    PutBlockWord(b, CUI_BASIC_CHANNELS, uint32_t(names.size()));
    SetBlock(CUI_CMD_BASIC_INFO, "", b);

    b.assign(CUI_TIME_ZONE_SIZE, 0);
    PutBlockWord(b, CUI_TIME_ZONE_VALID, 1);
    PutBlockText(b, CUI_TIME_ZONE_TEXT, "GMT+01:00", CUI_TIME_ZONE_TEXT_WIDTH);
    SetBlock(CUI_CMD_TIME_ZONE, "", b);

    const char* interfaces[2][2] = {{"10.1.2.3", "02:00:00:00:00:01"}, {"10.9.9.9", "02:00:00:00:00:02"}};
    for (int i = 0; i < 2; ++i) {
        b.assign(CUI_NETWORK_SIZE, 0);
        PutBlockWord(b, CUI_NETWORK_VALID, 1);
        PutBlockText(b, CUI_NETWORK_ADDRESS, interfaces[i][0], CUI_NETWORK_ADDRESS_WIDTH);
        PutBlockText(b, CUI_NETWORK_MAC, interfaces[i][1], CUI_NETWORK_MAC_WIDTH);
        SetBlock(CUI_CMD_NETWORK, "/Network/Interfaces/" + std::to_string(i + 1), b);
    }
    b.assign(CUI_ACTIVE_INTERFACE_SIZE, 0);
    PutBlockWord(b, CUI_ACTIVE_VALID, 1);
    PutBlockText(b, CUI_ACTIVE_NAME, active, CUI_ACTIVE_NAME_WIDTH);
    SetBlock(CUI_CMD_ACTIVE_INTERFACE, "", b);

    b.assign(CUI_PORTS_SIZE, 0);
    PutBlockWord(b, CUI_PORTS_VALID, 1);
    PutBlockWord(b, CUI_PORTS_HTTP, 8080);
    PutBlockWord(b, CUI_PORTS_COMMAND, 6060);
    PutBlockWord(b, CUI_PORTS_MEDIA, 6061);
    SetBlock(CUI_CMD_PORTS, "", b);

    b.assign(CUI_DEVICE_CAP_SIZE, 0);
    PutBlockWord(b, CUI_CAP_READ, 1);
    PutBlockText(b, CUI_CAP_AI_TEXT, ai ? "true" : "false", CUI_CAP_TEXT_WIDTH);
    // The path depends on the channel count: two names store it under "/System/DeviceCap/1", one
    // name or none under "/System/DeviceCap".
    SetBlock(CUI_CMD_DEVICE_CAP, names.size() > 1 ? "/System/DeviceCap/1" : "/System/DeviceCap", b);

    for (size_t c = 0; c < names.size(); ++c) {
        const std::string n = std::to_string(c + 1);
        b.assign(CUI_PTZ_CONFIG_SIZE, 0);
        PutBlockWord(b, CUI_PTZ_SPEED_SET, 1);
        PutBlockWord(b, CUI_PTZ_SPEED, 5);
        SetBlock(CUI_CMD_PTZ_CONFIG, "/PTZ/" + n + "/Config", b);
        b.assign(CUI_OSD_SIZE, 0);
        // The same name goes into the OSD and the multi-line OSD block, so a reader of either sees
        // the same channel name.
        PutBlockText(b, CUI_OSD_NAME_BLOCK + CUI_NAME_BLOCK_TEXT, names[c], CUI_NAME_TEXT_WIDTH);
        SetBlock(CUI_CMD_OSD, "/Pictures/" + n + "/OSD", b);
        b.assign(CUI_MULTI_OSD_SIZE, 0);
        PutBlockText(b, CUI_MULTI_OSD_NAME, names[c], CUI_MULTI_OSD_NAME_WIDTH);
        SetBlock(CUI_CMD_MULTI_OSD, "/Pictures/" + n + "/MultiOSDV2", b);
    }
}

}  // namespace client_test
