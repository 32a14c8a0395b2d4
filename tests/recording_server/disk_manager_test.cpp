// The disk manager's choice of storage root, its recycling and its start-up
// clean-up and recovery, with the free space of each root decided by the
// test. Passes run on the test's thread.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <mp4/mp4_recover.h>

#include "box_reader.h"
#include "journal_files.h"
#include "disk_manager.h"
#include "recording_fakes.h"
#include "server_log.h"
#include "sql_worker.h"

namespace fs = std::filesystem;

namespace cantorel_test {
namespace {

using cantorel::CDiskManager;
using cantorel::RecordFileRow;

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("disks_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        for (const char* r : {"a", "b", "c"}) {
            fs::create_directories(dir_ / r);
            settings_.storage_roots[size_t(r[0] - 'a')] = (dir_ / r).string();
        }
        settings_.VolumeFreeBytes = 10000;
        settings_.RecycleSpaceBytes = 10000;
        worker_ = std::make_unique<cantorel::CSQLWorker>((dir_ / "Schedora.db").string(), &open_files_);
        ASSERT_TRUE(worker_->Start());
        for (const char* t : {"_D1", "_D2"}) {
            cantorel::ServerDeviceRow d;
            d.DeviceId = uint64_t(t[2] - '0');
            d.StrategyId = 1;
            d.SerialNum = t + 1;
            worker_->QueueDeviceInsert(d, t);
            worker_->QueueRecordTableInsert({0, d.DeviceId, t}, {});
        }
    }
    void TearDown() override
    {
        disks_.reset();
        worker_->Stop();
        cantorel::SetLogSink({});
        if (mounted_)
            umount2(Root('a').c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }
    // Root A becomes a tmpfs of that many bytes (root only).
    bool MountSmallVolume(size_t bytes)
    {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = geteuid() == 0 && mount("tmpfs", Root('a').c_str(), "tmpfs", 0, options.c_str()) == 0;
        return mounted_;
    }
    // As 1040 MiB with 1 GiB kept free and 1 GiB to recycle, in blocks: the
    // goal of 20 blocks can never be met on 16. Channel 0 holds six
    // recordings; channel 1 one, the oldest of all, but its last.
    void RecycleOnAVolumeSmallerThanTheGoal(cantorel::IFreeSpace* space)
    {
        settings_.VolumeFreeBytes = 10 * kBlock;
        settings_.RecycleSpaceBytes = 10 * kBlock;
        CaptureLog();
        const std::string last_of_channel_1 = Recording("_D1", 'a', 900, kBlock, 1);
        std::vector<std::string> channel_0;
        for (int i = 0; i < 6; ++i)
            channel_0.push_back(Recording("_D1", 'a', 1000 + 10 * i, kBlock));
        Open(0x1, 2, space);
        // 9 blocks free, no room. The goal is clamped to 10 + (16 - 10) / 2 =
        // 13 blocks: 4 blocks to free, the four oldest that may go.
        ASSERT_EQ(disks_->TotalFreeSpace(), 9 * kBlock);
        disks_->MonitorPass();
        EXPECT_TRUE(fs::exists(last_of_channel_1));
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(fs::exists(channel_0[size_t(i)]), i >= 4) << i;
        EXPECT_EQ(Starts("_D1"), (std::vector<int64_t>{900, 1040, 1050}));
        EXPECT_EQ(disks_->TotalFreeSpace(), 13 * kBlock);
        EXPECT_EQ(Logged("recycling frees at most"), 1u) << Log();
        EXPECT_EQ(Logged("target met"), 1u) << Log();
        // Room again: recording goes on there, and nothing more is deleted.
        disks_->MonitorPass();
        EXPECT_EQ(disks_->CurrentDrive(), 0);
        disks_->MonitorPass();
        EXPECT_EQ(Starts("_D1").size(), 3u);
    }
    // The server's log lines from here on.
    void CaptureLog()
    {
        cantorel::SetLogSink([this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_ += line;
        });
    }
    size_t Logged(const std::string& text)
    {
        std::lock_guard lock(log_mutex_);
        size_t n = 0;
        for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1))
            ++n;
        return n;
    }
    std::string Log()
    {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    // Files of whole 4096-byte blocks free exactly what their size says; on
    // a filesystem with larger blocks the sums below would not hold.
    bool BlocksAreExact()
    {
        const fs::path probe = dir_ / "probe";
        std::ofstream(probe) << std::string(kBlock, 'x');
        struct stat st {};
        const bool exact = stat(probe.c_str(), &st) == 0 && uint64_t(st.st_blocks) * 512 == kBlock;
        fs::remove(probe);
        return exact;
    }
    static constexpr size_t kBlock = 4096;
    bool mounted_ = false;

    void Open(uint32_t map, int32_t storage, cantorel::IFreeSpace* space = nullptr)
    {
        disks_ = std::make_unique<CDiskManager>(*worker_, settings_, space ? *space : disk_, clock_,
                                                cantorel::DiskTuning{false, 1000});
        disks_->Start();
        cantorel::DiskMapRow row;
        row.DiskMap = map;
        row.StrategyId = 1;
        row.StorageStrategy = storage;
        ASSERT_EQ(disks_->AddDiskMap(row), cantorel::SchedoraStatus::Ok);
    }
    // The map Open added (id 1) takes other drives and storage strategy.
    void ChangeMap(uint32_t map, int32_t storage)
    {
        cantorel::DiskMapRow row;
        row.DiskMap = map;
        row.StrategyId = 1;
        row.UniqueId = 1;
        row.StorageStrategy = storage;
        worker_->Flush(-1);
        ASSERT_EQ(disks_->ModifyDiskMap(row), cantorel::SchedoraStatus::Ok);
    }
    std::string Root(char letter) const { return settings_.storage_roots[size_t(letter - 'a')]; }
    void Free(char letter, uint64_t bytes, uint64_t filesystem = 0)
    {
        disk_.Set(Root(letter), {0, false, bytes, filesystem ? filesystem : uint64_t(letter)});
    }
    void Measured(char letter, uint64_t capacity)
    {
        disk_.Set(Root(letter), {capacity, true, 0, uint64_t(letter)});
    }

    // A finished recording of `bytes` bytes on a root, in a device's table.
    std::string Recording(const std::string& table, char root, int64_t start, size_t bytes, int channel = 0)
    {
        const fs::path folder =
            fs::path(Root(root)) / "Schedora" / "2024_03_09" / table.substr(1) / std::to_string(channel);
        fs::create_directories(folder);
        const std::string path = (folder / ("1_" + std::to_string(start) + ".mp4")).string();
        std::ofstream(path) << std::string(bytes, 'x');
        RecordFileRow row;
        row.TableName = table;
        row.DeviceId = uint64_t(table[2] - '0');
        row.StrategyId = 1;
        row.RecordType = 1;
        row.RecordFormat = 1;
        row.Channel = channel;
        row.StartTime = start;
        row.EndTime = start + 60;
        row.Duration = 60;
        row.FileSize = uint32_t(bytes);
        row.FilePath = path;
        worker_->QueueRecordFileInsert(row, {});
        return path;
    }
    std::vector<int64_t> Starts(const std::string& table)
    {
        worker_->Flush(-1);
        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement st(db, "SELECT startTime FROM \"" + table + "\" ORDER BY startTime");
        std::vector<int64_t> out;
        while (st.executeStep())
            out.push_back(st.getColumn(0).getInt64());
        return out;
    }

    fs::path dir_;
    cantorel::ServerSettings settings_;
    cantorel::OpenFileSet open_files_;
    std::unique_ptr<cantorel::CSQLWorker> worker_;
    FakeDisk disk_;
    FakeClock clock_{Utc(2024, 3, 10, 12, 0, 0)};
    std::unique_ptr<CDiskManager> disks_;
    std::mutex log_mutex_;
    std::string log_;
};

