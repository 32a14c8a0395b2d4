// The local file player window offscreen: over a scripted Framix port (the
// slider, the time text, the buttons' images, minimum size) and with the
// real libFramix.so playing a raw recording into its surface until the end
// message arrives.
#include "local_player.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QSlider>
#include <thread>
#include <QTimer>

#include "frame_builder.h"
#include "skin_button.h"
#include "test_clips.h"
#include "ui_test_support.h"
#include "video_surface.h"

namespace talvoro {
namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("local_player"));

// Held by shared_ptr from both the test and the port, so the test can still set the played time
// and read the calls after the port has moved into the player.
struct PortLog {
    std::vector<std::string> calls;
    uint32_t played_ms = 0;
};

// Logs just seek, refresh, stop and close; the other calls leave no entry, so exact comparisons of
// the log concern these four.
class ScriptedPort : public ILocalPlayPort {
public:
    explicit ScriptedPort(std::shared_ptr<PortLog> log) : log_(std::move(log)) {}
    bool OpenFile(const std::string&) override { return true; }
    // Kept so that the test can post the end message itself, in place of a decoder.
    void SetFileEndMsg(const FramixMessageTarget* t, unsigned) override { target = t; }
    // In seconds: 3725 = 1 * 3600 + 2 * 60 + 5, which the time text shows as 01:02:05.
    uint32_t GetFileTime() override { return 3725; }
    void SetPicQuality(int) override {}
    void ThrowBFrameNum(unsigned) override {}
    bool Play(VideoSink*) override { return true; }
    void PlaySound() override {}
    uint32_t GetPlayedTimeEx() override { return log_->played_ms; }
    void SetPlayedTimeEx(uint32_t ms) override { log_->calls.push_back("seek " + std::to_string(ms)); }
    void Pause(bool) override {}
    void Fast() override {}
    void RefreshPlay() override { log_->calls.push_back("refresh"); }
    void Stop() override { log_->calls.push_back("stop"); }
    void CloseFile() override { log_->calls.push_back("close"); }
    const FramixMessageTarget* target = nullptr;

private:
    std::shared_ptr<PortLog> log_;
};

TEST(LocalPlayerWindow, SliderTimeTextImagesAndEndFromAnotherThread)
{
    auto log = std::make_shared<PortLog>();
    auto port = std::make_unique<ScriptedPort>(log);
    // Taken before the move empties port; usable only as long as the player keeps the port alive.
    ScriptedPort* raw = port.get();
    LocalPlayer player(nullptr, "/rec/1_20240131120000.prv", std::move(port));
    player.show();
    ui_test::Flush();
    EXPECT_EQ(player.minimumSize(), player.size()) << "never smaller than at its opening";
    EXPECT_TRUE(player.Timer()->isActive());
    EXPECT_EQ(player.Slider()->maximum(), 3725);

    log->played_ms = 1500;
    // Called directly, so the check need not wait for the timer. 1500 ms counts as 2 s in both the
    // text and the slider, not cut down to 1.
    player.Tick();
    EXPECT_EQ(player.TimeLabel()->text().toStdString(), "00:00:02/01:02:05");
    EXPECT_EQ(player.Slider()->value(), 2);

    // The slider let go at 60.
    player.Slider()->setSliderDown(true);
    player.Slider()->setValue(60);
    // Letting go is what seeks: the slider's 60 seconds reach the port as 60000 ms, and that must
    // be the last call logged.
    player.Slider()->setSliderDown(false);
    EXPECT_EQ(log->calls.back(), "seek 60000");

    // Four speed presses: back to the normal speed's images.
    const auto normal = player.SpeedButton()->Images()->front().toImage();
    player.SpeedButton()->click();
    ui_test::Flush();
    EXPECT_NE(player.SpeedButton()->Images()->front().toImage(), normal);
    for (int i = 0; i < 3; ++i)
        player.SpeedButton()->click();
    ui_test::Flush();
    EXPECT_EQ(player.Model().SpeedFactor(), 1);
    EXPECT_EQ(player.SpeedButton()->Images()->front().toImage(), normal);

    // The end, posted from a thread as Framix does.
    ASSERT_NE(raw->target, nullptr);
    // join only ensures the message was posted; the window handles it once its own thread runs
    // events, hence the wait that follows.
    std::thread([t = raw->target] { t->post(t->user, kLocalPlayerFileEndMessage, 127, 0); }).join();
    ui_test::RunUntil([&] { return player.Model().Ended(); });
    // At the end the elapsed time returns to zero while the slider stays at its maximum.
    EXPECT_EQ(player.TimeLabel()->text().toStdString(), "00:00:00/01:02:05");
    EXPECT_FALSE(player.Timer()->isActive());
    EXPECT_EQ(player.Slider()->value(), 3725);

    // Emptied so that the comparison below sees the closing calls alone: one stop, then one close.
    log->calls.clear();
    player.close();
    EXPECT_EQ(log->calls, (std::vector<std::string>{"stop", "close"}));
}

TEST(LocalPlayerWindow, PlaysARawRecordingWithFramixToItsEnd)
{
    // Declared before the player, so it is destroyed after it and outlives the playback.
    testsupport::TempDir dir("local_player");
    const std::string path = dir.file("1_20240131120000.prv");
    ASSERT_TRUE(framebuilder::WriteFrameStreamFile(path, testsupport::ClipFrames("h264_352x288_baseline.h264")));
    LocalPlayer player(nullptr, path);
    player.show();
    EXPECT_EQ(player.Model().Total(), 2);
    VideoSurface* surface = player.Surface();
    ui_test::RunUntil([&] { return surface->Pictures() >= 3; });
    const QImage first = surface->CurrentPicture();
    // The wait counts from here: with 3 pictures shown it lasts until 28, or until the recording
    // ends if that comes first.
    const uint64_t at = surface->Pictures();
    // 25 pictures later: a second of the recording on.
    ui_test::RunUntil([&] { return surface->Pictures() >= at + 25 || player.Model().Ended(); });
    const QImage later = surface->CurrentPicture();
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(later.isNull());
    EXPECT_NE(first, later);
    for (const QImage* image : {&first, &later}) {
        // Samples every seventh pixel both ways, ignoring alpha; one pixel of another colour ends
        // both loops. A null image would leave this true, hence the null checks above.
        bool all_slate = true;
        for (int y = 0; y < image->height() && all_slate; y += 7)
            for (int x = 0; x < image->width() && all_slate; x += 7)
                all_slate = (image->pixel(x, y) & 0xFFFFFF) == 0x484E5C;
        EXPECT_FALSE(all_slate);
    }
    ui_test::RunUntil([&] { return player.Model().Ended(); });
    EXPECT_EQ(player.TimeLabel()->text().toStdString(), "00:00:00/00:00:02");
    player.close();
}

}  // namespace
}  // namespace talvoro
