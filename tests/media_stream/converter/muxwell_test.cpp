// The Converter_ exports: results for bad arguments and states, push
// conversion giving the very bytes of a file conversion, every frame taken
// in being written at Converter_Destroy, Converter_Destroy racing
// Converter_Input, callbacks one at a time and never after Destroy,
// progress, no file left without a picture, re-entry from callbacks,
// Converter_Release, and the journaled format: the same samples, mdat boxes
// of at most a second, and a file cut mid-recording finished from its
// journal.
#include "converter_methods.h"
#include "frame_builder.h"
#include "journal_files.h"
#include "media_test_support.h"
#include "mp4_read.h"
#include "test_support.h"

#include <muxwell.h>
#include <system/event.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using muxtest::Bytes;
namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return std::string(TALVORO_FIXTURE_DIR) + "/clips/" + name; }

// Frames of a fixture clip with G.711 audio, looped.
std::vector<framebuilder::Frame> ClipFrames(bool h265, int loops = 1, uint8_t audio_codec = MEDIA_CODEC_G711A)
{
    std::vector<framebuilder::AccessUnit> video;
    EXPECT_TRUE(framebuilder::ReadAnnexB(Fixture(h265 ? "h265_352x288_main.hevc" : "h264_640x360_high.h264"),
                                         h265 ? "hevc" : "h264", video));
    const auto audio =
        framebuilder::ReadG711Blocks(Fixture(audio_codec == MEDIA_CODEC_G711A ? "tone.alaw" : "tone.ulaw"));
    framebuilder::BuildOptions o;
    o.video_codec = h265 ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264;
    o.audio_codec = audio_codec;
    o.loops = loops;
    return framebuilder::BuildFrames(video, audio, o);
}

Bytes Encode(const framebuilder::Frame& f)
{
    Bytes b(MEDIA_FRAME_HEADER_SIZE);
    media_frame_header_encode(&f.header, b.data());
    b.insert(b.end(), f.payload.begin(), f.payload.end());
    return b;
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// What a data callback received; checks that calls never overlap.
struct DataSink {
    std::mutex m;
    Bytes bytes;
    bool totals_ok = true;
    std::vector<double> percents;
    int ticks = 0;  // progress-only calls
    std::vector<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> called_after_destroy{false};
    platform::Event full{true, false};  // a call with 100 percent came
    std::function<void(int handle)> on_data;
    int spin_us = 0;

    static int Call(int handle, double percent, const void* data, uint64_t length, uint64_t total, void* user)
    {
        auto* s = static_cast<DataSink*>(user);
        if (s->inside.fetch_add(1) != 0)
            s->overlapped = true;
        if (s->destroyed)
            s->called_after_destroy = true;
        if (s->spin_us) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(s->spin_us);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        {
            std::lock_guard l(s->m);
            if (data) {
                s->bytes.insert(s->bytes.end(), static_cast<const uint8_t*>(data),
                                static_cast<const uint8_t*>(data) + length);
                s->totals_ok = s->totals_ok && total == s->bytes.size();
            } else {
                ++s->ticks;
                s->totals_ok = s->totals_ok && length == 0 && total == s->bytes.size();
            }
            s->percents.push_back(percent);
            s->threads.push_back(std::this_thread::get_id());
        }
        if (percent == 100.0)
            s->full.Set();
        if (data && s->on_data)
            s->on_data(handle);
        s->inside.fetch_sub(1);
        return 0;
    }
};

struct ProgressSink {
    std::mutex m;
    std::vector<double> percents;
    platform::Event full{true, false};
    std::atomic<int> destroy_result{-1};
    bool destroy_from_callback = false;

    static int Call(int handle, double percent, void* user)
    {
        auto* s = static_cast<ProgressSink*>(user);
        {
            std::lock_guard l(s->m);
            s->percents.push_back(percent);
        }
        if (s->destroy_from_callback)
            s->destroy_result = Converter_Destroy(handle);
        if (percent == 100.0 || percent < 0)  // the end, or a failure's code
            s->full.Set();
        return 0;
    }
};

class Muxwell : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Converter_Initialize(), 0);
        Converter::TestSeams seams;
        seams.file_stream_period_ms = 20;
        Converter::SetTestSeams(seams);
    }
    void TearDown() override
    {
        Converter_Release();
        Converter::SetTestSeams({});
    }

    // Converts path to an MP4 file and waits for 100 percent.
    Bytes ConvertFile(const std::string& source, const std::string& destination)
    {
        const std::vector<double> reports = ConvertFileReports(source, destination);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        return muxtest::ReadWholeFile(destination);
    }

    // Converts path to an MP4 file until its end (100, or a failure) and
    // returns every progress report.
    std::vector<double> ConvertFileReports(const std::string& source, const std::string& destination)
    {
        ProgressSink p;
        int h = -1;
        EXPECT_EQ(Converter_CreateFile(&h, source.c_str(), destination.c_str(), 0, ProgressSink::Call, &p), 0);
        EXPECT_TRUE(p.full.Wait(20000));
        EXPECT_EQ(Converter_Destroy(h), 0);
        std::lock_guard l(p.m);
        return p.percents;
    }

    testsupport::TempDir dir_{"muxwell"};
};

