#include "fake_client_folder.h"

#include "leftover_guard.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace testsupport {

FakeClientFolder::FakeClientFolder(const std::string& tag) : dir_(tag), client_(dir_.file("talvoro"))
{
    std::filesystem::copy_file(std::string(TALVORO_BIN_DIR) + "/swapstart_fake_client", client_);
}

FakeClientFolder::~FakeClientFolder()
{
    for (pid_t p : children_) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        DropProcess(p);
    }
}

void FakeClientFolder::Track(pid_t pid)
{
    children_.push_back(pid);
    HoldProcess(pid);
}

pid_t FakeClientFolder::Start(const std::string& hold)
{
    std::ofstream(dir_.file("hold")) << hold;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The client opens "hold" and "client.log" by relative path, so it must start inside the
    // folder.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    char* argv[] = {const_cast<char*>(client_.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, client_.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    Track(pid);
    // Running, past reading its hold file, its signal handling set.
    const std::string holding = "holding " + std::to_string(pid) + "\n";
    // Waits up to 10 s. The pid tells this client from earlier ones in the same log, and the
    // newline keeps 12 from matching 123.
    for (int i = 0; i < 1000 && Log().find(holding) == std::string::npos; ++i)
        usleep(10000);
    // Removed so that a client the launcher starts later logs its start and ends instead of
    // holding.
    std::filesystem::remove(dir_.file("hold"));
    return pid;
}

int FakeClientFolder::Exited(pid_t pid, int wait_ms)
{
    int status = 0;
    // Looks once even when wait_ms is 0; 300 gives 31 looks, 10 ms apart.
    for (int i = 0; i <= wait_ms / 10; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the pid may be given to another process, so the destructor must no
            // longer find it here.
            std::erase(children_, pid);
            DropProcess(pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    return -1;
}

std::string FakeClientFolder::Log() const { return ReadFileText(dir_.file("client.log")); }

size_t FakeClientFolder::Starts() const
{
    const std::string log = Log();
    size_t starts = 0;
    for (size_t at = log.find("started "); at != std::string::npos; at = log.find("started ", at + 1))
        ++starts;
    return starts;
}

void FakeClientFolder::WaitForStarts(size_t n) const
{
    for (int i = 0; i < 300 && Starts() < n; ++i)
        usleep(10000);
}

RunResult FakeClientFolder::Swapstart(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), std::string(TALVORO_BIN_DIR) + "/swapstart");
    return Run(argv, dir_.path());
}

}  // namespace testsupport
