// The client's hand-off to the real upgrade launcher, with processes: an
// update pending at start-up closes the client without the quit question
// and without stopping the recording server; the client starts swapstart
// beside itself with {installer, its file name, its pid}; swapstart ends
// it, runs the installer script (lying in the private update folder with
// its hash, as the launcher demands) with "/S" and starts the client
// again, which finds no update and ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "system/update_folder.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(UpdateHandOff, TheClientHandsOverToSwapstartWhichInstallsAndStartsItAgain)
{
    testsupport::TempDir dir("update_handoff");
    const std::string runtime = dir.file("run");
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string update = platform::PrivateUpdateFolder();
    ASSERT_FALSE(update.empty());

    // The installer only writes its arguments into the test's folder; the
    // folder comes from the environment, quoted, never spliced into the text.
    const std::string installer = update + "/setup.run";
    std::ofstream(installer) << "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$UPDATE_TEST_DIR/installed\"\n";
    fs::permissions(installer, fs::perms::owner_all);
    const auto sum = testsupport::Run({"sha256sum", installer});
    ASSERT_EQ(sum.status, 0);
    std::ofstream(installer + ".sha256") << sum.out;

    testsupport::ChildProcess client(std::string(TALVORO_BIN_DIR) + "/update_handoff_client", {},
                                     {{"UPDATE_TEST_DIR", dir.path()},
                                      {"UPDATE_TEST_INSTALLER", installer},
                                      {"XDG_RUNTIME_DIR", runtime},
                                      {"TMPDIR", dir.path()}});
    const int status = client.WaitExit(30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << client.Output();
    const auto log = [&] { return testsupport::ReadFileText(dir.file("client.log")); };
    EXPECT_TRUE(testsupport::WaitUntil([&] { return log().find("no update") != std::string::npos; }, 30)) << log();

    const std::string first = "started " + std::to_string(client.pid()) + "\n";
    const std::string expected = first +
                                 "update question\n"
                                 "panels closed\n"
                                 "launcher 0\n"
                                 "closed\n"
                                 "terminated\n";
    const std::string text = log();
    ASSERT_EQ(text.substr(0, expected.size()), expected) << "no quit question, no server stop request";
    // Started again by the launcher, as another process.
    const std::string rest = text.substr(expected.size());
    EXPECT_EQ(rest.rfind("started ", 0), 0u) << rest;
    EXPECT_EQ(rest.find(first), std::string::npos) << rest;
    EXPECT_NE(rest.find("no update"), std::string::npos) << rest;
    EXPECT_EQ(testsupport::ReadFileText(dir.file("installed")), "/S\n");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !fs::exists(installer) && !fs::exists(installer + ".sha256"); }, 10))
        << "the launcher removes the installer it ran";
}

}  // namespace
