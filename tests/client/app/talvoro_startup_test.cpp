// The program talvoro as a process, offscreen, each test in its own home,
// runtime and temporary folders (so parallel tests never share a lock):
// no language file, a second start, a recording server folder that is
// relative or lacks cantorel, and SIGTERM's close.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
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

// A port nothing listens on now.
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// The main job's client part: the client restores the simulator's two
// channels, starts the recording server and stops it when SIGTERM closes
// it; the grab it leaves shows pictures, not idle cells.
TEST_F(TalvoroStartup, ShowsTheSimulatorLiveAndStopsTheRecordingServerItStarted)
{
    const uint16_t dport = FreePort(), cport = FreePort();
    testsupport::ChildProcess devsim(std::string(TALVORO_BIN_DIR) + "/devsim",
                                     {"--port", std::to_string(dport), "--no-probe", "--user", "admin", "--password",
                                      "secret", "--channels", "2", "--clips",
                                      std::string(TALVORO_FIXTURE_DIR) + "/clips"},
                                     Env());
    fs::copy(fs::path(TALVORO_BIN_DIR) / "lan", Home() + "/lan");
    fs::copy(fs::path(TALVORO_BIN_DIR) / "image", Home() + "/image");
    testsupport::ChildProcess seed(std::string(TALVORO_BIN_DIR) + "/clientseed",
                                   {"--home", Home(), "--address", "127.0.0.1", "--port", std::to_string(dport),
                                    "--user", "admin", "--password", "secret", "--channels", "2"},
                                   Env());
    ASSERT_EQ(seed.WaitExit(30), 0) << seed.Output();
    std::ofstream(Home() + "/config/registry.ini")
        << "[Schedora77]\nEnable=1\nInstallPath=" << TALVORO_BIN_DIR << "\nPort=" << cport << "\n";
    std::ofstream(dir_.file("config.ini")) << "[Storage]\nA=" << dir_.path() << "\n";
    auto env = Env();
    env["TALVORO_GRAB"] = dir_.file("live.png");
    testsupport::ChildProcess client(std::string(TALVORO_BIN_DIR) + "/talvoro", {}, env);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LockHeld("Cantorel_77"); }, 20)) << client.Output();
    // Pictures arrive within a few seconds of the device's login.
    testsupport::WaitUntil([&] { return false; }, 6);
    kill(client.pid(), SIGTERM);
    EXPECT_EQ(client.WaitExit(30), 0) << client.Output();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !LockHeld("Cantorel_77"); }, 10)) << client.Output();
    const QImage grab(QString::fromStdString(dir_.file("live.png")));
    ASSERT_FALSE(grab.isNull());
    // The clips' colour bars: strongly coloured pixels, which neither idle
    // cells (0x484E5C) nor the page's white and greys have.
    int coloured = 0;
    for (int y = 0; y < grab.height(); y += 2)
        for (int x = 0; x < grab.width(); x += 2) {
            const QColor c = grab.pixelColor(x, y);
            coloured += c.hsvSaturation() > 200 && c.value() > 150;
        }
    EXPECT_GT(coloured, 2000) << "the grab shows no pictures";
}

}  // namespace
