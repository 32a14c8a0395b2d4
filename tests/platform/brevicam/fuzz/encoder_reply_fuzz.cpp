// Fuzz target of the encoder readers: any bytes through the video encoder
// configurations (media and media2), the media options, the media2 video
// and audio options and the profile by token. What must hold: no crash, no
// read outside the input, texts ended inside their fields, lists within
// their caps, sizes and rates never negative.
#include "onvif_ops.h"
#include "fuzz_checks.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace brevicam;

namespace {

using fuzz_checks::Check;
using fuzz_checks::Ends;

void CheckEncoder(const OnvifVideoEncoderConfig& e)
{
    Ends(e.token);
    Ends(e.name);
    Ends(e.encoding);
    Ends(e.profile);
    Ends(e.multicast_type);
    Ends(e.multicast_address);
    Ends(e.session_timeout);
    Check(e.width >= 0 && e.height >= 0 && e.bitrate_limit >= 0 && e.gov_length >= 0);
    Check(e.frame_rate_limit >= 0 && e.encoding_interval >= 0);
    Check(e.multicast_port >= 0 && e.multicast_port <= 65535);
}

void CheckEncodings(const OnvifEncodingList& list)
{
    Check(list.count >= 0 && list.count <= ONVIF_MAX_ENCODER_OPTIONS);
    for (int i = 0; i < list.count; ++i)
        Ends(list.encodings[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    std::vector<OnvifVideoEncoderConfig> encoders;
    if (ReadReply<ops::GetVideoEncoderConfigurations>(body, &encoders) ||
        ReadReply<ops::Media2GetVideoEncoderConfigurations>(body, &encoders)) {
        Check(encoders.size() <= ops::kMaxEncoderConfigurations);
        for (const OnvifVideoEncoderConfig& e : encoders)
            CheckEncoder(e);
    }

    OnvifVideoEncoderOptions options{};
    if (ReadReply<ops::GetVideoEncoderConfigurationOptions>(body, &options)) {
        Check(options.resolution_count >= 0 && options.resolution_count <= ONVIF_MAX_ENCODER_RESOLUTIONS);
        Check(options.has_h264 || options.resolution_count == 0);
        for (int i = 0; i < options.resolution_count; ++i)
            Check(options.resolutions[i].width >= 0 && options.resolutions[i].height >= 0);
        for (const OnvifIntRange& r : {options.gov_length, options.frame_rate, options.encoding_interval})
            Check(r.min >= 0 && r.max >= 0);
    }

    OnvifEncodingList encodings{};
    if (ReadReply<ops::Media2GetVideoEncoderConfigurationOptions>(body, &encodings))
        CheckEncodings(encodings);
    encodings = {};
    if (ReadReply<ops::Media2GetAudioEncoderConfigurationOptions>(body, &encodings))
        CheckEncodings(encodings);

    OnvifProfile profile{};
    if (ReadReply<ops::GetProfile>(body, &profile)) {
        Ends(profile.token);
        Ends(profile.name);
        CheckEncoder(profile.video_encoder);
        Ends(profile.audio_encoder.token);
    }
    return 0;
}
