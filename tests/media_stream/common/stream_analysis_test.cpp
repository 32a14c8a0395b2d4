#include "debug_log.h"
#include "frame_builder.h"
#include "frame_walker.h"
#include "media/frame_stream_file.h"
#include "media_test_support.h"
#include "mirror_ring.h"
#include "stream_analysis.h"

#include <system/event.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using MediaStream::AnalysisEnd;
using MediaStream::CStreamAnalysis;
using MediaStream::FrameWalker;
using testsupport::Append;
using testsupport::HeaderBlock;
using testsupport::MakeFrame;

namespace {

constexpr uint8_t kKey = MEDIA_FRAME_TYPE_KEY;
constexpr uint8_t kP = MEDIA_FRAME_TYPE_VIDEO;
constexpr uint8_t kAudio = MEDIA_FRAME_TYPE_AUDIO;

struct Seen {
    bool block = false;
    uint8_t frame_type = 0;
    uint32_t stamp = 0;
    int rate = 0;
    uint64_t consumed_before = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Seen& o) const
    {
        return block == o.block && frame_type == o.frame_type && stamp == o.stamp && bytes == o.bytes;
    }
};

// Records what a splitter hands on; thread-safe, and can hold the worker
// inside DisposeFrame until released.
class Recorder : public MediaStream::IAnalysisEvent {
public:
    explicit Recorder(const FrameWalker* walker = nullptr, const CStreamAnalysis* splitter = nullptr)
        : walker_(walker), splitter_(splitter) {}

    int DisposeHeaderBlock(const StreamHeaderBlock* b) override
    {
        std::lock_guard l(m_);
        Seen s;
        s.block = true;
        s.bytes.assign(reinterpret_cast<const uint8_t*>(b), reinterpret_cast<const uint8_t*>(b) + 19);
        seen_.push_back(std::move(s));
        return 0;
    }
    int DisposeFrame(const MediaFrameHeader* h, int rate, const uint8_t* frame, uint32_t length) override
    {
        entered_.Set();
        if (gate_)
            gate_->Wait(-1);
        if (on_frame_)
            on_frame_();
        std::lock_guard l(m_);
        Seen s;
        s.frame_type = h->frame_type;
        s.stamp = h->time_stamp;
        s.rate = rate;
        s.consumed_before = walker_ ? walker_->Consumed() : splitter_ ? splitter_->Consumed() : 0;
        s.bytes.assign(frame, frame + length);
        EXPECT_EQ(length, MEDIA_FRAME_HEADER_SIZE + h->payload_length);
        seen_.push_back(std::move(s));
        return 0;
    }
    void DisposeEnd(const AnalysisEnd& e) override
    {
        {
            std::lock_guard l(m_);
            end_ = e;
            ++ends_;
        }
        ended_.Set();
    }

    std::vector<Seen> seen()
    {
        std::lock_guard l(m_);
        return seen_;
    }
    std::vector<int> rates()
    {
        std::vector<int> r;
        for (const Seen& s : seen())
            if (!s.block)
                r.push_back(s.rate);
        return r;
    }
    bool WaitEnd(int ms = 20000) { return ended_.Wait(ms); }
    AnalysisEnd end()
    {
        std::lock_guard l(m_);
        return end_;
    }
    int ends()
    {
        std::lock_guard l(m_);
        return ends_;
    }

    platform::Event* gate_ = nullptr;
    platform::Event entered_{true, false};
    std::function<void()> on_frame_;

private:
    const FrameWalker* walker_;
    const CStreamAnalysis* splitter_;
    std::mutex m_;
    std::vector<Seen> seen_;
    AnalysisEnd end_;
    int ends_ = 0;
    platform::Event ended_{true, false};
};

struct LogLines {
    std::vector<std::string> lines;
    LogLines()
    {
        System::SetDebugSink([](const char* line, void* u) { static_cast<LogLines*>(u)->lines.push_back(line); }, this);
    }
    ~LogLines() { System::SetDebugSink(nullptr, nullptr); }
    int Count(const std::string& word) const
    {
        int n = 0;
        for (const std::string& l : lines)
            n += l.find(word) != std::string::npos;
        return n;
    }
};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        Append(out, p);
    return out;
}

