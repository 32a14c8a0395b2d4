// Encoder configuration of the ONVIF camera: key frames. Every operation
// runs under the camera's slot mutex, held by its export.
#include "ipc_onvif.h"

#include <cstring>

namespace onvif {

int ipc_onvif::force_keyframe(int stream)
{
    if (stream != 0 && stream != 1)
        return 1;
    OnvifProfileTokenRequest r{};
    std::memcpy(r.profile_token, streams[stream].record.profile_token, sizeof r.profile_token);
    r.profile_token[sizeof r.profile_token - 1] = '\0';
    OnvifRequestDescriptor d = descriptor(0);
    const int ok = media2 ? onvif_tr2_SetSynchronizationPoint(&d, &r) : onvif_SetSynchronizationPoint(&d, &r);
    return ok == 1 ? 0 : 1;
}

}  // namespace onvif
