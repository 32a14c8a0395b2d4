// A call that blocks until released, for tests of what happens while a
// worker waits.
#pragma once

#include <condition_variable>
#include <mutex>

struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool entered = false;
    void Enter()
    {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
    }
    void WaitEntered()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    void Release()
    {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};
