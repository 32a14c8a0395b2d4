/*
 * Drives the exported Parse_ functions with streams built in memory and checks the frames, end
 * reports, stream information and return codes that come back. Most tests follow one path: create
 * a parse with a Sink as the user pointer, feed it from a file or by Parse_Input, wait for the end
 * event, compare, then destroy the handle. The callbacks run on the library's side while the test
 * body waits, so the Sink carries everything between the two. A Sink lives on the test's stack, so
 * its parse has to be destroyed or the library released before the body returns.
 */
#include "frame_builder.h"
#include "media_test_support.h"
#include "test_support.h"

#include <sifton.h>
#include <system/event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::Append;
using testsupport::MakeFrame;

// Returns 0, or the number from 1 to 4 of the first group of checks that failed.
extern "C" int c_face_check(void);

namespace {

// A plain TEST without the fixture, because the C function calls Parse_Initialize itself and
// expects 0. Under Sifton the library would already be initialized, the call would return 1 and
// the check would fail with 3.
TEST(CFace, HeadersCompileAsCAndExportsLink) { EXPECT_EQ(c_face_check(), 0); }

struct Frame {
    int handle;
    uint64_t file_size, position, length;
    uint8_t frame_type;
    uint32_t stamp;
};

// Collects what a parse reports; thread-safe.
struct Sink {
    // Guards frames and ends. Tests read both without it once ended is set or Parse_Destroy has
    // returned.
    std::mutex m;
    std::vector<Frame> frames;
    std::vector<ParseEndInfo> ends;
    platform::Event ended{true, false};
    platform::Event entered{true, false};
    // When set, OnFrame blocks here before it records anything. One Set has to let the later
    // frames through as well, since each of them waits on the same event.
    platform::Event* gate = nullptr;
    std::function<void(int handle)> on_frame;

    // Uses EXPECT checks because the ASSERT macros return without a value and do not compile in a
    // function returning int. The gate and the on_frame hook run before the lock is taken, so a
    // held or re-entrant callback never blocks a test that reads the sink.
    static int OnFrame(int handle, uint64_t size, uint64_t position, const MediaFrameHeader* h, const uint8_t* frame,
                       uint64_t length, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        s->entered.Set();
        if (s->gate)
            s->gate->Wait(-1);
        EXPECT_TRUE(media_is_frame_start(frame, size_t(length)));
        EXPECT_EQ(length, MEDIA_FRAME_HEADER_SIZE + h->payload_length);
        if (s->on_frame)
            s->on_frame(handle);
        std::lock_guard l(s->m);
        s->frames.push_back({handle, size, position, length, h->frame_type, h->time_stamp});
        return 0;
    }
    static int OnEnd(int, const ParseEndInfo* info, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        {
            std::lock_guard l(s->m);
            // Stored before ended is set, so a test woken by that event finds the entry in place.
            s->ends.push_back(*info);
        }
        s->ended.Set();
        return 0;
    }
    std::vector<uint64_t> positions()
    {
        std::lock_guard l(m);
        std::vector<uint64_t> p;
        for (const Frame& f : frames)
            p.push_back(f.position);
        return p;
    }
    std::vector<uint64_t> sizes()
    {
        std::lock_guard l(m);
        std::vector<uint64_t> p;
        for (const Frame& f : frames)
            p.push_back(f.file_size);
        return p;
    }
};

class Sifton : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Parse_Initialize(), 0); }
    // Runs after the test body, so the library must be initialized again by then if the test
    // released it itself.
    void TearDown() override { Parse_Release(); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string p = dir_.file(name);
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before a parse opens it by the returned path. Empty bytes still
        // create an empty file.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return p;
    }
    testsupport::TempDir dir_{"sifton"};
};

// Three video frames of 1,000 payload bytes after the default header block.
std::vector<uint8_t> ThreeFrames()
{
    // The header block takes 19 bytes and each frame 1,028, a 28-byte header plus the payload, so
    // the frames start at 19, 1047 and 2075 and the stream ends at 3103. The stamps are 3,600
    // apart, which the parser reports as 25 frames a second (90,000 / 3,600). Several tests rely
    // on these numbers.
    std::vector<uint8_t> b = testsupport::HeaderBlock();
    Append(b, MakeFrame(MEDIA_FRAME_TYPE_KEY, 0, 0, 1000));
    Append(b, MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 0, 3600, 1000));
    Append(b, MakeFrame(MEDIA_FRAME_TYPE_VIDEO, 0, 7200, 1000));
    return b;
}

