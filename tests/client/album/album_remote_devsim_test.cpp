// The remote album end to end: an in-process device simulator with its own
// album, a login of the device access library (libOmnivane.so), and the
// device-settings library's counts, pages and HTTP downloads into the
// local capture folders: page counts, a recording's bytes and place, the
// downloaded mark on the next load, names that would leave the folder,
// cut and stalled transfers.
#include "album_remote.h"

#include <gtest/gtest.h>
#include <omnivane.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "devsim.h"
#include "test_support.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

// The pattern repeats only every 251 bytes, because 7 and 251 share no factor: with seed 1 the
// bytes run 1, 8, 15, and at i = 36 the term is 252 % 251 = 1. A block repeated or put at a wrong
// offset by a power of two therefore changes the contents, not just the length.
void WriteBytes(const std::string& path, size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 % 251);
    std::ofstream(path, std::ios::binary) << bytes;
}

// A listener standing in for a proxy: it accepts, keeps what it was sent
// and closes, so a client that goes through it fails at once.
class ProxyTrap {
public:
    ProxyTrap()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The address carries port 0, so the kernel picks a free port and getsockname reads it
        // back. If a step fails, the constructor returns with port_ still 0 and no thread started,
        // which the user of the trap must check.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                // The short timeout lets the loop look at stop_ again about every 50 ms, so an
                // idle trap ends quickly.
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                char buf[4096];
                pollfd q{c, POLLIN, 0};
                // A client that connects and stays silent is still counted, after at most 2
                // seconds. The count goes up after the bytes are stored, so a non-zero count means
                // that connection's first data can already be read.
                if (poll(&q, 1, 2000) > 0) {
                    const ssize_t got = recv(c, buf, sizeof buf, 0);
                    std::lock_guard lock(mutex_);
                    if (got > 0)
                        received_.append(buf, size_t(got));
                }
                connections_.fetch_add(1);
                close(c);
            }
        });
    }
    ~ProxyTrap()
    {
        // The thread must be joined before the descriptor is closed, since it polls and accepts on
        // fd_ until it sees stop_. After a constructor that gave up early there is no thread to
        // join, but the socket may still need closing.
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::string received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// Sets an environment variable for a scope (unset: none), then restores it.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // not survive setenv. had_ keeps a variable that was set but empty apart from one that did
        // not exist.
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

class AlbumRemoteDevsim : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but not TearDown, which uses device_; the device is
    // therefore created before the first ASSERT. Port 0 leaves the choice to the simulator, and
    // the real ports are read only after Start.
    void SetUp() override
    {
        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.channel_count = 1;
        o.remote_album = true;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        ASSERT_EQ(DRSA_StartUp(), 0);
        DeviceLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        info.port = device_->port();
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        ASSERT_EQ(DRSA_UserLogin(&login_, &info), 0);

        record_.address = "127.0.0.1";
        record_.http_port = device_->web_port();
        record_.account = "admin";
        record_.password = "secret";
        record_.channel_count = 1;
        record_.serial = "SIM0000001";
        // Counting and paging in the tests go through library_, so it needs the login's parameters
        // before Pages or Page is called.
        ASSERT_EQ(library_.SetLoginparam(AlbumLoginParamFor(record_, login_)), 0);
        places_.snap_path = temp_.file("snap");
        places_.record_path = temp_.file("rec");
        places_.day = {2024, 1, 31};
        places_.device_folder = DeviceFolderName(record_);
    }
    // The client library is shut down while the simulator still runs, the reverse of the order in
    // SetUp.
    void TearDown() override
    {
        device_->SetAlbumTransferFault(0, 0);
        DRSA_CleanUp();
        device_->Stop();
    }
    void AddFile(bool picture, const std::string& name, size_t size, const std::string& time = "20240131 120000")
    {
        devsim::AlbumFile f;
        f.picture = picture;
        f.folder = picture ? "/album/pictures" : "/album/records";
        f.name = name;
        f.time = time;
        f.end_time = "20240131 121000";
        // The backing file is named by a counter, so an album name such as "../x" cannot affect
        // where it is written. The seed is taken after the increment: the first file is device_0
        // with seed 1, the next device_1 with seed 2, so files of equal size still differ.
        f.path = temp_.file("device_" + std::to_string(files_++));
        WriteBytes(f.path, size, char(files_));
        device_->AddAlbumFile(f);
        paths_[name] = f.path;
    }
    // Counts over the whole of 31 January, first to last second, and gives the text for page 1 of
    // the result.
    std::string Pages(bool pictures)
    {
        RemotePageResult r;
        EXPECT_EQ(CountRemoteFiles(library_, pictures, {2024, 1, 31, 0, 0, 0}, {2024, 1, 31, 23, 59, 59}, &r), 0);
        return AlbumPageText(1, r.pages);
    }
    // Pages are numbered from 1. The rows' downloaded marks are worked out against places_, and no
    // call of Pages is needed first.
    std::vector<RemoteAlbumFile> Page(bool pictures, int page)
    {
        std::vector<RemoteAlbumFile> rows;
        EXPECT_EQ(LoadRemotePage(library_, pictures, page, false, places_, &rows), 0);
        return rows;
    }
    // The callback locks because statuses may arrive from another thread. Tests read statuses_
    // without the lock, so they may do so only after Wait() has returned. The result points into
    // the fixture and must not outlive it.
    AlbumHttpDownload::Env Env()
    {
        AlbumHttpDownload::Env e;
        e.library = &library_;
        e.status = [this](int id, const std::string&) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(id);
        };
        return e;
    }

    // Declared before device_ and so destroyed after it: the simulator's album files lie in this
    // folder.
    testsupport::TempDir temp_{"album_remote"};
    std::unique_ptr<devsim::Device> device_;
    int login_ = -1;
    DeviceRecord record_;
    AlbumPlaces places_;
    IAlbumLibrary& library_ = AlbumDeviceLibrary();
    int files_ = 0;
    std::map<std::string, std::string> paths_;
    std::mutex mutex_;
    std::vector<int> statuses_;
};

