// The frame splitter: turns bytes of the frame format, fed in pieces of any
// size, into whole frames and header blocks delivered, with the stream's
// frame rate, to an IAnalysisEvent (analysis_event.h) on the splitter's own
// worker thread.
//
// Rules (frame_walker.h): nothing is delivered until the first two video
// frames give the rate (90000 / stamp difference; 25 when that fails, when
// the buffer, at the most it grows to, fills first or when the input ends
// first); then every frame is delivered in stream order, the first in the
// buffer first. Bytes that belong to no frame are skipped; a header whose
// length could never fit the buffer is a false start code. Frames of up to
// 2 MB (header included) by default. A buffer made smaller at first
// doubles, while the feeder waits for room, whenever it is full and holds
// no whole frame (Options::initial_buffer_size).
//
// Use: Create(sink); Input(...) as bytes come (or InputFrom, for a source
// that reads into the buffer itself); InputEnd() when a source is
// exhausted (a file reader's DisposeFileEnd), after which DisposeEnd
// reports what became of the bytes; to stop early, Stop() first (it
// releases an Input waiting for room, for instance on a file reader thread
// that is about to be stopped), then stop the feeding thread, then Destroy().
//
// Threads: one feeding thread at a time calls Input, InputFrom and
// InputEnd; the worker calls the receiver. Input blocks while the buffer
// is full, woken as soon as the worker frees room (re-checking every
// 100 ms), and ends with 1 at once when the splitter is stopped. No
// receiver call is made after Destroy returns. Consumed(), Delivered() and
// FrameRate() may be read from any thread (a progress timer).
//
// The buffer is a ring mapped twice (mirror_ring.h), so a frame is whole in
// memory wherever it wraps and no byte is ever moved: the feeder copies in
// while the worker walks, each on its own side of two running positions,
// and the worker hands room back every kWalkBudget bytes. Either side
// sleeps only when it must (no data, no room) and is woken only then. On
// one CPU each wake hands the core over, at some 10 us a round trip: once
// input comes in bulk (two short waits in a row), the worker asks to be
// woken only once the ring is full (or the input's end, or 2 ms), and a
// feeder waiting for room is woken only when the worker has walked all it
// can. An Input into an empty ring starts again at the ring's beginning,
// so a live stream's batches keep to its first pages.
#pragma once

#include "frame_walker.h"
#include "mirror_ring.h"
#include "system_classes.h"
#include "template/TThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace MediaStream {

class CStreamAnalysis {
public:
    static constexpr uint32_t kBufferSize = 2097152;
    // Bytes the worker walks before it hands room back to the feeder, and
    // the most the feeder copies before the worker may see it.
    static constexpr size_t kWalkBudget = 256 * 1024;

    struct Options {
        // One "Skip Error" debug line per byte that belongs to no frame.
        bool log_skipped_bytes = false;
        // The buffer, and so the largest frame (28 + payload) taken.
        uint32_t buffer_size = kBufferSize;
        // The buffer made at first (0: buffer_size at once). A frame longer
        // than the buffer holds, or two video frames that do not fit it,
        // double it, up to buffer_size: a stream of small frames keeps to
        // few pages, where cycling through a large buffer would touch each
        // of its pages first.
        uint32_t initial_buffer_size = 0;
    };

    CStreamAnalysis() = default;
    ~CStreamAnalysis() { Destroy(); }
    CStreamAnalysis(const CStreamAnalysis&) = delete;
    CStreamAnalysis& operator=(const CStreamAnalysis&) = delete;

    // Allocates the buffer and starts the worker. 0 success; 1 already
    // created; 3 no memory for the buffer; 4 the signal cannot be made;
    // 5 the worker cannot be started. sink is not owned.
    int Create(IAnalysisEvent* sink, const Options& options);
    int Create(IAnalysisEvent* sink) { return Create(sink, Options{}); }

    // Appends length bytes (any length above 0; long input is taken in
    // pieces as room frees). 0, or 1 for no data, a length of 0 or less,
    // a stopped splitter, input after InputEnd, or a call from the worker.
    int Input(const void* data, int64_t length);
    // Input that its source writes straight into the buffer, one copy
    // fewer (a file read into it): fill gets free room of the buffer, at
    // most `most` bytes, and returns how many it put there. Waits for room
    // as Input does. The bytes taken (0 when fill put none), or -1 where
    // Input ends with 1.
    using Fill = size_t (*)(void* context, uint8_t* room, size_t size);
    int64_t InputFrom(size_t most, Fill fill, void* context);

    // No more input follows: the worker hands on what the buffer holds
    // (a cut-off last frame is dropped) and then calls DisposeEnd once.
    // 0, or 1 when the splitter is not running or already ended, or for a
    // call from the worker.
    int InputEnd();

