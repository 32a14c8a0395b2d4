#include "sql_worker.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "system/secret_box.h"

namespace fs = std::filesystem;

namespace cantorel {
namespace {

class SqlWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("sqlworker_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        db_path_ = (dir_ / "Schedora.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<CSQLWorker> StartWorker(SecretCodec codec = {})
    {
        auto w = std::make_unique<CSQLWorker>(db_path_, &open_files_, std::move(codec));
        EXPECT_TRUE(w->Start());
        return w;
    }

    int64_t Scalar(const std::string& sql)
    {
        SQLite::Database db(db_path_, SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }

    static RecordFileRow File(const std::string& table, int channel, int64_t start, int64_t end, uint32_t size,
                              int type = 1, const std::string& path = "/none")
    {
        RecordFileRow f;
        f.TableName = table;
        f.DeviceId = 7;
        f.StrategyId = 1;
        f.Channel = channel;
        f.StartTime = start;
        f.EndTime = end;
        f.FileSize = size;
        f.RecordType = type;
        f.RecordFormat = 1;
        f.FilePath = path;
        return f;
    }

    static ServerDeviceRow Device(uint64_t id, const std::string& serial)
    {
        ServerDeviceRow d;
        d.DeviceId = id;
        d.StrategyId = 1;
        d.Address = "10.0.0.9";
        d.UserName = "admin";
        d.Password = "pw-" + serial;
        d.SerialNum = serial;
        d.ProtocolType = 0;
        return d;
    }

    fs::path dir_;
    std::string db_path_;
    OpenFileSet open_files_;
};

TEST_F(SqlWorkerTest, FirstStartMakesTheFixedTablesInAnOwnerOnlyFile)
{
    std::ofstream(db_path_).close();
    chmod(db_path_.c_str(), 0644);
    auto w = StartWorker();
    w->Stop();
    struct stat st{};
    ASSERT_EQ(stat(db_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* t : {"devList", "disk", "recordTables", "recordChannel", "strategy"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + t + "'"),
                  1);
    }
}

TEST_F(SqlWorkerTest, InsertIdsAreWrittenBackAndNeverReused)
{
    auto w = StartWorker();
    std::mutex m;
    std::vector<uint64_t> ids;
    auto sink = [&](uint64_t id) {
        std::lock_guard lock(m);
        ids.push_back(id);
    };
    DiskMapRow a{0x0C, 0, 1, 2};
    ASSERT_TRUE(w->QueueDiskInsert(a, sink));
    ASSERT_TRUE(w->QueueDiskInsert(a, sink));
    ASSERT_TRUE(w->Flush(10000));
    DiskMapRow second = a;
    second.UniqueId = 2;
    ASSERT_TRUE(w->QueueDiskDelete(second));
    ASSERT_TRUE(w->QueueDiskInsert(a, sink));
    ASSERT_TRUE(w->Flush(10000));
    std::lock_guard lock(m);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(SqlWorkerTest, StopWritesEveryAcceptedChangeAndRefusesLaterOnes)
{
    auto w = StartWorker();
    constexpr int kRows = 3000;
    StrategyRow s;
    s.StrategyMode = 1;
    for (int i = 0; i < kRows; ++i) {
        s.StrategyName = "s" + std::to_string(i);
        ASSERT_TRUE(w->QueueStrategyInsert(s, {}));
    }
    w->Stop();
    EXPECT_FALSE(w->QueueStrategyInsert(s, {}));
    EXPECT_FALSE(w->Flush(100));
    platform::Event done(true);
    std::vector<StrategyRow> rows;
    EXPECT_FALSE(w->QueueLoadStrategies(&rows, &done));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM strategy"), kRows);
}

TEST_F(SqlWorkerTest, AnIdleWorkerWakesForNewWork)
{
    auto w = StartWorker();
    ASSERT_TRUE(w->Flush(10000));  // start-up entries done; the thread now waits idle
    // Its fallback wait is a full second: only a wake-up answers sooner.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(w->Flush(900));
}

TEST_F(SqlWorkerTest, DeviceUpdateKeepsStrategyAndProtocolAndPasswordsAreSealed)
{
    auto box = platform::SecretBox::Open((dir_ / "cantorel.key").string());
    ASSERT_TRUE(box);
    SecretCodec codec{[b = *box](const std::string& p) { return b.Seal(p); },
                      [b = *box](const std::string& s, std::string* p) { return b.Unseal(s, p); }};
    auto w = StartWorker(codec);
    ServerDeviceRow d = Device(5, "AB_12");
    ASSERT_TRUE(w->QueueDeviceInsert(d, "_AB_12"));
    // The same device in another strategy keeps its row.
    ServerDeviceRow other = d;
    other.StrategyId = 2;
    ASSERT_TRUE(w->QueueDeviceInsert(other, "_AB_12"));
    ServerDeviceRow change = d;
    change.KeyId = 5;
    change.DeviceId = 6;
    change.ProtocolType = 2;
    change.Address = "10.0.0.10";
    change.Password = "new secret";
    ASSERT_TRUE(w->QueueDeviceUpdate(change));
    std::vector<ServerDeviceRow> rows;
    platform::Event done(true);
    ASSERT_TRUE(w->QueueLoadDevices([&](ServerDeviceRow&& r) {
        rows.push_back(r);
        return true;
    }, &done));
    done.Wait();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].DeviceId, 5u);
    EXPECT_EQ(rows[1].StrategyId, 2u);
    EXPECT_EQ(rows[1].Address, "10.0.0.9");
    EXPECT_EQ(rows[0].DeviceId, 6u);
    EXPECT_EQ(rows[0].StrategyId, 1u);
    EXPECT_EQ(rows[0].ProtocolType, 0);
    EXPECT_EQ(rows[0].Address, "10.0.0.10");
    EXPECT_EQ(rows[0].Password, "new secret");
    w->Stop();
    SQLite::Database db(db_path_, SQLite::OPEN_READONLY);
    const std::string stored = db.execAndGet("SELECT pwd FROM devList WHERE id = 6").getString();
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    EXPECT_EQ(stored.rfind("sealed1:", 0), 0u);
}

TEST_F(SqlWorkerTest, FileTableNamesAreQuotedAndIndexed)
{
    auto w = StartWorker();
    const std::string table = "_A\"B; DROP TABLE devList";
    ASSERT_TRUE(w->QueueDeviceInsert(Device(5, "x"), table));
    ASSERT_TRUE(w->QueueRecordFileInsert(File(table, 0, 100, 200, 5000), {}));
    std::vector<RecordFileRow> found;
    platform::Event done(true);
    RecordFileQuery q{table, 0, 0, 0, 0};
    ASSERT_TRUE(w->QueueSearchFiles(q, &found, &done));
    done.Wait();
    w->Stop();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].TableName, table);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM devList"), 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='_A\"B; DROP TABLE devList'"),
              3);
}

