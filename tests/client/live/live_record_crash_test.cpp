// A client killed while a cell records from devsim (kill -9 of the process
// that writes, through the real device access library and conversion):
// the next start finishes the file it left, and ffprobe plays what had
// reached the file before the kill. Another client's start while one
// records into the same folder leaves the file being written alone, and
// files of other programs at marked paths are never finished or removed.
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

#include <mp4/mp4_journal.h>
#include <mp4/mp4_recover.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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

volatile std::sig_atomic_t g_stop_recording = 0;

// The killed client: devsim, a session and a recording cell, until killed.
// SIGTERM stops the recording as the operator does and ends the client.
[[noreturn]] void RecordUntilKilled(const std::string& record_path)
{
    std::signal(SIGTERM, [](int) { g_stop_recording = 1; });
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
        if (g_stop_recording) {
            cell.StopRecording();
            std::_Exit(asked ? 0 : 6);
        }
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

using testsupport::FilesEnding;

// A forked client, killed and reaped when the test ends before it does,
// and by the leftover guard should this process die first.
struct RunningClient {
    pid_t pid = -1;
    // In the parent, right after the fork.
    void Hold() const { testsupport::HoldProcess(pid); }
    // Once the client is reaped.
    void Reaped()
    {
        testsupport::DropProcess(pid);
        pid = -1;
    }
    ~RunningClient()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            testsupport::DropProcess(pid);
        }
    }
};

