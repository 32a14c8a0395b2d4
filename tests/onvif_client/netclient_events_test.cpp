// The event exports against the simulated ONVIF device through the
// library's own notification server (on the loopback address): the pull
// worker (motion seen, renewals, a new pull point after failures, one
// worker, no worker without event service, stopped by deletepullpoint),
// push subscriptions whose Notify messages reach the async receiver, and
// curl posting as an outside sender. Every request and answer goes through
// xmllint and the namespace table. Runs under ThreadSanitizer with the
// races of Notify dispatch against logins and of workers against
// deletepullpoint.
#include "camera_events.h"
#include "child_process.h"
#include "device_table.h"
#include "library.h"
#include "netclient_support.h"
#include "soap_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using devsim::OnvifFault;
using devsim::OnvifFaultKind;
using soaptest::CheckWire;
using soaptest::CurlStatus;

namespace {

using Clock = std::chrono::steady_clock;

// What the async event receiver got.
struct Pushed {
    int slot, event, value;
};

struct AsyncLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Pushed> calls;
};
AsyncLog g_async;

int OnAsync(int slot, int event, int value, void*)
{
    {
        std::lock_guard<std::mutex> lock(g_async.mu);
        g_async.calls.push_back({slot, event, value});
    }
    g_async.cv.notify_all();
    return 0;
}

// Checks pred again each time the device logs a request (the worker's
// pulls), up to timeout: the worker's state changes only with its requests.
template <class Pred>
bool WaitForState(const devsim::OnvifDevice& device, Pred pred, int timeout_ms = 10000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t seen = device.Requests().size();
    while (!pred()) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return false;
        // A pass's state is stored just after its answer is logged.
        if (!device.WaitForRequests("PullMessages", seen + 1, std::min(left, 50)))
            seen = device.Requests().size();
        else
            ++seen;
    }
    return true;
}

class NetclientEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        onvif::SetPullPause(20);
        nctest::StartFastLibrary();
        netclient_async_event(&OnAsync);
    }
    static void TearDownTestSuite() { netclient_async_event(nullptr); }
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_async.mu);
        g_async.calls.clear();
    }
    void TearDown() override { nctest::LogoutAll(); }

    // Logs in to the device and waits for the connect.
    int Connected(const devsim::OnvifDevice& device)
    {
        int slot = -1;
        EXPECT_EQ(netclient_login(&slot, device.options().address.c_str(), device.port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &nctest::StatusLog::Callback, &log_, 0),
                  NETCLIENT_OK);
        EXPECT_TRUE(log_.WaitFor(NETCLIENT_STATUS_READY));
        return slot;
    }

    static int Motion(int slot)
    {
        int motion = -1, other = -1;
        EXPECT_EQ(netclient_event_pullmessage(slot, &motion, &other), NETCLIENT_OK);
        EXPECT_EQ(other, 0);
        return motion;
    }

    static std::string PullPoint(int slot)
    {
        std::string out;
        onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
            out = c.events.pull_point();
            return 0;
        });
        return out;
    }

    static bool WorkerRunning(int slot)
    {
        bool running = false;
        onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
            running = c.events.worker_running();
            return 0;
        });
        return running;
    }

    nctest::StatusLog log_;
};

TEST_F(NetclientEvents, TheWorkerSeesMotionStartAndEndWithinTwoPasses)
{
    auto device = soaptest::StartDevice({});
    // A long hold: the motion of a pass stays visible while the next pull waits.
    device->SetPullHold(3000);
    const int slot = Connected(*device);
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    EXPECT_TRUE(WorkerRunning(slot));
    EXPECT_EQ(device->PullPoints(), std::vector<std::string>{PullPoint(slot)});
    ASSERT_TRUE(device->WaitForHeldPulls(1, 10000));
    EXPECT_EQ(Motion(slot), 0);

    device->PostEvent(devsim::OnvifMotionEvent(true));
    EXPECT_TRUE(WaitForState(*device, [&] { return Motion(slot) == 1; }));
    device->PostEvent(devsim::OnvifMotionEvent(false, "State"));
    EXPECT_TRUE(WaitForState(*device, [&] { return Motion(slot) == 0; }));

    ASSERT_EQ(netclient_event_deletepullpoint(slot), NETCLIENT_OK);
    CheckWire(*device);
}