TEST_F(DiskTest, ARootIsKeptWhileItHasRoomThenTheNextLetterWithRoomIsTaken)
{
    struct Step {
        const char* name;
        uint64_t a, b, c;  // free bytes; VolumeFree is 10000
        int drive;  // chosen: 0 A, 1 B, 2 C, -1 none
    };
    const Step steps[] = {
        {"the first letter with room", 5000, 20000, 20000, 1},
        {"the chosen root is kept while it has room", 20000, 20000, 20000, 1},
        {"VolumeFree exactly is no room: on to the next letter", 20000, 10000, 20000, 2},
        {"from C the scan wraps to A", 20000, 10000, 9000, 0},
        {"no root with room", 10000, 0, 0, -1},
        {"room again", 0, 0, 10001, 2},
    };
    Open(0x7 | (1u << 25), 1);  // A, B, C and Z, which has no folder
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Free('a', s.a);
        Free('b', s.b);
        Free('c', s.c);
        disks_->MonitorPass();
        EXPECT_EQ(disks_->CurrentDrive(), s.drive);
        EXPECT_EQ(disks_->CurrentRoot(), s.drive < 0 ? "" : Root(char('a' + s.drive)));
    }
    // A map without C: the choice leaves it at the next pass.
    ChangeMap(0x1, 1);
    Free('a', 20000);
    disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), 0);
}