// The searches remember which file tables exist: a table dropped and made
// again must be seen as it is now each time, by the search and the count.
TEST_F(SqlWorkerTest, SearchesFollowAFileTableDroppedAndMadeAgain)
{
    auto w = StartWorker();
    const std::string t = "_DEV";
    // One vector for every search, as a server thread keeps it: rows of
    // an earlier search must not show through.
    std::vector<RecordFileRow> found;
    auto search = [&] {
        platform::Event done(true);
        EXPECT_TRUE(w->QueueSearchFiles({t, 0, 0, 0, 0}, &found, &done));
        done.Wait();
        std::vector<int64_t> starts;
        for (const RecordFileRow& r : found)
            starts.push_back(r.StartTime);
        std::vector<uint64_t> n = {12345};
        platform::Event counted(true);
        EXPECT_TRUE(w->QueueCountFinished({t, 0, 0, 0, 0}, {{0, 10000}}, &n, &counted));
        counted.Wait();
        return std::make_pair(starts, n[0]);
    };
    using Found = std::pair<std::vector<int64_t>, uint64_t>;
    // Not there yet: no rows, the count left as it was.
    EXPECT_EQ(search(), (Found{{}, 12345}));
    ASSERT_TRUE(w->QueueDeviceInsert(Device(7, "DEV"), t));
    ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 1000, 1600, 5000), {}));
    EXPECT_EQ(search(), (Found{{1000}, 1}));
    ASSERT_TRUE(w->QueueRecordFileTableDrop(t));
    EXPECT_EQ(search(), (Found{{}, 12345}));
    ASSERT_TRUE(w->QueueDeviceInsert(Device(8, "DEV"), t));
    ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 2000, 2600, 5000), {}));
    EXPECT_EQ(search(), (Found{{2000}, 1}));
    w->Stop();
}

