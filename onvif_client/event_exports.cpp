// The event exports: pull points, pushed notices. Per-device exports go
// through WithCamera (8, slot mutex, 9, call).
#include "camera_events.h"
#include "device_table.h"
#include "ipc_onvif.h"

extern "C" {

NETCLIENT_API int netclient_event_createpullpoint(int slot)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif& c) { return c.events.event_createpullpoint(c); });
}

NETCLIENT_API int netclient_event_pullmessage(int slot, int* motion, int* other)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.events.event_pullmessage(motion, other); });
}

NETCLIENT_API int netclient_event_deletepullpoint(int slot)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif& c) { return c.events.event_deletepullpoint(); });
}

NETCLIENT_API int netclient_event_subscribe(int slot)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        // The slot's serial and numeric address are written under its mutex, held here.
        const onvif::DeviceSlot* s = onvif::SlotAt(slot);
        return c.events.event_subscribe(c, slot, s->serial, s->address);
    });
}

NETCLIENT_API int netclient_event_unsubscribe(int slot)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif& c) { return c.events.event_unsubscribe(); });
}

}  // extern "C"

// --- discovery
#include "discovery.h"

extern "C" {

NETCLIENT_API int netclient_probe_device(netclient_probe_cb probe, void* user_value)
{
    return onvif::ProbeDevices(probe, user_value);
}

NETCLIENT_API int netclient_probe_stop(void) { return onvif::StopProbing(); }

}  // extern "C"
// --- end of discovery