TEST(FrameWalker, WarmUpRateFromTheFirstTwoVideoFrames)
{
    struct Case {
        const char* name;
        uint32_t first, second;
        int rate;
        bool failed_line;
    } cases[] = {
        {"3600 ticks", 1000, 4600, 25, false},
        {"3000 ticks", 0, 3000, 30, false},
        {"1 tick", 7, 8, 90000, false},
        {"89999 ticks", 0, 89999, 1, false},
        {"exactly 90000 ticks falls back", 0, 90000, 25, true},
        {"backward step falls back", 5000, 1400, 25, true},
        {"equal stamps fall back", 3600, 3600, 25, true},
        {"wrap of the 32-bit stamp", 0xFFFFF000u, 0x00000010u, 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const std::vector<uint8_t> buf =
            Cat({MakeFrame(kKey, 0, c.first, 100), MakeFrame(kP, 0, c.second, 50), MakeFrame(kP, 0, c.second + 3600, 10)});
        FrameWalker w;
        w.Reset(CStreamAnalysis::kBufferSize, false);
        Recorder r(&w);
        w.Walk(buf.data(), buf.size(), false, false, &r);
        ASSERT_FALSE(r.rates().empty());
        EXPECT_EQ(r.rates()[0], c.rate);
        EXPECT_EQ(log.Count("Failed"), c.failed_line ? 1 : 0);
    }
}

TEST(FrameWalker, WarmUpWaitsAndLosesNothing)
{
    FrameWalker w;
    w.Reset(CStreamAnalysis::kBufferSize, false);
    Recorder r(&w);
    const std::vector<uint8_t> a1 = MakeFrame(kAudio, 1, 0, 320), a2 = MakeFrame(kAudio, 1, 3600, 320);
    const std::vector<uint8_t> v1 = MakeFrame(kKey, 0, 0, 1000), v2 = MakeFrame(kP, 0, 3600, 400);
    std::vector<uint8_t> buf = Cat({HeaderBlock(), a1, a2, v1});
    // Audio, a block and a cut-off first video frame whose successor's
    // header is already there: not yet.
    std::vector<uint8_t> cut = Cat({HeaderBlock(), a1, a2});
    Append(cut, std::span(v1).first(500));
    EXPECT_EQ(w.Walk(cut.data(), cut.size(), false, false, &r), 0u);
    EXPECT_EQ(w.Walk(buf.data(), buf.size(), false, false, &r), 0u) << "audio does not count towards the warm-up";
    EXPECT_TRUE(r.seen().empty());
    EXPECT_EQ(w.FrameRate(), 0);
    Append(buf, v2);
    const size_t walked = w.Walk(buf.data(), buf.size(), false, false, &r);
    EXPECT_EQ(w.FrameRate(), 25);
    const std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].block);
    EXPECT_EQ(seen[1].bytes, a1) << "the first frame in the buffer comes first";
    EXPECT_EQ(seen[2].bytes, a2);
    EXPECT_EQ(seen[3].bytes, v1);
    EXPECT_EQ(seen[4].bytes, v2);
    EXPECT_EQ(seen[1].consumed_before, 19u);
    EXPECT_EQ(walked, 19 + a1.size() + a2.size() + v1.size() + v2.size());
    EXPECT_EQ(w.Consumed(), walked);
}

TEST(FrameWalker, RateFollowsVideoStampsOnly)
{
    FrameWalker w;
    w.Reset(CStreamAnalysis::kBufferSize, false);
    Recorder r(&w);
    const std::vector<uint8_t> buf = Cat({
        MakeFrame(kKey, 0, 0, 10), MakeFrame(kP, 0, 3600, 10),  // 25
        MakeFrame(kP, 0, 7350, 10),                             // 3750 ticks: 24
        MakeFrame(kAudio, 1, 8000, 10),                         // audio: unchanged
        MakeFrame(0x80, 0, 9000, 10),                           // 0x80..0x87 are not video
        MakeFrame(kP, 0, 7350, 10),                             // repeated stamp: unchanged
        MakeFrame(kP, 0, 200000, 10),                           // gap above a second: unchanged
        MakeFrame(kP, 0, 203000, 10),                           // 3000: 30
        MakeFrame(kP, 0, 100, 10),                              // backward: unchanged
        MakeFrame(kAudio, 1, 0, 10),
    });
    w.Walk(buf.data(), buf.size(), false, false, &r);
    EXPECT_EQ(r.rates(), (std::vector<int>{25, 25, 24, 24, 24, 24, 24, 30, 30, 30}));
}

