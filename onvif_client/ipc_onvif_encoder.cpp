// Encoder configuration of the ONVIF camera: frame rate, bit rate,
// resolution and codec of the two streams, encoder options and key frames.
// Every operation runs under the camera's slot mutex, held by its export.
#include "encoder_rules.h"
#include "ipc_onvif.h"
#include "onvif_rules.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace onvif {

namespace {

// Guards the indexing of streams and profile_of_stream. Helpers such as selected_configuration and
// media2_configuration index without a test of their own, so their callers must have passed this
// one.
bool ValidStream(int stream) { return stream == 0 || stream == 1; }

template <size_t N>
void CopyToken(char (&to)[N], const char (&from)[128])
{
    // The whole array is copied, so both sides must be 128 bytes; another size of destination
    // fails to compile. The last byte is forced to zero because a full source might carry no
    // terminator.
    static_assert(N == 128);
    std::memcpy(to, from, N);
    to[N - 1] = '\0';
}

// Appends code to a zero-ended list of 8 unless it is there already.
void AppendOnce(int32_t (&list)[8], int code)
{
    // The first zero entry is the end: {1, 2, 0, ...} stays as it is for 2 and becomes {1, 2, 3,
    // 0, ...} for 3. Code 0 changes nothing, and a full list drops a new code.
    for (int32_t& entry : list) {
        if (entry == code)
            return;
        if (entry == 0) {
            entry = code;
            return;
        }
    }
}

}  // namespace

// The request names the stream's profile, not its encoder configuration. The request functions
// answer 1 for success, which is turned round here into 0 for done and 1 for failed.
int ipc_onvif::force_keyframe(int stream)
{
    if (!ValidStream(stream))
        return 1;
    OnvifProfileTokenRequest r{};
    CopyToken(r.profile_token, streams[stream].record.profile_token);
    OnvifRequestDescriptor d = descriptor(0);
    const int ok = media2 ? onvif_tr2_SetSynchronizationPoint(&d, &r) : onvif_SetSynchronizationPoint(&d, &r);
    return ok == 1 ? 0 : 1;
}

// Returns 0 with *out filled, 1 when the request failed, and 2 when the stream has no profile
// index or the list is too short for it (index 2 in a list of 2). Several callers treat 2 as
// nothing to do, so the two codes must stay apart.
int ipc_onvif::selected_configuration(int stream, OnvifVideoEncoderConfig* out)
{
    const int index = profile_of_stream[stream];
    if (index < 0)
        return 2;
    OnvifRequestDescriptor d = descriptor(0);
    OnvifVideoEncoderConfigList list{};
    if (media2) {
        // Without a token the request asks for every configuration, which the position in index
        // depends on.
        const OnvifEncoderOptionsRequest all{};
        if (onvif_tr2_GetVideoEncoderConfigurations(&d, &all, &list) != 1)
            return 1;
    } else if (onvif_GetVideoEncoderConfigurations(&d, &list) != 1) {
        return 1;
    }
    int result = 2;
    if (index < list.count) {
        *out = list.configurations[index];
        result = 0;
    }
    // The entry has to be copied to *out before this, and the list is released whether or not the
    // index was found.
    onvif_free_VideoEncoderConfigurations(&list);
    return result;
}

// Sends a complete configuration, not a difference. Callers therefore start from the one the
// camera holds and change single fields; a fresh struct would overwrite the rest with zeros.
int ipc_onvif::send_configuration(const OnvifVideoEncoderConfig& c)
{
    OnvifSetVideoEncoderRequest r{};
    r.configuration = c;
    // In ONVIF this asks the device to keep the setting across a restart.
    r.force_persistence = 1;
    OnvifRequestDescriptor d = descriptor(0);
    const int ok = media2 ? onvif_tr2_SetVideoEncoderConfiguration(&d, &r) : onvif_SetVideoEncoderConfiguration(&d, &r);
    return ok == 1 ? 0 : 1;
}

// --- writers

