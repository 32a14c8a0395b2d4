// Swapstart: replaces the client with a newly downloaded installer. The
// client starts it from the client's own folder as
//   swapstart <installer> <client file name> [<client pid> | <pid> <any>]
// and goes on closing. Swapstart ends the client, runs the installer
// silently, waits for it, starts the client again and removes the
// installer. It keeps no state and always exits 0.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace swapstart {

// The launcher's view of the system, so that the steps can be tested
// without ending or starting real processes.
class System {
public:
    virtual ~System() = default;
    virtual void Sleep(int ms) = 0;
    // The current folder, "" when it cannot be read.
    virtual std::string CurrentFolder() = 0;
    // Ends process pid when it runs the program file program; a process
    // that is gone or runs another program is left alone.
    virtual void EndProcess(pid_t pid, const std::string& program) = 0;
    // Starts file with the arguments; the process id, or -1 when it could
    // not be started.
    virtual pid_t Start(const std::string& file, const std::vector<std::string>& args) = 0;
    virtual void WaitFor(pid_t pid) = 0;
    virtual void Remove(const std::string& path) = 0;
};

// The command line (arguments after the program itself).
struct SwapstartCommandLine {
    std::string installer;
    std::string client;
    pid_t client_pid = 0;          // 0: no client to end
    bool uninstall_first = false;  // the four-argument form
};

enum class ParseResult {
    kRun,        // *out is filled
    kNothing,    // fewer than two arguments
    kMalformed,  // a process id that is none: do nothing at all
};
ParseResult ParseCommandLine(const std::vector<std::string>& args, SwapstartCommandLine* out);

// Joins folder and name; "" when the result would not fit a path.
std::string JoinPath(const std::string& folder, const std::string& name);

// The whole run; returns the process exit code (always 0).
int RunSwapstart(const std::vector<std::string>& args, System& system);

}  // namespace swapstart