TEST_F(DiskTest, RecyclingDeletesTheOldestFilesOverallOnTheMapsRootsOnly)
{
    // A and B (two filesystems) have 10000 bytes free each, no room: A holds
    // 5 files of 5000 in 35000, B 6 in 40000. Target: 2 x 10000 + 10000 =
    // 30000, so the two oldest files of the map's roots go, whichever
    // device and root they belong to.
    Measured('a', 35000);
    Measured('b', 40000);
    Free('c', 0);
    std::vector<std::string> a_files, b_files;
    for (int i = 0; i < 6; ++i) {
        a_files.push_back(Recording(i % 2 ? "_D1" : "_D2", 'a', 1000 + 10 * i, 5000));
        b_files.push_back(Recording(i % 2 ? "_D2" : "_D1", 'b', 1005 + 10 * i, 5000));
    }
    // Older than all, but on C, which is not in the map.
    const std::string on_c = Recording("_D1", 'c', 10, 5000);
    // The oldest of the map cannot be deleted (a folder stands in its
    // place): its row stays and recycling takes the next ones.
    fs::remove(a_files[0]);
    fs::create_directories(fs::path(a_files[0]) / "x");

    Open(0x3, 2);
    disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), -1);
    EXPECT_TRUE(fs::exists(on_c));
    EXPECT_TRUE(fs::exists(a_files[0]));
    EXPECT_FALSE(fs::exists(b_files[0]));  // 1005, device 1
    EXPECT_FALSE(fs::exists(a_files[1]));  // 1010, device 1
    EXPECT_TRUE(fs::exists(b_files[1]));  // 1015: the target was met before it
    EXPECT_EQ(disks_->TotalFreeSpace(), 30000u);
    EXPECT_EQ(Starts("_D1"), (std::vector<int64_t>{10, 1025, 1030, 1045, 1050}));
    EXPECT_EQ(Starts("_D2"), (std::vector<int64_t>{1000, 1015, 1020, 1035, 1040, 1055}));
    EXPECT_FALSE(disks_->RecyclingHeld());
    fs::remove_all(a_files[0]);
}

