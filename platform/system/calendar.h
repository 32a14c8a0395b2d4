// Calendar rules shared by the parts that check a clock text before it
// reaches a device.
#pragma once

namespace platform {

inline bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// 28 to 31; 0 for a month outside 1 to 12.
inline int DaysInMonth(int year, int month)
{
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Years a camera's clock takes: its 32-bit clock holds 1970 to 2037.
inline constexpr int kCameraFirstYear = 1970;
inline constexpr int kCameraLastYear = 2037;

// A date and time that exists: month 1 to 12, a day of that month, hour
// 0 to 23, minute and second 0 to 59. Every date read from a camera goes
// through it, so that "02-31" is refused instead of becoming March 3.
inline bool DateTimeExists(int year, int month, int day, int hour, int minute, int second)
{
    return day >= 1 && day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
           second >= 0 && second <= 59;
}

// A date and time that exists in a year cameras take.
inline bool CameraClockValid(int year, int month, int day, int hour, int minute, int second)
{
    return year >= kCameraFirstYear && year <= kCameraLastYear && DateTimeExists(year, month, day, hour, minute, second);
}

}  // namespace platform
