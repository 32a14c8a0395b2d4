// PTZ and presets of the ONVIF camera: continuous moves and stops, the
// preset cache (OnvifPtzInfo) and presets by index or by device token.
// Every operation runs under the camera's slot mutex, held by its export.
#include "ipc_onvif.h"

#include "onvif_rules.h"

#include <cstring>

namespace onvif {

namespace {

template <size_t N>
std::string_view Text(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

// The bytes a caller's token buffer of netclient_ptz_presetbytoken holds.
constexpr size_t kCallerTokenBytes = 100;

// A descriptor for a PTZ request; false when the camera announced no PTZ
// service (nothing is sent then).
bool PtzDescriptor(const ipc_onvif& camera, OnvifRequestDescriptor* d)
{
    if (!camera.ptz_addr[0])
        return false;
    *d = camera.descriptor(0);
    return true;
}

// The ProfileToken of PTZ requests: the stream-1 profile's, empty while
// the profiles have not been read.
std::string_view ProfileToken(const ipc_onvif& camera) { return Text(camera.streams[1].record.profile_token); }

// RemovePreset or GotoPreset of token: 0 when the device took it, else 1.
int PresetCall(const ipc_onvif& camera, int (*call)(OnvifRequestDescriptor*, const OnvifPresetRequest*),
               std::string_view token)
{
    OnvifRequestDescriptor d;
    OnvifPresetRequest request{};
    CopyField(request.profile_token, ProfileToken(camera));
    CopyField(request.preset_token, token);
    return PtzDescriptor(camera, &d) && call(&d, &request) ? 0 : 1;
}

}  // namespace

int ipc_onvif::read_ptz_configurations()
{
    OnvifRequestDescriptor d;
    OnvifPtzConfigurationList list{};
    if (!PtzDescriptor(*this, &d) || !onvif_GetConfigurations(&d, &list))
        return 1;
    // Every configuration in turn: the last one decides.
    for (int i = 0; i < list.count; ++i) {
        const OnvifPtzConfiguration& c = list.configurations[i];
        if (c.name[0])
            CopyField(ptz_config_name, Text(c.name));
        if (c.token[0])
            CopyField(ptz_config_token, Text(c.token));
        TakeConfigurationLimits(c, &ptz_limits);
    }
    onvif_free_PTZConfigurations(&list);
    return 0;
}

int ipc_onvif::read_ptz_nodes()
{
    OnvifRequestDescriptor d;
    OnvifPtzNodeList list{};
    if (!PtzDescriptor(*this, &d) || !onvif_GetNodes(&d, &list))
        return 1;
    for (int i = 0; i < list.count; ++i)
        ptz_info.max_presets = list.nodes[i].maximum_presets;
    onvif_free_PTZNodes(&list);
    return 0;
}

int ipc_onvif::refresh_presets()
{
    OnvifRequestDescriptor d;
    OnvifPtzPresetsRequest request{};
    OnvifPtzPresetList list{};
    // Without a profile, the presets of the PTZ configuration's name.
    const std::string_view profile = ProfileToken(*this);
    CopyField(request.profile_token, profile.empty() ? Text(ptz_config_name) : profile);
    if (!PtzDescriptor(*this, &d) || !onvif_GetPresets(&d, &request, &list))
        return 1;
    int n = 0;
    preset_tokens.clear();
    for (; n < list.count && n < NETCLIENT_PTZ_PRESETS; ++n) {
        const OnvifPtzPreset& p = list.presets[n];
        if (!p.token[0])
            break;
        preset_tokens.emplace_back(Text(p.token));
        CopyField(ptz_info.preset_tokens[n], Text(p.token));
        CopyField(ptz_info.preset_names[n], p.name[0] ? Text(p.name) : Text(p.token));
    }
    // No stale entry past the count.
    for (int i = n; i < NETCLIENT_PTZ_PRESETS; ++i) {
        std::memset(ptz_info.preset_tokens[i], 0, sizeof ptz_info.preset_tokens[i]);
        std::memset(ptz_info.preset_names[i], 0, sizeof ptz_info.preset_names[i]);
    }
    ptz_info.preset_count = n;
    onvif_free_Presets(&list);
    return 0;
}

int ipc_onvif::get_preset_token_by_name(std::string_view name) const
{
    for (int i = 0; i < ptz_info.preset_count; ++i)
        if (Text(ptz_info.preset_names[i]) == name)
            return i;
    return -1;
}

int ipc_onvif::ptz_stop()
{
    OnvifRequestDescriptor d;
    OnvifPtzStopRequest request{};
    CopyField(request.profile_token, ProfileToken(*this));
    request.pan_tilt = 1;
    request.zoom = 1;
    return PtzDescriptor(*this, &d) && onvif_PTZStop(&d, &request) ? 0 : 1;
}

int ipc_onvif::ptz_continuous_move(int command, float s)
{
    PtzVelocity v;
    OnvifRequestDescriptor d;
    if (!ContinuousVelocity(command, ptz_limits, s, &v) || !PtzDescriptor(*this, &d))
        return 1;
    OnvifContinuousMoveRequest request{};
    CopyField(request.profile_token, ProfileToken(*this));
    request.has_pan_tilt = v.pan_tilt;
    request.pan_tilt_x = v.x;
    request.pan_tilt_y = v.y;
    request.has_zoom = v.zoom;
    request.zoom_x = v.zoom_x;
    return onvif_ContinuousMove(&d, &request) ? 0 : 1;
}

int ipc_onvif::ptz_control(int command, int speed)
{
    if (command == NETCLIENT_PTZ_STOP)
        return ptz_stop();
    return ptz_continuous_move(command, float(speed / 100.0));
}

int ipc_onvif::set_preset(std::string_view name, const std::string* token, std::string* answer)
{
    OnvifRequestDescriptor d;
    OnvifSetPresetRequest request{};
    OnvifSetPresetAnswer out{};
    CopyField(request.profile_token, ProfileToken(*this));
    CopyField(request.preset_name, name);
    if (token) {
        request.has_preset_token = 1;
        CopyField(request.preset_token, *token);
    }
    if (!PtzDescriptor(*this, &d) || !onvif_SetPreset(&d, &request, &out))
        return 1;
    if (answer)
        *answer = Text(out.preset_token);
    refresh_presets();
    return 0;
}

int ipc_onvif::remove_preset(std::string_view token) { return PresetCall(*this, onvif_RemovePreset, token); }

int ipc_onvif::goto_preset(std::string_view token) { return PresetCall(*this, onvif_GotoPreset, token); }

int ipc_onvif::remove_all_presets()
{
    // The device's own presets go too; a preset it refuses to remove stays.
    for (const std::string& token : preset_tokens)
        remove_preset(token);
    refresh_presets();
    return 0;
}

int ipc_onvif::ptz_preset(int op, int preset)
{
    if (preset < 0 || preset >= ptz_info.max_presets)
        return 1;
    std::string name;
    if (op >= NETCLIENT_PRESET_SET && op <= NETCLIENT_PRESET_GOTO && !PresetName(ptz_mode, preset, &name))
        return 1;
    int cached = get_preset_token_by_name(name);
    switch (op) {
    case NETCLIENT_PRESET_SET:
        // An index names one preset: the old one under this name goes first,
        // so that the device makes a new one. Should the removal fail, the
        // old one is overwritten by its token.
        if (cached >= 0) {
            remove_preset(preset_tokens[size_t(cached)]);
            refresh_presets();
            cached = get_preset_token_by_name(name);
        }
        return set_preset(name, cached >= 0 ? &preset_tokens[size_t(cached)] : nullptr, nullptr);
    case NETCLIENT_PRESET_REMOVE:
        if (cached < 0 || remove_preset(preset_tokens[size_t(cached)]) != 0)
            return 1;
        refresh_presets();
        return 0;
    case NETCLIENT_PRESET_GOTO: return cached < 0 ? 1 : goto_preset(preset_tokens[size_t(cached)]);
    case NETCLIENT_PRESET_REMOVE_ALL: return remove_all_presets();
    default: return 0;
    }
}

int ipc_onvif::ptz_presetbytoken(int op, char* token, const char* name)
{
    if (op < NETCLIENT_PRESET_SET || op > NETCLIENT_PRESET_GOTO)
        return 0;
    const std::string given(token, strnlen(token, kCallerTokenBytes - 1));
    if (op == NETCLIENT_PRESET_SET) {
        // Index -1: the number 0 in the naming mode.
        std::string zero;
        int cached = -1;
        if (PresetName(ptz_mode, -1, &zero) && (cached = get_preset_token_by_name(zero)) >= 0)
            remove_preset(preset_tokens[size_t(cached)]);
        // A token that would not fit the caller's buffer is not handed out
        // cut: it would name another preset.
        std::string answer;
        if (set_preset(name, &given, &answer) == 0 && !answer.empty() && answer.size() < kCallerTokenBytes)
            std::memcpy(token, answer.c_str(), answer.size() + 1);
    } else if (op == NETCLIENT_PRESET_REMOVE) {
        if (remove_preset(given) == 0)
            refresh_presets();
    } else {
        goto_preset(given);
    }
    return 0;
}

int ipc_onvif::ptz_presetlist(OnvifPtzInfo** out)
{
    if (!out)
        return 1;
    const int result = refresh_presets();
    *out = &ptz_info;
    return result;
}

int ipc_onvif::ptz_init(OnvifPtzInfo* out)
{
    read_ptz_configurations();
    refresh_presets();
    read_ptz_nodes();
    std::memcpy(out, &ptz_info, sizeof ptz_info);
    return 0;
}

}  // namespace onvif
