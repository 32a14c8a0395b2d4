// Plan changes through the Schedora interface reach the recorders and the
// device logins at once, and deletions keep what they are not asked to
// delete. The server runs in-process over a scripted device library.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <tuple>

#include "recording_fakes.h"
#include "server_fixture.h"
#include "server_log.h"

namespace cantorel_test {
namespace {

class RecordingPlanTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        disk_.Set((dir_ / "rec").string(), {0, false, 100 * cantorel::kGiB, 1});
    }
    void Start()
    {
        cantorel::ServerOptions options;
        options.device_access = &devices_;
        options.converter = &converter_;
        options.free_space = &disk_;
        StartServer(options);
    }
    // The disk monitor picks a new map's drive on its own thread; frames
    // that come before it are not recorded.
    bool WaitForDrive()
    {
        for (int i = 0; i < 2000 && server_->Disks().CurrentDrive() < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_->Disks().CurrentDrive() >= 0;
    }
    static std::string Device(uint64_t id, uint64_t strategy, const std::string& serial, const std::string& address)
    {
        return F("DeviceId", (long long)id) + F("StrategyId", (long long)strategy) + F("MediaPort", 6061) +
               F("CmdPort", 6060) + F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") +
               F("UserName", "admin") + F("Password", "pw") + F("Address", address) + F("SerialNum", serial);
    }
    static std::string Remove(uint64_t id, uint64_t strategy, int clean)
    {
        return Doc(8, F("TotalCount", 1) + "<DeviceRemoveList><DeviceRemoveTable>" + F("CleanRecords", clean) +
                          F("DeviceId", (long long)id) + F("StrategyId", (long long)strategy) +
                          "</DeviceRemoveTable></DeviceRemoveList>");
    }
    // Rows the recorder writes come from its own thread, after the frames.
    bool WaitForScalar(const std::string& sql, int64_t value)
    {
        for (int i = 0; i < 2000 && Scalar(sql) != value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Scalar(sql) == value;
    }
    int64_t Scalar(const std::string& sql)
    {
        server_->Flush();
        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }
    bool TableExists(const std::string& table)
    {
        return Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'") == 1;
    }
    // A finished recording of the device's table, with its file.
    std::string AddRecording(const std::string& table, uint64_t device, uint64_t strategy, int n)
    {
        const std::string path = (dir_ / "rec" / (table + "_" + std::to_string(strategy) + "_" + std::to_string(n) +
                                                  ".mp4"))
                                     .string();
        std::ofstream(path) << std::string(2000, 'x');
        server_->Flush();
        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement st(db, "INSERT INTO \"" + table +
                                     "\" (devId, channel, startTime, endTime, type, format, duration, size, path, "
                                     "strategy) VALUES (?, 0, ?, ?, 1, 1, 60, 2000, ?, ?)");
        st.bind(1, int64_t(device));
        st.bind(2, int64_t(1000 + n));
        st.bind(3, int64_t(1060 + n));
        st.bind(4, path);
        st.bind(5, int64_t(strategy));
        st.exec();
        return path;
    }
    bool LoggedInTo(const std::string& address)
    {
        return devices_.changed.WaitFor([&] {
            std::lock_guard lock(devices_.mutex_);
            for (const auto& l : devices_.logins)
                if (l.values.address == address && devices_.live_logins.count(l.handle))
                    return true;
            return false;
        });
    }

    // Streams that take frames.
    size_t Flowing()
    {
        std::lock_guard lock(devices_.mutex_);
        size_t n = 0;
        for (const auto& [media, s] : devices_.streams)
            n += s.flowing && s.proc;
        return n;
    }
    // Two seconds of a clip on channel 0, as the device would send them.
    void RecordClip()
    {
        static const ClipFrames clip =
            LoadClipFrames("h264_352x288_baseline.h264", "h264", "tone.alaw", 1, MEDIA_CODEC_H264);
        for (const auto& frame : clip.frames)
            devices_.Push(0, frame);
    }

    FakeDevices devices_;
    EchoConverter converter_;
    FakeDisk disk_;
};

TEST_F(RecordingPlanTest, ANewDeviceIdTakesTheChannelsAlongAlsoAfterARestart)
{
    Start();
    Command(Doc(2, F("StrategyName", "s")));
    Command(Doc(6, Device(5, 1, "CAM-1", "10.0.0.5")));
    Command(Doc(10, ChannelFields(5, 1, 0)));
    Command(Doc(10, ChannelFields(5, 1, 1)));
    // The client adds the device again under a new id: the same serial
    // makes it the same device.
    Command(Doc(6, Device(6, 1, "cam_1", "10.0.0.5")));
    auto channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    ASSERT_EQ(channels.size(), 2u);
    for (const auto& c : channels)
        EXPECT_EQ(c.at("DeviceId"), "6");
    // Modify and delete find the channel under the new id.
    Command(Doc(11, ChannelFields(6, 1, 1, 900)));
    EXPECT_EQ(Scalar("SELECT devId FROM recordTables"), 6);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recordChannel WHERE devId = 6"), 2);

    StopServer();
    Start();
    channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].at("DeviceId"), "6");
    EXPECT_EQ(channels[1].at("Duration"), "900");
    // And they record: both streams connect after the device logs in.
    EXPECT_TRUE(devices_.changed.WaitFor([&] { return devices_.OpenStreams() == 2; }));
}

