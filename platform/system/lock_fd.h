// The flock steps both lock kinds (a lock file, a folder) take on the
// descriptor they opened.
#pragma once
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform::lock_fd {

// An exclusive lock on the descriptor just opened (-1: the open failed),
// without waiting: held takes fd. On refusal fd is closed, errno kept.
inline bool Take(int& held, int fd)
{
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held = fd;
        return true;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return false;
}

inline void Release(int& fd)
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
    fd = -1;
}

// Whether another holds fd's lock; fd is closed.
inline bool HeldElsewhereThenClose(int fd)
{
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return held;
}

}  // namespace platform::lock_fd
