/*
 * Forks a child that gives up root, runs the given function and reports lines over a pipe, which
 * the parent reads with a time limit. Each side closes the pipe end it does not use, so the parent
 * can see end of file once the child is gone. WaitExit and the destructor share reaped_: a child
 * already waited for is not signalled or waited for again, as its pid may by then belong to
 * another process.
 */
#include "other_account.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "leftover_guard.h"

namespace testsupport {

void Report(int fd, const std::string& text)
{
    const std::string line = text + "\n";
    size_t done = 0;
    // A write may take only part of the line, so the next one goes on from done.
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            done += size_t(n);
    }
}

OtherAccount::OtherAccount(const std::function<int(int report_fd)>& fn)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // The user is switched last: once setuid has given up root, the two group calls would be
        // refused.
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) {
            Report(fds[1], "cannot become user " + std::to_string(kOtherUid) + ": " + std::strerror(errno) +
                               " (the test needs root)");
            _exit(125);
        }
        // _exit skips the exit handlers and the unflushed stdio buffers copied from the test
        // process.
        _exit(fn(fds[1]));
    }
    close(fds[1]);
    report_fd_ = fds[0];
    if (pid_ > 0)
        HoldProcess(pid_);
}

OtherAccount::~OtherAccount()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (pid_ > 0)
        DropProcess(pid_);
    if (report_fd_ >= 0)
        close(report_fd_);
}

std::string OtherAccount::ReadLine(int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // Counted anew each round, so text without a line end cannot stretch the limit; a line
        // already pending is returned even with no time left.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || report_fd_ < 0)
            return "";
        pollfd p{report_fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(report_fd_, buf, sizeof buf);
        if (n <= 0)
            return "";
        pending_.append(buf, size_t(n));
    }
}

int OtherAccount::WaitExit(int seconds)
{
    if (pid_ <= 0)
        return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!reaped_) {
        const pid_t got = waitpid(pid_, &status_, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This is the raw wait status: a function that returned 3 gives 768, which WEXITSTATUS turns
    // back into 3.
    return status_;
}

}  // namespace testsupport
