// The launcher with real processes: a stand-in client copied into a
// temporary folder, installer scripts in a private update folder of the
// test's own, the swapstart program.
#include "posix_system.h"
#include "system/update_folder.h"
#include "fake_client_folder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

extern char** environ;

namespace {

class SwapstartProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        saved_runtime_ = runtime ? runtime : "";
        fs::create_directory(dir_.file("runtime"));
        fs::permissions(dir_.file("runtime"), fs::perms::owner_all);
        // Must be set before PrivateUpdateFolder is asked, so that the folder is the test's own
        // and not the user's. Programs spawned with this environment see the same value.
        setenv("XDG_RUNTIME_DIR", dir_.file("runtime").c_str(), 1);
        update_ = platform::PrivateUpdateFolder();
        ASSERT_FALSE(update_.empty());
        installer_ = update_ + "/setup.run";
        // The script writes the arguments it is given to a relative path, so a file "installed" in
        // the client's folder proves that it ran, and with what.
        WriteInstaller(installer_, "echo \"$@\" > installed");
    }
    void TearDown() override
    {
        // An empty saved value stands for a variable that was not set, so it is unset again rather
        // than left empty.
        saved_runtime_.empty() ? unsetenv("XDG_RUNTIME_DIR") : setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
    }

    // An installer script (run in the client's folder) with its hash file.
    static void WriteInstaller(const std::string& path, const std::string& body)
    {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        // The sum is taken after the script is complete. A test that changes the script has to go
        // through this helper again, or the hash no longer matches.
        const auto sum = testsupport::Run({"sha256sum", path});
        ASSERT_EQ(sum.status, 0);
        std::ofstream(path + ".sha256") << sum.out;  // "<hex>  <path>", as sha256sum writes it
    }
    testsupport::RunResult Swapstart(const std::vector<std::string>& args) { return dir_.Swapstart(args); }
    size_t ClientStarts() const { return dir_.Starts(); }
    pid_t StartClient(const std::string& hold) { return dir_.Start(hold); }
    std::string Log() const { return dir_.Log(); }
    int Exited(pid_t pid, int wait_ms) { return dir_.Exited(pid, wait_ms); }

    testsupport::FakeClientFolder dir_{"swapstart"};
    std::string installer_, update_, saved_runtime_;
};

TEST_F(SwapstartProcess, EndsTheClientRunsTheInstallerStartsTheClientAgainAndRemovesTheInstaller)
{
    const pid_t client = StartClient("wait");
    const auto run = Swapstart({installer_, "talvoro", std::to_string(client)});
    EXPECT_EQ(run.status, 0) << run.err;
    // The client is a child of this test, so its status waits here even though the launcher ended
    // it. Death by the signal itself would give 128 + 15 = 143; 0 means its handler ran and main
    // returned.
    EXPECT_EQ(Exited(client, 2000), 0) << "ended by SIGTERM, closing by itself";
    std::ifstream installed(dir_.file("installed"));
    std::string args;
    std::getline(installed, args);
    EXPECT_EQ(args, "/S");
    EXPECT_FALSE(fs::exists(installer_));
    EXPECT_FALSE(fs::exists(installer_ + ".sha256"));
    // Started by the test, ended, started again by the launcher.
    EXPECT_NE(Log().find("terminated"), std::string::npos) << Log();
    // The second client finds no hold file, because Start removed it, so it logs its start and
    // ends at once.
    EXPECT_EQ(ClientStarts(), 2u) << Log();
}