// A search or count asked again is answered from the last read until
// something is committed: a queued change, or a command's once its commit
// returns, is seen by the next read that asks the same; a command rolled
// back changes nothing.
TEST_F(SqlWorkerTest, RepeatedReadsSeeEveryCommitBeforeThem)
{
    auto w = StartWorker();
    const std::string t = "_DEV";
    ASSERT_TRUE(w->QueueDeviceInsert(Device(7, "DEV"), t));
    ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 1000, 1600, 5000), {}));
    std::vector<RecordFileRow> found;
    // The sizes of the day's files, then how many are finished.
    auto read = [&] {
        platform::Event done(true);
        EXPECT_TRUE(w->QueueSearchFiles({t, 0, 0, 1, 10000}, &found, &done));
        done.Wait();
        std::vector<uint64_t> sizes;
        for (const RecordFileRow& r : found)
            sizes.push_back(r.FileSize);
        std::vector<uint64_t> n;
        platform::Event counted(true);
        EXPECT_TRUE(w->QueueCountFinished({t, 0, 0, 0, 0}, {{0, 10000}}, &n, &counted));
        counted.Wait();
        sizes.push_back(n.empty() ? 999 : n[0]);
        return sizes;
    };
    auto in_command = [&](bool commit, const std::function<void()>& change) {
        CSQLWorker::CommandScope command(w.get());
        change();
        if (commit)
            EXPECT_TRUE(command.Commit(10000));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<uint64_t> sizes_then_count;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, {5000, 1}},
        {"a queued update",
         [&] {
             RecordFileRow r = found.at(0);
             r.FileSize = 7000;
             w->QueueRecordFileUpdate(r);
         },
         {7000, 1}},
        {"a command's insert, committed",
         [&] { in_command(true, [&] { w->QueueRecordFileInsert(File(t, 0, 2000, 2600, 5000), {}); }); },
         {7000, 5000, 2}},
        {"a command's insert, rolled back",
         [&] { in_command(false, [&] { w->QueueRecordFileInsert(File(t, 0, 3000, 3600, 5000), {}); }); },
         {7000, 5000, 2}},
        {"a command's delete, committed",
         [&] { in_command(true, [&, first = found.at(0)] { w->QueueRecordFileDelete(first); }); },
         {5000, 1}},
        {"a queued finish of a file being written",
         [&] {
             auto id = std::make_shared<std::atomic<uint64_t>>(0);
             RecordFileRow open = File(t, 0, 4000, 0, 0);
             w->QueueRecordFileOpen(open, id);
             EXPECT_EQ(read(), (std::vector<uint64_t>{5000, 1})) << "while it is written";
             open.EndTime = 4600;
             open.FileSize = 9000;
             w->QueueRecordFileFinish(open, id);
         },
         {5000, 9000, 2}},
    };
    for (const Case& c : cases) {
        read();  // kept for the next read to answer from
        c.change();
        EXPECT_EQ(read(), c.sizes_then_count) << c.name;
    }
    w->Stop();
}

