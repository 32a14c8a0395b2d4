// End to end: the device simulator with two channels (H.264 with G.711
// A-law, H.265), the recording server over the real device access and
// conversion libraries, configured through Schedora, recording files short
// enough to roll over; then the simulator goes away and comes back. Every
// file must play in ffprobe with the right codecs and a duration that
// agrees with its row. A library that cannot be loaded or a simulator
// that refuses the login fails the test with the reason.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "devsim.h"
#include "onvif_device.h"
#include "rtspd_peer.h"
#include "library_server_fixture.h"
#include "test_support.h"

namespace cantorel_test {
namespace {

constexpr int kDuration = 3;  // seconds per file
constexpr double kFrame = 0.04;  // 25 fps

struct FileRow {
    int64_t id, start, end, duration, size;
    int channel, type;
    std::string path;
};

class RecordingEndToEnd : public LibraryServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadLibraries());

        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.accounts = {{"admin", "secret"}};
        o.channel_count = 2;  // 0: H.264 + A-law, 1: H.265
        o.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        o.p2p = true;  // the same device for KXP2P logins, found by its id
        sim_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(sim_->Start(&err)) << err;
        // The deployment's KXP2P rendezvous service, read at start-up.
        ::setenv("TALVORO_KXP2P_SERVICE", sim_->p2p_access().c_str(), 1);

        // The library stays loaded from test to test: a clean-up lets its
        // start-up read this test's rendezvous service.
        if (void* lib = dlopen((std::string(TALVORO_BIN_DIR) + "/libOmnivane.so").c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            if (auto clean = reinterpret_cast<int (*)()>(dlsym(lib, "DRSA_CleanUp")))
                clean();
            dlclose(lib);
        }
        // Does the library log in to the simulator at all?
        devices_->StartUp();
        cantorel::DeviceLogin login{"127.0.0.1", sim_->port(), "admin", "secret", 80, 0};
        int handle = -1;
        const int r = devices_->UserLogin(login, &handle);
        ASSERT_EQ(r, 0) << "login to the simulator answers " << r;
        devices_->UserLogout(handle);

        cantorel::ServerOptions options = RecordingOptions();
        options.recorder.stall_seconds = 4;
        StartServer(options);
    }
    void TearDown() override
    {
        if (server_)
            StopServer();
        if (sim_)
            sim_->Stop();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
        ServerFixture::TearDown();
    }

    void Configure()
    {
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "devsim")));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
        Command(Doc(6, F("DeviceId", 5) + F("StrategyId", 1) + F("MediaPort", sim_->port()) +
                           F("CmdPort", sim_->port()) + F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", "") +
                           F("UserName", "admin") + F("Password", "secret") + F("Address", "127.0.0.1") +
                           F("SerialNum", "SIM0000001")));
        for (int ch : {0, 1})
            Command(Doc(10, F("DeviceId", 5) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", ch) +
                                F("Duration", kDuration) + F("RecordFormat", 1) + Schedule()));
    }
    // One KXP2P channel: the device named by its id, no address or ports.
    void ConfigureKxp2p(int channel)
    {
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "p2p")));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
        Command(Doc(6, F("DeviceId", 5) + F("StrategyId", 1) + F("MediaPort", 0) + F("CmdPort", 0) +
                           F("HttpPort", 0) + F("ProtocolType", 1) + F("Mac", "") + F("UserName", "admin") +
                           F("Password", "secret") + F("Address", "KXSIM0-000001-ABCDE") +
                           F("SerialNum", "SIM0000001")));
        Command(Doc(10, F("DeviceId", 5) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", channel) +
                            F("Duration", kDuration) + F("RecordFormat", 1) + Schedule()));
    }
    // One ONVIF camera: the device's service port as its HTTP port.
    void ConfigureOnvif(int http_port)
    {
        Command(Doc(2, F("StrategyMode", 1) + F("StrategyName", "onvif")));
        Command(Doc(15, F("DiskMap", 1) + F("StrategyId", 1) + F("StorageStrategy", 2)));
        Command(Doc(6, F("DeviceId", 5) + F("StrategyId", 1) + F("MediaPort", 0) + F("CmdPort", 0) +
                           F("HttpPort", http_port) + F("ProtocolType", 2) + F("Mac", "") + F("UserName", "admin") +
                           F("Password", "secret") + F("Address", "127.0.0.1") + F("SerialNum", "SIM0000001")));
        Command(Doc(10, F("DeviceId", 5) + F("StrategyId", 1) + F("Enable", 1) + F("Channel", 0) +
                            F("Duration", kDuration) + F("RecordFormat", 1) + Schedule()));
    }
    std::vector<FileRow> Rows(const std::string& where = "1")
    {
        if (server_)
            server_->Flush();
        std::vector<FileRow> rows;
        SQLite::Database db((dir_ / "Schedora.db").string(), SQLite::OPEN_READONLY);
        if (!db.tableExists("_SIM0000001"))
            return rows;
        SQLite::Statement st(db, "SELECT id, startTime, endTime, duration, size, channel, type, path FROM "
                                 "\"_SIM0000001\" WHERE " + where + " ORDER BY channel, startTime");
        while (st.executeStep())
            rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64(),
                            st.getColumn(3).getInt64(), st.getColumn(4).getInt64(), st.getColumn(5).getInt(),
                            st.getColumn(6).getInt(), st.getColumn(7).getString()});
        return rows;
    }
    size_t Finished(int channel, int64_t since = 0)
    {
        return Rows("endTime > 0 AND channel = " + std::to_string(channel) + " AND startTime >= " +
                    std::to_string(since))
            .size();
    }
    std::unique_ptr<devsim::Device> sim_;
};