int ipc_onvif::setfps(int stream, int fps)
{
    if (!ValidStream(stream))
        return 1;
    return media2 ? set_fps_media2(stream, fps) : set_fps_media(stream, fps);
}

int ipc_onvif::setbitrate(int stream, int kbps)
{
    if (!ValidStream(stream))
        return 1;
    return media2 ? set_bitrate_media2(stream, kbps) : set_bitrate_media(stream, kbps);
}

int ipc_onvif::setcodec(int stream, int flag, int kbps, int fps)
{
    if (!ValidStream(stream))
        return 1;
    // Only the flag reaches the media2 path, which leaves frame rate and bit rate as the camera
    // has them. The other path writes all three in one request.
    return media2 ? set_resolution_media2(stream, flag) : set_resolution_media(stream, flag, kbps, fps);
}

int ipc_onvif::set_fps_media(int stream, int fps)
{
    OnvifStreamRecord& r = streams[stream].record;
    // The record keeps the wish held to 1..30: 45 becomes 30, 0 becomes 1, 25 stays. It is stored
    // before the camera is asked, so it remains even if the write fails.
    r.requested_fps = fps >= 30 ? 30 : fps <= 0 ? 1 : fps;
    OnvifVideoEncoderConfig c{};
    // A missing configuration (2) is a failure here, whereas set_resolution_media and write_media2
    // answer 0 for it.
    if (selected_configuration(stream, &c) != 0)
        return 1;
    // Switched on even if the configuration was read without rate control; write_media2 leaves
    // such a configuration alone.
    c.has_rate_control = 1;
    // The limit as asked (the camera clamps to what it can); every frame
    // encoded: the interval divides the frame rate.
    c.frame_rate_limit = fps;
    c.encoding_interval = 1;
    return send_configuration(c);
}

int ipc_onvif::set_bitrate_media(int stream, int kbps)
{
    OnvifStreamRecord& r = streams[stream].record;
    r.requested_kbps = kbps;
    OnvifVideoEncoderConfig c{};
    if (selected_configuration(stream, &c) != 0)
        return 1;
    c.has_rate_control = 1;
    c.bitrate_limit = r.requested_kbps;
    return send_configuration(c);
}

int ipc_onvif::set_resolution_media(int stream, int flag, int kbps, int fps)
{
    OnvifStreamRecord& r = streams[stream].record;
    const OnvifEncoderOptions& o = r.encoder_options;
    // The camera's own maximum wins when it is below the wish: with a maximum of 25, 30 becomes
    // 25. A maximum of 0 means no options were read, and then 45 becomes 30.
    if (o.frame_rate_max > 0 && o.frame_rate_max < fps)
        fps = o.frame_rate_max;
    else if (fps >= 30)
        fps = 30;
    if (fps <= 0)
        fps = 1;
    r.requested_fps = fps;
    r.requested_kbps = kbps;

    int width = 0, height = 0;
    // Reading the profile also refreshes the record's size and flag. If that fails, or the flag
    // has no size, nothing is sent, though the requested rates above are already stored.
    if (read_profile_resolution(stream) != 0 || !resolution_of_flag(flag, &width, &height))
        return 1;
    // A size the camera itself listed under this flag replaces the general one, the first match
    // winning. Entries without a width are unfilled and are passed over.
    for (int i = 0; i < o.count && i < 8; ++i) {
        if (o.resolutions[i].flag == flag && o.resolutions[i].width > 0) {
            width = o.resolutions[i].width;
            height = o.resolutions[i].height;
            break;
        }
    }
    OnvifVideoEncoderConfig c{};
    const int selected = selected_configuration(stream, &c);
    // A failed request is an error; a stream without a configuration ends in 0 with nothing sent.
    if (selected != 0)
        return selected == 1 ? 1 : 0;
    c.has_rate_control = 1;
    c.width = width;
    c.height = height;
    c.frame_rate_limit = r.requested_fps;
    c.encoding_interval = 1;
    c.bitrate_limit = r.requested_kbps;
    // A group as long as the frame rate gives about one key frame a second, then is held to the
    // camera's range: 25 becomes 20 for 1..20 and 30 for 30..100. Other encodings keep the length
    // that was read.
    if (std::strcmp(c.encoding, "H264") == 0) {
        int gov = r.requested_fps;
        // Options not read leave the range 0..0, which would make it 0.
        if (o.gov_length_max > 0) {
            if (gov >= o.gov_length_max)
                gov = o.gov_length_max;
            else if (gov <= o.gov_length_min)
                gov = o.gov_length_min;
        }
        c.gov_length = gov;
    }
    return send_configuration(c);
}

