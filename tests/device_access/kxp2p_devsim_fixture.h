// The device simulator with its KXP2P side, the device access library
// started with the simulator's rendezvous service as the deployment's, and
// the frames a caller's callback sees: shared by the KXP2P end-to-end tests.
#pragma once

#include "devsim.h"
#include "memory_sink.h"
#include "test_clips.h"
#include "test_support.h"

#include <waiter.h>

#include <kxp2plink.h>
#include <omnivane.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kxp2p_test {

using namespace std::chrono_literals;

// Both the id the simulator registers and the default address of a login, so the two agree unless
// a test passes another id.
inline const char* kDeviceId = "KXSIM-0000-0001-ABC";

using Waiter = talvoro_test::WaiterOf<20000>;

// A copy of one callback record that stays valid after the callback returns. If the header does
// not decode, payload stays empty, but the frame is still recorded.
struct Frame {
    MediaFrameHeader header{};
    int record_type = 0;
    int handle = -1;
    std::vector<uint8_t> payload;
};

// Every frame a caller's callback got, in order.
struct Frames : Waiter {
    std::vector<Frame> got;  // under mu
    bool closed = false;     // set by the test after the close returned
    int late = 0;            // frames after that

    // Decoding and copying are done before the lock is taken, so mu is held only for the append. A
    // frame that comes after Close counts as late and is added to got as well.
    static int Proc(int handle, const MediaFrameRecord* r, void* user)
    {
        auto* self = static_cast<Frames*>(user);
        Frame f;
        f.record_type = r->frame_type;
        f.handle = handle;
        // The record's length includes the header, so the payload is what lies between
        // MEDIA_FRAME_HEADER_SIZE and length.
        if (media_frame_header_decode(r->data, size_t(r->length), &f.header) == 0)
            f.payload.assign(r->data + MEDIA_FRAME_HEADER_SIZE, r->data + r->length);
        std::lock_guard<std::mutex> lock(self->mu);
        if (self->closed)
            ++self->late;
        self->got.push_back(std::move(f));
        self->cv.notify_all();
        return 0;
    }
    // Takes no lock: the caller must hold mu, as Proc may be adding to got. Whatever is not audio
    // counts as video.
    size_t Video()
    {
        size_t n = 0;
        for (const Frame& f : got)
            n += f.header.frame_type != MEDIA_FRAME_TYPE_AUDIO;
        return n;
    }
    // At least n and not exactly n, because a running stream may add several frames before the
    // waiting thread looks again.
    bool WaitVideo(size_t n, std::chrono::milliseconds limit = 20000ms)
    {
        return WaitFor([&] { return Video() >= n; }, limit);
    }
    // Returns a copy, so a test can walk through it without the lock while the stream goes on; got
    // itself keeps its frames.
    std::vector<Frame> Take()
    {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
    }
    int Late()
    {
        std::lock_guard<std::mutex> lock(mu);
        return late;
    }
};

// Every test gets its own device and its own start of the library. The device comes first, since
// its rendezvous address has to be in the environment when the library starts.
class Kxp2pDevsim : public ::testing::Test {
protected:
    void SetUp() override
    {
        options_.port = 0;
        options_.probe = false;
        options_.web = false;
        // The same name and password that Info fills in by default.
        options_.accounts = {{"admin", "secret"}};
        options_.clip_dir = std::string(TALVORO_FIXTURE_DIR) + "/clips";
        options_.rate = 4;
        options_.io_timeout_ms = 2000;
        options_.upload_dir = uploads_.path();
        options_.recordings.days = 2;
        options_.recordings.per_day = 2;
        options_.recordings.seconds = 2;
        options_.recordings.year = 2024;
        options_.recordings.month = 2;
        options_.recordings.day = 29;
        options_.p2p = true;
        options_.p2p_device_id = kDeviceId;
        // Runs after the defaults and before the device is built, so a test's changes win, and
        // options_ remains what the device was really given. Tests compare against it.
        Adjust(options_);
        device_ = std::make_unique<devsim::Device>(options_);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        // The deployment's setting: the simulator's rendezvous service.
        ::setenv("TALVORO_KXP2P_SERVICE", device_->p2p_access().c_str(), 1);
        ASSERT_EQ(DRSA_StartUp(), 0);
        DRSA_SetAttribute(2, 3000);  // command time-out, both libraries
        DRSA_SetAttribute(5, 1000);  // KXP2P connect time-out
        // Loss and return of the device show quickly.
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_HEARTBEAT_MS, 200);
        KXP2PLink_SetAttribute(KXP2PLINK_ATTR_RECONNECT_MS, 50);
    }
    void TearDown() override
    {
        // The library goes first, while the device is still there to answer, and the device stops
        // after it.
        DRSA_CleanUp();
        device_->Stop();
        ::unsetenv("TALVORO_KXP2P_SERVICE");
    }

    // A test's own device settings.
    virtual void Adjust(devsim::Options&) {}

    DeviceLoginInfo Info(const char* id = kDeviceId, const char* password = "secret") const
    {
        DeviceLoginInfo info{};
        std::strncpy(info.address, id, sizeof info.address - 1);
        std::strcpy(info.user, "admin");
        std::strncpy(info.password, password, sizeof info.password - 1);
        // Four bytes: the three letters and the terminator.
        std::memcpy(info.role, "OWN", 4);
        info.protocol_kind = DRSA_PROTOCOL_KXP2P;
        return info;
    }
    int Login()
    {
        DeviceLoginInfo info = Info();
        int login = -1;
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros need a function that returns
        // void. If the login fails, the caller goes on with whatever is in login, -1 if it was not
        // written.
        EXPECT_EQ(DRSA_UserLogin(&login, &info), 0);
        return login;
    }
    // A live stream whose frames go to frames.
    int OpenLive(int login, int channel, int stream_type, Frames* frames)
    {
        StreamConnectRequest r{};
        r.channel = channel;
        r.stream_type = stream_type;
        int handle = -1;
        EXPECT_EQ(DRSA_RealStreamConnect(&handle, login, &r), 0);
        // Set before Control starts the stream, so the first key frame is not lost. The library
        // keeps the pointer, so frames must outlive the stream.
        EXPECT_EQ(DRSA_StreamMediaCB(handle, &Frames::Proc, frames), 0);
        EXPECT_EQ(DRSA_StreamMediaControl(handle, 1), 0);
        return handle;
    }

    // Members are destroyed in reverse order, so the device goes before the folders it works in.
    testsupport::TempDir uploads_{"kxp2p_device_files"};
    testsupport::TempDir work_{"kxp2p_work"};
    devsim::Options options_;
    std::unique_ptr<devsim::Device> device_;
};

}  // namespace kxp2p_test
