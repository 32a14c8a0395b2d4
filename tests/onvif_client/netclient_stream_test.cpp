// Stream sessions end to end: the simulated ONVIF camera (devsim) whose
// stream addresses point at rtspd (RTSP Digest with the camera's account)
// or at a scripted RTSP server, driven through the exports as the device
// access library drives them: netclient_start (slot, 8, 25, 3048, its own
// frame callback, user value, stream 1 for the main stream and 0 for the
// sub stream), netclient_stop, netclient_getstatus, and the status
// callback of the login. The monitor passes every 20 ms.
#include "device_table.h"
#include "fake_rtsp_server.h"
#include "library.h"
#include "netclient_stream_support.h"
#include "netclient_support.h"
#include "rtsp_live.h"
#include "rtsp_live/mp4_of_frames.h"
#include "rtspd_peer.h"
#include "soap_support.h"
#include "test_support.h"

#include <muxwell.h>
#include <nalscope.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using nctest::CountAudio;
using nctest::CountVideo;
using nctest::FrameLog;
using nctest::ReceivedFrame;
using nctest::StatusLog;

namespace {

constexpr int kMode = 8, kFps = 25, kKbps = 3048;

// Whether want appears in all in this order (other reports between).
bool InOrder(const std::vector<std::pair<int, int>>& all, const std::vector<std::pair<int, int>>& want)
{
    size_t next = 0;
    for (const auto& r : all)
        if (next < want.size() && r == want[next])
            ++next;
    return next == want.size();
}

class NetclientStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        nctest::StartFastLibrary();
        const rtspd_peer::Media& m = rtspd_peer::Containers();
        rtspd_peer::Options o = Account();
        o.mounts = {{"/main", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")},
                    {"/sub", rtspd_peer::FileMount(m.h265_pcma_mov, true, "pcma")},
                    {"/live", rtspd_peer::LiveMount()}};
        server_ = new rtspd_peer::Rtspd(o);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override
    {
        nctest::LogoutAll();
        log_.OnStatus(nullptr);
    }

    // RTSP with the camera's own account, Digest.
    static rtspd_peer::Options Account()
    {
        rtspd_peer::Options o;
        o.user = soaptest::kUser;
        o.password = soaptest::kPassword;
        o.auth = "digest";
        return o;
    }

    int Login(const devsim::OnvifDevice& device)
    {
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device.options().address.c_str(), device.port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, &log_, 0),
                  NETCLIENT_OK);
        EXPECT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        return slot;
    }

    static int Start(int slot, int stream, FrameLog* frames, int mode = kMode)
    {
        return netclient_start(slot, mode, kFps, kKbps, &FrameLog::Callback, frames, stream);
    }

    static int State(int slot, int stream)
    {
        int state = -1;
        EXPECT_EQ(netclient_getstatus(slot, stream, &state), NETCLIENT_OK);
        return state;
    }

    // Status reports (event, data) from index from on.
    static std::vector<std::pair<int, int>> Pairs(const std::vector<nctest::Status>& all, size_t from)
    {
        std::vector<std::pair<int, int>> out;
        for (size_t i = from; i < all.size(); ++i)
            out.emplace_back(all[i].event, all[i].data);
        return out;
    }
    std::vector<std::pair<int, int>> Reports(size_t from = 0) const { return Pairs(log_.events(), from); }
    // Waits until want has been reported in this order from index from on.
    bool WaitInOrder(size_t from, const std::vector<std::pair<int, int>>& want)
    {
        return log_.WaitUntil(
            [&](const std::vector<nctest::Status>& all) { return InOrder(Pairs(all, from), want); });
    }
    // Waits pass by pass (at most 200) until pred holds.
    static bool WaitPassesUntil(const std::function<bool()>& pred)
    {
        for (int i = 0; i < 200 && !pred(); ++i)
            if (!onvif::WaitMonitorPasses(onvif::MonitorPasses() + 1, 5000))
                return false;
        return pred();
    }

    static rtspd_peer::Rtspd* server_;
    StatusLog log_;
};
rtspd_peer::Rtspd* NetclientStreams::server_ = nullptr;

