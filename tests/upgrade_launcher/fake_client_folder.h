// A temporary folder holding the launcher's stand-in client as "talvoro",
// the way the launcher finds the client beside itself: start it, read its
// log, wait for it to end, and run the real swapstart in the folder.
// Processes started here or handed to Track are killed and reaped at the
// end (by the leftover guard when the test dies first).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

class FakeClientFolder {
public:
    explicit FakeClientFolder(const std::string& tag);
    ~FakeClientFolder();
    FakeClientFolder(const FakeClientFolder&) = delete;
    FakeClientFolder& operator=(const FakeClientFolder&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& client() const { return client_; }

    // Starts the client in the folder, holding until it is ended ("wait")
    // or ignoring SIGTERM while it holds ("stubborn"); returns once it holds.
    pid_t Start(const std::string& hold);
    // A child of this process to kill and reap at the end.
    void Track(pid_t pid);
    // The exit status of a tracked child (128 + signal when killed), or -1
    // while it still runs after wait_ms.
    int Exited(pid_t pid, int wait_ms);

    std::string Log() const;
    // Times the client logged its start.
    size_t Starts() const;
    // The launcher starts the client without waiting for it.
    void WaitForStarts(size_t n) const;

    // build/bin/swapstart with the arguments, run in the folder.
    RunResult Swapstart(const std::vector<std::string>& args) const;

private:
    TempDir dir_;
    std::string client_;
    std::vector<pid_t> children_;
};

}  // namespace testsupport
