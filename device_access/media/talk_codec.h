// The codecs of talk sessions: 16-bit little-endian mono PCM at 8000
// samples per second to and from what a device speaks. One object per
// session; its coder state lasts as long as the session, so consecutive
// blocks are coded as one signal. Not thread-safe: a session's codec is
// used under the talk table lock only.
//
// Encode and Decode write at most the given output size and report the
// bytes they actually wrote; they return 0, or 10001 for an input they
// cannot code (an odd PCM length, a malformed block) or an output too small.
#pragma once

#include <drsa_types.h>
#include <hi_voice.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace DRSA_Media {

// Codec types of TalkAudioFormat.
enum : int { kTalkCodecG726 = 1, kTalkCodecImaAdpcm = 4, kTalkCodecG711U = 16 };

// Bytes of a coded 640-byte (320-sample, 40 ms) talk block per codec.
constexpr int kTalkBlockPcmBytes = 640;
constexpr int kG726BlockBytes = 120;
constexpr int kImaBlockBytes = 164;
constexpr int kG711BlockBytes = 320;

class CAudioCodec {
public:
    virtual ~CAudioCodec() = default;
    // 10001 (nothing stored) for a type outside 1..17, channels outside
    // 1..16, bits outside 1..32 or a rate outside 8000..44100.
    virtual int Init(const TalkAudioFormat* format);
    // 10001 for a null output.
    virtual int GetParams(TalkAudioFormat* format) const;
    virtual int Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length) = 0;
    virtual int Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length) = 0;

protected:
    TalkAudioFormat format_{};
};

// G.711 mu-law (ITU-T G.711).
class CPCMUCodec final : public CAudioCodec {
public:
    int Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length) override;
    int Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length) override;
};

// ITU-T G.726 at 24 kbit/s: the coder state of the standard's encoder or
// decoder (one object per direction).
class CAdpcmCodec {
public:
    CAdpcmCodec();
    virtual ~CAdpcmCodec() = default;
    // One 14-bit linear sample in, one 3-bit code out (G.726 4.2).
    int EncodeSample(int sl);
    // One 3-bit code in, the 14-bit reconstructed signal out.
    int DecodeSample(int code);

private:
    int PredictorZero() const;
    int PredictorPole() const;
    int StepSize() const;
    void Update(int y, int wi, int fi, int dq, int sr, int dqsez);

    // 16-bit words as the standard keeps them (their wrap-around included).
    int32_t yl_;        // slow quantizer scale factor
    int16_t yu_;        // fast quantizer scale factor
    int16_t dms_, dml_; // short- and long-term averages of F[I]
    int16_t ap_;        // speed control
    int16_t a_[2];      // pole predictor coefficients
    int16_t b_[6];      // zero predictor coefficients
    int16_t pk_[2];     // signs of past partial reconstructed signals
    int16_t dq_[6];     // past quantized differences, floating format
    int16_t sr_[2];     // past reconstructed signals, floating format
    int td_;            // tone detect
};

class CG726Codec final : public CAudioCodec {
public:
    int Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length) override;
    int Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length) override;

private:
    CAdpcmCodec encoder_;
    CAdpcmCodec decoder_;
    uint32_t enc_bits_ = 0;
    int enc_count_ = 0;
};

// IMA ADPCM through the HI_VOICE_ coder: a coded block is the frame's
// payload (4-byte IMA header, then the codes), without the frame header.
class CPCMimaCodec final : public CAudioCodec {
public:
    CPCMimaCodec();
    int Encode(const int16_t* pcm, int pcm_bytes, uint8_t* out, int out_size, int* out_length) override;
    int Decode(const uint8_t* data, int length, int16_t* pcm, int pcm_size, int* pcm_length) override;

private:
    HiVoiceState enc_{};
    HiVoiceState dec_{};
};

// The codec of a codec type, or null for another type.
std::unique_ptr<CAudioCodec> CreateTalkCodec(int codec_type);

// G.711 mu-law of one sample and back, as the codec does them.
uint8_t MuLawEncode(int16_t sample);
int16_t MuLawDecode(uint8_t code);

}  // namespace DRSA_Media
