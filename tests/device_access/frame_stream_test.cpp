/*
 * Checks the KXP2P stamp and header helpers, the frame stream reader and the frame builder against
 * values worked out by hand. The stamp tests feed milliseconds to a clock and compare 90 kHz
 * ticks. The file tests go full circle: a clip becomes access units and audio blocks, then frames,
 * then bytes, which the reader takes apart again through repeated Next calls. Its skip count and
 * truncation flag are asked once it has run. Each test makes its own clocks and readers, so no
 * state passes between tests.
 */
#include "frame_builder.h"
#include "media/frame_stream_file.h"
#include "protocol/kxp2p_frame.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using DRSA_Media::FrameStreamItem;
using DRSA_Media::FrameStreamReader;

std::string Clip(const char* name) { return std::string(TALVORO_FIXTURE_DIR) + "/clips/" + name; }

// The process id in the name keeps test processes running side by side from writing the same file.
std::string TempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string("talvoro_") + std::to_string(getpid()) + "_" + name))
        .string();
}

TEST(Kxp2pStamp, FirstFrameIsMsTimes90AndStampsWrapAt2Pow32)
{
    Protocol::Kxp2pStampClock clock;
    EXPECT_EQ(clock.Next(1000), 90000u);
    EXPECT_EQ(clock.Next(1040), 1040u * 90u);

    // Near the top of 32 bits the stamp wraps; the difference of two
    // consecutive stamps stays 40 ms * 90.
    Protocol::Kxp2pStampClock wrap;
    // 47721848 ms * 90 = 4294966320, which is 976 below 2^32. The first 40 ms step adds 3600, so
    // the next stamp is 2624 and the wrap happens inside the loop.
    const uint32_t start = 0xFFFFFFFFu / 90u - 10;  // ms whose stamp is just below 2^32
    uint32_t prev = wrap.Next(start);
    for (int i = 1; i <= 5; ++i) {
        uint32_t s = wrap.Next(start + uint32_t(i) * 40);
        // The cast keeps the subtraction modulo 2^32, so 2624 - 4294966320 still gives 3600.
        EXPECT_EQ(uint32_t(s - prev), 3600u) << i;
        prev = s;
    }
    EXPECT_LT(prev, 0x10000000u) << "stamp should have wrapped";

    // Live milliseconds come from 32-bit arithmetic: seconds * 1000 wraps,
    // which only consecutive differences see.
    const uint32_t a = Protocol::Kxp2pLiveMs(1700000000u, 999999);
    // The second argument is in microseconds: 999999 gives 999 ms and 39000 gives 39 ms one second
    // later, so 1039 - 999 = 40.
    const uint32_t b = Protocol::Kxp2pLiveMs(1700000001u, 39000);
    EXPECT_EQ(uint32_t(b - a), 40u);
    EXPECT_EQ(Protocol::Kxp2pPlaybackMs(10, 250), 10250u);
}

TEST(Kxp2pHeader, CodecsAndFilling)
{
    struct Case {
        int code;
        uint8_t expect;
    } audio[] = {{137, 2}, {138, 1}, {139, 6}, {142, 5}, {143, 0}, {144, 8}, {140, 77}};
    // Code 140 has no codec of its own and returns the second argument, 77. That value matches no
    // other row, so a fallback cannot pass for a translation.
    for (const Case& c : audio)
        EXPECT_EQ(Protocol::Kxp2pLiveAudioCodec(c.code, 77), c.expect) << c.code;
    EXPECT_EQ(Protocol::Kxp2pVideoCodec('N'), MEDIA_CODEC_H264);
    EXPECT_EQ(Protocol::Kxp2pVideoCodec('P'), MEDIA_CODEC_H265);
    EXPECT_EQ(Protocol::Kxp2pVideoCodec('X'), MEDIA_CODEC_H264);

    uint8_t raw[28];
    Protocol::Kxp2pStampClock clock;
    Protocol::Kxp2pFrameFields f;
    f.sequence = 9;
    f.kind = MEDIA_FRAME_TYPE_AUDIO;
    f.codec = MEDIA_CODEC_G711A;
    f.seconds = 100;
    f.sub_second = 250;  // playback: milliseconds, copied as they stand
    f.payload_length = 320;
    Protocol::Kxp2pFillHeader(raw, f, /*playback=*/true, clock);
    MediaFrameHeader h{};
    ASSERT_EQ(media_frame_header_decode(raw, sizeof raw, &h), 0);
    // The unary plus passes a promoted copy, so the assertion binds no reference to a header field
    // and prints a number.
    EXPECT_EQ(+h.codec, MEDIA_CODEC_G711U) << "playback audio is always mu-law";
    EXPECT_EQ(+h.microseconds, 250u);
    // The stamp joins both time fields, 100 * 1000 + 250 ms, before multiplying by 90, although
    // the header keeps them apart.
    EXPECT_EQ(+h.time_stamp, 100250u * 90u);
    EXPECT_EQ(+h.payload_length, 320u);
    EXPECT_EQ(+h.sequence, 9u);
}

