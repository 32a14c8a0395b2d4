/*
 * Supplies one process-wide clock and one free-space query, each built on first use, and derives
 * day bounds and date keys from whichever IClock is passed in. The day helpers turn a time into
 * calendar fields, change those and convert back, which leaves the zone's rules to Local and
 * FromLocal.
 */
#include "system_services.h"

#include <sys/statvfs.h>

#include <cstring>

namespace cantorel {

namespace {

class WallClock final : public IClock {
public:
    int64_t Now() override { return int64_t(time(nullptr)); }
    int64_t Monotonic() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec);
    }
    tm Local(int64_t t) override
    {
        const time_t v = time_t(t);
        tm out{};
        localtime_r(&v, &out);
        return out;
    }
    int64_t FromLocal(tm local) override
    {
        // With -1, mktime works out daylight saving for the date itself. A flag carried over from
        // another hour of the day could move midnight by an hour when the clocks change that day.
        local.tm_isdst = -1;
        return int64_t(mktime(&local));
    }
};

class StatvfsFreeSpace final : public IFreeSpace {
public:
    bool Query(const std::string& folder, FreeSpace* out) override
    {
        if (folder.empty())
            return false;
        struct statvfs st {};
        if (statvfs(folder.c_str(), &st) != 0)
            return false;
        out->bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
        out->total = uint64_t(st.f_blocks) * uint64_t(st.f_frsize);
        out->filesystem = uint64_t(st.f_fsid);
        return true;
    }
};

tm Midnight(IClock& clock, int64_t t, int day_offset)
{
    tm d = clock.Local(t);
    // May run past the month's end: 31 January plus 1 gives day 32, which mktime normalizes to 1
    // February.
    d.tm_mday += day_offset;
    d.tm_hour = 0;
    d.tm_min = 0;
    d.tm_sec = 0;
    return d;
}

}  // namespace

IClock& SystemClock()
{
    static WallClock clock;
    return clock;
}

IFreeSpace& SystemFreeSpace()
{
    static StatvfsFreeSpace space;
    return space;
}

int64_t LocalDayStart(IClock& clock, int64_t t) { return clock.FromLocal(Midnight(clock, t, 0)); }

// The next midnight less one second, so that days of 23 or 25 hours end
// where the zone says.
int64_t LocalDayEnd(IClock& clock, int64_t t) { return clock.FromLocal(Midnight(clock, t, 1)) - 1; }

// tm_year counts from 1900 and tm_mon from 0, so 31 January 2024 (124, 0, 31) gives 20240131.
int32_t DateKeyOf(const tm& d) { return (d.tm_year + 1900) * 10000 + (d.tm_mon + 1) * 100 + d.tm_mday; }

int32_t LocalDateKey(IClock& clock, int64_t t) { return DateKeyOf(clock.Local(t)); }

}  // namespace cantorel
