// The alarm tables' rows: the event texts, the main window's messages
// (append, filter rebuild, remove by record, clear, closing), rows that
// outlive their record, and the export.
#include "alarm_rows.h"
#include "counted_alarm.h"

#include <gtest/gtest.h>

#include "app_messages.h"

using namespace talvoro;

namespace {

// Fixed words from which the expected strings below are built. The four columns match the column
// numbers passed to Text: 0 the row number, 1 the device name, 2 the time, 3 the event.
AlarmTexts Texts()
{
    AlarmTexts t;
    t.type_names = {"Motion", "Video lost", "Alarm input", "Heartbeat lost", "Human"};
    t.channel_word = "Channel";
    t.columns = {"No.", "Source", "Time", "Event"};
    return t;
}

// A record's address as a message parameter. Rows are found by this number alone, so a removal
// works without the record itself.
intptr_t Key(const std::shared_ptr<AlarmEvent>& a) { return reinterpret_cast<intptr_t>(a.get()); }

// Delivers what the main window would post for an alarm it was handed.
void Deliver(AlarmList& list, AlarmRowModel& rows, std::shared_ptr<AlarmEvent> a)
{
    // One Add can both push out an old record and accept the new one. The old row is removed
    // first, while r still holds the dropped record and its address cannot be reused.
    AlarmList::AddResult r = list.Add(a);
    if (r.dropped)
        rows.Handle(kUmAlarmRemove, 1, Key(r.dropped), r.dropped.get(), list);
    if (r.show)
        rows.Handle(kUmAlarmEvent, Key(a), 0, a.get(), list);
}

TEST(AlarmRows, EventTextByType)
{
    const AlarmTexts t = Texts();
    struct Case {
        uint32_t type;
        int channel;
        const char* text;
    };
    // Channels count from 0 but are shown from 1, so channel 15 reads 16. A lost heartbeat
    // concerns the whole device and names no channel; no type, or two type bits at once, gives an
    // empty text.
    const Case cases[] = {
        {kAlarmMotion, 0, "Motion, Channel: 1"},
        {kAlarmVideoLost, 3, "Video lost, Channel: 4"},
        {kAlarmInput, 15, "Alarm input, Channel: 16"},
        {kAlarmHuman, 1, "Human, Channel: 2"},
        {kAlarmHeartbeatLost, 2, "Heartbeat lost"},
        {kAlarmNone, 0, ""},
        {kAlarmMotion | kAlarmInput, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlarmEventText(t, c.type, c.channel), c.text) << c.type;
}

TEST(AlarmRows, RowsKeepTheirOwnCopyWhenTheListFreesTheRecord)
{
    AlarmList list;
    AlarmRowModel rows(Texts());
    // The counter is shared by the tests of this program, so it starts again from zero here.
    client_test::FreedAlarms() = 0;
    auto a = client_test::MakeCountedAlarm(kAlarmInput, 1);
    a->device_name = "Door";
    a->time = 1700000000;
    rows.Handle(kUmAlarmEvent, Key(a), 0, a.get(), list);
    list.Add(a);
    list.Clear();
    // This drops the last reference after the list let go of its own; the count of 1 proves that
    // the texts read below come from the row's copy.
    a.reset();
    EXPECT_EQ(client_test::FreedAlarms().load(), 1);
    ASSERT_EQ(rows.Size(), 1u);
    EXPECT_EQ(rows.Text(0, 0), "1");
    EXPECT_EQ(rows.Text(0, 1), "Door");
    EXPECT_EQ(rows.Text(0, 3), "Alarm input, Channel: 2");
    EXPECT_EQ(rows.Row(0).type, kAlarmInput);
    EXPECT_EQ(rows.Text(0, 2).size(), 19u);  // "YYYY-MM-DD hh:mm:ss"
}

TEST(AlarmRows, FilterRebuildsRemoveRenumbersAndClearEmpties)
{
    AlarmList list;
    AlarmRowModel rows(Texts());
    // Odd numbers are motion and even ones video lost, so three of the six rows survive the filter
    // below.
    for (int i = 0; i < 6; ++i)
        Deliver(list, rows, client_test::MakeCountedAlarm(i % 2 ? kAlarmMotion : kAlarmVideoLost, i));
    ASSERT_EQ(rows.Size(), 6u);

    // Motion off: the main window posts the new mask.
    const uint32_t mask = list.SetFilter(kAlarmMotion, 0);
    EXPECT_EQ(rows.Handle(kUmAlarmFilter, intptr_t(mask), 0, nullptr, list), AlarmRowModel::Change::kReset);
    ASSERT_EQ(rows.Size(), 3u);
    for (size_t i = 0; i < rows.Size(); ++i) {
        EXPECT_EQ(rows.Row(i).type, kAlarmVideoLost);
        EXPECT_EQ(rows.Text(i, 0), std::to_string(i + 1));
    }
    // Filtered types are kept by the list but not shown.
    Deliver(list, rows, client_test::MakeCountedAlarm(kAlarmMotion, 9));
    // Add reports the motion alarm as not to be shown, so Deliver posts no event for it.
    EXPECT_EQ(rows.Size(), 3u);

    // One record removed by its address: the rest renumber from 1.
    const intptr_t second = rows.Row(1).key;
    EXPECT_EQ(rows.Handle(kUmAlarmRemove, 1, second, nullptr, list), AlarmRowModel::Change::kRemoved);
    EXPECT_EQ(rows.Size(), 2u);
    EXPECT_EQ(rows.Text(1, 0), "2");
    // The same address again matches no row and changes nothing.
    EXPECT_EQ(rows.Handle(kUmAlarmRemove, 1, second, nullptr, list), AlarmRowModel::Change::kNone);

    // A first parameter of 0 clears the whole table, where 1 removed a single record.
    EXPECT_EQ(rows.Handle(kUmAlarmRemove, 0, 0, nullptr, list), AlarmRowModel::Change::kReset);
    EXPECT_EQ(rows.Size(), 0u);
}

TEST(AlarmRows, TrimmingBeyondTheListsCapacityDropsTheMatchingRow)
{
    AlarmList list;
    AlarmRowModel rows(Texts());
    // The loop runs once more than the capacity, so the last Add drops the record of channel 0.
    // Row 0 is then channel 1, numbered 1 again.
    for (size_t i = 0; i <= AlarmList::kCapacity; ++i)
        Deliver(list, rows, client_test::MakeCountedAlarm(kAlarmMotion, int(i)));
    ASSERT_EQ(rows.Size(), AlarmList::kCapacity);
    EXPECT_EQ(rows.Row(0).channel, 1);
    EXPECT_EQ(rows.Text(0, 0), "1");
}

TEST(AlarmRows, NewAlarmsAreIgnoredOnceClosingBegan)
{
    AlarmList list;
    AlarmRowModel rows(Texts());
    auto a = client_test::MakeCountedAlarm(kAlarmMotion);
    SetAppClosing(true);
    // The closing flag is global to the process. A failed EXPECT does not leave the test, so the
    // flag is still taken back for the tests that follow.
    EXPECT_EQ(rows.Handle(kUmAlarmEvent, Key(a), 0, a.get(), list), AlarmRowModel::Change::kNone);
    SetAppClosing(false);
    EXPECT_EQ(rows.Size(), 0u);
}

TEST(AlarmRows, ExportEscapesTheDeviceNameAndWritesAnEmptyTable)
{
    AlarmList list;
    AlarmRowModel rows(Texts());
    // With no rows the export still has to carry the column titles.
    const std::string empty = ListToHtml(rows.Content());
    EXPECT_NE(empty.find("Event"), std::string::npos);
    auto a = client_test::MakeCountedAlarm(kAlarmMotion);
    a->device_name = "<b>yard</b>";
    Deliver(list, rows, a);
    const std::string html = ListToHtml(rows.Content());
    // Both sides are checked: the raw tag must be gone and its escaped form present, or a name
    // that was simply left out would pass.
    EXPECT_EQ(html.find("<b>yard"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;yard"), std::string::npos);
    EXPECT_NE(html.find("Motion, Channel: 1"), std::string::npos);
}

}  // namespace
