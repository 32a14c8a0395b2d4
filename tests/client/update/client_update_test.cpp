// The client update check against a loopback HTTPS stand-in for the update
// server (certificates made by openssl at test time): the query, the
// download into the private update folder, every way a download can fail
// leaving nothing behind, the hosts and paths a list may not send the
// client to, and the hand-off to the real upgrade launcher.
#include "client_update.h"
#include "app_lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cloud_stub.h"
#include "fake_client_folder.h"
#include "test_support.h"
#include "text_ids.h"


namespace fs = std::filesystem;

namespace talvoro {
namespace {

using testsupport::CloudStub;
using testsupport::QueryPairs;
using testsupport::StubReply;

constexpr ClientVersion kOwn{(1u << 16) | 2u, (3u << 16) | 4u};  // 1.2.3.4

// The private update folder lives under a runtime folder of the test's own.
class RuntimeFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        fs::create_directory(dir_.file("runtime"));
        fs::permissions(dir_.file("runtime"), fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", dir_.file("runtime").c_str(), 1);
    }
    static std::string UpdateFolder() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/talvoro-update"; }

private:
    testsupport::TempDir dir_{"update_runtime"};
};
[[maybe_unused]] ::testing::Environment* const g_runtime = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

std::string Sha256Of(const std::string& path)
{
    const auto r = testsupport::Run({"sha256sum", path});
    return r.status == 0 ? r.out.substr(0, 64) : std::string();
}

// Files in the update folder, none when it does not exist.
std::vector<std::string> UpdateFolderFiles()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(RuntimeFolder::UpdateFolder(), ec))
        names.push_back(e.path().filename());
    return names;
}

std::string ListXml(const std::string& version, const std::string& host, int port, const std::string& uri,
                    const std::string& sha256 = "")
{
    std::string file = "<file URI=\"" + uri + "\"";
    if (!sha256.empty())
        file += " sha256=\"" + sha256 + "\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n <firmware version=\"" + version + "\">\n  <hostip>" +
           host + "</hostip>\n  <port>" + std::to_string(port) + "</port>\n  " + file +
           "/>\n </firmware>\n</root>\n";
}

// Bytes of every value, NULs too.
std::string InstallerBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) & 0xFF);
    return bytes;
}

std::string HexSha256(const std::string& bytes)
{
    testsupport::TempDir d("sha");
    std::ofstream(d.file("b"), std::ios::binary) << bytes;
    return Sha256Of(d.file("b"));
}

class ClientUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new testsupport::TestCertificates; }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(certs_->Made()) << "openssl could not make the test certificates";
        ASSERT_TRUE(stub_.Running());
        for (const std::string& name : UpdateFolderFiles())
            fs::remove(RuntimeFolder::UpdateFolder() + "/" + name);
    }
    ClientUpdateSource Source(int port) const
    {
        ClientUpdateSource s;
        s.identity.BoardId = "B-1";
        s.identity.BoardType = "not sent";
        s.identity.UserId = "user 7/\xc3\xa4&x=1";
        s.identity.UserVersionId = "v1.0+r2";
        s.identity.ArchiveLang = "en";
        s.identity.DeviceType = "IPC";
        s.server.host = "127.0.0.1";
        s.server.port = uint16_t(port);
        s.server.scheme = "https";
        s.server.ca_file = certs_->ca_file();
        s.limits.connect_timeout_ms = 1000;
        s.limits.low_speed_time_s = 1;
        s.limits.list_timeout_ms = 3000;
        return s;
    }
    ClientUpdateSource Source() const { return Source(stub_.Port()); }
    std::string List(const std::string& version, const std::string& uri = "dl/setup.run",
                     const std::string& sha256 = "") const
    {
        return ListXml(version, "127.0.0.1", stub_.Port(), uri, sha256);
    }

    static testsupport::TestCertificates* certs_;
    CloudStub stub_{certs_->server};
};
testsupport::TestCertificates* ClientUpdate::certs_ = nullptr;

