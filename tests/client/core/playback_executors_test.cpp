// The playback executors against the scripted device access library: a
// device recording's open (its calls, the close bit and a stopped session
// after each step, the created stream destroyed on every failure), close,
// play, pause, seek and speed; local files refused by extension, missing
// files reported with their codes, and the local players' offsets.
#include "background_jobs.h"
#include "cinevok_binding.h"
#include "device_session.h"
#include "frame_builder.h"
#include "logged_in_session.h"
#include "memory_sink.h"
#include "playback_executors.h"
#include "stream_helpers.h"
#include "test_clips.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <framix.h>
#include <muxwell.h>

#include <condition_variable>
#include <mutex>

using namespace talvoro;
using client_test::DeviceCall;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

constexpr WindowId kCell = 52;
// Two things are tracked under this number: the channel passed to the device library and the close
// bit of the session.
constexpr int kChannel = 2;

// The second base supplies the fake library fake_, the message recorder port_, LoggedIn() and
// Run(). Both bases have a Run, so the name has to be chosen explicitly below.
class PlaybackExecutorTest : public ::testing::Test, protected client_test::LoggedInSessionFixture {
protected:
    using LoggedInSessionFixture::Run;  // the executor runner, not ::testing::Test::Run

    // The payload keeps the address of the caller's handle and the executor writes the new stream
    // there, so the variable must live until Run returns.
    std::unique_ptr<OpenPlaybackPayload> DeviceOpen(StreamHandle* handle) const
    {
        auto p = std::make_unique<OpenPlaybackPayload>();
        PlaybackOpenRequest& r = p->request;
        r.channel = kChannel;
        // Has no kPlaybackLocalFile bit, which is what sends the open to the device and not to a
        // local player.
        r.source = 4;
        r.notify_window = kCell;
        r.handle = handle;
        r.start = HistoryTime{2024, 2, 29, 13, 14, 15};
        r.end = HistoryTime{2024, 2, 29, 23, 59, 59};
        return p;
    }

    // The names of the calls after the login, in order.
    std::vector<std::string> Names() const
    {
        // The two login calls are filtered out, but the logout calls that Stop() makes are not.
        // Tests therefore check the names before they stop the session, or filter those
        // themselves.
        std::vector<std::string> names;
        for (const DeviceCall& c : fake_.Calls())
            if (c.name != "UserLogin" && c.name != "SubscribeEvent")
                names.push_back(c.name);
        return names;
    }

    // The last SessionEvent to the cell: {wparam, lparam}.
    std::pair<intptr_t, intptr_t> LastEvent() const
    {
        const auto events = port_.Posts(kCell, kUmSessionEvent);
        // A pair that no test expects, so a missing event fails the comparison instead of calling
        // back() on an empty list.
        if (events.empty())
            return {-1, -1};
        return {events.back().wparam, events.back().lparam};
    }
};

TEST_F(PlaybackExecutorTest, DeviceOpenCallsAndStoresTheStream)
{
    auto s = LoggedIn();
    // The state of a cell whose open is still running; success replaces it with the stream's
    // number.
    StreamHandle handle = kStreamOpening;
    Run(ExecuteOpenPlayback, *s, DeviceOpen(&handle));
    const std::vector<std::string> expected = {"HistoryStreamCreate", "StreamOpenEx",  "StreamPlay",
                                               "HistoryStreamPosition", "HistoryStreamControl",
                                               "StreamMediaCB", "StreamResetDraw"};
    EXPECT_EQ(Names(), expected);
    // The number the fake hands out for the created stream. OpenStreams below shows that it was
    // not destroyed again.
    EXPECT_EQ(handle, 100);
    EXPECT_EQ(fake_.OpenStreams(), std::set<int>{100});
    // Channel and record type; the exact second is reached by the position.
    const auto create = fake_.Calls("HistoryStreamCreate");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].args[1], kChannel);
    EXPECT_EQ(create[0].args[2], 4);
    const auto position = fake_.Calls("HistoryStreamPosition");
    ASSERT_EQ(position.size(), 1u);
    // The stream's number, then 2, then the start time field by field. The end time of the request
    // is not part of this call.
    EXPECT_EQ(position[0].args, (std::vector<int64_t>{100, 2, 2024, 2, 29, 13, 14, 15}));
    const auto open = fake_.Calls("StreamOpenEx");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].args[1], 1);
    EXPECT_EQ(open[0].args[4], 2);
    EXPECT_EQ(fake_.Calls("HistoryStreamControl")[0].args, (std::vector<int64_t>{100, 1}));
    // The event word carries 0 for a device recording, where the opens of local files below expect
    // 1. The second value is the result, 0 for success.
    EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackOpened, 0), 0}));
    s->Stop();
}

