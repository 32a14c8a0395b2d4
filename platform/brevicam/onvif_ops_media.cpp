// Media and media2 service operations: profiles and stream addresses. The
// two services describe the same configurations in slightly different
// elements; one set of readers serves both.
#include "onvif_ops.h"

#include <cstdlib>

namespace brevicam::ops {

using tinyxml2::XMLElement;
using xml::Attribute;
using xml::Child;
using xml::Next;
using xml::Path;
using xml::Text;

namespace {

// Numbers a device writes badly count as absent (0), as descriptive values
// do elsewhere; only tokens decide whether an answer can be used.
int Int(std::string_view text, int64_t max = 0x7FFFFFFF)
{
    int64_t v = 0;
    // The default max is 2147483647, the largest 32-bit signed value, so a number within the range
    // passed here survives the cast to int.
    return xml::ToInt(text, 0, max, &v) ? int(v) : 0;
}

// The counterpart of Int for values that may have a fraction, such as Quality and FrameRateLimit;
// a text that ToFloat refuses gives 0.
double Real(std::string_view text)
{
    double v = 0;
    return xml::ToFloat(text, 0, 1e9, &v) ? v : 0;
}

// token attribute and Name of a configuration; false when its token does
// not fit (an absent token reads as "").
template <size_t T, size_t N>
bool ReadEntity(const XMLElement* e, char (&token)[T], char (&name)[N])
{
    const char* t = Attribute(e, "token");
    // An empty or missing token skips the copy, so the field keeps what the caller had there; the
    // callers in these readers start from zeroed structs. A token is sent back to the device to
    // name the configuration, so a cut one would name something else.
    if (t && *t && !CopyToken(token, t))
        return false;
    // The name is descriptive, so it may be cut to its field without failing the read.
    CopyText(name, Text(Child(e, "Name")));
    return true;
}

// Reads a configuration of which just the token and name are kept. An absent element is a success
// with present left at 0, so a profile without PTZ, say, is still valid; false means a token too
// long for its field.
bool ReadRef(const XMLElement* e, OnvifConfigRef* out)
{
    if (!e)
        return true;
    out->present = 1;
    return ReadEntity(e, out->token, out->name);
}

bool ReadVideoSource(const XMLElement* e, OnvifVideoSourceConfig* out)
{
    if (!e)
        return true;
    // Set before the rest is read, so a configuration that is there but nearly empty still counts
    // as present.
    out->present = 1;
    if (!ReadEntity(e, out->token, out->name))
        return false;
    const std::string_view source = Text(Child(e, "SourceToken"));
    // The source token follows the same rule as the configuration's own: missing is accepted, too
    // long fails the read.
    if (!source.empty() && !CopyToken(out->source_token, source))
        return false;
    if (const XMLElement* b = Child(e, "Bounds")) {
        // The null test has to come before Int, because building a string_view from a null pointer
        // is undefined. A missing attribute gives 0, the same as an unreadable one.
        auto attr = [&](const char* n) { const char* v = Attribute(b, n); return v ? Int(v, 65535) : 0; };
        out->x = attr("x");
        out->y = attr("y");
        out->width = attr("width");
        out->height = attr("height");
    }
    return true;
}

// A video encoder of either service: media puts GovLength and the profile
// in a per-codec element (<H264>), media2 in attributes.
bool ReadVideoEncoder(const XMLElement* e, OnvifVideoEncoderConfig* out)
{
    if (!e)
        return true;
    out->present = 1;
    // The token is the single thing that can fail this read; bad numbers below become 0 and long
    // texts are cut.
    if (!ReadEntity(e, out->token, out->name))
        return false;
    CopyText(out->encoding, Text(Child(e, "Encoding")));
    out->width = Int(Text(Path(e, {"Resolution", "Width"})), 65535);
    out->height = Int(Text(Path(e, {"Resolution", "Height"})), 65535);
    out->quality = Real(Text(Child(e, "Quality")));
    if (const XMLElement* rc = Child(e, "RateControl")) {
        // Remembered so that WriteVideoEncoder can leave RateControl out when the device sent
        // none.
        out->has_rate_control = 1;
        out->frame_rate_limit = Real(Text(Child(rc, "FrameRateLimit")));
        out->encoding_interval = Int(Text(Child(rc, "EncodingInterval")));
        out->bitrate_limit = Int(Text(Child(rc, "BitrateLimit")));
    }
    // The media2 form comes first; a per-codec element found below overwrites both values.
    if (const char* gov = Attribute(e, "GovLength"))
        out->gov_length = Int(gov);
    if (const char* profile = Attribute(e, "Profile"))
        CopyText(out->profile, profile);
    // An H264 element with GovLength 30 and H264Profile Main gives gov_length 30 and profile
    // "Main". Should both codec elements be there, the MPEG4 values stay, being read last.
    for (const char* codec : {"H264", "MPEG4"}) {
        if (const XMLElement* c = Child(e, codec)) {
            out->gov_length = Int(Text(Child(c, "GovLength")));
            // The string_view makes this a comparison of text; two const char pointers would
            // compare addresses.
            CopyText(out->profile, Text(Child(c, codec == std::string_view("H264") ? "H264Profile" : "Mpeg4Profile")));
        }
    }
    // --- encoder configuration: kept to be written back.
    out->use_count = Int(Text(Child(e, "UseCount")));
    if (const XMLElement* rc = Child(e, "RateControl")) {
        bool cbr = false;
        const char* a = Attribute(rc, "ConstantBitRate");
        // 1 only when the attribute is there, can be read and is true. A missing or unreadable one
        // gives 0, which goes back to a media2 device as "false".
        out->constant_bit_rate = a && xml::ToBool(a, &cbr) && cbr;
    }
    if (const XMLElement* m = Child(e, "Multicast")) {
        // Remembered for writing back: media2 gets a Multicast element only when this is set.
        out->has_multicast = 1;
        const XMLElement* address = Child(m, "Address");
        CopyText(out->multicast_type, Text(Child(address, "Type")));
        std::string_view ip = Text(Child(address, "IPv4Address"));
        // One field holds either kind of address. IPv4 wins when both are given, and
        // multicast_type, kept above, decides under which element name the address is written
        // back.
        if (ip.empty())
            ip = Text(Child(address, "IPv6Address"));
        CopyText(out->multicast_address, ip);
        // The limits are those of the protocol fields: 16 bits for a port, 8 bits for a time to
        // live.
        out->multicast_port = Int(Text(Child(m, "Port")), 65535);
        out->multicast_ttl = Int(Text(Child(m, "TTL")), 255);
        bool auto_start = false;
        out->multicast_auto_start = xml::ToBool(Text(Child(m, "AutoStart")), &auto_start) && auto_start;
    }
    // Kept as the device's own duration text and not converted, so it can be written back in the
    // same form.
    CopyText(out->session_timeout, Text(Child(e, "SessionTimeout")));
    // --- end of encoder configuration
    return true;
}

// Serves both services, whose audio encoders use the same child elements for these values. As with
// video, an absent element succeeds with present at 0, and an unreadable Bitrate or SampleRate
// becomes 0.
bool ReadAudioEncoder(const XMLElement* e, OnvifAudioEncoderConfig* out)
{
    if (!e)
        return true;
    out->present = 1;
    if (!ReadEntity(e, out->token, out->name))
        return false;
    CopyText(out->encoding, Text(Child(e, "Encoding")));
    out->bitrate = Int(Text(Child(e, "Bitrate")));
    out->sample_rate = Int(Text(Child(e, "SampleRate")));
    return true;
}

// The token, fixed flag and name of a profile element.
bool ReadProfileHead(const XMLElement* p, OnvifProfile* out)
{
    const char* token = Attribute(p, "token");
    // The same rule as in ReadEntity: no token is accepted, one too long for its field fails the
    // profile and with it the whole answer.
    if (token && *token && !CopyToken(out->token, token))
        return false;
    const char* fixed = Attribute(p, "fixed");
    bool f = false;
    // A missing or unreadable flag counts as not fixed.
    out->fixed = fixed && xml::ToBool(fixed, &f) && f;
    CopyText(out->name, Text(Child(p, "Name")));
    return true;
}

// The profiles of a GetProfiles answer, each read by read_profile.
template <typename ReadOne>
bool ReadProfiles(const XMLElement* response, std::vector<OnvifProfile>* out, ReadOne read_profile)
{
    for (const XMLElement* p = Child(response, "Profiles"); p; p = Next(p, "Profiles")) {
        // Tested before a profile is read, so exactly kMaxProfiles are accepted. One more fails
        // the whole answer instead of returning a list that silently lacks profiles.
        if (out->size() == kMaxProfiles)
            return false;
        // Zeroed for each profile, because the readers set just what they find and rely on present
        // being 0 otherwise.
        OnvifProfile profile{};
        // On failure the profiles read so far stay in out; the public functions drop that vector
        // and return 0.
        if (!ReadProfileHead(p, &profile) || !read_profile(p, &profile))
            return false;
        out->push_back(profile);
    }
    return true;
}

// Accepts an address only if it is there and fits whole, since a cut one would lead elsewhere.
bool ReadUri(const XMLElement* uri, OnvifStreamUri* out)
{
    const std::string_view text = Text(uri);
    // The >= keeps one byte for the terminating null: a 256-byte field would take at most 255
    // characters. The copy below therefore has nothing to cut.
    if (text.empty() || text.size() >= sizeof out->uri)
        return false;
    CopyText(out->uri, text);
    return true;
}

}  // namespace

// In media the configurations are direct children of the profile, under their long names. The
// chain stops at the first one with an unusable token; absent ones pass.
bool GetProfiles::Read(const XMLElement* response, Answer* out)
{
    return ReadProfiles(response, out, [](const XMLElement* p, OnvifProfile* profile) {
        return ReadVideoSource(Child(p, "VideoSourceConfiguration"), &profile->video_source) &&
               ReadRef(Child(p, "AudioSourceConfiguration"), &profile->audio_source) &&
               ReadVideoEncoder(Child(p, "VideoEncoderConfiguration"), &profile->video_encoder) &&
               ReadAudioEncoder(Child(p, "AudioEncoderConfiguration"), &profile->audio_encoder) &&
               ReadRef(Child(p, "PTZConfiguration"), &profile->ptz) &&
               ReadRef(Child(p, "VideoAnalyticsConfiguration"), &profile->analytics);
    });
}

void GetStreamUri::Write(xml::Writer& w, const Request& r)
{
    // StreamSetup is in the service's namespace while its content is in the schema's, so the
    // namespace changes inside the element.
    w.Open(kService, "StreamSetup");
    // Stream 1 asks for multicast; other values fall back to unicast.
    w.Element(Ns::Schema, "Stream", r.stream == 1 ? "RTP-Multicast" : "RTP-Unicast");
    w.Open(Ns::Schema, "Transport");
    static constexpr const char* kProtocols[] = {"UDP", "RTSP", "HTTP"};
    // The range test guards the array index: 0 gives UDP, 2 gives HTTP, and a value outside the
    // table, such as 7, gives RTSP. onvif_GetStreamUri turns such values away earlier.
    w.Element(Ns::Schema, "Protocol", kProtocols[r.transport >= 0 && r.transport <= 2 ? r.transport : 1]);
    w.Close();
    w.Close();
    w.Element(kService, "ProfileToken", FieldText(r.profile_token));
}

bool GetStreamUri::Read(const XMLElement* response, Answer* out)
{
    return ReadUri(Path(response, {"MediaUri", "Uri"}), out);
}

void Media2GetProfiles::Write(xml::Writer& w, const Request& r)
{
    // Left out when empty, which asks for every profile; an empty Token element would ask for a
    // profile with an empty name.
    if (r.profile_token[0])
        w.Element(kService, "Token", FieldText(r.profile_token));
    // Without a Type, media2 answers with profiles that carry no configurations, so "All" is sent
    // when the caller names none.
    w.Element(kService, "Type", r.type[0] ? FieldText(r.type) : std::string_view("All"));
}

bool Media2GetProfiles::Read(const XMLElement* response, Answer* out)
{
    return ReadProfiles(response, out, [](const XMLElement* p, OnvifProfile* profile) {
        // Media2 groups the configurations in one element and gives them shorter names; the
        // readers behind them are the same as for media.
        const XMLElement* c = Child(p, "Configurations");
        return ReadVideoSource(Child(c, "VideoSource"), &profile->video_source) &&
               ReadRef(Child(c, "AudioSource"), &profile->audio_source) &&
               ReadVideoEncoder(Child(c, "VideoEncoder"), &profile->video_encoder) &&
               ReadAudioEncoder(Child(c, "AudioEncoder"), &profile->audio_encoder) &&
               ReadRef(Child(c, "PTZ"), &profile->ptz) && ReadRef(Child(c, "Analytics"), &profile->analytics);
    });
}

void Media2GetStreamUri::Write(xml::Writer& w, const Request& r)
{
    // The protocol is passed on as the caller's text, not chosen from a table as in
    // GetStreamUri::Write; empty means RTSP.
    w.Element(kService, "Protocol", r.protocol[0] ? FieldText(r.protocol) : std::string_view("RTSP"));
    w.Element(kService, "ProfileToken", FieldText(r.profile_token));
}

bool Media2GetStreamUri::Read(const XMLElement* response, Answer* out)
{
    // The address is a direct child here, without the MediaUri wrapper that media puts around it.
    return ReadUri(Child(response, "Uri"), out);
}

// Copies the profiles into a C array that the caller then owns. No profiles is a success with a
// null array and count 0; a failed allocation returns 0 and leaves out unchanged.
int HandOver(std::vector<OnvifProfile>& profiles, OnvifProfileList* out)
{
    OnvifProfile* array = nullptr;
    if (!profiles.empty()) {
        // Has to match the std::free in FreeList, and no constructors run, so OnvifProfile must
        // remain a plain struct.
        array = static_cast<OnvifProfile*>(std::calloc(profiles.size(), sizeof(OnvifProfile)));
        if (!array)
            return 0;
        std::copy(profiles.begin(), profiles.end(), array);
    }
    out->profiles = array;
    out->count = int(profiles.size());
    return 1;
}

}  // namespace brevicam::ops

