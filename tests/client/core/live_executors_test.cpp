// The live executors beyond open and close, and the stream helpers, against
// the scripted device access library: the four branches of a stream switch,
// a KXP2P quality change, snapshots (alternative handle, cover rename,
// UM_FILE_SAVED, silent failures), voice talk with its state relays, PTZ
// refusals, and the display region's rectangle.
#include "device_session.h"
#include "live_executors.h"
#include "logged_in_session.h"
#include "stream_helpers.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace talvoro;
using client_test::DeviceCall;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

// The window that the requests name for replies. The tests read the posts to this id to see what
// was reported.
constexpr WindowId kCell = 41;

// Joins the test base with the logged-in session fixture, which supplies the scripted library
// fake_, the recording port_ and the runner for executors.
class LiveExecutorTest : public ::testing::Test, protected client_test::LoggedInSessionFixture {
protected:
    using LoggedInSessionFixture::Run;  // the executor runner, not ::testing::Test::Run

    // Names of the calls that touch streams, in order.
    std::vector<std::string> StreamCalls() const
    {
        // Turns the recorded calls into short texts such as "StreamPlay(100)", so one comparison
        // checks names, handles and order together. Calls belonging to the login are left out, and
        // a connect is marked "(login)" instead of showing a number. A call without arguments
        // shows -1.
        std::vector<std::string> names;
        for (const DeviceCall& c : fake_.Calls())
            if (c.name == "RealStreamConnect")
                names.push_back(c.name + "(login)");
            else if (c.name != "UserLogin" && c.name != "SubscribeEvent")
                names.push_back(c.name + "(" + std::to_string(c.args.empty() ? -1 : c.args[0]) + ")");
        return names;
    }
};

