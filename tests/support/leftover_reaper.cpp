// The leftover guard's reaper (leftover_guard.h): started by a test with
// its pid as the argument and the guard's pipe as stdin. It forks the
// reaper proper, which leaves the test's session and process tree, and
// ends (0: the reaper runs). The reaper reads "+K what" and "-K what"
// lines until the pipe closes, then undoes what is still held, newest
// first.
#include "leftover_guard.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Held {
    char kind;
    std::string what;
    std::string start;  // a process's start time when held
};

// Field 22 of /proc/<pid>/stat: the start time, which tells a process
// from a later one with the same pid. "" when there is no such process.
std::string StartTime(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return "";
    // The name in parentheses may hold spaces: count after its end.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22)
            return field;
    return "";
}

void RunQuietly(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

void Undo(const Held& h)
{
    switch (h.kind) {
    case 'P':
        if (!h.start.empty() && StartTime(h.what) == h.start)
            kill(pid_t(std::stol(h.what)), SIGKILL);
        break;
    case 'N':
        RunQuietly({"ip", "netns", "del", h.what});
        break;
    case 'F':
        if (testsupport::ReleaseBelow(h.what)) {
            std::error_code ec;
            std::filesystem::remove_all(h.what, ec);
        }
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child > 0)
        return 0;
    // Out of the test's session and process group; the parent's end makes
    // init (or the nearest subreaper) the parent, off the test's tree.
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (chdir("/") != 0)
        return 1;
    std::vector<Held> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() < 4 || line[2] != ' ')
            continue;
        Held h{line[1], line.substr(3), ""};
        if (line[0] == '+') {
            if (h.kind == 'P')
                h.start = StartTime(h.what);
            held.push_back(std::move(h));
        } else if (line[0] == '-') {
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                if (it->kind == h.kind && it->what == h.what) {
                    held.erase(std::next(it).base());
                    break;
                }
        }
    }
    // The test process ended: first its processes, then the rest.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (it->kind == 'P')
            Undo(*it);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (it->kind != 'P')
            Undo(*it);
    return 0;
}