// Callers on several threads, each adding files and reading them back at
// once (the reads on read-only connections of their own, side by side): a
// read sees every change queued before it; a change run by its caller
// (RunQueued) is in the file once that returns.
TEST_F(SqlWorkerTest, ReadsFromManyThreadsSeeEveryChangeQueuedBeforeThem)
{
    auto w = StartWorker();
    const std::string t = "_DEV";
    ASSERT_TRUE(w->QueueDeviceInsert(Device(7, "DEV"), t));
    constexpr int kThreads = 4, kFiles = 40;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    for (int ch = 0; ch < kThreads; ++ch)
        threads.emplace_back([&, ch] {
            for (int k = 0; k < kFiles; ++k) {
                const int64_t start = 1000 + k * 100;
                const std::string at = "channel " + std::to_string(ch) + " file " + std::to_string(k);
                if (!w->QueueRecordFileInsert(File(t, ch, start, start + 50, 5000), {}))
                    return fail(at + ": not queued");
                if (k % 8 == 7) {
                    if (!w->RunQueued(60000))
                        fail(at + ": queue not run");
                    else if (Scalar("SELECT COUNT(*) FROM \"_DEV\" WHERE channel = " + std::to_string(ch)) != k + 1)
                        fail(at + ": not in the file after RunQueued");
                }
                std::vector<RecordFileRow> rows;
                platform::Event found(true);
                if (!w->QueueSearchFiles({t, ch, 0, start, start + 50}, &rows, &found))
                    return fail(at + ": search refused");
                found.Wait();
                if (rows.size() != 1 || rows[0].StartTime != start)
                    fail(at + ": the search missed it");
                std::vector<uint64_t> n;
                platform::Event counted(true);
                if (!w->QueueCountFinished({t, ch, 0, 0, 0}, {{0, 1000000}}, &n, &counted))
                    return fail(at + ": count refused");
                counted.Wait();
                if (n != std::vector<uint64_t>{uint64_t(k + 1)})
                    fail(at + ": counted " + (n.empty() ? std::string("nothing") : std::to_string(n[0])));
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    w->Stop();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"_DEV\""), kThreads * kFiles);
}

// A search reads the channel, and the device when it names one, from its
// query, and the other fields from the row: each field comes back as
// stored, into rows of an earlier search.
TEST_F(SqlWorkerTest, SearchRowsCarryEveryFieldAsStored)
{
    auto w = StartWorker();
    const std::string t = "_DEV";
    ASSERT_TRUE(w->QueueDeviceInsert(Device(7, "DEV"), t));
    RecordFileRow stored = File(t, 3, 1000, 1600, 4000000000u, 4, "/rec/ch3/1000.mp4");
    stored.DeviceId = 0x8000000000000009ull;  // the top bit set: stored signed
    stored.StrategyId = 0x8000000000000005ull;
    stored.RecordFormat = 2;
    stored.Duration = 600;
    ASSERT_TRUE(w->QueueRecordFileInsert(stored, [&](uint64_t id) { stored.UniqueId = id; }));
    ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 3, 1100, 1200, 5000, 1, "/rec/other-device.mp4"), {}));
    ASSERT_TRUE(w->Flush(60000));
    ASSERT_NE(stored.UniqueId, 0u);
    const struct {
        const char* name;
        uint64_t device;  // 0: any
        size_t found;
    } cases[] = {
        {"the row's device", stored.DeviceId, 1},
        {"any device", 0, 2},
    };
    std::vector<RecordFileRow> found(3, File("_OLD", 1, 1, 2, 3, 9, "/an/earlier/search/with/a/long/path.mp4"));
    for (const auto& c : cases) {
        platform::Event done(true);
        ASSERT_TRUE(w->QueueSearchFiles({t, 3, 0, 900, 2000, c.device}, &found, &done)) << c.name;
        done.Wait();
        ASSERT_EQ(found.size(), c.found) << c.name;
        EXPECT_EQ(found[0], stored) << c.name;
    }
    w->Stop();
}