// Each way to abandon an open must leave the same state: no open stream, the close bit cleared,
// the cell's word untouched and one final event with the reason.
TEST_F(PlaybackExecutorTest, DeviceOpenGivesUpAndDestroysWhatItCreated)
{
    struct Case {
        const char* name;
        bool close_before;
        const char* fail_call;   // answers fail_code
        int fail_code;
        const char* close_in;    // the close bit is set during this call
        const char* stop_in;     // the session is stopped during this call
        std::vector<std::string> calls;
        int result;
    };
    // Once the create has succeeded, giving up means StreamStop and then HistoryStreamDestroy; a
    // failed create leaves nothing to undo. A failing call reports its own code, a close or a
    // stopped session reports 1, and when both happen the code wins: 9 in the last case. The open
    // checks after each step, so a close set during the create already prevents StreamOpenEx.
    const std::vector<Case> cases = {
        {"close queued before the open", true, nullptr, 0, nullptr, nullptr, {}, 1},
        {"create fails", false, "HistoryStreamCreate", 7, nullptr, nullptr, {"HistoryStreamCreate"}, 7},
        {"player does not open", false, "StreamOpenEx", 5, nullptr, nullptr,
         {"HistoryStreamCreate", "StreamOpenEx", "StreamStop", "HistoryStreamDestroy"}, 5},
        {"close queued while it plays", false, nullptr, 0, "StreamPlay", nullptr,
         {"HistoryStreamCreate", "StreamOpenEx", "StreamPlay", "StreamStop", "HistoryStreamDestroy"}, 1},
        {"close queued after the create", false, nullptr, 0, "HistoryStreamCreate", nullptr,
         {"HistoryStreamCreate", "StreamStop", "HistoryStreamDestroy"}, 1},
        {"session stopped during the open", false, nullptr, 0, nullptr, "StreamOpenEx",
         {"HistoryStreamCreate", "StreamOpenEx", "StreamStop", "HistoryStreamDestroy"}, 1},
        {"session stopped and the play failed", false, "StreamPlay", 9, nullptr, "StreamPlay",
         {"HistoryStreamCreate", "StreamOpenEx", "StreamPlay", "StreamStop", "HistoryStreamDestroy"}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = LoggedIn();
        // Cleared after the login, so LastEvent can return just what this case's open posted.
        port_.Clear();
        DeviceSession* session = s.get();
        if (c.close_before)
            session->TestAndSetCloseBit(kChannel);
        if (c.fail_call)
            fake_.QueueResult(c.fail_call, c.fail_code);
        // The hook runs inside the fake's call, which places the close at an exact point of the
        // open without a second thread.
        if (c.close_in)
            fake_.SetHook(c.close_in, [session](const DeviceCall&) { session->TestAndSetCloseBit(kChannel); });
        // Stops the session from within the library call. The executor has to notice this when the
        // call returns and must not go on to the next step.
        if (c.stop_in)
            fake_.SetHook(c.stop_in, [session](const DeviceCall&) { session->Stop(); });
        StreamHandle handle = kStreamOpening;
        Run(ExecuteOpenPlayback, *s, DeviceOpen(&handle));
        std::vector<std::string> calls;
        // A stop inside the hook also logs out, and those calls land in the same record; they are
        // not part of the open.
        for (const std::string& n : Names())
            if (n != "UnSubscribeEvent" && n != "UserLogout")
                calls.push_back(n);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(handle, kStreamOpening);  // the cell's word stays
        EXPECT_TRUE(fake_.OpenStreams().empty());
        // The open uses up the close request. A bit left set would make the next open on this
        // channel give up at once.
        EXPECT_FALSE(session->CloseBit(kChannel));
        EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackOpened, 0), c.result}));
        // The hooks hold a raw pointer to this case's session, which ends with the loop body, so
        // they have to be removed before the next case.
        for (const char* name : {c.close_in, c.stop_in})
            if (name)
                fake_.SetHook(name, nullptr);
        // In the stop cases the hook has already stopped the session.
        if (!c.stop_in)
            s->Stop();
        // Comes after Stop(), so the logout calls do not show up in the next case either.
        fake_.ClearCalls();
    }
}