TEST(FrameWalker, GarbageBlocksFalseStartsAndTheEndOfInput)
{
    LogLines log;
    FrameWalker w;
    const uint32_t cap = 4096;
    w.Reset(cap, true);
    Recorder r(&w);
    const std::vector<uint8_t> v1 = MakeFrame(kKey, 0, 0, 100), v2 = MakeFrame(kP, 0, 3600, 100);
    std::vector<uint8_t> huge = MakeFrame(kP, 0, 7200, 8);
    huge[24] = 0xF0;  // payload length 0xFFFFFFF0: 28 + it would wrap 32 bits
    huge[25] = huge[26] = huge[27] = 0xFF;
    std::vector<uint8_t> over = MakeFrame(kP, 0, 7200, 8);
    media_wr_le32(over.data() + 24, cap);  // 28 + cap can never fit
    const std::vector<uint8_t> fits = MakeFrame(kP, 0, 10800, cap - 28);
    const std::vector<uint8_t> garbage{0xDE, 0xAD, 0x00, 0x00, 0x01, 0xB5, 0x00, 0x00};
    const std::vector<uint8_t> empty = MakeFrame(kP, 0, 14400, 0);
    const std::vector<uint8_t> buf = Cat({v1, garbage, HeaderBlock(), v2, huge, over, fits, empty});
    size_t walked = w.Walk(buf.data(), buf.size(), false, false, &r);
    std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].bytes, v1);
    EXPECT_TRUE(seen[1].block);
    EXPECT_EQ(seen[2].bytes, v2);
    // The false headers and their bytes were skipped; the frame of exactly
    // the buffer's size came through whole.
    EXPECT_EQ(seen[3].bytes, fits);
    EXPECT_EQ(seen[3].consumed_before, v1.size() + garbage.size() + 19 + v2.size() + huge.size() + over.size());
    // The warm-up scan and the delivery walk each report the garbage.
    EXPECT_EQ(log.Count("Skip Error"), int(2 * garbage.size() + huge.size() + over.size()));
    EXPECT_NE(log.lines.front().find("Skip Error [0xde 0xad 0x0 0x0]"), std::string::npos);
    EXPECT_EQ(walked, buf.size() - empty.size()) << "an empty last frame waits for more than a header's worth";

    // At the end of the input the empty frame is handed on too.
    const std::vector<uint8_t> rest(buf.end() - long(empty.size()), buf.end());
    EXPECT_EQ(w.Walk(rest.data(), rest.size(), false, true, &r), rest.size());
    EXPECT_EQ(r.seen().back().bytes, empty);
    EXPECT_EQ(w.Delivered(), v1.size() + 19 + v2.size() + fits.size() + empty.size());
    EXPECT_EQ(w.Consumed(), buf.size());
}

TEST(FrameWalker, CutOffLastFrameIsSkippedAtTheEnd)
{
    FrameWalker w;
    w.Reset(CStreamAnalysis::kBufferSize, false);
    Recorder r(&w);
    const std::vector<uint8_t> v1 = MakeFrame(kKey, 0, 0, 100), v2 = MakeFrame(kP, 0, 3600, 100);
    std::vector<uint8_t> buf = Cat({v1, v2});
    // A frame cut off in its payload, whose bytes hide a whole audio frame.
    std::vector<uint8_t> cut = MakeFrame(kP, 0, 7200, 5000);
    cut.resize(60);
    const std::vector<uint8_t> a = MakeFrame(kAudio, 2, 7200, 20);
    Append(buf, cut);
    Append(buf, a);
    EXPECT_EQ(w.Walk(buf.data(), buf.size(), false, false, &r), v1.size() + v2.size());
    const std::vector<uint8_t> rest(buf.begin() + long(v1.size() + v2.size()), buf.end());
    EXPECT_EQ(w.Walk(rest.data(), rest.size(), false, true, &r), rest.size());
    const std::vector<Seen> seen = r.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].bytes, a) << "what follows a frame that cannot complete is still found";
    EXPECT_EQ(w.Consumed(), buf.size());
    EXPECT_EQ(w.Delivered(), v1.size() + v2.size() + a.size());
}

