// The cantorel program as a process: single instance, stop by Operate 18
// and by SIGTERM, a plan that survives a restart, no answer that passes for
// ready before it is, and an interface that keeps answering under hostile
// clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "box_reader.h"
#include "cantorel_daemon.h"
#include "devsim_recording.h"
#include "http_test_client.h"
#include "journal_files.h"
#include "library_bindings.h"
#include "other_account.h"
#include "system/folder_lock.h"
#include "system/named_lock.h"
#include "test_clips.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Daemon = testsupport::CantorelDaemon;

std::string Doc(int op, const std::string& fields = "")
{
    return "<Schedora><Operate>" + std::to_string(op) + "</Operate>" + fields + "</Schedora>";
}

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The paths Operate 17 finds over the times of the simulator's row r, of
// its channel.
std::vector<std::string> SearchedPaths(uint16_t port, const cantorel_test::FileRow& r)
{
    using cantorel_test::F;
    const cantorel_test::Reply found = cantorel_test::Parse(
        testing_http::Post(port, cantorel_test::Doc(17, F("Channel", r.channel) + F("RecordFormat", 1) +
                                                            F("RecordType", 0) +
                                                            F("DeviceId", (long long)cantorel_test::kSimulatorDeviceId) +
                                                            F("StrategyId", 1) + F("StartTime", r.start) +
                                                            F("EndTime", r.end)))
            .body);
    std::vector<std::string> paths;
    for (const auto& e : found.Entries("RecordFileList", "RecordFile"))
        paths.push_back(e.at("FilePath"));
    return paths;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = fs::temp_directory_path() / ("cantoreld_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        // The lock probe below looks where the daemons keep their lock.
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_runtime_ = old ? old : "";
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    }
    void TearDown() override
    {
        if (saved_runtime_.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
        fs::remove_all(home_);
    }

    bool LockHeld() { return platform::NamedLock::IsHeld("Cantorel_77"); }
    // Polls (every 20 ms, at most seconds) until pred holds.
    template <typename Pred>
    static bool Await(Pred pred, int seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    fs::path home_;
    std::string saved_runtime_;
};

TEST_F(DaemonTest, OperateEighteenStopsTheDaemonAndFreesTheLock)
{
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    EXPECT_TRUE(LockHeld());
    EXPECT_EQ(testing_http::Put(port, Doc(18, "<GlobalFlag>1</GlobalFlag>")).body, "");
    EXPECT_FALSE(d.Exited());
    EXPECT_EQ(testing_http::Put(port, Doc(18, "<GlobalFlag>2</GlobalFlag>")).body, "");
    const int status = d.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << d.Log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(LockHeld());
    EXPECT_NE(d.Log().find("stopped"), std::string::npos);
    // Stopping normally leaves no crash report behind.
    for (const auto& e : fs::directory_iterator(home_))
        EXPECT_NE(e.path().extension(), ".crash") << e.path();
}

TEST_F(DaemonTest, ACrashWhileRunningLeavesAReport)
{
    Daemon d(home_);
    ASSERT_NE(d.WaitStarted(), 0) << d.Log();
    kill(d.pid(), SIGSEGV);
    const int status = d.WaitExit();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    int reports = 0;
    for (const auto& e : fs::directory_iterator(home_))
        reports += e.path().filename().string().rfind("Cantorel_x738A_", 0) == 0 && e.path().extension() == ".crash";
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(LockHeld());
}

// One server per data folder, whoever starts it in whichever session (a
// service, another user, a manual start), and one per session, whose lock
// the client probes. A refused start says why, ends with status 1 before
// it listens, and leaves the running server as it was.
TEST_F(DaemonTest, ASecondServerOnTheDataFolderOrInTheSessionRefusesToStart)
{
    Daemon first(home_);
    const uint16_t port = first.WaitStarted();
    ASSERT_NE(port, 0) << first.Log();
    const fs::path other = home_ / "other";
    fs::create_directories(other);
    const struct {
        const char* name;
        fs::path data;
        std::map<std::string, std::string> env;
        const char* says;
    } cases[] = {
        {"the same data folder in the same session", home_, {}, "another cantorel uses the data folder"},
        {"the same data folder in another session",
         home_,
         {{"XDG_RUNTIME_DIR", other.string()}, {"TMPDIR", other.string()}},
         "another cantorel uses the data folder"},
        {"another data folder in the same session", other, {{"XDG_RUNTIME_DIR", home_.string()}},
         "another instance runs in this session"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon second(c.data, {"--port", "0"}, c.env);
        const int status = second.WaitExit(10);
        ASSERT_TRUE(WIFEXITED(status)) << status << second.Log();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(second.Log().find(c.says), std::string::npos) << second.Log();
        EXPECT_EQ(second.Log().find("listening"), std::string::npos) << second.Log();
        // The first one runs on, and holds both locks.
        EXPECT_EQ(testing_http::Put(port, Doc(2, "<StrategyName>after" + std::to_string(n++) + "</StrategyName>")).body,
                  "");
        EXPECT_TRUE(LockHeld());
        EXPECT_TRUE(platform::FolderLock::IsHeld(home_.string()));
    }
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.WaitExit(), 0);
}

// A cleaning script or a temporary-files cleaner deletes the lock files
// beside the data of a running server: a second server on the folder, from
// another session, is refused all the same.
TEST_F(DaemonTest, DeletedLockFilesLetNoSecondServerOntoTheDataFolder)
{
    Daemon first(home_);
    const uint16_t port = first.WaitStarted();
    ASSERT_NE(port, 0) << first.Log();
    const fs::path other = home_ / "other";
    fs::create_directories(other);
    for (const auto& e : fs::directory_iterator(home_))
        if (e.path().extension() == ".lock")
            fs::remove(e.path());
    Daemon second(home_, {"--port", "0"}, {{"XDG_RUNTIME_DIR", other.string()}, {"TMPDIR", other.string()}});
    const int status = second.WaitExit(10);
    ASSERT_TRUE(WIFEXITED(status)) << status << second.Log();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(second.Log().find("another cantorel uses the data folder"), std::string::npos) << second.Log();
    EXPECT_EQ(second.Log().find("listening"), std::string::npos) << second.Log();
    EXPECT_EQ(testing_http::Put(port, Doc(2, "<StrategyName>still</StrategyName>")).body, "");
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.WaitExit(), 0);
}

TEST_F(DaemonTest, SigtermStopsCleanlyAndARestartKeepsThePlan)
{
    std::string before;
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        ASSERT_EQ(testing_http::Put(port, Doc(2, "<StrategyMode>1</StrategyMode><StrategyName>Kept</StrategyName>"))
                      .body,
                  "");
        before = testing_http::Post(port, Doc(1)).body;
        kill(d.pid(), SIGTERM);
        const int status = d.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << d.Log();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(d.Log().find("signal TERM received"), std::string::npos) << d.Log();
    }
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    EXPECT_EQ(testing_http::Post(port, Doc(1)).body, before);
    EXPECT_NE(before.find("<StrategyName>Kept</StrategyName>"), std::string::npos);
    kill(d.pid(), SIGINT);
    EXPECT_EQ(d.WaitExit(), 0);
}

