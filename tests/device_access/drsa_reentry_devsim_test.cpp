// Frame callbacks that close or steer their own stream, through the
// exports (linked in) with the K2V adapter against the device simulator:
// a disconnect, destroy or logout from inside a frame callback returns at
// once and is the last callback (so does a download's destroy from its
// callback); pause, play, jumps and speed from inside the playback callback
// are done at once and the stream goes on; a change of the frame callback
// waits for a call of the former one that runs.
#include "devsim.h"
#include "memory_sink.h"
#include "recordings.h"
#include "test_support.h"

#include <omnivane.h>
#include <tarnlink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kClips = std::string(TALVORO_FIXTURE_DIR) + "/clips";

// Uses the steady clock, so a change of the system time during a test cannot distort a measured
// wait.
double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Copies field by field, since the two libraries have their own time types. The list is positional
// and depends on HistoryTime declaring its members from year down to second.
HistoryTime Time(const TarnlinkTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

// What a frame callback saw, and what it did from inside.
struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    // Runs inside the callback at each media frame; true when that was the
    // stream's last wanted call (every later call counts as late).
    std::function<bool(int handle, const MediaFrameRecord&)> on_frame;
    // Counts the calls up to the end, the current one included: at the first frame on_frame
    // already sees 1. Calls after the end go to late instead.
    int calls = 0;
    int late = 0;
    bool finished = false;

    // The predicate runs with mu held. The result is the predicate's last value, so a short limit
    // with an expected false proves that nothing came in that time.
    template <class F>
    bool WaitFor(F pred, std::chrono::milliseconds limit = 20000ms)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, limit, pred);
    }
    // Works in two locked steps with the action between them. A call after the end is counted as
    // late and runs no action; otherwise the call is counted, the action runs unlocked, and its
    // answer is stored.
    static int Proc(int handle, const MediaFrameRecord* r, void* user)
    {
        auto* self = static_cast<Calls*>(user);
        {
            std::lock_guard<std::mutex> lk(self->mu);
            if (self->finished) {
                ++self->late;
                self->cv.notify_all();
                return 0;
            }
            ++self->calls;
        }
        // Not under the lock: the action may wait for other callbacks.
        const bool last = self->on_frame && self->on_frame(handle, *r);
        std::lock_guard<std::mutex> lk(self->mu);
        // Set once the action has returned, and never taken back by a later false. The values an
        // action wrote are therefore complete when a waiter sees finished.
        self->finished = self->finished || last;
        self->cv.notify_all();
        return 0;
    }
};

