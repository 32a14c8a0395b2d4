#include "media/talk_codec.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace DRSA_Media {

int CAudioCodec::Init(const TalkAudioFormat* f)
{
    if (!f || f->codec_type < 1 || f->codec_type > 17 || f->channels < 1 || f->channels > 16 ||
        f->bits_per_sample < 1 || f->bits_per_sample > 32 || f->samples_per_second < 8000 ||
        f->samples_per_second > 44100)
        return DRSA_ERR_BAD_ARGUMENT;
    format_ = *f;
    return DRSA_OK;
}

int CAudioCodec::GetParams(TalkAudioFormat* f) const
{
    if (!f)
        return DRSA_ERR_BAD_ARGUMENT;
    *f = format_;
    return DRSA_OK;
}

// ---- G.711 mu-law -----------------------------------------------------------------

namespace {

// The ITU-T G.711 reference encoder for a non-negative 14-bit magnitude:
// clip at 8159, add the bias 33, find the segment (the position of the
// highest bit above bit 5) and the four bits below it, invert; past the
// eighth segment the code is the largest one.
constexpr uint8_t ReferenceMuLaw(int magnitude14)
{
    int m = (magnitude14 > 8159 ? 8159 : magnitude14) + 33;
    int segment = 0;
    for (int v = m >> 6; v; v >>= 1)
        ++segment;
    if (segment >= 8)
        return 0x80;
    const int mantissa = (m >> (segment + 1)) & 0x0F;
    return uint8_t(~((segment << 4) | mantissa) & 0xFF);
}

// T[i]: the code of the positive sample 4 + 8i (i from 0 to 4095).
constexpr std::array<uint8_t, 4096> MakeEncodeTable()
{
    std::array<uint8_t, 4096> t{};
    for (int i = 0; i < 4096; ++i)
        t[size_t(i)] = ReferenceMuLaw((4 + 8 * i) >> 2);
    return t;
}

// G.711 mu-law expansion scaled to 16 bits; the two zero codes give +-2 so
// that a silent stream is not digital silence.
constexpr std::array<int16_t, 256> MakeDecodeTable()
{
    std::array<int16_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const int u = ~c & 0xFF;
        int v = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
        v = (u & 0x80) ? 0x84 - v : v - 0x84;
        t[size_t(c)] = int16_t(v);
    }
    t[0x7F] = -2;
    t[0xFF] = 2;
    return t;
}

constexpr auto kMuEncode = MakeEncodeTable();
constexpr auto kMuDecode = MakeDecodeTable();

}  // namespace

uint8_t MuLawEncode(int16_t x)
{
    const int m = x < 0 ? -int(x) : int(x);
    if (m < 4)
        return x >= 0 ? 0xFF : 0x7F;
    const uint8_t code = kMuEncode[size_t((m - 4) / 8)];
    return x >= 0 ? code : uint8_t(code & 0x7F);
}

int16_t MuLawDecode(uint8_t code) { return kMuDecode[code]; }

int CPCMUCodec::Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length)
{
    if (!pcm || !out || !out_length || pcm_bytes < 0 || pcm_bytes % 2 || out_size < pcm_bytes / 2)
        return DRSA_ERR_BAD_ARGUMENT;
    for (int i = 0; i < pcm_bytes / 2; ++i)
        out[i] = MuLawEncode(pcm[i]);
    *out_length = pcm_bytes / 2;
    return DRSA_OK;
}

int CPCMUCodec::Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length)
{
    if (!data || !pcm || !pcm_length || length < 0 || pcm_size < 2 * length)
        return DRSA_ERR_BAD_ARGUMENT;
    for (int i = 0; i < length; ++i)
        pcm[i] = MuLawDecode(data[i]);
    *pcm_length = 2 * length;
    return DRSA_OK;
}

// ---- G.726 at 24 kbit/s --------------------------------------------------------------

namespace {

// Tables of ITU-T G.726 for 3-bit code words (24 kbit/s): quantizer
// decision levels (table 8), log-domain reconstruction levels, scale-factor
// multipliers W(I) and transition-speed multipliers F(I).
constexpr int kQuantizer24[3] = {8, 218, 331};
constexpr int kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int kWi24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int kFi24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};
// Powers of two for the floating-point conversions of the standard.
constexpr int kPower2[15] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};