TEST_F(DiskTest, RecyclingTakesTheRecordingsOfRemovedDevicesAndDropsTheirEmptyTables)
{
    // Device 3 was removed without its recordings, device 4 without any:
    // neither is in devList or recordTables any more. Device 2 is present
    // and has no recording yet.
    for (const char* t : {"_D3", "_D4"}) {
        cantorel::ServerDeviceRow d;
        d.DeviceId = uint64_t(t[2] - '0');
        d.StrategyId = 1;
        d.SerialNum = t + 1;
        worker_->QueueDeviceInsert(d, t);
        worker_->QueueRecordTableInsert({0, d.DeviceId, t}, {});
    }
    // Device 3's two recordings on channel 0 are the oldest of all.
    std::vector<std::string> removed;
    for (int i = 0; i < 2; ++i)
        removed.push_back(Recording("_D3", 'a', 100 + 10 * i, 2 * kBlock));
    std::vector<std::string> present;
    for (int i = 0; i < 3; ++i)
        present.push_back(Recording("_D1", 'a', 1000 + 10 * i, 2 * kBlock));
    for (const char* t : {"_D3", "_D4"}) {
        cantorel::ServerDeviceRow d;
        d.DeviceId = uint64_t(t[2] - '0');
        d.StrategyId = 1;
        worker_->QueueRecordTableDelete(d.DeviceId, t);
        worker_->QueueDeviceDelete(d);
    }
    // Nothing free, goal 20000: three files' worth to free. The removed
    // device's two go first, its channel's last one too (nothing records
    // there any more), then the oldest of device 1.
    Measured('a', 5 * 2 * kBlock);
    Open(0x1, 2);
    disks_->MonitorPass();
    const struct {
        const std::string& path;
        bool kept;
    } files[] = {{removed[0], false}, {removed[1], false}, {present[0], false}, {present[1], true}, {present[2], true}};
    for (const auto& f : files)
        EXPECT_EQ(fs::exists(f.path), f.kept) << f.path;
    EXPECT_EQ(Starts("_D1"), (std::vector<int64_t>{1010, 1020}));

    // The removed devices have lost their tables, the one emptied by
    // recycling too; the present ones keep theirs (an empty one too).
    worker_->Flush(-1);
    SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
    const struct {
        const char* table;
        bool kept;
    } tables[] = {{"_D1", true}, {"_D2", true}, {"_D3", false}, {"_D4", false}};
    for (const auto& t : tables)
        EXPECT_EQ(db.tableExists(t.table), t.kept) << t.table;
}

TEST_F(DiskTest, StorageStrategyOneNeverRecycles)
{
    Measured('a', 10000);
    const std::string path = Recording("_D1", 'a', 1000, 5000);
    Open(0x1, 1);
    for (int i = 0; i < 3; ++i)
        disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), -1);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(Starts("_D1").size(), 1u);
}

TEST_F(DiskTest, ARootFilledByOtherDataDoesNotWipeTheArchive)
{
    // Deleting recordings frees nothing: another program takes the space.
    Free('a', 0);
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(Recording(i % 2 ? "_D1" : "_D2", 'a', 1000 + i, 8192));
    // Recycling sets out to free 20000 bytes (10000 + 10000 on one root)
    // and stops once it has deleted that much without the free space moving.
    uint64_t freed = 0;
    size_t expected_deleted = 0;
    while (freed < 20000) {
        struct stat st {};
        ASSERT_EQ(stat(files[expected_deleted].c_str(), &st), 0);
        freed += uint64_t(st.st_blocks) * 512;
        ++expected_deleted;
    }
    Open(0x1, 2);
    for (int pass = 0; pass < 5; ++pass)
        disks_->MonitorPass();
    size_t left = 0;
    for (const auto& f : files)
        left += fs::exists(f) ? 1 : 0;
    EXPECT_EQ(left, files.size() - expected_deleted);
    EXPECT_TRUE(disks_->RecyclingHeld());
    EXPECT_EQ(Starts("_D1").size() + Starts("_D2").size(), left);

    // Once the root has room again, it records and recycling may run again.
    Free('a', 50000);
    disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), 0);
    EXPECT_FALSE(disks_->RecyclingHeld());
}

TEST_F(DiskTest, OnAVolumeSmallerThanTheGoalRecyclingDeletesOnlyWhatTheGoalRequires)
{
    if (!BlocksAreExact())
        FAIL() << "files of 4096 bytes take more than that here: the goal cannot be measured";
    Measured('a', 16 * kBlock);
    RecycleOnAVolumeSmallerThanTheGoal(nullptr);
}