using namespace brevicam;

namespace {

// Serves the public free functions of both services, whose lists both come from HandOver. The list
// struct stays the caller's, and clearing it makes a second call harmless.
void FreeList(OnvifProfileList* list)
{
    if (!list)
        return;
    std::free(list->profiles);
    list->profiles = nullptr;
    list->count = 0;
}

}  // namespace

int onvif_GetProfiles(OnvifRequestDescriptor* d, OnvifProfileList* out)
{
    std::vector<OnvifProfile> profiles;
    // With nowhere to put the list, no request is sent: out is tested before the call.
    if (!out || !Call<ops::GetProfiles>(d, {}, &profiles))
        return 0;
    return ops::HandOver(profiles, out);
}

void onvif_free_Profiles(OnvifProfileList* list) { FreeList(list); }

int onvif_GetStreamUri(OnvifRequestDescriptor* d, const OnvifStreamUriRequest* request, OnvifStreamUri* out)
{
    // Values outside the two enumerations are refused before anything is sent, so a wrong number
    // shows up as a failure and not as the fallback that GetStreamUri::Write would pick.
    if (!d || !request || request->stream < 0 || request->stream > 1 || request->transport < 0 ||
        request->transport > 2)
        return 0;
    return Call<ops::GetStreamUri>(d, *request, out);
}

