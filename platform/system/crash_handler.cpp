/*
 * Writes a short report when the process gets a fatal signal, then lets that signal end it.
 * InstallCrashHandler does beforehand what a signal handler may not: it reads the environment,
 * builds strings and stores the prefix and folder in static buffers. OnCrash then works from those
 * buffers and the stack alone, building its texts with Append and AppendNum and writing them with
 * plain system calls. The enabled flag governs only the report; the process ends by the signal
 * either way.
 */
#include "system/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char g_prefix[64];
char g_dir[512];
std::atomic<bool> g_enabled{false};
// Counts entries and is never reset, so that only the first crash writes a report.
std::atomic<int> g_in_handler{0};
alignas(16) char g_alt_stack[64 * 1024];

// Only async-signal-safe calls below this line: no malloc, no stdio.

size_t Append(char* buf, size_t at, size_t cap, const char* s)
{
    // One byte stays reserved for the terminator; text that does not fit is cut. The returned
    // position is where the next Append goes on, and must be below cap on entry.
    while (*s && at + 1 < cap)
        buf[at++] = *s++;
    buf[at] = '\0';
    return at;
}

size_t AppendNum(char* buf, size_t at, size_t cap, unsigned long long v, int base = 10)
{
    char digits[32];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 255 in base 16 gives "ff". The
    // do loop runs once even for 0, which gives "0".
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v && n < 32);
    while (n > 0 && at + 1 < cap)
        buf[at++] = digits[--n];
    buf[at] = '\0';
    return at;
}

void WriteAll(int fd, const char* s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= size_t(w);
    }
}

void OnCrash(int sig, siginfo_t* info, void*)
{
    if (g_enabled.load() && g_in_handler.fetch_add(1) == 0) {
        // Holds the longest parts: 511 for the folder, 1 for the slash, 63 for the prefix, 7 and 6
        // for the fixed texts and 20 digits make 608.
        char path[768];
        size_t m = Append(path, 0, sizeof path, g_dir);
        m = Append(path, m, sizeof path, "/");
        m = Append(path, m, sizeof path, g_prefix);
        m = Append(path, m, sizeof path, "_x738A_");
        m = AppendNum(path, m, sizeof path, (unsigned long long)time(nullptr));
        Append(path, m, sizeof path, ".crash");
        // O_EXCL: never write through a link or over another file.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            char line[256];
            size_t k = Append(line, 0, sizeof line, g_prefix);
            k = Append(line, k, sizeof line, " crashed: signal ");
            k = AppendNum(line, k, sizeof line, (unsigned)sig);
            k = Append(line, k, sizeof line, " (");
            k = Append(line, k, sizeof line, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
            k = Append(line, k, sizeof line, ") address 0x");
            k = AppendNum(line, k, sizeof line, (unsigned long long)(uintptr_t)(info ? info->si_addr : nullptr), 16);
            k = Append(line, k, sizeof line, " pid ");
            k = AppendNum(line, k, sizeof line, (unsigned)getpid());
            k = Append(line, k, sizeof line, "\nbacktrace:\n");
            WriteAll(fd, line, k);
            void* frames[64];
            int count = backtrace(frames, 64);
            backtrace_symbols_fd(frames, count, fd);
            close(fd);
        }
    }
    // End with the same signal: restore the default action and re-raise.
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so the raised one takes effect when OnCrash
    // returns.
    raise(sig);
}

}  // namespace

std::string CrashReportDir()
{
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? std::string(t) : std::string("/tmp");
}

void InstallCrashHandler(const char* prefix)
{
    // Copying one byte less than the size leaves the last byte of the static buffer zero, so a
    // long prefix is cut but still terminated; the same holds for g_dir.
    std::strncpy(g_prefix, prefix ? prefix : "Talvoro", sizeof g_prefix - 1);
    std::string dir = CrashReportDir();
    std::strncpy(g_dir, dir.c_str(), sizeof g_dir - 1);
    // backtrace() loads libgcc on first use, which is not safe in a handler.
    void* warm[1];
    backtrace(warm, 1);

    // After a stack overflow the normal stack has no room for a handler, hence a separate one.
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_sigaction = OnCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
    // Set last, when the prefix and folder are complete, so that no report is built from
    // half-filled buffers.
    g_enabled = true;
}

void SetCrashReportsEnabled(bool enabled) { g_enabled = enabled; }

}  // namespace platform
