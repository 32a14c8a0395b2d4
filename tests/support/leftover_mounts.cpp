#include "leftover_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += char(std::stoi(oct, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

std::string ResolvedPath(const std::string& path)
{
    if (!path.starts_with('/'))
        return "";
    std::error_code ec;
    std::string resolved = std::filesystem::weakly_canonical(path, ec).string();
    if (ec)
        return "";
    while (resolved.size() > 1 && resolved.back() == '/')
        resolved.pop_back();
    return resolved;
}

std::vector<std::string> MountsBelow(const std::string& path)
{
    const std::string base = ResolvedPath(path);
    std::vector<std::string> found;
    if (base.empty())
        return found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        point = Unescape(point);
        if (point == base || point.starts_with(base + "/"))
            found.push_back(point);
    }
    // Deepest first; a point mounted twice appears twice.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

namespace {

// The loop devices ("/dev/loopN") whose backing file lies below base
// (resolved: the kernel writes the file's resolved path).
std::vector<std::string> LoopsBelow(const std::string& base)
{
    std::vector<std::string> found;
    if (base.empty())
        return found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("loop"))
            continue;
        std::ifstream in(entry.path() / "loop" / "backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.starts_with(base + "/"))
            found.push_back("/dev/" + name);
    }
    return found;
}

}  // namespace

bool ReleaseBelow(const std::string& path, int seconds)
{
    const std::string base = ResolvedPath(path);
    if (base.empty())
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        // A loop device's file keeps the folder's mount busy, and a mount
        // keeps its loop device: each pass frees what the last one let go
        // (and what udev's probe of a device let go meanwhile).
        const std::vector<std::string> mounts = MountsBelow(base);
        for (const std::string& m : mounts)
            umount2(m.c_str(), UMOUNT_NOFOLLOW);
        const std::vector<std::string> loops = LoopsBelow(base);
        for (const std::string& device : loops) {
            const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                // A device still open is detached at its last close.
                ioctl(fd, LOOP_CLR_FD, 0);
                close(fd);
            }
        }
        if (mounts.empty() && loops.empty())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const std::string& m : MountsBelow(base))
        umount2(m.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return MountsBelow(base).empty();
}

namespace {

// The file system and the mount an object lies on: a bind mount of a
// folder of the same file system differs only in the mount.
struct Place {
    uint64_t device = 0;
    uint64_t mount = 0;
    bool folder = false;
};

// 0 with the place of name in dir (of dir itself for ""), not following a
// symlink; else the errno.
int PlaceOf(int dir, const char* name, Place* where)
{
    struct statx st {};
    const int flags = (*name ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW;
    if (statx(dir, name, flags, STATX_TYPE | STATX_MNT_ID, &st) != 0)
        return errno;
    if (!(st.stx_mask & STATX_MNT_ID))
        return ENOTSUP;  // a kernel before 5.8: mounts cannot be told apart
    where->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    where->mount = st.stx_mnt_id;
    where->folder = S_ISDIR(st.stx_mode);
    return 0;
}

std::string Failed(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Removes what the open folder dir (path, on place) holds, entering no
// folder on another mount and following no symlink. "" when emptied.
std::string RemoveContent(int dir, const std::string& path, const Place& place)
{
    // The names first: a folder read while it changes may skip some.
    std::vector<std::string> names;
    {
        const int listed = dup(dir);
        DIR* d = listed < 0 ? nullptr : fdopendir(listed);
        if (!d) {
            const int error = errno;
            if (listed >= 0)
                close(listed);
            return Failed(path, error);
        }
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        Place here;
        if (const int error = PlaceOf(dir, name.c_str(), &here); error == ENOENT)
            continue;
        else if (error != 0)
            return Failed(child, error);
        if (here.device != place.device || here.mount != place.mount)
            return child + " is mounted";
        if (!here.folder) {
            // A file mounted over refuses (EBUSY).
            if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                return Failed(child, errno);
            continue;
        }
        const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            return Failed(child, errno);
        // Checked again on what was opened: a mount made meanwhile shows here.
        std::string why;
        if (const int error = PlaceOf(sub, "", &here); error != 0)
            why = Failed(child, error);
        else if (here.device != place.device || here.mount != place.mount)
            why = child + " is mounted";
        else
            why = RemoveContent(sub, child, place);
        close(sub);
        if (!why.empty())
            return why;
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return Failed(child, errno);
    }
    return "";
}

}  // namespace

std::string RemoveFolder(const std::string& path, int seconds)
{
    const std::string base = ResolvedPath(path);
    if (base.empty() || base == "/")
        return "not a folder to remove: \"" + path + "\"";
    if (!ReleaseBelow(base, seconds)) {
        const std::vector<std::string> mounts = MountsBelow(base);
        return (mounts.empty() ? base : mounts.front()) + " stays mounted";
    }
    const int dir = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? "" : Failed(base, errno);
    Place place;
    const int error = PlaceOf(dir, "", &place);
    std::string why = error != 0 ? Failed(base, error) : RemoveContent(dir, base, place);
    close(dir);
    if (why.empty() && rmdir(base.c_str()) != 0 && errno != ENOENT)
        why = base + ": " + std::strerror(errno);
    return why;
}

}  // namespace testsupport
