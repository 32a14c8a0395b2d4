// PTZ service operations: configurations (with their pan-tilt and zoom
// limits), nodes, presets, continuous moves and stops.
#include "onvif_ops.h"

#include <cfloat>
#include <cstdlib>

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Path;
using xml::Text;

namespace {

// A token attribute; absent or empty reads as "", one that does not fit
// fails (a cut token would name another object).
template <size_t N>
bool ReadTokenAttribute(const XMLElement* e, char (&field)[N])
{
    const char* t = Attribute(e, "token");
    // An absent or empty attribute leaves the field untouched; it reads as "" because ReadList
    // hands in a zeroed record. False is left for a token that CopyToken refuses.
    return !t || !*t || CopyToken(field, t);
}

// Min and Max of a tt:FloatRange; false when either does not read as a
// float.
bool ReadRange(const XMLElement* range, OnvifFloatRange* out)
{
    double lo = 0, hi = 0;
    // Both bounds are parsed before either is stored, so a failure leaves out unchanged. The
    // FLT_MAX limits keep the narrowing to float below in range.
    if (!range || !xml::ToFloat(Text(Child(range, "Min")), -FLT_MAX, FLT_MAX, &lo) ||
        !xml::ToFloat(Text(Child(range, "Max")), -FLT_MAX, FLT_MAX, &hi))
        return false;
    out->min = float(lo);
    out->max = float(hi);
    return true;
}

// A token or node token that CopyToken refuses fails the configuration. Missing or unreadable
// limits do not; they just leave their has_ flag at 0.
bool ReadConfiguration(const XMLElement* c, OnvifPtzConfiguration* out)
{
    if (!ReadTokenAttribute(c, out->token))
        return false;
    CopyText(out->name, Text(Child(c, "Name")));
    const std::string_view node = Text(Child(c, "NodeToken"));
    if (!node.empty() && !CopyToken(out->node_token, node))
        return false;
    if (const XMLElement* r = Path(c, {"PanTiltLimits", "Range"}))
        out->has_pan_tilt_limits = ReadRange(Child(r, "XRange"), &out->pan_tilt_x) &&
                                   ReadRange(Child(r, "YRange"), &out->pan_tilt_y);
    // If XRange reads and YRange does not, pan_tilt_x is already filled while the flag is 0.
    // Clearing both axes keeps the rule that limits without their flag are zero.
    if (!out->has_pan_tilt_limits)
        out->pan_tilt_x = out->pan_tilt_y = {};
    if (const XMLElement* r = Path(c, {"ZoomLimits", "Range"}))
        out->has_zoom_limits = ReadRange(Child(r, "XRange"), &out->zoom_x);
    if (!out->has_zoom_limits)
        out->zoom_x = {};
    return true;
}

// Every element named local under response, each read by read_one into a
// zeroed record; more than kMaxPtzEntries fail the list.
template <class T, class ReadOne>
bool ReadList(const XMLElement* response, std::string_view local, std::vector<T>* out, ReadOne read_one)
{
    // A failure returns at once with the earlier items still in out. The list functions at the end
    // of the file collect into a local vector, so a partial list does not reach their callers.
    for (const XMLElement* e = Child(response, local); e; e = Next(e, local)) {
        if (out->size() == kMaxPtzEntries)
            return false;
        T item{};
        if (!read_one(e, &item))
            return false;
        out->push_back(item);
    }
    return true;
}

// The array reference fixes the size at compile time: a token field that is not exactly 128
// characters long does not compile here.
void WriteProfileToken(xml::Writer& w, const char (&token)[128])
{
    w.Element(Ns::Ptz, "ProfileToken", FieldText(token));
}

}  // namespace

bool PtzGetConfigurations::Read(const XMLElement* response, Answer* out)
{
    return ReadList(response, "PTZConfiguration", out, ReadConfiguration);
}

bool PtzGetNodes::Read(const XMLElement* response, Answer* out)
{
    return ReadList(response, "PTZNode", out, [](const XMLElement* n, OnvifPtzNode* node) {
        if (!ReadTokenAttribute(n, node->token))
            return false;
        CopyText(node->name, Text(Child(n, "Name")));
        int64_t presets = 0;
        // A missing, malformed, negative or too large number reads as 0, so 0 covers both "no
        // presets" and "not stated": "300" gives 300, "-1" gives 0. The upper bound is what a
        // 32-bit int holds.
        node->maximum_presets =
            xml::ToInt(Text(Child(n, "MaximumNumberOfPresets")), 0, 0x7FFFFFFF, &presets) ? int(presets) : 0;
        bool home = false;
        node->home_supported = xml::ToBool(Text(Child(n, "HomeSupported")), &home) && home;
        return true;
    });
}

void PtzGetPresets::Write(xml::Writer& w, const Request& r) { WriteProfileToken(w, r.profile_token); }

bool PtzGetPresets::Read(const XMLElement* response, Answer* out)
{
    return ReadList(response, "Preset", out, [](const XMLElement* p, OnvifPtzPreset* preset) {
        if (!ReadTokenAttribute(p, preset->token))
            return false;
        CopyText(preset->name, Text(Child(p, "Name")));
        return true;
    });
}

