// DeviceSession against the scripted device access library: builder
// refusals, the live open/close handshake through the channel bits, the
// worker's waits and wake-ups, logins (adopted, cloud, one-shot), the
// time-sync tick on an injected clock, the device event table, and the
// job route of local-player commands.
#include "alarm_event.h"
#include "call_gate.h"
#include "device_session.h"
#include "fake_device_access.h"
#include "fake_device_settings.h"
#include "recording_port.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace talvoro;
using client_test::DeviceCall;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

// Six times the 10 s limit the tests put on their own waits, so a missed wake-up shows up as a
// failed check and not as a slow pass.
constexpr int kLongWaitMs = 60000;  // what a wait would take if nothing woke it
constexpr WindowId kCell = 77;

// Device settings whose time zone is "GMT+01:00" (an hour east); the times
// set are the time blocks sent.
struct FakeSettings : client_test::FakeDeviceSettings {
    // The offset of 3600 s is what turns 22:13:20 UTC into the 23:13:20 that the time-sync test
    // expects.
    FakeSettings() { SetZone("GMT+01:00"); SetZoneOffset(3600); }
    // Marks the block valid whatever the text is, so SetZone("") gives a readable block that names
    // no zone. SyncTimeRefusals depends on that.
    void SetZone(const std::string& zone)
    {
        std::vector<uint8_t> b(CUI_TIME_ZONE_SIZE, 0);
        PutBlockWord(b, CUI_TIME_ZONE_VALID, 1);
        PutBlockText(b, CUI_TIME_ZONE_TEXT, zone, CUI_TIME_ZONE_TEXT_WIDTH);
        SetBlock(CUI_CMD_TIME_ZONE, "", b);
    }
    // One entry per recorded time block, so the size counts the syncs and the last entry shows
    // what the latest one sent.
    std::vector<std::string> Times() const
    {
        std::vector<std::string> times;
        for (const auto& c : Calls(CUI_CMD_TIME, true))
            times.push_back(BlockText(c.data, CUI_TIME_TEXT, CUI_TIME_TEXT_WIDTH));
        return times;
    }
};

// Holds a session's worker in a PTZ command until Open: commands queued
// meanwhile wait behind it; then runs in the command once it is let go.
struct WorkerGate : client_test::CallGate {
    // Replaces the PTZ executor in the table, so it has to run after the core executors are
    // registered. The lambda keeps a pointer to this gate, which therefore must outlive the
    // worker's use of it; tests declare the gate before the session.
    void Install(SessionExecutorTable& executors)
    {
        executors.Set(kCmdPtz, [this](DeviceSession&, SessionCommand&) {
            Pass();
            if (then)
                then();
        });
    }

    // May stay empty. The worker reads it without a lock right after Pass, so set it before the
    // gate opens.
    std::function<void()> then;
};

// The context holds plain pointers to the fixture's members and lambdas that use them, so a
// session and its worker must be done before the fixture goes. Tests get there by keeping sessions
// local and stopping those that have a worker.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both flags start set, so a worker goes straight through its start-up waits unless a test
        // clears one, as StopWakesTheWorkerFromEachOfItsWaits does.
        library_.Set();
        panels_.Set();
        RegisterCoreSessionExecutors(executors_);
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->settings = &settings_;
        context->executors = &executors_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        // Returns a copy made under the lock, so a session can read the settings on its worker
        // while a test changes them with SetTimeSync.
        context->app_settings = [this] {
            std::lock_guard lock(mutex_);
            return app_settings_;
        };
        context->uptime_seconds = [this] {
            std::lock_guard lock(mutex_);
            return uptime_;
        };
        // A fixed time makes the alarm time and the synced clock text exact values that tests can
        // compare.
        context->utc_seconds = [] { return int64_t(1700000000); };  // 2023-11-14 22:13:20 UTC
        context->worker_wait_ms = kLongWaitMs;
        context->flag_wait_ms = kLongWaitMs;
        // The lock matters although WaitUnreferenced looks at RefCount and not at this counter. A
        // release that comes between the waiter's check and its sleep has to wait for the mutex,
        // so its notify cannot be lost.
        context->on_released = [this] {
            {
                std::lock_guard lock(mutex_);
                ++releases_;
            }
            cond_.notify_all();
        };
        context_ = context;
    }

    // The tests lean on these values: id 7 is what HasStatus looks for, "Gate" is the device name
    // in alarms, and port 6060 differs from the media port 6061 that a login returns. The protocol
    // stays at the record's default.
    static DeviceRecord K2V(int id = 7)
    {
        DeviceRecord r;
        r.id = id;
        r.address = "10.1.2.3";
        r.port = 6060;
        r.http_port = 80;
        r.account = "admin";
        r.password = "secret";
        r.alias = "Gate";
        r.channel_count = 4;
        r.device_type = kDeviceRecorder;
        return r;
    }

    // Neither logs in nor starts a worker. The test picks one of the two: KeepLoggedIn on its own
    // thread, or StartWorker.
    std::unique_ptr<DeviceSession> Make(const DeviceRecord& r)
    {
        return std::make_unique<DeviceSession>(r, context_);
    }

    // A session logged in by its worker, which the gate now holds.
    std::unique_ptr<DeviceSession> HeldWorker(WorkerGate& gate)
    {
        // Done before StartWorker, so the executor table is not changed while a worker may be
        // reading it.
        gate.Install(executors_);
        auto s = Make(K2V());
        s->StartWorker();
        // The login has to be reported first, so that the post below meets a session that is
        // logged in. A status left in the port by an earlier session would end this wait too soon,
        // hence the Clear in tests that loop.
        EXPECT_TRUE(port_.WaitFor([](const auto& m) { return HasStatus(m, 7, 0); }));
        // WaitEntered is reached only for an accepted command; after a refusal nothing would enter
        // the gate and the wait would hang.
        if (s->PostPtz(PtzRequest{}) == 0)
            gate.WaitEntered();
        else
            ADD_FAILURE() << "the held command was refused";
        return s;
    }

    // A session logged in on this thread (no worker): handle and code 0,
    // and nothing queued.
    std::unique_ptr<DeviceSession> LoggedIn(const DeviceRecord& r)
    {
        // The login queues the OSD, device information and capability reads, and with no worker
        // they stay in the queue. Tests that check QueuedKinds therefore compare with a list taken
        // after this call.
        auto s = Make(r);
        EXPECT_EQ(s->KeepLoggedIn(), 0);
        EXPECT_GE(s->LoginHandle(), 0);
        return s;
    }

    // Waits until the session's count reaches 0 (notified by each release).
    bool WaitUnreferenced(const DeviceSession& s, int timeout_ms = 10000)
    {
        // Returns at once if the count is already 0, and false if it is still above 0 when the
        // time runs out. The caller must keep the session alive meanwhile, since the predicate
        // reads it.
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.RefCount() == 0; });
    }

    void SetTimeSync(int period)
    {
        std::lock_guard lock(mutex_);
        app_settings_.time_sync = period;
    }
    void SetUptime(int64_t seconds)
    {
        std::lock_guard lock(mutex_);
        uptime_ = seconds;
    }

    // Static, so that the capture-less lambdas given to WaitFor can call it. It matches relayed
    // messages, not those posted to a cell's window, and any earlier match counts until the port
    // is cleared.
    static bool HasStatus(const std::vector<RecordingPort::Message>& messages, int id, int code)
    {
        for (const auto& m : messages)
            if (m.relay && m.message == kUmDeviceStatus && m.wparam == id && m.lparam == code)
                return true;
        return false;
    }

    FakeDeviceAccess fake_;
    FakeSettings settings_;
    RecordingPort port_;
    SessionExecutorTable executors_;
    ProcessFlag library_, panels_;
    // Kept by the fixture so that a test can change it before making a session, such as
    // worker_wait_ms = 5 in the race test or settings = nullptr in SyncTimeRefusals.
    std::shared_ptr<DeviceContext> context_;
    std::mutex mutex_;
    std::condition_variable cond_;
    AppSettings app_settings_;
    int64_t uptime_ = 0;
    int releases_ = 0;
};