TEST(FrameWalker, FewerThanTwoVideoFramesFallBackWhenFullOrEnded)
{
    struct Case {
        const char* name;
        bool full, ended;
        size_t delivered;
    } cases[] = {
        {"buffer not full, input open: wait", false, false, 0},
        {"buffer full", true, false, 4},
        {"input ended", false, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        FrameWalker w;
        w.Reset(CStreamAnalysis::kBufferSize, false);
        Recorder r(&w);
        const std::vector<uint8_t> buf = Cat({MakeFrame(kAudio, 1, 0, 320), MakeFrame(kKey, 0, 0, 900),
                                              MakeFrame(kAudio, 1, 3600, 320), MakeFrame(kAudio, 1, 7200, 320)});
        w.Walk(buf.data(), buf.size(), c.full, c.ended, &r);
        EXPECT_EQ(r.seen().size(), c.delivered);
        EXPECT_EQ(w.FrameRate(), c.delivered ? 25 : 0);
        EXPECT_EQ(log.Count("Failed"), c.delivered ? 1 : 0);
    }
}

// A stream from the fixture clips: H.264 video with G.711 audio, a header
// block first.
std::vector<uint8_t> ClipStream(std::vector<framebuilder::Frame>* frames = nullptr, int loops = 1)
{
    std::vector<framebuilder::AccessUnit> video;
    EXPECT_TRUE(framebuilder::ReadAnnexB(std::string(TALVORO_FIXTURE_DIR) + "/clips/h264_640x360_high.h264", "h264", video));
    const auto audio = framebuilder::ReadG711Blocks(std::string(TALVORO_FIXTURE_DIR) + "/clips/tone.alaw");
    framebuilder::BuildOptions opt;
    opt.loops = loops;
    std::vector<framebuilder::Frame> f = framebuilder::BuildFrames(video, audio, opt);
    if (frames)
        *frames = f;
    return framebuilder::Serialize(f, true);
}

// What the raw-recording reader makes of the same bytes.
std::vector<Seen> Reference(const std::vector<uint8_t>& bytes)
{
    std::vector<Seen> out;
    DRSA_Media::FrameStreamReader reader(bytes);
    DRSA_Media::FrameStreamItem item;
    while (reader.Next(item)) {
        Seen s;
        s.block = item.kind == DRSA_Media::FrameStreamItem::HeaderBlock;
        if (!s.block) {
            s.frame_type = item.header.frame_type;
            s.stamp = item.header.time_stamp;
        }
        s.bytes.assign(item.bytes.begin(), item.bytes.end());
        out.push_back(std::move(s));
    }
    return out;
}

// A source that reads into the splitter's buffer itself (InputFrom), as a
// file does: each read takes a random share of the room it is given.
struct ReadSource {
    const uint8_t* p;
    size_t left;
    testsupport::Rng* rng;

    static size_t Fill(void* context, uint8_t* room, size_t size)
    {
        auto* s = static_cast<ReadSource*>(context);
        size_t n = std::min(size, s->left);
        if (s->rng && n > 1)
            n = 1 + s->rng->Below(n);
        std::memcpy(room, s->p, n);
        s->p += n;
        s->left -= n;
        return n;
    }
};

enum class Feed { Copied, ReadInPlace };

std::vector<Seen> RunSplitter(const std::vector<uint8_t>& bytes, testsupport::Rng* chunking, size_t max_chunk,
                              AnalysisEnd* end = nullptr, uint32_t buffer = CStreamAnalysis::kBufferSize,
                              uint32_t first_buffer = 0, std::vector<int>* rates = nullptr, Feed feed = Feed::Copied)
{
    CStreamAnalysis s;
    Recorder r(nullptr, &s);
    CStreamAnalysis::Options opt;
    opt.buffer_size = buffer;
    opt.initial_buffer_size = first_buffer;
    EXPECT_EQ(s.Create(&r, opt), 0);
    if (feed == Feed::ReadInPlace) {
        ReadSource source{bytes.data(), bytes.size(), chunking};
        while (source.left > 0) {
            const int64_t got = s.InputFrom(max_chunk, &ReadSource::Fill, &source);
            EXPECT_GT(got, 0);
            if (got <= 0)
                break;
        }
        // As a file reader ends: one more read finds nothing, often once
        // the worker has walked every byte, so that the emptied ring starts
        // again at its beginning on a read that brings nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (s.Consumed() < bytes.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(s.InputFrom(max_chunk, &ReadSource::Fill, &source), 0);
    }
    size_t at = feed == Feed::Copied ? 0 : bytes.size();
    while (at < bytes.size()) {
        const size_t n = chunking ? std::min(bytes.size() - at, 1 + chunking->Below(max_chunk)) : bytes.size();
        EXPECT_EQ(s.Input(bytes.data() + at, int64_t(n)), 0);
        at += n;
    }
    EXPECT_EQ(s.InputEnd(), 0);
    EXPECT_TRUE(r.WaitEnd());
    EXPECT_EQ(s.Destroy(), 0);
    EXPECT_EQ(r.ends(), 1);
    if (end)
        *end = r.end();
    if (rates)
        *rates = r.rates();
    return r.seen();
}

TEST(StreamAnalysis, RandomChunkingGivesTheSameFrames)
{
    const std::vector<uint8_t> stream = ClipStream();
    const std::vector<Seen> expected = Reference(stream);
    ASSERT_GT(expected.size(), 100u);
    struct Case {
        const char* name;
        uint64_t seed;
        size_t max_chunk;
        Feed feed = Feed::Copied;
        uint32_t buffer = CStreamAnalysis::kBufferSize;
    } cases[] = {
        {"one call", 0, 0},
        {"pieces up to 7 bytes", 1, 7},
        {"pieces up to 100 bytes", 2, 100},
        {"pieces up to 4 KB", 3, 4096},
        {"pieces up to 300 KB", 4, 300000},
        {"read in place, 64 KB a call", 0, 65536, Feed::ReadInPlace},
        {"read in place, short reads", 5, 65536, Feed::ReadInPlace},
        {"read in place around a 64 KB ring", 6, 65536, Feed::ReadInPlace, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Rng rng(c.seed);
        AnalysisEnd end;
        const std::vector<Seen> seen =
            RunSplitter(stream, c.seed ? &rng : nullptr, c.max_chunk, &end, c.buffer, 0, nullptr, c.feed);
        EXPECT_TRUE(seen == expected);
        EXPECT_EQ(end.consumed, stream.size());
        EXPECT_EQ(end.delivered, stream.size());
    }
}

TEST(StreamAnalysis, GarbageBetweenFramesAndInputBeyondTheBuffer)
{
    std::vector<framebuilder::Frame> frames;
    ClipStream(&frames, 80);
    testsupport::Rng rng(42);
    std::vector<uint8_t> dirty;
    std::vector<uint8_t> clean;
    uint64_t garbage = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t> f = framebuilder::Serialize({frames[i]}, false);
        Append(dirty, f);
        Append(clean, f);
        if (i % 7 == 3) {
            // Random bytes, with the odd 00 00 01 but never a frame or
            // block start code.
            std::vector<uint8_t> g(1 + rng.Below(200));
            for (auto& b : g)
                b = uint8_t(rng.Below(4) == 0 ? 0 : rng.Below(3) == 0 ? 1 : rng.Next());
            for (size_t k = 0; k + 3 < g.size(); ++k)
                if (g[k] == 0 && g[k + 1] == 0 && g[k + 2] == 1 && (g[k + 3] & 0xFE) == 0xB6)
                    g[k + 3] = 0x55;
            Append(dirty, g);
            garbage += g.size();
        }
    }
    ASSERT_GT(dirty.size(), 2u * CStreamAnalysis::kBufferSize) << "one Input larger than the buffer";
    AnalysisEnd end;
    const std::vector<Seen> seen = RunSplitter(dirty, nullptr, 0, &end);
    EXPECT_TRUE(seen == Reference(clean));
    EXPECT_EQ(end.consumed, dirty.size());
    EXPECT_EQ(end.delivered, dirty.size() - garbage);
}

TEST(StreamAnalysis, FramesAcrossTheEndOfTheRingArriveWhole)
{
    // Small buffers, so that frames keep crossing the end of the ring and
    // the buffer runs full; one frame is exactly the buffer's size. 5000
    // is no whole number of pages: the ring is larger than the buffer.
    for (const uint32_t buffer : {5000u, 8192u}) {
        SCOPED_TRACE(buffer);
        testsupport::Rng rng(buffer);
        std::vector<uint8_t> stream;
        uint32_t stamp = 0;
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> payload(i == 150 ? buffer - MEDIA_FRAME_HEADER_SIZE : 1 + rng.Below(buffer / 2));
            for (uint8_t& b : payload)
                b = uint8_t(rng.Next());
            Append(stream, MakeFrame(i % 3 ? kP : kKey, 0, stamp += 3600, payload));
        }
        testsupport::Rng chunks(buffer + 1);
        AnalysisEnd end;
        const std::vector<Seen> seen = RunSplitter(stream, &chunks, 3000, &end, buffer);
        EXPECT_TRUE(seen == Reference(stream));
        EXPECT_EQ(end.delivered, stream.size());
    }
}