bool Contains(const std::vector<std::pair<int, int>>& reports, std::pair<int, int> what)
{
    return std::find(reports.begin(), reports.end(), what) != reports.end();
}

std::string WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The shown picture size that Nalscope reads from a key frame's SPS.
std::string NalscopeSize(const ReceivedFrame& key)
{
    const std::string& block = key.block;
    int offset = 0, length = 0, kind = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    if (get_sps_info_from_frame(bytes, int(block.size()), &offset, &length, &kind) != 0)
        return "no SPS";
    SpsPictureInfo info{};
    if (get_picture_info_from_sps(bytes + offset + 4, unsigned(length - 4), kind, &info) != 0)
        return "unreadable SPS";
    return "width=" + std::to_string(info.width) + "\nheight=" + std::to_string(info.height) + "\n";
}

// --- frames ------------------------------------------------------------------

TEST_F(NetclientStreams, BothStreamsDeliverFramesInTheCommonFormatThatMuxwellWrites)
{
    const rtspd_peer::Media& m = rtspd_peer::Containers();
    auto device = nctest::StartCamera({server_->Url("/main"), server_->Url("/sub"), server_->Url("/third")});
    const int slot = Login(*device);
    EXPECT_EQ(State(slot, 1), 6);
    EXPECT_EQ(State(slot, 0), 6);

    FrameLog main_frames, sub_frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    ASSERT_EQ(Start(slot, 1, &main_frames), NETCLIENT_OK);
    ASSERT_EQ(Start(slot, 0, &sub_frames), NETCLIENT_OK);
    // Frames arrive (the clips last two seconds: 50 pictures each).
    ASSERT_TRUE(main_frames.WaitFrames(1));
    ASSERT_TRUE(sub_frames.WaitFrames(1));
    EXPECT_EQ(State(slot, 1), 7);
    EXPECT_EQ(State(slot, 0), 7);
    // Whole clips, with their 40 ms audio frames.
    ASSERT_TRUE(main_frames.WaitFrames(50, 40));
    ASSERT_TRUE(sub_frames.WaitFrames(50, 40));
    EXPECT_TRUE(log_.WaitUntil([](const std::vector<nctest::Status>& all) {
        int opened = 0;
        for (const nctest::Status& s : all)
            opened += s.event == NETCLIENT_STATUS_STREAM_OPENED;
        return opened >= 2;
    }));
    int audio[4] = {};
    EXPECT_EQ(netclient_get_support_audiocodec(slot, audio), NETCLIENT_OK);
    EXPECT_EQ(std::vector<int>(audio, audio + 4), (std::vector<int>{4, 0, 16, 8000})) << "the sub stream's G.711";
    EXPECT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
    main_frames.MarkStopped();
    EXPECT_EQ(netclient_stop(slot, 0), NETCLIENT_OK);
    sub_frames.MarkStopped();
    EXPECT_EQ(State(slot, 1), 6);

    // The first profile went to stream 1, the second to stream 0; the
    // third was never asked for.
    const std::vector<std::string> tokens = nctest::StreamUriTokens(*device);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "Profile_3"), 0);
    EXPECT_GE(std::count(tokens.begin(), tokens.end(), "Profile_1"), 1);
    EXPECT_GE(std::count(tokens.begin(), tokens.end(), "Profile_2"), 1);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), ""), 0);
    EXPECT_EQ(nctest::DocumentFaults(*device), "");

    struct Case {
        const char* name;
        FrameLog* log;
        int stream;
        bool h265;
        uint8_t audio_codec;
        std::string container;
        const char* audio_name;
    } cases[] = {
        {"stream 1: the main profile, H.264 and mu-law", &main_frames, 1, false, MEDIA_CODEC_G711U, m.h264_pcmu_mov,
         "pcm_mulaw"},
        {"stream 0: the sub profile, H.265 and A-law", &sub_frames, 0, true, MEDIA_CODEC_G711A, m.h265_pcma_mov,
         "pcm_alaw"},
    };
    ASSERT_EQ(Converter_Initialize(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.log->after_stop(), 0) << "a frame after netclient_stop returned";
        std::vector<ReceivedFrame> frames = c.log->frames();
        // The first session's frames: a file played to its end may be
        // played again by a later session (its audio counts from 0 again).
        for (size_t i = 1, audio_seen = 0; i < frames.size(); ++i) {
            if (frames[i].header.frame_type != MEDIA_FRAME_TYPE_AUDIO)
                continue;
            if (audio_seen++ > 0 && frames[i].header.sequence == 0) {
                frames.resize(i);
                break;
            }
        }
        ASSERT_GE(CountVideo(frames), 40u);

        const std::string want_size = testsupport::Probe(c.container, "stream=width,height", false, "v:0");
        ASSERT_FALSE(want_size.empty());
        uint32_t video_seq = 0, audio_seq = 0, last_ts = 0;
        size_t first_audio = frames.size(), first_video = frames.size(), keys = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const ReceivedFrame& f = frames[i];
            const AlignedHeader& h = f.header;
            SCOPED_TRACE("frame " + std::to_string(i));
            // The header copy equals the header in front of the payload.
            ASSERT_TRUE(f.start_code);
            EXPECT_EQ(f.reserved(), 0);
            EXPECT_EQ(f.in_block.sequence, h.sequence);
            EXPECT_EQ(f.in_block.frame_type, h.frame_type);
            EXPECT_EQ(f.in_block.codec, h.codec);
            EXPECT_EQ(f.in_block.time_stamp, h.time_stamp);
            EXPECT_EQ(f.in_block.seconds, h.seconds);
            EXPECT_EQ(f.in_block.microseconds, h.microseconds);
            EXPECT_EQ(f.length, int(MEDIA_FRAME_HEADER_SIZE + h.payload_length));
            // FrameInfo: 0, type, stream, H.265 flag, counter, zeros, time,
            // the frame, its payload length, zeros.
            const FrameInfo& info = f.info;
            EXPECT_TRUE(f.info_points_at_frame);
            EXPECT_EQ(info.value, 0);
            EXPECT_EQ(info.frame_type, h.frame_type);
            EXPECT_EQ(info.stream_index, c.stream);
            EXPECT_EQ(info.reserved5 | info.reserved6 | info.reserved11 | info.reserved12, 0);
            EXPECT_EQ(info.seconds, h.seconds);
            EXPECT_EQ(info.microseconds, h.microseconds);
            EXPECT_EQ(uint32_t(info.data_length), h.payload_length);
            if (h.frame_type == MEDIA_FRAME_TYPE_AUDIO) {
                if (first_audio == frames.size())
                    first_audio = i;
                EXPECT_EQ(h.codec, c.audio_codec);
                EXPECT_EQ(h.payload_length, 320u);
                EXPECT_EQ(info.h265, 0);
                // The header carries the counter, FrameInfo its value after the frame.
                EXPECT_EQ(h.sequence, audio_seq);
                EXPECT_EQ(info.sequence, audio_seq + 1);
                ++audio_seq;
                continue;
            }
            if (first_video == frames.size())
                first_video = i;
            EXPECT_TRUE(h.frame_type == MEDIA_FRAME_TYPE_KEY || h.frame_type == MEDIA_FRAME_TYPE_VIDEO);
            EXPECT_EQ(h.codec, c.h265 ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264);
            EXPECT_EQ(info.h265, c.h265 ? 1 : 0);
            if (video_seq != 0) {
                EXPECT_EQ(h.sequence, video_seq + 1);
                // The RTP time stamp of each picture: 40 ms apart.
                EXPECT_EQ(h.time_stamp - last_ts, 3600u);
            }
            EXPECT_EQ(info.sequence, h.sequence);
            video_seq = h.sequence;
            last_ts = h.time_stamp;
            if (h.frame_type == MEDIA_FRAME_TYPE_KEY) {
                ++keys;
                const std::vector<int> types = nctest::NalTypes(f.payload(), c.h265);
                const std::vector<int> sets = c.h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
                ASSERT_GE(types.size(), sets.size());
                EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + long(sets.size())), sets);
                EXPECT_EQ(NalscopeSize(f), want_size) << "the picture size of the key frame's SPS";
            }
        }
        EXPECT_EQ(first_video, 0u) << "nothing before the first video frame";
        EXPECT_LT(first_audio, frames.size());
        EXPECT_GE(keys, 2u);

        // The frames as a recorder hands them on.
        testsupport::TempDir dir("netclient_stream");
        std::vector<std::string> blocks;
        for (const ReceivedFrame& f : frames)
            blocks.push_back(f.block);
        std::string mp4;
        ASSERT_TRUE(rtsp_live_test::Mp4OfFrames(blocks, &mp4));
        const std::string path = WriteFile(dir.file("out.mp4"), mp4);
        EXPECT_EQ(testsupport::Probe(path, "stream=codec_name,width,height", false, "v:0"),
                  testsupport::Probe(c.container, "stream=codec_name,width,height", false, "v:0"));
        EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(path, "stream=nb_read_frames", true, "v:0"),
                                          "nb_read_frames"),
                  std::to_string(CountVideo(frames)));
        EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(path, "stream=codec_name", false, "a:0"), "codec_name"),
                  c.audio_name);
        EXPECT_EQ(testsupport::DecodeComplaints(path), "");
    }
    EXPECT_EQ(Converter_Release(), 0);
}

