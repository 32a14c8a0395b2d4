// Closing while protocol threads deliver: streams opened and closed, events
// subscribed and dropped, logins logged out, all while library threads fire
// frames and events (a late library that keeps firing at closed streams
// included). No callback may reach the caller after its close returned.
// Runs under ThreadSanitizer too.
#include "application/service.h"
#include "fake_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

namespace {

using DRSA_ApplicationLayer::CDeviceAccessService;
using omnivane_test::FakeProtocol;
using omnivane_test::RecordingMediaLayer;

// Runs one service on a single K2V fake while pump threads fire its callbacks. A test logs in,
// opens streams, starts the pumps and then closes things under them. The pumps use the fake, which
// the service owns, so they must be joined before the service is destroyed.
class RaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service = std::make_unique<CDeviceAccessService>();
        auto fake = std::make_unique<FakeProtocol>();
        // The pointer is taken before the move; the service owns the adapter from then on, and k2v
        // is valid only as long as the service is.
        k2v = fake.get();
        ASSERT_EQ(service->SetProtocolAdapter(DRSA_PROTOCOL_K2V, std::move(fake)), 0);
        ASSERT_EQ(service->SetMediaLayer(&media), 0);
        ASSERT_EQ(service->SetRuntimeLibraries(nullptr), 0);
        ASSERT_EQ(service->StartUp(), 0);
    }

    void TearDown() override
    {
        // A failed ASSERT leaves a test early with its pumps still running, so they are joined
        // here before the fake they call goes away. After a normal end the list is already empty
        // and this does nothing.
        StopPumps();
        service.reset();
    }

    int Login()
    {
        DeviceLoginInfo info{};
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        int login = -1;
        EXPECT_EQ(service->UserLogin(&login, &info), 0);
        return login;
    }

    // Returns -1 without recording a failure, because in the logout race an open may rightly find
    // its session gone.
    int Live(int login)
    {
        StreamConnectRequest request{};
        int handle = -1;
        int r = service->RealStreamConnect(&handle, login, &request);
        return r == 0 ? handle : -1;
    }

    // Library threads firing every registered callback as fast as they can.
    void StartPumps(int threads, bool frames, bool events)
    {
        for (int i = 0; i < threads; ++i)
            pumps.emplace_back([this, frames, events] {
                while (!stop) {
                    if (frames)
                        k2v->FireAllFrames();
                    if (events)
                        k2v->FireAllEvents(DRSA_EVENT_ALARM);
                    std::this_thread::yield();
                }
            });
    }

    void StopPumps()
    {
        // The flag is never set back, so pumps started after this would end at once: a test gets
        // one start and one stop.
        stop = true;
        for (auto& t : pumps)
            t.join();
        pumps.clear();
    }

    // Declared before the service and so destroyed after it, since the service may still call the
    // media layer while it closes down.
    RecordingMediaLayer media;
    std::unique_ptr<CDeviceAccessService> service;
    FakeProtocol* k2v = nullptr;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pumps;
};

TEST_F(RaceTest, NoFrameAfterCloseReturnedWhileALateLibraryKeepsFiring)
{
    k2v->keep_callbacks_after_close = true;
    const int login = Login();
    StartPumps(3, true, false);
    for (int round = 0; round < 300; ++round) {
        const int a = Live(login);
        const int b = Live(login);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_EQ(service->StreamMediaControl(a, 1), 0);
        // Stream b was opened last, so the newest id is its own. This one certain frame per round
        // is what the total of 300 below rests on, however little the pumps get to run.
        EXPECT_EQ(k2v->FireFrame(k2v->LastLoginId()), 1);  // b's stream
        ASSERT_EQ(service->RealStreamDisconnect(a), 0);
        // Marked only once the disconnect has returned: frames during the close are allowed,
        // frames after it are late.
        media.MarkClosed(a);
        ASSERT_EQ(service->RealStreamDisconnect(b), 0);
        media.MarkClosed(b);
    }
    StopPumps();
    // Each round starts with an empty pool, so a and b get handles 0 and 1 every time.
    EXPECT_GE(media.Frames(0) + media.Frames(1), 300);
    EXPECT_EQ(media.LateFrames(), 0);
    EXPECT_EQ(service->MediaPool().CountInUse(), 0);
}

// Shared between the test thread, which switches listening, and the pump threads, which count;
// hence the atomics.
struct Subscriber {
    std::atomic<bool> listening{false};
    std::atomic<int> events{0};
    std::atomic<int> late{0};
};

int OnEvent(int, int, int, int, int, void* user)
{
    auto* s = static_cast<Subscriber*>(user);
    if (!s->listening)
        ++s->late;
    ++s->events;
    return 0;
}