// A buffer that starts small grows to take what does not fit it: frames
// longer than it, and a first two video frames that do not fit it together
// (the rate is read from them, not guessed). A frame longer than the most
// it may grow to is skipped as any false start is, and one cut off by the
// end of the input is dropped, as with a buffer of that size from the
// start.
TEST(StreamAnalysis, ASmallFirstBufferGrowsForLongerFrames)
{
    constexpr uint32_t kFirst = 8192, kMost = 100000;
    testsupport::Rng rng(11);
    const auto video = [&](int i, size_t payload) {
        std::vector<uint8_t> p(payload);
        for (uint8_t& b : p)
            b = uint8_t(rng.Below(255) + 1);  // no start codes inside
        return MakeFrame(i % 30 ? kP : kKey, 0, uint32_t(i) * 3000, p);  // 30 pictures a second
    };
    std::vector<uint8_t> clean, dirty;
    uint64_t dropped = 0;
    for (int i = 0; i < 120; ++i) {
        // The first key frame alone outgrows the first buffer twice.
        const size_t size = i == 0 ? 20000 : i % 30 == 0 ? 60000 + size_t(i) * 100 : 1 + rng.Below(3000);
        const std::vector<uint8_t> f = video(i, size), a = MakeFrame(kAudio, 1, uint32_t(i) * 3000, 320);
        Append(clean, f);
        Append(clean, a);
        Append(dirty, f);
        Append(dirty, a);
        if (i == 50) {
            const std::vector<uint8_t> huge = video(i, kMost);  // 28 bytes over
            Append(dirty, huge);
            dropped += huge.size();
        }
    }
    std::vector<uint8_t> cut = video(120, 50000);
    cut.resize(30000);
    Append(dirty, cut);
    dropped += cut.size();

    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
        uint64_t seed;
        size_t max_chunk;
        uint32_t first;
    } cases[] = {
        {"one call", clean, 0, 0, kFirst},
        {"pieces up to 3000 bytes", clean, 1, 3000, kFirst},
        {"pieces up to 300 KB", clean, 2, 300000, kFirst},
        {"a frame too long and one cut off", dirty, 3, 5000, kFirst},
        {"the same, the whole buffer at once", dirty, 3, 5000, 0},
    };
    const std::vector<Seen> expected = Reference(clean);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Rng chunks(c.seed);
        AnalysisEnd end;
        std::vector<int> rates;
        const std::vector<Seen> seen =
            RunSplitter(c.bytes, c.seed ? &chunks : nullptr, c.max_chunk, &end, kMost, c.first, &rates);
        EXPECT_TRUE(seen == expected);
        EXPECT_EQ(end.consumed, c.bytes.size());
        EXPECT_EQ(end.delivered, c.bytes.size() - (&c.bytes == &dirty ? dropped : 0));
        EXPECT_EQ(std::count(rates.begin(), rates.end(), 30), std::ptrdiff_t(rates.size()));
    }
}

