// A camera rebooted through netclient_reboot_device while both its
// streams run from rtspd: devsim falls silent for its reboot time, so the
// keep-alive fails (11), the streams close, the camera connects again once
// the device answers (10) and the streams reopen and deliver pictures.
#include "library.h"
#include "netclient_stream_support.h"
#include "netclient_support.h"
#include "rtspd_peer.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using nctest::FrameLog;
using nctest::StatusLog;

namespace {

using Report = std::pair<int, int>;

// Whether want appears in all from index from on, in this order.
bool InOrder(const std::vector<nctest::Status>& all, size_t from, const std::vector<Report>& want)
{
    size_t next = 0;
    for (size_t i = from; i < all.size() && next < want.size(); ++i)
        if (Report{all[i].event, all[i].data} == want[next])
            ++next;
    return next == want.size();
}

// Every pass sends its keep-alive while the test runs, so that the one
// after the reboot falls into the device's silence.
struct KeepAliveEveryPass {
    KeepAliveEveryPass() : saved(onvif::tuning().keepalive_quiet_calls.load())
    {
        onvif::tuning().keepalive_quiet_calls = 0;
    }
    ~KeepAliveEveryPass() { onvif::tuning().keepalive_quiet_calls = saved; }
    int saved;
};

TEST(NetclientReboot, KeepAliveFailsDuringTheRebootAndTheStreamsComeBack)
{
    nctest::StartFastLibrary();
    rtspd_peer::Options o;
    o.user = soaptest::kUser;
    o.password = soaptest::kPassword;
    o.auth = "digest";
    o.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd rtspd(o);
    auto device = nctest::StartCamera({rtspd.Url("/live"), rtspd.Url("/live")});
    devsim::OnvifNetworkSpec network = device->Network();
    // Well past a monitor pass, shorter than the SOAP time-out (1.5 s):
    // the held keep-alive ends when the device drops it.
    network.reboot_silence_ms = 1000;
    device->SetNetwork(network);

    StatusLog log;
    FrameLog main_frames, sub_frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    KeepAliveEveryPass keep_alive;
    int slot = -1;
    ASSERT_EQ(netclient_login(&slot, device->options().address.c_str(), device->port(), soaptest::kUser,
                              soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, &log, 0),
              NETCLIENT_OK);
    ASSERT_TRUE(log.WaitFor(NETCLIENT_STATUS_READY));
    ASSERT_EQ(netclient_start(slot, 8, 25, 3048, &FrameLog::Callback, &main_frames, 1), NETCLIENT_OK);
    ASSERT_EQ(netclient_start(slot, 8, 25, 3048, &FrameLog::Callback, &sub_frames, 0), NETCLIENT_OK);
    ASSERT_TRUE(main_frames.WaitFrames(5));
    ASSERT_TRUE(sub_frames.WaitFrames(5));

    const size_t from = log.events().size();
    EXPECT_EQ(netclient_reboot_device(slot), NETCLIENT_OK);
    EXPECT_EQ(device->Network().reboots, 1);
    ASSERT_TRUE(log.WaitUntil([&](const std::vector<nctest::Status>& all) {
        return InOrder(all, from,
                       {{NETCLIENT_STATUS_KEEPALIVE_FAILED, -1},
                        {NETCLIENT_STATUS_LOGGED_IN, 0},
                        {NETCLIENT_STATUS_READY, 0},
                        {NETCLIENT_STATUS_RECONNECTED, -1}});
    }));
    const size_t main_before = nctest::CountVideo(main_frames.frames());
    const size_t sub_before = nctest::CountVideo(sub_frames.frames());
    for (int stream : {1, 0}) {
        SCOPED_TRACE(stream);
        EXPECT_TRUE(log.WaitUntil([&](const std::vector<nctest::Status>& all) {
            return InOrder(all, from,
                           {{NETCLIENT_STATUS_RECONNECTED, -1},
                            {NETCLIENT_STATUS_STREAM_OPENED, stream},
                            {NETCLIENT_STATUS_RECEIVING_AGAIN, stream}});
        }));
    }
    EXPECT_TRUE(main_frames.WaitFrames(main_before + 5));
    EXPECT_TRUE(sub_frames.WaitFrames(sub_before + 5));
    // The silence dropped one request, the keep-alive after the reboot.
    int dropped = 0;
    for (const devsim::OnvifRequestLog& e : device->Requests())
        dropped += e.status == 0;
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
    EXPECT_EQ(netclient_stop(slot, 0), NETCLIENT_OK);
}

}  // namespace
