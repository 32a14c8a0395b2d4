/* The voice coder that libOmnivane.so exports beside its DRSA_ family:
 * IMA ADPCM frames of the form that cameras of the HiSilicon family send
 * and accept. No program of this system imports these; inside Omnivane the
 * IMA ADPCM talk codec uses the reset, encode and decode functions.
 *
 * A frame is a 4-byte frame header and a payload:
 *   header: 00 01 n 00, n the payload length in 16-bit words;
 *   payload of an IMA ADPCM frame (coder 35): the IMA block header (first
 *   sample, 16-bit little-endian; step index 0..88; one byte 0), then two
 *   4-bit codes a byte, the earlier sample in the low nibble
 *   (IMA Digital Audio Recommended Practices, 1992).
 *   payload of a linear frame (coder 0, for transcoding): 16-bit
 *   little-endian samples.
 * A 320-sample talk block is a frame of 4 + 164 bytes (n = 82).
 *
 * Functions return HI_VOICE_OK or a negative HI_VOICE_ERR_*; they never
 * read or write outside the lengths given. States are the caller's; one
 * state serves one thread at a time. */
#ifndef TALVORO_HI_VOICE_H
#define TALVORO_HI_VOICE_H

#include <stdint.h>

#if defined(__GNUC__)
#define HI_VOICE_API __attribute__((visibility("default")))
#else
#define HI_VOICE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HI_VOICE_CODER_LINEAR = 0,     /* 16-bit linear samples (transcoding only) */
    HI_VOICE_CODER_IMA_ADPCM = 35
};

enum {
    HI_VOICE_OK = 0,
    HI_VOICE_ERR_ARG = -1,         /* null pointer, bad count or buffer too small */
    HI_VOICE_ERR_CODER = -2,       /* coder type not supported */
    HI_VOICE_ERR_FRAME = -3        /* frame header or IMA block header malformed */
};

#define HI_VOICE_FRAME_HEADER_BYTES 4
/* Largest payload a frame header can state (255 words). */
#define HI_VOICE_MAX_PAYLOAD_BYTES 510
/* Most samples one frame carries: IMA header sample plus 2 per code byte. */
#define HI_VOICE_MAX_FRAME_SAMPLES (1 + 2 * (HI_VOICE_MAX_PAYLOAD_BYTES - 4))

/* Coder state: the predictor and step index that carry from frame to frame. */
typedef struct HiVoiceState {
    int32_t coder;
    int32_t predictor;
    int32_t step_index;
    int32_t reserved[5];
} HiVoiceState;

/* Transcoder: a decoder state for the source and an encoder state for the
 * target. */
typedef struct HiVoiceTransCoder {
    HiVoiceState from;
    HiVoiceState to;
} HiVoiceTransCoder;

#if defined(__cplusplus)
static_assert(sizeof(HiVoiceState) == 32, "HiVoiceState is 32 bytes");
static_assert(sizeof(HiVoiceTransCoder) == 64, "HiVoiceTransCoder is 64 bytes");
#else
_Static_assert(sizeof(HiVoiceState) == 32, "HiVoiceState is 32 bytes");
_Static_assert(sizeof(HiVoiceTransCoder) == 64, "HiVoiceTransCoder is 64 bytes");
#endif

/* Writes "HiVoice IMA ADPCM 1.0" (cut to size - 1 characters, ended). */
HI_VOICE_API int HI_VOICE_GetVersion(char *text, int size);

/* Resets a state for coder 35 (predictor 0, step index 0). */
HI_VOICE_API int HI_VOICE_EncReset(HiVoiceState *state, int coder);
HI_VOICE_API int HI_VOICE_DecReset(HiVoiceState *state, int coder);

/* Encodes samples (2 .. HI_VOICE_MAX_FRAME_SAMPLES) into one frame: the
 * first sample goes into the IMA block header, the others become codes
 * (an odd count of codes is padded with the last sample's). frame has room
 * for frame_size bytes; *frame_length gets the frame's length
 * (4 + 4 + ceil((samples - 1) / 2) rounded up to whole words). */
HI_VOICE_API int HI_VOICE_EncodeFrame(HiVoiceState *state, const int16_t *pcm, int samples, uint8_t *frame,
                                      int frame_size, int *frame_length);

/* Decodes one frame of frame_length bytes (header and the payload that it
 * states, which must lie within frame_length). pcm has room for pcm_size
 * samples; *samples gets the count written: the block header's sample and
 * one per code, at most pcm_size (the rest are decoded for the state and
 * dropped). */
HI_VOICE_API int HI_VOICE_DecodeFrame(HiVoiceState *state, const uint8_t *frame, int frame_length, int16_t *pcm,
                                      int pcm_size, int *samples);

/* Transcoding between linear frames (coder 0) and IMA ADPCM frames (35). */
HI_VOICE_API int HI_VOICE_TransCodeReset(HiVoiceTransCoder *coder, int from, int to);
HI_VOICE_API int HI_VOICE_TransCodeFrame(HiVoiceTransCoder *coder, const uint8_t *in, int in_length, uint8_t *out,
                                         int out_size, int *out_length);

#ifdef __cplusplus
}
#endif

#endif
