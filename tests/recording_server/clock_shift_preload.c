// Preloaded (LD_PRELOAD) into a program by a test that steps its wall
// clock while it runs: CLOCK_REALTIME, as clock_gettime, gettimeofday and
// time read it, runs ahead by the seconds held as a native int64 at the
// start of the file named by $CLOCK_SHIFT_FILE (negative: behind). The file
// is mapped shared, so a write by the test takes effect at the next read.
// The monotonic clocks run on untouched, as they do through a real step.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*ClockGettime)(clockid_t, struct timespec*);
typedef int (*GetTimeOfDay)(struct timeval*, void*);

static const volatile int64_t* shift_map;

static int64_t Shift(void)
{
    static const int64_t none = 0;
    const volatile int64_t* m = __atomic_load_n(&shift_map, __ATOMIC_ACQUIRE);
    if (!m) {
        const char* path = getenv("CLOCK_SHIFT_FILE");
        const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        void* p = fd >= 0 ? mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0)
            close(fd);
        const volatile int64_t* mapped = p == MAP_FAILED ? &none : (const volatile int64_t*)p;
        const volatile int64_t* expected = NULL;
        if (__atomic_compare_exchange_n(&shift_map, &expected, mapped, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            m = mapped;
        } else {
            if (p != MAP_FAILED)
                munmap(p, sizeof(int64_t));  // another thread mapped it first
            m = expected;
        }
    }
    return *m;
}

static ClockGettime RealClockGettime(void)
{
    static ClockGettime real;
    ClockGettime f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!f) {
        f = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
        __atomic_store_n(&real, f, __ATOMIC_RELEASE);
    }
    return f;
}

EXPORT int clock_gettime(clockid_t id, struct timespec* ts)
{
    const int r = RealClockGettime()(id, ts);
    if (r == 0 && ts && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += (time_t)Shift();
    return r;
}

EXPORT int gettimeofday(struct timeval* tv, void* tz)
{
    static GetTimeOfDay real;
    GetTimeOfDay f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!f) {
        f = (GetTimeOfDay)dlsym(RTLD_NEXT, "gettimeofday");
        __atomic_store_n(&real, f, __ATOMIC_RELEASE);
    }
    const int r = f(tv, tz);
    if (r == 0 && tv)
        tv->tv_sec += (time_t)Shift();
    return r;
}

EXPORT time_t time(time_t* out)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
