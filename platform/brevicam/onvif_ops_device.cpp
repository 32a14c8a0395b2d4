// Device service operations: capabilities, services, clock and device
// information.
#include "onvif_ops.h"

#include "system/calendar.h"

#include <cctype>

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Path;
using xml::Text;

namespace {

// Text that cannot be read as a boolean counts as false: the result needs both a successful ToBool
// and a true value.
bool Flag(std::string_view text)
{
    bool v = false;
    return xml::ToBool(text, &v) && v;
}

// A missing attribute gives false just like one that says false. Where the two must be told apart,
// GetServices::Read fetches the attribute itself and calls Flag only when it is there.
bool AttrFlag(const XMLElement* e, std::string_view name)
{
    const char* v = Attribute(e, name);
    return v && Flag(v);
}

// A value outside min..max is not clamped but becomes 0, as does text that is no number: with
// 0..65535, "70000" gives 0. The bounds must fit an int, because the result is narrowed to one.
int Number(std::string_view text, int64_t min, int64_t max)
{
    int64_t v = 0;
    return xml::ToInt(text, min, max, &v) ? int(v) : 0;
}

// The pointer leads into *c and lives no longer than it. A namespace the table knows but that has
// no address entry here gives null, so the caller has to test the result.
OnvifServiceAddress* EntryOf(OnvifCapabilities* c, Ns ns)
{
    switch (ns) {
    case Ns::Device: return &c->device;
    case Ns::Media: return &c->media;
    case Ns::Media2: return &c->media2;
    case Ns::Imaging: return &c->imaging;
    case Ns::Ptz: return &c->ptz;
    case Ns::Events: return &c->events;
    case Ns::Analytics: return &c->analytics;
    default: return nullptr;
    }
}

// The address of one service from its XAddr; an XAddr that cannot be read
// leaves the service out, as a device that does not offer it.
void ReadXAddr(const XMLElement* xaddr, OnvifServiceAddress* out)
{
    OnvifServiceAddress a{};
    if (xaddr && SplitXAddr(Text(xaddr), &a))
        *out = a;
}

// Date and Time children of a tt:DateTime; false when one is missing or
// out of range.
bool ReadDateTime(const XMLElement* e, OnvifDateTimeValue* out)
{
    const XMLElement* date = Child(e, "Date");
    const XMLElement* time = Child(e, "Time");
    int64_t y, mo, d, h, mi, s;
    // The chain stops at the first failure, so all six numbers are set by the time DateTimeExists
    // uses them. Ranges alone would let 31 February through; that call gets the fields together.
    // *out is written only after it agrees.
    if (!date || !time || !xml::ToInt(Text(Child(date, "Year")), 1, 9999, &y) ||
        !xml::ToInt(Text(Child(date, "Month")), 1, 12, &mo) || !xml::ToInt(Text(Child(date, "Day")), 1, 31, &d) ||
        !xml::ToInt(Text(Child(time, "Hour")), 0, 23, &h) || !xml::ToInt(Text(Child(time, "Minute")), 0, 59, &mi) ||
        !xml::ToInt(Text(Child(time, "Second")), 0, 61, &s) ||
        !platform::DateTimeExists(int(y), int(mo), int(d), int(h), int(mi), int(s)))
        return false;
    *out = {int(y), int(mo), int(d), int(h), int(mi), int(s)};
    return true;
}

}  // namespace

// Splits an http or https address into host, port and path, and writes *out only on success. After
// the scheme, "cam:8080/onvif/media" gives host "cam", port 8080 and path "/onvif/media"; a bare
// "cam" gives the scheme's default port and path "/".
bool SplitXAddr(std::string_view x, OnvifServiceAddress* out)
{
    OnvifServiceAddress a{};
    int default_port = 80;
    // Only the text's side is lowered, so the scheme passed in must be lower case. The length test
    // comes first because x[i] is read up to the scheme's length.
    auto starts = [&](std::string_view scheme) {
        if (x.size() < scheme.size())
            return false;
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be; hence the cast.
        for (size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(x[i])) != scheme[i])
                return false;
        return true;
    };
    if (starts("http://")) {
        x.remove_prefix(7);
    } else if (starts("https://")) {
        x.remove_prefix(8);
        default_port = 443;
    } else {
        return false;
    }
    // The parts are kept as C texts: a NUL would cut one short unseen (an
    // empty host that passed as one).
    if (x.find('\0') != std::string_view::npos)
        return false;
    const size_t slash = x.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    // Cutting the path off first keeps an '@' or ':' in it from being taken for userinfo or a
    // port.
    std::string_view authority = x.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : x.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);  // userinfo is never used
    std::string_view host, port;
    // An IPv6 literal has colons of its own, so the brackets are matched before a port is looked
    // for. With the closing bracket at index 4, substr(1, 3) takes the three characters between
    // them; the host is kept without brackets.
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        // Only a port may follow the closing bracket.
        if (!rest.empty() && rest.front() != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    }
    // An empty port, from no colon or from one with nothing after it, skips the conversion and
    // keeps the default. Port 0 is refused.
    int64_t p = default_port;
    if (host.empty() || (!port.empty() && !xml::ToInt(port, 1, 65535, &p)))
        return false;
    // The >= leaves room for the terminating NUL. A text that is too long is refused rather than
    // cut, since a shortened host or path would name something else.
    if (host.size() >= sizeof a.host || path.size() >= sizeof a.path)
        return false;
    CopyText(a.host, host);
    CopyText(a.path, path);
    a.port = int(p);
    *out = a;
    return true;
}

