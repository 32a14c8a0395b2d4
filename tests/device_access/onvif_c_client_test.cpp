// onvif_c_client (C, built against libOmnivane.so and include/ only) against
// devsim's ONVIF device and rtspd: every step works, the device information
// and both streams' frames are as the camera gives them, and the PTZ
// requests reached the device as the codes say.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "rtspd_peer.h"
#include "soap_support.h"
#include "test_support.h"

namespace {

std::map<std::string, std::string> Lines(const std::string& out)
{
    std::map<std::string, std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

TEST(OnvifCClient, AProgramInCLogsInStreamsSteersAndLogsOut)
{
    const rtspd_peer::Media& m = rtspd_peer::Containers();
    rtspd_peer::Options ro;
    ro.user = soaptest::kUser;
    ro.password = soaptest::kPassword;
    ro.auth = "digest";
    ro.mounts = {{"/main", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")},
                 {"/sub", rtspd_peer::FileMount(m.h265_pcma_mov, true, "pcma")}};
    rtspd_peer::Rtspd rtspd(ro);
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifCameraProfiles(2);
    o.profiles[0].stream_uri = rtspd.Url("/main");
    o.profiles[1].stream_uri = rtspd.Url("/sub");
    auto device = soaptest::StartDevice(o);

    const testsupport::RunResult run =
        testsupport::Run({std::string(TALVORO_BIN_DIR) + "/onvif_c_client", "127.0.0.1",
                          std::to_string(device->port()), soaptest::kUser, soaptest::kPassword});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto v = Lines(run.out);
    const devsim::OnvifInformation& info = o.information;
    EXPECT_EQ(v["model"], info.model);
    EXPECT_EQ(v["manufacturer"], info.manufacturer);
    EXPECT_EQ(v["serial"], info.serial_number);
    EXPECT_EQ(v["firmware"], info.firmware_version);
    EXPECT_EQ(v["flag"], "yes");
    EXPECT_EQ(v["value2"], "1");
    EXPECT_EQ(v["channels"], "1");
    EXPECT_EQ(v["main_codec"], "0") << "type 6: the first profile, H.264";
    EXPECT_EQ(v["sub_codec"], "4") << "type 3: the second profile, H.265";
    EXPECT_EQ(v["main_bad_headers"], "0");
    EXPECT_EQ(v["sub_bad_headers"], "0");
    EXPECT_EQ(v["ptz25"], "-1");
    EXPECT_EQ(v["done"], "1");

    // What the device received: pan left at -0.5 (speed 5 x 10 = 50), a
    // stop, nothing for code 25, then set, go to and remove of a preset.
    std::vector<std::string> ops;
    for (const devsim::OnvifPtzCall& c : device->PtzState().calls) {
        if (c.operation == "ContinuousMove") {
            EXPECT_TRUE(c.has_pan_tilt);
            EXPECT_NEAR(c.pan_tilt_x, -0.5, 1e-6);
            EXPECT_NEAR(c.pan_tilt_y, 0, 1e-6);
        }
        if (c.operation == "ContinuousMove" || c.operation == "Stop" || c.operation == "SetPreset" ||
            c.operation == "GotoPreset" || c.operation == "RemovePreset")
            ops.push_back(c.operation);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"ContinuousMove", "Stop", "SetPreset", "GotoPreset", "RemovePreset"}));
    EXPECT_TRUE(device->PtzState().presets.empty());
    EXPECT_EQ(soaptest::WireProblems(device->Requests()), "");
}

}  // namespace
