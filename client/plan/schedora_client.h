// The client's side of the recording server's Schedora interface: one
// function per operation the client uses. Each writes the request document
// (platform/schedora), sends it over HTTP to the recording server on
// 127.0.0.1, reads the reply and returns 0 or an AppErrorCode. Commands go
// as PUT and succeed on an empty 2xx answer; queries go as POST and hand back
// what the reply lists. An HTTP status outside 200-299 is a failed transfer.
//
// Calls block the calling thread for the whole transfer, keep no state and
// share nothing, so any thread may call them. They do not check whether the
// server runs; with no server they end in kSchedoraNetworkError once the
// connection is refused or the time-out passes. A request goes only to a
// listener of the caller's own user (platform/system/socket_owner.h);
// another user's listener gets nothing and the call ends in
// kSchedoraNotOwnServer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schedora/schedora_records.h"

namespace talvoro {

// AppErrorCode values of the Schedora calls.
inline constexpr int kSchedoraNoHandle = -61;  // no libcurl handle
inline constexpr int kSchedoraNetworkError = -14;  // transfer failed, or a query got no usable answer
inline constexpr int kSchedoraNoRequest = -22;  // the record makes no request
inline constexpr int kSchedoraUnknownStatus = -34;  // StatusCode outside 0 to 14
inline constexpr int kSchedoraNotOwnServer = -77;  // another user's program listens on the port: nothing sent

// Where the recording server listens. The address is always 127.0.0.1:
// the interface is bound to the loopback interface only.
struct SchedoraEndpoint {
    uint16_t port = 7777;
    // Without limits a server that accepts and never answers would hold the
    // caller (the main window while it closes) for ever.
    long connect_timeout_ms = 3000;
    long transfer_timeout_ms = 60000;
    // A reply larger than this is refused (a year of files of a 64-channel
    // recorder stays well below it).
    size_t max_reply_bytes = size_t(64) << 20;
};

// The process-wide endpoint: the recording server the client core, the
// record search and the plan page all talk to. Set once at start-up from the
// recording server's port setting (tests set it per fixture); port 7777
// until then. Any thread may read or set it.
void SetSchedoraEndpoint(const SchedoraEndpoint& endpoint);
SchedoraEndpoint CurrentSchedoraEndpoint();

// The fields of a client device record that the recording server keeps.
struct SchedoraDevice {
    uint32_t id = 0;
    uint32_t strategy = 0;  // the recording server's strategy id of the device
    uint16_t cmd_port = 0;
    uint16_t http_port = 0;
    uint16_t media_port = 0;
    int32_t protocol = 0;  // ProtocolKind: 0 K2V, 1 KXP2P, 2 ONVIF
    std::string mac;
    std::string account;
    std::string password;
    std::string device_id;  // KXP2P
    std::string address;
    std::string serial;
};

// The server's row of a client device: a KXP2P device is reached by its
// device id, which travels as its Address.
schedora::ServerDeviceRow ToServerDevice(const SchedoraDevice& device);

// A reply's SchedoraStatus (0 to 14) as an AppErrorCode; kSchedoraUnknownStatus
// for any other value.
int SchedoraStatusToError(int32_t status);

// Queries. The list is left empty (nullopt) when the reply carries no list
// element, and on every failure.
int SchedoraListStrategies(const SchedoraEndpoint& endpoint,
                           std::optional<std::vector<schedora::StrategyRow>>& out);
int SchedoraListChannels(const SchedoraEndpoint& endpoint,
                         std::optional<std::vector<schedora::RecordChannelRow>>& out);
int SchedoraListDiskMaps(const SchedoraEndpoint& endpoint, std::optional<std::vector<schedora::DiskMapRow>>& out);
int SchedoraListRecordFiles(const SchedoraEndpoint& endpoint, const schedora::RecordSearchRequest& request,
                            std::optional<std::vector<schedora::RecordFileRow>>& out);
// Sends the request fields of map and, on success, replaces the whole record
// with the reply's fields (0 where the reply lacks them).
int SchedoraGetMonthMap(const SchedoraEndpoint& endpoint, schedora::RecordMonthMap& map);

// Commands.
int SchedoraAddStrategy(const SchedoraEndpoint& endpoint, const schedora::StrategyRow& strategy);
int SchedoraModifyStrategy(const SchedoraEndpoint& endpoint, const schedora::StrategyRow& strategy);
int SchedoraAddDevice(const SchedoraEndpoint& endpoint, const SchedoraDevice& device);
int SchedoraModifyDevice(const SchedoraEndpoint& endpoint, const SchedoraDevice& device);
int SchedoraRemoveDevices(const SchedoraEndpoint& endpoint, const schedora::DeviceRemoveRequest& request);
int SchedoraAddChannel(const SchedoraEndpoint& endpoint, const schedora::RecordChannelRow& channel);
int SchedoraModifyChannel(const SchedoraEndpoint& endpoint, const schedora::RecordChannelRow& channel);
int SchedoraCopyChannel(const SchedoraEndpoint& endpoint, const schedora::ChannelCopyRequest& request);
int SchedoraAddDiskMap(const SchedoraEndpoint& endpoint, const schedora::DiskMapRow& map);
int SchedoraModifyDiskMap(const SchedoraEndpoint& endpoint, const schedora::DiskMapRow& map);
// GlobalFlag 2 asks the recording server to stop and end its process.
int SchedoraSetGlobalFlag(const SchedoraEndpoint& endpoint, const schedora::GlobalFlagRequest& request);

// The calls of the client core, at the process-wide endpoint.
int SchedoraSetGlobalFlag(const schedora::GlobalFlagRequest& request);
int SchedoraModifyDevice(const SchedoraDevice& device);
int SchedoraRemoveDevices(const schedora::DeviceRemoveRequest& request);
int SchedoraListRecordFiles(const schedora::RecordSearchRequest& request,
                            std::optional<std::vector<schedora::RecordFileRow>>& out);
int SchedoraGetMonthMap(schedora::RecordMonthMap& map);

}  // namespace talvoro