TEST_F(RecordingPlanTest, LoginValuesStrategyModeAndEnableApplyAtOnce)
{
    Start();
    Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "s")));
    Command(Doc(6, Device(5, 1, "CAM1", "10.0.0.5")));
    std::string off = ChannelFields(5, 1, 0);
    off.replace(off.find("<Enable>1</Enable>"), 18, "<Enable>0</Enable>");
    Command(Doc(10, off));
    ASSERT_TRUE(LoggedInTo("10.0.0.5"));
    EXPECT_EQ(devices_.OpenStreams(), 0u);

    // Enable 0 -> 1: the stream connects without a restart.
    Command(Doc(11, ChannelFields(5, 1, 0)));
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.OpenStreams() == 1; }));

    // A new address: the stream goes, the device logs in there, the stream comes back.
    Command(Doc(7, Device(5, 1, "CAM1", "10.0.0.6")));
    ASSERT_TRUE(LoggedInTo("10.0.0.6"));
    EXPECT_EQ(devices_.LiveLogins(), 1u);
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.OpenStreams() == 1; }));
    EXPECT_EQ(devices_.connects.back().login, devices_.LastLogin().handle);

    // Recording off: streams and login end; on again: both come back.
    Command(Doc(3, F("UniqueId", 1) + F("StrategyMode", 3) + F("StrategyName", "s")));
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.LiveLogins() == 0 && devices_.OpenStreams() == 0; }));
    Command(Doc(3, F("UniqueId", 1) + F("StrategyMode", 1) + F("StrategyName", "s")));
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.LiveLogins() == 1 && devices_.OpenStreams() == 1; }));
}

TEST_F(RecordingPlanTest, DeletingAStrategyDeletesRecordingsOnlyWhenAsked)
{
    Start();
    Command(Doc(2, F("StrategyName", "keep")));
    Command(Doc(2, F("StrategyName", "clean")));
    Command(Doc(6, Device(5, 1, "K1", "10.0.0.5")));
    Command(Doc(6, Device(6, 2, "C1", "10.0.0.6")));
    const std::string kept = AddRecording("_K1", 5, 1, 0);
    const std::string cleaned = AddRecording("_C1", 6, 2, 0);

    Command(Doc(4, F("UniqueId", 1)));
    Command(Doc(4, F("UniqueId", 2) + "<ExtendFlags>" + F("CleanRecords", 1) + "</ExtendFlags>"));
    EXPECT_TRUE(Post(Doc(5)).Entries("DeviceList", "Device").empty());
    server_->Flush();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(TableExists("_K1"));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"_K1\""), 1);
    EXPECT_FALSE(fs::exists(cleaned));
    EXPECT_FALSE(TableExists("_C1"));
}

