// The build's cantorel program as a child process of a test, the one way
// tests start and stop the recording server: its folder (CANTOREL_HOME,
// also its runtime folder for the single-instance lock and its temporary
// folder), its output collected, its Schedora port read from the start line.
// Killed with SIGKILL if it still runs when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace testsupport {

class CantorelDaemon {
public:
    // The build's cantorel in home with args; extra_env adds or replaces
    // variables of its environment.
    explicit CantorelDaemon(const std::filesystem::path& home, const std::vector<std::string>& args = {"--port", "0"},
                            const std::map<std::string, std::string>& extra_env = {});

    // The Schedora port from the start line; 0 when it did not start.
    uint16_t WaitStarted(int seconds = 30);
    // The Schedora port as soon as it listens, before the plan is loaded.
    uint16_t WaitListening(int seconds = 30);
    // The wait status, or -1 when it did not end in time.
    int WaitExit(int seconds = 30) { return process_.WaitExit(seconds); }
    bool Exited() { return process_.Exited(); }
    std::string Log() { return process_.Output(); }
    pid_t pid() const { return process_.pid(); }
    bool Started() const { return process_.Started(); }

    // The environment the server runs in, for a test that must see the
    // same lock (IsCantorelRunning) or folder.
    static std::map<std::string, std::string> Environment(const std::filesystem::path& home);

private:
    uint16_t WaitPort(const std::string& line, int seconds);

    ChildProcess process_;
};

}  // namespace testsupport