// Starts the device and the library but makes no login, because the tests themselves end logins,
// some from inside a callback.
class DrsaReentry : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o;
        o.port = 0;
        o.probe = false;
        o.accounts = {{"admin", "secret"}};
        o.clip_dir = kClips;
        o.rate = 4;
        o.recordings.days = 1;
        o.recordings.per_day = 1;
        // Long enough for the jump to second 8 with frames left to play after it.
        o.recordings.seconds = 20;
        o.recordings.year = 2024;
        o.recordings.month = 2;
        o.recordings.day = 29;
        device_ = std::make_unique<devsim::Device>(o);
        std::string err;
        ASSERT_TRUE(device_->Start(&err)) << err;
        ASSERT_EQ(DRSA_StartUp(), 0);
        for (const auto& r : device_->Recordings())
            if (r.channel == 0)
                recording_ = r;
    }
    void TearDown() override
    {
        // The library is cleaned up first, while the device still answers.
        DRSA_CleanUp();
        device_->Stop();
    }

    // Also stores the media port that the login wrote into its info struct. Live() puts it into
    // its request, so a login must come before it.
    int Login()
    {
        DeviceLoginInfo info{};
        std::strcpy(info.address, "127.0.0.1");
        info.port = device_->port();
        std::strcpy(info.user, "admin");
        std::strcpy(info.password, "secret");
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        int login = -1;
        EXPECT_EQ(DRSA_UserLogin(&login, &info), 0);
        media_port_ = info.media_port;
        return login;
    }
    // Channel 0's main stream, frames flowing to calls.
    int Live(int login, Calls* calls)
    {
        StreamConnectRequest request{};
        request.channel = 0;
        request.media_port = media_port_;
        request.stream_type = DRSA_STREAM_MAIN;
        int handle = -1;
        EXPECT_EQ(DRSA_RealStreamConnect(&handle, login, &request), 0);
        EXPECT_EQ(DRSA_StreamMediaCB(handle, Calls::Proc, calls), 0);
        EXPECT_EQ(DRSA_StreamMediaControl(handle, 1), 0);
        return handle;
    }
    // Channel 0's recording, played from its start.
    int Playback(int login, Calls* calls)
    {
        HistoryStreamRequest request{};
        request.channel = 0;
        request.start = Time(recording_.start);
        request.end = Time(recording_.end);
        int handle = -1;
        EXPECT_EQ(DRSA_HistoryStreamCreate(&handle, login, &request), 0);
        EXPECT_EQ(DRSA_StreamMediaCB(handle, Calls::Proc, calls), 0);
        EXPECT_EQ(DRSA_HistoryStreamControl(handle, 1), 0);
        return handle;
    }
    // A time that cannot be converted is reported as a failure and gives 0.
    int64_t Epoch(const TarnlinkTime& t)
    {
        int64_t s = 0;
        EXPECT_TRUE(devsim::ToEpoch(t, &s));
        return s;
    }

    std::unique_ptr<devsim::Device> device_;
    devsim::RecordingInfo recording_;
    uint16_t media_port_ = 0;
};

