// The encoder operations of the SOAP half against the simulated device:
// encoder configurations read as the device describes its profiles (media
// and media2, with and without rate control), their options, a profile by
// token, configurations written back whole, key-frame requests in both
// media forms as the device logged them, unknown profiles and
// configurations refused, and every document checked by xmllint and the
// namespace table.
#include "soap_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace soaptest;
using devsim::OnvifVideoCodec;

namespace {

// Builds a request around one profile token. The zeroed struct leaves no stray bytes in other
// fields, and snprintf keeps the token within its array and terminated, cutting one that is too
// long.
OnvifProfileTokenRequest TokenRequest(const char* token)
{
    OnvifProfileTokenRequest r{};
    std::snprintf(r.profile_token, sizeof r.profile_token, "%s", token);
    return r;
}

// Checks every request the device has logged so far, refused ones included, so it belongs after
// the last call of a test or case. A ClearRequests before it narrows what is checked.
void ExpectWire(const devsim::OnvifDevice& device)
{
    const char* seed_dir = std::getenv("BREVICAM_SEED_DIR");  // writes the answers as fuzz seeds
    const std::vector<devsim::OnvifRequestLog> log = device.Requests();
    for (const devsim::OnvifRequestLog& e : log) {
        SCOPED_TRACE(e.operation + " " + e.fault);
        // The SOAP action has to be the service namespace and the operation joined by a slash,
        // which ties the action to the service actually addressed.
        EXPECT_EQ(e.action, e.ns + "/" + e.operation);
        EXPECT_TRUE(e.security_header);
        // Without the environment variable nothing is written. Only successful answers are kept,
        // and the media2_ prefix stops the two services' operations of the same name from
        // overwriting each other; a repeated operation replaces its earlier file.
        if (seed_dir && e.status == 200)
            std::ofstream(std::string(seed_dir) + "/encoder_" +
                          (e.path.find("media2") != std::string::npos ? "media2_" : "") + e.operation)
                << e.answer;
    }
    // The problems come back as text, so comparing with an empty string prints them when the check
    // fails.
    EXPECT_EQ(WireProblems(log), "");
}

// The device is set up from the same options that serve as expected values, so the loop compares
// each configuration with its profile without repeating numbers.
TEST(EncoderAgainstDevsim, ConfigurationsAreReadInProfileOrder)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    // The second profile gets another codec and frame rate, so configurations returned in the
    // wrong order or filled from the first one would not match.
    o.profiles[1].video = OnvifVideoCodec::H265;
    o.profiles[1].fps = 15;
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);

    OnvifVideoEncoderConfigList list{};
    ASSERT_EQ(onvif_GetVideoEncoderConfigurations(&d, &list), 1) << d.error;
    // The count is asserted before the list is indexed; a shorter list would otherwise be read
    // past its end.
    ASSERT_EQ(list.count, 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const OnvifVideoEncoderConfig& c = list.configurations[i];
        const devsim::OnvifProfileSpec& s = o.profiles[size_t(i)];
        EXPECT_EQ(c.token, "VideoEncoder_" + std::to_string(i + 1));
        EXPECT_EQ(c.width, s.width);
        EXPECT_EQ(c.height, s.height);
        EXPECT_EQ(c.has_rate_control, 1);
        EXPECT_DOUBLE_EQ(c.frame_rate_limit, s.fps);
        EXPECT_EQ(c.encoding_interval, 1);
        EXPECT_EQ(c.bitrate_limit, s.bitrate_kbps);
    }
    EXPECT_STREQ(list.configurations[0].encoding, "H264");
    EXPECT_EQ(list.configurations[0].gov_length, o.profiles[0].gov_length);
    EXPECT_STREQ(list.configurations[1].encoding, "H265");
    EXPECT_EQ(list.configurations[1].gov_length, 0);  // the media form has GOV length only under <H264>
    // The list owns memory that the caller has to give back, so this comes after the last use of
    // its entries. The call also clears the pointer, which the next check confirms.
    onvif_free_VideoEncoderConfigurations(&list);
    EXPECT_EQ(list.configurations, nullptr);
    ExpectWire(*device);
}

