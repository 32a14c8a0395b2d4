// Places the video frames of a stream on one media timeline (90 kHz ticks
// from the first frame), shared by the MP4 conversion and the recorder that
// decides when a file has run its length.
//
// A frame's 90 kHz stamp (its RTP time stamp, wrapping at 2^32) is its
// presentation time while the stamps move plausibly: forward by at most
// kMaxStep, or, in a stream with B-frames, back by less than kMaxBack for
// a picture that is not a key picture (one shown before a picture decoded
// earlier; a key picture is shown after every picture before it, so its
// stepping back is a new time base). A stamp that stands still
// moves one frame on. Anything else is a break: a new RTP time base after
// a reconnection, a jump of the device's clock. A frame after a break is
// placed by its wall-clock time (the frame header's seconds and
// microseconds), so that an outage keeps its length on the timeline; so is
// a frame whose wall clock ran kMaxWallLead further than its stamp.
#pragma once

#include <algorithm>
#include <cstdint>

namespace mp4 {

class FrameTimeline {
public:
    static constexpr uint32_t kTicksPerSecond = 90000;
    static constexpr int64_t kMaxStep = 10 * int64_t(kTicksPerSecond);
    static constexpr int64_t kMaxBack = int64_t(kTicksPerSecond);
    static constexpr int64_t kMaxWallLead = 4 * int64_t(kTicksPerSecond);
    // A longer wall-clock gap is a step of the clock itself (daylight
    // saving time, a correction), not an outage: the frame then lasts one
    // frame.
    static constexpr int64_t kMaxWallGap = 30 * 60 * int64_t(kTicksPerSecond);
    static constexpr uint32_t kFallbackStep = kTicksPerSecond / 25;

    // wall_us: wall-clock time of the frame in microseconds, 0 when not
    // known. frame_ticks: how long one frame lasts, 0 when not known (the
    // last step between stamps then stands in). may_reorder: the stream
    // may carry B-frames and this is not a key picture. Returns the
    // frame's presentation time.
    int64_t Place(uint32_t stamp, uint64_t wall_us, uint32_t frame_ticks, bool may_reorder)
    {
        const uint32_t one = frame_ticks ? frame_ticks : last_step_ ? last_step_ : kFallbackStep;
        broke_ = false;
        if (!started_) {
            started_ = true;
            head_stamp_ = stamp;
            head_ = 0;
            last_wall_ = wall_us;
            return 0;
        }
        const int64_t rel = int32_t(stamp - head_stamp_);
        int64_t wall_gap = -1;  // ticks since the frame before, when known
        if (wall_us && last_wall_ && wall_us >= last_wall_)
            wall_gap = int64_t((wall_us - last_wall_) * 9 / 100);
        if (wall_us)
            last_wall_ = wall_us;
        const bool wall_lead =
            wall_gap >= 0 && wall_gap <= kMaxWallGap && wall_gap - std::max<int64_t>(rel, 0) > kMaxWallLead;
        if (!wall_lead && rel > 0 && rel <= kMaxStep) {
            head_ += rel;
            head_stamp_ = stamp;
            last_step_ = uint32_t(rel);
            return head_;
        }
        if (!wall_lead && rel < 0 && rel > -kMaxBack && may_reorder)
            return head_ + rel;
        if (!wall_lead && rel == 0) {
            head_ += one;
            return head_;
        }
        broke_ = true;
        ++breaks_;
        head_ += wall_gap >= 0 && wall_gap <= kMaxWallGap ? std::max<int64_t>(wall_gap, one) : one;
        head_stamp_ = stamp;
        return head_;
    }

    // The latest presentation time placed so far.
    int64_t Head() const { return head_; }
    // The last plausible step between two stamps (0: none yet).
    uint32_t LastStep() const { return last_step_; }
    // The frame placed last came after a break.
    bool Broke() const { return broke_; }
    uint64_t Breaks() const { return breaks_; }

private:
    bool started_ = false;
    uint32_t head_stamp_ = 0;  // stamp of the frame at head_
    int64_t head_ = 0;
    uint64_t last_wall_ = 0;
    uint32_t last_step_ = 0;
    bool broke_ = false;
    uint64_t breaks_ = 0;
};

// Wall-clock microseconds of a frame header's seconds and microseconds; 0
// when the header carries no time.
inline uint64_t FrameWallMicros(uint32_t seconds, uint32_t microseconds)
{
    return seconds ? uint64_t(seconds) * 1000000u + std::min<uint32_t>(microseconds, 999999u) : 0;
}

}  // namespace mp4
