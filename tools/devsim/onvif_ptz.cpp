// The simulated device's PTZ service: configurations and nodes as the
// options describe them, a preset store (tokens the device makes up, names
// as given), continuous moves and stops, absolute and relative moves, the
// home position and the status of the head. Every request is kept as an
// OnvifPtzCall, also one the device then refuses, so that tests see what a
// client sent. Faults are those a camera answers: ter:NoProfile for an
// unknown profile, ter:NoToken for an unknown preset, ter:PresetExist for
// a name another preset bears, ter:TooManyPresets for a full store.
#include "onvif_impl.h"

#include "soap_security.h"

#include <cfloat>

namespace devsim {

using tinyxml2::XMLElement;

namespace {

// GetConfigurations and GetNodes take their URIs from these constants, so a default space named in
// a configuration is spelled exactly as in the node's list of supported spaces.
constexpr const char* kPanTiltPositionSpace = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr const char* kZoomPositionSpace = "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
constexpr const char* kPanTiltTranslationSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr const char* kZoomTranslationSpace = "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
constexpr const char* kPanTiltVelocitySpace = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* kZoomVelocitySpace = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr const char* kPanTiltSpeedSpace = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
// The ONVIF names are not symmetrical: the zoom speed space is ZoomGenericSpeedSpace, the pan-tilt
// one plain GenericSpeedSpace.
constexpr const char* kZoomSpeedSpace = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";

// Starts from a fresh SoapFault, so nothing set earlier remains; unless receiver is set, status
// and code keep their defaults. The result is always false, so a handler can refuse and return in
// one statement.
bool Refuse(SoapFault* f, const char* subcode, const char* reason, bool receiver = false)
{
    *f = SoapFault{};
    if (receiver) {
        f->status = 500;
        f->code = "s:Receiver";
    }
    f->subcode = subcode;
    f->reason = reason;
    return false;
}

// For requests that lack a required element or hold a value that cannot be read.
bool Invalid(SoapFault* f, const char* reason) { return Refuse(f, "ter:InvalidArgVal", reason); }

// Keeps the request as the device read it when the handler returns.
class Recorded {
public:
    Recorded(OnvifDevice::Impl& d, const char* operation) : d_(d) { call.operation = operation; }
    // Takes d.mu, which is not recursive, so the handler must have released it by now. Handlers
    // ensure this by declaring their Recorded before any lock: locals are destroyed in reverse
    // order, also on an early return. Calls are therefore listed in the order their handlers
    // finish, and a state change can be seen shortly before the call that made it.
    ~Recorded()
    {
        std::lock_guard<std::mutex> lock(d_.mu);
        d_.ptz_calls.push_back(call);
    }
    Recorded(const Recorded&) = delete;
    Recorded& operator=(const Recorded&) = delete;
    // Marks the call answered; returns true for the handler to return.
    bool Accept()
    {
        // A handler that returns without coming here leaves accepted at its initial value, which
        // is how a refused call is told apart.
        call.accepted = true;
        return true;
    }

    // Filled in piece by piece while the request is read, so a refusal halfway keeps what was read
    // up to then.
    OnvifPtzCall call;

private:
    OnvifDevice::Impl& d_;
};

// Only a missing element is refused here. An empty one is stored as it is and left to
// KnownProfile.
bool ReadProfileToken(const XMLElement* request, Recorded& r, SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, Ns::Ptz, "ProfileToken");
    if (!token)
        return Invalid(fault, "ProfileToken expected");
    r.call.profile_token = std::string(xml::Text(token));
    return true;
}

// Checked once the whole request is read, so that the call keeps what a
// refused request asked for.
bool KnownProfile(OnvifDevice::Impl& d, const Recorded& r, SoapFault* fault)
{
    // Refuse returns false, so the right side both fills in the fault and gives the result.
    return d.Profile(r.call.profile_token) ||
           Refuse(fault, "ter:NoProfile", "The requested profile token does not exist");
}

// For operations that cannot do without a token; SetPreset, where it is optional, reads the
// element itself. Whether the preset exists is tested later, under the lock.
bool ReadPresetToken(const XMLElement* request, Recorded& r, SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, Ns::Ptz, "PresetToken");
    if (!token)
        return Invalid(fault, "PresetToken expected");
    r.call.has_preset_token = true;
    r.call.preset_token = std::string(xml::Text(token));
    return true;
}