int onvif_tr2_GetProfiles(OnvifRequestDescriptor* d, const OnvifMedia2ProfilesRequest* request,
                          OnvifProfileList* out)
{
    // Stands in for a null request: its empty texts make Media2GetProfiles::Write leave out Token
    // and send Type "All", which asks for everything.
    const OnvifMedia2ProfilesRequest all{};
    std::vector<OnvifProfile> profiles;
    if (!out || !Call<ops::Media2GetProfiles>(d, request ? *request : all, &profiles))
        return 0;
    return ops::HandOver(profiles, out);
}

void onvif_free_MediaProfiles(OnvifProfileList* list) { FreeList(list); }

int onvif_tr2_GetStreamUri(OnvifRequestDescriptor* d, const OnvifMedia2StreamUriRequest* request,
                           OnvifStreamUri* out)
{
    // There is no default for a null request here, as a stream address belongs to one particular
    // profile.
    if (!request)
        return 0;
    return Call<ops::Media2GetStreamUri>(d, *request, out);
}

// --- encoder configuration
namespace brevicam::ops {


void SetSynchronizationPoint::Write(xml::Writer& w, const Request& r)
{
    // Differs from the media2 request below in its namespace alone.
    w.Element(Ns::Media, "ProfileToken", FieldText(r.profile_token));
}

void Media2SetSynchronizationPoint::Write(xml::Writer& w, const Request& r)
{
    w.Element(Ns::Media2, "ProfileToken", FieldText(r.profile_token));
}

namespace {

// An xs:int range element (Min, Max); both 0 when absent.
OnvifIntRange ReadRange(const XMLElement* e)
{
    // The two ends are read separately and not compared, so one may be 0 while the other is set.
    return {Int(Text(Child(e, "Min"))), Int(Text(Child(e, "Max")))};
}

// Leaves out an empty token, which means no restriction; an empty element would ask for something
// with an empty name. The parameter is a reference to a 128-byte array, so a token field of
// another size will not compile here.
void WriteProfileOrConfigToken(xml::Writer& w, Ns ns, const char* local, const char (&token)[128])
{
    if (token[0])
        w.Element(ns, local, FieldText(token));
}

// The Encoding of each Options element, in device order.
bool ReadEncodings(const XMLElement* response, OnvifEncodingList* out)
{
    // Serves the video and the audio options of media2. Entries are appended, so out->count has to
    // be 0 on entry.
    for (const XMLElement* o = Child(response, "Options"); o; o = Next(o, "Options")) {
        // Tested before the write, which keeps the index inside the array. One Options element too
        // many fails the answer, and one without an Encoding still takes a slot.
        if (out->count == ONVIF_MAX_ENCODER_OPTIONS)
            return false;
        CopyText(out->encodings[out->count++], Text(Child(o, "Encoding")));
    }
    return true;
}

// Works like ReadProfiles: a fixed maximum, a zeroed struct for each element and failure of the
// whole answer on the first unusable token. An answer without configurations is a success with an
// empty vector.
bool ReadConfigurations(const XMLElement* response, std::vector<OnvifVideoEncoderConfig>* out)
{
    for (const XMLElement* c = Child(response, "Configurations"); c; c = Next(c, "Configurations")) {
        if (out->size() == kMaxEncoderConfigurations)
            return false;
        OnvifVideoEncoderConfig config{};
        if (!ReadVideoEncoder(c, &config))
            return false;
        out->push_back(config);
    }
    return true;
}

}  // namespace

void GetVideoEncoderConfigurationOptions::Write(xml::Writer& w, const Request& r)
{
    WriteProfileOrConfigToken(w, kService, "ConfigurationToken", r.configuration_token);
    WriteProfileOrConfigToken(w, kService, "ProfileToken", r.profile_token);
}

bool GetVideoEncoderConfigurationOptions::Read(const XMLElement* response, Answer* out)
{
    const XMLElement* h264 = Path(response, {"Options", "H264"});
    // A device without H264 options still answered properly, so this is a success; the caller has
    // to look at has_h264 before using the rest.
    if (!h264)
        return true;
    out->has_h264 = 1;
    for (const XMLElement* r = Child(h264, "ResolutionsAvailable"); r; r = Next(r, "ResolutionsAvailable")) {
        // Tested before the slot is taken, so the index stays in range; more resolutions than fit
        // fail the answer.
        if (out->resolution_count == ONVIF_MAX_ENCODER_RESOLUTIONS)
            return false;
        auto& entry = out->resolutions[out->resolution_count++];
        entry.width = Int(Text(Child(r, "Width")), 65535);
        entry.height = Int(Text(Child(r, "Height")), 65535);
    }
    out->gov_length = ReadRange(Child(h264, "GovLengthRange"));
    out->frame_rate = ReadRange(Child(h264, "FrameRateRange"));
    out->encoding_interval = ReadRange(Child(h264, "EncodingIntervalRange"));
    return true;
}

// The counterpart of ReadVideoEncoder: writes the whole configuration back, including fields the
// caller did not touch, because setting replaces all of it. service selects the media or media2
// form, while ns is the namespace of the outer element. The order of the elements follows each
// service's schema and must be kept.
void WriteVideoEncoder(xml::Writer& w, Ns service, Ns ns, const char* local, const OnvifVideoEncoderConfig& c)
{
    const bool media2 = service == Ns::Media2;
    w.Open(ns, local);
    // Attributes are part of the start tag, so they have to come before the first child element.
    w.Attribute("token", FieldText(c.token));
    if (media2) {
        // 0 is what the reader leaves for a GovLength that was not given, so it is left out and
        // not sent as a real length.
        if (c.gov_length > 0)
            w.Attribute("GovLength", std::to_string(c.gov_length));
        if (c.profile[0])
            w.Attribute("Profile", FieldText(c.profile));
    }
    w.Element(Ns::Schema, "Name", FieldText(c.name));
    w.IntElement(Ns::Schema, "UseCount", c.use_count);
    w.Element(Ns::Schema, "Encoding", FieldText(c.encoding));
    w.Open(Ns::Schema, "Resolution");
    w.IntElement(Ns::Schema, "Width", c.width);
    w.IntElement(Ns::Schema, "Height", c.height);
    w.Close();
    // Media wants Quality straight after Resolution; media2 has it as the last element, written at
    // the end.
    if (!media2)
        w.Element(Ns::Schema, "Quality", xml::FloatText(float(c.quality)));
    if (c.has_rate_control) {
        w.Open(Ns::Schema, "RateControl");
        if (media2)
            w.Attribute("ConstantBitRate", c.constant_bit_rate ? "true" : "false");
        // Media takes a whole number here and media2 a fraction: a limit of 12.5 goes to a media
        // device as "12".
        w.Element(Ns::Schema, "FrameRateLimit",
                  media2 ? xml::FloatText(float(c.frame_rate_limit)) : std::to_string(int(c.frame_rate_limit)));
        // Belongs between the frame rate and the bitrate, and exists in media alone.
        if (!media2)
            w.IntElement(Ns::Schema, "EncodingInterval", c.encoding_interval);
        w.IntElement(Ns::Schema, "BitrateLimit", c.bitrate_limit);
        w.Close();
    }
    // Media carries the GOP length and profile in an element named after the codec; other
    // encodings, such as JPEG, have none here. Media2 has already had both as attributes.
    if (!media2 && (FieldText(c.encoding) == "H264" || FieldText(c.encoding) == "MPEG4")) {
        const bool h264 = FieldText(c.encoding) == "H264";
        w.Open(Ns::Schema, h264 ? "H264" : "MPEG4");
        w.IntElement(Ns::Schema, "GovLength", c.gov_length);
        // The element needs a profile, so an empty one becomes "Main" for H264 or "SP" for MPEG4.
        w.Element(Ns::Schema, h264 ? "H264Profile" : "Mpeg4Profile",
                  c.profile[0] ? FieldText(c.profile) : std::string_view(h264 ? "Main" : "SP"));
        w.Close();
    }
    // The media schema requires Multicast and SessionTimeout; a device
    // that gave none gets the values devices start with.
    if (c.has_multicast || !media2) {
        w.Open(Ns::Schema, "Multicast");
        w.Open(Ns::Schema, "Address");
        const std::string_view type = c.multicast_type[0] ? FieldText(c.multicast_type) : "IPv4";
        w.Element(Ns::Schema, "Type", type);
        // The type picks the element name, undoing the reader's merging of both address kinds into
        // one field.
        w.Element(Ns::Schema, type == "IPv6" ? "IPv6Address" : "IPv4Address",
                  c.multicast_address[0] ? FieldText(c.multicast_address) : std::string_view("0.0.0.0"));
        w.Close();
        w.IntElement(Ns::Schema, "Port", c.multicast_port);
        w.IntElement(Ns::Schema, "TTL", c.multicast_ttl);
        w.BoolElement(Ns::Schema, "AutoStart", c.multicast_auto_start != 0);
        w.Close();
    }
    // Each form ends with its own last element: Quality for media2, SessionTimeout for media, with
    // one minute when the device gave none.
    if (media2)
        w.Element(Ns::Schema, "Quality", xml::FloatText(float(c.quality)));
    else
        w.Element(Ns::Schema, "SessionTimeout", c.session_timeout[0] ? FieldText(c.session_timeout) : "PT60S");
    w.Close();
}

void SetVideoEncoderConfiguration::Write(xml::Writer& w, const Request& r)
{
    WriteVideoEncoder(w, kService, kService, "Configuration", r.configuration);
    // Follows the configuration and is sent to media alone; the media2 request below has no such
    // element.
    w.BoolElement(kService, "ForcePersistence", r.force_persistence != 0);
}

void Media2SetVideoEncoderConfiguration::Write(xml::Writer& w, const Request& r)
{
    WriteVideoEncoder(w, kService, kService, "Configuration", r.configuration);
}

void GetProfile::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "ProfileToken", FieldText(r.profile_token));
}

