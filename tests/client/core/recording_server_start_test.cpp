// Starting the recording server: the entry in registry.ini, the checks of
// its install folder, the arguments, and a real start by path.
#include "recording_server_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

using namespace talvoro;

namespace {

// The temporary stream is closed before chmod, so a script written here can be run at once. chmod
// sets the mode exactly, whatever the umask is.
void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

TEST(RecordingServerStart, ReadsTheEntry)
{
    testsupport::TempDir dir("rs_entry");
    // There is no registry.ini yet, and that reads as disabled.
    EXPECT_EQ(ReadRecordingServerEntry(dir.path()).enable, 0);
    WriteFile(dir.file("registry.ini"), "[Schedora77]\nEnable=1\nInstallPath=/opt/x\nPort=17777\n", 0600);
    const RecordingServerEntry e = ReadRecordingServerEntry(dir.path());
    EXPECT_EQ(e.enable, 1);
    EXPECT_EQ(e.install_path, "/opt/x");
    EXPECT_EQ(e.port, 17777);
}

TEST(RecordingServerStart, DecidesByEntryFolderAndRunningServer)
{
    testsupport::TempDir dir("rs_start");
    const std::string good = dir.file("good"), plain = dir.file("plain"), noexec = dir.file("noexec");
    mkdir(good.c_str(), 0700);
    mkdir(plain.c_str(), 0700);
    mkdir(noexec.c_str(), 0700);
    WriteFile(good + "/cantorel", "#!/bin/sh\n", 0700);
    WriteFile(noexec + "/cantorel", "#!/bin/sh\n", 0600);

    // error, visible and swap are the expected answer; started tells whether the run hook was
    // called, so it is true for a failed start too.
    struct Case {
        const char* name;
        int64_t enable;
        std::string path;
        bool running;
        int run_result;
        bool visible, swap;
        int error;
        bool started;
    };
    // A path that names nothing is no error and leaves the tab visible, while an existing folder
    // without a runnable program gives -70. The last row shows that a running server does not
    // excuse a bad path.
    const Case cases[] = {
        {"disabled", 0, good, false, 0, false, false, 0, false},
        {"no path", 1, "", false, 0, true, false, 0, false},
        {"path names nothing", 1, dir.file("missing"), false, 0, true, false, 0, false},
        {"relative", 1, "good", false, 0, false, false, -70, false},
        {"folder without the program", 1, plain, false, 0, false, false, -70, false},
        {"program not executable", 1, noexec, false, 0, false, false, -70, false},
        {"a file, not a folder", 1, good + "/cantorel", false, 0, false, false, -70, false},
        {"started", 1, good, false, 0, true, true, 0, true},
        {"start fails", 1, good, false, 13, false, false, -70, true},
        {"already running", 1, good, true, 0, true, true, 0, false},
        {"running, but the folder is relative", 1, "good", true, 0, false, false, -70, false},
    };
    for (const Case& c : cases) {
        bool started = false;
        RecordingServerStartHooks hooks;
        hooks.is_running = [&] { return c.running; };
        // Stands in for the real start, so no process is created. The path check inside counts
        // only if the hook is called, which started records.
        hooks.run = [&](const std::string& path, const std::vector<std::string>&) {
            started = true;
            EXPECT_EQ(path, good + "/cantorel");
            return c.run_result;
        };
        RecordingServerEntry entry;
        entry.enable = c.enable;
        entry.install_path = c.path;
        const RecordingServerStart r = StartRecordingServer(entry, hooks);
        EXPECT_EQ(r.plan_tab_visible, c.visible) << c.name;
        EXPECT_EQ(r.swap_tabs, c.swap) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(started, c.started) << c.name;
    }
}

TEST(RecordingServerStart, PortArgumentOnlyForAnotherPort)
{
    // 7777 is the port that needs no argument; any other is passed as two separate elements.
    EXPECT_TRUE(CantorelArguments(7777).empty());
    EXPECT_EQ(CantorelArguments(17777), (std::vector<std::string>{"--port", "17777"}));
}

TEST(RecordingServerStart, StartsTheProgramInItsFolderWithAnArgumentVector)
{
    testsupport::TempDir dir("rs_run");
    // The space would split the path if it went through a shell command line.
    const std::string folder = dir.file("server dir");
    mkdir(folder.c_str(), 0700);
    // The stand-in server writes where it runs and what it was given.
    WriteFile(folder + "/cantorel", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } >started.tmp\nmv started.tmp started\n",
              0700);
    RecordingServerEntry entry;
    entry.enable = 1;
    entry.install_path = folder;
    entry.port = 17001;
    RecordingServerStartHooks hooks;
    // Only this hook is replaced; run keeps its default, so the script is really started.
    hooks.is_running = [] { return false; };
    const RecordingServerStart r = StartRecordingServer(entry, hooks);
    ASSERT_EQ(r.error, 0);
    std::string text;
    // The start does not wait for the script, so the test polls for up to 500 times 10 ms, which
    // is 5 s. The script renames its output when it is complete, so half-written text is never
    // read.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        text = testsupport::ReadFileText(folder + "/started");
        if (text.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The first line shows that the program runs in its install folder, the next two that each
    // argument arrived on its own.
    EXPECT_EQ(text, folder + "\n--port\n17001\n");
}

}  // namespace
