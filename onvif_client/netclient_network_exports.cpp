// The netclient_ exports of the network settings, reboot and snapshots:
// shims over the camera's operations through WithCamera (8, slot mutex, 9,
// call).
#include "device_table.h"
#include "ipc_onvif.h"

extern "C" {

NETCLIENT_API int netclient_get_network(int slot, OnvifNetworkConfig* config)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.get_network(config); });
}

NETCLIENT_API int netclient_set_network(int slot, OnvifNetworkConfig* config)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.set_network(config); });
}

NETCLIENT_API int netclient_reboot_device(int slot)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif& c) { return c.reboot_device(); });
}

NETCLIENT_API int netclient_snapshot(int slot, int stream, char* buffer, int* length)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.snapshot(stream, buffer, length); });
}

}  // extern "C"