// Joins a video clip with the mu-law tone as audio. The codec byte is written as given and not
// derived from the format, so one H.264 clip can be labelled 0 or 3. A higher loops value makes a
// longer stream from the same clip.
std::vector<uint8_t> Clip(const char* file, const char* format, uint8_t codec, int loops = 1)
{
    std::vector<framebuilder::AccessUnit> video;
    EXPECT_TRUE(framebuilder::ReadAnnexB(std::string(TALVORO_FIXTURE_DIR) + "/clips/" + file, format, video));
    const auto audio = framebuilder::ReadG711Blocks(std::string(TALVORO_FIXTURE_DIR) + "/clips/tone.ulaw");
    framebuilder::BuildOptions opt;
    opt.video_codec = codec;
    opt.audio_codec = MEDIA_CODEC_G711U;
    opt.loops = loops;
    return framebuilder::Serialize(framebuilder::BuildFrames(video, audio, opt), true);
}

TEST_F(Sifton, FileParsePositionsSizeAndEnd)
{
    const std::vector<uint8_t> bytes = ThreeFrames();
    const std::string path = Write("three.raw", bytes);
    Sink sink;
    int h = -1;
    ASSERT_EQ(Parse_CreateFileToStreamEx(&h, path.c_str(), 0, Sink::OnFrame, Sink::OnEnd, &sink), 0);
    EXPECT_EQ(h, 0);
    ASSERT_TRUE(sink.ended.Wait(20000));
    // A file parse reports where each frame ends, counted from the start with the header block
    // included: 19 + 1028 = 1047, then 2075 and 3103. The last position therefore equals the file
    // size.
    EXPECT_EQ(sink.positions(), (std::vector<uint64_t>{1047, 2075, 3103}));
    EXPECT_EQ(sink.sizes(), (std::vector<uint64_t>{3103, 3103, 3103}));
    ASSERT_EQ(sink.ends.size(), 1u);
    EXPECT_EQ(sink.ends[0].file_size, 3103u);
    EXPECT_EQ(sink.ends[0].delivered, 3103u);
    EXPECT_EQ(sink.ends[0].consumed, 3103u);
    EXPECT_EQ(sink.ends[0].status, PARSE_END_COMPLETE);
    const uint8_t b = 0;
    EXPECT_EQ(Parse_Input(h, &b, 1), 1) << "input to a file parse";
    EXPECT_EQ(Parse_InputEnd(h), 1);
    EXPECT_EQ(Parse_Destroy(h), 0);
}

TEST_F(Sifton, PushedParseInPiecesOf100Bytes)
{
    const std::vector<uint8_t> bytes = ThreeFrames();
    Sink sink;
    int h = -1;
    ASSERT_EQ(Parse_CreateStreamEx(&h, 0, Sink::OnFrame, Sink::OnEnd, &sink), 0);
    StreamInformation info;
    // Before any input the sizes and the rate read 0 and both codecs -1, so -1 means unknown while
    // 0 is a real video codec.
    ASSERT_EQ(Parse_GetInformation(h, &info), 0);
    EXPECT_EQ(info.width, 0);
    EXPECT_EQ(info.height, 0);
    EXPECT_EQ(info.frame_rate, 0);
    EXPECT_EQ(info.video_codec, -1);
    EXPECT_EQ(info.audio_codec, -1);
    // 3,103 bytes make 31 pieces of 100 and a last one of 3. The third frame's header covers bytes
    // 2075 to 2102 and is cut at 2100, so the parser has to keep a partial header between calls.
    for (size_t at = 0; at < bytes.size(); at += 100)
        ASSERT_EQ(Parse_Input(h, bytes.data() + at, int(std::min<size_t>(100, bytes.size() - at))), 0);
    EXPECT_EQ(Parse_InputEnd(h), 0);
    ASSERT_TRUE(sink.ended.Wait(20000));
    // A pushed parse reports where each frame starts, unlike a file parse, which reports its end.
    // The total length is unknown here, so the file size stays 0 in the frames and in the end
    // report.
    EXPECT_EQ(sink.positions(), (std::vector<uint64_t>{19, 1047, 2075}));
    EXPECT_EQ(sink.sizes(), (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(sink.ends[0].file_size, 0u);
    EXPECT_EQ(sink.ends[0].consumed, bytes.size());
    EXPECT_EQ(Parse_Input(h, bytes.data(), 10), 1) << "input after its end";
    EXPECT_EQ(Parse_Input(h, bytes.data(), -10), 1);
    EXPECT_EQ(Parse_Destroy(h), 0);
}

TEST_F(Sifton, StreamInformationOfClips)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int width, height, rate, video, audio;
    } cases[] = {
        {"h264 high 640x360 (coded 368, cropped)", Clip("h264_640x360_high.h264", "h264", 0), 640, 360, 25, 0, 2},
        {"h264 as codec 3", Clip("h264_352x288_baseline.h264", "h264", 3), 352, 288, 25, 3, 2},
        {"h265 640x360", Clip("h265_640x360_main.hevc", "hevc", 4), 640, 360, 25, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        int h = -1;
        ASSERT_EQ(Parse_CreateFileToStreamEx(&h, Write("clip.raw", c.bytes).c_str(), 0, Sink::OnFrame, Sink::OnEnd,
                                             &sink),
                  0);
        ASSERT_TRUE(sink.ended.Wait(20000));
        StreamInformation info;
        // Filled with a pattern first, so the zeros expected in reserved prove that the call
        // writes the whole record and does not just leave those bytes alone.
        std::memset(&info, 0x77, sizeof info);
        ASSERT_EQ(Parse_GetInformation(h, &info), 0);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frame_rate, c.rate);
        EXPECT_EQ(info.video_codec, c.video);
        EXPECT_EQ(info.audio_codec, c.audio);
        EXPECT_EQ(info.reserved[0], 0);
        EXPECT_EQ(info.reserved[127], 0);
        EXPECT_EQ(sink.ends[0].status, PARSE_END_COMPLETE);
        // Delivered equals the full length, so the header block counts as delivered and no byte
        // was skipped.
        EXPECT_EQ(sink.ends[0].delivered, c.bytes.size());
        EXPECT_EQ(Parse_Destroy(h), 0);
    }
}

