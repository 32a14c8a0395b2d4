/*
 * Runs posted commands one after another on a single worker thread. Post appends under mutex_, Run
 * takes the front job and calls its executor with the lock released, and Drop then frees the
 * payload and the session reference. Stop is final: accepting_ is never set back to true, so a
 * later Start returns false.
 */
#include "background_jobs.h"

#include "app_messages.h"

#include <chrono>

namespace talvoro {

BackgroundJobQueue::BackgroundJobQueue(int poll_ms) : poll_ms_(poll_ms > 0 ? poll_ms : 200) {}

BackgroundJobQueue::~BackgroundJobQueue() { Stop(); }

void BackgroundJobQueue::SetExecutor(int kind, JobExecutor executor)
{
    std::lock_guard<std::mutex> lk(mutex_);
    executors_[kind] = std::move(executor);
}

bool BackgroundJobQueue::Start()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (thread_.joinable() || !accepting_)
        return false;
    try {
        thread_ = std::thread(&BackgroundJobQueue::Run, this);
    } catch (...) {
        return false;
    }
    return true;
}

void BackgroundJobQueue::Drop(SessionCommand& command)
{
    command.payload.reset();
    if (command.session)
        command.session->ReleaseRef();
    command.session = nullptr;
}

bool BackgroundJobQueue::Post(SessionCommand command)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Run clears accepting_ under this same lock before it empties the queue, so no job can
        // slip in behind that last sweep and keep its session reference.
        if (accepting_ && !IsAppClosing()) {
            jobs_.push_back(std::move(command));
            wake_.notify_one();
            return true;
        }
    }
    Drop(command);
    return false;
}

size_t BackgroundJobQueue::Pending() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return jobs_.size();
}

void BackgroundJobQueue::Run()
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        while (!jobs_.empty() && !stop_ && !IsAppClosing()) {
            SessionCommand& job = jobs_.front();
            // Executors run outside the lock; the job stays at the front,
            // so Post only appends behind it.
            const auto it = executors_.find(job.kind);
            // The pointer is used after the unlock, so replacing an executor while the thread runs
            // would change the function under the call.
            const JobExecutor* run = it == executors_.end() ? nullptr : &it->second;
            const bool needs_payload = job.kind == kJobPlay || job.kind == kJobPause || job.kind == kJobSeek ||
                                       job.kind == kJobPlaybackSpeed;
            if (needs_payload && !job.payload)
                run = nullptr;
            lk.unlock();
            if (run)
                (*run)(job);
            // Dropped before the lock is taken again, so code reached through ReleaseRef can call
            // Post without deadlock; Pending counts this job until pop_front.
            Drop(job);
            lk.lock();
            jobs_.pop_front();
        }
        if (stop_ || IsAppClosing())
            break;
        wake_.wait_for(lk, std::chrono::milliseconds(poll_ms_));
    }
    // Jobs still queued are not run; their payloads and session references
    // are released so that sessions can still be reaped.
    accepting_ = false;
    std::deque<SessionCommand> left;
    left.swap(jobs_);
    lk.unlock();
    for (SessionCommand& job : left)
        Drop(job);
}

void BackgroundJobQueue::Stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stop_ = true;
        accepting_ = false;
        // Taking the handle out under the lock leaves thread_ empty, so a second Stop, such as the
        // destructor's, has nothing to join.
        t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable())
        t.join();
    // Needed when Run never started: jobs posted before Start are accepted and would otherwise
    // keep their references.
    std::deque<SessionCommand> left;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        left.swap(jobs_);
    }
    for (SessionCommand& job : left)
        Drop(job);
}

BackgroundJobQueue& BackgroundJobs()
{
    static BackgroundJobQueue queue;
    return queue;
}

bool StartBackgroundJobs() { return BackgroundJobs().Start(); }
bool PostBackgroundJob(SessionCommand command) { return BackgroundJobs().Post(std::move(command)); }
void StopBackgroundJobs() { BackgroundJobs().Stop(); }

}  // namespace talvoro
