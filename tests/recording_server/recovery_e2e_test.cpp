// The cantorel program over the real libraries, recording the device
// simulator's two channels (H.264 with G.711 A-law, H.265) into files of
// 60 s, killed with SIGKILL seven seconds into them. After a restart every
// interrupted file is finished: ffprobe reads it with the right codecs,
// ffmpeg decodes it without a word, it holds what the simulator sent up to
// about a second before the kill, its row is complete and agrees with its
// name and its media, Operate 17 lists it, and recording goes on in new
// files. One of the files is left as a recovery killed half-way would
// leave it; the restart finishes it once.
//
// Skips, as the recording end-to-end test does, while libOmnivane cannot
// record from the simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mp4/mp4_recover.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>

#include "box_reader.h"
#include "daemon_process.h"
#include "devsim_recording.h"
#include "library_bindings.h"
#include "recording_fakes.h"
#include "server_fixture.h"
#include "test_support.h"

namespace cantorel_test {
namespace {

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RecoveryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        auto devices = cantorel::LoadDeviceLibrary(TALVORO_BIN_DIR, &why);
        if (!devices || !why.empty())
            GTEST_SKIP() << "device access library not ready for recording: " << why;
        if (!cantorel::LoadConverterLibrary(TALVORO_BIN_DIR, &why))
            GTEST_SKIP() << "conversion library not ready: " << why;
        sim_ = StartRecordingSimulator(&why);
        ASSERT_TRUE(sim_) << why;
        if (const std::string no = CannotLogInTo(*devices, *sim_); !no.empty())
            GTEST_SKIP() << no;

        home_ = fs::temp_directory_path() / ("cantorel_recovery_" + std::to_string(getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_ / "rec");
        std::ofstream(home_ / "config.ini") << "[Cantorel]\nVolumeFree=1\nSyncSeconds=1\n[Storage]\nA="
                                            << (home_ / "rec").string() << "\n";
    }
    void TearDown() override
    {
        if (sim_)
            sim_->Stop();
        if (!home_.empty())
            fs::remove_all(home_);
    }

    void Configure(uint16_t port)
    {
        std::string week;
        for (int d = 0; d < 7; ++d)
            week += F("TimeSegment" + std::to_string(d), std::string(24, 'A'));
        for (const std::string& doc : SimulatorPlan(sim_->port(), 60, week))
            ASSERT_EQ(testing_http::Put(port, doc).body, "") << doc;
    }
    std::vector<FileRow> Rows(const std::string& where) { return SimulatorFileRows(home_ / "Schedora.db", where); }
    template <typename Pred>
    bool Await(Pred pred, int seconds)
    {
        Signal never;
        return never.WaitFor(pred, seconds * 1000);
    }