TEST_F(Muxwell, ResultsOfBadArgumentsAndStates)
{
    const std::string source = dir_.file("source.raw");
    WriteFile(source, framebuilder::Serialize(ClipFrames(false)));
    const std::string empty = dir_.file("empty.raw");
    WriteFile(empty, {});
    const std::string kept = dir_.file("kept.mp4");
    WriteFile(kept, Bytes(10, 'k'));
    ProgressSink p;
    DataSink d;

    EXPECT_EQ(Converter_Initialize(), 1) << "twice";
    int h = 1234;
    {
        SCOPED_TRACE("file to file");
        EXPECT_EQ(Converter_CreateFile(nullptr, source.c_str(), kept.c_str(), 0, ProgressSink::Call, &p), 1);
        EXPECT_EQ(Converter_CreateFile(&h, source.c_str(), kept.c_str(), 0, nullptr, &p), 1) << "no callback";
        EXPECT_EQ(Converter_CreateFile(&h, source.c_str(), kept.c_str(), 1, ProgressSink::Call, &p), 1) << "format";
        EXPECT_EQ(Converter_CreateFile(&h, dir_.file("missing.raw").c_str(), kept.c_str(), 0, ProgressSink::Call, &p),
                  2);
        EXPECT_EQ(Converter_CreateFile(&h, nullptr, kept.c_str(), 0, ProgressSink::Call, &p), 2);
        EXPECT_EQ(muxtest::ReadWholeFile(kept), Bytes(10, 'k')) << "a refused conversion leaves it alone";
        EXPECT_EQ(Converter_CreateFile(&h, empty.c_str(), dir_.file("e.mp4").c_str(), 0, ProgressSink::Call, &p), 2);
        EXPECT_FALSE(fs::exists(dir_.file("e.mp4")));
        EXPECT_EQ(Converter_CreateFile(&h, source.c_str(), dir_.file("no/such/dir.mp4").c_str(), 0, ProgressSink::Call,
                                       &p),
                  2);
        EXPECT_EQ(Converter_CreateFile(&h, source.c_str(), source.c_str(), 0, ProgressSink::Call, &p), 2);
        EXPECT_GT(fs::file_size(source), 0u) << "the source is not truncated";
        EXPECT_EQ(h, 1234) << "the handle is written only on success";
    }
    {
        SCOPED_TRACE("file to stream and stream");
        EXPECT_EQ(Converter_CreateFileToStream(&h, empty.c_str(), 0, DataSink::Call, &d), 2);
        EXPECT_EQ(Converter_CreateFileToStream(&h, source.c_str(), 3, DataSink::Call, &d), 1);
        EXPECT_EQ(Converter_CreateStream(nullptr, 0, DataSink::Call, &d), 1);
        EXPECT_EQ(Converter_CreateStream(&h, 7, DataSink::Call, &d), 1);
        EXPECT_EQ(h, 1234);
    }
    {
        SCOPED_TRACE("input and destroy");
        int file = -1, push = -1;
        ASSERT_EQ(Converter_CreateFile(&file, source.c_str(), dir_.file("a.mp4").c_str(), 0, ProgressSink::Call, &p), 0);
        ASSERT_EQ(Converter_CreateStream(&push, 0, DataSink::Call, &d), 0);
        EXPECT_EQ(file, 0);
        EXPECT_EQ(push, 1);
        const uint8_t byte = 0;
        EXPECT_EQ(Converter_Input(file, &byte, 1), 1) << "file conversions take no input";
        EXPECT_EQ(Converter_Input(push, nullptr, 1), 1);
        EXPECT_EQ(Converter_Input(push, &byte, 0), 1);
        EXPECT_EQ(Converter_Input(push, &byte, -5), 1);
        EXPECT_EQ(Converter_Input(push, &byte, 1), 0);
        EXPECT_EQ(Converter_Input(-1, &byte, 1), 1);
        EXPECT_EQ(Converter_Input(256, &byte, 1), 1);
        EXPECT_EQ(Converter_Destroy(push), 0);
        EXPECT_EQ(Converter_Input(push, &byte, 1), 1) << "destroyed";
        EXPECT_EQ(Converter_Destroy(push), 0) << "a free handle";
        EXPECT_EQ(Converter_Destroy(-1), 1);
        EXPECT_EQ(Converter_Destroy(256), 1);
        EXPECT_EQ(Converter_Destroy(file), 0);
    }
    {
        SCOPED_TRACE("256 slots");
        std::vector<int> handles;
        for (int i = 0; i < CONVERTER_SLOTS; ++i) {
            int x = -1;
            ASSERT_EQ(Converter_CreateStream(&x, 0, nullptr, nullptr), 0);
            EXPECT_EQ(x, i) << "lowest free first";
            handles.push_back(x);
        }
        EXPECT_EQ(Converter_CreateStream(&h, 0, nullptr, nullptr), 1) << "the 257th";
        EXPECT_EQ(Converter_Destroy(77), 0);
        EXPECT_EQ(Converter_Destroy(5), 0);
        int again = -1;
        EXPECT_EQ(Converter_CreateStream(&again, 0, nullptr, nullptr), 0);
        EXPECT_EQ(again, 5);
    }
    {
        SCOPED_TRACE("released");
        EXPECT_EQ(Converter_Release(), 0);
        EXPECT_EQ(Converter_Release(), 1);
        const uint8_t byte = 0;
        EXPECT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &d), 1);
        EXPECT_EQ(Converter_CreateFile(&h, source.c_str(), dir_.file("b.mp4").c_str(), 0, ProgressSink::Call, &p), 1);
        EXPECT_EQ(Converter_CreateFileToStream(&h, source.c_str(), 0, DataSink::Call, &d), 1);
        EXPECT_EQ(Converter_Input(0, &byte, 1), 1);
        EXPECT_EQ(Converter_Destroy(0), 1);
        EXPECT_EQ(Converter_Initialize(), 0);
    }
}

