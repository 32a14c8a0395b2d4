// The operations of the simulated ONVIF device. Each handler reads its
// parameters by namespace-qualified names, as the service's schema has
// them, and refuses a request that lacks one with the fault a camera
// answers; answers are written in schema order.
#include "onvif_impl.h"

#include <cmath>
#include <ctime>
#include <string>

namespace devsim {

using tinyxml2::XMLElement;

namespace {

// Refuses a request whose parameters are missing or malformed. It returns false in every case, so
// a handler can leave with "return Invalid(...)" in one step. The fault is reset first, so nothing
// from an earlier use survives and the fields other than the reason keep their defaults.
bool Invalid(SoapFault* f, const std::string& reason)
{
    *f = SoapFault{};
    f->reason = reason;
    return false;
}

// The second kind of refusal: the request is well formed but its token names no profile. Like
// Invalid it resets the fault and returns false, but it also sets a subcode, so a client can tell
// an unknown token from a missing one.
bool NoProfile(SoapFault* f)
{
    *f = SoapFault{};
    f->subcode = "ter:NoProfile";
    f->reason = "The requested profile token does not exist";
    return false;
}

// Gives the text as a string that owns its characters, so it can be kept after the request's XML
// tree is gone. The characters are taken just as xml::Text delivers them.
std::string Trimmed(const XMLElement* e) { return std::string(xml::Text(e)); }

// H.265 is tested for by name and everything else falls to H264, so a further codec in the
// enumeration would need a case of its own here.
const char* EncodingName(OnvifVideoCodec c) { return c == OnvifVideoCodec::H265 ? "H265" : "H264"; }

// Writes seconds since 1970 as a date and time element. It knows nothing of zones: for local time
// the caller adds the zone's offset first, so 0 gives 00:00:00 on 1970-1-1 and 0 + 3600 gives
// 01:00:00 on the same day.
void WriteDateTime(xml::Writer& w, const char* element, int64_t seconds)
{
    const time_t t = time_t(seconds);
    std::tm tm{};
    // The conversion is the UTC one, so the zone of the machine running the simulator cannot leak
    // into the answer. The _r form fills the local tm and shares no static buffer with other
    // threads.
    gmtime_r(&t, &tm);
    w.Open(Ns::Schema, element);
    w.Open(Ns::Schema, "Time");
    w.IntElement(Ns::Schema, "Hour", tm.tm_hour);
    w.IntElement(Ns::Schema, "Minute", tm.tm_min);
    w.IntElement(Ns::Schema, "Second", tm.tm_sec);
    w.Close();
    w.Open(Ns::Schema, "Date");
    // A tm counts years from 1900 and months from 0, while the schema wants calendar numbers: 124
    // and 0 are written as 2024 and 1.
    w.IntElement(Ns::Schema, "Year", tm.tm_year + 1900);
    w.IntElement(Ns::Schema, "Month", tm.tm_mon + 1);
    w.IntElement(Ns::Schema, "Day", tm.tm_mday);
    w.Close();
    w.Close();
}

void WriteResolution(xml::Writer& w, int width, int height)
{
    w.Open(Ns::Schema, "Resolution");
    w.IntElement(Ns::Schema, "Width", width);
    w.IntElement(Ns::Schema, "Height", height);
    w.Close();
}

// The media service's encoder configurations carry a Multicast element whether or not multicast is
// in use. The zero address, port and TTL agree with the RTPMulticast value of false that the
// capabilities announce.
void WriteMulticast(xml::Writer& w)
{
    w.Open(Ns::Schema, "Multicast");
    w.Open(Ns::Schema, "Address");
    w.Element(Ns::Schema, "Type", "IPv4");
    w.Element(Ns::Schema, "IPv4Address", "0.0.0.0");
    w.Close();
    w.IntElement(Ns::Schema, "Port", 0);
    w.IntElement(Ns::Schema, "TTL", 0);
    w.BoolElement(Ns::Schema, "AutoStart", false);
    w.Close();
}

// Tokens of the device's single video and audio source and of each
// profile's encoders.
constexpr const char* kVideoSource = "VideoSource_1";
constexpr const char* kVideoSourceConfig = "VideoSourceConfig_1";
constexpr const char* kAudioSource = "AudioSource_1";
constexpr const char* kAudioSourceConfig = "AudioSourceConfig_1";
// Turns a profile's index, counted from 0, into a token counted from 1: index 0 gives
// VideoEncoder_1. EncoderIndex finds the way back by building these same tokens, so the two cannot
// drift apart as long as both go through this function.
std::string EncoderToken(size_t i) { return "VideoEncoder_" + std::to_string(i + 1); }
std::string AudioEncoderToken(size_t i) { return "AudioEncoder_" + std::to_string(i + 1); }

// Writes the one video source configuration that the profiles share. The namespace and element
// name are parameters because the two media services wrap the same content in different elements;
// the children are in the common schema namespace for both.
void WriteVideoSourceConfig(xml::Writer& w, Ns ns, const char* element, const OnvifOptions& opt)
{
    // Needs at least one profile, as front() on an empty list is undefined. The first profile's
    // size stands for the whole source, the same choice MediaGetVideoSources makes, so Bounds and
    // the source's Resolution agree.
    const OnvifProfileSpec& first = opt.profiles.front();
    w.Open(ns, element);
    w.Attribute("token", kVideoSourceConfig);
    w.Element(Ns::Schema, "Name", "VideoSourceConfig");
    // As the configuration is shared, its use count is the number of profiles; with three profiles
    // it is 3.
    w.IntElement(Ns::Schema, "UseCount", int64_t(opt.profiles.size()));
    w.Element(Ns::Schema, "SourceToken", kVideoSource);
    w.Open(Ns::Schema, "Bounds");
    w.Attribute("x", "0");
    w.Attribute("y", "0");
    w.Attribute("width", std::to_string(first.width));
    w.Attribute("height", std::to_string(first.height));
    w.Close();
    w.Close();
}

// The audio counterpart of WriteVideoSourceConfig. The use count is passed in because not every
// profile need have audio; callers take it from AudioUseCount.
void WriteAudioSourceConfig(xml::Writer& w, Ns ns, const char* element, int use_count)
{
    w.Open(ns, element);
    w.Attribute("token", kAudioSourceConfig);
    w.Element(Ns::Schema, "Name", "AudioSourceConfig");
    w.IntElement(Ns::Schema, "UseCount", use_count);
    w.Element(Ns::Schema, "SourceToken", kAudioSource);
    w.Close();
}

// Counts the profiles with an audio codec, each comparison adding 0 or 1. Profiles with PCMU, None
// and PCMA give 2.
int AudioUseCount(const OnvifOptions& opt)
{
    int n = 0;
    for (const OnvifProfileSpec& p : opt.profiles)
        n += p.audio != OnvifAudioCodec::None;
    return n;
}

// --- device service -------------------------------------------------------

bool GetCapabilities(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    // The categories are checked but do not narrow the answer, which is the same for whichever
    // were asked. A request with no children passes, since the loop then has nothing to refuse.
    // The whole list is checked before the first write, so a refusal leaves no half-written answer
    // behind.
    for (const XMLElement* c = xml::FirstElement(request); c; c = c->NextSiblingElement()) {
        static constexpr const char* kCategories[] = {"All", "Analytics", "Device", "Events", "Imaging", "Media", "PTZ"};
        bool known = false;
        for (const char* k : kCategories)
            known = known || xml::Text(c) == k;
        if (!xml::Is(c, Ns::Device, "Category") || !known)
            return Invalid(fault, "Category expected");
    }
    w.Open(Ns::Device, "GetCapabilitiesResponse");
    w.Open(Ns::Device, "Capabilities");
    // Optional services are left out entirely when they are switched off, so a client finds no
    // address for them. GetServices tests the same options, and the two answers must stay in
    // agreement. Analytics comes first because the schema orders the categories so.
    if (d.opt.announce_analytics) {  // image and overlay settings
        w.Open(Ns::Schema, "Analytics");
        w.Element(Ns::Schema, "XAddr", d.XAddr(Ns::Analytics));
        w.BoolElement(Ns::Schema, "RuleSupport", true);
        w.BoolElement(Ns::Schema, "AnalyticsModuleSupport", true);
        w.Close();
    }
    w.Open(Ns::Schema, "Device");
    w.Element(Ns::Schema, "XAddr", d.XAddr(Ns::Device));
    w.Open(Ns::Schema, "Network");
    for (const char* n : {"IPFilter", "ZeroConfiguration", "IPVersion6", "DynDNS"})
        w.BoolElement(Ns::Schema, n, false);
    w.Close();
    w.Open(Ns::Schema, "System");
    w.BoolElement(Ns::Schema, "DiscoveryResolve", true);
    w.BoolElement(Ns::Schema, "DiscoveryBye", true);
    for (const char* n : {"RemoteDiscovery", "SystemBackup", "SystemLogging", "FirmwareUpgrade"})
        w.BoolElement(Ns::Schema, n, false);
    // The same version, 2.60, is given for each service in GetServices; change both together.
    w.Open(Ns::Schema, "SupportedVersions");
    w.IntElement(Ns::Schema, "Major", 2);
    w.IntElement(Ns::Schema, "Minor", 60);
    w.Close();
    w.Close();
    w.Close();  // Device
    w.Open(Ns::Schema, "Events");
    w.Element(Ns::Schema, "XAddr", d.XAddr(Ns::Events));
    // Only the pull point style is announced as supported, which matches the
    // CreatePullPointSubscription and PullMessages rows in the handler table.
    w.BoolElement(Ns::Schema, "WSSubscriptionPolicySupport", false);
    w.BoolElement(Ns::Schema, "WSPullPointSupport", true);
    w.BoolElement(Ns::Schema, "WSPausableSubscriptionManagerInterfaceSupport", false);
    w.Close();
    w.Open(Ns::Schema, "Imaging");
    w.Element(Ns::Schema, "XAddr", d.XAddr(Ns::Imaging));
    w.Close();
    w.Open(Ns::Schema, "Media");
    w.Element(Ns::Schema, "XAddr", d.XAddr(Ns::Media));
    w.Open(Ns::Schema, "StreamingCapabilities");
    w.BoolElement(Ns::Schema, "RTPMulticast", false);
    w.BoolElement(Ns::Schema, "RTP_TCP", true);
    w.BoolElement(Ns::Schema, "RTP_RTSP_TCP", true);
    w.Close();
    w.Close();
    if (d.opt.ptz) {
        w.Open(Ns::Schema, "PTZ");
        w.Element(Ns::Schema, "XAddr", d.XAddr(Ns::Ptz));
        w.Close();
    }
    w.Close();  // Capabilities
    w.Close();
    return true;
}

// Lists the services with their addresses and, if asked, their capabilities. IncludeCapability is
// mandatory: a request without it, or with text that is not a boolean, is refused rather than read
// as false.
bool GetServices(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    bool include = false;
    const XMLElement* inc = xml::ChildNs(request, Ns::Device, "IncludeCapability");
    if (!inc || !xml::ToBool(xml::Text(inc), &include))
        return Invalid(fault, "IncludeCapability expected");
    const int profiles = int(d.opt.profiles.size());
    // Snapshots are on offer if the options supply a source or a picture has been stored in the
    // network state, so either one alone makes SnapshotUri true in both media services.
    bool snapshots = bool(d.opt.snapshot_source);
    {
        // The stored picture can change while requests are served, so it is looked at under the
        // mutex. The block ends the lock before the answer is written.
        std::lock_guard<std::mutex> lock(d.mu);
        snapshots = snapshots || !d.network.snapshot_jpeg.empty();
    }
    // Writes one Service entry. What differs between services is passed in as write_capabilities,
    // which runs only when the client asked for capabilities; the address and version are written
    // either way, in schema order.
    auto service = [&](Ns ns, auto write_capabilities) {
        w.Open(Ns::Device, "Service");
        w.Element(Ns::Device, "Namespace", brevicam::Uri(ns));
        w.Element(Ns::Device, "XAddr", d.XAddr(ns));
        if (include) {
            w.Open(Ns::Device, "Capabilities");
            write_capabilities();
            w.Close();
        }
        w.Open(Ns::Device, "Version");
        w.IntElement(Ns::Schema, "Major", 2);
        w.IntElement(Ns::Schema, "Minor", 60);
        w.Close();
        w.Close();
    };
    w.Open(Ns::Device, "GetServicesResponse");
    // The Capabilities element opened by the lambda above is a wrapper, and the service's own
    // Capabilities element goes inside it. For the device service both have the same name and
    // namespace, so the nesting here is intended.
    service(Ns::Device, [&] {
        w.Open(Ns::Device, "Capabilities");
        w.Open(Ns::Device, "Network");
        w.Attribute("IPFilter", "false");
        w.Attribute("ZeroConfiguration", "false");
        w.Close();
        w.Open(Ns::Device, "Security");
        w.Attribute("UsernameToken", "true");
        // The value is true for every setting of http_auth except None, so a new kind of HTTP
        // authentication would also be announced as digest unless this test changes.
        w.Attribute("HttpDigest", d.opt.http_auth == OnvifHttpAuth::None ? "false" : "true");
        w.Close();
        w.Open(Ns::Device, "System");
        w.Attribute("DiscoveryResolve", "true");
        w.Close();
        w.Close();
    });
    service(Ns::Media, [&] {
        w.Open(Ns::Media, "Capabilities");
        w.Attribute("SnapshotUri", snapshots ? "true" : "false");
        w.Attribute("Rotation", "false");
        w.Open(Ns::Media, "ProfileCapabilities");
        // The maximum is the number of configured profiles, which tells a client that there is no
        // room for another one.
        w.Attribute("MaximumNumberOfProfiles", std::to_string(profiles));
        w.Close();
        w.Open(Ns::Media, "StreamingCapabilities");
        w.Attribute("RTPMulticast", "false");
        w.Attribute("RTP_TCP", "true");
        w.Attribute("RTP_RTSP_TCP", "true");
        w.Close();
        w.Close();
    });
    // The rows for Media2 stay in the handler table whatever this option says; here it decides
    // only whether the service is announced.
    if (d.opt.media2)
        service(Ns::Media2, [&] {
            w.Open(Ns::Media2, "Capabilities");
            w.Attribute("SnapshotUri", snapshots ? "true" : "false");
            w.Attribute("Rotation", "false");
            w.Attribute("VideoSourceMode", "false");
            w.Attribute("OSD", "true");
            w.Attribute("Mask", "false");
            w.Open(Ns::Media2, "ProfileCapabilities");
            w.Attribute("MaximumNumberOfProfiles", std::to_string(profiles));
            w.Attribute("ConfigurationsSupported", "VideoSource VideoEncoder AudioSource AudioEncoder");
            w.Close();
            w.Open(Ns::Media2, "StreamingCapabilities");
            w.Attribute("RTSPStreaming", "true");
            w.Attribute("RTPMulticast", "false");
            w.Attribute("RTP_RTSP_TCP", "true");
            w.Close();
            w.Close();
        });
    service(Ns::Imaging, [&] {
        w.Open(Ns::Imaging, "Capabilities");
        w.Attribute("ImageStabilization", "false");
        w.Close();
    });
    if (d.opt.ptz)
        service(Ns::Ptz, [&] {
            w.Open(Ns::Ptz, "Capabilities");
            w.Attribute("EFlip", "false");
            w.Attribute("Reverse", "false");
            w.Close();
        });
    service(Ns::Events, [&] {
        w.Open(Ns::Events, "Capabilities");
        w.Attribute("WSSubscriptionPolicySupport", "false");
        w.Attribute("WSPullPointSupport", "true");
        w.Attribute("WSPausableSubscriptionManagerInterfaceSupport", "false");
        w.Close();
    });
    if (d.opt.announce_analytics)  // image and overlay settings
        service(Ns::Analytics, [&] {
            w.Open(Ns::Analytics, "Capabilities");
            w.Declare(Ns::Analytics);
            w.Attribute("RuleSupport", "true");
            w.Attribute("AnalyticsModuleSupport", "true");
            w.Attribute("CellBasedSceneDescriptionSupported", "true");
            w.Close();
        });
    w.Close();
    return true;
}

// Answers with the simulated clock, which may differ from the host's. The clock state is copied
// under the mutex, the answer is written without it, and a configured jump of the clock is applied
// last.
bool GetSystemDateAndTime(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    int64_t now;
    std::string zone;
    bool daylight, ntp;
    {
        // Time, zone and flags are read under one lock, so a SetSystemDateAndTime running at the
        // same moment cannot give an answer that mixes old and new settings.
        std::lock_guard<std::mutex> lock(d.mu);
        now = d.Now();
        zone = d.time_zone;
        daylight = d.daylight_savings;
        ntp = d.ntp;
    }
    // The result of PosixZoneOffset is not needed: on failure it leaves east untouched, so with an
    // empty zone the local time equals UTC.
    int east = 0;
    PosixZoneOffset(zone, &east);
    w.Open(Ns::Device, "GetSystemDateAndTimeResponse");
    w.Open(Ns::Device, "SystemDateAndTime");
    w.Element(Ns::Schema, "DateTimeType", ntp ? "NTP" : "Manual");
    w.BoolElement(Ns::Schema, "DaylightSavings", daylight);
    // A device without a zone leaves the element out instead of writing an empty one.
    if (!zone.empty()) {
        w.Open(Ns::Schema, "TimeZone");
        w.Element(Ns::Schema, "TZ", zone);
        w.Close();
    }
    WriteDateTime(w, "UTCDateTime", now);
    // Local time is made by moving the seconds, not by a zone conversion. With the zone CET-1CEST,
    // east is 3600, so 12:00:00 UTC is written as 13:00:00. Daylight saving does not enter the
    // sum, whatever the flag above says.
    WriteDateTime(w, "LocalDateTime", now + east);
    w.Close();
    w.Close();
    // The first lock ended with its block, so the mutex can be taken again here without a
    // deadlock.
    std::lock_guard<std::mutex> lock(d.mu);
    // The jump comes after the answer is built, so the first reader still gets the old time and a
    // later one the moved clock. With a step of 3600 and a clock at 1000, the first answer says
    // 1000 and one sent right after it says about 4600. The flag keeps the step from being added
    // twice, and a step of 0 turns the feature off.
    if (d.opt.clock_step_after_first_read_s != 0 && !d.clock_stepped) {
        d.clock_stepped = true;
        d.clock_offset_s += d.opt.clock_step_after_first_read_s;
    }
    return true;
}

// Seconds since 1970 of a tt:DateTime (Time, Date), read strictly.
bool ReadDateTime(const XMLElement* e, int64_t* out)
{
    const XMLElement* time = xml::ChildNs(e, Ns::Schema, "Time");
    const XMLElement* date = xml::ChildNs(e, Ns::Schema, "Date");
    int64_t h, mi, s, y, mo, da;
    // The six numbers are checked one by one, and the first that is missing or out of range ends
    // the reading with out left unset. The year starts at 1970, so the result is never negative. A
    // second of 60 is let through as a leap second, which timegm carries into the next minute.
    if (!time || !date || !xml::ToInt(xml::Text(xml::ChildNs(time, Ns::Schema, "Hour")), 0, 23, &h) ||
        !xml::ToInt(xml::Text(xml::ChildNs(time, Ns::Schema, "Minute")), 0, 59, &mi) ||
        !xml::ToInt(xml::Text(xml::ChildNs(time, Ns::Schema, "Second")), 0, 60, &s) ||
        !xml::ToInt(xml::Text(xml::ChildNs(date, Ns::Schema, "Year")), 1970, 9999, &y) ||
        !xml::ToInt(xml::Text(xml::ChildNs(date, Ns::Schema, "Month")), 1, 12, &mo) ||
        !xml::ToInt(xml::Text(xml::ChildNs(date, Ns::Schema, "Day")), 1, 31, &da))
        return false;
    // Zeroing the structure also sets tm_isdst to 0. The fields take the offsets of a tm, the
    // reverse of WriteDateTime: the year 2024 becomes 124 and January becomes 0. timegm then reads
    // them as UTC, independent of the host's zone.
    std::tm tm{};
    tm.tm_year = int(y) - 1900;
    tm.tm_mon = int(mo) - 1;
    tm.tm_mday = int(da);
    tm.tm_hour = int(h);
    tm.tm_min = int(mi);
    tm.tm_sec = int(s);
    *out = int64_t(timegm(&tm));
    return true;
}

// Everything in the request is read and checked before the lock is taken and the state is touched,
// so a refused request changes nothing, even if its fault lies in the last element.
bool SetSystemDateAndTime(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const XMLElement* type = xml::ChildNs(request, Ns::Device, "DateTimeType");
    const XMLElement* dst = xml::ChildNs(request, Ns::Device, "DaylightSavings");
    bool daylight = false;
    if (!type || (xml::Text(type) != "Manual" && xml::Text(type) != "NTP") || !dst ||
        !xml::ToBool(xml::Text(dst), &daylight))
        return Invalid(fault, "DateTimeType and DaylightSavings expected");
    const bool ntp = xml::Text(type) == "NTP";
    std::string zone;
    bool has_zone = false;
    // The zone is optional. If it is absent, has_zone stays false and the device keeps the zone it
    // had.
    if (const XMLElement* tz = xml::ChildNs(request, Ns::Device, "TimeZone")) {
        const XMLElement* text = xml::ChildNs(tz, Ns::Schema, "TZ");
        // The offset itself is thrown away; the call serves as the test that the zone can be
        // parsed. This keeps GetSystemDateAndTime able to work out local time from whatever a
        // client has set.
        int east = 0;
        if (!text || !PosixZoneOffset(xml::Text(text), &east)) {
            *fault = SoapFault{};
            fault->subcode = "ter:InvalidTimeZone";
            fault->reason = "The time zone is not a POSIX time zone";
            return false;
        }
        zone = Trimmed(text);
        has_zone = true;
    }
    int64_t utc = 0;
    bool has_time = false;
    // A bad date is refused in NTP mode too, although the time is put to use only in manual mode,
    // further down.
    if (const XMLElement* t = xml::ChildNs(request, Ns::Device, "UTCDateTime")) {
        if (!ReadDateTime(t, &utc)) {
            *fault = SoapFault{};
            fault->subcode = "ter:InvalidDateTime";
            fault->reason = "The date or time is not valid";
            return false;
        }
        has_time = true;
    }
    {
        // Mode, zone, offset and subscription terms change under one lock, so a reader holding the
        // mutex sees either the old clock or the new one in full.
        std::lock_guard<std::mutex> lock(d.mu);
        d.ntp = ntp;
        d.daylight_savings = daylight;
        if (has_zone)
            d.time_zone = zone;
        // In NTP mode a time sent along has no effect on the clock, and the current offset stays
        // as it is.
        if (has_time && !ntp) {
            // The clock is kept as a distance from the host's clock, not as a fixed time, so that
            // it goes on running after it is set. If the host reads 1000 and the client sets 1600,
            // the offset is 600.
            const int64_t offset = utc - int64_t(std::time(nullptr));
            // Subscriptions keep what is left of their terms: a camera
            // counts them on a clock of its own, not the one being set.
            for (auto& [path, subscription] : d.events.subscriptions)
                subscription.termination += offset - d.clock_offset_s;
            // This must come after the loop, which needs the old offset to find how far the clock
            // moves. With the host at 1000, an old offset of 100 and a new one of 600, the terms
            // move by 500: one ending at 1160 had 60 seconds left at 1100, and now ends at 1660
            // with 60 left at 1600.
            d.clock_offset_s = offset;
        }
    }
    w.Open(Ns::Device, "SetSystemDateAndTimeResponse");
    w.Close();
    return true;
}

bool GetDeviceInformation(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    const OnvifInformation& i = d.opt.information;
    w.Open(Ns::Device, "GetDeviceInformationResponse");
    w.Element(Ns::Device, "Manufacturer", i.manufacturer);
    w.Element(Ns::Device, "Model", i.model);
    w.Element(Ns::Device, "FirmwareVersion", i.firmware_version);
    w.Element(Ns::Device, "SerialNumber", i.serial_number);
    w.Element(Ns::Device, "HardwareId", i.hardware_id);
    w.Close();
    return true;
}

bool GetScopes(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    w.Open(Ns::Device, "GetScopesResponse");
    // The scopes come from the options and are all marked Fixed, the ONVIF term for scopes that a
    // client cannot change. With no scopes configured the response is an empty element.
    for (const std::string& scope : d.opt.scopes) {
        w.Open(Ns::Device, "Scopes");
        w.Element(Ns::Schema, "ScopeDef", "Fixed");
        w.Element(Ns::Schema, "ScopeItem", scope);
        w.Close();
    }
    w.Close();
    return true;
}

// --- media service --------------------------------------------------------

}  // namespace

// A profile's video encoder configuration as the media service writes it.
void WriteMediaVideoEncoder(xml::Writer& w, Ns ns, const char* element, const OnvifProfileSpec& p, size_t i)
{
    w.Open(ns, element);
    w.Attribute("token", EncoderToken(i));
    w.Element(Ns::Schema, "Name", EncoderToken(i));
    // The count is 1 because an encoder belongs to one profile by its index, unlike the source
    // configurations, which are shared.
    w.IntElement(Ns::Schema, "UseCount", 1);
    // The media service's schema knows no H.265; cameras write it all the same.
    w.Element(Ns::Schema, "Encoding", EncodingName(p.video));
    WriteResolution(w, p.width, p.height);
    w.IntElement(Ns::Schema, "Quality", 4);
    // The element is optional in the schema, and a profile can be set up without it, so a client
    // can be shown a device that reports no frame rate or bitrate limits.
    if (p.rate_control) {
        w.Open(Ns::Schema, "RateControl");
        w.IntElement(Ns::Schema, "FrameRateLimit", p.fps);
        w.IntElement(Ns::Schema, "EncodingInterval", 1);
        w.IntElement(Ns::Schema, "BitrateLimit", p.bitrate_kbps);
        w.Close();
    }
    // The block belongs to H.264 alone. For an H.265 profile this service therefore reports no GOV
    // length, while WriteMedia2VideoEncoder gives it for both codecs.
    if (p.video == OnvifVideoCodec::H264) {
        w.Open(Ns::Schema, "H264");
        w.IntElement(Ns::Schema, "GovLength", p.gov_length);
        w.Element(Ns::Schema, "H264Profile", "Main");
        w.Close();
    }
    WriteMulticast(w);
    w.Element(Ns::Schema, "SessionTimeout", "PT60S");
    w.Close();
}

// Writes one complete profile; the element name is a parameter, so the same content can stand in a
// list or in an answer for a single profile. It sits outside the unnamed namespace so that other
// source files can link to it. The index i must be within the profile list.
void WriteMediaProfile(OnvifDevice::Impl& d, xml::Writer& w, const char* element, size_t i)
{
    const OnvifOptions& opt = d.opt;
    // The encoder values come from EncoderProfile and not straight from the options, while the
    // shared source configuration below is written from the options.
    const OnvifProfileSpec p = d.EncoderProfile(i);
    w.Open(Ns::Media, element);
    w.Attribute("token", p.token);
    w.Attribute("fixed", "true");
    w.Element(Ns::Schema, "Name", p.name);
    WriteVideoSourceConfig(w, Ns::Schema, "VideoSourceConfiguration", opt);
    // The schema puts both source configurations before both encoder configurations, which is why
    // the audio test appears twice instead of once around a single block.
    if (p.audio != OnvifAudioCodec::None)
        WriteAudioSourceConfig(w, Ns::Schema, "AudioSourceConfiguration", AudioUseCount(opt));
    WriteMediaVideoEncoder(w, Ns::Schema, "VideoEncoderConfiguration", p, i);
    if (p.audio != OnvifAudioCodec::None) {
        w.Open(Ns::Schema, "AudioEncoderConfiguration");
        w.Attribute("token", AudioEncoderToken(i));
        w.Element(Ns::Schema, "Name", AudioEncoderToken(i));
        w.IntElement(Ns::Schema, "UseCount", 1);
        w.Element(Ns::Schema, "Encoding", "G711");  // the media service names no law
        // G.711 takes 8000 samples a second of 8 bits each, so the bitrate is 64 kbit/s and the
        // sample rate 8 kHz; the schema counts in those units.
        w.IntElement(Ns::Schema, "Bitrate", 64);
        w.IntElement(Ns::Schema, "SampleRate", 8);
        WriteMulticast(w);
        w.Element(Ns::Schema, "SessionTimeout", "PT60S");
        w.Close();
    }
    // Analytics hangs on the first profile alone. Media2GetProfiles keeps the same rule, so both
    // services show it in the same place.
    if (i == 0)  // image and overlay settings
        WriteAnalyticsConfiguration(d, w, Ns::Schema, "VideoAnalyticsConfiguration");
    w.Close();
}

namespace {

bool MediaGetProfiles(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    w.Open(Ns::Media, "GetProfilesResponse");
    for (size_t i = 0; i < d.opt.profiles.size(); ++i)
        WriteMediaProfile(d, w, "Profiles", i);
    w.Close();
    return true;
}

bool MediaGetVideoSources(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    // The single source reports the size and frame rate of the first configured profile, so the
    // list must not be empty.
    const OnvifProfileSpec& first = d.opt.profiles.front();
    w.Open(Ns::Media, "GetVideoSourcesResponse");
    w.Open(Ns::Media, "VideoSources");
    w.Attribute("token", kVideoSource);
    w.IntElement(Ns::Schema, "Framerate", first.fps);
    WriteResolution(w, first.width, first.height);
    w.Close();
    w.Close();
    return true;
}

bool MediaGetStreamUri(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    // The elements are looked up in a chain without checks in between, which relies on
    // xml::ChildNs and xml::Text accepting a null element. A missing parent then shows up in the
    // single test below, as text that matches none of the allowed words.
    const XMLElement* setup = xml::ChildNs(request, Ns::Media, "StreamSetup");
    const XMLElement* stream = xml::ChildNs(setup, Ns::Schema, "Stream");
    const XMLElement* protocol = xml::ChildNs(xml::ChildNs(setup, Ns::Schema, "Transport"), Ns::Schema, "Protocol");
    const XMLElement* token = xml::ChildNs(request, Ns::Media, "ProfileToken");
    const std::string_view s = xml::Text(stream), pr = xml::Text(protocol);
    if (!token || (s != "RTP-Unicast" && s != "RTP-Multicast") ||
        (pr != "UDP" && pr != "TCP" && pr != "RTSP" && pr != "HTTP"))
        return Invalid(fault, "StreamSetup and ProfileToken expected");
    // A missing token was refused above as an invalid request; a token that is there but unknown
    // gets the NoProfile fault instead.
    const OnvifProfileSpec* p = d.Profile(xml::Text(token));
    if (!p)
        return NoProfile(fault);
    // The stream type and protocol were only checked: the address is worked out from the profile
    // alone, so UDP and HTTP requests for one profile get the same one.
    WriteMediaUri(w, "GetStreamUriResponse", d.StreamUri(*p));
    return true;
}

// --- media2 service -------------------------------------------------------

}  // namespace

// The Media2 form of the encoder configuration differs from WriteMediaVideoEncoder in more than
// namespace: GOV length and codec profile are attributes, RateControl comes before Quality, and
// there is no EncodingInterval, Multicast or SessionTimeout. The two cannot be merged without
// breaking the schema order of one of them.
void WriteMedia2VideoEncoder(xml::Writer& w, Ns ns, const char* element, const OnvifProfileSpec& p, size_t i)
{
    w.Open(ns, element);
    // Attributes have to follow directly on Open, before the first child element, because they
    // belong in the start tag.
    w.Attribute("token", EncoderToken(i));
    w.Attribute("GovLength", std::to_string(p.gov_length));
    w.Attribute("Profile", "Main");
    w.Element(Ns::Schema, "Name", EncoderToken(i));
    w.IntElement(Ns::Schema, "UseCount", 1);
    w.Element(Ns::Schema, "Encoding", EncodingName(p.video));
    WriteResolution(w, p.width, p.height);
    if (p.rate_control) {
        w.Open(Ns::Schema, "RateControl");
        w.Attribute("ConstantBitRate", "false");
        w.IntElement(Ns::Schema, "FrameRateLimit", p.fps);
        w.IntElement(Ns::Schema, "BitrateLimit", p.bitrate_kbps);
        w.Close();
    }
    w.IntElement(Ns::Schema, "Quality", 4);
    w.Close();
}

// Finds the profile index behind an encoder token by building each token and comparing it in full:
// with two profiles VideoEncoder_2 gives 1, while VideoEncoder_3 gives -1. Callers must test for
// -1 before using the result as an index.
int EncoderIndex(const OnvifDevice::Impl& d, std::string_view token)
{
    for (size_t i = 0; i < d.opt.profiles.size(); ++i)
        if (EncoderToken(i) == token)
            return int(i);
    return -1;
}

namespace {

bool Media2GetProfiles(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const OnvifOptions& opt = d.opt;
    // Configuration kinds asked for; without a Type the profiles carry none.
    std::set<std::string> types;
    // Type may be repeated; the set folds duplicates together, and an unknown kind is ignored
    // because nothing below asks for it.
    for (const XMLElement* t = xml::ChildNs(request, Ns::Media2, "Type"); t; t = xml::Next(t, "Type"))
        types.insert(Trimmed(t));
    // True if the kind was named or All was. Types of VideoSource and VideoEncoder give those two
    // configurations and no audio; with no Type the profiles still come, each with an empty
    // Configurations element.
    auto wants = [&](const char* kind) { return types.count("All") || types.count(kind); };
    // Without a Token the answer lists every profile. An unknown token is refused here, before the
    // response is opened, because the loop would otherwise just skip everything and give an empty
    // list.
    const XMLElement* token = xml::ChildNs(request, Ns::Media2, "Token");
    if (token && !d.Profile(xml::Text(token)))
        return NoProfile(fault);
    w.Open(Ns::Media2, "GetProfilesResponse");
    for (size_t i = 0; i < opt.profiles.size(); ++i) {
        const OnvifProfileSpec p = d.EncoderProfile(i);
        // With a token given, the profiles that do not match are passed over, but i still counts
        // them, so the encoder tokens of the one written stay the same as in the full list.
        if (token && xml::Text(token) != p.token)
            continue;
        w.Open(Ns::Media2, "Profiles");
        w.Attribute("token", p.token);
        w.Attribute("fixed", "true");
        w.Element(Ns::Media2, "Name", p.name);
        w.Open(Ns::Media2, "Configurations");
        if (wants("VideoSource"))
            WriteVideoSourceConfig(w, Ns::Media2, "VideoSource", opt);
        // Asking for audio does not conjure it up: a profile without an audio codec leaves both
        // audio elements out, even for All.
        if (wants("AudioSource") && p.audio != OnvifAudioCodec::None)
            WriteAudioSourceConfig(w, Ns::Media2, "AudioSource", AudioUseCount(opt));
        if (wants("VideoEncoder"))
            WriteMedia2VideoEncoder(w, Ns::Media2, "VideoEncoder", p, i);
        if (wants("AudioEncoder") && p.audio != OnvifAudioCodec::None) {
            w.Open(Ns::Media2, "AudioEncoder");
            w.Attribute("token", AudioEncoderToken(i));
            w.Element(Ns::Schema, "Name", AudioEncoderToken(i));
            w.IntElement(Ns::Schema, "UseCount", 1);
            // Unlike the media service, this one names the G.711 law. None was ruled out above, so
            // whatever is not PCMA is written as PCMU.
            w.Element(Ns::Schema, "Encoding", p.audio == OnvifAudioCodec::PCMA ? "PCMA" : "PCMU");
            w.IntElement(Ns::Schema, "Bitrate", 64);
            w.IntElement(Ns::Schema, "SampleRate", 8);
            w.Close();
        }
        if (i == 0 && wants("Analytics"))  // image and overlay settings
            WriteAnalyticsConfiguration(d, w, Ns::Media2, "Analytics");
        w.Close();  // Configurations
        w.Close();
    }
    w.Close();
    return true;
}

bool Media2GetStreamUri(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const XMLElement* protocol = xml::ChildNs(request, Ns::Media2, "Protocol");
    const XMLElement* token = xml::ChildNs(request, Ns::Media2, "ProfileToken");
    const std::string_view pr = xml::Text(protocol);
    // The protocol names differ from those of the media service, where the stream type is an
    // element of its own. As in MediaGetStreamUri they are checked but have no influence on the
    // address.
    if (!token || (pr != "RtspUnicast" && pr != "RtspMulticast" && pr != "RTSP" && pr != "RtspOverHttp"))
        return Invalid(fault, "Protocol and ProfileToken expected");
    const OnvifProfileSpec* p = d.Profile(xml::Text(token));
    if (!p)
        return NoProfile(fault);
    w.Open(Ns::Media2, "GetStreamUriResponse");
    w.Element(Ns::Media2, "Uri", d.StreamUri(*p));
    w.Close();
    return true;
}

// Every operation the device answers; later services add their rows.
const OnvifHandler kHandlers[] = {
    {Ns::Device, "GetCapabilities", GetCapabilities},
    {Ns::Device, "GetServices", GetServices},
    {Ns::Device, "GetSystemDateAndTime", GetSystemDateAndTime},
    {Ns::Device, "SetSystemDateAndTime", SetSystemDateAndTime},
    {Ns::Device, "GetDeviceInformation", GetDeviceInformation},
    {Ns::Device, "GetScopes", GetScopes},
    {Ns::Media, "GetProfiles", MediaGetProfiles},
    {Ns::Media, "GetVideoSources", MediaGetVideoSources},
    {Ns::Media, "GetStreamUri", MediaGetStreamUri},
    {Ns::Media2, "GetProfiles", Media2GetProfiles},
    {Ns::Media2, "GetStreamUri", Media2GetStreamUri},
    // --- events (onvif_events.cpp)
    {Ns::Events, "CreatePullPointSubscription", CreatePullPointSubscription},
    {Ns::Events, "PullMessages", PullMessages},
    {Ns::Events, "GetEventProperties", GetEventProperties},
    {Ns::Notification, "Subscribe", Subscribe},
    {Ns::Notification, "Renew", Renew},
    {Ns::Notification, "Unsubscribe", Unsubscribe},
    // --- end of events
    // --- PTZ service (onvif_ptz.cpp)
    {Ns::Ptz, "GetConfigurations", PtzGetConfigurations},
    {Ns::Ptz, "GetNodes", PtzGetNodes},
    {Ns::Ptz, "GetPresets", PtzGetPresets},
    {Ns::Ptz, "SetPreset", PtzSetPreset},
    {Ns::Ptz, "RemovePreset", PtzRemovePreset},
    {Ns::Ptz, "GotoPreset", PtzGotoPreset},
    {Ns::Ptz, "ContinuousMove", PtzContinuousMove},
    {Ns::Ptz, "Stop", PtzStop},
    {Ns::Ptz, "AbsoluteMove", PtzAbsoluteMove},
    {Ns::Ptz, "RelativeMove", PtzRelativeMove},
    {Ns::Ptz, "GotoHomePosition", PtzGotoHomePosition},
    {Ns::Ptz, "GetStatus", PtzGetStatus},
    // --- end of the PTZ service
    // --- image and overlay settings (onvif_overlay_handlers.cpp)
    {Ns::Imaging, "GetImagingSettings", ImagingGetImagingSettings},
    {Ns::Imaging, "GetOptions", ImagingGetOptions},
    {Ns::Imaging, "SetImagingSettings", ImagingSetImagingSettings},
    {Ns::Media, "GetOSDOptions", OsdGetOSDOptions},
    {Ns::Media, "GetOSDs", OsdGetOSDs},
    {Ns::Media, "SetOSD", OsdSetOSD},
    {Ns::Media, "CreateOSD", OsdCreateOSD},
    {Ns::Media, "DeleteOSD", OsdDeleteOSD},
    {Ns::Media2, "GetOSDOptions", OsdGetOSDOptions},
    {Ns::Media2, "GetOSDs", OsdGetOSDs},
    {Ns::Media2, "SetOSD", OsdSetOSD},
    {Ns::Media2, "CreateOSD", OsdCreateOSD},
    {Ns::Media2, "DeleteOSD", OsdDeleteOSD},
    {Ns::Analytics, "GetAnalyticsModules", AnalyticsGetModules},
    {Ns::Analytics, "GetRules", AnalyticsGetRules},
    {Ns::Analytics, "ModifyAnalyticsModules", AnalyticsModifyModules},
    {Ns::Analytics, "ModifyRules", AnalyticsModifyRules},
    {Ns::MakerExt, "GetPrivacyMask", MaskGet},
    {Ns::MakerExt, "CreatePrivacyMask", MaskCreate},
    {Ns::MakerExt, "DeletePrivacyMask", MaskDelete},

    // --- encoder configuration (onvif_encoder.cpp)
    {Ns::Media, "GetVideoEncoderConfigurations", MediaGetVideoEncoderConfigurations},
    {Ns::Media, "SetSynchronizationPoint", MediaSetSynchronizationPoint},
    {Ns::Media2, "SetSynchronizationPoint", Media2SetSynchronizationPoint},
    {Ns::Media, "GetVideoEncoderConfigurationOptions", MediaGetVideoEncoderConfigurationOptions},
    {Ns::Media, "SetVideoEncoderConfiguration", MediaSetVideoEncoderConfiguration},
    {Ns::Media, "GetProfile", MediaGetProfile},
    {Ns::Media2, "GetVideoEncoderConfigurations", Media2GetVideoEncoderConfigurations},
    {Ns::Media2, "GetVideoEncoderConfigurationOptions", Media2GetVideoEncoderConfigurationOptions},
    {Ns::Media2, "GetAudioEncoderConfigurationOptions", Media2GetAudioEncoderConfigurationOptions},
    {Ns::Media2, "SetVideoEncoderConfiguration", Media2SetVideoEncoderConfiguration},
    // --- end of encoder configuration
    // --- network settings, reboot and snapshots (onvif_network_handlers.cpp)
    {Ns::Device, "GetNetworkInterfaces", NetGetNetworkInterfaces},
    {Ns::Device, "SetNetworkInterfaces", NetSetNetworkInterfaces},
    {Ns::Device, "GetNetworkDefaultGateway", NetGetNetworkDefaultGateway},
    {Ns::Device, "SetNetworkDefaultGateway", NetSetNetworkDefaultGateway},
    {Ns::Device, "GetDNS", NetGetDNS},
    {Ns::Device, "SetDNS", NetSetDNS},
    {Ns::Device, "SystemReboot", NetSystemReboot},
    {Ns::Media, "GetSnapshotUri", NetGetSnapshotUri},
    {Ns::Media2, "GetSnapshotUri", NetGetSnapshotUri},
    // --- end of network settings, reboot and snapshots
};

}  // namespace

// Looks an operation up by service and name together, since names such as GetProfiles and
// GetStreamUri occur in both media services. The comparison is exact, and the first matching row
// wins. The pointer leads into a static table, so it stays valid and must not be freed; null means
// the device does not know the operation.
const OnvifHandler* FindOnvifHandler(Ns service, std::string_view operation)
{
    for (const OnvifHandler& h : kHandlers)
        if (h.service == service && operation == h.operation)
            return &h;
    return nullptr;
}

// Reads the standard offset of a POSIX zone as seconds east of UTC. CET-1CEST gives 3600, EST5EDT
// gives -18000 and <+0330>-3:30 gives 12600. On failure, an empty string included, it returns
// false and leaves seconds_east untouched, which GetSystemDateAndTime relies on.
bool PosixZoneOffset(std::string_view tz, int* seconds_east)
{
    // std name: three or more letters, or <...> quoted.
    size_t at = 0;
    // The quoted form exists for names with digits or signs, such as <+0330>. Its contents must be
    // skipped as a whole, or the sign within the name would be taken for the start of the offset.
    if (!tz.empty() && tz[0] == '<') {
        at = tz.find('>');
        if (at == std::string_view::npos)
            return false;
        ++at;
    } else {
        while (at < tz.size() && ((tz[at] >= 'A' && tz[at] <= 'Z') || (tz[at] >= 'a' && tz[at] <= 'z')))
            ++at;
        // A bare name needs three letters at least, so a string that starts with a digit or sign,
        // or an empty one, ends here with at still 0.
        if (at < 3)
            return false;
    }
    int sign = 1;
    // The sign is optional and its absence means plus, that is, west of UTC.
    if (at < tz.size() && (tz[at] == '+' || tz[at] == '-')) {
        sign = tz[at] == '-' ? -1 : 1;
        ++at;
    }
    // Hours, minutes and seconds; parts that are not given stay 0, so 5 and 5:00:00 mean the same.
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const size_t start = at;
        int v = 0;
        // At most two digits are taken for a part, which also keeps v from overflowing on a long
        // run of digits. The size test comes first, so tz is not read past its end.
        while (at < tz.size() && tz[at] >= '0' && tz[at] <= '9' && at - start < 2)
            v = v * 10 + (tz[at++] - '0');
        // A part without digits is an error. This refuses a name with no offset, such as UTC where
        // UTC0 is needed, and also a colon with nothing after it, as in CET-1:.
        if (at == start)
            return false;
        parts[i] = v;
        // A colon leads on to the next part, and anything else ends the offset. After the seconds
        // no further colon is consumed.
        if (at < tz.size() && tz[at] == ':' && i < 2)
            ++at;
        else
            break;
    }
    // POSIX allows 24 as the hour of an offset, so the largest accepted is 24:59:59, or 89999
    // seconds in either direction.
    if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59)
        return false;
    // A daylight-saving part may follow; the standard offset is what counts.
    // POSIX counts hours west of UTC as positive.
    *seconds_east = -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

}  // namespace devsim
