// Fuzz target of the ONVIF answer readers: any bytes go through the
// envelope reader and every operation's reader. What must hold for every
// input: no crash, no read outside the input, and every record a reader
// hands out has each text ended inside its field, profile counts within
// the cap, and stream addresses that are not empty.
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

// Runs one input through the envelope reader and then through the operation readers, and checks a
// record after its reader has accepted the bytes. A refused input is a good outcome, so nothing is
// asked of what a refusing reader left behind. The helpers hold the rules for records that come
// from several readers: addresses from capabilities, services and SplitXAddr, profiles from the
// media and the media2 reader. An address is either absent, told by an empty path, or complete,
// with a host, a port from 1 to 65535 and a path that starts with '/'.
void CheckAddress(const OnvifServiceAddress& a)
{
    Ends(a.host);
    Ends(a.path);
    Check(a.path[0] == '\0' || (a.port > 0 && a.port <= 65535 && a.host[0] != '\0' && a.path[0] == '/'));
}

void CheckCapabilities(const OnvifCapabilities& c)
{
    // Pointers keep the records from being copied into the list. A service the device did not name
    // passes, since CheckAddress accepts an empty path.
    for (const OnvifServiceAddress* a : {&c.device, &c.media, &c.media2, &c.imaging, &c.ptz, &c.events})
        CheckAddress(*a);
}

// The encoder and source parts are checked without asking whether the profile had them, so a
// reader must leave absent parts as ended texts and numbers that are not negative.
void CheckProfiles(const std::vector<OnvifProfile>& list)
{
    Check(list.size() <= ops::kMaxProfiles);
    for (const OnvifProfile& p : list) {
        Ends(p.token);
        Ends(p.name);
        Ends(p.video_source.token);
        Ends(p.video_source.source_token);
        Ends(p.video_encoder.token);
        Ends(p.video_encoder.encoding);
        Ends(p.video_encoder.profile);
        Ends(p.audio_encoder.token);
        Ends(p.audio_encoder.encoding);
        Check(p.video_encoder.width >= 0 && p.video_encoder.height >= 0 && p.video_encoder.bitrate_limit >= 0);
        Check(p.video_encoder.frame_rate_limit >= 0);
    }
}

}  // namespace

