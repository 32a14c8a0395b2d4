// The stream table and its players over the real video play library
// (libFramix.so, loaded as the device access library loads it), with a
// scripted protocol adapter playing the device: dispatch order, the
// re-open on a picture size change, what reaches player and caller, player
// opens and closes, playback back-pressure released by a close, speed
// steps, snapshots, and dispatch racing a close.
#include "application/service.h"
#include "fake_protocol.h"
#include "framix.h"
#include "media/stream_table.h"
#include "memory_sink.h"
#include "test_clips.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using DRSA_ApplicationLayer::CDeviceAccessService;
using DRSA_Media::CRuntimeLibrary;
using DRSA_Media::CStreamTable;
using framix::MemorySink;
using omnivane_test::FakeProtocol;

// Frames as a protocol library hands them over: bytes and their records.
struct Feed {
    // The records refer to these buffers, so a Feed has to stay alive for as long as its records
    // are fired.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<MediaFrameRecord> records;
    // Frames other than audio, which is the number of pictures a test waits for in the sink.
    size_t video = 0;
};

// Serializes all frames first and fills the records afterwards, so each record is made from bytes
// already in their final place in the feed.
Feed MakeFeed(const std::vector<framebuilder::Frame>& frames)
{
    Feed feed;
    for (const auto& f : frames)
        feed.bytes.push_back(framebuilder::Serialize({f}, false));
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint8_t t = frames[i].header.frame_type;
        // Key and audio frames get their own record type; any other frame type becomes a video
        // record.
        const int type = t == MEDIA_FRAME_TYPE_KEY ? MEDIA_RECORD_KEY
                         : t == MEDIA_FRAME_TYPE_AUDIO ? MEDIA_RECORD_AUDIO : MEDIA_RECORD_VIDEO;
        // The comparison adds 1 for a key or other video frame and 0 for audio.
        feed.video += t != MEDIA_FRAME_TYPE_AUDIO;
        MediaFrameRecord r;
        // No length is passed: the record's length has to come from the frame header at the start
        // of the bytes.
        media_frame_record_fill(&r, 0, feed.bytes[i].data(), type);
        feed.records.push_back(r);
    }
    return feed;
}

// An H.264 clip of another size, made by ffmpeg: 10 frames, key every 5.
std::vector<framebuilder::Frame> MadeClip(const testsupport::TempDir& dir, const std::string& size)
{
    const std::string path = dir.file(size + ".h264");
    const auto run = testsupport::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=" + size + ":rate=25:duration=0.4", "-pix_fmt", "yuv420p",
                                       "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf", "0", "-f",
                                       "h264", path});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // A failed run goes on and fails again at the read.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<framebuilder::AccessUnit> aus;
    EXPECT_TRUE(framebuilder::ReadAnnexB(path, "h264", aus));
    return framebuilder::BuildFrames(aus, {}, {});
}

// Puts a FakeProtocol in the place of the K2V adapter, while service, table and video play library
// are real. Tests play the device by calling FireRecord on the fake and read from its log what the
// service asked of it.
class StreamTableTest : public testing::Test {
protected:
    void SetUp() override
    {
        framix.SetSearchFolders({TALVORO_BIN_DIR});
        ASSERT_EQ(framix.Load(), DRSA_OK);
        service = std::make_unique<CDeviceAccessService>();
        auto fake = std::make_unique<FakeProtocol>();
        // The pointer is taken before the adapter is moved into the service, which owns it from
        // then on. k2v is valid until the service is reset.
        k2v = fake.get();
        ASSERT_EQ(service->SetProtocolAdapter(DRSA_PROTOCOL_K2V, std::move(fake)), 0);
        table = std::make_unique<CStreamTable>(*service, framix);
        // Adapter, media layer and libraries are all set before StartUp.
        ASSERT_EQ(service->SetMediaLayer(table.get()), 0);
        ASSERT_EQ(service->SetRuntimeLibraries(nullptr), 0);
        ASSERT_EQ(service->StartUp(), 0);
        DeviceLoginInfo info{};
        std::snprintf(info.address, sizeof info.address, "192.0.2.10");
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        ASSERT_EQ(service->UserLogin(&login, &info), 0);
    }

    void TearDown() override
    {
        service->CleanUp();
        // CleanUp has to close what a test left open, so each test of this fixture also checks
        // that no table entry is left behind.
        EXPECT_EQ(table->EntriesInUse(), 0);
        // The service goes before the table it has a bare pointer to.
        service.reset();
        table.reset();
    }

    // A live stream; stream gets the fake's id of it.
    int Live(int* stream)
    {
        // Two ids result: the returned handle is for calls to service and table, while stream is
        // for FireRecord and is the one that appears in the fake's log.
        StreamConnectRequest request{};
        request.stream_type = DRSA_STREAM_MAIN;
        int handle = -1;
        EXPECT_EQ(service->RealStreamConnect(&handle, login, &request), 0);
        *stream = k2v->LastLoginId();
        return handle;
    }

    int Playback(int* stream)
    {
        // The playback counterpart of Live, with the same two ids.
        HistoryStreamRequest request{};
        request.channel = 1;
        int handle = -1;
        EXPECT_EQ(service->HistoryStreamCreate(&handle, login, &request), 0);
        *stream = k2v->LastLoginId();
        return handle;
    }

    int OpenPlayer(int handle, int width = 704, int height = 576)
    {
        // The default size of 704 x 576 matters to the re-open tests: 640 x 360 and 352 x 288
        // streams play in it without a re-open, 1280 x 720 does not.
        return table->StreamOpenEx(handle, 1, 1, 0xFFFFFF, 2, nullptr, nullptr, width, height);
    }

