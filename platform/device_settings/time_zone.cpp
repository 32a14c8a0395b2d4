// Time-zone texts of devices into seconds east of UTC.
#include "device_settings.h"

#include <string_view>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads GMT or UTC in any letter case, a sign, hours and optional minutes: "GMT+05:30" gives
// 19800, "utc-3" gives -10800. Null, a bare "GMT" and text of another form give 0, the same as a
// zero offset.
extern "C" int CGITimeZoneStringToSeconds(const char* text)
{
    if (!text)
        return 0;
    std::string_view s(text);
    if (s.size() < 3)
        return 0;
    const std::string_view head = s.substr(0, 3);
    const bool gmt = Lower(head[0]) == 'g' && Lower(head[1]) == 'm' && Lower(head[2]) == 't';
    const bool utc = Lower(head[0]) == 'u' && Lower(head[1]) == 't' && Lower(head[2]) == 'c';
    if (!gmt && !utc)
        return 0;
    s.remove_prefix(3);
    if (s.empty())
        return 0;
    if (s[0] != '+' && s[0] != '-')
        return 0;
    const int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    // One or two digits of hours.
    size_t digits = 0;
    int hours = 0;
    // Two digits at most, so "GMT+530" reads 53 hours and the check against 14 refuses it.
    while (digits < s.size() && digits < 2 && Digit(s[digits]))
        hours = hours * 10 + (s[digits++] - '0');
    if (digits == 0 || hours > 14)
        return 0;
    s.remove_prefix(digits);
    int minutes = 0;
    if (!s.empty()) {
        // The length is tested first so that s[1] and s[2] exist; "GMT+8:5" gives 0.
        if (s.size() != 3 || s[0] != ':' || !Digit(s[1]) || !Digit(s[2]))
            return 0;
        minutes = (s[1] - '0') * 10 + (s[2] - '0');
        if (minutes > 59)
            return 0;
    }
    return sign * (hours * 3600 + minutes * 60);
}