bool ReadCoordinate(const XMLElement* e, const char* name, float* out)
{
    double v = 0;
    // An absent attribute is a null pointer in tinyxml2, hence the "" in its place. The bounds are
    // those of float, because v is narrowed to it next and a double such as 1e39 would not fit.
    if (!xml::ToFloat(e->Attribute(name) ? e->Attribute(name) : "", -FLT_MAX, FLT_MAX, &v))
        return false;
    *out = float(v);
    return true;
}

// The PanTilt and Zoom of a tt:PTZVector or tt:PTZSpeed element into the
// call; false when one is there without its coordinates.
bool ReadVector(const XMLElement* vector, Recorded& r)
{
    // Both parts are optional: a vector with neither succeeds and leaves both flags alone, and a
    // move made with it changes nothing.
    if (const XMLElement* pt = xml::ChildNs(vector, Ns::Schema, "PanTilt")) {
        if (!ReadCoordinate(pt, "x", &r.call.pan_tilt_x) || !ReadCoordinate(pt, "y", &r.call.pan_tilt_y))
            return false;
        // Set only once both coordinates are read. With x="0.5" and no y, the refused call holds
        // pan_tilt_x 0.5 but no has_pan_tilt.
        r.call.has_pan_tilt = true;
    }
    if (const XMLElement* zoom = xml::ChildNs(vector, Ns::Schema, "Zoom")) {
        if (!ReadCoordinate(zoom, "x", &r.call.zoom_x))
            return false;
        r.call.has_zoom = true;
    }
    return true;
}

// The limits of the first configuration, which every profile uses.
struct Limits {
    float pan_min, pan_max, tilt_min, tilt_max, zoom_min, zoom_max;
};

// Needs at least one configuration, which PtzDefaults provides. Axes without limits of their own
// get the full generic range that GetNodes reports: -1 to 1 for pan and tilt, 0 to 1 for zoom.
Limits LimitsOf(const OnvifDevice::Impl& d)
{
    const OnvifPtzConfigSpec& c = d.opt.ptz_configurations.front();
    Limits l{-1, 1, -1, 1, 0, 1};
    // Replaces pan and tilt and carries the zoom defaults over. With pan and tilt limited to -0.5
    // to 0.5 and no zoom limits, the result is {-0.5, 0.5, -0.5, 0.5, 0, 1}.
    if (c.pan_tilt_limits)
        l = {c.pan_min, c.pan_max, c.tilt_min, c.tilt_max, l.zoom_min, l.zoom_max};
    if (c.zoom_limits) {
        l.zoom_min = c.zoom_min;
        l.zoom_max = c.zoom_max;
    }
    return l;
}

float Clamp(float v, float min, float max) { return v < min ? min : (v > max ? max : v); }

// Writes the coordinates only; the two moving flags of p go out separately, in the MoveStatus of
// GetStatus.
void WritePosition(xml::Writer& w, Ns ns, const char* element, const OnvifPtzPosition& p)
{
    w.Open(ns, element);
    w.Open(Ns::Schema, "PanTilt");
    w.Attribute("x", xml::FloatText(p.pan));
    w.Attribute("y", xml::FloatText(p.tilt));
    w.Attribute("space", kPanTiltPositionSpace);
    w.Close();
    w.Open(Ns::Schema, "Zoom");
    w.Attribute("x", xml::FloatText(p.zoom));
    w.Attribute("space", kZoomPositionSpace);
    w.Close();
    w.Close();
}

void WriteRange(xml::Writer& w, const char* element, float min, float max)
{
    w.Open(Ns::Schema, element);
    w.Element(Ns::Schema, "Min", xml::FloatText(min));
    w.Element(Ns::Schema, "Max", xml::FloatText(max));
    w.Close();
}