// A live stream: each frame is handed on before the next comes, so the
// ring is (nearly always) empty at an Input and starts again at its
// beginning. Frames of every size, many longer than the ring is from where
// the last one ended; they come whole and in order, with none of the bytes
// that lay there before.
TEST(StreamAnalysis, AnEmptiedRingStartsAgainAtItsBeginning)
{
    struct Sink : MediaStream::IAnalysisEvent {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<const uint8_t*> at;
        int DisposeHeaderBlock(const StreamHeaderBlock*) override { return 0; }
        int DisposeFrame(const MediaFrameHeader*, int, const uint8_t* frame, uint32_t length) override
        {
            std::lock_guard l(m);
            frames.emplace_back(frame, frame + length);
            at.push_back(frame);
            cv.notify_all();
            return 0;
        }
        void DisposeEnd(const AnalysisEnd&) override {}
        bool WaitFor(size_t n)
        {
            std::unique_lock l(m);
            return cv.wait_for(l, std::chrono::seconds(20), [&] { return frames.size() >= n; });
        }
    };
    for (const uint32_t buffer : {5000u, 8192u, CStreamAnalysis::kBufferSize}) {
        SCOPED_TRACE(buffer);
        testsupport::Rng rng(buffer + 7);
        std::vector<std::vector<uint8_t>> frames;
        uint32_t stamp = 0;
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> payload(1 + rng.Below(std::min<uint32_t>(buffer, 20000) - MEDIA_FRAME_HEADER_SIZE));
            for (uint8_t& b : payload)
                b = uint8_t(rng.Next());
            frames.push_back(MakeFrame(i % 25 ? kP : kKey, 0, stamp += 3600, payload));
        }
        CStreamAnalysis s;
        Sink sink;
        CStreamAnalysis::Options opt;
        opt.buffer_size = buffer;
        ASSERT_EQ(s.Create(&sink, opt), 0);
        // The first two give the rate; then one frame per Input, each
        // waited for.
        ASSERT_EQ(s.Input(Cat({frames[0], frames[1]}).data(), int64_t(frames[0].size() + frames[1].size())), 0);
        for (size_t i = 2; i < frames.size(); ++i) {
            ASSERT_TRUE(sink.WaitFor(i));
            ASSERT_EQ(s.Input(frames[i].data(), int64_t(frames[i].size())), 0);
        }
        ASSERT_EQ(s.InputEnd(), 0);
        ASSERT_TRUE(sink.WaitFor(frames.size()));
        ASSERT_EQ(s.Destroy(), 0);
        ASSERT_EQ(sink.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(sink.frames[i], frames[i]) << "frame " << i;
        // A later frame comes into an empty ring, at its start, unless the
        // worker had not yet given back the room of the frame before (it
        // does so just after handing the frame on): often, not always.
        EXPECT_GT(std::count(sink.at.begin() + 2, sink.at.end(), sink.at[0]), 0);
    }
}

