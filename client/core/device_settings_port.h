// The seam to the device-settings library (its CCommonComandSender calls)
// for what the device sessions ask of it. The program fills it with the
// library (device_settings_library.h); tests use the scripted fake of
// tests/client/support. Without one, each operation gives
// kDeviceSettingsMissing. Every call runs on the calling thread and blocks
// for the device's answer.
//
// The blocks are the library's (platform/device_settings/cui_blocks.h):
// the reads below take only the fields named there, each text within its
// field, and pass every other byte through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cui_blocks.h"

namespace talvoro {

// The login a command goes through: the session's LoginHandle (or a
// one-shot login) and its protocol (the library tells KXP2P logins from the
// others).
struct DeviceSettingsLogin {
    int32_t login = -1;
    int32_t protocol = 0;  // ProtocolKind
};

// AppErrorCode when no device-settings library is installed.
inline constexpr int kDeviceSettingsMissing = -58;

class IDeviceSettings {
public:
    virtual ~IDeviceSettings() = default;

    // One command of the library's call pattern (a sender initialised with
    // the login, then Get or Set, then gone): 0 or the library's code.
    // Get fills size bytes of buffer; Set sends size bytes (0 and null for
    // the commands without a block). path: null for commands without one.
    virtual int Get(const DeviceSettingsLogin& login, int command, const char* path, void* buffer, int size) = 0;
    virtual int Set(const DeviceSettingsLogin& login, int command, const char* path, const void* buffer,
                    int size) = 0;
    // The library's conversion of a time-zone text into seconds east of UTC.
    virtual int64_t TimeZoneToSeconds(const std::string& zone) = 0;
};

// ---- Reading and writing fields of the blocks ----

// The text of a field: up to its first zero, at most width bytes (a field
// without a zero ends at its width), "" beyond the block.
std::string BlockText(const std::vector<uint8_t>& block, size_t at, size_t width);
// Writes text into a field of width bytes, zero-padded, cut on a UTF-8
// character boundary so that a zero always ends it.
void PutBlockText(std::vector<uint8_t>& block, size_t at, const std::string& text, size_t width);
// A little-endian 32-bit word; 0 beyond the block.
uint32_t BlockWord(const std::vector<uint8_t>& block, size_t at);
void PutBlockWord(std::vector<uint8_t>& block, size_t at, uint32_t value);

// ---- The reads and writes of the sessions (command numbers in brackets) ----

// Gets a command's block of its size into *block; 0 or the library's code.
int GetBlock(IDeviceSettings& settings, const DeviceSettingsLogin& login, int command, const char* path,
             size_t size, std::vector<uint8_t>* block);

// (5) The device's time-zone text, "" when it names none.
int ReadTimeZone(IDeviceSettings& settings, const DeviceSettingsLogin& login, std::string* zone);
// (6) Sets the device's wall clock, given as "YYYYMMDDThhmmss".
int WriteTime(IDeviceSettings& settings, const DeviceSettingsLogin& login, const std::string& wall_clock);

// (2) The basic information; valid false when the device says it is not.
struct BasicInfo {
    bool valid = false;
    uint32_t channels = 0;
    std::string board_type, serial, firmware;
};
int ReadBasicInfo(IDeviceSettings& settings, const DeviceSettingsLogin& login, BasicInfo* info);

// (18, then 11) The network information of the active interface: the
// second one when "WIFI" is active. The MAC as the device writes it.
struct NetworkInfo {
    bool valid = false;
    std::string address, mac;
};
int ReadNetworkInfo(IDeviceSettings& settings, const DeviceSettingsLogin& login, NetworkInfo* info);

// (23) The ports.
struct PortsInfo {
    bool valid = false;
    uint16_t http = 0, command = 0, media = 0;
};
int ReadPorts(IDeviceSettings& settings, const DeviceSettingsLogin& login, PortsInfo* ports);

// (68) A key frame from a channel (0-based).
int ForceRemoteIFrame(IDeviceSettings& settings, const DeviceSettingsLogin& login, int channel);

}  // namespace talvoro
