// Pure rules of the ONVIF client library's PTZ operations, kept apart so
// that they can be tested without a device: the velocities of a continuous
// move, the limits a PTZ configuration gives, the names of presets by index.
#pragma once

#include <onvif_soap.h>

#include <string>

namespace onvif {

// Pan, tilt and zoom limits (velocities are these times speed / 100), from
// the camera's PTZ configurations; -1.0 and 1.0 until one gives its own.
struct PtzLimits {
    float pan_min = -1.0f, pan_max = 1.0f;
    float tilt_min = -1.0f, tilt_max = 1.0f;
    float zoom_min = -1.0f, zoom_max = 1.0f;
};

// A configuration's limits, when it gives them: pan and tilt bounds only
// when inside +-10 (larger ones are taken for degrees, not the generic
// space), zoom bounds as they are.
void TakeConfigurationLimits(const OnvifPtzConfiguration& configuration, PtzLimits* limits);

struct PtzVelocity {
    bool pan_tilt = false;
    float x = 0, y = 0;
    bool zoom = false;
    float zoom_x = 0;
};

// The velocity of NetclientPtzCommand 2 to 7 at s (speed / 100): pan and
// tilt as a limit times s; zoom as the zoom range times s, held to the
// zoom maximum and, past 100, to 1.0. False for another command.
bool ContinuousVelocity(int command, const PtzLimits& limits, float s, PtzVelocity* out);

// The name of the preset at index in naming mode: the number index + 1 as
// "Preset%02d" (mode 1), "%d" (2) or "p_ovf_ptz_%02d" (any other); false
// for an index of 256 or more, which has no name.
bool PresetName(int mode, int index, std::string* name);

}  // namespace onvif
