// KXP2P under ThreadSanitizer: closes of live streams, playback streams and
// talks while their frames and audio are being delivered, a frame callback
// that closes its own stream, and a logout while events arrive. Each must
// be clean, and no callback may run after the close that ended it returned.
#include "application/service.h"
#include "kxp2p_devsim_fixture.h"
#include "talk_audio_testing.h"

#include <atomic>
#include <thread>

namespace {

using namespace kxp2p_test;

// Runs closes and a logout against a simulated device that is delivering at a raised rate, so that
// ThreadSanitizer sees the two sides overlap. The tests share one pattern: a collector object is
// given to the library as the callback's user pointer, the test waits until something has arrived,
// ends the stream, talk or login, and marks the collector closed after that call has returned. A
// callback that finds the mark set counts itself as late. The collectors live on the test's stack,
// so delivery has to be over before they go out of scope.
class Kxp2pRace : public Kxp2pDevsim {
protected:
    void Adjust(devsim::Options& o) override
    {
        o.rate = 16;  // frames and audio come thick and fast
        // The tests here that name a channel use channel 0.
        o.channel_count = 1;
    }
};

TEST_F(Kxp2pRace, LiveAndPlaybackClosesDuringDeliveryLeaveNoCallbackBehind)
{
    const int login = Login();
    const devsim::RecordingInfo rec = device_->Recordings().front();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        Frames live;
        const int h = OpenLive(login, 0, round % 2 ? DRSA_STREAM_SUB : DRSA_STREAM_MAIN, &live);
        HistoryStreamRequest q{};
        q.channel = 0;
        q.start = {rec.start.year, rec.start.month, rec.start.day, rec.start.hour, rec.start.minute, rec.start.second};
        q.end = {rec.end.year, rec.end.month, rec.end.day, rec.end.hour, rec.end.minute, rec.end.second};
        int p = -1;
        ASSERT_EQ(DRSA_HistoryStreamCreate(&p, login, &q), 0);
        Frames played;
        // The callback is registered before the control call starts playback, so the first frames
        // are not missed.
        ASSERT_EQ(DRSA_StreamMediaCB(p, &Frames::Proc, &played), 0);
        ASSERT_EQ(DRSA_HistoryStreamControl(p, 1), 0);
        // Round 0 waits for one video frame and round 7 for eight, which moves the closes to a
        // different point of the delivery each time.
        ASSERT_TRUE(live.WaitVideo(size_t(1 + round)));
        ASSERT_TRUE(played.WaitVideo(size_t(1 + round)));
        // Both close from another thread at once, while frames flow.
        std::thread other([&] {
            // Close comes after the destroy has returned; in the other order, frames still allowed
            // during the destroy would count as late.
            DRSA_HistoryStreamDestroy(p);
            played.Close();
        });
        DRSA_RealStreamDisconnect(h);
        live.Close();
        // The thread holds references to p and played, so it must finish before the counts are
        // read and the round's objects die.
        other.join();
        EXPECT_EQ(live.Late(), 0);
        EXPECT_EQ(played.Late(), 0);
    }
}

// The application layer with a media layer whose dispatch closes the
// stream it delivers (the stream table's own close-from-callback is the
// stream table's to test).
struct SelfClosingLayer : DRSA_ApplicationLayer::CNoMediaLayer, Waiter {
    DRSA_ApplicationLayer::CDeviceAccessService* service = nullptr;
    int calls = 0;
    // -1 stands for no result yet, which is what the test's wait looks for.
    int result = -1;
    int DispatchFrame(int handle, const MediaFrameRecord*) override
    {
        {
            // The lock is dropped before the disconnect, so a frame arriving meanwhile can take
            // mu, see that it is not the first, and return instead of blocking while the close is
            // in progress.
            std::lock_guard<std::mutex> lock(mu);
            if (calls++ > 0)
                return 0;
        }
        const int r = service->RealStreamDisconnect(handle);
        std::lock_guard<std::mutex> lock(mu);
        result = r;
        cv.notify_all();
        return 0;
    }
};