TEST_F(SqlWorkerTest, SearchFindsFilesWhollyInsideTheRangeAndCountsFinishedOnes)
{
    auto w = StartWorker();
    const std::string t = "_DEV";
    ASSERT_TRUE(w->QueueDeviceInsert(Device(7, "DEV"), t));
    const RecordFileRow files[] = {
        File(t, 0, 1000, 1600, 5000, 1),  // inside
        File(t, 0, 1500, 1900, 5000, 2),  // inside, other type
        File(t, 0, 900, 1100, 5000, 1),  // starts before
        File(t, 0, 1900, 2200, 5000, 1),  // ends after
        File(t, 0, 1200, 0, 0, 1),  // still being written
        File(t, 0, 1300, 1300, 5000, 1),  // ends at its start
        File(t, 1, 1100, 1200, 5000, 1),  // other channel
        File(t, 0, 1700, 1800, 0, 1),  // empty
    };
    for (const auto& f : files)
        ASSERT_TRUE(w->QueueRecordFileInsert(f, {}));

    // Reused, as a server thread reuses it: fewer rows, then more.
    std::vector<RecordFileRow> found;
    auto search = [&](RecordFileQuery q) {
        platform::Event done(true);
        EXPECT_TRUE(w->QueueSearchFiles(q, &found, &done));
        done.Wait();
        std::vector<int64_t> starts;
        for (const RecordFileRow& r : found)
            starts.push_back(r.StartTime);
        return starts;
    };
    EXPECT_EQ(search({t, 0, 0, 1000, 2000}), (std::vector<int64_t>{1000, 1500, 1700}));
    EXPECT_EQ(search({t, 0, 2, 1000, 2000}), (std::vector<int64_t>{1500}));
    EXPECT_EQ(search({t, 0, 0, 0, 0}), (std::vector<int64_t>{900, 1000, 1200, 1300, 1500, 1700, 1900}));

    auto count = [&](RecordFileQuery q) {
        std::vector<uint64_t> n = {12345};
        platform::Event done(true);
        EXPECT_TRUE(w->QueueCountFinished(q, {{q.StartTime, q.EndTime}}, &n, &done));
        done.Wait();
        return n.at(0);
    };
    EXPECT_EQ(count({t, -1, 0, 1000, 2000}), 3u);  // 1000, 1500 and channel 1's 1100
    EXPECT_EQ(count({t, 0, 0, 1000, 2000}), 2u);
    EXPECT_EQ(count({t, -1, 1, 1000, 2000}), 2u);  // type 1 exactly
    EXPECT_EQ(count({"_MISSING", -1, 0, 1000, 2000}), 12345u);  // left as it was
    // Several ranges in one pass, each counted on its own.
    std::vector<uint64_t> per_range;
    platform::Event done(true);
    ASSERT_TRUE(w->QueueCountFinished({t, -1, 0, 0, 0}, {{1000, 1599}, {1000, 1600}, {1100, 2000}}, &per_range, &done));
    done.Wait();
    EXPECT_EQ(per_range, (std::vector<uint64_t>{1, 2, 2}));
    // Counted up to a limit: a file is enough for a day's mark.
    done.Reset();
    ASSERT_TRUE(w->QueueCountFinished({t, -1, 0, 0, 0}, {{1000, 1599}, {1000, 1600}, {1100, 2000}, {2000, 3000}},
                                      &per_range, &done, 1));
    done.Wait();
    EXPECT_EQ(per_range, (std::vector<uint64_t>{1, 1, 1, 0}));
    // A limit of one asks only which ranges hold a file, all ranges at
    // once: each answer is the full count's, capped at one, for every
    // filter, for ranges that end on a file's end, its start or a second
    // before, and for more ranges than one statement takes.
    std::vector<CSQLWorker::TimeRange> ranges;
    for (int64_t first = 850; first <= 2000; first += 50)
        for (int64_t length : {99, 100, 199, 300, 600})
            ranges.push_back({first, first + length});
    ranges.push_back({1600, 1000});
    ranges.push_back({0, 1000000});
    ASSERT_GT(ranges.size(), 64u);
    const RecordFileQuery filters[] = {
        {t, -1, 0, 0, 0, 0}, {t, 0, 0, 0, 0, 0}, {t, 1, 0, 0, 0, 0}, {t, -1, 2, 0, 0, 0},
        {t, 0, 1, 0, 0, 7},  {t, -1, 0, 0, 0, 8}, {t, 3, 0, 0, 0, 0},
    };
    for (const RecordFileQuery& q : filters) {
        SCOPED_TRACE(testing::Message() << "channel " << q.Channel << " type " << q.RecordType << " device "
                                        << q.DeviceId);
        std::vector<uint64_t> all, marks;
        done.Reset();
        ASSERT_TRUE(w->QueueCountFinished(q, ranges, &all, &done));
        done.Wait();
        done.Reset();
        ASSERT_TRUE(w->QueueCountFinished(q, ranges, &marks, &done, 1));
        done.Wait();
        ASSERT_EQ(marks.size(), ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i)
            EXPECT_EQ(marks[i], std::min<uint64_t>(all[i], 1))
                << "range " << ranges[i].first << ".." << ranges[i].second;
    }
}

