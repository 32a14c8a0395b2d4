// The client's side of a test against an in-process devsim through the
// real device access library: the library started under a device context
// with both ready flags set, and the simulator's record as the device list
// holds it. Tests that include this link talvoro_client_omnivane.
#pragma once

#include <cstdint>
#include <memory>

#include "device_session.h"
#include "omnivane_device_access.h"

namespace client_test {

// The flags live here because the context points at them: keep this object
// for as long as sessions made with context run.
struct DevsimLibrary {
    // Starts the library (a start it already had is fine) and makes context:
    // 0, or the library's code when it would not start.
    int Start()
    {
        talvoro::IDeviceAccess& access = talvoro::OmnivaneDeviceAccess();
        const int r = access.StartUp();
        if (r != 0 && r != DRSA_ERR_ALREADY_STARTED)
            return r;
        library.Set();
        panels.Set();
        context = std::make_shared<talvoro::DeviceContext>();
        context->access = &access;
        context->library_ready = &library;
        context->panels_ready = &panels;
        return 0;
    }

    talvoro::ProcessFlag library, panels;
    std::shared_ptr<talvoro::DeviceContext> context;
};

// Device 4, "Gate": the simulator listening on port, with its account
// admin/secret and serial SIM-0001.
inline talvoro::DeviceRecord DevsimRecord(uint16_t port, int channels)
{
    talvoro::DeviceRecord d;
    d.id = 4;
    d.alias = "Gate";
    d.address = "127.0.0.1";
    d.port = port;
    d.account = "admin";
    d.password = "secret";
    d.channel_count = channels;
    d.serial = "SIM-0001";
    return d;
}

}  // namespace client_test