// Waits until done() holds (asked every 100 ms, for two minutes at the
// most); a client that ended by itself fails.
::testing::AssertionResult WaitWhileRunning(RunningClient& client, const char* what,
                                            const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        int status = 0;
        if (waitpid(client.pid, &status, WNOHANG) == client.pid) {
            client.Reaped();
            return ::testing::AssertionFailure() << "the " << what << " client ended by itself, status " << status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "the " << what << " client never got there";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionSuccess();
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

// Two clients on one record folder (two users of one PC): the second one
// starts while the first records, once as soon as the file is made and
// once it holds pictures. The file being written keeps its mark and all
// it was given, and plays whole once the first client stops recording.
TEST(LiveRecordCrash, AnotherClientsStartLeavesARunningRecordingAlone)
{
    testsupport::TempDir dir("live_record_shared");
    const std::string rec = dir.file("rec");
    RunningClient first;
    first.pid = fork();  // before this process has any thread
    ASSERT_GE(first.pid, 0);
    if (first.pid == 0)
        RecordUntilKilled(rec);
    first.Hold();

    std::string file;
    ASSERT_TRUE(WaitWhileRunning(first, "recording", [&] {
        const auto files = FilesEnding(rec, ".MP4");
        if (files.size() != 1 || FilesEnding(rec, kOpenMark).size() != 1)
            return false;
        file = files[0];
        return true;
    }));
    // The second client's start, while the first one's file is new.
    std::vector<RecoveredFile> taken = RecoverLocalRecordings(rec);
    EXPECT_TRUE(fs::exists(file)) << "the file being written was removed";
    EXPECT_EQ(FilesEnding(rec, kOpenMark).size(), 1u) << "the mark of the file being written was dropped";
    double written = 0;
    ASSERT_TRUE(WaitWhileRunning(first, "recording", [&] {
        written = JournaledSeconds(file);
        return written >= 10 || !fs::exists(file);
    }));
    // Another start, once the file holds pictures.
    for (RecoveredFile& r : RecoverLocalRecordings(rec))
        taken.push_back(std::move(r));
    ASSERT_TRUE(WaitWhileRunning(first, "recording", [&] {
        written = JournaledSeconds(file);
        return written >= 20 || !fs::exists(file);
    }));
    for (const RecoveredFile& r : taken)
        ADD_FAILURE() << "the second client took " << r.path << ": " << r.why;

    // The first client stops recording and ends.
    kill(first.pid, SIGTERM);
    int status = 0;
    waitpid(first.pid, &status, 0);
    first.Reaped();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(FilesEnding(rec, ".MP4"), std::vector<std::string>{file});
    EXPECT_TRUE(FilesEnding(rec, kOpenMark).empty()) << "a closed file is not marked";
    ASSERT_GE(written, 20) << "the file being written never held 20 s";
    const std::string probe = testsupport::Probe(file, "stream=codec_name:format=duration", false, "v:0");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << probe;
    EXPECT_GE(std::atof(testsupport::ProbeValue(probe, "duration").c_str()), written) << probe;
    EXPECT_EQ(testsupport::DecodeComplaints(file), "");
}

// A client killed while it exports a device's recording (to a folder of
// the operator's, outside the record folder): a start while it exports
// leaves the export alone, the next start finishes it from the list of
// files being written, and ffprobe plays it.
TEST(LiveRecordCrash, KilledClientsExportIsFinishedAtTheNextStart)
{
    testsupport::TempDir dir("export_crash");
    const std::string out = dir.file("chosen/gate.mp4");
    const std::string list = dir.file("config/open_exports");
    fs::create_directories(dir.file("chosen"));
    testsupport::ZoneScope zone("<+08>-8");  // devsim's zone, GMT+08:00
    RunningClient exporting;
    exporting.pid = fork();
    ASSERT_GE(exporting.pid, 0);
    if (exporting.pid == 0)
        ExportUntilKilled(out, list);
    exporting.Hold();

    // A start meanwhile takes nothing the export is still writing.
    ASSERT_TRUE(WaitWhileRunning(exporting, "exporting", [&] { return JournaledSeconds(out) >= 5; }));
    EXPECT_TRUE(RecoverListedFiles(list).empty());
    EXPECT_FALSE(fs::is_empty(list)) << "the entry of the file being written stays";
    EXPECT_TRUE(fs::exists(out + kOpenMark));

    double before = 0;
    const ::testing::AssertionResult killed = KillWhen(exporting.pid, "exporting", [&] {
        before = JournaledSeconds(out);
        return before >= 20;
    });
    exporting.Reaped();
    ASSERT_TRUE(killed);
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

// The start of this program's journaled form with nothing to play yet:
// ftyp, then a journal box with the movie record alone.
std::string JournaledWithoutPictures()
{
    std::string bytes("\0\0\0\x1c" "ftypisom\0\0\0\0isomiso2avc1mp41", 28);
    std::vector<uint8_t> box = {0, 0, 0, 0, 'f', 'r', 'e', 'e'};
    box.insert(box.end(), std::begin(mp4::journal::kTag), std::end(mp4::journal::kTag));
    box.push_back(mp4::journal::kVersion);
    mp4::journal::AppendMovie(box, MP4FileContext{});
    box[3] = uint8_t(box.size());
    return bytes + std::string(box.begin(), box.end());
}

// What a start does with marked files that are no unfinished recording of
// this program: under the record folder (stray marks) and listed as
// exports. Only a file of the journaled form with nothing playable is
// removed; another program's MP4, a text file, a bare ftyp or an empty file
// stay as they are; a file without a mark is never looked at. Every mark
// and list entry goes, but for an entry that cannot be read; a file that
// only has a mark's name stays.
TEST(LiveRecordCrash, MarkedFilesWithoutPictures)
{
    testsupport::TempDir dir("live_record_marks");
    const std::string folder = "rec/2024_01_31/SN01/0/";
    fs::create_directories(dir.file(folder));
    fs::create_directories(dir.file("chosen"));
    const std::string list = dir.file("config/open_exports");
    fs::create_directories(list);
    const testsupport::RunResult made =
        testsupport::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                          "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", dir.file("other.mp4")});
    ASSERT_EQ(made.status, 0) << "ffmpeg makes another program's MP4: " << made.err;
    const std::string other_mp4 = testsupport::ReadFileText(dir.file("other.mp4"));
    ASSERT_FALSE(other_mp4.empty());
    const std::string ftyp("\0\0\0\x1c" "ftypisom\0\0\0\0isomiso2avc1mp41", 28);
    const std::string ours = JournaledWithoutPictures();
    const struct {
        std::string name;
        std::string bytes;
        bool marked;
        bool listed;
        bool kept;
    } cases[] = {
        {folder + "2_20240131100000.MP4", ftyp, true, false, true},
        {folder + "2_20240131100100.MP4", "", true, false, true},
        {folder + "2_20240131100200.MP4", ftyp, false, false, true},
        {folder + "2_20240131100400.MP4", other_mp4, true, false, true},
        {folder + "notes.txt", "the night shift's notes\n", true, false, true},
        {folder + "2_20240131100500.MP4", ours, true, false, false},
        {folder + "2_20240131100600.MP4", ours, false, false, true},
        {"chosen/clip.mp4", other_mp4, true, true, true},
        {"chosen/notes.txt", "the night shift's notes\n", true, true, true},
        {"chosen/gate.mp4", ours, true, true, false},
    };
    int entry = 0;
    for (const auto& c : cases) {
        std::ofstream(dir.file(c.name), std::ios::binary) << c.bytes;
        // A killed writer's mark: an empty file nobody holds.
        if (c.marked)
            std::ofstream(dir.file(c.name) + kOpenMark).flush();
        if (c.listed)
            std::ofstream(list + "/entry" + std::to_string(++entry) + ".path") << dir.file(c.name);
    }
    // A mark whose file never came.
    std::ofstream(dir.file(folder + "2_20240131100300.MP4") + kOpenMark).flush();
    // A file that only has a mark's name (marks are empty).
    const std::string plans = dir.file(folder + "plans.txt");
    std::ofstream(plans) << "the plans";
    std::ofstream(plans + kOpenMark) << "not a mark";
    // An entry that cannot be read, as an older client leaves one while it
    // makes it: it says nothing of its file, so it stays.
    const std::string unread = list + "/half.path";
    std::ofstream(unread).flush();

    std::vector<RecoveredFile> recovered = RecoverLocalRecordings(dir.file("rec"));
    for (RecoveredFile& r : RecoverListedFiles(list))
        recovered.push_back(std::move(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = std::find_if(recovered.begin(), recovered.end(),
                                    [&](const RecoveredFile& f) { return f.path == dir.file(c.name); });
        EXPECT_EQ(r != recovered.end(), c.marked) << "looked at when marked";
        if (r != recovered.end()) {
            EXPECT_FALSE(r->finished);
            EXPECT_EQ(r->removed, !c.kept);
        }
        if (c.kept) {
            EXPECT_TRUE(fs::exists(dir.file(c.name)));
            EXPECT_TRUE(testsupport::ReadFileText(dir.file(c.name)) == c.bytes) << "left as it was";
        } else {
            EXPECT_FALSE(fs::exists(dir.file(c.name)));
        }
    }
    EXPECT_EQ(recovered.size(), 8u);
    EXPECT_EQ(FilesEnding(dir.path(), kOpenMark), std::vector<std::string>{plans + kOpenMark});
    EXPECT_EQ(testsupport::ReadFileText(plans), "the plans");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(list))
        entries.push_back(e.path().string());
    EXPECT_EQ(entries, std::vector<std::string>{unread}) << "only the entry that cannot be read stays";
}

}  // namespace