// The three methods give the same bytes for the same frames, whatever the
// pieces the frames are pushed in, and lose none of them at Destroy.
TEST_F(Muxwell, PushFileAndFileToStreamOutputsAreTheSameBytes)
{
    for (bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "H.265 + A-law" : "H.264 + mu-law");
        const auto frames = ClipFrames(h265, 1, h265 ? MEDIA_CODEC_G711A : MEDIA_CODEC_G711U);
        const Bytes raw = framebuilder::Serialize(frames);
        const std::string source = dir_.file("clip.raw");
        WriteFile(source, raw);

        const Bytes file = ConvertFile(source, dir_.file("clip.mp4"));
        const muxtest::Mp4 m = muxtest::ReadMp4(file);
        ASSERT_EQ(m.error, "");
        ASSERT_EQ(m.tracks.size(), 2u);
        EXPECT_EQ(m.tracks[0].sizes.size(), 50u);
        EXPECT_EQ(m.tracks[1].sizes.size(), 50u);

        DataSink streamed;
        int h = -1;
        ASSERT_EQ(Converter_CreateFileToStream(&h, source.c_str(), 0, DataSink::Call, &streamed), 0);
        ASSERT_TRUE(streamed.full.Wait(20000));
        ASSERT_EQ(Converter_Destroy(h), 0);
        EXPECT_TRUE(streamed.bytes == file) << "file to stream";
        EXPECT_TRUE(streamed.totals_ok);

        // Pieces of 1 byte to 100 KB, then Destroy at once: the last frames
        // are still in the splitter's buffer.
        DataSink pushed;
        ASSERT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &pushed), 0);
        testsupport::Rng rng(h265 ? 7 : 3);
        for (size_t at = 0; at < raw.size();) {
            const size_t n = std::min(raw.size() - at, 1 + rng.Below(rng.Below(2) ? 100000 : 300));
            ASSERT_EQ(Converter_Input(h, raw.data() + at, int(n)), 0);
            at += n;
        }
        ASSERT_EQ(Converter_Destroy(h), 0);
        EXPECT_TRUE(pushed.bytes == file) << "push";
        EXPECT_TRUE(pushed.totals_ok);
        for (double p : pushed.percents)
            EXPECT_EQ(p, 0.0);
    }
}

