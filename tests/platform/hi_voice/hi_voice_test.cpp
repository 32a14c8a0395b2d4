// The HI_VOICE_ IMA ADPCM frames: codes and step adaptation of the IMA
// algorithm worked by hand, round trips, and frames the coder refuses.
#include <hi_voice.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A new encoder state with predictor 0 and step index 0, the start the numbers worked out below
// depend on.
HiVoiceState Fresh()
{
    HiVoiceState s;
    EXPECT_EQ(HI_VOICE_EncReset(&s, HI_VOICE_CODER_IMA_ADPCM), HI_VOICE_OK);
    return s;
}

TEST(HiVoice, EncodesTheCodesOfTheImaStepTable)
{
    // From predictor 0, step 7 (index 0): 100 gives code 7 (11, index 8,
    // step 16); 100 again code 7 (41, index 16, step 34); the padding codes
    // repeat 100: code 7 (104, index 24, step 73), then code 8 (95, 23).
    HiVoiceState enc = Fresh();
    // The first sample is not coded: it goes into the block header as the predictor, and the codes
    // begin with the second.
    const int16_t pcm[3] = {0, 100, 100};
    uint8_t frame[16];
    int length = 0;
    ASSERT_EQ(HI_VOICE_EncodeFrame(&enc, pcm, 3, frame, sizeof frame, &length), HI_VOICE_OK);
    // Two fixed bytes, then the payload length in 16-bit units (3, so 6 bytes) and a zero. The
    // block header follows with predictor 0, low byte first, index 0 and a zero. The codes 7, 7,
    // 7, 8 are packed low half first, as 0x77 and 0x87. Two codes would fill one byte; two more
    // are added to make the payload a whole number of units.
    const uint8_t expected[] = {0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77, 0x87};
    ASSERT_EQ(length, int(sizeof expected));
    EXPECT_EQ(std::memcmp(frame, expected, sizeof expected), 0);
    // The padding codes move the state as well, so the encoder ends where the decoder does, at its
    // last sample of 95.
    EXPECT_EQ(enc.predictor, 95);
    EXPECT_EQ(enc.step_index, 23);

    HiVoiceState dec;
    ASSERT_EQ(HI_VOICE_DecReset(&dec, HI_VOICE_CODER_IMA_ADPCM), HI_VOICE_OK);
    int16_t out[8];
    int samples = 0;
    ASSERT_EQ(HI_VOICE_DecodeFrame(&dec, frame, length, out, 8, &samples), HI_VOICE_OK);
    // One sample from the block header and four codes, padding included: the frame does not say
    // that only three were given.
    ASSERT_EQ(samples, 5);
    // Code 7 adds the step, its half, its quarter and its eighth, each rounded down: 7 + 3 + 1 + 0
    // = 11, then 16 + 8 + 4 + 2 = 30 more for 41, then 34 + 17 + 8 + 4 = 63 for 104. Code 8 has
    // only the sign bit, so it takes off an eighth of 73, which is 9, and leaves 95.
    const int16_t decoded[5] = {0, 11, 41, 104, 95};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], decoded[i]) << i;
}

