// rtsp_live against rtspd: the frames decode to the source's pictures
// (ffmpeg framemd5), every key frame begins with its parameter sets, one
// frame per picture for a 4-slice clip, G.711 cut into 320-byte frames
// 3600 ticks apart, and the frames pushed through Muxwell make an MP4 that
// ffprobe reads with the source's codec and size.
#include "aligned_header.h"
#include "mp4_of_frames.h"
#include "rtsp_live.h"
#include "rtspd_peer.h"
#include "test_support.h"

#include <muxwell.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Filled by Call() under the mutex while a session runs, and read without the lock only after
// Stop(). blocks[i] and headers[i] describe the same frame, so both must grow together.
struct Frames {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> blocks;  // header and payload, in arrival order
    std::vector<AlignedHeader> headers;
    // The wait in the test compares these counts with what the clip and the tone should give.
    size_t video = 0, audio = 0;

    // Copies the frame and its header, so the checks made later don't depend on the session's
    // buffer, and wakes the waiting test after each frame.
    static int Call(FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length, void* user)
    {
        auto& f = *static_cast<Frames*>(user);
        std::lock_guard lock(f.mutex);
        f.blocks.emplace_back(reinterpret_cast<char*>(frame), size_t(length));
        f.headers.push_back(Aligned(*header));
        (info->frame_type == MEDIA_FRAME_TYPE_AUDIO ? f.audio : f.video)++;
        f.cond.notify_all();
        return 0;
    }
};

// NAL types of an Annex-B payload.
std::vector<int> NalTypes(const std::string& payload, bool h265)
{
    std::vector<int> types;
    // Byte 4 is the first one after a four-byte start code. H.265 keeps the type in bits 1 to 6,
    // so 0x40 gives 32; H.264 keeps it in the low five bits, so 0x67 gives 7.
    for (const std::string& u : rtspd_peer::SplitAnnexB(payload))
        types.push_back(h265 ? (uint8_t(u[4]) >> 1) & 0x3F : uint8_t(u[4]) & 0x1F);
    return types;
}

