/*
 * Maps the library's codec marks to media codec numbers and encodes a bare frame's fields into the
 * header in front of it, taking the time stamp from a clock the caller keeps.
 */
#include "kxp2p_frame.h"

namespace Protocol {

uint8_t Kxp2pVideoCodec(char letter) { return letter == 'P' ? MEDIA_CODEC_H265 : MEDIA_CODEC_H264; }

uint8_t Kxp2pLiveAudioCodec(int library_code, uint8_t current)
{
    switch (library_code) {
    case 137: return MEDIA_CODEC_G711U;
    case 138: return MEDIA_CODEC_G711A;
    case 139: return 6;
    case 142: return 5;
    case 143: return 0;
    case 144: return 8;
    default: return current;
    }
}

void Kxp2pFillHeader(uint8_t reserved[MEDIA_FRAME_HEADER_SIZE], const Kxp2pFrameFields& f, bool playback,
                     Kxp2pStampClock& clock)
{
    MediaFrameHeader h{};
    h.sequence = f.sequence;
    h.frame_type = f.kind;
    h.codec = (playback && f.kind == MEDIA_FRAME_TYPE_AUDIO) ? uint8_t{MEDIA_CODEC_G711U} : f.codec;
    h.seconds = f.seconds;
    h.microseconds = f.sub_second;
    h.payload_length = f.payload_length;
    const uint32_t ms = playback ? Kxp2pPlaybackMs(f.seconds, f.sub_second) : Kxp2pLiveMs(f.seconds, f.sub_second);
    // Both forms reach the clock in milliseconds: frames at 5,000 and 5,040 ms get stamps 40 * 90
    // = 3,600 apart.
    h.time_stamp = clock.Next(ms);
    media_frame_header_encode(&h, reserved);
}

}  // namespace Protocol