bool GetProfile::Read(const XMLElement* response, Answer* out)
{
    // Exactly one profile was asked for, so a missing one is a failure, whereas an empty list is
    // fine in ReadProfiles. The audio source, PTZ and analytics references are not read here and
    // keep their previous content.
    const XMLElement* p = Child(response, "Profile");
    return p && ReadProfileHead(p, out) && ReadVideoSource(Child(p, "VideoSourceConfiguration"), &out->video_source) &&
           ReadVideoEncoder(Child(p, "VideoEncoderConfiguration"), &out->video_encoder) &&
           ReadAudioEncoder(Child(p, "AudioEncoderConfiguration"), &out->audio_encoder);
}

void Media2GetVideoEncoderConfigurations::Write(xml::Writer& w, const Request& r)
{
    // An empty token asks for the configurations of the whole device.
    WriteProfileOrConfigToken(w, kService, "ConfigurationToken", r.configuration_token);
}

bool GetVideoEncoderConfigurations::Read(const XMLElement* response, Answer* out)
{
    return ReadConfigurations(response, out);
}

bool Media2GetVideoEncoderConfigurations::Read(const XMLElement* response, Answer* out)
{
    return ReadConfigurations(response, out);
}

void Media2GetVideoEncoderConfigurationOptions::Write(xml::Writer& w, const Request& r)
{
    WriteProfileOrConfigToken(w, kService, "ConfigurationToken", r.configuration_token);
}

