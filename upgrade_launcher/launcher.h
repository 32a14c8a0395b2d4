// Swapstart: replaces the client with a newly downloaded installer. The
// client starts it from the client's own folder as
//   swapstart <installer> <client file name> [<client pid> | <pid> <any>]
// and goes on closing. Swapstart ends the client, runs the installer
// silently, waits for it, starts the client again and removes the
// installer. It keeps no state and always exits 0.
//
// The installer runs only when it is a file of the user's own lying
// directly in the private update folder, with its SHA-256 in
// "<installer>.sha256" beside it: the launcher runs whatever it is handed,
// with the user's rights.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace swapstart {

// What the installer check found.
enum class InstallerCheck {
    kPassed,
    kRefused,         // in the private update folder, but not to be run: removed
    kRefusedOutside,  // anywhere else: never touched, it could be any file of the user's
};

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
    // Waits for pid to end; timeout_ms < 0 waits for ever. False when it
    // still runs at the time-out.
    virtual bool WaitFor(pid_t pid, int timeout_ms) = 0;
    virtual void Remove(const std::string& path) = 0;
    virtual InstallerCheck CheckInstaller(const std::string& installer) = 0;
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

// The file beside an installer that holds its SHA-256 as hex text.
std::string HashFileOf(const std::string& installer);

// How long the uninstaller of the four-argument form may take before the
// installer runs anyway.
inline constexpr int kUninstallerWaitMs = 10 * 60 * 1000;

// Joins folder and name; "" when the result would not fit a path.
std::string JoinPath(const std::string& folder, const std::string& name);

// The whole run; returns the process exit code (always 0).
int RunSwapstart(const std::vector<std::string>& args, System& system);

}  // namespace swapstart