TEST(MirrorRing, BytesPastTheEndAreThoseAtTheStartAndRingsAreReused)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    MediaStream::MirrorRing ring;
    ASSERT_TRUE(ring.Acquire(7 * page - 100));
    const size_t size = ring.Size();
    EXPECT_EQ(size, 7 * page);
    const char text[] = "written across the end";
    std::memcpy(ring.At(size - 8), text, sizeof text);
    EXPECT_EQ(std::memcmp(ring.At(0), text + 8, sizeof text - 8), 0);
    EXPECT_EQ(ring.At(size + 3), ring.At(3));
    const uint8_t* first = ring.At(0);
    ring.Release();
    EXPECT_FALSE(ring.Mapped());
    MediaStream::MirrorRing again;
    ASSERT_TRUE(again.Acquire(size));
    EXPECT_EQ(again.At(0), first) << "a released ring is kept for the next of its size";
}

TEST(StreamAnalysis, CorruptAndTruncatedInputNeitherHangsNorCrashes)
{
    std::vector<framebuilder::Frame> frames;
    const std::vector<uint8_t> stream = ClipStream(&frames);
    testsupport::Rng rng(7);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> bytes = stream;
        // Corrupt a few payload lengths and cut the stream somewhere.
        DRSA_Media::FrameStreamReader reader(stream);
        DRSA_Media::FrameStreamItem item;
        std::vector<uint64_t> offsets;
        while (reader.Next(item))
            if (item.kind == DRSA_Media::FrameStreamItem::Frame)
                offsets.push_back(item.offset);
        for (int k = 0; k < 3; ++k) {
            const uint64_t at = offsets[rng.Below(offsets.size())];
            const uint32_t values[] = {0xFFFFFFFFu, 0x7FFFFFFFu, CStreamAnalysis::kBufferSize, uint32_t(rng.Next()),
                                       uint32_t(rng.Below(100000))};
            media_wr_le32(bytes.data() + at + 24, values[rng.Below(5)]);
        }
        bytes.resize(bytes.size() - rng.Below(bytes.size() / 2));
        AnalysisEnd end;
        testsupport::Rng chunks(round + 1);
        const std::vector<Seen> seen = RunSplitter(bytes, &chunks, 70000, &end, 256 * 1024);
        EXPECT_EQ(end.consumed, bytes.size());
        uint64_t delivered = 0;
        for (const Seen& s : seen) {
            delivered += s.bytes.size();
            ASSERT_TRUE(s.block ? media_is_block_start(s.bytes.data(), s.bytes.size())
                                : media_is_frame_start(s.bytes.data(), s.bytes.size()));
        }
        EXPECT_EQ(end.delivered, delivered);
    }
}

