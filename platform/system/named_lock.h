// A named lock that other processes can see: flock() on a lock file named
// after the lock, in $XDG_RUNTIME_DIR or else the user's own folder in the
// temporary folder (talvoro-locks-<uid>, made 0700; refused with EPERM when
// that name is taken by something not the user's), or in a folder of the
// caller's (a lock over the data kept there, whoever runs the
// program in whichever session). The kernel drops the lock when the holder
// ends, however it ends, so a lock file left behind by a killed holder does
// not count as held.
#pragma once

#include <string>

namespace platform {

class NamedLock {
public:
    // folder empty: the session's lock folder.
    explicit NamedLock(std::string name, std::string folder = {});
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock without waiting. False when another holder has it
    // (errno EWOULDBLOCK) or the lock file cannot be opened (errno says why).
    bool TryAcquire();
    // Waits up to timeout_ms (polling; the lock has no wake-up) for it.
    bool Acquire(int timeout_ms);
    void Release();
    bool Held() const { return fd_ >= 0; }

    // True when some process holds the lock named name (a try-lock probe).
    static bool IsHeld(const std::string& name, const std::string& folder = {});
    // Where the lock file of name lives.
    static std::string PathFor(const std::string& name, const std::string& folder = {});

private:
    std::string name_;
    std::string folder_;
    int fd_ = -1;
};

}  // namespace platform