TEST_F(LiveExecutorTest, SwitchStreamBranches)
{
    // One row is one path through the switch: the handles before it, the calls expected in order,
    // the posted result and the second handle afterwards.
    struct Case {
        const char* name;
        // not_recording decides the fate of the second stream on the way back to sub: with 0
        // handle 60 stays connected for the recording, with 1 it is stopped and disconnected.
        int main, one_shot, not_recording;
        StreamHandle first, second;
        int fail_open;  // StreamOpenEx answers this
        std::vector<std::string> calls;
        int result;
        // The executor writes through the pointer in the request. When StreamOpenEx fails with 7,
        // stream 60 is disconnected, the first stream gets its decoder back and this becomes
        // kNoStream, so that no caller keeps a closed handle.
        StreamHandle second_after;
    };
    // Handles from the fake start at 100 (the login takes none).
    const std::vector<Case> cases = {
        {"sub without a stream", 0, 0, 1, kNoStream, kNoStream, 0, {}, 0, kNoStream},
        {"main: a new second stream shown",
         1, 0, 1, 50, kNoStream, 0,
         {"RealStreamConnect(login)", "StreamMediaControl(100)", "StreamMediaCB(100)", "StreamOpenEx(100)",
          "StreamPlay(100)", "StreamResetDraw(100)", "StreamUnloadDecoder(50)", "ForceIFrame(100)"},
         0, 100},
        {"main: the player does not open",
         1, 1, 1, 50, 60, 7,
         {"StreamOpenEx(60)", "RealStreamDisconnect(60)", "StreamLoadDecoder(50)", "ForceIFrame(50)"}, 7,
         kNoStream},
        {"main: decoders swapped", 1, 0, 1, 50, 60, 0,
         {"StreamUnloadDecoder(50)", "StreamLoadDecoder(60)", "ForceIFrame(60)"}, 0, 60},
        {"sub while recording keeps the second stream", 0, 0, 0, 50, 60, 0,
         {"StreamUnloadDecoder(60)", "StreamLoadDecoder(50)", "ForceIFrame(50)"}, 0, 60},
        {"sub without recording closes it", 0, 0, 1, 50, 60, 0,
         {"StreamUnloadDecoder(60)", "StreamLoadDecoder(50)", "ForceIFrame(50)", "StreamStop(60)",
          "StreamMediaControl(60)", "RealStreamDisconnect(60)"},
         0, kNoStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = LoggedIn();
        // Drops the posts of the row before and of the login, so the events read below belong to
        // this switch.
        port_.Clear();
        // Queued only when the row wants a failure; otherwise the fake gives its normal answer.
        if (c.fail_open)
            fake_.QueueResult("StreamOpenEx", c.fail_open);
        // Local copies, because the request holds pointers to them and the switch may change them.
        // They have to stay alive until Run returns.
        StreamHandle first = c.first, second = c.second;
        auto p = std::make_unique<SwitchStreamPayload>();
        p->request.main = c.main;
        p->request.one_shot = c.one_shot;
        p->request.not_recording = c.not_recording;
        p->request.first_handle = &first;
        p->request.second_handle = &second;
        p->request.cell_window = kCell;
        p->request.frame_proc = [](int, const MediaFrameRecord*, void*) { return 0; };
        p->request.frame_user = this;
        Run(ExecuteSwitchStream, *s, std::move(p));
        EXPECT_EQ(StreamCalls(), c.calls);
        EXPECT_EQ(second, c.second_after);
        const auto events = port_.Posts(kCell, kUmSessionEvent);
        // Asserted before back(), which is undefined on an empty list. Even the row that makes no
        // library calls must post its result.
        ASSERT_FALSE(events.empty());
        // Looks at the last event, as the switch result closes the sequence. Its lparam repeats
        // the requested direction.
        EXPECT_EQ(events.back().wparam, SessionEventWord(kEvStreamSwitched, c.result));
        EXPECT_EQ(events.back().lparam, c.main);
        s->Stop();
    }
}

// Covers the order of a quality change, its early end on a refusal, and the PTZ command with and
// without a connection.
TEST_F(LiveExecutorTest, StreamOptionsAndPtz)
{
    auto s = LoggedIn(kProtocolK2V);
    auto p = std::make_unique<StreamOptionsPayload>();
    p->handle = 70;
    p->channel = 1;
    p->stream_type = DRSA_STREAM_MAIN;
    p->reply_window = kCell;
    Run(ExecuteStreamOptions, *s, std::move(p));
    // The quality is set first and the I-frame is requested last, so that the new picture can
    // start from a full frame.
    EXPECT_EQ(StreamCalls(), (std::vector<std::string>{"SetRealStreamQuality(70)", "StreamSetAIOverlayEnable(70)",
                                                       "ForceIFrame(70)"}));
    ASSERT_EQ(port_.Posts(kCell, kUmSessionEvent).size(), 1u);
    EXPECT_EQ(port_.Posts(kCell, kUmSessionEvent)[0].lparam, DRSA_STREAM_MAIN);

    // A refused quality change says nothing.
    fake_.ClearCalls();
    // Makes just the next quality change fail; the executor must then stop before the overlay and
    // the I-frame.
    fake_.QueueResult("SetRealStreamQuality", 5);
    p = std::make_unique<StreamOptionsPayload>();
    p->handle = 70;
    p->stream_type = DRSA_STREAM_SUB;
    p->reply_window = kCell;
    Run(ExecuteStreamOptions, *s, std::move(p));
    EXPECT_EQ(StreamCalls(), std::vector<std::string>{"SetRealStreamQuality(70)"});
    // The port was not cleared, so the one post is still that of the successful change above.
    EXPECT_EQ(port_.Posts(kCell, kUmSessionEvent).size(), 1u);

    fake_.ClearCalls();
    auto ptz = std::make_unique<PtzPayload>();
    ptz->request = {2, 21, 5, 6, 7, 8};
    Run(ExecutePtz, *s, std::move(ptz));
    ASSERT_EQ(fake_.Calls("PtzControl").size(), 1u);
    // The login handle goes first, followed by the six request fields in their declared order.
    EXPECT_EQ(fake_.Calls("PtzControl")[0].args, (std::vector<int64_t>{s->LoginHandle(), 2, 21, 5, 6, 7, 8}));
    s->SetOffline(true);
    Run(ExecutePtz, *s, std::make_unique<PtzPayload>());
    EXPECT_EQ(fake_.Count("PtzControl"), 1) << "offline: nothing sent";
    s->Stop();
}

// A device stream's frames carry seconds since 1970: its position is the
// local time of day of that instant.
TEST_F(LiveExecutorTest, DeviceStreamTimeIsTheLocalTimeOfDay)
{
    // In this notation a positive number lies west of UTC, and without a daylight part the offset
    // never changes. A fixed zone keeps the result independent of the machine.
    testsupport::ZoneScope zone("EST5");  // UTC-5 all year
    struct Case {
        int absolute;
        int expected;
    };
    // 22:13:21 UTC less five hours is 17:13:21, or 62001 seconds. 04:00 UTC becomes 23:00 of the
    // day before, 82800, so the position must wrap into the local day and not go negative. Zero
    // stays 0 and is not converted to 19:00.
    for (const Case& c : {Case{1700000001, 17 * 3600 + 13 * 60 + 21},  // 22:13:21 UTC
                          Case{1700020800, 23 * 3600},                  // 04:00 UTC the next day
                          Case{0, 0}}) {
        fake_.SetAbsoluteTime(c.absolute);
        // Starts at -1, so the row expecting 0 fails if the function doesn't write its output.
        int seconds = -1;
        EXPECT_EQ(GetStreamTime(fake_, 70, 0, &seconds), 0);
        EXPECT_EQ(seconds, c.expected) << c.absolute;
    }
}

// Takes each channel value through start, a second start and stop, then a start that fails.
// talk_handle is -1 whenever no talk is running.
TEST_F(LiveExecutorTest, TalkStartAndStop)
{
    auto s = LoggedIn();
    // The channel value: low half + 1 only when the high half is set.
    const struct {
        intptr_t value;
        int channel;
    } channels[] = {{0, 0}, {3, 0}, {(1 << 16) | 1, 2}, {(1 << 16) | 0, 1}};
    for (const auto& c : channels) {
        // Both records are emptied for each value, because the counts below are exact.
        port_.Clear();
        fake_.ClearCalls();
        Run(ExecuteTalkStart, *s, nullptr, c.value);
        ASSERT_EQ(fake_.Calls("VoiceStreamConnect").size(), 1u);
        EXPECT_EQ(fake_.Calls("VoiceStreamConnect")[0].args,
                  (std::vector<int64_t>{s->LoginHandle(), kTalkAudioType, c.channel}));
        EXPECT_NE(s->talk_handle.load(), -1);
        Run(ExecuteTalkStart, *s, nullptr, c.value);
        EXPECT_EQ(fake_.Count("VoiceStreamConnect"), 1) << "a running talk is not started again";
        Run(ExecuteTalkStop, *s, nullptr);
        EXPECT_EQ(s->talk_handle.load(), -1);
        EXPECT_EQ(fake_.Count("VoiceStreamDisconnect"), 1);
        const auto states = port_.Relays(kUmTalkState);
        ASSERT_EQ(states.size(), 2u) << "start and stop; the start while talking does nothing";
        for (const auto& m : states) {
            // The relay carries the value as it was passed in, not the channel worked out from it:
            // for (1 << 16) | 1 the library gets channel 2 and the relay still has the packed
            // value.
            EXPECT_EQ(m.wparam, c.value);
            EXPECT_EQ(m.lparam, 9);
        }
    }
    // A failed connect leaves no talk but still relays the state.
    port_.Clear();
    fake_.QueueResult("VoiceStreamConnect", 10100);
    Run(ExecuteTalkStart, *s, nullptr, 0);
    EXPECT_EQ(s->talk_handle.load(), -1);
    EXPECT_EQ(port_.Relays(kUmTalkState).size(), 1u);
    // The failed start left no handle, so this stop must neither disconnect nor relay; the count
    // stays at the single relay of that start.
    Run(ExecuteTalkStop, *s, nullptr);
    EXPECT_EQ(port_.Relays(kUmTalkState).size(), 1u) << "no talk: nothing to stop";
    s->Stop();
}

TEST_F(LiveExecutorTest, SnapshotsOfDeviceStreams)
{
    testsupport::TempDir dir("live_snap");
    auto s = LoggedIn();
    const std::string jpg = dir.file("3_20240131235959.JPG");
    // Runs one snapshot with the given handles. The path is handed to the library as the target,
    // so the test chooses where a file would appear.
    auto snap = [&](StreamHandle primary, StreamHandle alternative, int cover, const std::string& path) {
        auto p = std::make_unique<SnapshotPayload>();
        p->primary = primary;
        p->alternative = alternative;
        p->cover = cover;
        p->path = path;
        Run(ExecuteSnapshot, *s, std::move(p));
    };
    // The primary fails, the alternative succeeds: announced with the path.
    fake_.QueueResult("StreamSnapShot", 12);
    snap(80, 81, 0, jpg);
    // The alternative is asked after the primary has failed, and with the same path.
    EXPECT_EQ(StreamCalls(), (std::vector<std::string>{"StreamSnapShot(80)", "StreamSnapShot(81)"}));
    auto saved = port_.Relays(kUmFileSaved);
    ASSERT_EQ(saved.size(), 1u);
    // The pointer belongs to the entry in saved, so that list must stay alive while it is used.
    // The cast gives null for another payload type, which the assert catches.
    auto* payload = dynamic_cast<const SavedFilePayload*>(saved[0].payload.get());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->path, jpg);

    // Both fail: silent.
    fake_.ClearCalls();
    // Two results are queued because each handle uses up one; with a single one the alternative
    // would succeed.
    fake_.QueueResult("StreamSnapShot", 12);
    fake_.QueueResult("StreamSnapShot", 12);
    snap(80, 81, 0, jpg);
    EXPECT_EQ(port_.Relays(kUmFileSaved).size(), 1u);
    snap(kNoStream, kNoStream, 0, jpg);
    // Still the two calls of the failed attempt: kNoStream is skipped before the library is
    // reached.
    EXPECT_EQ(fake_.Count("StreamSnapShot"), 2) << "no handle: nothing asked";

    // A cover: the file the library wrote takes the ".cover" extension and
    // nothing is announced.
    const std::string cover_jpg = dir.file("2_20240131235959.jpg");
    // The fake writes no picture itself, so the hook creates the file that the executor then
    // renames.
    fake_.SetHook("StreamSnapShot", [&](const DeviceCall&) { std::ofstream(cover_jpg) << "jpeg"; });
    snap(80, kNoStream, 1, cover_jpg);
    EXPECT_FALSE(std::filesystem::exists(cover_jpg));
    EXPECT_TRUE(std::filesystem::exists(dir.file("2_20240131235959.cover")));
    EXPECT_EQ(port_.Relays(kUmFileSaved).size(), 1u);
    s->Stop();
}