// Each case logs a fresh session in, puts it into one state and calls one builder. No worker runs,
// so whatever a builder queued would still be there to see.
TEST_F(SessionTest, BuildersRefuseAndQueueNothing)
{
    struct Case {
        const char* name;
        std::function<void(DeviceSession&)> state;  // after a successful login
        std::function<int(DeviceSession&)> build;
        int expect;
    };
    StreamHandle word = kStreamOpening;
    // Fills in the handle word and the window, so that a refusal comes from the session's state or
    // from the channel number and not from an incomplete request.
    const auto open = [&](int channel) {
        return [&word, channel](DeviceSession& s) {
            LiveOpenRequest r;
            r.channel = channel;
            r.first_handle = &word;
            r.cell_window = kCell;
            return s.PostOpenLive(r);
        };
    };
    const auto logout = [](DeviceSession& s) { s.Logout(); };
    // Two separate states: SetOffline makes the builders answer kAppAddressConflict, while the
    // offline event below makes them answer kAppDeviceOffline.
    const auto offline = [](DeviceSession& s) { s.SetOffline(true); };
    const auto lost = [](DeviceSession& s) { s.OnEvent(DRSA_EVENT_OFFLINE, 0, 0, 0, 0); };
    const auto none = [](DeviceSession&) {};
    const auto onvif = [](DeviceSession& s) { s.EditRecord([](DeviceRecord& r) { r.protocol = kProtocolOnvif; }); };
    // With origin 1 the capability mask decides: live and PTZ are granted, so talk and device
    // searches must come back as kAppAccessDenied although the session is logged in.
    const auto cloud_caps = [](DeviceSession& s) {
        s.EditRecord([](DeviceRecord& r) {
            r.origin = 1;
            r.capabilities = kCapLive | kCapPtz;  // neither playback nor talk
        });
    };
    const Case cases[] = {
        {"open while not logged in", logout, open(0), kAppNotLoggedIn},
        {"open while the address is taken", offline, open(0), kAppAddressConflict},
        {"open after the device was lost", lost, open(0), kAppDeviceOffline},
        {"open on a stopped session", [](DeviceSession& s) { s.Stop(); }, open(0), kAppParameterError},
        {"open of channel 64", none, open(64), kAppParameterError},
        {"second open of a channel whose open is queued",
         [&](DeviceSession& s) { ASSERT_EQ(open(3)(s), 0); }, open(3), kAppLiveAlreadyOpen},
        {"close of a channel that is not open", none,
         [](DeviceSession& s) { return s.PostCloseLive(2, kCell, 101, kNoStream); }, kAppLiveNotOpen},
        {"close without a handle", none,
         [](DeviceSession& s) { return s.PostCloseLive(2, kCell, kNoStream, kNoStream); }, kAppParameterError},
        {"talk while not logged in", logout, [](DeviceSession& s) { return s.PostTalkStart(1); }, kAppNotLoggedIn},
        {"talk without the talk capability", cloud_caps, [](DeviceSession& s) { return s.PostTalkStart(1); },
         kAppAccessDenied},
        {"device search without the playback capability", cloud_caps,
         [](DeviceSession& s) { return s.PostRecordQuery(0, 1, 2024, 2, 29, nullptr, nullptr, kCell); },
         kAppAccessDenied},
        {"device search while lost", lost,
         [](DeviceSession& s) { return s.PostRecordQuery(0, 1, 2024, 2, 29, nullptr, nullptr, kCell); },
         kAppDeviceOffline},
        {"device month map while the address is taken", offline,
         [](DeviceSession& s) { return s.PostMonthQuery(0, 2024, 2); }, kAppAddressConflict},
        {"PTZ configuration of an ONVIF device", onvif,
         [](DeviceSession& s) { return s.PostReadPtzConfig(kCell, 0); }, kAppNotSupported},
        {"PTZ configuration without a reply window", none,
         [](DeviceSession& s) { return s.PostReadPtzConfig(kNoWindow, 0); }, kAppParameterError},
        {"PTZ command while lost", lost, [](DeviceSession& s) { return s.PostPtz(PtzRequest{0, 21, 1, 1, 0, 0}); },
         kAppDeviceOffline},
        {"configuration upload to a KXP2P recorder",
         [](DeviceSession& s) {
             s.EditRecord([](DeviceRecord& r) {
                 r.protocol = kProtocolKXP2P;
                 r.channel_count = 4;
             });
         },
         [](DeviceSession& s) { return s.PostConfigUpload(nullptr); }, kAppNotSupported},
        {"configuration download from an ONVIF device", onvif,
         [](DeviceSession& s) { return s.PostConfigDownload(nullptr); }, kAppNotSupported},
        {"attach a frame callback without callback", none,
         [&](DeviceSession& s) { return s.PostMediaCallback(&word, &word, kCell, 0, 0, nullptr); },
         kAppParameterError},
        {"switch without the first handle", none,
         [](DeviceSession& s) { return s.PostSwitchStream(StreamSwitchRequest{}, kCell); }, kAppParameterError},
        {"device playback while not logged in", logout,
         [](DeviceSession& s) { return s.PostOpenPlayback(PlaybackOpenRequest{}, 1); }, kAppNotLoggedIn},
        {"local playback without a path", none,
         [](DeviceSession& s) {
             PlaybackOpenRequest r;
             r.source = kPlaybackLocalFile | 1;
             return s.PostOpenPlayback(r, 1);
         },
         kAppParameterError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session each time, because states such as Logout, Stop or an edited record would
        // carry over into the next case.
        auto s = LoggedIn(K2V());
        c.state(*s);
        // Taken after the state is set up, since that step may queue something itself: the
        // second-open case leaves its first, accepted open in the queue.
        const std::vector<int> before = s->QueuedKinds();
        EXPECT_EQ(c.build(*s), c.expect);
        EXPECT_EQ(s->QueuedKinds(), before) << "a refused builder queues nothing";
    }
}

// No worker takes commands out, so the queue at the end is the full record of what the builders
// put there.
TEST_F(SessionTest, BuildersQueueTheirKindsAndRoutes)
{
    auto s = LoggedIn(K2V());
    const std::vector<int> login_reads = {kCmdReadOsd, kCmdReadDeviceInfo, kCmdReadCapabilities};
    EXPECT_EQ(s->QueuedKinds(), login_reads) << "a login queues the information reads in this order";
    StreamHandle word = kStreamOpening;
    LiveOpenRequest r;
    // 33 is 32 + 1, so this open must land in the second 32-bit word. A single word indexed modulo
    // 32 would set the bit of channel 1 instead.
    r.channel = 33;
    r.first_handle = &word;
    EXPECT_EQ(s->PostOpenLive(r), 0);
    EXPECT_TRUE(s->LiveBit(33));
    EXPECT_FALSE(s->LiveBit(1)) << "channel 33 is bit 1 of the second word";
    // Handle 101 belongs to no stream, yet the close is accepted: the builder looks at the
    // channel's bit and at whether a handle was given at all. The bit is cleared by the post
    // itself, as no worker has run the close.
    EXPECT_EQ(s->PostCloseLive(33, kCell, 101, kNoStream), 0);
    EXPECT_FALSE(s->LiveBit(33));
    EXPECT_EQ(s->PostTalkStart(0x10002), 0);
    EXPECT_EQ(s->PostClosePlayback(5, 2, kCell, 1 << 16, 0), 0);
    EXPECT_EQ(s->PostClosePlayback(5, 2, kCell, 1 << 16, 0), 0) << "a pending close queues nothing more";
    EXPECT_TRUE(s->CloseBit(2));
    EXPECT_EQ(s->PostStreamOptions(kNoStream, 6, 0, kCell), 0) << "nothing to do without a stream";
    // Without a text the builder returns 1 and queues nothing; with "Door" it returns 0 and queues
    // the write.
    EXPECT_EQ(s->PostMultiOsd(std::nullopt, 0), 1);
    EXPECT_EQ(s->PostMultiOsd(std::string("Door"), 0), 0);
    // Ten accepted or refused posts leave five new entries at most one per kind: the repeated
    // playback close, the stream options without a stream and the OSD without a text add none.
    std::vector<int> expect = login_reads;
    for (int k : {kCmdOpenLive, kCmdCloseLive, kCmdTalkStart, kCmdClosePlayback, kCmdWriteMultiOsd})
        expect.push_back(k);
    EXPECT_EQ(s->QueuedKinds(), expect);
}

// The close clears the channel's bit when it is posted. By the time the worker gets to the open,
// the claim is gone, so the open gives up before it connects, and the close then runs with nothing
// to disconnect.
TEST_F(SessionTest, CloseQueuedBehindAnOpenAbandonsItAndLeavesNothingConnected)
{
    // A command that holds the worker while the cell queues its open and close.
    WorkerGate gate;
    auto s = HeldWorker(gate);
    StreamHandle first = kStreamOpening, second = kNoStream;
    LiveOpenRequest r;
    r.channel = 1;
    r.report = 1;
    r.first_handle = &first;
    r.second_handle = &second;
    r.cell_window = kCell;
    s->AddRef();  // the cell's reference, which a failed open drops
    // Read after the AddRef, so refs - 1 below is the count without the cell's reference.
    const int refs = s->RefCount();
    ASSERT_EQ(s->PostOpenLive(r), 0);
    // The cell has no real handle yet and passes its opening mark. That is enough for the builder,
    // which refuses a close when both handles are kNoStream.
    ASSERT_EQ(s->PostCloseLive(1, kCell, first, second), 0);
    gate.Open();
    // Waits for at least four events and then asserts exactly four, so an extra event that is
    // already there fails the test too.
    ASSERT_TRUE(port_.WaitFor([](const auto& m) {
        int n = 0;
        for (const auto& x : m)
            n += x.window == kCell && x.message == kUmSessionEvent;
        return n >= 4;
    }));
    // The open's pair of events must come before the close's pair: the abandoned open still
    // reports a result to the cell before the close is handled.
    const auto events = port_.Posts(kCell, kUmSessionEvent);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].wparam, SessionEventWord(kEvConnecting, 0));
    EXPECT_EQ(events[1].wparam, SessionEventWord(kEvLiveOpened, 1)) << "high word: the report flag";
    EXPECT_EQ(events[1].lparam, 1) << "an abandoned open reports 1";
    EXPECT_EQ(events[2].wparam, SessionEventWord(kEvClosing, 0));
    EXPECT_EQ(events[3].wparam, SessionEventWord(kEvLiveClosed, 0));
    EXPECT_EQ(fake_.Count("RealStreamConnect"), 0);
    EXPECT_TRUE(fake_.OpenStreams().empty());
    EXPECT_EQ(first, kStreamOpening) << "the cell's mark stays until the cell hears of the failure";
    EXPECT_FALSE(s->LiveBit(1));
    EXPECT_EQ(s->RefCount(), refs - 1) << "the cell's reference went with the failed open";
    s->Stop();
}