// --- states, requests and restarts --------------------------------------------

// The frames of the session the log got last: the video sequence numbers
// of the live mount only grow within one session.
uint32_t LastVideoSequence(const FrameLog& log)
{
    uint32_t last = 0;
    for (const ReceivedFrame& f : log.frames())
        if (f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO)
            last = f.header.sequence;
    return last;
}

uint32_t FirstVideoSequence(const FrameLog& log)
{
    for (const ReceivedFrame& f : log.frames())
        if (f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO)
            return f.header.sequence;
    return 0;
}

TEST_F(NetclientStreams, RequestsStopsAndModeChangesReachTheSessionAtTheNextPass)
{
    auto device = nctest::StartCamera({server_->Url("/live"), server_->Url("/live")});
    const int slot = Login(*device);
    FrameLog first, second, third;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go

    // Started and stopped within one turn of the slot: no pass saw the
    // request, so no stream address was asked for and nothing opened.
    {
        std::lock_guard<std::recursive_mutex> hold(onvif::SlotAt(slot)->mu);
        ASSERT_EQ(Start(slot, 1, &first), NETCLIENT_OK);
        ASSERT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
    }
    ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses() + 3, 5000));
    EXPECT_EQ(nctest::CountOperation(*device, "GetStreamUri"), 0);
    EXPECT_EQ(State(slot, 1), 6);
    EXPECT_EQ(first.size(), 0u);

    // Open, then a second start with the same mode: the session stays and
    // keeps delivering to the callback it started with.
    ASSERT_EQ(Start(slot, 1, &first), NETCLIENT_OK);
    ASSERT_TRUE(first.WaitFrames(10));
    EXPECT_EQ(State(slot, 1), 7);
    ASSERT_TRUE(log_.WaitUntil([](const std::vector<nctest::Status>& all) {
        return std::any_of(all.begin(), all.end(), [](const nctest::Status& s) {
            return s.event == NETCLIENT_STATUS_STREAM_OPENED && s.data == 1;
        });
    }));
    const int asked = nctest::CountOperation(*device, "GetStreamUri");
    ASSERT_EQ(Start(slot, 1, &second), NETCLIENT_OK);
    ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses() + 3, 5000));
    const size_t before = first.size();
    ASSERT_TRUE(first.WaitFrames(CountVideo(first.frames()) + 5));
    EXPECT_GT(first.size(), before);
    EXPECT_EQ(second.size(), 0u);
    EXPECT_EQ(nctest::CountOperation(*device, "GetStreamUri"), asked);

    // Another mode replaces the session at the next pass; the new one
    // delivers to the new callback and counts on from the old one.
    ASSERT_EQ(Start(slot, 1, &third, kMode + 1), NETCLIENT_OK);
    ASSERT_TRUE(third.WaitFrames(5));
    EXPECT_EQ(nctest::CountOperation(*device, "GetStreamUri"), asked + 1);
    const size_t first_total = first.size();
    EXPECT_EQ(FirstVideoSequence(third), LastVideoSequence(first) + 1);
    ASSERT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
    third.MarkStopped();
    EXPECT_EQ(first.size(), first_total) << "the replaced session delivered on";
    EXPECT_EQ(third.after_stop(), 0);
    EXPECT_EQ(State(slot, 1), 6);
}