TEST_F(RecordingEndToEnd, DevsimChannelsRollOverSurviveTheDeviceGoingAwayAndPlay)
{
    Configure();
    ASSERT_TRUE(Await([&] { return Finished(0) >= 3 && Finished(1) >= 3; }, 60)) << "files rolled over";

    // The device goes away mid-recording: the open files are closed.
    sim_->SetOnline(false);
    const int64_t offline = time(nullptr);
    ASSERT_TRUE(Await([&] { return Rows("endTime = 0").empty(); }, 30)) << "files closed after the device left";
    ASSERT_TRUE(Await([&] { return time(nullptr) > offline + 1; }, 5));
    // Back: recording resumes in new files.
    const int64_t back = time(nullptr);
    sim_->SetOnline(true);
    ASSERT_TRUE(Await([&] { return Finished(0, back) >= 1 && Finished(1, back) >= 1; }, 60)) << "recording resumed";

    // Operate 17 finds exactly the files wholly inside a range: the second
    // and third file of channel 0.
    const auto ch0 = Rows("endTime > 0 AND channel = 0");
    ASSERT_GE(ch0.size(), 4u);
    const Reply found = Post(Doc(17, F("Channel", 0) + F("RecordFormat", 1) + F("RecordType", 0) + F("DeviceId", 5) +
                                         F("StrategyId", 1) + F("StartTime", ch0[1].start) +
                                         F("EndTime", ch0[2].end)));
    const auto listed = found.Entries("RecordFileList", "RecordFile");
    std::set<std::string> paths;
    for (const auto& e : listed)
        paths.insert(e.at("FilePath"));
    EXPECT_EQ(paths, (std::set<std::string>{ch0[1].path, ch0[2].path}));

    // Operate 19 marks today.
    const time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    const Reply month = Post(Doc(19, F("Channel", 0) + F("Year", today.tm_year + 1900) +
                                         F("Month", today.tm_mon + 1) + F("RecordType", 1) + F("DeviceId", 5) +
                                         F("StrategyId", 1)));
    const uint32_t map = uint32_t(std::stoul(month.Field("DataMap")));
    EXPECT_TRUE(map & (1u << (today.tm_mday - 1))) << map;

    StopServer();
    const auto rows = Rows();
    ASSERT_FALSE(rows.empty());
    for (const FileRow& r : rows) {
        SCOPED_TRACE(r.path);
        ASSERT_GT(r.end, 0) << "every file closed";
        // Row times and the file's name agree.
        const time_t start = time_t(r.start);
        tm local{};
        localtime_r(&start, &local);
        char date[32];
        std::snprintf(date, sizeof date, "%04d_%02d_%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        EXPECT_EQ(r.path, (dir_ / "rec" / "Schedora" / date / "SIM0000001" / std::to_string(r.channel) /
                           ("1_" + std::to_string(r.start) + ".mp4"))
                              .string());
        EXPECT_EQ(r.end - r.start, r.duration);
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(uint64_t(r.size), fs::file_size(r.path));
        // It plays, with the channel's codecs, for as long as its row says.
        // The row's start and end are whole seconds, each cut down, so a
        // file begun late in one second and stopped early in the next one
        // holds a frame or two where its row says 1 s.
        const std::string probe =
            testsupport::Probe(r.path, "stream=codec_type,codec_name:format=duration", false, "");
        ASSERT_FALSE(probe.empty()) << "ffprobe reads it";
        EXPECT_NE(probe.find(r.channel == 0 ? "codec_name=h264" : "codec_name=hevc"), std::string::npos) << probe;
        if (r.channel == 0) {
            EXPECT_NE(probe.find("codec_name=pcm_alaw"), std::string::npos) << probe;
        }
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        EXPECT_LE(std::fabs(seconds - double(r.duration)), 1.0 + kFrame) << probe;
    }
    // Files that rolled over by Duration hold exactly Duration seconds.
    size_t exact = 0;
    for (const FileRow& r : rows) {
        const std::string probe = testsupport::Probe(r.path, "format=duration");
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        exact += r.duration == kDuration && std::fabs(seconds - kDuration) <= kFrame ? 1 : 0;
    }
    EXPECT_GE(exact, 4u);
}

