// The main window's alarm list: capacity and trimming, the filter, unknown
// types, clearing while a reader holds a record, and walks on other threads
// while alarms arrive.
#include "alarm_list.h"
#include "counted_alarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace talvoro;

namespace {

using client_test::FreedAlarms;

std::shared_ptr<AlarmEvent> MakeAlarm(uint32_t type, int channel = 0)
{
    return client_test::MakeCountedAlarm(type, channel);
}

// Starts at the oldest record with Next(nullptr) and moves its hold into each following Next call,
// so the walk keeps no record alive beyond the one it stands on.
std::vector<int> Channels(const AlarmList& list)
{
    std::vector<int> out;
    for (auto a = list.Next(nullptr); a; a = list.Next(std::move(a)))
        out.push_back(a->channel);
    return out;
}

TEST(AlarmList, KeepsTheLastThousandAndDropsTheOldestFirst)
{
    AlarmList list;
    // The counter is shared by the tests of this process, so it is set back to 0 before it is
    // relied on.
    FreedAlarms() = 0;
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(list.Add(MakeAlarm(kAlarmMotion, i)).dropped);
    EXPECT_EQ(list.Size(), 1000u);
    // A weak pointer, because a shared one would keep the record alive and the count after the
    // result is emptied would stay 0.
    std::weak_ptr<AlarmEvent> first = list.Next(nullptr);
    AlarmList::AddResult r = list.Add(MakeAlarm(kAlarmInput, 1000));
    ASSERT_TRUE(r.dropped);
    // lock() still yields the record here because the result holds it, although the list has
    // already let go.
    EXPECT_EQ(r.dropped, first.lock());
    EXPECT_EQ(r.dropped->channel, 0);
    EXPECT_TRUE(r.dropped->dropped.load());
    EXPECT_EQ(list.Size(), 1000u);
    const std::vector<int> channels = Channels(list);
    ASSERT_EQ(channels.size(), 1000u);
    EXPECT_EQ(channels.front(), 1);
    EXPECT_EQ(channels.back(), 1000);
    EXPECT_EQ(FreedAlarms().load(), 0) << "the dropped record is still held by the result";
    // Emptying the result releases the last hold on the record, which raises the count from 0 to
    // 1.
    r = {};
    EXPECT_EQ(FreedAlarms().load(), 1);
}

TEST(AlarmList, UnknownTypesAreNotKeptAndTheFilterDecidesWhatIsShown)
{
    struct Case {
        const char* name;
        uint32_t type;
        bool kept;
        bool show;
    };
    AlarmList list;
    // SetFilter returns the resulting mask: all bits start set, and the value 0 clears just the
    // bit of the given type.
    EXPECT_EQ(list.SetFilter(kAlarmVideoLost, 0), 0xFFFFFFFFu & ~uint32_t(kAlarmVideoLost));
    EXPECT_EQ(list.SetFilter(kAlarmInput, 2), list.FilterMask()) << "values other than 0 and 1 leave the mask";
    const Case cases[] = {
        {"motion", kAlarmMotion, true, true},
        {"video lost, filtered out", kAlarmVideoLost, true, false},
        {"human detection", kAlarmHuman, true, true},
        {"type 0", 0, false, false},
        {"type 32", 32, false, false},
        {"two bits at once", kAlarmMotion | kAlarmInput, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreedAlarms() = 0;
        const size_t before = list.Size();
        {
            // The block ends the result's life before the counter is read, so a hold inside the
            // result cannot hide a record that should be gone.
            const AlarmList::AddResult r = list.Add(MakeAlarm(c.type));
            EXPECT_EQ(r.kept, c.kept);
            EXPECT_EQ(r.show, c.show);
        }
        EXPECT_EQ(list.Size(), before + (c.kept ? 1 : 0));
        EXPECT_EQ(FreedAlarms().load(), c.kept ? 0 : 1) << "an unknown type is freed at once";
    }
    // Turning the bit on again shows later records only; nothing is replayed.
    EXPECT_EQ(list.SetFilter(kAlarmVideoLost, 1), 0xFFFFFFFFu);
    // Motion, video lost and human detection: a record that is filtered out still counts towards
    // the size, since the filter affects showing, not keeping.
    EXPECT_EQ(list.Size(), 3u);
}

TEST(AlarmList, ARecordHeldByAReaderLeavesTheListWhenDroppedAndIsFreedWithItsReader)
{
    AlarmList list;
    FreedAlarms() = 0;
    for (int i = 0; i < 3; ++i)
        list.Add(MakeAlarm(kAlarmMotion, i));
    std::shared_ptr<AlarmEvent> held = list.Next(list.Next(nullptr));  // the second record
    ASSERT_EQ(held->channel, 1);
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    // Records 0 and 2 go with the clear; record 1 lives on through the reader's pointer and is
    // only marked as dropped.
    EXPECT_EQ(FreedAlarms().load(), 2);
    EXPECT_TRUE(held->dropped.load());
    // A walk standing on a dropped record ends there.
    std::weak_ptr<AlarmEvent> watch = held;
    EXPECT_FALSE(list.Next(std::move(held)));
    EXPECT_TRUE(watch.expired()) << "the reader's hold went with its walk";
    EXPECT_EQ(FreedAlarms().load(), 3);

    // Trimming past a held record twice never touches it again: it was
    // unlinked when it was dropped.
    FreedAlarms() = 0;
    for (int i = 0; i < 1000; ++i)
        list.Add(MakeAlarm(kAlarmMotion, i));
    held = list.Next(nullptr);
    // Channel 0 is dropped here but stays alive in held, and the next call drops channel 1, which
    // is freed. Clear then frees channels 2 to 1001, so the count is 1 + 1000 = 1001 until held is
    // reset.
    list.Add(MakeAlarm(kAlarmMotion, 1000));
    list.Add(MakeAlarm(kAlarmMotion, 1001));
    list.Clear();
    list.Add(MakeAlarm(kAlarmMotion, 2000));
    EXPECT_EQ(list.Size(), 1u);
    EXPECT_EQ(held->channel, 0);
    EXPECT_EQ(FreedAlarms().load(), 1001);
    held.reset();
    EXPECT_EQ(FreedAlarms().load(), 1002);
}

TEST(AlarmList, ReadersOnOtherThreadsWalkWhileAlarmsArriveAndAreCleared)
{
    AlarmList list;
    std::atomic<bool> stop{false};
    std::atomic<int> out_of_order{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Records arrive in channel order; a walk never goes back.
                int last = -1;
                for (auto a = list.Next(nullptr); a; a = list.Next(std::move(a))) {
                    // Adds 1 when a channel is equal to or below the one before it. The readers
                    // only count, and the main thread checks the total after joining them.
                    out_of_order += a->channel <= last;
                    last = a->channel;
                }
            }
        });
    for (int i = 0; i < 3000; ++i) {
        list.Add(MakeAlarm(kAlarmMotion, i));
        // Clears fall at 0, 700, 1400, 2100 and 2800, so the list never holds more than 700
        // records and trimming at 1000 plays no part in the final size.
        if (i % 700 == 0)
            list.Clear();
    }
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(list.Size(), 199u);  // 2801 to 2999, after the last clear
    EXPECT_EQ(out_of_order.load(), 0);
}

}  // namespace
