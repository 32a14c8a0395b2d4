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
    return xml::ToInt(text, 0, max, &v) ? int(v) : 0;
}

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
    if (t && *t && !CopyToken(token, t))
        return false;
    CopyText(name, Text(Child(e, "Name")));
    return true;
}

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
    out->present = 1;
    if (!ReadEntity(e, out->token, out->name))
        return false;
    const std::string_view source = Text(Child(e, "SourceToken"));
    if (!source.empty() && !CopyToken(out->source_token, source))
        return false;
    if (const XMLElement* b = Child(e, "Bounds")) {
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
    if (!ReadEntity(e, out->token, out->name))
        return false;
    CopyText(out->encoding, Text(Child(e, "Encoding")));
    out->width = Int(Text(Path(e, {"Resolution", "Width"})), 65535);
    out->height = Int(Text(Path(e, {"Resolution", "Height"})), 65535);
    out->quality = Real(Text(Child(e, "Quality")));
    if (const XMLElement* rc = Child(e, "RateControl")) {
        out->has_rate_control = 1;
        out->frame_rate_limit = Real(Text(Child(rc, "FrameRateLimit")));
        out->encoding_interval = Int(Text(Child(rc, "EncodingInterval")));
        out->bitrate_limit = Int(Text(Child(rc, "BitrateLimit")));
    }
    if (const char* gov = Attribute(e, "GovLength"))
        out->gov_length = Int(gov);
    if (const char* profile = Attribute(e, "Profile"))
        CopyText(out->profile, profile);
    for (const char* codec : {"H264", "MPEG4"}) {
        if (const XMLElement* c = Child(e, codec)) {
            out->gov_length = Int(Text(Child(c, "GovLength")));
            CopyText(out->profile, Text(Child(c, codec == std::string_view("H264") ? "H264Profile" : "Mpeg4Profile")));
        }
    }
    return true;
}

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
    if (token && *token && !CopyToken(out->token, token))
        return false;
    const char* fixed = Attribute(p, "fixed");
    bool f = false;
    out->fixed = fixed && xml::ToBool(fixed, &f) && f;
    CopyText(out->name, Text(Child(p, "Name")));
    return true;
}

// The profiles of a GetProfiles answer, each read by read_profile.
template <typename ReadOne>
bool ReadProfiles(const XMLElement* response, std::vector<OnvifProfile>* out, ReadOne read_profile)
{
    for (const XMLElement* p = Child(response, "Profiles"); p; p = Next(p, "Profiles")) {
        if (out->size() == kMaxProfiles)
            return false;
        OnvifProfile profile{};
        if (!ReadProfileHead(p, &profile) || !read_profile(p, &profile))
            return false;
        out->push_back(profile);
    }
    return true;
}

bool ReadUri(const XMLElement* uri, OnvifStreamUri* out)
{
    const std::string_view text = Text(uri);
    if (text.empty() || text.size() >= sizeof out->uri)
        return false;
    CopyText(out->uri, text);
    return true;
}

}  // namespace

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
    w.Open(kService, "StreamSetup");
    w.Element(Ns::Schema, "Stream", r.stream == 1 ? "RTP-Multicast" : "RTP-Unicast");
    w.Open(Ns::Schema, "Transport");
    static constexpr const char* kProtocols[] = {"UDP", "RTSP", "HTTP"};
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
    if (r.profile_token[0])
        w.Element(kService, "Token", FieldText(r.profile_token));
    w.Element(kService, "Type", r.type[0] ? FieldText(r.type) : std::string_view("All"));
}

bool Media2GetProfiles::Read(const XMLElement* response, Answer* out)
{
    return ReadProfiles(response, out, [](const XMLElement* p, OnvifProfile* profile) {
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
    w.Element(kService, "Protocol", r.protocol[0] ? FieldText(r.protocol) : std::string_view("RTSP"));
    w.Element(kService, "ProfileToken", FieldText(r.profile_token));
}

bool Media2GetStreamUri::Read(const XMLElement* response, Answer* out)
{
    return ReadUri(Child(response, "Uri"), out);
}

int HandOver(std::vector<OnvifProfile>& profiles, OnvifProfileList* out)
{
    OnvifProfile* array = nullptr;
    if (!profiles.empty()) {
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
    if (!out || !Call<ops::GetProfiles>(d, {}, &profiles))
        return 0;
    return ops::HandOver(profiles, out);
}

void onvif_free_Profiles(OnvifProfileList* list) { FreeList(list); }

int onvif_GetStreamUri(OnvifRequestDescriptor* d, const OnvifStreamUriRequest* request, OnvifStreamUri* out)
{
    if (!d || !request || request->stream < 0 || request->stream > 1 || request->transport < 0 ||
        request->transport > 2)
        return 0;
    return Call<ops::GetStreamUri>(d, *request, out);
}

int onvif_tr2_GetProfiles(OnvifRequestDescriptor* d, const OnvifMedia2ProfilesRequest* request,
                          OnvifProfileList* out)
{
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
    if (!request)
        return 0;
    return Call<ops::Media2GetStreamUri>(d, *request, out);
}

// --- network settings, reboot and snapshots: the snapshot address.
void brevicam::ops::GetSnapshotUri::Write(xml::Writer& w, const Request& r)
{
    w.Element(kService, "ProfileToken", FieldText(r.profile_token));
}

bool brevicam::ops::GetSnapshotUri::Read(const tinyxml2::XMLElement* response, Answer* out)
{
    return ReadUri(xml::Path(response, {"MediaUri", "Uri"}), out);
}

int onvif_GetSnapshotUri(OnvifRequestDescriptor* d, const OnvifSnapshotUriRequest* request, OnvifStreamUri* out)
{
    if (!request)
        return 0;
    return Call<ops::GetSnapshotUri>(d, *request, out);
}
// --- end of network settings, reboot and snapshots
