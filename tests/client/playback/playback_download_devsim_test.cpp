// A recording downloaded from the device simulator with
// DRSA_HistoryStreamDownload (libOmnivane.so) into the client's folder as a
// PRV: the cell's local search finds it with its times, and it plays on a
// Framix port, every picture shown, the time within the recording, until
// its end leaves the cell idle.
#include "common_helpers.h"
#include "devsim_download.h"
#include "devsim_options.h"
#include "playback_cell_harness.h"
#include "record_search.h"
#include "stream_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new playback_test::JobsEnvironment);

constexpr WindowId kCellWindow = 81;
constexpr int kChannel = 0;

HistoryTime ToHistoryTime(const TarnlinkTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

}  // namespace

TEST(PlaybackDownloadDevsim, ADownloadedRecordingIsFoundAndPlaysOnAFramixPort)
{
    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.recordings = {1, 1, 2, 2024, 3, 14};
    devsim::Device device(o);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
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
    const std::string folder =
        RecordDayFolder(dir.file("client"), start.year, start.month, start.day, DeviceFolderName(record), kChannel);
    fs::create_directories(folder);
    char name[64];
    std::snprintf(name, sizeof name, "2_%04d%02d%02d%02d%02d%02d.PRV", start.year, start.month, start.day, start.hour,
                  start.minute, start.second);

    // The download, as fast as the connection takes it.
    const std::string path = folder + "/" + name;
    int files = 0;
    ASSERT_NO_FATAL_FAILURE(devsim_download::DownloadRecording(device.port(), recording, path, &files));
    EXPECT_EQ(files, 1);
    device.Stop();
    // The end as the client's recorder writes it.
    int64_t end_seconds = 0;
    ASSERT_EQ(DateTimeToTime64({end.year, end.month, end.day, end.hour, end.minute, end.second}, &end_seconds), 0);
    std::ofstream(folder + "/reference.ini") << "[end]\n"
                                             << name << "=0x" << std::hex << std::uppercase << end_seconds << "\n";

    playback_test::CellHarness harness(record, dir.file("client"), kCellWindow);
    PlaybackCell& cell = harness.cell();
    ASSERT_TRUE(harness.Search(start.year, start.month, start.day, kChannel));
    ASSERT_EQ(cell.Records().size(), 1u);
    const HistoryRecord found = cell.Records()[0];
    EXPECT_EQ(found.path, path);
    EXPECT_EQ(RecordTimeKey(found.head.start), RecordTimeKey(start));
    EXPECT_EQ(RecordTimeKey(found.head.end), RecordTimeKey(end));

    ASSERT_EQ(cell.OpenRecord(found.head.start, found.head.start, harness.session(), &found, 0, 1,
                              kPlaybackLocalFile | 1, kChannel),
              0);
    ASSERT_TRUE(harness.Pump([&] { return cell.IsOpen(); }));
    EXPECT_EQ(StreamKindOf(cell.Handle()), StreamKind::kFramixPort);
    int64_t at = 0;
    ASSERT_TRUE(harness.Pump([&] { return (at = cell.StreamTimeOfDay()) != 0; }));
    EXPECT_GE(at, SecondsOfDay(start));
    EXPECT_LE(at, SecondsOfDay(end));
    ASSERT_TRUE(
        harness.Pump([&] { return cell.Handle() == kNoStream && harness.Reported(kEvPlaybackStopped); }));
    EXPECT_EQ(harness.sink().Snapshot().pictures, recording.video_frames);
}