// A cell that closes a channel and opens it again at once: the close gave
// the channel up when it was posted, and running it must not take the new
// open's claim away.
TEST_F(SessionTest, AnOpenQueuedBehindTheCloseOfItsChannelPlays)
{
    auto s = Make(K2V());
    s->StartWorker();
    ASSERT_TRUE(port_.WaitFor([](const auto& m) { return HasStatus(m, 7, 0); }));
    // Counts over all messages so far, as the port is not cleared between the opens: 1 after the
    // first, 2 after the second. It compares the low word, so the report flag in the high word
    // makes no difference.
    const auto opened = [&](int n) {
        return port_.WaitFor([n](const auto& m) {
            int k = 0;
            for (const auto& x : m)
                k += x.window == kCell && (x.wparam & 0xFFFF) == kEvLiveOpened;
            return k == n;
        });
    };
    StreamHandle first = kStreamOpening, again = kStreamOpening;
    LiveOpenRequest r;
    r.channel = 1;
    r.first_handle = &first;
    r.cell_window = kCell;
    s->AddRef();  // the cell's, for each open
    ASSERT_EQ(s->PostOpenLive(r), 0);
    ASSERT_TRUE(opened(1));
    ASSERT_GE(first, 0);
    // The close's first library call holds the worker.
    WorkerGate gate;
    // Set once the first open has been reported, because an open makes this call as well and would
    // be held in its place. The second open also passes through the hook, but finds the gate open
    // by then.
    fake_.SetHook("StreamMediaCB", [&](const DeviceCall&) { gate.Pass(); });
    ASSERT_EQ(s->PostCloseLive(1, kCell, first, kNoStream), 0);
    gate.WaitEntered();
    // A handle word of its own, so the result of the second open cannot be mistaken for the handle
    // the first one left behind.
    r.first_handle = &again;
    s->AddRef();
    ASSERT_EQ(s->PostOpenLive(r), 0);
    gate.Open();
    ASSERT_TRUE(opened(2));
    EXPECT_EQ(port_.Posts(kCell, kUmSessionEvent).back().lparam, 0) << "the second open was abandoned";
    // The close that was running when the channel was claimed again has finished by now. Had it
    // cleared the bit a second time, this check and the one on the open's result would fail.
    EXPECT_TRUE(s->LiveBit(1));
    ASSERT_GE(again, 0);
    EXPECT_EQ(fake_.OpenStreams(), std::set<int>{again});
    ASSERT_EQ(s->PostCloseLive(1, kCell, again, kNoStream), 0);
    // The close was queued before this call, so the stream list can be read right after it without
    // waiting for an event.
    s->WaitForCommands();
    EXPECT_TRUE(fake_.OpenStreams().empty());
    s->Stop();
}

