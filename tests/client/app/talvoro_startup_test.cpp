// The program talvoro as a process, offscreen, each test in its own home,
// runtime and temporary folders (so parallel tests never share a lock):
// no language file, a second start, a recording server folder that is
// relative or lacks cantorel, and SIGTERM's close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "language.h"
#include "system/named_lock.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class TalvoroStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Home() + "/config");
        fs::create_directories(Runtime());
        chmod(Runtime().c_str(), 0700);
    }
    std::string Home() const { return dir_.file("home"); }
    std::string Runtime() const { return dir_.file("run"); }
    std::map<std::string, std::string> Env() const
    {
        return {{"TALVORO_HOME", Home()},        {"XDG_RUNTIME_DIR", Runtime()}, {"TMPDIR", dir_.path()},
                {"QT_QPA_PLATFORM", "offscreen"}, {"TALVORO_AUDIO", "null"},    {"CANTOREL_HOME", dir_.path()}};
    }
    // Texts, images and admin logging in automatically.
    void Furnish()
    {
        fs::copy(fs::path(TALVORO_BIN_DIR) / "lan", Home() + "/lan");
        fs::copy(fs::path(TALVORO_BIN_DIR) / "image", Home() + "/image");
        testsupport::ChildProcess seed(std::string(TALVORO_BIN_DIR) + "/clientseed",
                                       {"--home", Home(), "--address", "127.0.0.1", "--port", "1", "--user", "admin",
                                        "--password", "secret", "--channels", "1"},
                                       Env());
        ASSERT_EQ(seed.WaitExit(30), 0) << seed.Output();
    }
    testsupport::ChildProcess* Start()
    {
        clients_.push_back(
            std::make_unique<testsupport::ChildProcess>(std::string(TALVORO_BIN_DIR) + "/talvoro",
                                                        std::vector<std::string>{}, Env()));
        return clients_.back().get();
    }
    bool LockHeld(const std::string& name)
    {
        setenv("XDG_RUNTIME_DIR", Runtime().c_str(), 1);
        return platform::NamedLock::IsHeld(name);
    }

    testsupport::TempDir dir_{"talvoro_startup"};
    std::vector<std::unique_ptr<testsupport::ChildProcess>> clients_;
};

TEST_F(TalvoroStartup, NoLanguageFileShowsTheBuiltInMessageAndEndsWithZero)
{
    testsupport::ChildProcess* c = Start();
    EXPECT_EQ(c->WaitExit(30), 0);
    EXPECT_NE(c->Output().find(talvoro::kNoLanguageFileMessage), std::string::npos) << c->Output();
}

TEST_F(TalvoroStartup, SecondStartEndsWithZeroAndSigtermClosesTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(Furnish());
    testsupport::ChildProcess* first = Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LockHeld("Talvoro"); }, 30)) << first->Output();
    testsupport::ChildProcess* second = Start();
    EXPECT_EQ(second->WaitExit(30), 0);
    EXPECT_FALSE(first->Exited());
    kill(first->pid(), SIGTERM);
    const int status = first->WaitExit(30);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(LockHeld("Talvoro"));
}

TEST_F(TalvoroStartup, ARecordingServerFolderThatIsRelativeOrLacksTheProgramGivesMinus70)
{
    ASSERT_NO_FATAL_FAILURE(Furnish());
    const std::string empty_folder = dir_.file("server");
    fs::create_directories(empty_folder);
    for (const std::string& path : {std::string("bin"), empty_folder}) {
        std::ofstream(Home() + "/config/registry.ini") << "[Schedora77]\nEnable=1\nInstallPath=" << path
                                                        << "\nPort=1\n";
        testsupport::ChildProcess* c = Start();
        EXPECT_TRUE(c->WaitOutput("talvoro: ", 30)) << c->Output();
        kill(c->pid(), SIGTERM);
        EXPECT_EQ(c->WaitExit(30), 0) << path;
        // The error text of -70, and nothing started.
        EXPECT_NE(c->Output().find("recording service"), std::string::npos) << c->Output();
        EXPECT_FALSE(LockHeld("Cantorel_77")) << path;
    }
}

}  // namespace