// The read, change and send steps shared by the media2 writers. The change runs at most once and
// before the return, so a lambda may capture its caller's arguments by reference.
int ipc_onvif::write_media2(int stream, const std::function<void(OnvifVideoEncoderConfig&)>& change)
{
    OnvifVideoEncoderConfig c{};
    const int selected = selected_configuration(stream, &c);
    // Without a configuration or without rate control the change is not called and the result is
    // 0, so 0 does not prove that the camera was written to.
    if (selected != 0 || !c.has_rate_control)
        return selected == 1 ? 1 : 0;
    change(c);
    return send_configuration(c);
}

int ipc_onvif::set_fps_media2(int stream, int fps)
{
    // The value goes out unclamped, and the record's requested_fps is not updated as it is in
    // set_fps_media.
    return write_media2(stream, [&](OnvifVideoEncoderConfig& c) { c.frame_rate_limit = fps; });
}

int ipc_onvif::set_bitrate_media2(int stream, int kbps)
{
    return write_media2(stream, [&](OnvifVideoEncoderConfig& c) { c.bitrate_limit = kbps; });
}

int ipc_onvif::set_resolution_media2(int stream, int flag)
{
    // A flag of no row keeps the resolution as read.
    return write_media2(stream, [&](OnvifVideoEncoderConfig& c) { resolution_of_flag(flag, &c.width, &c.height); });
}

// --- readers

int ipc_onvif::getfps(int stream, int* fps)
{
    if (!ValidStream(stream))
        return 1;
    return media2 ? get_fps_media2(stream, fps) : get_fps_media(stream, fps);
}

int ipc_onvif::getbitrate(int stream, int* kbps)
{
    if (!ValidStream(stream))
        return 1;
    return media2 ? get_bitrate_media2(stream, kbps) : get_bitrate_media(stream, kbps);
}

int ipc_onvif::getresolution(int stream, int* flag)
{
    if (!ValidStream(stream))
        return 1;
    if (!media2)
        return get_resolution_media(stream, flag);
    const int result = get_resolution_media2(stream, flag);
    // The flag just read also becomes the camera's stored mask, which get_support_resolution falls
    // back on.
    if (result == 0 && flag)
        resolution_mask = *flag;
    return result;
}

// Asks for the stream's profile by token and refreshes size, text (such as "1920x1080") and flag
// in the record together. On failure the record keeps its earlier values.
int ipc_onvif::read_profile_resolution(int stream)
{
    OnvifStreamRecord& r = streams[stream].record;
    OnvifProfileTokenRequest request{};
    CopyToken(request.profile_token, r.profile_token);
    OnvifProfile profile{};
    OnvifRequestDescriptor d = descriptor(0);
    if (onvif_GetProfile(&d, &request, &profile) != 1 || !profile.video_encoder.present)
        return 1;
    r.width = profile.video_encoder.width;
    r.height = profile.video_encoder.height;
    std::snprintf(r.resolution_text, sizeof r.resolution_text, "%dx%d", r.width, r.height);
    flag_of_resolution(r.width, r.height, &r.resolution_flag);
    return 0;
}

int ipc_onvif::get_fps_media(int stream, int* fps)
{
    OnvifVideoEncoderConfig c{};
    if (selected_configuration(stream, &c) != 0)
        return 1;
    if (c.has_rate_control) {
        if (fps)
            *fps = int(c.frame_rate_limit);
        return 0;
    }
    // The profile read gives the value of a profile with rate control, if
    // any; none leaves *fps as it was.
    ProfileReadOutputs profile;
    if (read_profiles(&profile) != 0)
        return 1;
    if (fps && profile.frame_rate > 0)
        *fps = profile.frame_rate;
    return 0;
}