TEST_F(ClientUpdate, TheIdentityGoesOutPercentEncodedInItsOrder)
{
    stub_.Reply(List("1.2.3.4"));
    std::string text;
    EXPECT_EQ(FetchClientUpdateList(Source(), &text), kAppOk);
    EXPECT_EQ(text, List("1.2.3.4"));
    ASSERT_EQ(stub_.Count(), 1u);
    const auto r = stub_.Requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/Kestrane/device/CloudUpgradeFirmwareList");
    EXPECT_EQ(QueryPairs(r.query), (std::vector<std::pair<std::string, std::string>>{{"boardID", "B-1"},
                                                                                      {"customer", "user 7/\xc3\xa4&x=1"},
                                                                                      {"versionID", "v1.0+r2"},
                                                                                      {"lang", "en"},
                                                                                      {"deviceType", "IPC"}}));
    EXPECT_EQ(r.query.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%&="),
              std::string::npos)
        << r.query;

    // Each identity text is cut to its 29 bytes, never inside a character.
    ClientUpdateSource longer = Source();
    longer.identity.BoardId = std::string(28, 'b') + "\xc3\xa4";
    stub_.Reply(List("1.2.3.4"));
    EXPECT_EQ(FetchClientUpdateList(longer, &text), kAppOk);
    ASSERT_EQ(stub_.Count(), 2u);
    EXPECT_EQ(QueryPairs(stub_.Requests()[1].query)[0].second, std::string(28, 'b'));
}

