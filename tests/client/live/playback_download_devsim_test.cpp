// A recording downloaded from the device simulator with
// DRSA_HistoryStreamDownload (libOmnivane.so) into the client's folder as a
// PRV: the cell's local search finds it with its times, and it plays on a
// Framix port, every picture shown, the time within the recording, until
// its end leaves the cell idle.
#include "common_helpers.h"
#include "devsim_options.h"
#include "playback_cell_harness.h"
#include "record_search.h"
#include "stream_helpers.h"
#include "test_support.h"

#include <omnivane.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new playback_test::JobsEnvironment);

constexpr WindowId kCellWindow = 81;
constexpr int kChannel = 0;

// The download's callback has no user value.
struct Download {
    // Held by OnDownload while it changes files and ended, and by the test while it waits for
    // ended.
    std::mutex m;
    std::condition_variable cv;
    std::string path;  // the file the library is to write
    int files = 0;
    bool ended = false;
};
// OnDownload reaches the test's state through this pointer and does not check it for null. It is
// therefore set before the download starts and reset only after the stream has been destroyed.
Download* g_download = nullptr;

// Answers the request for a file name with 1, after writing the path into the caller's buffer, and
// returns 0 for any other code.
int OnDownload(int, int code, char* path, void*, unsigned, int)
{
    Download& d = *g_download;
    std::lock_guard lock(d.m);
    if (code == DRSA_DOWNLOAD_NEW_FILE) {
        // The copy stops at 256 bytes with the terminator, and the "%s" keeps a percent sign in
        // the path from being read as a format.
        std::snprintf(path, 256, "%s", d.path.c_str());
        ++d.files;
        return 1;
    }
    if (code == DRSA_DOWNLOAD_ENDED)
        d.ended = true;
    // Wakes the waiter for codes other than the end too, which does no harm because its predicate
    // tests ended again.
    d.cv.notify_all();
    return 0;
}

HistoryTime ToHistoryTime(const TarnlinkTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

}  // namespace

TEST(PlaybackDownloadDevsim, ADownloadedRecordingIsFoundAndPlaysOnAFramixPort)
{
    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.recordings = {1, 1, 2, 2024, 3, 14};
    devsim::Device device(o);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    // Everything below works from Recordings()[0], so the test stops here unless there is exactly
    // one.
    ASSERT_EQ(device.Recordings().size(), 1u);
    const devsim::RecordingInfo recording = device.Recordings()[0];
    const HistoryTime start = ToHistoryTime(recording.start), end = ToHistoryTime(recording.end);

    // The client's folder of that day, device and channel.
    testsupport::TempDir dir("playback_download");
    DeviceRecord record;
    record.id = 8;
    record.address = "127.0.0.1";
    record.port = device.port();
    record.channel_count = 1;
    record.serial = "SIM0000001";
    record.device_type = kDeviceCamera;
    // The same record, root folder and start date go to the harness's search later, so both sides
    // must agree on this folder.
    const std::string folder =
        RecordDayFolder(dir.file("client"), start.year, start.month, start.day, DeviceFolderName(record), kChannel);
    // The folder has to exist before the download and before reference.ini is written, since an
    // ofstream does not create folders.
    fs::create_directories(folder);
    char name[64];
    // The start time becomes 14 zero-padded digits: 2024-03-14 08:05:09 would give
    // 2_20240314080509.PRV.
    std::snprintf(name, sizeof name, "2_%04d%02d%02d%02d%02d%02d.PRV", start.year, start.month, start.day, start.hour,
                  start.minute, start.second);

    // The download, as fast as the connection takes it.
    ASSERT_EQ(DRSA_StartUp(), 0);
    DeviceLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = device.port();
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "secret");
    info.protocol_kind = DRSA_PROTOCOL_K2V;
    int login = -1;
    ASSERT_EQ(DRSA_UserLogin(&login, &info), 0);
    Download download;
    download.path = folder + "/" + name;
    g_download = &download;
    K2VHistoryRequest request{};
    request.mode = 1;
    request.channel = kChannel;
    // Copied as raw bytes, so the recording's time type and the request's must have the same
    // layout.
    std::memcpy(&request.start, &recording.start, sizeof request.start);
    std::memcpy(&request.end, &recording.end, sizeof request.end);
    request.transport = 1;
    request.download = 1;
    int stream = -1;
    ASSERT_EQ(DRSA_HistoryStreamDownload(&stream, login, &request, OnDownload, 0), 0);
    {
        std::unique_lock lock(download.m);
        // The predicate is tested before waiting as well, so an end that has already arrived is
        // not missed. The mutex is released during the wait, which lets the callback take it.
        ASSERT_TRUE(download.cv.wait_for(lock, std::chrono::seconds(20), [&] { return download.ended; }));
    }
    // Called after the lock's scope has closed, so a callback that still needs the mutex can
    // finish.
    EXPECT_EQ(DRSA_HistoryStreamDownloadDestory(stream), 0);
    EXPECT_EQ(download.files, 1);
    g_download = nullptr;
    DRSA_UserLogout(login);
    DRSA_CleanUp();
    // With the device stopped, the search and the playback below have only the local folder to
    // work from.
    device.Stop();
    // The end as the client's recorder writes it.
    int64_t end_seconds = 0;
    ASSERT_EQ(DateTimeToTime64({end.year, end.month, end.day, end.hour, end.minute, end.second}, &end_seconds), 0);
    // std::uppercase affects the digits but not the literal "0x": 1700000000 would be written as
    // 0x6553F100. The temporary stream closes at the end of the statement, so the text is in the
    // file before the search runs.
    std::ofstream(folder + "/reference.ini") << "[end]\n"
                                             << name << "=0x" << std::hex << std::uppercase << end_seconds << "\n";

    playback_test::CellHarness harness(record, dir.file("client"), kCellWindow);
    PlaybackCell& cell = harness.cell();
    ASSERT_TRUE(harness.Search(start.year, start.month, start.day, kChannel));
    ASSERT_EQ(cell.Records().size(), 1u);
    // A local copy, so the pointer handed to OpenRecord does not depend on the cell's list of
    // records.
    const HistoryRecord found = cell.Records()[0];
    EXPECT_EQ(found.path, download.path);
    EXPECT_EQ(RecordTimeKey(found.head.start), RecordTimeKey(start));
    EXPECT_EQ(RecordTimeKey(found.head.end), RecordTimeKey(end));

    ASSERT_EQ(cell.OpenRecord(found.head.start, found.head.start, harness.session(), &found, 0, 1,
                              kPlaybackLocalFile | 1, kChannel),
              0);
    ASSERT_TRUE(harness.Pump([&] { return cell.IsOpen(); }));
    EXPECT_EQ(StreamKindOf(cell.Handle()), StreamKind::kFramixPort);
    int64_t at = 0;
    // The lambda stores what it tests, so the checks below judge the very value that ended the
    // wait; 0 counts as no time yet.
    ASSERT_TRUE(harness.Pump([&] { return (at = cell.StreamTimeOfDay()) != 0; }));
    EXPECT_GE(at, SecondsOfDay(start));
    EXPECT_LE(at, SecondsOfDay(end));
    // Both are awaited, because the handle going away and the stopped event are separate signs of
    // the end.
    ASSERT_TRUE(
        harness.Pump([&] { return cell.Handle() == kNoStream && harness.Reported(kEvPlaybackStopped); }));
    // An exact count: a single picture dropped on the way fails the test.
    EXPECT_EQ(harness.sink().Snapshot().pictures, recording.video_frames);
}
