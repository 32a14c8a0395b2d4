// The launcher's system calls on Linux: processes started with an argument
// vector (never a shell), each in a session of its own so that it outlives
// the launcher.
#pragma once

#include "launcher.h"

namespace swapstart {

class PosixSystem : public System {
public:
    void Sleep(int ms) override;
    std::string CurrentFolder() override;
    // SIGTERM, then SIGKILL when the process still runs after a grace time.
    void EndProcess(pid_t pid, const std::string& program) override;
    pid_t Start(const std::string& file, const std::vector<std::string>& args) override;
    void WaitFor(pid_t pid) override;
    void Remove(const std::string& path) override;

    int grace_ms = 3000;
};

}  // namespace swapstart