// What a cell waits for before it goes: WaitForCommands returns only once
// the commands queued before it have run, on a running worker and on one
// stopped meanwhile, and at once after the worker has left.
TEST_F(SessionTest, WaitForCommandsReturnsOnceTheCommandsBeforeItRan)
{
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped while waiting" : "running");
        // One counter numbers both ends: the held command has to take 1 and the returning waiter
        // 2. A WaitForCommands that came back early would take 1 itself.
        std::atomic<int> seq{0}, ran_at{0}, waited_at{0};
        WorkerGate gate;
        // Set before HeldWorker starts the worker, which calls it after the gate lets go.
        gate.then = [&] { ran_at = ++seq; };
        // The second pass uses device id 7 again, and the first pass's login status would
        // otherwise let HeldWorker go on before the new login.
        port_.Clear();
        auto s = HeldWorker(gate);
        std::thread waiter([&] {
            s->WaitForCommands();
            waited_at = ++seq;
        });
        // The waiter's mark is queued behind the held command.
        while (s->QueuedKinds().empty())
            std::this_thread::yield();
        // The worker is still held in the gate, so Stop has to return without waiting for it;
        // otherwise gate.Open would not be reached. The waiter's mark is already queued and must
        // still be honoured.
        if (stop)
            s->Stop();
        gate.Open();
        waiter.join();
        EXPECT_EQ(ran_at.load(), 1);
        EXPECT_EQ(waited_at.load(), 2);
        if (!stop)
            s->Stop();
        // The count reaches 0 once the worker has let go of the session, which is the state the
        // next call is meant to meet.
        ASSERT_TRUE(WaitUnreferenced(*s));
        s->WaitForCommands();  // the worker has left: nothing to wait for
        EXPECT_TRUE(s->QueuedKinds().empty());
    }
}

// A command queued just as the worker finds its queue empty still runs at
// once, not after the worker's long wait: each command here is queued the
// moment the one before it has run, which lands some of them between the
// worker's last look at the queue and its sleep.
TEST_F(SessionTest, ACommandQueuedAsTheWorkerFinishesItsQueueRunsAtOnce)
{
    std::atomic<int> ran{0};
    // Replaced before the worker starts. The executor does nothing but count, so the time between
    // commands is almost wholly that of the queue and the wake-up.
    executors_.Set(kCmdPtz, [&](DeviceSession&, SessionCommand&) { ran.fetch_add(1); });
    auto s = Make(K2V());
    s->StartWorker();
    ASSERT_TRUE(port_.WaitFor([](const auto& m) { return HasStatus(m, 7, 0); }));
    constexpr int kCommands = 50000;
    // The delay grows from 0 to 3996 empty steps and starts again every 1000 commands, for example
    // 2000 steps at i = 1500, so the loop sweeps the range 50 times.
    for (int i = 0; i < kCommands; ++i) {
        // A little later each time, to sweep the worker's few instructions
        // between the queue and the wait.
        for (volatile int d = 0; d < (i % 1000) * 4; ++d) {
        }
        ASSERT_EQ(s->PostPtz(PtzRequest{}), 0);
        // Spun on, to queue the next one without a wake-up's delay; yielding
        // after a while, for a worker that shares this thread's core.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int spins = 0; ran.load() <= i && std::chrono::steady_clock::now() < limit; ++spins)
            if (spins > 1000)
                std::this_thread::yield();
        // The limit of 10 s is well below the worker's wait of 60 s, so a command that had to wait
        // for the next pass is still not counted and fails the test.
        ASSERT_GT(ran.load(), i) << "command " << i << " waited for the worker's next pass";
    }
    s->Stop();
}