TEST_F(Kxp2pRace, AFrameCallbackMayCloseItsOwnStream)
{
    DRSA_CleanUp();  // this test's own instance of the library's service
    DRSA_ApplicationLayer::CDeviceAccessService service;
    SelfClosingLayer layer;
    layer.service = &service;
    ASSERT_EQ(service.SetMediaLayer(&layer), 0);
    ASSERT_EQ(service.SetRuntimeLibraries(nullptr), 0);
    ASSERT_EQ(service.StartUp(), 0);
    DeviceLoginInfo info = Info();
    int login = -1;
    ASSERT_EQ(service.UserLogin(&login, &info), 0);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        {
            // Without this reset the layer would ignore the new stream, as calls is already above
            // 0, and the old result would end the wait at once.
            std::lock_guard<std::mutex> lock(layer.mu);
            layer.calls = 0;
            layer.result = -1;
        }
        StreamConnectRequest r{};
        r.stream_type = DRSA_STREAM_MAIN;
        int h = -1;
        ASSERT_EQ(service.RealStreamConnect(&h, login, &r), 0);
        ASSERT_EQ(service.StreamMediaControl(h, 1), 0);
        ASSERT_TRUE(layer.WaitFor([&] { return layer.result != -1; }));
        EXPECT_EQ(layer.result, 0);
        // The second disconnect has to fail, which shows that the one made inside the callback
        // really gave up the handle.
        EXPECT_NE(service.RealStreamDisconnect(h), 0) << "closed already";
    }
    // The service is shut down while layer still exists; layer is declared after service and is
    // therefore destroyed first.
    service.CleanUp();
    // Brings back the library's own service, which the test shut down at its start.
    ASSERT_EQ(DRSA_StartUp(), 0);
}

struct Voices : Waiter {
    int blocks = 0;
    bool closed = false;
    int late = 0;
    static int Proc(int, const TalkAudioFormat*, int, const uint8_t*, int, void* user)
    {
        auto* v = static_cast<Voices*>(user);
        std::lock_guard<std::mutex> lock(v->mu);
        if (v->closed)
            ++v->late;
        ++v->blocks;
        v->cv.notify_all();
        return 0;
    }
};

TEST_F(Kxp2pRace, TalkClosesDuringAudioLeaveNoCallbackBehind)
{
    // The static makes the backend once per process and keeps it alive. A period of 5000
    // microseconds gives up to 200 blocks a second.
    static const auto devices = [] {
        auto d = std::make_shared<audio::TestBackend>();
        d->block_period_us = 5000;
        audio::SetBackend(d);
        return d;
    }();
    const int login = Login();
    for (int round = 0; round < 6; ++round) {
        VoiceTalkRequest r{};
        r.audio_type = round % 2 ? 5 : 2;
        int talk = -1;
        ASSERT_EQ(DRSA_VoiceStreamConnect(&talk, login, &r), 0);
        Voices voices;
        ASSERT_EQ(DRSA_VoiceStreamCB(talk, &Voices::Proc, &voices), 0);
        // The type alternates by round and the count to wait for goes 1, 2, 3, 1, 2, 3, so six
        // rounds pair both audio types with each count.
        ASSERT_TRUE(voices.WaitFor([&] { return voices.blocks > round % 3; }));
        ASSERT_EQ(DRSA_VoiceStreamDisconnect(talk), 0);
        std::lock_guard<std::mutex> lock(voices.mu);
        voices.closed = true;
        EXPECT_EQ(voices.late, 0);
    }
}

struct Counted : Waiter {
    // Proc updates these without taking a lock while the test thread reads them, hence the
    // atomics.
    std::atomic<int> events{0};
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    static int Proc(int, int, int, int, int, void* user)
    {
        auto* c = static_cast<Counted*>(user);
        if (c->closed)
            ++c->late;
        ++c->events;
        c->Notify();
        return 0;
    }
};

TEST_F(Kxp2pRace, ALogoutWhileEventsArriveEndsThemCleanly)
{
    for (int round = 0; round < 4; ++round) {
        const int login = Login();
        Counted c;
        ASSERT_EQ(DRSA_SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &Counted::Proc, &c), 0);
        std::atomic<bool> stop{false};
        std::thread alarms([&] {
            while (!stop)
                device_->RaiseEvent(1, 1, 0, 1);
        });
        ASSERT_TRUE(c.WaitFor([&] { return c.events > 3; }));
        EXPECT_EQ(DRSA_UserLogout(login), 0);
        // Set after the logout has returned but before the alarm thread is told to stop, so events
        // are still being raised while a late delivery would be counted.
        c.closed = true;
        stop = true;
        alarms.join();
        EXPECT_EQ(c.late.load(), 0);
    }
}

}  // namespace
