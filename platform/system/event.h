// An event with a time-out: auto-reset (one wait consumes one Set, Sets
// given while nobody waits coalesce into one) or manual-reset (stays set
// until Reset).
#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

class Event {
public:
    explicit Event(bool manual_reset = false, bool initially_set = false)
        : manual_(manual_reset), set_(initially_set) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // timeout_ms < 0 waits without limit. True when the event was set.
    bool Wait(int timeout_ms = -1);
    bool IsSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    const bool manual_;
    bool set_;
};

}  // namespace platform