// Asks for a key frame through both service forms, with a known and an unknown profile, and reads
// from the device's log where the request really went.
TEST(EncoderAgainstDevsim, SynchronizationPointsGoToTheServiceTheFormNames)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    auto device = StartDevice(o);

    struct Case {
        bool media2;
        const char* token;
        bool accepted;
    };
    for (const Case& c : {Case{false, "Profile_2", true}, Case{true, "Profile_1", true},
                          Case{false, "NoSuchProfile", false}, Case{true, "NoSuchProfile", false}}) {
        SCOPED_TRACE(std::string(c.token) + (c.media2 ? " media2" : " media"));
        // Empties the log so that the single entry expected below is this case's own. The
        // descriptor is new for each case as well, so an error or fault from the previous one
        // cannot be mistaken for this one's.
        device->ClearRequests();
        OnvifRequestDescriptor d = Descriptor(*device);
        const OnvifProfileTokenRequest r = TokenRequest(c.token);
        const int ok = c.media2 ? onvif_tr2_SetSynchronizationPoint(&d, &r) : onvif_SetSynchronizationPoint(&d, &r);
        EXPECT_EQ(ok, c.accepted ? 1 : 0) << d.error;
        // A refusal is reported as 0 with the device's fault subcode in the descriptor, which
        // shows that the device turned the profile down rather than the transfer failing.
        if (!c.accepted) {
            EXPECT_STREQ(d.fault_subcode, "ter:NoProfile");
        }
        const std::vector<devsim::OnvifRequestLog> log = device->Requests();
        // Exactly one request: the call neither repeats itself after a refusal nor looks something
        // up first.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].operation, "SetSynchronizationPoint");
        EXPECT_EQ(log[0].path, c.media2 ? "/onvif/media2_service" : "/onvif/media_service");
        // The brackets around the token make it the whole text of an element, so Profile_1 would
        // not be found inside a longer token such as Profile_12.
        EXPECT_NE(log[0].body.find(std::string(">") + c.token + "<"), std::string::npos);
        ExpectWire(*device);
    }
}

OnvifEncoderOptionsRequest OptionsRequest(const char* profile, const char* configuration)
{
    OnvifEncoderOptionsRequest r{};
    std::snprintf(r.profile_token, sizeof r.profile_token, "%s", profile);
    std::snprintf(r.configuration_token, sizeof r.configuration_token, "%s", configuration);
    return r;
}

// The media form answers with sizes and ranges, the media2 calls here with lists of encodings.
// Both are compared with the limits given to the device below.
TEST(EncoderAgainstDevsim, OptionsListTheDevicesSizesRangesAndEncodings)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2, OnvifVideoCodec::H264, devsim::OnvifAudioCodec::PCMU);
    // Three sizes and ranges with different ends, so that a dropped entry or swapped minimum and
    // maximum is noticed.
    o.h264_resolutions = {{2592, 1944}, {1920, 1080}, {640, 480}};
    o.gov_length_range = {5, 100};
    o.frame_rate_range = {1, 25};
    o.encoding_interval_range = {1, 4};
    o.audio_encodings = {"PCMU", "G726", "Opus"};
    auto device = StartDevice(o);

    OnvifRequestDescriptor d = Descriptor(*device);
    const OnvifEncoderOptionsRequest media = OptionsRequest("Profile_2", "VideoEncoder_2");
    OnvifVideoEncoderOptions options{};
    ASSERT_EQ(onvif_GetVideoEncoderConfigurationOptions(&d, &media, &options), 1) << d.error;
    EXPECT_EQ(options.has_h264, 1);
    ASSERT_EQ(options.resolution_count, 3);
    EXPECT_EQ(options.resolutions[0].width, 2592);
    EXPECT_EQ(options.resolutions[0].height, 1944);
    EXPECT_EQ(options.resolutions[2].width, 640);
    EXPECT_EQ(options.gov_length.min, 5);
    EXPECT_EQ(options.gov_length.max, 100);
    EXPECT_EQ(options.frame_rate.max, 25);
    EXPECT_EQ(options.encoding_interval.max, 4);

    OnvifEncodingList video{}, audio{};
    const OnvifEncoderOptionsRequest video_token = OptionsRequest("", "VideoEncoder_1");
    const OnvifEncoderOptionsRequest audio_token = OptionsRequest("", "AudioEncoder_1");
    ASSERT_EQ(onvif_tr2_GetVideoEncoderConfigurationOptions(&d, &video_token, &video), 1) << d.error;
    ASSERT_EQ(onvif_tr2_GetAudioEncoderConfigurationOptions(&d, &audio_token, &audio), 1) << d.error;
    // Both profiles use H264, yet H265 is listed too: the options tell what the device can encode,
    // not what is configured now.
    ASSERT_EQ(video.count, 2);
    EXPECT_STREQ(video.encodings[0], "H264");
    EXPECT_STREQ(video.encodings[1], "H265");
    ASSERT_EQ(audio.count, 3);
    EXPECT_STREQ(audio.encodings[2], "Opus");

    // Unknown tokens are refused as a camera refuses them.
    const OnvifEncoderOptionsRequest unknown = OptionsRequest("", "NoSuchEncoder");
    EXPECT_EQ(onvif_tr2_GetVideoEncoderConfigurationOptions(&d, &unknown, &video), 0);
    // The subcode tells which token was not found: NoConfig for the encoder configuration here,
    // NoProfile for the profile below.
    EXPECT_STREQ(d.fault_subcode, "ter:NoConfig");
    const OnvifEncoderOptionsRequest no_profile = OptionsRequest("NoSuchProfile", "");
    EXPECT_EQ(onvif_GetVideoEncoderConfigurationOptions(&d, &no_profile, &options), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:NoProfile");
    ExpectWire(*device);
}

