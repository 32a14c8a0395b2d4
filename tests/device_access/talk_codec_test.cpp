// The talk codecs: G.711 mu-law against code points of the standard's
// tables, G.726 at 24 kbit/s and IMA ADPCM block sizes, the signal-to-noise
// ratio of a tone through each codec, and inputs they refuse.
#include "media/talk_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace DRSA_Media;

TEST(MuLaw, EncodesAndDecodesTheStandardsCodePoints)
{
    // Mu-law adds a bias of 132 to the magnitude and codes the segment and the next four bits, all
    // inverted. So 1000 becomes 1132, segment 3, step 1, which is 0x31 and inverts to 0xCE. For
    // -1000 only the top bit differs, giving 0x4E. 31604 and 31612 sit either side of the border
    // of the last step.
    struct Case {
        int16_t sample;
        uint8_t code;
    } encode[] = {{0, 0xFF}, {3, 0xFF}, {-1, 0x7F}, {-3, 0x7F}, {32767, 0x80}, {-32767, 0x00}, {-32768, 0x00},
                  {1000, 0xCE}, {-1000, 0x4E}, {4, 0xFE}, {31612, 0x80}, {31604, 0x81}};
    for (const Case& c : encode)
        EXPECT_EQ(MuLawEncode(c.sample), c.code) << "sample " << c.sample;
    // Decoding returns the middle of a step, so 0xCE gives (8 + 132) * 8 - 132 = 988 and not the
    // 1000 that went in.
    struct Decode {
        uint8_t code;
        int16_t sample;
    } decode[] = {{0xFF, 2}, {0x7F, -2}, {0x00, -32124}, {0x80, 32124}, {0xCE, 988}, {0x4E, -988}, {0xF0, 120}};
    for (const Decode& d : decode)
        EXPECT_EQ(MuLawDecode(d.code), d.sample) << "code " << int(d.code);
    // Every code decodes to a value that encodes back to the same code
    // (the two zero codes aside, which decode to +-2).
    for (int c = 0; c < 256; ++c) {
        if (c == 0x7F || c == 0xFF)
            continue;
        EXPECT_EQ(MuLawEncode(MuLawDecode(uint8_t(c))), c) << "code " << c;
    }
}

// The rate is fixed at 8000 samples per second and the cast cuts toward zero, so the amplitude has
// to stay within the 16-bit range.
std::vector<int16_t> Tone(int samples, double hz, double amplitude)
{
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        pcm[size_t(i)] = int16_t(amplitude * std::sin(2 * M_PI * hz * i / 8000.0));
    return pcm;
}

// One row per codec: the type goes to the factory and into the format, block_bytes is the exact
// coded size of 320 samples, and the measured ratio has to exceed min_snr_db.
struct CodecCase {
    const char* name;
    int type;
    int block_bytes;
    double min_snr_db;
};

class TalkCodecTest : public testing::TestWithParam<CodecCase> {};

TEST_P(TalkCodecTest, ToneBlocksKeepTheirSizeAndComeBackClean)
{
    const CodecCase& c = GetParam();
    // Each direction has its own object, kept for all 50 blocks, so what an adaptive coder has
    // learnt carries over from block to block. The decoder gets no Init.
    auto encoder = CreateTalkCodec(c.type);
    auto decoder = CreateTalkCodec(c.type);
    ASSERT_TRUE(encoder && decoder);
    const TalkAudioFormat format{c.type, 1, 16, 8000};
    ASSERT_EQ(encoder->Init(&format), DRSA_OK);
    TalkAudioFormat read{};
    ASSERT_EQ(encoder->GetParams(&read), DRSA_OK);
    EXPECT_EQ(read.codec_type, c.type);
    EXPECT_EQ(read.samples_per_second, 8000);

    // At 1000 Hz a period is 8 samples, so a block of 320 holds 40 whole periods and the 50 blocks
    // make two seconds.
    const auto pcm = Tone(320 * 50, 1000, 8000);
    double signal = 0, noise = 0;
    for (int block = 0; block < 50; ++block) {
        const int16_t* in = pcm.data() + block * 320;
        uint8_t coded[1024];
        int coded_length = 0;
        ASSERT_EQ(encoder->Encode(in, kTalkBlockPcmBytes, coded, sizeof coded, &coded_length), DRSA_OK);
        ASSERT_EQ(coded_length, c.block_bytes);
        int16_t out[514];
        int out_length = 0;
        ASSERT_EQ(decoder->Decode(coded, coded_length, out, sizeof out, &out_length), DRSA_OK);
        ASSERT_EQ(out_length, kTalkBlockPcmBytes);
        // Skipped blocks are still coded, decoded and checked for size; only the sums start late,
        // leaving 45 blocks or 14400 samples.
        if (block < 5)
            continue;  // the adaptive coders settle first
        for (int i = 0; i < 320; ++i) {
            signal += double(in[i]) * in[i];
            noise += double(in[i] - out[i]) * (in[i] - out[i]);
        }
    }
    // This is a ratio of energies, so 24 dB means noise of about 1/251 of the signal. A lossless
    // codec would divide by zero, giving infinity, which passes.
    const double snr = 10 * std::log10(signal / noise);
    std::printf("%s: SNR %.1f dB on a 1 kHz tone\n", c.name, snr);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, c.min_snr_db);
}

