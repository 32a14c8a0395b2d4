// How the device registry tells the recording server of a changed or
// removed device, without this library linking the recording-server client:
// the program fills the seam with client/plan's Schedora calls
// (InstallRecordingServerSeam of registry_schedora.h), tests with their own.
// Without a seam nothing is sent.
//
// Also the recording server's entry in config/registry.ini, section
// [Schedora77], which the installer writes and no program changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "schedora/schedora_records.h"

namespace talvoro {

struct DeviceRecord;

struct RecordingServerSeam {
    // Whether the recording server runs; null: IsCantorelRunning().
    std::function<bool()> is_running;
    // SchedoraOperate 7 with the device's record; the result is not used.
    std::function<int(const DeviceRecord&)> modify_device;
    // SchedoraOperate 8; the result is not used.
    std::function<int(const schedora::DeviceRemoveRequest&)> remove_devices;
    // The record search's part: the server's files of one request, and the
    // day bits of a month (the answer replaces the record). 0 or an error.
    std::function<int(const schedora::RecordSearchRequest&, std::vector<schedora::RecordFileRow>&)> list_record_files;
    std::function<int(schedora::RecordMonthMap&)> month_map;
};

// Any thread; the calls run on the caller's thread, outside the seam's lock.
void SetRecordingServerSeam(RecordingServerSeam seam);
RecordingServerSeam GetRecordingServerSeam();
bool RecordingServerRunning();

// The strategy the registry's requests name.
inline constexpr uint64_t kRegistryStrategyId = 1;
// Most entries of one remove request.
inline constexpr size_t kMaxRemoveEntries = 64;

inline constexpr char kRecordingServerKeyFile[] = "registry.ini";
inline constexpr char kRecordingServerSection[] = "Schedora77";
inline constexpr uint16_t kDefaultSchedoraPort = 7777;

// The port of the recording server's Schedora interface: "Port" of
// [Schedora77] in config_dir/registry.ini; 7777 when the file, the section
// or the key is missing or the value is not a port (1 to 65535).
uint16_t ReadSchedoraPort(const std::string& config_dir);

}  // namespace talvoro