int ipc_onvif::get_bitrate_media(int stream, int* kbps)
{
    OnvifVideoEncoderConfig c{};
    // Unlike get_fps_media, a stream without a configuration gives 0 here and leaves *kbps
    // untouched.
    const int selected = selected_configuration(stream, &c);
    if (selected != 0)
        return selected == 1 ? 1 : 0;
    if (c.has_rate_control) {
        if (kbps)
            *kbps = c.bitrate_limit;
        return 0;
    }
    ProfileReadOutputs profile;
    if (read_profiles(&profile) != 0)
        return 1;
    if (kbps && profile.bit_rate > 0)
        *kbps = profile.bit_rate;
    return 0;
}

int ipc_onvif::get_resolution_media(int stream, int* flag)
{
    // The flag pointer is required, and the record is read afresh from the camera before its flag
    // is handed out.
    if (!flag || read_profile_resolution(stream) != 0)
        return 1;
    *flag = streams[stream].record.resolution_flag;
    return 0;
}

// Only a failed request gives 1. With no configuration or no rate control *fps is left alone and
// the result is still 0, so the caller should set a starting value. There is no fallback to the
// profiles as in get_fps_media.
int ipc_onvif::get_fps_media2(int stream, int* fps)
{
    OnvifVideoEncoderConfig c{};
    const int selected = selected_configuration(stream, &c);
    if (selected == 0 && c.has_rate_control && fps)
        *fps = int(c.frame_rate_limit);
    return selected == 1 ? 1 : 0;
}

int ipc_onvif::get_bitrate_media2(int stream, int* kbps)
{
    OnvifVideoEncoderConfig c{};
    const int selected = selected_configuration(stream, &c);
    if (selected == 0 && c.has_rate_control && kbps)
        *kbps = c.bitrate_limit;
    return selected == 1 ? 1 : 0;
}

int ipc_onvif::get_resolution_media2(int stream, int* flag)
{
    if (!flag)
        return 1;
    OnvifVideoEncoderConfig c{};
    const int selected = selected_configuration(stream, &c);
    // The size does not depend on rate control, so that is not tested here.
    if (selected == 0)
        flag_of_resolution(c.width, c.height, flag);
    return selected == 1 ? 1 : 0;
}

// --- options and codecs

int ipc_onvif::get_encoder_options(int stream)
{
    if (!ValidStream(stream))
        return 1;
    OnvifStreamRecord& r = streams[stream].record;
    OnvifEncoderOptionsRequest request{};
    CopyToken(request.profile_token, r.profile_token);
    CopyToken(request.configuration_token, r.video_encoder_token);
    OnvifVideoEncoderOptions options{};
    OnvifRequestDescriptor d = descriptor(0);
    if (onvif_GetVideoEncoderConfigurationOptions(&d, &request, &options) != 1)
        return 1;
    OnvifEncoderOptions& o = r.encoder_options;
    // Cleared only after a successful answer: a failed request keeps the previous options, while a
    // camera without H.264 options ends with none instead of outdated sizes.
    o = OnvifEncoderOptions{};
    if (options.has_h264) {
        for (int i = 0; i < options.resolution_count && i < 8; ++i) {
            OnvifEncoderResolution& e = o.resolutions[i];
            e.width = options.resolutions[i].width;
            e.height = options.resolutions[i].height;
            flag_of_resolution(e.width, e.height, &e.flag);
        }
        // The count is 8 however many sizes came, so entries past resolution_count hold their
        // reset values and a reader has to tell them apart, as set_resolution_media does by width.
        o.count = 8;
        o.frame_rate_max = options.frame_rate.max;
        o.frame_rate_min = options.frame_rate.min;
        o.encoding_interval_max = options.encoding_interval.max;
        o.encoding_interval_min = options.encoding_interval.min;
        o.gov_length_max = options.gov_length.max;
        o.gov_length_min = options.gov_length.min;
    }
    return 0;
}

