// Device discovery: Brevicam's WS-Discovery answers as OnvifProbeRecords
// for the caller's probe callback.
#pragma once

#include <netclient.h>
#include <onvif_discovery.h>

namespace onvif {

// The record of one answer: size 1200, the uuid behind "uuid:" in the
// endpoint address (cut to 127), IP text, ports 80, the answer's HTTP port
// (80 for 0), 554 and 10000, 1, the hardware and name scopes (cut to 63).
OnvifProbeRecord ProbeRecordOf(const OnvifProbeAnswer& answer);

// Replaces callback and user value and (re)starts probing every 5 s.
int ProbeDevices(netclient_probe_cb cb, void* user);
// Stops probing; no callback after the return.
int StopProbing();

}  // namespace onvif
