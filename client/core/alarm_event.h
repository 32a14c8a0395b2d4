// One device alarm as the device sessions report it: relayed as the owned
// payload of UM_ALARM_EVENT to the main window, whose alarm list keeps it
// (and shares it with the panels it shows it to). The list and its readers
// hold it by shared pointer: a record leaves the list at once when it is
// dropped and is freed with its last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app_messages.h"

namespace talvoro {

// AlarmTypeBit: one bit a type, so that the alarm filter is a mask.
enum AlarmTypeBit : uint32_t {
    kAlarmNone = 0,  // an alarm of a kind the client does not know
    kAlarmMotion = 1,
    kAlarmVideoLost = 2,
    kAlarmInput = 4,
    kAlarmHeartbeatLost = 8,
    kAlarmHuman = 16,
};

struct AlarmEvent : MessagePayload {
    // Set when the record leaves the alarm list (a reader may still hold it).
    std::atomic<int32_t> dropped{0};
    int32_t channel = -1;  // -1: the device as a whole
    uint32_t alarm_type = kAlarmNone;  // one AlarmTypeBit
    int64_t time = 0;  // seconds since 1970 when the event arrived
    std::string device_name;  // the device's alias, UTF-8
};

}  // namespace talvoro