TEST_F(NetclientEvents, AShortTermIsRenewedAndFailuresRenewOrMakeANewPullPoint)
{
    auto device = soaptest::StartDevice({});
    device->SetPullHold(20);
    // TerminationTime 5 s after CurrentTime: each pull is followed by a Renew.
    device->SetPullPointTerm(5);
    const int slot = Connected(*device);
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    EXPECT_TRUE(device->WaitForRequests("Renew", 1, 10000));
    ASSERT_EQ(netclient_event_deletepullpoint(slot), NETCLIENT_OK);

    device->SetPullPointTerm(0);
    device->ClearRequests();
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    const std::string first = PullPoint(slot);
    // A failed pull: the worker renews (and keeps its pull point).
    device->SetFault("PullMessages", OnvifFault{OnvifFaultKind::Receiver, 0, 1});
    EXPECT_TRUE(device->WaitForRequests("Renew", 1, 10000));
    EXPECT_EQ(PullPoint(slot), first);
    // A failed pull and a failed renewal: a new pull point, the old one ended.
    device->SetFault("PullMessages", OnvifFault{OnvifFaultKind::Receiver, 0, 1});
    device->SetFault("Renew", OnvifFault{OnvifFaultKind::Receiver, 0, 1});
    EXPECT_TRUE(device->WaitForRequests("CreatePullPointSubscription", 2, 10000));
    EXPECT_TRUE(WaitForState(*device, [&] { return PullPoint(slot) != first; }));
    EXPECT_EQ(device->PullPoints(), std::vector<std::string>{PullPoint(slot)});
    ASSERT_EQ(netclient_event_deletepullpoint(slot), NETCLIENT_OK);
    CheckWire(*device);
}

