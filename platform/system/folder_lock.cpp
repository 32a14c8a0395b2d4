/*
 * Opens the folder itself and leaves the locking of that descriptor to lock_fd, both for holding
 * the lock and for probing it.
 */
#include "system/folder_lock.h"
#include "system/lock_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int OpenFolder(const std::string& folder)
{
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

FolderLock::FolderLock(std::string folder) : folder_(std::move(folder)) {}

FolderLock::~FolderLock() { Release(); }

bool FolderLock::TryAcquire()
{
    // Already held: a flock() on a newly opened descriptor would conflict with this object's own
    // lock.
    if (fd_ >= 0)
        return true;
    return lock_fd::Take(fd_, OpenFolder(folder_));
}

void FolderLock::Release()
{
    lock_fd::Release(fd_);
}

bool FolderLock::IsHeld(const std::string& folder)
{
    const int fd = OpenFolder(folder);
    if (fd < 0)
        return false;
    return lock_fd::HeldElsewhereThenClose(fd);
}

}  // namespace platform
