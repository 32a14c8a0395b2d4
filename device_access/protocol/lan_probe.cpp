/*
 * Runs two discovery sources behind one callback. A start function stores the caller's callback in
 * a global and then starts the probes with relay functions, which load that global for each
 * answer, bring the record into the form the caller expects and pass on the callback's return
 * value. The second and third forms keep separate callbacks, so each relay must be paired with the
 * start that fills its global.
 */
#include "protocol/lan_probe.h"

#include "protocol/protocol_k2v.h"

#include <atomic>
#include <cstring>

namespace Protocol {

namespace {

static_assert(sizeof(ProbeRecord) == sizeof(TarnlinkProbeRecord), "the K2V record goes to callers as it is");
static_assert(offsetof(ProbeRecord, media_port) == 86, "RTSP port of an ONVIF answer at 86");

std::atomic<DeviceProbeProc> g_proc{nullptr};
std::atomic<DeviceProbeV3Proc> g_v3_proc{nullptr};
std::atomic<void*> g_v3_user{nullptr};
std::atomic<int (*)(netclient_probe_cb, void*)> g_onvif_probe{nullptr};
std::atomic<int (*)()> g_onvif_stop{nullptr};

int K2VRelay(const TarnlinkProbeRecord* record)
{
    const DeviceProbeProc proc = g_proc.load();
    if (!proc || !record)
        return 0;
    // The callback gets a copy on this stack frame, so its pointer is good only during the call;
    // the size assertion above keeps the memcpy within both records.
    ProbeRecord copy;
    std::memcpy(&copy, record, sizeof copy);
    return proc(&copy);
}

int K2VRelayV3(const TarnlinkProbeRecord* record)
{
    const DeviceProbeV3Proc proc = g_v3_proc.load();
    // The K2V callback has no user argument, so the value comes from the global; the ONVIF relay
    // receives it as its own argument.
    return proc && record ? proc(1, record, g_v3_user.load()) : 0;
}

int OnvifConversion(const OnvifProbeRecord* record, void*)
{
    const DeviceProbeProc proc = g_proc.load();
    if (!proc || !record)
        return 0;
    ProbeRecord converted;
    ConvertOnvifProbeRecord(*record, &converted);
    return proc(&converted);
}

int OnvifConversionV3(const OnvifProbeRecord* record, void* user)
{
    const DeviceProbeV3Proc proc = g_v3_proc.load();
    if (!proc || !record)
        return 0;
    // The caller sees 432 bytes of which the first 176 come from the answer; the other 256 stay
    // zero.
    uint8_t converted[kOnvifV3RecordSize] = {};
    std::memcpy(converted, record, kOnvifV3CopiedBytes);
    return proc(2, converted, user);
}

int OnvifProbe(netclient_probe_cb callback, void* user)
{
    // Without the ONVIF library the pointer is null and the discovery counts as done with 0.
    auto probe = g_onvif_probe.load();
    return probe ? probe(callback, user) : 0;
}

}  // namespace

void SetNetclientProbe(const NetclientProbe& probe)
{
    g_onvif_probe = probe.probe_device;
    g_onvif_stop = probe.probe_stop;
}

void ConvertOnvifProbeRecord(const OnvifProbeRecord& in, ProbeRecord* out)
{
    std::memset(out, 0, sizeof *out);
    CopyText(out->ip, sizeof out->ip, in.ip, sizeof in.ip);
    CopyText(out->board_type_text, sizeof out->board_type_text, in.text1, sizeof in.text1);
    CopyText(out->uuid, sizeof out->uuid, in.uuid, sizeof in.uuid);
    CopyText(out->further_text, sizeof out->further_text, in.text2, sizeof in.text2);
    out->kind = 3;
    out->media_port = in.rtsp_port;
    out->http_port = in.http_port;
}

int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc)
{
    // Stored before either probe starts: a relay that finds no callback drops the answer.
    g_proc = proc;
    Tarnlink_DeviceProbeStartV2(ports, &K2VRelay);
    OnvifProbe(&OnvifConversion, nullptr);
    return DRSA_OK;
}

int DeviceProbeStart(int value, DeviceProbeProc proc)
{
    g_proc = proc;
    return Tarnlink_DeviceProbeStart(value, &K2VRelay);
}

int DeviceProbeRefresh(int value)
{
    Tarnlink_DeviceProbeRefresh(value);
    OnvifProbe(&OnvifConversion, nullptr);
    return DRSA_OK;
}

int DeviceProbeStop()
{
    // The pointer is null when no ONVIF library was set; the K2V probe is stopped in either case.
    if (auto stop = g_onvif_stop.load())
        stop();
    Tarnlink_DeviceProbeStopV2();
    return DRSA_OK;
}

int DeviceProbeStartV3(const void* ports, DeviceProbeV3Proc proc, void* user)
{
    g_v3_proc = proc;
    // Both globals must be set before the starts below, and the user value is read again by later
    // refreshes.
    g_v3_user = user;
    OnvifProbe(&OnvifConversionV3, user);
    return Tarnlink_DeviceProbeStartV2(ports, &K2VRelayV3);
}

int DeviceProbeRefreshV3(int which, int value)
{
    switch (which) {
    case 0:
        return Tarnlink_DeviceProbeRefreshV2(value);
    case 1:
        return OnvifProbe(&OnvifConversionV3, g_v3_user.load());
    case 255:
        Tarnlink_DeviceProbeRefreshV2(value);
        OnvifProbe(&OnvifConversionV3, g_v3_user.load());
        return DRSA_OK;
    default:
        return DRSA_OK;
    }
}

}  // namespace Protocol
