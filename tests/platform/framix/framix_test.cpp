// The video play library stand-in: decoding of the fixture clips from raw
// files and from stream input into a memory sink, picture control on raw
// files, snapshots read back by ffprobe, sound, draw callbacks, ports and
// the source buffer's back-pressure.
#include "audio.h"
#include "framix.h"
#include "memory_sink.h"
#include "test_clips.h"
#include "test_support.h"

#include "talk_audio_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using framix::MemorySink;
using testsupport::Probe;
using testsupport::ProbeValue;

// Each clip in the parameter list below has 50 pictures, 40 ms apart, so a whole run goes from 0
// ms to 49 * 40 = 1960 ms.
constexpr int kClipFrames = 50;
// The value has no meaning of its own; PlayFile checks that the same number comes back in the
// notice.
constexpr unsigned kEndMessage = 0x47E;

// The file is named after the clip, so writing the same clip twice into one directory replaces the
// first file. A failed write is recorded with EXPECT, which does not stop the test: the path is
// returned all the same and the open that follows fails too.
std::string WriteRaw(const testsupport::TempDir& dir, const std::string& clip, const std::string& audio = {})
{
    const std::string path = dir.file(clip + ".prv");
    EXPECT_TRUE(framebuilder::WriteFrameStreamFile(path, testsupport::ClipFrames(clip, audio)));
    return path;
}

// The end-of-file message of a port, as a caller's message hub gets it.
struct EndNotice {
    // Guards count, message and port, which the callback writes while the test may be waiting for
    // them.
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    unsigned message = 0;
    intptr_t port = -1;
    // The target holds the address of this object, so a notice has to stay where it was built for
    // as long as a port may call it. The first value after the message number carries the port.
    FramixMessageTarget target{this, [](void* user, unsigned msg, intptr_t wparam, intptr_t) {
                                   auto* self = static_cast<EndNotice*>(user);
                                   std::lock_guard<std::mutex> lk(self->m);
                                   ++self->count;
                                   self->message = msg;
                                   self->port = wparam;
                                   self->cv.notify_all();
                               }};
    // Returns at once when the message has already come, because the count is tested before the
    // wait, and returns false after the timeout. The count is not cleared here, so waiting for a
    // second message needs the caller to set it back to 0.
    bool Wait(std::chrono::milliseconds t = 20s)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, t, [&] { return count > 0; });
    }
};

// A locked port, closed and unlocked at the end of the test.
struct LockedPort {
    // Negative when no port is free; the destructor then has nothing to unlock.
    int port = Framix_LockNewPort();
    ~LockedPort()
    {
        if (port >= 0)
            Framix_UnlockPort(port);
    }
};

// Plays a raw file to its end at the given speed; the sink's record.
MemorySink::Stats PlayFile(const std::string& path, int speed = 16)
{
    MemorySink sink;  // outlives the port that shows into it
    LockedPort p;
    EXPECT_GE(p.port, 0);
    EndNotice end;
    EXPECT_EQ(Framix_OpenFile(p.port, path.c_str()), 1);
    EXPECT_EQ(Framix_SetFileEndMsg(p.port, &end.target, kEndMessage), 1);
    // Shows only that an open file accepts a speed before Play; the call after Play is the one
    // that sets the pace.
    EXPECT_EQ(Framix_SetPlaySpeed(p.port, speed), 1);
    EXPECT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    EXPECT_EQ(Framix_SetPlaySpeed(p.port, speed), 1);  // Play starts at normal speed
    // The end message is what tells that the file has played out. The record is taken after the
    // close, so it covers the whole run.
    EXPECT_TRUE(end.Wait());
    EXPECT_EQ(end.message, kEndMessage);
    EXPECT_EQ(end.port, p.port);
    EXPECT_EQ(Framix_CloseFile(p.port), 1);
    return sink.Snapshot();
}

struct ClipCase {
    // Becomes the end of the test's name, where GoogleTest allows only letters, digits and
    // underscores and needs each name to be unique. The file name, with its dots, could not be
    // used for that.
    const char* name;
    const char* clip;
};

