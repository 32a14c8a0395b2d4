// A program started by a test with an argument vector and extra
// environment, its stdout and stderr collected together; killed with
// SIGKILL if it still runs when the object goes, or by the leftover guard
// when the test process dies first.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // env: variables set (or replaced) for the child; the rest is inherited.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }
    // The wait status, or -1 when it did not end within seconds.
    int WaitExit(int seconds);
    bool Exited();
    // Waits until the output holds text (or the process ended); true if found.
    bool WaitOutput(const std::string& text, int seconds);
    std::string Output();

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::string output_;
    bool exited_ = false;
    int status_ = 0;
};

// Waits up to seconds for done(), looking every 50 ms (for conditions
// outside the test's process: files, locks, ports).
bool WaitUntil(const std::function<bool()>& done, int seconds);

}  // namespace testsupport
