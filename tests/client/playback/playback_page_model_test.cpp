// The playback page's decisions as tables: playback events, the speed
// label, month marks, a double click on the bar, the play request, the
// layout, the tree's choice and the calendar's date.
#include <gtest/gtest.h>

#include "playback_page_model.h"

namespace talvoro {
namespace {

// Packs the play flag into bit 16 and the result code into the low 16 bits. The mask matters for
// negative codes: -20 goes in as 0xFFEC, and the "search failed" row expects it back as -20, so
// the reader has to sign-extend the low word.
int64_t SearchLparam(bool play, int code) { return (int64_t(play ? 1 : 0) << 16) | (code & 0xFFFF); }

TEST(PlaybackPageModel, EventActions)
{
    struct Case {
        const char* name;
        int event, value;
        int64_t lparam;
        // expected
        bool close_busy;
        // Zero means no error box; otherwise the negative code to show, taken from the event's
        // lparam.
        int error_box;
        bool nothing_found, post_play, start_refresh, stop_refresh, update_speed;
        // Compared only where update_speed is true, so the value in the other rows has no effect.
        int exponent;
        bool clear_marks, set_marks;
    };
    // The fourth argument of the call below is 2 for each row, and it comes back as the exponent
    // in "opened" alone. The "speed" row takes its exponent from lparam (-1), and the stopped and
    // closed rows expect kNoSpeedLabel, which blanks the label. "Speed" is also the one row that
    // leaves the busy indicator alone.
    const Case cases[] = {
        {"opened", 10, 0, 0, true, 0, false, false, true, false, true, 2, false, false},
        {"open failed", 10, 0, -16, true, -16, false, false, false, false, false, kNoSpeedLabel, false, false},
        {"stopped", 11, 0, 0, true, 0, false, false, false, false, true, kNoSpeedLabel, false, false},
        {"closed for good", 12, 0, 0, true, 0, false, false, false, true, true, kNoSpeedLabel, true, false},
        {"found, play asked", 13, 3, SearchLparam(true, 0), true, 0, false, true, false, false, false, kNoSpeedLabel,
         false, false},
        {"found, no play", 13, 3, SearchLparam(false, 0), true, 0, false, false, false, false, false, kNoSpeedLabel,
         false, false},
        {"nothing found, play asked", 13, 0, SearchLparam(true, 0), true, 0, true, false, false, false, false,
         kNoSpeedLabel, false, false},
        {"search failed", 13, 0, SearchLparam(true, -20), true, -20, false, false, false, false, false, kNoSpeedLabel,
         false, false},
        {"month marks", 14, 0, 0x5, true, 0, false, false, false, false, false, kNoSpeedLabel, false, true},
        {"seek done", 15, 0, 0, true, 0, false, false, false, false, false, kNoSpeedLabel, false, false},
        {"speed", 18, 0, -1, false, 0, false, false, false, false, true, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PageEventActions a = PlaybackEventActions(c.event, c.value, c.lparam, 2);
        EXPECT_EQ(a.close_busy, c.close_busy);
        EXPECT_EQ(a.error_box, c.error_box);
        EXPECT_EQ(a.nothing_found_box, c.nothing_found);
        EXPECT_EQ(a.post_play, c.post_play);
        EXPECT_EQ(a.start_refresh, c.start_refresh);
        EXPECT_EQ(a.stop_refresh, c.stop_refresh);
        EXPECT_EQ(a.update_speed, c.update_speed);
        if (a.update_speed) {
            EXPECT_EQ(a.speed_exponent, c.exponent);
        }
        EXPECT_EQ(a.clear_marks, c.clear_marks);
        EXPECT_EQ(a.set_marks, c.set_marks);
    }
    // Month bits use the whole lparam and are not split into flag and code as a search result is:
    // bit 16 here is a day, not the play flag. 0x10004 therefore has to survive unchanged.
    EXPECT_EQ(PlaybackEventActions(14, 0, 0x10004, 0).month_bits, 0x10004u);
}

TEST(PlaybackPageModel, SpeedLabel)
{
    struct Case {
        std::string prefix;
        int exponent;
        std::string text;
    };
    // The exponent is a power of two: 2 gives x4, -4 gives 1/16. The last two rows fix the cut of
    // a long prefix at 49 characters, not bytes: 48 letters and one two-byte character make 50
    // bytes and stay whole, while the second such character goes. A byte limit of 49 would split
    // the first one and leave broken UTF-8.
    const Case cases[] = {
        {"Speed", 0, "Speed: x1"},
        {"Speed", 2, "Speed: x4"},
        {"Speed", -1, "Speed: 1/2"},
        {"Speed", -4, "Speed: 1/16"},
        {"Speed", kNoSpeedLabel, ""},
        {std::string(60, 'a'), 1, std::string(49, 'a') + ": x2"},
        {std::string(48, 'a') + "\xC3\xA4\xC3\xA4", 0, std::string(48, 'a') + "\xC3\xA4: x1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpeedLabelText(c.prefix, c.exponent), c.text);
}

TEST(PlaybackPageModel, MonthMarksAreBlueForTheDaysSet)
{
    // Bit d - 1 stands for day d, so bits 2, 16 and 30 mark days 3, 17 and 31.
    const DayMarks m = MonthMarks((1u << 2) | (1u << 16) | (1u << 30));
    for (int d = 1; d <= 31; ++d) {
        EXPECT_EQ(m.marks[d - 1], (d == 3 || d == 17 || d == 31) ? 1 : 0) << d;
        // The colour is filled in for unmarked days too; the mark alone decides whether a day
        // stands out.
        EXPECT_EQ(m.colours[d - 1], 0x0000FFu);
    }
}

TEST(PlaybackPageModel, DoubleClickOnTheBar)
{
    // The arguments are tested in order. Either of the first two being false ends it with nothing
    // to do; a false third one asks for a search whatever the fourth says; only when the first
    // three hold does the fourth choose between a seek and a new play.
    EXPECT_EQ(DecideSeekOrPlay(false, true, true, true), SeekOrPlay::kNothing);
    EXPECT_EQ(DecideSeekOrPlay(true, false, true, true), SeekOrPlay::kNothing);
    EXPECT_EQ(DecideSeekOrPlay(true, true, false, false), SeekOrPlay::kSearchThenPlay);
    EXPECT_EQ(DecideSeekOrPlay(true, true, false, true), SeekOrPlay::kSearchThenPlay);
    EXPECT_EQ(DecideSeekOrPlay(true, true, true, false), SeekOrPlay::kPlay);
    EXPECT_EQ(DecideSeekOrPlay(true, true, true, true), SeekOrPlay::kSeek);
}

TEST(PlaybackPageModel, PlayRequestAndLayout)
{
    // The last argument is seconds of the day: 13 * 3600 + 14 * 60 + 15 = 47655, which must split
    // back into 13:14:15. A local request has the top bit of source set on top of the 1 that a
    // device request carries.
    const PagePlayRequest local = MakePagePlayRequest(true, 2, 2026, 12, 15, 13 * 3600 + 14 * 60 + 15);
    EXPECT_EQ(local.source, 0x80000001u);
    EXPECT_EQ(local.channel, 2);
    EXPECT_EQ(std::vector<int>({local.start.hour, local.start.minute, local.start.second}),
              std::vector<int>({13, 14, 15}));
    // The request runs from the chosen second to the last second of the same day, not into the
    // next one.
    EXPECT_EQ(std::vector<int>({local.end.day, local.end.hour, local.end.minute, local.end.second}),
              std::vector<int>({15, 23, 59, 59}));
    EXPECT_EQ(MakePagePlayRequest(false, 0, 2026, 12, 15, 0).source, 1u);

    // The left 260 pixels stay free of all three parts. The grid takes the height that remains:
    // 800 less 40 for the toolbar and 70 for the time bar is 690.
    const PageLayout l = LayOutPlaybackPage(1260, 800);
    EXPECT_EQ(l.grid, (PageRect{260, 0, 1000, 690}));
    EXPECT_EQ(l.toolbar, (PageRect{260, 690, 1000, 40}));
    EXPECT_EQ(l.time_bar, (PageRect{260, 730, 1000, 70}));
}

// Area 10 is empty, area 11 has device 100 with four channels and device 101 with none, and area
// 12 has device 200 with two. The empty area and the device without channels are there for the
// edge cases of the choice.
std::vector<PageTreeArea> Tree()
{
    return {{10, {}}, {11, {{100, 4, false, {}}, {101, 0, false, {}}}}, {12, {{200, 2, false, {}}}}};
}

TEST(PlaybackPageModel, TreeChoice)
{
    // The Choose calls take positions in the tree, not ids: (1, 0) is area 11, device 100. The
    // accessors AreaId and DeviceId give ids back.
    PlaybackChoice choice(Tree());
    EXPECT_FALSE(choice.Complete());
    EXPECT_FALSE(choice.ChooseArea(1));
    // The first area with a device: area 11, device 100, channel 0, both checked.
    EXPECT_TRUE(choice.ChooseFirstChannel());
    EXPECT_EQ(std::vector<int>({choice.AreaId(), choice.DeviceId(), choice.Channel()}),
              std::vector<int>({11, 100, 0}));
    EXPECT_TRUE(choice.Areas()[1].devices[0].checked);
    EXPECT_TRUE(choice.Areas()[1].devices[0].channel_checked[0]);
    // The same device again: its first channel is chosen already.
    EXPECT_FALSE(choice.ChooseDevice(1, 0));
    // Channel 2 of it: only the channel is checked.
    EXPECT_TRUE(choice.ChooseChannel(1, 0, 2));
    EXPECT_FALSE(choice.Areas()[1].devices[0].checked);
    EXPECT_FALSE(choice.Areas()[1].devices[0].channel_checked[0]);
    EXPECT_TRUE(choice.Areas()[1].devices[0].channel_checked[2]);
    // Choosing the channel that is already chosen returns false, so a caller can tell a repeat
    // from a new choice.
    EXPECT_FALSE(choice.ChooseChannel(1, 0, 2));
    // Channel 0 of another device checks that device too and unchecks the old channel.
    EXPECT_TRUE(choice.ChooseChannel(2, 0, 0));
    EXPECT_TRUE(choice.Areas()[2].devices[0].checked);
    EXPECT_FALSE(choice.Areas()[1].devices[0].channel_checked[2]);
    EXPECT_EQ(choice.AreaId(), 12);
    // A device without channels: chosen, but the choice is not complete.
    EXPECT_TRUE(choice.ChooseDevice(1, 1));
    EXPECT_FALSE(choice.Complete());
    // The new device takes the check mark from device 200 even though it has no channel to offer.
    EXPECT_FALSE(choice.Areas()[2].devices[0].checked);
    choice.Clear();
    EXPECT_EQ(choice.DeviceId(), -1);
    // Device 200 has channels 0 and 1, so channel 5 is refused.
    EXPECT_FALSE(choice.ChooseChannel(2, 0, 5));
}

TEST(PlaybackPageModel, CalendarDate)
{
    PageDate date{2026, 12, 15};
    EXPECT_FALSE(date.OnMonthChanged(2026, 12, 20));  // the day only
    // A different month or a different year alone is enough to return true; a different day is
    // not.
    EXPECT_TRUE(date.OnMonthChanged(2026, 11, 20));
    EXPECT_TRUE(date.OnMonthChanged(2025, 11, 20));
    // The last month change left 2025-11-20, so selecting that date returns 1. Another day of the
    // month returns 0 and is stored.
    EXPECT_EQ(date.OnDateSelected(2025, 11, 20), 1);
    EXPECT_EQ(date.OnDateSelected(2025, 11, 21), 0);
    EXPECT_EQ(date.day, 21);
}

TEST(PlaybackPageModel, TreeImagesAndTheQuestionBeforeAnExport)
{
    struct Image {
        int type;
        bool online;
        const char* want;
    };
    // Type 3 has pictures of its own, while types 1 and 2 share one. Being offline changes the
    // picture, not the family it comes from.
    for (const Image& c : {Image{3, true, "nvr.png"}, Image{3, false, "nvr_offline.png"}, Image{1, true, "ipc.png"},
                           Image{1, false, "ipc_offline.png"}, Image{2, true, "ipc.png"}}) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(PlaybackTreeImage(c.type, c.online), c.want);
    }
    struct Ask {
        bool local, kxp2p, open, want;
    };
    // Only a KXP2P device's own recordings while its channel plays.
    for (const Ask& c : {Ask{false, true, true, true}, Ask{true, true, true, false}, Ask{false, false, true, false},
                         Ask{false, true, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.local << c.kxp2p << c.open);
        EXPECT_EQ(AskBeforeExport(c.local, c.kxp2p, c.open), c.want);
    }
}

}  // namespace
}  // namespace talvoro