TEST_F(NetclientEvents, OneWorkerPerCameraNoneWithoutEventServiceAndDeleteStopsIt)
{
    auto device = soaptest::StartDevice({});
    device->SetPullHold(20000);  // the worker waits in a held pull
    const int slot = Connected(*device);
    EXPECT_EQ(netclient_event_deletepullpoint(slot), 1) << "no pull point yet";

    ASSERT_EQ(onvif::LivePullWorkers(), 0);
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    const std::string first = PullPoint(slot);
    ASSERT_TRUE(device->WaitForHeldPulls(1, 10000));
    EXPECT_EQ(onvif::LivePullWorkers(), 1);
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    EXPECT_NE(PullPoint(slot), first) << "the address is replaced";
    EXPECT_EQ(onvif::LivePullWorkers(), 1) << "and the worker is the same";

    // The held pull ends at once: the worker stops well inside one pass.
    const auto start = Clock::now();
    EXPECT_EQ(netclient_event_deletepullpoint(slot), NETCLIENT_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(WorkerRunning(slot));
    EXPECT_EQ(onvif::LivePullWorkers(), 0);
    EXPECT_EQ(device->PullPoints(), std::vector<std::string>{first}) << "the second pull point ended";
    EXPECT_NE(PullPoint(slot), "") << "the address is kept";

    // The device refuses the unsubscription: the worker goes on.
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    device->SetFault("Unsubscribe", OnvifFault{OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_event_deletepullpoint(slot), 1);
    EXPECT_TRUE(WorkerRunning(slot));
    EXPECT_EQ(netclient_event_deletepullpoint(slot), NETCLIENT_OK);

    // A camera without event service.
    onvif::WithCamera(slot, [](onvif::ipc_onvif& c) {
        c.events_addr[0] = '\0';
        return 0;
    });
    EXPECT_EQ(netclient_event_createpullpoint(slot), 16);
    EXPECT_FALSE(WorkerRunning(slot));
    EXPECT_EQ(onvif::LivePullWorkers(), 0);
    CheckWire(*device);
}

TEST_F(NetclientEvents, PushedMotionReachesTheReceiverOnlyFromItsCamera)
{
    auto device = soaptest::StartDevice({});
    const int slot = Connected(*device);
    ASSERT_EQ(netclient_event_subscribe(slot), NETCLIENT_OK);
    ASSERT_NE(onvif::NotificationAddress(), "") << "the first push subscription starts the server";
    EXPECT_EQ(netclient_event_subscribe(slot), 1) << "subscribed already";
    const std::vector<std::string> consumers = device->PushConsumers();
    ASSERT_EQ(consumers.size(), 1u);
    EXPECT_TRUE(consumers[0].starts_with(onvif::NotificationAddress() + "/")) << consumers[0];
    EXPECT_GE(consumers[0].size(), onvif::NotificationAddress().size() + 33) << "a random token names it";

    device->PostEvent(devsim::OnvifMotionEvent(true));
    device->PostEvent(devsim::OnvifMotionEvent(false, "State"));
    ASSERT_TRUE(device->WaitForNotifies(2, 10000));
    {
        std::unique_lock<std::mutex> lock(g_async.mu);
        ASSERT_TRUE(g_async.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_async.calls.size() >= 2; }));
        ASSERT_EQ(g_async.calls.size(), 2u);
        EXPECT_EQ(g_async.calls[0].slot, slot);
        EXPECT_EQ(g_async.calls[0].event, 8);
        EXPECT_EQ(g_async.calls[0].value, 1);
        EXPECT_EQ(g_async.calls[1].slot, slot);
        EXPECT_EQ(g_async.calls[1].value, 0);
    }
    for (const devsim::OnvifNotifyLog& n : device->Notifies())
        EXPECT_EQ(n.status, 200);

    // Outside senders reach nothing.
    testsupport::TempDir dir("notify");
    const std::string body = dir.file("notify.xml");
    std::ofstream(body, std::ios::binary) << device->Notifies()[0].body;
    const std::string base = onvif::NotificationAddress();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        long status;
    };
    const Case cases[] = {
        {"the camera's token from another address", {"--interface", "127.0.0.2", "--data-binary", "@" + body, consumers[0]}, 404},
        {"a wrong token", {"--data-binary", "@" + body, base + "/0123456789abcdef0123456789abcdef"}, 404},
        {"another path", {"--data-binary", "@" + body, consumers[0].substr(0, consumers[0].find("/subscription")) + "/onvif/x"}, 404},
        {"GET", {consumers[0]}, 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CurlStatus(c.args), c.status);
    }
    {
        std::lock_guard<std::mutex> lock(g_async.mu);
        EXPECT_EQ(g_async.calls.size(), 2u);
    }

    ASSERT_EQ(netclient_event_unsubscribe(slot), NETCLIENT_OK);
    EXPECT_TRUE(device->PushConsumers().empty());
    EXPECT_EQ(CurlStatus({"--data-binary", "@" + body, consumers[0]}), 404) << "the token ended";
    EXPECT_EQ(netclient_event_unsubscribe(slot), NETCLIENT_OK);
    ASSERT_EQ(netclient_event_subscribe(slot), NETCLIENT_OK) << "after unsubscribe";
    ASSERT_EQ(netclient_event_unsubscribe(slot), NETCLIENT_OK);

    device->SetFault("Subscribe", OnvifFault{OnvifFaultKind::Receiver, 0, 1});
    EXPECT_EQ(netclient_event_subscribe(slot), 1) << "a failed Subscribe";
    EXPECT_EQ(netclient_event_subscribe(slot), NETCLIENT_OK) << "no subscription was kept";
    // The logout ends the push subscription.
    nctest::LogoutAll();
    EXPECT_TRUE(device->PushConsumers().empty());
    CheckWire(*device);
}

