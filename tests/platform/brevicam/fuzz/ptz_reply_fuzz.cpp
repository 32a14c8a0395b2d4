// Fuzz target of the PTZ answer readers (configurations, nodes, presets,
// the token of a set preset): any bytes go through each. What must hold
// for every input: no crash, no read outside the input, and every record a
// reader hands out has each text ended inside its field, a list within the
// cap, limits that are finite numbers only when marked present (zero
// otherwise), and no negative preset maximum.
#include "onvif_ops.h"
#include "fuzz_checks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace brevicam;

namespace {

using fuzz_checks::Check;
using fuzz_checks::Ends;

void CheckRange(int present, const OnvifFloatRange& r)
{
    if (present)
        Check(std::isfinite(r.min) && std::isfinite(r.max));
    else
        Check(r.min == 0 && r.max == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    std::vector<OnvifPtzConfiguration> configurations;
    if (ReadReply<ops::PtzGetConfigurations>(body, &configurations)) {
        Check(configurations.size() <= ops::kMaxPtzEntries);
        for (const OnvifPtzConfiguration& c : configurations) {
            Ends(c.token);
            Ends(c.name);
            Ends(c.node_token);
            CheckRange(c.has_pan_tilt_limits, c.pan_tilt_x);
            CheckRange(c.has_pan_tilt_limits, c.pan_tilt_y);
            CheckRange(c.has_zoom_limits, c.zoom_x);
        }
    }
    std::vector<OnvifPtzNode> nodes;
    if (ReadReply<ops::PtzGetNodes>(body, &nodes)) {
        Check(nodes.size() <= ops::kMaxPtzEntries);
        for (const OnvifPtzNode& n : nodes) {
            Ends(n.token);
            Ends(n.name);
            Check(n.maximum_presets >= 0);
        }
    }
    std::vector<OnvifPtzPreset> presets;
    if (ReadReply<ops::PtzGetPresets>(body, &presets)) {
        Check(presets.size() <= ops::kMaxPtzEntries);
        for (const OnvifPtzPreset& p : presets) {
            Ends(p.token);
            Ends(p.name);
        }
    }
    OnvifSetPresetAnswer set{};
    if (ReadReply<ops::PtzSetPreset>(body, &set))
        Ends(set.preset_token);
    ops::Empty none;
    ReadReply<ops::PtzRemovePreset>(body, &none);
    return 0;
}
