// KXP2P delivers bare frames with 28 bytes reserved in front of each; the
// adapter writes the MediaFrameHeader there. The library gives wall-clock
// times only, so the 90 kHz stamp is derived from them.
#pragma once

#include <media_frame.h>

#include <cstdint>

namespace Protocol {

// One per registered frame callback and media kind (video, audio); both
// start at 0. All arithmetic is unsigned 32-bit: the stamp wraps at 2^32
// and readers only use differences of consecutive stamps.
struct Kxp2pStampClock {
    uint32_t sum = 0;
    uint32_t last = 0;

    // Stamp for a frame at ms: sum += ms - last; last = ms; stamp = sum * 90.
    uint32_t Next(uint32_t ms)
    {
        sum += ms - last;
        last = ms;
        return sum * 90u;
    }
};

// Live frames: the sub-second value is microseconds.
inline uint32_t Kxp2pLiveMs(uint32_t seconds, uint32_t microseconds) { return seconds * 1000u + microseconds / 1000u; }
// Playback frames: the sub-second value is already milliseconds.
inline uint32_t Kxp2pPlaybackMs(uint32_t seconds, uint32_t milliseconds) { return seconds * 1000u + milliseconds; }

// Codec letter of a video frame: 'N' H.264, 'P' H.265, anything else H.264.
uint8_t Kxp2pVideoCodec(char letter);
// Audio code of a live frame; codes without a mapping keep current.
uint8_t Kxp2pLiveAudioCodec(int library_code, uint8_t current);

struct Kxp2pFrameFields {
    uint32_t sequence = 0;
    uint8_t kind = 0;  // library kind 1, 2 or 8, copied as frame type
    uint8_t codec = 0;
    uint32_t seconds = 0;
    uint32_t sub_second = 0;  // microseconds (live) or milliseconds (playback)
    uint32_t payload_length = 0;
};

// Writes the header into the 28 reserved bytes and advances the matching
// clock. Playback audio is always mu-law, and a playback frame's sub-second
// value goes into the microseconds field as it stands.
void Kxp2pFillHeader(uint8_t reserved[MEDIA_FRAME_HEADER_SIZE], const Kxp2pFrameFields& f, bool playback,
                     Kxp2pStampClock& clock);

}  // namespace Protocol
