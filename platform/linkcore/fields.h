// The ranges both device links hold a message's numbers to, whatever the
// width of the field they travel in: a device clock's date and time, and a
// channel number. The callers pass wider integers, so a negative or an
// oversized value is refused rather than cut to fit.
#pragma once

#include <cstdint>

namespace talvoro::linkcore {

// A year and month of a device's clock: 1970..2099, 1..12.
constexpr bool MonthValid(int64_t year, int64_t month)
{
    return year >= 1970 && year <= 2099 && month >= 1 && month <= 12;
}

// A calendar date by field ranges only: day 31 of a 30-day month passes
// here and is the device's to refuse.
constexpr bool DateValid(int64_t year, int64_t month, int64_t day)
{
    return MonthValid(year, month) && day >= 1 && day <= 31;
}

// A date and a time of day (no leap second).
constexpr bool TimeValid(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second)
{
    return DateValid(year, month, day) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
           second <= 59;
}
// The same for any record with the six fields.
template <class T>
constexpr bool TimeValid(const T& t)
{
    return TimeValid(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// A channel number of a device whose channels are 0..last.
constexpr bool ChannelValid(int64_t channel, int64_t last) { return channel >= 0 && channel <= last; }

}  // namespace talvoro::linkcore
