// The client's half of the Schedora documents against the server's half:
// every request the client writes reads back into the same record on the
// server, every reply the server writes reads back into the same rows on
// the client, and replies from outside that are not well formed are
// refused or read as empty without harm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedora/schedora_documents.h"
#include "schedora_client.h"

namespace {

using namespace schedora;

// Gives a channel row whose seven day schedules are 24 characters each: twelve '0', then twelve
// letters, lower case for even days and upper case for odd ones. The mix means a reader that folds
// letter case or swaps two neighbouring days fails the comparison. 24 is also the full length a
// schedule may have, as 25 letters are refused in the malformed reply cases.
RecordChannelRow Channel(uint64_t unique, uint64_t device, int channel)
{
    RecordChannelRow c;
    c.UniqueId = unique;
    c.DeviceId = device;
    c.StrategyId = 1;
    c.Enable = 1;
    c.Channel = channel;
    c.Duration = 1800;
    c.RecordFormat = 1;
    for (int d = 0; d < 7; ++d)
        c.TimeSegment[size_t(d)] = std::string(12, '0') + std::string(12, d % 2 ? 'A' : 'a');
    return c;
}

// Serves both directions, requests and replies. The password holds all five characters XML treats
// as special, so it only survives if the writer escapes it and the reader undoes that. The id is
// 4000000000 while a signed 32-bit number ends at 2147483647, so a signed step on the way would
// turn it negative.
ServerDeviceRow Device()
{
    ServerDeviceRow d;
    d.DeviceId = 4000000000u;  // above the signed 32-bit range
    d.StrategyId = 1;
    d.MediaPort = 6061;
    d.CmdPort = 6060;
    d.HttpPort = 80;
    d.ProtocolType = 0;
    d.Mac = "00:11:22:33:44:55";
    d.UserName = "admin";
    d.Password = "p<&>\"'w";
    d.Address = "192.168.1.64";
    d.SerialNum = "SN\xC3\xA9-01";  // non-ASCII
    return d;
}

// The op and the record must belong together, because the writer gives an empty text when an op
// gets another record type. The name only labels failures.
struct RequestCase {
    const char* name;
    int32_t op;
    SchedoraRecord record;
};

// The order of the returned list matters: the channel copy must stay at index 9, where the shape
// test takes it out with std::get. Put new cases after it, or change that index too; with another
// record type at that place std::get throws.
std::vector<RequestCase> RequestCases()
{
    StrategyRow added;
    added.StrategyMode = 1;
    added.StrategyName = "Plan \xE5\xA4\x9C";  // non-ASCII name
    StrategyRow modified = added;
    modified.UniqueId = 7;
    modified.StrategyMode = 3;
    // Starts from a blank row, so just the id and the flag are set. As whole records are compared
    // later, the fields left alone must read back as their defaults too.
    StrategyRow deleted;
    deleted.UniqueId = 7;
    deleted.flags = kCleanRecordsFlag;

    DeviceRemoveRequest remove;
    // The last id is 2 to the power 40, which becomes 0 if cut to 32 bits. The entries also differ
    // in their first value, so a reader that applies one entry's value to the whole list is
    // noticed.
    remove.entries = {{1, 10, 1}, {0, 11, 1}, {1, uint64_t(1) << 40, 2}};

    RecordChannelRow add_channel = Channel(0, 10, 2);
    RecordChannelRow modify_channel = Channel(33, 10, 2);
    RecordChannelRow delete_channel;
    delete_channel.UniqueId = 33;
    delete_channel.DeviceId = 10;
    delete_channel.StrategyId = 1;
    delete_channel.flags = kCleanRecordsFlag;

    ChannelCopyRequest copy;
    copy.Channel = 0;
    copy.UniqueId = 33;
    copy.DeviceId = 10;
    copy.StrategyId = 1;
    // Each destination gets its own channel, device id, MAC, serial number and address, and the
    // third also another protocol type, so entries that are swapped, merged or repeated cannot
    // compare equal. For i = 2 the channel is 3, the device 12 and the protocol type 2.
    for (int i = 0; i < 3; ++i) {
        CopyDestination d;
        d.Channel = i + 1;
        d.DeviceId = 10 + uint64_t(i);
        d.MediaPort = 6061;
        d.CmdPort = 6060;
        d.HttpPort = 80;
        d.ProtocolType = i == 2 ? 2 : 0;
        d.Mac = "00:11:22:33:44:5" + std::to_string(i);
        d.UserName = "admin";
        d.Password = "secret";
        d.SerialNum = "SN" + std::to_string(i);
        d.Address = "10.0.0." + std::to_string(i + 1);
        copy.destinations.push_back(d);
    }

    // As bits, 0x5 is drives 0 and 2, a mask with a gap in it. 0x3FFFFFF is the low 26 bits, one
    // for each drive from A to Z.
    DiskMapRow add_disk{0x5, 0, 1, 2};
    DiskMapRow modify_disk{0x3FFFFFF, 4, 1, 1};

    RecordSearchRequest search;
    search.Channel = 3;
    search.RecordFormat = 1;
    search.RecordType = 15;
    search.DeviceId = 10;
    search.StrategyId = 1;
    // The two times are 86400 seconds apart, exactly one day. The start has to lie before the end,
    // since a search with equal times makes no request.
    search.StartTime = 1700000000;
    search.EndTime = 1700086400;

    RecordMonthMap month;
    month.Year = 2026;
    month.Month = 12;
    // A negative channel asks for all channels, so the minus sign has to survive the trip through
    // text.
    month.Channel = -1;
    month.DeviceId = 10;
    month.StrategyId = 1;

    return {
        {"add strategy with a non-ASCII name", kOpAddStrategy, added},
        {"modify strategy", kOpModifyStrategy, modified},
        {"delete strategy with its recordings", kOpDeleteStrategy, deleted},
        {"add device with a 64-bit id and markup in the password", kOpAddDevice, Device()},
        {"modify device", kOpModifyDevice, Device()},
        {"remove three devices", kOpRemoveDevices, remove},
        {"add record channel", kOpAddChannel, add_channel},
        {"modify record channel", kOpModifyChannel, modify_channel},
        {"delete record channel with its recordings", kOpDeleteChannel, delete_channel},
        {"copy a channel to three destinations", kOpCopyChannel, copy},
        {"add disk map", kOpAddDiskMap, add_disk},
        {"modify disk map of 26 drives", kOpModifyDiskMap, modify_disk},
        {"search one day of files", kOpSearchRecordFiles, search},
        {"global flag 2", kOpGlobalFlag, GlobalFlagRequest{2, 0}},
        {"month map of every channel", kOpMonthDataMap, month},
    };
}

TEST(SchedoraRequest, EveryCommandReadsBackOnTheServerAsTheSameRecord)
{
    for (const RequestCase& c : RequestCases()) {
        SCOPED_TRACE(c.name);
        const std::string text = WriteSchedoraRequest(c.op, &c.record);
        // An empty text is how the writer refuses a record, so there would be nothing to parse.
        // ASSERT leaves the whole test, which means the cases after a failing one do not run.
        ASSERT_FALSE(text.empty());
        const ParsedSchedoraRequest parsed = ReadSchedoraRequest(text);
        EXPECT_EQ(parsed.Operate, c.op);
        const std::optional<SchedoraRecord> back = ReadOperateRecord(parsed);
        // Must hold before the optional is dereferenced below.
        ASSERT_TRUE(back.has_value());
        // The comparison covers the type held in the variant as well as its values, so a record
        // read back as another type fails even if its fields look alike.
        EXPECT_TRUE(*back == c.record);
    }
}

TEST(SchedoraRequest, ListQueryIsTheEnvelopeAloneWithFourBlankIndent)
{
    // Compared byte for byte, because the round trip cannot see indentation, the declaration or
    // the final newline: a parser skips them all.
    EXPECT_EQ(WriteSchedoraRequest(kOpListStrategies, nullptr),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora>\n    <Operate>1</Operate>\n</Schedora>\n");
    for (int32_t op : {kOpListDevices, kOpListChannels, kOpListDiskMaps}) {
        const ParsedSchedoraRequest parsed = ReadSchedoraRequest(WriteSchedoraRequest(op, nullptr));
        EXPECT_EQ(parsed.Operate, op);
        // Operate is the first child and has no sibling, so no empty record element is written
        // when the record pointer is null.
        EXPECT_EQ(parsed.root->FirstChildElement()->NextSiblingElement(), nullptr);
    }
}

TEST(SchedoraRequest, ShapeOfKxp2pDeviceAndChannelCopy)
{
    // Both an address and a device id are filled in, so the result shows which one was chosen.
    // With protocol 1 the Address element carries the device id; with protocol 0, and nothing else
    // changed, the address itself goes out.
    talvoro::SchedoraDevice device;
    device.id = 9;
    device.protocol = 1;
    device.device_id = "KX0123456789";
    device.address = "10.0.0.9";
    const SchedoraRecord kxp2p = talvoro::ToServerDevice(device);
    const ParsedSchedoraRequest parsed = ReadSchedoraRequest(WriteSchedoraRequest(kOpModifyDevice, &kxp2p));
    EXPECT_STREQ(parsed.root->FirstChildElement("Address")->GetText(), "KX0123456789");
    device.protocol = 0;
    EXPECT_EQ(talvoro::ToServerDevice(device).Address, "10.0.0.9");

    const SchedoraRecord copy = std::get<ChannelCopyRequest>(RequestCases()[9].record);
    const ParsedSchedoraRequest copied = ReadSchedoraRequest(WriteSchedoraRequest(kOpCopyChannel, &copy));
    // Pins the order of the elements: the destination list comes straight after Operate. The round
    // trip would not notice a move, as fields can be looked up by name wherever they stand.
    EXPECT_STREQ(copied.root->FirstChildElement("Operate")->NextSiblingElement()->Name(), "DestinationChannelList");
}

TEST(SchedoraRequest, RecordsThatMakeNoRequestGiveAnEmptyText)
{
    // Each search record is copied from the one before, mends its fault and brings in one new
    // fault, so every case is refused for a single reason. The first has equal times; the second
    // ends a second later but has device 0; the third has device 10 again but strategy 0; the last
    // has strategy 1 again but ends at 2 to the power 63, one past the largest signed 64-bit
    // value.
    RecordSearchRequest search;
    search.DeviceId = 10;
    search.StrategyId = 1;
    search.StartTime = search.EndTime = 1700000000;
    RecordSearchRequest no_device = search;
    no_device.DeviceId = 0;
    no_device.EndTime = search.StartTime + 1;
    RecordSearchRequest no_strategy = no_device;
    no_strategy.DeviceId = 10;
    no_strategy.StrategyId = 0;
    RecordSearchRequest past_signed = no_strategy;
    past_signed.StrategyId = 1;
    past_signed.EndTime = uint64_t(1) << 63;
    const struct {
        const char* name;
        int32_t op;
        // Optional, so that a case can also stand for a call with no record at all; an empty one
        // becomes a null pointer in the loop.
        std::optional<SchedoraRecord> record;
    } cases[] = {
        {"remove without entries", kOpRemoveDevices, DeviceRemoveRequest{}},
        {"copy without destinations", kOpCopyChannel, ChannelCopyRequest{}},
        {"search with equal start and end", kOpSearchRecordFiles, search},
        {"search without device", kOpSearchRecordFiles, no_device},
        {"search without strategy", kOpSearchRecordFiles, no_strategy},
        {"search ending past the signed range", kOpSearchRecordFiles, past_signed},
        {"global flag 0", kOpGlobalFlag, GlobalFlagRequest{0, 0}},
        {"add strategy without record", kOpAddStrategy, std::nullopt},
        {"add device given a strategy", kOpAddDevice, StrategyRow{}},
        {"Operate 0", 0, GlobalFlagRequest{2, 0}},
        {"Operate 20", 20, GlobalFlagRequest{2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WriteSchedoraRequest(c.op, c.record ? &*c.record : nullptr), "");
    }
}

// What the server writes for a list, read back by the client.
SchedoraList RoundTrip(int32_t op, const SchedoraList& list, ListRead expect = ListRead::Read)
{
    // The checks in this helper are EXPECT and not ASSERT because a fatal gtest check needs a
    // function returning void. After a failure the helper still returns a list, and the caller's
    // comparison then reports its own failure under the same trace.
    SchedoraReply reply = BeginSchedoraReply(op);
    const std::string text = WriteSchedoraReply(reply, &list);
    const ParsedSchedoraReply parsed = ReadSchedoraReply(text);
    EXPECT_EQ(parsed.Operate, op);
    EXPECT_EQ(parsed.StatusCode, 0);
    SchedoraList out;
    EXPECT_EQ(ReadSchedoraList(parsed, op, out), expect);
    return out;
}

TEST(SchedoraReply, EveryServerListReadsBackAsTheSameRows)
{
    // The second id is 2 to the power 50, far above 32 bits, and its name takes more bytes than it
    // has letters.
    const std::vector<StrategyRow> strategies = {{0, 1, 2, "default"}, {0, uint64_t(1) << 50, 3, "Nacht \xC3\xBC"}};
    EXPECT_TRUE(RoundTrip(kOpListStrategies, strategies) == SchedoraList(strategies));

    ServerDeviceRow device = Device();
    // The password is still set when the row is sent and is cleared only for the comparison.
    // Clearing it first would prove nothing about the writer leaving it out.
    SchedoraList devices = RoundTrip(kOpListDevices, std::vector<ServerDeviceRow>{device});
    device.Password.clear();  // never sent back by the server
    EXPECT_TRUE(devices == SchedoraList(std::vector<ServerDeviceRow>{device}));

    const std::vector<RecordChannelRow> channels = {Channel(1, 10, 0), Channel(2, 10, 1)};
    EXPECT_TRUE(RoundTrip(kOpListChannels, channels) == SchedoraList(channels));

    // All 32 bits are set, so a signed conversion on either side would show up as a changed mask.
    const std::vector<DiskMapRow> disks = {{0xFFFFFFFFu, 1, 1, 2}};
    EXPECT_TRUE(RoundTrip(kOpListDiskMaps, disks) == SchedoraList(disks));

    RecordFileRow file;
    // Above 2147483647 but below 2 to the power 32: the size must be handled as an unsigned 32-bit
    // number.
    file.FileSize = 4262755041u;
    file.Channel = 3;
    file.RecordType = 1;
    file.RecordFormat = 1;
    file.Duration = 1800;
    file.DeviceId = 10;
    file.StrategyId = 1;
    file.UniqueId = 99;
    file.StartTime = 1700000000;
    file.EndTime = 1700001800;
    file.FilePath = "/srv/rec/Schedora/2026-12-14/SN01/ch03/A_20261214_101010.mp4";
    // A file without a path must still come back as a row. It travels second in the same list, so
    // dropping it or taking over the first row's path breaks the comparison.
    RecordFileRow unnamed = file;
    unnamed.FilePath.clear();
    EXPECT_TRUE(RoundTrip(kOpSearchRecordFiles, std::vector<RecordFileRow>{file, unnamed}) ==
                SchedoraList(std::vector<RecordFileRow>{file, unnamed}));

    // This reply carries one record and not a list of rows, so the variant holds the map itself.
    const RecordMonthMap month{2026, 2, 3, 1, 0xFFFFFFFFu, 10, 1};
    EXPECT_TRUE(RoundTrip(kOpMonthDataMap, month) == SchedoraList(month));

    // An empty list is still read, with zero rows. That differs from a reply in which the list
    // element is missing, which counts as absent.
    EXPECT_TRUE(RoundTrip(kOpListChannels, std::vector<RecordChannelRow>{}) ==
                SchedoraList(std::vector<RecordChannelRow>{}));
}

// Texts the server escapes as it prints them, short and long (a long text
// and one that needs escaping are printed another way than a plain short
// one), read back by the client as they were.
TEST(SchedoraReply, TextsThatNeedEscapingReadBackUnchanged)
{
    // 313 characters without anything to escape; the next one has 414, with the five special
    // characters in the middle so that the plain text on both sides of them is checked too.
    const std::string long_plain = "/srv/rec/" + std::string(300, 'p') + ".mp4";
    const std::string long_marked = "/srv/rec/" + std::string(200, 'q') + "&<>\"'" + std::string(200, 'r');
    // The look-alike case guards against escaping too little: if its ampersands went out as they
    // are, the client would read "& <" instead of the text that was sent.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"ampersand", "a & b"},
        {"markup", "<b>x</b>"},
        {"quotes", "\"say\" 'it'"},
        {"CDATA end", "]]>"},
        {"entity look-alike", "&amp; &#60;"},
        {"non-ASCII", "Nacht \xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
        {"only specials", "&<>&<>"},
        {"long plain path", long_plain},
        {"long path with specials", long_marked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordFileRow file;
        file.FileSize = 1;
        file.DeviceId = 10;
        file.StrategyId = 1;
        file.StartTime = 1700000000;
        file.EndTime = 1700000600;
        file.FilePath = c.text;
        // The same row is sent twice, so leftovers from printing the first text would show in the
        // second.
        EXPECT_TRUE(RoundTrip(kOpSearchRecordFiles, std::vector<RecordFileRow>{file, file}) ==
                    SchedoraList(std::vector<RecordFileRow>{file, file}));
        // Names and schedules are limited in UTF-16 units, not bytes. The non-ASCII case is 17
        // bytes but 12 units, its last character counting as two. A text that reaches the width is
        // refused by the reader, so the long paths are tried only as file paths.
        if (Utf16Units(c.text) >= kStrategyNameWidth)
            continue;
        const std::vector<StrategyRow> strategies = {{0, 7, 1, c.text}};
        EXPECT_TRUE(RoundTrip(kOpListStrategies, strategies) == SchedoraList(strategies));
        RecordChannelRow channel = Channel(1, 10, 0);
        // A text too long for a schedule leaves the default one in place, and the channel row is
        // sent all the same.
        if (Utf16Units(c.text) < kTimeSegmentWidth)
            channel.TimeSegment[3] = c.text;
        EXPECT_TRUE(RoundTrip(kOpListChannels, std::vector<RecordChannelRow>{channel}) ==
                    SchedoraList(std::vector<RecordChannelRow>{channel}));
    }
}

TEST(SchedoraReply, StatusAndMissingPartsReadAsTheClientExpects)
{
    // A status reply has no list, hence the null pointer. It must still name the command it
    // answers, next to status 4.
    SchedoraReply status = BuildStatusReply(SchedoraStatus::NotStarted, kOpListChannels);
    const ParsedSchedoraReply failed = ReadSchedoraReply(WriteSchedoraReply(status, nullptr));
    EXPECT_EQ(failed.Operate, kOpListChannels);
    EXPECT_EQ(failed.StatusCode, 4);

    const auto read = [](const std::string& fields, int32_t op, SchedoraList& out) {
        return ReadSchedoraList(ReadSchedoraReply("<Schedora>" + fields + "</Schedora>"), op, out);
    };
    SchedoraList out;
    // The command matches but its list element is missing.
    EXPECT_EQ(read("<Operate>9</Operate>", kOpListChannels, out), ListRead::Absent);
    // Here the list is present, but the reply names another command than the one asked for, so it
    // is not taken as the answer.
    EXPECT_EQ(read("<Operate>14</Operate><RecordChannelList/>", kOpListChannels, out), ListRead::Absent);
    ASSERT_EQ(read("<Operate>1</Operate><RecordStrategyList><RecordStrategy><StrategyMode>2</StrategyMode>"
                   "</RecordStrategy></RecordStrategyList>",
                   kOpListStrategies, out),
              ListRead::Read);
    // A field missing from a row reads as zero and does not refuse the row. The ASSERT above
    // matters here: std::get throws if the variant does not hold strategies.
    EXPECT_EQ(std::get<std::vector<StrategyRow>>(out).at(0).UniqueId, 0u);
    // The month fields stand directly under the root, with no list element around them, so one
    // field is enough for the reply to count as read; the others stay zero.
    ASSERT_EQ(read("<Operate>19</Operate><Year>2026</Year>", kOpMonthDataMap, out), ListRead::Read);
    EXPECT_TRUE(std::get<RecordMonthMap>(out) == (RecordMonthMap{2026, 0, 0, 0, 0, 0, 0}));
}

TEST(SchedoraReply, MalformedRepliesAreEmptyOrRefused)
{
    const struct {
        const char* name;
        std::string body;
        int32_t op;
        // Tells apart the two stages that can turn a reply down. False means the parse step gave
        // no root, for broken XML or a foreign root name; true means the document stood and the
        // list reader decided.
        bool has_root;
        ListRead list;
    } cases[] = {
        {"empty body", "", 1, false, ListRead::Absent},
        {"not XML", "HTTP/1.1 500 oops", 1, false, ListRead::Absent},
        {"truncated document", "<Schedora><Operate>1</Operate><RecordStrategyList>", 1, false, ListRead::Absent},
        {"foreign root", "<html><Operate>1</Operate></html>", 1, false, ListRead::Absent},
        {"Operate is a letter", "<Schedora><Operate>x</Operate><RecordStrategyList/></Schedora>", 1, true,
         ListRead::Absent},
        {"name not UTF-8",
         "<Schedora><Operate>1</Operate><RecordStrategyList><RecordStrategy><StrategyName>\xC3\x28</StrategyName>"
         "</RecordStrategy></RecordStrategyList></Schedora>",
         1, true, ListRead::Refused},
        {"name longer than its field",
         "<Schedora><Operate>1</Operate><RecordStrategyList><RecordStrategy><StrategyName>" + std::string(32, 'n') +
             "</StrategyName></RecordStrategy></RecordStrategyList></Schedora>",
         1, true, ListRead::Refused},
        {"schedule longer than 24 letters",
         "<Schedora><Operate>9</Operate><RecordChannelList><RecordChannel><TimeSegment3>" + std::string(25, 'A') +
             "</TimeSegment3></RecordChannel></RecordChannelList></Schedora>",
         9, true, ListRead::Refused},
        {"numbers out of range and nested markup",
         "<Schedora><Operate>17</Operate><RecordFileList><RecordFile><FileSize>99999999999</FileSize>"
         "<StartTime>-5</StartTime><EndTime>99999999999999999999999</EndTime><Channel><b>1</b></Channel>"
         "</RecordFile></RecordFileList></Schedora>",
         17, true, ListRead::Read},
        {"an element with more attributes than a reply may hold",
         "<Schedora><Operate>1</Operate><RecordStrategyList><RecordStrategy" + [] {
             // Builds attributes a0 to a16, 17 in all. The limit is applied while parsing, so the
             // whole reply loses its root, not just this row.
             std::string a;
             for (int i = 0; i < 17; ++i)
                 a += " a" + std::to_string(i) + "=''";
             return a;
         }() + "/></RecordStrategyList></Schedora>",
         1, false, ListRead::Absent},
        {"a name that would hold a NUL",
         "<Schedora><Operate>1</Operate><RecordStrategyList><RecordStrategy><StrategyName>a&#0;b</StrategyName>"
         "</RecordStrategy></RecordStrategyList></Schedora>",
         1, true, ListRead::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedSchedoraReply reply = ReadSchedoraReply(c.body);
        EXPECT_EQ(reply.root != nullptr, c.has_root);
        SchedoraList out;
        // Also called when the root is null, so the list reader has to answer Absent for such a
        // reply without following the pointer.
        EXPECT_EQ(ReadSchedoraList(reply, c.op, out), c.list);
    }
    // The last case: values saturate, a non-text field stays zero.
    SchedoraList out;
    // Index 8 is the case with numbers out of range. A case inserted before it shifts the index
    // and makes the checks below look at another reply.
    ReadSchedoraList(ReadSchedoraReply(cases[8].body), 17, out);
    const RecordFileRow& f = std::get<std::vector<RecordFileRow>>(out).at(0);
    // 99999999999 does not fit in 32 bits and stops at the largest value instead of wrapping
    // round.
    EXPECT_EQ(f.FileSize, 0xFFFFFFFFu);
    // A negative time becomes 0, while the end time, with 23 digits, stops at the signed 64-bit
    // maximum.
    EXPECT_EQ(f.StartTime, 0);
    EXPECT_EQ(f.EndTime, INT64_MAX);
    EXPECT_EQ(f.Channel, 0);
}

TEST(SchedoraStatus, EveryStatusMapsToTheClientsCode)
{
    // The position is the status, so NotStarted, status 4, gives -64. Some codes occur more than
    // once, such as -31 for 8, 10 and 11, so a status cannot be recovered from its code.
    const int expected[] = {0, -23, -63, -5, -64, -17, -11, -65, -31, -68, -31, -31, -65, -53, -52};
    for (int32_t s = 0; s <= 14; ++s)
        EXPECT_EQ(talvoro::SchedoraStatusToError(s), expected[s]) << "status " << s;
    // The neighbours of the known range, -1 and 15, and both ends of the type share one fallback
    // code, so an unknown status is neither taken for success nor used as an index out of bounds.
    for (int32_t s : {-1, 15, INT32_MAX, INT32_MIN})
        EXPECT_EQ(talvoro::SchedoraStatusToError(s), -34) << "status " << s;
}

}  // namespace