TEST_F(RecordingEndToEnd, AKxp2pChannelRecordsMp4ThatPlays)
{
    ConfigureKxp2p(1);
    ASSERT_TRUE(Await([&] { return Finished(1) >= 2; }, 60)) << "files of the KXP2P channel";
    StopServer();
    size_t full = 0;
    for (const FileRow& r : Rows("endTime > 0")) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.channel, 1);
        const std::string probe = testsupport::Probe(r.path, "stream=codec_name,width,height:format=duration");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "hevc") << probe;
        EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "640");
        EXPECT_EQ(testsupport::ProbeValue(probe, "height"), "360");
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        EXPECT_LE(std::fabs(seconds - double(r.duration)), 1.0 + kFrame) << probe;
        full += r.duration == kDuration && std::fabs(seconds - kDuration) <= kFrame ? 1 : 0;
    }
    EXPECT_GE(full, 1u) << "a file rolled over after its duration";
}

// An ONVIF camera: devsim's ONVIF device whose stream address is an rtspd
// mount (Digest with the camera's account). Its files play with the
// source's codec and size; rtspd going away closes the open file, and
// recording resumes when it is back.
TEST_F(RecordingEndToEnd, AnOnvifCameraRecordsMp4ThatPlays)
{
    const rtspd_peer::Media& m = rtspd_peer::Containers();
    rtspd_peer::Options ro;
    ro.user = "admin";
    ro.password = "secret";
    ro.auth = "digest";
    ro.mounts = {{"/main", rtspd_peer::FileMount(m.h264_mp4, false, "")}};
    auto rtspd = std::make_unique<rtspd_peer::Rtspd>(ro);
    ro.port = rtspd->port();
    const std::string source = testsupport::Probe(m.h264_mp4, "stream=codec_name,width,height");

    devsim::OnvifOptions oo;
    oo.accounts = {{"admin", "secret"}};
    oo.profiles = devsim::OnvifCameraProfiles(1);
    oo.profiles[0].stream_uri = rtspd->Url("/main");
    devsim::OnvifDevice camera(oo);
    std::string err;
    ASSERT_TRUE(camera.Start(&err)) << err;

    ConfigureOnvif(camera.port());
    // Waits for a file that rolled over: on a busy machine a reconnect
    // between the clip's sessions can outlast the silence rule, and the
    // first files then close short, as they should.
    ASSERT_TRUE(Await([&] { return !Rows("endTime > 0 AND duration >= " + std::to_string(kDuration)).empty(); }, 90))
        << "a file of the ONVIF camera rolled over";

    // The RTSP server goes away: the silence rule closes the open file.
    rtspd->Kill();
    ASSERT_TRUE(Await([&] { return Rows("endTime = 0").empty(); }, 30)) << "the open file closed";
    const int64_t back = time(nullptr) + 1;
    ASSERT_TRUE(Await([&] { return time(nullptr) >= back; }, 5));
    rtspd = std::make_unique<rtspd_peer::Rtspd>(ro);
    ASSERT_TRUE(Await([&] { return Finished(0, back) >= 1; }, 60)) << "recording resumed";

    StopServer();
    size_t full = 0;
    for (const FileRow& r : Rows("endTime > 0")) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.channel, 0);
        EXPECT_EQ(r.end - r.start, r.duration);
        const std::string probe = testsupport::Probe(r.path, "stream=codec_name,width,height:format=duration");
        ASSERT_FALSE(probe.empty()) << "ffprobe reads it";
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), testsupport::ProbeValue(source, "codec_name"));
        EXPECT_EQ(testsupport::ProbeValue(probe, "width"), testsupport::ProbeValue(source, "width"));
        EXPECT_EQ(testsupport::ProbeValue(probe, "height"), testsupport::ProbeValue(source, "height"));
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        EXPECT_LE(std::fabs(seconds - double(r.duration)), 1.0 + kFrame) << probe;
        // The 2 s clip ends and the camera's stream starts again: the
        // moments between its sessions stay in the file, so a file that
        // rolled over lasts at least its Duration.
        full += r.duration >= kDuration && seconds >= kDuration - kFrame ? 1 : 0;
    }
    EXPECT_GE(full, 1u) << "a file rolled over after its duration";
    camera.Stop();
}

}  // namespace
}  // namespace cantorel_test