TEST_F(PlaybackExecutorTest, DeviceCloseReportsTheDestroy)
{
    // 0 and 1 lead to the same four library calls; they differ just in the event, stopped or
    // closed.
    for (const int close : {0, 1}) {
        SCOPED_TRACE(close);
        auto s = LoggedIn();
        port_.Clear();
        // Set first, so that the check below proves the executor cleared it.
        s->TestAndSetCloseBit(kChannel);
        // The last step of the close fails. The code 3 must still reach the cell as the event's
        // second value, and the close bit must be cleared all the same.
        fake_.QueueResult("HistoryStreamDestroy", 3);
        auto p = std::make_unique<ClosePlaybackPayload>();
        p->close = close;
        p->channel = kChannel;
        p->notify_window = kCell;
        p->handle = 120;
        Run(ExecuteClosePlayback, *s, std::move(p));
        // The order counts: the media callback call and the stop come before the control call with
        // 2, and the destroy is last because the others still need the stream.
        EXPECT_EQ(Names(), (std::vector<std::string>{"StreamMediaCB", "StreamStop", "HistoryStreamControl",
                                                     "HistoryStreamDestroy"}));
        EXPECT_EQ(fake_.Calls("HistoryStreamControl")[0].args, (std::vector<int64_t>{120, 2}));
        EXPECT_FALSE(s->CloseBit(kChannel));
        EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{
                                   SessionEventWord(close ? kEvPlaybackClosed : kEvPlaybackStopped, 1), 3}));
        s->Stop();
        fake_.ClearCalls();
    }
}

TEST_F(PlaybackExecutorTest, LocalCloseOfNoPlayerEchoesTheValue)
{
    auto s = LoggedIn();
    // Neither value names a player: one means no stream, the other an open that has not finished.
    // Both must still be answered, or the cell would wait for its closed event.
    for (const StreamHandle h : {kNoStream, kStreamOpening}) {
        port_.Clear();
        s->TestAndSetCloseBit(kChannel);
        auto p = std::make_unique<ClosePlaybackPayload>();
        p->close = 1;
        p->value = 0x12345;
        p->channel = kChannel;
        p->notify_window = kCell;
        p->handle = h;
        Run(ExecuteClosePlayback, *s, std::move(p));
        EXPECT_TRUE(Names().empty());
        EXPECT_FALSE(s->CloseBit(kChannel));
        // The event word has room for the low 16 bits of the value, so 0x12345 comes back as
        // 0x2345.
        EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackClosed, 0x2345), 0}));
    }
    s->Stop();
}