// A server that answers the session's requests and then sends nothing:
// the session has no frames (state 0) and its loss is reported at every
// pass (status 9) while it lasts; media that comes back is reported as
// opened (4) and receiving again (5); when the server goes the monitor
// reports the failed stream (3) and closes it.
TEST_F(NetclientStreams, ASessionWithoutMediaIsLostUntilMediaComesOrTheServerGoes)
{
    struct ShortLoss {
        ShortLoss() { onvif::tuning().rtsp_loss_ms = 150, onvif::tuning().rtsp_close_ms = 60000; }
        ~ShortLoss() { onvif::tuning().rtsp_loss_ms = 0, onvif::tuning().rtsp_close_ms = 0; }
    } short_loss;
    std::mutex mu;
    std::condition_variable cv;
    int step = 0;  // 1: send frames, 2: close
    auto wait_step = [&](int n) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return step >= n; });
    };
    auto go = [&](int n) {
        {
            std::lock_guard<std::mutex> lock(mu);
            step = n;
        }
        cv.notify_all();
    };
    fake_rtsp::Server fake([&](fake_rtsp::Connection& c) {
        if (!c.Handshake(fake_rtsp::H264Sdp(), 1))
            return;
        wait_step(1);
        // A key picture led by its parameter sets (one aggregation packet),
        // then a picture.
        const fake_rtsp::Bytes sps = {0x67, 0x42, 0x00, 0x1E, 0x8D}, pps = {0x68, 0xCE, 0x3C, 0x80};
        fake_rtsp::Bytes stap = {0x78, 0, uint8_t(sps.size())};
        stap.insert(stap.end(), sps.begin(), sps.end());
        stap.insert(stap.end(), {0, uint8_t(pps.size())});
        stap.insert(stap.end(), pps.begin(), pps.end());
        c.SendInterleaved(0, fake_rtsp::Rtp(1, 3600, false, stap));
        c.SendInterleaved(0, fake_rtsp::Rtp(2, 3600, true, {0x65, 0x88, 0x84, 0x21}));
        c.SendInterleaved(0, fake_rtsp::Rtp(3, 7200, true, {0x41, 0x9A, 0x02}));
        wait_step(2);
        c.Close();
    });
    auto device = nctest::StartCamera({fake.Url("/quiet")});
    const int slot = Login(*device);
    const size_t from = log_.events().size();
    FrameLog frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    ASSERT_EQ(Start(slot, 1, &frames), NETCLIENT_OK);
    ASSERT_TRUE(fake.WaitForRequest("PLAY", 10000));
    EXPECT_EQ(State(slot, 1), 0);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_STREAM_LOST, 3));
    EXPECT_EQ(State(slot, 1), 0);
    EXPECT_FALSE(Contains(Reports(from), {NETCLIENT_STATUS_STREAM_FAILED, -1}));
    EXPECT_FALSE(Contains(Reports(from), {NETCLIENT_STATUS_STREAM_OPENED, 1}));

    const size_t lost = log_.events().size();
    go(1);
    ASSERT_TRUE(frames.WaitFrames(1));
    EXPECT_EQ(State(slot, 1), 7);
    EXPECT_TRUE(WaitInOrder(lost, {{NETCLIENT_STATUS_STREAM_OPENED, 1}, {NETCLIENT_STATUS_RECEIVING_AGAIN, 1}}));
    go(2);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_STREAM_FAILED));
    EXPECT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
    EXPECT_EQ(State(slot, 1), 6);
}