// Index of the first table entry above val (size when none is).
int Quan(int val, const int* table, int size)
{
    int i = 0;
    while (i < size && val >= table[i])
        ++i;
    return i;
}

// FMULT of G.726: a predictor coefficient times a signal in the
// standard's floating format (sign, 4-bit exponent, 6-bit mantissa).
int FMult(int an, int srn)
{
    const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    const int anexp = Quan(anmag, kPower2, 15) - 6;
    const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    const int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
    const int retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : wanmant >> -wanexp;
    return ((an ^ srn) < 0) ? -retval : retval;
}

// Adaptive quantizer (G.726 4.2.2): the code of difference d at scale y.
int Quantize(int d, int y)
{
    const int dqm = std::abs(d);
    const int exp = Quan(dqm >> 1, kPower2, 15);
    const int mant = ((dqm << 7) >> exp) & 0x7F;
    const int dl = (exp << 7) + mant;
    const int dln = dl - (y >> 2);
    const int i = Quan(dln, kQuantizer24, 3);
    if (d < 0)
        return 7 - i;
    return i == 0 ? 7 : i;
}

// Inverse quantizer (G.726 4.2.3): the quantized difference in sign and
// magnitude form (sign: minus 0x8000).
int Reconstruct(bool sign, int dqln, int y)
{
    const int dql = dqln + (y >> 2);
    if (dql < 0)
        return sign ? -0x8000 : 0;
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    const int dq = (dqt << 7) >> (14 - dex);
    return sign ? dq - 0x8000 : dq;
}

// Zero with the minus sign in the floating format (0xFC20 as a 16-bit word).
constexpr int kNegativeZero = -992;

int ToFloat(int mag)
{
    const int exp = Quan(mag, kPower2, 15);
    return (exp << 6) + ((mag << 6) >> exp);
}

}  // namespace

CAdpcmCodec::CAdpcmCodec()
    : yl_(34816), yu_(544), dms_(0), dml_(0), ap_(0), a_{0, 0}, b_{0, 0, 0, 0, 0, 0}, pk_{0, 0},
      dq_{32, 32, 32, 32, 32, 32}, sr_{32, 32}, td_(0)
{
}

int CAdpcmCodec::PredictorZero() const
{
    int sezi = 0;
    for (int i = 0; i < 6; ++i)
        sezi += FMult(b_[i] >> 2, dq_[i]);
    return sezi;
}

int CAdpcmCodec::PredictorPole() const { return FMult(a_[1] >> 2, sr_[1]) + FMult(a_[0] >> 2, sr_[0]); }

int CAdpcmCodec::StepSize() const
{
    if (ap_ >= 256)
        return yu_;
    int y = int(yl_ >> 6);
    const int dif = yu_ - y;
    const int al = ap_ >> 2;
    if (dif > 0)
        y += (dif * al) >> 6;
    else if (dif < 0)
        y += (dif * al + 0x3F) >> 6;
    return y;
}