// libFuzzer calls this many times in one process, so the results live in locals and no input sees
// what an earlier one left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The buffer carries no terminating zero, so the length goes with the pointer and the readers
    // have to stop at size.
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* response = nullptr;
    FaultInfo fault;
    // An element is promised for the Response outcome alone. It belongs to doc, which is declared
    // outside the condition to outlive the check.
    if (ReadEnvelope(body, "GetDeviceInformation", doc, &response, &fault) == Envelope::Response)
        Check(response != nullptr);

    // The braces zero the record, so a field the reader leaves alone is an empty text or 0 and not
    // stack bytes.
    OnvifCapabilities caps{};
    if (ReadReply<ops::GetCapabilities>(body, &caps))
        CheckCapabilities(caps);
    OnvifServices services{};
    if (ReadReply<ops::GetServices>(body, &services)) {
        CheckCapabilities(services.addresses);
        // A media2 address implies the offered flag. The reverse is allowed: offered may be 1 with
        // no address present.
        Check(services.media2.present == 0 || services.media2_offered == 1);
    }
    OnvifSystemDateTime t{};
    if (ReadReply<ops::GetSystemDateAndTime>(body, &t)) {
        Ends(t.tz);
        // The date is held to its ranges just when has_utc is set; month 0 or hour 24 must not
        // come out under that flag.
        Check(!t.has_utc || (t.utc.month >= 1 && t.utc.month <= 12 && t.utc.hour <= 23));
    }
    ops::Empty none;
    // There is no result to check, so the call counts for what happens while it reads.
    ReadReply<ops::SetSystemDateAndTime>(body, &none);
    OnvifDeviceInformation info{};
    if (ReadReply<ops::GetDeviceInformation>(body, &info)) {
        Ends(info.manufacturer);
        Ends(info.model);
        Ends(info.firmware_version);
        Ends(info.serial_number);
        Ends(info.hardware_id);
    }
    std::vector<OnvifProfile> profiles;
    if (ReadReply<ops::GetProfiles>(body, &profiles))
        CheckProfiles(profiles);
    // Emptied so that entries left by the media reader are not taken for the media2 reader's.
    profiles.clear();
    if (ReadReply<ops::Media2GetProfiles>(body, &profiles))
        CheckProfiles(profiles);
    OnvifStreamUri uri{};
    // Acceptance promises an address that can be used: the first byte is not zero, and memchr
    // finds the end within the field's own size.
    if (ReadReply<ops::GetStreamUri>(body, &uri))
        Check(uri.uri[0] != '\0' && std::memchr(uri.uri, 0, sizeof uri.uri));
    OnvifStreamUri uri2{};
    if (ReadReply<ops::Media2GetStreamUri>(body, &uri2))
        Check(uri2.uri[0] != '\0' && std::memchr(uri2.uri, 0, sizeof uri2.uri));

    // --- encoder configuration
    std::vector<OnvifVideoEncoderConfig> encoders;
    if (ReadReply<ops::GetVideoEncoderConfigurations>(body, &encoders)) {
        Check(encoders.size() <= ops::kMaxEncoderConfigurations);
        for (const OnvifVideoEncoderConfig& e : encoders) {
            Ends(e.token);
            Ends(e.encoding);
            // Zero passes here, a negative number does not.
            Check(e.width >= 0 && e.height >= 0 && e.bitrate_limit >= 0);
        }
    }
    // --- end of encoder configuration

    OnvifServiceAddress a{};
    // The raw bytes stand for an address here, without any envelope. substr cuts at 600 and takes
    // a shorter input whole.
    if (ops::SplitXAddr(body.substr(0, 600), &a))
        CheckAddress(a);

    // --- image and overlay settings
    OnvifImagingSettings imaging{};
    // Text such as "nan" or a number too large must come out as not present, not as a value that
    // is not finite.
    if (ReadReply<ops::GetImagingSettings>(body, &imaging))
        Check(!imaging.has_brightness || std::isfinite(imaging.brightness));
    OnvifImagingOptions ranges{};
    if (ReadReply<ops::GetImagingOptions>(body, &ranges))
        Check(!ranges.brightness.present || (std::isfinite(ranges.brightness.min) && std::isfinite(ranges.brightness.max)));
    OnvifOSDConfigurationOptions osd_options{};
    // The media2 reader runs when the media reader has refused, and writes over the same record,
    // so the counts must hold even after a first attempt that stopped midway.
    if (ReadReply<ops::GetOSDOptions>(body, &osd_options) || ReadReply<ops::Media2GetOSDOptions>(body, &osd_options)) {
        Check(osd_options.date_format_count >= 0 && osd_options.date_format_count <= kOnvifOsdFormats);
        Check(osd_options.time_format_count >= 0 && osd_options.time_format_count <= kOnvifOsdFormats);
        // Walks the whole array and not just date_format_count entries, so unused slots must be
        // ended texts too.
        for (const auto& f : osd_options.date_formats)
            Ends(f);
    }
    for (bool media2 : {false, true}) {
        std::vector<OnvifOSDConfiguration> osds;
        if (media2 ? ReadReply<ops::Media2GetOSDs>(body, &osds) : ReadReply<ops::GetOSDs>(body, &osds)) {
            Check(osds.size() <= ops::kMaxListEntries);
            for (const OnvifOSDConfiguration& o : osds) {
                Ends(o.token);
                Ends(o.plain_text);
                Ends(o.text_type);
            }
        }
    }
    OnvifOSDToken osd_token{};
    if (ReadReply<ops::CreateOSD>(body, &osd_token))
        Check(osd_token.token[0] != '\0');
    for (bool rules : {false, true}) {
        std::vector<OnvifAnalyticsConfig> configs;
        if (rules ? ReadReply<ops::GetRules>(body, &configs) : ReadReply<ops::GetAnalyticsModules>(body, &configs)) {
            Check(configs.size() <= ops::kMaxListEntries);
            for (const OnvifAnalyticsConfig& c : configs) {
                // What was read can be written back (or the writer says
                // it cannot), and each element text parses alone.
                xml::Writer w;
                ops::WriteAnalyticsConfig(w, Ns::Analytics, "Rule", c);
                (void)w.str();
                for (const OnvifElementItem& e : c.element_items) {
                    tinyxml2::XMLDocument doc;
                    // An ElementItem without a child has empty text, which is accepted without
                    // parsing.
                    Check(e.xml.empty() || xml::Parse(doc, e.xml) == xml::ParseResult::Ok);
                }
            }
        }
    }
    OnvifPrivacyMasks masks{};
    if (ReadReply<ops::GetPrivacyMask>(body, &masks)) {
        // The count is checked before the loop below uses it as its bound into the fixed array.
        Check(masks.count >= 0 && masks.count <= kOnvifMasks);
        for (int i = 0; i < masks.count; ++i) {
            Check(masks.masks[i].token[0] != '\0');
            Ends(masks.masks[i].name);
            Check(masks.masks[i].point_count >= 0 && masks.masks[i].point_count <= kOnvifMaskPoints);
        }
    }
    OnvifPrivacyMaskToken mask_token{};
    if (ReadReply<ops::CreatePrivacyMask>(body, &mask_token))
        Check(mask_token.token[0] != '\0');
    return 0;
}
