// The records of the Schedora operations, one set for both ends: what a
// request document is written from (client) and read into (recording
// server), what the server's managers keep in their lists, what a reply is
// written from and read back into. Texts are UTF-8; each text field has a width in UTF-16 units that
// includes a terminating zero (kept for the client, whose records are
// fixed UTF-16 arrays), so a StrategyName holds at most 31 units.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace schedora {

enum class SchedoraStatus : int32_t {
    Ok = 0,
    BadRequest = 1,
    NotStarted = 4,
    // The database did not take the command's changes (a full disk, an I/O
    // error, a read-only file, a lock held too long): nothing of it is kept.
    NotStored = 5,
    NoSuchDevice = 6,
    Stopping = 7,
    NotSupported = 8,
    Duplicate = 9,
    NotFound = 10,
    DiskMapLimit = 11,
    Closing = 12,
    DeviceLimit = 13,
    ChannelLimit = 14,
};

// Operation codes of the interface.
enum SchedoraOperate : int32_t {
    kOpListStrategies = 1,
    kOpAddStrategy = 2,
    kOpModifyStrategy = 3,
    kOpDeleteStrategy = 4,
    kOpListDevices = 5,
    kOpAddDevice = 6,
    kOpModifyDevice = 7,
    kOpRemoveDevices = 8,
    kOpListChannels = 9,
    kOpAddChannel = 10,
    kOpModifyChannel = 11,
    kOpDeleteChannel = 12,
    kOpCopyChannel = 13,
    kOpListDiskMaps = 14,
    kOpAddDiskMap = 15,
    kOpModifyDiskMap = 16,
    kOpSearchRecordFiles = 17,
    kOpGlobalFlag = 18,
    kOpMonthDataMap = 19,
};

// Text widths in UTF-16 units with the terminating zero.
inline constexpr int kStrategyNameWidth = 32;
inline constexpr int kMacWidth = 18;
inline constexpr int kUserNameWidth = 32;
inline constexpr int kPasswordWidth = 32;
inline constexpr int kSerialNumWidth = 64;
inline constexpr int kAddressWidth = 262;
inline constexpr int kTimeSegmentWidth = 25;
inline constexpr int kTableNameWidth = 66;
// A recorded file's path, as the client reads it: PATH_MAX.
inline constexpr int kFilePathWidth = 4096;

// Bit 0 of the flags of a strategy or channel row: delete recordings too.
inline constexpr uint32_t kCleanRecordsFlag = 1;

// Strategy mode that turns recording off.
inline constexpr int32_t kStrategyModeDisabled = 3;

struct StrategyRow {
    uint32_t flags = 0;
    uint64_t UniqueId = 0;  // row id in table strategy; 0 until inserted
    int32_t StrategyMode = 0;
    std::string StrategyName;

    bool operator==(const StrategyRow&) const = default;
};

struct ServerDeviceRow {
    uint64_t KeyId = 0;  // id the devList row is stored under; 0 in requests = DeviceId
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;
    int32_t MediaPort = 0;
    int32_t CmdPort = 0;
    int32_t HttpPort = 0;
    int32_t ProtocolType = 0;  // 0 K2V, 1 KXP2P, 2 ONVIF
    std::string Mac;
    std::string UserName;
    std::string Password;
    std::string SerialNum;
    std::string Address;

    bool operator==(const ServerDeviceRow&) const = default;
};

struct DeviceRemoveEntry {
    int32_t CleanRecords = 0;
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;

    bool operator==(const DeviceRemoveEntry&) const = default;
};

struct DeviceRemoveRequest {
    std::vector<DeviceRemoveEntry> entries;  // TotalCount entries

    bool operator==(const DeviceRemoveRequest&) const = default;
};

struct RecordChannelRow {
    uint32_t flags = 0;
    int32_t Enable = 0;
    int32_t Channel = 0;
    int32_t Duration = 0;  // seconds per file
    int32_t RecordFormat = 0;  // 1 MP4
    uint64_t UniqueId = 0;  // row id in table recordChannel
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;
    std::array<std::string, 7> TimeSegment;  // Sunday first; 24 letters each

    bool operator==(const RecordChannelRow&) const = default;
};

struct CopyDestination {
    int32_t Channel = 0;
    uint64_t DeviceId = 0;
    int32_t MediaPort = 0;
    int32_t CmdPort = 0;
    int32_t HttpPort = 0;
    int32_t ProtocolType = 0;
    std::string Mac;
    std::string UserName;
    std::string Password;
    std::string SerialNum;
    std::string Address;

    bool operator==(const CopyDestination&) const = default;
};

struct ChannelCopyRequest {
    int32_t Channel = 0;  // source channel
    uint64_t UniqueId = 0;
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;
    std::vector<CopyDestination> destinations;  // TotalCount entries

    bool operator==(const ChannelCopyRequest&) const = default;
};

struct DiskMapRow {
    uint32_t DiskMap = 0;  // bit i = storage root of letter 'A' + i
    uint64_t UniqueId = 0;  // row id in table disk
    uint64_t StrategyId = 0;
    int32_t StorageStrategy = 0;  // 1 never recycle

    bool operator==(const DiskMapRow&) const = default;
};

struct RecordFileRow {
    uint32_t FileSize = 0;  // bytes (low 32 bits)
    int32_t Channel = 0;
    int32_t RecordType = 0;
    int32_t RecordFormat = 0;
    uint32_t Duration = 0;  // seconds
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;
    uint64_t UniqueId = 0;  // row id in the device's file table
    int64_t StartTime = 0;  // seconds since 1970
    int64_t EndTime = 0;  // 0 while the file is written
    std::string TableName;
    std::string FilePath;

    bool operator==(const RecordFileRow&) const = default;
};

struct RecordSearchRequest {
    int32_t Channel = 0;
    int32_t RecordFormat = 0;
    int32_t RecordType = 0;
    uint64_t UniqueId = 0;
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;
    uint64_t StartTime = 0;
    uint64_t EndTime = 0;

    bool operator==(const RecordSearchRequest&) const = default;
};

struct GlobalFlagRequest {
    int32_t GlobalFlag = 0;  // 2 ends the server
    uint64_t StrategyId = 0;

    bool operator==(const GlobalFlagRequest&) const = default;
};

struct RecordMonthMap {
    int32_t Year = 0;
    int32_t Month = 0;
    int32_t Channel = 0;
    int32_t RecordType = 0;
    uint32_t DataMap = 0;  // bit d-1: day d holds a finished recording
    uint64_t DeviceId = 0;
    uint64_t StrategyId = 0;

    bool operator==(const RecordMonthMap&) const = default;
};

// A row of recordTables: the file table of one device.
struct RecordTableRow {
    uint64_t id = 0;
    uint64_t devId = 0;
    std::string name;
};

// The record a command or query document is read into.
using SchedoraRecord = std::variant<StrategyRow, ServerDeviceRow, DeviceRemoveRequest, RecordChannelRow,
                                    ChannelCopyRequest, DiskMapRow, RecordSearchRequest, GlobalFlagRequest,
                                    RecordMonthMap>;

// What a query reply carries.
using SchedoraList = std::variant<std::vector<StrategyRow>, std::vector<ServerDeviceRow>,
                                  std::vector<RecordChannelRow>, std::vector<DiskMapRow>,
                                  std::vector<RecordFileRow>, RecordMonthMap>;

}  // namespace schedora