TEST_F(RecordingPlanTest, ATableSharedByTwoStrategiesStaysWhileEitherUsesIt)
{
    Start();
    Command(Doc(2, F("StrategyName", "a")));
    Command(Doc(2, F("StrategyName", "b")));
    Command(Doc(6, Device(5, 1, "SHARED", "10.0.0.5")));
    Command(Doc(6, Device(5, 2, "SHARED", "10.0.0.5")));
    const std::string of_a = AddRecording("_SHARED", 5, 1, 0);
    const std::string of_b = AddRecording("_SHARED", 5, 2, 1);
    // A file that cannot be deleted (here: a folder in its place) keeps its row.
    const std::string stuck = AddRecording("_SHARED", 5, 2, 2);
    fs::remove(stuck);
    fs::create_directories(fs::path(stuck) / "inside");

    Command(Remove(5, 1, 1));
    server_->Flush();
    EXPECT_FALSE(fs::exists(of_a));
    EXPECT_TRUE(fs::exists(of_b));
    EXPECT_TRUE(TableExists("_SHARED"));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"_SHARED\""), 2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recordTables WHERE name = '_SHARED'"), 1);

    Command(Remove(5, 2, 1));
    server_->Flush();
    EXPECT_FALSE(fs::exists(of_b));
    // The row of the file that stayed keeps the table.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"_SHARED\""), 1);
    fs::remove_all(stuck);
}

// Operate 11 keeps the add's rule for RecordFormat 0: the files still end
// in ".mp4" (a name ending in "." is no recording anyone finds).
TEST_F(RecordingPlanTest, AModifyWithRecordFormatZeroKeepsMp4Names)
{
    Start();
    Command(Doc(2, F("StrategyName", "s")));
    Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
    Command(Doc(6, Device(5, 1, "FMT1", "10.0.0.5")));
    Command(Doc(10, ChannelFields(5, 1, 0)));
    std::string zero = ChannelFields(5, 1, 0);
    zero.replace(zero.find("<RecordFormat>1</RecordFormat>"), 30, "<RecordFormat>0</RecordFormat>");
    Command(Doc(11, zero));
    const auto channels = Post(Doc(9)).Entries("RecordChannelList", "RecordChannel");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].at("RecordFormat"), "1");
    EXPECT_EQ(Scalar("SELECT format FROM recordChannel"), 1);
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return Flowing() == 1; }));
    RecordClip();
    StopServer();
    SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
    const std::string path = db.execAndGet("SELECT path FROM \"_FMT1\"").getString();
    EXPECT_EQ(fs::path(path).extension(), ".mp4") << path;
    EXPECT_TRUE(fs::exists(path));
}

// SQLite takes "_CAMX" and "_camx" for one table: two devices whose serials
// differ only in case (in two strategies) share it, and each finds its own
// files, also after a restart, whose clean-up keeps both entries.
TEST_F(RecordingPlanTest, SerialsThatDifferOnlyInCaseShareATableAndKeepTheirOwnFiles)
{
    Start();
    Command(Doc(2, F("StrategyName", "a")));
    Command(Doc(2, F("StrategyName", "b")));
    Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
    Command(Doc(6, Device(5, 1, "CAMX", "10.0.0.5")));
    Command(Doc(6, Device(6, 2, "camx", "10.0.0.6")));
    Command(Doc(10, ChannelFields(5, 1, 0)));
    Command(Doc(10, ChannelFields(6, 2, 0)));
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return Flowing() == 2; }));
    ASSERT_TRUE(WaitForDrive());
    const int64_t from = time(nullptr) - 60;
    RecordClip();  // both streams are channel 0: both record it
    StopServer();

    Start();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recordTables"), 2) << "the start-up pruned an entry";
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM \"_CAMX\""), 2) << "one table holds the files of both";
    for (const auto& [device, strategy, serial] :
         {std::tuple<int, int, std::string>{5, 1, "CAMX"}, std::tuple<int, int, std::string>{6, 2, "camx"}}) {
        SCOPED_TRACE(serial);
        const Reply r = Post(Doc(17, F("Channel", 0) + F("RecordFormat", 1) + F("RecordType", 0) +
                                         F("DeviceId", device) + F("StrategyId", strategy) + F("StartTime", from) +
                                         F("EndTime", from + 7200)));
        const auto files = r.Entries("RecordFileList", "RecordFile");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].at("DeviceId"), std::to_string(device));
        EXPECT_EQ(fs::path(files[0].at("FilePath")).parent_path().parent_path().filename(), serial);
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        const Reply month = Post(Doc(19, F("Channel", 0) + F("Year", local.tm_year + 1900) +
                                             F("Month", local.tm_mon + 1) + F("RecordType", 1) +
                                             F("DeviceId", device) + F("StrategyId", strategy)));
        EXPECT_EQ(month.Field("DataMap"), std::to_string(1u << (local.tm_mday - 1)));
    }
}