// Checks the helpers that tell the kinds of stream handle apart, correct picture sizes and pass
// region and sound on to the library.
TEST(StreamHelpers, TagsSizesAndRegions)
{
    // A handle carries its kind, and the wrappers can be undone: port 3 goes in and comes out as
    // 3. A stream still being opened counts as none, so no call is made on it.
    EXPECT_EQ(StreamKindOf(kNoStream), StreamKind::kNone);
    EXPECT_EQ(StreamKindOf(kStreamOpening), StreamKind::kNone);
    EXPECT_EQ(StreamKindOf(0x7FFFFFFF), StreamKind::kDevice);
    EXPECT_EQ(StreamKindOf(FramixHandle(3)), StreamKind::kFramixPort);
    EXPECT_EQ(FramixPortOf(FramixHandle(3)), 3);
    EXPECT_EQ(StreamKindOf(CinevokHandle(5)), StreamKind::kCinevok);
    EXPECT_EQ(CinevokHandleOf(CinevokHandle(5)), 5);

    // The three portrait-shaped sizes get twice the width, for example 960x1080 becomes 1920x1080,
    // while the two landscape sizes stay. The height is left alone throughout.
    const struct {
        int w, h, out_w;
    } sizes[] = {{960, 1080, 1920}, {1920, 2160, 3840}, {1296, 1944, 2592}, {1920, 1080, 1920}, {640, 360, 640}};
    for (const auto& c : sizes) {
        int w = c.w, h = c.h;
        SnapshotSize(&w, &h);
        EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.h);
    }

    FakeDeviceAccess fake;
    fake.SetPictureSize(640, 360);
    // Region edges are in ten-thousandths of the picture. On 640x360 the left edge is 640 * 2500 /
    // 10000 = 160, the top 180, the right 480 and the bottom 360.
    const DisplayRegion region{2500, 5000, 7500, 10000};
    EXPECT_EQ(SetStreamDisplayRegion(fake, 12, &region), 0);
    EXPECT_EQ(SetStreamDisplayRegion(fake, 12, nullptr), 0);
    const auto calls = fake.Calls("SoftSetDisplayRegion");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<int64_t>{12, 0, 160, 180, 480, 360, 0, 1}));
    // A null region sends an empty rectangle with the last argument 0, which switches the region
    // off, whereas a real one sends 1.
    EXPECT_EQ(calls[1].args, (std::vector<int64_t>{12, 0, 0, 0, 0, 0, 0, 0}));
    // Other stream kinds are turned away by their tag before the device library is asked.
    EXPECT_EQ(SetStreamDisplayRegion(fake, CinevokHandle(1), &region), kAppNotSupported);

    int w = 0, h = 0;
    EXPECT_EQ(GetStreamPictureSize(fake, 12, &w, &h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(SetStreamSound(fake, 12, true), 0);
    EXPECT_EQ(SetStreamSound(fake, 12, false), 0);
    EXPECT_EQ(fake.Count("StreamPlaySound") + fake.Count("StreamStopSound"), 2);
}

}  // namespace
