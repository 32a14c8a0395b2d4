// Sound through a playback cell, on the players linked into the test
// (framix_static, cinevok_static) so the platform's output is a test
// backend: a PRV carrying the fixture's 440 Hz A-law tone, opened with sound
// on, plays on a Framix port and the tone reaches the output as 440 Hz;
// the same for an MP4 converted from it in the media-file player. Sound
// toggled off closes the output and nothing reaches it afterwards.
#include "frame_builder.h"
#include "playback_cell_harness.h"
#include "stream_helpers.h"
#include "talk_audio_testing.h"
#include "test_clips.h"
#include "test_support.h"

#include <cinevok.h>
#include <framix.h>
#include <gtest/gtest.h>
#include <muxwell.h>

#include <condition_variable>
#include <mutex>

using namespace talvoro;

namespace {

constexpr WindowId kCellWindow = 71;
constexpr int kChannel = 0;

::testing::Environment* const g_jobs = ::testing::AddGlobalTestEnvironment(new playback_test::JobsEnvironment);

struct Converted {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    static int Proc(int, double percent, void* user)
    {
        auto* self = static_cast<Converted*>(user);
        if (percent == 100.0) {
            std::lock_guard lock(self->m);
            self->done = true;
            self->cv.notify_all();
        }
        return 0;
    }
    bool Wait()
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    }
};

class PlaybackCellSoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio::SetBackend(backend_);
        DeviceRecord r;
        r.id = 3;
        r.address = "10.0.0.3";
        r.channel_count = 1;
        r.serial = "SN3";
        r.device_type = kDeviceCamera;
        harness_ = std::make_unique<playback_test::CellHarness>(r, "", kCellWindow);
    }
    void TearDown() override
    {
        harness_.reset();
        audio::SetBackend(nullptr);
    }

    size_t Heard()
    {
        const auto outputs = backend_->Outputs();
        if (outputs.empty())
            return 0;
        std::lock_guard lock(outputs[0]->mu);
        return outputs[0]->samples.size();
    }

    std::shared_ptr<audio::TestBackend> backend_ = std::make_shared<audio::TestBackend>();
    std::unique_ptr<playback_test::CellHarness> harness_;
};

}  // namespace

TEST_F(PlaybackCellSoundTest, TheTonePlaysWhileSoundIsOnAndStopsWhenItIsOff)
{
    testsupport::ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    PlaybackCell& cell = harness_->cell();
    testsupport::TempDir dir("playback_cell_sound");
    const std::string prv = dir.file("2_20240314101500.PRV"), mp4 = dir.file("2_20240314102000.mp4");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(
        prv, testsupport::ClipFrames("h264_352x288_baseline.h264", "tone.alaw")));
    ASSERT_GE(Converter_Initialize(), 0);
    Converted converted;
    int conversion = -1;
    ASSERT_EQ(Converter_CreateFile(&conversion, prv.c_str(), mp4.c_str(), CONVERTER_FORMAT_MP4, &Converted::Proc,
                                   &converted),
              0);
    ASSERT_TRUE(converted.Wait());
    Converter_Destroy(conversion);
    Converter_Release();

    struct Case {
        std::string path;
        HistoryTime start;
        StreamKind kind;
    };
    for (const Case& c : {Case{prv, {2024, 3, 14, 10, 15, 0}, StreamKind::kFramixPort},
                          Case{mp4, {2024, 3, 14, 10, 20, 0}, StreamKind::kCinevok}}) {
        SCOPED_TRACE(c.path);
        backend_ = std::make_shared<audio::TestBackend>();
        audio::SetBackend(backend_);
        HistoryRecord record;
        record.head.value0 = 1;
        record.head.value2 = 2;
        record.head.start = c.start;
        record.head.end = c.start;
        record.head.end.second += 2;
        record.path = c.path;
        // Speed exponent 0, sound on.
        ASSERT_EQ(cell.OpenRecord(c.start, c.start, harness_->session(), &record, 1, 1, kPlaybackLocalFile | 1, kChannel),
                  0);
        ASSERT_TRUE(harness_->Pump([&] { return cell.IsOpen(); }));
        EXPECT_EQ(StreamKindOf(cell.Handle()), c.kind);
        EXPECT_TRUE(cell.Sound());
        // Half a second of the tone.
        ASSERT_TRUE(harness_->Pump([&] { return Heard() >= 4000; })) << Heard();
        auto outputs = backend_->Outputs();
        ASSERT_EQ(outputs.size(), 1u) << "opened when the sound came";
        {
            std::lock_guard lock(outputs[0]->mu);
            EXPECT_NEAR(audio::ToneFrequency(outputs[0]->samples, 8000), 440.0, 10.0);
        }

        // Sound off: the output closes and the rest of the file adds nothing.
        ASSERT_EQ(cell.ToggleSound(), 0);
        EXPECT_FALSE(cell.Sound());
        const size_t heard = Heard();
        {
            std::lock_guard lock(outputs[0]->mu);
            EXPECT_TRUE(outputs[0]->closed);
        }
        // The file's end closes the cell; the close reports 11.
        ASSERT_TRUE(harness_->Pump(
            [&] { return cell.Handle() == kNoStream && harness_->Reported(kEvPlaybackStopped); }));
        EXPECT_GT(harness_->sink().Snapshot().pictures, 0u);
        EXPECT_EQ(backend_->Outputs().size(), 1u);
        EXPECT_EQ(Heard(), heard);
        harness_->ClearMessages();
    }
    // Every port went back.
    const int port = Framix_LockNewPort();
    EXPECT_EQ(port, 0);
    Framix_UnlockPort(port);
}