int ipc_onvif::get_cap(int stream, OnvifEncoderOptions* out)
{
    if (!out)
        return 8;
    if (!ValidStream(stream))
        return 1;
    // The result is not passed on: after a failed request the caller gets the options stored
    // earlier, with 0.
    get_encoder_options(stream);
    *out = streams[stream].record.encoder_options;
    return 0;
}

int ipc_onvif::get_support_resolution(int stream, int* mask)
{
    // With media2 the stream's encoder options decide; when they cannot be
    // read (or list no H.264 sizes) the stored mask stands for them.
    if (media2 && get_encoder_options(stream) == 0) {
        const OnvifEncoderOptions& o = streams[stream].record.encoder_options;
        int read = 0;
        // The flags are joined as bits: sizes with flags 1 and 4 give the mask 5.
        for (int i = 0; i < o.count && i < 8; ++i)
            read |= o.resolutions[i].flag;
        // The mask is one per camera, not per stream, so what is read for one stream can later
        // answer for the other.
        if (read != 0)
            resolution_mask = read;
    }
    *mask = resolution_mask;
    return 0;
}

int ipc_onvif::get_support_codec(int stream, stream_codec_capability_t* out)
{
    if (!out)
        return 8;
    *out = stream_codec_capability_t{};
    // The output is already cleared, so a bad stream number leaves empty lists, not old contents.
    if (!ValidStream(stream))
        return 1;
    // Without media2 the answer is fixed and no request is sent.
    if (!media2) {
        out->video[0] = kCodecH264;
        return 0;
    }
    return get_support_codec_media2(stream, out);
}

int ipc_onvif::get_support_codec_media2(int stream, stream_codec_capability_t* out)
{
    const OnvifStreamRecord& r = streams[stream].record;
    OnvifEncoderOptionsRequest request{};
    CopyToken(request.configuration_token, r.video_encoder_token);
    OnvifEncodingList video{};
    OnvifRequestDescriptor d = descriptor(0);
    if (onvif_tr2_GetVideoEncoderConfigurationOptions(&d, &request, &video) != 1)
        return 1;
    // Encodings that map to the same code appear once in the list.
    for (int i = 0; i < video.count; ++i)
        AppendOnce(out->video, VideoCodecCode(Field(video.encodings[i])));
    // A stream without an audio encoder has no audio codecs to report.
    if (!r.audio_encoder_token[0])
        return 0;
    CopyToken(request.configuration_token, r.audio_encoder_token);
    OnvifEncodingList audio{};
    OnvifRequestDescriptor da = descriptor(0);
    // A failed audio request is no error: the video codecs already collected stand and the result
    // stays 0.
    if (onvif_tr2_GetAudioEncoderConfigurationOptions(&da, &request, &audio) == 1)
        for (int i = 0; i < audio.count; ++i)
            AppendOnce(out->audio, AudioCodecCode(Field(audio.encodings[i])));
    return 0;
}