TEST(HiVoice, StepIndexStaysWithinTheTable)
{
    // Codes 0 keep lowering the index, which stops at 0; codes 7 raise it
    // to 88 and no further.
    struct Case {
        const char* name;
        uint8_t index;
        uint8_t code_byte;
        int expected_index;
    } cases[] = {{"small codes at index 0", 0, 0x00, 0}, {"large codes at index 88", 88, 0x77, 88},
                 {"small codes from 10", 10, 0x00, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The length 0x0A stands for 20 payload bytes: this 4-byte block header with the starting
        // index, and 16 bytes of codes added by the next line.
        std::vector<uint8_t> frame = {0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, c.index, 0x00};
        frame.resize(4 + 20, c.code_byte);
        HiVoiceState dec;
        HI_VOICE_DecReset(&dec, HI_VOICE_CODER_IMA_ADPCM);
        int16_t out[64];
        int samples = 0;
        ASSERT_EQ(HI_VOICE_DecodeFrame(&dec, frame.data(), int(frame.size()), out, 64, &samples), HI_VOICE_OK);
        // The header's sample and two codes from each of the 16 bytes.
        EXPECT_EQ(samples, 33);
        // Each code 0 lowers the index by one, so 32 of them would take 10 down to -22 if it were
        // not held at 0.
        EXPECT_EQ(dec.step_index, c.expected_index);
    }
}

// Encoder and decoder keep their states over 25 blocks of 320 samples, one second at 8000 Hz, so
// drift between the two would show up as noise.
TEST(HiVoice, TalkBlockIsOneFrameOf164PayloadBytesAndComesBackClose)
{
    HiVoiceState enc = Fresh();
    HiVoiceState dec;
    HI_VOICE_DecReset(&dec, HI_VOICE_CODER_IMA_ADPCM);
    double signal = 0, noise = 0;
    for (int block = 0; block < 25; ++block) {
        int16_t pcm[320];
        // The time runs on from block to block, which keeps the 1000 Hz tone free of jumps at the
        // block edges.
        for (int i = 0; i < 320; ++i)
            pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * (block * 320 + i) / 8000.0 + 0.3));
        uint8_t frame[4 + HI_VOICE_MAX_PAYLOAD_BYTES];
        int length = 0;
        ASSERT_EQ(HI_VOICE_EncodeFrame(&enc, pcm, 320, frame, sizeof frame, &length), HI_VOICE_OK);
        // One sample goes into the 4-byte block header and the other 319 need 160 bytes of codes,
        // half a byte each, with the last half as padding.
        ASSERT_EQ(length, 4 + 164);
        // The length is counted in 16-bit units: 164 / 2.
        EXPECT_EQ(frame[2], 82);
        int16_t out[320];
        int samples = 0;
        ASSERT_EQ(HI_VOICE_DecodeFrame(&dec, frame, length, out, 320, &samples), HI_VOICE_OK);
        // The payload has codes for one sample more than was put in, but out has room for 320 and
        // the decoder reports just those.
        ASSERT_EQ(samples, 320);
        for (int i = 0; i < 320; ++i) {
            signal += double(pcm[i]) * pcm[i];
            noise += double(pcm[i] - out[i]) * (pcm[i] - out[i]);
        }
    }
    const double snr = 10 * std::log10(signal / noise);
    RecordProperty("snr_db", std::to_string(snr));
    // 20 dB means that the error has less than a hundredth of the signal's power.
    EXPECT_GT(snr, 20.0);
}