void GetCapabilities::Write(xml::Writer& w, const Request&) { w.Element(kService, "Category", "All"); }

// Only a missing Capabilities element fails the read. A service without a readable XAddr leaves
// its entry as it was, and the media2 entry is not filled here; GetServices::Read can fill it.
bool GetCapabilities::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* caps = Child(response, "Capabilities");
    if (!caps)
        return false;
    ReadXAddr(Path(caps, {"Device", "XAddr"}), &out->device);
    ReadXAddr(Path(caps, {"Media", "XAddr"}), &out->media);
    ReadXAddr(Path(caps, {"Imaging", "XAddr"}), &out->imaging);
    ReadXAddr(Path(caps, {"PTZ", "XAddr"}), &out->ptz);
    ReadXAddr(Path(caps, {"Events", "XAddr"}), &out->events);
    ReadXAddr(Path(caps, {"Analytics", "XAddr"}), &out->analytics);
    out->rtp_rtsp_tcp = Flag(Text(Path(caps, {"Media", "StreamingCapabilities", "RTP_RTSP_TCP"})));
    out->pull_point_support = Flag(Text(Path(caps, {"Events", "WSPullPointSupport"})));
    return true;
}

// Read takes the Media2 flags and the streaming and pull point flags from the capabilities nested
// in each service, so they have to be asked for.
void GetServices::Write(xml::Writer& w, const Request&) { w.BoolElement(kService, "IncludeCapability", true); }

// An answer without any Service element still succeeds and changes nothing. If a namespace is
// listed twice, the later readable XAddr replaces the earlier one.
bool GetServices::Read(const XMLElement* response, Answer* out)
{
    for (const XMLElement* s = Child(response, "Service"); s; s = Next(s, "Service")) {
        Ns ns;
        // ns has no value until NsOfUri succeeds, so this test must stay ahead of its uses below.
        if (!NsOfUri(Text(Child(s, "Namespace")), &ns))
            continue;  // a maker's own service
        if (OnvifServiceAddress* entry = EntryOf(&out->addresses, ns))
            ReadXAddr(Child(s, "XAddr"), entry);
        // <Capabilities> wraps the service's own capabilities element.
        const XMLElement* caps = xml::FirstElement(Child(s, "Capabilities"));
        if (ns == Ns::Media2) {
            // Set even when the service sends no capabilities or no readable XAddr. The present
            // field below tells flags that were read as false from flags that were never sent.
            out->media2_offered = 1;
            if (caps) {
                OnvifMedia2Capabilities& m = out->media2;
                m.present = 1;
                m.snapshot_uri = AttrFlag(caps, "SnapshotUri");
                m.rotation = AttrFlag(caps, "Rotation");
                m.video_source_mode = AttrFlag(caps, "VideoSourceMode");
                m.osd = AttrFlag(caps, "OSD");
                m.mask = AttrFlag(caps, "Mask");
                if (const XMLElement* p = Child(caps, "ProfileCapabilities"))
                    if (const char* max = Attribute(p, "MaximumNumberOfProfiles"))
                        m.maximum_profiles = Number(max, 0, 65535);
                if (const XMLElement* st = Child(caps, "StreamingCapabilities")) {
                    m.rtsp_streaming = AttrFlag(st, "RTSPStreaming");
                    m.rtp_multicast = AttrFlag(st, "RTPMulticast");
                    m.rtp_rtsp_tcp = AttrFlag(st, "RTP_RTSP_TCP");
                }
            }
        } else if (ns == Ns::Media && caps) {
            // The attribute is tested before the assignment so that an absent one keeps the value
            // already in out; AttrFlag would overwrite it with false. The pull point flag below
            // works the same way.
            if (const XMLElement* st = Child(caps, "StreamingCapabilities"))
                if (const char* tcp = Attribute(st, "RTP_RTSP_TCP"))
                    out->addresses.rtp_rtsp_tcp = Flag(tcp);
        } else if (ns == Ns::Events && caps) {
            if (const char* pull = Attribute(caps, "WSPullPointSupport"))
                out->addresses.pull_point_support = Flag(pull);
        }
    }
    return true;
}

