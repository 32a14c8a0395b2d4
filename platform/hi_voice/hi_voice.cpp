// IMA ADPCM frames (IMA Digital Audio Recommended Practices, 1992): the
// step table of 89 entries, the index adjustment per code and the
// predictor update of the standard; frames as include/hi_voice.h lays
// them out.
#include <hi_voice.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int16_t kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the code without its sign bit: magnitudes 0 to 3 shrink the next step, 4 to 7 enlarge
// it.
constexpr int kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
constexpr int kMaxStepIndex = 88;

int ClampSample(int v) { return std::clamp(v, -32768, 32767); }

// One code of a 4-bit IMA sample: the predictor moves by the step's
// fractions that the code's bits select, then the index adapts.
int DecodeNibble(HiVoiceState& s, int code)
{
    // With predictor 0 and step index 0 the step is 7. Code 5 gives 0 + 7 + 1 = 8, so the
    // predictor becomes 8 and the index 4. The index must be within the table on entry; the clamp
    // below keeps it there for the next code.
    const int step = kStepTable[s.step_index];
    int diff = step >> 3;
    if (code & 4)
        diff += step;
    if (code & 2)
        diff += step >> 1;
    if (code & 1)
        diff += step >> 2;
    s.predictor = ClampSample(code & 8 ? s.predictor - diff : s.predictor + diff);
    s.step_index = std::clamp(s.step_index + kIndexAdjust[code & 7], 0, kMaxStepIndex);
    return s.predictor;
}

// Finds the code by successive subtraction of the step, its half and its quarter. For predictor 0,
// step 7 and sample 10: 7 fits and leaves 3, then 3 fits and leaves 0, so the code is 6 and the
// predictor ends at 10.
int EncodeSample(HiVoiceState& s, int sample)
{
    const int step = kStepTable[s.step_index];
    int diff = sample - s.predictor;
    int code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    int part = step;
    for (int bit = 4; bit; bit >>= 1) {
        if (diff >= part) {
            code |= bit;
            diff -= part;
        }
        part >>= 1;
    }
    // The decoder's reconstruction keeps encoder and decoder in step.
    DecodeNibble(s, code);
    return code;
}

// The state lives in the caller's memory, so its ranges are checked before step_index is used on
// the table. The coder tag also rejects a state that was reset for another coder.
bool ValidState(const HiVoiceState* s, int coder)
{
    return s && s->coder == coder && s->step_index >= 0 && s->step_index <= kMaxStepIndex &&
           s->predictor >= -32768 && s->predictor <= 32767;
}

int Reset(HiVoiceState* state, int coder)
{
    if (!state)
        return HI_VOICE_ERR_ARG;
    if (coder != HI_VOICE_CODER_IMA_ADPCM && coder != HI_VOICE_CODER_LINEAR)
        return HI_VOICE_ERR_CODER;
    // Zero is a valid start for both predictor and step index, so only the coder needs setting.
    std::memset(state, 0, sizeof *state);
    state->coder = coder;
    return HI_VOICE_OK;
}

void PutHeader(uint8_t* frame, int payload_bytes)
{
    frame[0] = 0x00;
    frame[1] = 0x01;
    // The length is one byte counting 16-bit words, so a payload must be even and at most 510
    // bytes: 84 bytes are stored as 42.
    frame[2] = uint8_t(payload_bytes / 2);
    frame[3] = 0x00;
}

// The payload of a frame, or -1 when the header is not a frame header or
// states more than the frame holds.
int PayloadBytes(const uint8_t* frame, int frame_length)
{
    if (!frame || frame_length < HI_VOICE_FRAME_HEADER_BYTES)
        return -1;
    if (frame[0] != 0x00 || frame[1] != 0x01 || frame[3] != 0x00)
        return -1;
    // Bytes after the stated payload are tolerated and ignored; only a payload longer than the
    // buffer is refused.
    const int payload = frame[2] * 2;
    if (payload > frame_length - HI_VOICE_FRAME_HEADER_BYTES)
        return -1;
    return payload;
}

