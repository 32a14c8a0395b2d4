// A bounded wait for a condition that a library's threads set: they change
// what the condition reads under mu, then notify cv (or call Notify). Each
// suite names how long WaitFor waits unless told: where nothing notifies,
// the condition is looked at only at the start and when that time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvoro_test {

template <int kDefaultLimitMs>
class WaiterOf {
public:
    // True once pred holds; false when limit passed first.
    template <class F>
    bool WaitFor(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(kDefaultLimitMs))
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
    void Notify()
    {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
};

}  // namespace talvoro_test
