// The frame assembly of an ONVIF stream: which units make one frame, key
// or not, the header and FrameInfo of each frame, big frames, frames held
// back after a loss, G.711 cut into 40 ms frames, and the frame time in
// zones with half hours and with daylight saving time.
#include "aligned_header.h"
#include "frame_assembler.h"
#include "rtsp_live.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using onvif::FrameAssembler;

namespace {

// The codes OnVideoUnit is called with. For H.265 this is 4, not the 13 that onvif::VideoCodecCode
// returns, so the two sets must not be mixed.
constexpr int kH264 = 1, kH265 = 4;

using testsupport::ZoneScope;

// One delivered frame, kept for checking after the callback has returned. info is a plain copy
// whose data pointer still refers to the block passed to the callback, so tests read the bytes
// from payload instead.
struct Frame {
    FrameInfo info;
    AlignedHeader header;
    std::vector<uint8_t> payload;
    std::vector<int> nal_types;
};

// Gathers frames through the assembler's C-style callback, with its own address as the user value.
// It therefore has to stay in place while the assembler can still deliver, and h265 must be set
// before the first unit, because it decides how NAL types are read.
struct Collector {
    bool h265 = false;
    std::vector<Frame> frames;

    // The length covers the header and the payload together. The checks use EXPECT because gtest's
    // ASSERT macros return without a value, which does not compile in a function returning int.
    static int Call(FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length, void* user)
    {
        auto& c = *static_cast<Collector*>(user);
        // What every frame satisfies: the block starts with the header that
        // the copy shows, FrameInfo points at it, lengths agree.
        uint8_t encoded[MEDIA_FRAME_HEADER_SIZE];
        // Encoding the header again and comparing bytes ties the separate header argument to the
        // one in front of the payload, so neither can drift from the other.
        media_frame_header_encode(header, encoded);
        EXPECT_EQ(std::memcmp(frame, encoded, sizeof encoded), 0) << "header written in front of the payload";
        EXPECT_TRUE(media_is_frame_start(frame, size_t(length)));
        EXPECT_EQ(std::memcmp(header->start_code, "\0\0\1\xB7", 4), 0);
        EXPECT_EQ(info->data, frame);
        EXPECT_EQ(info->data_length, length - MEDIA_FRAME_HEADER_SIZE);
        const AlignedHeader h = Aligned(*header);
        EXPECT_EQ(h.payload_length, uint32_t(length - MEDIA_FRAME_HEADER_SIZE));
        EXPECT_EQ(info->seconds, h.seconds);
        EXPECT_EQ(info->microseconds, h.microseconds);
        EXPECT_EQ(info->frame_type, h.frame_type);
        // Joining the fields with OR gives zero only if each of them is zero, so one check covers
        // all five.
        EXPECT_EQ(info->value | info->reserved5 | info->reserved6 | info->reserved11 | info->reserved12, 0);
        Frame f{*info, h, std::vector<uint8_t>(frame + MEDIA_FRAME_HEADER_SIZE, frame + length), {}};
        // Audio bytes have no NAL structure, so their list of types stays empty.
        if (f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO) {
            // The bound leaves room for the byte after a start code, where the type is read. H.264
            // keeps the type in the low five bits (0x65 gives 5); H.265 keeps it in the six bits
            // above the lowest (0x26 gives 19). Unit's filler has no zero bytes, so no start code
            // is found inside a unit.
            for (size_t i = 0; i + 4 < f.payload.size(); i++)
                if (f.payload[i] == 0 && f.payload[i + 1] == 0 && f.payload[i + 2] == 0 && f.payload[i + 3] == 1)
                    f.nal_types.push_back(c.h265 ? (f.payload[i + 4] >> 1) & 0x3F : f.payload[i + 4] & 0x1F);
        }
        c.frames.push_back(std::move(f));
        return 0;
    }
};

// A unit: start code, NAL header, filler without zero bytes. A slice is
// its picture's first unless later_slice.
std::vector<uint8_t> Unit(bool h265, int type, size_t length, bool later_slice = false)
{
    // At least six bytes are allocated whatever was asked for, so the header writes below stay in
    // bounds; the final resize cuts a 4-byte unit down to its bare start code.
    std::vector<uint8_t> u(std::max<size_t>(length, 6));
    u[0] = u[1] = u[2] = 0;
    u[3] = 1;
    if (h265) {
        // The H.265 header has two bytes: the type sits one bit up in the first, and the 1 in the
        // second is the lowest temporal layer.
        u[4] = uint8_t(type << 1);
        u[5] = 1;
    } else {
        // 0x60 sets the two reference bits, so an IDR slice of type 5 becomes the usual 0x65.
        u[4] = uint8_t(0x60 | type);
    }
    for (size_t i = h265 ? 6 : 5; i < u.size(); i++)
        u[i] = uint8_t(i % 250 + 1);
    // H.264 first_mb_in_slice 0, H.265 first_slice_segment_in_pic_flag.
    const size_t first = h265 ? 6 : 5;
    // The byte after the NAL header tells a new picture from a further slice. In H.264 the leading
    // bit of 0x80 codes macroblock 0, while 0x40 starts with 010 and codes macroblock 1; in H.265
    // the top bit is the flag itself. A 6-byte H.265 unit ends with its header and has no such
    // byte, hence the test.
    if (u.size() > first)
        u[first] = later_slice ? 0x40 : 0x80;
    u.resize(length);  // shorter than a NAL header where a case asks for it
    return u;
}

// One call of OnVideoUnit. Length counts the start code and the NAL header, and units of one
// picture share a time stamp.
struct In {
    int type;
    size_t length;
    uint32_t ts;
    bool marker = false;
    bool loss = false;         // packets were lost right before it
    bool later_slice = false;  // not its picture's first slice
};

// One frame expected from the callback. Type 1 is a key frame and 2 another picture; nal_types
// lists the units inside it in the order they were fed.
struct Want {
    uint8_t type;
    uint32_t ts;
    std::vector<int> nal_types;
};

// A clock for SetClock that reads a timespec owned by the test, which must outlive the assembler's
// use of it. Time stands still unless the test changes the value.
timespec FixedClock(void* context) { return *static_cast<timespec*>(context); }

TEST(FrameAssembler, VideoFramesTable)
{
    ZoneScope utc("UTC");
    // The cap counts the media header too, so the largest payload that still passes is kMax less
    // MEDIA_FRAME_HEADER_SIZE.
    constexpr size_t kMax = FrameAssembler::kVideoMaxBytes;
    struct Case {
        const char* name;
        int codec;
        std::vector<In> units;
        std::vector<Want> frames;
        // Counts whole frames over the cap, not units: four slices of 4.5 MB in one picture add 1.
        // P frames held back afterwards and units without a NAL header do not add to it.
        uint64_t dropped = 0;
    };
    // A picture ends at its marker or when a unit with a new time stamp arrives. Rows without
    // markers therefore lack their last picture in the wanted list: the slice stamped 90 only ends
    // picture 80 and is itself still being gathered when the row stops. Units that are no picture,
    // such as SPS, PPS, SEI or AUD, never form a frame alone; they go out in front of the slice
    // that follows.
    const std::vector<Case> cases = {
        {"SPS 100, PPS 8, IDR: one key frame with all three, the IDR's stamp",
         kH264, {{7, 100, 10}, {8, 8, 10}, {5, 4000, 10, true}}, {{1, 10, {7, 8, 5}}}},
        {"a P slice alone", kH264, {{1, 700, 20, true}}, {{2, 20, {1}}}},
        {"a lone 300-byte SEI waits for its picture", kH264, {{6, 300, 30}, {1, 600, 30, true}}, {{2, 30, {6, 1}}}},
        {"x264 key frame: SPS, PPS, 623-byte SEI, IDR stay one key frame",
         kH264, {{7, 25, 40}, {8, 9, 40}, {6, 623, 40}, {5, 3000, 40, true}}, {{1, 40, {7, 8, 6, 5}}}},
        {"an AUD is gathered with its picture", kH264, {{9, 6, 50}, {1, 400, 50, true}}, {{2, 50, {9, 1}}}},
        {"four slices, the marker on the last: one frame",
         kH264, {{7, 20, 60}, {8, 8, 60}, {5, 900, 60}, {5, 900, 60}, {5, 900, 60}, {5, 900, 60, true}},
         {{1, 60, {7, 8, 5, 5, 5, 5}}}},
        {"no markers: the next stamp ends the picture",
         kH264, {{7, 20, 70}, {8, 8, 70}, {5, 900, 70}, {5, 900, 70}, {1, 300, 80}, {1, 300, 80}, {1, 300, 90}},
         {{1, 70, {7, 8, 5, 5}}, {2, 80, {1, 1}}}},
        {"H.265 VPS, SPS, PPS, IDR: one key frame",
         kH265, {{32, 24, 100}, {33, 40, 100}, {34, 8, 100}, {19, 3000, 100, true}}, {{1, 100, {32, 33, 34, 19}}}},
        {"H.265 TRAIL alone", kH265, {{1, 800, 110, true}}, {{2, 110, {1}}}},
        {"H.265 SEI then TRAIL is no key frame", kH265, {{39, 60, 120}, {1, 800, 120, true}}, {{2, 120, {39, 1}}}},
        {"H.265 CRA is a key picture", kH265, {{21, 800, 130, true}}, {{1, 130, {21}}}},
        {"a key frame of 1.5 MB (4K) is delivered",
         kH264, {{7, 20, 140}, {8, 8, 140}, {5, 1500000, 140, true}}, {{1, 140, {7, 8, 5}}}},
        {"a key frame of 6 MB (12 MP) is delivered",
         kH264, {{7, 20, 145}, {8, 8, 145}, {5, 3000000, 145}, {5, 3000000, 145, true}}, {{1, 145, {7, 8, 5, 5}}}},
        {"exactly the cap with its header is delivered",
         kH264, {{1, kMax - MEDIA_FRAME_HEADER_SIZE, 150, true}}, {{2, 150, {1}}}},
        {"one byte more is dropped, the next key frame is whole",
         kH264, {{1, kMax - MEDIA_FRAME_HEADER_SIZE + 1, 160, true}, {5, 300, 170, true}}, {{1, 170, {5}}}, 1},
        {"slices past the cap drop their whole frame, the next key frame is whole",
         kH264, {{5, 4500000, 180}, {5, 4500000, 180, false, false, true}, {5, 4500000, 180, false, false, true},
                 {5, 4500000, 180, true, false, true}, {5, 500, 190, true}},
         {{1, 190, {5}}}, 1},
        {"the same without markers",
         kH264, {{1, 9000000, 200}, {1, 8000000, 200, false, false, true}, {1, 10, 200, false, false, true},
                 {5, 20, 210}, {1, 5, 220}}, {{1, 210, {5}}}, 1},
        {"after a frame over the cap, P frames wait for the next key frame",
         kH264, {{5, kMax, 10, true}, {1, 300, 20, true}, {1, 300, 30, true}, {7, 20, 40}, {8, 8, 40},
                 {5, 900, 40, true}, {1, 300, 50, true}},
         {{1, 40, {7, 8, 5}}, {2, 50, {1}}}, 1},
        {"a unit without a NAL header is dropped", kH264, {{1, 4, 230, true}, {1, 50, 240, true}}, {{2, 240, {1}}}},
        {"another video codec is dropped", 2, {{5, 500, 250, true}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        col.h265 = c.codec == kH265;
        FrameAssembler a(1);
        a.SetFrameCallback(&Collector::Call, &col);
        for (const In& in : c.units) {
            const std::vector<uint8_t> u = Unit(c.codec == kH265, in.type, in.length, in.later_slice);
            a.OnVideoUnit(c.codec, u.data(), u.size(), in.ts, in.marker, in.loss);
        }
        // A wrong count has to stop the test here, since the loop below indexes both lists by the
        // same number.
        ASSERT_EQ(col.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); i++) {
            const Frame& f = col.frames[i];
            EXPECT_EQ(f.header.frame_type, c.frames[i].type) << "frame " << i;
            EXPECT_EQ(f.header.time_stamp, c.frames[i].ts) << "frame " << i;
            EXPECT_EQ(f.nal_types, c.frames[i].nal_types) << "frame " << i;
            // The header carries the MEDIA_CODEC constants, which are separate from the input
            // code; the stream index is the number given to the constructor.
            EXPECT_EQ(f.header.codec, c.codec == kH265 ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264);
            EXPECT_EQ(f.info.h265, c.codec == kH265 ? 1 : 0);
            EXPECT_EQ(f.info.stream_index, 1);
        }
        EXPECT_EQ(a.DroppedVideoFrames(), c.dropped);
    }
}

// Units lost on the network cost only themselves: the frame they belonged
// to keeps what came, and every frame after it is delivered (a decoder
// conceals the damage) and counted as damaged once.
TEST(FrameAssembler, LossCostsOnlyWhatWasLost)
{
    ZoneScope utc("UTC");
    struct Case {
        const char* name;
        int codec;
        std::vector<In> units;
        std::vector<Want> frames;
        // Counts frames touched by a loss. Each row holds one loss, so the count is 1 even where
        // the damaged picture has several slices left.
        uint64_t damaged;
    };
    // The loss flag sits on the first unit received after the gap. If that unit continues the
    // current picture, as in the key frame with a missing slice, the frame goes out with the
    // remaining units 7, 8, 5, 5, 5. If it carries a new time stamp, the picture before it is
    // ended and delivered first, which is what saves picture 20 in the row with the lost marker.
    const std::vector<Case> cases = {
        {"a P frame lost: the P frames after it come",
         kH264, {{5, 900, 10, true}, {1, 300, 20, true}, {1, 300, 40, true, true}, {1, 300, 50, true},
                 {7, 20, 60}, {8, 8, 60}, {5, 900, 60, true}, {1, 300, 70, true}},
         {{1, 10, {5}}, {2, 20, {1}}, {2, 40, {1}}, {2, 50, {1}}, {1, 60, {7, 8, 5}}, {2, 70, {1}}}, 1},
        {"a slice lost inside a key frame: its other slices stay one key frame",
         kH264, {{7, 20, 10}, {8, 8, 10}, {5, 900, 10}, {5, 900, 10, false, true, true}, {5, 900, 10, true, false, true},
                 {1, 300, 20, true}, {7, 20, 30}, {8, 8, 30}, {5, 900, 30, true}},
         {{1, 10, {7, 8, 5, 5, 5}}, {2, 20, {1}}, {1, 30, {7, 8, 5}}}, 1},
        {"the first slices of a key frame lost: the slices left are its frame",
         kH264, {{1, 300, 10, true}, {5, 900, 20, false, true, true}, {5, 900, 20, true, false, true},
                 {1, 300, 30, true}, {5, 900, 40, true}},
         {{2, 10, {1}}, {1, 20, {5, 5}}, {2, 30, {1}}, {1, 40, {5}}}, 1},
        {"a unit lost among a key frame's parameter sets: the frame keeps what came",
         kH264, {{7, 20, 10}, {8, 8, 10, false, true}, {5, 900, 10, true}, {1, 300, 20, true}, {5, 900, 30, true}},
         {{1, 10, {7, 8, 5}}, {2, 20, {1}}, {1, 30, {5}}}, 1},
        {"loss between frames, a key frame starts whole after it",
         kH264, {{1, 300, 10, true}, {7, 20, 20, false, true}, {8, 8, 20}, {5, 900, 20, true}, {1, 300, 30, true}},
         {{2, 10, {1}}, {1, 20, {7, 8, 5}}, {2, 30, {1}}}, 1},
        {"without markers: the picture after the loss ends at the next stamp",
         kH264, {{5, 900, 10}, {1, 300, 20}, {1, 300, 30, false, true}, {1, 300, 40}, {5, 900, 50}, {1, 300, 60},
                 {1, 300, 70}},
         {{1, 10, {5}}, {2, 20, {1}}, {2, 30, {1}}, {2, 40, {1}}, {1, 50, {5}}, {2, 60, {1}}}, 1},
        {"a lost marker: the next stamp ends the picture",
         kH264, {{5, 900, 10, true}, {1, 300, 20}, {1, 300, 30, true, true}, {1, 300, 40, true}},
         {{1, 10, {5}}, {2, 20, {1}}, {2, 30, {1}}, {2, 40, {1}}}, 1},
        {"H.265: a TRAIL lost, the next TRAIL and the CRA come",
         kH265, {{19, 900, 10, true}, {1, 300, 20, true, true}, {1, 300, 30, true}, {21, 900, 40, true}},
         {{1, 10, {19}}, {2, 20, {1}}, {2, 30, {1}}, {1, 40, {21}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        col.h265 = c.codec == kH265;
        FrameAssembler a(1);
        a.SetFrameCallback(&Collector::Call, &col);
        for (const In& in : c.units) {
            const std::vector<uint8_t> u = Unit(c.codec == kH265, in.type, in.length, in.later_slice);
            a.OnVideoUnit(c.codec, u.data(), u.size(), in.ts, in.marker, in.loss);
        }
        ASSERT_EQ(col.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); i++) {
            EXPECT_EQ(col.frames[i].header.frame_type, c.frames[i].type) << "frame " << i;
            EXPECT_EQ(col.frames[i].header.time_stamp, c.frames[i].ts) << "frame " << i;
            EXPECT_EQ(col.frames[i].nal_types, c.frames[i].nal_types) << "frame " << i;
        }
        EXPECT_EQ(a.DamagedVideoFrames(), c.damaged);
        // This is the difference from a frame over the cap: after a network loss no P frame is
        // held back to wait for a key frame, so nothing may be counted as skipped or dropped.
        EXPECT_EQ(a.SkippedVideoFrames(), 0u);
        EXPECT_EQ(a.DroppedVideoFrames(), 0u);
    }
}

// The count of frames over the cap goes on across the sessions of a stream.
TEST(FrameAssembler, OversizedFramesCountOnFromAnEarlierSession)
{
    Collector col;
    FrameAssembler a(1);
    a.SetFrameCallback(&Collector::Call, &col);
    // The earlier session's total is handed over before any unit arrives, so the one oversized
    // frame below makes 3 into 4.
    a.CarryDroppedVideoFrames(3);
    // The payload alone has the size of the cap, so the header in front of it takes the frame
    // over.
    const std::vector<uint8_t> big = Unit(false, 5, FrameAssembler::kVideoMaxBytes);
    a.OnVideoUnit(kH264, big.data(), big.size(), 10, true);
    EXPECT_EQ(a.DroppedVideoFrames(), 4u);
    EXPECT_TRUE(col.frames.empty());
}

TEST(FrameAssembler, VideoHeaderAndFrameInfo)
{
    ZoneScope utc("UTC");
    Collector col;
    FrameAssembler a(0);
    timespec now{1700000000, 987654321};
    a.SetClock(&FixedClock, &now);

    // No callback yet: gathered, not delivered, the stream is not receiving.
    const std::vector<uint8_t> p = Unit(false, 1, 100);
    a.OnVideoUnit(kH264, p.data(), p.size(), 3600, true);
    // The picture was complete, marker included, yet the first frame still counts as pending
    // because nobody received it.
    EXPECT_TRUE(a.FirstFramePending());

    a.SetFrameCallback(&Collector::Call, &col);
    // Set after the undelivered picture above, so that picture cannot shift the numbers. The
    // counter is raised before use: 41 makes the next frame 42, in the header and in FrameInfo
    // alike.
    a.SetVideoSequence(41);  // carried over from the stream's previous session
    const std::vector<uint8_t> idr = Unit(false, 5, 1000);
    a.OnVideoUnit(kH264, idr.data(), idr.size(), 7200, true);
    a.OnVideoUnit(kH264, p.data(), p.size(), 10800, true);
    ASSERT_EQ(col.frames.size(), 2u);
    EXPECT_FALSE(a.FirstFramePending());
    const Frame& f = col.frames[0];
    EXPECT_EQ(f.header.sequence, 42u);
    EXPECT_EQ(f.info.sequence, 42u);
    EXPECT_EQ(col.frames[1].info.sequence, 43u);
    EXPECT_EQ(f.info.frame_type, 1);
    EXPECT_EQ(f.info.stream_index, 0);
    EXPECT_EQ(f.header.time_stamp, 7200u);
    EXPECT_EQ(f.header.seconds, 1700000000u);
    // 987654321 ns is cut, not rounded, to 987 ms and then written as 987000 microseconds.
    EXPECT_EQ(f.header.microseconds, 987000u) << "whole milliseconds";
    // The payload is the unit exactly as fed in, start code included.
    EXPECT_EQ(f.payload, idr);
    EXPECT_EQ(a.VideoSequence(), 43u);
    EXPECT_EQ(a.LastVideoTimestamp(), 10800u);
}

TEST(FrameAssembler, AudioFramesTable)
{
    ZoneScope utc("UTC");
    // A step: a video frame (P slice with the marker) at a stamp, or audio bytes.
    struct Step {
        bool video;
        // The time stamp of a video step, or the number of bytes in an audio step.
        uint32_t ts_or_bytes;
    };
    struct Out {
        size_t bytes;
        uint32_t ts;
        // Milliseconds past the clock's reading, counted from the first frame cut for a chunk. It
        // starts again with the next chunk: the two frames of the row with an uncut rest both have
        // 0.
        int ms;  // after the base time of its chunk
    };
    struct Case {
        const char* name;
        int codec;
        // A 40 ms frame holds bit rate / 200 bytes: 64000 gives 320 and 32000 gives 160. The
        // result is held between 1 byte and the 6400 of the buffer, so 100 bit/s, which would give
        // 0, still moves forward, and 2000000, which would give 10000, is cut to 6400. For codecs
        // 1 and 2 the profile's rate is ignored.
        int bit_rate;
        std::vector<Step> steps;
        std::vector<Out> frames;
        uint8_t header_codec = 0;
    };
    // Audio stamps start one step after the video's: 90000 + 3600 is 93600, and 3600 ticks are 40
    // ms at 90 kHz. In the row with the uncut rest, 500 bytes give one frame and leave 180, and
    // 140 more fill the next 320. In the overflow row, 6400 + 100 passes the limit, so both chunks
    // go and only the later 320 bytes come out.
    const std::vector<Case> cases = {
        {"960 bytes at 64000 bit/s: three frames of 320, 40 ms and 3600 ticks apart",
         2, 64000, {{true, 90000}, {false, 960}}, {{320, 93600, 0}, {320, 97200, 40}, {320, 100800, 80}}, 2},
        {"audio before the first video frame is kept and cut after it",
         1, 0, {{false, 960}, {true, 90000}, {false, 320}},
         {{320, 93600, 0}, {320, 97200, 40}, {320, 100800, 80}, {320, 104400, 120}}, 1},
        {"more than 6400 bytes before video drop all that was kept",
         1, 0, {{false, 6400}, {false, 100}, {true, 90000}, {false, 320}}, {{320, 93600, 0}}, 1},
        {"an uncut rest waits for the next chunk",
         2, 8000, {{true, 90000}, {false, 500}, {false, 140}}, {{320, 93600, 0}, {320, 97200, 0}}, 2},
        {"G.711 is 64000 bit/s whatever the profile says", 1, 32000, {{true, 90000}, {false, 320}},
         {{320, 93600, 0}}, 1},
        {"codec 3: header codec 0, the profile's 32000 bit/s give 160 bytes",
         3, 32000, {{true, 90000}, {false, 320}}, {{160, 93600, 0}, {160, 97200, 40}}, 0},
        {"under 200 bit/s: one-byte frames, no endless loop",
         3, 100, {{true, 90000}, {false, 2}}, {{1, 93600, 0}, {1, 97200, 40}}, 0},
        {"over 1,280,000 bit/s: frames of the whole buffer",
         3, 2000000, {{true, 90000}, {false, 6400}}, {{6400, 93600, 0}}, 0},
        {"an unknown codec is dropped", 5, 64000, {{true, 90000}, {false, 960}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector col;
        FrameAssembler a(1);
        // Whole seconds, so the expected time of each frame is simply its offset in milliseconds.
        timespec now{1700000000, 0};
        a.SetClock(&FixedClock, &now);
        a.SetFrameCallback(&Collector::Call, &col);
        a.SetAudioBitRate(c.bit_rate);
        const std::vector<uint8_t> p = Unit(false, 1, 50);
        size_t video = 0, first_audio = 0;
        for (const Step& s : c.steps) {
            if (s.video) {
                a.OnVideoUnit(kH264, p.data(), p.size(), s.ts_or_bytes, true);
                video++;
                // Noted after each video step: the audio frames to check start at this index. If
                // any audio had slipped out earlier, the index would exceed the number of video
                // frames, which the last check of the loop catches.
                first_audio = col.frames.size();
            } else {
                std::vector<uint8_t> chunk(s.ts_or_bytes, 0xD5);
                a.OnAudioChunk(c.codec, chunk.data(), chunk.size());
            }
        }
        ASSERT_EQ(col.frames.size() - first_audio, c.frames.size());
        for (size_t i = 0; i < c.frames.size(); i++) {
            const Frame& f = col.frames[first_audio + i];
            EXPECT_EQ(f.header.frame_type, MEDIA_FRAME_TYPE_AUDIO);
            EXPECT_EQ(f.header.codec, c.header_codec);
            EXPECT_EQ(f.payload.size(), c.frames[i].bytes) << i;
            EXPECT_EQ(f.header.time_stamp, c.frames[i].ts) << i;
            EXPECT_EQ(f.header.seconds, 1700000000u + uint32_t(c.frames[i].ms / 1000)) << i;
            EXPECT_EQ(f.header.microseconds, uint32_t(c.frames[i].ms % 1000) * 1000) << i;
            EXPECT_EQ(f.header.sequence, i) << "the audio counter, then incremented";
            // Audio differs from video here: the header has the counter before it is raised and
            // FrameInfo has it afterwards, so the first frame shows 0 and 1.
            EXPECT_EQ(f.info.sequence, i + 1) << "the counter after this frame";
            EXPECT_EQ(f.info.h265, 0);
            EXPECT_EQ(f.payload, std::vector<uint8_t>(c.frames[i].bytes, 0xD5));
        }
        EXPECT_EQ(video, first_audio) << "no audio before the first video frame";
    }
}

TEST(FrameAssembler, AudioStampsFollowVideoAndTimesCarry)
{
    ZoneScope utc("UTC");
    Collector col;
    FrameAssembler a(1);
    // 980 ms into the second, so the first audio frame stays in it and the second, at 1020 ms,
    // must carry.
    timespec now{1700000000, 980000000};
    a.SetClock(&FixedClock, &now);
    a.SetFrameCallback(&Collector::Call, &col);
    const std::vector<uint8_t> p = Unit(false, 1, 50);
    a.OnVideoUnit(kH264, p.data(), p.size(), 90000, true);
    // Twelve frames of 320 bytes in one chunk; with the video frame in front that makes the 13
    // counted below.
    const std::vector<uint8_t> chunk(12 * 320, 0x55);
    a.OnAudioChunk(2, chunk.data(), chunk.size());
    ASSERT_EQ(col.frames.size(), 13u);
    // Ten steps of 3600 stay within 36000 of the video; the eleventh would
    // not, so the stamp after it falls back to the video's.
    std::vector<uint32_t> stamps;
    // Index 0 is the video frame, so the audio stamps start at 1.
    for (size_t i = 1; i < col.frames.size(); i++)
        stamps.push_back(col.frames[i].header.time_stamp);
    // The distance is tested on the previous stamp: 126000 is exactly 36000 ahead of 90000 and may
    // still step to 129600. That one is 39600 ahead, so the next starts over from the video's
    // stamp and gives 93600.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{93600, 97200, 100800, 104400, 108000, 111600, 115200, 118800, 122400,
                                             126000, 129600, 93600}));
    EXPECT_EQ(col.frames[2].header.seconds, 1700000001u) << "980 ms + 40 ms carries into the next second";
    EXPECT_EQ(col.frames[2].header.microseconds, 20000u);
}

// The offset is the difference between the local and the UTC hour fields, less one hour while
// daylight saving is on; minutes are left out. At 14:40 UTC in July Berlin shows 16:40, so 2 less
// 1 gives 1, and New York shows 10:40, so -4 less 1 gives -5.
TEST(FrameTime, WholeHourOffsetsAndDaylightSaving)
{
    struct Case {
        const char* zone;
        time_t now;
        int64_t offset;  // seconds added
    };
    const std::vector<Case> cases = {
        {"UTC", 1700000000, 0},
        // 22:13 UTC is 03:43 in Kolkata: 5 whole hours, not 5:30.
        {"Asia/Kolkata", 1700000000, 5 * 3600},
        // 10:45 UTC is 16:15 there: the hour difference is 6.
        {"Asia/Kolkata", 1700045100, 6 * 3600},
        {"Europe/Berlin", 1700000000, 1 * 3600},  // November, no daylight saving
        {"Europe/Berlin", 1689000000, 1 * 3600},  // July: +2 less the daylight hour
        {"America/New_York", 1689000000, -5 * 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now));
        // The zone must be in force while LocalFrameTime runs, so the scope lives for the whole
        // pass of the loop.
        ZoneScope zone(c.zone);
        const onvif::FrameTime t = onvif::LocalFrameTime(timespec{c.now, 123456789});
        // Both sides are widened to signed 64 bits, so the negative offset of New York is added
        // without wrapping.
        EXPECT_EQ(int64_t(t.seconds), int64_t(c.now) + c.offset);
        EXPECT_EQ(t.microseconds, 123000u);
    }
}

// --- the session's closed and lost flags, which the stream sessions watch
TEST(RtspLiveFlags, NoticesMediaAndAStartThatCannotRun)
{
    // The session is never started. Its flags are driven by calling the static callbacks directly,
    // with the session as the user value, just as the RTSP client would.
    onvif::rtsp_live session(1);
    uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(onvif::rtsp_live::rtsp_notify_cb(RTSP_NOTICE_LOSS, &session), 0);
    EXPECT_TRUE(session.lost);
    EXPECT_FALSE(session.closed);
    // Media that comes back ends the loss, video or audio alike.
    onvif::rtsp_live::GetCompleteFrameFromSink(unit, int(sizeof unit), 3600, 1, &session);
    EXPECT_FALSE(session.lost);
    onvif::rtsp_live::rtsp_notify_cb(RTSP_NOTICE_LOSS, &session);
    // The same bytes serve as audio, because only the arrival of media matters for the flag.
    onvif::rtsp_live::GetAudioFrameFromSink(unit, int(sizeof unit), 3600, 2, &session);
    EXPECT_FALSE(session.lost);
    onvif::rtsp_live::rtsp_notify_cb(RTSP_NOTICE_LOSS, &session);
    // Closing also clears a loss reported just before, so an owner sees one state and not both.
    onvif::rtsp_live::rtsp_notify_cb(RTSP_NOTICE_CLOSED, &session);
    EXPECT_TRUE(session.closed);
    EXPECT_FALSE(session.lost);
    onvif::rtsp_live::rtsp_notify_cb(3, &session);  // other notices change nothing
    EXPECT_TRUE(session.closed);
    // A notice without a session has nothing to mark and must return 0 instead of following the
    // null pointer.
    EXPECT_EQ(onvif::rtsp_live::rtsp_notify_cb(RTSP_NOTICE_LOSS, nullptr), 0);

    // A session the RTSP client refuses to run counts as closed, so that
    // its owner closes it and tries again.
    for (const char* url : {"", "rtsp://", "http://127.0.0.1/live"}) {
        SCOPED_TRACE(url);
        // A new session for each address, so closed cannot be left over from the refusal before
        // it.
        onvif::rtsp_live refused(0);
        EXPECT_NE(refused.Start(url, "admin", "pw", nullptr, nullptr), 0);
        EXPECT_TRUE(refused.closed);
    }
    onvif::rtsp_live bad_credentials(0);
    // This address is well formed, unlike those above. The password holds a line break, which
    // would end a header line in a text protocol such as RTSP if it were sent as it is.
    EXPECT_NE(bad_credentials.Start("rtsp://127.0.0.1:1/live", "admin", "p\r\nw", nullptr, nullptr), 0);
    EXPECT_TRUE(bad_credentials.closed);
}
// --- end of the session's flags

}  // namespace