TEST_F(PlaybackExecutorTest, DevicePlayPauseSeekAndSpeed)
{
    auto s = LoggedIn();
    // The payloads below point to this variable. The failed play destroys the stream but leaves
    // the number in place, which is why the later steps can still expect 130.
    StreamHandle handle = 130;

    // Play: a failing play ends the stream; the echo comes back either way.
    fake_.QueueResult("StreamPlay", 4);
    auto play = std::make_unique<PlayPayload>();
    play->echo = 77;
    play->notify_window = kCell;
    play->handle = &handle;
    Run(ExecutePlay, *s, std::move(play));
    EXPECT_EQ(Names(), (std::vector<std::string>{"StreamPlay", "StreamStop", "HistoryStreamDestroy"}));
    // The second value is the echo 77 and not the library's code 4; the cell does not learn the
    // code from this event.
    EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlayState, 1), 77}));
    fake_.ClearCalls();

    fake_.QueueResult("StreamPause", 6);
    // A plain function and not an executor: the library's code comes back as the return value.
    EXPECT_EQ(RunPause(fake_, handle, 1), 6);
    EXPECT_EQ(fake_.Calls("StreamPause")[0].args, (std::vector<int64_t>{130, 1}));
    // Without a stream there is nothing to pause, and that counts as success.
    EXPECT_EQ(RunPause(fake_, kNoStream, 1), 0);
    fake_.ClearCalls();

    auto seek = std::make_unique<SeekPayload>();
    seek->handle = &handle;
    seek->target = HistoryTime{2024, 3, 1, 0, 0, 5};
    Run(ExecuteSeek, *s, std::move(seek));
    ASSERT_EQ(fake_.Calls("HistoryStreamPosition").size(), 1u);
    EXPECT_EQ(fake_.Calls("HistoryStreamPosition")[0].args, (std::vector<int64_t>{130, 2, 2024, 3, 1, 0, 0, 5}));
    // The notice about a finished seek goes to the main window, not to the cell.
    const auto notices = port_.Posts(kMainWindow, kUmPlaybackEvent);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].wparam, kPlaybackSeeked);

    struct Speed {
        int value, flag;
        const char* call;
        // The second argument expected in the event word. In these cases it is the opposite of
        // flag: flag 0 gives 1, flag 1 gives 0.
        intptr_t high;
    };
    // The sign picks the call: 4 and 1 go to HistoryStreamFast, -2 to HistoryStreamSlow. Each is
    // followed by StreamPause with 0, and the event returns the speed with its sign.
    for (const Speed& c : {Speed{4, 0, "HistoryStreamFast", 1}, Speed{1, 1, "HistoryStreamFast", 0},
                           Speed{-2, 0, "HistoryStreamSlow", 1}}) {
        SCOPED_TRACE(c.value);
        fake_.ClearCalls();
        auto p = std::make_unique<PlaybackSpeedPayload>();
        p->speed = c.value;
        p->flag = c.flag;
        p->notify_window = kCell;
        p->handle = handle;
        Run(ExecutePlaybackSpeed, *s, std::move(p));
        EXPECT_EQ(Names(), (std::vector<std::string>{c.call, "StreamPause"}));
        EXPECT_EQ(fake_.Calls("StreamPause")[0].args, (std::vector<int64_t>{130, 0}));
        EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlayState, c.high), c.value}));
    }
    s->Stop();
}

TEST_F(PlaybackExecutorTest, LocalFilesByExtension)
{
    testsupport::TempDir dir("playback");
    struct Case {
        const char* name;
        intptr_t result;
    };
    // Missing files: the media-file player's mapped code, the PRV open's -61.
    const std::vector<Case> cases = {
        {"clip", kAppParameterError},       {"clip.avi", kAppParameterError},
        {"a.b/clip", kAppParameterError},   {"clip.prv", -61},
        {"clip.PRV", -61},                  {"clip.mp4", CinevokResultToAppError(CINEVOK_ERR_FILE)},
        {"clip.Mp4", CinevokResultToAppError(CINEVOK_ERR_FILE)},
    };
    // The mp4 cases reach the media-file player, which is created before them and destroyed after
    // the session has stopped.
    ASSERT_EQ(Cinevok_Create(), 0);
    auto s = LoggedIn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_.Clear();
        StreamHandle handle = kStreamOpening;
        auto p = std::make_unique<OpenPlaybackPayload>();
        // The kPlaybackLocalFile bit makes the executor use the path and leave the device alone;
        // the empty list of names after the loop confirms that.
        p->request.source = kPlaybackLocalFile | 2;
        p->request.notify_window = kCell;
        p->request.handle = &handle;
        p->request.path = dir.path() + "/" + c.name;
        Run(ExecuteOpenPlayback, *s, std::move(p));
        EXPECT_EQ(handle, kStreamOpening);
        EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackOpened, 1), c.result}));
    }
    EXPECT_TRUE(Names().empty());
    s->Stop();
    Cinevok_Destroy();
}

