// The clock and the free-space query of the recording server, as
// interfaces: recorders decide by the local hour, the day and the seconds a
// file has run, the disk manager by the free space of each storage root;
// tests put a clock they advance and a disk they fill in their place.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace cantorel {

class IClock {
public:
    virtual ~IClock() = default;
    // Seconds since 1970 (UTC): names, rows and the schedule's hours. It
    // may step either way (a time service's correction).
    virtual int64_t Now() = 0;
    // Seconds on a clock that never steps: how long something has run.
    virtual int64_t Monotonic() = 0;
    // The local calendar time of t.
    virtual tm Local(int64_t t) = 0;
    // The seconds of a local calendar time (tm_isdst left to the zone).
    virtual int64_t FromLocal(tm local) = 0;
};

struct FreeSpace {
    uint64_t bytes = 0;  // available to this process
    uint64_t filesystem = 0;  // roots on one filesystem share their free space
    uint64_t total = 0;  // the filesystem's size; 0 when unknown
};

class IFreeSpace {
public:
    virtual ~IFreeSpace() = default;
    // False when the folder cannot be queried (missing, not mounted).
    virtual bool Query(const std::string& folder, FreeSpace* out) = 0;
};

// time(), CLOCK_MONOTONIC and the process's time zone.
IClock& SystemClock();
// statvfs: f_bavail blocks of f_frsize bytes (of f_blocks in all); the
// filesystem by f_fsid.
IFreeSpace& SystemFreeSpace();

// Local midnight of the day of t, and the last second of that day.
int64_t LocalDayStart(IClock& clock, int64_t t);
int64_t LocalDayEnd(IClock& clock, int64_t t);
// year * 10000 + month * 100 + day of the local date of t.
int32_t LocalDateKey(IClock& clock, int64_t t);
// The same of a local time already known.
int32_t DateKeyOf(const tm& local);

}  // namespace cantorel