TEST(FrameStreamFile, BuiltFromClipReadsBackFrameForFrame)
{
    std::vector<framebuilder::AccessUnit> aus;
    ASSERT_TRUE(framebuilder::ReadAnnexB(Clip("h264_352x288_baseline.h264"), "h264", aus));
    ASSERT_EQ(aus.size(), 50u);
    EXPECT_TRUE(aus[0].key);
    EXPECT_TRUE(aus[25].key);
    EXPECT_FALSE(aus[1].key);
    auto audio = framebuilder::ReadG711Blocks(Clip("tone.alaw"));
    ASSERT_EQ(audio.size(), 50u);

    framebuilder::BuildOptions opt;
    auto frames = framebuilder::BuildFrames(aus, audio, opt);
    // 50 pictures and 50 audio blocks alternate, so frames 0 and 1 belong to one instant and frame
    // 2 to the next.
    ASSERT_EQ(frames.size(), 100u);
    const std::string path = TempPath("clip.raw");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(path, frames));

    const auto bytes = DRSA_Media::ReadWholeFile(path);
    FrameStreamReader reader(bytes);
    FrameStreamItem item;
    ASSERT_TRUE(reader.Next(item));
    EXPECT_EQ(item.kind, FrameStreamItem::HeaderBlock);
    EXPECT_EQ(item.bytes.size(), 19u);
    size_t i = 0;
    while (reader.Next(item)) {
        ASSERT_EQ(item.kind, FrameStreamItem::Frame);
        // Guards the index below: a reader that returned too many frames would otherwise run past
        // the vector.
        ASSERT_LT(i, frames.size());
        EXPECT_EQ(+item.header.frame_type, +frames[i].header.frame_type);
        EXPECT_EQ(+item.header.time_stamp, +frames[i].header.time_stamp);
        // The form with both end iterators also fails on payloads of different length.
        EXPECT_TRUE(std::equal(item.payload.begin(), item.payload.end(), frames[i].payload.begin(),
                               frames[i].payload.end()));
        ++i;
    }
    EXPECT_EQ(i, frames.size());
    EXPECT_EQ(reader.SkippedBytes(), 0u);
    // Video and audio of one instant share a stamp, 3600 ticks per frame.
    EXPECT_EQ(frames[2].header.time_stamp - frames[0].header.time_stamp, 3600u);
    EXPECT_EQ(+frames[0].header.time_stamp, +frames[1].header.time_stamp);
    // Key frames open with a 4-byte start code and every NAL unit has one.
    EXPECT_EQ(frames[0].payload[3], 1);
    std::filesystem::remove(path);
}

TEST(FrameStreamFile, ReaderStepsOverGarbageAndStopsAtTruncation)
{
    framebuilder::Frame f;
    f.header.frame_type = MEDIA_FRAME_TYPE_VIDEO;
    f.payload = {0, 0, 0, 1, 0x41, 0x9A};
    // Has to match the payload size, as the reader finds the end of a frame from this field.
    f.header.payload_length = 6;
    auto one = framebuilder::Serialize({f}, false);

    std::vector<uint8_t> data = {0xDE, 0xAD, 0x00, 0x00, 0x01};  // garbage, a false start
    data.insert(data.end(), one.begin(), one.end());
    // Four of the six payload bytes remain, so the header is whole but its frame is not.
    data.insert(data.end(), one.begin(), one.end() - 2);  // cut short
    FrameStreamReader reader(data);
    FrameStreamItem item;
    ASSERT_TRUE(reader.Next(item));
    EXPECT_EQ(item.offset, 5u);
    EXPECT_EQ(reader.SkippedBytes(), 5u);
    EXPECT_FALSE(reader.Next(item));
    EXPECT_TRUE(reader.Truncated());

    // A length field near 2^32 must not wrap the bounds check.
    auto huge = one;
    // Bytes 24 to 27 hold the payload length. A 32-bit sum of 0xFFFFFFFF and the 28 header bytes
    // would be 27, which seems to fit.
    huge[24] = 0xFF;
    huge[25] = 0xFF;
    huge[26] = 0xFF;
    huge[27] = 0xFF;
    FrameStreamReader r2(huge);
    EXPECT_FALSE(r2.Next(item));
    EXPECT_TRUE(r2.Truncated());
}

TEST(FrameBuilder, ThreeByteStartCodesBecomeFourByte)
{
    // The first start code has four bytes already and stays; the other two gain a zero each, so 15
    // bytes become 17.
    const std::vector<uint8_t> in = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65};
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65};
    EXPECT_EQ(framebuilder::FourByteStartCodes(in), want);
}

}  // namespace
