// The client's start-up and shut-down steps: the library start and its
// latch, the shut-down order (declined, with the recording server, with an
// update pending, recordings that do not stop), crash reports once closing
// began, the update watcher, the cloud synchronisation's waits and the
// upgrade launcher's arguments.
#include "app_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_messages.h"
#include "system/crash_handler.h"
#include "test_support.h"

using namespace talvoro;

namespace {

TEST(LibraryStart, RunsTheStepsInOrderThenOpensTheLatch)
{
    // A latch local to the test, so the start can be checked without touching the process's own
    // one.
    ProcessFlag ready;
    std::vector<std::string> calls;
    LibraryStartSteps s;
    // Builds a hook that logs its name and checks that the latch is still closed while it runs.
    // The name is captured by value because the parameter is gone by the time the hook is called.
    auto step = [&](const char* name) {
        return [&, name] {
            EXPECT_FALSE(ready.IsSet());
            calls.push_back(name);
            return 0;
        };
    };
    s.converter_initialize = step("converter");
    s.drsa_startup = step("drsa");
    s.load_device_settings = step("settings");
    // Logs both arguments, so the comparison below pins the attribute and its value as well as its
    // place between the settings and cinevok.
    s.set_attribute = [&](int a, int v) {
        calls.push_back("attribute " + std::to_string(a) + "=" + std::to_string(v));
        return 0;
    };
    s.cinevok_create = step("cinevok");
    RunLibraryStart(s, &ready);
    EXPECT_EQ(calls, (std::vector<std::string>{"converter", "drsa", "settings", "attribute 2=10000", "cinevok"}));
    EXPECT_TRUE(ready.IsSet());
}

// Shut-down hooks that log each step.
struct ShutdownRun {
    std::vector<std::string> calls;
    std::string installer;
    bool confirm = true;
    bool running = true;
    int recording = 0;  // rounds the recording count stays above 0; -1 forever
    int slept = 0;

    // The hooks capture this and write into the run, so the ShutdownRun must outlive every use of
    // the returned object. Each test changes the fields first and reads calls and slept
    // afterwards.
    ShutdownHooks Hooks()
    {
        ShutdownHooks h;
        auto log = [this](const char* s) { return [this, s] { calls.push_back(s); }; };
        h.pending_installer = [this] { return installer; };
        h.confirm_quit = [this] {
            calls.push_back("confirm");
            return confirm;
        };
        h.show_busy = log("busy");
        h.write_op_log = [this](int a) { calls.push_back("log " + std::to_string(a)); };
        h.stop_threads = log("stop threads");
        h.server_running = [this] { return running; };
        h.stop_server = [this] {
            calls.push_back("stop server");
            return 0;
        };
        // The cells' "closed" events must still be delivered while the
        // panels close and drain: the closing flag comes after both.
        h.close_panels = [this] { calls.push_back(IsAppClosing() ? "close panels (closing)" : "close panels"); };
        h.drain_panels = [this](int ms) {
            calls.push_back((IsAppClosing() ? "drain (closing) " : "drain ") + std::to_string(ms));
        };
        // A start value of 3 answers 1, 1, 1 and then 0. A negative value answers 1 without
        // counting down, which stands for a recording that never stops.
        h.recording_cells = [this] { return recording < 0 || recording-- > 0 ? 1 : 0; };
        // Adds up the requested time instead of sleeping, so even the ten-second limit is tested
        // at once.
        h.sleep_ms = [this](int ms) { slept += ms; };
        h.start_launcher = [this](const std::string& i) { calls.push_back("launcher " + i); };
        h.stop_background_jobs = log("stop jobs");
        h.destroy_registry = log("registry");
        h.release_libraries = log("libraries");
        h.wait_server_gone = [this](int ms) {
            calls.push_back("wait server " + std::to_string(ms));
            return true;
        };
        h.hide_busy = log("hide busy");
        return h;
    }
};

// Shut-down changes flags that belong to the whole process. TearDown puts them back even after a
// failed assertion, or later tests would run as if the client were closing and without crash
// reports.
class ShutdownTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetAppClosing(false);
        platform::SetCrashReportsEnabled(true);
    }
};

TEST_F(ShutdownTest, DecliningChangesNothingAndLeavesTheLibraryLatchAlone)
{
    ShutdownRun r;
    r.confirm = false;
    // Compared with its earlier value rather than a fixed one, because the latch belongs to the
    // process and another test may have set it.
    const bool was_ready = IsLibraryReady();
    EXPECT_FALSE(RunShutdown(r.Hooks()));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"confirm"}));
    EXPECT_FALSE(IsAppClosing());
    EXPECT_EQ(IsLibraryReady(), was_ready);
}

TEST_F(ShutdownTest, RunsInOrderAndStopsTheRecordingServer)
{
    ShutdownRun r;
    r.recording = 3;
    EXPECT_TRUE(RunShutdown(r.Hooks()));
    EXPECT_TRUE(IsAppClosing());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"confirm", "busy", "log 2", "stop threads", "stop server",
                                                 "close panels", "drain 2000", "stop jobs", "registry",
                                                 "libraries", "wait server 10000", "hide busy"}));
    // Three polls find a recording and each is followed by a 200 ms wait: 600 ms in all.
    EXPECT_EQ(r.slept, 3 * 200);
}

