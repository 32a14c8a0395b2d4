// Frame assembly of an ONVIF stream session: the NAL units and G.711
// chunks that the RTSP client delivers become whole frames of the common
// frame format (a MediaFrameHeader, the payload behind it), handed to the
// caller's netclient_frame_cb with a FrameInfo.
//
// Video: the units of one access unit are gathered in place behind 28
// reserved bytes. Units that are not pictures (SEI, parameter sets, AUD:
// H.264 types 6-18, H.265 32-40) wait for the picture; a picture unit that
// carries the RTP marker ends the frame; in a stream that never sets the
// marker, a unit with another time stamp ends it. A frame is key when it
// holds an IDR (H.264 type 5) or IRAP (H.265 types 16-23) picture.
// After a frame is dropped over the size cap, nothing is delivered until
// the next key frame. Units lost on the network cost only themselves: the
// frame they belonged to goes on with what arrived, and the frames after
// it are delivered as they come; a decoder conceals the damage.
// Audio: G.711 is cut into 40 ms frames (bit rate / 200 bytes) stamped
// 3600 ticks apart, following the video's RTP time stamps.
//
// Runs on the RTSP client's receive thread, without locks; the frame
// callback runs synchronously there.
#pragma once

#include <media_frame.h>
#include <netclient.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace onvif {

struct FrameTime {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
};

// The wall-clock time a frame is stamped with: the current time plus the
// zone's offset in whole hours (the local hour less the UTC hour, brought
// into -12..12), one hour less while daylight saving time is in force;
// microseconds in whole milliseconds.
FrameTime LocalFrameTime(const timespec& now);
// t + ms, carrying microseconds into seconds.
FrameTime AddMilliseconds(FrameTime t, int ms);

class FrameAssembler {
public:
    // The video buffer starts at 512,000 bytes and grows, as frames need
    // it, up to a payload of 16 MiB (12 MP and high-quality 4K key frames
    // reach several MiB); a larger frame is dropped whole, counted, and
    // the first one told on stderr.
    static constexpr size_t kVideoStartBytes = 512000;
    static constexpr size_t kVideoMaxPayload = size_t(16) << 20;
    static constexpr size_t kVideoMaxBytes = MEDIA_FRAME_HEADER_SIZE + kVideoMaxPayload;
    static constexpr size_t kAudioBufferBytes = MEDIA_FRAME_HEADER_SIZE + 6400;

    explicit FrameAssembler(int stream_number);
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    // Set before media flows.
    void SetFrameCallback(netclient_frame_cb cb, void* user);
    // The clock of frame times (CLOCK_REALTIME by default); tests fix it.
    using Clock = timespec (*)(void* context);
    void SetClock(Clock clock, void* context);
    void SetVideoSequence(uint32_t sequence) { video_sequence_ = sequence; }
    uint32_t VideoSequence() const { return video_sequence_; }
    // The profile's audio bit rate in bit/s (0 or 8000 count as 64000).
    void SetAudioBitRate(int bit_rate) { audio_bit_rate_ = bit_rate; }

    // One NAL unit with its 4-byte start code. video_codec: 1 H.264, 4
    // H.265 (the RTSP client's codec); other codecs are dropped.
    // access_unit_end: the RTP marker of the unit. after_loss: units were
    // lost right before this one.
    void OnVideoUnit(int video_codec, const uint8_t* unit, size_t length, uint32_t rtp_timestamp,
                     bool access_unit_end, bool after_loss = false);
    // One audio payload. audio_codec: 1 G.711 A-law, 2 mu-law, 3 other
    // (header codec 0); anything else is dropped.
    void OnAudioChunk(int audio_codec, const uint8_t* data, size_t length);

    // Read from other threads.
    bool FirstFramePending() const { return first_frame_pending_.load(std::memory_order_acquire); }
    int64_t LastVideoTickMs() const { return last_video_tick_ms_.load(std::memory_order_relaxed); }
    uint32_t LastVideoTimestamp() const { return last_video_rtp_; }
    // Frames over the size cap. The count goes on from an earlier session
    // of the stream, which has told the first one already.
    uint64_t DroppedVideoFrames() const { return dropped_video_frames_; }
    void CarryDroppedVideoFrames(uint64_t earlier)
    {
        dropped_video_frames_ = earlier;
        cap_told_ = earlier > 0;
    }
    // Frames held back because they followed a frame over the cap before
    // a key frame came.
    uint64_t SkippedVideoFrames() const { return skipped_video_frames_; }
    // Frames delivered with units lost right before one of theirs.
    uint64_t DamagedVideoFrames() const { return damaged_video_frames_; }

private:
    FrameTime Now() const;
    void EmitVideo();
    void DropVideo();
    bool EnsureVideoRoom(size_t needed);

    int stream_number_;
    netclient_frame_cb callback_ = nullptr;
    void* user_ = nullptr;
    Clock clock_ = nullptr;
    void* clock_context_ = nullptr;

    // Video: the frame gathered behind 28 header bytes.
    std::vector<uint8_t> video_;
    size_t video_pos_ = MEDIA_FRAME_HEADER_SIZE;
    bool h265_ = false;
    bool picture_pending_ = false;  // a picture unit is gathered
    bool key_ = false;
    uint32_t picture_ts_ = 0;
    bool discarding_ = false;       // the rest of a dropped access unit
    uint32_t discard_ts_ = 0;
    uint32_t video_sequence_ = 0;
    uint32_t last_video_rtp_ = 0;
    std::atomic<bool> first_frame_pending_{true};
    std::atomic<int64_t> last_video_tick_ms_{0};
    uint64_t dropped_video_frames_ = 0;
    uint64_t skipped_video_frames_ = 0;
    uint64_t damaged_video_frames_ = 0;
    bool damaged_ = false;  // the frame in progress lacks units
    bool await_key_ = false;  // deliver nothing before the next key frame
    bool cap_told_ = false;
    FrameInfo video_info_{};

    // Audio: payload gathered behind 28 header bytes.
    uint8_t audio_[kAudioBufferBytes] = {};
    size_t audio_pos_ = MEDIA_FRAME_HEADER_SIZE;
    int audio_bit_rate_ = 0;
    bool first_audio_ = true;
    uint32_t audio_ts_ = 0;
    uint32_t audio_sequence_ = 0;
    FrameInfo audio_info_{};
};

}  // namespace onvif
