// Feeds arbitrary bytes, as a device could send them, to the talk decoders
// and to the voice coder's frame decoder. The first byte picks the codec.
// Whatever arrives, each decode stays within the buffers it was given and
// reports at most what they hold; a frame the coder takes gives at least
// its block header's sample.
#include "media/talk_codec.h"

#include <hi_voice.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int types[3] = {DRSA_Media::kTalkCodecG711U, DRSA_Media::kTalkCodecG726, DRSA_Media::kTalkCodecImaAdpcm};
    auto codec = DRSA_Media::CreateTalkCodec(types[data[0] % 3]);
    const uint8_t* block = data + 1;
    const int length = int(size - 1);
    int16_t pcm[514];
    int out = -1;
    if (codec->Decode(block, length, pcm, int(sizeof pcm), &out) == 0 && (out < 0 || out > int(sizeof pcm)))
        std::abort();

    HiVoiceState state;
    HI_VOICE_DecReset(&state, HI_VOICE_CODER_IMA_ADPCM);
    int16_t frame_pcm[64];
    int samples = -1;
    const int rc = HI_VOICE_DecodeFrame(&state, block, length, frame_pcm, 64, &samples);
    if (rc == HI_VOICE_OK && (samples < 1 || samples > 64))
        std::abort();
    if (state.step_index < 0 || state.step_index > 88)
        std::abort();
    return 0;
}