TEST_F(RaceTest, NoEventAfterUnsubscribeOrLogoutReturned)
{
    k2v->keep_callbacks_after_close = true;
    StartPumps(2, false, true);
    Subscriber subscriber;
    for (int round = 0; round < 200; ++round) {
        const int login = Login();
        // Set before subscribing, because a pump may deliver an event before SubscribeEvent has
        // returned.
        subscriber.listening = true;
        ASSERT_EQ(service->SubscribeEvent(login, DRSA_EVENT_MASK_USUAL, &OnEvent, &subscriber), 0);
        EXPECT_EQ(k2v->FireEvent(k2v->LastLoginId(), DRSA_EVENT_OFFLINE), 1);
        // Even rounds unsubscribe first, odd rounds only log out, so each call has to end delivery
        // by itself. Listening goes off right after the call under test returns.
        if (round % 2 == 0) {
            ASSERT_EQ(service->UnSubscribeEvent(login, DRSA_EVENT_MASK_USUAL), 0);
            subscriber.listening = false;
            ASSERT_EQ(service->UserLogout(login), 0);
        } else {
            ASSERT_EQ(service->UserLogout(login), 0);
            subscriber.listening = false;
        }
    }
    StopPumps();
    EXPECT_GE(subscriber.events, 200);
    EXPECT_EQ(subscriber.late, 0);
}

TEST_F(RaceTest, LogoutRacesOpensClosesAndFramesOfItsSession)
{
    StartPumps(2, true, true);
    // The main thread replaces the login while the user threads read it, so they may work with one
    // that is already logged out.
    std::atomic<int> login{Login()};
    std::atomic<bool> done{false};
    // Streams of the session opened and closed on other threads; they may
    // find the session gone at any step and must get a code, not a crash.
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t)
        users.emplace_back([&] {
            while (!done) {
                const int h = Live(login);
                if (h < 0)
                    continue;
                // The answers are ignored on purpose. A logout may have closed h already, and
                // another thread may even have been given the same number since.
                service->StreamMediaControl(h, 1);
                service->RealStreamDisconnect(h);
            }
        });
    for (int round = 0; round < 150; ++round) {
        ASSERT_EQ(service->UserLogout(login), 0);
        login = Login();
    }
    // The users end first, so that nothing opens a stream after the last logout and the counts
    // below can be exactly 0.
    done = true;
    for (auto& t : users)
        t.join();
    StopPumps();
    ASSERT_EQ(service->UserLogout(login), 0);
    EXPECT_EQ(service->MediaPool().CountInUse(), 0);
    EXPECT_EQ(service->Clients().Count(), 0);
    EXPECT_EQ(media.LateFrames(), 0);
}

TEST_F(RaceTest, CloseWaitsForTheFrameCallbackInFlight)
{
    const int login = Login();
    const int handle = Live(login);
    std::mutex m;
    std::condition_variable cv;
    bool in_callback = false, release = false, disconnected = false;
    // Hands out sequence numbers: the callback should take 1 as it ends and the close 2 as it
    // returns.
    std::atomic<int> order{0};
    int callback_end = 0, close_end = 0;
    media.on_frame = [&](int) {
        std::unique_lock<std::mutex> lk(m);
        in_callback = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        callback_end = ++order;
    };
    // Runs on the closing thread when the service reaches the adapter, which proves that the close
    // is under way while the callback is still held.
    k2v->on_call = [&](const std::string& op) {
        if (op == "RealStreamDisconnect") {
            std::lock_guard<std::mutex> lk(m);
            disconnected = true;
            cv.notify_all();
        }
    };
    std::thread library([&] { k2v->FireAllFrames(); });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return in_callback; });
    }
    std::thread closer([&] {
        EXPECT_EQ(service->RealStreamDisconnect(handle), 0);
        close_end = ++order;
    });
    {
        std::unique_lock<std::mutex> lk(m);
        // The callback is released only after the adapter's disconnect was called, so the service
        // must make that call before it waits for the callback; in the other order this wait would
        // never end.
        cv.wait(lk, [&] { return disconnected; });
        release = true;
    }
    cv.notify_all();
    closer.join();
    library.join();
    EXPECT_LT(callback_end, close_end) << "the close returned while its callback still ran";
    // The hook refers to locals of this test, and destroying the service may call the adapter
    // again.
    k2v->on_call = nullptr;
}

TEST_F(RaceTest, ACallbackMayCloseItsOwnStreamAndLogItsSessionOut)
{
    const int login = Login();
    const int first = Live(login);
    const int second = Live(login);
    // The callback runs inside the delivery that a close waits for. A close that waited for its
    // own thread's callback too would hang here.
    media.on_frame = [&](int h) {
        if (h == first)
            EXPECT_EQ(service->RealStreamDisconnect(h), 0);
        else
            EXPECT_EQ(service->UserLogout(login), 0);
    };
    // The fake numbers its streams in order, so the first stream has the id just before the
    // newest.
    EXPECT_EQ(k2v->FireFrame(k2v->LastLoginId() - 1), 1);
    EXPECT_EQ(service->MediaPool().State(first), DRSA_ApplicationLayer::CMediaResourceManager::kFree);
    EXPECT_EQ(k2v->FireFrame(k2v->LastLoginId()), 1);
    EXPECT_EQ(service->MediaPool().State(second), DRSA_ApplicationLayer::CMediaResourceManager::kFree);
    EXPECT_EQ(service->Clients().Count(), 0);
    media.on_frame = nullptr;
}

}  // namespace