TEST_F(ClientUpdate, AMissingIdentityTextOrServerSendsNothing)
{
    const struct {
        const char* name;
        std::function<void(ClientUpdateSource&)> change;
    } cases[] = {
        {"UserId", [](ClientUpdateSource& s) { s.identity.UserId.clear(); }},
        {"BoardId", [](ClientUpdateSource& s) { s.identity.BoardId.clear(); }},
        {"UserVersionId", [](ClientUpdateSource& s) { s.identity.UserVersionId.clear(); }},
        {"ArchiveLang", [](ClientUpdateSource& s) { s.identity.ArchiveLang.clear(); }},
        {"DeviceType", [](ClientUpdateSource& s) { s.identity.DeviceType.clear(); }},
        {"host", [](ClientUpdateSource& s) { s.server.host.clear(); }},
        {"a host with a path", [](ClientUpdateSource& s) { s.server.host = "127.0.0.1/x"; }},
        {"port 0", [](ClientUpdateSource& s) { s.server.port = 0; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ClientUpdateSource s = Source();
        tc.change(s);
        ClientUpdateInfo info;
        info.query_flag = 1;
        EXPECT_EQ(QueryClientUpdate(s, info), kAppParameterError);
        EXPECT_EQ(info.query_flag, 0);
        EXPECT_FALSE(CheckClientUpdate(s, info, kOwn));
    }
    EXPECT_EQ(stub_.Count(), 0u);
    // BoardType is read but never sent: empty, it does not matter.
    ClientUpdateSource s = Source();
    s.identity.BoardType.clear();
    std::string text;
    EXPECT_EQ(FetchClientUpdateList(s, &text), kAppOk);
    EXPECT_EQ(QueryPairs(stub_.Requests().at(0).query).size(), 5u);
}

TEST_F(ClientUpdate, ListRepliesThatOfferNothing)
{
    const struct {
        const char* name;
        StubReply reply;
        int query;
    } cases[] = {
        {"404", {404, List("9.0.0.0")}, kAppNetworkError},
        {"500", {500, List("9.0.0.0")}, kAppNetworkError},
        {"an empty body", {200, ""}, kAppParameterError},
        {"no version", {200, List("")}, kAppOk},
        {"the same version", {200, List("1.2.3.4")}, kAppOk},
        {"an older version", {200, List("1.2.3.3")}, kAppOk},
        {"not XML", {200, "{\"version\":\"9.0.0.0\"}"}, kAppOk},
        {"a redirect", {302, "", false, {{"Location", "/elsewhere"}}}, kAppNetworkError},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stub_.Clear();
        stub_.Reply(tc.reply);
        ClientUpdateInfo info;
        EXPECT_EQ(QueryClientUpdate(Source(), info), tc.query);
        stub_.Reply(tc.reply);
        ClientUpdateInfo checked;
        EXPECT_FALSE(CheckClientUpdate(Source(), checked, kOwn));
        EXPECT_EQ(checked.installer_path, "");
        EXPECT_EQ(stub_.Count(), 2u) << "no download, no redirect followed";
    }
    // A list over its cap is a failed transfer.
    ClientUpdateSource small = Source();
    small.limits.max_list_bytes = 64;
    stub_.Reply(List("9.0.0.0"));
    ClientUpdateInfo info;
    EXPECT_EQ(QueryClientUpdate(small, info), kAppNetworkError);
    EXPECT_EQ(info.version_ms, 0u);
    EXPECT_TRUE(UpdateFolderFiles().empty());
}

TEST_F(ClientUpdate, ANewerVersionIsDownloadedIntoThePrivateFolderWithItsHash)
{
    const std::string bytes = InstallerBytes(300 * 1024 + 17);
    const struct {
        const char* name;
        std::string version;
        std::string sha256;  // named by the list
    } cases[] = {
        {"high part greater, no hash named", "1.3.0.0", ""},
        {"low part greater, hash named in upper case", "1.2.3.5", [&] {
             std::string h = HexSha256(bytes);
             for (char& c : h)
                 c = char(std::toupper(static_cast<unsigned char>(c)));
             return h;
         }()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stub_.Clear();
        stub_.Reply(List(tc.version, "dl/Talvoro%201.run", tc.sha256));
        stub_.Reply(StubReply{200, bytes});
        ClientUpdateInfo info;
        info.query_flag = 1;
        ASSERT_TRUE(CheckClientUpdate(Source(), info, kOwn));
        EXPECT_EQ(info.query_flag, 0);
        EXPECT_EQ(info.host, "127.0.0.1");
        EXPECT_EQ(info.port, stub_.Port());
        EXPECT_EQ(info.file_path, "dl/Talvoro%201.run");
        EXPECT_EQ(info.version_ms, ParseClientVersion(tc.version).version_ms);
        ASSERT_EQ(stub_.Count(), 2u);
        EXPECT_EQ(stub_.Requests()[1].target, "/dl/Talvoro%201.run");

        const std::string folder = RuntimeFolder::UpdateFolder();
        const std::string& path = info.installer_path;
        ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << path;
        const std::string name = path.substr(folder.size() + 1);
        ASSERT_EQ(name.size(), 54u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), 50u);
        EXPECT_EQ(name.substr(50), ".run");

        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(testsupport::ReadFileText(path), bytes);
        const std::string hash_file = path + ".sha256";
        ASSERT_EQ(lstat(hash_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(testsupport::ReadFileText(hash_file), Sha256Of(path) + "\n");
        EXPECT_EQ(UpdateFolderFiles().size(), 2u);
        fs::remove(path);
        fs::remove(hash_file);
    }
    // Two checks never share a name.
    stub_.Clear();
    std::string first;
    for (int i = 0; i < 2; ++i) {
        stub_.Reply(List("1.3.0.0"));
        stub_.Reply(StubReply{200, "x"});
        ClientUpdateInfo info;
        ASSERT_TRUE(CheckClientUpdate(Source(), info, kOwn));
        EXPECT_NE(info.installer_path, first);
        first = info.installer_path;
    }
    EXPECT_EQ(UpdateFolderFiles().size(), 4u);
}

TEST_F(ClientUpdate, AFailedDownloadLeavesNothingBehind)
{
    const std::string bytes = InstallerBytes(64 * 1024);
    const struct {
        const char* name;
        std::string sha256;
        StubReply reply;
        size_t cap;
    } cases[] = {
        {"404", "", {404, "not here"}, 1u << 20},
        {"cut mid-body", "", {200, bytes, false, {}, size_t(20000)}, 1u << 20},
        {"a hash that does not match", std::string(64, 'a'), {200, bytes}, 1u << 20},
        {"over the size cap", "", {200, bytes}, 64 * 1024 - 1},
        {"a redirect to another path", "", {302, "", false, {{"Location", "/dl/other.run"}}}, 1u << 20},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stub_.Clear();
        stub_.Reply(List("1.2.3.5", "dl/setup.run", tc.sha256));
        stub_.Reply(tc.reply);
        ClientUpdateSource s = Source();
        s.limits.max_installer_bytes = tc.cap;
        ClientUpdateInfo info;
        EXPECT_EQ(QueryClientUpdate(s, info), kAppOk);
        EXPECT_EQ(DownloadClientUpdate(s, info), kAppNetworkError);
        EXPECT_EQ(info.installer_path, "");
        EXPECT_TRUE(UpdateFolderFiles().empty()) << UpdateFolderFiles().front();
        EXPECT_EQ(stub_.Count(), 2u) << "the redirect is not followed";
    }
    // The same through the whole check.
    stub_.Clear();
    stub_.Reply(List("1.2.3.5"));
    stub_.Reply(StubReply{404, ""});
    ClientUpdateInfo info;
    EXPECT_FALSE(CheckClientUpdate(Source(), info, kOwn));
    EXPECT_TRUE(UpdateFolderFiles().empty());
}

TEST_F(ClientUpdate, AListCannotSendTheClientElsewhere)
{
    CloudStub other(certs_->server);
    ASSERT_TRUE(other.Running());
    const struct {
        const char* name;
        std::string list;
    } cases[] = {
        {"another host", ListXml("1.2.3.5", "localhost", other.Port(), "dl/setup.run")},
        {"a host with a port", ListXml("1.2.3.5", "127.0.0.1:" + std::to_string(other.Port()), other.Port(), "x.run")},
        {"a path going up", List("1.2.3.5", "dl/../../setup.run")},
        {"an absolute path", List("1.2.3.5", "/setup.run")},
        {"a URL", ListXml("1.2.3.5", "127.0.0.1", stub_.Port(),
                          "https://localhost:" + std::to_string(other.Port()) + "/setup.run")},
        {"a path with a query", List("1.2.3.5", "setup.run?from=elsewhere")},
        {"a malformed hash", List("1.2.3.5", "setup.run", "abc")},
        {"no file", ListXml("1.2.3.5", "127.0.0.1", stub_.Port(), "")},
        {"no port", "<root><firmware version=\"1.2.3.5\"><hostip>127.0.0.1</hostip><file URI=\"x.run\"/></firmware></root>"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stub_.Clear();
        stub_.Reply(tc.list);
        ClientUpdateInfo info;
        EXPECT_EQ(QueryClientUpdate(Source(), info), kAppOk);
        EXPECT_EQ(DownloadClientUpdate(Source(), info), kAppParameterError);
        EXPECT_EQ(info.installer_path, "");
        EXPECT_EQ(stub_.Count(), 1u);
    }
    EXPECT_EQ(other.Count(), 0u);
    EXPECT_TRUE(UpdateFolderFiles().empty());

    // The port may differ: the same host on another port is fetched.
    stub_.Clear();
    stub_.Reply(ListXml("1.2.3.5", "127.0.0.1", other.Port(), "dl/setup.run"));
    other.Reply(StubReply{200, "installer"});
    ClientUpdateInfo info;
    EXPECT_TRUE(CheckClientUpdate(Source(), info, kOwn));
    EXPECT_EQ(other.Count(), 1u);
}

TEST_F(ClientUpdate, OnlyATrustedServerIsAsked)
{
    CloudStub self_signed(certs_->self_signed), other_name(certs_->other_name), plain;
    ASSERT_TRUE(self_signed.Running() && other_name.Running() && plain.Running());
    ClientUpdateSource system_store = Source();
    system_store.server.ca_file.clear();
    const struct {
        const char* name;
        ClientUpdateSource source;
        CloudStub* stub;
    } cases[] = {
        {"self-signed", Source(self_signed.Port()), &self_signed},
        {"a certificate for another name", Source(other_name.Port()), &other_name},
        {"the test CA is not in the system's store", system_store, &stub_},
        {"plain HTTP to an https source", Source(plain.Port()), &plain},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string text;
        EXPECT_EQ(FetchClientUpdateList(tc.source, &text), kAppNetworkError);
        EXPECT_EQ(tc.stub->Count(), 0u);
    }
    // Plain HTTP only when the settings ask for it (and then the list only,
    // never the installer: see below).
    ClientUpdateSource http = Source(plain.Port());
    http.server.scheme = "http";
    plain.Reply(ListXml("1.2.3.5", "127.0.0.1", plain.Port(), "setup.run"));
    ClientUpdateInfo info;
    EXPECT_FALSE(CheckClientUpdate(http, info, kOwn));
    EXPECT_EQ(plain.Count(), 1u);
}

// Over plain http whoever is on the way can swap the installer and the
// list's hash alike. The update watcher, with the program's own check,
// reads the list but downloads and runs nothing, named hash or not; it
// tells the operator where the update lies, and ends.
TEST_F(ClientUpdate, AnUpdateOfferedOverPlainHttpIsNeverRun)
{
    CloudStub plain;
    ASSERT_TRUE(plain.Running());
    const std::string installer = "#!/bin/sh\ntouch /tmp/talvoro-ran-it\n";
    const struct {
        const char* name;
        std::string sha256;
    } cases[] = {
        {"the list names no hash", ""},
        {"the list names the installer's hash", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plain.Clear();
        ClientUpdateSource http = Source(plain.Port());
        http.server.scheme = "http";
        plain.Reply(ListXml("1.0.0.9", "127.0.0.1", plain.Port(), "dl/setup.run", c.sha256));
        plain.Reply(StubReply{200, installer});
        UpdateWatchHooks h;
        h.swapstart_on = [] { return true; };
        h.check = MakeClientUpdateCheck([&] { return http; });
        bool asked = false;
        std::string accepted, told;
        std::atomic<bool> ended{false};
        h.ask = [&](const ClientUpdateInfo&) { return asked = true; };
        h.accept = [&](const std::string& i) { accepted = i; };
        h.tell = [&](const ClientUpdateInfo& info) {
            told = UpdateByHandText(info, "by hand");
            ended = true;
        };
        h.interval_ms = 100;
        StopSignal stop;
        std::thread watch([&] { RunUpdateWatch(h, stop); });
        EXPECT_TRUE(testsupport::WaitUntil([&] { return ended.load(); }, 10));
        stop.Stop();
        watch.join();
        EXPECT_EQ(told, "by hand: 1.0.0.9\nhttp://127.0.0.1:" + std::to_string(plain.Port()) + "/dl/setup.run");
        EXPECT_FALSE(asked);
        EXPECT_EQ(accepted, "");
        EXPECT_EQ(plain.Count(), 1u);  // the list, never the installer
        EXPECT_TRUE(UpdateFolderFiles().empty());
    }
}

// Plain HTTP on 127.0.0.1: answers every request with a head announcing
// 1000 bytes and then sends nothing, holding the connection.
class StallingServer {
public:
    StallingServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StallingServer()
    {
        ::shutdown(fd_, SHUT_RDWR);  // ends the accept
        if (thread_.joinable())
            thread_.join();
        for (int c : held_)
            ::close(c);
        ::close(fd_);
    }
    int Port() const { return port_; }

private:
    void Serve()
    {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            held_.push_back(c);
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, size_t(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
            if (::write(c, reply.data(), reply.size()) < 0)
                continue;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;  // the serving thread's until it is joined
};

TEST_F(ClientUpdate, ATransferThatStallsEnds)
{
    StallingServer stalling;
    ASSERT_NE(stalling.Port(), 0);
    CloudStub plain;
    ASSERT_TRUE(plain.Running());
    ClientUpdateSource s = Source(stalling.Port());
    s.server.scheme = "http";
    s.limits.list_timeout_ms = 60000;  // the low-speed limit must end it
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(FetchClientUpdateList(s, &text), kAppNetworkError);
    // The list from a server that answers, the installer from the stalling one.
    s.server.port = uint16_t(plain.Port());
    plain.Reply(ListXml("1.2.3.5", "127.0.0.1", stalling.Port(), "setup.run"));
    ClientUpdateInfo info;
    EXPECT_FALSE(CheckClientUpdate(s, info, kOwn));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(info.installer_path, "");
    EXPECT_TRUE(UpdateFolderFiles().empty());
}

TEST_F(ClientUpdate, AServerThatNeverAnswersEndsWithinTheTimeOuts)
{
    testsupport::SilentServer server;
    ASSERT_NE(server.Port(), 0);
    const int silent = server.Port();

    const auto start = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(FetchClientUpdateList(Source(silent), &text), kAppNetworkError);
    // The list from the real server, the installer from the silent port.
    stub_.Reply(ListXml("1.2.3.5", "127.0.0.1", silent, "setup.run"));
    ClientUpdateInfo info;
    EXPECT_FALSE(CheckClientUpdate(Source(), info, kOwn));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(UpdateFolderFiles().empty());
}

TEST_F(ClientUpdate, TheSeamRunsTheCheckAgainstTheRunningProgramsVersion)
{
    ClientUpdateInfo info;
    SetClientUpdateCheck(nullptr);
    EXPECT_FALSE(RunClientUpdateCheck(info));
    // This program is 1.0.0.1, as every program of the client.
    const ClientVersion own = RunningClientVersion();
    EXPECT_EQ(own.version_ms, 1u << 16);
    EXPECT_EQ(own.version_ls, 1u);
    int asked = 0;
    SetClientUpdateCheck(MakeClientUpdateCheck([&] {
        ++asked;
        return Source();
    }));
    stub_.Reply(List("1.0.0.1"));
    EXPECT_FALSE(RunClientUpdateCheck(info));
    stub_.Reply(List("1.0.0.2"));
    stub_.Reply(StubReply{200, "installer"});
    EXPECT_TRUE(RunClientUpdateCheck(info));
    EXPECT_EQ(testsupport::ReadFileText(info.installer_path), "installer");
    EXPECT_EQ(asked, 2);
    SetClientUpdateCheck(nullptr);
}

// ---- the hand-off to the upgrade launcher, as the client's shut-down does it ----

class UpdateHandOff : public ClientUpdate {
protected:
    // A check that downloads the installer script.
    std::string Download()
    {
        stub_.Reply(List("1.2.3.5"));
        stub_.Reply(StubReply{200, "#!/bin/sh\necho \"$@\" > installed\n"});
        ClientUpdateInfo info;
        EXPECT_TRUE(CheckClientUpdate(Source(), info, kOwn));
        return info.installer_path;
    }

    testsupport::FakeClientFolder dir_{"update_handoff"};
};

TEST_F(UpdateHandOff, TheLauncherRunsTheDownloadedInstaller)
{
    const std::string installer = Download();
    ASSERT_FALSE(installer.empty());
    const pid_t client = dir_.Start("wait");
    const auto run = dir_.Swapstart({installer, "talvoro", std::to_string(client)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir_.Exited(client, 3000), 0) << "ended by the launcher";
    EXPECT_EQ(testsupport::ReadFileText(dir_.file("installed")), "/S\n") << "the installer passed the check and ran";
    dir_.WaitForStarts(2);
    EXPECT_EQ(dir_.Starts(), 2u) << dir_.Log();
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(installer + ".sha256"));
}

TEST_F(UpdateHandOff, AnInstallerChangedAfterTheDownloadIsRefused)
{
    const std::string installer = Download();
    ASSERT_FALSE(installer.empty());
    {
        // One byte of the script: "echo" becomes "acho".
        const int fd = ::open(installer.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "a", 1, 10), 1);
        ::close(fd);
    }
    const pid_t client = dir_.Start("wait");
    const auto run = dir_.Swapstart({installer, "talvoro", std::to_string(client)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir_.Exited(client, 3000), 0);
    EXPECT_FALSE(fs::exists(dir_.file("installed"))) << "the changed installer ran";
    dir_.WaitForStarts(2);
    EXPECT_EQ(dir_.Starts(), 2u) << "the client is started again: " << dir_.Log();
    EXPECT_FALSE(fs::exists(installer)) << "a refused installer is removed";
    EXPECT_FALSE(fs::exists(installer + ".sha256"));
}

}  // namespace
}  // namespace talvoro