TEST_F(DrsaReentry, ACallbackMayEndItsOwnStreamOrLoginAndIsThenTheLast)
{
    enum class Kind { Live, Playback };
    // What the action ends: the stream itself, the login above it, or just the callback, in which
    // case stream and login must survive.
    enum class Ends { Stream, Login, Callback };
    struct Case {
        const char* name;
        Kind kind;
        Ends ends;
    } cases[] = {
        {"live stream disconnected", Kind::Live, Ends::Stream},
        {"playback stream destroyed", Kind::Playback, Ends::Stream},
        {"login of a live stream logged out", Kind::Live, Ends::Login},
        {"login of a playback stream logged out", Kind::Playback, Ends::Login},
        {"own callback cleared", Kind::Live, Ends::Callback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int login = Login();
        Calls calls;
        int result = -1;
        double took = -1;
        // Set before the stream is opened, as Proc reads it without the lock. The first four
        // frames pass, so the end falls into a stream that is running; the fifth call acts.
        calls.on_frame = [&](int handle, const MediaFrameRecord&) {
            if (calls.calls < 5)
                return false;
            const auto t0 = Clock::now();
            if (c.ends == Ends::Login)
                result = DRSA_UserLogout(login);
            else if (c.ends == Ends::Callback)
                result = DRSA_StreamMediaCB(handle, nullptr, nullptr);
            else if (c.kind == Kind::Live)
                result = DRSA_RealStreamDisconnect(handle);
            else
                result = DRSA_HistoryStreamDestroy(handle);
            took = MsSince(t0);
            return true;
        };
        const int handle = c.kind == Kind::Live ? Live(login, &calls) : Playback(login, &calls);
        // After this, result and took can be read: the callback wrote them before it set finished
        // under the lock.
        ASSERT_TRUE(calls.WaitFor([&] { return calls.finished; }));
        // Frames come every few milliseconds: a late one would show up.
        EXPECT_FALSE(calls.WaitFor([&] { return calls.late > 0; }, 300ms)) << "a callback after the end";
        // A live stream without a player is closed with 10101 all the same.
        EXPECT_EQ(result, c.ends == Ends::Stream && c.kind == Kind::Live ? DRSA_ERR_STREAM_TABLE : DRSA_OK);
        // If the call waited for the running callback, which is itself, it would never return or
        // would run into a time limit; 100 ms leaves room for the work of closing.
        EXPECT_LT(took, 100.0) << "the call waited for its own callback";
        // Checks from outside what is left, and ends what the callback did not, so the next case
        // starts without an open login.
        switch (c.ends) {
        case Ends::Stream:
            EXPECT_EQ(DRSA_StreamMediaCB(handle, Calls::Proc, &calls), DRSA_ERR_OUT_OF_ORDER) << "the stream is gone";
            EXPECT_EQ(DRSA_UserLogout(login), 0);
            break;
        case Ends::Login:
            EXPECT_EQ(DRSA_StreamMediaCB(handle, Calls::Proc, &calls), DRSA_ERR_OUT_OF_ORDER) << "the stream is gone";
            EXPECT_EQ(DRSA_UserLogout(login), DRSA_ERR_UNKNOWN_SESSION) << "the login is gone";
            break;
        case Ends::Callback:
            // Clearing a callback that is already cleared succeeds on an open stream, whereas a
            // stream that is gone answers DRSA_ERR_OUT_OF_ORDER as in the cases above.
            EXPECT_EQ(DRSA_StreamMediaCB(handle, nullptr, nullptr), 0) << "the stream stayed open";
            EXPECT_EQ(DRSA_RealStreamDisconnect(handle), DRSA_ERR_STREAM_TABLE);
            EXPECT_EQ(DRSA_UserLogout(login), 0);
            break;
        }
    }
}

TEST_F(DrsaReentry, APlaybackCallbackPausesPlaysJumpsAndSpeedsUpItsOwnStream)
{
    const int login = Login();
    const int64_t start = Epoch(recording_.start);
    const HistoryTime jump = Time(devsim::FromEpoch(start + 8));
    framix::MemorySink sink;
    Calls calls;
    // Each step is taken in one callback, and the order is that of the values: the action adds 1
    // to step after each.
    enum Step { kPauseAndPlay, kJump, kFaster, kGoesOn, kDone };
    int step = kPauseAndPlay;
    // Gives each step its distance from the one before. With one call at a time, pause and play
    // fall on call 10, the jump on 20, the speed steps on 30, and the end on 60.
    int step_at = 0;  // the call at which the step was taken
    std::vector<std::pair<std::string, int>> results;
    std::vector<double> took;
    bool jumped = false;
    uint32_t first_after_jump = 0;
    // Adds one entry to each of the two lists per call, so the same index in results and took
    // means the same operation.
    auto timed = [&](const char* what, const std::function<int()>& f) {
        const auto t0 = Clock::now();
        results.emplace_back(what, f());
        took.push_back(MsSince(t0));
    };
    calls.on_frame = [&](int handle, const MediaFrameRecord& r) {
        MediaFrameHeader h{};
        // The record header block is no frame and must not be decoded as one; a decode result of 0
        // means the frame header was read.
        const bool media = r.frame_type != MEDIA_RECORD_HEADER_BLOCK &&
                           media_frame_header_decode(r.data, size_t(r.length), &h) == 0;
        // Stands ahead of the switch, which sets jumped: the frame whose callback makes the jump
        // is thus not taken for the first one after it. Zero means that none was seen yet.
        if (jumped && first_after_jump == 0 && media)
            first_after_jump = h.seconds;
        switch (step) {
        case kPauseAndPlay:
            if (calls.calls < 10)
                return false;
            timed("pause", [&] { return DRSA_HistoryStreamControl(handle, 2); });
            // Play follows in the same callback, since the steps advance with incoming frames and
            // a stream left paused would not bring the next one.
            timed("play", [&] { return DRSA_HistoryStreamControl(handle, 1); });
            break;
        case kJump:
            if (calls.calls < step_at + 10)
                return false;
            timed("jump", [&] { return DRSA_HistoryStreamPosition(handle, 2, &jump); });
            jumped = true;
            break;
        case kFaster:
            if (calls.calls < step_at + 10)
                return false;
            // The second step asks the device for four times the speed.
            timed("fast", [&] { return DRSA_HistoryStreamFast(handle); });
            timed("faster", [&] { return DRSA_HistoryStreamFast(handle); });
            break;
        case kGoesOn:
            // Thirty more frames after the last speed step show that the stream still runs.
            if (calls.calls < step_at + 30)
                return false;
            break;
        }
        step_at = calls.calls;
        // True just after kGoesOn, which tells Proc that this was the last wanted call.
        return ++step == kDone;
    };
    HistoryStreamRequest request{};
    request.channel = 0;
    request.start = Time(recording_.start);
    request.end = Time(recording_.end);
    int handle = -1;
    ASSERT_EQ(DRSA_HistoryStreamCreate(&handle, login, &request), 0);
    // Jumps and speed steps belong to the stream's player.
    ASSERT_EQ(DRSA_StreamOpen(handle, 1, 1, 0, 0, nullptr, nullptr), 0);
    ASSERT_EQ(DRSA_StreamPlay(handle, sink.Sink()), 0);
    ASSERT_EQ(DRSA_StreamMediaCB(handle, Calls::Proc, &calls), 0);
    ASSERT_EQ(DRSA_HistoryStreamControl(handle, 1), 0);
    // The outcome is kept and judged after the destroy and the logout. An assertion here would
    // leave the test with a stream still calling into these local variables.
    const bool done = calls.WaitFor([&] { return calls.finished; });
    EXPECT_EQ(DRSA_HistoryStreamDestroy(handle), 0);
    EXPECT_EQ(DRSA_UserLogout(login), 0);
    ASSERT_TRUE(done) << "the stream stopped at step " << step;
    // Pause, play, jump and two speed steps. The lists are read without a lock, as the stream that
    // filled them has been destroyed.
    ASSERT_EQ(results.size(), 5u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(results[i].first);
        EXPECT_EQ(results[i].second, 0);
        EXPECT_LT(took[i], 1000.0);
    }
    EXPECT_EQ(first_after_jump, uint32_t(start + 8)) << "the first frame after the jump is its key frame";
}

TEST_F(DrsaReentry, AChangeOfTheFrameCallbackWaitsForTheCallOfTheFormerOne)
{
    const int login = Login();
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "cleared");
        Calls slow, other;
        // in_call tells the test that the callback is inside its slow work, call_ended that this
        // work is over.
        std::atomic<bool> in_call{false}, call_ended{false};
        slow.on_frame = [&](int, const MediaFrameRecord&) {
            // The exchange gives the old value, so just the first call sleeps and the later ones
            // return at once.
            if (in_call.exchange(true))
                return false;
            std::this_thread::sleep_for(300ms);  // the caller's slow work
            call_ended = true;
            return false;
        };
        const int handle = Live(login, &slow);
        // The change must fall into the 300 ms of the sleep; made earlier, it would find no
        // running call to wait for.
        while (!in_call)
            std::this_thread::yield();
        ASSERT_EQ(DRSA_StreamMediaCB(handle, replace ? Calls::Proc : nullptr, replace ? &other : nullptr), 0);
        EXPECT_TRUE(call_ended) << "returned while the former callback still ran";
        auto slow_calls = [&] {
            std::lock_guard<std::mutex> lk(slow.mu);
            return slow.calls;
        };
        // The slow call is already in this number, as Proc counts a call before it runs the
        // action.
        const int before = slow_calls();
        // When the callback was just cleared there is nobody to receive frames, so this wait is
        // for the replacing round alone.
        if (replace) {
            EXPECT_TRUE(other.WaitFor([&] { return other.calls >= 5; })) << "the new callback takes over";
        }
        EXPECT_EQ(DRSA_RealStreamDisconnect(handle), DRSA_ERR_STREAM_TABLE);  // no player: 10101
        // Compared after the disconnect, so the whole remaining life of the stream is covered.
        EXPECT_EQ(slow_calls(), before) << "no call of the former callback after the change";
    }
    EXPECT_EQ(DRSA_UserLogout(login), 0);
}

