// The thread of a manager: runs a pass once a second and whenever woken,
// until a pass says the manager is done (stopping and nothing left to free).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cantorel {

class ManagerThread {
public:
    ManagerThread() = default;
    ~ManagerThread();
    ManagerThread(const ManagerThread&) = delete;
    ManagerThread& operator=(const ManagerThread&) = delete;

    // pass returns true to end the thread.
    void Start(std::function<bool()> pass, std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    void Wake();
    // True once the thread has ended (and been joined); false at the deadline.
    bool WaitEnded(std::chrono::steady_clock::time_point deadline);
    bool Running() const;

private:
    std::function<bool()> pass_;
    std::chrono::milliseconds period_{1000};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool woken_ = false;
    bool ended_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace cantorel
