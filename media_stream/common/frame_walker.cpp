#include "frame_walker.h"

#include "debug_log.h"

#include <algorithm>
#include <cstring>

namespace MediaStream {

namespace {

constexpr uint32_t kTicksPerSecond = 90000;
constexpr int kFallbackRate = 25;
constexpr size_t kHeader = MEDIA_FRAME_HEADER_SIZE;
constexpr size_t kBlock = STREAM_HEADER_BLOCK_SIZE;
// How far ahead of the walk its bytes are fetched into the cache, a line
// at a time: several frames of a typical stream.
constexpr size_t kFetchAhead = 8192;
constexpr size_t kLine = 64;

inline bool IsStart(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] == 0xB7 || p[3] == 0xB6); }

// 64-bit: a payload length near 2^32 must not wrap the sum.
inline uint64_t FrameTotal(const MediaFrameHeader& h) { return uint64_t{kHeader} + h.payload_length; }

}  // namespace

void FrameWalker::Reset(uint32_t capacity, bool log_skipped_bytes)
{
    capacity_ = capacity;
    log_skips_ = log_skipped_bytes;
    frame_rate_ = 0;
    last_video_stamp_ = 0;
    have_last_stamp_ = false;
    last_step_ = 0;
    warm_pos_ = 0;
    warm_first_seen_ = false;
    warm_first_stamp_ = 0;
    consumed_ = 0;
    delivered_ = 0;
    too_long_ = 0;
}

// The first two video frames fix the rate: the first must be whole, of the
// second the header is enough. Audio and header blocks in between do not
// count.
FrameWalker::Rate FrameWalker::AnalyseFrameRate(const uint8_t* buf, size_t size)
{
    if (frame_rate_ != 0)
        return Rate::Known;
    size_t pos = warm_pos_;
    while (size - pos > kHeader) {
        const uint8_t* p = buf + pos;
        if (media_is_frame_start(p, 4)) {
            MediaFrameHeader h;
            media_frame_header_decode(p, kHeader, &h);
            const uint64_t total = FrameTotal(h);
            if (total > capacity_) {
                // Cannot be a frame: it would never fit the buffer.
                if (log_skips_)
                    MEDIA_LOG_SKIP(p);
                ++pos;
                continue;
            }
            const bool whole = size - pos >= total;
            if (!media_frame_type_is_video(h.frame_type) || !warm_first_seen_) {
                if (!whole)
                    break;  // wait for the rest of it
                if (media_frame_type_is_video(h.frame_type)) {
                    warm_first_seen_ = true;
                    warm_first_stamp_ = h.time_stamp;
                }
                pos += size_t(total);
                continue;
            }
            const uint32_t d = h.time_stamp - warm_first_stamp_;
            if (d == 0 || d >= kTicksPerSecond) {
                MEDIA_LOG_FAILED();
                frame_rate_ = kFallbackRate;
            } else {
                frame_rate_ = int(kTicksPerSecond / d);
            }
            last_video_stamp_ = h.time_stamp;
            have_last_stamp_ = true;
            return Rate::Known;
        }
        if (media_is_block_start(p, 4)) {
            pos += kBlock;
            continue;
        }
        if (log_skips_)
            MEDIA_LOG_SKIP(p);
        ++pos;
    }
    warm_pos_ = pos;
    return Rate::NotYet;
}

inline void FrameWalker::UpdateFrameRate(const MediaFrameHeader& h)
{
    if (!media_frame_type_is_video(h.frame_type))
        return;
    if (!have_last_stamp_) {
        last_video_stamp_ = h.time_stamp;
        have_last_stamp_ = true;
        return;
    }
    if (h.time_stamp == last_video_stamp_)
        return;
    // A backward step or a gap of more than a second gives 0: the rate stays.
    // The step mostly repeats, and then so does the rate (no division).
    const uint32_t d = h.time_stamp - last_video_stamp_;
    last_video_stamp_ = h.time_stamp;
    if (d == last_step_)
        return;
    last_step_ = d;
    const int r = int(kTicksPerSecond / d);
    if (r > 0 && r != frame_rate_)
        frame_rate_ = r;
}