// Another user of the machine reaches the loopback port as easily as the
// server's own: its requests, commands and queries alike, are answered 403
// and logged, do nothing (the plan stays, the server runs on) and leak
// nothing; the server's own user is served as before.
TEST_F(DaemonTest, AnotherUsersRequestsAreRefusedAndChangeNothing)
{
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    ASSERT_EQ(testing_http::Put(port, Doc(2, "<StrategyName>Mine</StrategyName>")).body, "");
    const std::string plan = testing_http::Post(port, Doc(1)).body;
    ASSERT_NE(plan.find("<StrategyName>Mine</StrategyName>"), std::string::npos) << plan;

    const struct {
        const char* name;
        const char* method;
        std::string body;
    } requests[] = {
        {"list the plan", "POST", Doc(1)},
        {"add a strategy", "PUT", Doc(2, "<StrategyName>Theirs</StrategyName>")},
        {"stop the server", "PUT", Doc(18, "<GlobalFlag>2</GlobalFlag>")},
    };
    testsupport::OtherAccount other([&](int report) {
        for (const auto& r : requests) {
            testing_http::RawConnection c(port);
            if (!c.Connected()) {
                testsupport::Report(report, "no connection");
                continue;
            }
            c.Send(std::string(r.method) + " /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Type: application/xml\r\nContent-Length: " +
                   std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
            const std::string answer = c.ReadAll(10000);
            const bool leaked = answer.find("Mine") != std::string::npos;
            testsupport::Report(report, answer.substr(0, answer.find('\r')) + (leaked ? " with the plan" : ""));
        }
        return 0;
    });
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(other.ReadLine(), "HTTP/1.1 403 Forbidden");
    }
    EXPECT_EQ(other.WaitExit(), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a stop would be under way by now
    EXPECT_FALSE(d.Exited()) << d.Log();
    EXPECT_EQ(testing_http::Post(port, Doc(1)).body, plan);
    EXPECT_NE(d.Log().find("request of user " + std::to_string(testsupport::kOtherUid) + " refused"),
              std::string::npos)
        << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// Without a runtime folder (a service, cron, su) the session lock lives in
// a folder of the user's own below the shared temporary folder: a lock
// file another user made (and holds) in the temporary folder itself keeps
// no server from starting, and the client's probe finds the server's own.
TEST_F(DaemonTest, ALockPlantedByAnotherUserInTheTemporaryFolderDoesNotStopTheServer)
{
    const fs::path shared = home_ / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    testsupport::OtherAccount other([&](int report) {
        const std::string planted = (shared / "Cantorel_77.lock").string();
        const int fd = open(planted.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            testsupport::Report(report, "cannot plant " + planted + ": " + std::strerror(errno));
            return 1;
        }
        testsupport::Report(report, "planted");
        pause();
        return 0;
    });
    ASSERT_EQ(other.ReadLine(), "planted");

    Daemon d(home_, {"--port", "0"}, {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", shared.string()}});
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    EXPECT_EQ(testing_http::Put(port, Doc(2, "<StrategyName>Started</StrategyName>")).body, "");
    const fs::path own = shared / ("talvoro-locks-" + std::to_string(getuid()));
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(platform::NamedLock::IsHeld("Cantorel_77", own.string()));
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// Recording over the real libraries from the device simulator's two
// channels (H.264 with G.711 A-law, H.265) into files of 60 s, the daemon
// killed with SIGKILL seven seconds into them. After a restart every
// interrupted file is finished: ffprobe reads it with the right codecs,
// ffmpeg decodes it without a word, it holds what the simulator sent into
// it but for less than a second, its row is complete and agrees with its
// name and its media, Operate 17 lists it, and recording goes on in new
// files. One file is left as a recovery killed half-way would leave it;
// the restart finishes it once. A library that cannot be loaded or a
// refused login fails with the reason.
class DaemonRecordingTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        std::string why;
        auto devices = cantorel::LoadDeviceLibrary(TALVORO_BIN_DIR, &why);
        if (!devices || !why.empty())
            FAIL() << "device access library not ready for recording: " << why;
        if (!cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why))
            FAIL() << "conversion library not ready: " << why;
        sim_ = cantorel_test::StartRecordingSimulator(&why);
        ASSERT_TRUE(sim_) << why;
        if (const std::string no = cantorel_test::CannotLogInTo(*devices, *sim_); !no.empty())
            FAIL() << no;
        fs::create_directories(home_ / "rec");
        std::ofstream(home_ / "config.ini") << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA="
                                            << (home_ / "rec").string() << "\n";
    }
    void TearDown() override
    {
        if (sim_)
            sim_->Stop();
        DaemonTest::TearDown();
    }

    void Configure(uint16_t port)
    {
        std::string week;
        for (int d = 0; d < 7; ++d)
            week += cantorel_test::F("TimeSegment" + std::to_string(d), std::string(24, 'A'));
        for (const std::string& doc : cantorel_test::SimulatorPlan(sim_->port(), 60, week))
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
    }
    std::vector<cantorel_test::FileRow> Rows(const std::string& where)
    {
        return cantorel_test::SimulatorFileRows(home_ / "Schedora.db", where);
    }
    static double WallSeconds()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::unique_ptr<devsim::Device> sim_;
};

TEST_F(DaemonRecordingTest, FilesInterruptedBySigkillAreFinishedAtTheNextStart)
{
    std::vector<cantorel_test::FileRow> interrupted;
    std::map<std::string, double> opened_at;
    double killed_at = 0;
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        Configure(port);
        // When each file appeared (within a poll of 20 ms): from then on
        // the simulator's frames go into it.
        ASSERT_TRUE(Await(
            [&] {
                std::error_code ec;
                for (fs::recursive_directory_iterator it(home_ / "rec", ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".mp4" && !opened_at.count(it->path().string()))
                        opened_at[it->path().string()] = WallSeconds();
                return opened_at.size() == 2;
            },
            30))
            << d.Log();
        ASSERT_TRUE(Await([&] { return Rows("endTime = 0").size() == 2; }, 30)) << d.Log();
        double latest = 0;
        for (const auto& [path, at] : opened_at)
            latest = std::max(latest, at);
        ASSERT_TRUE(Await([&] { return WallSeconds() >= latest + 7; }, 30));
        killed_at = WallSeconds();
        kill(d.pid(), SIGKILL);
        const int status = d.WaitExit();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        interrupted = Rows("endTime = 0");
        ASSERT_EQ(interrupted.size(), 2u);
        EXPECT_TRUE(Rows("endTime > 0").empty()) << "no file ended before the kill";
    }
    ASSERT_TRUE(mp4test::LeaveHalfRecovered(interrupted[1].path));

    const int64_t restarted = time(nullptr);
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    const std::string ids = std::to_string(interrupted[0].id) + ", " + std::to_string(interrupted[1].id);
    ASSERT_TRUE(Await([&] { return Rows("endTime > 0 AND id IN (" + ids + ")").size() == 2; }, 30)) << d.Log();

    for (const cantorel_test::FileRow& before : interrupted) {
        SCOPED_TRACE(before.path);
        const auto rows = Rows("id = " + std::to_string(before.id));
        ASSERT_EQ(rows.size(), 1u);
        const cantorel_test::FileRow& r = rows[0];
        // The row is queued before the line is written: wait for the line.
        EXPECT_TRUE(Await([&] { return d.Log().find("start-up recovery: " + r.path + " finished") != std::string::npos; },
                          10))
            << d.Log();

        // It plays, with the channel's codecs, and ffmpeg has nothing to say.
        const std::string probe =
            testsupport::Probe(r.path, "stream=codec_type,codec_name:format=duration", false, "");
        ASSERT_FALSE(probe.empty()) << "ffprobe reads it";
        EXPECT_NE(probe.find(r.channel == 0 ? "codec_name=h264" : "codec_name=hevc"), std::string::npos) << probe;
        if (r.channel == 0) {
            EXPECT_NE(probe.find("codec_name=pcm_alaw"), std::string::npos) << probe;
        }
        EXPECT_EQ(testsupport::DecodeComplaints(r.path), "");

        // It keeps what was sent into it before the kill but for less than
        // a second: the mdat being gathered (half a second at most) and the
        // pictures still on their way.
        ASSERT_TRUE(opened_at.count(r.path));
        const double sent = killed_at - opened_at[r.path];
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        EXPECT_GE(seconds, sent - 1.0) << "sent for " << sent << " s";
        EXPECT_LE(seconds, sent + 0.2);

        // Its row agrees with its name, its media and its size.
        EXPECT_EQ(r.path, cantorel_test::SimulatorFilePath(home_ / "rec", r));
        EXPECT_EQ(r.end - r.start, r.duration);
        EXPECT_LE(std::abs(double(r.duration) - seconds), 0.5 + 0.04);
        EXPECT_EQ(uint64_t(r.size), fs::file_size(r.path));

        // One moov, also for the file whose recovery was cut short.
        const std::vector<uint8_t> file = [&] {
            std::ifstream in(r.path, std::ios::binary);
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        }();
        std::vector<mp4test::Box> top;
        std::string why;
        ASSERT_TRUE(mp4test::ParseFile(file, top, why)) << why;
        EXPECT_EQ(mp4test::Count(top, "moov"), 1u);

        // Operate 17 lists it.
        EXPECT_EQ(SearchedPaths(port, r), std::vector<std::string>{r.path});
    }

    // Recording goes on in new files, which a stop closes as ever.
    const std::string since = "startTime >= " + std::to_string(restarted);
    ASSERT_TRUE(Await(
        [&] {
            const auto rows = Rows(since);
            return rows.size() >= 2 && rows.front().channel == 0 && rows.back().channel == 1 &&
                   fs::exists(rows.front().path) && fs::file_size(rows.front().path) > 0;
        },
        30))
        << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    for (const cantorel_test::FileRow& r : Rows(since)) {
        EXPECT_GT(r.end, 0) << r.path;
        EXPECT_FALSE(testsupport::Probe(r.path, "format=duration").empty()) << r.path;
    }
}

// The wall clock steps back two minutes (a time service's correction)
// while both channels' files are open. Each file still ends after its
// Duration of media, and its row holds that length with an end that is its
// start plus the length, so a search by its times finds it. The step is
// made by a preloaded library that shifts the server's wall clock only.
// The operator's client gives the recording device a new serial (after a
// configuration import, say): its recordings go on into the file table it
// was given when added, through two restarts; every file recorded, those
// of the new serial's folder too, has its row and is found by a search.
TEST_F(DaemonRecordingTest, ANewSerialKeepsTheTableAndEveryRecordingIsFound)
{
    using cantorel_test::F;
    const std::string week = [] {
        std::string w;
        for (int d = 0; d < 7; ++d)
            w += F("TimeSegment" + std::to_string(d), std::string(24, 'A'));
        return w;
    }();
    auto finished_in = [&](const std::string& folder) {
        size_t n = 0;
        for (const auto& r : Rows("endTime > 0"))
            n += r.path.find("/" + folder + "/") != std::string::npos;
        return n;
    };
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        for (const std::string& doc : cantorel_test::SimulatorPlan(sim_->port(), 2, week))
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
        ASSERT_TRUE(Await([&] { return finished_in("SIM0000001") >= 2; }, 40)) << d.Log();
        ASSERT_EQ(testing_http::Put(port, Doc(7, F("DeviceId", 5) + F("StrategyId", 1) +
                                                      F("MediaPort", sim_->port()) + F("CmdPort", sim_->port()) +
                                                      F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") +
                                                      F("UserName", "admin") + F("Password", "secret") +
                                                      F("Address", "127.0.0.1") + F("SerialNum", "SIM0000002")))
                      .body,
                  "");
        ASSERT_TRUE(Await([&] { return finished_in("SIM0000002") >= 2; }, 40)) << d.Log();
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.WaitExit(), 0) << d.Log();
    }
    // A power cut came between a file of the new serial's folder and its
    // row: the next start adopts the file into the device's table.
    {
        SQLite::Database db((home_ / "Schedora.db").string(), SQLite::OPEN_READWRITE);
        db.exec("DELETE FROM \"_SIM0000001\" WHERE id = (SELECT id FROM \"_SIM0000001\" WHERE path LIKE "
                "'%/SIM0000002/%' AND size > 1024 ORDER BY startTime DESC LIMIT 1)");
        ASSERT_EQ(db.getChanges(), 1);
    }
    {
        // After a restart the device records on into the same table.
        Daemon d(home_);
        ASSERT_NE(d.WaitStarted(), 0) << d.Log();
        const size_t before = finished_in("SIM0000002");
        ASSERT_TRUE(Await([&] { return finished_in("SIM0000002") >= before + 2; }, 40)) << d.Log();
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.WaitExit(), 0) << d.Log();
        EXPECT_EQ(d.Log().find("no such table"), std::string::npos) << d.Log();
        EXPECT_NE(d.Log().find("had no row: finished and listed"), std::string::npos) << d.Log();
    }
    // Every file recorded has its row in the device's one table.
    std::set<std::string> recorded, indexed;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_ / "rec", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mp4")
            recorded.insert(it->path().string());
    for (const auto& r : Rows("1"))
        indexed.insert(r.path);
    for (const std::string& path : recorded)
        EXPECT_TRUE(indexed.count(path)) << path << " has no row";
    ASSERT_GE(recorded.size(), 6u);

    // After the second restart a search of each channel finds each.
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    std::set<std::string> found;
    for (const int channel : {0, 1}) {
        cantorel_test::FileRow all{};
        all.channel = channel;
        all.start = 1;
        all.end = int64_t(time(nullptr)) + 3600;
        for (const std::string& path : SearchedPaths(port, all))
            found.insert(path);
    }
    // (A search lists finished files of over 1 KiB that last a second.)
    size_t searchable = 0;
    for (const auto& r : Rows("endTime > startTime AND size > 1024")) {
        ++searchable;
        EXPECT_TRUE(found.count(r.path)) << r.path << " is not found by a search";
    }
    EXPECT_GE(searchable, 6u);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(DaemonRecordingTest, AWallClockStepBackLeavesEachRowItsMediaLength)
{
    constexpr int64_t kStep = -120;
    constexpr int kDuration = 12;
    // A step back across midnight would end the files by their day.
    for (;;) {
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        if (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec >= 300)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    const fs::path shift = home_ / "clock_shift";
    const int64_t zero = 0;
    WriteBytes(shift, std::string(reinterpret_cast<const char*>(&zero), sizeof zero));
    Daemon d(home_, {"--port", "0"}, {{"LD_PRELOAD", CLOCK_SHIFT_PRELOAD}, {"CLOCK_SHIFT_FILE", shift.string()}});
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    std::string week;
    for (int day = 0; day < 7; ++day)
        week += cantorel_test::F("TimeSegment" + std::to_string(day), std::string(24, 'A'));
    for (const std::string& doc : cantorel_test::SimulatorPlan(sim_->port(), kDuration, week))
        ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
    ASSERT_TRUE(Await([&] { return Rows("endTime = 0").size() == 2; }, 30)) << d.Log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    {
        const int fd = open(shift.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &kStep, sizeof kStep, 0), ssize_t(sizeof kStep));
        close(fd);
    }
    const int64_t stepped_at = time(nullptr);
    // The first file of each channel ends by its length of media.
    std::vector<cantorel_test::FileRow> ended;
    ASSERT_TRUE(Await(
        [&] {
            ended = Rows("size > 0 AND startTime >= " + std::to_string(stepped_at - 30));
            return ended.size() == 2;
        },
        40))
        << d.Log();
    // Files opened after the step are named by the stepped clock: the
    // server's clock did step.
    ASSERT_TRUE(Await([&] { return !Rows("startTime < " + std::to_string(stepped_at - 60)).empty(); }, 20)) << d.Log();
    for (const cantorel_test::FileRow& r : ended) {
        SCOPED_TRACE(r.path);
        const std::string probe = testsupport::Probe(r.path, "format=duration", false, "");
        ASSERT_FALSE(probe.empty()) << "ffprobe reads it";
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        EXPECT_GE(seconds, kDuration - 0.5);
        EXPECT_LE(std::abs(double(r.duration) - seconds), 1.0) << probe;
        EXPECT_EQ(r.end - r.start, r.duration);
        EXPECT_EQ(SearchedPaths(port, r), std::vector<std::string>{r.path}) << "a search by its times finds it";
    }
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(DaemonTest, FailsWhenItCannotListenOrIsCalledWrongly)
{
    // A port that is taken.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    {
        Daemon d(home_, {"--port", std::to_string(ntohs(addr.sin_port))});
        const int status = d.WaitExit();
        ASSERT_TRUE(WIFEXITED(status)) << d.Log();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(d.Log().find("cannot listen"), std::string::npos) << d.Log();
    }
    close(s);
    EXPECT_FALSE(LockHeld());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "70000"}, {"--port"}, {"--verbose"}, {"--port", "12ab"}}) {
        Daemon d(home_, args);
        const int status = d.WaitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << args.back();
    }
}

