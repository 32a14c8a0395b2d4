/*
 * Turns device commands into typed reads and writes over raw byte blocks. A read goes through
 * GetBlock, which fetches a block of the command's size, and then picks fields out with BlockText
 * and BlockWord; a time write builds its block with the matching Put helpers. The helpers check
 * offsets against the block, so a short block yields empty text or 0. Library codes pass back
 * unchanged, 0 meaning success.
 */
#include "device_settings_port.h"

#include <cstdio>
#include <cstring>

#include "device_settings_messages.h"
#include "system/text.h"

namespace talvoro {

std::string BlockText(const std::vector<uint8_t>& block, size_t at, size_t width)
{
    if (at >= block.size())
        return {};
    // A field that runs past the end is shortened: at 8 with width 4 in a 10-byte block, only 2
    // bytes are looked at.
    const size_t n = std::min(width, block.size() - at);
    const auto* p = reinterpret_cast<const char*>(block.data() + at);
    return std::string(p, strnlen(p, n));
}

void PutBlockText(std::vector<uint8_t>& block, size_t at, const std::string& text, size_t width)
{
    // A field that doesn't fit whole is left untouched, not partly written. The zero-width test
    // also keeps width - 1 below from wrapping around.
    if (width == 0 || at + width > block.size())
        return;
    // Clearing the whole field first keeps the tail of a longer old text from showing after a
    // shorter new one.
    std::memset(block.data() + at, 0, width);
    const std::string_view cut = platform::Utf8PrefixBytes(text, width - 1);
    std::memcpy(block.data() + at, cut.data(), cut.size());
}

uint32_t BlockWord(const std::vector<uint8_t>& block, size_t at)
{
    if (at + 4 > block.size())
        return 0;
    // Built byte by byte, so neither host byte order nor alignment matters: 10 27 00 00 (hex)
    // gives 0x2710, 10000.
    const uint8_t* p = block.data() + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutBlockWord(std::vector<uint8_t>& block, size_t at, uint32_t value)
{
    if (at + 4 > block.size())
        return;
    for (int i = 0; i < 4; ++i)
        block[at + size_t(i)] = uint8_t(value >> (8 * i));
}

int GetBlock(IDeviceSettings& settings, const DeviceSettingsLogin& login, int command, const char* path, size_t size,
             std::vector<uint8_t>* block)
{
    // Zeroed before the call, so bytes the library leaves alone read as 0 or "", and a reused
    // vector keeps nothing from an earlier command.
    block->assign(size, 0);
    return settings.Get(login, command, path, block->data(), int(size));
}

int ReadTimeZone(IDeviceSettings& settings, const DeviceSettingsLogin& login, std::string* zone)
{
    std::vector<uint8_t> b;
    const int rc = GetBlock(settings, login, CUI_CMD_TIME_ZONE, nullptr, CUI_TIME_ZONE_SIZE, &b);
    // On failure *zone keeps its old value, unlike the struct reads below, which reset their
    // output.
    if (rc == 0)
        *zone = BlockText(b, CUI_TIME_ZONE_TEXT, CUI_TIME_ZONE_TEXT_WIDTH);
    return rc;
}

int WriteTime(IDeviceSettings& settings, const DeviceSettingsLogin& login, const std::string& wall_clock)
{
    std::vector<uint8_t> b(CUI_TIME_SIZE, 0);
    PutBlockWord(b, CUI_TIME_FLAG, 1);
    PutBlockText(b, CUI_TIME_TEXT, wall_clock, CUI_TIME_TEXT_WIDTH);
    return settings.Set(login, CUI_CMD_TIME, nullptr, b.data(), int(b.size()));
}

int ReadBasicInfo(IDeviceSettings& settings, const DeviceSettingsLogin& login, BasicInfo* info)
{
    std::vector<uint8_t> b;
    const int rc = GetBlock(settings, login, CUI_CMD_BASIC_INFO, nullptr, CUI_BASIC_INFO_SIZE, &b);
    *info = {};
    if (rc != 0)
        return rc;
    info->valid = BlockWord(b, CUI_BASIC_VALID) != 0;
    info->board_type = BlockText(b, CUI_BASIC_BOARD_TYPE, CUI_BASIC_BOARD_TYPE_WIDTH);
    info->serial = BlockText(b, CUI_BASIC_SERIAL, CUI_BASIC_SERIAL_WIDTH);
    info->firmware = BlockText(b, CUI_BASIC_FIRMWARE, CUI_BASIC_FIRMWARE_WIDTH);
    info->channels = BlockWord(b, CUI_BASIC_CHANNELS);
    return 0;
}

int ReadNetworkInfo(IDeviceSettings& settings, const DeviceSettingsLogin& login, NetworkInfo* info)
{
    *info = {};
    std::vector<uint8_t> b;
    int rc = GetBlock(settings, login, CUI_CMD_ACTIVE_INTERFACE, nullptr, CUI_ACTIVE_INTERFACE_SIZE, &b);
    if (rc != 0)
        return rc;
    // An invalid block or any other name falls back to interface 1.
    const bool wifi = BlockWord(b, CUI_ACTIVE_VALID) != 0 &&
                      platform::IEquals(BlockText(b, CUI_ACTIVE_NAME, CUI_ACTIVE_NAME_WIDTH), "WIFI");
    rc = GetBlock(settings, login, CUI_CMD_NETWORK, wifi ? "/Network/Interfaces/2" : "/Network/Interfaces/1",
                  CUI_NETWORK_SIZE, &b);
    if (rc != 0)
        return rc;
    info->valid = BlockWord(b, CUI_NETWORK_VALID) != 0;
    info->address = BlockText(b, CUI_NETWORK_ADDRESS, CUI_NETWORK_ADDRESS_WIDTH);
    info->mac = BlockText(b, CUI_NETWORK_MAC, CUI_NETWORK_MAC_WIDTH);
    return 0;
}

int ReadPorts(IDeviceSettings& settings, const DeviceSettingsLogin& login, PortsInfo* ports)
{
    *ports = {};
    std::vector<uint8_t> b;
    const int rc = GetBlock(settings, login, CUI_CMD_PORTS, nullptr, CUI_PORTS_SIZE, &b);
    if (rc != 0)
        return rc;
    ports->valid = BlockWord(b, CUI_PORTS_VALID) != 0;
    // 16-bit values in 32-bit slots.
    ports->http = uint16_t(BlockWord(b, CUI_PORTS_HTTP));
    // The cast keeps the low 16 bits: a slot holding 0x00011F90 gives 0x1F90, 8080.
    ports->command = uint16_t(BlockWord(b, CUI_PORTS_COMMAND));
    ports->media = uint16_t(BlockWord(b, CUI_PORTS_MEDIA));
    return 0;
}

int ForceRemoteIFrame(IDeviceSettings& settings, const DeviceSettingsLogin& login, int channel)
{
    char path[48];
    // Paths count channels from 1, so channel 0 becomes "/System/1/RemoteForceIFrame".
    std::snprintf(path, sizeof path, "/System/%d/RemoteForceIFrame", channel + 1);
    return settings.Set(login, CUI_CMD_FORCE_IFRAME, path, nullptr, 0);
}

int PtzSettingsSpeed(const PtzSettingsPayload& record)
{
    // An empty block reads as 0 here too, so a payload without one gives speed 0.
    if (BlockWord(record.block, CUI_PTZ_SPEED_SET) == 0)
        return 0;
    return int(BlockWord(record.block, CUI_PTZ_SPEED));
}

}  // namespace talvoro