void CAdpcmCodec::Update(int y, int wi, int fi, int dq, int sr, int dqsez)
{
    const int pk0 = dqsez < 0 ? 1 : 0;
    const int mag = dq & 0x7FFF;

    // Transition detector (G.726 4.2.8).
    const int ylint = int(yl_ >> 15);
    const int ylfrac = int(yl_ >> 10) & 0x1F;
    const int thr1 = (32 + ylfrac) << ylint;
    const int thr2 = ylint > 9 ? 31 << 10 : thr1;
    const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    const int tr = (td_ != 0 && mag > dqthr) ? 1 : 0;

    // Quantizer scale factor adaptation (4.2.4).
    yu_ = int16_t(std::clamp(y + ((wi - y) >> 5), 544, 5120));
    yl_ += yu_ + ((-yl_) >> 6);

    // Predictor coefficients (4.2.7).
    int a2p = 0;
    if (tr == 1) {
        a_[0] = a_[1] = 0;
        for (int16_t& b : b_)
            b = 0;
    } else {
        const int pks1 = pk0 ^ pk_[0];
        a2p = a_[1] - (a_[1] >> 7);
        if (dqsez != 0) {
            const int fa1 = pks1 ? a_[0] : -a_[0];
            if (fa1 < -8191)
                a2p -= 0x100;
            else if (fa1 > 8191)
                a2p += 0xFF;
            else
                a2p += fa1 >> 5;
            if (pk0 ^ pk_[1]) {
                if (a2p <= -12160)
                    a2p = -12288;
                else if (a2p >= 12416)
                    a2p = 12288;
                else
                    a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p += 0x80;
            }
        }
        a_[1] = int16_t(a2p);
        a_[0] = int16_t(a_[0] - (a_[0] >> 8));
        if (dqsez != 0)
            a_[0] = int16_t(a_[0] + (pks1 == 0 ? 192 : -192));
        const int a1ul = 15360 - a2p;
        if (a_[0] < -a1ul)
            a_[0] = int16_t(-a1ul);
        else if (a_[0] > a1ul)
            a_[0] = int16_t(a1ul);
        for (int i = 0; i < 6; ++i) {
            b_[i] = int16_t(b_[i] - (b_[i] >> 8));
            if (mag)
                b_[i] = int16_t(b_[i] + (((dq ^ dq_[i]) >= 0) ? 128 : -128));
        }
    }

    // Delay lines in floating format.
    for (int i = 5; i > 0; --i)
        dq_[i] = dq_[i - 1];
    if (mag == 0)
        dq_[0] = int16_t(dq >= 0 ? 0x20 : kNegativeZero);
    else
        dq_[0] = int16_t(dq >= 0 ? ToFloat(mag) : ToFloat(mag) - 0x400);
    sr_[1] = sr_[0];
    if (sr == 0)
        sr_[0] = 0x20;
    else if (sr > 0)
        sr_[0] = int16_t(ToFloat(sr));
    else if (sr > -32768)
        sr_[0] = int16_t(ToFloat(-sr) - 0x400);
    else
        sr_[0] = int16_t(kNegativeZero);
    pk_[1] = pk_[0];
    pk_[0] = int16_t(pk0);

    // Tone detector and speed control (4.2.5, 4.2.6).
    td_ = (tr == 0 && a2p < -11776) ? 1 : 0;
    dms_ = int16_t(dms_ + ((fi - dms_) >> 5));
    dml_ = int16_t(dml_ + (((fi << 2) - dml_) >> 7));
    if (tr == 1)
        ap_ = 256;
    else if (y < 1536 || td_ == 1 || std::abs((dms_ << 2) - dml_) >= (dml_ >> 3))
        ap_ = int16_t(ap_ + ((0x200 - ap_) >> 4));
    else
        ap_ = int16_t(ap_ + ((-ap_) >> 4));
}

int CAdpcmCodec::EncodeSample(int sl)
{
    const int sezi = PredictorZero();
    const int sez = sezi >> 1;
    const int se = (sezi + PredictorPole()) >> 1;
    const int d = sl - se;
    const int y = StepSize();
    const int i = Quantize(d, y);
    const int dq = Reconstruct(i & 4, kDqln24[i], y);
    const int sr = dq < 0 ? se - (dq & 0x3FFF) : se + dq;
    Update(y, kWi24[i], kFi24[i], dq, sr, sr + sez - se);
    return i;
}

int CAdpcmCodec::DecodeSample(int code)
{
    const int i = code & 7;
    const int sezi = PredictorZero();
    const int sez = sezi >> 1;
    const int se = (sezi + PredictorPole()) >> 1;
    const int y = StepSize();
    const int dq = Reconstruct(i & 4, kDqln24[i], y);
    const int sr = dq < 0 ? se - (dq & 0x3FFF) : se + dq;
    Update(y, kWi24[i], kFi24[i], dq, sr, sr - se + sez);
    return sr;
}

int CG726Codec::Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length)
{
    if (!pcm || !out || !out_length || pcm_bytes < 0 || pcm_bytes % 2)
        return DRSA_ERR_BAD_ARGUMENT;
    const int samples = pcm_bytes / 2;
    // Codes packed least significant bit first; the last byte of a block
    // is completed with zero codes (320 samples come out even: 120 bytes).
    if (out_size < (samples * 3 + 7) / 8)
        return DRSA_ERR_BAD_ARGUMENT;
    int n = 0;
    for (int s = 0; s < samples; ++s) {
        enc_bits_ |= uint32_t(encoder_.EncodeSample(pcm[s] >> 2)) << enc_count_;
        enc_count_ += 3;
        while (enc_count_ >= 8) {
            out[n++] = uint8_t(enc_bits_ & 0xFF);
            enc_bits_ >>= 8;
            enc_count_ -= 8;
        }
    }
    if (enc_count_ > 0) {
        out[n++] = uint8_t(enc_bits_ & 0xFF);
        enc_bits_ = 0;
        enc_count_ = 0;
    }
    *out_length = n;
    return DRSA_OK;
}