TEST(HiVoice, RefusesMalformedFramesAndBadArguments)
{
    HiVoiceState dec;
    HI_VOICE_DecReset(&dec, HI_VOICE_CODER_IMA_ADPCM);
    int16_t out[600];
    int samples = 0;
    struct Case {
        // The second case claims 0x52 = 82 units, 164 bytes, but has five. The fourth has 2
        // payload bytes where the block header alone takes 4. Index 89 is one past the last, 88.
        // The valid frame has to stay at the end, because the checks after the loop read what it
        // left in samples and out.
        const char* name;
        std::vector<uint8_t> frame;
        int expected;
    } cases[] = {
        {"shorter than a frame header", {0x00, 0x01, 0x02}, HI_VOICE_ERR_FRAME},
        {"payload longer than the frame", {0x00, 0x01, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11}, HI_VOICE_ERR_FRAME},
        {"not a frame header", {0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, HI_VOICE_ERR_FRAME},
        {"payload without a block header", {0x00, 0x01, 0x01, 0x00, 0x00, 0x00}, HI_VOICE_ERR_FRAME},
        {"step index past the table", {0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 89, 0x00}, HI_VOICE_ERR_FRAME},
        {"a block header only", {0x00, 0x01, 0x02, 0x00, 0x34, 0x12, 5, 0x00}, HI_VOICE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HI_VOICE_DecodeFrame(&dec, c.frame.data(), int(c.frame.size()), out, 600, &samples), c.expected);
    }
    EXPECT_EQ(samples, 1);
    // The predictor is stored low byte first, so 0x34, 0x12 is 0x1234, and it is itself the first
    // sample.
    EXPECT_EQ(out[0], 0x1234);

    HiVoiceState enc = Fresh();
    const int16_t pcm[4] = {1, 2, 3, 4};
    uint8_t frame[8];
    int length = 0;
    // One sample would fit, as 4 + 4 = 8 bytes of headers, so it is the count that is refused here
    // and not the room.
    EXPECT_EQ(HI_VOICE_EncodeFrame(&enc, pcm, 1, frame, 8, &length), HI_VOICE_ERR_ARG);
    EXPECT_EQ(HI_VOICE_EncodeFrame(&enc, pcm, 4, frame, 8, &length), HI_VOICE_ERR_ARG);  // needs 10 bytes
    EXPECT_EQ(HI_VOICE_EncodeFrame(nullptr, pcm, 4, frame, 8, &length), HI_VOICE_ERR_ARG);
    EXPECT_EQ(HI_VOICE_EncReset(&enc, 7), HI_VOICE_ERR_CODER);
    HiVoiceState wild = Fresh();
    wild.step_index = 300;  // a state the caller scribbled over
    EXPECT_EQ(HI_VOICE_EncodeFrame(&wild, pcm, 4, frame, 8, &length), HI_VOICE_ERR_ARG);
    char version[8];
    EXPECT_EQ(HI_VOICE_GetVersion(version, sizeof version), HI_VOICE_OK);
    EXPECT_EQ(std::strlen(version), 7u);
}

TEST(HiVoice, TranscodesLinearFramesToImaAndBack)
{
    HiVoiceTransCoder to_ima, to_linear;
    ASSERT_EQ(HI_VOICE_TransCodeReset(&to_ima, HI_VOICE_CODER_LINEAR, HI_VOICE_CODER_IMA_ADPCM), HI_VOICE_OK);
    ASSERT_EQ(HI_VOICE_TransCodeReset(&to_linear, HI_VOICE_CODER_IMA_ADPCM, HI_VOICE_CODER_LINEAR), HI_VOICE_OK);
    // Changing a format into itself is refused. The coder is then reset again, so that nothing
    // below depends on what a failed reset leaves behind.
    EXPECT_EQ(HI_VOICE_TransCodeReset(&to_ima, HI_VOICE_CODER_IMA_ADPCM, HI_VOICE_CODER_IMA_ADPCM),
              HI_VOICE_ERR_CODER);
    ASSERT_EQ(HI_VOICE_TransCodeReset(&to_ima, HI_VOICE_CODER_LINEAR, HI_VOICE_CODER_IMA_ADPCM), HI_VOICE_OK);
    // A linear frame has the same 4-byte header, and its length in 16-bit units is simply the
    // number of samples.
    uint8_t linear[4 + 2 * 101] = {0x00, 0x01, 101, 0x00};
    for (int i = 0; i < 101; ++i) {
        const int16_t v = int16_t(i * 50);
        linear[4 + 2 * i] = uint8_t(v & 0xFF);
        linear[5 + 2 * i] = uint8_t(uint16_t(v) >> 8);
    }
    uint8_t ima[128];
    int ima_length = 0;
    ASSERT_EQ(HI_VOICE_TransCodeFrame(&to_ima, linear, sizeof linear, ima, sizeof ima, &ima_length), HI_VOICE_OK);
    // The frame header, the block header with the first sample, and 100 codes in 50 bytes. That is
    // already a whole number of 16-bit units, so no padding is added and exactly 101 samples come
    // back.
    EXPECT_EQ(ima_length, 4 + 4 + 50);
    uint8_t back[256];
    int back_length = 0;
    ASSERT_EQ(HI_VOICE_TransCodeFrame(&to_linear, ima, ima_length, back, sizeof back, &back_length), HI_VOICE_OK);
    ASSERT_EQ(back_length, 4 + 2 * 101);
    // Sample 100, the last, starts 200 bytes into the payload. It went in as 100 * 50 = 5000, and
    // the coding is lossy, so it is only expected to be near that.
    const int last = int16_t(uint16_t(back[4 + 200] | back[5 + 200] << 8));
    EXPECT_NEAR(last, 5000, 300);
}

}  // namespace