TEST_F(ShutdownTest, AnUpdatePendingSkipsTheQuestionAndTheServerAndStartsTheLauncher)
{
    ShutdownRun r;
    // A path that is not empty means an update is pending. The server hook still says it is
    // running, so the missing "stop server" and "wait server" entries come from the update, not
    // from an absent server.
    r.installer = "/tmp/setup.run";
    r.recording = -1;  // never stops: ten seconds at most
    EXPECT_TRUE(RunShutdown(r.Hooks()));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"busy", "log 2", "stop threads", "close panels", "drain 2000",
                                                 "launcher /tmp/setup.run", "stop jobs", "registry", "libraries",
                                                 "hide busy"}));
    // 50 waits of 200 ms make the 10000 ms after which the shut-down goes on although a cell still
    // records.
    EXPECT_EQ(r.slept, 50 * 200);
}

TEST_F(ShutdownTest, NoServerNoWait)
{
    ShutdownRun r;
    r.running = false;
    EXPECT_TRUE(RunShutdown(r.Hooks()));
    for (const std::string& c : r.calls) {
        EXPECT_NE(c, "stop server");
        // rfind with position 0 returns 0 only if the entry starts with the text, so this rejects
        // the wait whatever its timeout.
        EXPECT_NE(c.rfind("wait server", 0), 0u);
    }
}

// A child that crashes leaves one report, none once closing began.
TEST_F(ShutdownTest, CrashReportsStopOnceClosingBegan)
{
    for (bool closing : {false, true}) {
        testsupport::TempDir dir("crash_reports");
        // The crash happens in a child process, so the abort does not end the test run, and the
        // handler and the closing flag set there never reach the parent.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set before the handler is installed, so that reports land in this round's own
            // directory and can be counted there.
            setenv("TMPDIR", dir.path().c_str(), 1);
            platform::InstallCrashHandler("Talvoro");
            // The handler is already installed in both rounds; the shut-down alone makes the
            // difference between one report and none.
            if (closing) {
                ShutdownRun r;
                RunShutdown(r.Hooks());
            }
            std::abort();
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must still die by a signal in both rounds: the handler may write a report but
        // must not turn the crash into a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status));
        int reports = 0;
        // Counts the files whose names start with the report prefix; the comparison adds 1 or 0.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            reports += e.path().filename().string().rfind("Talvoro_x738A_", 0) == 0;
        EXPECT_EQ(reports, closing ? 0 : 1) << "closing " << closing;
    }
}

TEST(UpgradeLauncher, ArgumentsAndPath)
{
    // The installer path stays one argument despite its space, the program path is cut down to its
    // file name, and the process id is passed as text.
    EXPECT_EQ(UpgradeLauncherArguments("/tmp/a b.run", "/opt/talvoro/bin/talvoro", 4242),
              (std::vector<std::string>{"/tmp/a b.run", "talvoro", "4242"}));
    std::string ran;
    std::vector<std::string> args;
    auto run = [&](const std::string& p, const std::vector<std::string>& a) {
        ran = p;
        args = a;
        return 0;
    };
    // The launcher is looked up in the program's own directory, and the runner's return value is
    // handed back to the caller.
    EXPECT_EQ(StartUpgradeLauncher("/tmp/i", "/opt/t/talvoro", 7, run), 0);
    EXPECT_EQ(ran, "/opt/t/swapstart");
    EXPECT_EQ(args, (std::vector<std::string>{"/tmp/i", "talvoro", "7"}));
    // Emptied so that the path left by the first call cannot pass for a second launch.
    ran.clear();
    // A program path without a directory gives no place to look for the launcher, so the call
    // returns 87 without using the runner.
    EXPECT_EQ(StartUpgradeLauncher("/tmp/i", "talvoro", 7, run), 87);
    EXPECT_TRUE(ran.empty());
}

TEST(UpdateWatch, QuestionText)
{
    ClientUpdateInfo info;
    // Each field packs two 16-bit numbers, high half first: 2 and 5 here, 0 and 17 in the next,
    // which read as 2.5.0.17.
    info.version_ms = (2u << 16) | 5;
    info.version_ls = (0u << 16) | 17;
    EXPECT_EQ(UpdateQuestionText(info, "New version found", "Update now?"), "New version found: 2.5.0.17, Update now?");
}