// Key frames of 12 MP cameras run to several MiB, past the splitter's
// first buffer: it grows, in a file's conversion as in a pushed one (up to
// 16 MiB), and every frame is written whole.
TEST_F(Muxwell, FramesLongerThanTheFirstBufferAreWrittenWhole)
{
    struct Case {
        const char* name;
        size_t key_pad, picture_pad;
        bool from_file;
    } cases[] = {
        {"1.5 MB key frame, 700 KB picture: file and push", 1500000, 700000, true},
        {"5 MB key frame: file and push", 5000000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frames = ClipFrames(false);
        // A filler NAL unit after the picture's own: decoders skip it, the
        // writer keeps it in the picture's sample.
        const auto pad = [&](size_t i, size_t bytes) {
            framebuilder::Frame& f = frames[i];
            const uint8_t head[] = {0, 0, 0, 1, 0x0C};
            f.payload.insert(f.payload.end(), head, head + 5);
            f.payload.insert(f.payload.end(), bytes, 0xFF);
            f.payload.push_back(0x80);
            f.header.payload_length = uint32_t(f.payload.size());
        };
        std::vector<size_t> video;
        for (size_t i = 0; i < frames.size(); ++i)
            if (media_frame_type_is_video(frames[i].header.frame_type))
                video.push_back(i);
        ASSERT_EQ(video.size(), 50u);
        ASSERT_EQ(frames[video[0]].header.frame_type, MEDIA_FRAME_TYPE_KEY);
        pad(video[0], c.key_pad);
        if (c.picture_pad)
            pad(video[20], c.picture_pad);
        const Bytes raw = framebuilder::Serialize(frames);

        DataSink pushed;
        int h = -1;
        ASSERT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &pushed), 0);
        testsupport::Rng rng(5);
        for (size_t at = 0; at < raw.size();) {
            const size_t n = std::min(raw.size() - at, 1 + rng.Below(200000));
            ASSERT_EQ(Converter_Input(h, raw.data() + at, int(n)), 0);
            at += n;
        }
        ASSERT_EQ(Converter_Destroy(h), 0);
        const muxtest::Mp4 m = muxtest::ReadMp4(pushed.bytes);
        ASSERT_EQ(m.error, "");
        ASSERT_EQ(m.tracks.size(), 2u);
        ASSERT_EQ(m.tracks[0].sizes.size(), 50u);
        EXPECT_GT(m.tracks[0].sizes[0], c.key_pad);
        if (c.picture_pad) {
            EXPECT_GT(m.tracks[0].sizes[20], c.picture_pad);
        }
        if (c.from_file) {
            const std::string source = dir_.file("long_frames.raw");
            WriteFile(source, raw);
            EXPECT_TRUE(ConvertFile(source, dir_.file("long_frames.mp4")) == pushed.bytes);
        }
    }
}

TEST_F(Muxwell, TwoFramesPushedAndDestroyedAtOnceAreBothWritten)
{
    const auto frames = ClipFrames(false);
    DataSink out;
    int h = -1;
    ASSERT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &out), 0);
    for (size_t i : {0, 2}) {  // the key frame, then the next picture
        const Bytes f = Encode(frames[i]);
        ASSERT_EQ(Converter_Input(h, f.data(), int(f.size())), 0);
    }
    ASSERT_EQ(Converter_Destroy(h), 0);
    const muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].sizes.size(), 2u);
}

