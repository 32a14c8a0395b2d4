// Power cuts while the recording server records. The server's folder (its
// database and its storage root) lies on an ext4 filesystem in an image
// file on btrfs; a reflink clone (FICLONE) of that image, taken while the
// server runs, holds exactly the writes the filesystem had handed to its
// disk at that instant, as a disk holds them when the power goes. Each
// clone is then mounted in the original's place and the server started on
// it: the plan is there, every file that can play is listed, every listed
// file exists and plays, and nothing is left unfinished.
//
// Needs root (loop devices, mount) and mkfs.btrfs (btrfs-progs); without
// them it fails, saying which is missing. Its folder is held by the
// leftover guard: killed mid-run, its mounts, loop devices and images go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mp4/mp4_recover.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "cantorel_daemon.h"
#include "devsim_recording.h"
#include "http_test_client.h"
#include "leftover_guard.h"
#include "library_bindings.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// An image file attached to a loop device and mounted; undone in reverse.
class LoopMount {
public:
    LoopMount(const fs::path& image, const fs::path& at)
    {
        const auto attached = testsupport::Run({"losetup", "--find", "--show", image.string()});
        if (attached.status != 0) {
            why_ = "the kernel refuses a loop device for " + image.string() + ": " + Trim(attached.err) +
                   " (losetup " + std::to_string(attached.status) + ")";
            return;
        }
        device_ = Trim(attached.out);
        fs::create_directories(at);
        at_ = at;
        const auto mounted = testsupport::Run({"mount", device_, at.string()});
        if (mounted.status != 0)
            why_ = "mount of " + device_ + " on " + at.string() + " failed: " + Trim(mounted.err);
    }
    ~LoopMount() { Undo(); }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    // A device a moment ago unmounted may still be open (udev probes each
    // change): the unmount is retried, and a busy device detaches at its
    // last close.
    void Undo()
    {
        if (!at_.empty() && !testsupport::ReleaseBelow(at_.string()))
            ADD_FAILURE() << at_ << " stays mounted";
        if (!device_.empty())
            testsupport::Run({"losetup", "--detach", device_});
        at_.clear();
        device_.clear();
    }
    bool Ok() const { return !at_.empty() && why_.empty(); }
    const std::string& Why() const { return why_; }

private:
    std::string device_;
    fs::path at_;
    std::string why_;
};

// A reflink copy of source at target: shares every block written so far.
std::string Clone(const fs::path& source, const fs::path& target)
{
    const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string why;
    if (from < 0 || to < 0)
        why = "cannot open the images: " + std::string(std::strerror(errno));
    else if (ioctl(to, FICLONE, from) != 0)
        why = "FICLONE: " + std::string(std::strerror(errno));
    if (from >= 0)
        close(from);
    if (to >= 0)
        close(to);
    return why;
}

std::set<std::string> RecordedFiles(const fs::path& root)
{
    std::set<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mp4")
            files.insert(it->path().string());
    return files;
}

// Whether recovery can make something playable of the file as it lies.
bool Playable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    mp4::FileSource source(fd);
    const bool playable = source.Opened() && mp4::PlanRecovery(source).result == mp4::RecoveryPlan::Result::Finish;
    close(fd);
    return playable;
}

// A sparse file of the size.
void MakeSparse(const fs::path& path, uintmax_t bytes)
{
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
}