size_t FrameWalker::SkipGarbage(const uint8_t* buf, size_t size, size_t pos, size_t limit, bool log)
{
    // Looks for the 01 of the next 00 00 01 B6/B7 with memchr; garbage
    // rarely holds a 01, so the scan runs at memory speed.
    size_t q = pos + 1;
    while (q < limit) {
        if (q + 4 > size) {
            q = limit;
            break;
        }
        const void* hit = std::memchr(buf + q + 2, 1, size - q - 3);
        if (!hit) {
            q = limit;
            break;
        }
        const size_t c = size_t(static_cast<const uint8_t*>(hit) - buf) - 2;
        if (c >= limit) {
            q = limit;
            break;
        }
        if (IsStart(buf + c)) {
            q = c;
            break;
        }
        q = c + 1;
    }
    if (log && System::DebugEnabled()) {
        for (size_t i = pos; i < q; ++i) {
            uint8_t bytes[4] = {};
            for (size_t k = 0; k < 4 && i + k < size; ++k)
                bytes[k] = buf[i + k];
            MEDIA_LOG_SKIP(bytes);
        }
    }
    return q;
}

size_t FrameWalker::Walk(const uint8_t* buf, size_t size, bool buffer_full, bool input_ended, IAnalysisEvent* sink,
                         const std::atomic<bool>* running, size_t budget)
{
    if (size == 0)
        return 0;
    if (AnalyseFrameRate(buf, size) == Rate::NotYet) {
        if (!buffer_full && !input_ended) {
            MEDIA_LOG_WORD("wait frame rate analysis");
            return 0;
        }
        // Fewer than two video frames in a full buffer or in the whole
        // input: waiting longer would stall the stream for good.
        MEDIA_LOG_FAILED();
        frame_rate_ = kFallbackRate;
    }

    // Until the input has ended, a frame or block is only taken when more
    // than a header's worth of bytes is present from its start.
    const size_t limit = input_ended ? size : (size > kHeader ? size - kHeader : 0);
    size_t pos = 0;
    // Only this thread writes the counters: plain stores, no locked adds.
    uint64_t consumed = consumed_.load(std::memory_order_relaxed);
    uint64_t delivered = delivered_.load(std::memory_order_relaxed);
    // Where the next header lies is known only once the one before is
    // read, so each would be a cache miss of its own; the bytes ahead are
    // asked for early instead.
    size_t fetched = 0;
    while (pos < limit && pos < budget) {
        if (running && !running->load(std::memory_order_relaxed))
            break;
        for (const size_t ahead = std::min(size, pos + kFetchAhead); fetched < ahead; fetched += kLine)
            __builtin_prefetch(buf + fetched);
        const uint8_t* p = buf + pos;
        const size_t remaining = size - pos;
        if (remaining >= 4 && media_is_frame_start(p, 4)) {
            if (remaining < kHeader && !input_ended)
                break;
            MediaFrameHeader h;
            const uint64_t total = remaining >= kHeader && media_frame_header_decode(p, kHeader, &h) == 0
                                       ? FrameTotal(h)
                                       : UINT64_MAX;
            // A length no buffer can hold, or one that runs past the end of
            // the input, marks a false start code (or a cut-off last frame):
            // its bytes are skipped like any others.
            if (total <= capacity_ && total <= remaining) {
                UpdateFrameRate(h);
                if (sink)
                    sink->DisposeFrame(&h, frame_rate_, p, uint32_t(total));
                consumed += total;
                pos += size_t(total);
                delivered += total;
                consumed_.store(consumed, std::memory_order_relaxed);
                delivered_.store(delivered, std::memory_order_relaxed);
                // The walk reads headers only: the rest of a long frame is
                // not fetched, the bytes ahead count from the next header.
                fetched = std::max(fetched, pos);
                continue;
            }
            if (total <= capacity_ && !input_ended)
                break;  // the rest of the frame has not arrived
            if (total != UINT64_MAX && total > capacity_)
                too_long_.store(too_long_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        } else if (remaining >= 4 && media_is_block_start(p, 4)) {
            if (remaining >= kBlock) {
                StreamHeaderBlock b;
                std::memcpy(&b, p, kBlock);
                if (sink)
                    sink->DisposeHeaderBlock(&b);
                consumed += kBlock;
                pos += kBlock;
                delivered += kBlock;
                consumed_.store(consumed, std::memory_order_relaxed);
                delivered_.store(delivered, std::memory_order_relaxed);
                continue;
            }
            if (!input_ended)
                break;
        }
        const size_t next = SkipGarbage(buf, size, pos, limit, log_skips_);
        consumed += next - pos;
        pos = next;
        consumed_.store(consumed, std::memory_order_relaxed);
    }
    return pos;
}

}  // namespace MediaStream
