#include "stream_analysis.h"

#include "debug_log.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace MediaStream {

namespace {
// The feeder re-checks the running flag this often while it waits for room.
constexpr auto kRoomRecheck = std::chrono::milliseconds(100);
// The worker's wait for data is bounded too, so no wait is without end.
constexpr auto kDataWait = std::chrono::milliseconds(1000);
// A wait this short is bulk input (a file read as fast as it goes); the
// next one spins this long before it sleeps.
constexpr auto kSpinWorth = std::chrono::microseconds(100);
constexpr auto kSpinFor = std::chrono::microseconds(20);
// The longest a batching worker waits for its batch (one CPU, bulk input).
constexpr auto kBatchWait = std::chrono::milliseconds(2);

// Spinning only makes sense when the other side can run meanwhile.
bool SeveralCpus()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// A futex on the sleeper's word: no mutex on either side, one system call
// to sleep and one to wake.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void FutexWait(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::milliseconds limit)
{
    timespec ts{time_t(limit.count() / 1000), long(limit.count() % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

int CStreamAnalysis::Create(IAnalysisEvent* sink, const Options& options)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    max_capacity_ = std::max<uint32_t>(options.buffer_size, MEDIA_FRAME_HEADER_SIZE + 1);
    capacity_ = options.initial_buffer_size == 0
                    ? max_capacity_
                    : std::clamp<uint32_t>(options.initial_buffer_size, MEDIA_FRAME_HEADER_SIZE + 1, max_capacity_);
    grow_ = false;
    errno = 0;
    if (!ring_.Acquire(capacity_)) {
        MEDIA_LOG_SYSERR(errno ? errno : ENOMEM);
        return 3;
    }
    sink_ = sink;
    write_ = 0;
    read_ = 0;
    read_seen_ = 0;
    input_ended_ = false;
    end_reported_ = false;
    may_spin_ = SeveralCpus();
    for (Sleeper* s : {&worker_sleep_, &feeder_sleep_}) {
        s->asleep = false;
        s->spin = s->last_short = false;
    }
    walker_.Reset(max_capacity_, options.log_skipped_bytes);
    running_ = true;
    created_ = true;
    if (worker_.Start(this) != 0) {
        MEDIA_LOG_SYSERR(0);
        Destroy();
        return 5;
    }
    return 0;
}

void CStreamAnalysis::Wake(Sleeper& s, uint64_t reached)
{
    // A plain load first: the flag's line stays shared while nobody sleeps.
    // wake_at is stored before the sleep is announced, so it is current here.
    if (!s.asleep.load() || reached < s.wake_at.load())
        return;
    if (s.asleep.exchange(false)) {
        s.word.fetch_add(1);
        FutexWake(s.word, 1);
    }
}

template <class Ready>
void CStreamAnalysis::Wait(Sleeper& s, Ready ready, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (s.spin) {
        // The other side is busy on another core and comes back within
        // microseconds: sleeping would cost a wake-up on both sides.
        for (int i = 1;; ++i) {
            if (ready())
                return;
            CpuRelax();
            if (i % 16 == 0 && Clock::now() - start > kSpinFor)
                break;
        }
    }
    {
        // The sleep is announced before the last look: a side that moves
        // its position after that look sees the announcement and wakes
        // this one, or moves the word first so the futex does not sleep.
        const uint32_t seen = s.word.load();
        s.asleep.store(true);
        if (!ready())
            FutexWait(s.word, seen, limit);
        s.asleep.store(false);
    }
    // Spin next time only after two short waits in a row: the frames of a
    // live stream come milliseconds apart, often in pairs (video, audio).
    const bool short_wait = Clock::now() - start < kSpinWorth;
    s.spin = short_wait && s.last_short && may_spin_;
    s.last_short = short_wait;
}

int CStreamAnalysis::Input(const void* data, int64_t length)
{
    if (!data || length <= 0 || OnWorkerThread()) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    std::lock_guard feed(feed_mutex_);
    if (!running_ || input_ended_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t left = uint64_t(length);
    uint64_t written = StartFeed();
    while (left > 0) {
        // Long input goes in slices, so that the worker starts on one
        // while the next is copied.
        const size_t n = AwaitRoom(written, left);
        if (n == 0) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        std::memcpy(ring_.At(written), p, n);
        written += n;
        Publish(written);
        p += n;
        left -= n;
    }
    return 0;
}

int64_t CStreamAnalysis::InputFrom(size_t most, Fill fill, void* context)
{
    if (!fill || most == 0 || OnWorkerThread()) {
        MEDIA_LOG_FAILED();
        return -1;
    }
    std::lock_guard feed(feed_mutex_);
    if (!running_ || input_ended_) {
        MEDIA_LOG_FAILED();
        return -1;
    }
    const uint64_t before = write_.load(std::memory_order_relaxed);
    const uint64_t written = StartFeed();
    const size_t n = AwaitRoom(written, most);
    if (n == 0) {
        MEDIA_LOG_FAILED();
        return -1;
    }
    const size_t got = std::min(n, fill(context, ring_.At(written), n));
    // An emptied ring that started again moved read_ ahead: write_ must
    // follow it even when nothing came (the end of a file), or the worker
    // would find read_ past write_.
    if (got > 0 || written != before)
        Publish(written + got);
    return int64_t(got);
}

uint64_t CStreamAnalysis::StartFeed()
{
    uint64_t written = write_.load(std::memory_order_relaxed);
    // An empty ring starts again at its beginning: a live stream, whose
    // batches the worker takes at once, then uses only the ring's first
    // pages (fewer first touches, a smaller cache footprint). The worker
    // has walked all and moves read_ no more until write_ moves; read_
    // first, so that a worker that sees the new write_ sees it too.
    const uint64_t lap = ring_.Size();
    if (written % lap != 0) {
        read_seen_ = read_.load();
        if (read_seen_ == written) {
            written += lap - written % lap;
            read_seen_ = written;
            read_.store(written);
        }
    }
    return written;
}

size_t CStreamAnalysis::AwaitRoom(uint64_t written, uint64_t want)
{
    const auto seen_room = [&] { return capacity_ - (written - read_seen_); };
    const auto room = [&] {
        read_seen_ = read_.load();
        return seen_room();
    };
    if (seen_room() < std::min<uint64_t>(want, kWalkBudget))
        room();
    while (running_ && seen_room() == 0) {
        if (grow_.load()) {
            Grow();
            continue;
        }
        Wait(feeder_sleep_, [&] { return !running_ || grow_.load() || room() != 0; }, kRoomRecheck);
    }
    if (!running_)
        return 0;
    // The bytes from written on are the feeder's alone until write_ moves
    // past them.
    return size_t(std::min<uint64_t>({want, seen_room(), kWalkBudget}));
}

void CStreamAnalysis::Publish(uint64_t written)
{
    write_.store(written);
    Wake(worker_sleep_, written);
}

void CStreamAnalysis::Grow()
{
    // The worker waits and read_ stands still: the bytes from read_ to
    // write_ (a full ring) are copied to the same running positions.
    const uint32_t next = uint32_t(std::min<uint64_t>(uint64_t(capacity_) * 2, max_capacity_));
    const uint64_t from = read_.load();
    MirrorRing bigger;
    if (bigger.Acquire(next)) {
        std::memcpy(bigger.At(from), ring_.At(from), capacity_);
        ring_.Swap(bigger);
        capacity_ = next;
    } else {
        // Frames up to this buffer's size are still taken; longer ones are
        // skipped as any false start is.
        MEDIA_LOG_SYSERR(errno ? errno : ENOMEM);
        max_capacity_ = capacity_;
    }
    grow_.store(false);
    Wake(worker_sleep_);
}

int CStreamAnalysis::InputEnd()
{
    // The worker's receiver cannot end the input it is being fed from: the
    // feeding thread would find its input ended under it.
    if (OnWorkerThread()) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    std::lock_guard feed(feed_mutex_);
    if (!running_ || input_ended_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    input_ended_.store(true);
    Wake(worker_sleep_);
    return 0;
}

void CStreamAnalysis::Stop()
{
    if (!created_)
        return;
    running_ = false;
    for (Sleeper* s : {&worker_sleep_, &feeder_sleep_}) {
        s->word.fetch_add(1);
        FutexWake(s->word, INT32_MAX);
    }
}

int CStreamAnalysis::Destroy()
{
    if (!created_)
        return 0;
    Stop();
    if (OnWorkerThread()) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    worker_.Stop();
    worker_id_ = std::thread::id();
    // A feeder that was inside Input has left once this lock is ours.
    std::lock_guard feed(feed_mutex_);
    ring_.Release();
    write_ = 0;
    read_ = 0;
    sink_ = nullptr;
    created_ = false;
    return 0;
}

int CStreamAnalysis::ThreadStep()
{
    // Stored once: every Input reads it.
    if (worker_id_.load(std::memory_order_relaxed) != std::this_thread::get_id())
        worker_id_ = std::this_thread::get_id();
    if (!running_)
        return 1;
    Pass();
    return running_ ? 0 : 1;
}

// Until more bytes come, the input ends (while its end is not yet
// reported) or the splitter stops.
void CStreamAnalysis::WaitForData(uint64_t seen)
{
    // A feeder waiting for room gets it now (on one CPU the walk did not
    // wake it).
    Wake(feeder_sleep_);
    // On one CPU every wake hands the core from the feeder to the worker
    // and back: bulk input is taken a ring at a time (a feeder waiting for
    // room, the ring full, wakes this).
    const bool batch = !may_spin_ && worker_sleep_.last_short;
    const uint64_t want =
        batch ? read_.load(std::memory_order_relaxed) + capacity_
              : 0;
    worker_sleep_.wake_at.store(want);
    Wait(
        worker_sleep_,
        [&] {
            const uint64_t w = write_.load();
            return !running_ || (batch ? w >= want : w != seen) || (input_ended_.load() && !end_reported_);
        },
        batch ? std::chrono::duration_cast<std::chrono::milliseconds>(kBatchWait) : kDataWait);
    worker_sleep_.wake_at.store(0);
}

// Walks what the buffer holds, a budget at a time, and hands the room
// back after each.
void CStreamAnalysis::Pass()
{
    if (grow_.load()) {
        AwaitGrowth();
        return;
    }
    // The end flag first: once it is seen, every byte before it is too.
    const bool ended = input_ended_.load();
    const uint64_t to = write_.load();
    // After write_: the feeder may have moved both to the ring's start
    // (Input), read_ first; one ahead of the other is that move, not yet
    // whole.
    const uint64_t from = read_.load();
    if (from > to) {
        WaitForData(to);
        return;
    }
    const size_t held = size_t(to - from);
    if (held == 0 && !ended) {
        WaitForData(to);
        return;
    }
    // Full, as far as the splitting rules go, only once it cannot grow.
    const bool full = held == capacity_;
    const size_t walked =
        walker_.Walk(ring_.At(from), held, full && capacity_ == max_capacity_, ended, sink_, &running_, kWalkBudget);
    if (walked > 0) {
        read_.store(from + walked);
        // On one CPU the woken feeder would take the core at once, for the
        // little room walked so far: it waits until this side waits.
        if (may_spin_)
            Wake(feeder_sleep_);
    }
    if (!running_)
        return;
    if (ended && walked == held) {
        if (!end_reported_) {
            end_reported_ = true;
            if (sink_) {
                AnalysisEnd e;
                e.consumed = walker_.Consumed();
                e.delivered = walker_.Delivered();
                e.too_long = walker_.TooLong();
                sink_->DisposeEnd(e);
            }
        }
        WaitForData(to);  // nothing more comes: sleeps until Destroy
        return;
    }
    if (walked == 0 && full && !ended && capacity_ < max_capacity_) {
        // The next frame, or the first two, need more room. From here
        // until grow_ clears the feeder owns the ring and its size: this
        // side touches neither.
        grow_.store(true);
        Wake(feeder_sleep_);
        AwaitGrowth();
        return;
    }
    if (walked == 0)
        WaitForData(to);  // the next frame is not whole yet
}

void CStreamAnalysis::AwaitGrowth()
{
    Wait(
        worker_sleep_, [&] { return !running_ || !grow_.load() || input_ended_.load(); }, kDataWait);
    if (grow_.load()) {
        // Stopped, or the input ended with the ring full (the feeder grows
        // it only inside Input, so none is under way): the buffer stays,
        // and the cut-off frame is dropped with the end.
        if (!input_ended_.load())
            return;
        grow_.store(false);
    }
    walker_.Limit(max_capacity_);
}

}  // namespace MediaStream
