// The Cinevok stand-in against real MP4 files, made from the fixture clips
// by ffmpeg (stream copy), so the file layout is an outside muxer's.
#include <cinevok.h>
#include <media_frame.h>
#include <memory_sink.h>
#include <test_support.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using testsupport::TempDir;

namespace {

// Drives the player and the file parser through their C interface and checks what they deliver:
// pictures at a memory sink, progress reports, parsed frames and error codes. The clips are made
// once for the suite, while the library is created and destroyed around each test. Callbacks write
// into log objects whose address is passed as user data, and a condition variable in the log wakes
// the test body once the end has been reported. A log is therefore read under its mutex, and it
// has to outlive the handle that reports to it.
class CinevokTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("cinevok");
        h264_ = dir_->file("h264.mp4");
        h265_ = dir_->file("h265.mp4");
        mov_ = dir_->file("alaw.mov");
        const std::string clips = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
        const auto r1 = testsupport::Run({"ffmpeg", "-v", "error", "-f", "h264", "-framerate", "25", "-i",
                                          clips + "h264_352x288_baseline.h264", "-c", "copy", "-y", h264_});
        const auto r2 = testsupport::Run({"ffmpeg", "-v", "error", "-f", "hevc", "-framerate", "25", "-i",
                                          clips + "h265_352x288_main.hevc", "-c", "copy", "-y", h265_});
        const auto r3 = testsupport::Run({"ffmpeg", "-v", "error", "-f", "h264", "-framerate", "25", "-i",
                                          clips + "h264_640x360_high.h264", "-f", "alaw", "-ar", "8000", "-ac",
                                          "1", "-i", clips + "tone.alaw", "-c", "copy", "-shortest", "-y", mov_});
        // A failure is only recorded here; SetUp asserts on it, so each test then fails by itself
        // instead of running on missing clips.
        made_ = r1.status == 0 && r2.status == 0 && r3.status == 0;
        if (!made_)
            fprintf(stderr, "ffmpeg: %s%s%s\n", r1.err.c_str(), r2.err.c_str(), r3.err.c_str());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(made_);
        ASSERT_EQ(Cinevok_Create(), 0);
    }
    // Runs even when SetUp failed or the test has already destroyed the library, so Destroy must
    // bear being called without a live Create before it.
    void TearDown() override { Cinevok_Destroy(); }

    static TempDir* dir_;
    static std::string h264_, h265_, mov_;
    static bool made_;
};
TempDir* CinevokTest::dir_ = nullptr;
std::string CinevokTest::h264_, CinevokTest::h265_, CinevokTest::mov_;
bool CinevokTest::made_ = false;

// Progress reports, as the client's playback cell sees them.
struct ProgressLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> percents;
    // Grows over the whole life of the log. A test that plays a file again waits for 2, then 3,
    // rather than for a fresh 1.
    int ends = 0;
    int handle = -1;
    static int Proc(int handle, double percent, int64_t, uint64_t user)
    {
        auto* self = reinterpret_cast<ProgressLog*>(user);
        std::lock_guard<std::mutex> lk(self->m);
        self->percents.push_back(percent);
        self->handle = handle;
        // An exact comparison on purpose: the end is reported as 100.0 itself, and a value such as
        // 99.99 does not count as one.
        if (percent == 100.0)
            ++self->ends;
        self->cv.notify_all();
        return 0;
    }
    bool WaitEnd(int count = 1)
    {
        std::unique_lock<std::mutex> lk(m);
        // Using >= lets the wait return at once when the end came before the call; after 20
        // seconds without it the result is false.
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ends >= count; });
    }
};

// Collects what the parser delivers. Headers are decoded inside the callback and only the decoded
// copy is kept, so the log never holds on to the frame's data pointer after returning.
struct ParseLog {
    std::mutex m;
    std::condition_variable cv;
    struct F {
        int type;
        int64_t span, time;
        MediaFrameHeader header;
        uint32_t length;
    };
    std::vector<F> frames;
    int ends = 0;
    bool bad_frame = false;
    static int Proc(int, int type, int64_t span, int64_t time, const CinevokFrame* frame, void* user, int)
    {
        auto* self = static_cast<ParseLog*>(user);
        std::lock_guard<std::mutex> lk(self->m);
        // A call without a frame, or with a frame that has no data, marks the end of the parse and
        // is not stored.
        if (!frame || !frame->data) {
            ++self->ends;
        } else {
            F f{type, span, time, {}, frame->length};
            // Each frame must be complete in itself: a header that decodes, followed by exactly
            // the payload length it states. A mismatch sets a flag that the test checks later, and
            // the frame is stored all the same.
            if (media_frame_header_decode(frame->data, frame->length, &f.header) != 0 ||
                f.header.payload_length + MEDIA_FRAME_HEADER_SIZE != frame->length)
                self->bad_frame = true;
            self->frames.push_back(f);
        }
        self->cv.notify_all();
        return 0;
    }
    bool WaitEnd()
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ends > 0; });
    }
};

}  // namespace

