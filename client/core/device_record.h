// DeviceRecord: what the client keeps of one device, persistent part: one
// row of devtable, or one device of a cloud account. It is the first part of
// every DeviceSession, the element of a cloud account's device list and the
// argument of the registry's add and save operations.
//
// Fields in their fixed order. Texts are UTF-8 and hold at most the number of
// characters their limit gives (the fixed arrays of the record's stored form
// were that many UTF-16 units with the terminating zero); FitDeviceText cuts
// a text to its limit. The record holds texts of any length in memory, so its
// size is not a format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoro {

// ProtocolKind of a device.
enum ProtocolKind : int32_t {
    kProtocolK2V = 0,
    kProtocolKXP2P = 1,
    kProtocolOnvif = 2,
};

// Device types the client tells apart.
enum DeviceTypeCode : int32_t {
    kDeviceCamera = 1,    // IPC
    kDeviceRecorder = 3,  // NVR
    kDeviceOnvifProbed = 5,  // found by ONVIF discovery: the test login is strict
};

// Capability mask bits.
enum DeviceCapability : int32_t {
    kCapLive = 1 << 0,      // live video, reading the PTZ configuration
    kCapPlayback = 1 << 1,  // record search and playback
    kCapPtz = 1 << 2,
    kCapTalk = 1 << 3,
    kCapAudio = 1 << 4,
};

// Character limits of the texts (the stored arrays' widths less one).
inline constexpr size_t kMacChars = 17;
inline constexpr size_t kAliasChars = 63;
inline constexpr size_t kAccountChars = 31;
inline constexpr size_t kPasswordChars = 31;
inline constexpr size_t kBoardTypeChars = 63;
inline constexpr size_t kFirmwareChars = 63;
inline constexpr size_t kCloudIdChars = 63;
inline constexpr size_t kSerialChars = 63;
inline constexpr size_t kProbeTextChars = 63;
inline constexpr size_t kAddressChars = 259;

// Bit 31 of a LoginHandle marks a test login kept for a session to adopt.
inline constexpr uint32_t kKeptLoginBit = 0x80000000u;

struct DeviceRecord {
    uint8_t origin = 0;  // 0 the local database, 1 a cloud account
    uint16_t port = 0;  // command port
    uint16_t http_port = 0;  // rewritten after every login of the worker
    uint16_t media_port = 0;  // from the login; passed with every live connection
    int16_t guest = 0;  // cloud devices: not 0 = the account is a guest ("GUE"), 0 owner ("OWN")
    uint32_t channel_count = 0;
    int32_t capabilities = -1;  // DeviceCapability bits; -1 all (database devices)
    int32_t protocol = kProtocolK2V;  // ProtocolKind
    int32_t device_type = 0;  // DeviceTypeCode
    int32_t id = 0;  // devtable id; cloud devices: the cloud service's id negated (as its device list gives it)
    int32_t area_id = 0;
    int32_t user_id = 0;  // owning local user, or the cloud account's user id
    int32_t kept_login = -1;  // -1 none; a test login's handle with kKeptLoginBit
    std::string cloud_token;  // handed to cloud logins; empty for database devices
    std::string mac;  // six two-digit hexadecimal numbers joined by "-"
    std::string alias;  // display name (derived when empty)
    std::string account;
    std::string password;  // plain in memory; sealed in the database
    std::string board_type;
    std::string firmware;
    std::string cloud_id;  // the P2P service's device id, 19 characters (devtable did)
    std::string serial;
    std::string probe_text;  // a LAN probe answer's second text, kept as found
    std::string address;  // IP address or host name

    bool operator==(const DeviceRecord&) const = default;
};

// The longest prefix of text with at most max_chars characters.
std::string FitDeviceText(std::string_view text, size_t max_chars);
// Cuts every text of the record to its limit.
void FitDeviceRecord(DeviceRecord& record);

// The serial, or the MAC text when the serial is empty.
std::string GetDeviceSerialOrMac(const DeviceRecord& record);
// The cloud id, else the serial, else the MAC.
std::string GetDeviceIdentityText(const DeviceRecord& record);

// A device's folder name among local recordings and snapshots: the serial,
// else the MAC, with every character outside [A-Za-z0-9_.-] replaced by "_";
// an empty or all-dots result becomes "_". The result is always a name the
// recording server's path check accepts, so no device text can leave the
// folder it is put in.
std::string DeviceFolderName(std::string_view serial, std::string_view mac);
std::string DeviceFolderName(const DeviceRecord& record);

}  // namespace talvoro