// A camera that stops answering while its logout ends the push
// subscription: the logout waits on the device, but another camera logs
// in, reaches the monitor and logs out meanwhile.
TEST_F(NetclientEvents, ASilentCameraOnLogoutHoldsNoOtherLoginUp)
{
    auto silent = soaptest::StartDevice({});
    devsim::OnvifOptions other_options;
    other_options.address = "127.0.0.2";
    auto other = soaptest::StartDevice(other_options);
    // The unsubscription waits far longer than this test runs: only the
    // device's end lets it go.
    onvif::Tuning& tuning = onvif::tuning();
    const int saved_timeout = tuning.soap_timeout_ms.load();
    tuning.soap_timeout_ms = 60000;
    const int slot = Connected(*silent);
    const int subscribed = netclient_event_subscribe(slot);
    tuning.soap_timeout_ms = saved_timeout;
    ASSERT_EQ(subscribed, NETCLIENT_OK);
    silent->SetFault("Unsubscribe", OnvifFault{OnvifFaultKind::Silence, 0, 1});

    std::atomic<bool> logged_out{false};
    std::thread logout([&] {
        netclient_logout(slot);
        logged_out = true;
    });
    ASSERT_TRUE(silent->WaitForHeld("Unsubscribe", 20000)) << "the logout sent no Unsubscribe";

    nctest::StatusLog other_log;
    int other_slot = -1;
    EXPECT_EQ(netclient_login(&other_slot, "127.0.0.2", other->port(), soaptest::kUser, soaptest::kPassword,
                              NETCLIENT_KIND_ONVIF, &nctest::StatusLog::Callback, &other_log, 0),
              NETCLIENT_OK);
    EXPECT_TRUE(other_log.WaitFor(NETCLIENT_STATUS_READY)) << "the monitor never reached the other camera";
    EXPECT_EQ(netclient_logout(other_slot), NETCLIENT_OK);
    EXPECT_FALSE(logged_out.load()) << "the other login waited for the silent camera's logout";

    silent->Stop();  // the held Unsubscribe ends unanswered
    logout.join();
    EXPECT_TRUE(logged_out.load());
    int state = 0;
    EXPECT_EQ(netclient_get_devstat(slot, &state), NETCLIENT_EMPTY_SLOT);
}

// A camera 5 hours ahead that takes tokens only within 5 minutes of its
// clock, with a pull point and a short push term: the operator's time sync
// sets its clock to ours, and every later PullMessages and Renew is dated
// by the clock just set, so motion still arrives both ways.
TEST_F(NetclientEvents, SettingTheCamerasClockKeepsItsPullAndPushEvents)
{
    devsim::OnvifOptions o;
    o.clock_offset_s = 5 * 3600;
    o.created_window_s = 300;
    auto device = soaptest::StartDevice(o);
    device->SetPullHold(300);
    device->SetSubscriptionTerm(4);
    onvif_event_timer_tune(0.25, 200);  // a renewal every second
    struct Untune {
        ~Untune() { onvif_event_timer_tune(0.5, 1000); }
    } untune;
    const int slot = Connected(*device);
    ASSERT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
    ASSERT_EQ(netclient_event_subscribe(slot), NETCLIENT_OK);
    ASSERT_TRUE(device->WaitForRequests("Renew", 1, 10000)) << "the push subscription is renewed";

    const int64_t now = int64_t(std::time(nullptr));
    ASSERT_EQ(netclient_set_time(slot, nctest::CalendarOf(now)), NETCLIENT_OK);
    ASSERT_LE(std::llabs(device->ClockNow() - now), 3);
    device->ClearRequests();
    // Past the push term (a renewal a second): only renewals the camera
    // took keep it.
    auto push_renewals = [&] {
        int n = 0;
        for (const devsim::OnvifRequestLog& e : device->Requests())
            n += e.operation == "Renew" && e.path.find("/push/") != std::string::npos && e.fault.empty();
        return n;
    };
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (push_renewals() < 5 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(push_renewals(), 5);
    ASSERT_TRUE(device->WaitForRequests("PullMessages", 2, 10000));

    device->PostEvent(devsim::OnvifMotionEvent(true));
    EXPECT_TRUE(WaitForState(*device, [&] { return Motion(slot) == 1; })) << "through the pull point";
    {
        std::unique_lock<std::mutex> lock(g_async.mu);
        EXPECT_TRUE(g_async.cv.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(g_async.calls.begin(), g_async.calls.end(),
                               [&](const Pushed& p) { return p.slot == slot && p.value == 1; });
        })) << "through the push subscription";
    }
    for (const devsim::OnvifRequestLog& e : device->Requests())
        EXPECT_EQ(e.fault, "") << e.operation;
    EXPECT_EQ(device->PushConsumers().size(), 1u);
    ASSERT_EQ(netclient_event_deletepullpoint(slot), NETCLIENT_OK);
    ASSERT_EQ(netclient_event_unsubscribe(slot), NETCLIENT_OK);
}

