#include "system/event.h"

#include <chrono>

namespace platform {

void Event::Set()
{
    // Notify under the lock: a waiter that returns may destroy the event at
    // once, and must not find Set still touching it.
    std::lock_guard lock(mutex_);
    set_ = true;
    if (manual_)
        cond_.notify_all();
    else
        cond_.notify_one();
}

void Event::Reset()
{
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const
{
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::Wait(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    if (timeout_ms < 0)
        cond_.wait(lock, [this] { return set_; });
    else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; }))
        return false;
    if (!manual_)
        set_ = false;
    return true;
}

}  // namespace platform