class FramixClips : public testing::TestWithParam<ClipCase> {};

// Plays the clip from a file twice and then as a stream, and compares checksums. The second file
// run shows that decoding is repeatable, without which the comparison of file and stream would
// prove nothing.
TEST_P(FramixClips, FileAndLiveStreamDecodeEveryFrameAtFfprobesSizeWithStablePixels)
{
    const ClipCase& c = GetParam();
    testsupport::TempDir dir("framix");
    const std::string path = WriteRaw(dir, c.clip);
    // The expected size is read from the clip itself, so a new clip needs no size in the table,
    // but it must have 50 pictures at 40 ms.
    const std::string probe = Probe(testsupport::ClipPath(c.clip), "stream=width,height");
    const int width = std::stoi(ProbeValue(probe, "width"));
    const int height = std::stoi(ProbeValue(probe, "height"));

    const MemorySink::Stats first = PlayFile(path);
    EXPECT_EQ(first.pictures, uint64_t(kClipFrames));
    EXPECT_EQ(first.width, width);
    EXPECT_EQ(first.height, height);
    ASSERT_EQ(first.frame_numbers.size(), size_t(kClipFrames));
    EXPECT_EQ(first.frame_numbers.front(), 1u);
    EXPECT_EQ(first.frame_numbers.back(), uint32_t(kClipFrames));
    // Times count from 0 at the first picture, so the last of 50 is at 49 * 40 = 1960 ms.
    EXPECT_EQ(first.played_ms.back(), (kClipFrames - 1) * 40);
    EXPECT_EQ(PlayFile(path).checksum, first.checksum) << "same pictures on a second run";

    // The same frames as a live stream, in pieces of odd sizes.
    MemorySink sink;  // outlives the port that shows into it
    LockedPort p;
    // Mode 0 is used for live streams and mode 1 for recorded ones; the mode is set before the
    // stream is opened.
    ASSERT_EQ(Framix_SetStreamOpenMode(p.port, 0), 1);
    uint8_t block[STREAM_HEADER_BLOCK_SIZE];
    stream_header_block_default(block);
    // The buffer is made large because the loop below does not try again: one refused piece fails
    // the test.
    ASSERT_EQ(Framix_OpenStream(p.port, block, sizeof block, 8192000), 1);
    ASSERT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    const std::vector<uint8_t> bytes = framebuilder::Serialize(testsupport::ClipFrames(c.clip));
    for (size_t at = 0; at < bytes.size();) {
        // Pieces of 777 bytes pay no heed to where frames begin and end, so headers and payloads
        // get cut anywhere and the port has to join them again. The last piece is whatever is
        // left.
        const size_t n = std::min<size_t>(777, bytes.size() - at);
        ASSERT_EQ(Framix_InputData(p.port, bytes.data() + at, unsigned(n)), 1);
        at += n;
    }
    // No end message is set up for the stream, so the picture count tells when everything has been
    // shown. Closing has to come after this wait.
    ASSERT_TRUE(sink.WaitFor(kClipFrames, 20s));
    EXPECT_EQ(Framix_CloseStream(p.port), 1);
    const MemorySink::Stats live = sink.Snapshot();
    EXPECT_EQ(live.pictures, uint64_t(kClipFrames));
    EXPECT_EQ(live.checksum, first.checksum) << "stream and file decode alike";
    // Counted after the close: the sink was cleared once in the whole run.
    EXPECT_EQ(live.clears, 1u);
}