// A PRV file on a Framix port: the tagged handle, the speed reported, the
// file end reaching the cell through the hub, and the port given back by
// the close.
TEST_F(PlaybackExecutorTest, PrvPlaysToItsEndAndClosesItsPort)
{
    // The request's times are local times, so the zone is fixed for the length of the test.
    testsupport::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    testsupport::TempDir dir("playback_prv");
    const std::string path = dir.file("2_20240229101500.PRV");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(path, testsupport::ClipFrames("h264_352x288_baseline.h264")));
    // Declared before the session and so destroyed after it; the player draws into it while the
    // file plays.
    framix::MemorySink sink;
    auto s = LoggedIn();
    // Set before the open, but here the open succeeds and clears the bit, whereas the device open
    // above gives up when it finds the bit set.
    s->TestAndSetCloseBit(kChannel);
    StreamHandle handle = kStreamOpening;
    auto p = std::make_unique<OpenPlaybackPayload>();
    PlaybackOpenRequest& r = p->request;
    r.speed = 16;
    r.channel = kChannel;
    r.source = kPlaybackLocalFile | 2;
    r.notify_window = kCell;
    r.video_window = sink.Sink();
    r.handle = &handle;
    // For a local file the end field carries the time at which the file begins. The wanted start
    // is 60 seconds earlier, which LocalPlayerOffsetMs turns into 0.
    r.end = HistoryTime{2024, 2, 29, 10, 15, 0};    // the file's start
    r.start = HistoryTime{2024, 2, 29, 10, 14, 0};  // before it: from its start
    r.path = path;
    Run(ExecuteOpenPlayback, *s, std::move(p));
    ASSERT_EQ(StreamKindOf(handle), StreamKind::kFramixPort);
    EXPECT_FALSE(s->CloseBit(kChannel));
    const auto events = port_.Posts(kCell, kUmSessionEvent);
    // The speed is reported before the opened event, so the cell already knows it when it hears
    // that the open worked.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].wparam, SessionEventWord(kEvPlayState, 1));
    EXPECT_EQ(events[0].lparam, 16);
    EXPECT_EQ(events[1].wparam, SessionEventWord(kEvPlaybackOpened, 1));
    EXPECT_EQ(events[1].lparam, 0);
    // Waits for the end of the file before looking at the sink; checking the picture count
    // straight after the open could come too early.
    EXPECT_TRUE(port_.WaitFor([](const std::vector<RecordingPort::Message>& m) {
        for (const auto& x : m)
            if (x.window == kCell && x.message == kUmPlayFileEnd)
                return true;
        return false;
    }));
    EXPECT_GT(sink.Snapshot().pictures, 0u);

    auto close = std::make_unique<ClosePlaybackPayload>();
    close->close = 1;
    close->value = 1;
    close->channel = kChannel;
    close->notify_window = kCell;
    close->handle = handle;
    Run(ExecuteClosePlayback, *s, std::move(close));
    EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackClosed, 1), 0}));
    // The lowest free port is the one the close gave back.
    const int port = Framix_LockNewPort();
    EXPECT_EQ(port, FramixPortOf(handle));
    Framix_UnlockPort(port);
    EXPECT_TRUE(Names().empty());
    s->Stop();
}