    // Looks up a library function by name and gives it the type F. Nothing checks the cast, so
    // name and type must belong together; callers pass the decltype of the same function.
    template <class F>
    F* Fn(const char* name)
    {
        return reinterpret_cast<F*>(framix.Function(name));
    }

    // Declared first and so destroyed last: the table uses the library until it is gone itself.
    CRuntimeLibrary framix{"libFramix.so", DRSA_Media::FramixFunctionNames()};
    // Pictures go here until the streams close in TearDown.
    MemorySink sink;
    std::unique_ptr<CStreamTable> table;
    std::unique_ptr<CDeviceAccessService> service;
    // Owned by the service, not by the fixture.
    FakeProtocol* k2v = nullptr;
    int login = -1;
};

// What the caller's frame callback sees: each record, and how many bytes
// the player's source buffer held at that moment.
struct CallerLog {
    // Optional: without it Proc stores 0 as the bytes held. The log has no lock, so its frames
    // must be fired from the test's own thread, where FireRecord runs the callback before it
    // returns.
    std::function<unsigned()> player_bytes;
    std::vector<int> types;
    std::vector<unsigned> held;
    static int Proc(int, const MediaFrameRecord* r, void* user)
    {
        auto* self = static_cast<CallerLog*>(user);
        self->types.push_back(r->frame_type);
        self->held.push_back(self->player_bytes ? self->player_bytes() : 0);
        return 0;
    }
};

// Pauses the player so that its buffer only grows, checks the order frame by frame, then resumes
// and checks pictures, played frames, time and size.
TEST_F(StreamTableTest, LiveFramesReachThePlayerBeforeTheCallerAndEveryPictureIsShown)
{
    int stream;
    const int handle = Live(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
    const int port = table->PlayerPort(handle);
    ASSERT_GE(port, 0);
    auto remain = Fn<decltype(Framix_GetSourceBufferRemain)>("Framix_GetSourceBufferRemain");
    CallerLog caller;
    caller.player_bytes = [&] { return remain(port); };
    ASSERT_EQ(table->StreamMediaCB(handle, &CallerLog::Proc, &caller), DRSA_OK);

    // Paused, the player keeps every byte it was given: at each callback it
    // must already hold the frame the caller is getting.
    ASSERT_EQ(service->StreamMediaControl(handle, 1), DRSA_OK);
    // Cleared after delivery was switched on, so the log compared below holds just what the pause
    // and the resume sent.
    k2v->ClearCalls();
    ASSERT_EQ(table->StreamPause(handle, 1), DRSA_OK);
    const Feed feed = MakeFeed(testsupport::ClipFrames("h264_352x288_baseline.h264", "tone.alaw"));
    unsigned fed = 0;
    for (size_t i = 0; i < feed.records.size(); ++i) {
        // The fake still delivers when fired by hand, although the pause has switched the device's
        // delivery off.
        ASSERT_EQ(k2v->FireRecord(stream, &feed.records[i]), 1);
        fed += unsigned(feed.records[i].length);
        ASSERT_EQ(caller.held.size(), i + 1);
        // held is the total so far, not the size of one frame. With frames of 100 and 50 bytes it
        // must read 100, then 150.
        ASSERT_EQ(caller.held[i], fed) << "frame " << i << " reached the caller before the player";
    }
    EXPECT_EQ(caller.types.size(), feed.records.size());
    ASSERT_EQ(table->StreamPause(handle, 0), DRSA_OK);
    const std::string s = std::to_string(stream);
    // Command 0 comes from the pause and command 1 from the resume.
    EXPECT_EQ(k2v->Calls(), (std::vector<std::string>{"StreamMediaControl(" + s + ",0)",
                                                       "StreamMediaControl(" + s + ",1)"}))
        << "the device's delivery follows the pause";
    // Only video frames make pictures; the audio frames in the feed are not waited for.
    ASSERT_TRUE(sink.WaitFor(feed.video, 20s));
    EXPECT_EQ(sink.Snapshot().width, 352);
    EXPECT_EQ(sink.Snapshot().clears, 0u) << "a 352 x 288 stream on a 704 x 576 player is not re-opened";

    int frames = 0, seconds = 0, width = 0, height = 0;
    EXPECT_EQ(table->StreamGetPlayedFrameNum(handle, &frames), DRSA_OK);
    EXPECT_EQ(frames, int(feed.video));
    EXPECT_EQ(table->StreamGetAbsoluteTime(handle, &seconds), DRSA_OK);
    // The time of the last picture shown, in seconds since 1970.
    EXPECT_EQ(seconds, 1700000001);
    EXPECT_EQ(table->StreamGetPictureSize(handle, &width, &height), DRSA_OK);
    // Puts both sizes into one number, 352288, so a single check covers width and height.
    EXPECT_EQ(width * 1000 + height, 352 * 1000 + 288);
    EXPECT_EQ(service->RealStreamDisconnect(handle), DRSA_OK);
    EXPECT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_ERR_STREAM_TABLE) << "gone with its stream";
}

