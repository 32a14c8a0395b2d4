// A client killed while a cell records from devsim (kill -9 of the process
// that writes, through the real device access library and conversion):
// the next start finishes the file it left, and ffprobe plays what had
// reached the file before the kill.
#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "export_job.h"
#include "leftover_guard.h"
#include "live_cell.h"
#include "null_cell_view.h"
#include "record_executors.h"
#include "recording_port.h"
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mp4/mp4_recover.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace talvoro;
using client_test::RecordingPort;
using NullView = client_test::NullCellView;
namespace fs = std::filesystem;

namespace {

constexpr WindowId kCellWindow = 9;

// The killed client: devsim, a session and a recording cell, until killed.
[[noreturn]] void RecordUntilKilled(const std::string& record_path)
{
    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.rate = 4;  // 40 s of frames in about 10 s
    devsim::Device device(o);
    std::string error;
    if (!device.Start(&error))
        std::_Exit(2);
    client_test::DevsimLibrary library;
    if (library.Start() != 0)
        std::_Exit(3);
    RecordingPort port;
    auto session = std::make_unique<DeviceSession>(client_test::DevsimRecord(device.port(), 1), library.context);
    session->StartWorker();
    AppSettings settings;
    settings.record_path = record_path;
    NullView view;
    LiveCellEnv env;
    env.settings = [&] { return settings; };
    env.ctrl_text = [](int) { return std::string(); };
    env.picture_size_attempts = 1;
    LiveCell cell(0, env);
    cell.Attach(&view, kCellWindow);
    size_t delivered = 0;
    bool asked = false;
    for (;;) {
        port.WaitFor([&](const auto& m) { return m.size() > delivered; }, 50);
        const auto m = port.Messages();
        for (; delivered < m.size(); ++delivered)
            if (!m[delivered].relay && m[delivered].window == kCellWindow && m[delivered].message == kUmSessionEvent)
                cell.OnSessionEvent(m[delivered].wparam, m[delivered].lparam, m[delivered].payload);
        if (session->IsOnline() && !cell.Session()) {
            cell.SetOpening();
            cell.OpenLive(kOpenQuiet, session.get(), 0);
        }
        if (cell.IsOpen() && !asked)
            asked = cell.StartRecording() == 0;
    }
}

// The killed client of an export: devsim with one long recording, a
// session and an export of that recording into out, until killed.
[[noreturn]] void ExportUntilKilled(const std::string& out, const std::string& list)
{
    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.rate = 4;  // 40 s of frames in about 10 s
    o.recordings.days = 1;
    o.recordings.per_day = 1;
    o.recordings.seconds = 120;
    o.recordings.year = 2026;
    o.recordings.month = 12;
    o.recordings.day = 15;
    devsim::Device device(o);
    std::string error;
    if (!device.Start(&error))
        std::_Exit(2);
    client_test::DevsimLibrary library;
    if (library.Start() != 0)
        std::_Exit(3);
    RecordingPort port;
    SessionExecutorTable executors;
    RegisterRecordExecutors(executors);
    library.context->executors = &executors;
    library.context->worker_wait_ms = 200;
    DeviceSession session(client_test::DevsimRecord(device.port(), 1), library.context);
    session.StartWorker();
    if (!port.WaitFor([&](const auto&) { return session.IsOnline(); }))
        std::_Exit(4);
    const devsim::RecordingInfo record = device.Recordings().at(0);
    ExportSetup setup;
    setup.channel = 0;
    setup.start = DateTime{record.start.year, record.start.month, record.start.day, record.start.hour,
                           record.start.minute, record.start.second};
    setup.end = DateTime{record.end.year, record.end.month, record.end.day, record.end.hour, record.end.minute,
                         record.end.second};
    setup.output_path = out;
    setup.open_list = list;
    setup.search = [&](HistoryRecordList& records) {
        int result = 0;
        const int posted = session.PostRecordQuery(0, 1, 2026, 12, 15, &result, &records, WindowId{});
        return posted != 0 ? posted : result;
    };
    setup.find_session = [&] {
        session.AddRef();
        return SessionRef(&session);
    };
    ExportJob job;
    if (!job.Start(std::move(setup)))
        std::_Exit(5);
    for (;;)
        pause();
}

// The seconds the file's journal vouches for as it lies (read only).
double JournaledSeconds(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    mp4::FileSource source(fd);
    const mp4::RecoveryPlan plan = mp4::PlanRecovery(source);
    ::close(fd);
    return plan.result == mp4::RecoveryPlan::Result::Finish ? plan.seconds : 0;
}

std::vector<std::string> FilesEnding(const std::string& base, const std::string& suffix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(base, ec)) {
        const std::string p = e.path().string();
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    return out;
}

// Kills the child once done() holds (asked every 100 ms, for two minutes at
// the most); a child that ended by itself fails.
::testing::AssertionResult KillWhen(pid_t child, const char* what, const std::function<bool()>& done)
{
    // Killed by the leftover guard should this process die first.
    testsupport::HoldProcess(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            testsupport::DropProcess(child);
            return ::testing::AssertionFailure() << "the " << what << " client ended by itself, status " << status;
        }
        if (done())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    testsupport::DropProcess(child);
    return ::testing::AssertionSuccess();
}

TEST(LiveRecordCrash, KilledClientsRecordingIsFinishedAtTheNextStart)
{
    testsupport::TempDir dir("live_record_crash");
    const std::string rec = dir.file("rec");
    // Forked before this process has any thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        RecordUntilKilled(rec);

    std::string file;
    double before = 0;
    ASSERT_TRUE(KillWhen(child, "recording", [&] {
        const auto files = FilesEnding(rec, ".MP4");
        if (files.size() != 1)
            return false;
        file = files[0];
        before = JournaledSeconds(file);
        return before >= 40;
    }));
    ASSERT_FALSE(file.empty()) << "no record file was made";
    ASSERT_GE(before, 40) << "the file being written never held 40 s that a crash would keep: " << file;
    ASSERT_EQ(FilesEnding(rec, kOpenMark).size(), 1u) << "the file being written is marked";

    // The next start.
    const std::vector<RecoveredFile> recovered = RecoverLocalRecordings(rec);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered[0].finished) << recovered[0].why;
    EXPECT_EQ(recovered[0].path, file);
    EXPECT_GE(recovered[0].seconds, 38);
    EXPECT_TRUE(FilesEnding(rec, kOpenMark).empty());
    const std::string probe = testsupport::Probe(file, "stream=codec_name:format=duration", false, "v:0");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
    EXPECT_GE(std::atof(testsupport::ProbeValue(probe, "duration").c_str()), 38.0) << probe;
    // A second start finds nothing more to do.
    EXPECT_TRUE(RecoverLocalRecordings(rec).empty());
}