TEST(UpdateWatch, AnswersDecideWhatHappensToTheInstaller)
{
    testsupport::TempDir dir("update_watch");
    struct Case {
        const char* name;
        bool closing;
        bool yes;
        bool asked, accepted, deleted;
    };
    const Case cases[] = {
        {"yes", false, true, true, true, false},
        {"no", false, false, true, false, true},
        {"closing: no question", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        // Both files are written anew for each case, since the "no" case deletes them.
        const std::string installer = dir.file("setup.run");
        std::ofstream(installer) << "x";
        std::ofstream(installer + ".sha256") << "x";
        bool asked = false;
        std::string accepted;
        UpdateWatchHooks h;
        h.swapstart_on = [] { return true; };
        h.check = [&](ClientUpdateInfo& info) {
            info.installer_path = installer;
            return true;
        };
        h.ask = [&](const ClientUpdateInfo&) {
            asked = true;
            return c.yes;
        };
        h.accept = [&](const std::string& i) { accepted = i; };
        StopSignal stop;
        SetAppClosing(c.closing);
        // Nothing sets the stop signal, so the watch has to end by itself once the installer is
        // accepted or deleted; if it went on, the test would hang here.
        RunUpdateWatch(h, stop);
        // Cleared before the checks, because the flag is process-wide and would carry over into
        // the next case.
        SetAppClosing(false);
        EXPECT_EQ(asked, c.asked) << c.name;
        // accepted stays empty when the hook is not called, so the comparison also tells whether
        // it was called at all.
        EXPECT_EQ(accepted == installer, c.accepted) << c.name;
        EXPECT_EQ(!std::filesystem::exists(installer), c.deleted) << c.name;
        EXPECT_EQ(!std::filesystem::exists(installer + ".sha256"), c.deleted) << c.name;
    }
}

TEST(UpdateWatch, ChecksAgainAfterEachIntervalAndOnlyWithSwapstartOn)
{
    for (bool on : {true, false}) {
        int checks = 0;
        int rounds = 0;
        StopSignal stop;
        UpdateWatchHooks h;
        h.swapstart_on = [&] {
            // The third round raises the stop from inside the hook, yet its check still runs: 3
            // checks with swapstart on, not 2. With it off the rounds go on but none of them
            // checks.
            if (++rounds == 3)
                stop.Stop();
            return on;
        };
        h.check = [&](ClientUpdateInfo& info) {
            EXPECT_EQ(info.query_flag, 1);
            ++checks;
            return false;
        };
        // One millisecond in place of the hourly wait, so three rounds finish quickly.
        h.interval_ms = 1;
        RunUpdateWatch(h, stop);
        EXPECT_EQ(checks, on ? 3 : 0);
    }
}

TEST(UpdateWatch, StopEndsTheHourlyWaitAtOnce)
{
    StopSignal stop;
    UpdateWatchHooks h;
    h.swapstart_on = [] { return false; };
    std::thread t([&] { RunUpdateWatch(h, stop); });
    // May come before the thread has begun to wait. The signal has to keep its state, so that
    // either order ends the watch.
    stop.Stop();
    t.join();  // an hour otherwise
}

TEST(CloudSync, RefusedAccountsRetriesAndTheEnd)
{
    // Steps: a refused account, an account whose devices load on the
    // second try, then none left.
    std::vector<CloudLoginStep> steps(3);
    steps[0].result = -37;
    steps[1].has_user = true;
    steps[1].user_id = 7;
    steps[1].name = "cloud@example";
    steps[2].done = true;
    steps[2].result = 1;
    size_t next = 0;
    std::vector<std::string> calls;
    CloudSyncHooks h;
    // at() throws once the steps run out, so one login too many fails the test instead of reading
    // past the end.
    h.relogin = [&] { return steps.at(next++); };
    h.refused = [&](int32_t area, int code) {
        calls.push_back("refused " + std::to_string(area) + " " + std::to_string(code));
    };
    h.mark_area_added = [&](int32_t) { return true; };
    // Hands out area 55, which must come back in the load calls; that shows the new area is the
    // one whose devices are loaded.
    h.add_cloud_area = [&](const std::string& name, int32_t id, int32_t* area) {
        calls.push_back("area " + name + " " + std::to_string(id));
        *area = 55;
        return 0;
    };
    int loads = 0;
    h.load_cloud_devices = [&](const std::string&, int32_t, int32_t area) {
        calls.push_back("load " + std::to_string(area));
        // The first load fails and the second succeeds. The retry repeats the load alone, so the
        // expected calls hold one "area" entry and two "load" entries.
        return ++loads == 2 ? 0 : -1;
    };
    h.deleted = [](int32_t) { return false; };
    h.retry_ms = 1;
    StopSignal stop;
    RunCloudSync(h, stop);
    EXPECT_EQ(calls, (std::vector<std::string>{"refused 0 -37", "area cloud@example 7", "load 55", "load 55"}));
    EXPECT_EQ(next, 3u);
}

TEST(CloudSync, StopEndsTheRetryWaitAtOnce)
{
    CloudSyncHooks h;
    h.relogin = [] {
        CloudLoginStep s;
        s.result = -1;  // the service cannot be reached: a minute's wait
        return s;
    };
    StopSignal stop;
    std::thread t([&] { RunCloudSync(h, stop); });
    stop.Stop();
    // Returns quickly only if the stop cuts the retry wait short, since retry_ms keeps its default
    // here.
    t.join();
}

}  // namespace
