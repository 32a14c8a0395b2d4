// The PTZ rules alone: the zoom velocity and its caps, the limits a
// configuration gives, the names of presets by index.
#include "ptz_rules.h"

#include <netclient.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using onvif::PtzLimits;
using onvif::PtzVelocity;

TEST(PtzRules, ZoomVelocityIsTheRangeTimesSpeedHeldToTheMaximumAndCappedPast100)
{
    struct Case {
        const char* name;
        float zoom_min, zoom_max, s;
        float in, out;  // zoom in and zoom out
    } cases[] = {
        {"default limits, 0.3", -1, 1, 0.3f, 0.6f, -0.6f},
        {"default limits, 0.5 reaches the maximum", -1, 1, 0.5f, 1.0f, -1.0f},
        {"default limits, 0.6 held to the maximum", -1, 1, 0.6f, 1.0f, -1.0f},
        {"a range of 0..1 at 1.0", 0, 1, 1.0f, 1.0f, -1.0f},
        {"a range of 0..1 at 0.4", 0, 1, 0.4f, 0.4f, -0.4f},
        {"a maximum of 0.5, range 1 at 1.0", -0.5f, 0.5f, 1.0f, 0.5f, -0.5f},
        {"speed 0", -1, 1, 0, 0, 0},
        // A range past 100 is taken for another space: 1.0 and -1.0.
        {"a range of 0..200 at 1.0", 0, 200, 1.0f, 1.0f, -1.0f},
        {"a range of 0..200 at 0.4", 0, 200, 0.4f, 80.0f, -80.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtzLimits limits;
        limits.zoom_min = c.zoom_min;
        limits.zoom_max = c.zoom_max;
        PtzVelocity v;
        ASSERT_TRUE(onvif::ContinuousVelocity(NETCLIENT_PTZ_ZOOM_IN, limits, c.s, &v));
        EXPECT_TRUE(v.zoom);
        EXPECT_FALSE(v.pan_tilt);  // no pan-tilt velocity with a zoom
        EXPECT_NEAR(v.zoom_x, c.in, 1e-6);
        ASSERT_TRUE(onvif::ContinuousVelocity(NETCLIENT_PTZ_ZOOM_OUT, limits, c.s, &v));
        EXPECT_NEAR(v.zoom_x, c.out, 1e-6);
    }
    PtzVelocity v;
    // Commands that are no movement must return false, so a stop is never turned into a velocity.
    for (int command : {0, int(NETCLIENT_PTZ_STOP), 8, -1})
        EXPECT_FALSE(onvif::ContinuousVelocity(command, PtzLimits{}, 0.5f, &v)) << command;
}

TEST(PtzRules, PanAndTiltBoundsAreTakenInsideTenZoomBoundsAlways)
{
    OnvifPtzConfiguration c{};
    c.has_pan_tilt_limits = 1;
    c.pan_tilt_x = {-9.5f, 10.0f};
    c.pan_tilt_y = {-10.0f, 0.25f};
    c.has_zoom_limits = 1;
    c.zoom_x = {0.0f, 300.0f};
    PtzLimits limits;
    onvif::TakeConfigurationLimits(c, &limits);
    EXPECT_EQ(limits.pan_min, -9.5f);
    EXPECT_EQ(limits.pan_max, 1.0f);
    EXPECT_EQ(limits.tilt_min, -1.0f);
    EXPECT_EQ(limits.tilt_max, 0.25f);
    EXPECT_EQ(limits.zoom_min, 0.0f);
    EXPECT_EQ(limits.zoom_max, 300.0f);

    // Absent limits leave what an earlier configuration gave.
    OnvifPtzConfiguration none{};
    // The values are filled in but has_pan_tilt_limits stays 0, so it is the flag that decides.
    none.pan_tilt_x = {-0.1f, 0.1f};
    onvif::TakeConfigurationLimits(none, &limits);
    EXPECT_EQ(limits.pan_min, -9.5f);
    EXPECT_EQ(limits.zoom_max, 300.0f);
}

// Mode 1 pads to two digits, mode 2 writes the bare number, and other modes use the long prefix.
// Index -1 is accepted and gives number 0; 255 is the last index named here, 256 gives none.
TEST(PtzRules, PresetNamesNumberTheIndexPlusOne)
{
    struct Case {
        int mode, index;
        const char* name;  // nullptr: none
    } cases[] = {
        {1, 0, "Preset01"},   {1, 4, "Preset05"},       {1, 99, "Preset100"},     {2, 4, "5"},
        {2, -1, "0"},         {1, -1, "Preset00"},      {0, -1, "p_ovf_ptz_00"},  {0, 4, "p_ovf_ptz_05"},
        {3, 4, "p_ovf_ptz_05"}, {-1, 4, "p_ovf_ptz_05"}, {0, 255, "p_ovf_ptz_256"}, {0, 256, nullptr},
        {2, 1000, nullptr},
    };
    for (const Case& c : cases) {
        std::string name = "unchanged";
        EXPECT_EQ(onvif::PresetName(c.mode, c.index, &name), c.name != nullptr) << c.mode << " " << c.index;
        if (c.name) {
            EXPECT_EQ(name, c.name);
        }
    }
}

}  // namespace