// A client killed while it exports a device's recording (to a folder of
// the operator's, outside the record folder): the next start finishes the
// export from the list of files being written, and ffprobe plays it.
TEST(LiveRecordCrash, KilledClientsExportIsFinishedAtTheNextStart)
{
    testsupport::TempDir dir("export_crash");
    const std::string out = dir.file("chosen/gate.mp4");
    const std::string list = dir.file("config/open_exports");
    fs::create_directories(dir.file("chosen"));
    testsupport::ZoneScope zone("<+08>-8");  // devsim's zone, GMT+08:00
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ExportUntilKilled(out, list);

    double before = 0;
    ASSERT_TRUE(KillWhen(child, "exporting", [&] {
        before = JournaledSeconds(out);
        return before >= 20;
    }));
    ASSERT_GE(before, 20) << "the export never held 20 s that a crash would keep";
    ASSERT_TRUE(fs::exists(out + kOpenMark)) << "the file being written is marked";

    // The next start.
    const std::vector<RecoveredFile> recovered = RecoverListedFiles(list);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered[0].finished) << recovered[0].why;
    EXPECT_EQ(recovered[0].path, out);
    EXPECT_GE(recovered[0].seconds, 18);
    EXPECT_FALSE(fs::exists(out + kOpenMark));
    EXPECT_TRUE(fs::is_empty(list));
    const std::string probe = testsupport::Probe(out, "stream=codec_name:format=duration", false, "v:0");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
    EXPECT_GE(std::atof(testsupport::ProbeValue(probe, "duration").c_str()), 18.0) << probe;
    EXPECT_EQ(testsupport::DecodeComplaints(out), "");
    // A second start finds nothing more to do.
    EXPECT_TRUE(RecoverListedFiles(list).empty());
}

// What a start does with marked files that hold nothing playable, and
// leaves alone: a file without a mark is never touched.
TEST(LiveRecordCrash, MarkedFilesWithoutPictures)
{
    testsupport::TempDir dir("live_record_marks");
    const std::string folder = dir.file("rec/2024_01_31/SN01/0");
    fs::create_directories(folder);
    const struct {
        const char* name;
        std::string bytes;
        bool marked;
        bool kept;
    } cases[] = {
        {"2_20240131100000.MP4", std::string("\0\0\0\x1c" "ftypisom\0\0\0\0isomiso2avc1mp41", 28), true, false},
        {"2_20240131100100.MP4", "", true, false},
        {"2_20240131100200.MP4", std::string("\0\0\0\x1c" "ftypisom\0\0\0\0isomiso2avc1mp41", 28), false, true},
    };
    for (const auto& c : cases) {
        std::ofstream(folder + "/" + c.name, std::ios::binary) << c.bytes;
        if (c.marked) {
            ASSERT_TRUE(MarkWriting(folder + "/" + c.name));
        }
    }
    // A mark whose file never came.
    ASSERT_TRUE(MarkWriting(folder + "/2_20240131100300.MP4"));
    const auto recovered = RecoverLocalRecordings(dir.file("rec"));
    EXPECT_EQ(recovered.size(), 2u);
    for (const auto& r : recovered)
        EXPECT_FALSE(r.finished) << r.path;
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder + "/" + c.name), c.kept) << c.name;
    EXPECT_TRUE(FilesEnding(dir.file("rec"), kOpenMark).empty());
}

}  // namespace
