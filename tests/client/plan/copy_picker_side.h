// The client side of channel_copy_e2e_test: the picker over the scripted
// registry. Kept apart because the client core's device headers and the
// recording server's share names and cannot meet in one file.
#pragma once

#include <cstdint>
#include <vector>

#include "schedora_client.h"

namespace client_test {

struct PickerSide {
    // The recording server's records of the source camera, the NVR and the
    // ONVIF camera of the scripted registry.
    std::vector<talvoro::SchedoraDevice> devices;
    int32_t source_device = 0;
    int32_t nvr = 0;
    int32_t onvif = 0;
    // Copy's code and its destinations: the NVR's device item (its first
    // channel), the NVR's channel 2 and the ONVIF camera.
    int copy_result = -1;
    std::vector<schedora::CopyDestination> destinations;
};

PickerSide RunPickerSide(uint32_t strategy);

}  // namespace client_test