// A recorder closes a file from another thread than the one feeding it.
// Whatever the moment, Destroy returns with every frame taken in written,
// nothing is handed out afterwards, and later input is refused.
TEST_F(Muxwell, DestroyRacingInputFromAnotherThread)
{
    const auto clip = ClipFrames(false, 1);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        DataSink out;
        int h = -1;
        ASSERT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &out), 0);
        std::atomic<uint64_t> taken_video{0};
        std::atomic<bool> refused{false};
        std::atomic<uint64_t> fed{0};
        std::thread feeder([&] {
            // Frames of the clip again and again, stamps running on.
            for (uint32_t i = 0; !refused; ++i) {
                framebuilder::Frame f = clip[i % clip.size()];
                const uint32_t loop = i / uint32_t(clip.size());
                f.header.time_stamp += loop * 50 * 3600;
                const Bytes b = Encode(f);
                if (Converter_Input(h, b.data(), int(b.size())) != 0) {
                    refused = true;
                    break;
                }
                if (media_frame_type_is_video(f.header.frame_type))
                    ++taken_video;
                ++fed;
            }
        });
        // Destroy at a different point each round: before anything, while
        // frames are flowing, after a few MP4 pieces.
        while (fed < uint64_t(round) * 150)
            std::this_thread::yield();
        ASSERT_EQ(Converter_Destroy(h), 0);
        out.destroyed = true;
        feeder.join();
        EXPECT_TRUE(refused);
        EXPECT_FALSE(out.called_after_destroy);
        EXPECT_FALSE(out.overlapped);
        if (taken_video == 0) {
            EXPECT_TRUE(out.bytes.empty());
            continue;
        }
        const muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
        ASSERT_EQ(m.error, "");
        ASSERT_GE(m.tracks.size(), 1u);
        EXPECT_EQ(m.tracks[0].sizes.size(), taken_video.load());
    }
}

// The writer's output is stuck (the data callback does not return), so the
// 2 MB buffer fills and Input blocks; Destroy comes meanwhile from another
// thread. Once the output moves again, the blocked Input completes, Destroy
// waits for it and writes its frames, and later input is refused.
TEST_F(Muxwell, DestroyWaitsForAnInputBlockedOnAFullBuffer)
{
    const auto clip = ClipFrames(false, 1);
    DataSink out;
    platform::Event gate(true, false), stuck(true, false);
    out.on_data = [&](int) {
        stuck.Set();
        gate.Wait(20000);
    };
    int h = -1;
    ASSERT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &out), 0);
    std::atomic<uint64_t> fed_bytes{0}, taken_video{0};
    std::atomic<bool> refused{false};
    std::thread feeder([&] {
        for (uint32_t i = 0; !refused; ++i) {
            framebuilder::Frame f = clip[i % clip.size()];
            f.header.time_stamp += i / uint32_t(clip.size()) * 50 * 3600;
            const Bytes b = Encode(f);
            if (Converter_Input(h, b.data(), int(b.size())) != 0) {
                refused = true;
                break;
            }
            fed_bytes += b.size();
            if (media_frame_type_is_video(f.header.frame_type))
                ++taken_video;
        }
    });
    ASSERT_TRUE(stuck.Wait(20000));
    // Frames are at most a few KB: past this the next Input cannot fit.
    while (fed_bytes < MediaStream::CStreamAnalysis::kBufferSize - 65536)
        std::this_thread::yield();
    std::atomic<int> destroyed{-1};
    std::thread destroyer([&] { destroyed = Converter_Destroy(h); });
    gate.Set();
    destroyer.join();
    feeder.join();
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(refused);
    const muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.tracks.at(0).sizes.size(), taken_video.load());
    EXPECT_GT(taken_video.load(), 500u) << "a full buffer of pictures";
}

// A file conversion calls its data callback from the worker and its timer
// (made to tick every millisecond here), and from the destroying thread for
// the closing bytes: never two at a time, never after Destroy.
TEST_F(Muxwell, DataCallbackIsNeverEnteredTwiceAtOnce)
{
    Converter::TestSeams seams;
    seams.file_stream_period_ms = 1;
    seams.writer.mdat_size = 16384;  // MP4 bytes leave every few pictures
    Converter::SetTestSeams(seams);
    const std::string source = dir_.file("long.raw");
    WriteFile(source, framebuilder::Serialize(ClipFrames(false, 12)));
    for (bool stop_early : {false, true}) {
        SCOPED_TRACE(stop_early ? "destroyed half-way" : "destroyed at the end");
        DataSink out;
        out.spin_us = 300;
        int h = -1;
        ASSERT_EQ(Converter_CreateFileToStream(&h, source.c_str(), 0, DataSink::Call, &out), 0);
        if (stop_early) {
            while (out.inside == 0 && !out.full.IsSet())
                std::this_thread::yield();
        } else {
            ASSERT_TRUE(out.full.Wait(20000));
        }
        ASSERT_EQ(Converter_Destroy(h), 0);
        out.destroyed = true;
        EXPECT_FALSE(out.overlapped);
        EXPECT_FALSE(out.called_after_destroy);
        std::lock_guard l(out.m);
        if (!stop_early) {
            EXPECT_GT(out.ticks, 0);
        }
        ASSERT_FALSE(out.threads.empty());
        EXPECT_EQ(out.threads.back(), std::this_thread::get_id()) << "the closing bytes";
        EXPECT_TRUE(out.totals_ok);
        const muxtest::Mp4 m = muxtest::ReadMp4(out.bytes);
        EXPECT_EQ(m.error, "");
        if (!stop_early) {
            EXPECT_EQ(m.tracks.at(0).sizes.size(), 12u * 50u);
        }
    }
}

