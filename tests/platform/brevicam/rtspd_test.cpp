// CRtsp against rtspd (the GStreamer RTSP server), an independent
// implementation of the RFCs: first ffprobe shows what each mount serves,
// then the client must deliver exactly the source's NAL units and G.711
// bytes, over TCP and UDP, with Basic and with Digest.
#include "rtsp.h"
#include "rtspd_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using rtspd_peer::Rtspd;

namespace {

struct Capture {
    CRtsp rtsp;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> units;
    std::vector<uint32_t> stamps;
    std::vector<bool> ends;
    std::string audio;
    std::vector<std::pair<uint32_t, size_t>> audio_chunks;  // time stamp, bytes
    std::vector<int> notices;  // but PLAYING, which is counted apart
    int playing = 0;

    Capture()
    {
        rtsp.set_video_cb(&Capture::OnVideo, this);
        rtsp.set_audio_cb(&Capture::OnAudio, this);
        rtsp.set_notify_cb(&Capture::OnNotice, this);
    }
    static int OnVideo(uint8_t* data, int length, uint32_t ts, uint16_t, void* user)
    {
        auto& c = *static_cast<Capture*>(user);
        std::lock_guard lock(c.mutex);
        c.units.emplace_back(reinterpret_cast<char*>(data), size_t(length));
        c.stamps.push_back(ts);
        c.ends.push_back(c.rtsp.video_unit_ends_frame());
        c.cond.notify_all();
        return 0;
    }
    static int OnAudio(uint8_t* data, int length, uint32_t ts, uint16_t, void* user)
    {
        auto& c = *static_cast<Capture*>(user);
        std::lock_guard lock(c.mutex);
        c.audio.append(reinterpret_cast<char*>(data), size_t(length));
        c.audio_chunks.emplace_back(ts, size_t(length));
        c.cond.notify_all();
        return 0;
    }
    static int OnNotice(int notice, void* user)
    {
        auto& c = *static_cast<Capture*>(user);
        std::lock_guard lock(c.mutex);
        if (notice == RTSP_NOTICE_PLAYING)
            c.playing++;
        else
            c.notices.push_back(notice);
        c.cond.notify_all();
        return 0;
    }
    // Until done() holds or a notice other than PLAYING came, at most ms.
    template <class Pred>
    bool Wait(Pred done, int ms = 15000)
    {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done() || !notices.empty(); }) &&
               done();
    }
};

std::string ProbeStreams(const std::vector<std::string>& before_input, const std::string& input)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), before_input.begin(), before_input.end());
    argv.insert(argv.end(), {"-show_entries", "stream=codec_name,width,height,profile,level,sample_rate,channels",
                             "-of", "compact", input});
    const testsupport::RunResult r = testsupport::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Rtspd, PeerServesEachMountOverTcpAndUdp)
{
    const auto& m = rtspd_peer::Containers();
    rtspd_peer::Options o;
    o.mounts = {{"/h264", rtspd_peer::FileMount(m.h264_mp4, false, "")},
                {"/h264u", rtspd_peer::FileMount(m.h264_pcmu_mov, false, "pcmu")},
                {"/h265a", rtspd_peer::FileMount(m.h265_pcma_mov, true, "pcma")},
                {"/slices", rtspd_peer::FileMount(m.slices_mp4, false, "")},
                {"/live", rtspd_peer::LiveMount()}};
    Rtspd server(o);
    ASSERT_TRUE(server.running());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/h264", m.h264_mp4}, {"/h264u", m.h264_pcmu_mov}, {"/h265a", m.h265_pcma_mov}, {"/slices", m.slices_mp4}};
    // ffprobe waits a while on each stream: all of them at once.
    std::vector<std::future<std::string>> probes;
    for (const auto& [mount, file] : files)
        for (const char* transport : {"tcp", "udp"})
            probes.push_back(std::async(std::launch::async, ProbeStreams,
                                        std::vector<std::string>{"-analyzeduration", "200000", "-rtsp_transport", transport}, server.Url(mount)));
    for (const char* transport : {"tcp", "udp"})
        probes.push_back(std::async(std::launch::async, ProbeStreams,
                                    std::vector<std::string>{"-analyzeduration", "200000", "-rtsp_transport", transport}, server.Url("/live")));
    size_t next = 0;
    for (const auto& [mount, file] : files) {
        const std::string want = ProbeStreams({}, file);
        ASSERT_NE(want.find("codec_name="), std::string::npos);
        for (const char* transport : {"tcp", "udp"}) {
            SCOPED_TRACE(mount + " over " + transport);
            EXPECT_EQ(probes[next++].get(), want);
        }
    }
    for (int i = 0; i < 2; i++) {
        const std::string live = probes[next++].get();
        EXPECT_NE(live.find("codec_name=h264"), std::string::npos) << live;
        EXPECT_NE(live.find("width=320|height=240"), std::string::npos) << live;
    }
}

