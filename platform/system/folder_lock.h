// A lock over a folder, held on the folder itself (flock() on a descriptor
// of it): a lock file beside the data could be deleted by a cleaning
// script under a running holder, and the next comer would then take a
// lock of its own on a new file; the folder cannot go while it holds
// anything. The kernel drops the lock when the holder ends, however it
// ends.
#pragma once

#include <string>

namespace platform {

class FolderLock {
public:
    explicit FolderLock(std::string folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock without waiting. False when another holder has it
    // (errno EWOULDBLOCK) or the folder cannot be opened (errno says why).
    bool TryAcquire();
    void Release();
    bool Held() const { return fd_ >= 0; }

    // True when some process holds the folder's lock (a try-lock probe).
    static bool IsHeld(const std::string& folder);

private:
    std::string folder_;
    int fd_ = -1;
};

}  // namespace platform