// Set once a player reported exactly 100 percent.
struct EndOfFile {
    // Guards done, which a player's callback sets while the test waits for it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The flag stays set, so an end reported before anybody waits is not lost.
    void Set()
    {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    }
    // The predicate handles both spurious wake-ups and an end that has already come. After 20
    // seconds the result is false, so a player that never finishes fails the test and does not
    // hang it.
    bool Wait()
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
};

// Compares with exactly 100.0, so progress such as 99.9 does not count as the end. The user
// pointer must be an EndOfFile that outlives the conversion.
int OnConverted(int, double percent, void* user)
{
    if (percent == 100.0)
        static_cast<EndOfFile*>(user)->Set();
    return 0;
}

// The player passes the user value as a 64-bit number, so it goes through uintptr_t to become the
// EndOfFile pointer again.
int OnPlayed(int, double percent, int64_t, uint64_t user)
{
    if (percent == 100.0)
        reinterpret_cast<EndOfFile*>(uintptr_t(user))->Set();
    return 0;
}

// An MP4 file in the media-file player: opened at normal speed (the
// player's 0), from an offset into the file, sped up to its end (the
// progress callback gets the cell's user value), closed.
TEST_F(PlaybackExecutorTest, Mp4PlaysFromItsOffsetToItsEnd)
{
    testsupport::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    testsupport::TempDir dir("playback_mp4");
    const std::string raw = dir.file("clip.prv");
    const std::string mp4 = dir.file("3_20240229101500.mp4");
    // The MP4 is made here: the frames are written as a PRV file, which the converter then turns
    // into the file that is played.
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(raw, testsupport::ClipFrames("h264_352x288_baseline.h264")));
    ASSERT_GE(Converter_Initialize(), 0);
    EndOfFile converted;
    int conversion = -1;
    ASSERT_EQ(Converter_CreateFile(&conversion, raw.c_str(), mp4.c_str(), CONVERTER_FORMAT_MP4, OnConverted,
                                   &converted),
              0);
    // The conversion reports its end through the callback. The wait has to come before
    // Converter_Destroy and before the player opens the MP4, or the file could be incomplete.
    ASSERT_TRUE(converted.Wait());
    ASSERT_EQ(Converter_Destroy(conversion), 0);
    ASSERT_EQ(Cinevok_Create(), 0);

    framix::MemorySink sink;
    // The player gets this address as its user value, so the object must stay alive until the
    // close further down.
    EndOfFile played;
    auto s = LoggedIn();
    StreamHandle handle = kStreamOpening;
    auto p = std::make_unique<OpenPlaybackPayload>();
    PlaybackOpenRequest& r = p->request;
    r.speed = 1;
    r.channel = kChannel;
    r.source = kPlaybackLocalFile | 3;
    r.notify_window = kCell;
    r.video_window = sink.Sink();
    r.handle = &handle;
    // The request holds the callback as an untyped pointer, so the compiler cannot check its
    // signature; OnPlayed has to match what the player calls.
    r.progress_proc = reinterpret_cast<void*>(&OnPlayed);
    r.progress_user = &played;
    r.end = HistoryTime{2024, 2, 29, 10, 15, 0};    // the file's start
    // 10:15:01 less the file's start 10:15:00 gives an offset of 1000 ms.
    r.start = HistoryTime{2024, 2, 29, 10, 15, 1};  // one second in
    r.path = mp4;
    Run(ExecuteOpenPlayback, *s, std::move(p));
    EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackOpened, 1), 0}));
    ASSERT_EQ(StreamKindOf(handle), StreamKind::kCinevok);
    int64_t at = 0;
    EXPECT_EQ(Cinevok_GetPosition(CinevokHandleOf(handle), 2, &at), 0);
    EXPECT_GE(at, 960);  // from the key frame at or before one second

    auto speed = std::make_unique<PlaybackSpeedPayload>();
    // Plays the rest of the file faster, which also shortens the wait for its end below.
    speed->speed = 16;
    speed->notify_window = kCell;
    speed->handle = handle;
    Run(ExecutePlaybackSpeed, *s, std::move(speed));
    EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlayState, 1), 16}));
    EXPECT_TRUE(played.Wait());

    // The close field is left alone here, and the expected event is the stopped one, not the
    // closed one.
    auto close = std::make_unique<ClosePlaybackPayload>();
    close->channel = kChannel;
    close->notify_window = kCell;
    close->handle = handle;
    Run(ExecuteClosePlayback, *s, std::move(close));
    EXPECT_EQ(LastEvent(), (std::pair<intptr_t, intptr_t>{SessionEventWord(kEvPlaybackStopped, 0), 0}));
    // The handle variable still holds the old number, but the player no longer accepts it: the
    // close really released the player.
    EXPECT_EQ(Cinevok_Control(CinevokHandleOf(handle), 1), CINEVOK_ERR_HANDLE);
    EXPECT_TRUE(Names().empty());
    s->Stop();
    Cinevok_Destroy();
    Converter_Release();
}

