// A live stream of the device simulator through the K2V adapter, the
// stream table and a player on the real video play library: every frame
// reaches the player before the caller, and a switch of the device to a
// clip of another picture size re-opens the player once.
#include "application/service.h"
#include "devsim.h"
#include "framix.h"
#include "media/stream_table.h"
#include "memory_sink.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using DRSA_ApplicationLayer::CDeviceAccessService;
using DRSA_Media::CRuntimeLibrary;
using DRSA_Media::CStreamTable;

// Runs the whole chain in one process: simulator, service with its default adapters, stream table
// and video play library. The service and the table refer to each other, which fixes the order of
// SetUp and TearDown.
class StreamTableDevsim : public testing::Test {
protected:
    void SetUp() override
    {
        // The simulator's clips: two fixtures and a 1280 x 720 one made here.
        const std::string fixtures = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
        // Copied next to the generated clip because the simulator is given a single clip folder.
        for (const char* f : {"h264_640x360_high.h264", "h264_352x288_baseline.h264", "tone.alaw"})
            std::filesystem::copy_file(fixtures + f, clips_.file(f));
        // Two seconds at 25 pictures a second make 50 pictures, with a key frame at least every 25
        // and no B-frames.
        const auto made = testsupport::Run(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1280x720:rate=25:duration=2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
             "ultrafast", "-g", "25", "-bf", "0", "-f", "h264", clips_.file("h264_1280x720.h264")});
        ASSERT_EQ(made.status, 0) << made.err;
        devsim::Options o;
        // Port 0 lets the system pick a free one; the test asks device_->port() for it.
        o.port = 0;
        o.probe_port = 0;
        o.probe = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = clips_.path();
        // One channel with two streams: 640 x 360 with sound, then 352 x 288 without.
        o.channels = {{{"h264_640x360_high.h264", "tone.alaw"}, {"h264_352x288_baseline.h264", ""}}};
        o.rate = 4;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;

        framix_.SetSearchFolders({TALVORO_BIN_DIR});
        ASSERT_EQ(framix_.Load(), DRSA_OK);
        service_ = std::make_unique<CDeviceAccessService>();  // with the default adapters
        table_ = std::make_unique<CStreamTable>(*service_, framix_);
        // The media layer has to be set before StartUp; a started service refuses to change it.
        ASSERT_EQ(service_->SetMediaLayer(table_.get()), 0);
        ASSERT_EQ(service_->SetRuntimeLibraries(nullptr), 0);
        ASSERT_EQ(service_->StartUp(), 0);
    }

    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp stopped it early, so the service and the
        // device may not exist yet.
        if (service_)
            service_->CleanUp();
        // The service holds a bare pointer to the table, so it goes first. The device is stopped
        // last and can still answer while the service closes down.
        service_.reset();
        table_.reset();
        if (device_)
            device_->Stop();
    }

    testsupport::TempDir clips_{"stream-table-devsim"};
    std::unique_ptr<devsim::Device> device_;
    // The library and the sink are declared before the table and the service, so they are
    // destroyed after them.
    CRuntimeLibrary framix_{"libFramix.so", DRSA_Media::FramixFunctionNames()};
    framix::MemorySink sink_;
    std::unique_ptr<CStreamTable> table_;
    std::unique_ptr<CDeviceAccessService> service_;
};

// What the caller's callback saw, checked against the player's buffer.
struct Caller {
    // Has to be set before the callback is registered, because Proc calls it from the delivering
    // thread.
    std::function<unsigned()> player_bytes;
    // Turned off before the player resumes: once it drains its buffer, the byte counts no longer
    // match.
    std::atomic<bool> check{true};
    std::mutex mutex;
    uint64_t frames = 0, fed = 0, out_of_order = 0;
    static int Proc(int, const MediaFrameRecord* r, void* user)
    {
        auto* self = static_cast<Caller*>(user);
        std::lock_guard<std::mutex> lk(self->mutex);
        ++self->frames;
        // Counts the current frame before comparing. After frames of 100 and 50 bytes a paused
        // player must hold 150 at the second call; 100 would mean the caller came first.
        self->fed += unsigned(r->length);
        // While the player is paused it keeps all it got: the frame the
        // caller gets now must be in it already.
        if (self->check && self->player_bytes() != self->fed)
            ++self->out_of_order;
        return 0;
    }
    uint64_t Frames()
    {
        std::lock_guard<std::mutex> lk(mutex);
        return frames;
    }
};

