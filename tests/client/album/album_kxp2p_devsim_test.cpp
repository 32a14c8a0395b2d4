// The remote album's downloads from a KXP2P device: an in-process device
// simulator with its KXP2P side and its own album, a KXP2P login of the
// device access library (libOmnivane.so), and the downloads into the local
// capture folders: the bytes and place of a recording, a file the device
// does not have, a transfer the device cuts, a name that would leave the
// folder, and (scripted library) a transfer that stalls.
#include "album_kxp2p.h"

#include <gtest/gtest.h>
#include <omnivane.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devsim.h"
#include "devsim_options.h"
#include "fake_device_access.h"
#include "omnivane_device_access.h"
#include "test_support.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;

constexpr char kDeviceId[] = "KXSIM-0000-0002-ALB";

std::string WriteBytes(const std::string& path, size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Status texts as the row would show them, in order.
struct Statuses {
    std::mutex mutex;
    std::vector<int> ids;
    std::vector<std::string> progress;
    void Add(int id, const std::string& text)
    {
        std::lock_guard lock(mutex);
        ids.push_back(id);
        if (!id)
            progress.push_back(text);
    }
};

class AlbumKxp2pDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o = client_test::LocalDevsimOptions(1);
        o.remote_album = true;
        o.p2p = true;
        o.p2p_device_id = kDeviceId;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        ::setenv("TALVORO_KXP2P_SERVICE", device_->p2p_access().c_str(), 1);
        ASSERT_EQ(DRSA_StartUp(), 0);
        DRSA_SetAttribute(2, 3000);
        DRSA_SetAttribute(5, 1000);
        DeviceLoginInfo info{};
        std::strcpy(info.address, kDeviceId);
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        std::memcpy(info.role, "OWN", 4);
        info.protocol_kind = DRSA_PROTOCOL_KXP2P;
        ASSERT_EQ(DRSA_UserLogin(&login_, &info), 0);

        record_.address = kDeviceId;
        record_.protocol = kProtocolKXP2P;
        record_.serial = "KXSIM0002";
        places_.snap_path = temp_.file("snap");
        places_.record_path = temp_.file("rec");
        places_.day = {2024, 1, 31};
        places_.device_folder = DeviceFolderName(record_);
    }
    void TearDown() override
    {
        device_->SetAlbumTransferFault(0, 0);
        DRSA_CleanUp();
        device_->Stop();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
    }
    // A recording of the device's album; its bytes.
    std::string AddRecording(const std::string& name, size_t size)
    {
        devsim::AlbumFile f;
        f.picture = false;
        f.folder = "/mnt/sd/record";
        f.name = name;
        f.time = "20240131 120000";
        f.end_time = "20240131 121000";
        f.path = temp_.file("device_" + name);
        const std::string bytes = WriteBytes(f.path, size, char(name.size()));
        device_->AddAlbumFile(f);
        return bytes;
    }
    RemoteAlbumFile Row(const std::string& name, uint32_t size)
    {
        RemoteAlbumFile r;
        r.kind = kAlbumRawVideo;
        r.folder = "/mnt/sd/record";
        r.name = name;
        r.size = size;
        return r;
    }
    AlbumKxp2pDownload::Env Env()
    {
        AlbumKxp2pDownload::Env e;
        e.access = &OmnivaneDeviceAccess();
        e.login = login_;
        e.status = [this](int id, const std::string& text) { statuses_.Add(id, text); };
        return e;
    }
    std::string Target(const std::string& name)
    {
        return AlbumDownloadTarget(places_.record_path, places_.day, places_.device_folder, name);
    }
    int Download(const RemoteAlbumFile& row)
    {
        AlbumKxp2pDownload d(Env());
        d.Start(row, places_, record_);
        return d.Wait();
    }

    testsupport::TempDir temp_{"album_kxp2p"};
    std::unique_ptr<devsim::Device> device_;
    int login_ = -1;
    DeviceRecord record_;
    AlbumPlaces places_;
    Statuses statuses_;
};