TEST_F(DiskTest, OnASmallTmpfsRecyclingDeletesOnlyWhatTheGoalRequires)
{
    // The same on a real filesystem of 16 pages, measured by statvfs.
    if (!MountSmallVolume(16 * kBlock))
        FAIL() << "no tmpfs can be mounted here (not root)";
    RecycleOnAVolumeSmallerThanTheGoal(&cantorel::SystemFreeSpace());
}

TEST_F(DiskTest, AGoalOutOfReachKeepsTheArchiveAndSaysSoOnce)
{
    settings_.VolumeFreeBytes = 10 * kBlock;
    settings_.RecycleSpaceBytes = 10 * kBlock;
    Measured('a', 100 * kBlock);
    CaptureLog();
    // Another program's 85 blocks beside six recordings: 9 blocks free, and
    // deleting all but the newest recording would give 14 of the 20.
    const fs::path other = fs::path(Root('a')) / "other.bin";
    std::ofstream(other) << std::string(85 * kBlock, 'o');
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(Recording("_D1", 'a', 1000 + i, kBlock));
    Open(0x1, 2);
    for (int pass = 0; pass < 3; ++pass)
        disks_->MonitorPass();
    for (const std::string& f : files)
        EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(Starts("_D1").size(), 6u);
    EXPECT_TRUE(disks_->RecyclingHeld());
    EXPECT_EQ(Logged("recycling cannot reach"), 1u) << Log();
    EXPECT_EQ(Logged("recordings are kept"), 1u);
    EXPECT_EQ(Logged("recycling: "), 0u) << Log();

    // The other program's data goes: room again, recycling may run again.
    fs::remove(other);
    disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), 0);
    EXPECT_FALSE(disks_->RecyclingHeld());
}

TEST_F(DiskTest, ARootTooSmallForVolumeFreeIsReportedAtStartAndAtEachMapChange)
{
    // As a 64 MB folder with 1 GiB kept free: it can never have room.
    settings_.VolumeFreeBytes = 10 * kBlock;
    Measured('a', 5 * kBlock);
    Measured('b', 50 * kBlock);
    const std::string kept = Recording("_D1", 'a', 1000, kBlock);
    CaptureLog();
    Open(0x1, 2);
    EXPECT_EQ(Logged("drive A (" + Root('a') + ") holds"), 1u) << Log();
    EXPECT_EQ(Logged("nothing is recorded there"), 1u);
    for (int pass = 0; pass < 3; ++pass)
        disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), -1);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(Logged("recycling"), 0u) << Log();

    // A and B: B has room; A is reported again, B is not.
    ChangeMap(0x3, 2);
    EXPECT_EQ(Logged("nothing is recorded there"), 2u) << Log();
    EXPECT_EQ(Logged("drive B"), 0u);
    disks_->MonitorPass();
    EXPECT_EQ(disks_->CurrentDrive(), 1);

    // And at the next start, with the stored map.
    disks_.reset();
    disks_ = std::make_unique<CDiskManager>(*worker_, settings_, disk_, clock_, cantorel::DiskTuning{false, 1000});
    disks_->Start();
    EXPECT_EQ(Logged("nothing is recorded there"), 3u) << Log();
}

