// The leftover guard's reaper (leftover_guard.h): started by a test with
// its pid as the argument and the guard's socket as stdin. It forks the
// reaper proper, which leaves the test's session and process tree, and
// ends (0: the reaper runs). The reaper reads "+K what" and "-K what"
// lines until the socket closes or the test process is gone, then undoes
// what is still held, newest first.
//
// Each line heard is also appended to the reaper's list, a file locked
// for the reaper's life: a reaper that died (killed, crashed) leaves it
// unlocked, and "talvoro_leftover_reaper --sweep" (run by each reaper as
// it starts, and by scripts/test-leftovers) undoes such a list once the
// test that held it has ended, printing what it undid.
#include "leftover_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The folder of the reapers' lists.
std::string ListFolder()
{
    const char* set = std::getenv("TALVORO_LEFTOVER_LISTS");
    return set && *set ? set : TALVORO_LEFTOVER_LISTS_DEFAULT;
}

// Applies a line heard, or of a list, to held; gives the line to list
// for it ("+P pid start": a process with its start time), "" for none.
std::string Apply(std::vector<Held>& held, const std::string& line)
{
    if (line.size() < 4 || line[2] != ' ')
        return "";
    Held h{line[1], line.substr(3), ""};
    // A folder's path is resolved and absolute (the guard sees to it);
    // a relative one would name another folder here.
    if (h.kind == 'F' && !h.what.starts_with('/'))
        return "";
    if (line[0] == '+') {
        if (h.kind == 'P') {
            const size_t space = h.what.find(' ');
            h.start = space == std::string::npos ? StartTime(h.what) : h.what.substr(space + 1);
            h.what = h.what.substr(0, space);
        }
        held.push_back(h);
        return "+" + std::string(1, h.kind) + " " + h.what + (h.start.empty() ? "" : " " + h.start) + "\n";
    }
    if (line[0] != '-')
        return "";
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (it->kind == h.kind && it->what == h.what) {
            held.erase(std::next(it).base());
            break;
        }
    return line + "\n";
}

// "" when undone, else why not.
std::string Undo(const Held& h)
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
        return testsupport::RemoveFolder(h.what);
    }
    return "";
}

// First the processes, then the rest, newest first; says what it undid
// when told to.
void UndoAll(const std::vector<Held>& held, bool say)
{
    for (bool processes : {true, false})
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            if ((it->kind == 'P') != processes)
                continue;
            const std::string why = Undo(*it);
            if (say)
                std::printf("%c %s%s%s\n", it->kind, it->what.c_str(), why.empty() ? "" : ": not undone: ",
                            why.c_str());
        }
    std::fflush(stdout);
}

// Undoes the lists whose reaper died (unlocked) and whose test ended.
void Sweep(const std::string& folder, bool say)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".list")
            continue;
        const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // Locked: its reaper runs. Unlinked: another sweep undid it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            continue;
        }
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        std::istringstream lines(text);
        // "owner <pid> <start time>"
        std::string line, word, owner, start;
        std::getline(lines, line);
        std::istringstream(line) >> word >> owner >> start;
        if (!owner.empty() && StartTime(owner) == start) {
            close(fd);  // its test still runs, and may yet drop what it holds
            continue;
        }
        std::vector<Held> held;
        while (std::getline(lines, line))
            Apply(held, line);
        UndoAll(held, say);
        unlink(entry.path().c_str());
        close(fd);
    }
}

// Makes the reaper's list, locked, with its owner's line; its fd or -1.
int MakeList(const std::string& folder, const std::string& owner, const std::string& owner_start)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string name = folder + "/" + owner + "-" + owner_start;
    // Made under another name and locked before a sweep can see it.
    const int fd = open((name + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const std::string head = "owner " + owner + " " + owner_start + "\n";
    if (flock(fd, LOCK_EX) != 0 || write(fd, head.data(), head.size()) != ssize_t(head.size()) ||
        rename((name + ".new").c_str(), (name + ".list").c_str()) != 0) {
        unlink((name + ".new").c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--sweep") {
        Sweep(ListFolder(), true);
        return 0;
    }
    if (argc != 2)
        return 2;
    // The test waits for this process: it is surely there now.
    const std::string owner = argv[1];
    const std::string owner_start = StartTime(owner);
    if (owner_start.empty())
        return 1;
    const std::string folder = ListFolder();
    // Made before the fork: a test whose reaper keeps no list is told so.
    const int list = MakeList(folder, owner, owner_start);
    if (list < 0)
        return 1;
    const std::string list_path = folder + "/" + owner + "-" + owner_start + ".list";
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
    // What reapers that died before left.
    Sweep(folder, false);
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
            const std::string listed = Apply(held, line);
            if (!listed.empty() && write(list, listed.data(), listed.size()) < 0) {
                // Without it the reaper still undoes what it heard.
            }
        }
    }
    // The test process ended: first its processes, then the rest.
    UndoAll(held, false);
    unlink(list_path.c_str());
    close(list);
    return 0;
}