int EncodeIma(HiVoiceState& s, const int16_t* pcm, int samples, uint8_t* frame, int frame_size, int* frame_length)
{
    // The first sample travels in the block header, so a frame needs a second one to have any
    // code.
    if (samples < 2 || samples > HI_VOICE_MAX_FRAME_SAMPLES)
        return HI_VOICE_ERR_ARG;
    const int codes = samples - 1;
    // 160 samples leave 159 codes in 80 bytes, a payload of 84. 162 samples leave 161 codes in 81
    // bytes, rounded up to 82.
    int code_bytes = (codes + 1) / 2;
    code_bytes += code_bytes & 1;  // whole 16-bit words
    const int payload = 4 + code_bytes;
    const int total = HI_VOICE_FRAME_HEADER_BYTES + payload;
    if (frame_size < total)
        return HI_VOICE_ERR_ARG;
    PutHeader(frame, payload);
    uint8_t* p = frame + HI_VOICE_FRAME_HEADER_BYTES;
    // The block header restarts the decoder at the first sample.
    s.predictor = pcm[0];
    p[0] = uint8_t(uint16_t(pcm[0]) & 0xFF);
    p[1] = uint8_t(uint16_t(pcm[0]) >> 8);
    // The step index carries over from the previous frame and is written out, so the decoder can
    // start at any frame.
    p[2] = uint8_t(s.step_index);
    p[3] = 0;
    uint8_t* codes_out = p + 4;
    // Two codes are ORed into each byte, so the bytes must start at zero.
    std::memset(codes_out, 0, size_t(code_bytes));
    // Runs over the padding codes too. A decoder cannot tell them from real ones: a frame of 160
    // samples decodes to 161.
    for (int i = 0; i < code_bytes * 2; ++i) {
        // Past the last sample the coder repeats it (odd counts, word padding).
        const int sample = pcm[std::min(i + 1, samples - 1)];
        const int code = EncodeSample(s, sample);
        // The earlier sample goes into the low four bits, the order DecodeIma reads.
        codes_out[i / 2] |= uint8_t(i & 1 ? code << 4 : code);
    }
    *frame_length = total;
    return HI_VOICE_OK;
}

// Predictor and step index are taken from the block header, not from the previous frame, so a lost
// frame does not disturb the next. The state is left alone when the header is refused.
int DecodeIma(HiVoiceState& s, const uint8_t* payload, int payload_bytes, int16_t* pcm, int pcm_size, int* samples)
{
    if (payload_bytes < 4)
        return HI_VOICE_ERR_FRAME;
    const int index = payload[2];
    if (index > kMaxStepIndex || payload[3] != 0)
        return HI_VOICE_ERR_FRAME;
    // The cast through int16_t restores the sign: bytes FF FF become -1, not 65535.
    s.predictor = int16_t(uint16_t(payload[0] | payload[1] << 8));
    s.step_index = index;
    int written = 0;
    if (written < pcm_size)
        pcm[written++] = int16_t(s.predictor);
    for (int i = 4; i < payload_bytes; ++i) {
        for (int half = 0; half < 2; ++half) {
            // Decoding goes on when pcm is full, so the state still ends where the frame ends. The
            // surplus samples are dropped without an error.
            const int v = DecodeNibble(s, half ? payload[i] >> 4 : payload[i] & 0x0F);
            if (written < pcm_size)
                pcm[written++] = int16_t(v);
        }
    }
    *samples = written;
    return HI_VOICE_OK;
}

}  // namespace

