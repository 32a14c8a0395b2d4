// A cell's local recording that fills its disk (the record folder on a
// small tmpfs), through the real device access library, devsim and the
// real conversion, then stopped by the operator: the file plays (ffprobe)
// with what reached it, or keeps its mark so that the next start, with
// room again, finishes it. Never an unplayable file without a mark.
#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "live_cell.h"
#include "null_cell_view.h"
#include "recording_port.h"
#include "test_support.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace talvoro;
using client_test::RecordingPort;
using NullView = client_test::NullCellView;
namespace fs = std::filesystem;

namespace {

constexpr WindowId kCellWindow = 9;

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

    devsim::Options o = client_test::LocalDevsimOptions(1);
    o.rate = 4;  // frames come faster than real time
    devsim::Device device(o);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    client_test::DevsimLibrary library;
    ASSERT_EQ(library.Start(), 0);
    RecordingPort port;
    library.context->worker_wait_ms = 200;
    auto session = std::make_unique<DeviceSession>(client_test::DevsimRecord(device.port(), 1), library.context);
    session->StartWorker();

    AppSettings settings;
    settings.record_path = rec;
    NullView view;
    LiveCellEnv env;
    env.settings = [&] { return settings; };
    env.ctrl_text = [](int) { return std::string(); };
    env.picture_size_attempts = 1;
    LiveCell cell(0, env);
    cell.Attach(&view, kCellWindow);

    size_t delivered = 0;
    auto pump = [&](const std::function<bool()>& pred, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            port.WaitFor([&](const auto& m) { return m.size() > delivered; }, 50);
            const auto m = port.Messages();
            for (; delivered < m.size(); ++delivered)
                if (!m[delivered].relay && m[delivered].window == kCellWindow &&
                    m[delivered].message == kUmSessionEvent)
                    cell.OnSessionEvent(m[delivered].wparam, m[delivered].lparam, m[delivered].payload);
            if (pred())
                return true;
        }
        return false;
    };
    ASSERT_TRUE(pump([&] { return session->IsOnline(); }, 30));
    cell.SetOpening();
    ASSERT_EQ(cell.OpenLive(kOpenQuiet, session.get(), 0), 0);
    ASSERT_TRUE(pump([&] { return cell.IsOpen(); }, 30));
    ASSERT_EQ(cell.StartRecording(), 0);
    ASSERT_TRUE(pump([&] { return cell.IsRecording() && cell.Recorder().FileBytes() > 0; }, 30));
    // The disk fills; frames go on arriving for a while after that.
    ASSERT_TRUE(pump([&] { return FreeBytes(rec) < 4096; }, 60)) << FreeBytes(rec) << " bytes still free";
    pump([] { return false; }, 2);
    ASSERT_TRUE(cell.Recorder().FileOpen());
    cell.StopRecording();  // the operator's stop
    cell.CloseLive();
    ASSERT_TRUE(pump([&] { return cell.Session() == nullptr; }, 30));
    session->Stop();
    session.reset();
    device.Stop();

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