// The camera's RTSP server goes and comes back on its port: both
// sessions end (notice 0), the camera reports the failure once both are
// closed and reconnects (2, 7, 10), and the streams open again, report
// 4 and then 5, and count their pictures on from the closed sessions.
TEST_F(NetclientStreams, ServerRestartClosesReconnectsAndCountsOn)
{
    rtspd_peer::Options o = Account();
    o.mounts = {{"/live", rtspd_peer::LiveMount()}};
    auto rtspd = std::make_unique<rtspd_peer::Rtspd>(o);
    o.port = rtspd->port();
    auto device = nctest::StartCamera({rtspd->Url("/live"), rtspd->Url("/live")});
    const int slot = Login(*device);
    FrameLog main_frames, sub_frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    ASSERT_EQ(Start(slot, 1, &main_frames), NETCLIENT_OK);
    ASSERT_EQ(Start(slot, 0, &sub_frames), NETCLIENT_OK);
    ASSERT_TRUE(main_frames.WaitFrames(10));
    ASSERT_TRUE(sub_frames.WaitFrames(10));

    const size_t from = log_.events().size();
    rtspd->Kill();
    ASSERT_TRUE(WaitInOrder(from, {{NETCLIENT_STATUS_STREAM_FAILED, -1},
                                   {NETCLIENT_STATUS_LOGGED_IN, 0},
                                   {NETCLIENT_STATUS_READY, 0},
                                   {NETCLIENT_STATUS_RECONNECTED, -1}}));
    const uint32_t main_last = LastVideoSequence(main_frames);
    const uint32_t sub_last = LastVideoSequence(sub_frames);
    const size_t main_before = main_frames.size(), sub_before = sub_frames.size();
    const size_t back = log_.events().size();
    rtspd = std::make_unique<rtspd_peer::Rtspd>(o);
    ASSERT_EQ(rtspd->port(), o.port);
    ASSERT_TRUE(main_frames.WaitFrames(CountVideo(main_frames.frames()) + 10));
    ASSERT_TRUE(sub_frames.WaitFrames(CountVideo(sub_frames.frames()) + 10));
    const std::vector<ReceivedFrame> main_all = main_frames.frames(), sub_all = sub_frames.frames();
    EXPECT_EQ(main_all[main_before].header.sequence, main_last + 1);
    EXPECT_EQ(sub_all[sub_before].header.sequence, sub_last + 1);
    for (int stream : {1, 0}) {
        SCOPED_TRACE(stream);
        EXPECT_TRUE(WaitInOrder(back, {{NETCLIENT_STATUS_STREAM_OPENED, stream},
                                       {NETCLIENT_STATUS_RECEIVING_AGAIN, stream}}));
    }
}

