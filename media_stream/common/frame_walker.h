// The splitting rules of the frame format, without threads: walks a buffer
// of MediaFrameHeader frames and StreamHeaderBlocks, works out the frame
// rate from the 90 kHz stamps of the video frames, and hands every whole
// frame and block to an IAnalysisEvent. CStreamAnalysis runs it on its
// worker; tests and fuzz targets drive it directly.
#pragma once

#include "analysis_event.h"

#include <media_frame.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace MediaStream {

class FrameWalker {
public:
    // capacity: the largest frame that can ever be whole in the buffer; a
    // header announcing more is a false start code. log_skipped_bytes
    // writes a "Skip Error" line per byte that belongs to no frame.
    void Reset(uint32_t capacity, bool log_skipped_bytes);
    // The largest frame from now on (a buffer that could not grow).
    void Limit(uint32_t capacity) { capacity_ = capacity; }

    // Walks buf[0, size) and returns how many bytes from its start were
    // passed over (delivered, or skipped as belonging to no frame); the
    // rest waits for more data. Until the frame rate is known nothing is
    // passed over, unless the buffer is full or the input has ended, when
    // the rate falls back to 25. With input_ended the whole buffer is
    // passed over, an incomplete tail counted as left over. The walk stops
    // between two frames once *running is false, and once budget bytes or
    // more have been passed over (the caller walks on from there).
    size_t Walk(const uint8_t* buf, size_t size, bool buffer_full, bool input_ended, IAnalysisEvent* sink,
                const std::atomic<bool>* running = nullptr, size_t budget = SIZE_MAX);

    int FrameRate() const { return frame_rate_.load(std::memory_order_relaxed); }
    // Bytes passed over so far; inside DisposeFrame, before that frame.
    uint64_t Consumed() const { return consumed_.load(std::memory_order_relaxed); }
    uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }
    // Frame headers passed over because the frame could never fit the
    // buffer: frames of the input that were not taken.
    uint64_t TooLong() const { return too_long_.load(std::memory_order_relaxed); }

private:
    enum class Rate { Known, NotYet };
    Rate AnalyseFrameRate(const uint8_t* buf, size_t size);
    [[gnu::always_inline]] void UpdateFrameRate(const MediaFrameHeader& h);
    // Skips from pos to the next candidate start code before limit;
    // returns the new position.
    size_t SkipGarbage(const uint8_t* buf, size_t size, size_t pos, size_t limit, bool log);

    uint32_t capacity_ = 0;
    bool log_skips_ = false;
    std::atomic<int> frame_rate_{0};
    uint32_t last_video_stamp_ = 0;
    bool have_last_stamp_ = false;
    uint32_t last_step_ = 0;  // the last stamp step, whose rate is set
    // The warm-up resumes where its last scan stopped: nothing is
    // consumed before the rate is known, so the bytes before stay put.
    size_t warm_pos_ = 0;
    bool warm_first_seen_ = false;
    uint32_t warm_first_stamp_ = 0;
    std::atomic<uint64_t> consumed_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> too_long_{0};
};

}  // namespace MediaStream