TEST_F(SessionTest, OpenThenCloseRunsTheCallsInOrder)
{
    auto s = Make(K2V());
    s->StartWorker();
    ASSERT_TRUE(port_.WaitFor([](const auto& m) { return HasStatus(m, 7, 0); }));
    StreamHandle first = kStreamOpening;
    LiveOpenRequest r;
    r.channel = 2;
    // The connect call checked below gets DRSA_STREAM_SUB alone, without the high word that is set
    // here.
    r.stream_word = (0xFFFF << 16) | DRSA_STREAM_SUB;
    r.first_handle = &first;
    r.cell_window = kCell;
    ASSERT_EQ(s->PostOpenLive(r), 0);
    ASSERT_TRUE(port_.WaitFor([](const auto& m) {
        for (const auto& x : m)
            if (x.window == kCell && x.wparam == SessionEventWord(kEvLiveOpened, 0))
                return true;
        return false;
    }));
    EXPECT_EQ(port_.Posts(kCell, kUmSessionEvent).back().lparam, 0);
    ASSERT_GE(first, 0);
    const auto connect = fake_.Calls("RealStreamConnect");
    ASSERT_EQ(connect.size(), 1u);
    // The login went to port 6060 of the record; the stream must use 6061, which the login
    // returned, together with the channel and the low word of the request.
    EXPECT_EQ(connect[0].args, (std::vector<int64_t>{s->LoginHandle(), 2, 6061, DRSA_STREAM_SUB}))
        << "the media port the login returned";
    EXPECT_EQ(fake_.OpenStreams(), std::set<int>{first});
    ASSERT_EQ(s->PostCloseLive(2, kCell, first, kNoStream), 0);
    ASSERT_TRUE(port_.WaitFor([](const auto& m) {
        for (const auto& x : m)
            if (x.window == kCell && x.wparam == SessionEventWord(kEvLiveClosed, 0))
                return true;
        return false;
    }));
    EXPECT_TRUE(fake_.OpenStreams().empty());
    // Keeps the stream calls and drops the rest, such as logins and information reads, which are
    // not part of the order under test.
    std::vector<std::string> stream_calls;
    for (const DeviceCall& c : fake_.Calls())
        if (c.name.rfind("Stream", 0) == 0 || c.name.find("RealStream") != std::string::npos ||
            c.name == "ForceIFrame")
            stream_calls.push_back(c.name);
    // The first seven calls are the open, from connect to the forced I-frame. The last five are
    // the close, which begins with StreamMediaCB and disconnects last, after the stream has been
    // stopped.
    EXPECT_EQ(stream_calls, (std::vector<std::string>{"RealStreamConnect", "StreamMediaCB", "StreamOpenEx",
                                                      "StreamPlay", "StreamMediaControl", "StreamResetDraw",
                                                      "ForceIFrame", "StreamMediaCB", "StreamResetDraw",
                                                      "StreamMediaControl", "StreamStop", "RealStreamDisconnect"}));
    s->Stop();
}

TEST_F(SessionTest, StopWakesTheWorkerFromEachOfItsWaits)
{
    struct Case {
        const char* name;
        bool library_ready;
        bool panels_ready;
    };
    // Each case leaves the worker in a different wait: a cleared library flag stops it before the
    // login, a cleared panel flag after it, and with both set it sleeps on its empty queue.
    for (const Case c : {Case{"waiting for the library start", false, true},
                         Case{"waiting for the panels before it asks to restore cells", true, false},
                         Case{"waiting 60 s for the next command", true, true}}) {
        SCOPED_TRACE(c.name);
        // All three sessions have device id 7, so messages of an earlier case would satisfy the
        // waits below.
        port_.Clear();
        c.library_ready ? library_.Set() : library_.Clear();
        c.panels_ready ? panels_.Set() : panels_.Clear();
        auto s = Make(K2V());
        // Asks for the restore request, which is what makes the worker wait for the panels; the
        // request itself is the kUmDeviceReady relay.
        s->SetRestore(true);
        s->StartWorker();
        // Without the library there is no login to wait for, so Stop follows directly.
        if (c.library_ready) {
            ASSERT_TRUE(port_.WaitFor([](const auto& m) { return HasStatus(m, 7, 0); }));
        }
        // With both flags set, the ready relay shows that the worker is past the panels, so the
        // wait left to end is the one for the next command.
        if (c.library_ready && c.panels_ready) {
            ASSERT_TRUE(port_.WaitFor([](const auto& m) {
                for (const auto& x : m)
                    if (x.relay && x.message == kUmDeviceReady && x.lparam == 7)
                        return true;
                return false;
            }));
        }
        s->Stop();
        // Each wait would last a minute unless Stop ended it.
        EXPECT_TRUE(WaitUnreferenced(*s, 10000));
        // A stopped worker has to leave without sending the restore request, although Stop woke it
        // from the very wait that comes before that request.
        if (!c.library_ready || !c.panels_ready) {
            EXPECT_TRUE(port_.Relays(kUmDeviceReady).empty());
        }
    }
}

