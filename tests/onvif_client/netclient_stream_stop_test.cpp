// Ending streams while frames are delivered: netclient_stop and
// netclient_logout run against the receive threads of both streams of a
// camera (rtspd's live mount behind devsim's camera). No frame callback
// may run once the call returned. Also run under ThreadSanitizer.
#include "netclient_stream_support.h"
#include "netclient_support.h"
#include "rtspd_peer.h"
#include "soap_support.h"

#include <gtest/gtest.h>

namespace {

TEST(NetclientStreamStop, StopAndLogoutDuringDelivery)
{
    nctest::StartFastLibrary();
    nctest::LogoutAtEnd logout_at_end;
    rtspd_peer::Options o;
    o.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd server(o);
    auto device = nctest::StartCamera({server.Url("/live"), server.Url("/live")});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        nctest::StatusLog log;
        int slot = -1;
        ASSERT_EQ(netclient_login(&slot, device->options().address.c_str(), device->port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &nctest::StatusLog::Callback, &log, 0),
                  NETCLIENT_OK);
        ASSERT_TRUE(log.WaitFor(NETCLIENT_STATUS_READY));
        nctest::FrameLog main_frames, sub_frames;
        ASSERT_EQ(netclient_start(slot, 8, 25, 3048, &nctest::FrameLog::Callback, &main_frames, 1), NETCLIENT_OK);
        ASSERT_EQ(netclient_start(slot, 8, 25, 3048, &nctest::FrameLog::Callback, &sub_frames, 0), NETCLIENT_OK);
        ASSERT_TRUE(main_frames.WaitFrames(3));
        ASSERT_TRUE(sub_frames.WaitFrames(3));
        // Stream 1 is stopped by its caller, stream 0 goes with the logout.
        EXPECT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
        main_frames.MarkStopped();
        int state = -1;
        EXPECT_EQ(netclient_getstatus(slot, 1, &state), NETCLIENT_OK);
        EXPECT_EQ(state, 6);
        ASSERT_TRUE(sub_frames.WaitFrames(sub_frames.size() + 2));
        EXPECT_EQ(netclient_logout(slot), NETCLIENT_OK);
        sub_frames.MarkStopped();
        EXPECT_EQ(main_frames.after_stop(), 0);
        EXPECT_EQ(sub_frames.after_stop(), 0);
    }
}

}  // namespace
