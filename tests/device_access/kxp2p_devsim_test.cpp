// KXP2P end to end: the DRSA_ exports (the deliverable's shims, linked in)
// with the KXP2P adapter over libKXP2PLink.so against the device
// simulator's KXP2P side, found through its rendezvous service by device
// id. Live streams carry the fixture clips frame for frame with stamps of
// 90 ticks a millisecond, decode at ffprobe's size in the stream table's
// player and convert with Muxwell into MP4 that ffprobe reads.
#include "kxp2p_devsim_fixture.h"

#include <muxwell.h>

namespace {

using namespace kxp2p_test;

// The clips' frames as the simulator serves them, from a key frame on: the
// live stream's frames must be these, in this order, round and round.
struct Expected {
    std::vector<framebuilder::Frame> frames;
    // Gives the index of the first frame with the same bytes, or frames.size() if there is none;
    // callers must compare with the size before they use the index.
    size_t Find(const std::vector<uint8_t>& payload) const
    {
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].payload == payload)
                return i;
        return frames.size();
    }
};

// An empty audio name asks for the video alone. The stamps start at 0 and are not those of a live
// stream, so the tests compare only frame types and payloads with these frames.
Expected ClipOf(const std::string& video, const std::string& audio)
{
    framebuilder::BuildOptions o;
    o.start_seconds = 0;
    o.start_stamp = 0;
    return {testsupport::ClipFrames(video, audio, o)};
}

// All four streams run at once on one login, so frames that strayed from one channel or quality to
// another would show up as a payload foreign to the clip.
TEST_F(Kxp2pDevsim, LiveStreamsOfTwoChannelsCarryTheClipsFrameForFrame)
{
    const int login = Login();
    struct Case {
        const char* name;
        int channel, stream_type;
        const char* video;
        const char* audio;
        int codec;
    } cases[] = {
        {"channel 0 main: H.264 with A-law", 0, DRSA_STREAM_MAIN, "h264_640x360_high.h264", "tone.alaw", 0},
        {"channel 0 sub", 0, DRSA_STREAM_SUB, "h264_352x288_baseline.h264", "", 0},
        {"channel 1 main: H.265", 1, DRSA_STREAM_MAIN, "h265_640x360_main.hevc", "", 4},
        {"channel 1 sub", 1, DRSA_STREAM_SUB, "h265_352x288_main.hevc", "", 4},
    };
    // Each Frames sits behind a pointer because the library holds its address as the callback's
    // user value; stored by value, the objects would move when the vector grows.
    std::vector<std::unique_ptr<Frames>> frames;
    std::vector<int> handles;
    for (const Case& c : cases) {
        frames.push_back(std::make_unique<Frames>());
        handles.push_back(OpenLive(login, c.channel, c.stream_type, frames.back().get()));
    }
    for (auto& f : frames)
        ASSERT_TRUE(f->WaitVideo(60));
    // A stream without a player has no stream-table entry to close: 10101.
    for (int h : handles)
        EXPECT_EQ(DRSA_RealStreamDisconnect(h), DRSA_ERR_STREAM_TABLE);

    // The comparison begins after all streams are closed and works on copies, so a slow check does
    // not hold up a callback.
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const Expected clip = ClipOf(c.video, c.audio);
        const std::vector<Frame> got = frames[n]->Take();
        ASSERT_GE(got.size(), 60u);
        ASSERT_EQ(got.front().header.frame_type, MEDIA_FRAME_TYPE_KEY) << "a live stream starts at a key frame";
        // The device adds audio from the group after the audio was opened:
        // from there on the stream is the clip, frame for frame.
        size_t first = 0;
        // Looks for the first key frame with audio right behind it. The bound on first + 1 keeps
        // the look ahead inside got; for a clip without audio, first stays 0 and every frame is
        // compared.
        while (*c.audio && first + 1 < got.size() &&
               !(got[first].header.frame_type == MEDIA_FRAME_TYPE_KEY &&
                 got[first + 1].header.frame_type == MEDIA_FRAME_TYPE_AUDIO))
            ++first;
        // The stream may join the clip at any of its key frames, so the position is found by
        // payload once and then counted on: in a clip of N frames, N - 1 is followed by 0.
        size_t at = clip.Find(got[first].payload);
        ASSERT_LT(at, clip.frames.size()) << "the frame is one of the clip's";
        for (size_t i = first; i < got.size(); ++i, at = (at + 1) % clip.frames.size()) {
            SCOPED_TRACE(i);
            const framebuilder::Frame& want = clip.frames[at];
            ASSERT_EQ(got[i].header.frame_type, want.header.frame_type);
            ASSERT_EQ(got[i].payload, want.payload) << "the clip's access units and audio blocks, in order";
            EXPECT_EQ(got[i].record_type, int(want.header.frame_type));
        }
        // Video and audio each have their own chain of stamps, so each kind is compared with the
        // last frame of its own kind.
        uint32_t last_video = 0, last_audio = 0;
        bool seen_video = false, seen_audio = false;
        size_t audio_blocks = 0;
        for (const Frame& f : got) {
            const bool audio = f.header.frame_type == MEDIA_FRAME_TYPE_AUDIO;
            EXPECT_EQ(f.header.codec, audio ? MEDIA_CODEC_G711A : c.codec);
            // 90 ticks a millisecond of the device's clock, 40 ms a frame.
            uint32_t& last = audio ? last_audio : last_video;
            bool& seen = audio ? seen_audio : seen_video;
            if (!seen) {
                // For example 2 s and 40000 us give 2040 ms, and so a stamp of 183600. Both sides
                // are 32 bits wide and wrap alike when the product overflows.
                const uint32_t ms = f.header.seconds * 1000u + f.header.microseconds / 1000u;
                EXPECT_EQ(uint32_t(f.header.time_stamp), ms * 90u) << "the first stamp of a kind is 90 x its milliseconds";
            } else {
                // 40 ms x 90 = 3600. The subtraction is unsigned, so it holds across the wrap:
                // 0x00000610 - 0xFFFFF800 is 0xE10, which is 3600. It also shows that the stamps
                // run on when the clip starts over.
                EXPECT_EQ(uint32_t(f.header.time_stamp) - last, 3600u);
            }
            seen = true;
            last = f.header.time_stamp;
            audio_blocks += audio;
        }
        if (*c.audio) {
            // Lower than the 60 video frames waited for, since audio joins only at a later group.
            EXPECT_GT(audio_blocks, 50u);
        } else {
            EXPECT_EQ(audio_blocks, 0u);
        }
    }
}

