// Running a helper program (ffmpeg making a clip) and the process's own
// CPU time, for the benchmark programs.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs argv[0] (looked up in PATH) to its end, no shell; true when it
// exits with 0. Its CPU seconds go to cpu when given.
inline bool Spawn(std::vector<std::string> args, double* cpu = nullptr)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid)
        return false;
    if (cpu)
        *cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU seconds of this process so far, all threads.
inline double ProcessCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace bench