// Decodes the first video stream and returns one framemd5 line per picture, without the '#' header
// lines. Comparing two results therefore checks the number and order of pictures as well as their
// content.
std::vector<std::string> FrameMd5(const std::string& path, const char* format)
{
    const testsupport::RunResult r =
        testsupport::Run({"ffmpeg", "-v", "error", "-f", format, "-i", path, "-map", "0:v", "-f", "framemd5", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t nl = r.out.find('\n', start);
        // Without a final newline nl is npos; substr then stops at the end of the text, so the
        // last line is still kept, and the step below ends the loop.
        const std::string line = r.out.substr(start, nl - start);
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
        start = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return lines;
}

std::string WriteFile(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before ffmpeg or ffprobe opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(RtspLiveRtspd, FramesDecodeToTheSourcePictures)
{
    const auto& m = rtspd_peer::Containers();
    const std::string clips = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
    struct Case {
        const char* name;
        std::string container, clip;
        bool h265;
        std::string audio;
        bool udp;
        std::string auth;
        int slices;  // picture units per frame
    };
    const std::vector<Case> cases = {
        {"H.264 and mu-law over TCP with Basic", m.h264_pcmu_mov, m.kH264PcmuClip, false, "pcmu", false, "basic", 1},
        {"H.264 over UDP with Digest", m.h264_mp4, m.kH264Clip, false, "", true, "digest", 1},
        {"H.265 and A-law over UDP with Digest", m.h265_pcma_mov, m.kH265Clip, true, "pcma", true, "digest", 1},
        {"H.265 and A-law over TCP with Basic", m.h265_pcma_mov, m.kH265Clip, true, "pcma", false, "basic", 1},
        {"four slices per picture", m.slices_mp4, m.kSlicesClip, false, "", false, "", 4},
    };
    ASSERT_EQ(Converter_Initialize(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("rtsp_live");
        rtspd_peer::Options o;
        // A case with no auth leaves the user and password as Options sets them, and the same two
        // strings go to Start().
        if (!c.auth.empty()) {
            o.user = "viewer";
            o.password = "pa55";
            o.auth = c.auth;
        }
        o.mounts = {{"/m", rtspd_peer::FileMount(c.container, c.h265, c.audio)}};
        rtspd_peer::Rtspd server(o);
        ASSERT_TRUE(server.running());
        // The reference comes from the raw clip, while the server plays the container.
        const std::vector<std::string> source_md5 = FrameMd5(clips + c.clip, c.h265 ? "hevc" : "h264");
        ASSERT_EQ(source_md5.size(), 50u);
        const std::string tone =
            c.audio.empty() ? "" : testsupport::ReadFileText(clips + (c.audio == "pcmu" ? "tone.ulaw" : "tone.alaw"));
        // Whole 320-byte frames only: a tone of 16100 bytes would give 50 and leave 100 uncounted.
        // Without audio this is 0, so the wait depends on video alone.
        const size_t audio_frames = tone.size() / 320;

        Frames frames;
        onvif::rtsp_live session(1);
        session.rtsp.set_rtp_over_udp(c.udp);
        ASSERT_EQ(session.Start(server.Url("/m").c_str(), o.user.c_str(), o.password.c_str(), &Frames::Call,
                                &frames),
                  0);
        {
            // Waiting releases the mutex so that Call() can add frames. A timeout is only an
            // EXPECT, so the checks below still show what did arrive.
            std::unique_lock lock(frames.mutex);
            // The last picture ends with its marker; no later unit is needed.
            EXPECT_TRUE(frames.cond.wait_for(lock, std::chrono::seconds(15), [&] {
                return frames.video >= source_md5.size() && frames.audio >= audio_frames;
            }));
        }
        // The lock is gone by now; a callback still in progress needs the mutex to finish.
        session.Stop();
        EXPECT_FALSE(session.lost);

        std::string annexb, audio;
        size_t keys = 0;
        uint32_t last_video_ts = 0;
        bool first_video = true;
        for (size_t i = 0; i < frames.blocks.size(); i++) {
            const AlignedHeader& h = frames.headers[i];
            const std::string payload = frames.blocks[i].substr(MEDIA_FRAME_HEADER_SIZE);
            if (h.frame_type == MEDIA_FRAME_TYPE_AUDIO) {
                EXPECT_EQ(payload.size(), 320u);
                EXPECT_EQ(h.codec, c.audio == "pcmu" ? MEDIA_CODEC_G711U : MEDIA_CODEC_G711A);
                audio += payload;
                continue;
            }
            EXPECT_EQ(h.codec, c.h265 ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264);
            // The unsigned difference survives a wrap of the 32-bit stamp: from 0xFFFFFF00 to
            // 0x00000D10 is still 3600.
            if (!first_video) {
                EXPECT_EQ(h.time_stamp - last_video_ts, 3600u) << "frame " << i;
            }
            first_video = false;
            last_video_ts = h.time_stamp;
            const std::vector<int> types = NalTypes(payload, c.h265);
            int pictures = 0;
            // Counts coded slices: types below 32 in H.265, 1 to 5 in H.264. If the four-slice
            // clip came as one frame per slice, each would count 1 instead of 4.
            for (int t : types)
                pictures += c.h265 ? t < 32 : (t >= 1 && t <= 5);
            EXPECT_EQ(pictures, c.slices) << "frame " << i;
            if (h.frame_type == MEDIA_FRAME_TYPE_KEY) {
                keys++;
                const std::vector<int> sets = c.h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
                // Must stop the test here, as the range below would run past the end of a shorter
                // list.
                ASSERT_GE(types.size(), sets.size());
                EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + long(sets.size())), sets)
                    << "a key frame begins with its parameter sets";
            }
            // Payloads keep their start codes, so joined in order they form a raw stream ffmpeg
            // can decode.
            annexb += payload;
        }
        // 50 pictures at 3600 ticks of the 90 kHz clock last two seconds.
        EXPECT_EQ(keys, 2u) << "one key frame per second";
        EXPECT_EQ(FrameMd5(WriteFile(dir.file("joined"), annexb), c.h265 ? "hevc" : "h264"), source_md5);
        if (!c.audio.empty()) {
            // Audio 3600 ticks apart, every byte in order up to the uncut rest.
            EXPECT_EQ(audio, tone.substr(0, audio.size()));
            EXPECT_GE(audio.size(), audio_frames * 320);
            uint32_t prev = 0;
            bool first = true;
            for (const AlignedHeader& h : frames.headers) {
                if (h.frame_type != MEDIA_FRAME_TYPE_AUDIO)
                    continue;
                // 320 bytes of G.711 at 8000 Hz last 40 ms, which is 3600 ticks. Any other step
                // must go backwards: after 40000, 43600 and 36000 pass, but 47200 fails.
                if (!first && h.time_stamp != prev + 3600) {
                    // Drifted more than 10 steps from the video: back on the video's stamp.
                    EXPECT_LT(int32_t(h.time_stamp - prev), 0) << h.time_stamp;
                }
                first = false;
                prev = h.time_stamp;
            }
        }

        // The frames as a recorder hands them on.
        std::string mp4;
        // Whole blocks go in, media header included, unlike the bare payloads joined for ffmpeg.
        ASSERT_TRUE(rtsp_live_test::Mp4OfFrames(frames.blocks, &mp4));
        const std::string path = WriteFile(dir.file("out.mp4"), mp4);
        // The served container is probed with the same query, so the two texts can be compared
        // directly.
        const std::string want = testsupport::Probe(c.container, "stream=codec_name,width,height", false, "v:0");
        EXPECT_EQ(testsupport::Probe(path, "stream=codec_name,width,height", false, "v:0"), want);
        if (!c.audio.empty()) {
            EXPECT_EQ(testsupport::ProbeValue(testsupport::Probe(path, "stream=codec_name", false, "a:0"), "codec_name"),
                      c.audio == "pcmu" ? "pcm_mulaw" : "pcm_alaw");
        }
    }
    EXPECT_EQ(Converter_Release(), 0);
}

}  // namespace