TEST_F(Sifton, H265SpsFoundByTypeNotByPlaceAndNonVideoTypesIgnored)
{
    // Key frames with an access unit delimiter between VPS and SPS, after a
    // frame of type 0x80 with another codec byte.
    std::vector<framebuilder::AccessUnit> video;
    ASSERT_TRUE(framebuilder::ReadAnnexB(std::string(TALVORO_FIXTURE_DIR) + "/clips/h265_352x288_main.hevc", "hevc", video));
    // The stream starts straight with a frame, without a header block. Codec 9 on this first frame
    // would show up in the stream information if the parser took the codec from any frame type.
    std::vector<uint8_t> bytes = MakeFrame(0x80, 9, 0, 64);
    uint32_t stamp = 0;
    for (const auto& au : video) {
        std::vector<uint8_t> payload = framebuilder::FourByteStartCodes(au.data);
        if (au.key) {
            // The H.265 unit type sits in bits 1 to 6 of the first byte: (0x46 >> 1) & 0x3F = 35,
            // an access unit delimiter. It pushes the SPS from second to third place, so a reader
            // that expects the SPS right after the VPS would miss it.
            const std::vector<uint8_t> aud = testsupport::AnnexB({{4, {0x46, 0x01, 0x50}}});
            // After the VPS unit, which comes first.
            size_t second = 4;
            // Starts past the first start code and stops at the next one. Looking for the 4-byte
            // form is enough because the payload was just rewritten to use it.
            while (second + 4 <= payload.size() && !(payload[second] == 0 && payload[second + 1] == 0 &&
                                                     payload[second + 2] == 0 && payload[second + 3] == 1))
                ++second;
            payload.insert(payload.begin() + long(second), aud.begin(), aud.end());
        }
        Append(bytes, MakeFrame(au.key ? MEDIA_FRAME_TYPE_KEY : MEDIA_FRAME_TYPE_VIDEO, 4, stamp, payload));
        // 90,000 / 3,000 gives the 30 frames a second expected below.
        stamp += 3000;
    }
    Sink sink;
    int h = -1;
    ASSERT_EQ(Parse_CreateStreamEx(&h, 0, Sink::OnFrame, Sink::OnEnd, &sink), 0);
    ASSERT_EQ(Parse_Input(h, bytes.data(), int(bytes.size())), 0);
    ASSERT_EQ(Parse_InputEnd(h), 0);
    ASSERT_TRUE(sink.ended.Wait(20000));
    StreamInformation info;
    ASSERT_EQ(Parse_GetInformation(h, &info), 0);
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.height, 288);
    EXPECT_EQ(info.video_codec, 4) << "the 0x80 frame is not video";
    EXPECT_EQ(info.frame_rate, 30);
    EXPECT_EQ(sink.frames.front().frame_type, 0x80) << "non-video frames still reach the caller";
    EXPECT_EQ(Parse_Destroy(h), 0);
}