// A Space2DDescription (two ranges) or Space1DDescription (one).
void WriteSpace(xml::Writer& w, const char* element, const char* uri, float min, float max, bool two_d)
{
    // One pair of limits serves both axes. Where pan and tilt differ, as in the limits of a
    // configuration, WriteRange is called for each axis instead.
    w.Open(Ns::Schema, element);
    w.Element(Ns::Schema, "URI", uri);
    WriteRange(w, "XRange", min, max);
    if (two_d)
        WriteRange(w, "YRange", min, max);
    w.Close();
}

// The first node's limit governs the single preset store, whichever profile a request names. Like
// LimitsOf it relies on PtzDefaults for the list not to be empty.
int MaxPresets(const OnvifDevice::Impl& d) { return d.opt.ptz_nodes.front().max_presets; }

// The caller holds d.mu and keeps it while using the result: the pointer leads into d.presets, and
// adding, erasing or replacing presets can make it dangle. If a token occurs twice, the first
// entry is returned.
OnvifPresetSpec* FindPreset(OnvifDevice::Impl& d, const std::string& token)
{
    for (OnvifPresetSpec& p : d.presets)
        if (p.token == token)
            return &p;
    return nullptr;
}

}  // namespace

// Has to run on the options before a request is handled, because LimitsOf, MaxPresets and
// PtzGetConfigurations call front() on these lists, which is undefined on an empty vector. Lists
// that already have entries are left as they are.
void PtzDefaults(OnvifOptions* options)
{
    if (options->ptz_configurations.empty())
        options->ptz_configurations.push_back({});
    if (options->ptz_nodes.empty())
        options->ptz_nodes.push_back({});
}

// Ignores the request, as the operation takes no arguments, and so has no way to fail. It reads
// only the options and takes no lock for that; d.mu is needed just when the call is recorded.
bool PtzGetConfigurations(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    Recorded r(d, "GetConfigurations");
    w.Open(Ns::Ptz, "GetConfigurationsResponse");
    for (const OnvifPtzConfigSpec& c : d.opt.ptz_configurations) {
        w.Open(Ns::Ptz, "PTZConfiguration");
        w.Attribute("token", c.token);
        w.Element(Ns::Schema, "Name", c.name);
        // The number of profiles, the same for each configuration listed: with two profiles, each
        // reports 2.
        w.IntElement(Ns::Schema, "UseCount", int64_t(d.opt.profiles.size()));
        w.Element(Ns::Schema, "NodeToken", d.opt.ptz_nodes.front().token);
        // "Pant" is how the ONVIF schema itself spells this element. With the spelling corrected,
        // clients that follow the schema would no longer find it.
        w.Element(Ns::Schema, "DefaultAbsolutePantTiltPositionSpace", kPanTiltPositionSpace);
        w.Element(Ns::Schema, "DefaultAbsoluteZoomPositionSpace", kZoomPositionSpace);
        w.Element(Ns::Schema, "DefaultContinuousPanTiltVelocitySpace", kPanTiltVelocitySpace);
        w.Element(Ns::Schema, "DefaultContinuousZoomVelocitySpace", kZoomVelocitySpace);
        w.Open(Ns::Schema, "DefaultPTZSpeed");
        w.Open(Ns::Schema, "PanTilt");
        // Full speed, the upper end of the 0 to 1 speed range that GetNodes reports.
        w.Attribute("x", "1");
        w.Attribute("y", "1");
        w.Attribute("space", kPanTiltSpeedSpace);
        w.Close();
        w.Open(Ns::Schema, "Zoom");
        w.Attribute("x", "1");
        w.Attribute("space", kZoomSpeedSpace);
        w.Close();
        w.Close();
        w.Element(Ns::Schema, "DefaultPTZTimeout", "PT5S");
        // Left out when the configuration has no limits; LimitsOf then falls back to the generic
        // range. For the first configuration these are the very numbers that AbsoluteMove tests
        // against.
        if (c.pan_tilt_limits) {
            w.Open(Ns::Schema, "PanTiltLimits");
            w.Open(Ns::Schema, "Range");
            w.Element(Ns::Schema, "URI", kPanTiltPositionSpace);
            WriteRange(w, "XRange", c.pan_min, c.pan_max);
            WriteRange(w, "YRange", c.tilt_min, c.tilt_max);
            w.Close();
            w.Close();
        }
        if (c.zoom_limits) {
            w.Open(Ns::Schema, "ZoomLimits");
            w.Open(Ns::Schema, "Range");
            w.Element(Ns::Schema, "URI", kZoomPositionSpace);
            WriteRange(w, "XRange", c.zoom_min, c.zoom_max);
            w.Close();
            w.Close();
        }
        w.Close();
    }
    w.Close();
    return r.Accept();
}

