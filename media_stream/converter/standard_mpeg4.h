// The MP4 writer: frames of the frame format in, MP4 bytes out through
// platform/mp4, handed piece by piece to the conversion's IStandardData.
//
// What a file holds (README.md beside this file):
// - movie and video time scale 90 kHz; one H.264 (avc1) or H.265 (hvc1)
//   track whose sample entry carries the parameter sets found before the
//   first sample; one sample per access unit (every NAL unit of a frame but
//   parameter sets and prefix SEI, each behind a 4-byte big-endian length);
//   sync samples exactly at IDR (H.264) / IRAP (H.265) access units;
// - at most one G.711 track (A-law or mu-law, 8 kHz), one sample per audio
//   frame lasting one tick per byte, padded with the law's silence byte up
//   to the video track's duration when the file is finished.
//
// Threads: as IStandardFormat. The write callback runs inside the MP4
// calls, on the calling thread.
#pragma once

#include "standard_format.h"

#include <mp4/frame_timeline.h>
#include <mp4/mp4.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <queue>
#include <vector>

namespace Converter {

class CStandardMpeg4 final : public IStandardFormat {
public:
    // Layout knobs of the MP4 underneath, for tests; the library uses the
    // defaults (0: platform/mp4's own).
    struct Options {
        uint32_t mdat_size = 4194304;
        uint64_t chunk_offset_limit = 0;
        // Journal mode (MP4SetJournal) and its longest gathered mdat.
        bool journal = false;
        uint32_t journal_gather_ms = 0;
    };

    CStandardMpeg4() = default;
    explicit CStandardMpeg4(const Options& options) : options_(options) {}
    ~CStandardMpeg4() override { Destroy(); }
    CStandardMpeg4(const CStandardMpeg4&) = delete;
    CStandardMpeg4& operator=(const CStandardMpeg4&) = delete;

    int Create(IStandardData* sink) override;
    int Destroy() override;
    int DisposeHeaderBlock(const StreamHeaderBlock*) override { return 0; }
    int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame, uint32_t length) override;

    uint64_t BytesOut() const { return bytes_out_; }
    uint32_t VideoSamples() const { return video_samples_; }
    uint32_t AudioSamples() const { return audio_samples_; }
    uint64_t FinishedSamples() const override { return finished_samples_; }

private:
    enum class VideoCodec { None, H264, H265 };

    // One access unit rewritten to length-prefixed form, waiting for its
    // decode time and the next one's, which give its duration.
    // A sample's bytes are written before they are read: grown without
    // being zeroed first (a key picture's 100 KB and more, frame after frame
    // until every buffer has met one).
    template <class T>
    struct Uninitialized : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = Uninitialized<U>;
        };
        Uninitialized() = default;
        template <class U>
        Uninitialized(const Uninitialized<U>&) noexcept
        {
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args)
        {
            if constexpr (sizeof...(Args) == 0)
                ::new (static_cast<void*>(p)) U;
            else
                ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Bytes = std::vector<uint8_t, Uninitialized<uint8_t>>;
    struct Sample {
        Bytes bytes;  // only grows
        uint32_t size = 0;
        // Rewritten straight into the mdat being gathered, at this file
        // offset (bytes unused): no copy and no buffer of its own.
        bool placed = false;
        uint64_t offset = 0;
        int64_t pts = 0;             // on the timeline, 90 kHz
        int64_t dts = 0;
        bool has_dts = false;
        uint32_t default_duration = 0;
        bool sync = false;
    };

    static int CodecCallback(MP4FileHandle file, uint64_t position, const void* data, uint64_t length, void* user);
    static void LogCallback(const char* line, void* user);
    static int OnNal(const uint8_t* nal, uint32_t size, void* user);
    int ClassifyNal(const uint8_t* nal, uint32_t size);
    int ParameterSet(int type, const uint8_t* nal, uint32_t size);
    struct ParameterSets;
    static bool Holds(const ParameterSets& sets, int type, const uint8_t* nal, uint32_t size);
    static void Take(ParameterSets& sets, int type, const uint8_t* nal, uint32_t size);
    bool SetsComplete() const;

    int DisposeVideo(const MediaFrameHeader& header, int frame_rate, const uint8_t* payload, uint32_t size);
    int DisposeAudio(const MediaFrameHeader& header, const uint8_t* payload, uint32_t size);
    int CreateFile();
    int MakeVideoTrack(uint32_t sample_duration);
    // Gives decode times to the queued pictures and writes those whose
    // duration is known; flush: all of them.
    bool Drain(bool flush);
    bool WriteFront(uint32_t duration);
    // Fills the audio track with silence up to ticks (90 kHz) of video.
    void PadAudio(uint64_t video_ticks);
    void Reset();

    Options options_;
    bool created_ = false;
    IStandardData* sink_ = nullptr;
    bool output_failed_ = false;
    uint64_t bytes_out_ = 0;
    uint32_t video_samples_ = 0;
    uint32_t audio_samples_ = 0;
    uint64_t finished_samples_ = 0;  // kept across Reset
    MP4FileHandle file_ = MP4_INVALID_FILE_HANDLE;

    VideoCodec video_codec_ = VideoCodec::None;  // of the track, or of the sets gathered so far
    MP4TrackId video_track_ = MP4_INVALID_TRACK_ID;
    bool video_started_ = false;  // the first sample is taken; the sample entry is closed
    // The profile allows B-frames; pictures then wait for this many
    // pictures after them before they get a decode time: at first the
    // most any stream needs, after a few dozen pictures the most this
    // stream has needed (0 without B-frames).
    bool may_reorder_ = false;
    size_t reorder_window_ = 0;
    size_t reorder_depth_ = 0;
    uint64_t pictures_placed_ = 0;
    // The parameter sets gathered before the first sample, which go into
    // the sample entry: the latest VPS and SPS, the PPSs that came with or
    // after that SPS. Afterwards a set equal to one of these is dropped from
    // its access unit, any other set stays in it.
    struct ParameterSets {
        std::vector<uint8_t> vps, sps;
        std::vector<std::vector<uint8_t>> pps;
    } sets_;
    // The sets a decoder of the samples holds last (those of the sample
    // entry, then the ones met in band), and whether a set of the access
    // unit being scanned was kept: the sets after it in that unit stay too.
    ParameterSets decoder_sets_;
    bool scan_kept_set_ = false;

    MP4TrackId audio_track_ = MP4_INVALID_TRACK_ID;
    uint8_t audio_codec_ = 0;

    // The access unit being rewritten, and what the NAL callback found in it.
    VideoCodec scan_codec_ = VideoCodec::None;
    bool scan_vcl_ = false;
    bool scan_sync_ = false;
    bool scan_out_of_memory_ = false;
    Sample current_;
    uint32_t carried_ = 0;  // units of frames without a picture, kept for the next one
    mp4::FrameTimeline timeline_;
    std::deque<Sample> queue_;  // pictures in decode order, not yet written
    size_t undated_ = 0;        // those at its end without a decode time
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> presentation_;  // their pts
    int64_t last_dts_ = 0;
    bool dated_any_ = false;
    uint32_t last_duration_ = 0;
    std::vector<Bytes> spare_;  // buffers of written samples, for reuse
};

}  // namespace Converter