TEST_F(DiskTest, StartUpCleanUpTakesInterruptedRecordingsAndEmptyDayFolders)
{
    const std::string finished = Recording("_D1", 'a', 1000, 100);
    auto unfinished = [&](const std::string& name, const std::string& bytes, int64_t start) {
        const std::string path = (fs::path(Root('a')) / "Schedora" / "2024_03_09" / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        RecordFileRow row;
        row.TableName = "_D1";
        row.DeviceId = 1;
        row.StrategyId = 1;
        row.StartTime = start;
        row.FilePath = path;
        worker_->QueueRecordFileInsert(row, {});
        return path;
    };
    // The recorder's own file, killed before its first picture was whole.
    const std::vector<uint8_t> recording = mp4test::WriteTestRecording({.pictures = 50});
    std::vector<mp4test::Box> boxes;
    std::string why;
    ASSERT_TRUE(mp4test::ParseFile(recording, boxes, why)) << why;
    const mp4test::Box* mdat = nullptr;
    for (const auto& b : boxes)
        if (b.type == "mdat" && !mdat)
            mdat = &b;
    ASSERT_NE(mdat, nullptr);
    const std::string cut(reinterpret_cast<const char*>(recording.data()), size_t(mdat->body() + 100));
    const std::string interrupted = unfinished("interrupted.mp4", cut, 2000);
    // ... and one cut just after its file-type box: the block's zeros follow.
    ASSERT_EQ(boxes.front().type, "ftyp");
    std::string bare(reinterpret_cast<const char*>(recording.data()), size_t(boxes.front().end()));
    bare.resize(4096, '\0');
    const std::string only_ftyp = unfinished("only_ftyp.mp4", bare, 2500);
    const std::string open = unfinished("open.mp4", "partial", 2000);
    open_files_.Add(open);
    // Not the recorder's: kept with its row.
    const std::string foreign = unfinished("foreign.mp4", "partial", 3000);
    const fs::path schedora = fs::path(Root('a')) / "Schedora";
    fs::create_directories(schedora / "2024_01_05" / "AB_12" / "3");
    fs::create_directories(schedora / "2024_01_06" / "AB_12" / "0");
    std::ofstream((schedora / "2024_01_06" / "AB_12" / "0" / "keep.mp4").string()) << "x";
    fs::create_directories(schedora / "2024_03_10" / "AB_12" / "0");  // today, by the clock
    fs::create_directories(schedora / "not_a_day" / "x");

    Free('a', 1 << 30);
    Open(0x1, 2);
    CaptureLog();
    disks_->CleanUp();
    worker_->Flush(-1);
    EXPECT_FALSE(fs::exists(interrupted));
    EXPECT_FALSE(fs::exists(only_ftyp));
    EXPECT_TRUE(fs::exists(open));
    EXPECT_TRUE(fs::exists(finished));
    std::ifstream kept(foreign);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "partial");
    EXPECT_EQ(Starts("_D1"), (std::vector<int64_t>{1000, 2000, 3000}));
    EXPECT_EQ(Logged(foreign + " left for the next start: not a recording of this server"), 1u) << Log();
    EXPECT_FALSE(fs::exists(schedora / "2024_01_05"));
    EXPECT_TRUE(fs::exists(schedora / "2024_01_06" / "AB_12" / "0" / "keep.mp4"));
    EXPECT_TRUE(fs::exists(schedora / "2024_03_10" / "AB_12" / "0"));
    EXPECT_TRUE(fs::exists(schedora / "not_a_day" / "x"));
    EXPECT_TRUE(fs::exists(schedora / "2024_03_09"));  // holds the finished file
}

