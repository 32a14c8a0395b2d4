// The leftover guard's clean-up, each case in a child process with a mount
// namespace of its own: its bind mounts are seen nowhere else and go with
// it. A held folder has a file of its own and, bind-mounted below it, a
// folder outside it whose file must survive whatever the clean-up does.
// Root (mounts, namespaces).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "leftover_guard.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::string ReadAll(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    return text;
}

// Runs body in a child with a private mount namespace, as a subreaper:
// the reapers its children start (which leave their parents) become its
// children, so it can wait for them. Gives what body returned ("" when
// all held).
std::string InPrivateMounts(const std::function<std::string()>& body)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return Errno("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        return Errno("fork");
    if (pid == 0) {
        close(out[0]);
        std::string why;
        if (unshare(CLONE_NEWNS) != 0)
            why = Errno("unshare(CLONE_NEWNS) (the test needs root)");
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = Errno("making the mounts private");
        else if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            why = Errno("PR_SET_CHILD_SUBREAPER");
        else {
            alarm(120);  // a hang fails the case, not the whole test run
            why = body();
        }
        WriteAll(out[1], why);
        _exit(0);
    }
    close(out[1]);
    const std::string why = ReadAll(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return "the case's process died (signal " + std::to_string(WTERMSIG(status)) + ") " + why;
    return why;
}

// Waits for every child, the reapers adopted included.
void WaitForChildren()
{
    int status = 0;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
}

// Runs body in a child that waits to be killed once body returned "";
// gives the child's pid and what body returned.
std::pair<pid_t, std::string> Holder(const std::function<std::string()>& body)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1, Errno("pipe")};
    const pid_t pid = fork();
    if (pid < 0)
        return {-1, Errno("fork")};
    if (pid == 0) {
        close(out[0]);
        const std::string why = body();
        WriteAll(out[1], why.empty() ? "held" : why);
        close(out[1]);
        if (!why.empty())
            _exit(1);
        while (true)
            pause();
    }
    close(out[1]);
    const std::string said = ReadAll(out[0]);
    close(out[0]);
    return {pid, said == "held" ? "" : "the holder says: " + said};
}

// The mount points at or below root, read here apart from the guard's
// own reading (root is resolved).
std::vector<std::string> MountedBelow(const std::string& root)
{
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, from, point;
        fields >> id >> parent >> device >> from >> point;
        if (point == root || point.starts_with(root + "/"))
            found.push_back(point);
    }
    return found;
}

// The scene below root: real/held (the held folder) with own.txt, and
// outside/keep.txt bind-mounted at real/held/m; lnk is a symlink to real.
struct Scene {
    std::string root;

    std::string held() const { return root + "/real/held"; }
    std::string keep() const { return root + "/outside/keep.txt"; }

    // Gives the folder a file and the outside folder mounted below it.
    std::string Furnish(const std::string& folder) const
    {
        fs::create_directories(root + "/outside");
        std::ofstream(keep()) << "not the test's to delete";
        fs::create_directories(folder + "/m");
        std::ofstream(folder + "/own.txt") << "the test's";
        if (mount((root + "/outside").c_str(), (folder + "/m").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return Errno("bind mount at " + folder + "/m");
        return "";
    }
    // real and the symlink to it.
    std::string Prepare() const
    {
        std::error_code ec;
        fs::create_directories(root + "/real", ec);
        if (!ec && !fs::is_symlink(root + "/lnk"))
            fs::create_directory_symlink("real", root + "/lnk", ec);
        return ec ? "the scene: " + ec.message() : "";
    }
    std::string Make() const
    {
        const std::string why = Prepare();
        return why.empty() ? Furnish(held()) : why;
    }
    // What went wrong outside the held folder: a file deleted through the
    // mount, something still mounted, the symlink or its target gone.
    std::string Outside() const
    {
        std::string why;
        if (!fs::exists(keep()))
            why += "the file outside the held folder, mounted below it, was deleted; ";
        for (const std::string& m : MountedBelow(root))
            why += m + " stays mounted; ";
        if (!fs::is_symlink(root + "/lnk") || !fs::is_directory(root + "/real"))
            why += "the held folder's parent or the symlink to it went; ";
        return why;
    }
};

// The held folder as a test might spell it.
struct Spelling {
    const char* name;
    std::string (*path)(const Scene&);
};

const Spelling kSpellings[] = {
    {"a double slash", [](const Scene& s) { return s.root + "//real/held"; }},
    {"a symlink", [](const Scene& s) { return s.root + "/lnk/held"; }},
    {"a trailing slash", [](const Scene& s) { return s.root + "/real/held/"; }},
};

class LeftoverGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the guard's tests need root: they mount in namespaces of their own";
        ASSERT_NE(scratch_.path(), "") << "no temporary folder";
        scene_.root = scratch_.path();
        // The lists of this test's reapers, apart from the build's.
        setenv("TALVORO_LEFTOVER_LISTS", (scene_.root + "/lists").c_str(), 1);
    }
    void TearDown() override { unsetenv("TALVORO_LEFTOVER_LISTS"); }