// Finds the configuration by token, where selected_configuration goes by position. by_token only
// narrows the request; the answer is searched for the stream's token either way, so a longer list
// does no harm.
bool ipc_onvif::media2_configuration(int stream, bool by_token, OnvifVideoEncoderConfig* out)
{
    const OnvifStreamRecord& r = streams[stream].record;
    OnvifEncoderOptionsRequest request{};
    if (by_token)
        CopyToken(request.configuration_token, r.video_encoder_token);
    OnvifVideoEncoderConfigList list{};
    OnvifRequestDescriptor d = descriptor(0);
    if (onvif_tr2_GetVideoEncoderConfigurations(&d, &request, &list) == 1) {
        bool found = false;
        for (int i = 0; i < list.count && !found; ++i) {
            if (std::strncmp(list.configurations[i].token, r.video_encoder_token, 100) == 0) {
                *out = list.configurations[i];
                found = true;
            }
        }
        onvif_free_VideoEncoderConfigurations(&list);
        // An answered list without the token ends the search; the profiles below are asked only
        // when the list request itself failed.
        return found;
    }
    // Devices without the list request give the encoder in their profiles.
    OnvifMedia2ProfilesRequest all{};
    OnvifProfileList profiles{};
    OnvifRequestDescriptor dp = descriptor(0);
    if (onvif_tr2_GetProfiles(&dp, &all, &profiles) != 1)
        return false;
    bool found = false;
    for (int i = 0; i < profiles.count && !found; ++i) {
        const OnvifProfile& p = profiles.profiles[i];
        // Here the profile token decides, since the encoder is taken as part of its profile.
        if (p.video_encoder.present && std::strcmp(p.token, r.profile_token) == 0) {
            *out = p.video_encoder;
            found = true;
        }
    }
    onvif_free_MediaProfiles(&profiles);
    return found;
}

int ipc_onvif::get_codec(int stream, int* codec, int* flag, int* kbps, int* fps)
{
    if (!ValidStream(stream))
        return 1;
    if (media2)
        return get_codec_media2(stream, codec, flag, kbps, fps);
    if (codec)
        *codec = kCodecH264;
    if (fps) {
        // Each value wanted costs its own request. The first failure ends the call, and outputs
        // written before it keep their new values.
        if (const int result = getfps(stream, fps))
            return result;
    }
    if (kbps) {
        if (const int result = getbitrate(stream, kbps))
            return result;
    }
    if (flag)
        return getresolution(stream, flag);
    return 0;
}

int ipc_onvif::get_codec_media2(int stream, int* codec, int* flag, int* kbps, int* fps)
{
    OnvifVideoEncoderConfig c{};
    if (!media2_configuration(stream, false, &c))
        return 1;
    int width = c.width, height = c.height, bitrate = c.bitrate_limit, rate = int(c.frame_rate_limit);
    // Without rate control the size is replaced along with both rates, all from the profile read;
    // only the codec still comes from the configuration.
    if (!c.has_rate_control) {
        ProfileReadOutputs profile;
        read_profiles(&profile);
        width = profile.width;
        height = profile.height;
        bitrate = profile.bit_rate;
        rate = profile.frame_rate;
    }
    if (kbps)
        *kbps = bitrate;
    if (fps)
        *fps = rate;
    if (flag)
        flag_of_resolution(width, height, flag);
    if (codec)
        *codec = VideoCodecCode(Field(c.encoding));
    return 0;
}

int ipc_onvif::set_codec(int stream, int codec, int flag, int kbps, int fps)
{
    if (!ValidStream(stream))
        return 1;
    if (!media2)
        return setcodec(stream, flag, kbps, fps);  // the codec stays the camera's
    return set_codec_media2(stream, codec, flag, kbps, fps);
}

int ipc_onvif::set_codec_media2(int stream, int codec, int flag, int kbps, int fps)
{
    OnvifVideoEncoderConfig c{};
    // Missing rate control is an error here, unlike in write_media2, because the rates could not
    // be set.
    if (!media2_configuration(stream, true, &c) || !c.has_rate_control)
        return 1;
    c.frame_rate_limit = fps;
    c.bitrate_limit = kbps;
    // A flag without a size leaves width and height as read, and the other values are still sent.
    resolution_of_flag(flag, &c.width, &c.height);
    CopyField(c.encoding, codec_name(codec));
    return send_configuration(c);
}

int ipc_onvif::set_stream_callback(int stream, netclient_frame_cb cb, void* user)
{
    if (!ValidStream(stream))
        return 1;
    // Callback and user value change under the stream mutex, so a reader holding it never sees one
    // without the other. It is taken inside the slot mutex, as the lock order demands.
    std::lock_guard<std::recursive_mutex> lock(streams[stream].mu);
    streams[stream].record.frame_cb = cb;
    streams[stream].record.frame_user = user;
    return 0;
}

}  // namespace onvif
