/*
 * Computes PTZ velocities and preset names. TakeConfigurationLimits writes a camera's bounds over
 * those in PtzLimits, and ContinuousVelocity scales these by the speed, so the limits have to be
 * taken before a move is computed. PresetName stands apart from both.
 */
#include "ptz_rules.h"

#include <netclient.h>

#include <cmath>
#include <cstdio>

namespace onvif {

void TakeConfigurationLimits(const OnvifPtzConfiguration& c, PtzLimits* limits)
{
    if (c.has_pan_tilt_limits) {
        // Each bound is judged alone: a maximum of 180 with a minimum of -1 changes only the
        // minimum.
        if (c.pan_tilt_x.max < 10.0f)
            limits->pan_max = c.pan_tilt_x.max;
        if (c.pan_tilt_x.min > -10.0f)
            limits->pan_min = c.pan_tilt_x.min;
        if (c.pan_tilt_y.max < 10.0f)
            limits->tilt_max = c.pan_tilt_y.max;
        if (c.pan_tilt_y.min > -10.0f)
            limits->tilt_min = c.pan_tilt_y.min;
    }
    if (c.has_zoom_limits) {
        limits->zoom_max = c.zoom_x.max;
        limits->zoom_min = c.zoom_x.min;
    }
}

bool ContinuousVelocity(int command, const PtzLimits& l, float s, PtzVelocity* out)
{
    *out = PtzVelocity{};
    const float d = std::fabs((l.zoom_max - l.zoom_min) * s);
    switch (command) {
    // The direction comes from the sign of the limit, as s carries only the speed.
    case NETCLIENT_PTZ_LEFT: out->x = l.pan_min * s; break;
    case NETCLIENT_PTZ_RIGHT: out->x = l.pan_max * s; break;
    case NETCLIENT_PTZ_UP: out->y = l.tilt_max * s; break;
    case NETCLIENT_PTZ_DOWN: out->y = l.tilt_min * s; break;
    case NETCLIENT_PTZ_ZOOM_IN:
        out->zoom = true;
        // With zoom limits -1 to 1 and s 0.8, d is 1.6 and is held to 1.
        out->zoom_x = std::fabs(l.zoom_max) < d ? l.zoom_max : d;
        if (out->zoom_x > 100.0f)
            out->zoom_x = 1.0f;
        return true;
    case NETCLIENT_PTZ_ZOOM_OUT:
        out->zoom = true;
        // Held by zoom_max as well, not zoom_min: limits 0 to 1 at s 0.5 give -0.5.
        out->zoom_x = std::fabs(l.zoom_max) < d ? -std::fabs(l.zoom_max) : -d;
        if (out->zoom_x < -100.0f)
            out->zoom_x = -1.0f;
        return true;
    default: return false;
    }
    out->pan_tilt = true;
    return true;
}

bool PresetName(int mode, int index, std::string* name)
{
    if (index >= NETCLIENT_PTZ_PRESETS)
        return false;
    const char* format = mode == 1 ? "Preset%02d" : mode == 2 ? "%d" : "p_ovf_ptz_%02d";
    char text[32];
    std::snprintf(text, sizeof text, format, index + 1);
    *name = text;
    return true;
}

}  // namespace onvif