// Each profile differs from its neighbours in something the checks read back, so an answer for the
// wrong token cannot pass.
TEST(EncoderAgainstDevsim, ProfilesAndMedia2ConfigurationsByToken)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(3);
    o.profiles[1].width = 2304;
    o.profiles[1].height = 1728;
    o.profiles[2].rate_control = false;
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);

    OnvifProfile profile{};
    const OnvifProfileTokenRequest second = TokenRequest("Profile_2");
    ASSERT_EQ(onvif_GetProfile(&d, &second, &profile), 1) << d.error;
    EXPECT_STREQ(profile.token, "Profile_2");
    EXPECT_EQ(profile.video_encoder.present, 1);
    EXPECT_EQ(profile.video_encoder.width, 2304);
    EXPECT_EQ(profile.video_encoder.height, 1728);
    const OnvifProfileTokenRequest none = TokenRequest("NoSuchProfile");
    EXPECT_EQ(onvif_GetProfile(&d, &none, &profile), 0);

    OnvifVideoEncoderConfigList all{}, one{};
    const OnvifEncoderOptionsRequest every = OptionsRequest("", "");
    const OnvifEncoderOptionsRequest third = OptionsRequest("", "VideoEncoder_3");
    ASSERT_EQ(onvif_tr2_GetVideoEncoderConfigurations(&d, &every, &all), 1) << d.error;
    ASSERT_EQ(onvif_tr2_GetVideoEncoderConfigurations(&d, &third, &one), 1) << d.error;
    ASSERT_EQ(all.count, 3);
    ASSERT_EQ(one.count, 1);
    EXPECT_STREQ(one.configurations[0].token, "VideoEncoder_3");
    // A missing rate control is reported by this flag, so a reader must look at it before using
    // the limits.
    EXPECT_EQ(one.configurations[0].has_rate_control, 0);
    EXPECT_EQ(all.configurations[0].has_rate_control, 1);
    EXPECT_EQ(all.configurations[0].gov_length, o.profiles[0].gov_length);  // media2: an attribute
    EXPECT_STREQ(all.configurations[0].profile, "Main");
    // Each query filled a list of its own, so each has to be freed.
    onvif_free_VideoEncoderConfigurations(&all);
    onvif_free_VideoEncoderConfigurations(&one);
    ExpectWire(*device);
}

// A configuration read and written back unchanged must satisfy the device:
// the schema's required parts (Multicast, SessionTimeout on media) and the
// values read come back as they were.
TEST(EncoderAgainstDevsim, ConfigurationsAreWrittenBackWhole)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    // The second configuration has no rate control, so writing it back must leave that element out
    // instead of sending one with zero limits.
    o.profiles[1].rate_control = false;
    auto device = StartDevice(o);

    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        OnvifRequestDescriptor d = Descriptor(*device);
        OnvifVideoEncoderConfigList list{};
        const OnvifEncoderOptionsRequest every = OptionsRequest("", "");
        // The media2 form takes a request with tokens while the media form takes none, but both
        // fill the same list type, so the rest of the loop serves both.
        ASSERT_EQ(media2 ? onvif_tr2_GetVideoEncoderConfigurations(&d, &every, &list)
                         : onvif_GetVideoEncoderConfigurations(&d, &list),
                  1)
            << d.error;
        ASSERT_EQ(list.count, 2);
        for (int i = 0; i < 2; ++i) {
            device->ClearRequests();
            OnvifSetVideoEncoderRequest r{};
            // The configuration goes back exactly as read, with no field set by hand, so whatever
            // the reader failed to keep would be missing from the body checked below.
            r.configuration = list.configurations[i];
            r.force_persistence = 1;
            EXPECT_EQ(media2 ? onvif_tr2_SetVideoEncoderConfiguration(&d, &r) : onvif_SetVideoEncoderConfiguration(&d, &r),
                      1)
                << d.error;
            const std::vector<devsim::OnvifRequestLog> log = device->Requests();
            ASSERT_EQ(log.size(), 1u);
            const std::string& body = log[0].body;
            // The flag is set for both forms, but only the media schema has the element, so the
            // media2 body must not contain it.
            EXPECT_EQ(body.find("ForcePersistence>true<") != std::string::npos, !media2);
            // Only the first profile was given rate control, so the element may appear for index 0
            // and must be absent for index 1.
            EXPECT_EQ(body.find("RateControl") != std::string::npos, i == 0);
            EXPECT_NE(body.find("Width>" + std::to_string(list.configurations[i].width) + "<"), std::string::npos);
            EXPECT_EQ(body.find("0.0.0.0") != std::string::npos, !media2);  // the multicast address as read
            ExpectWire(*device);
        }
        onvif_free_VideoEncoderConfigurations(&list);
    }
    OnvifRequestDescriptor d = Descriptor(*device);
    // All fields but the token stay zero, and the expected fault is NoConfig, so the device has to
    // refuse the unknown token itself.
    OnvifSetVideoEncoderRequest unknown{};
    std::snprintf(unknown.configuration.token, sizeof unknown.configuration.token, "NoSuchEncoder");
    EXPECT_EQ(onvif_SetVideoEncoderConfiguration(&d, &unknown), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:NoConfig");
}

}  // namespace