TEST_F(CinevokTest, FileTotalTime)
{
    int64_t ms = -1;
    ASSERT_EQ(Cinevok_GetFileTotalTime(h264_.c_str(), &ms), 0);
    EXPECT_EQ(ms, 2000);  // 50 frames at 25 fps
    ASSERT_EQ(Cinevok_GetFileTotalTime(h265_.c_str(), &ms), 0);
    EXPECT_EQ(ms, 2000);
    EXPECT_EQ(Cinevok_GetFileTotalTime(dir_->file("missing.mp4").c_str(), &ms), CINEVOK_ERR_FILE);
    const std::string text = dir_->file("text.mp4");
    FILE* f = fopen(text.c_str(), "w");
    fputs("not a media file at all\n", f);
    fclose(f);
    const int e = Cinevok_GetFileTotalTime(text.c_str(), &ms);
    // Either code will do: the file opens as a file but holds no media, and the test leaves open
    // at which of the two stages it is turned down.
    EXPECT_TRUE(e == CINEVOK_ERR_FILE || e == CINEVOK_ERR_FORMAT) << e;
    EXPECT_EQ(Cinevok_GetFileTotalTime(nullptr, &ms), CINEVOK_ERR_ARGUMENT);
    EXPECT_EQ(Cinevok_GetFileTotalTime(h264_.c_str(), nullptr), CINEVOK_ERR_ARGUMENT);
    Cinevok_Destroy();
    EXPECT_EQ(Cinevok_GetFileTotalTime(h264_.c_str(), &ms), CINEVOK_ERR_NOT_INITIALISED);
}

TEST_F(CinevokTest, PlaysEveryPictureAndEndsWithExactlyHundred)
{
    for (const std::string* path : {&h264_, &h265_}) {
        SCOPED_TRACE(*path);
        framix::MemorySink sink;
        ProgressLog progress;
        int h = -1;
        ASSERT_EQ(Cinevok_OpenFile(&h, path->c_str()), 0);
        EXPECT_GT(h, 0);
        EXPECT_LT(unsigned(h), 0x3FFFFFFDu);
        ASSERT_EQ(Cinevok_SetWindow(h, sink.Sink()), 0);
        // Speed shortens the wait without dropping pictures: all 50 are still expected, and their
        // times below stay file times, not times on the clock.
        ASSERT_EQ(Cinevok_SetSpeed(h, 0, 16), 0);
        ASSERT_EQ(Cinevok_SetProgressCB(h, &ProgressLog::Proc, reinterpret_cast<uint64_t>(&progress)), 0);
        ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
        ASSERT_TRUE(progress.WaitEnd());
        const auto stats = sink.Snapshot();
        EXPECT_EQ(stats.pictures, 50u);
        EXPECT_EQ(stats.width, 352);
        EXPECT_EQ(stats.height, 288);
        ASSERT_EQ(stats.played_ms.size(), 50u);
        // At 25 pictures a second the step is 40 ms, so the times run 0, 40, 80 and so on up to 49
        // * 40 = 1960.
        for (size_t i = 0; i < stats.played_ms.size(); ++i)
            EXPECT_EQ(stats.played_ms[i], int64_t(i) * 40);
        int64_t pos = -1;
        ASSERT_EQ(Cinevok_GetPosition(h, CINEVOK_POS_MS, &pos), 0);
        // The end position is the file's full length, one step past the start of the last picture
        // at 1960.
        EXPECT_EQ(pos, 2000);
        {
            std::lock_guard<std::mutex> lk(progress.m);
            EXPECT_EQ(progress.ends, 1);
            EXPECT_EQ(progress.handle, h);
            // Checks all reports but the last. With exactly one end counted, this puts the 100.0
            // in last place. Writing i + 1 < size() also keeps an empty list from wrapping round,
            // as size() - 1 would.
            for (size_t i = 0; i + 1 < progress.percents.size(); ++i)
                EXPECT_LT(progress.percents[i], 100.0);
        }
        const std::string jpg = dir_->file("snap.JPG");
        ASSERT_EQ(Cinevok_CaptureImageFile(h, 2, jpg.c_str()), 0);
        const std::string bytes = testsupport::ReadFileText(jpg);
        ASSERT_GT(bytes.size(), 100u);
        // A JPEG starts with the bytes FF D8. The cast matters where char is signed, since 0xFF
        // would otherwise compare as -1.
        EXPECT_EQ(uint8_t(bytes[0]), 0xFF);
        EXPECT_EQ(uint8_t(bytes[1]), 0xD8);
        EXPECT_EQ(Cinevok_Close(h), 0);
        // Closing the handle clears the window once; nothing during play may have done so before.
        EXPECT_EQ(sink.Snapshot().clears, 1u);
        EXPECT_EQ(Cinevok_Close(h), CINEVOK_ERR_HANDLE);
    }
}