// Fails only when SystemDateAndTime is missing. A bad date clears its has_ flag and leaves the
// date fields untouched, so callers must check has_utc and has_local before using them.
bool GetSystemDateAndTime::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* sdt = Child(response, "SystemDateAndTime");
    if (!sdt)
        return false;
    out->ntp = Text(Child(sdt, "DateTimeType")) == "NTP";
    out->daylight_savings = Flag(Text(Child(sdt, "DaylightSavings")));
    CopyText(out->tz, Text(Path(sdt, {"TimeZone", "TZ"})));
    // A date the device writes out of range counts as no date at all.
    if (const XMLElement* utc = Child(sdt, "UTCDateTime"))
        out->has_utc = ReadDateTime(utc, &out->utc);
    if (const XMLElement* local = Child(sdt, "LocalDateTime"))
        out->has_local = ReadDateTime(local, &out->local);
    return true;
}

// The elements go out in the order of the ONVIF schema's sequence, which has to be kept. The outer
// elements are in the service's namespace, their children in the common schema's.
void SetSystemDateAndTime::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "DateTimeType", r.ntp ? "NTP" : "Manual");
    w.BoolElement(kService, "DaylightSavings", r.daylight_savings != 0);
    // An empty zone is left out altogether instead of being sent as an empty TZ.
    if (r.tz[0]) {
        w.Open(kService, "TimeZone");
        w.Element(Ns::Schema, "TZ", FieldText(r.tz));
        w.Close();
    }
    // Depends on has_utc alone: a date is also sent with DateTimeType NTP if the caller set one.
    if (r.has_utc) {
        w.Open(kService, "UTCDateTime");
        // Time precedes Date in tt:DateTime, the reverse of the usual reading order.
        w.Open(Ns::Schema, "Time");
        w.IntElement(Ns::Schema, "Hour", r.utc.hour);
        w.IntElement(Ns::Schema, "Minute", r.utc.minute);
        w.IntElement(Ns::Schema, "Second", r.utc.second);
        w.Close();
        w.Open(Ns::Schema, "Date");
        w.IntElement(Ns::Schema, "Year", r.utc.year);
        w.IntElement(Ns::Schema, "Month", r.utc.month);
        w.IntElement(Ns::Schema, "Day", r.utc.day);
        w.Close();
        w.Close();
    }
}

// Missing elements do not fail the read: it returns true whatever the response holds.
bool GetDeviceInformation::Read(const XMLElement* response, Answer* out)
{
    CopyText(out->manufacturer, Text(Child(response, "Manufacturer")));
    CopyText(out->model, Text(Child(response, "Model")));
    CopyText(out->firmware_version, Text(Child(response, "FirmwareVersion")));
    CopyText(out->serial_number, Text(Child(response, "SerialNumber")));
    CopyText(out->hardware_id, Text(Child(response, "HardwareId")));
    return true;
}

}  // namespace brevicam::ops

using namespace brevicam;

int onvif_GetCapabilities(OnvifRequestDescriptor* d, OnvifCapabilities* out)
{
    return Call<ops::GetCapabilities>(d, {}, out);
}

int onvif_GetServices(OnvifRequestDescriptor* d, OnvifServices* out) { return Call<ops::GetServices>(d, {}, out); }

int onvif_GetSystemDateAndTime(OnvifRequestDescriptor* d, OnvifSystemDateTime* out)
{
    return Call<ops::GetSystemDateAndTime>(d, {}, out);
}

int onvif_SetSystemDateAndTime(OnvifRequestDescriptor* d, const OnvifSetDateTimeRequest* request)
{
    // A null request ends here with 0, before it would be dereferenced for the call.
    if (!request)
        return 0;
    // The operation has no answer data to hand back; this only gives Call a place to read into.
    ops::Empty none;
    return Call<ops::SetSystemDateAndTime>(d, *request, &none);
}

int onvif_GetDeviceInformation(OnvifRequestDescriptor* d, OnvifDeviceInformation* out)
{
    return Call<ops::GetDeviceInformation>(d, {}, out);
}
