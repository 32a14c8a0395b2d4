/*
 * Holds the frame header, the stream header block and the frame record to fixed bytes, so a
 * changed layout or byte order shows even if encoder and decoder change together. One golden
 * header of 28 bytes serves the encode, decode, rejection and record tests. The block's golden
 * bytes are decoded and encoded again and must come back unchanged. A function compiled as C
 * reports the header's size, which must match the size the C++ side works with.
 */
#include <media_frame.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

// Defined in a C source, so it needs C linkage here; with a C++ declaration the linker would look
// for a mangled name.
extern "C" int media_frame_c_header_size(void);

namespace {

// A key H.265 frame: sequence 0x01020304, stamp 0xA1B2C3D4, 1700000000 s,
// 40000 us, payload 0x1234 bytes.
const std::array<uint8_t, 28> kGoldenHeader = {
    0x00, 0x00, 0x01, 0xB7,  // start code
    0x04, 0x03, 0x02, 0x01,  // sequence
    0x01,                    // frame type: key
    0x04,                    // codec: H.265
    0xD4, 0xC3, 0xB2, 0xA1,  // time stamp at offset 10, unaligned
    0x00, 0xF1, 0x53, 0x65,  // seconds 1700000000
    0x40, 0x9C, 0x00, 0x00,  // microseconds 40000
    0x00, 0x00,              // reserved
    0x34, 0x12, 0x00, 0x00,  // payload length
};

TEST(MediaFrameHeader, GoldenBytesBothWays)
{
    MediaFrameHeader h{};
    h.sequence = 0x01020304;
    h.frame_type = MEDIA_FRAME_TYPE_KEY;
    h.codec = MEDIA_CODEC_H265;
    h.time_stamp = 0xA1B2C3D4;
    h.seconds = 1700000000;
    h.microseconds = 40000;
    h.payload_length = 0x1234;
    std::array<uint8_t, 28> out{};
    media_frame_header_encode(&h, out.data());
    EXPECT_EQ(out, kGoldenHeader);

    MediaFrameHeader d{};
    ASSERT_EQ(media_frame_header_decode(kGoldenHeader.data(), kGoldenHeader.size(), &d), 0);
    // The unary plus makes a temporary copy. EXPECT_EQ binds references, which packed fields do
    // not allow, and the stamp at offset 10 is not aligned for one.
    EXPECT_EQ(+d.sequence, 0x01020304u);
    EXPECT_EQ(+d.frame_type, MEDIA_FRAME_TYPE_KEY);
    EXPECT_EQ(+d.codec, MEDIA_CODEC_H265);
    EXPECT_EQ(+d.time_stamp, 0xA1B2C3D4u);
    EXPECT_EQ(+d.seconds, 1700000000u);
    EXPECT_EQ(+d.microseconds, 40000u);
    EXPECT_EQ(+d.payload_length, 0x1234u);
    EXPECT_EQ(media_frame_c_header_size(), 28);
}

TEST(MediaFrameHeader, DecodeRejectsShortInputAndWrongStartCode)
{
    MediaFrameHeader d{};
    // One byte less than the header.
    EXPECT_EQ(media_frame_header_decode(kGoldenHeader.data(), 27, &d), -1);
    auto bad = kGoldenHeader;
    // 0xB6 ends the start code of the stream header block, so a block must not pass for a frame.
    bad[3] = 0xB6;
    EXPECT_EQ(media_frame_header_decode(bad.data(), bad.size(), &d), -1);
}

TEST(MediaFrameHeader, MalformedAndVideoClassification)
{
    struct Case {
        const char* name;
        uint8_t frame_type;
        uint32_t payload;
        bool malformed;
    } cases[] = {
        {"payload length 0", MEDIA_FRAME_TYPE_KEY, 0, true},
        {"frame type 0", 0, 100, true},
        {"key frame with payload", MEDIA_FRAME_TYPE_KEY, 100, false},
        {"audio with payload", MEDIA_FRAME_TYPE_AUDIO, 320, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaFrameHeader h{};
        h.frame_type = c.frame_type;
        h.payload_length = c.payload;
        EXPECT_EQ(media_frame_header_is_malformed(&h) != 0, c.malformed);
    }
    EXPECT_TRUE(media_frame_type_is_video(1));
    // 0x7F and 0x88 are the neighbours of the range 0x80 to 0x87, none of which is video; 8, the
    // other exception tested, lies outside it.
    EXPECT_TRUE(media_frame_type_is_video(2));
    EXPECT_TRUE(media_frame_type_is_video(0x7F));
    EXPECT_TRUE(media_frame_type_is_video(0x88));
    EXPECT_FALSE(media_frame_type_is_video(8));
    for (int t = 0x80; t <= 0x87; ++t)
        EXPECT_FALSE(media_frame_type_is_video(uint8_t(t))) << t;
    EXPECT_TRUE(media_codec_is_h264(0));
    EXPECT_TRUE(media_codec_is_h264(3));
    // Codec 4 is H.265, the first value past the H.264 ones tested.
    EXPECT_FALSE(media_codec_is_h264(4));
}

TEST(StreamHeaderBlock, DefaultGoldenBytesAndPictureSize)
{
    const std::array<uint8_t, 19> golden = {0x00, 0x00, 0x01, 0xB6, 'H',  '2',  '6',  '4',  0x00, 0x00,
                                            0x00, 0x13, 0x01, 0x01, 0x00, 0x60, 0x01, 0x20, 0x01};
    std::array<uint8_t, 19> out{};
    stream_header_block_default(out.data());
    EXPECT_EQ(out, golden);
    // Bytes 15-16 and 17-18 as little-endian words give 352 x 288.
    EXPECT_EQ(media_rd_le16(out.data() + 15), 352);
    // The bytes 0x20 0x01 read as 0x0120, which is 288; 0x60 0x01 before them as 0x0160, which is
    // 352.
    EXPECT_EQ(media_rd_le16(out.data() + 17), 288);

    StreamHeaderBlock b{};
    uint32_t len = 0;
    ASSERT_EQ(stream_header_block_decode(golden.data(), golden.size(), &b, &len), 0);
    EXPECT_EQ(len, 19u);
    std::array<uint8_t, 19> again{};
    stream_header_block_encode(b.description, again.data());
    EXPECT_EQ(again, golden);

    auto bad = golden;
    // Spoils the letters "H264" and leaves the start code whole, so the decoder must check both.
    // The second call is one byte short.
    bad[4] = 'X';
    EXPECT_NE(stream_header_block_decode(bad.data(), bad.size(), &b, &len), 0);
    EXPECT_NE(stream_header_block_decode(golden.data(), 18, &b, &len), 0);
}

TEST(MediaFrameRecord, FillTakesLengthAndLowHalvesFromHeader)
{
    std::vector<uint8_t> frame(kGoldenHeader.begin(), kGoldenHeader.end());
    MediaFrameRecord r;
    // Filled with a pattern first, so a field the fill leaves untouched shows: the zeros checked
    // below must have been written.
    std::memset(&r, 0xAB, sizeof r);
    media_frame_record_fill(&r, 77, frame.data(), MEDIA_RECORD_KEY);
    EXPECT_EQ(r.library_value, 77);
    EXPECT_EQ(r.data, frame.data());
    // 28 + 4660 = 4688, taken from the header's payload length. The buffer holds the header alone,
    // so the fill must not read past it.
    EXPECT_EQ(r.length, 28 + 0x1234);
    // 1700000000 is 0x6553F100, so the low half is 0xF100. The 40000 microseconds still fit 16
    // bits; from 65536 on the upper part would be lost.
    EXPECT_EQ(r.seconds_low, uint16_t(1700000000u & 0xFFFF));
    EXPECT_EQ(r.microseconds_low, uint16_t(40000));
    EXPECT_EQ(r.frame_type, MEDIA_RECORD_KEY);
    for (uint8_t b : r.library_time)
        EXPECT_EQ(b, 0);
    for (uint8_t b : r.reserved)
        EXPECT_EQ(b, 0);
    EXPECT_TRUE(media_record_is_media(MEDIA_RECORD_HEADER_BLOCK));
    EXPECT_FALSE(media_record_is_media(MEDIA_RECORD_DOWNLOAD_END));
    EXPECT_FALSE(media_record_is_media(0));
}

}  // namespace