TEST_F(SqlWorkerTest, CollectionsLeaveOutFilesThatAreStillBeingWritten)
{
    auto w = StartWorker();
    for (const char* serial : {"A", "B"}) {
        const std::string t = std::string("_") + serial;
        ASSERT_TRUE(w->QueueDeviceInsert(Device(serial[0], serial), t));
        ASSERT_TRUE(w->QueueRecordTableInsert({0, uint64_t(serial[0]), t}, {}));
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 10000 - i, 10001 - i, 5000, 1, t + std::to_string(i)), {}));
        ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 20000, 0, 0, 1, t + "/open.mp4"), {}));
        ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 20001, 0, 0, 1, t + "/gone.mp4"), {}));
    }
    open_files_.Add("_A/open.mp4");

    std::vector<RecordFileRow> unfinished, oldest;
    platform::Event done(true);
    ASSERT_TRUE(w->QueueCollectUnfinished(&unfinished, &done));
    done.Wait();
    done.Reset();
    std::vector<std::string> paths;
    for (const auto& r : unfinished)
        paths.push_back(r.FilePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"_A/gone.mp4", "_B/open.mp4", "_B/gone.mp4"}));

    // The oldest overall, not per table: the rows of _A are older.
    ASSERT_TRUE(w->QueueCollectOldest({"_A"}, {}, &oldest, &done));
    done.Wait();
    done.Reset();
    ASSERT_EQ(oldest.size(), size_t(kOldestBatch));
    EXPECT_EQ(oldest.front().StartTime, 10000 - 59);
    EXPECT_EQ(oldest.back().StartTime, 10000 - 10);
    for (const auto& r : oldest)
        EXPECT_EQ(r.TableName, "_A");
}

TEST_F(SqlWorkerTest, OldestFilesComeFromAllTablesUnderTheGivenFolders)
{
    auto w = StartWorker();
    // Two devices (and more table rows naming the first table, as two
    // strategies' devices with one serial give, or with serials that differ
    // only in case: SQLite takes "_a" for "_A"); files interleaved in time,
    // some on a root that is not asked for.
    ASSERT_TRUE(w->QueueRecordTableInsert({0, 1, "_A"}, {}));
    ASSERT_TRUE(w->QueueRecordTableInsert({0, 2, "_B"}, {}));
    ASSERT_TRUE(w->QueueRecordTableInsert({0, 3, "_A"}, {}));
    ASSERT_TRUE(w->QueueRecordTableInsert({0, 4, "_a"}, {}));
    for (const char* t : {"_A", "_B"}) {
        ASSERT_TRUE(w->QueueDeviceInsert(Device(t[1], t + 1), t));
    }
    for (int i = 0; i < 40; ++i) {
        const std::string t = i % 2 ? "_B" : "_A";
        const std::string root = i % 4 == 3 ? "/other/" : "/rec/";
        ASSERT_TRUE(w->QueueRecordFileInsert(File(t, 0, 1000 + i, 1001 + i, 10, 1, root + std::to_string(i)), {}));
    }
    // A folder whose name is a prefix of another's does not match it.
    ASSERT_TRUE(w->QueueRecordFileInsert(File("_A", 0, 1, 2, 10, 1, "/rec2/x"), {}));
    // The oldest file of all, but the only finished one of its channel; the
    // file still being written after it does not count as its newest.
    ASSERT_TRUE(w->QueueRecordFileInsert(File("_B", 1, 500, 560, 10, 1, "/rec/ch1"), {}));
    ASSERT_TRUE(w->QueueRecordFileInsert(File("_B", 1, 600, 0, 0, 1, "/rec/ch1_open"), {}));
    open_files_.Add("/rec/ch1_open");
    std::vector<RecordFileRow> oldest;
    uint64_t recyclable = 0;
    platform::Event done(true);
    ASSERT_TRUE(w->QueueCollectOldest({"/rec/"}, {{"_A", 1}}, &oldest, &done, &recyclable));
    done.Wait();
    std::vector<int64_t> starts;
    for (const auto& r : oldest)
        starts.push_back(r.StartTime);
    // Row 1 of _A (i = 0) is skipped; i = 38 is the newest file of _A's
    // channel 0 and stays, like the one file of _B's channel 1.
    std::vector<int64_t> expected;
    for (int i = 1; i < 38; ++i)
        if (i % 4 != 3)
            expected.push_back(1000 + i);
    EXPECT_EQ(starts, expected);
    // The bytes of all of them, the skipped row too.
    EXPECT_EQ(recyclable, (expected.size() + 1) * 10);
}