// Describes what the head supports in general, so the ranges are the full generic ones even if a
// configuration narrows them with limits.
bool PtzGetNodes(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    Recorded r(d, "GetNodes");
    w.Open(Ns::Ptz, "GetNodesResponse");
    for (const OnvifPtzNodeSpec& n : d.opt.ptz_nodes) {
        w.Open(Ns::Ptz, "PTZNode");
        w.Attribute("token", n.token);
        w.Attribute("FixedHomePosition", "false");
        w.Element(Ns::Schema, "Name", n.name);
        w.Open(Ns::Schema, "SupportedPTZSpaces");
        // The last argument adds a YRange: true for the pan-tilt spaces, which have two axes,
        // false for zoom.
        WriteSpace(w, "AbsolutePanTiltPositionSpace", kPanTiltPositionSpace, -1, 1, true);
        WriteSpace(w, "AbsoluteZoomPositionSpace", kZoomPositionSpace, 0, 1, false);
        WriteSpace(w, "RelativePanTiltTranslationSpace", kPanTiltTranslationSpace, -1, 1, true);
        WriteSpace(w, "RelativeZoomTranslationSpace", kZoomTranslationSpace, -1, 1, false);
        WriteSpace(w, "ContinuousPanTiltVelocitySpace", kPanTiltVelocitySpace, -1, 1, true);
        WriteSpace(w, "ContinuousZoomVelocitySpace", kZoomVelocitySpace, -1, 1, false);
        // A speed has no direction, so its range starts at 0, and pan and tilt share one value.
        // That is why there is an XRange alone, even for pan-tilt.
        w.Open(Ns::Schema, "PanTiltSpeedSpace");
        w.Element(Ns::Schema, "URI", kPanTiltSpeedSpace);
        WriteRange(w, "XRange", 0, 1);
        w.Close();
        w.Open(Ns::Schema, "ZoomSpeedSpace");
        w.Element(Ns::Schema, "URI", kZoomSpeedSpace);
        WriteRange(w, "XRange", 0, 1);
        w.Close();
        w.Close();
        w.IntElement(Ns::Schema, "MaximumNumberOfPresets", n.max_presets);
        w.BoolElement(Ns::Schema, "HomeSupported", true);
        w.Close();
    }
    w.Close();
    return r.Accept();
}

bool PtzGetPresets(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "GetPresets");
    if (!ReadProfileToken(request, r, fault) || !KnownProfile(d, r, fault))
        return false;
    // Copied under the lock and written out after it is released, so the answer shows one state of
    // the store even if another request changes it meanwhile.
    std::vector<OnvifPresetSpec> presets;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        presets = d.presets;
    }
    w.Open(Ns::Ptz, "GetPresetsResponse");
    for (const OnvifPresetSpec& p : presets) {
        w.Open(Ns::Ptz, "Preset");
        w.Attribute("token", p.token);
        // SetPreset names a nameless preset after its token, so an empty name comes from
        // elsewhere, such as SetPresets.
        if (!p.name.empty())
            w.Element(Ns::Schema, "Name", p.name);
        // The same zero position for each preset; it is not taken from the store.
        w.Open(Ns::Schema, "PTZPosition");
        w.Open(Ns::Schema, "PanTilt");
        w.Attribute("x", "0");
        w.Attribute("y", "0");
        w.Attribute("space", kPanTiltPositionSpace);
        w.Close();
        w.Open(Ns::Schema, "Zoom");
        w.Attribute("x", "0");
        w.Attribute("space", kZoomPositionSpace);
        w.Close();
        w.Close();
        w.Close();
    }
    w.Close();
    return r.Accept();
}

