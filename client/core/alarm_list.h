// The main window's alarm list: the last 1000 alarms of the devices, oldest
// first, and the filter that decides which types the panels are shown.
//
// Records are shared: the list holds each by shared pointer and a reader
// that walks the list (NextAlarm) holds the one it stands on. A record that
// is trimmed or cleared leaves the list at once with its dropped flag set,
// whoever still holds it, and is freed with its last holder; a reader
// standing on it ends its walk there. Any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "alarm_event.h"

namespace talvoro {

class AlarmList {
public:
    static constexpr size_t kCapacity = 1000;
    static constexpr uint32_t kKnownTypes =
        kAlarmMotion | kAlarmVideoLost | kAlarmInput | kAlarmHeartbeatLost | kAlarmHuman;

    struct AddResult {
        bool kept = false;  // a known type: the record entered the list
        bool show = false;  // its type is in the filter: the panels get it
        // The oldest record, dropped to make room.
        std::shared_ptr<AlarmEvent> dropped;
    };

    // A record whose type is not exactly one known AlarmTypeBit is not kept
    // (the caller's pointer is then its last holder). At capacity the oldest
    // record is dropped first.
    AddResult Add(std::shared_ptr<AlarmEvent> alarm);
    // Drops every record.
    void Clear();
    // The first record when previous is null, else the one after previous;
    // null at the end or when previous is no longer listed. The reader's
    // hold on previous goes with the argument.
    std::shared_ptr<AlarmEvent> Next(std::shared_ptr<AlarmEvent> previous) const;
    size_t Size() const;

    uint32_t FilterMask() const { return filter_.load(); }
    // on 1 sets the bit, 0 clears it, anything else leaves the mask; the
    // mask afterwards.
    uint32_t SetFilter(uint32_t bit, intptr_t on);

private:
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<AlarmEvent>> list_;
    std::atomic<uint32_t> filter_{0xFFFFFFFFu};
};

}  // namespace talvoro
