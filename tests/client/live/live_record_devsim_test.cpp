// Stopping and starting a cell's recording while devsim's frames arrive on
// the library's thread, through the real device access library and the
// real conversion (run under ThreadSanitizer by scripts/test): every file
// left behind is closed and ffprobe reads it.
#include "devsim_recording_cell.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

TEST(LiveRecordDevsim, StopRecordingRacesTheFrames)
{
    testsupport::TempDir dir("live_record_devsim");
    AppSettings settings;
    settings.record_path = dir.file("rec");
    settings.record_length = 1;
    client_test::DevsimRecordingCell rig(settings);
    ASSERT_TRUE(rig.OpenLive());
    LiveCell& cell = rig.cell();
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(cell.StartRecording(), 0);
        ASSERT_TRUE(rig.Pump([&] { return cell.IsRecording() && cell.Recorder().FileBytes() > 0; })) << round;
        cell.StopRecording();  // while frames are being written
        EXPECT_FALSE(cell.Recorder().FileOpen());
        ASSERT_TRUE(rig.Pump([&] { return cell.SecondHandle() == kNoStream; }));
    }
    EXPECT_EQ(RecordingCellCount(), 0);
    ASSERT_TRUE(rig.CloseLive());

    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.file("rec"))) {
        if (e.path().extension() != ".MP4")
            continue;
        ++files;
        const std::string probe = testsupport::Probe(e.path().string(), "stream=codec_name", false, "v:0");
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << e.path();
    }
    EXPECT_GE(files, 4);
}

}  // namespace
