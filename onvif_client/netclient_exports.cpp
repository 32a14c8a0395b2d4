// The netclient_ exports: thin shims over the device table and the camera
// operations. Per-device exports go through WithCamera (8, slot mutex, 9,
// call); no exception leaves a shim.
#include "device_table.h"
// --- events
#include "camera_events.h"
// --- end of events
#include "ipc_onvif.h"

#include <onvif_pools.h>

#include <ctime>
#include <memory>
#include <new>

namespace {

// Runs fn and turns an exception into a result code, since the callers sit behind a C interface
// that cannot carry one. The bad_alloc handler has to come first, as the catch-all would take it
// too.
template <class Fn>
int Guarded(Fn&& fn)
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return NETCLIENT_NO_MEMORY;
    } catch (...) {
        return NETCLIENT_FAILED;
    }
}

// Copies field by field without shifting or checking, so the caller's values must already follow
// std::tm: months from 0, years counted from 1900. Members not set here stay zero.
std::tm CalendarTime(const NetclientCalendarTime& t)
{
    std::tm tm{};
    tm.tm_sec = t.second;
    tm.tm_min = t.minute;
    tm.tm_hour = t.hour;
    tm.tm_mday = t.day;
    tm.tm_mon = t.month;
    tm.tm_year = t.year;
    tm.tm_wday = t.weekday;
    tm.tm_yday = t.yearday;
    tm.tm_isdst = t.dst;
    return tm;
}

// One count serves all four pools set up in netclient_init.
constexpr int kPoolBuffers = 100;

}  // namespace

extern "C" {

// The pools are set up before the monitor starts. An exception on the way ends the sequence and
// comes back as an error code, with the steps already done left in place.
NETCLIENT_API int netclient_init(void)
{
    return Guarded([] {
        sys_buf_init(kPoolBuffers);
        http_msg_buf_fl_init(kPoolBuffers);
        rtsp_parse_buf_init(kPoolBuffers);
        rtsp_msg_buf_fl_init(kPoolBuffers);
        onvif::StartMonitor();
        return NETCLIENT_OK;
    });
}

NETCLIENT_API int netclient_uninit(void)
{
    // The monitor and the cameras stay until the library is unloaded.
    onvif::stop_notification_server();  // events
    // The notification server is stopped before the pools go. The sys_buf pool, set up first, is
    // released last.
    http_msg_buf_fl_deinit();
    rtsp_msg_buf_fl_deinit();
    rtsp_parse_buf_deinit();
    sys_buf_deinit();
    return NETCLIENT_OK;
}

// Uses Guarded directly because WithCamera looks up an existing slot, while here slot is a pointer
// handed on to Login.
NETCLIENT_API int netclient_login(int* slot, const char* address, int port, const char* user, const char* password,
                                  int kind, netclient_status_cb status, void* user_value, int tz)
{
    return Guarded([&] { return onvif::Login(slot, address, port, user, password, kind, status, user_value, tz); });
}

// Also bypasses WithCamera, so this shim takes no slot mutex of its own before Logout runs.
NETCLIENT_API int netclient_logout(int slot)
{
    return Guarded([&] { return onvif::Logout(slot); });
}

// Takes no slot: one call covers the library as a whole, not a single device.
NETCLIENT_API int netclient_async_event(netclient_async_event_cb cb)
{
    onvif::SetAsyncEventCallback(cb);
    return NETCLIENT_OK;
}

NETCLIENT_API int netclient_set_event_status(const char* address)
{
    if (!address)
        return NETCLIENT_BAD_ARGUMENT;
    return Guarded([&] {
        onvif::SetEventStatus(address);
        return NETCLIENT_OK;
    });
}

// Accepted for callers that still set it; the value is ignored and success returned.
NETCLIENT_API int netclient_set_broken_checktime(int) { return NETCLIENT_OK; }

// Tries the credentials on a temporary camera object that never enters the device table, so no
// login or slot is needed. The unnamed arguments have no effect. The object is destroyed when the
// lambda returns, whatever the result.
NETCLIENT_API int netclient_check_password(const char* address, int port, const char* user, const char* password,
                                           int, NetclientCalendarTime, int)
{
    if (!address || !user || !password)
        return NETCLIENT_BAD_ARGUMENT;
    return Guarded([&] {
        // nothrow covers only the allocation of the object itself; an exception from its
        // constructor or the calls below is left to Guarded. The int cast gives both returns the
        // one type that lambda deduction demands.
        std::unique_ptr<onvif::ipc_onvif> camera(new (std::nothrow) onvif::ipc_onvif);
        if (!camera)
            return int(NETCLIENT_NO_MEMORY);
        camera->set_ip(address);
        camera->set_port(port);
        camera->set_login(user, password, nullptr, nullptr);
        return camera->check_password();
    });
}

// Asks the device table directly, without WithCamera's camera lookup.
NETCLIENT_API int netclient_get_devstat(int slot, int* state)
{
    if (!state)
        return NETCLIENT_BAD_ARGUMENT;
    return onvif::DeviceState(slot, state);
}

// The null test comes before WithCamera, so a null pointer is reported as a bad argument even when
// the slot is wrong too. On a slot error *ready is not written.
NETCLIENT_API int netclient_is_readyfor_config(int slot, int* ready)
{
    if (!ready)
        return NETCLIENT_BAD_ARGUMENT;
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        *ready = c.ready_for_config;
        return NETCLIENT_OK;
    });
}

