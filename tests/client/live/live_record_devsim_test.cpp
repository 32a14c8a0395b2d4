// Stopping and starting a cell's recording while devsim's frames arrive on
// the library's thread, through the real device access library and the
// real conversion (run under ThreadSanitizer by scripts/test): every file
// left behind is closed and ffprobe reads it.
#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "live_cell.h"
#include "null_cell_view.h"
#include "recording_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace talvoro;
using client_test::RecordingPort;
using NullView = client_test::NullCellView;
namespace fs = std::filesystem;

namespace {

constexpr WindowId kCellWindow = 9;

TEST(LiveRecordDevsim, StopRecordingRacesTheFrames)
{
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

    testsupport::TempDir dir("live_record_devsim");
    AppSettings settings;
    settings.record_path = dir.file("rec");
    settings.record_length = 1;
    NullView view;
    LiveCellEnv env;
    env.settings = [&] { return settings; };
    env.ctrl_text = [](int) { return std::string(); };
    env.picture_size_attempts = 1;
    LiveCell cell(0, env);
    cell.Attach(&view, kCellWindow);

    size_t delivered = 0;
    auto pump = [&](const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
    ASSERT_TRUE(pump([&] { return session->IsOnline(); }));
    cell.SetOpening();
    ASSERT_EQ(cell.OpenLive(kOpenQuiet, session.get(), 0), 0);
    ASSERT_TRUE(pump([&] { return cell.IsOpen(); }));
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(cell.StartRecording(), 0);
        ASSERT_TRUE(pump([&] { return cell.IsRecording() && cell.Recorder().FileBytes() > 0; })) << round;
        cell.StopRecording();  // while frames are being written
        EXPECT_FALSE(cell.Recorder().FileOpen());
        ASSERT_TRUE(pump([&] { return cell.SecondHandle() == kNoStream; }));
    }
    EXPECT_EQ(RecordingCellCount(), 0);
    cell.CloseLive();
    ASSERT_TRUE(pump([&] { return cell.Session() == nullptr; }));
    session->Stop();
    session.reset();
    device.Stop();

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
