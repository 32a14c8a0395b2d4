/*
 * Turns Annex-B access units and G.711 blocks into samples of an MP4 file. AddVideo clears the
 * state of the last unit and has the unit converted, during which OnNal collects parameter sets
 * and notes sync pictures. StoreParameterSets then creates the track if needed and stores the
 * sets, and only after that is the picture written. Both tracks are created on first use, and the
 * file handle is not closed here.
 */
#include "clip_muxer.h"

#include <media_frame.h>

namespace clipmux {

ClipMuxer::ClipMuxer(MP4FileHandle file, bool h265, uint16_t width, uint16_t height, uint32_t frame_ticks)
    : file_(file), h265_(h265), width_(width), height_(height), frame_ticks_(frame_ticks)
{
}

int ClipMuxer::OnNal(const uint8_t* nal, uint32_t size, void* p)
{
    auto* self = static_cast<ClipMuxer*>(p);
    if (self->h265_) {
        if (size < 2)
            return 0;
        // The type is in bits 1 to 6 of the first byte: 0x40 gives 32, a parameter set, and 0x26
        // gives 19, an IRAP picture.
        const unsigned type = (nal[0] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) {
            // Only the pointer is kept, not the bytes, so the sets must be used before AddVideo
            // returns.
            self->parameter_sets_.push_back({nal, size, type});
            return 0;
        }
        if (type >= 16 && type <= 23)  // IRAP (H.265 7.4.2.2)
            self->sync_ = true;
        return 1;
    }
    // The type is the low five bits: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR).
    const unsigned type = nal[0] & 0x1F;
    if (type == 7 || type == 8) {
        self->parameter_sets_.push_back({nal, size, type});
        return 0;
    }
    if (type == 5)  // IDR slice
        self->sync_ = true;
    return 1;
}

bool ClipMuxer::StoreParameterSets()
{
    if (video_ == MP4_INVALID_TRACK_ID) {
        if (h265_) {
            // Success without a track: AddVideo then skips the unit and a later one can still
            // create it.
            if (parameter_sets_.empty())
                return true;
            video_ = MP4AddH265VideoTrack(file_, 90000, frame_ticks_, width_, height_, 0, 0, 0, 3);
        } else {
            for (const Unit& u : parameter_sets_)
                if (u.type == 7 && u.size >= 4) {
                    // The three bytes after the SPS's NAL header hold its profile, compatibility
                    // flags and level.
                    video_ = MP4AddH264VideoTrack(file_, 90000, frame_ticks_, width_, height_, u.data[1], u.data[2],
                                                  u.data[3], 3);
                    break;
                }
            // Without a usable SPS, a unit with no sets is merely skipped, but one with, say, a
            // lone PPS fails.
            if (video_ == MP4_INVALID_TRACK_ID)
                return parameter_sets_.empty();
        }
        if (video_ == MP4_INVALID_TRACK_ID)
            return false;
    }
    for (const Unit& u : parameter_sets_) {
        bool ok = false;
        switch (u.type) {
        case 7: ok = MP4AddH264SequenceParameterSet(file_, video_, u.data, uint16_t(u.size)); break;
        case 8: ok = MP4AddH264PictureParameterSet(file_, video_, u.data, uint16_t(u.size)); break;
        case 32: ok = MP4AddH265VideoParameterSet(file_, video_, u.data, uint16_t(u.size)); break;
        case 33: ok = MP4AddH265SequenceParameterSet(file_, video_, u.data, uint16_t(u.size)); break;
        case 34: ok = MP4AddH265PictureParameterSet(file_, video_, u.data, uint16_t(u.size)); break;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool ClipMuxer::AddVideo(std::span<const uint8_t> annexb)
{
    sample_.resize(MP4_LENGTH_PREFIXED_BOUND(annexb.size()));
    parameter_sets_.clear();
    sync_ = false;
    const int64_t n = MP4AnnexBToLengthPrefixed(annexb.data(), annexb.size(), sample_.data(), sample_.size(), OnNal, this);
    if (n < 0 || !StoreParameterSets())
        return false;
    // A unit holding only parameter sets leaves no sample bytes, so it is neither written nor
    // counted.
    if (video_ == MP4_INVALID_TRACK_ID || n == 0)
        return true;
    if (!MP4WriteSample(file_, video_, sample_.data(), uint32_t(n), MP4_INVALID_DURATION, 0, sync_))
        return false;
    ++video_samples_;
    return true;
}

bool ClipMuxer::AddAudio(uint8_t codec, std::span<const uint8_t> block)
{
    if (audio_ == MP4_INVALID_TRACK_ID) {
        // The first block's codec settles the track: anything but G711A makes it u-law, and later
        // blocks join it whatever codec they name.
        audio_ = codec == MEDIA_CODEC_G711A ? MP4AddALawAudioTrack(file_, 8000, 40) : MP4AddULawAudioTrack(file_, 8000, 40);
        if (audio_ == MP4_INVALID_TRACK_ID)
            return false;
    }
    // One byte is one tick, so a block of 160 bytes lasts 160 ticks, or 20 ms.
    return MP4WriteSample(file_, audio_, block.data(), uint32_t(block.size()), block.size(), 0, true);
}

}  // namespace clipmux