// Gathers the converter's output in memory. The file is complete only once the conversion has been
// destroyed.
struct Mp4 {
    std::mutex mu;
    std::vector<uint8_t> bytes;
    // Blocks are appended as they come and the unnamed arguments are ignored, so the result is a
    // valid file only while the converter delivers its output in file order.
    static int Data(int, double, const void* data, uint64_t length, uint64_t, void* user)
    {
        auto* m = static_cast<Mp4*>(user);
        std::lock_guard<std::mutex> lock(m->mu);
        const auto* p = static_cast<const uint8_t*>(data);
        m->bytes.insert(m->bytes.end(), p, p + length);
        return 0;
    }
};

TEST_F(Kxp2pDevsim, ThePlayerDecodesAtTheClipsSizeAndMuxwellWritesTheFramesAsMp4)
{
    struct Case {
        int channel;
        const char* clip;
        const char* codec_name;
    } cases[] = {{0, "h264_640x360_high.h264", "h264"}, {1, "h265_640x360_main.hevc", "hevc"}};
    const int login = Login();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        // The expected size comes from ffprobe's reading of the clip itself, so the decoder and
        // the MP4 are both held to an independent measure.
        const std::string probe = testsupport::Probe(testsupport::ClipPath(c.clip), "stream=width,height");
        const int width = std::atoi(testsupport::ProbeValue(probe, "width").c_str());
        const int height = std::atoi(testsupport::ProbeValue(probe, "height").c_str());
        // atoi gives 0 for missing text; without this check a failed probe could compare 0 with 0
        // further down.
        ASSERT_GT(width, 0);

        Frames frames;
        const int h = OpenLive(login, c.channel, DRSA_STREAM_MAIN, &frames);
        framix::MemorySink sink;
        // Opening a player gives the stream its entry in the stream table, which is why the
        // disconnect below returns 0 and not DRSA_ERR_STREAM_TABLE as in the tests without a
        // player.
        ASSERT_EQ(DRSA_StreamOpenEx(h, 1, 1, 0xFFFFFF, 2, nullptr, nullptr, 704, 576), 0);
        ASSERT_EQ(DRSA_StreamPlay(h, sink.Sink()), 0);
        ASSERT_TRUE(sink.WaitFor(10, 20s));
        EXPECT_EQ(sink.Snapshot().width, width);
        EXPECT_EQ(sink.Snapshot().height, height);
        int pw = 0, ph = 0;
        EXPECT_EQ(DRSA_StreamGetPictureSize(h, &pw, &ph), 0);
        EXPECT_EQ(pw, width);
        EXPECT_EQ(ph, height);
        // The callback goes on getting frames while the player decodes, and these are what the
        // conversion is fed with.
        ASSERT_TRUE(frames.WaitVideo(50));
        EXPECT_EQ(DRSA_StreamStop(h), 0);
        EXPECT_EQ(DRSA_RealStreamDisconnect(h), 0);

        // The frames as the caller got them, pushed into a conversion.
        Converter_Initialize();
        Mp4 mp4;
        int conversion = -1;
        ASSERT_EQ(Converter_CreateStream(&conversion, CONVERTER_FORMAT_MP4, &Mp4::Data, &mp4), 0);
        int video = 0;
        for (const Frame& f : frames.Take()) {
            // Proc split each record into header and payload; the converter takes them as one
            // block, so they are joined again in the same layout.
            std::vector<uint8_t> bytes(MEDIA_FRAME_HEADER_SIZE + f.payload.size());
            media_frame_header_encode(&f.header, bytes.data());
            std::copy(f.payload.begin(), f.payload.end(), bytes.begin() + MEDIA_FRAME_HEADER_SIZE);
            ASSERT_EQ(Converter_Input(conversion, bytes.data(), int(bytes.size())), 0);
            // Counts the frames that are not audio, to be matched with the number ffprobe reads
            // from the finished file's video stream.
            video += f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO;
        }
        // Ends the conversion before mp4.bytes is read below without the lock; whatever the
        // converter still held back has to be out by then.
        ASSERT_EQ(Converter_Destroy(conversion), 0);
        const std::string path = work_.file(std::string("live_") + c.codec_name + ".mp4");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(mp4.bytes.data()), std::streamsize(mp4.bytes.size()));
        }
        const std::string p = testsupport::Probe(path, "stream=codec_name,width,height,nb_read_frames", true, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(p, "codec_name"), c.codec_name) << p;
        EXPECT_EQ(testsupport::ProbeValue(p, "width"), std::to_string(width));
        EXPECT_EQ(testsupport::ProbeValue(p, "height"), std::to_string(height));
        EXPECT_EQ(testsupport::ProbeValue(p, "nb_read_frames"), std::to_string(video));
    }
}

