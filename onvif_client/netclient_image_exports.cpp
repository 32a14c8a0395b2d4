// The netclient_ exports of the image and overlay settings: shims over the
// camera's operations through WithCamera (8, slot mutex, 9, call).
#include "device_table.h"
#include "ipc_onvif.h"

extern "C" {

// As in the other shims here that test a pointer, the test runs inside the lambda: a slot error is
// returned before a null pointer is noticed.
NETCLIENT_API int netclient_get_image_color(int slot, OnvifImageColor* color)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return color ? c.get_image_color(color) : NETCLIENT_BAD_ARGUMENT;
    });
}

NETCLIENT_API int netclient_set_image_color(int slot, OnvifImageColor* color)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return color ? c.set_image_color(color) : NETCLIENT_BAD_ARGUMENT;
    });
}

// Keeps the call available but ignores all five values; netclient_set_image_color is the one that
// reaches the camera.
NETCLIENT_API int netclient_set_color(int slot, int, int, int, int, int)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif&) { return NETCLIENT_OK; });
}

NETCLIENT_API int netclient_get_osd_opt(int slot, OnvifOsdOptions* options)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return options ? c.get_osd_opt(options) : NETCLIENT_BAD_ARGUMENT;
    });
}

NETCLIENT_API int netclient_get_osd(int slot, OnvifOsdConfig* osd)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return osd ? c.get_osd(osd) : NETCLIENT_BAD_ARGUMENT;
    });
}

// The configuration is passed by non-const pointer, straight from the caller and without a copy,
// so it must stay valid until the call returns.
NETCLIENT_API int netclient_set_osd(int slot, OnvifOsdConfig* osd)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return osd ? c.set_osd(osd) : NETCLIENT_BAD_ARGUMENT;
    });
}

// Has no text argument and changes nothing; the result only tells whether the slot is usable.
NETCLIENT_API int netclient_set_osdtext(int slot)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif&) { return NETCLIENT_OK; });
}

NETCLIENT_API int netclient_get_mosaic(int slot, OnvifPrivacyMaskList* masks)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return masks ? c.get_mosaic(masks) : NETCLIENT_BAD_ARGUMENT;
    });
}

NETCLIENT_API int netclient_create_mosaic(int slot, OnvifPrivacyMask* mask)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return mask ? c.create_mosaic(mask) : NETCLIENT_BAD_ARGUMENT;
    });
}

// A mask is named by its token here, not by its position in the list that netclient_get_mosaic
// fills.
NETCLIENT_API int netclient_del_mosaic(int slot, const char* token)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return token ? c.del_mosaic(token) : NETCLIENT_BAD_ARGUMENT;
    });
}

// Neither pointer is tested in this shim, so null for motion or tamper goes through to
// get_motion_config.
NETCLIENT_API int netclient_get_motion_config(int slot, OnvifMotionConfig* motion, OnvifTamperConfig* tamper)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.get_motion_config(motion, tamper); });
}

// Same rule as for reading: both pointers are handed on as they are, and set_motion_config's
// result is returned unchanged.
NETCLIENT_API int netclient_set_motion_config(int slot, OnvifMotionConfig* motion, OnvifTamperConfig* tamper)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.set_motion_config(motion, tamper); });
}

}  // extern "C"
