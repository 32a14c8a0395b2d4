/*
 * Gives tests scoped resources, file lookups and a way to run outside tools. The scoped types take
 * their resource in the constructor and give it back in the destructor; a failed ClosedPort or
 * TempDir shows as port 0 or an empty path, not as an exception of its own. Probe and
 * DecodeComplaints build argument vectors for Run, which collects both output streams and the exit
 * status, and ProbeValue picks one value out of Probe's text.
 */
#include "test_support.h"

#include "leftover_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

ClosedPort::ClosedPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero here, so the kernel picks a free port and getsockname tells which.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

TempDir::TempDir(const std::string& tag, bool guarded)
{
    std::string templ = (std::filesystem::temp_directory_path() / ("talvoro_" + tag + "_XXXXXX")).string();
    if (!mkdtemp(templ.data()))
        return;
    // Resolved (TMPDIR may hold "//" or a symlink), as mountinfo names
    // what is mounted below it.
    std::error_code ec;
    // Hold, RemoveFolder and Drop all get this one resolved spelling, so the guard is told to drop
    // the same name it was given.
    path_ = ResolvedPath(std::filesystem::absolute(templ, ec).string());
    if (path_.empty()) {
        rmdir(templ.c_str());
        return;
    }
    // Hold gives an empty text on success; otherwise the folder goes at once and path_ is cleared,
    // so the destructor has nothing to do.
    if (guarded && !Hold(Leftover::Folder, path_).empty()) {
        rmdir(path_.c_str());
        path_.clear();
        return;
    }
    guarded_ = guarded;
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // Never into a mount: what is mounted below is released first, else
    // the folder stays (for the guard, when it holds it).
    if (const std::string why = RemoveFolder(path_); !why.empty())
        std::fprintf(stderr, "the temporary folder %s stays: %s\n", path_.c_str(), why.c_str());
    else if (guarded_)
        Drop(Leftover::Folder, path_);
}

ZoneScope::ZoneScope(const char* zone)
{
    // The old value is copied before setenv, which may invalidate the pointer from getenv; had_
    // tells an unset TZ from an empty one.
    if (const char* old = std::getenv("TZ"))
        old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
}

ZoneScope::~ZoneScope()
{
    if (had_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> FilesEnding(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        const std::string p = e.path().string();
        // The whole path is compared, and it must be longer than the suffix. A folder that cannot
        // be opened gives an empty list.
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    return out;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd)
{
    RunResult r;
    int out[2], err[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by adddup2 stay open in the program, while the original pipe ends close at
    // exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write ends must go, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc == 0) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open_fds = 2;
        char buf[65536];
        // Both pipes are drained together: reading one to its end first could leave the program
        // blocked on the other once that is full.
        while (open_fds > 0 && poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll skips negative descriptors, so a finished pipe no longer wakes the
                    // loop; out and err keep the real ones for closing.
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, size_t(n));
                }
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A program ended by a signal gives 128 plus its number, so SIGKILL (9) shows as 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

std::string Probe(const std::string& path, const std::string& entries, bool count_frames,
                  const std::string& select_streams)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (count_frames)
        argv.push_back("-count_frames");
    if (!select_streams.empty()) {
        argv.push_back("-select_streams");
        argv.push_back(select_streams);
    }
    argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=nw=1", path});
    RunResult r = Run(argv);
    return r.status == 0 ? r.out : std::string();
}

std::string ProbeValue(const std::string& out, const std::string& key)
{
    const std::string needle = key + "=";
    size_t at = 0;
    while ((at = out.find(needle, at)) != std::string::npos) {
        // The key must start a line. Looking for width in "coded_width=1920" and then
        // "width=1280", the match at 6 follows an underscore and is skipped; the one at 17 follows
        // a line end and gives 1280.
        if (at == 0 || out[at - 1] == '\n') {
            size_t end = out.find('\n', at);
            return out.substr(at + needle.size(), end == std::string::npos ? std::string::npos : end - at - needle.size());
        }
        at += needle.size();
    }
    return {};
}

std::string DecodeComplaints(const std::string& path, const std::string& map)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path};
    if (!map.empty())
        argv.insert(argv.end(), {"-map", map});
    argv.insert(argv.end(), {"-enc_time_base", "-1", "-f", "null", "-"});
    const RunResult r = Run(argv);
    // The exit status is put in front on failure, so the result is not empty even when ffmpeg
    // printed nothing.
    return r.status == 0 ? r.err : "ffmpeg exit " + std::to_string(r.status) + ": " + r.err;
}

}  // namespace testsupport
