// The talk codecs against spandsp, an independent implementation of the
// ITU-T standards: G.711 mu-law for every sample and code, G.726 at
// 24 kbit/s code for code and sample for sample over a varied signal.
#include "media/talk_codec.h"

#include <gtest/gtest.h>

#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace DRSA_Media;

TEST(TalkCodecReference, MuLawEqualsSpandspForEverySampleAndCode)
{
    for (int x = -32768; x <= 32767; ++x)
        ASSERT_EQ(MuLawEncode(int16_t(x)), linear_to_ulaw(x)) << "sample " << x;
    for (int c = 0; c < 256; ++c) {
        // The two zero codes decode to +-2 on purpose (devices' table).
        const int16_t expected = c == 0xFF ? 2 : c == 0x7F ? -2 : ulaw_to_linear(uint8_t(c));
        EXPECT_EQ(MuLawDecode(uint8_t(c)), expected) << "code " << c;
    }
}

// A tone sweeping through the band, silence, a loud square wave and a
// quiet tone in noise, so that the coder adapts up and down. Levels stay
// clear of full scale, where the reconstructed signal can pass
// 14 bits and spandsp wraps it.
std::vector<int16_t> Signal()
{
    std::vector<int16_t> pcm;
    uint32_t noise = 12345;
    for (int i = 0; i < 8000 * 4; ++i) {
        const double t = i / 8000.0;
        double v;
        if (i < 8000)
            v = 12000 * std::sin(2 * M_PI * (200 + 3000 * t) * t);
        else if (i < 12000)
            v = 0;
        else if (i < 20000)
            v = (i / 20) % 2 ? 16000 : -16000;
        else {
            noise = noise * 1103515245u + 12345u;
            v = 3000 * std::sin(2 * M_PI * 1020 * t) + int16_t(noise >> 16) / 8;
        }
        pcm.push_back(int16_t(std::lround(std::clamp(v, -32768.0, 32767.0))));
    }
    return pcm;
}

TEST(TalkCodecReference, G726At24KbitsEqualsSpandspCodeForCodeAndSampleForSample)
{
    const std::vector<int16_t> pcm = Signal();
    std::unique_ptr<g726_state_t, int (*)(g726_state_t*)> enc(
        g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_NONE), g726_free);
    std::unique_ptr<g726_state_t, int (*)(g726_state_t*)> dec(
        g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_NONE), g726_free);
    ASSERT_TRUE(enc && dec);
    std::vector<uint8_t> codes(pcm.size());
    ASSERT_EQ(g726_encode(enc.get(), codes.data(), pcm.data(), int(pcm.size())), int(pcm.size()));
    std::vector<int16_t> decoded(pcm.size());
    ASSERT_EQ(g726_decode(dec.get(), decoded.data(), codes.data(), int(codes.size())), int(codes.size()));

    // Both take 14-bit samples (the 16-bit sample shifted right by 2) and
    // give back 14-bit ones.
    CAdpcmCodec our_enc, our_dec;
    for (size_t i = 0; i < pcm.size(); ++i) {
        ASSERT_EQ(our_enc.EncodeSample(pcm[i] >> 2), codes[i]) << "sample " << i;
        ASSERT_EQ(our_dec.DecodeSample(codes[i]) * 4, decoded[i]) << "code " << i;
    }
}

}  // namespace