NETCLIENT_API int netclient_get_motion_status(int slot, int* motion)
{
    if (!motion)
        return NETCLIENT_BAD_ARGUMENT;
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        *motion = c.get_motion();
        return NETCLIENT_OK;
    });
}

// Here the null test sits inside the lambda, so a slot error takes precedence over a bad argument.
// Keep the place of the test when editing: it decides which code a caller sees.
NETCLIENT_API int netclient_get_devinfo(int slot, OnvifDeviceInfo* out)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return out ? c.get_devinfo(out) : NETCLIENT_BAD_ARGUMENT;
    });
}

// Passes -1 in the place of the time zone, so it acts exactly like netclient_set_time_withTZ
// called with a tz of -1.
NETCLIENT_API int netclient_set_time(int slot, NetclientCalendarTime utc)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.set_time(CalendarTime(utc), -1); });
}

NETCLIENT_API int netclient_set_time_withTZ(int slot, NetclientCalendarTime utc, int tz)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.set_time(CalendarTime(utc), tz); });
}

// The exports take stream_index last, while the camera's method wants it first; both are ints in
// many of these calls, so a swap would compile.
NETCLIENT_API int netclient_get_support_resolution(int slot, int* mask, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return mask ? c.get_support_resolution(stream_index, mask) : NETCLIENT_BAD_ARGUMENT;
    });
}

// Only the slot is checked; the flag is ignored and nothing is sent to the camera.
NETCLIENT_API int netclient_audio_enable(int slot, int)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif&) { return NETCLIENT_OK; });
}

// --- stream sessions
NETCLIENT_API int netclient_start(int slot, int mode, int fps, int kbps, netclient_frame_cb frame, void* user_value,
                                  int stream_index)
{
    // The camera is called inside WithCamera, so starting and stopping streams of one slot follow
    // one another under its mutex.
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        return c.start_stream(mode, fps, kbps, frame, user_value, stream_index);
    });
}

NETCLIENT_API int netclient_stop(int slot, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.stop_stream(stream_index); });
}

NETCLIENT_API int netclient_getstatus(int slot, int stream_index, int* state)
{
    if (!state)
        return NETCLIENT_BAD_ARGUMENT;
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        // A negative state means the stream index was not accepted. It becomes a bad argument and
        // *state keeps its old value.
        const int s = c.get_stream_state(stream_index);
        if (s < 0)
            return int(NETCLIENT_BAD_ARGUMENT);
        *state = s;
        return int(NETCLIENT_OK);
    });
}

NETCLIENT_API int netclient_get_support_audiocodec(int slot, int* out)
{
    if (!out)
        return NETCLIENT_BAD_ARGUMENT;
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        // Past the slot check the result is OK in every case; what the camera supports is told
        // through out alone.
        c.get_support_audiocodec(out);
        return NETCLIENT_OK;
    });
}
// --- end of stream sessions

// --- PTZ and presets
NETCLIENT_API int netclient_ptz_init(int slot, OnvifPtzInfo* info)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return info ? c.ptz_init(info) : NETCLIENT_BAD_ARGUMENT; });
}

NETCLIENT_API int netclient_ptz_setmode(int slot, int mode)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        // Stores the mode as given, with no range check and no request to the device at this
        // point.
        c.ptz_mode = mode;
        return NETCLIENT_OK;
    });
}

NETCLIENT_API int netclient_ptz_control(int slot, int command, int speed)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.ptz_control(command, speed); });
}

NETCLIENT_API int netclient_ptz_preset(int slot, int operation, int preset)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.ptz_preset(operation, preset); });
}