TEST_F(DiskTest, StartUpRecoveryFinishesInterruptedRecordingsFromTheirJournal)
{
    const std::vector<uint8_t> closed = mp4test::WriteTestRecording({.pictures = 150});  // 6 s
    std::vector<mp4test::Box> boxes;
    std::string why;
    ASSERT_TRUE(mp4test::ParseFile(closed, boxes, why)) << why;
    std::vector<const mp4test::Box*> mdats;
    for (const auto& b : boxes)
        if (b.type == "mdat")
            mdats.push_back(&b);
    ASSERT_GE(mdats.size(), 6u);
    const uint64_t moov = mp4test::Find(boxes, "moov")->offset;

    const int64_t noon = Utc(2024, 3, 9, 12, 0, 0);
    struct Case {
        const char* name;
        int64_t start;
        uint64_t cut;            // bytes of the closed recording left on disk
        bool under_root = true;
        bool file = true;
        int64_t end = 0;         // the completed row's end; 0: file and row deleted; -1: both left
    };
    const Case cases[] = {
        {"killed in the fourth second", noon, mdats[3]->body() + 2000, true, true, noon + 3},
        {"killed after the last mdat, before moov", noon + 100, moov, true, true, noon + 106},
        {"the recorder closed it, the row was not completed", noon + 200, closed.size(), true, true, noon + 206},
        {"past midnight: the row stays within its day", Utc(2024, 3, 9, 23, 59, 57), moov, true, true,
         Utc(2024, 3, 9, 23, 59, 59)},
        {"killed before the first picture was whole", noon + 300, mdats[0]->body() + 100, true, true, 0},
        {"the file is gone", noon + 400, 0, true, false, 0},
        {"a path below no storage root", noon + 500, moov, false, true, -1},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        const fs::path folder = (c.under_root ? fs::path(Root('a')) : dir_ / "elsewhere") / "Schedora" /
                                "2024_03_09" / "D1" / "0";
        fs::create_directories(folder);
        const std::string path = (folder / ("1_" + std::to_string(c.start) + ".mp4")).string();
        if (c.file)
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(closed.data()), std::streamsize(c.cut));
        RecordFileRow row;
        row.TableName = "_D1";
        row.DeviceId = 1;
        row.StrategyId = 1;
        row.RecordType = 1;
        row.RecordFormat = 1;
        row.StartTime = c.start;
        row.FilePath = path;
        worker_->QueueRecordFileInsert(row, {});
        paths.push_back(path);
    }
    Free('a', 1 << 30);
    Open(0x1, 2);
    disks_->CleanUp();
    worker_->Flush(-1);

    SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        SQLite::Statement st(db, "SELECT endTime, duration, size FROM \"_D1\" WHERE startTime = ?1");
        st.bind(1, int64_t(c.start));
        const bool row = st.executeStep();
        if (c.end == 0) {
            EXPECT_FALSE(row);
            EXPECT_FALSE(fs::exists(paths[i]));
            continue;
        }
        ASSERT_TRUE(row);
        if (c.end < 0) {
            EXPECT_EQ(st.getColumn(0).getInt64(), 0);
            EXPECT_EQ(fs::file_size(paths[i]), c.cut) << "left as it was";
            continue;
        }
        EXPECT_EQ(st.getColumn(0).getInt64(), c.end);
        EXPECT_EQ(st.getColumn(1).getInt64(), c.end - c.start);
        EXPECT_EQ(uint64_t(st.getColumn(2).getInt64()), fs::file_size(paths[i]));
        // Whole, with one moov, and finished already: another start changes nothing.
        const std::vector<uint8_t> file = [&] {
            std::ifstream in(paths[i], std::ios::binary);
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        }();
        std::vector<mp4test::Box> top;
        ASSERT_TRUE(mp4test::ParseFile(file, top, why)) << why;
        EXPECT_EQ(mp4test::Count(top, "moov"), 1u);
        if (c.cut == moov || c.cut == closed.size()) {
            EXPECT_EQ(file, closed) << "an intact journal gives the closed file";
        }
        mp4::MemorySource again(file);
        const mp4::RecoveryPlan plan = mp4::PlanRecovery(again);
        EXPECT_EQ(plan.FileSize(), file.size());
    }
}