extern "C" {

HI_VOICE_API int HI_VOICE_GetVersion(char* text, int size)
{
    if (!text || size <= 0)
        return HI_VOICE_ERR_ARG;
    static const char kVersion[] = "HiVoice IMA ADPCM 1.0";
    // One byte is kept for the terminator, so a size of 8 yields "HiVoice".
    const size_t n = std::min(sizeof kVersion - 1, size_t(size - 1));
    std::memcpy(text, kVersion, n);
    text[n] = 0;
    return HI_VOICE_OK;
}

HI_VOICE_API int HI_VOICE_EncReset(HiVoiceState* state, int coder)
{
    // Reset would accept the linear coder, which has meaning just for transcoding, so it is
    // refused here. A null state is reported ahead of a wrong coder.
    return coder == HI_VOICE_CODER_IMA_ADPCM ? Reset(state, coder) : (state ? HI_VOICE_ERR_CODER : HI_VOICE_ERR_ARG);
}

HI_VOICE_API int HI_VOICE_DecReset(HiVoiceState* state, int coder)
{
    return coder == HI_VOICE_CODER_IMA_ADPCM ? Reset(state, coder) : (state ? HI_VOICE_ERR_CODER : HI_VOICE_ERR_ARG);
}

HI_VOICE_API int HI_VOICE_EncodeFrame(HiVoiceState* state, const int16_t* pcm, int samples, uint8_t* frame,
                                      int frame_size, int* frame_length)
{
    if (!ValidState(state, HI_VOICE_CODER_IMA_ADPCM) || !pcm || !frame || !frame_length)
        return HI_VOICE_ERR_ARG;
    return EncodeIma(*state, pcm, samples, frame, frame_size, frame_length);
}

HI_VOICE_API int HI_VOICE_DecodeFrame(HiVoiceState* state, const uint8_t* frame, int frame_length, int16_t* pcm,
                                      int pcm_size, int* samples)
{
    // A pcm_size of 0 is accepted: the state advances and *samples becomes 0.
    if (!ValidState(state, HI_VOICE_CODER_IMA_ADPCM) || !frame || !pcm || pcm_size < 0 || !samples)
        return HI_VOICE_ERR_ARG;
    const int payload = PayloadBytes(frame, frame_length);
    if (payload < 0)
        return HI_VOICE_ERR_FRAME;
    return DecodeIma(*state, frame + HI_VOICE_FRAME_HEADER_BYTES, payload, pcm, pcm_size, samples);
}

HI_VOICE_API int HI_VOICE_TransCodeReset(HiVoiceTransCoder* coder, int from, int to)
{
    if (!coder)
        return HI_VOICE_ERR_ARG;
    const bool linear_to_ima = from == HI_VOICE_CODER_LINEAR && to == HI_VOICE_CODER_IMA_ADPCM;
    const bool ima_to_linear = from == HI_VOICE_CODER_IMA_ADPCM && to == HI_VOICE_CODER_LINEAR;
    // Exactly one side must be linear; a conversion between equal coders is refused.
    if (!linear_to_ima && !ima_to_linear)
        return HI_VOICE_ERR_CODER;
    // The results need no check, as the pointer and both coders have passed already. The coder
    // tags set here are how TransCodeFrame learns the direction.
    Reset(&coder->from, from);
    Reset(&coder->to, to);
    return HI_VOICE_OK;
}

HI_VOICE_API int HI_VOICE_TransCodeFrame(HiVoiceTransCoder* coder, const uint8_t* in, int in_length, uint8_t* out,
                                         int out_size, int* out_length)
{
    if (!coder || !in || !out || !out_length)
        return HI_VOICE_ERR_ARG;
    const int payload = PayloadBytes(in, in_length);
    if (payload < 0)
        return HI_VOICE_ERR_FRAME;
    const uint8_t* p = in + HI_VOICE_FRAME_HEADER_BYTES;
    int16_t pcm[HI_VOICE_MAX_FRAME_SAMPLES];
    if (ValidState(&coder->from, HI_VOICE_CODER_LINEAR) && ValidState(&coder->to, HI_VOICE_CODER_IMA_ADPCM)) {
        // The payload is even by construction, so no byte is left over. EncodeIma refuses frames
        // of fewer than two samples.
        const int samples = payload / 2;
        for (int i = 0; i < samples; ++i)
            pcm[i] = int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
        return EncodeIma(coder->to, pcm, samples, out, out_size, out_length);
    }
    if (ValidState(&coder->from, HI_VOICE_CODER_IMA_ADPCM) && ValidState(&coder->to, HI_VOICE_CODER_LINEAR)) {
        int samples = 0;
        const int rc = DecodeIma(coder->from, p, payload, pcm, HI_VOICE_MAX_FRAME_SAMPLES, &samples);
        if (rc != HI_VOICE_OK)
            return rc;
        // A linear frame states its length in words: at most 255 samples.
        samples = std::min(samples, HI_VOICE_MAX_PAYLOAD_BYTES / 2);
        const int total = HI_VOICE_FRAME_HEADER_BYTES + 2 * samples;
        // coder->from has already advanced here, but a retry with a larger buffer gives the same
        // samples because the frame carries its own start state.
        if (out_size < total)
            return HI_VOICE_ERR_ARG;
        PutHeader(out, 2 * samples);
        for (int i = 0; i < samples; ++i) {
            out[4 + 2 * i] = uint8_t(uint16_t(pcm[i]) & 0xFF);
            out[5 + 2 * i] = uint8_t(uint16_t(pcm[i]) >> 8);
        }
        *out_length = total;
        return HI_VOICE_OK;
    }
    // Reached when the two states match neither direction, for example when TransCodeReset was not
    // called.
    return HI_VOICE_ERR_CODER;
}

}  // extern "C"