TEST_F(Sifton, HandlesSlotsAndReleasedLibrary)
{
    Sink sink;
    int handles[16];
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(Parse_CreateStream(&handles[i], 0, Sink::OnFrame, &sink), 0);
        EXPECT_EQ(handles[i], i);
    }
    // A value no create call hands out, so a failed call that wrote to the handle would show.
    int h = -7;
    EXPECT_EQ(Parse_CreateStream(&h, 0, Sink::OnFrame, &sink), 1) << "a 17th parse";
    EXPECT_EQ(h, -7) << "written only on success";
    EXPECT_EQ(Parse_Destroy(5), 0);
    // Destroying a free slot within 0 to 15 succeeds while the library is initialized. A handle
    // out of range gives 1, and after Parse_Release so does handle 0.
    EXPECT_EQ(Parse_Destroy(5), 0) << "a free handle";
    EXPECT_EQ(Parse_CreateStream(&h, 0, Sink::OnFrame, &sink), 0);
    EXPECT_EQ(h, 5) << "the lowest free slot";
    EXPECT_EQ(Parse_Destroy(-1), 1);
    EXPECT_EQ(Parse_Destroy(16), 1);
    const uint8_t b = 0;
    EXPECT_EQ(Parse_Input(16, &b, 1), 1);
    EXPECT_EQ(Parse_CreateStream(nullptr, 0, Sink::OnFrame, &sink), 1);

    // All 16 slots are taken again here, so the result is 1 although the file is missing too. Once
    // slot 0 is free, the same call gets as far as the file and returns 2.
    EXPECT_EQ(Parse_CreateFileToStream(&handles[5], dir_.file("missing.raw").c_str(), 0, Sink::OnFrame, &sink), 1)
        << "no free slot comes first";
    EXPECT_EQ(Parse_Destroy(0), 0);
    EXPECT_EQ(Parse_CreateFileToStream(&h, dir_.file("missing.raw").c_str(), 0, Sink::OnFrame, &sink), 2);
    EXPECT_EQ(Parse_CreateFileToStream(&h, Write("empty.raw", {}).c_str(), 0, Sink::OnFrame, &sink), 2);
    EXPECT_EQ(Parse_CreateFileToStream(&h, nullptr, 0, Sink::OnFrame, &sink), 2);
    EXPECT_EQ(Parse_CreateStream(&h, 0, Sink::OnFrame, &sink), 0);
    EXPECT_EQ(h, 0) << "failed creates left the slot free";

    // Released with all 16 parses still open, so Parse_Release has to end them itself and callers
    // need not destroy each one first.
    EXPECT_EQ(Parse_Release(), 0);
    StreamInformation info;
    // The null pointer is checked before the library's state: 2 here, but 1 on the next line with
    // a valid pointer.
    EXPECT_EQ(Parse_GetInformation(0, nullptr), 2);
    EXPECT_EQ(Parse_GetInformation(0, &info), 1);
    EXPECT_EQ(Parse_Input(0, &b, 1), 1);
    EXPECT_EQ(Parse_Destroy(0), 1);
    EXPECT_EQ(Parse_CreateStream(&h, 0, Sink::OnFrame, &sink), 1);
    EXPECT_EQ(Parse_Release(), 1);
    // Leaves the library initialized for TearDown and shows that a release can be followed by a
    // new start, while a second start in a row gives 1.
    EXPECT_EQ(Parse_Initialize(), 0);
    EXPECT_EQ(Parse_Initialize(), 1);
}

TEST_F(Sifton, CallbacksMayNotWaitForTheirOwnParse)
{
    const std::vector<uint8_t> bytes = ThreeFrames();
    Sink sink;
    // Atomic because the callback writes them while the test body belongs to another thread. The
    // value -1 marks a call that was not made.
    std::atomic<int> input = -1, end = -1, destroy = -1, release = -1, info = -1;
    sink.on_frame = [&](int handle) {
        // Only the first frame makes the calls. destroy is assigned last, so once it is set the
        // other results are in place and later frames return at once.
        if (destroy != -1)
            return;
        const uint8_t b = 0;
        StreamInformation si;
        input = Parse_Input(handle, &b, 1);
        end = Parse_InputEnd(handle);
        info = Parse_GetInformation(handle, &si);
        release = Parse_Release();
        destroy = Parse_Destroy(handle);
    };
    int h = -1;
    ASSERT_EQ(Parse_CreateStreamEx(&h, 0, Sink::OnFrame, Sink::OnEnd, &sink), 0);
    ASSERT_EQ(Parse_Input(h, bytes.data(), int(bytes.size())), 0);
    ASSERT_EQ(Parse_InputEnd(h), 0);
    ASSERT_TRUE(sink.ended.Wait(20000));
    EXPECT_EQ(input, 1);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(info, 0) << "reading the information is fine";
    EXPECT_EQ(release, 1);
    EXPECT_EQ(destroy, 1);
    // The refused calls left the parse intact: the frames after the first still arrive.
    EXPECT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(Parse_Destroy(h), 0);
}

