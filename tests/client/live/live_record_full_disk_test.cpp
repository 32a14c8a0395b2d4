// A cell's local recording that fills its disk (the record folder on a
// small tmpfs), through the real device access library, devsim and the
// real conversion, then stopped by the operator: the file plays (ffprobe)
// with what reached it, or keeps its mark so that the next start, with
// room again, finishes it. Never an unplayable file without a mark.
#include "devsim_recording_cell.h"
#include "test_support.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

using testsupport::FilesEnding;

uint64_t FreeBytes(const std::string& path)
{
    struct statvfs st {};
    return statvfs(path.c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : UINT64_MAX;
}

TEST(LiveRecordFullDisk, StoppedOnAFullDiskThePlayableFileOrItsMarkStays)
{
    testsupport::TempDir dir("live_record_full", true);
    ASSERT_FALSE(dir.path().empty()) << "the leftover guard cannot start";
    const std::string rec = dir.file("rec");
    fs::create_directories(rec);
    ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=384k,mode=0755"), 0)
        << "a tmpfs cannot be mounted (root is needed): " << std::strerror(errno);

    AppSettings settings;
    settings.record_path = rec;
    client_test::DevsimRecordingCell rig(settings);
    ASSERT_TRUE(rig.OpenLive());
    LiveCell& cell = rig.cell();
    ASSERT_EQ(cell.StartRecording(), 0);
    ASSERT_TRUE(rig.Pump([&] { return cell.IsRecording() && cell.Recorder().FileBytes() > 0; }));
    // The disk fills; frames go on arriving for a while after that.
    ASSERT_TRUE(rig.Pump([&] { return FreeBytes(rec) < 4096; }, 60)) << FreeBytes(rec) << " bytes still free";
    rig.Pump([] { return false; }, 2);
    ASSERT_TRUE(cell.Recorder().FileOpen());
    cell.StopRecording();  // the operator's stop
    ASSERT_TRUE(rig.CloseLive());

    const std::vector<std::string> files = FilesEnding(rec, ".MP4");
    ASSERT_EQ(files.size(), 1u);
    const std::string& file = files[0];
    if (!FilesEnding(rec, kOpenMark).empty()) {
        // Not finished at the stop: marked, so the next start, with room
        // again, finishes it.
        ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
        const std::vector<RecoveredFile> recovered = RecoverLocalRecordings(rec);
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_TRUE(recovered[0].finished) << recovered[0].why;
        EXPECT_TRUE(FilesEnding(rec, kOpenMark).empty());
    }
    const std::string probe = testsupport::Probe(file, "stream=codec_name:format=duration", false, "v:0");
    EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), "h264") << "the file does not play: " << probe;
    EXPECT_GE(std::atof(testsupport::ProbeValue(probe, "duration").c_str()), 1.0) << probe;
    EXPECT_EQ(testsupport::DecodeComplaints(file), "");
    // Nothing more for a later start to do.
    EXPECT_TRUE(RecoverLocalRecordings(rec).empty());
}

}  // namespace