TEST_F(Kxp2pDevsim, AQualityChangeKeepsTheHandleAndTheDeviceServesTheOtherStream)
{
    const int login = Login();
    Frames frames;
    const int h = OpenLive(login, 1, DRSA_STREAM_MAIN, &frames);
    // The main stream has to be running first, so that the change happens to a live stream and not
    // to one still starting.
    ASSERT_TRUE(frames.WaitVideo(10));
    const Expected sub = ClipOf("h265_352x288_main.hevc", "");
    StreamConnectRequest r{};
    r.channel = 1;
    r.stream_type = DRSA_STREAM_SUB;
    ASSERT_EQ(DRSA_SetRealStreamQuality(h, &r), 0);
    EXPECT_EQ(device_->P2pQuality(1).stream_type, DRSA_STREAM_SUB);
    // The same handle goes on with the sub stream's frames.
    ASSERT_TRUE(frames.WaitFor([&] {
        // Searches from the newest frame back and judges only the latest key frame. The main
        // stream's frames are still at the front of got, so a search from the start would stop at
        // one of theirs.
        for (auto it = frames.got.rbegin(); it != frames.got.rend(); ++it)
            if (it->header.frame_type == MEDIA_FRAME_TYPE_KEY)
                return sub.Find(it->payload) < sub.frames.size();
        return false;
    }));
    EXPECT_EQ(DRSA_RealStreamDisconnect(h), DRSA_ERR_STREAM_TABLE);
}

}  // namespace