    testsupport::TempDir scratch_{"guard"};
    Scene scene_;
};

TEST_F(LeftoverGuardTest, ReaperRemovesHeldFolderHoweverSpelledAndNothingBeyondIt)
{
    for (const Spelling& spelling : kSpellings) {
        const std::string why = InPrivateMounts([&]() -> std::string {
            if (std::string why = scene_.Make(); !why.empty())
                return why;
            const std::string held = spelling.path(scene_);
            auto [holder, why] = Holder([&] { return testsupport::Hold(testsupport::Leftover::Folder, held); });
            if (holder > 0)
                kill(holder, SIGKILL);  // as ctest's time-out ends a test
            WaitForChildren();
            if (!why.empty())
                return why;
            why = scene_.Outside();
            if (fs::exists(scene_.held()))
                why += "the held folder stays; ";
            return why;
        });
        EXPECT_EQ(why, "") << "held as " << spelling.name;
    }
}

TEST_F(LeftoverGuardTest, TempDirRemovesItselfHoweverTmpdirIsSpelledAndNothingBeyondIt)
{
    const std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    for (const Spelling& spelling : kSpellings) {
        const std::string why = InPrivateMounts([&]() -> std::string {
            if (std::string why = scene_.Prepare(); !why.empty())
                return why;
            // TMPDIR is the held folder's parent, spelled so.
            const std::string spelled = spelling.path(scene_);
            const std::string parent = spelled.substr(0, spelled.find("/held")) + (spelled.ends_with('/') ? "/" : "");
            setenv("TMPDIR", parent.c_str(), 1);
            std::string made;
            {
                testsupport::TempDir dir("spelled");
                made = dir.path();
                if (made.empty())
                    return "no TempDir in " + parent;
                if (std::string why = scene_.Furnish(made); !why.empty())
                    return why;
            }
            std::string why = scene_.Outside();
            if (fs::exists(made))
                why += "the TempDir " + made + " stays; ";
            return why;
        });
        EXPECT_EQ(why, "") << "TMPDIR with " << spelling.name;
    }
    if (tmpdir.empty())
        unsetenv("TMPDIR");
    else
        setenv("TMPDIR", tmpdir.c_str(), 1);
}

// Still mounted (here: mounts of the parent namespace, locked in a user
// namespace's, cannot be unmounted), the folder is not removed at all,
// and the removal names the mount.
TEST_F(LeftoverGuardTest, FolderThatStaysMountedIsNotRemoved)
{
    const std::string why = InPrivateMounts([&]() -> std::string {
        if (std::string why = scene_.Make(); !why.empty())
            return why;
        const std::string held = kSpellings[0].path(scene_);
        auto [holder, why] = Holder([&]() -> std::string {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return Errno("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
            // Root stays root there, owning the scene's files.
            for (const char* map : {"setgroups=deny", "uid_map=0 0 1", "gid_map=0 0 1"}) {
                const std::string file = "/proc/self/" + std::string(map, std::strchr(map, '='));
                const std::string text = std::strchr(map, '=') + 1;
                const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                const bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0)
                    close(fd);
                if (!written)
                    return Errno("writing " + file);
            }
            const std::string refused = testsupport::RemoveFolder(held, 1);
            if (refused.find(scene_.held() + "/m") == std::string::npos)
                return "the removal of a folder with a mount below it that stays says \"" + refused +
                       "\", not naming the mount";
            return testsupport::Hold(testsupport::Leftover::Folder, held);
        });
        if (holder > 0)
            kill(holder, SIGKILL);
        WaitForChildren();
        // Mounted here still: unlocked, this namespace's own.
        umount2((scene_.held() + "/m").c_str(), UMOUNT_NOFOLLOW);
        why += scene_.Outside();
        if (!fs::exists(scene_.held() + "/own.txt"))
            why += "the folder was emptied while something stayed mounted below it; ";
        return why;
    });
    EXPECT_EQ(why, "");
}

