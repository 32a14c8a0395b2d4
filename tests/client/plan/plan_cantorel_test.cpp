// The recording-plan page's model against the real cantorel program and
// the device simulator: a fresh server gets the default strategy; a mode 1
// Save of the current hour makes the server record the channel, the file
// is listed under the root with its times and, once the hour is cleared
// and the file finished, today is marked in the month map; the server's
// channel plans are the page's copy; a mode 2 Save records every channel
// of two simulators; Operate 18 ends the server and frees its lock.
// A library that cannot be loaded or a refused login fails with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "cantorel_daemon.h"
#include "common_helpers.h"
#include "devsim_recording.h"
#include "library_bindings.h"
#include "plan_controller.h"
#include "plan_fakes.h"
#include "plan_storage.h"
#include "schedora/storage_roots.h"
#include "system/ini_file.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

PlanDevice SimDevice(uint32_t id, const devsim::Device& sim, const std::string& serial)
{
    PlanDevice d;
    d.device.id = id;
    d.device.cmd_port = uint16_t(sim.port());
    d.device.media_port = uint16_t(sim.port());
    d.device.http_port = 80;
    d.device.protocol = 0;
    d.device.account = "admin";
    d.device.password = "secret";
    d.device.address = "127.0.0.1";
    d.device.serial = serial;
    d.channels = 2;
    return d;
}

// Polls every 50 ms, at most seconds, until pred holds.
template <typename Pred>
bool Await(Pred pred, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class PlanCantorelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = fs::temp_directory_path() / ("plan_cantorel_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "rec");
        // IsCantorelRunning looks for the lock where the server keeps it.
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_runtime_ = old ? old : "";
        setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        std::string why;
        auto devices = cantorel::LoadDeviceLibrary(TALVORO_BIN_DIR, &why);
        if (!devices || !why.empty())
            FAIL() << "device access library not ready for recording: " << why;
        if (!cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why))
            FAIL() << "conversion library not ready: " << why;
        for (auto& sim : sims_) {
            sim = cantorel_test::StartRecordingSimulator(&why);
            ASSERT_TRUE(sim) << why;
        }
        if (const std::string no = cantorel_test::CannotLogInTo(*devices, *sims_[0]); !no.empty())
            FAIL() << no;
        std::ofstream(home_ / "config.ini") << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA="
                                            << (home_ / "rec").string() << "\n";
        daemon_ = std::make_unique<testsupport::CantorelDaemon>(home_);
        port_ = daemon_->WaitStarted();
        ASSERT_NE(port_, 0) << daemon_->Log();
        setenv("CANTOREL_HOME", home_.c_str(), 1);
        devices_.devices = {SimDevice(5, *sims_[0], "SIM0000001"), SimDevice(6, *sims_[1], "SIM0000002")};
        storage_.checked = true;
        // The roots as the page lists them: the server's own [Storage].
        platform::IniFile ini;
        ini.Load(RecordingServerFolder("") + "/config.ini");
        StatvfsStats stats;
        roots_ = ListPlanRoots(schedora::ReadStorageRoots(ini), stats);
    }
    void TearDown() override
    {
        if (daemon_ && !daemon_->Exited())
            SchedoraSetGlobalFlag(Endpoint(), {2, 0});
        daemon_.reset();
        for (auto& sim : sims_)
            if (sim)
                sim->Stop();
        unsetenv("CANTOREL_HOME");
        if (saved_runtime_.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1);
        fs::remove_all(home_);
    }

    SchedoraEndpoint Endpoint() const
    {
        SchedoraEndpoint e;
        e.port = port_;
        return e;
    }
    bool Load()
    {
        return plan_.RunLoadRounds([](int) { return true; });
    }
    // A file of the device's channel is being written under the root
    // (Schedora/<date>/<serial>/<channel>/).
    bool Recording(const std::string& serial, int32_t channel)
    {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(home_ / "rec", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".mp4" && it->path().parent_path().filename() == std::to_string(channel) &&
                it->path().parent_path().parent_path().filename() == serial)
                return true;
        return false;
    }
    // The finished files the server lists for a device's channel.
    std::vector<schedora::RecordFileRow> Files(uint64_t device, int32_t channel)
    {
        schedora::RecordSearchRequest q;
        q.DeviceId = device;
        q.Channel = channel;
        q.RecordFormat = 1;
        q.RecordType = 0;  // any
        q.StrategyId = plan_.Strategy().UniqueId;
        q.StartTime = uint64_t(time(nullptr) - 86400);
        q.EndTime = uint64_t(time(nullptr) + 3600);
        std::optional<std::vector<schedora::RecordFileRow>> out;
        if (SchedoraListRecordFiles(Endpoint(), q, out) != 0 || !out)
            return {};
        return *out;
    }
    // The week with this hour and the next one recorded on today's day.
    static std::array<std::string, 7> ThisHour()
    {
        std::array<std::string, 7> week;
        week.fill(std::string(24, '0'));
        const time_t now = time(nullptr);
        for (time_t t : {now, now + 3600}) {
            tm local{};
            localtime_r(&t, &local);
            week[size_t(local.tm_wday)][size_t(local.tm_hour)] = 'A';
        }
        return week;
    }

    fs::path home_;
    std::string saved_runtime_;
    std::array<std::unique_ptr<devsim::Device>, 2> sims_;
    std::unique_ptr<testsupport::CantorelDaemon> daemon_;
    uint16_t port_ = 0;
    SchedoraPlanServer server_{[this] { return Endpoint(); }};
    plan_test::FakeStorage storage_;
    plan_test::FakeDevices devices_;
    PlanController plan_{server_, storage_, devices_};
    std::vector<PlanRoot> roots_;
};

