// The simulated device's encoder operations: the video encoder
// configurations of its profiles, their options, configuration changes and
// key-frame requests. A request for an unknown profile or configuration is
// answered with ter:NoProfile or ter:NoConfig, as a camera does; a change
// is checked, answered, kept in the request log and kept as the encoder's
// configuration, which later reads give back (the RTSP stream, served
// elsewhere, is not changed by it).
#include "onvif_impl.h"

#include <string>

namespace devsim {

using tinyxml2::XMLElement;

namespace {

bool SetSynchronizationPoint(OnvifDevice::Impl& d, Ns ns, const XMLElement* request, xml::Writer& w,
                             SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, ns, "ProfileToken");
    if (!token) {
        fault->reason = "ProfileToken expected";
        return false;
    }
    if (!d.Profile(xml::Text(token))) {
        fault->subcode = "ter:NoProfile";
        fault->reason = "The requested profile token does not exist";
        return false;
    }
    w.Open(ns, "SetSynchronizationPointResponse");
    w.Close();
    return true;
}

// Subcode ter:InvalidArgVal, SoapFault's own.
bool Invalid(SoapFault* fault, const std::string& reason)
{
    fault->reason = reason;
    return false;
}

bool NoConfig(SoapFault* fault)
{
    fault->subcode = "ter:NoConfig";
    fault->reason = "The requested configuration does not exist";
    return false;
}

void WriteRange(xml::Writer& w, const char* element, std::pair<int, int> range)
{
    w.Open(Ns::Schema, element);
    w.IntElement(Ns::Schema, "Min", range.first);
    w.IntElement(Ns::Schema, "Max", range.second);
    w.Close();
}

void WriteResolutions(OnvifDevice::Impl& d, xml::Writer& w)
{
    for (const auto& [width, height] : d.opt.h264_resolutions) {
        w.Open(Ns::Schema, "ResolutionsAvailable");
        w.IntElement(Ns::Schema, "Width", width);
        w.IntElement(Ns::Schema, "Height", height);
        w.Close();
    }
}

// A ConfigurationToken, when given, must name an encoder: false with the
// fault otherwise.
bool KnownConfiguration(OnvifDevice::Impl& d, Ns ns, const XMLElement* request, SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, ns, "ConfigurationToken");
    return !token || EncoderIndex(d, xml::Text(token)) >= 0 || NoConfig(fault);
}

// The parts of a tt:VideoEncoder(2)Configuration the schema requires,
// and a known token.
bool CheckConfiguration(OnvifDevice::Impl& d, Ns ns, const XMLElement* request, bool media2, SoapFault* fault)
{
    const XMLElement* c = xml::ChildNs(request, ns, "Configuration");
    if (!c)
        return Invalid(fault, "Configuration expected");
    const char* token = c->Attribute("token");
    if (!token || EncoderIndex(d, token) < 0)
        return NoConfig(fault);
    std::vector<const char*> required = {"Name", "UseCount", "Encoding", "Resolution", "Quality"};
    if (!media2) {
        required.push_back("Multicast");
        required.push_back("SessionTimeout");
    }
    for (const char* name : required)
        if (!xml::ChildNs(c, Ns::Schema, name))
            return Invalid(fault, std::string(name) + " expected");
    int64_t v = 0;
    const XMLElement* resolution = xml::ChildNs(c, Ns::Schema, "Resolution");
    for (const char* side : {"Width", "Height"})
        if (!xml::ToInt(xml::Text(xml::ChildNs(resolution, Ns::Schema, side)), 1, 65535, &v))
            return Invalid(fault, "Resolution expected");
    if (!media2 && !xml::ChildNs(request, ns, "ForcePersistence"))
        return Invalid(fault, "ForcePersistence expected");
    return true;
}

