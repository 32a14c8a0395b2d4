// The media-file player's sound on the library linked into the test: an
// MP4-family file carrying the fixture's 440 Hz A-law tone reaches the
// platform's sound output (a test backend) as 440 Hz while sound is on, and
// nothing reaches it once sound is off.
#include <cinevok.h>
#include <memory_sink.h>
#include <talk_audio_testing.h>
#include <test_support.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// Plays one generated file twice through the player, first with sound on and then with it off, and
// compares the samples a test backend collected. The progress callback counts each report of
// exactly 100.0 as one end of the file, and the test body sleeps on that count before it looks at
// the output. The count is not reset between plays, so the second play is awaited as end number
// two. The backend is put in place before the player is created and taken out after it is
// destroyed.
struct EndOfFile {
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    static int Proc(int, double percent, int64_t, uint64_t user)
    {
        auto* self = reinterpret_cast<EndOfFile*>(uintptr_t(user));
        if (percent == 100.0) {
            std::lock_guard<std::mutex> lk(self->m);
            ++self->ends;
            self->cv.notify_all();
        }
        return 0;
    }
    bool Wait(int count)
    {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is tested before sleeping, so an end that came before this call still
        // counts; false means 30 seconds passed without enough ends.
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return ends >= count; });
    }
};

}  // namespace

TEST(CinevokSound, ToneReachesTheOutputOnlyWhileSoundIsOn)
{
    testsupport::TempDir dir("cinevok-sound");
    const std::string path = dir.file("alaw.mov");
    const std::string clips = std::string(TALVORO_FIXTURE_DIR) + "/clips/";
    // Both inputs are raw streams with no container to describe them, so frame rate, sample rate
    // and channel count must be given here.
    const auto made = testsupport::Run({"ffmpeg", "-v", "error", "-f", "h264", "-framerate", "25", "-i",
                                        clips + "h264_352x288_baseline.h264", "-f", "alaw", "-ar", "8000", "-ac", "1",
                                        "-i", clips + "tone.alaw", "-c", "copy", "-shortest", "-y", path});
    ASSERT_EQ(made.status, 0) << made.err;

    auto backend = std::make_shared<audio::TestBackend>();
    audio::SetBackend(backend);
    ASSERT_EQ(Cinevok_Create(), 0);
    framix::MemorySink sink;
    EndOfFile end;
    int h = -1;
    ASSERT_EQ(Cinevok_OpenFile(&h, path.c_str()), 0);
    ASSERT_EQ(Cinevok_SetWindow(h, sink.Sink()), 0);
    ASSERT_EQ(Cinevok_SetProgressCB(h, &EndOfFile::Proc, uint64_t(uintptr_t(&end))), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_SOUND_ON), 0);
    ASSERT_EQ(Cinevok_SetSpeed(h, 0, 16), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
    ASSERT_TRUE(end.Wait(1));

    auto outputs = backend->Outputs();
    ASSERT_EQ(outputs.size(), 1u) << "opened when the sound came";
    size_t heard = 0;
    {
        std::lock_guard lock(outputs[0]->mu);
        heard = outputs[0]->samples.size();
        EXPECT_GT(heard, 8000u) << "more than a second of the tone";
        EXPECT_NEAR(audio::ToneFrequency(outputs[0]->samples, 8000), 440.0, 10.0);
    }

    // Sound off: the output closes and the file played again adds nothing.
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_SOUND_OFF), 0);
    {
        std::lock_guard lock(outputs[0]->mu);
        EXPECT_TRUE(outputs[0]->closed);
    }
    ASSERT_EQ(Cinevok_SetPosition(h, CINEVOK_POS_MS, 0), 0);
    ASSERT_EQ(Cinevok_Control(h, CINEVOK_PLAY), 0);
    ASSERT_TRUE(end.Wait(2));
    // Still the single output of the first play: playing with sound off must not open another.
    EXPECT_EQ(backend->Outputs().size(), 1u);
    {
        std::lock_guard lock(outputs[0]->mu);
        EXPECT_EQ(outputs[0]->samples.size(), heard);
    }
    EXPECT_EQ(Cinevok_Close(h), 0);
    Cinevok_Destroy();
    audio::SetBackend(nullptr);
}