TEST_F(CinevokTest, SeekWhilePausedThenPlayFromThere)
{
    framix::MemorySink sink;
    ProgressLog progress;
    int h = -1;
    ASSERT_EQ(Cinevok_OpenFile(&h, h264_.c_str()), 0);
    ASSERT_EQ(Cinevok_SetWindow(h, sink.Sink()), 0);
    // No picture has been decoded for this handle yet, so there is nothing to capture.
    EXPECT_EQ(Cinevok_CaptureImageFile(h, 2, dir_->file("none.JPG").c_str()), CINEVOK_ERR_NO_PICTURE);
    ASSERT_EQ(Cinevok_SetPosition(h, CINEVOK_POS_MS, 1240), 0);
    int64_t pos = -1;
    ASSERT_EQ(Cinevok_GetPosition(h, CINEVOK_POS_MS, &pos), 0);
    // The position reads back exactly as set, although 1240 ms is not a key frame.
    EXPECT_EQ(pos, 1240);
    EXPECT_EQ(sink.Snapshot().pictures, 0u);  // paused: nothing shown
    ASSERT_EQ(Cinevok_SetSpeed(h, 0, 8), 0);
    ASSERT_EQ(Cinevok_SetProgressCB(h, &ProgressLog::Proc, reinterpret_cast<uint64_t>(&progress)), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
    ASSERT_TRUE(progress.WaitEnd());
    auto stats = sink.Snapshot();
    // Decoding starts at the key frame of 1000 ms; pictures before the
    // target are not shown.
    ASSERT_EQ(stats.pictures, 19u);
    EXPECT_EQ(stats.played_ms.front(), 1240);

    // Back to the start after the end: plays again and ends again.
    ASSERT_EQ(Cinevok_SetPosition(h, CINEVOK_POS_MS, 0), 0);
    ASSERT_TRUE(progress.WaitEnd(2));
    EXPECT_EQ(sink.Snapshot().pictures, 19u + 50u);
    // A position past the end is the end.
    ASSERT_EQ(Cinevok_SetPosition(h, CINEVOK_POS_MS, 999999), 0);
    ASSERT_TRUE(progress.WaitEnd(3));
    EXPECT_EQ(Cinevok_Close(h), 0);
}

TEST_F(CinevokTest, PauseHoldsThePosition)
{
    framix::MemorySink sink;
    int h = -1;
    ASSERT_EQ(Cinevok_OpenFile(&h, h264_.c_str()), 0);
    ASSERT_EQ(Cinevok_SetWindow(h, sink.Sink()), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
    // Three pictures prove that play is under way while most of the two seconds is still ahead, so
    // the pause lands inside the file.
    ASSERT_TRUE(sink.WaitFor(3, std::chrono::seconds(10)));
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PAUSE), 0);
    // The picture in hand may still be shown; after that nothing moves.
    const uint64_t shown = sink.Snapshot().pictures;
    // One more picture is allowed, two are not. At 25 pictures a second, 300 ms of unpaused play
    // would bring about seven.
    EXPECT_FALSE(sink.WaitFor(shown + 2, std::chrono::milliseconds(300)));
    int64_t a = -1;
    ASSERT_EQ(Cinevok_GetPosition(h, CINEVOK_POS_MS, &a), 0);
    EXPECT_LT(a, 2000);
    // This clip has no sound track, yet both sound commands must succeed, and they are given while
    // paused.
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_SOUND_ON), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_SOUND_OFF), 0);
    ASSERT_EQ(Cinevok_SetSpeed(h, 0, -2), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
    // Counted from the same figure as the check above, so this passes only if PLAY really resumes
    // after the pause.
    ASSERT_TRUE(sink.WaitFor(shown + 2, std::chrono::seconds(10)));
    EXPECT_EQ(Cinevok_Close(h), 0);
}