// The download's callback has no user value.
struct SelfDestroyingDownload {
    std::mutex mu;
    std::condition_variable cv;
    std::string dir;
    // progress picks the call that destroys the download; late counts calls that come after the
    // destroy has returned.
    int progress = 0, late = 0;
    int result = -1;
    double took = -1;
    bool destroyed = false;
};
SelfDestroyingDownload* g_download = nullptr;

// Handles three phases: it names the file, lets four progress calls pass and destroys the download
// at the fifth. After that a call of any code is counted as late and does nothing else.
int OnDownload(int stream, int code, char* path, void*, unsigned, int)
{
    SelfDestroyingDownload& d = *g_download;
    std::unique_lock<std::mutex> lk(d.mu);
    if (d.destroyed) {
        ++d.late;
        d.cv.notify_all();
        return 0;
    }
    if (code == DRSA_DOWNLOAD_NEW_FILE) {
        std::snprintf(path, 256, "%s/part.raw", d.dir.c_str());
        return 1;
    }
    // The counter goes up for progress calls alone, because the right side is skipped for other
    // codes.
    if (code != DRSA_DOWNLOAD_PROGRESS || ++d.progress < 5)
        return 0;
    // Released for the destroy, so that another callback, should one come meanwhile, is not
    // blocked on the mutex. The result and the time stay in locals until the lock is held again.
    lk.unlock();
    const auto t0 = Clock::now();
    const int r = DRSA_HistoryStreamDownloadDestory(stream);
    const double took = MsSince(t0);
    lk.lock();
    d.result = r;
    d.took = took;
    // Set together with result and took under the lock, so the test that waits for it finds both
    // filled in.
    d.destroyed = true;
    d.cv.notify_all();
    return 0;
}

