#include "leftover_guard.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

std::vector<std::string> MountsBelow(const std::string& path)
{
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::vector<std::string> found;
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

// The loop devices ("/dev/loopN") whose backing file lies below base.
std::vector<std::string> LoopsBelow(const std::string& base)
{
    std::vector<std::string> found;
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
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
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

}  // namespace testsupport
