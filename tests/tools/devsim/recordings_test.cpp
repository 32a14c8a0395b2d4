// The simulator's recordings index, play lists and device log, without a
// network: what searches, day maps and playback stand on.
#include "recordings.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace devsim;

// EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. After a
// failed load the caller is handed a null pointer together with the recorded failure.
std::shared_ptr<const Clip> Load(const char* video)
{
    std::string err;
    auto clip = LoadClip(std::string(TALVORO_FIXTURE_DIR) + "/clips", {video, ""}, &err);
    EXPECT_TRUE(clip) << err;
    return clip;
}

// ToEpoch counts seconds, while recordings are timed in microseconds, hence the factor of 1000000.
// The casts are needed because a braced list refuses to narrow an int to uint16_t.
int64_t At(int y, int mo, int d, int h, int mi, int s)
{
    int64_t t = 0;
    EXPECT_TRUE(ToEpoch({uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s)}, &t));
    return t * 1000000;
}

// The date is the last day of the plan and the days are counted back from it; per_day applies to
// each channel. The defaults give 3 x 4 = 12 recordings of 10 s for each channel.
RecordingPlan Plan(int year, int month, int day, int days = 3, int per_day = 4, int seconds = 10)
{
    RecordingPlan p;
    p.year = year;
    p.month = month;
    p.day = day;
    p.days = days;
    p.per_day = per_day;
    p.seconds = seconds;
    return p;
}

TEST(RecordingIndex, IsDeterministicAndSpreadOverTheDaysUpToToday)
{
    const auto clip = Load("h265_352x288_main.hevc");
    // Later numbers rest on this length: 50 frames of 40000 us make one pass of 2 s, so a 10 s
    // recording holds 5 x 50 = 250 frames.
    ASSERT_EQ(clip->pass_us, 2000000) << "50 frames at 25 fps";
    RecordingIndex a, b;
    // Today is 1 March 2024: the days before it cross into February.
    a.Build(Plan(2024, 3, 1), {clip, clip});
    b.Build(Plan(2024, 3, 1), {clip, clip});
    ASSERT_EQ(a.all().size(), 3u * 4 * 2);
    std::set<int> days;
    for (size_t i = 0; i < a.all().size(); ++i) {
        const Recording& r = a.all()[i];
        EXPECT_EQ(r.start_us, b.all()[i].start_us);
        EXPECT_EQ(r.type, b.all()[i].type);
        const TarnlinkTime s = FromEpoch(r.start_us / 1000000), e = FromEpoch(r.end_us() / 1000000);
        // Month and day packed into one sortable number: 28 February becomes 228 and 1 March 301.
        // The year is a leap year, so 29 February lies between them.
        days.insert(s.month * 100 + s.day);
        EXPECT_GE(s.hour, 6);
        EXPECT_LT(e.hour, 22);
        EXPECT_EQ(r.end_us() - r.start_us, 10000000) << "10 s: five passes of the clip";
        EXPECT_EQ(r.frames(), 250u);
        // Recordings of both channels share one list ordered by start. Equal starts are allowed,
        // since two channels may record at the same moment.
        if (i > 0) {
            EXPECT_GE(r.start_us, a.all()[i - 1].start_us);
        }
    }
    EXPECT_EQ(days, (std::set<int>{228, 229, 301}));
    // Each channel's recordings go round the four types.
    for (int channel : {0, 1}) {
        std::vector<int> types;
        for (const Recording& r : a.all())
            if (r.channel == channel)
                types.push_back(r.type);
        // Twelve recordings a channel, so indexes 4 to 11 are compared with the one four places
        // earlier. Together with four different types at the front, this proves a fixed rotation.
        for (size_t i = 4; i < types.size(); ++i)
            EXPECT_EQ(types[i], types[i - 4]);
        EXPECT_EQ(std::set<int>(types.begin(), types.begin() + 4), (std::set<int>{1, 2, 4, 8}));
    }
}

TEST(RecordingIndex, FindAndDayMapSelectByChannelTypeAndTime)
{
    const auto clip = Load("h265_352x288_main.hevc");
    RecordingIndex index;
    index.Build(Plan(2024, 2, 29), {clip, clip});
    // Type 0 filters nothing: the four recordings of a day carry four different types, and all
    // four come back.
    const auto day = index.Find(0, 0, At(2024, 2, 28, 0, 0, 0), At(2024, 2, 28, 23, 59, 59));
    ASSERT_EQ(day.size(), 4u);
    // A range that starts inside a recording still finds it.
    const int64_t inside = day[1]->start_us + 3000000;
    // A range of one microsecond, 3 s into a 10 s recording: overlap is enough, the start need not
    // lie within the range.
    const auto cut = index.Find(0, 0, inside, inside + 1);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], day[1]);
    // The end of a recording is exclusive. A range that begins exactly at end_us no longer touches
    // that recording.
    EXPECT_TRUE(index.Find(0, 0, day[1]->end_us(), day[2]->start_us - 1).empty()) << "the gap between two";
    // The types are single bits, so several can be asked for at once by joining them into a mask.
    for (const Recording* r : index.Find(1, TARNLINK_RECORD_B | TARNLINK_RECORD_C, 0, INT64_MAX))
        EXPECT_TRUE(r->type == TARNLINK_RECORD_B || r->type == TARNLINK_RECORD_C);
    // Day n is bit n - 1: the plan covers 27 to 29 February, which gives bits 26 to 28.
    EXPECT_EQ(index.DayMap(0, 0, 2024, 2), (1u << 26) | (1u << 27) | (1u << 28));
    EXPECT_EQ(index.DayMap(0, 0, 2024, 3), 0u);
    // A channel the index does not have gives an empty map.
    EXPECT_EQ(index.DayMap(5, 0, 2024, 2), 0u);
}