TEST_F(AlbumRemoteDevsim, PagesOfPicturesAndRecordings)
{
    EXPECT_EQ(Pages(true), "0/0");
    for (int i = 0; i < 12; ++i)
        AddFile(true, "p" + std::to_string(i) + ".jpg", 100);
    // This thirteenth picture falls outside the day that Pages asks for, so the page must hold 12
    // rows, not 13.
    AddFile(true, "other_day.jpg", 100, "20240201 120000");
    // One more than the 50 rows of a page, so the last recording stands alone on page two.
    // Starting at 100000 keeps the names equally long and in order; i = 50 gives the 100050
    // expected below.
    for (int i = 0; i < 51; ++i)
        AddFile(false, "1_20240131" + std::to_string(100000 + i) + ".prv", 10);
    EXPECT_EQ(Pages(true), "1/1");
    EXPECT_EQ(Pages(false), "1/2");
    const auto first = Page(false, 1), second = Page(false, 2);
    EXPECT_EQ(first.size(), 50u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].name, "1_20240131100050.prv");
    EXPECT_EQ(second[0].kind, kAlbumRawVideo);
    EXPECT_EQ(second[0].end_time, "20240131 121000");
    EXPECT_EQ(second[0].size, 10u);
    EXPECT_EQ(Page(true, 1).size(), 12u);
}

TEST_F(AlbumRemoteDevsim, DownloadLandsInTheDaysFolderAndIsMarkedNextTime)
{
    AddFile(false, "1_20240131120000.prv", 300000);
    auto rows = Page(false, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].downloaded);
    AlbumHttpDownload download(Env());
    ASSERT_TRUE(download.Start(rows[0], places_, record_));
    EXPECT_EQ(download.Wait(), 520);
    // The path is built by hand from the day, the serial as device folder, and a level named 0, so
    // a change in the folder layout shows up here.
    const std::string target = places_.record_path + "/2024_01_31/SIM0000001/0/1_20240131120000.prv";
    EXPECT_EQ(download.Target(), target);
    EXPECT_EQ(testsupport::ReadFileText(target), testsupport::ReadFileText(paths_["1_20240131120000.prv"]));
    EXPECT_FALSE(fs::exists(target + ".part"));
    // Only the first and last status are fixed; reports in between may vary.
    EXPECT_EQ(statuses_.front(), 684);
    EXPECT_EQ(statuses_.back(), 520);
    // The row is loaded afresh, so the mark has to come from the file on disk and not from the
    // finished download object.
    EXPECT_TRUE(Page(false, 1)[0].downloaded);
}

