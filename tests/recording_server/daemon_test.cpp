// The cantorel program as a process: single instance, stop by Operate 18
// and by SIGTERM, a plan that survives a restart.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "daemon_process.h"
#include "http_test_client.h"
#include "system/named_lock.h"

namespace fs = std::filesystem;

namespace {

using cantorel_test::Daemon;

std::string Doc(int op, const std::string& fields = "")
{
    return "<Schedora><Operate>" + std::to_string(op) + "</Operate>" + fields + "</Schedora>";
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

TEST_F(DaemonTest, ASecondInstanceEndsAtOnce)
{
    Daemon first(home_);
    const uint16_t port = first.WaitStarted();
    ASSERT_NE(port, 0) << first.Log();
    Daemon second(home_);
    const int status = second.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << second.Log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(second.Log().find("another instance"), std::string::npos) << second.Log();
    EXPECT_EQ(second.Log().find("started"), std::string::npos);
    // The first one runs on.
    EXPECT_EQ(testing_http::Put(port, Doc(2, "<StrategyName>after</StrategyName>")).body, "");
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

}  // namespace