template <typename Pred>
bool Await(Pred pred, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class PowerCutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the power-cut simulation needs root: it attaches loop devices and mounts them";
        // Held by the leftover guard: its mounts, loop devices and images
        // go even when the test is killed.
        ASSERT_NE(dir_.path(), "") << "no guarded temporary folder (the leftover reaper did not start)";
        for (const char* tool : {"mkfs.btrfs", "mkfs.ext4", "losetup", "mount"})
            ASSERT_EQ(testsupport::Run({"sh", "-c", std::string("command -v ") + tool}).status, 0)
                << tool << " is missing (scripts/setup installs btrfs-progs, e2fsprogs, mount)";
        std::string why;
        ASSERT_TRUE(cantorel::LoadDeviceLibrary(TALVORO_BIN_DIR, &why) && why.empty())
            << "libOmnivane cannot be loaded from " << TALVORO_BIN_DIR << ": " << why;
        ASSERT_TRUE(cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why))
            << "libMuxwell cannot be loaded from " << TALVORO_BIN_DIR << ": " << why;

        // A sparse btrfs image; on it, the ext4 image that is the server's disk.
        const fs::path btrfs_image = dir_.file("btrfs.img");
        MakeSparse(btrfs_image, 3ull << 30);
        const auto made = testsupport::Run({"mkfs.btrfs", "-q", btrfs_image.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        btrfs_ = std::make_unique<LoopMount>(btrfs_image, dir_.file("btrfs"));
        ASSERT_TRUE(btrfs_->Ok()) << btrfs_->Why();
        disk_ = fs::path(dir_.file("btrfs")) / "disk.img";
        // Above VolumeFree (1 GiB), so the root has room.
        MakeSparse(disk_, 2ull << 30);
        const auto ext4 = testsupport::Run({"mkfs.ext4", "-q", "-F", disk_.string()});
        ASSERT_EQ(ext4.status, 0) << ext4.err;
        home_ = dir_.file("home");
    }
    void TearDown() override
    {
        home_mount_.reset();
        btrfs_.reset();
        // A loop device the kernel let go late, and whatever a failed step
        // left, before the folder goes.
        EXPECT_TRUE(testsupport::ReleaseBelow(dir_.path())) << "mounts are left below " << dir_.path();
    }

    // Mounts image (the disk, or a clone of it) as the server's folder.
    void MountHome(const fs::path& image)
    {
        home_mount_ = std::make_unique<LoopMount>(image, home_);
        ASSERT_TRUE(home_mount_->Ok()) << home_mount_->Why();
    }

    std::vector<cantorel_test::FileRow> Rows(const std::string& where)
    {
        return cantorel_test::SimulatorFileRows(home_ / "Schedora.db", where);
    }

    testsupport::TempDir dir_{"power_cut", true};
    std::unique_ptr<LoopMount> btrfs_;
    std::unique_ptr<LoopMount> home_mount_;
    fs::path disk_;
    fs::path home_;
};

