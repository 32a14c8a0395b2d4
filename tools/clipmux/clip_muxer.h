// Writes elementary clips into an MP4 through platform/mp4, the way a
// recorder would: parameter sets go into the track's sample entry, each
// access unit becomes one length-prefixed sample, sync only for IDR / IRAP
// pictures, G.711 blocks become audio samples. For tests and benchmarks.
#pragma once

#include <mp4/mp4.h>

#include <cstdint>
#include <span>
#include <vector>

namespace clipmux {

class ClipMuxer {
public:
    // h265: the clip is H.265, else H.264. width/height go into the
    // sample entry; frame_ticks is each picture's duration at 90 kHz.
    ClipMuxer(MP4FileHandle file, bool h265, uint16_t width, uint16_t height, uint32_t frame_ticks = 3600);

    // One Annex-B access unit. Units before the first parameter sets are
    // skipped (true); false when the MP4 refused a call.
    bool AddVideo(std::span<const uint8_t> annexb);
    // One block of G.711 (MEDIA_CODEC_G711A or MEDIA_CODEC_G711U), lasting
    // one byte per 8 kHz tick.
    bool AddAudio(uint8_t codec, std::span<const uint8_t> block);

    MP4TrackId video_track() const { return video_; }
    MP4TrackId audio_track() const { return audio_; }
    uint32_t video_samples() const { return video_samples_; }

private:
    static int OnNal(const uint8_t* nal, uint32_t size, void* self);
    bool StoreParameterSets();

    MP4FileHandle file_;
    bool h265_;
    uint16_t width_, height_;
    uint32_t frame_ticks_;
    MP4TrackId video_ = MP4_INVALID_TRACK_ID;
    MP4TrackId audio_ = MP4_INVALID_TRACK_ID;
    uint32_t video_samples_ = 0;

    // Per access unit, reused.
    std::vector<uint8_t> sample_;
    struct Unit {
        const uint8_t* data;
        uint32_t size;
        unsigned type;
    };
    std::vector<Unit> parameter_sets_;
    bool sync_ = false;
};

}  // namespace clipmux