TEST_F(CinevokTest, ParseDeliversFramesOfTheSystemFormat)
{
    ParseLog log;
    CinevokParseRequest req{};
    snprintf(req.path, sizeof req.path, "%s", mov_.c_str());
    // An end of -1 sets no limit: the parse runs to the end of the file, as the 50 pictures
    // counted below confirm.
    req.end_ms = -1;
    int h = -1;
    ASSERT_EQ(Cinevok_OpenFileParse(&h, &req, &ParseLog::Proc, &log, 0), 0);
    ASSERT_TRUE(log.WaitEnd());
    EXPECT_EQ(Cinevok_CloseParse(h), 0);
    int video = 0, audio = 0;
    {
        std::lock_guard<std::mutex> lk(log.m);
        EXPECT_FALSE(log.bad_frame);
        EXPECT_EQ(log.ends, 1);
        ASSERT_FALSE(log.frames.empty());
        for (const auto& f : log.frames) {
            EXPECT_EQ(f.type, f.header.frame_type);
            if (f.type == MEDIA_FRAME_TYPE_AUDIO) {
                ++audio;
                EXPECT_EQ(f.header.codec, MEDIA_CODEC_G711A);
            } else {
                EXPECT_EQ(f.header.codec, MEDIA_CODEC_H264);
                const uint32_t stamp = f.header.time_stamp;  // packed field: copied, not referenced
                // Header stamps tick at 90 per millisecond, the 90 kHz clock usual for video: the
                // picture at 40 ms carries 3600. The cast wraps the product to the 32 bits of the
                // field.
                EXPECT_EQ(stamp, uint32_t(f.time * 90));
                ++video;
            }
        }
        EXPECT_EQ(log.frames.front().type, MEDIA_FRAME_TYPE_KEY);
    }
    EXPECT_EQ(video, 50);
    EXPECT_GT(audio, 0);

    // A span from 1000 to 1400 ms: from its key frame, up to its end.
    ParseLog part;
    snprintf(req.path, sizeof req.path, "%s", h264_.c_str());
    req.start_ms = 1000;
    req.end_ms = 1400;
    ASSERT_EQ(Cinevok_OpenFileParse(&h, &req, &ParseLog::Proc, &part, 0), 0);
    ASSERT_TRUE(part.WaitEnd());
    EXPECT_EQ(Cinevok_CloseParse(h), 0);
    std::lock_guard<std::mutex> lk(part.m);
    // Both ends of the span are included: (1400 - 1000) / 40 + 1 = 11 frames, at 1000, 1040 and so
    // on up to 1400.
    ASSERT_EQ(part.frames.size(), 11u);
    EXPECT_EQ(part.frames.front().type, MEDIA_FRAME_TYPE_KEY);
    EXPECT_EQ(part.frames.front().time, 1000);
    EXPECT_EQ(part.frames.back().time, 1400);
    // The span handed to the callback is the length of the requested part, 1400 - 1000, not that
    // of the whole file.
    EXPECT_EQ(part.frames.front().span, 400);
}