TEST_F(PowerCutTest, EveryInstantLeavesThePlanAndRowsThatAgreeWithTheFiles)
{
    std::string why;
    auto sim = cantorel_test::StartRecordingSimulator(&why);
    ASSERT_TRUE(sim) << why;

    // The instants of the cuts, by what had just happened.
    std::vector<std::pair<std::string, fs::path>> cuts;
    auto cut = [&](const std::string& what) {
        const fs::path clone = fs::path(dir_.file("btrfs")) / ("cut" + std::to_string(cuts.size()) + ".img");
        const std::string failed = Clone(disk_, clone);
        ASSERT_EQ(failed, "") << what;
        cuts.emplace_back(what, clone);
    };
    {
        ASSERT_NO_FATAL_FAILURE(MountHome(disk_));
        fs::create_directories(home_ / "rec");
        std::ofstream(home_ / "config.ini") << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA="
                                            << (home_ / "rec").string() << "\n";
        // The settings are on the disk before anything runs: an installer's
        // work, not the server's.
        sync();
        testsupport::CantorelDaemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        // Files of 3 s: in a few seconds, files are made, filled and closed.
        std::string week;
        for (int day = 0; day < 7; ++day)
            week += cantorel_test::F("TimeSegment" + std::to_string(day), std::string(24, 'A'));
        for (const std::string& doc : cantorel_test::SimulatorPlan(sim->port(), 3, week))
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
        cut("the plan's last command was answered");

        // Right as files appear (their rows may not be written yet), and in
        // between, while they fill and close.
        std::set<std::string> seen;
        int made = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(11);
        auto next_pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(1700);
        while (std::chrono::steady_clock::now() < until) {
            const std::set<std::string> now = RecordedFiles(home_ / "rec");
            if (now.size() > seen.size() && made < 4) {
                seen = now;
                ++made;
                cut("a file was just made (" + std::to_string(now.size()) + " files)");
            } else if (std::chrono::steady_clock::now() >= next_pause) {
                next_pause += std::chrono::milliseconds(1700);
                cut("recording (" + std::to_string(now.size()) + " files)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GE(RecordedFiles(home_ / "rec").size(), 4u) << d.Log();
        kill(d.pid(), SIGKILL);
        d.WaitExit();
        home_mount_.reset();
    }
    // The restarted servers cannot reach the device: they only recover.
    sim->Stop();

    for (const auto& [what, image] : cuts) {
        SCOPED_TRACE("cut when " + what);
        ASSERT_NO_FATAL_FAILURE(MountHome(image));
        // What the cut left, and what recovery can make play of each.
        std::map<std::string, bool> left;
        for (const std::string& f : RecordedFiles(home_ / "rec"))
            left[f] = Playable(f);
        {
            std::set<std::string> indexed;
            size_t unfinished = 0;
            for (const cantorel_test::FileRow& r : Rows("1")) {
                indexed.insert(r.path);
                unfinished += r.end == 0 ? 1 : 0;
            }
            size_t rowless = 0;
            for (const auto& [path, playable] : left)
                rowless += indexed.count(path) ? 0 : 1;
            std::printf("cut when %s: %zu files on disk, %zu of them without a row, %zu rows unfinished\n",
                        what.c_str(), left.size(), rowless, unfinished);
        }

        testsupport::CantorelDaemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();

        // The plan, whole.
        struct PlanCase {
            int operate;
            const char* list;
            const char* entry;
            size_t count;
        };
        for (const PlanCase& c : {PlanCase{1, "RecordStrategyList", "RecordStrategy", 1}, PlanCase{5, "DeviceList", "Device", 1},
                                  PlanCase{9, "RecordChannelList", "RecordChannel", 2},
                                  PlanCase{14, "DiskMapList", "DiskMapInfo", 1}}) {
            const auto reply = cantorel_test::Parse(testing_http::Post(port, cantorel_test::Doc(c.operate)).body);
            EXPECT_EQ(reply.Entries(c.list, c.entry).size(), c.count) << "Operate " << c.operate << "\n" << d.Log();
        }

        // Start-up recovery: each file that can play gets a finished row,
        // each that cannot is gone; then no row is unfinished.
        auto settled = [&] {
            for (const auto& [path, playable] : left) {
                const bool listed = !Rows("endTime > 0 AND path = '" + path + "'").empty();
                if (playable ? !listed : fs::exists(path))
                    return false;
            }
            return Rows("endTime = 0 OR size = 0").empty();
        };
        EXPECT_TRUE(Await(settled, 30)) << d.Log();
        for (const auto& [path, playable] : left) {
            const bool listed = !Rows("endTime > 0 AND path = '" + path + "'").empty();
            EXPECT_EQ(listed, playable) << path;
            EXPECT_EQ(fs::exists(path), playable) << path;
        }
        // Every row names a file there, of its size, that plays.
        for (const cantorel_test::FileRow& r : Rows("1")) {
            SCOPED_TRACE(r.path);
            ASSERT_TRUE(fs::exists(r.path));
            EXPECT_EQ(uint64_t(r.size), fs::file_size(r.path));
            EXPECT_GT(r.end, r.start - 1);
            EXPECT_FALSE(testsupport::Probe(r.path, "stream=codec_name").empty());
        }
        kill(d.pid(), SIGTERM);
        EXPECT_EQ(d.WaitExit(), 0) << d.Log();
        home_mount_.reset();
    }
}

}  // namespace