bool Media2GetVideoEncoderConfigurationOptions::Read(const XMLElement* response, Answer* out)
{
    return ReadEncodings(response, out);
}

void Media2GetAudioEncoderConfigurationOptions::Write(xml::Writer& w, const Request& r)
{
    WriteProfileOrConfigToken(w, kService, "ConfigurationToken", r.configuration_token);
}

bool Media2GetAudioEncoderConfigurationOptions::Read(const XMLElement* response, Answer* out)
{
    return ReadEncodings(response, out);
}

}  // namespace brevicam::ops

namespace {

// The caller owns the array afterwards and gives it back through
// onvif_free_VideoEncoderConfigurations.
int HandOverConfigurations(std::vector<OnvifVideoEncoderConfig>& configs, OnvifVideoEncoderConfigList* out)
{
    return ops::HandOverList(configs, &out->configurations, &out->count);
}

// Refuses a null request or answer before anything is sent. Op must be named at the call, because
// it cannot be deduced from parameters whose types are looked up inside it.
template <class Op>
int CallWith(OnvifRequestDescriptor* d, const typename Op::Request* request, typename Op::Answer* out)
{
    if (!request || !out)
        return 0;
    return Call<Op>(d, *request, out);
}

}  // namespace

int onvif_GetVideoEncoderConfigurationOptions(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                              OnvifVideoEncoderOptions* out)
{
    return CallWith<ops::GetVideoEncoderConfigurationOptions>(d, request, out);
}