// The session's builders put local players on the job queue, where the
// registered executors run them: a close and a speed change of a handle
// that names no player yet.
TEST_F(PlaybackExecutorTest, LocalCommandsRunOnTheJobQueue)
{
    // The executors are registered before the queue starts, so the first job already finds its
    // executor.
    RegisterPlaybackJobExecutors(BackgroundJobs());
    ASSERT_TRUE(StartBackgroundJobs());
    auto s = LoggedIn();
    // Packs two numbers: 1 in the upper 16 bits and 7 in the lower. The expected event is the
    // closed one with just the 7. The returned 0 means the command was accepted, not that it has
    // run.
    EXPECT_EQ(s->PostClosePlayback(kStreamOpening, kChannel, kCell, (1 << 16) | 7, 0), 0);
    const auto closed = [](const std::vector<RecordingPort::Message>& m) {
        for (const auto& x : m)
            if (x.window == kCell && x.wparam == SessionEventWord(kEvPlaybackClosed, 7))
                return true;
        return false;
    };
    // The job runs apart from this thread, so the test waits for the event. The bit is read right
    // after it, which relies on the executor clearing the bit before it posts.
    EXPECT_TRUE(port_.WaitFor(closed));
    EXPECT_FALSE(s->CloseBit(kChannel));
    StopBackgroundJobs();
    s->Stop();
}

TEST(PlaybackOffsets, LocalPlayerOffsetsAndSpeeds)
{
    testsupport::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    struct Case {
        HistoryTime start, target;
        int64_t ms;
    };
    // In the first case the wall clock moves from 1:59 to 3:01, which looks like 62 minutes, but
    // the hour from 2:00 to 3:00 does not exist that night: 2 minutes pass, 120000 ms. A target 60
    // seconds before the start gives 0 and not -60000, and so does a start that is all zeros.
    const Case cases[] = {
        {{2024, 3, 10, 1, 59, 0}, {2024, 3, 10, 3, 1, 0}, 120000},  // across the clock change
        {{2024, 2, 29, 10, 0, 0}, {2024, 2, 29, 10, 1, 30}, 90000},
        {{2024, 2, 29, 10, 0, 0}, {2024, 2, 29, 9, 59, 0}, 0},  // before the file: its start
        {{0, 0, 0, 0, 0, 0}, {2024, 2, 29, 9, 59, 0}, 0},        // no file start
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalPlayerOffsetMs(c.start, c.target), c.ms);
    // Normal speed is 1 in the client and 0 in the player; the other two values pass through
    // unchanged, the negative one with its sign.
    EXPECT_EQ(CinevokSpeed(1), 0);
    EXPECT_EQ(CinevokSpeed(4), 4);
    EXPECT_EQ(CinevokSpeed(-2), -2);
}

}  // namespace