// --- devices and their stream addresses -----------------------------------------

TEST_F(NetclientStreams, OneProfileServesStreamOneAtOnceAndStreamZeroAfterTheNextRead)
{
    auto device = nctest::StartCamera({server_->Url("/live")});
    const int slot = Login(*device);
    const size_t from = log_.events().size();
    FrameLog main_frames, sub_frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    ASSERT_EQ(Start(slot, 1, &main_frames), NETCLIENT_OK);
    ASSERT_EQ(Start(slot, 0, &sub_frames), NETCLIENT_OK);
    ASSERT_TRUE(main_frames.WaitFrames(5));
    ASSERT_TRUE(sub_frames.WaitFrames(5));
    EXPECT_TRUE(Contains(Reports(from), {NETCLIENT_STATUS_LOGGED_IN, 0})) << "the profiles read again";
    // Stream 0 asks once without a profile; the read that follows gives
    // it the only one.
    const std::vector<std::string> tokens = nctest::StreamUriTokens(*device);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), ""), 1);
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "Profile_1"), long(tokens.size()) - 1);
    EXPECT_GE(tokens.size(), 3u);
    EXPECT_EQ(sub_frames.frames()[0].info.stream_index, 0);
}

// A status callback may call the per-slot exports: one that stops the
// stream whose open reported the profile read (status 2) ends it there.
TEST_F(NetclientStreams, AStatusCallbackStopsTheStreamBeingOpened)
{
    auto device = nctest::StartCamera({server_->Url("/live")});
    const int slot = Login(*device);
    FrameLog frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    std::atomic<int> stops{0};
    log_.OnStatus([&](const nctest::Status& s) {
        if (s.event == NETCLIENT_STATUS_LOGGED_IN && stops.fetch_add(1) == 0)
            EXPECT_EQ(netclient_stop(slot, 0), NETCLIENT_OK);
    });
    ASSERT_EQ(Start(slot, 0, &frames), NETCLIENT_OK);
    ASSERT_TRUE(log_.WaitFor(NETCLIENT_STATUS_LOGGED_IN, 2));
    ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses() + 3, 5000));
    EXPECT_EQ(State(slot, 0), 6);
    EXPECT_EQ(frames.size(), 0u);
    log_.OnStatus(nullptr);
}

