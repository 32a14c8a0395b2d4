// What a DeviceSession learns of its device and changes on it: the
// executors of the device-information kinds (capabilities, device
// information, channel names, PTZ configuration, alarm output, firmware
// upload, configuration file transfer), the cloud devices' information
// refresh, and the operations callers run on their own thread (a channel's
// display name, the device log, an address change through the LAN probe).
//
// Reads and writes of settings go through the device-settings seam
// (device_settings_port.h); the rest through the device access library.
// The session's buffers (channel names, OSD, multi-line OSD and capability
// blocks) are written on the worker under the session's buffer lock and
// read anywhere under it; no device call runs with the lock held.
//
// Callbacks of uploads and downloads run on the device access library's
// threads and only post messages (owned payloads) or queue commands: no
// window is touched from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_session.h"

namespace talvoro {

// Posted to a firmware upgrade page (UM_UPLOAD_PROGRESS): wparam the row,
// the payload the upload callback's five values.
inline constexpr unsigned kUmUploadProgress = 0x49A;
// Posted to a device page's configuration-file list: wparam the row, the
// payload the text to show in the row's column.
inline constexpr unsigned kUmConfigTransferText = 0x50A;

// Status values of an upload callback (its second value).
inline constexpr int kUploadRunning = 0;
inline constexpr int kUploadDone = 5;
inline constexpr int kUploadCouldNotStart = 8;
// The device answered the upload's request with a refusal: the fifth value
// is its DeviceResultCode.
inline constexpr int kUploadRefused = 9;

struct FirmwareUploadProgress : MessagePayload {
    int32_t values[5] = {};  // bytes sent, status, file size, percent, 0 (kUploadRefused: the code)
};

// Which section of the language file a transfer text comes from.
enum TransferTextSection : int32_t {
    kTransferCtrlText = 0,   // CTRLSTRINGTABLE
    kTransferErrorText = 1,  // ERRORDESCRIPTION
};

struct ConfigTransferText : MessagePayload {
    int32_t row = 0;
    int32_t column = 0;
    int32_t section = kTransferCtrlText;
    int32_t text_id = 0;
};

// CTRLSTRINGTABLE texts of these operations.
inline constexpr int kChannelWordTextId = 135;          // "Channel"
inline constexpr int kTextDownloadFailed = 662;
inline constexpr int kTextConfigurationObtained = 663;
inline constexpr int kTextUploadFailed = 664;
inline constexpr int kTextUploadSucceeded = 665;
inline constexpr int kTextDownloadConnectFailed = 666;
inline constexpr int kTextUploadConnectFailed = 667;
inline constexpr int kTextTransferring = 668;
inline constexpr int kTextDownloading = 675;
inline constexpr int kTextUploadRunning = 677;
inline constexpr int kTextDownloadRunning = 678;
inline constexpr int kTextCleaningUp = 679;

// The remote folder of firmware uploads; the device keeps the local name.
inline constexpr char kFirmwareFolder[] = "/root/edvr/";

// The executors of kinds 7, 8, 9, 10, 21, 24, 25, 26, 27 and 28 (part of
// RegisterCoreSessionExecutors).
void RegisterDeviceInfoExecutors(SessionExecutorTable& table);

// The executors' work, with its result. Each refuses -16 when the session
// is offline or its last login failed and -31 for ONVIF devices before any
// call of the device-settings library (-58 without one).
//
// Capabilities (once; a read block is kept), then the event subscription
// of this login (mask 0x10017 with the AI-event capability, else 23), also
// when the block was read before and for ONVIF devices.
int ReadCapabilities(DeviceSession& session);
// DRSA_GetDeviceInfo: channel count (when the record has none; 1 to 64),
// board type, serial, cloud id, MAC, firmware and the upgrade stage.
int ReadDeviceInfo(DeviceSession& session);
// The OSD block of every channel (1 to 64 channels) and their names; 0
// when the names are there already.
int ReadOsd(DeviceSession& session);
// Renames a channel through its OSD block, keeping a "^" part of the
// device's name on the device; the client keeps the name as given.
int WriteOsd(DeviceSession& session, int channel, const std::string& name);
// The same through the multi-line OSD block, else through WriteOsd.
int WriteMultiOsd(DeviceSession& session, int channel, const std::string& name);
// A multi-line OSD block the device took (block: CUI_MULTI_OSD_SIZE
// bytes): the session keeps it, the channel shows name, the OSD block's
// text follows, and the panels are told (UM_DEVICE_CHANNELS_LOADED).
void KeepWrittenMultiOsd(DeviceSession& session, int channel, const std::string& name,
                         const std::vector<uint8_t>& block);
// The same for a block another writer (the settings window) gave the
// device: the channel shows the block's whole name. kAppParameterError for
// a channel the device lacks or a block of another size.
int TakeChannelName(DeviceSession& session, int channel, const std::vector<uint8_t>& block);
// The worker's information refresh of a cloud device: basic information,
// network information and ports, each until read once.
int RefreshCloudInformation(DeviceSession& session);

// The name of a channel (0-based) as the client shows it: the device's
// name, else "<text 135> <channel + 1, two digits>".
std::string GetChannelDisplayName(const DeviceSession& session, int channel);

// The upload callback of a firmware upload; user is the session.
int FirmwareUploadCallback(int handle, int v1, int v2, int v3, int v4, int v5, void* user);
// The progress callbacks of a configuration file transfer; user is the row.
int ConfigDownloadCallback(int handle, int value1, int value2, void* user);
int ConfigUploadCallback(int handle, int v1, int v2, int v3, int v4, int v5, void* user);

}  // namespace talvoro
