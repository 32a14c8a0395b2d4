#include "leftover_guard.h"

#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace testsupport {

namespace {

struct Guard {
    std::mutex mu;
    int socket = -1;  // our end; close-on-exec, so helpers never hold it
    std::string why;
    bool tried = false;
};

Guard& guard()
{
    static Guard* g = new Guard;  // holds until the process ends
    return *g;
}

// Under g.mu.
void StartReaper(Guard& g)
{
    if (g.tried)
        return;
    g.tried = true;
    // A socket pair rather than a pipe: sent with MSG_NOSIGNAL, a reaper
    // that died cannot end the test with SIGPIPE.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        g.why = std::string("socketpair: ") + std::strerror(errno);
        return;
    }
    shutdown(fds[1], SHUT_RD);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else: a pipe the test reads to its end (a helper's output)
    // must not stay open in the reaper.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    const std::string program = std::string(TALVORO_LEFTOVER_REAPER);
    const std::string owner = std::to_string(getpid());
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(owner.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    int status = 0;
    // It forks off the reaper proper and ends at once, 0 when the reaper runs.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        g.why = "the leftover reaper " + program + " did not start" + (rc ? ": " + std::string(std::strerror(rc)) : "");
        close(fds[1]);
        return;
    }
    g.socket = fds[1];
}

std::string Send(char sign, Leftover kind, const std::string& what)
{
    if (what.empty() || what.find('\n') != std::string::npos)
        return "nothing to hold";
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mu);
    StartReaper(g);
    if (g.socket < 0)
        return g.why;
    const std::string line = std::string(1, sign) + char(kind) + " " + what + "\n";
    // Lines are short: each write lands whole.
    if (send(g.socket, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        return std::string("the leftover reaper is gone: ") + std::strerror(errno);
    return "";
}

// A folder as the kernel names it in mountinfo and in a loop device's
// backing file, and the same however the test spelled it.
std::string Spelled(Leftover kind, const std::string& what)
{
    return kind == Leftover::Folder ? ResolvedPath(what) : what;
}

}  // namespace

std::string Hold(Leftover kind, const std::string& what)
{
    const std::string held = Spelled(kind, what);
    if (held.empty() && !what.empty())
        return "a folder is held by its absolute path, not \"" + what + "\"";
    return Send('+', kind, held);
}

void Drop(Leftover kind, const std::string& what) { Send('-', kind, Spelled(kind, what)); }

NetworkNamespaces::~NetworkNamespaces()
{
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
        if (Run({"ip", "netns", "del", *it}).status == 0)
            Drop(Leftover::Namespace, *it);
    }
}

std::string NetworkNamespaces::Add(const std::string& tag)
{
    // scripts/test names its run, so that its leftover check tells this
    // run's namespaces from those of runs beside it.
    const char* run = std::getenv("TALVORO_TEST_RUN");
    const std::string name =
        "talvoro-" + (run && *run ? std::string(run) + "-" : std::string()) + tag + "-" + std::to_string(getpid());
    // Held first: a kill between the two still finds it.
    why_ = Hold(Leftover::Namespace, name);
    if (!why_.empty())
        return "";
    const RunResult made = Run({"ip", "netns", "add", name});
    if (made.status != 0) {
        why_ = "ip netns add " + name + " failed (the test needs root): " + made.err;
        Drop(Leftover::Namespace, name);
        return "";
    }
    names_.push_back(name);
    return name;
}

}  // namespace testsupport