TEST(StreamAnalysis, BadInputCallsFail)
{
    LogLines log;
    CStreamAnalysis s;
    Recorder r;
    const uint8_t byte = 0;
    EXPECT_EQ(s.Input(&byte, 1), 1) << "not created";
    ASSERT_EQ(s.Create(&r), 0);
    EXPECT_EQ(s.Create(&r), 1);
    EXPECT_EQ(s.Input(nullptr, 10), 1);
    EXPECT_EQ(s.Input(&byte, 0), 1);
    EXPECT_EQ(s.Input(&byte, -1), 1);
    EXPECT_EQ(s.Input(&byte, int64_t{-1} << 40), 1);
    ReadSource none{&byte, 1, nullptr};
    EXPECT_EQ(s.InputFrom(0, &ReadSource::Fill, &none), -1);
    EXPECT_EQ(s.InputFrom(1, nullptr, &none), -1);
    EXPECT_EQ(s.InputEnd(), 0);
    EXPECT_EQ(s.InputEnd(), 1);
    EXPECT_EQ(s.Input(&byte, 1), 1) << "input after its end";
    EXPECT_EQ(s.InputFrom(1, &ReadSource::Fill, &none), -1) << "input after its end";
    EXPECT_EQ(none.left, 1u) << "nothing read from a source the splitter does not take";
    EXPECT_TRUE(r.WaitEnd());
    EXPECT_EQ(s.Destroy(), 0);
    EXPECT_EQ(s.Destroy(), 0);
    EXPECT_EQ(s.Input(&byte, 1), 1);
    EXPECT_GE(log.Count("Failed"), 10);
    // A splitter may be created again after Destroy.
    EXPECT_EQ(s.Create(&r), 0);
    EXPECT_EQ(s.FrameRate(), 0);
    EXPECT_EQ(s.Consumed(), 0u);
}

TEST(StreamAnalysis, StopReleasesAFeederWaitingForRoomAndDestroyReturns)
{
    // The receiver holds the worker, so a 64 KB buffer fills and the feeder
    // waits for room; stopping must release it at once.
    platform::Event gate(true, false);
    CStreamAnalysis s;
    Recorder r(nullptr, &s);
    r.gate_ = &gate;
    CStreamAnalysis::Options opt;
    opt.buffer_size = 65536;
    ASSERT_EQ(s.Create(&r, opt), 0);
    const std::vector<uint8_t> stream = ClipStream(nullptr, 4);
    ASSERT_GT(stream.size(), 3u * opt.buffer_size);
    std::atomic<int> result{-1};
    std::thread feeder([&] { result = s.Input(stream.data(), int64_t(stream.size())); });
    ASSERT_TRUE(r.entered_.Wait(20000));
    s.Stop();
    feeder.join();
    EXPECT_EQ(result, 1);
    gate.Set();
    EXPECT_EQ(s.Destroy(), 0);
    EXPECT_EQ(r.rates().size(), 1u) << "the worker stops at the next frame boundary";
}

TEST(StreamAnalysis, DestroyDuringWarmUpAndFromTheReceiver)
{
    {
        CStreamAnalysis s;
        Recorder r;
        ASSERT_EQ(s.Create(&r), 0);
        const std::vector<uint8_t> one = MakeFrame(kKey, 0, 0, 1000);
        EXPECT_EQ(s.Input(one.data(), int64_t(one.size())), 0);
        EXPECT_EQ(s.Destroy(), 0);
        EXPECT_TRUE(r.seen().empty());
    }
    // A receiver that feeds or destroys its own splitter is refused
    // instead of waiting for itself.
    CStreamAnalysis s;
    Recorder r(nullptr, &s);
    std::atomic<int> input_result{-1}, destroy_result{-1};
    r.on_frame_ = [&] {
        const uint8_t b = 0;
        input_result = s.Input(&b, 1);
        destroy_result = s.Destroy();
    };
    ASSERT_EQ(s.Create(&r), 0);
    const std::vector<uint8_t> two = Cat({MakeFrame(kKey, 0, 0, 10), MakeFrame(kP, 0, 3600, 10)});
    EXPECT_EQ(s.Input(two.data(), int64_t(two.size())), 0);
    while (destroy_result == -1)
        std::this_thread::yield();
    EXPECT_EQ(input_result, 1);
    EXPECT_EQ(destroy_result, 1);
    EXPECT_EQ(s.Destroy(), 0);
}

}  // namespace