TEST_F(Sifton, DestroyWhileTheReaderWaitsForRoom)
{
    // Frames stay in the callback until the parse is being stopped, so the
    // reader of a 5 MB file fills the buffer and waits for room. Destroy
    // has to release that wait before it stops the reader.
    const std::vector<uint8_t> bytes = Clip("h264_640x360_high.h264", "h264", 0, 100);
    // Guards the premise of the test: a file small enough to be buffered whole would let the
    // reader finish without ever waiting for room.
    ASSERT_GT(bytes.size(), 2u * 2097152);
    const std::string path = Write("big.raw", bytes);
    platform::Event gate(true, false);
    Sink sink;
    sink.gate = &gate;
    int h = -1;
    ASSERT_EQ(Parse_CreateFileToStreamEx(&h, path.c_str(), 0, Sink::OnFrame, Sink::OnEnd, &sink), 0);
    // Destroy must not start before the worker is inside a callback, or there would be nothing
    // held for it to wait on.
    ASSERT_TRUE(sink.entered.Wait(20000));
    std::thread opener([&] {
        // The worker is held in its first callback; it is let go only once
        // Destroy is under way, which it cannot finish before that.
        while (!gate.IsSet()) {
            StreamInformation info;
            // A result of 1 means that Destroy has already freed the slot, the only sign of its
            // progress visible from outside.
            if (Parse_GetInformation(h, &info) == 1)
                gate.Set();
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(Parse_Destroy(h), 0);
    gate.Set();
    opener.join();
    // Frames still come while Destroy is on its way to stopping the
    // splitter (the slot is freed first), more of them on a slow machine.
    const size_t frames = sink.frames.size();
    EXPECT_LT(frames, 100u * 100u) << "the parse stopped before the file's end";
    // A destroyed parse reports no end, so a caller must not wait for the end callback after
    // Parse_Destroy.
    EXPECT_TRUE(sink.ends.empty());
    StreamInformation info;
    EXPECT_EQ(Parse_GetInformation(h, &info), 1);
    EXPECT_EQ(sink.frames.size(), frames) << "no callback after Destroy returned";
}

TEST_F(Sifton, CutOffAndDirtyFilesEndWithSkippedBytes)
{
    std::vector<uint8_t> bytes = ThreeFrames();
    // Three stray bytes go in at 1047, between the first two frames. Cutting 500 bytes then leaves
    // 2,606, and the third frame, now starting at 2078, has only 528 of its 1,028 bytes.
    bytes.insert(bytes.begin() + 19 + 1028, {0xAA, 0xBB, 0xCC});
    bytes.resize(bytes.size() - 500);
    Sink sink;
    int h = -1;
    ASSERT_EQ(Parse_CreateFileToStreamEx(&h, Write("dirty.raw", bytes).c_str(), 0, Sink::OnFrame, Sink::OnEnd, &sink), 0);
    ASSERT_TRUE(sink.ended.Wait(20000));
    // Positions count delivered bytes, not file offsets: the second frame ends at 2078 in the file
    // but is reported at 2075, without the three stray bytes. Consumed still covers all 2,606.
    EXPECT_EQ(sink.positions(), (std::vector<uint64_t>{1047, 2075}));
    ASSERT_EQ(sink.ends.size(), 1u);
    EXPECT_EQ(sink.ends[0].status, PARSE_END_SKIPPED);
    EXPECT_EQ(sink.ends[0].delivered, 2075u);
    EXPECT_EQ(sink.ends[0].consumed, bytes.size());
    EXPECT_EQ(sink.ends[0].file_size, bytes.size());
    StreamInformation info;
    ASSERT_EQ(Parse_GetInformation(h, &info), 0);
    EXPECT_EQ(info.frame_rate, 25);
    EXPECT_EQ(Parse_Destroy(h), 0);
}

}  // namespace
