// An alarm record that counts its own destruction, so that client tests can
// show a message's payload freed exactly once, and only when its last holder
// lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "alarm_event.h"

namespace client_test {

// Alarms freed since the test last set it to 0.
inline std::atomic<int>& FreedAlarms()
{
    static std::atomic<int> freed{0};
    return freed;
}

struct CountedAlarm : talvoro::AlarmEvent {
    ~CountedAlarm() override { FreedAlarms().fetch_add(1); }
};

inline std::shared_ptr<talvoro::AlarmEvent> MakeCountedAlarm(uint32_t type, int channel = 0)
{
    auto a = std::make_shared<CountedAlarm>();
    a->alarm_type = type;
    a->channel = channel;
    a->device_name = "Gate";
    return a;
}

}  // namespace client_test
