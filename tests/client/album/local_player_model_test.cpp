// The local file player over a scripted Framix port (its clock is the
// scripted played time): the time text at the end of a long file, rounding,
// the speed cycle and its images, the end and the restart, seeking, and a
// file Framix cannot play.
#include "local_player_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvoro {
namespace {

// Commands are logged as text in call order, so a test can compare whole sequences. The two time
// queries answer from fields and leave no entry, which keeps the polling out of the expected
// lists.
class ScriptedPort : public ILocalPlayPort {
public:
    // The comma operator logs first and then returns the scripted result, so a failing open is
    // recorded too.
    bool OpenFile(const std::string& path) override { return Log("open " + path), open_ok; }
    void SetFileEndMsg(const FramixMessageTarget* t, unsigned m) override
    {
        target = t;
        Log("endmsg " + std::to_string(m));
    }
    uint32_t GetFileTime() override { return file_seconds; }
    void SetPicQuality(int high) override { Log("quality " + std::to_string(high)); }
    void ThrowBFrameNum(unsigned n) override { Log("throw " + std::to_string(n)); }
    bool Play(VideoSink*) override { return Log("play"), play_ok; }
    void PlaySound() override { Log("sound"); }
    uint32_t GetPlayedTimeEx() override { return played_ms; }
    void SetPlayedTimeEx(uint32_t ms) override { Log("seek " + std::to_string(ms)); }
    void Pause(bool p) override { Log(p ? "pause 1" : "pause 0"); }
    void Fast() override { Log("fast"); }
    void RefreshPlay() override { Log("refresh"); }
    void Stop() override { Log("stop"); }
    void CloseFile() override { Log("close"); }

