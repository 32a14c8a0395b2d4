// The probe configuration calls of libTarnlink.so, unchanged.
#include "omnivane_device_access.h"

#include <tarnlink.h>

namespace talvoro {

namespace {

// Holds no state; the library's result codes reach the caller without being mapped to
// AppErrorCodes.
class TarnlinkProbeConfig final : public IProbeConfigAccess {
public:
    int DeviceProbeGetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer) override
    {
        return Tarnlink_DeviceProbeGetConfig(mac, probe_kind, credentials, buffer);
    }
    int DeviceProbeSetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer) override
    {
        return Tarnlink_DeviceProbeSetConfig(mac, probe_kind, credentials, buffer);
    }
};

}  // namespace

IProbeConfigAccess& TarnlinkProbeConfigAccess()
{
    // Built on the first call, which C++ makes thread-safe, and kept until the program ends;
    // callers use the reference and never delete it.
    static TarnlinkProbeConfig probe;
    return probe;
}

}  // namespace talvoro