TEST_F(RecordingPlanTest, AtTheChannelLimitADeviceOfThePlanKeepsItsPlace)
{
    Start();
    Command(Doc(2, F("StrategyName", "s")));
    Command(Doc(6, Device(5, 1, "MANY", "10.0.0.5")));
    Command(Doc(6, Device(9, 1, "PLANNED", "10.0.0.9")));
    Command(Doc(10, ChannelFields(9, 1, 0)));
    Command(Doc(12, F("DeviceId", 9) + F("Channel", 0) + F("StrategyId", 1)));
    for (int ch = 0; ch < int(cantorel::kMaxRecorders); ++ch)
        Command(Doc(10, ChannelFields(5, 1, ch)));
    EXPECT_EQ(Put(Doc(10, ChannelFields(9, 1, 0))).status, 14);
    EXPECT_EQ(Post(Doc(5)).Entries("DeviceList", "Device").size(), 2u);
    // A device added just before its first channel goes again.
    Command(Doc(6, Device(10, 1, "FRESH", "10.0.0.10")));
    EXPECT_EQ(Put(Doc(10, ChannelFields(10, 1, 3))).status, 14);
    EXPECT_EQ(Post(Doc(5)).Entries("DeviceList", "Device").size(), 2u);
}

// Requests the server once took without a word, or answered with success
// while doing nothing, or that left a false line in the log.
TEST_F(RecordingPlanTest, SmallerRefusalsAndAnHonestLog)
{
    std::mutex log_mutex;
    std::string log;
    cantorel::SetLogSink([&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log += line;
    });
    // A failed assertion leaves early: the sink must not outlive what it writes to.
    struct SinkReset {
        ~SinkReset() { cantorel::SetLogSink({}); }
    } sink_reset;
    Start();
    Command(Doc(2, F("StrategyName", "s")));
    Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
    Command(Doc(6, Device(5, 1, "CAM", "10.0.0.5")));
    Command(Doc(10, ChannelFields(5, 1, 0)));
    // The channel records: its file is open when the device goes.
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.OpenStreams() == 1; }));
    ASSERT_TRUE(WaitForDrive());
    const ClipFrames clip = LoadClipFrames("h264_352x288_baseline.h264", "h264", "tone.alaw", 1, MEDIA_CODEC_H264);
    for (const auto& f : clip.frames)
        devices_.Push(0, f);
    ASSERT_TRUE(WaitForScalar("SELECT COUNT(*) FROM \"_CAM\"", 1));

    const std::string copy_to_bad_serial =
        Doc(13, F("TotalCount", 1) + F("DeviceId", 5) + F("StrategyId", 1) + F("Channel", 0) +
                    "<DestinationChannelList><DestinationChannel>" + F("Channel", 0) + F("DeviceId", 8) +
                    F("Address", "10.0.0.8") + F("UserName", "admin") + F("SerialNum", "../up") +
                    "</DestinationChannel></DestinationChannelList>");
    struct Case {
        const char* name;
        std::string body;
        int status;  // -1: success, an empty answer
    };
    const Case cases[] = {
        {"a device under a strategy that does not exist", Doc(6, Device(7, 99, "X99", "10.0.0.7")), 1},
        {"a channel under a strategy that does not exist", Doc(10, ChannelFields(5, 99, 1)), 1},
        {"a strategy name that would hold a NUL", Doc(2, F("StrategyName", "a&#0;b")), 1},
        {"a copy to a device whose serial cannot name a folder", copy_to_bad_serial, 1},
        {"removing the recording device with its recordings", Remove(5, 1, 1), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = PutRaw(c.body);
        if (c.status == -1)
            EXPECT_EQ(answer, "");
        else
            EXPECT_EQ(Parse(answer).status, c.status) << answer;
    }
    // Nothing of the refused requests was kept.
    const auto strategies = Post(Doc(1)).Entries("RecordStrategyList", "RecordStrategy");
    ASSERT_EQ(strategies.size(), 1u);
    EXPECT_EQ(strategies[0].at("StrategyName"), "s");
    EXPECT_TRUE(Post(Doc(5)).Entries("DeviceList", "Device").empty());
    EXPECT_TRUE(Post(Doc(9)).Entries("RecordChannelList", "RecordChannel").empty());
    ASSERT_TRUE(devices_.changed.WaitFor([&] { return devices_.OpenStreams() == 0; }));
    EXPECT_FALSE(TableExists("_CAM"));
    // The recorder ends its file after the device's table went: that is no
    // database failure.
    StopServer();
    cantorel::SetLogSink({});
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace cantorel_test