TEST_F(DiskTest, StartUpListsJournaledFilesThatNeverGotTheirRow)
{
    // The power went between a file's making and its row's commit. Serial
    // D1 is device 1 in strategy 1 and device 7 in strategy 2; only device
    // 7 records channel 0.
    cantorel::ServerDeviceRow other;
    other.DeviceId = 7;
    other.StrategyId = 2;
    other.SerialNum = "D1";
    worker_->QueueDeviceInsert(other, "_D1");
    cantorel::RecordChannelRow channel;
    channel.DeviceId = 7;
    channel.StrategyId = 2;
    channel.Channel = 0;
    worker_->QueueChannelInsert(channel, {});

    const std::vector<uint8_t> closed = mp4test::WriteTestRecording({.pictures = 150});  // 6 s
    std::vector<mp4test::Box> boxes;
    std::string why;
    ASSERT_TRUE(mp4test::ParseFile(closed, boxes, why)) << why;
    std::vector<const mp4test::Box*> mdats;
    for (const auto& b : boxes)
        if (b.type == "mdat")
            mdats.push_back(&b);
    ASSERT_GE(mdats.size(), 6u);

    const int64_t noon = Utc(2024, 3, 10, 11, 0, 0);
    enum class Then { Listed, Deleted, Untouched };
    struct Case {
        const char* name;
        const char* day;
        const char* serial;
        const char* name_prefix;  // the file name's record type
        int64_t start;
        uint64_t cut;  // bytes of the closed recording on disk
        bool has_row = false;
        bool open = false;
        Then then = Then::Listed;
        int64_t end = 0;  // of the listed row
    };
    const Case cases[] = {
        {"cut in its fourth second", "2024_03_10", "D1", "2_", noon, mdats[3]->body() + 2000, false, false,
         Then::Listed, noon + 3},
        {"of yesterday's folder, closed", "2024_03_09", "D1", "1_", noon - 86400, closed.size(), false, false,
         Then::Listed, noon - 86400 + 6},
        {"cut before the first picture was whole", "2024_03_10", "D1", "1_", noon + 100, mdats[0]->body() + 100,
         false, false, Then::Deleted},
        {"it has its row", "2024_03_10", "D1", "1_", noon + 200, mdats[3]->body(), true, false, Then::Untouched},
        {"a recorder has it open", "2024_03_10", "D1", "1_", noon + 300, mdats[3]->body(), false, true,
         Then::Untouched},
        {"a serial without a table", "2024_03_10", "NOTABLE", "1_", noon + 400, mdats[3]->body(), false, false,
         Then::Untouched},
        {"an older day folder than the two newest", "2024_03_08", "D1", "1_", noon - 2 * 86400, mdats[3]->body(),
         false, false, Then::Untouched},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        const fs::path folder = fs::path(Root('a')) / "Schedora" / c.day / c.serial / "0";
        fs::create_directories(folder);
        const std::string path = (folder / (c.name_prefix + std::to_string(c.start) + ".mp4")).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(closed.data()), std::streamsize(c.cut));
        paths.push_back(path);
        if (c.open)
            open_files_.Add(path);
        if (!c.has_row)
            continue;
        RecordFileRow row;
        row.TableName = "_D1";
        row.DeviceId = 1;
        row.StrategyId = 1;
        row.RecordType = 1;
        row.RecordFormat = 1;
        row.StartTime = c.start;
        row.EndTime = c.start + 3;
        row.FileSize = uint32_t(c.cut);
        row.FilePath = path;
        worker_->QueueRecordFileInsert(row, {});
    }
    Free('a', 1 << 30);
    Open(0x1, 2);
    disks_->CleanUp();
    worker_->Flush(-1);

    SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        SQLite::Statement st(db, "SELECT devId, strategy, type, format, endTime, size FROM \"_D1\" WHERE path = ?1");
        st.bind(1, paths[i]);
        std::vector<std::vector<int64_t>> rows;
        while (st.executeStep())
            rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                            st.getColumn(3).getInt64(), st.getColumn(4).getInt64(), st.getColumn(5).getInt64()});
        switch (c.then) {
        case Then::Listed:
            ASSERT_TRUE(fs::exists(paths[i]));
            EXPECT_EQ(rows, (std::vector<std::vector<int64_t>>{
                                {7, 2, c.name_prefix[0] - '0', 1, c.end, int64_t(fs::file_size(paths[i]))}}));
            {
                std::ifstream in(paths[i], std::ios::binary);
                const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
                std::vector<mp4test::Box> top;
                ASSERT_TRUE(mp4test::ParseFile(file, top, why)) << why;
                EXPECT_EQ(mp4test::Count(top, "moov"), 1u) << "finished";
            }
            break;
        case Then::Deleted:
            EXPECT_FALSE(fs::exists(paths[i]));
            EXPECT_TRUE(rows.empty());
            break;
        case Then::Untouched:
            EXPECT_EQ(fs::file_size(paths[i]), c.cut);
            EXPECT_EQ(rows.size(), c.has_row ? 1u : 0u);
            break;
        }
    }
}

}  // namespace
}  // namespace cantorel_test
