#include "stream_analysis.h"

#include "debug_log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace MediaStream {

namespace {
// The feeder re-checks the running flag this often while it waits for room.
constexpr auto kRoomRecheck = std::chrono::milliseconds(100);
// The worker's wait for data is bounded too, so no wait is without end.
constexpr int kDataWaitMs = 1000;
}  // namespace

int CStreamAnalysis::Create(IAnalysisEvent* sink, const Options& options)
{
    if (created_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    capacity_ = std::max<uint32_t>(options.buffer_size, MEDIA_FRAME_HEADER_SIZE + 1);
    buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
    if (!buffer_) {
        MEDIA_LOG_SYSERR(ENOMEM);
        return 3;
    }
    if (data_.create() != 0) {
        MEDIA_LOG_SYSERR(0);
        buffer_.reset();
        return 4;
    }
    sink_ = sink;
    fill_ = 0;
    input_ended_ = false;
    end_reported_ = false;
    walker_.Reset(capacity_, options.log_skipped_bytes);
    running_ = true;
    created_ = true;
    if (worker_.Start(this) != 0) {
        MEDIA_LOG_SYSERR(0);
        Destroy();
        return 5;
    }
    return 0;
}

int CStreamAnalysis::Input(const void* data, int64_t length)
{
    if (!data || length <= 0 || OnWorkerThread()) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    std::lock_guard feed(feed_mutex_);
    std::unique_lock lock(buffer_mutex_);
    if (!running_ || input_ended_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t left = uint64_t(length);
    while (left > 0) {
        while (running_ && fill_ == capacity_)
            room_.wait_for(lock, kRoomRecheck);
        if (!running_) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(left, capacity_ - fill_));
        std::memcpy(buffer_.get() + fill_, p, n);
        fill_ += n;
        p += n;
        left -= n;
        data_.signal();
    }
    return 0;
}

int CStreamAnalysis::InputEnd()
{
    std::lock_guard feed(feed_mutex_);
    std::lock_guard lock(buffer_mutex_);
    if (!running_ || input_ended_) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    input_ended_ = true;
    data_.signal();
    return 0;
}

void CStreamAnalysis::Stop()
{
    if (!created_)
        return;
    {
        std::lock_guard lock(buffer_mutex_);
        running_ = false;
    }
    room_.notify_all();
    data_.signal();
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
    std::lock_guard lock(buffer_mutex_);
    buffer_.reset();
    fill_ = 0;
    data_.close();
    sink_ = nullptr;
    created_ = false;
    return 0;
}

int CStreamAnalysis::ThreadStep()
{
    worker_id_ = std::this_thread::get_id();
    const int w = data_.wait(kDataWaitMs);
    if (!running_)
        return 1;
    if (w == 0)
        Pass();
    return running_ ? 0 : 1;
}

// One pass over what the buffer holds. The worker walks the bytes before
// fill without the lock: the feeder only writes behind fill, and only the
// worker moves bytes, under the lock, after the walk.
void CStreamAnalysis::Pass()
{
    uint32_t end;
    bool ended;
    {
        std::lock_guard lock(buffer_mutex_);
        end = fill_;
        ended = input_ended_;
    }
    if (end == 0 && !ended)
        return;
    const size_t walked = walker_.Walk(buffer_.get(), end, end == capacity_, ended, sink_, &running_);
    {
        std::lock_guard lock(buffer_mutex_);
        std::memmove(buffer_.get(), buffer_.get() + walked, fill_ - walked);
        fill_ -= uint32_t(walked);
    }
    room_.notify_all();
    if (ended && !end_reported_ && walked == end && running_) {
        end_reported_ = true;
        if (sink_) {
            AnalysisEnd e;
            e.consumed = walker_.Consumed();
            e.delivered = walker_.Delivered();
            sink_->DisposeEnd(e);
        }
    }
}

}  // namespace MediaStream