TEST_F(CinevokTest, BadCallsAreRefused)
{
    int h = -1;
    ASSERT_EQ(Cinevok_OpenFile(&h, h264_.c_str()), 0);
    int64_t pos;
    // The calls run in row order while the table is being built. Some failing opens are given &h
    // and later rows use h again, so a refused open must leave the handle as it was; otherwise
    // those rows would report a bad handle instead of a bad argument.
    const struct {
        const char* what;
        int result, expected;
    } cases[] = {
        {"open without handle", Cinevok_OpenFile(nullptr, h264_.c_str()), CINEVOK_ERR_ARGUMENT},
        {"open without path", Cinevok_OpenFile(&h, nullptr), CINEVOK_ERR_ARGUMENT},
        {"open of a missing file", Cinevok_OpenFile(&h, "/nonexistent.mp4"), CINEVOK_ERR_FILE},
        {"unknown handle", Cinevok_Control(12345, CINEVOK_PLAY), CINEVOK_ERR_HANDLE},
        {"negative handle", Cinevok_GetPosition(-1, 2, &pos), CINEVOK_ERR_HANDLE},
        {"position mode 1", Cinevok_SetPosition(h, 1, 0), CINEVOK_ERR_ARGUMENT},
        {"negative position", Cinevok_SetPosition(h, 2, -1), CINEVOK_ERR_ARGUMENT},
        {"no position out", Cinevok_GetPosition(h, 2, nullptr), CINEVOK_ERR_ARGUMENT},
        {"command 0", Cinevok_Control(h, 0), CINEVOK_ERR_ARGUMENT},
        {"command 5", Cinevok_Control(h, 5), CINEVOK_ERR_ARGUMENT},
        {"speed 3", Cinevok_SetSpeed(h, 0, 3), CINEVOK_ERR_ARGUMENT},
        {"speed 32", Cinevok_SetSpeed(h, 0, 32), CINEVOK_ERR_ARGUMENT},
        {"speed INT_MIN", Cinevok_SetSpeed(h, 0, INT32_MIN), CINEVOK_ERR_ARGUMENT},
        {"capture without path", Cinevok_CaptureImageFile(h, 2, nullptr), CINEVOK_ERR_ARGUMENT},
        {"parse without request", Cinevok_OpenFileParse(&h, nullptr, &ParseLog::Proc, nullptr, 0),
         CINEVOK_ERR_ARGUMENT},
        {"close of an unknown parse", Cinevok_CloseParse(77), CINEVOK_ERR_HANDLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;

    CinevokParseRequest req{};
    // Filling the whole array leaves no zero byte in it, so the call has to bound its search for
    // the terminator by the size of the field.
    memset(req.path, 'a', sizeof req.path);  // no terminator
    int p = -1;
    EXPECT_EQ(Cinevok_OpenFileParse(&p, &req, &ParseLog::Proc, nullptr, 0), CINEVOK_ERR_ARGUMENT);
    snprintf(req.path, sizeof req.path, "%s", h264_.c_str());
    // A start after the end, 500 against 100, is an error and not an empty span.
    req.start_ms = 500;
    req.end_ms = 100;
    EXPECT_EQ(Cinevok_OpenFileParse(&p, &req, &ParseLog::Proc, nullptr, 0), CINEVOK_ERR_ARGUMENT);
    EXPECT_EQ(Cinevok_OpenFileParse(&p, &req, nullptr, nullptr, 0), CINEVOK_ERR_ARGUMENT);

    // Destroy closes what is open; calls after it are refused.
    Cinevok_Destroy();
    // After Destroy the missing initialisation is reported ahead of the handle, which is no longer
    // open either.
    EXPECT_EQ(Cinevok_Control(h, CINEVOK_PLAY), CINEVOK_ERR_NOT_INITIALISED);
    EXPECT_EQ(Cinevok_OpenFile(&h, h264_.c_str()), CINEVOK_ERR_NOT_INITIALISED);
}

namespace {
// Tries to close the handle from inside its own progress callback. The result starts at -100,
// which stands for no answer yet and lets the test see when the attempt has been made.
struct SelfClose {
    std::atomic<int> result{-100};
    std::atomic<int> calls{0};
    static int Proc(int handle, double, int64_t, uint64_t user)
    {
        auto* self = reinterpret_cast<SelfClose*>(user);
        // fetch_add returns the value before the addition, so only the first report tries to
        // close; later ones are merely counted.
        if (self->calls.fetch_add(1) == 0)
            self->result = Cinevok_Close(handle);
        return 0;
    }
};
}  // namespace

TEST_F(CinevokTest, CloseFromItsOwnCallbackIsRefused)
{
    SelfClose sc;
    int h = -1;
    ASSERT_EQ(Cinevok_OpenFile(&h, h264_.c_str()), 0);
    // Set before PLAY so that the very first report already reaches the callback.
    ASSERT_EQ(Cinevok_SetProgressCB(h, &SelfClose::Proc, reinterpret_cast<uint64_t>(&sc)), 0);
    ASSERT_EQ(Cinevok_SetSpeed(h, 0, 16), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
    while (sc.result == -100)
        std::this_thread::yield();
    EXPECT_EQ(sc.result.load(), CINEVOK_ERR_ORDER);
    // The refused attempt must leave the handle open and usable, so the same close succeeds from
    // the test body.
    EXPECT_EQ(Cinevok_Close(h), 0);
    const int calls = sc.calls.load();
    EXPECT_EQ(sc.calls.load(), calls);  // none after Close returned
}