// Creates a preset when no token is given and otherwise updates the one named. All checks and the
// change happen under one lock, so two requests at once cannot take the same name or exceed the
// limit together.
bool PtzSetPreset(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "SetPreset");
    if (!ReadProfileToken(request, r, fault))
        return false;
    if (const XMLElement* name = xml::ChildNs(request, Ns::Ptz, "PresetName"))
        r.call.preset_name = std::string(xml::Text(name));
    if (const XMLElement* token = xml::ChildNs(request, Ns::Ptz, "PresetToken")) {
        r.call.has_preset_token = true;
        r.call.preset_token = std::string(xml::Text(token));
    }
    if (!KnownProfile(d, r, fault))
        return false;
    // Declared outside the locked block, so that the response can be written after the lock is
    // gone.
    std::string token;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // An empty PresetToken asks for a new preset, as one left out does.
        OnvifPresetSpec* target = nullptr;
        if (!r.call.preset_token.empty()) {
            target = FindPreset(d, r.call.preset_token);
            if (!target)
                return Refuse(fault, "ter:NoToken", "The requested preset token does not exist");
        }
        // The preset being updated may keep its own name, which is why addresses are compared.
        // With presets A "Door" and B "Gate", setting B to "Gate" passes and setting it to "Door"
        // is refused. For a new preset target is null, so any equal name is refused.
        if (!r.call.preset_name.empty())
            for (const OnvifPresetSpec& p : d.presets)
                if (p.name == r.call.preset_name && &p != target)
                    return Refuse(fault, "ter:PresetExist", "The requested name already exists for another preset");
        if (!target) {
            // Only new presets count against the limit; in a full store existing ones can still be
            // renamed. A taken name is reported before a full store, as it is tested first.
            if (int(d.presets.size()) >= MaxPresets(d))
                return Refuse(fault, "ter:TooManyPresets", "Maximum number of presets reached", true);
            // Made-up tokens can clash with ones given through SetPresets, so the counter runs on
            // until one is free. With next_preset at 3 and "Preset_3" taken, the token is
            // "Preset_4" and the counter ends at 5. It is not turned back on removal, so a removed
            // token is not handed out again.
            do
                token = "Preset_" + std::to_string(d.next_preset++);
            while (FindPreset(d, token));
            d.presets.push_back({token, r.call.preset_name.empty() ? token : r.call.preset_name});
        } else {
            // Answers with the token the client named. Without a new name the old one stays.
            token = target->token;
            if (!r.call.preset_name.empty())
                target->name = r.call.preset_name;
        }
    }
    w.Open(Ns::Ptz, "SetPresetResponse");
    w.Element(Ns::Ptz, "PresetToken", token);
    w.Close();
    return r.Accept();
}

// Looks the preset up and erases it under the same lock, so the pointer from FindPreset still
// holds when it is used.
bool PtzRemovePreset(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "RemovePreset");
    if (!ReadProfileToken(request, r, fault) || !ReadPresetToken(request, r, fault) || !KnownProfile(d, r, fault))
        return false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        OnvifPresetSpec* p = FindPreset(d, r.call.preset_token);
        if (!p)
            return Refuse(fault, "ter:NoToken", "The requested preset token does not exist");
        // Turns the pointer into an index for erase: for the third preset p - data() is 2.
        d.presets.erase(d.presets.begin() + (p - d.presets.data()));
    }
    w.Open(Ns::Ptz, "RemovePresetResponse");
    w.Close();
    return r.Accept();
}

// Tests only that the preset exists. The position is left alone, so GetStatus reports the same
// place afterwards.
bool PtzGotoPreset(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "GotoPreset");
    if (!ReadProfileToken(request, r, fault) || !ReadPresetToken(request, r, fault) || !KnownProfile(d, r, fault))
        return false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!FindPreset(d, r.call.preset_token))
            return Refuse(fault, "ter:NoToken", "The requested preset token does not exist");
    }
    w.Open(Ns::Ptz, "GotoPresetResponse");
    w.Close();
    return r.Accept();
}