INSTANTIATE_TEST_SUITE_P(Clips, FramixClips,
                         testing::Values(ClipCase{"H264_352x288_baseline", "h264_352x288_baseline.h264"},
                                         ClipCase{"H264_640x360_high", "h264_640x360_high.h264"},
                                         ClipCase{"H264_640x360_four_slices", "h264_640x360_slices.h264"},
                                         ClipCase{"H265_352x288_main", "h265_352x288_main.hevc"},
                                         ClipCase{"H265_640x360_main", "h265_640x360_main.hevc"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A paused port on a raw file whose first picture is shown.
class FramixFileControl : public testing::Test {
protected:
    // A failed ASSERT in here makes GoogleTest skip the test body, so the tests can rely on an
    // open, paused port with frame 1 in the sink. The clip has sound as well, though these tests
    // look only at pictures and times.
    void SetUp() override
    {
        path_ = WriteRaw(dir_, "h264_352x288_baseline.h264", "tone.alaw");
        ASSERT_GE(p_.port, 0);
        ASSERT_EQ(Framix_OpenFile(p_.port, path_.c_str()), 1);
        ASSERT_EQ(Framix_Play(p_.port, sink_.Sink()), 1);
        ASSERT_EQ(Framix_Pause(p_.port, 1), 1);
        Step(1);
    }
    // One step forward; waits for its picture.
    void Step(uint64_t expect_pictures)
    {
        // The number given is the sink's total since the start of the test, not the pictures of
        // this step. A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(Framix_OneByOne(p_.port), 1);
        ASSERT_TRUE(sink_.WaitFor(expect_pictures, 10s));
    }
    // Needs at least one picture in the sink, as back() on an empty list is undefined; SetUp has
    // seen to that.
    uint32_t Shown() const { return sink_.Snapshot().frame_numbers.back(); }

    // Declared first and so destroyed last, after the port that reads a file in this directory has
    // been closed.
    testsupport::TempDir dir_{"framix-control"};
    std::string path_;
    MemorySink sink_;  // outlives the port that shows into it
    LockedPort p_;
};

TEST_F(FramixFileControl, StepsForwardAndBackSeekToKeyFramesAndReportTimes)
{
    // Whole seconds: 50 frames of 40 ms make 2000 ms.
    EXPECT_EQ(Framix_GetFileTime(p_.port), 2u);
    EXPECT_EQ(Framix_GetCurrentFrameNum(p_.port), 1u);
    EXPECT_EQ(Framix_GetPlayedTimeEx(p_.port), 0u) << "0 ms at the first frame counts as no value";
    Step(2);
    Step(3);
    EXPECT_EQ(Framix_GetCurrentFrameNum(p_.port), 3u);
    // Frame 3 begins two intervals after the first, at 2 * 40 = 80 ms.
    EXPECT_EQ(Framix_GetPlayedTimeEx(p_.port), 80u);
    EXPECT_EQ(Framix_GetAbsoluteTime(p_.port), 1700000000u);

    // Seeks land on the key frame at or before the position (GOP 25 = 1 s).
    struct Seek {
        // Frame 26 is at 25 * 40 = 1000 ms. So 1000 lands right on it, 999 falls back to frame 1,
        // and 5000, far past the last frame at 1960 ms, still gives the last key frame instead of
        // an error.
        uint32_t ms;
        uint32_t frame;
    } seeks[] = {{1500, 26}, {1000, 26}, {999, 1}, {5000, 26}};
    // One picture from SetUp and two from the steps above. From here on the counter has to follow
    // each call that shows something.
    uint64_t pictures = 3;
    for (const Seek& s : seeks) {
        SCOPED_TRACE(s.ms);
        ASSERT_EQ(Framix_SetPlayedTimeEx(p_.port, s.ms), 1);
        // A seek shows a picture even when it lands on the frame already shown, as the second one
        // does, going from 26 to 26; the count therefore rises every time.
        ASSERT_TRUE(sink_.WaitFor(++pictures, 10s));
        EXPECT_EQ(Shown(), s.frame);
        // This call gives whole seconds, so frame 26 is (26 - 1) / 25 = 1 and frame 1 is 0.
        EXPECT_EQ(Framix_GetPlayedTime(p_.port), (s.frame - 1) / 25);
    }

    // From frame 26 (a key frame) back to 25 and 24: decoded from frame 1.
    for (uint32_t expect : {25u, 24u}) {
        // The frames decoded on the way must not be left as the shown picture: one step back adds
        // one to the expected count, and the sink's last frame has to be the one stepped to.
        ASSERT_EQ(Framix_OneByOneBack(p_.port), 1);
        ASSERT_TRUE(sink_.WaitFor(++pictures, 10s));
        EXPECT_EQ(Shown(), expect);
    }
    // Frame 24 is 23 intervals in, at 920 ms.
    EXPECT_EQ(Framix_GetPlayedTimeEx(p_.port), 23u * 40);
    // Three pictures, four seeks and two steps back make nine, so this is the tenth. It also shows
    // that stepping forward goes on from the frame reached by stepping back.
    Step(++pictures);
    EXPECT_EQ(Shown(), 25u);
}

TEST_F(FramixFileControl, SpeedStepsStopAtSixteenTimesEitherWay)
{
    // From normal speed four doublings give 2, 4, 8 and 16 times; the fifth would pass the limit
    // and is refused.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Framix_Fast(p_.port), 1);
    EXPECT_EQ(Framix_Fast(p_.port), 0);
    EXPECT_EQ(Framix_GetLastError(p_.port), unsigned(FRAMIX_ERR_SPEED));
    // Eight halvings lead from 16 times through normal speed, reached after four, down to a
    // sixteenth; the ninth is refused. The refused Fast above must not have changed the speed, or
    // these counts would be off.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Framix_Slow(p_.port), 1);
    EXPECT_EQ(Framix_Slow(p_.port), 0);
    EXPECT_EQ(Framix_SetPlaySpeed(p_.port, 3), 0) << "not a power of two";
    // Slow speeds are written as negative numbers, so -16 is the slow limit and is still accepted.
    EXPECT_EQ(Framix_SetPlaySpeed(p_.port, -16), 1);
}

TEST(FramixSpeed, NormalSpeedKeepsTheClipsTimeAndSixteenTimesShowsEveryPicture)
{
    testsupport::TempDir dir("framix-speed");
    const std::string path = WriteRaw(dir, "h264_352x288_baseline.h264");
    auto timed = [&](int speed) {
        const auto t0 = std::chrono::steady_clock::now();
        // The time measured includes opening and closing the file. That can only make it longer,
        // so it does no harm to the lower bound checked below.
        EXPECT_EQ(PlayFile(path, speed).pictures, uint64_t(kClipFrames));
        return std::chrono::steady_clock::now() - t0;
    };
    // 49 frame intervals of 40 ms can never be shown faster than 1.96 s.
    // How much faster 16 times runs depends on the machine's decoding
    // speed, so it is not asserted here.
    EXPECT_GE(timed(1), 1960ms);
    // The time is thrown away; what counts is the check inside the lambda that all 50 pictures are
    // shown at this speed too.
    timed(16);
}

// Plays the same file twice on one port, first with sound and then without, and reads the output's
// sample count after each run.
TEST(FramixSound, TheSoundPortsAudioReachesTheOutputAndStopSoundEndsIt)
{
    testsupport::TempDir dir("framix-sound");
    const std::string path = WriteRaw(dir, "h264_352x288_baseline.h264", "tone.alaw");
    auto null_output = std::make_shared<framix::NullAudioOutput>();
    // The output is shared by the whole process, not tied to a port, so it is taken away again at
    // the end to keep it from later tests.
    framix::SetAudioOutput(null_output);
    MemorySink sink;  // outlives the port that shows into it
    LockedPort p;
    EndNotice end;
    ASSERT_EQ(Framix_OpenFile(p.port, path.c_str()), 1);
    ASSERT_EQ(Framix_SetFileEndMsg(p.port, &end.target, kEndMessage), 1);
    // Sound is turned on before Play so that it starts with the first sample; the exact total
    // below depends on that.
    ASSERT_EQ(Framix_PlaySound(p.port), 1);
    ASSERT_EQ(Framix_SetVolume(p.port, 0x8000), 1);
    ASSERT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    ASSERT_EQ(Framix_SetPlaySpeed(p.port, 16), 1);
    ASSERT_TRUE(end.Wait());
    // Two seconds at 8000 samples each make 16000. Playing at 16 times must not leave any of them
    // out.
    EXPECT_EQ(null_output->Samples(), 16000u) << "2 s of 8000 Hz G.711";

    // Takes no port, unlike PlaySound: it stops the sound of whichever port has it.
    EXPECT_EQ(Framix_StopSound(), 1);
    // Going back to the start after the end plays the clip again, with a second end message to
    // wait for. The sample count must not move during that run.
    ASSERT_EQ(Framix_SetPlayedTimeEx(p.port, 0), 1);
    end.count = 0;
    ASSERT_TRUE(end.Wait());
    EXPECT_EQ(null_output->Samples(), 16000u) << "no sound after StopSound";
    Framix_CloseFile(p.port);
    framix::SetAudioOutput(nullptr);
}

// The same two runs as in the test above, but with the platform's test backend in place, so that
// what is checked is when an output is opened and closed.
TEST(FramixSound, WithoutAnOutputOfItsOwnTheSoundGoesToThePlatformsOutput)
{
    testsupport::TempDir dir("framix-platform-sound");
    const std::string path = WriteRaw(dir, "h264_352x288_baseline.h264", "tone.alaw");
    auto backend = std::make_shared<audio::TestBackend>();
    audio::SetBackend(backend);
    // With no output of its own set, the library has to turn to the backend installed just above.
    framix::SetAudioOutput(nullptr);
    MemorySink sink;
    LockedPort p;
    EndNotice end;
    ASSERT_EQ(Framix_OpenFile(p.port, path.c_str()), 1);
    ASSERT_EQ(Framix_SetFileEndMsg(p.port, &end.target, kEndMessage), 1);
    ASSERT_EQ(Framix_PlaySound(p.port), 1);
    ASSERT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    ASSERT_EQ(Framix_SetPlaySpeed(p.port, 16), 1);
    ASSERT_TRUE(end.Wait());
    auto outputs = backend->Outputs();
    ASSERT_EQ(outputs.size(), 1u) << "opened when sound started";
    size_t heard = 0;
    {
        // The output's fields are read under its own lock, as sound may still be arriving from
        // elsewhere.
        std::lock_guard lock(outputs[0]->mu);
        // Blocks the output dropped count as 320 samples each. At 16 times speed some may be
        // dropped, so the test asks only that something was heard, not for an exact number.
        heard = outputs[0]->samples.size() + outputs[0]->dropped * 320;
        int16_t peak = 0;
        for (int16_t v : outputs[0]->samples)
            peak = std::max<int16_t>(peak, int16_t(std::abs(v)));
        EXPECT_GT(peak, 1000) << "the clip's tone, not silence";
    }
    EXPECT_GT(heard, 0u);
    EXPECT_EQ(Framix_StopSound(), 1);
    {
        std::lock_guard lock(outputs[0]->mu);
        EXPECT_TRUE(outputs[0]->closed) << "closed when sound stopped";
    }
    ASSERT_EQ(Framix_SetPlayedTimeEx(p.port, 0), 1);
    end.count = 0;
    ASSERT_TRUE(end.Wait());
    // Still the one output from the first run: playing again after StopSound opened no other.
    EXPECT_EQ(backend->Outputs().size(), 1u) << "no sound after StopSound";
    Framix_CloseFile(p.port);
    // The backend is shared by the process too, so it is removed for the tests that follow.
    audio::SetBackend(nullptr);
}

TEST(FramixPicture, DrawCallbacksRegionAndSnapshotsReadBackByFfprobe)
{
    testsupport::TempDir dir("framix-picture");
    const std::string path = WriteRaw(dir, "h264_640x360_high.h264");
    MemorySink sink;  // outlives the port that shows into it
    LockedPort p;
    ASSERT_EQ(Framix_OpenFile(p.port, path.c_str()), 1);

    // Three bytes for each pixel and 1024 more for the headers of the image file.
    std::vector<uint8_t> buffer(640 * 360 * 3 + 1024);
    unsigned size = unsigned(buffer.size());
    // The file is open but nothing has been played, so there is no picture to take yet.
    EXPECT_EQ(Framix_SnapBMP(p.port, buffer.data(), &size, 640, 360, 0), 0);
    EXPECT_EQ(Framix_GetLastError(p.port), unsigned(FRAMIX_ERR_NO_PICTURE));
    // Started at -1 so that a 0 afterwards must have been written by the call, which succeeds even
    // without a picture.
    int w = -1, h = -1;
    ASSERT_EQ(Framix_GetPictureSize(p.port, &w, &h), 1);
    EXPECT_EQ(w, 0) << "no size before the first picture";

    std::atomic<int> draws{0};
    std::atomic<DrawContext*> seen{nullptr};
    // A lambda without captures can be passed as a plain function pointer, so its state has to
    // come through the user pointer.
    auto draw = [](int, DrawContext* dc, void* user) {
        auto* pair = static_cast<std::pair<std::atomic<int>*, std::atomic<DrawContext*>*>*>(user);
        ++*pair->first;
        *pair->second = dc;
    };
    // The port keeps only the address of this pair, so it must live until the callback is cleared
    // below.
    std::pair<std::atomic<int>*, std::atomic<DrawContext*>*> user{&draws, &seen};
    ASSERT_EQ(Framix_RigisterDrawFun_Ex(p.port, draw, &user), 1);
    // The top left quarter of the 640x360 picture. The sink should then get 320x180, not the whole
    // picture.
    const int region[4] = {0, 0, 320, 180};
    ASSERT_EQ(Framix_SetDisplayRegion(p.port, 0, region, nullptr, 1), 1);
    ASSERT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    ASSERT_EQ(Framix_Pause(p.port, 1), 1);
    ASSERT_EQ(Framix_OneByOne(p.port), 1);
    ASSERT_TRUE(sink.WaitFor(1, 10s));
    // Clearing the callback waits for the one in flight.
    ASSERT_EQ(Framix_RigisterDrawFun_Ex(p.port, nullptr, nullptr), 1);
    EXPECT_EQ(sink.Snapshot().width, 320);
    EXPECT_EQ(sink.Snapshot().height, 180);
    // Read only after the callback has been cleared, when no call can still be changing the count.
    EXPECT_EQ(draws.load(), 1);
    EXPECT_NE(seen.load(), nullptr) << "the sink's draw context";

    // Region off and a refresh: the same picture again, whole.
    ASSERT_EQ(Framix_SetDisplayRegion(p.port, 0, nullptr, nullptr, 0), 1);
    // The port is still paused, so the second picture in the sink can only come from this refresh.
    ASSERT_EQ(Framix_RefreshPlay(p.port), 1);
    ASSERT_TRUE(sink.WaitFor(2, 10s));
    EXPECT_EQ(sink.Snapshot().width, 640);
    EXPECT_EQ(draws.load(), 1) << "no draw after the callback was cleared";

    struct Snap {
        // The flag chooses JPEG over BMP. Besides the clip's own size there is one with only the
        // width doubled, so the shape need not be kept, and 322x182, which is not a multiple of
        // the 8-pixel blocks JPEG works in.
        int jpeg, width, height;
        const char* codec;
    } snaps[] = {{0, 640, 360, "bmp"}, {1, 640, 360, "mjpeg"}, {0, 1280, 360, "bmp"}, {1, 322, 182, "mjpeg"}};
    for (const Snap& s : snaps) {
        SCOPED_TRACE(std::string(s.codec) + " " + std::to_string(s.width));
        // The cast makes the product a size_t from the first factor on, instead of an int.
        std::vector<uint8_t> out(size_t(s.width) * s.height * 3 + 1024);
        // Goes in as the room in the buffer and comes back as the bytes used, which is how much is
        // written to the file.
        unsigned n = unsigned(out.size());
        ASSERT_EQ(Framix_SnapBMP(p.port, out.data(), &n, s.width, s.height, s.jpeg), 1);
        const std::string file = dir.file(std::string("snap.") + (s.jpeg ? "jpg" : "bmp"));
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before ffprobe opens it. A later case of the same format overwrites it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), n);
        const std::string probe = Probe(file, "stream=codec_name,width,height");
        EXPECT_EQ(ProbeValue(probe, "codec_name"), s.codec);
        EXPECT_EQ(ProbeValue(probe, "width"), std::to_string(s.width));
        EXPECT_EQ(ProbeValue(probe, "height"), std::to_string(s.height));
    }
    // With too little room the call fails but puts the size it needs into the same variable, so a
    // caller can try again with a larger buffer.
    unsigned tiny = 100;
    EXPECT_EQ(Framix_SnapBMP(p.port, buffer.data(), &tiny, 640, 360, 0), 0);
    EXPECT_GT(tiny, 100u) << "the size needed";
    EXPECT_EQ(Framix_CloseFile(p.port), 1);
}

TEST(FramixPorts, LockedPortsAreHandedOutOnceAndHighPortsNeedNoLock)
{
    std::vector<int> ports;
    // Takes ports until none is left. The full number comes out only if the tests before this one
    // have given theirs back.
    for (int p; (p = Framix_LockNewPort()) >= 0;)
        ports.push_back(p);
    EXPECT_EQ(ports.size(), size_t(FRAMIX_LOCKABLE_PORTS));
    EXPECT_EQ(Framix_UnlockPort(ports[5]), 1);
    EXPECT_EQ(Framix_SetStreamOpenMode(ports[5], 0), 0) << "an unlocked port is refused";
    EXPECT_EQ(Framix_GetLastError(ports[5]), unsigned(FRAMIX_ERR_PORT));
    // Port 5 of the list is the only free one now, so the next lock has to return it.
    EXPECT_EQ(Framix_LockNewPort(), ports[5]);
    for (int p : ports)
        EXPECT_EQ(Framix_UnlockPort(p), 1);
    // 127 is the highest port number and works without having been locked; 128 is out of range.
    EXPECT_EQ(Framix_SetStreamOpenMode(127, 1), 1);
    EXPECT_EQ(Framix_SetStreamOpenMode(128, 1), 0);
    // A number that is no port at all gives the port error too.
    EXPECT_EQ(Framix_GetLastError(-1), unsigned(FRAMIX_ERR_PORT));
    EXPECT_EQ(Framix_OpenFile(127, "/nonexistent/file.prv"), 0);
    EXPECT_EQ(Framix_GetLastError(127), unsigned(FRAMIX_ERR_FILE));
}

// A recorded stream through a small buffer: the feeder waits for the
// source-buffer callback whenever a frame is refused, and nothing is lost.
TEST(FramixStream, RecordedStreamFeederHeldBackByTheBufferLosesNoFrame)
{
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        // A running count instead of a flag, so that the feeder can tell a new signal from one it
        // has already seen.
        int signals = 0;
    } gate;
    MemorySink sink;  // outlives the port that shows into it
    LockedPort p;
    ASSERT_EQ(Framix_SetStreamOpenMode(p.port, 1), 1);
    ASSERT_EQ(Framix_OpenStream(p.port, nullptr, 0, 64 * 1024), 1);
    auto on_room = [](int port, unsigned, void* user, void*) {
        auto* g = static_cast<Gate*>(user);
        // Done before the feeder is woken, so the flag is already reset when it starts to fill the
        // buffer again.
        Framix_ResetSourceBufFlag(port);
        std::lock_guard<std::mutex> lk(g->m);
        ++g->signals;
        g->cv.notify_all();
    };
    // The mark is at half of the 64 KB buffer, which leaves the feeder a good amount of room each
    // time it is woken.
    ASSERT_EQ(Framix_SetSourceBufCallBack(p.port, 32 * 1024, on_room, &gate, nullptr), 1);
    ASSERT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    ASSERT_EQ(Framix_SetPlaySpeed(p.port, 16), 1);
    int refusals = 0;
    framebuilder::BuildOptions eight_times;
    // A single run of the clip may be too short to fill the buffer often; eight give the feeder
    // many chances to be refused.
    eight_times.loops = 8;
    const auto frames = testsupport::ClipFrames("h264_640x360_high.h264", {}, eight_times);
    for (const auto& f : frames) {
        // One frame to a call. After a refusal the same frame is sent again, so a refused call
        // must leave none of its bytes in the buffer.
        const std::vector<uint8_t> raw = framebuilder::Serialize({f}, false);
        for (;;) {
            int seen;
            {
                std::lock_guard<std::mutex> lk(gate.m);
                // Taken before the input is tried. If room is made between the refusal and the
                // wait, the count already differs and the wait ends at once; taken after the
                // refusal, that signal would be missed and the feeder could wait for nothing.
                seen = gate.signals;
            }
            if (Framix_InputData(p.port, raw.data(), unsigned(raw.size())))
                break;
            // Only a full buffer is worth waiting for; any other error ends the test here instead
            // of after a ten second wait.
            ASSERT_EQ(Framix_GetLastError(p.port), unsigned(FRAMIX_ERR_BUFFER_FULL));
            ++refusals;
            std::unique_lock<std::mutex> lk(gate.m);
            ASSERT_TRUE(gate.cv.wait_for(lk, 10s, [&] { return gate.signals != seen; }));
        }
    }
    // The last frame is delivered once a following one shows where it ends;
    // the stream has none, so all but one is everything that can be whole.
    ASSERT_TRUE(sink.WaitFor(frames.size() - 1, 20s));
    EXPECT_GT(refusals, 0) << "the 64 KB buffer held the feeder back";
    EXPECT_EQ(Framix_CloseStream(p.port), 1);
}

