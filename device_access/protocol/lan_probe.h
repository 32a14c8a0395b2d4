// The LAN probe of the probe exports: the K2V library's probe and, when the
// ONVIF client library is in the process, its WS-Discovery, both reported
// to one caller's callback. ONVIF answers are converted into the K2V
// library's record layout (source 1 of the third form hands the K2V
// record, source 2 the first bytes of the ONVIF answer).
//
// The callbacks and the user value are kept in globals set before the
// probes start; they are called on the probe threads of both libraries.
#pragma once

#include <drsa_types.h>
#include <netclient.h>

namespace Protocol {

// The ONVIF client library's discovery calls; null members: no ONVIF
// discovery (the library is not in the process).
struct NetclientProbe {
    int (*probe_device)(netclient_probe_cb callback, void* user) = nullptr;
    int (*probe_stop)() = nullptr;
};
// Set before any probe starts.
void SetNetclientProbe(const NetclientProbe& probe);

// A zero-filled ProbeRecord holding what an ONVIF answer tells: its IP
// address text, model text, uuid and second text (each cut to its field),
// the RTSP and HTTP ports, kind 3.
void ConvertOnvifProbeRecord(const OnvifProbeRecord& in, ProbeRecord* out);
// The record of source 2 of the third form: its first bytes, zero-filled.
constexpr size_t kOnvifV3RecordSize = 432;
constexpr size_t kOnvifV3CopiedBytes = 176;

// Second form: both probes to proc; 0.
int DeviceProbeStartV2(const void* ports, DeviceProbeProc proc);
// The K2V library's older start (its probe only, its default ports): the
// library's code.
int DeviceProbeStart(int value, DeviceProbeProc proc);
int DeviceProbeRefresh(int value);
// Both stopped; no probe callback runs after the return; 0.
int DeviceProbeStop();
// Third form: the K2V library's code of its start.
int DeviceProbeStartV3(const void* ports, DeviceProbeV3Proc proc, void* user);
// which 0: the K2V probe (its code), 1: the ONVIF discovery (its code),
// 255: both (0), other values: nothing (0).
int DeviceProbeRefreshV3(int which, int value);

}  // namespace Protocol