int onvif_SetVideoEncoderConfiguration(OnvifRequestDescriptor* d, const OnvifSetVideoEncoderRequest* request)
{
    // The answer has no content, but CallWith turns away a null answer, so an empty one is passed.
    ops::Empty none;
    return CallWith<ops::SetVideoEncoderConfiguration>(d, request, &none);
}

int onvif_GetProfile(OnvifRequestDescriptor* d, const OnvifProfileTokenRequest* request, OnvifProfile* out)
{
    return CallWith<ops::GetProfile>(d, request, out);
}

int onvif_tr2_GetVideoEncoderConfigurations(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                            OnvifVideoEncoderConfigList* out)
{
    std::vector<OnvifVideoEncoderConfig> configs;
    // The answer is read into a local vector first, so a failed call leaves the caller's list as
    // it was.
    if (!out || !CallWith<ops::Media2GetVideoEncoderConfigurations>(d, request, &configs))
        return 0;
    return HandOverConfigurations(configs, out);
}

int onvif_tr2_GetVideoEncoderConfigurationOptions(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                                  OnvifEncodingList* out)
{
    return CallWith<ops::Media2GetVideoEncoderConfigurationOptions>(d, request, out);
}

int onvif_tr2_GetAudioEncoderConfigurationOptions(OnvifRequestDescriptor* d, const OnvifEncoderOptionsRequest* request,
                                                  OnvifEncodingList* out)
{
    return CallWith<ops::Media2GetAudioEncoderConfigurationOptions>(d, request, out);
}