    void Log(const std::string& s) { calls.push_back(s); }
    // Hands over the calls made since the last Take. The clear() is needed because a moved-from
    // vector has no guaranteed contents.
    std::vector<std::string> Take()
    {
        auto c = std::move(calls);
        calls.clear();
        return c;
    }
    std::vector<std::string> calls;
    bool open_ok = true, play_ok = true;
    // 3725 s is 1 h 2 min 5 s, shown as 01:02:05.
    uint32_t file_seconds = 3725;
    uint32_t played_ms = 0;
    const FramixMessageTarget* target = nullptr;
};

using Calls = std::vector<std::string>;

TEST(LocalPlayerModel, OpensPlaysAndEndsOnTheTotal)
{
    ScriptedPort port;
    FramixMessageTarget target{};
    LocalPlayerModel m(port, nullptr, &target);
    ASSERT_TRUE(m.Start("/rec/1_20240131120000.prv"));
    EXPECT_EQ(port.Take(), (Calls{"open /rec/1_20240131120000.prv", "endmsg 1150", "quality 1", "throw 0", "play",
                                  "sound"}));
    EXPECT_EQ(port.target, &target);
    EXPECT_TRUE(m.TimerRunning());
    EXPECT_EQ(m.PlayImage(false), "pauseout.png");
    EXPECT_EQ(m.SpeedImage(true), "fast1in.png");

    // Milliseconds round to the nearest second: 1499 gives 1, 1500 gives 2, and 3724999 gives
    // 3725, so the text reaches the total just before the real end. The slider counts the same
    // whole seconds.
    const struct {
        uint32_t ms;
        const char* text;
        int slider;
    } ticks[] = {
        {0, "00:00:00/01:02:05", 0},       {1499, "00:00:01/01:02:05", 1}, {1500, "00:00:02/01:02:05", 2},
        {3599500, "01:00:00/01:02:05", 3600}, {3724999, "01:02:05/01:02:05", 3725},
    };
    for (const auto& t : ticks) {
        port.played_ms = t.ms;
        m.Tick();
        EXPECT_EQ(m.TimeText(), t.text) << t.ms;
        EXPECT_EQ(m.SliderPosition(), t.slider) << t.ms;
    }

    // Raises the speed to 2 first, so that the check for factor 1 below shows the end resetting
    // it.
    m.Speed();
    m.OnFileEnd();
    // At the end the two displays part: the text returns to zero while the slider stays at the far
    // right until the restart.
    EXPECT_EQ(m.TimeText(), "00:00:00/01:02:05");
    EXPECT_EQ(m.SliderPosition(), 3725);
    EXPECT_FALSE(m.TimerRunning());
    EXPECT_TRUE(m.Ended());
    EXPECT_EQ(m.SpeedFactor(), 1);
    EXPECT_EQ(m.PlayImage(true), "playin.png");
    port.Take();
    // After the end, speed does nothing until play starts the file again.
    m.Speed();
    m.Tick();
    EXPECT_TRUE(port.Take().empty());
    // Play after the end goes through the whole start sequence again, with the old file stopped
    // and closed before it is reopened.
    m.PlayPause();
    EXPECT_EQ(port.Take(), (Calls{"stop", "close", "open /rec/1_20240131120000.prv", "endmsg 1150", "quality 1",
                                  "throw 0", "play", "sound"}));
    EXPECT_FALSE(m.Ended());
    EXPECT_TRUE(m.TimerRunning());
    EXPECT_EQ(m.SliderPosition(), 0);
    EXPECT_EQ(m.PlayImage(false), "pauseout.png");
}

TEST(LocalPlayerModel, SpeedCyclePauseAndSeek)
{
    ScriptedPort port;
    LocalPlayerModel m(port, nullptr, nullptr);
    ASSERT_TRUE(m.Start("a.prv"));
    port.Take();
    // Three presses double the speed, 1 to 2 to 4 to 8, with one fast step each. The fourth
    // returns to normal by calling play again, and frame dropping goes back to 0.
    const struct {
        int speed;
        Calls calls;
    } presses[] = {
        {2, {"fast", "throw 2"}}, {4, {"fast", "throw 2"}}, {8, {"fast", "throw 2"}}, {1, {"throw 0", "play"}}};
    for (const auto& p : presses) {
        m.Speed();
        EXPECT_EQ(m.SpeedFactor(), p.speed);
        EXPECT_EQ(m.SpeedImage(false), "fast" + std::to_string(p.speed) + "out.png");
        EXPECT_EQ(port.Take(), p.calls) << p.speed;
    }
    EXPECT_EQ(m.SpeedImage(true), "fast1in.png");

    m.PlayPause();
    EXPECT_TRUE(m.Paused());
    EXPECT_EQ(m.PlayImage(false), "playout.png");
    m.PlayPause();
    EXPECT_FALSE(m.Paused());
    EXPECT_EQ(port.Take(), (Calls{"pause 1", "pause 0"}));

    // The slider works in seconds and the port in milliseconds, so 60 becomes 60000. Releasing it
    // causes this single call.
    m.SeekReleased(60);
    EXPECT_EQ(port.Take(), (Calls{"seek 60000"}));
    m.Close();
    EXPECT_EQ(port.Take(), (Calls{"stop", "close"}));
}

TEST(LocalPlayerModel, AFileFramixCannotPlayStandsStill)
{
    ScriptedPort port;
    port.open_ok = false;
    port.play_ok = false;
    port.file_seconds = 0;
    LocalPlayerModel m(port, nullptr, nullptr);
    EXPECT_FALSE(m.Start("broken.prv"));
    EXPECT_FALSE(m.TimerRunning());
    // Drops whatever the failed start logged, so the check after Tick sees only what Tick itself
    // does.
    port.Take();
    m.Tick();
    EXPECT_EQ(m.TimeText(), "");
    EXPECT_TRUE(port.Take().empty()) << "no sound, no time asked";
    // Close issues both calls even though the file never opened, so callers need not remember
    // whether Start succeeded.
    m.Close();
    EXPECT_EQ(port.Take(), (Calls{"stop", "close"}));
}

}  // namespace
}  // namespace talvoro
