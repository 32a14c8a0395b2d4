/*
 * Spawns a program with stdout and stderr on one pipe, which a reader thread drains until it
 * closes; the thread then reaps the child and publishes its status. The waiting methods sleep on
 * cond_ and look only at output_, exited_ and status_, all under mutex_. The destructor joins the
 * reader, so the object outlives the thread that uses it.
 */
#include "child_process.h"

#include "leftover_guard.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
{
    int fds[2];
    // Without a pipe there is no child and no reader: pid_ stays -1 and exited_ stays false.
    if (pipe(fds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env)
        vars.push_back(k + "=" + v);
    // Inherited variables that env sets are left out, so no name comes twice. Whole names are
    // compared: TMPDIR in env drops "TMPDIR=/tmp" but keeps "TMPDIR2=/x".
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq || !env.count(std::string(*e, size_t(eq - *e))))
            vars.emplace_back(*e);
    }
    std::vector<std::string> arg_copy = args;
    std::string program_copy = program;
    std::vector<char*> argv = {program_copy.data()};
    for (auto& a : arg_copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // envp points into the strings of vars, as argv does into arg_copy, so neither may change
    // before the spawn.
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    else
        HoldProcess(pid_);  // killed by the guard should the test die first
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this write end, the reader's read() can't see end of file.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buf, size_t(n));
            cond_.notify_all();
        }
        close(fd);
        int status = 0;
        if (pid_ > 0) {
            // Reaped only after end of file, so once exited_ is true output_ is complete.
            waitpid(pid_, &status, 0);
            DropProcess(pid_);
        }
        std::lock_guard lock(mutex_);
        status_ = status;
        exited_ = true;
        cond_.notify_all();
    });
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !Exited())
        kill(pid_, SIGKILL);
    if (reader_.joinable())
        reader_.join();
}

int ChildProcess::WaitExit(int seconds)
{
    std::unique_lock lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [&] { return exited_; }))
        return -1;
    // The raw waitpid value, to be taken apart with WIFEXITED and WEXITSTATUS.
    return status_;
}

bool ChildProcess::Exited()
{
    std::lock_guard lock(mutex_);
    return exited_;
}

bool ChildProcess::WaitOutput(const std::string& text, int seconds)
{
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(seconds),
                   [&] { return exited_ || output_.find(text) != std::string::npos; });
    // Searched again because the wait also ends on exit or timeout.
    return output_.find(text) != std::string::npos;
}

std::string ChildProcess::Output()
{
    std::lock_guard lock(mutex_);
    return output_;
}

bool WaitUntil(const std::function<bool()>& done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // done() comes before the clock, so it runs at least once even with seconds at 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace testsupport
