// Stopping a session while frames flow: rtsp_live::Stop (rtsp_stop and
// rtsp_close) returns only when the receive thread has ended, so no frame
// or notice arrives after it; run under ThreadSanitizer too.
#include "rtsp_live.h"
#include "rtspd_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

struct Watch {
    std::mutex mutex;
    std::condition_variable cond;
    size_t frames = 0;
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};

    static int Call(FrameInfo*, const MediaFrameHeader*, uint8_t*, int, void* user)
    {
        auto& w = *static_cast<Watch*>(user);
        if (w.stopped)
            w.after_stop++;
        std::lock_guard lock(w.mutex);
        w.frames++;
        w.cond.notify_all();
        return 0;
    }
};

TEST(RtspLiveStop, NoFrameAfterStopReturns)
{
    rtspd_peer::Options o;
    o.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd server(o);
    ASSERT_TRUE(server.running());
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        Watch w;
        onvif::rtsp_live session(round % 2);
        session.rtsp.set_rtp_over_udp(round % 2 == 1);
        ASSERT_EQ(session.Start(server.Url("/live").c_str(), "", "", &Watch::Call, &w), 0);
        {
            std::unique_lock lock(w.mutex);
            ASSERT_TRUE(w.cond.wait_for(lock, std::chrono::seconds(15), [&] { return w.frames >= size_t(2 + round); }));
        }
        session.Stop();  // while the next frames are on their way
        w.stopped = true;
        EXPECT_FALSE(session.assembly.FirstFramePending());
        EXPECT_FALSE(session.closed) << "a stop asked for is no close notice";
        session.Stop();  // again: nothing left to stop
        EXPECT_EQ(w.after_stop.load(), 0);
    }
}

}  // namespace