// With a proxy set in the environment the download still goes straight to
// the device: the request carries the device's account, which no proxy may
// see.
TEST_F(AlbumRemoteDevsim, TheDownloadNeverGoesThroughAProxy)
{
    ProxyTrap proxy;
    // Without a listening trap the test would prove nothing.
    ASSERT_NE(proxy.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const EnvScope http("http_proxy", url.c_str()), all("ALL_PROXY", url.c_str());
    // An exemption for the loopback address in the surrounding environment would bypass the trap
    // and let the test pass for the wrong reason, so both spellings are removed.
    const EnvScope no("no_proxy", nullptr), no_upper("NO_PROXY", nullptr);
    AddFile(false, "1_20240131120000.prv", 3000);
    auto rows = Page(false, 1);
    ASSERT_EQ(rows.size(), 1u);
    AlbumHttpDownload download(Env());
    ASSERT_TRUE(download.Start(rows[0], places_, record_));
    EXPECT_EQ(download.Wait(), 520);
    // The trap closes without a reply, so a download sent only through it could not end with 520.
    // The count also catches one that tried the proxy first and then went direct.
    EXPECT_EQ(proxy.connections(), 0) << "the proxy was sent: " << proxy.received();
}

TEST_F(AlbumRemoteDevsim, NamesThatWouldLeaveTheFolderAreRefused)
{
    AddFile(true, "../x", 10);
    auto rows = Page(true, 1);
    ASSERT_EQ(rows.size(), 1u);
    AlbumHttpDownload download(Env());
    EXPECT_FALSE(download.Start(rows[0], places_, record_));
    EXPECT_EQ(download.Wait(), 452);
    // This is where "../x" would land: one level above the day's 0 folder. That folder must be
    // absent too, which shows that the refusal comes before any directory is made.
    EXPECT_FALSE(fs::exists(temp_.file("snap/2024_01_31/SIM0000001/x")));
    EXPECT_FALSE(fs::exists(temp_.file("snap/2024_01_31/SIM0000001/0")));
    // An empty URL means refusal: for a ".." step in the folder, and for a folder that does not
    // begin with a slash. Spaces are escaped instead.
    EXPECT_EQ(AlbumFileUrl("h", 80, "/a/../b", "x"), "");
    EXPECT_EQ(AlbumFileUrl("h", 80, "a", "x"), "");
    EXPECT_EQ(AlbumFileUrl("h", 80, "/a b", "x y.jpg"), "http://h:80/a%20b/x%20y.jpg");
}

TEST_F(AlbumRemoteDevsim, ACutTransferLeavesNoFileAndTheOldOneUntouched)
{
    AddFile(false, "1_20240131120000.prv", 300000);
    const std::string target = places_.record_path + "/2024_01_31/SIM0000001/0/1_20240131120000.prv";
    fs::create_directories(fs::path(target).parent_path());
    // Start must accept a row whose target already exists, and only a complete transfer may
    // replace that file. Here the connection ends after 100000 of 300000 bytes.
    std::ofstream(target) << "kept";
    device_->SetAlbumTransferFault(1, 100000);
    AlbumHttpDownload download(Env());
    ASSERT_TRUE(download.Start(Page(false, 1)[0], places_, record_));
    EXPECT_EQ(download.Wait(), 499);
    EXPECT_EQ(testsupport::ReadFileText(target), "kept");
    EXPECT_FALSE(fs::exists(target + ".part"));
}

TEST_F(AlbumRemoteDevsim, AStalledTransferFailsWithTheTimeOutText)
{
    AddFile(false, "1_20240131120000.prv", 300000);
    device_->SetAlbumTransferFault(2, 100000);
    // Each look at the clock finds it 31 s on: the first idle report (about
    // a second after the start, long after the device stopped sending)
    // sees a transfer without progress for longer than the stall time.
    std::atomic<int64_t> now{0};
    // The initializer calls the fixture's method, not the nested type's constructor. The clock
    // lambda refers to the local now, which is declared before download and so outlives it.
    AlbumHttpDownload::Env env = Env();
    env.now_ms = [&] { return now += kAlbumStallMs + 1000; };
    AlbumHttpDownload download(env);
    ASSERT_TRUE(download.Start(Page(false, 1)[0], places_, record_));
    // A stall has its own result, distinct from the 499 of a cut connection.
    EXPECT_EQ(download.Wait(), 691);
    const std::string target = places_.record_path + "/2024_01_31/SIM0000001/0/1_20240131120000.prv";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
}

}  // namespace
}  // namespace talvoro