TEST_F(NetclientStreams, AddressesTransportsAndAuthentication)
{
    rtspd_peer::Options udp = Account();
    udp.transport = "udp";
    udp.mounts = {{"/live", rtspd_peer::LiveMount()}};
    rtspd_peer::Rtspd udp_server(udp);
    struct Case {
        const char* name;
        std::string uri;
        bool media2;
    } cases[] = {
        // Devices that name the broadcast host are reached at the login
        // address, with the answer's port and path.
        {"255.255.255.255", "rtsp://255.255.255.255:" + std::to_string(server_->port()) + "/live", true},
        {"a server that takes RTP over UDP only", udp_server.Url("/live"), true},
        {"Digest with the camera's account, media service only", server_->Url("/live"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = nctest::StartCamera({c.uri}, c.media2);
        const int slot = Login(*device);
        FrameLog frames;
        nctest::LogoutAtEnd logout_at_end;  // before the logs go
        ASSERT_EQ(Start(slot, 1, &frames), NETCLIENT_OK);
        EXPECT_TRUE(frames.WaitFrames(10));
        EXPECT_EQ(netclient_stop(slot, 1), NETCLIENT_OK);
        frames.MarkStopped();
        EXPECT_EQ(frames.after_stop(), 0);
        EXPECT_EQ(nctest::DocumentFaults(*device), "");
        // The stream address came from the service the device offers.
        for (const devsim::OnvifRequestLog& e : device->Requests())
            if (e.operation == "GetStreamUri")
                EXPECT_EQ(e.path, c.media2 ? "/onvif/media2_service" : "/onvif/media_service");
    }
}

// A device that gives no stream address: the stream stays without one
// (state 12), the profiles are read again and the address asked for at
// every pass, and nothing is delivered.
TEST_F(NetclientStreams, NoStreamAddressIsRetriedEachPass)
{
    auto device = nctest::StartCamera({server_->Url("/live"), server_->Url("/live")});
    const int slot = Login(*device);
    device->SetFault("GetStreamUri", devsim::OnvifFault{devsim::OnvifFaultKind::Receiver});
    FrameLog frames;
    nctest::LogoutAtEnd logout_at_end;  // before the logs go
    ASSERT_EQ(Start(slot, 1, &frames), NETCLIENT_OK);
    ASSERT_TRUE(WaitPassesUntil([&] { return nctest::CountOperation(*device, "GetStreamUri") >= 6; }));
    {
        std::lock_guard<std::recursive_mutex> hold(onvif::SlotAt(slot)->mu);
        EXPECT_EQ(onvif::SlotAt(slot)->device->stream(1)->record.state, 12);
    }
    EXPECT_GE(nctest::CountOperation(*device, "GetProfiles"), 3);
    EXPECT_EQ(frames.size(), 0u);
    // The address comes back: the next pass opens the stream.
    device->ClearFaults();
    EXPECT_TRUE(frames.WaitFrames(5));
}

}  // namespace
