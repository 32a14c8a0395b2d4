/*
 * Runs a stored callback on its own thread until the callback returns true, pausing up to the
 * period between runs. One mutex guards the three flags, and one condition variable serves both
 * waking and the wait for the end.
 */
#include "manager_thread.h"

namespace cantorel {

ManagerThread::~ManagerThread()
{
    // Owners free a manager only after its thread has ended.
    if (thread_.joinable())
        thread_.join();
}

void ManagerThread::Start(std::function<bool()> pass, std::chrono::milliseconds period)
{
    pass_ = std::move(pass);
    period_ = period;
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    thread_ = std::thread([this] {
        for (;;) {
            // Called without the mutex, so a pass may itself call Wake.
            if (pass_())
                break;
            std::unique_lock lock(mutex_);
            // A Wake during the pass leaves the flag set, so this returns at once; several merge
            // into one pass.
            cond_.wait_for(lock, period_, [this] { return woken_; });
            woken_ = false;
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cond_.notify_all();
    });
}

void ManagerThread::Wake()
{
    std::lock_guard lock(mutex_);
    woken_ = true;
    cond_.notify_all();
}

bool ManagerThread::WaitEnded(std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock lock(mutex_);
        if (!started_)
            return true;
        if (!cond_.wait_until(lock, deadline, [this] { return ended_; }))
            return false;
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool ManagerThread::Running() const
{
    std::lock_guard lock(mutex_);
    return started_ && !ended_;
}

}  // namespace cantorel
