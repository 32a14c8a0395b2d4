/*
 * Counts running threads under one mutex so that a stop can wait for zero, and holds the
 * self-aware join and the clock.
 */
#include "library_frame.h"

#include <chrono>
#include <condition_variable>

namespace talvoro::linkcore {

namespace {
std::mutex g_threads_mu;
std::condition_variable g_threads_cv;
int g_threads = 0;
}  // namespace

void ThreadBegin()
{
    std::lock_guard<std::mutex> lock(g_threads_mu);
    ++g_threads;
}

void ThreadEnd()
{
    std::lock_guard<std::mutex> lock(g_threads_mu);
    --g_threads;
    // Notified under the lock, so no waiter can see zero and return before this call is finished.
    g_threads_cv.notify_all();
}

bool WaitThreads(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_threads_mu);
    return g_threads_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_threads == 0; });
}

void JoinOrDetach(std::thread& t)
{
    // Never started or already joined: join would throw.
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

int64_t NowMs()
{
    // Steady, so wall-clock changes cannot stretch or cut an interval.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace talvoro::linkcore