TEST(Playlist, PartsJumpsAndTheEnd)
{
    const auto clip = Load("h265_352x288_main.hevc");  // key frames every second
    RecordingIndex index;
    index.Build(Plan(2024, 2, 29, 1, 4, 10), {clip});
    const auto& all = index.all();
    ASSERT_EQ(all.size(), 4u);
    const int64_t s0 = all[0].start_us, s1 = all[1].start_us;
    Playlist list;
    // From 2.5 s into the first recording to 4.5 s into the second.
    list.Build(index.Find(0, 0, s0 + 2500000, s1 + 4500000), s0 + 2500000, s1 + 4500000);
    EXPECT_EQ(list.first_us(), s0 + 2000000) << "starts at the key frame before";
    // The first part runs from frame 50 (2 s) to 249, which is 200 frames. In the second, 4.5 s /
    // 40 ms = 112.5, so frame 112 has already begun and counts: frames 0 to 112 are 113.
    EXPECT_EQ(list.total(), 200u + 113u);
    // Positions count on through all parts, so 199 is the last frame of the first recording, which
    // begins 40 ms before that recording ends.
    EXPECT_EQ(list.TimeOf(199), all[0].end_us() - 40000);
    EXPECT_EQ(list.TimeOf(200), s1);
    // The list ends where its last frame ends, not where the asked range does: 113 x 40000 us =
    // 4.52 s.
    EXPECT_EQ(list.end_us(), s1 + 4520000);
    // total() is a valid position for TimeOf, one past the last frame.
    EXPECT_EQ(list.TimeOf(list.total()), list.end_us());
    struct Case {
        const char* name;
        int64_t to;
        int64_t frame_time;  // of the frame playback goes on from; -1 the end
    } cases[] = {
        {"before the range", s0, s0 + 2000000},
        {"inside a second", s0 + 5700000, s0 + 5000000},
        {"on a key frame", s0 + 7000000, s0 + 7000000},
        {"in the gap between the recordings", s1 - 60000000, s1},
        {"inside the second recording", s1 + 3999999, s1 + 3000000},
        {"after the last frame", s1 + 4600000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seek goes back to the key frame at or before the time, but forward to the next recording
        // when the time falls in a gap. Before the range it gives the first frame, past the last
        // one total().
        const uint32_t g = list.Seek(c.to);
        if (c.frame_time < 0) {
            EXPECT_EQ(g, list.total());
        } else {
            ASSERT_LT(g, list.total());
            EXPECT_EQ(list.TimeOf(g), c.frame_time);
            uint32_t frame = 0;
            const Playlist::Part& part = list.PartOf(g, &frame, nullptr);
            // A recording repeats its clip, so the remainder finds the clip's own frame: frame
            // 125, at 5 s, is 125 % 50 = 25, where the second key frame sits.
            EXPECT_EQ(part.rec->clip->frames[frame % clip->frames.size()].header.frame_type, MEDIA_FRAME_TYPE_KEY);
        }
    }
    Playlist empty;
    empty.Build({}, s0, s1);
    EXPECT_TRUE(empty.empty());
}

TEST(LogBook, FiltersByTypeAndTimeAndKeepsRuntimeEntriesBounded)
{
    const auto clip = Load("h265_352x288_main.hevc");
    RecordingIndex index;
    index.Build(Plan(2024, 2, 29, 1, 4, 10), {clip});
    LogBook log;
    log.Build(index);
    // The log is searched in seconds, unlike the index, so the microseconds from At are divided
    // back.
    const int64_t from = At(2024, 2, 29, 0, 0, 0) / 1000000, to = At(2024, 2, 29, 23, 59, 59) / 1000000;
    EXPECT_EQ(log.Find(9, 0, from, to).size(), 1u + 8 + 2) << "start, 4 x start/stop, motion of the B recording";
    // One entry for each of the four recordings; with 0 as the second number, both the start and
    // the stop entries match, which makes eight.
    EXPECT_EQ(log.Find(3, 203, from, to).size(), 4u);
    EXPECT_EQ(log.Find(3, 0, from, to).size(), 8u);
    EXPECT_TRUE(log.Find(9, 0, from - 86400, from - 1).empty());
    // Ten more than the limit, so u0 to u9 must drop out and u10 becomes the oldest entry left.
    for (size_t i = 0; i < LogBook::kMaxRuntime + 10; ++i)
        log.Add({from + 100 + int64_t(i), 4, 304, -1, "u" + std::to_string(i), "login"});
    const auto logins = log.Find(4, 304, from, to);
    ASSERT_EQ(logins.size(), LogBook::kMaxRuntime);
    EXPECT_STREQ(logins.front().user, "u10") << "the oldest went first";
}

TEST(CivilTime, RefusesDatesThatDoNotExist)
{
    int64_t t = 0;
    EXPECT_TRUE(ToEpoch({2024, 2, 29, 12, 0, 0}, &t));
    // A day that does not exist is refused, not rolled over into 1 March.
    EXPECT_FALSE(ToEpoch({2023, 2, 29, 12, 0, 0}, &t));
    EXPECT_FALSE(ToEpoch({2024, 4, 31, 12, 0, 0}, &t));
    EXPECT_FALSE(ToEpoch({2024, 13, 1, 12, 0, 0}, &t));
    ASSERT_TRUE(ToEpoch({2024, 2, 29, 23, 59, 59}, &t));
    const TarnlinkTime back = FromEpoch(t);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.second, 59);
}

}  // namespace