TEST(FramixStream, ResetDropsBufferedBytesAndCloseWaitsForTheSinkCallback)
{
    MemorySink sink;  // outlives the port that shows into it
    LockedPort p;
    ASSERT_EQ(Framix_SetStreamOpenMode(p.port, 0), 1);
    ASSERT_EQ(Framix_OpenStream(p.port, nullptr, 0, 8192000), 1);
    const std::vector<uint8_t> bytes = framebuilder::Serialize(testsupport::ClipFrames("h265_352x288_main.hevc"));
    // The whole clip goes in with one call while nothing is playing, so the bytes remaining must
    // be exactly those put in.
    ASSERT_EQ(Framix_InputData(p.port, bytes.data(), unsigned(bytes.size())), 1);
    EXPECT_EQ(Framix_GetSourceBufferRemain(p.port), bytes.size()) << "nothing taken before Play";
    ASSERT_EQ(Framix_ResetSourceBuffer(p.port), 1);
    EXPECT_EQ(Framix_GetSourceBufferRemain(p.port), 0u);

    std::atomic<bool> inside{false}, closed{false}, late{false};
    // Set before Play, so no picture is shown without it. The three flags live in this function,
    // and the stream is closed before they go away.
    sink.OnPresent([&](const FramixPicture&) {
        inside = true;
        if (closed)
            late = true;
        std::this_thread::sleep_for(5ms);  // widen the window a close must wait out
        inside = false;
    });
    ASSERT_EQ(Framix_Play(p.port, sink.Sink()), 1);
    ASSERT_EQ(Framix_InputData(p.port, bytes.data(), unsigned(bytes.size())), 1);
    // Three of the 50 pictures are enough: the close then comes in the middle of playing, with
    // more pictures still to show.
    ASSERT_TRUE(sink.WaitFor(3, 10s));
    EXPECT_EQ(Framix_CloseStream(p.port), 1);
    // Set only once the close has returned, so a callback that starts later finds it true and sets
    // late.
    closed = true;
    EXPECT_FALSE(inside.load());
    const uint64_t after = sink.Snapshot().pictures;
    EXPECT_FALSE(late.load());
    EXPECT_EQ(sink.Snapshot().pictures, after);
    EXPECT_EQ(Framix_InputData(p.port, bytes.data(), 100), 0) << "closed";
}

}  // namespace