// Feeds clips of growing size through one stream and compares the number of sink clears after each
// with a running total.
TEST_F(StreamTableTest, APictureSizeChangeReopensThePlayerOnceAtTheFirstKeyFrameOfTheNewSize)
{
    testsupport::TempDir dir("stream-table");
    int stream;
    const int handle = Live(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
    int caller_frames = 0;
    // The comma operator counts the frame and then answers 0, all in one expression.
    ASSERT_EQ(table->StreamMediaCB(
                  handle, [](int, const MediaFrameRecord*, void* u) { return ++*static_cast<int*>(u), 0; },
                  &caller_frames),
              DRSA_OK);
    // reopens is the total so far: 0 for the clip that fits, 1 for the first 1280 x 720 clip,
    // still 1 for the second of the same size, and 2 for 1920 x 1080.
    struct Step {
        std::vector<framebuilder::Frame> frames;
        uint64_t reopens;  // the sink is cleared once per re-open
    } steps[] = {{testsupport::ClipFrames("h264_640x360_high.h264"), 0},
                 {MadeClip(dir, "1280x720"), 1},
                 {MadeClip(dir, "1280x720"), 1},
                 {MadeClip(dir, "1920x1080"), 2}};
    int fired = 0;
    for (const Step& step : steps) {
        const Feed feed = MakeFeed(step.frames);
        for (const auto& r : feed.records)
            ASSERT_EQ(k2v->FireRecord(stream, &r), 1);
        fired += int(feed.records.size());
        // Read straight after the last record without waiting, so the re-open has to happen within
        // the dispatch of the frame that causes it.
        EXPECT_EQ(sink.Snapshot().clears, step.reopens);
    }
    EXPECT_EQ(caller_frames, fired) << "the caller gets every frame across the re-opens";
    // The frames after the last re-open are shown at the new size.
    const uint64_t before = sink.Snapshot().pictures;
    const Feed last = MakeFeed(MadeClip(dir, "1920x1080"));
    for (const auto& r : last.records)
        ASSERT_EQ(k2v->FireRecord(stream, &r), 1);
    // Waits for five more pictures although the clip has ten frames, as the count may already
    // include some of them or of the clip before.
    ASSERT_TRUE(sink.WaitFor(before + 5, 20s));
    EXPECT_EQ(sink.Snapshot().width, 1920);
    EXPECT_EQ(sink.Snapshot().clears, 2u);
}

// Fires one record of each kind at a paused player and reads from its buffer and the caller's log
// who got it.
TEST_F(StreamTableTest, WhatReachesThePlayerAndTheCaller)
{
    int stream;
    const int handle = Live(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
    // While paused the buffer never drains, so its growth is exactly what the player was given.
    ASSERT_EQ(table->StreamPause(handle, 1), DRSA_OK);
    const int port = table->PlayerPort(handle);
    auto remain = Fn<decltype(Framix_GetSourceBufferRemain)>("Framix_GetSourceBufferRemain");
    // player_bytes stays unset, since only the number of calls matters here.
    CallerLog caller;
    ASSERT_EQ(table->StreamMediaCB(handle, &CallerLog::Proc, &caller), DRSA_OK);

    // Builds a frame by hand, the encoded header followed by the payload, so a case can carry
    // content that no clip would have.
    auto frame = [](uint8_t type, std::vector<uint8_t> payload) {
        MediaFrameHeader h{};
        h.frame_type = type;
        h.payload_length = uint32_t(payload.size());
        std::vector<uint8_t> bytes(MEDIA_FRAME_HEADER_SIZE + payload.size());
        media_frame_header_encode(&h, bytes.data());
        std::copy(payload.begin(), payload.end(), bytes.begin() + MEDIA_FRAME_HEADER_SIZE);
        return bytes;
    };
    uint8_t block[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(block);
    // player and caller say who must get the record. They differ in one case: a key frame with an
    // unreadable SPS is kept from the player but still passed to the caller.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int record_type;
        bool player, caller;
    } cases[] = {
        {"key frame whose SPS cannot be read: the caller still gets it",
         frame(MEDIA_FRAME_TYPE_KEY, {0, 0, 0, 1, 0x67, 0xFF, 0, 0, 0, 1, 0x65, 0x88}), MEDIA_RECORD_KEY, false, true},
        {"header block", {block, block + sizeof block}, MEDIA_RECORD_HEADER_BLOCK, true, true},
        {"audio frame", frame(MEDIA_FRAME_TYPE_AUDIO, std::vector<uint8_t>(320, 0xD5)), MEDIA_RECORD_AUDIO, true, true},
        {"not media", frame(MEDIA_FRAME_TYPE_VIDEO, {1, 2, 3}), MEDIA_RECORD_DOWNLOAD_END, false, false},
        {"record of type 0", frame(MEDIA_FRAME_TYPE_VIDEO, {1, 2, 3}), 0, false, false},
        {"header without payload", frame(MEDIA_FRAME_TYPE_VIDEO, {}), MEDIA_RECORD_VIDEO, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaFrameRecord r{};
        r.data = c.bytes.data();
        r.length = int(c.bytes.size());
        r.frame_type = c.record_type;
        // Both counts are taken before each record, so a case is judged by its own change and not
        // by what earlier cases left.
        const unsigned held = remain(port);
        const size_t called = caller.types.size();
        // The fake answers 1 for dropped records too, so this result does not tell whether a
        // record was used.
        ASSERT_EQ(k2v->FireRecord(stream, &r), 1);
        // The player gets a record whole or not at all: for the audio frame that is the header
        // plus 320 bytes.
        EXPECT_EQ(remain(port) - held, c.player ? c.bytes.size() : 0u);
        EXPECT_EQ(caller.types.size() - called, c.caller ? 1u : 0u);
    }
}

// Goes through the answers of the player calls in order: no stream, wrong arguments, no player, an
// open player without pictures, and closes with and without a player.
TEST_F(StreamTableTest, PlayerOpensCloseCodesAndPortsGoBack)
{
    int stream;
    const int handle = Live(&stream);
    EXPECT_EQ(table->StreamOpen(77, 1, 1, 0, 0, nullptr, nullptr), DRSA_ERR_OUT_OF_ORDER) << "no such stream";
    EXPECT_EQ(table->StreamMediaCB(77, nullptr, nullptr), DRSA_ERR_OUT_OF_ORDER);
    // The refused opens must leave no player behind. The sound call after them finds none, and the
    // correct open that follows succeeds.
    EXPECT_EQ(table->StreamOpen(handle, 2, 1, 0, 0, nullptr, nullptr), DRSA_ERR_STREAM_TABLE);
    EXPECT_EQ(table->StreamOpen(handle, 1, 1, 0, 3, nullptr, nullptr), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(table->StreamOpen(handle, 1, 3, 0, 0, nullptr, nullptr), DRSA_ERR_BAD_ARGUMENT);
    EXPECT_EQ(table->StreamPlaySound(handle), DRSA_ERR_STREAM_TABLE) << "no player yet";
    EXPECT_EQ(table->StreamOpen(handle, 1, 2, 0x123456, 1, nullptr, nullptr), DRSA_OK);
    // A stream has one player at a time; a second open is refused and the first player stays.
    EXPECT_EQ(table->StreamOpen(handle, 1, 1, 0, 0, nullptr, nullptr), DRSA_ERR_OUT_OF_ORDER) << "has one";
    int played = 12345;
    // Nothing has been played, so the library's time is 0 and is reported as a failure.
    EXPECT_EQ(table->StreamGetPlayedTime(handle, &played), DRSA_ERR_PLAYER_FAILED);
    EXPECT_EQ(played, 12345) << "a 0 from the library leaves the output alone";
    EXPECT_EQ(table->StreamSnapShot(handle, "/nonexistent/x.bmp"), DRSA_ERR_OUT_OF_ORDER) << "no picture yet";
    EXPECT_EQ(table->StreamSetDecVideoOut(handle, 0, 0, 0, 0), DRSA_ERR_NOT_SUPPORTED);
    // Both negative volumes are accepted, with a player open.
    EXPECT_EQ(table->StreamSetVolume(handle, -1), DRSA_OK);
    EXPECT_EQ(table->StreamSetVolume(handle, -2), DRSA_OK);
    // Remembered now, because the port can no longer be asked for once the stream is closed.
    const int port = table->PlayerPort(handle);
    EXPECT_EQ(service->RealStreamDisconnect(handle), DRSA_OK);

    // The port went back to the library: the next player gets it again.
    const int again = Live(&stream);
    EXPECT_EQ(OpenPlayer(again), DRSA_OK);
    // The same number shows that the close released the port.
    EXPECT_EQ(table->PlayerPort(again), port);
    EXPECT_EQ(table->StreamUnloadDecoder(again), DRSA_OK);
    // Unloading and loading needs a window from an earlier StreamPlay, and this player never had
    // one.
    EXPECT_EQ(table->StreamLoadDecoder(again), 1) << "no window to play into yet";
    EXPECT_EQ(service->RealStreamDisconnect(again), DRSA_OK);

    // The close of a live stream reports the missing player, while the same close of a playback
    // stream answers DRSA_OK.
    const int bare = Live(&stream);
    EXPECT_EQ(service->RealStreamDisconnect(bare), DRSA_ERR_STREAM_TABLE) << "a live stream without player";
    const int playback = Playback(&stream);
    EXPECT_EQ(service->HistoryStreamDestroy(playback), DRSA_OK);
}

TEST_F(StreamTableTest, ANewStreamStartsFromTheDefaultHeaderBlock)
{
    // A block the player refuses: a stream whose re-open uses it fails.
    uint8_t junk[STREAM_HEADER_BLOCK_SIZE];
    std::memset(junk, 0x5A, sizeof junk);
    MediaFrameRecord block{};
    block.data = junk;
    block.length = int(sizeof junk);
    block.frame_type = MEDIA_RECORD_HEADER_BLOCK;
    // Loading opens the player again with the header block the entry holds, so its answer tells
    // which block that was: 1 for the junk, DRSA_OK for the default.
    auto reload = [&](int handle) {
        EXPECT_EQ(table->StreamUnloadDecoder(handle), DRSA_OK);
        return table->StreamLoadDecoder(handle);
    };

    int stream;
    const int first = Live(&stream);
    ASSERT_EQ(OpenPlayer(first), DRSA_OK);
    // Without this the load would answer 1 for want of a window, and the header block would not be
    // tested.
    ASSERT_EQ(table->StreamPlay(first, sink.Sink()), DRSA_OK);
    // Taking the block in succeeds; it does its harm only at the next load.
    ASSERT_EQ(k2v->FireRecord(stream, &block), 1);
    EXPECT_EQ(reload(first), 1) << "the stream's own block is used";
    ASSERT_EQ(service->RealStreamDisconnect(first), DRSA_OK);

    const int second = Live(&stream);  // takes the same entry
    // The same handle means the same entry is in use again. With another entry the check below
    // would prove nothing.
    EXPECT_EQ(second, first);
    ASSERT_EQ(OpenPlayer(second), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(second, sink.Sink()), DRSA_OK);
    EXPECT_EQ(reload(second), DRSA_OK) << "not the block the entry's last stream left";
}

// A video play library without one function: the players that need it
// fail with 10200, and the port each failed open took goes back.
TEST_F(StreamTableTest, AFailedPlayerOpenGivesItsPortBack)
{
    // Takes one name out of the list, so this loader never looks that function up although the
    // library has it.
    std::vector<std::string> names = DRSA_Media::FramixFunctionNames();
    names.erase(std::find(names.begin(), names.end(), "Framix_OpenStreamEx"));
    CRuntimeLibrary partial("libFramix.so", names);
    partial.SetSearchFolders({TALVORO_BIN_DIR});
    ASSERT_EQ(partial.Load(), DRSA_OK);
    // A started service keeps its media layer, so the second table cannot be attached to it. The
    // test therefore reports the stream's opening and closing to that table itself.
    ASSERT_EQ(service->SetMediaLayer(nullptr), DRSA_ERR_ALREADY_STARTED);
    CStreamTable other(*service, partial);
    int stream;
    const int handle = Live(&stream);
    ASSERT_EQ(other.StreamOpened(DRSA_ApplicationLayer::MediaStreamKey(handle), DRSA_ApplicationLayer::kTableLive),
              DRSA_OK);
    // Repeated so that ports kept by failed opens would add up and be missing from the count at
    // the end.
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(other.StreamOpenEx(handle, 1, 1, 0, 2, nullptr, nullptr, 704, 576), DRSA_ERR_FUNCTION_MISSING);
    // Succeeds after all the failures, so none of them left the entry marked as having a player.
    EXPECT_EQ(other.StreamOpen(handle, 1, 1, 0, 0, nullptr, nullptr), DRSA_OK) << "Open needs no missing function";
    EXPECT_EQ(other.StreamClosed(DRSA_ApplicationLayer::MediaStreamKey(handle), DRSA_ApplicationLayer::kTableLive, 0),
              DRSA_OK);

    // Every port is free again.
    auto lock = Fn<decltype(Framix_LockNewPort)>("Framix_LockNewPort");
    auto unlock = Fn<decltype(Framix_UnlockPort)>("Framix_UnlockPort");
    std::vector<int> ports;
    // Takes ports until the library answers a negative number; the total must be the full number
    // of lockable ports.
    for (int p; (p = lock()) >= 0;)
        ports.push_back(p);
    EXPECT_EQ(ports.size(), size_t(FRAMIX_LOCKABLE_PORTS));
    // Gives them all back, as later tests in the same process need ports too.
    for (int p : ports)
        unlock(p);
}

// The player of a playback stream goes with the stream even when the
// device refuses the close.
TEST_F(StreamTableTest, APlaybackStreamWhoseCloseFailsStillFreesItsPlayerAndPort)
{
    int stream;
    const int first = Playback(&stream);
    ASSERT_EQ(OpenPlayer(first), DRSA_OK);
    const int port = table->PlayerPort(first);
    // Makes the next destroy in the adapter answer 1, as a device that refuses it would.
    k2v->Script("HistoryStreamDestroy", 1);
    // The answer is not looked at here; what counts is that entry and port are free afterwards.
    service->HistoryStreamDestroy(first);
    EXPECT_EQ(table->EntriesInUse(), 0);
    const int second = Playback(&stream);
    ASSERT_EQ(OpenPlayer(second), DRSA_OK);
    // Getting the first player's port again shows that it was released in spite of the refusal.
    EXPECT_EQ(table->PlayerPort(second), port);
}

// Fills the table and opens one stream more. The device accepts that stream, so the service has to
// disconnect it again when the table has no entry for it.
TEST_F(StreamTableTest, TheHundredTwentyNinthStreamFailsAndIsNotLeftConnected)
{
    DeviceLoginInfo info{};
    info.protocol_kind = DRSA_PROTOCOL_K2V;
    int second_login = -1;
    ASSERT_EQ(service->UserLogin(&second_login, &info), 0);
    StreamConnectRequest request{};
    int handle = -1;
    // The streams are split over two logins, the first 64 on the fixture's own.
    for (int i = 0; i < CStreamTable::kEntries; ++i)
        ASSERT_EQ(service->RealStreamConnect(&handle, i < 64 ? login : second_login, &request), 0) << i;
    EXPECT_EQ(table->EntriesInUse(), CStreamTable::kEntries);
    k2v->ClearCalls();
    // The extra stream goes on a third login that has no streams yet, so the number of streams on
    // one login cannot be what refuses it.
    ASSERT_EQ(service->UserLogin(&second_login, &info), 0);
    EXPECT_EQ(service->RealStreamConnect(&handle, second_login, &request), DRSA_ERR_STREAM_TABLE);
    // handle still held the last good stream, so -1 shows that the failed connect overwrote it.
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(k2v->Count("RealStreamDisconnect"), 1) << "closed again";
}

TEST_F(StreamTableTest, SnapshotsFollowTheExtensionAndFfprobeReadsThem)
{
    testsupport::TempDir dir("stream-snap");
    int stream;
    const int handle = Live(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
    const Feed feed = MakeFeed(testsupport::ClipFrames("h265_640x360_main.hevc"));
    for (const auto& r : feed.records)
        ASSERT_EQ(k2v->FireRecord(stream, &r), 1);
    // A snapshot needs a picture on show; before the first one the call answers
    // DRSA_ERR_OUT_OF_ORDER.
    ASSERT_TRUE(sink.WaitFor(feed.video, 20s));
    // The last extension alone decides, in upper or lower case: jpg and jpeg give a JPEG.
    // Everything else gives a BMP, including .png, no extension, and f.jpg.bmp.
    struct Case {
        const char* file;
        const char* codec;
    } cases[] = {{"a.jpg", "mjpeg"}, {"b.JPEG", "mjpeg"}, {"c.Jpeg", "mjpeg"}, {"d.bmp", "bmp"},
                 {"e.png", "bmp"},   {"noext", "bmp"},    {"f.jpg.bmp", "bmp"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(c.file);
        ASSERT_EQ(table->StreamSnapShot(handle, path.c_str()), DRSA_OK);
        const std::string probe = testsupport::Probe(path, "stream=codec_name,width,height");
        // ffprobe goes by the content of the file, so this checks the format written and not the
        // name.
        EXPECT_EQ(testsupport::ProbeValue(probe, "codec_name"), c.codec);
        EXPECT_EQ(testsupport::ProbeValue(probe, "width"), "640");
        EXPECT_EQ(testsupport::ProbeValue(probe, "height"), "360");
    }
    // There is a picture but no such folder, so the failure is that of writing the file.
    EXPECT_EQ(table->StreamSnapShot(handle, (dir.path() + "/missing/x.bmp").c_str()), DRSA_ERR_SNAPSHOT_WRITE);
}

// A playback frame waits while the player's buffer is full; closing the
// stream releases the library's thread, which returns without feeding it.
TEST_F(StreamTableTest, ClosingAPlaybackStreamReleasesAFrameThreadWaitingForRoom)
{
    // A second thread plays the library and gets stuck on a full buffer; the test then closes the
    // stream from its own thread.
    int stream;
    const int handle = Playback(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
    ASSERT_EQ(table->StreamPause(handle, 1), DRSA_OK);  // nothing drains the buffer
    // Each frame is 1 MiB of payload plus its header. Seven fit into 8 MiB, but eight are over by
    // their headers, so the eighth has to wait.
    std::vector<uint8_t> big(MEDIA_FRAME_HEADER_SIZE + (1 << 20), 0);
    MediaFrameHeader h{};
    h.frame_type = MEDIA_FRAME_TYPE_VIDEO;
    h.payload_length = 1 << 20;
    media_frame_header_encode(&h, big.data());
    MediaFrameRecord r;
    media_frame_record_fill(&r, 0, big.data(), MEDIA_RECORD_VIDEO);
    // Atomic, because the library thread counts while the test thread polls.
    std::atomic<int> delivered{0};
    ASSERT_EQ(table->StreamMediaCB(
                  handle, [](int, const MediaFrameRecord*, void* u) { return ++*static_cast<std::atomic<int>*>(u), 0; },
                  &delivered),
              DRSA_OK);
    std::atomic<bool> library_done{false};
    std::thread library([&] {
        for (int i = 0; i < 12; ++i)  // 12 MB for an 8 MB buffer
            k2v->FireRecord(stream, &r);
        library_done = true;
    });
    // The caller gets a frame after the player has taken it, so seven deliveries mean seven frames
    // are in the buffer.
    while (delivered < 7)  // the eighth frame finds no room and waits
        std::this_thread::yield();
    // Five frames are still to come and there is no room for them, so the thread cannot have
    // finished.
    EXPECT_FALSE(library_done.load());
    // Has to wake the waiting thread; otherwise the join below would never return.
    EXPECT_EQ(service->HistoryStreamDestroy(handle), DRSA_OK);
    library.join();
    EXPECT_TRUE(library_done.load());
}

// Steps a playback up and down and compares the speeds sent to the device, then checks what
// changes for a stream in another's synchronised list.
TEST_F(StreamTableTest, FastStepsRaiseTheDeviceSpeedAndStopAtFour)
{
    int stream;
    const int handle = Playback(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    k2v->ClearCalls();
    // Five steps send three speeds, 4, 8 and 16. Steps past the top one send nothing and still
    // answer DRSA_OK.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(table->HistoryStreamFast(handle), DRSA_OK);
    const std::string s = std::to_string(stream);
    EXPECT_EQ(k2v->Calls(), (std::vector<std::string>{"HistoryStreamSetSpeed(" + s + ",4)",
                                                       "HistoryStreamSetSpeed(" + s + ",8)",
                                                       "HistoryStreamSetSpeed(" + s + ",16)"}));
    k2v->ClearCalls();
    EXPECT_EQ(table->HistoryStreamSlow(handle), DRSA_OK);  // 4 -> 3
    EXPECT_EQ(table->HistoryStreamSlow(handle), DRSA_OK);  // 3 -> 2
    EXPECT_EQ(table->HistoryStreamSlow(handle), DRSA_OK);  // at 2: device speed 0
    // The first two slow steps send nothing to the device; the third sends speed 0 and no
    // position, since there is no picture whose time could be used.
    EXPECT_EQ(k2v->Calls(), (std::vector<std::string>{"HistoryStreamSetSpeed(" + s + ",0)"}))
        << "no position while nothing was shown";

    int other_stream;
    const int other = Playback(&other_stream);
    ASSERT_EQ(OpenPlayer(other), DRSA_OK);
    // The first handle owns the list and the second becomes its member.
    EXPECT_EQ(table->HistoryStreamSync(handle, other), DRSA_OK);
    EXPECT_TRUE(table->IsSynchronisedMember(other));
    int list[128];
    unsigned count = 0;
    EXPECT_EQ(table->HistoryStreamGetSyncList(handle, list, &count), DRSA_OK);
    // The list names the members only, not the stream that owns it.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0], other);
    k2v->ClearCalls();
    // Resuming a stream outside a list sends the device a media command; for a member nothing is
    // sent.
    EXPECT_EQ(table->StreamPause(other, 0), DRSA_OK);
    EXPECT_TRUE(k2v->Calls().empty()) << "a member is restarted by its list's stream";
    EXPECT_EQ(table->HistoryStreamUnsync(handle, other), DRSA_OK);
    EXPECT_FALSE(table->IsSynchronisedMember(other));
}

// Slowing from the device's fast delivery goes on where the pictures were:
// frames carry seconds since 1970, the position is local wall-clock time.
TEST_F(StreamTableTest, SlowingFromFastGoesOnAtThePicturesLocalTime)
{
    // In a zone equal to UTC both hours would be the same and a missing conversion would go
    // unseen. Here they are 22 and 17.
    testsupport::ZoneScope zone("EST5");  // UTC-5 all year
    int stream;
    const int handle = Playback(&stream);
    ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
    const Feed feed = MakeFeed(testsupport::ClipFrames("h264_352x288_baseline.h264"));
    for (const auto& r : feed.records)
        ASSERT_EQ(k2v->FireRecord(stream, &r), 1);
    // All pictures have to be shown first, as the position is taken from the time of the last one.
    ASSERT_TRUE(sink.WaitFor(feed.video, 20s));
    int seconds = 0;
    ASSERT_EQ(table->StreamGetAbsoluteTime(handle, &seconds), DRSA_OK);
    ASSERT_EQ(seconds, 1700000001);  // 2023-11-14 22:13:21 UTC, 17:13:21 here
    // Three steps up, so that the third step down below is the one that returns to the device's
    // own speed.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(table->HistoryStreamFast(handle), DRSA_OK);
    k2v->ClearCalls();
    ASSERT_EQ(table->HistoryStreamSlow(handle), DRSA_OK);
    ASSERT_EQ(table->HistoryStreamSlow(handle), DRSA_OK);
    ASSERT_EQ(table->HistoryStreamSlow(handle), DRSA_OK);  // at 2: back to the device's own speed
    const std::string s = std::to_string(stream);
    const auto calls = k2v->Calls();
    // Looks for this one entry among all the calls. Its second number is the hour of the position.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "HistoryStreamPosition(" + s + ",17)"), calls.end())
        << "the position is the pictures' local hour, not the UTC one";
}

// Frames keep coming on the library's thread while the caller unloads,
// reloads and closes: each close waits for the dispatch in flight.
TEST_F(StreamTableTest, DispatchRacesUnloadAndClose)
{
    const Feed feed = MakeFeed(testsupport::ClipFrames("h264_352x288_baseline.h264"));
    for (int round = 0; round < 3; ++round) {
        int stream;
        const int handle = Live(&stream);
        ASSERT_EQ(OpenPlayer(handle), DRSA_OK);
        // Hides the fixture's sink and lives for one round only, so the stream has to be closed
        // before the round ends.
        MemorySink sink;
        ASSERT_EQ(table->StreamPlay(handle, sink.Sink()), DRSA_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> delivered{0};
        ASSERT_EQ(table->StreamMediaCB(
                      handle,
                      [](int, const MediaFrameRecord*, void* u) { return ++*static_cast<std::atomic<int>*>(u), 0; },
                      &delivered),
                  DRSA_OK);
        std::thread library([&] {
            // Goes round the clip until told to stop, and so keeps firing during the unload, the
            // load and the close, and for a while after it.
            for (size_t i = 0; !stop; i = (i + 1) % feed.records.size())
                k2v->FireRecord(stream, &feed.records[i]);
        });
        // Waits for 30 deliveries, so the frames are really flowing when the unload begins.
        while (delivered < 30)
            std::this_thread::yield();
        // The answers of these three calls are not checked; the round passes if nothing crashes or
        // hangs and the close succeeds.
        table->StreamUnloadDecoder(handle);
        table->StreamLoadDecoder(handle);
        table->StreamPlay(handle, sink.Sink());
        EXPECT_EQ(service->RealStreamDisconnect(handle), DRSA_OK);
        // Set after the close, so that the close itself still meets incoming frames.
        stop = true;
        library.join();
    }
}

// A callback may close its own stream: the close returns at once, the
// player and its port go at once, and the entry goes when the dispatch
// returns. Meanwhile the handle may already serve a new stream, whose
// frames reach only its own callback.
TEST_F(StreamTableTest, ACallbackMayCloseItsOwnStreamAndItsEntryGoesWhenTheDispatchReturns)
{
    const Feed feed = MakeFeed(testsupport::ClipFrames("h264_352x288_baseline.h264"));
    int first_stream;
    const int first = Live(&first_stream);
    ASSERT_EQ(OpenPlayer(first), DRSA_OK);
    ASSERT_EQ(table->StreamPlay(first, sink.Sink()), DRSA_OK);
    ASSERT_GE(table->PlayerPort(first), 0);
    // Carries the test's state into the callbacks, which get just one user pointer. calls counts
    // frames of the first stream, new_calls those of the stream that takes over its handle.
    struct Inside {
        std::function<void(int)> act;
        int calls = 0, new_calls = 0;
    } in;
    // The starting values differ from the expected ones, so a step that never ran shows up as a
    // failure.
    int closed = -1, entries_after_close = -1, port_after_close = 0, reopened = -1, reopened_stream = -1;
    in.act = [&](int h) {
        // Runs on the thread that is dispatching the frame. If this close waited for the dispatch
        // to end, as a close from another thread does, it would wait for itself.
        closed = service->RealStreamDisconnect(h);
        entries_after_close = table->EntriesInUse();
        port_after_close = table->PlayerPort(h);
        // Opened while the old dispatch is still under way, so for a moment the old and the new
        // entry exist side by side.
        reopened = Live(&reopened_stream);
    };
    // Captures nothing, which lets it turn into the plain function pointer StreamMediaCB takes;
    // act is reached through the user pointer.
    auto own = [](int h, const MediaFrameRecord*, void* u) {
        auto* in = static_cast<Inside*>(u);
        ++in->calls;
        in->act(h);
        return 0;
    };
    ASSERT_EQ(table->StreamMediaCB(first, own, &in), DRSA_OK);
    EXPECT_EQ(k2v->FireRecord(first_stream, &feed.records[0]), 1);
    EXPECT_EQ(in.calls, 1);
    EXPECT_EQ(closed, DRSA_OK);
    EXPECT_EQ(entries_after_close, 1) << "the closing entry stays until its dispatch returned";
    EXPECT_EQ(port_after_close, -1) << "the player went with the close";
    EXPECT_EQ(reopened, first) << "the freed handle is taken again";
    EXPECT_EQ(table->EntriesInUse(), 1) << "only the new stream's";

    ASSERT_EQ(table->StreamMediaCB(reopened, [](int, const MediaFrameRecord*, void* u) {
        return ++static_cast<Inside*>(u)->new_calls, 0;
    }, &in), DRSA_OK);
    EXPECT_EQ(k2v->FireRecord(reopened_stream, &feed.records[0]), 1);
    // The fake answers 0 for an id it no longer has and 1 for a stream it still serves.
    EXPECT_EQ(k2v->FireRecord(first_stream, &feed.records[0]), 0) << "the old stream is gone in the library too";
    // Still 1: the former callback was not called for the new stream, although both had the same
    // handle.
    EXPECT_EQ(in.calls, 1);
    EXPECT_EQ(in.new_calls, 1);
    EXPECT_EQ(service->RealStreamDisconnect(reopened), DRSA_ERR_STREAM_TABLE) << "closed; it had no player";
    EXPECT_EQ(table->EntriesInUse(), 0);
}

// Library threads deliver frames while the caller keeps replacing and
// clearing the frame callback: once a change returned, no call of the
// former callback is running and none starts.
TEST_F(StreamTableTest, NoCallOfAReplacedCallbackRunsOnceTheChangeReturned)
{
    const Feed feed = MakeFeed(testsupport::ClipFrames("h264_352x288_baseline.h264"));
    int stream;
    // No player is opened: the caller's callback gets its frames without one.
    const int handle = Live(&stream);
    // One for each callback registered, so a late call can be traced to the callback it belongs
    // to. after_retired counts calls that began after the change had returned.
    struct Target {
        std::atomic<int> running{0};
        std::atomic<bool> retired{false};
        std::atomic<int> calls{0}, after_retired{0};
    };
    auto proc = [](int, const MediaFrameRecord*, void* u) {
        auto* t = static_cast<Target*>(u);
        ++t->running;
        ++t->calls;
        if (t->retired)
            ++t->after_retired;
        // Gives up the processor in the middle of a call, which makes it likelier that a change of
        // callback meets one in progress.
        std::this_thread::yield();
        --t->running;
        return 0;
    };
    // Declared before the threads and kept to the end, so even a wrongly late call would write to
    // memory that still exists.
    std::array<Target, 40> targets;
    std::atomic<bool> stop{false};
    std::vector<std::thread> library;
    // Three threads fire at the same stream, so several calls of one callback can be running when
    // it is replaced.
    for (int i = 0; i < 3; ++i)
        library.emplace_back([&] {
            for (size_t f = 0; !stop; f = (f + 1) % feed.records.size())
                k2v->FireRecord(stream, &feed.records[f]);
        });
    Target* current = nullptr;
    for (Target& next : targets) {
        // Halfway, the callback is cleared before the next one is set.
        if (&next - targets.data() == 20) {
            ASSERT_EQ(table->StreamMediaCB(handle, nullptr, nullptr), DRSA_OK);
            // Nothing may be running as soon as the clearing has returned. The target is marked
            // retired after that, so no permitted call is counted as late.
            if (current) {
                EXPECT_EQ(current->running.load(), 0);
                current->retired = true;
            }
            current = nullptr;
        }
        ASSERT_EQ(table->StreamMediaCB(handle, proc, &next), DRSA_OK);
        if (current) {
            EXPECT_EQ(current->running.load(), 0) << "a call of the former callback still ran";
            current->retired = true;
        }
        current = &next;
        // Each callback has to be in real use before it is replaced; otherwise the change would
        // have nothing to wait for.
        while (next.calls < 3)
            std::this_thread::yield();
    }
    // The last callback is removed while the threads still fire, which tests clearing once more.
    ASSERT_EQ(table->StreamMediaCB(handle, nullptr, nullptr), DRSA_OK);
    EXPECT_EQ(current->running.load(), 0);
    current->retired = true;
    stop = true;
    for (auto& t : library)
        t.join();
    // Read after the join, when no thread is left that could still add to the counts.
    for (const Target& t : targets)
        EXPECT_EQ(t.after_retired.load(), 0);
    // The stream does close; the code reports that it had no player.
    EXPECT_EQ(service->RealStreamDisconnect(handle), DRSA_ERR_STREAM_TABLE);
}

}  // namespace
