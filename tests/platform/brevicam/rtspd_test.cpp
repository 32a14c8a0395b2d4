#include "rtsp.h"
#include "rtspd_peer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> units;
    std::vector<uint32_t> stamps;
    std::vector<bool> ends;
    std::vector<int> notices;
    CRtsp* rtsp = nullptr;
};

int OnVideo(uint8_t* data, int length, uint32_t ts, uint16_t, void* user)
{
    auto& r = *static_cast<Received*>(user);
    std::lock_guard lock(r.mutex);
    r.units.emplace_back(reinterpret_cast<char*>(data), size_t(length));
    r.stamps.push_back(ts);
    r.ends.push_back(r.rtsp->video_unit_ends_frame());
    r.cond.notify_all();
    return 0;
}

int OnNotice(int notice, void* user)
{
    auto& r = *static_cast<Received*>(user);
    std::lock_guard lock(r.mutex);
    r.notices.push_back(notice);
    r.cond.notify_all();
    return 0;
}

TEST(Smoke, H264Tcp)
{
    const auto& media = rtspd_peer::Containers();
    rtspd_peer::Options o;
    o.mounts = {{"/v", rtspd_peer::FileMount(media.h264_mp4, false, "")}};
    rtspd_peer::Rtspd server(o);
    const auto source = rtspd_peer::SourceUnits(media.h264_mp4, false);
    Received r;
    CRtsp rtsp;
    r.rtsp = &rtsp;
    rtsp.set_video_cb(OnVideo, &r);
    rtsp.set_notify_cb(OnNotice, &r);
    ASSERT_EQ(rtsp.rtsp_start(server.Url("/v").c_str(), "", ""), 0);
    {
        std::unique_lock lock(r.mutex);
        r.cond.wait_for(lock, std::chrono::seconds(10), [&] { return r.units.size() >= source.size() || !r.notices.empty(); });
    }
    rtsp.rtsp_stop();
    std::printf("got %zu units, source %zu, notices %zu\n", r.units.size(), source.size(), r.notices.size());
    for (size_t i = 0; i < std::min<size_t>(8, r.units.size()); i++)
        std::printf("unit %zu type %d size %zu ts %u end %d\n", i, r.units[i][4] & 0x1f, r.units[i].size(), r.stamps[i], int(r.ends[i]));
    EXPECT_EQ(r.units, source);
}

}  // namespace