bool PtzContinuousMove(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "ContinuousMove");
    if (!ReadProfileToken(request, r, fault))
        return false;
    const XMLElement* velocity = xml::ChildNs(request, Ns::Ptz, "Velocity");
    if (!velocity)
        return Invalid(fault, "Velocity expected");
    if (!ReadVector(velocity, r))
        return Invalid(fault, "PanTilt x and y, Zoom x expected");
    if (!KnownProfile(d, r, fault))
        return false;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // Adds to what already moves: a request with only Zoom leaves a running pan-tilt move
        // going. Of the handlers here only PtzStop clears these flags. The position does not
        // advance, and the velocity itself is kept just in the recorded call.
        d.ptz_position.pan_tilt_moving = d.ptz_position.pan_tilt_moving || r.call.has_pan_tilt;
        d.ptz_position.zoom_moving = d.ptz_position.zoom_moving || r.call.has_zoom;
    }
    w.Open(Ns::Ptz, "ContinuousMoveResponse");
    w.Close();
    return r.Accept();
}

bool PtzStop(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "Stop");
    if (!ReadProfileToken(request, r, fault))
        return false;
    // Pairs each element name with the flag it fills, so the values land directly in the recorded
    // call. An element left out does not touch its flag.
    for (auto [local, flag] : {std::pair{"PanTilt", &r.call.stop_pan_tilt}, std::pair{"Zoom", &r.call.stop_zoom}}) {
        const XMLElement* e = xml::ChildNs(request, Ns::Ptz, local);
        if (e && !xml::ToBool(xml::Text(e), flag))
            return Invalid(fault, "PanTilt and Zoom are booleans");
    }
    if (!KnownProfile(d, r, fault))
        return false;
    {
        // Both stop when the request names neither.
        const bool neither = !xml::ChildNs(request, Ns::Ptz, "PanTilt") && !xml::ChildNs(request, Ns::Ptz, "Zoom");
        std::lock_guard<std::mutex> lock(d.mu);
        // An element that is present but false still counts as named. With PanTilt false and no
        // Zoom, nothing stops; with PanTilt true and no Zoom, the zoom moves on.
        if (neither || r.call.stop_pan_tilt)
            d.ptz_position.pan_tilt_moving = false;
        if (neither || r.call.stop_zoom)
            d.ptz_position.zoom_moving = false;
    }
    w.Open(Ns::Ptz, "StopResponse");
    w.Close();
    return r.Accept();
}

bool PtzAbsoluteMove(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "AbsoluteMove");
    if (!ReadProfileToken(request, r, fault))
        return false;
    const XMLElement* position = xml::ChildNs(request, Ns::Ptz, "Position");
    if (!position)
        return Invalid(fault, "Position expected");
    if (!ReadVector(position, r))
        return Invalid(fault, "PanTilt x and y, Zoom x expected");
    if (!KnownProfile(d, r, fault))
        return false;
    // A camera refuses a position outside its limits rather than moving
    // somewhere else.
    const Limits l = LimitsOf(d);
    // Tests only the parts the request has, with the limits themselves allowed: with a pan limit
    // of 1, x = 1 passes and 1.01 is refused. One value out of range refuses the whole request, so
    // a good pan is not applied beside a bad zoom.
    if ((r.call.has_pan_tilt && (r.call.pan_tilt_x < l.pan_min || r.call.pan_tilt_x > l.pan_max ||
                                 r.call.pan_tilt_y < l.tilt_min || r.call.pan_tilt_y > l.tilt_max)) ||
        (r.call.has_zoom && (r.call.zoom_x < l.zoom_min || r.call.zoom_x > l.zoom_max)))
        return Refuse(fault, "ter:InvalidPosition", "The requested position is out of bounds");
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // The head arrives at once. A part left out keeps its place, and the moving flags do not
        // change.
        if (r.call.has_pan_tilt) {
            d.ptz_position.pan = r.call.pan_tilt_x;
            d.ptz_position.tilt = r.call.pan_tilt_y;
        }
        if (r.call.has_zoom)
            d.ptz_position.zoom = r.call.zoom_x;
    }
    w.Open(Ns::Ptz, "AbsoluteMoveResponse");
    w.Close();
    return r.Accept();
}