TEST_F(StreamTableDevsim, FramesReachThePlayerThenTheCallerAndAClipOfAnotherSizeReopensThePlayer)
{
    DeviceLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = device_->port();
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "secret");
    info.protocol_kind = DRSA_PROTOCOL_K2V;
    int login = -1;
    const int r = service_->UserLogin(&login, &info);
    ASSERT_EQ(r, 0) << "login to the simulator over K2V answers " << r;

    StreamConnectRequest request{};
    request.channel = 0;
    // info started zeroed and nothing here sets media_port, so this is the value the login left in
    // it.
    request.media_port = info.media_port;
    request.stream_type = DRSA_STREAM_MAIN;
    int handle = -1;
    ASSERT_EQ(service_->RealStreamConnect(&handle, login, &request), 0);
    ASSERT_EQ(table_->StreamOpenEx(handle, 1, 1, 0xFFFFFF, 2, nullptr, nullptr, 704, 576), DRSA_OK);
    ASSERT_EQ(table_->StreamPlay(handle, sink_.Sink()), DRSA_OK);
    const int port = table_->PlayerPort(handle);
    auto remain = reinterpret_cast<decltype(&Framix_GetSourceBufferRemain)>(
        framix_.Function("Framix_GetSourceBufferRemain"));
    auto pause = reinterpret_cast<decltype(&Framix_Pause)>(framix_.Function("Framix_Pause"));
    // Pauses the player directly in the library. The table's own StreamPause would also tell the
    // device to stop sending, and no frames would arrive to check.
    ASSERT_EQ(pause(port, 1), 1);
    Caller caller;
    caller.player_bytes = [&] { return remain(port); };
    // Registered before delivery is switched on, so fed counts from the first frame, as the
    // player's buffer does.
    ASSERT_EQ(table_->StreamMediaCB(handle, &Caller::Proc, &caller), DRSA_OK);
    ASSERT_EQ(service_->StreamMediaControl(handle, 1), 0);

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The deadline turns a stream that never delivers into a failure instead of a hang.
    while (caller.Frames() < 60 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(caller.Frames(), 60u);
    caller.check = false;
    {
        // Frames are still arriving, so the count is read under the lock Proc takes.
        std::lock_guard<std::mutex> lk(caller.mutex);
        EXPECT_EQ(caller.out_of_order, 0u);
    }
    ASSERT_EQ(pause(port, 0), 1);
    ASSERT_TRUE(sink_.WaitFor(20, 20s));
    EXPECT_EQ(sink_.Snapshot().width, 640);
    // The sink is cleared once per re-open, so 0 means the 640 x 360 clip ran in the player as it
    // was opened.
    EXPECT_EQ(sink_.Snapshot().clears, 0u);

    std::string err;
    ASSERT_TRUE(device_->SetClip(0, 1, {"h264_1280x720.h264", ""}, &err)) << err;
    bool wide = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !wide && std::chrono::steady_clock::now() < until;) {
        // Pictures of the old clip may still come after the switch, so the width is looked at
        // again after each new picture or after a second without one.
        sink_.WaitFor(sink_.Snapshot().pictures + 1, 1s);
        wide = sink_.Snapshot().width == 1280;
    }
    EXPECT_TRUE(wide) << "pictures of the new clip";
    EXPECT_EQ(sink_.Snapshot().clears, 1u) << "one re-open";
    const uint64_t before = caller.Frames();
    ASSERT_TRUE(sink_.WaitFor(sink_.Snapshot().pictures + 10, 20s));
    EXPECT_GT(caller.Frames(), before) << "the caller keeps getting frames after the re-open";
    // Checked again after ten more pictures: the new size must not cause another re-open as it
    // goes on.
    EXPECT_EQ(sink_.Snapshot().clears, 1u);
    EXPECT_EQ(service_->RealStreamDisconnect(handle), DRSA_OK);
}

}  // namespace