TEST(Rtspd, UnitsAndAudioEqualTheSource)
{
    const auto& m = rtspd_peer::Containers();
    const std::string clips = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
    struct Case {
        const char* name;
        std::string container;
        std::string clip;
        bool h265;
        std::string audio;  // "", "pcmu", "pcma"
        bool udp;
        std::string auth;   // "", "basic", "digest"
    };
    const std::vector<Case> cases = {
        {"H.264 over TCP without login", m.h264_mp4, m.kH264Clip, false, "", false, ""},
        {"H.264 and mu-law over UDP with Basic", m.h264_pcmu_mov, m.kH264PcmuClip, false, "pcmu", true, "basic"},
        {"H.264 and mu-law over TCP with Digest", m.h264_pcmu_mov, m.kH264PcmuClip, false, "pcmu", false, "digest"},
        {"H.265 and A-law over UDP with Digest", m.h265_pcma_mov, m.kH265Clip, true, "pcma", true, "digest"},
        {"H.265 and A-law over TCP with Basic", m.h265_pcma_mov, m.kH265Clip, true, "pcma", false, "basic"},
        {"four slices per picture over TCP", m.slices_mp4, m.kSlicesClip, false, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtspd_peer::Options o;
        if (!c.auth.empty()) {
            o.user = "admin";
            o.password = "s3cret";
            o.auth = c.auth;
        }
        o.mounts = {{"/m", rtspd_peer::FileMount(c.container, c.h265, c.audio)}};
        Rtspd server(o);
        ASSERT_TRUE(server.running());
        const std::vector<std::string> source = rtspd_peer::ClipUnits(c.clip);
        const std::string tone =
            c.audio.empty() ? "" : testsupport::ReadFileText(clips + (c.audio == "pcmu" ? "tone.ulaw" : "tone.alaw"));

        Capture cap;
        cap.rtsp.set_rtp_over_udp(c.udp);
        ASSERT_EQ(cap.rtsp.rtsp_start(server.Url("/m").c_str(), o.user.c_str(), o.password.c_str()), 0);
        EXPECT_TRUE(cap.Wait([&] { return cap.units.size() >= source.size() && cap.audio.size() >= tone.size(); }));
        cap.rtsp.rtsp_stop();

        EXPECT_EQ(cap.rtsp.rtp_over_udp(), c.udp);
        EXPECT_EQ(cap.rtsp.video_codec(), c.h265 ? RTSP_VIDEO_H265 : RTSP_VIDEO_H264);
        EXPECT_EQ(cap.playing, 1) << "PLAY was answered once";
        ASSERT_EQ(cap.units.size(), source.size());
        for (size_t i = 0; i < source.size(); i++)
            ASSERT_EQ(rtspd_peer::TrimZeros(cap.units[i]), source[i]) << "unit " << i;
        // One stamp per picture, 40 ms apart; the marker on its last unit.
        for (size_t i = 1; i < cap.stamps.size(); i++) {
            if (cap.stamps[i] != cap.stamps[i - 1]) {
                EXPECT_EQ(cap.stamps[i] - cap.stamps[i - 1], 3600u) << "unit " << i;
                EXPECT_TRUE(cap.ends[i - 1]) << "unit " << i - 1;
            } else {
                EXPECT_FALSE(cap.ends[i - 1]) << "unit " << i - 1;
            }
        }
        EXPECT_TRUE(cap.ends.back());

        if (c.audio.empty()) {
            EXPECT_EQ(cap.rtsp.audio_codec(), RTSP_AUDIO_NONE);
            continue;
        }
        EXPECT_EQ(cap.rtsp.audio_codec(), c.audio == "pcmu" ? RTSP_AUDIO_PCMU : RTSP_AUDIO_PCMA);
        EXPECT_EQ(cap.rtsp.get_audio_samplerate(), 8000);
        EXPECT_EQ(cap.rtsp.get_audio_channels(), 1);
        EXPECT_EQ(cap.audio, tone) << "every G.711 byte, in order";
        for (size_t i = 1; i < cap.audio_chunks.size(); i++)
            EXPECT_EQ(cap.audio_chunks[i].first - cap.audio_chunks[i - 1].first, cap.audio_chunks[i - 1].second)
                << "8 kHz stamps advance by the samples of the chunk before";
    }
}

TEST(Rtspd, ServerWithoutInterleavingIsReachedOverUdp)
{
    const auto& m = rtspd_peer::Containers();
    rtspd_peer::Options o;
    o.transport = "udp";
    o.mounts = {{"/m", rtspd_peer::FileMount(m.h264_mp4, false, "")}};
    Rtspd server(o);
    ASSERT_TRUE(server.running());
    const std::vector<std::string> source = rtspd_peer::ClipUnits(m.kH264Clip);
    Capture cap;
    ASSERT_EQ(cap.rtsp.rtsp_start(server.Url("/m").c_str(), "", ""), 0);
    EXPECT_TRUE(cap.Wait([&] { return cap.units.size() >= source.size(); }));
    cap.rtsp.rtsp_stop();
    EXPECT_TRUE(cap.rtsp.rtp_over_udp()) << "461 to interleaving switches to UDP";
    ASSERT_EQ(cap.units.size(), source.size());
    for (size_t i = 0; i < source.size(); i++)
        EXPECT_EQ(rtspd_peer::TrimZeros(cap.units[i]), source[i]) << "unit " << i;
}

TEST(Rtspd, PasswordsAndRefusals)
{
    for (const char* auth : {"basic", "digest"}) {
        SCOPED_TRACE(auth);
        rtspd_peer::Options o;
        o.user = "admin";
        o.password = "s3cret";
        o.auth = auth;
        o.mounts = {{"/live", rtspd_peer::LiveMount()}};
        Rtspd server(o);
        ASSERT_TRUE(server.running());
        CRtsp check;
        EXPECT_EQ(check.rtsp_auth(server.Url("/live").c_str(), "admin", "s3cret"), RTSP_AUTH_ACCEPTED);
        EXPECT_EQ(check.rtsp_auth(server.Url("/live").c_str(), "admin", "wrong"), RTSP_AUTH_REFUSED);
        const std::string with_userinfo = "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/live";
        EXPECT_EQ(check.rtsp_auth(with_userinfo.c_str(), "", ""), RTSP_AUTH_ACCEPTED)
            << "credentials of the address when none are given";

        Capture refused;
        ASSERT_EQ(refused.rtsp.rtsp_start(server.Url("/live").c_str(), "admin", "wrong"), 0);
        ASSERT_TRUE(refused.Wait([&] { return !refused.notices.empty(); }));
        EXPECT_EQ(refused.notices, std::vector<int>{RTSP_NOTICE_CLOSED});
        EXPECT_EQ(refused.playing, 0);
        EXPECT_TRUE(refused.units.empty());
        refused.rtsp.rtsp_stop();

        Capture userinfo;
        ASSERT_EQ(userinfo.rtsp.rtsp_start(with_userinfo.c_str(), "", ""), 0);
        EXPECT_TRUE(userinfo.Wait([&] { return userinfo.units.size() >= 5; }));
        userinfo.rtsp.rtsp_stop();
        EXPECT_EQ(std::string(userinfo.rtsp.get_url()).find("s3cret"), std::string::npos)
            << "no text the client shows carries the password";
        EXPECT_STREQ(userinfo.rtsp.get_ip(), "127.0.0.1");
    }
    int free_port;
    {
        rtspd_peer::Options o;
        o.mounts = {{"/x", rtspd_peer::LiveMount()}};
        Rtspd gone(o);
        free_port = gone.port();
    }
    CRtsp check;
    check.set_request_timeout(1000);
    EXPECT_EQ(check.rtsp_auth(("rtsp://127.0.0.1:" + std::to_string(free_port) + "/x").c_str(), "a", "b"),
              RTSP_AUTH_NO_ANSWER);
}

// What takes a camera's address may ask for Basic to collect its password
// in clear. A server that offered Digest once gets no Basic answer at that
// address and port afterwards: the login is refused; a server that never
// offered Digest still gets Basic.
TEST(Rtspd, BasicIsRefusedWhereDigestWasOffered)
{
    rtspd_peer::Options o;
    o.user = "admin";
    o.password = "s3cret";
    o.auth = "digest";
    o.mounts = {{"/live", rtspd_peer::LiveMount()}};
    int port = 0;
    {
        Rtspd camera(o);
        ASSERT_TRUE(camera.running());
        port = camera.port();
        CRtsp check;
        EXPECT_EQ(check.rtsp_auth(camera.Url("/live").c_str(), "admin", "s3cret"), RTSP_AUTH_ACCEPTED);
    }
    o.auth = "basic";
    o.port = port;
    {
        Rtspd impostor(o);
        ASSERT_TRUE(impostor.running());
        ASSERT_EQ(impostor.port(), port);
        CRtsp check;
        EXPECT_EQ(check.rtsp_auth(impostor.Url("/live").c_str(), "admin", "s3cret"), RTSP_AUTH_REFUSED);
    }
    o.port = 0;
    Rtspd never_digest(o);
    ASSERT_TRUE(never_digest.running());
    CRtsp check;
    EXPECT_EQ(check.rtsp_auth(never_digest.Url("/live").c_str(), "admin", "s3cret"), RTSP_AUTH_ACCEPTED);
}

TEST(Rtspd, ServerGoneMidStreamGivesCloseNotice)
{
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        rtspd_peer::Options o;
        o.mounts = {{"/live", rtspd_peer::LiveMount()}};
        Rtspd server(o);
        ASSERT_TRUE(server.running());
        Capture cap;
        cap.rtsp.set_rtp_over_udp(udp);
        ASSERT_EQ(cap.rtsp.rtsp_start(server.Url("/live").c_str(), "", ""), 0);
        ASSERT_TRUE(cap.Wait([&] { return cap.units.size() >= 10; }));
        server.Kill();
        // The RTSP connection closes with the process, UDP or not.
        std::unique_lock lock(cap.mutex);
        ASSERT_TRUE(cap.cond.wait_for(lock, std::chrono::seconds(5), [&] { return !cap.notices.empty(); }));
        EXPECT_EQ(cap.notices, std::vector<int>{RTSP_NOTICE_CLOSED});
        lock.unlock();
        EXPECT_EQ(cap.rtsp.rtsp_stop(), 0);
    }
}

}  // namespace
