/*
 * Does the launcher's process control, file removal and installer check with Linux system calls. A
 * process to be ended is recognised by the file it runs rather than by its id alone, and that test
 * is repeated while waiting for it to go. The installer check runs from cheap to costly: first the
 * place and name, then the expected hash, then the file's own hash. Failures come back as plain
 * values such as false, -1 or an empty string, not as exceptions.
 */
#include "posix_system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "system/sha256.h"
#include "system/update_folder.h"

extern char** environ;

namespace swapstart {

namespace {

// True while pid runs the file with this device and inode. A zombie has no
// program file any more and counts as ended.
bool Runs(pid_t pid, const struct stat& program)
{
    struct stat st {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // stat follows the exe link to the program file itself, so another path to the same file still
    // matches. A failed stat counts as not running.
    return stat(exe.c_str(), &st) == 0 && st.st_dev == program.st_dev && st.st_ino == program.st_ino;
}

bool WaitGone(pid_t pid, const struct stat& program, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls because waitpid covers only children of this process, and pid need not be one.
    while (Runs(pid, program)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

void PosixSystem::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string PosixSystem::CurrentFolder()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void PosixSystem::EndProcess(pid_t pid, const std::string& program)
{
    // Only the client itself: a process id that has been reused since the
    // client handed it over belongs to somebody else.
    struct stat client {};
    if (stat(program.c_str(), &client) != 0 || !Runs(pid, client))
        return;
    kill(pid, SIGTERM);
    // Also true when the id has passed to another program meanwhile, so SIGKILL is not sent to
    // that one.
    if (WaitGone(pid, client, grace_ms))
        return;
    kill(pid, SIGKILL);
    WaitGone(pid, client, grace_ms);
}

pid_t PosixSystem::Start(const std::string& file, const std::vector<std::string>& args)
{
    // The pointers borrow from file and args, which outlive the posix_spawn call; the list must
    // end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the attributes have no effect. The empty mask keeps the child from
    // inheriting signals blocked here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno.
    const int rc = posix_spawn(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

bool PosixSystem::WaitFor(pid_t pid, int timeout_ms)
{
    int status = 0;
    // A negative timeout waits without limit; only an interrupted call is repeated.
    if (timeout_ms < 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // 0 means the child still runs. An error such as ECHILD leaves nothing to wait for and
        // counts as ended. Testing before the deadline gives a timeout of 0 one real look.
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PosixSystem::Remove(const std::string& path) { unlink(path.c_str()); }

namespace {

// A regular file of the user's, not a link; opened for reading or -1.
int OpenOwnFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer is about the very file that will
    // be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The SHA-256 of the open file as 64 lower-case hex digits, "" on a read error.
std::string Sha256Hex(int fd)
{
    platform::Sha256 sha;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            return sha.Hex();
        sha.Update(buf, size_t(n));
    }
}

// The hash file's text: 64 hex digits, then the end or white space (so the
// form "<hash>  <name>" of sha256sum passes too); lower-cased, or "".
std::string ReadExpectedHash(const std::string& path)
{
    const int fd = OpenOwnFile(path);
    if (fd < 0)
        return {};
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 64)
        return {};
    // Lower-cased because the result is compared as plain text with lower-case digits: 'B' gives
    // 66 - 65 + 97 = 98, 'b'.
    std::string hex;
    for (int i = 0; i < 64; ++i) {
        const char c = buf[i];
        if (c >= '0' && c <= '9')
            hex += c;
        else if (c >= 'a' && c <= 'f')
            hex += c;
        else if (c >= 'A' && c <= 'F')
            hex += char(c - 'A' + 'a');
        else
            return {};
    }
    // With exactly 64 bytes read, buf[64] was never filled, hence the length test first. A 65th
    // hex digit makes the text invalid.
    if (n > 64 && buf[64] != ' ' && buf[64] != '\t' && buf[64] != '\n' && buf[64] != '\r')
        return {};
    return hex;
}

// The real folder of path's parent, or "".
std::string RealParent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // With a null buffer realpath allocates the result, which must be freed here.
    char* real = realpath(parent.c_str(), nullptr);
    if (!real)
        return {};
    std::string out = real;
    free(real);
    return out;
}

}  // namespace

InstallerCheck PosixSystem::CheckInstaller(const std::string& installer)
{
    const std::string folder = platform::PrivateUpdateFolder();
    const size_t slash = installer.rfind('/');
    const std::string name = slash == std::string::npos ? installer : installer.substr(slash + 1);
    // RealParent drops the last part, so "/x" is only a filler that makes it resolve folder
    // itself. "." and ".." are refused because they name a directory although the text before them
    // could match.
    if (folder.empty() || name.empty() || name == "." || name == ".." || RealParent(installer) != RealParent(folder + "/x"))
        return InstallerCheck::kRefusedOutside;
    const std::string expected = ReadExpectedHash(HashFileOf(installer));
    const int fd = OpenOwnFile(installer);
    if (fd < 0)
        return InstallerCheck::kRefused;
    const std::string actual = Sha256Hex(fd);
    close(fd);
    // An empty expected hash must fail by itself, since a read error makes actual empty too and
    // the two would compare equal.
    return !expected.empty() && actual == expected ? InstallerCheck::kPassed : InstallerCheck::kRefused;
}

}  // namespace swapstart
