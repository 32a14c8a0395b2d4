// A worker thread that calls its owner's step until the step returns
// non-zero or the thread is stopped. The owner's step must come back within
// a bounded time once the owner is stopping: owners wake their own waits
// (a data signal, a timer's wake signal) before they stop the thread.
#pragma once

#include "debug_log.h"
#include "system_classes.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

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
        if (started_) {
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
        // A plain POSIX thread: std::thread's state would be freed by the
        // new thread as it ends, and that one free would give a thread
        // that allocates nothing (a file reader, a timer) a malloc arena
        // of its own.
        const int rc = pthread_create(&thread_, nullptr, &TThread::Entry, this);
        if (rc != 0) {
            running_ = false;
            owner_ = nullptr;
            stopped_.close();
            MEDIA_LOG_SYSERR(rc);
            return 1;
        }
        started_ = true;
        return 0;
    }

    // Clears the running flag and waits for the thread's end. Returns at
    // once when the thread was never started.
    int Stop()
    {
        if (!started_)
            return 0;
        running_ = false;
        started_ = false;
        if (pthread_equal(thread_, pthread_self())) {
            // Stopped from its own step: the body ends when the step returns.
            pthread_detach(thread_);
            return 0;
        }
        stopped_.wait(-1);
        pthread_join(thread_, nullptr);
        stopped_.close();
        owner_ = nullptr;
        return 0;
    }

    bool Running() const { return running_; }

private:
    static void* Entry(void* self)
    {
        static_cast<TThread*>(self)->Body();
        return nullptr;
    }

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
    pthread_t thread_{};
    bool started_ = false;  // the owner's: Start and Stop
};

}  // namespace System