    // Clears the running flag without waiting: a waiting Input returns 1 at
    // once, the worker stops at the next frame boundary, buffered bytes are
    // dropped. Owners call it before stopping a thread that may be inside
    // Input, then Destroy.
    void Stop();

    // Stops the worker (waits for it) and frees the buffer; 0. From the
    // worker itself (a receiver destroying its own splitter) it only stops
    // the splitter and returns 1.
    int Destroy();

    bool Running() const { return running_.load(); }
    int FrameRate() const { return walker_.FrameRate(); }
    // Bytes passed over: delivered frames and blocks and skipped bytes.
    // Inside DisposeFrame, the count before that frame.
    uint64_t Consumed() const { return walker_.Consumed(); }
    uint64_t Delivered() const { return walker_.Delivered(); }
    bool OnWorkerThread() const { return worker_id_.load() == std::this_thread::get_id(); }

    int ThreadStep();

private:
    // One side's sleep (the worker's for data, the feeder's for room).
    struct Sleeper {
        std::atomic<bool> asleep{false};
        std::atomic<uint32_t> word{0};  // the futex: moved by every wake
        // The worker's: wake it only once write_ has reached this (0: at
        // any move), or the input has ended.
        std::atomic<uint64_t> wake_at{0};
        bool spin = false;        // the sleeping side's own
        bool last_short = false;  // the sleeping side's own
    };

    void Pass();
    // Feeder: write_ as the next bytes go, after an empty ring has started
    // again at its beginning.
    uint64_t StartFeed();
    // Feeder: the bytes of room from written on, at most want and a walk's
    // budget, waiting while there is none (growing the ring when the worker
    // asks); 0 once the splitter stops.
    size_t AwaitRoom(uint64_t written, uint64_t want);
    // Feeder: the bytes up to written are the worker's.
    void Publish(uint64_t written);
    // Feeder, the ring full and the worker waiting for it: a ring twice
    // the size (up to max_capacity_) with the unwalked bytes at the same
    // positions. When none can be made, the buffer stays as it is, and so
    // does the largest frame taken from then on.
    void Grow();
    // Worker, growth asked for: waits until the feeder has grown the ring
    // (or the input has ended, or a while has passed).
    void AwaitGrowth();
    // Returns once ready() holds or limit has passed (or earlier: callers
    // check again). A side that has waited only briefly twice in a row
    // spins a little before it sleeps.
    template <class Ready>
    void Wait(Sleeper& s, Ready ready, std::chrono::milliseconds limit);
    // Wakes the other side if it sleeps; called after moving a position
    // (reached: the new write_, which a batching worker may not yet want).
    void Wake(Sleeper& s, uint64_t reached = UINT64_MAX);
    void WaitForData(uint64_t seen);

    std::atomic<bool> created_{false};
    std::atomic<bool> running_{false};
    IAnalysisEvent* sink_ = nullptr;
    FrameWalker walker_;  // used by the worker only, counters read anywhere

    std::mutex feed_mutex_;  // one Input / InputEnd at a time, and Destroy
    MirrorRing ring_;
    // The buffer now, and the most it may grow to. Both change only in
    // Grow, on the feeder while the worker waits for grow_ to clear.
    uint32_t capacity_ = 0;
    uint32_t max_capacity_ = 0;

    // Bytes written and walked since Create; write_ - read_ <= capacity_.
    // The feeder writes only at and after write_, the worker reads only
    // from read_ to write_; each moves its own position after its bytes.
    // Each position has a cache line of its own, so that moving one does
    // not take the line from the side that reads the other; the feeder
    // reads read_ again only when the room it last saw is used up.
    static constexpr size_t kLine = 64;
    alignas(kLine) std::atomic<uint64_t> write_{0};
    uint64_t read_seen_ = 0;  // feeder only: read_ when last loaded
    alignas(kLine) std::atomic<uint64_t> read_{0};
    bool end_reported_ = false;  // worker only
    alignas(kLine) std::atomic<bool> input_ended_{false};  // set after the last write_
    // Set by the worker when the ring is full and the next frame needs
    // more; cleared by the feeder once it has grown the ring (or could not).
    std::atomic<bool> grow_{false};

    // Sleeping and waking: a side announces its sleep, then checks again
    // and sleeps on its futex word; the other side, after moving its
    // position, moves the word and wakes only when a sleep is announced.
    Sleeper worker_sleep_;
    Sleeper feeder_sleep_;
    bool may_spin_ = false;  // more than one CPU to run on

    System::TThread<CStreamAnalysis> worker_;
    // Written once by the worker, read by every Input.
    alignas(kLine) std::atomic<std::thread::id> worker_id_{};
};

}  // namespace MediaStream
