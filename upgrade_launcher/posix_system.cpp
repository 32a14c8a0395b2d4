#include "posix_system.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

extern char** environ;

namespace swapstart {

namespace {

// True while pid runs the file with this device and inode. A zombie has no
// program file any more and counts as ended.
bool Runs(pid_t pid, const struct stat& program)
{
    struct stat st {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return stat(exe.c_str(), &st) == 0 && st.st_dev == program.st_dev && st.st_ino == program.st_ino;
}

bool WaitGone(pid_t pid, const struct stat& program, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Runs(pid, program)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

void PosixSystem::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string PosixSystem::CurrentFolder()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void PosixSystem::EndProcess(pid_t pid, const std::string& program)
{
    // Only the client itself: a process id that has been reused since the
    // client handed it over belongs to somebody else.
    struct stat client {};
    if (stat(program.c_str(), &client) != 0 || !Runs(pid, client))
        return;
    kill(pid, SIGTERM);
    if (WaitGone(pid, client, grace_ms))
        return;
    kill(pid, SIGKILL);
    WaitGone(pid, client, grace_ms);
}

pid_t PosixSystem::Start(const std::string& file, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

void PosixSystem::WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void PosixSystem::Remove(const std::string& path) { unlink(path.c_str()); }

}  // namespace swapstart