TEST_F(PlanCantorelTest, ModeOneRecordsTheSavedHour)
{
    ASSERT_TRUE(IsCantorelRunning());
    ASSERT_TRUE(Load());
    EXPECT_NE(plan_.Strategy().UniqueId, 0u);
    EXPECT_EQ(plan_.Strategy().StrategyMode, 3);
    EXPECT_EQ(plan_.Strategy().StrategyName, "Default");
    ASSERT_EQ(roots_.size(), 1u);
    EXPECT_EQ(roots_[0].letter, 'A');
    EXPECT_EQ(fs::path(roots_[0].folder), home_ / "rec");

    PlanSaveInput in;
    in.mode = 1;
    in.checked_roots = roots_[0].bit;
    in.storage = 2;
    in.channel_selected = true;
    in.device_id = 5;
    in.channel = 0;
    in.enable = true;
    in.week = ThisHour();
    ASSERT_EQ(plan_.Save(in), 0);
    EXPECT_NE(plan_.DiskMap().UniqueId, 0u) << "listed again after the add";

    // The server records the channel under the root.
    ASSERT_TRUE(Await([&] { return Recording("SIM0000001", 0); }, 60)) << daemon_->Log();
    const time_t recording_since = time(nullptr);
    EXPECT_FALSE(Recording("SIM0000001", 1)) << "only the saved channel";

    // The server's plans are the page's copy (the page keeps UniqueId 0
    // for a plan it added).
    std::optional<std::vector<schedora::RecordChannelRow>> listed;
    ASSERT_EQ(SchedoraListChannels(Endpoint(), listed), 0);
    ASSERT_TRUE(listed);
    const auto mine = plan_.Plans();
    ASSERT_EQ(listed->size(), mine.size());
    for (size_t i = 0; i < mine.size(); ++i) {
        schedora::RecordChannelRow theirs = (*listed)[i];
        EXPECT_NE(theirs.UniqueId, 0u);
        theirs.UniqueId = mine[i].UniqueId;
        EXPECT_EQ(theirs, mine[i]);
    }

    // The hour cleared after a few seconds of media: the file is finished,
    // listed, and today is marked.
    ASSERT_TRUE(Await([&] { return time(nullptr) >= recording_since + 3; }, 10));
    in.week.fill(std::string(24, '0'));
    ASSERT_EQ(plan_.Save(in), 0);
    std::vector<schedora::RecordFileRow> files;
    ASSERT_TRUE(Await([&] { return !(files = Files(5, 0)).empty(); }, 60)) << daemon_->Log();
    const schedora::RecordFileRow& file = files.front();
    EXPECT_EQ(file.FilePath.rfind((home_ / "rec").string() + "/", 0), 0u) << file.FilePath;
    EXPECT_TRUE(fs::exists(file.FilePath));
    EXPECT_GT(file.StartTime, time(nullptr) - 120);
    EXPECT_GT(file.EndTime, file.StartTime);
    EXPECT_LE(file.EndTime, time(nullptr));
    const time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    schedora::RecordMonthMap month;
    month.Year = today.tm_year + 1900;
    month.Month = today.tm_mon + 1;
    month.Channel = 0;
    month.RecordType = 0;
    month.DeviceId = 5;
    month.StrategyId = plan_.Strategy().UniqueId;
    ASSERT_EQ(SchedoraGetMonthMap(Endpoint(), month), 0);
    EXPECT_NE(month.DataMap & (1u << (today.tm_mday - 1)), 0u) << month.DataMap;

    // Operate 18 ends the server and frees its lock.
    ASSERT_EQ(SchedoraSetGlobalFlag(Endpoint(), {2, 0}), 0);
    EXPECT_EQ(daemon_->WaitExit(), 0);
    EXPECT_FALSE(IsCantorelRunning());
}

TEST_F(PlanCantorelTest, ModeTwoRecordsEveryChannel)
{
    ASSERT_TRUE(Load());
    storage_.automatic = roots_.at(0).bit;
    PlanSaveInput in;
    in.mode = 2;
    ASSERT_EQ(plan_.Save(in), 0);
    EXPECT_EQ(plan_.Plans().size(), 4u);
    for (const char* serial : {"SIM0000001", "SIM0000002"})
        for (int32_t channel : {0, 1})
            EXPECT_TRUE(Await([&] { return Recording(serial, channel); }, 60))
                << serial << "/" << channel << "\n"
                << daemon_->Log();
    ASSERT_EQ(SchedoraSetGlobalFlag(Endpoint(), {2, 0}), 0);
    EXPECT_EQ(daemon_->WaitExit(), 0);
    EXPECT_FALSE(IsCantorelRunning());
}

}  // namespace