// Progress climbs to exactly 100 once the whole source is in, also when
// the source ends in a cut-off frame.
TEST_F(Muxwell, FileProgressReachesExactlyOneHundred)
{
    Converter::TestSeams seams;
    seams.file_to_file_period_ms = 5;
    Converter::SetTestSeams(seams);
    Bytes raw = framebuilder::Serialize(ClipFrames(false, 4));
    const Bytes cut = testsupport::MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 0, 999999, 5000);
    raw.insert(raw.end(), cut.begin(), cut.begin() + 20);
    const std::string source = dir_.file("cut.raw");
    WriteFile(source, raw);
    ProgressSink p;
    int h = -1;
    ASSERT_EQ(Converter_CreateFile(&h, source.c_str(), dir_.file("cut.mp4").c_str(), 0, ProgressSink::Call, &p), 0);
    ASSERT_TRUE(p.full.Wait(20000));
    ASSERT_EQ(Converter_Destroy(h), 0);
    std::lock_guard l(p.m);
    ASSERT_FALSE(p.percents.empty());
    EXPECT_EQ(p.percents.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(p.percents.begin(), p.percents.end()));
    const muxtest::Mp4 m = muxtest::ReadMp4(muxtest::ReadWholeFile(dir_.file("cut.mp4")));
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.tracks.at(0).sizes.size(), 200u);
}

// The end of a file conversion is told at once: with a tick far longer
// than the test, 100 still comes.
TEST_F(Muxwell, FileConversionEndIsSignalledNotWaitedFor)
{
    Converter::TestSeams seams;
    seams.file_to_file_period_ms = 3600 * 1000;
    Converter::SetTestSeams(seams);
    const std::string source = dir_.file("whole.raw");
    WriteFile(source, framebuilder::Serialize(ClipFrames(false, 2)));
    ProgressSink p;
    int h = -1;
    ASSERT_EQ(Converter_CreateFile(&h, source.c_str(), dir_.file("whole.mp4").c_str(), 0, ProgressSink::Call, &p), 0);
    ASSERT_TRUE(p.full.Wait(20000));
    ASSERT_EQ(Converter_Destroy(h), 0);
    std::lock_guard l(p.m);
    EXPECT_EQ(p.percents, std::vector<double>{100.0});
    const muxtest::Mp4 m = muxtest::ReadMp4(muxtest::ReadWholeFile(dir_.file("whole.mp4")));
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.tracks.at(0).sizes.size(), 100u);
}

// A conversion that ends without writing a picture leaves no file: one
// whose source has no key frame to start from, and one stopped at once
// (the file then either is absent or plays).
TEST_F(Muxwell, AFileConversionWithoutAPictureLeavesNoFile)
{
    std::vector<framebuilder::Frame> no_key;
    for (const auto& f : ClipFrames(false, 2))
        if (f.header.frame_type != MEDIA_FRAME_TYPE_KEY)
            no_key.push_back(f);
    const std::string source = dir_.file("no_key.raw");
    WriteFile(source, framebuilder::Serialize(no_key));
    const std::string destination = dir_.file("no_key.mp4");
    const std::vector<double> reports = ConvertFileReports(source, destination);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), -double(CONVERTER_NOTHING_CONVERTED)) << "told as a failure, never 100";
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 100.0), 0);
    EXPECT_FALSE(fs::exists(destination)) << "a file with no sample was left";

    const std::string whole = dir_.file("long.raw");
    WriteFile(whole, framebuilder::Serialize(ClipFrames(false, 20)));
    for (int i = 0; i < 5; ++i) {
        const std::string stopped = dir_.file("stopped" + std::to_string(i) + ".mp4");
        ProgressSink p;
        int h = -1;
        ASSERT_EQ(Converter_CreateFile(&h, whole.c_str(), stopped.c_str(), 0, ProgressSink::Call, &p), 0);
        ASSERT_EQ(Converter_Destroy(h), 0);
        if (fs::exists(stopped)) {
            EXPECT_EQ(testsupport::DecodeComplaints(stopped), "") << stopped;
        }
    }
}

