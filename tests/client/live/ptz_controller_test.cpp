// What the PTZ panel's controls and the cruise editor send, recorded by a
// sender: held buttons, the preset box's clamping, aux codes, the cruise
// edit and clear sequences, the track toggle, and the right/capability test.
#include "ptz_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace talvoro;

namespace {

using Cmd = std::array<int, 5>;

// Keeps the commands in the order they were sent, so the tests can compare whole sequences and
// also catch a command too many.
struct Recorder {
    std::vector<Cmd> sent;
    PtzSender Sender()
    {
        // The sender captures this, so the Recorder must stay in place for as long as a controller
        // may call it.
        return [this](int code, int p1, int p2, int p3, int p4) { sent.push_back({code, p1, p2, p3, p4}); };
    }
};

TEST(PtzController, HeldButtonsSendStartAndStopWithTheSpeed)
{
    Recorder r;
    PtzController ptz(r.Sender());
    ptz.ButtonDown(kPtzIdUp);
    ptz.ButtonUp(kPtzIdUp);
    ptz.SetSpeed(9);
    ptz.SetSpeed(11);  // out of range: kept at 9
    // Below the range, so ignored as well: the iris command still carries 9.
    ptz.SetSpeed(0);
    ptz.ButtonDown(kPtzIdIrisClose);
    ptz.ButtonDown(kPtzIdZoomLabel);  // label buttons send nothing
    // An id that belongs to no control sends nothing.
    ptz.ButtonUp(4242);
    // The second number is 1 for press and 0 for release, the third the speed, which is 5 until
    // SetSpeed changes it.
    EXPECT_EQ(r.sent, (std::vector<Cmd>{{21, 1, 5, 0, 0}, {21, 0, 5, 0, 0}, {16, 1, 9, 0, 0}}));

    // The 15 held controls map to the 15 held codes, each once.
    const int ids[] = {3000, 3001, 3002, 3003, 3004, 3016, 3017, 3018, 3019, 3020, 3021, 3033, 3034, 3035, 3036};
    const int codes[] = {23, 21, 24, 22, 29, 12, 11, 14, 13, 16, 15, 25, 26, 27, 28};
    for (size_t i = 0; i < std::size(ids); ++i)
        EXPECT_EQ(PtzHeldCode(ids[i]), codes[i]) << ids[i];
    // 0 means no held code; 3005, 3022 and 3037 lie just past the three runs of held ids.
    for (int id : {3005, 3037, 3038, 3039, 3022})
        EXPECT_EQ(PtzHeldCode(id), 0) << id;
}

TEST(PtzController, PresetBoxClampsAndPresetsSendNumberMinusOne)
{
    struct Case {
        const char* text;
        int preset;
    };
    // Numbers are brought into 1 to 255, a negative one ending at the top, not the bottom. Text
    // that is not wholly a number gives 0, which stands for no preset and differs from "0", which
    // gives 1.
    const Case cases[] = {{"1", 1}, {"42", 42}, {"255", 255}, {"256", 255}, {"300", 255},
                          {"0", 1}, {"-3", 255}, {"99999999999999999999999", 255},
                          {"", 0}, {"12a", 0}, {"x", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(PresetFromText(c.text), c.preset) << c.text;

    Recorder r;
    PtzController ptz(r.Sender());
    ptz.SetPreset("300");
    ptz.GoToPreset("300");
    ptz.SetPreset("0");
    ptz.SetPreset("");  // no preset -1 for an empty box
    EXPECT_EQ(r.sent, (std::vector<Cmd>{{40, 254, 0, 0, 0}, {42, 254, 0, 0, 0}, {40, 0, 0, 0, 0}}));
}

TEST(PtzController, AuxCruiseAndTrackCommands)
{
    Recorder r;
    PtzController ptz(r.Sender());
    // Switches 0 and 2 go on, 1 and 3 off. Their codes are 1, 2, 3 and 5, so the code cannot be
    // computed as index plus one.
    for (int i = 0; i < 4; ++i)
        ptz.AuxSwitch(i, i % 2 == 0);
    // Past the last switch, so nothing is sent.
    ptz.AuxSwitch(4, true);
    ptz.StartCruise(1);
    ptz.StopCruise(1);
    // Sends two commands, 55 and then 51, so the cruise is stopped before its editing begins.
    ptz.BeginCruiseEdit(2);  // cruise 3
    ptz.EndCruiseEdit(2);
    EXPECT_TRUE(ptz.ToggleTrackRecord(0));
    EXPECT_FALSE(ptz.ToggleTrackRecord(0));
    EXPECT_TRUE(ptz.ToggleTrackRecord(3));
    // Forgets the recording without sending anything: the second {61, 3} follows the first with no
    // 62 between them.
    ptz.ResetTrack();
    EXPECT_FALSE(ptz.track_recording());
    EXPECT_TRUE(ptz.ToggleTrackRecord(3));  // after a reset it records again
    ptz.RunTrack(15);
    ptz.StopTrack(15);
    EXPECT_EQ(r.sent, (std::vector<Cmd>{{1, 1, 0, 0, 0},  {2, 0, 0, 0, 0},  {3, 1, 0, 0, 0},  {5, 0, 0, 0, 0},
                                         {54, 1, 0, 0, 0}, {55, 1, 0, 0, 0}, {55, 2, 0, 0, 0}, {51, 2, 0, 0, 0},
                                         {52, 2, 0, 0, 0}, {61, 0, 0, 0, 0}, {62, 0, 0, 0, 0}, {61, 3, 0, 0, 0},
                                         {61, 3, 0, 0, 0}, {63, 15, 0, 0, 0}, {64, 15, 0, 0, 0}}));
}

TEST(PtzController, CruiseEditingBeginsBeforeTheFirstPointAndClears)
{
    Recorder r;
    CruiseEditing edit(r.Sender(), 2);
    edit.AddPoint(0, CruiseDwellSeconds(0, 5), 1);
    // 4 * 60 + 15 is exactly 255, the highest dwell that can be sent.
    edit.AddPoint(127, CruiseDwellSeconds(4, 15), 10);
    // Sends 51, 52 and 65 and ends the edit, so the next point has to begin with 51 again and the
    // count restarts.
    edit.Clear();
    edit.AddPoint(3, 0, 4);
    EXPECT_EQ(edit.points(), 1);
    EXPECT_EQ(r.sent, (std::vector<Cmd>{{51, 2, 0, 0, 0},
                                         {53, 2, 0, 5, 1},
                                         {53, 2, 127, 255, 10},
                                         {51, 2, 0, 0, 0},
                                         {52, 2, 0, 0, 0},
                                         {65, 2, 0, 0, 0},
                                         {51, 2, 0, 0, 0},
                                         {53, 2, 3, 0, 4}}));
    // 5 * 60 is 300, which is held at 255.
    EXPECT_EQ(CruiseDwellSeconds(5, 0), 255);
    EXPECT_EQ(CruiseDwellSeconds(0, 0), 0);
}

// Bit 0x1 of the first value and bit 0x4 of the second must both be set; other bits do not matter,
// so 0x14 passes and 0x3 fails.
TEST(PtzController, AllowedNeedsTheRightAndTheCapability)
{
    EXPECT_TRUE(PtzAllowed(0x1, 0x4));
    EXPECT_TRUE(PtzAllowed(0xFFFFFFFF, 0x14));
    EXPECT_FALSE(PtzAllowed(0x2, 0x4));
    EXPECT_FALSE(PtzAllowed(0x1, 0x3));
    EXPECT_FALSE(PtzAllowed(0, 0));
}

}  // namespace