// Runs KeepLoggedIn on the test's thread, then checks the request that reached the library and the
// code the session kept and relayed. A second call shows whether the session logs in again.
TEST_F(SessionTest, LoginRequestsAndTheirResults)
{
    struct Case {
        const char* name;
        std::function<void(DeviceRecord&)> edit;
        int login_result;
        int reported;  // UM_DEVICE_STATUS
        std::string address;
        int port;
        std::string role;
    };
    const Case cases[] = {
        {"K2V device", [](DeviceRecord&) {}, 0, 0, "10.1.2.3", 6060, ""},
        {"K2V device with the wrong password", [](DeviceRecord&) {}, 10213, 10213, "10.1.2.3", 6060, ""},
        {"ONVIF device logs in on its HTTP port", [](DeviceRecord& r) {
             r.protocol = kProtocolOnvif;
             // Must replace 6060 in the login request, unlike in the other cases, whose port stays
             // that of the record.
             r.http_port = 8080;
         },
         0, 0, "10.1.2.3", 8080, ""},
        {"KXP2P device is reached by its cloud id", [](DeviceRecord& r) {
             r.protocol = kProtocolKXP2P;
             r.cloud_id = "ABCDEF-123456-GHIJK";
         },
         0, 0, "ABCDEF-123456-GHIJK", 6060, ""},
        {"cloud guest refused by the service reports a wrong password", [](DeviceRecord& r) {
             // The fake's result and the reported code differ: kLoginCloudRefused is turned into
             // kLoginWrongPassword before it is stored and relayed. The guest flag gives the role
             // "GUE"; the cloud owner below leaves it unset and gets "OWN".
             r.origin = 1;
             r.protocol = kProtocolKXP2P;
             r.cloud_id = "ABCDEF-123456-GHIJK";
             r.cloud_token = "token";
             r.guest = 1;
         },
         kLoginCloudRefused, kLoginWrongPassword, "ABCDEF-123456-GHIJK", 6060, "GUE"},
        {"cloud owner", [](DeviceRecord& r) {
             r.origin = 1;
             r.cloud_token = "token";
         },
         0, 0, "10.1.2.3", 6060, "OWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_.Clear();
        fake_.ClearCalls();
        DeviceRecord r = K2V();
        c.edit(r);
        auto s = Make(r);
        // The result must hold for two logins in the failing cases, as the second KeepLoggedIn
        // tries again and has to report the same code.
        fake_.SetResult("UserLogin", c.login_result);
        EXPECT_EQ(s->KeepLoggedIn(), c.reported);
        EXPECT_EQ(s->LastLoginCode(), c.reported);
        EXPECT_TRUE(HasStatus(port_.Messages(), 7, c.reported));
        const DeviceLoginInfo info = fake_.LastLogin();
        EXPECT_EQ(std::string(info.address), c.address);
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(std::string(info.user), "admin");
        EXPECT_EQ(std::string(info.password), "secret");
        EXPECT_EQ(info.protocol_kind, r.protocol);
        // Read with a bound, so that a role that fills its field without a closing zero does not
        // run on into what follows.
        EXPECT_EQ(std::string(info.role, strnlen(info.role, sizeof info.role)), c.role);
        if (c.login_result == 0) {
            EXPECT_GE(s->LoginHandle(), 0);
            EXPECT_EQ(s->Record().media_port, 6061) << "ports copied from the login";
            EXPECT_EQ(s->KeepLoggedIn(), 0);
            EXPECT_EQ(fake_.Count("UserLogin"), 1) << "a logged-in session is not polled";
        } else {
            EXPECT_EQ(s->LoginHandle(), -1);
            // The information reads belong to a successful login; a failed one leaves the queue
            // empty.
            EXPECT_TRUE(s->QueuedKinds().empty());
            EXPECT_EQ(s->KeepLoggedIn(), c.reported);
            EXPECT_EQ(fake_.Count("UserLogin"), 2) << "a failed login is tried again on the next pass";
        }
        fake_.SetResult("UserLogin", 0);
    }
}

// A K2V camera that answers 10008 still passes with 0, but a wrong password does not. ONVIF
// devices and those with type kDeviceOnvifProbed return 10008 as it is.
TEST_F(SessionTest, TestLoginPassesUnreachableDevicesExceptStrictOnes)
{
    struct Case {
        const char* name;
        int protocol;
        int device_type;
        int login_result;
        int expect;
    };
    const Case cases[] = {
        {"K2V logs in", kProtocolK2V, kDeviceCamera, 0, 0},
        {"K2V wrong password", kProtocolK2V, kDeviceCamera, 10213, 10213},
        {"K2V unreachable still passes", kProtocolK2V, kDeviceCamera, 10008, 0},
        {"ONVIF unreachable fails", kProtocolOnvif, kDeviceCamera, 10008, 10008},
        {"found by ONVIF discovery: strict", kProtocolK2V, kDeviceOnvifProbed, 10008, 10008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecord r = K2V();
        r.protocol = c.protocol;
        r.device_type = c.device_type;
        auto probe = Make(r);
        fake_.QueueResult("UserLogin", c.login_result);
        EXPECT_EQ(probe->TestLogin(), c.expect);
        // Tells a real login from a mere pass: the unreachable K2V camera returns 0 as well, but
        // keeps -1 because there is no login to hand on.
        const int kept = probe->Record().kept_login;
        if (c.login_result == 0) {
            EXPECT_NE(kept & int(kKeptLoginBit), 0);
            // A successful test login stays open for a later session to adopt. Nobody adopts this
            // one, so the test takes the marking bit off to get the handle and logs it out.
            fake_.UserLogout(int(uint32_t(kept) & ~kKeptLoginBit));
        } else {
            EXPECT_EQ(kept, -1);
        }
    }
    EXPECT_EQ(Make(K2V())->LoginOnce(nullptr), 1);
}

TEST_F(SessionTest, AdoptedTestLoginMakesNoSecondLoginAndCopiesNoPorts)
{
    DeviceRecord r = K2V();
    // Set to 0 so that a copied port would show; an ordinary login would put 6061 here.
    r.media_port = 0;
    {
        // The probe is destroyed before the session is made, and the login has to survive it; the
        // handle travels in the record's kept_login.
        auto probe = Make(r);
        ASSERT_EQ(probe->TestLogin(), 0);
        r.kept_login = probe->Record().kept_login;
    }
    const int handle = int(uint32_t(r.kept_login) & ~kKeptLoginBit);
    ASSERT_EQ(fake_.Count("UserLogin"), 1);
    auto s = Make(r);
    s->StartWorker();
    ASSERT_TRUE(port_.WaitFor([](const auto& m) { return HasStatus(m, 7, 0); }));
    EXPECT_EQ(s->LoginHandle(), handle);
    EXPECT_EQ(fake_.Count("UserLogin"), 1);
    EXPECT_EQ(s->Record().media_port, 0);
    // Reset once the login is adopted, so the record no longer offers the handle.
    EXPECT_EQ(s->Record().kept_login, -1);
    s->Stop();
    // The worker must have let go of the session before reset destroys it.
    ASSERT_TRUE(WaitUnreferenced(*s));
    s.reset();
    EXPECT_TRUE(fake_.OpenLogins().empty()) << "destroying the session logs the adopted login out";
}

// The tick is called by hand, with the clock set before each step, so a period of two hours is
// tested without waiting.
TEST_F(SessionTest, TimeSyncTickOnAnInjectedClock)
{
    struct Step {
        int period;
        int64_t uptime;
        bool online;
        size_t syncs;  // total so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With a period of 7200, uptime 7199 is too early, 7200 syncs, 14399 is one second short and
    // 14400 syncs again. In the last case 5200 is just 200 s after the sync at 5000, yet it syncs,
    // because the step with -1 forgot that time.
    const Case cases[] = {
        {"off as 0", {{0, 7200, true, 0}, {0, 100000, true, 0}}},
        {"off as -1", {{-1, 7200, true, 0}, {-1, 100000, true, 0}}},
        {"two hours: once a period",
         {{7200, 7199, true, 0}, {7200, 7200, true, 1}, {7200, 14399, true, 1}, {7200, 14400, true, 2}}},
        {"only while online", {{1800, 1800, false, 0}, {1800, 1900, true, 1}, {1800, 2000, true, 1}}},
        {"turning it off forgets the last sync",
         {{1800, 5000, true, 1}, {-1, 5100, true, 1}, {1800, 5200, true, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are shared by the cases, so the blocks of the previous one must go before
        // the running total starts again at 0.
        settings_.ClearCalls();
        auto s = LoggedIn(K2V());
        for (const Step& step : c.steps) {
            SetTimeSync(step.period);
            SetUptime(step.uptime);
            s->SetOffline(!step.online);
            s->TimeSyncTick();
            EXPECT_EQ(settings_.Times().size(), step.syncs) << "at " << step.uptime;
        }
    }
    ASSERT_FALSE(settings_.Times().empty());
    EXPECT_EQ(settings_.Times().back(), "20231114T231320") << "UTC plus the device's zone of one hour";
}

// The emptied zone stays in place for the later checks. Since these give other codes, the offline
// state and the protocol are looked at before the zone.
TEST_F(SessionTest, SyncTimeRefusals)
{
    auto s = LoggedIn(K2V());
    settings_.SetZone("");
    EXPECT_EQ(s->SyncTime(), kAppInternalError) << "the device names no time zone";
    // SyncTime answers kAppDeviceOffline in this state, where the command builders answer
    // kAppAddressConflict.
    s->SetOffline(true);
    EXPECT_EQ(s->SyncTime(), kAppDeviceOffline);
    auto onvif = K2V();
    onvif.protocol = kProtocolOnvif;
    EXPECT_EQ(LoggedIn(onvif)->SyncTime(), kAppNotSupported);
    // Changed in the shared context before the next session is made, which logs in without
    // settings and fails at the sync.
    context_->settings = nullptr;
    EXPECT_EQ(LoggedIn(K2V())->SyncTime(), kDeviceSettingsMissing);
    EXPECT_TRUE(settings_.Times().empty());
}

TEST_F(SessionTest, DeviceEventTable)
{
    struct Case {
        const char* name;
        // In the alarm rows b picks the alarm type and c is the channel; in the AI rows a picks
        // the kind and c is the channel. An unknown alarm type is still relayed, as kAlarmNone,
        // while an unknown AI kind is dropped.
        int event, a, b, c, d;
        int alarm_type;  // -1: no AlarmEvent
        int channel;
        int status;  // UM_DEVICE_STATUS relayed, or -100 none
    };
    const Case cases[] = {
        {"alarm input", DRSA_EVENT_ALARM, 0, 0, 2, 0, kAlarmInput, 2, -100},
        {"motion", DRSA_EVENT_ALARM, 0, 1, 1, 1, kAlarmMotion, 1, -100},
        {"video lost", DRSA_EVENT_ALARM, 0, 8, 3, 0, kAlarmVideoLost, 3, -100},
        {"alarm of an unknown type", DRSA_EVENT_ALARM, 0, 5, 0, 0, kAlarmNone, 0, -100},
        {"human detected", DRSA_EVENT_AI, 0, 0, 6, 0, kAlarmHuman, 6, -100},
        {"AI event of another kind", DRSA_EVENT_AI, 3, 0, 6, 0, -1, 0, -100},
        {"device lost", DRSA_EVENT_OFFLINE, 0, 0, 0, 0, kAlarmHeartbeatLost, -1, kLoginDeviceLost},
        {"device back", DRSA_EVENT_ONLINE, 0, 0, 0, 0, -1, 0, 0},
        {"notice without an ONVIF cell", DRSA_EVENT_NOTICE, 0, 0, 0, 1, -1, 0, -100},
        {"event the client does not follow", 8, 0, 0, 0, 0, -1, 0, -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = LoggedIn(K2V());
        // The login has relayed a status of its own, which would otherwise be counted as the
        // event's.
        port_.Clear();
        s->OnEvent(c.event, c.a, c.b, c.c, c.d);
        const auto alarms = port_.Relays(kUmAlarmEvent);
        if (c.alarm_type < 0) {
            EXPECT_TRUE(alarms.empty());
        } else {
            ASSERT_EQ(alarms.size(), 1u);
            auto* alarm = dynamic_cast<AlarmEvent*>(alarms[0].payload.get());
            ASSERT_TRUE(alarm);
            EXPECT_EQ(alarm->alarm_type, uint32_t(c.alarm_type));
            EXPECT_EQ(alarm->channel, c.channel);
            EXPECT_EQ(alarm->device_name, "Gate");
            EXPECT_EQ(alarm->time, 1700000000);
            EXPECT_EQ(alarm->dropped.load(), 0);
        }
        const auto status = port_.Relays(kUmDeviceStatus);
        if (c.status == -100) {
            EXPECT_TRUE(status.empty());
        } else {
            ASSERT_EQ(status.size(), 1u);
            EXPECT_EQ(status[0].lparam, c.status);
            // The lost and back events change the stored login code along with the relay, so both
            // always tell the same state.
            EXPECT_EQ(s->LastLoginCode(), c.status);
        }
    }
}

TEST_F(SessionTest, EventsThroughTheLibraryCallbacks)
{
    auto s = LoggedIn(K2V());
    const int login = s->LoginHandle();
    ASSERT_EQ(s->SubscribeEventsOnce(kEventMaskWithAi), 0);
    // Returns 0 although its mask is ignored: the session is already subscribed, and the counts
    // below show that no second call went out.
    EXPECT_EQ(s->SubscribeEventsOnce(kEventMaskUsual), 0);
    EXPECT_EQ(fake_.Count("SubscribeEventEx"), 1) << "once per login; a K2V mask with AI events takes the Ex form";
    EXPECT_EQ(fake_.Count("SubscribeEvent"), 0);
    port_.Clear();
    ASSERT_TRUE(fake_.RaiseEvent(login, DRSA_EVENT_AI, 0, 0, 5, 0, 0));
    ASSERT_EQ(port_.Relays(kUmAlarmEvent).size(), 1u);
    EXPECT_EQ(dynamic_cast<AlarmEvent*>(port_.Relays(kUmAlarmEvent)[0].payload.get())->channel, 5);

    // Back online: the reads are queued for the worker, not run on the
    // library's thread.
    const size_t queued = s->QueuedKinds().size();
    // Two reads are added, where a login queues three: the capabilities are not read again when
    // the device comes back.
    ASSERT_TRUE(fake_.RaiseEvent(login, DRSA_EVENT_ONLINE));
    const std::vector<int> kinds = s->QueuedKinds();
    ASSERT_EQ(kinds.size(), queued + 2);
    EXPECT_EQ(kinds[queued], kCmdReadOsd);
    EXPECT_EQ(kinds[queued + 1], kCmdReadDeviceInfo);
    EXPECT_EQ(fake_.Count("GetDeviceInfo"), 0);

    // A logout ends the subscription; the next login subscribes again.
    s->Logout();
    EXPECT_EQ(s->LastLoginCode(), kLoginLoggedOut);
    EXPECT_FALSE(s->IsSubscribed());
    ASSERT_EQ(s->KeepLoggedIn(), 0);
    EXPECT_EQ(s->SubscribeEventsOnce(kEventMaskUsual), 0);
    EXPECT_EQ(fake_.Count("SubscribeEvent"), 1);

    // An ONVIF cell gets the stop request once.
    s->onvif_live_window.store(kCell);
    port_.Clear();
    // The handle is asked for again, because the logout ended the first login and its
    // subscription.
    ASSERT_TRUE(fake_.RaiseEvent(s->LoginHandle(), DRSA_EVENT_NOTICE, 0, 0, 1));
    ASSERT_TRUE(fake_.RaiseEvent(s->LoginHandle(), DRSA_EVENT_NOTICE, 0, 0, 1));
    const auto stops = port_.Posts(kCell, kUmSessionEvent);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].wparam, SessionEventWord(kEvStopRequest, 0));

    // Stopped: unsubscribed with the usual mask, and events are ignored.
    s->Stop();
    // The count covers the whole test, so it also shows that the logout made no such call; the one
    // here comes from Stop.
    EXPECT_EQ(fake_.Count("UnSubscribeEvent"), 1);
    EXPECT_EQ(fake_.Calls("UnSubscribeEvent")[0].args[1], kEventMaskUsual);
    port_.Clear();
    s->OnEvent(DRSA_EVENT_ALARM, 0, 1, 1, 0);
    EXPECT_TRUE(port_.Messages().empty());
    // With a null last argument there is no session to pass the event to, and the callback answers
    // 87.
    EXPECT_EQ(DeviceEventCallback(0, DRSA_EVENT_ALARM, 1, 1, 1, nullptr), 87);
}

TEST_F(SessionTest, JobRouteCommandsReachTheJobQueueAndDroppedJobsReleaseTheirSession)
{
    std::mutex m;
    std::condition_variable cv;
    // Written by the job executors and read by the test, so each access takes m.
    std::vector<std::pair<int, DeviceSession*>> ran;
    // The executors belong to the process-wide queue and refer to this test's locals, so the jobs
    // must be stopped before those go out of scope.
    for (int kind : {kCmdPause, kCmdSnapshot, kCmdClosePlayback, kCmdPlaybackSpeed, kCmdQueryMonth}) {
        BackgroundJobs().SetExecutor(kind, [&](SessionCommand& c) {
            std::lock_guard lock(m);
            ran.emplace_back(c.kind, dynamic_cast<DeviceSession*>(c.session));
            cv.notify_all();
        });
    }
    ASSERT_TRUE(StartBackgroundJobs());
    auto s = LoggedIn(K2V());
    const int refs = s->RefCount();
    const std::vector<int> queued = s->QueuedKinds();
    // This handle sends a command to the job queue, while 12 further down keeps it on the
    // session's worker. The month query has no handle; there the first argument 1 picks the job
    // route, where 0 asks the device.
    const StreamHandle local_player = StreamHandle(0xC0000005u);
    EXPECT_EQ(s->PostPause(local_player, 1), 0);
    EXPECT_EQ(s->PostSnapshot(kNoStream, "/tmp/x.bmp", local_player, 0), 0);
    EXPECT_EQ(s->PostClosePlayback(local_player, 0, kCell, 0, 0), 0);
    EXPECT_EQ(s->PostPlaybackSpeed(local_player, kCell, 2, 0), 0);
    EXPECT_EQ(s->PostMonthQuery(1, 2024, 2), 0);
    EXPECT_EQ(s->PostPause(12, 1), 0) << "a device stream stays on the worker";
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 5; }));
        // The jobs run in the order they were posted, so the pause is first and the month query
        // last, each with the session it was posted on.
        EXPECT_EQ(ran[0], std::make_pair(int(kCmdPause), s.get()));
        EXPECT_EQ(ran[4].first, kCmdQueryMonth);
    }
    // The five job commands must leave no trace here; the one new entry is the pause for stream
    // 12.
    std::vector<int> expect = queued;
    expect.push_back(kCmdPause);
    EXPECT_EQ(s->QueuedKinds(), expect);
    // A job without a session runs once the five before it were released.
    ASSERT_TRUE(PostBackgroundJob(SessionCommand{kCmdSnapshot, nullptr, nullptr, 0}));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 6; }));
    }
    EXPECT_EQ(s->RefCount(), refs) << "each job gave its reference back after it ran";

    StopBackgroundJobs();
    // The post still returns 0 after the queue has stopped, so the reference it took has to be
    // released by whatever drops the job. A leak would leave the count one above refs.
    EXPECT_EQ(s->PostPause(local_player, 0), 0);
    EXPECT_EQ(s->RefCount(), refs) << "the dropped job gave its reference back";
}

}  // namespace

