#include "system/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "system/lock_fd.h"
#include "system/private_folder.h"

namespace platform {

namespace {

// The session's runtime folder is the user's alone. Without one, the
// locks live in a folder of the user's own in the temporary folder: in the
// shared folder itself any user could plant a lock file first and keep the
// program from starting, or hold one that another user's program takes
// for its own.
std::string RuntimeDir()
{
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    return v && *v == '/' && access(v, W_OK) == 0 ? v : "";
}

std::string LockDir()
{
    const std::string runtime = RuntimeDir();
    return runtime.empty() ? UserTempFolder("talvoro-locks") : runtime;
}

// Lock names are fixed texts of the programs, but keep anything that is
// not a plain file-name character out of the path all the same.
std::string SafeName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        out += ok ? c : '_';
    }
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    return out;
}

int OpenLockFile(const std::string& name, const std::string& folder)
{
    if (folder.empty() && RuntimeDir().empty() && !MakePrivateFolder(LockDir())) {
        errno = EPERM;  // the user's lock folder is taken by something not the user's
        return -1;
    }
    return open(NamedLock::PathFor(name, folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

NamedLock::NamedLock(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}

NamedLock::~NamedLock() { Release(); }

std::string NamedLock::PathFor(const std::string& name, const std::string& folder)
{
    return (folder.empty() ? LockDir() : folder) + "/" + SafeName(name) + ".lock";
}

bool NamedLock::TryAcquire()
{
    if (fd_ >= 0)
        return true;
    return lock_fd::Take(fd_, OpenLockFile(name_, folder_));
}

bool NamedLock::Acquire(int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!TryAcquire()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void NamedLock::Release()
{
    lock_fd::Release(fd_);
}

bool NamedLock::IsHeld(const std::string& name, const std::string& folder)
{
    int fd = OpenLockFile(name, folder);
    if (fd < 0)
        return false;
    return lock_fd::HeldElsewhereThenClose(fd);
}

}  // namespace platform
