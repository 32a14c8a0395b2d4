// What a test makes outside its own process (mounts, loop devices, network
// namespaces, helper processes, its folders) the test undoes itself; the
// guard undoes it when the test cannot: a crash, or SIGKILL from ctest's
// time-out or from timeout(1). At the first Hold the test starts the
// reaper program (bin/talvoro_leftover_reaper), which leaves the test's
// process tree and session, so that killing that tree spares it. It hears
// each Hold and Drop through a socket; when that closes or the test
// process is gone (it ended, any way), it undoes what is still held,
// newest first.
//
// It touches only what was held: a process only while its start time is
// the one it had when held; below a held folder, only mounts and loop
// devices whose backing file lies there. Folders are held and compared by
// their resolved path (no symlink, "." or "//"), as the kernel writes
// mount points and backing files; a relative path is refused.
//
// The reaper keeps what is held in a list of its own (in
// TALVORO_LEFTOVER_LISTS, else the build folder's leftover-lists): a
// reaper that died leaves it, and the next reaper to start (or
// scripts/test-leftovers) undoes it once the test that held it has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

enum class Leftover : char {
    // A folder of the test's: everything mounted at or below it is
    // unmounted, loop devices whose backing file lies below it detached,
    // then it is removed with its content.
    Folder = 'F',
    Namespace = 'N',  // a named network namespace: ip netns del
    Process = 'P',    // a pid: SIGKILL
};

// "" when held (the reaper runs), else why not; the test should fail then
// where the thing it makes could outlive it.
std::string Hold(Leftover kind, const std::string& what);
void Drop(Leftover kind, const std::string& what);
inline std::string HoldProcess(pid_t pid) { return Hold(Leftover::Process, std::to_string(pid)); }
inline void DropProcess(pid_t pid) { Drop(Leftover::Process, std::to_string(pid)); }

// The absolute path with symlinks, ".", ".." and repeated or trailing
// slashes resolved; a tail that does not exist (yet, or any more) is kept
// as written. "" for a relative path.
std::string ResolvedPath(const std::string& path);

// The mount points at or below path (resolved), deepest first
// (/proc/self/mountinfo).
std::vector<std::string> MountsBelow(const std::string& path);
// Unmounts what is mounted at or below path and detaches the loop devices
// whose backing file lies below it, again and again while something is
// busy, for up to seconds, then detaches lazily what is still mounted.
// True when nothing is left mounted there.
bool ReleaseBelow(const std::string& path, int seconds = 20);
// Removes the folder path with its content, never across a mount: what
// is mounted below is released first (ReleaseBelow); a folder or file
// still mounted (or mounted meanwhile) stops the removal there, and no
// symlink is followed. "" when the folder is gone, else why not, naming
// the path that stopped it.
std::string RemoveFolder(const std::string& path, int seconds = 20);

// Network namespaces a test makes, named "talvoro-<tag>-<pid>" (under
// scripts/test "talvoro-<run>-<tag>-<pid>", the run's name from
// TALVORO_TEST_RUN), held by the guard and deleted when it goes.
class NetworkNamespaces {
public:
    NetworkNamespaces() = default;
    ~NetworkNamespaces();
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    // The new namespace's name, or "" (Why() says why: no root, ...).
    std::string Add(const std::string& tag);
    const std::string& Why() const { return why_; }

private:
    std::vector<std::string> names_;
    std::string why_;
};

}  // namespace testsupport