// A frame longer than any conversion takes (past 16 MiB) is skipped: the
// file holds every other frame, and the conversion ends with the failure
// told, never 100.
TEST_F(Muxwell, AFileConversionThatSkipsAFrameIsAFailure)
{
    auto frames = ClipFrames(false);
    std::vector<size_t> video;
    for (size_t i = 0; i < frames.size(); ++i)
        if (media_frame_type_is_video(frames[i].header.frame_type))
            video.push_back(i);
    ASSERT_EQ(video.size(), 50u);
    framebuilder::Frame& f = frames[video[20]];
    const uint8_t head[] = {0, 0, 0, 1, 0x0C};
    f.payload.insert(f.payload.end(), head, head + 5);
    f.payload.insert(f.payload.end(), size_t(17) << 20, 0xFF);
    f.payload.push_back(0x80);
    f.header.payload_length = uint32_t(f.payload.size());
    const std::string source = dir_.file("huge_frame.raw");
    WriteFile(source, framebuilder::Serialize(frames));
    const std::string destination = dir_.file("huge_frame.mp4");
    const std::vector<double> reports = ConvertFileReports(source, destination);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), -double(CONVERTER_FRAME_ERROR));
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 100.0), 0);
    const muxtest::Mp4 m = muxtest::ReadMp4(muxtest::ReadWholeFile(destination));
    ASSERT_EQ(m.error, "");
    EXPECT_EQ(m.tracks.at(0).sizes.size(), 49u);
}

// A callback that stops or feeds its own conversion would wait for itself:
// refused with 1; the conversion goes on and is stopped by its owner.
TEST_F(Muxwell, CallbacksCannotStopOrFeedTheirOwnConversion)
{
    const auto frames = ClipFrames(false);
    DataSink out;
    std::atomic<int> destroy_result{-1}, input_result{-1};
    platform::Event tried{true, false};
    const std::thread::id self = std::this_thread::get_id();
    out.on_data = [&](int handle) {
        if (std::this_thread::get_id() == self)
            return;  // the closing bytes, inside Destroy: the handle is already free
        const uint8_t byte = 0;
        destroy_result = Converter_Destroy(handle);
        input_result = Converter_Input(handle, &byte, 1);
        tried.Set();
    };
    int h = -1;
    ASSERT_EQ(Converter_CreateStream(&h, 0, DataSink::Call, &out), 0);
    const Bytes raw = framebuilder::Serialize(frames);
    ASSERT_EQ(Converter_Input(h, raw.data(), int(raw.size())), 0);
    ASSERT_TRUE(tried.Wait(20000));  // the worker's first MP4 bytes
    ASSERT_EQ(Converter_Destroy(h), 0);
    EXPECT_EQ(destroy_result, 1);
    EXPECT_EQ(input_result, 1);

    Converter::TestSeams seams;
    seams.file_to_file_period_ms = 1;
    Converter::SetTestSeams(seams);
    const std::string source = dir_.file("s.raw");
    WriteFile(source, raw);
    ProgressSink p;
    p.destroy_from_callback = true;
    ASSERT_EQ(Converter_CreateFile(&h, source.c_str(), dir_.file("s.mp4").c_str(), 0, ProgressSink::Call, &p), 0);
    ASSERT_TRUE(p.full.Wait(20000));
    EXPECT_EQ(p.destroy_result, 1);
    EXPECT_EQ(Converter_Destroy(h), 0);
}

