// The launcher with real processes: a stand-in client copied into a
// temporary folder, an installer script, the swapstart program.
#include "posix_system.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

extern char** environ;

namespace {

class SwapstartProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_ = dir_.file("talvoro");
        fs::copy_file(std::string(TALVORO_BIN_DIR) + "/swapstart_fake_client", client_);
        installer_ = dir_.file("setup.run");
        std::ofstream(installer_) << "#!/bin/sh\necho \"$@\" > installed\n";
        fs::permissions(installer_, fs::perms::owner_all);
    }
    void TearDown() override
    {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

    // Starts the stand-in client in the folder, holding ("wait" or
    // "stubborn") until it is ended.
    pid_t StartClient(const std::string& hold)
    {
        std::ofstream(dir_.file("hold")) << hold;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        char* argv[] = {const_cast<char*>(client_.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, client_.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        children_.push_back(pid);
        // Running, past reading its hold file, its signal handling set.
        const std::string holding = "holding " + std::to_string(pid) + "\n";
        for (int i = 0; i < 1000 && Log().find(holding) == std::string::npos; ++i)
            usleep(10000);
        fs::remove(dir_.file("hold"));
        return pid;
    }
    std::string Log() const
    {
        std::ifstream f(dir_.file("client.log"));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The exit status of a child of this test, or -1 while it runs.
    int Exited(pid_t pid, int wait_ms)
    {
        int status = 0;
        for (int i = 0; i <= wait_ms / 10; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(children_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

    testsupport::TempDir dir_{"swapstart"};
    std::string client_, installer_;
    std::vector<pid_t> children_;
};

TEST_F(SwapstartProcess, EndsTheClientRunsTheInstallerStartsTheClientAgainAndRemovesTheInstaller)
{
    const pid_t client = StartClient("wait");
    const auto run = testsupport::Run(
        {std::string(TALVORO_BIN_DIR) + "/swapstart", installer_, "talvoro", std::to_string(client)}, dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Exited(client, 2000), 0) << "ended by SIGTERM, closing by itself";
    std::ifstream installed(dir_.file("installed"));
    std::string args;
    std::getline(installed, args);
    EXPECT_EQ(args, "/S");
    EXPECT_FALSE(fs::exists(installer_));
    // Started by the test, ended, started again by the launcher.
    const std::string log = Log();
    EXPECT_NE(log.find("terminated"), std::string::npos) << log;
    size_t starts = 0;
    for (size_t at = log.find("started "); at != std::string::npos; at = log.find("started ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << log;
}

TEST_F(SwapstartProcess, AnInstallerThatCannotStartLeavesTheClientClosedAndTheFileInPlace)
{
    fs::permissions(installer_, fs::perms::owner_read | fs::perms::owner_write);
    const auto run = testsupport::Run({std::string(TALVORO_BIN_DIR) + "/swapstart", installer_, "talvoro"}, dir_.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::exists(installer_));
    EXPECT_FALSE(fs::exists(dir_.file("client.log"))) << "no client started";
}

TEST_F(SwapstartProcess, AClientIgnoringSigtermIsKilledAndAnotherProgramIsLeftAlone)
{
    swapstart::PosixSystem system;
    system.grace_ms = 200;
    const pid_t stubborn = StartClient("stubborn");
    system.EndProcess(stubborn, client_);
    EXPECT_EQ(Exited(stubborn, 2000), 128 + SIGKILL);

    // The id names a process that runs another program (a reused id).
    const pid_t other = StartClient("wait");
    system.EndProcess(other, "/bin/sh");
    EXPECT_EQ(Exited(other, 300), -1) << "still running";
    system.EndProcess(other, client_);
    EXPECT_EQ(Exited(other, 2000), 0);
}

}  // namespace