int onvif_tr2_SetVideoEncoderConfiguration(OnvifRequestDescriptor* d, const OnvifSetVideoEncoderRequest* request)
{
    ops::Empty none;
    return CallWith<ops::Media2SetVideoEncoderConfiguration>(d, request, &none);
}

int onvif_GetVideoEncoderConfigurations(OnvifRequestDescriptor* d, OnvifVideoEncoderConfigList* out)
{
    std::vector<OnvifVideoEncoderConfig> configs;
    // This media operation takes no parameters, hence the empty request; its media2 counterpart
    // above needs one, if only with an empty token.
    if (!out || !Call<ops::GetVideoEncoderConfigurations>(d, {}, &configs))
        return 0;
    return HandOverConfigurations(configs, out);
}

void onvif_free_VideoEncoderConfigurations(OnvifVideoEncoderConfigList* list)
{
    if (!list)
        return;
    // Releases the array and clears the fields, so a second call does nothing; the struct itself
    // stays with the caller.
    std::free(list->configurations);
    list->configurations = nullptr;
    list->count = 0;
}

int onvif_SetSynchronizationPoint(OnvifRequestDescriptor* d, const OnvifProfileTokenRequest* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::SetSynchronizationPoint>(d, *request, &none);
}

int onvif_tr2_SetSynchronizationPoint(OnvifRequestDescriptor* d, const OnvifProfileTokenRequest* request)
{
    if (!request)
        return 0;
    ops::Empty none;
    return Call<ops::Media2SetSynchronizationPoint>(d, *request, &none);
}
// --- end of encoder configuration

// --- network settings, reboot and snapshots: the snapshot address.
void brevicam::ops::GetSnapshotUri::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "ProfileToken", FieldText(r.profile_token));
}

bool brevicam::ops::GetSnapshotUri::Read(const tinyxml2::XMLElement* response, Answer* out)
{
    // The answer has the same shape as that of GetStreamUri, so the same rule holds: an empty or
    // overlong address fails the call.
    return ReadUri(xml::Path(response, {"MediaUri", "Uri"}), out);
}

int onvif_GetSnapshotUri(OnvifRequestDescriptor* d, const OnvifSnapshotUriRequest* request, OnvifStreamUri* out)
{
    if (!request)
        return 0;
    return Call<ops::GetSnapshotUri>(d, *request, out);
}
// --- end of network settings, reboot and snapshots