// Sets or clears the immutable attribute (root only); "" or why not.
std::string SetImmutable(const fs::path& path, bool on)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("open: ") + std::strerror(errno);
    int flags = 0;
    std::string why;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            why = std::string("FS_IOC_SETFLAGS (needs root and a filesystem that keeps the attribute): ") +
                  std::strerror(errno);
    }
    close(fd);
    return why;
}

// A Schedora.db that cannot be opened or read ends the start with the
// reason and status 1, before the port listens: the server neither runs
// without its plan (recording nothing, answering changes it cannot keep)
// nor makes a new database in its place. The file stays byte for byte.
TEST_F(DaemonTest, ADatabaseThatCannotBeOpenedOrReadStopsTheStart)
{
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        ASSERT_EQ(testing_http::Put(port, Doc(2, "<StrategyName>kept</StrategyName>")).body, "");
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.WaitExit(), 0) << d.Log();
    }
    const fs::path db = home_ / "Schedora.db";
    const std::string good = ReadBytes(db);
    ASSERT_GT(good.size(), 4096u) << "a database of several pages";
    // Cleared on every way out, so that the folder can be removed.
    struct Mutable {
        fs::path path;
        ~Mutable() { SetImmutable(path, false); }
    } clear{db};

    const struct {
        const char* name;
        std::function<std::string()> damage;  // "" or why it cannot be done here
    } cases[] = {
        {"a header that is not SQLite's",
         [&] {
             WriteBytes(db, "not a database!!" + good.substr(16));
             return std::string();
         }},
        {"cut to its first page",
         [&] {
             WriteBytes(db, good.substr(0, 4096));
             return std::string();
         }},
        {"cut inside its header",
         [&] {
             WriteBytes(db, good.substr(0, 50));
             return std::string();
         }},
        {"immutable",
         [&] {
             WriteBytes(db, good);
             return SetImmutable(db, true);
         }},
        {"a folder",
         [&] {
             fs::remove(db);
             fs::create_directory(db);
             return std::string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetImmutable(db, false);
        fs::remove_all(db);
        for (const char* side : {"Schedora.db-wal", "Schedora.db-shm"})
            fs::remove(home_ / side);
        const std::string why = c.damage();
        ASSERT_EQ(why, "") << "the damage cannot be made";
        const bool folder = fs::is_directory(db);
        const std::string before = folder ? "" : ReadBytes(db);
        Daemon d(home_);
        const int status = d.WaitExit(15);
        ASSERT_TRUE(WIFEXITED(status)) << status << d.Log();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(d.Log().find("Schedora.db cannot be opened or read; not starting"), std::string::npos) << d.Log();
        EXPECT_EQ(d.Log().find("listening"), std::string::npos) << d.Log();
        EXPECT_FALSE(LockHeld());
        if (folder) {
            EXPECT_TRUE(fs::is_empty(db));
        } else {
            EXPECT_TRUE(ReadBytes(db) == before) << "the file is left as it was";
        }
    }
    // Mended by its owner, it serves the plan again.
    SetImmutable(db, false);
    fs::remove_all(db);
    WriteBytes(db, good);
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    EXPECT_NE(testing_http::Post(port, Doc(1)).body.find("<StrategyName>kept</StrategyName>"), std::string::npos);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// The recorder writes plain MP4 when the conversion library has no
// journaled format. Such a file, closed by its writer but with its row's
// completion lost (a kill between the two), plays as it is: the next start
// keeps it byte for byte and completes its row from its index, so a search
// finds it. One cut before its index cannot be proven to hold nothing: it
// is left as it is, row and all; so is a fragmented MP4 of another program
// (its index lists no sample: they lie in its fragments), which plays, at a
// row's path or without a row in today's folder.
TEST_F(DaemonTest, AClosedPlainMp4WithAnOpenRowIsKeptAndItsRowFinished)
{
    std::string why;
    auto converter = cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why);
    if (!converter)
        FAIL() << "conversion library not ready: " << why;
    ASSERT_EQ(converter->Initialize(), 0);
    fs::create_directories(home_ / "rec");
    std::ofstream(home_ / "config.ini") << "[Cantorel]\nVolumeFree=1\n[Storage]\nA=" << (home_ / "rec").string()
                                        << "\n";
    // The plan of the simulator's device and its channel 0, their strategy
    // not recording (mode 3: the device is not logged in to).
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        std::vector<std::string> plan = cantorel_test::SimulatorPlan(1, 60, "");
        plan[0] = cantorel_test::Doc(2, cantorel_test::F("StrategyMode", 3) + cantorel_test::F("StrategyName", "off"));
        plan.pop_back();
        for (const std::string& doc : plan)
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
        kill(d.pid(), SIGTERM);
        ASSERT_EQ(d.WaitExit(), 0) << d.Log();
    }

    // Ten seconds of the fixture clip with A-law beside it, as the
    // conversion writes them in its plain format.
    std::string plain;
    int handle = -1;
    ASSERT_EQ(converter->CreateStream(
                  &handle, cantorel::kConverterFormatMp4,
                  [](int, double, const uint8_t* data, uint64_t length, uint64_t, void* user) {
                      if (data && length)
                          static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
                  },
                  &plain),
              0);
    for (const framebuilder::Frame& f :
         testsupport::ClipFrames("h264_352x288_baseline.h264", "tone.alaw", {.loops = 5})) {
        const std::vector<uint8_t> bytes = framebuilder::Serialize({f}, false);
        ASSERT_EQ(converter->Input(handle, bytes.data(), bytes.size()), 0);
    }
    ASSERT_EQ(converter->Destroy(handle), 0);
    std::vector<mp4test::Box> boxes;
    const std::vector<uint8_t> plain_bytes(plain.begin(), plain.end());
    ASSERT_TRUE(mp4test::ParseFile(plain_bytes, boxes, why)) << why;
    ASSERT_EQ(mp4test::Count(boxes, "free"), 0u) << "the plain format has no journal";
    const mp4test::Box* moov = mp4test::Find(boxes, "moov");
    ASSERT_NE(moov, nullptr);

    // Two recordings of today whose rows were left open: one closed, one
    // cut before its index.
    tm today{};
    const time_t now = time(nullptr);
    localtime_r(&now, &today);
    today.tm_hour = 10;
    today.tm_min = 0;
    today.tm_sec = 0;
    today.tm_isdst = -1;
    const int64_t ten = int64_t(mktime(&today));
    struct File {
        cantorel_test::FileRow row;
        std::string bytes;
    };
    // A hundred frames in fragments behind an empty moov, as ffmpeg writes
    // them for streaming.
    const testsupport::RunResult made = testsupport::Run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=50:duration=2", "-c:v",
         "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov",
         (home_ / "fragmented.mp4").string()});
    ASSERT_EQ(made.status, 0) << "ffmpeg makes a fragmented MP4: " << made.err;
    const std::string fragmented = ReadBytes((home_ / "fragmented.mp4").string());
    ASSERT_EQ(testsupport::ProbeValue(testsupport::Probe((home_ / "fragmented.mp4").string(), "stream=nb_read_frames",
                                                         true, "v:0"),
                                      "nb_read_frames"),
              "100");
    std::vector<File> files = {{{0, ten, 0, 0, 0, 0, 1, ""}, plain},
                               {{0, ten + 600, 0, 0, 0, 0, 1, ""}, plain.substr(0, moov->offset)},
                               {{0, ten + 1200, 0, 0, 0, 0, 1, ""}, fragmented}};
    {
        SQLite::Database sql((home_ / "Schedora.db").string(), SQLite::OPEN_READWRITE);
        for (File& f : files) {
            f.row.path = cantorel_test::SimulatorFilePath(home_ / "rec", f.row);
            fs::create_directories(fs::path(f.row.path).parent_path());
            WriteBytes(f.row.path, f.bytes);
            SQLite::Statement st(sql, "INSERT INTO \"_SIM0000001\" (devId, channel, startTime, endTime, type, "
                                      "format, duration, size, path, strategy) VALUES (?1, 0, ?2, 0, 1, 1, 0, 0, ?3, 1)");
            st.bind(1, int64_t(cantorel_test::kSimulatorDeviceId));
            st.bind(2, f.row.start);
            st.bind(3, f.row.path);
            ASSERT_EQ(st.exec(), 1);
        }
    }
    // The same file in today's folder without a row, where the server looks
    // for recordings whose row a power cut lost.
    const cantorel_test::FileRow unlisted{0, ten + 1800, 0, 0, 0, 0, 1, ""};
    const std::string rowless = cantorel_test::SimulatorFilePath(home_ / "rec", unlisted);
    WriteBytes(rowless, fragmented);

    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    const std::string& closed = files[0].row.path;
    const std::string& cut = files[1].row.path;
    const std::string& foreign = files[2].row.path;
    ASSERT_TRUE(Await([&] { return d.Log().find("start-up recovery: " + cut) != std::string::npos; }, 30)) << d.Log();
    ASSERT_TRUE(Await([&] { return d.Log().find("start-up recovery: " + foreign) != std::string::npos; }, 30))
        << d.Log();
    ASSERT_TRUE(Await([&] { return cantorel_test::SimulatorFileRows(home_ / "Schedora.db", "size > 0").size() == 1; },
                      30))
        << d.Log();

    const auto rows = cantorel_test::SimulatorFileRows(home_ / "Schedora.db", "1");
    ASSERT_EQ(rows.size(), 3u) << d.Log();
    const cantorel_test::FileRow& kept = rows[0];
    EXPECT_EQ(kept.path, closed);
    EXPECT_TRUE(ReadBytes(closed) == files[0].bytes) << "kept byte for byte";
    const std::string probe = testsupport::Probe(closed, "stream=codec_name:format=duration", false, "");
    ASSERT_FALSE(probe.empty()) << "ffprobe reads it";
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_EQ(testsupport::DecodeComplaints(closed), "");
    const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
    EXPECT_GE(seconds, 9.0);
    EXPECT_LE(std::abs(double(kept.duration) - seconds), 0.6) << probe;
    EXPECT_EQ(kept.end - kept.start, kept.duration);
    EXPECT_EQ(uint64_t(kept.size), fs::file_size(closed));
    EXPECT_EQ(SearchedPaths(port, kept), std::vector<std::string>{closed});

    // The cut one: untouched, its row still open.
    EXPECT_EQ(rows[1].path, cut);
    EXPECT_EQ(rows[1].end, 0);
    EXPECT_TRUE(ReadBytes(cut) == files[1].bytes);
    EXPECT_NE(d.Log().find("start-up recovery: " + cut + " left for the next start"), std::string::npos) << d.Log();

    // The fragmented one: kept byte for byte, its row too, said in the log.
    EXPECT_EQ(rows[2].path, foreign);
    EXPECT_EQ(rows[2].end, 0);
    EXPECT_TRUE(ReadBytes(foreign) == fragmented) << "another program's MP4 was changed or deleted";
    EXPECT_NE(d.Log().find("start-up recovery: " + foreign + " left for the next start: not a recording of this server"),
              std::string::npos)
        << d.Log();
    ASSERT_TRUE(Await([&] { return d.Log().find("start-up recovery: " + rowless) != std::string::npos; }, 30))
        << d.Log();
    EXPECT_TRUE(ReadBytes(rowless) == fragmented) << "another program's MP4 without a row was changed or deleted";
    EXPECT_NE(d.Log().find("start-up recovery: " + rowless + " has no row; left for the next start: not a recording"),
              std::string::npos)
        << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