// ThreadSanitizer's cases: Notify messages dispatched while their camera
// logs in and out, and pull workers ended while they pull.
TEST_F(NetclientEvents, DispatchRacesLoginsAndWorkersRaceDeletepullpoint)
{
    auto device = soaptest::StartDevice({});
    device->SetPullHold(5);
    const int slot = Connected(*device);
    ASSERT_EQ(netclient_event_subscribe(slot), NETCLIENT_OK);
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            device->PostEvent(devsim::OnvifMotionEvent(i % 2 == 0));
    });
    // "localhost" takes a slot of its own with the same numeric address:
    // the dispatch reads the slot it comes and goes from.
    std::thread logins([&] {
        for (int i = 0; i < 20; ++i) {
            int other = -1;
            if (netclient_login(&other, "localhost", device->port(), soaptest::kUser, soaptest::kPassword,
                                NETCLIENT_KIND_ONVIF, nullptr, nullptr, 0) == NETCLIENT_OK)
                netclient_logout(other);
        }
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(netclient_event_createpullpoint(slot), NETCLIENT_OK);
        EXPECT_TRUE(device->WaitForRequests("PullMessages", size_t(i + 1), 10000));
        netclient_event_deletepullpoint(slot);
    }
    logins.join();
    poster.join();
    EXPECT_TRUE(device->WaitForNotifies(100, 20000));
    // The camera counts a Notify once it is answered; its callback may
    // still be under way on one of the server's threads.
    std::unique_lock<std::mutex> lock(g_async.mu);
    EXPECT_TRUE(g_async.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_async.calls.size() >= 100u; }))
        << g_async.calls.size();
}

// Two devsim programs on 127.0.0.1 told apart by their ONVIF ports, both
// with a push subscription; only one sees motion (--onvif-motion-s). Its
// notices reach its own camera, never the other behind the same address.
TEST_F(NetclientEvents, MotionOfOneOfTwoCamerasAtOneAddressReachesItAlone)
{
    struct Camera {
        const char* name = "";
        std::vector<std::string> extra;
        std::unique_ptr<testsupport::ChildProcess> program;
        int port = 0;
        nctest::StatusLog log;
        int slot = -1;
    };
    Camera cameras[2];
    // The cameras' logs go before their logins: log out on every way out.
    struct LogoutAtEnd {
        ~LogoutAtEnd() { nctest::LogoutAll(); }
    } logout_at_end;
    cameras[0].name = "busy";
    cameras[0].extra = {"--onvif-motion-s", "1"};
    cameras[1].name = "quiet";
    for (Camera& c : cameras) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--addr", "127.0.0.1", "--port", "0", "--probe-port", "0", "--no-web",
                                         "--onvif", "--onvif-port", "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        c.program = std::make_unique<testsupport::ChildProcess>(DEVSIM_PROGRAM, args);
        ASSERT_TRUE(c.program->Started()) << DEVSIM_PROGRAM;
        ASSERT_TRUE(c.program->WaitOutput("/onvif/device_service", 20)) << c.program->Output();
        std::smatch m;
        const std::string out = c.program->Output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/onvif/device_service")))
            << out;
        c.port = std::stoi(m[1]);
        ASSERT_EQ(netclient_login(&c.slot, "127.0.0.1", c.port, "admin", "admin", NETCLIENT_KIND_ONVIF,
                                  &nctest::StatusLog::Callback, &c.log, 0),
                  NETCLIENT_OK);
        ASSERT_TRUE(c.log.WaitFor(NETCLIENT_STATUS_READY)) << c.program->Output();
        ASSERT_EQ(netclient_event_subscribe(c.slot), NETCLIENT_OK);
    }
    const int busy = cameras[0].slot, quiet = cameras[1].slot;
    ASSERT_NE(busy, quiet);
    ASSERT_NE(cameras[0].port, cameras[1].port);

    // Motion on, then off: two notices of the busy camera.
    {
        std::unique_lock<std::mutex> lock(g_async.mu);
        const bool both = g_async.cv.wait_for(lock, std::chrono::seconds(20), [&] {
            int n = 0;
            for (const Pushed& p : g_async.calls)
                n += p.slot == busy;
            return n >= 2;
        });
        ASSERT_TRUE(both) << cameras[0].program->Output();
        for (const Pushed& p : g_async.calls) {
            EXPECT_EQ(p.slot, busy) << "a notice of the busy camera reached the quiet one";
            EXPECT_EQ(p.event, 8);
        }
    }
    // Ended while the programs still answer the unsubscriptions.
    nctest::LogoutAll();
}

}  // namespace