int CG726Codec::Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length)
{
    if (!data || !pcm || !pcm_length || length < 0)
        return DRSA_ERR_BAD_ARGUMENT;
    // Only whole 3-bit codes are decoded; bits left over at the end of a
    // block that is not a multiple of 3 bytes are dropped.
    const int samples = length * 8 / 3;
    if (pcm_size < 2 * samples)
        return DRSA_ERR_BAD_ARGUMENT;
    uint32_t bits = 0;
    int count = 0;
    int in = 0;
    for (int s = 0; s < samples; ++s) {
        if (count < 3) {
            bits |= uint32_t(data[in++]) << count;
            count += 8;
        }
        const int v = decoder_.DecodeSample(int(bits & 7)) * 4;
        bits >>= 3;
        count -= 3;
        pcm[s] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    *pcm_length = 2 * samples;
    return DRSA_OK;
}

// ---- IMA ADPCM ------------------------------------------------------------------------

CPCMimaCodec::CPCMimaCodec()
{
    HI_VOICE_EncReset(&enc_, HI_VOICE_CODER_IMA_ADPCM);
    HI_VOICE_DecReset(&dec_, HI_VOICE_CODER_IMA_ADPCM);
}

int CPCMimaCodec::Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length)
{
    if (!pcm || !out || !out_length || pcm_bytes % 2)
        return DRSA_ERR_BAD_ARGUMENT;
    uint8_t frame[HI_VOICE_FRAME_HEADER_BYTES + HI_VOICE_MAX_PAYLOAD_BYTES];
    int frame_length = 0;
    if (HI_VOICE_EncodeFrame(&enc_, pcm, pcm_bytes / 2, frame, int(sizeof frame), &frame_length) != HI_VOICE_OK)
        return DRSA_ERR_BAD_ARGUMENT;
    const int payload = frame_length - HI_VOICE_FRAME_HEADER_BYTES;
    if (out_size < payload)
        return DRSA_ERR_BAD_ARGUMENT;
    std::memcpy(out, frame + HI_VOICE_FRAME_HEADER_BYTES, size_t(payload));
    *out_length = payload;
    return DRSA_OK;
}

int CPCMimaCodec::Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length)
{
    if (!data || !pcm || !pcm_length || length < 5 || length > HI_VOICE_MAX_PAYLOAD_BYTES)
        return DRSA_ERR_BAD_ARGUMENT;
    // The frame header states the block's real length (a whole number of
    // words; an odd last byte is dropped).
    const int payload = length & ~1;
    uint8_t frame[HI_VOICE_FRAME_HEADER_BYTES + HI_VOICE_MAX_PAYLOAD_BYTES] = {0x00, 0x01, uint8_t(payload / 2), 0x00};
    std::memcpy(frame + HI_VOICE_FRAME_HEADER_BYTES, data, size_t(payload));
    // The last code stands for the sample that starts the next block (the
    // coder reads one sample ahead), so a block of m bytes plays 2(m - 4)
    // samples: 320 for 164 bytes.
    const int want = std::min(2 * (payload - 4), pcm_size / 2);
    int samples = 0;
    if (HI_VOICE_DecodeFrame(&dec_, frame, HI_VOICE_FRAME_HEADER_BYTES + payload, pcm, want, &samples) !=
        HI_VOICE_OK)
        return DRSA_ERR_BAD_ARGUMENT;
    *pcm_length = 2 * samples;
    return DRSA_OK;
}

std::unique_ptr<CAudioCodec> CreateTalkCodec(int codec_type)
{
    switch (codec_type) {
    case kTalkCodecG726: return std::make_unique<CG726Codec>();
    case kTalkCodecImaAdpcm: return std::make_unique<CPCMimaCodec>();
    case kTalkCodecG711U: return std::make_unique<CPCMUCodec>();
    default: return nullptr;
    }
}

}  // namespace DRSA_Media