TEST_F(SqlWorkerTest, AFileRowIsCompletedByTheIdItsOpeningGotOrInsertedWhole)
{
    auto w = StartWorker();
    ASSERT_TRUE(w->QueueDeviceInsert(Device(1, "A"), "_A"));
    ASSERT_TRUE(w->Flush(-1));
    EXPECT_FALSE(w->ChangeFailed());
    // The closing is queued before the insert has run: it reads the id then.
    RecordFileRow row = File("_A", 0, 1000, 0, 0);
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    ASSERT_TRUE(w->QueueRecordFileOpen(row, id));
    row.EndTime = 1060;
    row.Duration = 60;
    row.FileSize = 5000;
    ASSERT_TRUE(w->QueueRecordFileFinish(row, id));
    // The table of the second file does not exist at its opening: the
    // insert fails, and the closing inserts the finished row instead of
    // waiting for an id that never comes.
    RecordFileRow lost = File("_B", 0, 2000, 0, 0);
    auto lost_id = std::make_shared<std::atomic<uint64_t>>(0);
    ASSERT_TRUE(w->QueueRecordFileOpen(lost, lost_id));
    ASSERT_TRUE(w->QueueDeviceInsert(Device(2, "B"), "_B"));
    lost.EndTime = 2060;
    lost.FileSize = 7000;
    ASSERT_TRUE(w->QueueRecordFileFinish(lost, lost_id));
    // A discarded file's row goes.
    RecordFileRow gone = File("_A", 0, 3000, 0, 0);
    auto gone_id = std::make_shared<std::atomic<uint64_t>>(0);
    ASSERT_TRUE(w->QueueRecordFileOpen(gone, gone_id));
    ASSERT_TRUE(w->QueueRecordFileForget(gone, gone_id));
    ASSERT_TRUE(w->Flush(-1));
    EXPECT_TRUE(w->ChangeFailed());
    EXPECT_EQ(id->load(), 1u);
    EXPECT_EQ(lost_id->load(), 1u);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"_A\""), 1);
    EXPECT_EQ(Scalar("SELECT endTime + size FROM \"_A\" WHERE id = 1"), 1060 + 5000);
    EXPECT_EQ(Scalar("SELECT endTime + size FROM \"_B\""), 2060 + 7000);
}

TEST_F(SqlWorkerTest, RestartPrunesRowsOfTablesThatAreGone)
{
    {
        auto w = StartWorker();
        ASSERT_TRUE(w->QueueDeviceInsert(Device(1, "KEEP"), "_KEEP"));
        ASSERT_TRUE(w->QueueRecordTableInsert({0, 1, "_KEEP"}, {}));
        ASSERT_TRUE(w->QueueDeviceInsert(Device(2, "GONE"), "_GONE"));
        ASSERT_TRUE(w->QueueRecordTableInsert({0, 2, "_GONE"}, {}));
        ASSERT_TRUE(w->QueueRecordFileTableDrop("_GONE"));
        w->Stop();
    }
    auto w = StartWorker();
    std::vector<RecordTableRow> tables;
    platform::Event done(true);
    ASSERT_TRUE(w->QueueLoadRecordTables([&](std::vector<RecordTableRow>&& rows) { tables = rows; }, &done));
    done.Wait();
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].name, "_KEEP");
}

TEST_F(SqlWorkerTest, ADatabaseThatCannotOpenStillAnswersEveryRead)
{
    CSQLWorker w((dir_ / "no" / "such" / "Schedora.db").string(), nullptr);
    EXPECT_FALSE(w.Start());
    EXPECT_TRUE(w.QueueStrategyInsert(StrategyRow{}, [](uint64_t) { ADD_FAILURE() << "no id without a database"; }));
    std::vector<StrategyRow> rows;
    platform::Event done(true);
    ASSERT_TRUE(w.QueueLoadStrategies(&rows, &done));
    done.Wait();
    EXPECT_TRUE(rows.empty());
    w.Stop();
}

}  // namespace
}  // namespace cantorel