    fs::path home_;
    std::unique_ptr<devsim::Device> sim_;
};

// What a recovery killed after its cut and half of its moov leaves.
void LeaveHalfRecovered(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    mp4::FileSource source(fd);
    const mp4::RecoveryPlan plan = mp4::PlanRecovery(source);
    ASSERT_EQ(plan.result, mp4::RecoveryPlan::Result::Finish) << plan.why;
    if (!plan.patch.empty()) {
        ASSERT_EQ(pwrite(fd, plan.patch.data(), plan.patch.size(), off_t(plan.patch_offset)),
                  ssize_t(plan.patch.size()));
    }
    ASSERT_EQ(ftruncate(fd, off_t(plan.cut)), 0);
    ASSERT_EQ(pwrite(fd, plan.moov.data(), plan.moov.size() / 2, off_t(plan.cut)), ssize_t(plan.moov.size() / 2));
    close(fd);
}

TEST_F(RecoveryEndToEnd, FilesInterruptedBySigkillAreFinishedAtTheNextStart)
{
    std::vector<FileRow> interrupted;
    std::map<std::string, double> opened_at;
    double killed_at = 0;
    {
        Daemon d(home_);
        const uint16_t port = d.WaitStarted();
        ASSERT_NE(port, 0) << d.Log();
        Configure(port);
        // When each file appeared (within a poll of 20 ms): from then on
        // the simulator's frames go into it.
        ASSERT_TRUE(Await(
            [&] {
                std::error_code ec;
                for (fs::recursive_directory_iterator it(home_ / "rec", ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".mp4" && !opened_at.count(it->path().string()))
                        opened_at[it->path().string()] = WallSeconds();
                return opened_at.size() == 2;
            },
            30))
            << d.Log();
        ASSERT_TRUE(Await([&] { return Rows("endTime = 0").size() == 2; }, 30)) << d.Log();
        double latest = 0;
        for (const auto& [path, at] : opened_at)
            latest = std::max(latest, at);
        ASSERT_TRUE(Await([&] { return WallSeconds() >= latest + 7; }, 30));
        killed_at = WallSeconds();
        kill(d.pid(), SIGKILL);
        const int status = d.WaitExit();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        interrupted = Rows("endTime = 0");
        ASSERT_EQ(interrupted.size(), 2u);
        EXPECT_TRUE(Rows("endTime > 0").empty()) << "no file ended before the kill";
    }
    LeaveHalfRecovered(interrupted[1].path);

    const int64_t restarted = time(nullptr);
    Daemon d(home_);
    const uint16_t port = d.WaitStarted();
    ASSERT_NE(port, 0) << d.Log();
    const std::string ids = std::to_string(interrupted[0].id) + ", " + std::to_string(interrupted[1].id);
    ASSERT_TRUE(Await([&] { return Rows("endTime > 0 AND id IN (" + ids + ")").size() == 2; }, 30)) << d.Log();

    for (const FileRow& before : interrupted) {
        SCOPED_TRACE(before.path);
        const auto rows = Rows("id = " + std::to_string(before.id));
        ASSERT_EQ(rows.size(), 1u);
        const FileRow& r = rows[0];
        EXPECT_NE(d.Log().find("start-up recovery: " + r.path + " finished"), std::string::npos) << d.Log();

        // It plays, with the channel's codecs, and ffmpeg has nothing to say.
        const std::string probe =
            testsupport::Probe(r.path, "stream=codec_type,codec_name:format=duration", false, "");
        ASSERT_FALSE(probe.empty()) << "ffprobe reads it";
        EXPECT_NE(probe.find(r.channel == 0 ? "codec_name=h264" : "codec_name=hevc"), std::string::npos) << probe;
        if (r.channel == 0) {
            EXPECT_NE(probe.find("codec_name=pcm_alaw"), std::string::npos) << probe;
        }
        const testsupport::RunResult decode =
            testsupport::Run({"ffmpeg", "-v", "error", "-i", r.path, "-f", "null", "-"});
        EXPECT_EQ(decode.status, 0);
        EXPECT_EQ(decode.err, "");

        // It keeps what was sent into it before the kill but for less than
        // a second: the mdat being gathered (half a second at most) and the
        // pictures still on their way.
        ASSERT_TRUE(opened_at.count(r.path));
        const double sent = killed_at - opened_at[r.path];
        const double seconds = std::atof(testsupport::ProbeValue(probe, "duration").c_str());
        EXPECT_GE(seconds, sent - 1.0) << "sent for " << sent << " s";
        EXPECT_LE(seconds, sent + 0.2);

        // Its row agrees with its name, its media and its size.
        EXPECT_EQ(r.path, SimulatorFilePath(home_ / "rec", r));
        EXPECT_EQ(r.end - r.start, r.duration);
        EXPECT_LE(std::fabs(double(r.duration) - seconds), 0.5 + 0.04);
        EXPECT_EQ(uint64_t(r.size), fs::file_size(r.path));

        // One moov, also for the file whose recovery was cut short.
        const std::vector<uint8_t> file = [&] {
            std::ifstream in(r.path, std::ios::binary);
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        }();
        std::vector<mp4test::Box> top;
        std::string why;
        ASSERT_TRUE(mp4test::ParseFile(file, top, why)) << why;
        EXPECT_EQ(mp4test::Count(top, "moov"), 1u);

        // Operate 17 lists it.
        const Reply found = Parse(
            testing_http::Post(port, Doc(17, F("Channel", r.channel) + F("RecordFormat", 1) + F("RecordType", 0) +
                                                 F("DeviceId", (long long)kSimulatorDeviceId) + F("StrategyId", 1) + F("StartTime", r.start) +
                                                 F("EndTime", r.end)))
                .body);
        bool listed = false;
        for (const auto& e : found.Entries("RecordFileList", "RecordFile"))
            listed = listed || e.at("FilePath") == r.path;
        EXPECT_TRUE(listed);
    }

    // Recording goes on in new files, which a stop closes as ever.
    const std::string since = "startTime >= " + std::to_string(restarted);
    ASSERT_TRUE(Await(
        [&] {
            const auto rows = Rows(since);
            return rows.size() >= 2 && rows.front().channel == 0 && rows.back().channel == 1 &&
                   fs::exists(rows.front().path) && fs::file_size(rows.front().path) > 0;
        },
        30))
        << d.Log();
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    for (const FileRow& r : Rows(since)) {
        EXPECT_GT(r.end, 0) << r.path;
        EXPECT_FALSE(testsupport::Probe(r.path, "format=duration").empty()) << r.path;
    }
}

}  // namespace
}  // namespace cantorel_test