TEST_F(DrsaReentry, ADownloadsCallbackMayDestroyItsOwnDownload)
{
    testsupport::TempDir dir{"drsa_reentry"};
    SelfDestroyingDownload d;
    d.dir = dir.path();
    // Must be set before the download starts, as the callback follows it without a check.
    g_download = &d;
    const int login = Login();
    K2VHistoryRequest request{};
    request.mode = 1;
    request.channel = 0;
    // The recording's times go over as bytes, so the two time types must have the same layout.
    std::memcpy(&request.start, &recording_.start, sizeof request.start);
    std::memcpy(&request.end, &recording_.end, sizeof request.end);
    request.transport = 1;
    int stream = -1;
    ASSERT_EQ(DRSA_HistoryStreamDownload(&stream, login, &request, OnDownload, 0), 0);
    {
        // One lock serves both waits, which release it while they sleep, and it also covers the
        // reads of result and took. The block ends before the library is called again.
        std::unique_lock<std::mutex> lk(d.mu);
        ASSERT_TRUE(d.cv.wait_for(lk, 20s, [&] { return d.destroyed; }));
        EXPECT_FALSE(d.cv.wait_for(lk, 300ms, [&] { return d.late > 0; })) << "a callback after the destroy";
        EXPECT_EQ(d.result, 0);
        EXPECT_LT(d.took, 100.0);
    }
    // A second destroy, from outside, must find nothing left: the one in the callback was complete
    // and not put off.
    EXPECT_EQ(DRSA_HistoryStreamDownloadDestory(stream), TARNLINK_ERR_BAD_STREAM) << "the download is gone";
    EXPECT_EQ(DRSA_UserLogout(login), 0);
    g_download = nullptr;
}

}  // namespace
