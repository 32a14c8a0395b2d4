// A periodic timer on its own thread: calls the owner's tick every period
// milliseconds until stopped. Stop wakes the wait at once; TickNow makes the
// next tick come at once (the period then starts again from it).
#pragma once

#include "TThread.h"

namespace System {

template <class T>
class TTimer {
public:
    using Tick = void (T::*)();

    TTimer() = default;
    ~TTimer()
    {
        if (period_ != 0)
            Stop();
    }
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    int Start(T* owner, int period_ms, Tick tick = &T::OnTimer)
    {
        if (wake_.create() != 0) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        owner_ = owner;
        tick_ = tick;
        running_ = true;
        period_ = period_ms;
        if (thread_.Start(this, &TTimer::ThreadStep) != 0) {
            running_ = false;
            period_ = 0;
            wake_.close();
            MEDIA_LOG_FAILED();
            return 1;
        }
        return 0;
    }

    // 1 with a "Failed" line when the timer was not started.
    int Stop()
    {
        if (period_ == 0) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        running_ = false;
        wake_.signal();
        thread_.Stop();
        period_ = 0;
        wake_.close();
        return 0;
    }

    // 1 when the timer was not started. Not concurrent with Start or Stop.
    int TickNow() { return period_ == 0 ? 1 : wake_.signal(); }

    int ThreadStep()
    {
        while (running_ && owner_) {
            if (wake_.wait(period_) == 1)
                MEDIA_LOG_FAILED();
            if (running_)
                (owner_->*tick_)();
        }
        return 1;
    }

private:
    std::atomic<bool> running_{false};
    T* owner_ = nullptr;
    Tick tick_ = nullptr;
    int period_ = 0;
    CSignal wake_;
    TThread<TTimer> thread_;
};

}  // namespace System