namespace {

// Cells opening and closing a channel while the device sends alarms, goes
// away and comes back, and the session is stopped in the middle of it all.
// Run under ThreadSanitizer.
TEST_F(SessionTest, OpenCloseAndStopRaceDeviceEvents)
{
    // A short wait makes the worker run its regular pass again and again during the race, not just
    // when a command wakes it.
    context_->worker_wait_ms = 5;
    std::mutex m;
    std::condition_variable cv;
    bool subscribed = false;
    // The device thread takes a failed RaiseEvent as the sign that the session has stopped, so it
    // must not start before the subscription exists.
    fake_.SetHook("SubscribeEvent", [&](const DeviceCall&) {
        std::lock_guard lock(m);
        subscribed = true;
        cv.notify_all();
    });
    auto s = Make(K2V());
    s->StartWorker();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed; }));
    }
    const int login = s->LoginHandle();
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::thread device([&] {
        // At most 3000 events, cycling through alarm, lost and back, so opens meet the device in
        // each of these states.
        for (int i = 0; !done.load() && i < 10 * kRounds; ++i) {
            const int event = i % 3 == 0 ? DRSA_EVENT_ALARM : i % 3 == 1 ? DRSA_EVENT_OFFLINE : DRSA_EVENT_ONLINE;
            if (!fake_.RaiseEvent(login, event, 1, i % 4, 1))
                break;  // unsubscribed: the session stopped
        }
    });
    // One word per round, and the vector is not resized, so the addresses given to queued opens
    // stay valid while the worker writes to them.
    std::vector<StreamHandle> words(kRounds, kStreamOpening);  // the cells' handle words, alive to the end
    std::thread cells([&] {
        for (int i = 0; i < kRounds; ++i) {
            LiveOpenRequest r;
            r.channel = i % 4;
            r.first_handle = &words[i];
            r.cell_window = kCell;
            // Taken before the post, since the worker may fail the open and drop this reference at
            // once. A refused open was never queued, so the cell gives the reference back itself.
            s->AddRef();
            if (s->PostOpenLive(r) != 0)
                s->ReleaseRef();
            // Posted whether or not the open was accepted. Its result is ignored, because a
            // refusal is expected once the device is lost or the session has stopped.
            s->PostCloseLive(i % 4, kCell, kStreamOpening, kNoStream);
        }
    });
    std::thread stopper([&] {
        // After 200 messages the race is well under way. If they do not come within 10 s, the
        // session is stopped all the same.
        port_.WaitFor([](const auto& msgs) { return msgs.size() > 200; }, 10000);
        s->Stop();
    });
    // The cells may still be posting to the stopped session, so every thread is joined before
    // reset destroys it. The done flag ends the device thread should it still have events to send.
    stopper.join();
    cells.join();
    done = true;
    device.join();
    s.reset();
    EXPECT_EQ(fake_.SubscribedMask(login), 0);
}

}  // namespace
