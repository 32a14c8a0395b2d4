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
    bool WaitFor(pid_t pid, int timeout_ms) override;
    void Remove(const std::string& path) override;
    // The installer must be a regular file (not a link) of the user's,
    // directly in platform::PrivateUpdateFolder(), whose SHA-256 equals the
    // hex text at the start of HashFileOf(installer).
    InstallerCheck CheckInstaller(const std::string& installer) override;

    int grace_ms = 3000;
};

}  // namespace swapstart