TEST_F(LeftoverGuardTest, RelativeFolderIsNotHeld)
{
    const std::string why = InPrivateMounts([&]() -> std::string {
        auto [holder, why] =
            Holder([] { return testsupport::Hold(testsupport::Leftover::Folder, "talvoro_guard_relative"); });
        if (holder > 0)
            kill(holder, SIGKILL);
        WaitForChildren();
        return why.empty() ? "a relative folder was held" : "";
    });
    EXPECT_EQ(why, "");
}

// The reaper killed: what it held stays until the next reaper starts, or
// scripts/test-leftovers sweeps, once the test that held it has ended.
TEST_F(LeftoverGuardTest, WhatADeadReaperHeldIsUndoneByTheNext)
{
    for (const bool by_sweep : {true, false}) {
        const std::string why = InPrivateMounts([&]() -> std::string {
            if (std::string why = scene_.Make(); !why.empty())
                return why;
            const std::string held = kSpellings[1].path(scene_);
            auto [holder, why] = Holder([&] { return testsupport::Hold(testsupport::Leftover::Folder, held); });
            if (!why.empty())
                return why;
            // The reaper is this process's child now, beside the holder.
            pid_t reaper = -1;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                std::ifstream stat(entry.path() / "stat");
                std::string line;
                if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
                    continue;
                std::istringstream rest(line.substr(line.rfind(')') + 1));
                std::string state;
                pid_t parent = 0;
                rest >> state >> parent;
                const pid_t pid = std::atoi(entry.path().filename().c_str());
                if (parent == getpid() && pid != holder)
                    reaper = pid;
            }
            // Killed once it heard the hold (it lists what it hears).
            const auto listed = [&] {
                for (const auto& list : fs::directory_iterator(scene_.root + "/lists"))
                    if (testsupport::ReadFileText(list.path()).find(scene_.held()) != std::string::npos)
                        return true;
                return false;
            };
            for (int i = 0; i < 500 && !listed(); ++i)
                usleep(10000);
            if (reaper <= 0)
                why = "no reaper found; ";
            else
                kill(reaper, SIGKILL);
            kill(holder, SIGKILL);
            WaitForChildren();
            if (!fs::exists(scene_.held()))
                return why + "the held folder went though its reaper was killed";
            if (by_sweep) {
                const testsupport::RunResult swept = testsupport::Run({TALVORO_LEFTOVER_REAPER, "--sweep"});
                if (swept.status != 0 || swept.out.find(scene_.held()) == std::string::npos)
                    why += "the sweep (exit " + std::to_string(swept.status) + ") says \"" + swept.out + swept.err +
                           "\"; ";
            } else {
                fs::create_directory(scene_.root + "/next");
                auto [next, said] = Holder([&] {
                    return testsupport::Hold(testsupport::Leftover::Folder, scene_.root + "/next");
                });
                if (next > 0)
                    kill(next, SIGKILL);
                WaitForChildren();
                why += said;
            }
            why += scene_.Outside();
            if (fs::exists(scene_.held()))
                why += "the dead reaper's folder stays; ";
            return why;
        });
        EXPECT_EQ(why, "") << (by_sweep ? "by the sweep" : "by the next reaper");
    }
}

}  // namespace
