// A worker thread that calls its owner's step until the step returns
// non-zero or the thread is stopped. The owner's step must come back within
// a bounded time once the owner is stopping: owners wake their own waits
// (a data signal, a timer's wake signal) before they stop the thread.
#pragma once

#include "debug_log.h"
#include "system_classes.h"

#include <atomic>
#include <cerrno>
#include <thread>

namespace System {

template <class T>
class TThread {
public:
    using Step = int (T::*)();

    TThread() = default;
    ~TThread() { Stop(); }
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Runs owner->ThreadStep() (or the given step) on a new thread.
    int Start(T* owner, Step step = &T::ThreadStep)
    {
        if (thread_.joinable()) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        if (stopped_.create() != 0) {
            MEDIA_LOG_SYSERR(0);
            return 1;
        }
        owner_ = owner;
        step_ = step;
        running_ = true;
        try {
            thread_ = std::thread([this] { Body(); });
        } catch (...) {
            running_ = false;
            owner_ = nullptr;
            stopped_.close();
            MEDIA_LOG_SYSERR(errno);
            return 1;
        }
        return 0;
    }

    // Clears the running flag and waits for the thread's end. Returns at
    // once when the thread was never started.
    int Stop()
    {
        if (!thread_.joinable())
            return 0;
        running_ = false;
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Stopped from its own step: the body ends when the step returns.
            thread_.detach();
            return 0;
        }
        stopped_.wait(-1);
        thread_.join();
        stopped_.close();
        owner_ = nullptr;
        return 0;
    }

    bool Running() const { return running_; }

private:
    void Body()
    {
        while (running_ && owner_) {
            if ((owner_->*step_)() != 0)
                running_ = false;
        }
        running_ = false;
        stopped_.signal();
    }

    std::atomic<bool> running_{false};
    T* owner_ = nullptr;
    Step step_ = nullptr;
    CSignal stopped_;
    std::thread thread_;
};

}  // namespace System