// Keeps a checked configuration as the encoder's: its codec, size, frame
// rate, bit rate and GOV length (media: H264/GovLength; media2: the
// GovLength attribute). Parts left out keep their values.
void Keep(OnvifDevice::Impl& d, Ns ns, const XMLElement* request, bool media2)
{
    const XMLElement* c = xml::ChildNs(request, ns, "Configuration");
    const int index = EncoderIndex(d, c->Attribute("token"));
    int64_t v = 0;
    std::lock_guard<std::mutex> lock(d.mu);
    if (index < 0 || size_t(index) >= d.encoders.size())
        return;
    OnvifProfileSpec& e = d.encoders[size_t(index)];
    const std::string_view encoding = xml::Text(xml::ChildNs(c, Ns::Schema, "Encoding"));
    if (encoding == "H264" || encoding == "H265")
        e.video = encoding == "H264" ? OnvifVideoCodec::H264 : OnvifVideoCodec::H265;
    const XMLElement* resolution = xml::ChildNs(c, Ns::Schema, "Resolution");
    if (xml::ToInt(xml::Text(xml::ChildNs(resolution, Ns::Schema, "Width")), 1, 65535, &v))
        e.width = int(v);
    if (xml::ToInt(xml::Text(xml::ChildNs(resolution, Ns::Schema, "Height")), 1, 65535, &v))
        e.height = int(v);
    if (const XMLElement* rate = xml::ChildNs(c, Ns::Schema, "RateControl")) {
        if (xml::ToInt(xml::Text(xml::ChildNs(rate, Ns::Schema, "FrameRateLimit")), 1, 1000, &v))
            e.fps = int(v);
        if (xml::ToInt(xml::Text(xml::ChildNs(rate, Ns::Schema, "BitrateLimit")), 1, 1 << 20, &v))
            e.bitrate_kbps = int(v);
    }
    if (media2) {
        if (const char* gov = c->Attribute("GovLength"); gov && xml::ToInt(gov, 1, 1 << 16, &v))
            e.gov_length = int(v);
    } else if (const XMLElement* h264 = xml::ChildNs(c, Ns::Schema, "H264")) {
        if (xml::ToInt(xml::Text(xml::ChildNs(h264, Ns::Schema, "GovLength")), 1, 1 << 16, &v))
            e.gov_length = int(v);
    }
}

}  // namespace

bool MediaGetVideoEncoderConfigurationOptions(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                              SoapFault* fault)
{
    const XMLElement* profile = xml::ChildNs(request, Ns::Media, "ProfileToken");
    if (profile && !d.Profile(xml::Text(profile))) {
        fault->subcode = "ter:NoProfile";
        fault->reason = "The requested profile token does not exist";
        return false;
    }
    if (!KnownConfiguration(d, Ns::Media, request, fault))
        return false;
    w.Open(Ns::Media, "GetVideoEncoderConfigurationOptionsResponse");
    w.Open(Ns::Media, "Options");
    WriteRange(w, "QualityRange", {0, 6});
    w.Open(Ns::Schema, "H264");
    WriteResolutions(d, w);
    WriteRange(w, "GovLengthRange", d.opt.gov_length_range);
    WriteRange(w, "FrameRateRange", d.opt.frame_rate_range);
    WriteRange(w, "EncodingIntervalRange", d.opt.encoding_interval_range);
    w.Element(Ns::Schema, "H264ProfilesSupported", "Main");
    w.Close();
    w.Close();
    w.Close();
    return true;
}

bool MediaSetVideoEncoderConfiguration(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                       SoapFault* fault)
{
    if (!CheckConfiguration(d, Ns::Media, request, false, fault))
        return false;
    Keep(d, Ns::Media, request, false);
    w.Open(Ns::Media, "SetVideoEncoderConfigurationResponse");
    w.Close();
    return true;
}

bool MediaGetProfile(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w, SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, Ns::Media, "ProfileToken");
    for (size_t i = 0; token && i < d.opt.profiles.size(); ++i) {
        if (d.opt.profiles[i].token != xml::Text(token))
            continue;
        w.Open(Ns::Media, "GetProfileResponse");
        WriteMediaProfile(d, w, "Profile", i);
        w.Close();
        return true;
    }
    fault->subcode = "ter:NoProfile";
    fault->reason = "The requested profile token does not exist";
    return false;
}

