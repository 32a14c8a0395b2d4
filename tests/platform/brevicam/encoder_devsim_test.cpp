// The encoder operations of the SOAP half against the simulated device:
// encoder configurations read as the device describes its profiles,
// key-frame requests in both media forms as the device logged them, an
// unknown profile refused, and every document checked by xmllint and the
// namespace table.
#include "soap_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace soaptest;
using devsim::OnvifVideoCodec;

namespace {

OnvifProfileTokenRequest TokenRequest(const char* token)
{
    OnvifProfileTokenRequest r{};
    std::snprintf(r.profile_token, sizeof r.profile_token, "%s", token);
    return r;
}

void ExpectWire(const devsim::OnvifDevice& device)
{
    const char* seed_dir = std::getenv("BREVICAM_SEED_DIR");  // writes the answers as fuzz seeds
    const std::vector<devsim::OnvifRequestLog> log = device.Requests();
    for (const devsim::OnvifRequestLog& e : log) {
        SCOPED_TRACE(e.operation + " " + e.fault);
        EXPECT_EQ(e.action, e.ns + "/" + e.operation);
        EXPECT_TRUE(e.security_header);
        if (seed_dir && e.status == 200)
            std::ofstream(std::string(seed_dir) + "/encoder_" + e.operation) << e.answer;
    }
    EXPECT_EQ(WireProblems(log), "");
}

TEST(EncoderAgainstDevsim, ConfigurationsAreReadInProfileOrder)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    o.profiles[1].video = OnvifVideoCodec::H265;
    o.profiles[1].fps = 15;
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);

    OnvifVideoEncoderConfigList list{};
    ASSERT_EQ(onvif_GetVideoEncoderConfigurations(&d, &list), 1) << d.error;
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
    onvif_free_VideoEncoderConfigurations(&list);
    EXPECT_EQ(list.configurations, nullptr);
    ExpectWire(*device);
}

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
        device->ClearRequests();
        OnvifRequestDescriptor d = Descriptor(*device);
        const OnvifProfileTokenRequest r = TokenRequest(c.token);
        const int ok = c.media2 ? onvif_tr2_SetSynchronizationPoint(&d, &r) : onvif_SetSynchronizationPoint(&d, &r);
        EXPECT_EQ(ok, c.accepted ? 1 : 0) << d.error;
        if (!c.accepted) {
            EXPECT_STREQ(d.fault_subcode, "ter:NoProfile");
        }
        const std::vector<devsim::OnvifRequestLog> log = device->Requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].operation, "SetSynchronizationPoint");
        EXPECT_EQ(log[0].path, c.media2 ? "/onvif/media2_service" : "/onvif/media_service");
        EXPECT_NE(log[0].body.find(std::string(">") + c.token + "<"), std::string::npos);
        ExpectWire(*device);
    }
}

}  // namespace