bool PtzRelativeMove(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "RelativeMove");
    if (!ReadProfileToken(request, r, fault))
        return false;
    const XMLElement* translation = xml::ChildNs(request, Ns::Ptz, "Translation");
    if (!translation)
        return Invalid(fault, "Translation expected");
    if (!ReadVector(translation, r))
        return Invalid(fault, "PanTilt x and y, Zoom x expected");
    if (!KnownProfile(d, r, fault))
        return false;
    // A step past a limit ends at the limit, as a head stops at its end.
    const Limits l = LimitsOf(d);
    // Held to the end of the function, so reading the old position and storing the new one cannot
    // be split by another move. It is declared after r and so released before r records the call.
    std::lock_guard<std::mutex> lock(d.mu);
    OnvifPtzPosition& p = d.ptz_position;
    if (r.call.has_pan_tilt) {
        // From pan 0.8 a step of 0.5 gives 1.3, which becomes 1 under a limit of 1. Each axis is
        // clamped by itself, so tilt still makes its full step.
        p.pan = Clamp(p.pan + r.call.pan_tilt_x, l.pan_min, l.pan_max);
        p.tilt = Clamp(p.tilt + r.call.pan_tilt_y, l.tilt_min, l.tilt_max);
    }
    if (r.call.has_zoom)
        p.zoom = Clamp(p.zoom + r.call.zoom_x, l.zoom_min, l.zoom_max);
    w.Open(Ns::Ptz, "RelativeMoveResponse");
    w.Close();
    return r.Accept();
}

bool PtzGotoHomePosition(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "GotoHomePosition");
    if (!ReadProfileToken(request, r, fault))
        return false;
    // Speed is optional and serves the record only: its values go into the same fields as a
    // position, so for this operation pan_tilt_x and zoom_x hold speeds.
    if (const XMLElement* speed = xml::ChildNs(request, Ns::Ptz, "Speed"); speed && !ReadVector(speed, r))
        return Invalid(fault, "PanTilt x and y, Zoom x expected");
    if (!KnownProfile(d, r, fault))
        return false;
    const Limits l = LimitsOf(d);
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // Home is the centre, or the nearest allowed value if the limits leave 0 out: pan limits
        // of 0.2 to 0.8 give 0.2. Zoom goes to its lower limit.
        d.ptz_position.pan = Clamp(0, l.pan_min, l.pan_max);
        d.ptz_position.tilt = Clamp(0, l.tilt_min, l.tilt_max);
        d.ptz_position.zoom = l.zoom_min;
    }
    w.Open(Ns::Ptz, "GotoHomePositionResponse");
    w.Close();
    return r.Accept();
}

bool PtzGetStatus(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    Recorded r(d, "GetStatus");
    if (!ReadProfileToken(request, r, fault) || !KnownProfile(d, r, fault))
        return false;
    OnvifPtzPosition p;
    int64_t now;
    {
        // Position and time are taken under one lock, so UtcTime belongs to the position reported
        // with it.
        std::lock_guard<std::mutex> lock(d.mu);
        p = d.ptz_position;
        now = d.Now();
    }
    std::string utc;
    brevicam::wss::CreatedText(now, &utc);
    w.Open(Ns::Ptz, "GetStatusResponse");
    w.Open(Ns::Ptz, "PTZStatus");
    WritePosition(w, Ns::Schema, "Position", p);
    w.Open(Ns::Schema, "MoveStatus");
    // MOVING comes from a continuous move that has not been stopped. Absolute and relative moves
    // finish within their own request and do not set these flags.
    w.Element(Ns::Schema, "PanTilt", p.pan_tilt_moving ? "MOVING" : "IDLE");
    w.Element(Ns::Schema, "Zoom", p.zoom_moving ? "MOVING" : "IDLE");
    w.Close();
    w.Element(Ns::Schema, "UtcTime", utc);
    w.Close();
    w.Close();
    return r.Accept();
}

// Copies presets, calls and position under one lock, so the three fit together and the caller can
// read them while requests go on.
OnvifPtzState OnvifDevice::PtzState() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->presets, impl_->ptz_calls, impl_->ptz_position};
}

// Replaces the whole store without testing for duplicates or the node's maximum. The counter for
// new tokens is not reset, and SetPreset skips tokens that are already in the list.
void OnvifDevice::SetPresets(std::vector<OnvifPresetSpec> presets)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->presets = std::move(presets);
}

}  // namespace devsim