NETCLIENT_API int netclient_ptz_presetbytoken(int slot, int operation, char* token, const char* name)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        // Relies on the operations from PRESET_SET to PRESET_GOTO being consecutive numbers. Those
        // need a token and PRESET_SET a name as well; operations outside the range go to the
        // camera even with null pointers.
        const bool uses_token = operation >= NETCLIENT_PRESET_SET && operation <= NETCLIENT_PRESET_GOTO;
        if ((uses_token && !token) || (operation == NETCLIENT_PRESET_SET && !name))
            return int(NETCLIENT_BAD_ARGUMENT);
        return c.ptz_presetbytoken(operation, token, name);
    });
}

NETCLIENT_API int netclient_ptz_presetlist(int slot, OnvifPtzInfo** out)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.ptz_presetlist(out); });
}
// --- end of PTZ and presets

}  // extern "C"

// --- encoder configuration
// 0 after the slot check whatever the device answered: the device access
// library asks for a key frame after each open and carries on either way.
NETCLIENT_API int netclient_forcekeyframe(int slot, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        c.force_keyframe(stream_index);
        return NETCLIENT_OK;
    });
}

// Mind the order: stream_index moves from last to first on the way to the camera.
NETCLIENT_API int netclient_setfps(int slot, int fps, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.setfps(stream_index, fps); });
}

NETCLIENT_API int netclient_setbitrate(int slot, int kbps, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.setbitrate(stream_index, kbps); });
}

// Despite its name this carries no codec, only resolution, bitrate and frame rate;
// netclient_set_codec is the one that passes a codec.
NETCLIENT_API int netclient_setcodec(int slot, int resolution, int kbps, int fps, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.setcodec(stream_index, resolution, kbps, fps); });
}

// fps is handed on untested, so a null pointer reaches the camera's getfps.
NETCLIENT_API int netclient_getfps(int slot, int* fps, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.getfps(stream_index, fps); });
}

// 0 whatever the read gave: callers take the value as a hint.
NETCLIENT_API int netclient_getbitrate(int slot, int* kbps, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
        c.getbitrate(stream_index, kbps);
        return NETCLIENT_OK;
    });
}

NETCLIENT_API int netclient_getresolution(int slot, int* resolution, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.getresolution(stream_index, resolution); });
}

NETCLIENT_API int netclient_get_capabilitys(int slot, OnvifEncoderOptions* out, int stream_index)
{
    return onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) { return c.get_cap(stream_index, out); });
}

// Answers OK for a usable slot and leaves the buffer behind the pointer unwritten.
NETCLIENT_API int netclient_get_all_stream_support(int slot, void*)
{
    return onvif::WithCamera(slot, [](onvif::ipc_onvif&) { return NETCLIENT_OK; });
}

namespace {

// The three exports whose slot travels as a pointer-sized value; one out
// of the int range names no slot.
int SlotOf(void* slot)
{
    // The range test is done at full width before narrowing. With 64-bit pointers a plain cast
    // would turn 0x100000001 into slot 1; here it becomes NETCLIENT_SLOTS, one past the last valid
    // slot.
    const intptr_t value = reinterpret_cast<intptr_t>(slot);
    return value >= 0 && value < NETCLIENT_SLOTS ? int(value) : NETCLIENT_SLOTS;
}

}  // namespace

NETCLIENT_API int netclient_get_support_codec(void* slot, stream_codec_capability_t* out, unsigned stream_index)
{
    // 0 and 1 pass; a larger value becomes -1, so a huge unsigned number never depends on how it
    // converts to int.
    const int stream = stream_index <= 1 ? int(stream_index) : -1;
    return onvif::WithCamera(SlotOf(slot), [&](onvif::ipc_onvif& c) { return c.get_support_codec(stream, out); });
}

NETCLIENT_API int netclient_get_codec(void* slot, eIPC_CodecType* codec, int* resolution, int* kbps, int* fps, int*,
                                      int*, int stream_index)
{
    return onvif::WithCamera(SlotOf(slot), [&](onvif::ipc_onvif& c) {
        // The camera writes an int, the caller expects an enum, hence the local. If code is still
        // 0 after the call, *codec keeps its value; otherwise it is set even when result reports
        // an error. The two unnamed pointers are never written.
        int code = 0;
        const int result = c.get_codec(stream_index, codec ? &code : nullptr, resolution, kbps, fps);
        if (codec && code != 0)
            *codec = static_cast<eIPC_CodecType>(code);
        return result;
    });
}

NETCLIENT_API int netclient_set_codec(void* slot, eIPC_CodecType codec, int resolution, int kbps, int fps, int, int,
                                      int stream_index)
{
    // The two unnamed ints are dropped; the codec travels on as a plain int.
    return onvif::WithCamera(SlotOf(slot), [&](onvif::ipc_onvif& c) {
        return c.set_codec(stream_index, int(codec), resolution, kbps, fps);
    });
}
// --- end of encoder configuration
