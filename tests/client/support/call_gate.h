// Holds the threads that reach it (a session's worker, a device call) until
// the test opens it; once open, every caller passes.
#pragma once

#include <condition_variable>
#include <mutex>

namespace client_test {

struct CallGate {
    // Holds the caller until Open.
    void Pass()
    {
        std::unique_lock lock(mutex);
        entered = true;
        cond.notify_all();
        cond.wait(lock, [&] { return open; });
    }
    void WaitEntered()
    {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return entered; });
    }
    void Open()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cond.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false, open = false;
};

}  // namespace client_test
