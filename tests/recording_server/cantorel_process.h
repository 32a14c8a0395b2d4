// The cantorel program as a child process of a test: its folder
// (CANTOREL_HOME, also its runtime and temporary folder), its standard
// error collected, its Schedora port read from the start line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cantorel_test {

namespace fs = std::filesystem;

// One cantorel process with its stderr collected.
class Daemon {
public:
    Daemon(const fs::path& home, std::vector<std::string> args = {"--port", "0"})
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string program = std::string(TALVORO_BIN_DIR) + "/cantorel";
        std::vector<std::string> env = {"CANTOREL_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                        "TMPDIR=" + home.string()};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "CANTOREL_HOME=", 14) && strncmp(*e, "XDG_RUNTIME_DIR=", 16) && strncmp(*e, "TMPDIR=", 7))
                env.emplace_back(*e);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                log_.append(buf, size_t(n));
                cond_.notify_all();
            }
            close(fd);
            // The pipe closes when the process ends.
            int status = 0;
            waitpid(pid_, &status, 0);
            std::lock_guard lock(mutex_);
            status_ = status;
            exited_ = true;
            cond_.notify_all();
        });
    }
    ~Daemon()
    {
        if (!Exited()) {
            kill(pid_, SIGKILL);
        }
        reader_.join();
    }

    // The Schedora port from the start line; 0 when it did not start.
    uint16_t WaitStarted() { return WaitPort("started: Schedora on 127.0.0.1:"); }
    // The Schedora port as soon as it listens, before the plan is loaded.
    uint16_t WaitListening() { return WaitPort("listening on 127.0.0.1:"); }
    // The exit status, or -1 when it did not end in time.
    int WaitExit(int seconds = 30)
    {
        std::unique_lock lock(mutex_);
        if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [&] { return exited_; }))
            return -1;
        return status_;
    }
    bool Exited()
    {
        std::lock_guard lock(mutex_);
        return exited_;
    }
    std::string Log()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    pid_t pid() const { return pid_; }

private:
    uint16_t WaitPort(const std::string& line)
    {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(30), [&] { return exited_ || log_.find(line) != std::string::npos; });
        const size_t at = log_.find(line);
        return at == std::string::npos ? 0 : uint16_t(std::atoi(log_.c_str() + at + line.size()));
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::string log_;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace cantorel_test