// Release finishes every open conversion as Destroy would.
TEST_F(Muxwell, ReleaseFinishesOpenConversions)
{
    const Bytes raw = framebuilder::Serialize(ClipFrames(false));
    DataSink a, b;
    int ha = -1, hb = -1;
    ASSERT_EQ(Converter_CreateStream(&ha, 0, DataSink::Call, &a), 0);
    ASSERT_EQ(Converter_CreateStream(&hb, 0, DataSink::Call, &b), 0);
    ASSERT_EQ(Converter_Input(ha, raw.data(), int(raw.size())), 0);
    ASSERT_EQ(Converter_Input(hb, raw.data(), int(raw.size()) / 2), 0);
    ASSERT_EQ(Converter_Release(), 0);
    const muxtest::Mp4 ma = muxtest::ReadMp4(a.bytes), mb = muxtest::ReadMp4(b.bytes);
    ASSERT_EQ(ma.error, "");
    ASSERT_EQ(mb.error, "");
    EXPECT_EQ(ma.tracks.at(0).sizes.size(), 50u);
    EXPECT_GT(mb.tracks.at(0).sizes.size(), 10u);
    EXPECT_EQ(Converter_Initialize(), 0);
}

// The journaled format holds the samples of the plain one, in mdat boxes of
// half a second behind their journal boxes; cut while being written, the
// file is finished from the journal with the samples that made it to disk.
TEST_F(Muxwell, TheJournaledFormatHoldsTheSameSamplesAndCanBeFinishedAfterACut)
{
    for (bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "H.265 + A-law" : "H.264 + A-law");
        const Bytes raw = framebuilder::Serialize(ClipFrames(h265, 3));
        auto push = [&](int format) {
            DataSink sink;
            int h = -1;
            EXPECT_EQ(Converter_CreateStream(&h, format, DataSink::Call, &sink), 0);
            EXPECT_EQ(Converter_Input(h, raw.data(), int(raw.size())), 0);
            EXPECT_EQ(Converter_Destroy(h), 0);
            return sink.bytes;
        };
        const muxtest::Mp4 plain = muxtest::ReadMp4(push(CONVERTER_FORMAT_MP4));
        const Bytes journaled_bytes = push(CONVERTER_FORMAT_MP4_JOURNALED);
        const muxtest::Mp4 journaled = muxtest::ReadMp4(journaled_bytes);
        ASSERT_EQ(plain.error, "");
        ASSERT_EQ(journaled.error, "");
        ASSERT_EQ(journaled.tracks.size(), 2u);
        for (size_t t = 0; t < 2; ++t) {
            ASSERT_EQ(journaled.tracks[t].sizes.size(), plain.tracks[t].sizes.size());
            EXPECT_EQ(journaled.tracks[t].durations, plain.tracks[t].durations);
            EXPECT_EQ(journaled.tracks[t].stss, plain.tracks[t].stss);
            for (size_t i = 0; i < plain.tracks[t].sizes.size(); ++i)
                ASSERT_EQ(journaled.Sample(t, i), plain.Sample(t, i)) << t << " " << i;
        }
        std::vector<const mp4test::Box*> mdats;
        for (const auto& b : journaled.boxes)
            if (b.type == "mdat")
                mdats.push_back(&b);
        EXPECT_GE(mdats.size(), 12u) << "6 s of media, half a second per mdat";

        // Cut inside the seventh mdat, as a kill might leave the file.
        ASSERT_GE(mdats.size(), 7u);
        const uint64_t cut = mdats[6]->body() + (mdats[6]->size - 8) / 3;
        const Bytes damaged(journaled_bytes.begin(), journaled_bytes.begin() + ptrdiff_t(cut));
        mp4::RecoveryPlan plan;
        const muxtest::Mp4 finished =
            muxtest::ReadMp4(mp4test::FinishOnDisk(damaged, dir_.file(h265 ? "cut265.mp4" : "cut264.mp4"), &plan));
        ASSERT_EQ(plan.result, mp4::RecoveryPlan::Result::Finish) << plan.why;
        ASSERT_EQ(finished.error, "");
        const auto& video = finished.tracks.at(0);
        EXPECT_GE(video.sizes.size(), 75u) << "the first three seconds at least";
        EXPECT_LT(video.sizes.size(), plain.tracks[0].sizes.size());
        for (size_t i = 0; i < video.sizes.size(); ++i)
            ASSERT_EQ(finished.Sample(0, i), plain.Sample(0, i)) << i;
        EXPECT_NEAR(plan.seconds, double(finished.Duration(0)) / 90000, 0.1);
    }
}

}  // namespace
