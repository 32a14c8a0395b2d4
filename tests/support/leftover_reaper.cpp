// The leftover guard's reaper (leftover_guard.h): started by a test with
// its pid as the argument and the guard's socket as stdin. It forks the
// reaper proper, which leaves the test's session and process tree, and
// ends (0: the reaper runs). The reaper reads "+K what" and "-K what"
// lines until the socket closes or the test process is gone, then undoes
// what is still held, newest first.
#include "leftover_guard.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
// from a later one with the same pid. "" when there is no such process, or
// it has ended (a zombie).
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
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 3 && field == "Z")
            return "";  // ended, not yet reaped
        if (i == 22)
            return field;
    }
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
    // The test waits for this process: it is surely there now.
    const std::string owner = argv[1];
    const std::string owner_start = StartTime(owner);
    if (owner_start.empty())
        return 1;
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
    // The socket closes when the test process ends, unless a child it forked
    // without exec holds it: the owner's end is also seen by its pid.
    std::vector<Held> held;
    std::string pending;
    while (true) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&in, 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            if (StartTime(owner) != owner_start)
                break;
            continue;
        }
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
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