TEST_F(SwapstartProcess, InstallersThatFailTheCheckNeverRunAndTheClientComesBack)
{
    const std::string outside = dir_.file("outside.run");
    const struct {
        const char* name;
        std::function<std::string()> prepare;  // gives the installer argument
        // Whether the launcher deletes the given installer and its hash file after refusing it.
        bool removed;
    } cases[] = {
        {"wrong hash",
         [&] {
             // As long as a real SHA-256 in hex, so the case fails on the comparison and not on
             // the form of the file.
             std::ofstream(installer_ + ".sha256") << std::string(64, '0') << "\n";
             return installer_;
         },
         true},
        {"no hash file",
         [&] {
             fs::remove(installer_ + ".sha256");
             return installer_;
         },
         true},
        {"a link to a good installer",
         [&] {
             WriteInstaller(outside, "echo \"$@\" > installed");
             const std::string link = update_ + "/link.run";
             fs::create_symlink(outside, link);
             // The hash file goes under the link's name and matches the target's contents, which
             // leaves the link itself as the only reason to refuse.
             fs::copy_file(outside + ".sha256", link + ".sha256");
             return link;
         },
         true},
        {"a good installer outside the update folder",
         [&] {
             // Script and hash are both good here; only the place is wrong, and files in that
             // place must not be deleted.
             WriteInstaller(outside, "echo \"$@\" > installed");
             return outside;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back a good installer and hash after the previous case, and the log is cleared so
        // that the start count covers this case alone.
        WriteInstaller(installer_, "echo \"$@\" > installed");
        fs::remove(dir_.file("client.log"));
        const std::string installer = c.prepare();
        const auto run = Swapstart({installer, "talvoro"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fs::exists(dir_.file("installed"))) << "the installer ran";
        dir_.WaitForStarts(1);
        EXPECT_EQ(ClientStarts(), 1u) << "the client is started again";
        // symlink_status looks at the link itself. Plain exists would follow it and report on the
        // target, which stays.
        EXPECT_EQ(fs::exists(fs::symlink_status(installer)), !c.removed);
        EXPECT_EQ(fs::exists(installer + ".sha256"), !c.removed);
        // Only the link case and the outside case create this file; the first two skip the check,
        // and the removals below do nothing for them.
        if (fs::exists(outside + ".sha256")) {
            EXPECT_TRUE(fs::is_regular_file(outside)) << "a file outside the folder, or a link's target, stays";
        }
        fs::remove(outside);
        fs::remove(outside + ".sha256");
    }
}

TEST_F(SwapstartProcess, TheUninstallerEndsBeforeTheInstallerStarts)
{
    // The one second of sleep makes the order visible: an installer started without waiting would
    // write its line first.
    std::ofstream(dir_.file("uninst.exe")) << "#!/bin/sh\nsleep 1\necho uninstalled >> order\n";
    fs::permissions(dir_.file("uninst.exe"), fs::perms::owner_all);
    WriteInstaller(installer_, "echo installing >> order");
    const auto run = Swapstart({installer_, "talvoro", "1", "x"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testsupport::ReadFileText(dir_.file("order")), "uninstalled\ninstalling\n");
}

TEST_F(SwapstartProcess, TheLauncherRunsInASessionOfItsOwn)
{
    // Keeps the launcher waiting until the test creates "go", so its session can be read while it
    // is alive. The loop gives up after 500 x 0.02 s, about 10 s.
    WriteInstaller(installer_, "i=0; while [ ! -e go ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done");
    const std::string program = std::string(TALVORO_BIN_DIR) + "/swapstart";
    // Spawned directly because the test needs the launcher's pid while it is still running, which
    // a finished run cannot give.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(installer_.c_str()),
                    const_cast<char*>("talvoro"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    dir_.Track(pid);
    // Field 6 of /proc/<pid>/stat, read once the launcher waits on the installer.
    std::string session;
    for (int i = 0; i < 500 && session.empty(); ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program name stands in parentheses and may itself hold spaces or brackets, so fields
        // are counted from the last one. In "42 (swapstart) S 1 42 42" the text from two
        // characters on reads S, parent, group, session.
        const size_t close = text.rfind(')');
        std::istringstream fields(close == std::string::npos ? "" : text.substr(close + 2));
        std::string state, ppid, pgrp, sid;
        fields >> state >> ppid >> pgrp >> sid;
        // A sleeping state is taken as the sign that the launcher has got as far as waiting.
        // Before that it may not have made its session yet, so other states are read again, for up
        // to 5 s.
        if (state == "S" && !sid.empty())
            session = sid;
        else
            usleep(10000);
    }
    // A session carries the pid of the process that created it, so equality shows that the
    // launcher made its own and did not inherit the test's.
    EXPECT_EQ(session, std::to_string(pid));
    EXPECT_NE(session, std::to_string(getsid(0)));
    std::ofstream(dir_.file("go")) << "";
    EXPECT_EQ(Exited(pid, 5000), 0);
}

TEST_F(SwapstartProcess, AnInstallerThatCannotStartLeavesTheClientClosedAndTheFileInPlace)
{
    // Only the execute permission goes; the contents still match the hash. The installer therefore
    // passes the check and fails when it is started, unlike the refused ones, which are deleted
    // and followed by a client start.
    fs::permissions(installer_, fs::perms::owner_read | fs::perms::owner_write);
    const auto run = Swapstart({installer_, "talvoro"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::exists(installer_));
    EXPECT_TRUE(fs::exists(installer_ + ".sha256"));
    EXPECT_FALSE(fs::exists(dir_.file("client.log"))) << "no client started";
}

TEST_F(SwapstartProcess, AClientIgnoringSigtermIsKilledAndAnotherProgramIsLeftAlone)
{
    swapstart::PosixSystem system;
    // How long EndProcess waits after SIGTERM before it turns to SIGKILL; short here, because this
    // client ignores SIGTERM anyway.
    system.grace_ms = 200;
    const pid_t stubborn = StartClient("stubborn");
    system.EndProcess(stubborn, dir_.client());
    EXPECT_EQ(Exited(stubborn, 2000), 128 + SIGKILL);

    // The id names a process that runs another program (a reused id).
    const pid_t other = StartClient("wait");
    // EndProcess is told which program the pid should be running. The path differs from the
    // client's, so the process must be left untouched.
    system.EndProcess(other, "/bin/sh");
    // A result of -1 leaves the child tracked, so the same process can be ended and reaped below.
    EXPECT_EQ(Exited(other, 300), -1) << "still running";
    // A client that heeds SIGTERM ends by itself; the grace is long so that
    // a loaded machine (sanitizers, parallel tests) does not reach SIGKILL.
    system.grace_ms = 10000;
    system.EndProcess(other, dir_.client());
    EXPECT_EQ(Exited(other, 2000), 0);
}

}  // namespace