void PtzContinuousMove::Write(xml::Writer& w, const Request& r)
{
    WriteProfileToken(w, r.profile_token);
    // Velocity is written even if neither axis is set. An axis without its flag is left out, which
    // is not the same as sending it with speed 0.
    w.Open(Ns::Ptz, "Velocity");
    if (r.has_pan_tilt) {
        w.Open(Ns::Schema, "PanTilt");
        w.Attribute("x", xml::FloatText(r.pan_tilt_x));
        w.Attribute("y", xml::FloatText(r.pan_tilt_y));
        w.Close();
    }
    if (r.has_zoom) {
        w.Open(Ns::Schema, "Zoom");
        w.Attribute("x", xml::FloatText(r.zoom_x));
        w.Close();
    }
    w.Close();
}

void PtzStop::Write(xml::Writer& w, const Request& r)
{
    WriteProfileToken(w, r.profile_token);
    // Both switches are written, false included, so the request spells out which motion is to stop
    // instead of leaving it to a default.
    w.BoolElement(Ns::Ptz, "PanTilt", r.pan_tilt != 0);
    w.BoolElement(Ns::Ptz, "Zoom", r.zoom != 0);
}

void PtzSetPreset::Write(xml::Writer& w, const Request& r)
{
    WriteProfileToken(w, r.profile_token);
    // The name goes by its first character, the token by its own flag, so has_preset_token with an
    // empty field still writes an empty PresetToken.
    if (r.preset_name[0])
        w.Element(Ns::Ptz, "PresetName", FieldText(r.preset_name));
    if (r.has_preset_token)
        w.Element(Ns::Ptz, "PresetToken", FieldText(r.preset_token));
}

bool PtzSetPreset::Read(const XMLElement* response, Answer* out)
{
    // The token is what the caller may keep; the preset is set whether or
    // not the device names it.
    const std::string_view token = Text(Child(response, "PresetToken"));
    // An absent token succeeds and leaves preset_token as it came in; one that is present but
    // refused by CopyToken fails.
    return token.empty() || CopyToken(out->preset_token, token);
}

void PtzRemovePreset::Write(xml::Writer& w, const Request& r)
{
    WriteProfileToken(w, r.profile_token);
    w.Element(Ns::Ptz, "PresetToken", FieldText(r.preset_token));
}

void PtzGotoPreset::Write(xml::Writer& w, const Request& r)
{
    WriteProfileToken(w, r.profile_token);
    w.Element(Ns::Ptz, "PresetToken", FieldText(r.preset_token));
}

}  // namespace brevicam::ops

using namespace brevicam;

namespace {

template <class T>
void FreeList(T** array, int* count)
{
    // std::free requires an array from the C allocator and runs no destructors. Clearing the
    // pointer and the count turns a second call into a no-op, as freeing null does nothing.
    std::free(*array);
    *array = nullptr;
    *count = 0;
}

}  // namespace

int onvif_GetConfigurations(OnvifRequestDescriptor* d, OnvifPtzConfigurationList* out)
{
    std::vector<OnvifPtzConfiguration> items;
    // out is tested first, so a null one costs no request. The items become the caller's array
    // only after the whole call has succeeded, and the caller gives it back through
    // onvif_free_PTZConfigurations.
    if (!out || !Call<ops::PtzGetConfigurations>(d, {}, &items))
        return 0;
    return ops::HandOverList(items, &out->configurations, &out->count);
}

void onvif_free_PTZConfigurations(OnvifPtzConfigurationList* list)
{
    // Releases the array inside the list; the list record itself stays the caller's.
    if (list)
        FreeList(&list->configurations, &list->count);
}

int onvif_GetNodes(OnvifRequestDescriptor* d, OnvifPtzNodeList* out)
{
    std::vector<OnvifPtzNode> items;
    if (!out || !Call<ops::PtzGetNodes>(d, {}, &items))
        return 0;
    return ops::HandOverList(items, &out->nodes, &out->count);
}

void onvif_free_PTZNodes(OnvifPtzNodeList* list)
{
    if (list)
        FreeList(&list->nodes, &list->count);
}

int onvif_GetPresets(OnvifRequestDescriptor* d, const OnvifPtzPresetsRequest* request, OnvifPtzPresetList* out)
{
    std::vector<OnvifPtzPreset> items;
    // The order matters: request is dereferenced for Call, so both pointers are tested before it.
    if (!request || !out || !Call<ops::PtzGetPresets>(d, *request, &items))
        return 0;
    return ops::HandOverList(items, &out->presets, &out->count);
}

void onvif_free_Presets(OnvifPtzPresetList* list)
{
    if (list)
        FreeList(&list->presets, &list->count);
}

int onvif_ContinuousMove(OnvifRequestDescriptor* d, const OnvifContinuousMoveRequest* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::PtzContinuousMove>(d, *request, &none);
}

int onvif_PTZStop(OnvifRequestDescriptor* d, const OnvifPtzStopRequest* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::PtzStop>(d, *request, &none);
}

int onvif_SetPreset(OnvifRequestDescriptor* d, const OnvifSetPresetRequest* request, OnvifSetPresetAnswer* out)
{
    if (!request)
        return 0;
    return Call<ops::PtzSetPreset>(d, *request, out);
}

int onvif_RemovePreset(OnvifRequestDescriptor* d, const OnvifPresetRequest* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::PtzRemovePreset>(d, *request, &none);
}

// Takes the same record as onvif_RemovePreset; the operation type alone decides whether the preset
// is recalled or deleted.
int onvif_GotoPreset(OnvifRequestDescriptor* d, const OnvifPresetRequest* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::PtzGotoPreset>(d, *request, &none);
}