bool HasStatus(const std::string& body, int status)
{
    return body.find("<StatusCode>" + std::to_string(status) + "</StatusCode>") != std::string::npos;
}

TEST_F(DaemonTest, NothingPassesForReadyBeforeThePlanIsLoaded)
{
    Daemon d(home_);
    const uint16_t port = d.WaitListening();
    ASSERT_NE(port, 0) << d.Log();
    // From the first moment the port accepts: a strategy list, then a
    // command, as a client that takes the first answer for "ready" would.
    bool ready = false;
    int pairs = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready && std::chrono::steady_clock::now() < give_up && !d.Exited()) {
        const auto list = testing_http::Post(port, Doc(1));
        ASSERT_EQ(list.curl_code, 0);
        const auto add = testing_http::Put(port, Doc(2, "<StrategyName>s" + std::to_string(pairs++) + "</StrategyName>"));
        const bool list_is_real = list.body.find("<RecordStrategyList") != std::string::npos;
        if (list_is_real) {
            EXPECT_FALSE(HasStatus(list.body, 4)) << list.body;
            // Once a list came, commands are carried out.
            EXPECT_EQ(add.body, "") << "pair " << pairs;
            ready = true;
        } else {
            EXPECT_TRUE(HasStatus(list.body, 4)) << list.body;
            EXPECT_TRUE(add.body.empty() || HasStatus(add.body, 4)) << add.body;
        }
    }
    ASSERT_TRUE(ready) << d.Log();
    // The plan of ./scripts/run, right after the first answer.
    EXPECT_EQ(testing_http::Put(port, Doc(2, "<StrategyMode>1</StrategyMode><StrategyName>plan</StrategyName>")).body,
              "");
    const std::string strategies = testing_http::Post(port, Doc(1)).body;
    const size_t at = strategies.find("<StrategyName>plan</StrategyName>");
    ASSERT_NE(at, std::string::npos) << strategies;
    const size_t id_at = strategies.rfind("<UniqueId>", at) + 10;
    const std::string id = strategies.substr(id_at, strategies.find('<', id_at) - id_at);
    EXPECT_EQ(testing_http::Put(port, Doc(15, "<DiskMap>1</DiskMap><StrategyId>" + id +
                                                  "</StrategyId><StorageStrategy>2</StorageStrategy>"))
                  .body,
              "");
    EXPECT_EQ(testing_http::Put(port, Doc(6, "<DeviceId>1</DeviceId><StrategyId>" + id +
                                                 "</StrategyId><UserName>admin</UserName><Address>127.0.0.1</Address>"
                                                 "<SerialNum>SIM1</SerialNum>"))
                  .body,
              "");
    EXPECT_EQ(testing_http::Put(port, Doc(10, "<DeviceId>1</DeviceId><StrategyId>" + id +
                                                  "</StrategyId><Enable>1</Enable><Channel>0</Channel>"))
                  .body,
              "");
    EXPECT_NE(testing_http::Post(port, Doc(14)).body.find("<StrategyId>" + id + "</StrategyId>"), std::string::npos);
    EXPECT_NE(testing_http::Post(port, Doc(9)).body.find("<RecordChannel>"), std::string::npos);
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(DaemonTest, HostileClientsDoNotStopTheInterface)
{
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();

    // Eight bodies just under 1 MiB, each one element with 100,000
    // attributes (about 33 s of parsing each, once), while a health check
    // runs beside them.
    std::string bomb = "<Schedora";
    for (int i = 0; i < 100000; ++i)
        bomb += " a" + std::to_string(i) + "=\"\"";
    bomb += "><Operate>1</Operate></Schedora>";
    ASSERT_LT(bomb.size(), size_t(1) << 20);
    std::vector<std::thread> bombers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i) {
        bombers.emplace_back([&] {
            const auto start = std::chrono::steady_clock::now();
            const auto r = testing_http::Put(port, bomb);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            refused += HasStatus(r.body, 1) && r.body.find("<Operate>0</Operate>") != std::string::npos;
        });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(testing_http::Post(port, Doc(1)).body.find("<RecordStrategyList"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (auto& t : bombers)
        t.join();
    EXPECT_EQ(refused, 8);

    // 64 connections that send a request one header line at a time.
    std::vector<std::unique_ptr<testing_http::RawConnection>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<testing_http::RawConnection>(port));
        slow.back()->Send("POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    for (int round = 0; round < 3; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_NE(testing_http::Post(port, Doc(1)).body.find("<RecordStrategyList"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
        for (auto& c : slow)
            c->Send("X-Slow: " + std::to_string(round) + "\r\n");
    }

    // A TLS handshake on the plain port is closed at once, not after the
    // 10 s idle time-out.
    testing_http::RawConnection tls(port);
    tls.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    EXPECT_TRUE(tls.ClosedWithin(2000));

    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// Floods of hundreds of connections take more descriptors than the default.
void RaiseFileLimit()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The start of a request, and nothing more: what connections that hold a
// slot while seeming busy send.
struct PartialRequest {
    const char* name;
    std::string opening;
};
const PartialRequest kPartialRequests[] = {
    {"one byte", "P"},
    {"whole headers and a cut body",
     "PUT /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\n\r\n<Schedora><Operate>2"},
};

TEST_F(DaemonTest, RequestsAreAnsweredWhileSilentConnectionsChurn)
{
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    RaiseFileLimit();
    // 600 connections, far more than the server's slots, that never send a
    // byte and come back as soon as they are dropped: a client that sends
    // its request at once is served all the same. The bound is generous;
    // it shows that the request is served, not how fast.
    {
        testing_http::ConnectionFlood flood(port, 600);
        ASSERT_TRUE(flood.Started());
        // The flood is on once the server has dropped some of it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flood.Opened() < 1200 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(flood.Opened(), 1200u) << "the server never dropped the silent connections";
        for (int round = 0; round < 3; ++round) {
            const auto asked = std::chrono::steady_clock::now();
            const auto list = testing_http::Post(port, Doc(1));
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_NE(list.body.find("<RecordStrategyList"), std::string::npos) << "round " << round;
            EXPECT_LT(took, std::chrono::seconds(1))
                << "round " << round << ": "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
    }
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// 600 connections, far more than the server's slots, that each send the
// start of a request and come back as soon as they are dropped: they take
// every slot and look busy, yet a request sent whole beside them is
// answered within a second.
TEST_F(DaemonTest, RequestsAreAnsweredBesideConnectionsThatSendPartOfARequest)
{
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    RaiseFileLimit();
    for (const PartialRequest& p : kPartialRequests) {
        SCOPED_TRACE(p.name);
        testing_http::ConnectionFlood flood(port, 600, p.opening);
        ASSERT_TRUE(flood.Started());
        // The flood is on once the server has turned some of it away.
        ASSERT_TRUE(Await([&] { return flood.Opened() >= 1200; }, 10)) << "the server never dropped a connection";
        for (int round = 0; round < 5; ++round) {
            const auto asked = std::chrono::steady_clock::now();
            const auto list = testing_http::Post(port, Doc(1));
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_NE(list.body.find("<RecordStrategyList"), std::string::npos)
                << "round " << round << ": curl " << list.curl_code;
            EXPECT_LT(took, std::chrono::seconds(1))
                << "round " << round << ": "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
    }
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

// A client whose body takes 2 s to come (inside the 5 s a request may
// take) while another process holds 200 connections that look busy: the
// slots run short, yet only connections that have sent nothing lose theirs
// early; the request keeps its whole deadline and is answered.
TEST_F(DaemonTest, ARequestWhoseBodyTrickles2sIsAnsweredBesideHeldConnections)
{
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    RaiseFileLimit();
    const std::string body = Doc(1) + std::string(200, ' ');
    for (const PartialRequest& p : kPartialRequests) {
        SCOPED_TRACE(p.name);
        testing_http::ConnectionFlood held(port, 200, p.opening);
        ASSERT_TRUE(held.Started());
        ASSERT_TRUE(Await([&] { return held.Opened() >= 200; }, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        testing_http::RawConnection slow(port);
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(slow.Send("POST /Schedora HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"));
        constexpr size_t kPieces = 10;
        const size_t piece = (body.size() + kPieces - 1) / kPieces;
        bool sent = true;
        for (size_t at = 0; at < body.size() && sent; at += piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sent = slow.Send(body.substr(at, piece));
        }
        EXPECT_TRUE(sent) << "the connection was cut while its body came";
        const std::string answer = slow.ReadAll(3000);
        EXPECT_NE(answer.find("<RecordStrategyList"), std::string::npos) << answer;
    }
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
