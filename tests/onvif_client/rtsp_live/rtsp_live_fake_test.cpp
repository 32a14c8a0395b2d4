// rtsp_live against a scripted server, for what GStreamer does not send:
// a lost FU-A fragment (its unit goes as far as it came, the frames after
// it come), and a key picture without parameter sets in band.
#include "aligned_header.h"
#include "fake_rtsp_server.h"
#include "rtsp_live.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using fake_rtsp::Bytes;

namespace {

struct Frames {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<AlignedHeader> headers;
    std::vector<Bytes> payloads;

    static int Call(FrameInfo*, const MediaFrameHeader* h, uint8_t* frame, int length, void* user)
    {
        auto& f = *static_cast<Frames*>(user);
        std::lock_guard lock(f.mutex);
        f.headers.push_back(Aligned(*h));
        f.payloads.emplace_back(frame + MEDIA_FRAME_HEADER_SIZE, frame + length);
        f.cond.notify_all();
        return 0;
    }
};

Bytes Nal(uint8_t header, size_t n)
{
    Bytes b = {header};
    for (size_t i = 0; i < n; i++)
        b.push_back(uint8_t(i % 200 + 1));
    return b;
}

Bytes AnnexB(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes Fu(const Bytes& nal, size_t from, size_t to, bool start, bool end)
{
    Bytes b = {uint8_t((nal[0] & 0xE0) | 28), uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
    b.insert(b.end(), nal.begin() + long(from), nal.begin() + long(to));
    return b;
}

TEST(RtspLiveFakeServer, LostFragmentCostsOnlyItsPartAndSdpSetsLeadAKeyFrame)
{
    // SPS and PPS of the SDP: "Z0IAKeKQFAe2AtwEBAaQeJEV" and "aM48gA==".
    const Bytes sdp_sps = {0x67, 0x42, 0x00, 0x29, 0xE2, 0x90, 0x14, 0x07, 0xB6, 0x02, 0xDC, 0x04, 0x04, 0x06, 0x90, 0x78, 0x91, 0x15};
    const Bytes sdp_pps = {0x68, 0xCE, 0x3C, 0x80};
    const Bytes sps = Nal(0x67, 12), pps = Nal(0x68, 4), idr = Nal(0x65, 3000), p1 = Nal(0x41, 2500),
                p2 = Nal(0x41, 300);
    fake_rtsp::Server server([&](fake_rtsp::Connection& c) {
        if (!c.Handshake(fake_rtsp::H264Sdp(";sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA=="), 1))
            return;
        Bytes stap = {0x78, 0, uint8_t(sps.size())};
        stap.insert(stap.end(), sps.begin(), sps.end());
        stap.insert(stap.end(), {0, uint8_t(pps.size())});
        stap.insert(stap.end(), pps.begin(), pps.end());
        c.SendInterleaved(0, fake_rtsp::Rtp(10, 1000, false, stap));
        c.SendInterleaved(0, fake_rtsp::Rtp(11, 1000, false, Fu(idr, 1, 1000, true, false)));
        c.SendInterleaved(0, fake_rtsp::Rtp(12, 1000, false, Fu(idr, 1000, 2000, false, false)));
        c.SendInterleaved(0, fake_rtsp::Rtp(13, 1000, true, Fu(idr, 2000, idr.size(), false, true)));
        c.SendInterleaved(0, fake_rtsp::Rtp(14, 4600, false, Fu(p1, 1, 1000, true, false)));
        // 15, the middle of p1, is lost.
        c.SendInterleaved(0, fake_rtsp::Rtp(16, 4600, true, Fu(p1, 2000, p1.size(), false, true)));
        c.SendInterleaved(0, fake_rtsp::Rtp(17, 8200, true, p2));
        c.SendInterleaved(0, fake_rtsp::Rtp(18, 11800, true, idr));  // no sets in band this time
        c.Close();
    });
    Frames frames;
    onvif::rtsp_live session(1);
    ASSERT_EQ(session.Start(server.Url("/cam").c_str(), "", "", &Frames::Call, &frames), 0);
    {
        std::unique_lock lock(frames.mutex);
        ASSERT_TRUE(frames.cond.wait_for(lock, std::chrono::seconds(5), [&] { return session.closed.load(); }));
    }
    session.Stop();
    // p1 goes as far as it came, its start; p2 and the key frame follow, as
    // a decoder that conceals the damage wants them.
    ASSERT_EQ(frames.headers.size(), 4u);
    EXPECT_EQ(frames.headers[0].frame_type, MEDIA_FRAME_TYPE_KEY);
    EXPECT_EQ(frames.payloads[0], AnnexB({sps, pps, idr}));
    EXPECT_EQ(frames.headers[1].frame_type, MEDIA_FRAME_TYPE_VIDEO);
    EXPECT_EQ(frames.headers[1].time_stamp, 4600u);
    EXPECT_EQ(frames.payloads[1], AnnexB({Bytes(p1.begin(), p1.begin() + 1000)})) << "p1 up to the lost fragment";
    EXPECT_EQ(frames.headers[2].time_stamp, 8200u);
    EXPECT_EQ(frames.payloads[2], AnnexB({p2}));
    EXPECT_EQ(frames.headers[3].frame_type, MEDIA_FRAME_TYPE_KEY);
    EXPECT_EQ(frames.headers[3].time_stamp, 11800u);
    EXPECT_EQ(frames.payloads[3], AnnexB({sdp_sps, sdp_pps, idr})) << "the SDP's sets lead the key frame";
    EXPECT_EQ(frames.headers[3].sequence, 4u);
}

}  // namespace
