// The device registry's link to the recording server: a client device
// record as the Schedora calls take it, and the recording-server seam of the
// client core filled with those calls (modify one device, remove devices).
#pragma once

#include <functional>

#include "device_record.h"
#include "recording_server_seam.h"
#include "schedora_client.h"

namespace talvoro {

// The record's fields the recording server keeps, under the strategy the
// registry's requests name (kRegistryStrategyId).
SchedoraDevice ToSchedoraDevice(const DeviceRecord& record);

// A seam whose calls go to the endpoint the function gives at each call (the
// port may change while the client runs); running: IsCantorelRunning.
RecordingServerSeam MakeRecordingServerSeam(std::function<SchedoraEndpoint()> endpoint);
// The program's seam, installed with SetRecordingServerSeam.
void InstallRecordingServerSeam(std::function<SchedoraEndpoint()> endpoint);

}  // namespace talvoro