// The last argument turns the row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, TalkCodecTest,
                         testing::Values(CodecCase{"G711u", kTalkCodecG711U, kG711BlockBytes, 38.0},
                                         CodecCase{"G726_24k", kTalkCodecG726, kG726BlockBytes, 24.0},
                                         CodecCase{"ImaAdpcm", kTalkCodecImaAdpcm, kImaBlockBytes, 19.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(G726, SilenceStaysNearZeroThroughFreshCoders)
{
    CG726Codec encoder, decoder;
    const std::vector<int16_t> silence(320, 0);
    // An adaptive coder need not return exact zeros for silence, hence a limit of 64, about 0.2
    // percent of full scale, instead of equality.
    for (int block = 0; block < 5; ++block) {
        uint8_t coded[120];
        int coded_length = 0;
        ASSERT_EQ(encoder.Encode(silence.data(), 640, coded, sizeof coded, &coded_length), DRSA_OK);
        ASSERT_EQ(coded_length, 120);
        int16_t out[320];
        int out_length = 0;
        ASSERT_EQ(decoder.Decode(coded, coded_length, out, sizeof out, &out_length), DRSA_OK);
        ASSERT_EQ(out_length, 640);
        for (int16_t v : out)
            EXPECT_LE(std::abs(v), 64);
    }
}

TEST(TalkCodecs, RefuseFormatsAndBlocksTheyCannotCode)
{
    CPCMUCodec mu;
    // Each refused row differs from the accepted first row in one field, so a failure points at
    // the check for that field.
    struct FormatCase {
        const char* name;
        TalkAudioFormat format;
        int expected;
    } formats[] = {{"talk format", {16, 1, 16, 8000}, DRSA_OK},
                   {"type 0", {0, 1, 16, 8000}, DRSA_ERR_BAD_ARGUMENT},
                   {"type 18", {18, 1, 16, 8000}, DRSA_ERR_BAD_ARGUMENT},
                   {"no channels", {16, 0, 16, 8000}, DRSA_ERR_BAD_ARGUMENT},
                   {"33 bits", {16, 1, 33, 8000}, DRSA_ERR_BAD_ARGUMENT},
                   {"rate 7999", {16, 1, 16, 7999}, DRSA_ERR_BAD_ARGUMENT},
                   {"rate 44101", {16, 1, 16, 44101}, DRSA_ERR_BAD_ARGUMENT}};
    for (const FormatCase& f : formats) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(mu.Init(&f.format), f.expected);
    }
    // The last two rows carry other rates, so a refused format that had been stored would show
    // here as 7999 or 44101.
    TalkAudioFormat kept{};
    ASSERT_EQ(mu.GetParams(&kept), DRSA_OK);
    EXPECT_EQ(kept.samples_per_second, 8000);  // refused formats stored nothing
    EXPECT_EQ(mu.GetParams(nullptr), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(mu.Init(nullptr), DRSA_ERR_BAD_ARGUMENT);

    int16_t pcm[320] = {};
    uint8_t coded[400];
    int16_t out[514];
    int n = 0;
    CG726Codec g726;
    CPCMimaCodec ima;
    EXPECT_EQ(mu.Encode(pcm, 639, coded, sizeof coded, &n), DRSA_ERR_BAD_ARGUMENT);   // odd PCM length
    EXPECT_EQ(mu.Encode(pcm, 640, coded, 100, &n), DRSA_ERR_BAD_ARGUMENT);            // output too small
    EXPECT_EQ(mu.Decode(coded, 320, out, 600, &n), DRSA_ERR_BAD_ARGUMENT);            // 640 bytes needed
    // 320 samples at 3 bits fill 120 bytes, so this buffer, like the 639 bytes in the decode
    // below, is one byte short.
    EXPECT_EQ(g726.Encode(pcm, 640, coded, 119, &n), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(g726.Decode(coded, 120, out, 639, &n), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ima.Decode(coded, 4, out, sizeof out, &n), DRSA_ERR_BAD_ARGUMENT);       // header only
    EXPECT_EQ(ima.Decode(coded, 600, out, sizeof out, &n), DRSA_ERR_BAD_ARGUMENT);     // longer than a frame
    // The IMA step table has 89 entries, so 88 is the last valid index. The 164 bytes passed are a
    // 4-byte header and 320 four-bit codes, which fit the output, leaving the index as the reason
    // to refuse.
    coded[2] = 89;  // step index past the table
    coded[3] = 0;
    EXPECT_EQ(ima.Decode(coded, 164, out, sizeof out, &n), DRSA_ERR_BAD_ARGUMENT);
    // A G.726 block that is not a multiple of 3 bytes decodes its whole codes.
    ASSERT_EQ(g726.Decode(coded, 10, out, sizeof out, &n), DRSA_OK);
    // 10 bytes are 80 bits: 26 codes of 3 bits with 2 bits left over, and each code gives one
    // 2-byte sample.
    EXPECT_EQ(n, 2 * 26);
    // An unknown type yields null instead of an error code, so callers have to test the pointer
    // before use.
    EXPECT_EQ(CreateTalkCodec(2), nullptr);
}

}  // namespace