TEST_F(AlbumKxp2pDevsim, ARecordingComesWholeIntoTheDaysFolder)
{
    // Several of the link's pieces (64 KiB each) and a part of one.
    const std::string bytes = AddRecording("1_20240131120000.prv", 300000);
    EXPECT_EQ(Download(Row("1_20240131120000.prv", 300000)), 520);
    const std::string target = Target("1_20240131120000.prv");
    EXPECT_EQ(target, places_.record_path + "/2024_01_31/KXSIM0002/0/1_20240131120000.prv");
    EXPECT_TRUE(ReadAll(target) == bytes) << "the local copy differs from the device's file";
    EXPECT_FALSE(fs::exists(target + ".part"));
    EXPECT_EQ(statuses_.ids.front(), 684);
    EXPECT_EQ(statuses_.ids.back(), 520);
    ASSERT_FALSE(statuses_.progress.empty());
    EXPECT_EQ(statuses_.progress.back(), "100.00%");
}

TEST_F(AlbumKxp2pDevsim, FailuresLeaveNoFileAndKeepAnExistingOne)
{
    // A file the device does not have: an older local copy stays as it was.
    const std::string target = Target("gone.prv");
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream(target) << "older copy";
    EXPECT_EQ(Download(Row("gone.prv", 1000)), 499);
    EXPECT_EQ(ReadAll(target), "older copy");
    EXPECT_FALSE(fs::exists(target + ".part"));

    // Cut by the device after 100000 bytes.
    AddRecording("cut.prv", 300000);
    device_->SetAlbumTransferFault(1, 100000);
    EXPECT_EQ(Download(Row("cut.prv", 300000)), 499);
    EXPECT_FALSE(fs::exists(Target("cut.prv")));
    EXPECT_FALSE(fs::exists(Target("cut.prv") + ".part"));
    device_->SetAlbumTransferFault(0, 0);

    // A name that would leave the folder: nothing asked, nothing written.
    AddRecording("x", 10);
    EXPECT_EQ(Download(Row("../x", 10)), 452);
    EXPECT_TRUE(Target("../x").empty());
    EXPECT_FALSE(fs::exists(places_.record_path + "/2024_01_31/KXSIM0002/x"));
}

// A downloader that never reports: after 30 s without a piece (clock
// injected) the download fails with 691; one whose device goes ends at
// once with 499. Either way the downloader is stopped, then let go.
TEST(AlbumKxp2pScripted, StalledOrCancelledDownloadsEnd)
{
    struct Case {
        const char* name;
        bool cancel;
        int outcome;
    };
    for (const Case c : {Case{"stalled", false, 691}, Case{"device gone", true, 499}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir temp("album_kxp2p_scripted");
        client_test::FakeDeviceAccess fake;
        std::atomic<int64_t> now{1000};
        if (!c.cancel)
            fake.SetHook("FileDownloaderControl", [&](const client_test::DeviceCall& call) {
                if (call.args.size() > 2 && call.args[2] == 1)
                    now += kAlbumStallMs;  // the first look already finds it stalled
            });
        AlbumKxp2pDownload::Env env;
        env.access = &fake;
        env.login = 7;
        env.now_ms = [&] { return now.load(); };
        env.poll_ms = 1;
        env.cancelled = [&] { return c.cancel; };
        AlbumPlaces places;
        places.record_path = temp.path();
        places.day = {2024, 1, 31};
        places.device_folder = "SN";
        RemoteAlbumFile row;
        row.kind = kAlbumRawVideo;
        row.folder = "/rec";
        row.name = "a.prv";
        row.size = 10;
        AlbumKxp2pDownload d(env);
        ASSERT_TRUE(d.Start(row, places, DeviceRecord{}));
        EXPECT_EQ(d.Wait(), c.outcome);
        EXPECT_FALSE(fs::exists(d.Target()));
        EXPECT_FALSE(fs::exists(d.Target() + ".part"));
        EXPECT_EQ(fake.Count("FileDownloaderDisconnect"), 1);
        const auto controls = fake.Calls("FileDownloaderControl");
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls.back().args[2], 2) << "stopped before the disconnect";
    }
}

}  // namespace
}  // namespace talvoro
