// An ONVIF live stream through the stream table and a player on the real
// video play library: devsim's ONVIF camera with its stream address on
// rtspd, the shipped ONVIF client library behind the ONVIF adapter. The
// player decodes pictures of the size ffprobe gives for the rtspd mount.
#include "application/service.h"
#include "framix.h"
#include "media/stream_table.h"
#include "memory_sink.h"
#include "rtspd_peer.h"
#include "soap_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(OnvifStreamTable, ThePlayerDecodesAnOnvifLiveStreamAtTheSourceSize)
{
    const rtspd_peer::Media& m = rtspd_peer::Containers();
    rtspd_peer::Options ro;
    ro.user = soaptest::kUser;
    ro.password = soaptest::kPassword;
    ro.auth = "digest";
    ro.mounts = {{"/main", rtspd_peer::FileMount(m.h264_mp4, false, "")}};
    rtspd_peer::Rtspd rtspd(ro);
    const std::string source = testsupport::Probe(m.h264_mp4, "stream=width,height");
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifCameraProfiles(1);
    o.profiles[0].stream_uri = rtspd.Url("/main");
    auto device = soaptest::StartDevice(o);

    DRSA_Media::CRuntimeLibrary framix("libFramix.so", DRSA_Media::FramixFunctionNames());
    framix.SetSearchFolders({TALVORO_BIN_DIR});
    ASSERT_EQ(framix.Load(), DRSA_OK);
    framix::MemorySink sink;
    DRSA_ApplicationLayer::CDeviceAccessService service;  // with the default adapters
    DRSA_Media::CStreamTable table(service, framix);
    ASSERT_EQ(service.SetMediaLayer(&table), 0);
    ASSERT_EQ(service.SetRuntimeLibraries(nullptr), 0);
    ASSERT_EQ(service.StartUp(), 0);

    DeviceLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    std::snprintf(info.user, sizeof info.user, "%s", soaptest::kUser);
    std::snprintf(info.password, sizeof info.password, "%s", soaptest::kPassword);
    info.http_port = uint16_t(device->port());
    info.protocol_kind = DRSA_PROTOCOL_ONVIF;
    int login = -1;
    ASSERT_EQ(service.UserLogin(&login, &info), 0);
    StreamConnectRequest request{};
    request.stream_type = DRSA_STREAM_MAIN;
    int handle = -1;
    ASSERT_EQ(service.RealStreamConnect(&handle, login, &request), 0);
    ASSERT_EQ(table.StreamOpenEx(handle, 1, 1, 0xFFFFFF, 2, nullptr, nullptr, 704, 576), DRSA_OK);
    ASSERT_EQ(table.StreamPlay(handle, sink.Sink()), DRSA_OK);
    ASSERT_EQ(service.StreamMediaControl(handle, 1), 0);

    ASSERT_TRUE(sink.WaitFor(20, 20s)) << "pictures decoded";
    EXPECT_EQ(std::to_string(sink.Snapshot().width), testsupport::ProbeValue(source, "width"));
    EXPECT_EQ(std::to_string(sink.Snapshot().height), testsupport::ProbeValue(source, "height"));
    EXPECT_EQ(sink.Snapshot().clears, 0u);
    EXPECT_EQ(service.RealStreamDisconnect(handle), DRSA_OK);
    EXPECT_EQ(service.UserLogout(login), DRSA_OK);
    service.CleanUp();
}

}  // namespace
