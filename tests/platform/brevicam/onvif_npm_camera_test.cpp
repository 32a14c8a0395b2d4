// The npm onvif client, an independent viewer on Node.js, against the
// simulated ONVIF device beyond the connect path: scopes, event
// properties, a motion event through its pull point, the snapshot of the
// picture the camera shows (judged by ffprobe) and PTZ status around
// absolute, relative and home moves, with media2 on and off. Nothing is
// skipped: a missing node or client fails the test.
#include "clip.h"
#include "snapshot.h"
#include "soap_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace soaptest;

namespace {

const std::string kNpmModules = BREVICAM_NPM_DIR;
const std::string kClips = std::string(TALVORO_SOURCE_DIR) + "/tests/fixtures/clips";

std::shared_ptr<const devsim::Clip> Clip(const std::string& name)
{
    std::string error;
    auto clip = devsim::LoadClip(kClips, {name, ""}, &error);
    EXPECT_NE(clip, nullptr) << error;
    return clip;
}

TEST(NpmOnvifClient, EventsSnapshotAndPtzStatusOfTheSimulatedCamera)
{
    struct Case {
        const char* name;
        bool media2;
    };
    for (const Case c : {Case{"media2", true}, Case{"media only", false}}) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        o.media2 = c.media2;
        o.profiles = devsim::OnvifProfiles(2);
        o.snapshot_source = devsim::ChannelPictures(Clip("h264_640x360_high.h264"), Clip("h265_352x288_main.hevc"));
        auto device = StartDevice(o);

        // One motion event, posted once the client's pull waits for one.
        std::thread poster([&] {
            if (device->WaitForHeldPulls(1, 30000))
                device->PostEvent(devsim::OnvifMotionEvent(true));
        });
        testsupport::TempDir dir("npm_camera");
        const std::string jpeg = dir.file("snapshot.jpg");
        const testsupport::RunResult r = testsupport::Run(
            {"node", std::string(TALVORO_SOURCE_DIR) + "/tests/platform/brevicam/onvif_npm_camera.js", kNpmModules,
             device->options().address, std::to_string(device->port()), kUser, kPassword, jpeg});
        device->PostEvent(devsim::OnvifMotionEvent(false));  // frees the poster if no pull ever waited
        poster.join();
        const std::string raw = r.out + r.err;
        ASSERT_NE(r.status, -1) << "node could not run (scripts/setup installs nodejs)";
        ASSERT_EQ(r.status, 0) << raw;
        const auto out = KeyValueLines(r.out);
        EXPECT_EQ(Values(out, "done"), std::vector<std::string>{"1"}) << raw;

        const std::vector<std::string> scopes = Values(out, "scope");
        EXPECT_NE(std::find(scopes.begin(), scopes.end(), "onvif://www.onvif.org/hardware/ONVIF-SIM"), scopes.end())
            << raw;
        EXPECT_EQ(Values(out, "topic"), std::vector<std::string>{"RuleEngine/CellMotionDetector/Motion"}) << raw;
        EXPECT_EQ(Values(out, "event"), std::vector<std::string>{"tns1:RuleEngine/CellMotionDetector/Motion IsMotion=true"})
            << raw;

        // The snapshot: a JPEG of the first profile's picture, at its size.
        EXPECT_EQ(Values(out, "snapshot_uri"),
                  std::vector<std::string>{"http://127.0.0.1:" + std::to_string(device->port()) +
                                           "/onvif/snapshot/Profile_1"});
        EXPECT_EQ(Values(out, "snapshot_status"), std::vector<std::string>{"200"});
        EXPECT_EQ(Values(out, "snapshot_type"), std::vector<std::string>{"image/jpeg"});
        const std::string picture = testsupport::ReadFileText(jpeg);
        ASSERT_GT(picture.size(), 4u);
        EXPECT_EQ(picture.substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(picture.substr(picture.size() - 2), "\xFF\xD9");
        const std::string probe = testsupport::Probe(jpeg, "stream=codec_name,width,height", true);
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "mjpeg") << probe;
        EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "640");
        EXPECT_EQ(testsupport::ProbeValue(probe, "height"), "360");

        // PTZ: where the head is after each move (a relative step past
        // the pan limit ends at it).
        EXPECT_EQ(Values(out, "status"), (std::vector<std::string>{"start 0 0 0 IDLE IDLE",
                                                                   "absolute 0.5 -0.25 0.5 IDLE IDLE",
                                                                   "relative 1 -0.125 0.75 IDLE IDLE",
                                                                   "home 0 0 0 IDLE IDLE"}))
            << raw;
        CheckWire(*device);
    }
}

}  // namespace
