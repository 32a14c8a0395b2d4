// Crash reports. On SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT the handler
// (on an alternate stack) writes "<prefix>_x738A_<seconds since 1970>.crash"
// into $TMPDIR (else /tmp) with mode 0600: the signal, the fault address and
// a backtrace. Then it ends the process with the same signal, so the exit
// status tells what happened. A program turns reports off once it has begun
// to close (the client) or finished stopping (the recording server).
#pragma once

#include <string>

namespace platform {

// prefix is "Talvoro" or "Cantorel". Call once, early in main.
void InstallCrashHandler(const char* prefix);
// Reports are on after InstallCrashHandler.
void SetCrashReportsEnabled(bool enabled);
// The folder crash reports go to.
std::string CrashReportDir();

}  // namespace platform