bool Media2GetVideoEncoderConfigurations(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                         SoapFault* fault)
{
    if (!KnownConfiguration(d, Ns::Media2, request, fault))
        return false;
    const XMLElement* token = xml::ChildNs(request, Ns::Media2, "ConfigurationToken");
    w.Open(Ns::Media2, "GetVideoEncoderConfigurationsResponse");
    for (size_t i = 0; i < d.opt.profiles.size(); ++i)
        if (!token || EncoderIndex(d, xml::Text(token)) == int(i))
            WriteMedia2VideoEncoder(w, Ns::Media2, "Configurations", d.EncoderProfile(i), i);
    w.Close();
    return true;
}

bool Media2GetVideoEncoderConfigurationOptions(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                               SoapFault* fault)
{
    if (!KnownConfiguration(d, Ns::Media2, request, fault))
        return false;
    w.Open(Ns::Media2, "GetVideoEncoderConfigurationOptionsResponse");
    for (const std::string& encoding : d.opt.video_encodings) {
        w.Open(Ns::Media2, "Options");
        w.Attribute("GovLengthRange", std::to_string(d.opt.gov_length_range.first) + " " +
                                        std::to_string(d.opt.gov_length_range.second));
        w.Element(Ns::Schema, "Encoding", encoding);
        WriteRange(w, "QualityRange", {0, 6});
        WriteResolutions(d, w);
        WriteRange(w, "BitrateRange", {64, 16384});
        w.Close();
    }
    w.Close();
    return true;
}

bool Media2GetAudioEncoderConfigurationOptions(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                               SoapFault* fault)
{
    const XMLElement* token = xml::ChildNs(request, Ns::Media2, "ConfigurationToken");
    bool known = !token;
    for (size_t i = 0; token && i < d.opt.profiles.size(); ++i)
        known = known || xml::Text(token) == "AudioEncoder_" + std::to_string(i + 1);
    if (!known)
        return NoConfig(fault);
    w.Open(Ns::Media2, "GetAudioEncoderConfigurationOptionsResponse");
    for (const std::string& encoding : d.opt.audio_encodings) {
        w.Open(Ns::Media2, "Options");
        w.Element(Ns::Schema, "Encoding", encoding);
        w.Open(Ns::Schema, "BitrateList");
        w.Element(Ns::Schema, "Items", "64");
        w.Close();
        w.Open(Ns::Schema, "SampleRateList");
        w.Element(Ns::Schema, "Items", "8");
        w.Close();
        w.Close();
    }
    w.Close();
    return true;
}

bool Media2SetVideoEncoderConfiguration(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                        SoapFault* fault)
{
    if (!CheckConfiguration(d, Ns::Media2, request, true, fault))
        return false;
    Keep(d, Ns::Media2, request, true);
    w.Open(Ns::Media2, "SetVideoEncoderConfigurationResponse");
    w.Close();
    return true;
}

bool MediaGetVideoEncoderConfigurations(OnvifDevice::Impl& d, const XMLElement*, xml::Writer& w, SoapFault*)
{
    w.Open(Ns::Media, "GetVideoEncoderConfigurationsResponse");
    for (size_t i = 0; i < d.opt.profiles.size(); ++i)
        WriteMediaVideoEncoder(w, Ns::Media, "Configurations", d.EncoderProfile(i), i);
    w.Close();
    return true;
}

bool MediaSetSynchronizationPoint(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                  SoapFault* fault)
{
    return SetSynchronizationPoint(d, Ns::Media, request, w, fault);
}

bool Media2SetSynchronizationPoint(OnvifDevice::Impl& d, const XMLElement* request, xml::Writer& w,
                                   SoapFault* fault)
{
    return SetSynchronizationPoint(d, Ns::Media2, request, w, fault);
}

}  // namespace devsim
