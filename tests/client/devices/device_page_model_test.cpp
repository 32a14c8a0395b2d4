// The device page's rules: status texts, both lists' sort orders, the
// context menus, the area filter and the operation-log entries.
#include "device_page_model.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace talvoro;

namespace {

// A code without an entry of its own gets text 350, as 10001, -2 and 10251 show. The number of
// cloud users matters for 10249 alone: 687 without one, 688 as soon as there is at least one.
TEST(DevicePageStatus, EveryCodeOfTheTable)
{
    struct Case {
        int code;
        int cloud_users;
        StatusTextRef want;
    } const cases[] = {
        {-1, 0, {}},
        {0, 0, {"CTRLSTRINGTABLE", 349}},
        {-20, 0, {"CTRLSTRINGTABLE", 406}},
        {10209, 0, {"CTRLSTRINGTABLE", 347}},
        {10212, 0, {"CTRLSTRINGTABLE", 348}},
        {10213, 0, {"CTRLSTRINGTABLE", 348}},
        {10218, 0, {"CTRLSTRINGTABLE", 346}},
        {10245, 0, {"ERRORDESCRIPTION", 526}},
        {10246, 0, {"ERRORDESCRIPTION", 412}},
        {10247, 0, {"ERRORDESCRIPTION", 464}},
        {10248, 0, {"ERRORDESCRIPTION", 418}},
        {10249, 0, {"ERRORDESCRIPTION", 687}},
        {10249, 1, {"ERRORDESCRIPTION", 688}},
        {10249, 3, {"ERRORDESCRIPTION", 688}},
        {10250, 0, {"ERRORDESCRIPTION", 466}},
        {10001, 0, {"CTRLSTRINGTABLE", 350}},
        {-2, 0, {"CTRLSTRINGTABLE", 350}},
        {10251, 1, {"CTRLSTRINGTABLE", 350}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceStatusTextRef(c.code, c.cloud_users), c.want) << c.code << " users " << c.cloud_users;
    }
    // The empty reference for -1 is no missing text: it is displayed as a dash.
    EXPECT_EQ(DeviceStatusText(-1, 0), "-");
}

// Sets only the fields that sorting and display depend on. The port given here is K2V's; tests
// with an ONVIF camera set http_port themselves.
DeviceRecord Device(int32_t protocol, std::string address, std::string cloud_id = {}, uint16_t port = 0)
{
    DeviceRecord d;
    d.protocol = protocol;
    d.address = std::move(address);
    d.cloud_id = std::move(cloud_id);
    d.port = port;
    return d;
}

// The row only points at the record, so the record must outlive it. Status and area texts are
// empty, which is enough for the columns that read the record.
DeviceRowView Row(const DeviceRecord* d) { return {d, {}, {}}; }

// A comparison promises the sign of its result and not its size, so the tables hold just -1, 0 and
// 1.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The values are picked so that the right order differs from a plain text comparison, and so that
// the address and port columns disagree about the same two devices.
TEST(DevicePageSort, DeviceListColumns)
{
    // The lower address has the higher port: the pair sorts one way by column 3 and the other way
    // by column 6.
    const DeviceRecord k9 = Device(kProtocolK2V, "192.168.1.9", {}, 6000);
    const DeviceRecord k10 = Device(kProtocolK2V, "192.168.1.10", {}, 5000);
    DeviceRecord o9 = Device(kProtocolOnvif, "192.168.1.9");
    o9.http_port = 80;
    const DeviceRecord o10 = Device(kProtocolOnvif, "192.168.1.10");
    const DeviceRecord pA = Device(kProtocolKXP2P, "", "ABC-000001");
    const DeviceRecord pB = Device(kProtocolKXP2P, "", "abd-000002");
    // A KXP2P device whose id is not known yet. It has an address, but the comparison with K2V
    // devices goes by the missing id.
    const DeviceRecord pNone = Device(kProtocolKXP2P, "10.0.0.1");
    // By byte values "Garage" would precede "front door", since capitals come first, and as text
    // "16" would precede "4". The expected results need letter case ignored and channel counts
    // compared as numbers.
    DeviceRecord named_a = k9, named_b = k10;
    named_a.alias = "front door";
    named_b.alias = "Garage";
    named_a.channel_count = 16;
    named_b.channel_count = 4;

    struct Case {
        const DeviceRecord* a;
        const DeviceRecord* b;
        int column;
        int want;
    } const cases[] = {
        {&k9, &k10, 3, -1},        // numeric, not text order
        {&o9, &o10, 3, -1},
        {&pA, &pB, 3, -1},         // two KXP2P devices by device id, any case
        {&pA, &k9, 3, 1},          // with a device id after K2V
        {&k9, &pA, 3, -1},
        {&pNone, &k10, 3, -1},     // without one before K2V
        {&k10, &pNone, 3, 1},
        {&pA, &o9, 3, 0},          // other mixed pairs are equal
        {&o9, &k10, 3, 0},
        {&k9, &k10, 6, 1},         // ports by number: K2V's own, ONVIF's web port
        {&k9, &o9, 6, 1},
        {&pA, &k10, 6, -1},        // KXP2P devices show none: before the others
        {&pA, &o9, 6, -1},
        {&pA, &pB, 6, 0},
        {&named_a, &named_b, 0, -1},  // case-insensitive alias
        {&named_a, &named_b, 4, 1},   // channel count by number
        {&pA, &k9, 2, 1},             // "KXP2P" after "K2V"
        {&o9, &pA, 2, 1},
    };
    for (const Case& c : cases) {
        // Reducing the result to its sign lets one table cover all columns; the message names both
        // devices and the column, as the cases have no names.
        EXPECT_EQ(Sign(CompareDeviceRows(Row(c.a), Row(c.b), c.column)), c.want)
            << c.a->address << c.a->cloud_id << " vs " << c.b->address << c.b->cloud_id << " column " << c.column;
    }
    // A gone device compares equal whatever the column.
    for (int column = 0; column < kDeviceListColumns; ++column)
        EXPECT_EQ(CompareDeviceRows({nullptr, "b", "b"}, {&k9, "a", "a"}, column), 0);
    // Status and area compare as shown.
    EXPECT_LT(CompareDeviceRows({&k9, "connected", "Hall"}, {&k9, "Offline", "area"}, 7), 0);
    // Both status and area ignore letter case. Byte order would put "Offline" before "connected"
    // and "Hall" before "area", the reverse of what is expected here.
    EXPECT_GT(CompareDeviceRows({&k9, "connected", "Hall"}, {&k9, "Offline", "area"}, 8), 0);
}

// CompareDeviceRows knows nothing of direction. ListSort remembers the column and the direction,
// and its Apply turns the result round for a descending list.
TEST(DevicePageSort, SecondClickReverses)
{
    std::vector<DeviceRecord> devices = {Device(kProtocolK2V, "192.168.1.10"), Device(kProtocolK2V, "192.168.1.9"),
                                         Device(kProtocolK2V, "10.1.1.200")};
    ListSort sort;
    // Sorts the same vector again on each call, starting from the order the previous click left,
    // much as a list on screen is sorted.
    auto sorted = [&] {
        std::stable_sort(devices.begin(), devices.end(), [&](const DeviceRecord& a, const DeviceRecord& b) {
            return sort.Apply(CompareDeviceRows(Row(&a), Row(&b), sort.Column())) < 0;
        });
        std::vector<std::string> out;
        for (const DeviceRecord& d : devices)
            out.push_back(d.address);
        return out;
    };
    sort.Click(3);
    EXPECT_EQ(sort.Dir(), ListSort::kAscending);
    // The octets are compared as numbers: 10 before 192, then 9 before 10.
    EXPECT_EQ(sorted(), (std::vector<std::string>{"10.1.1.200", "192.168.1.9", "192.168.1.10"}));
    sort.Click(3);
    EXPECT_EQ(sort.Dir(), ListSort::kDescending);
    EXPECT_EQ(sorted(), (std::vector<std::string>{"192.168.1.10", "192.168.1.9", "10.1.1.200"}));
    sort.Click(3);
    EXPECT_EQ(sort.Dir(), ListSort::kAscending);
    // This fourth click leaves column 3 descending, so the ascending start of column 0 below is a
    // real reset and not a direction carried over.
    sort.Click(3);
    sort.Click(0);  // a new column starts ascending
    EXPECT_EQ(sort.Column(), 0);
    EXPECT_EQ(sort.Dir(), ListSort::kAscending);
}

// Here, kind fills the device type, from which the protocol column gets its text.
ProbeEntry Probe(std::string address, int32_t kind, std::string mac, std::string serial)
{
    ProbeEntry e;
    e.record.address = std::move(address);
    e.record.device_type = kind;
    e.record.mac = std::move(mac);
    e.record.serial = std::move(serial);
    return e;
}

TEST(DevicePageSort, ProbeListColumns)
{
    // Address and MAC order disagree for the two K2V rows: .9 comes before .10, but the MAC ending
    // in 02 comes after the one ending in 01. The second is in lower case, which must not matter.
    const ProbeEntry k9 = Probe("192.168.1.9", kDeviceCamera, "00-1A-2B-3C-4D-02", "");
    const ProbeEntry k10 = Probe("192.168.1.10", kDeviceRecorder, "00-1a-2b-3c-4d-01", "");
    // The MAC-like text sits in the serial field and the MAC itself is empty, so column 1 shows
    // and compares a dash, which sorts before any digit.
    const ProbeEntry onvif = Probe("192.168.1.2", kDeviceOnvifProbed, "", "00-1A-2B-3C-4D-00");
    EXPECT_LT(CompareProbeRows(k9, k10, 0), 0);
    EXPECT_GT(CompareProbeRows(k9, k10, 1), 0);     // MAC text, any case
    EXPECT_LT(CompareProbeRows(onvif, k10, 1), 0);  // an ONVIF row without a MAC by the "-" it shows
    EXPECT_GT(CompareProbeRows(onvif, k9, 5), 0);   // "ONVIF" after "K2V"
    // Camera and recorder are different types but both read "K2V" in this column, so they are
    // equal.
    EXPECT_EQ(CompareProbeRows(k9, k10, 5), 0);
    EXPECT_EQ(CompareProbeRows(k9, k10, 7), 0);
}

// The position of a text is the column number the comparisons use: 0 alias, 2 protocol, 3 address,
// 4 channels, 6 port, 7 status, 8 area. Moving a column means changing both sides.
TEST(DevicePageRows, ColumnTextsAndIcons)
{
    DeviceRecord k2v = Device(kProtocolK2V, "192.168.1.9", "K2V-DID", 6000);
    k2v.alias = "front";
    k2v.board_type = "IPC-X";
    k2v.firmware = "V1.2";
    EXPECT_EQ(DeviceRowTexts(k2v, "connected", "Hall"),
              (std::vector<std::string>{"front", "IPC-X", "K2V", "192.168.1.9", "-", "V1.2", "6000", "connected",
                                        "Hall"}));
    // Address and port are filled in on purpose: neither may appear in the row, as a KXP2P device
    // is reached by its id.
    DeviceRecord p2p = Device(kProtocolKXP2P, "10.0.0.5", "ABC-000001", 6000);
    p2p.channel_count = 8;
    const auto p2p_texts = DeviceRowTexts(p2p, "-", "");
    EXPECT_EQ(p2p_texts[2], "KXP2P");
    EXPECT_EQ(p2p_texts[3], "ABC-000001");  // the device id, not the address
    EXPECT_EQ(p2p_texts[4], "8");
    EXPECT_EQ(p2p_texts[6], "-");           // a KXP2P device has no port
    // An ONVIF camera shows the web port it is reached on.
    DeviceRecord onvif_device = Device(kProtocolOnvif, "10.0.0.6");
    onvif_device.http_port = 8080;
    EXPECT_EQ(DeviceRowTexts(onvif_device, "-", "")[6], "8080");

    // The MAC column shows a MAC, never an ONVIF answer's UUID.
    const ProbeEntry onvif = Probe("192.168.1.2", kDeviceOnvifProbed, "00-1A-2B-3C-4D-00", "urn:uuid:77");
    EXPECT_EQ(ProbeRowTexts(onvif),
              (std::vector<std::string>{"192.168.1.2", "00-1A-2B-3C-4D-00", "", "0", "", "ONVIF", "", "-"}));
    EXPECT_EQ(ProbeRowTexts(Probe("192.168.1.4", kDeviceOnvifProbed, "", "urn:uuid:78"))[1], "-");
    EXPECT_EQ(ProbeRowTexts(Probe("192.168.1.3", kDeviceCamera, "00-1A", "SN"))[1], "00-1A");

    // Only a recorder gets the NVR icon. Other types, including a bare 2, fall back to the camera
    // icon, and a channel uses the camera icons too.
    EXPECT_EQ(DeviceIconFor(kDeviceRecorder, true), DeviceIcon::kNvr);
    EXPECT_EQ(DeviceIconFor(kDeviceRecorder, false), DeviceIcon::kNvrOffline);
    EXPECT_EQ(DeviceIconFor(kDeviceCamera, false), DeviceIcon::kIpcOffline);
    EXPECT_EQ(DeviceIconFor(2, true), DeviceIcon::kIpc);
    EXPECT_EQ(DeviceIconFor(kDeviceOnvifProbed, false), DeviceIcon::kIpcOffline);
    EXPECT_EQ(ChannelIcon(false), DeviceIcon::kIpcOffline);
}

// The lists' columns within the list's width, none below its title's.
TEST(DevicePageColumns, FitWithinTheListDownToTheTitles)
{
    // When the wanted widths exceed the room, each column gives up the same share of its slack,
    // the part above its least width. In the third case 400 must shrink to 300 and the slack is
    // 100, 50 and 0, so each gives two thirds of it: 200 becomes 133, 100 becomes 67, and the last
    // keeps 100.
    struct Case {
        const char* name;
        std::vector<int> wanted, least;
        int room;
        std::vector<int> want;
    } const cases[] = {
        {"room for all: as wanted", {150, 50, 150}, {40, 40, 120}, 400, {150, 50, 150}},
        {"a title wider than its width", {150, 50}, {40, 80}, 400, {150, 80}},
        {"too wide: each gives the same share of its slack", {200, 100, 100}, {100, 50, 100}, 300, {133, 67, 100}},
        {"the titles alone too wide: the titles", {150, 150}, {100, 120}, 150, {100, 120}},
        {"no room", {150, 50}, {40, 40}, -5, {40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> got = FitColumnWidths(c.wanted, c.least, c.room);
        EXPECT_EQ(got, c.want);
        int total = 0, least = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_GE(got[i], c.least[i]);
            total += got[i];
            least += c.least[i];
        }
        // The total may exceed the room only when the least widths alone do: titles of 100 and 120
        // in a room of 150 still take 220.
        EXPECT_LE(total, std::max(c.room, least));
    }
}

// Columns sized to their content while the list has room, the rest shared;
// too little room: as FitColumnWidths gives up their slack.
TEST(DevicePageColumns, ContentFirstTheRestShared)
{
    // Spare room is divided evenly and the widths then fill the list exactly. Contents of 120, 40
    // and 60 leave 30 of 250, so each column gains 10. With 3 left over for two columns each gets
    // 1, and the odd one goes to the first: 102 and 101.
    struct Case {
        const char* name;
        std::vector<int> content, least;
        int room;
        std::vector<int> want;
    } const cases[] = {
        {"room left: shared equally", {120, 40, 60}, {40, 40, 60}, 250, {130, 50, 70}},
        {"the remainder to the first", {100, 100}, {50, 50}, 203, {102, 101}},
        {"exactly the contents", {100, 100}, {50, 50}, 200, {100, 100}},
        {"too little room: the slack goes", {200, 100, 100}, {100, 50, 100}, 300, {133, 67, 100}},
        {"no room", {150, 50}, {40, 40}, -5, {40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContentColumnWidths(c.content, c.least, c.room), c.want);
    }
}

TEST(DevicePageMenus, DeviceListAndArea)
{
    using M = std::vector<MenuEntry>;
    // No selected device means no entries at all, so there is no menu to open.
    EXPECT_TRUE(DeviceListMenu(0).empty());
    EXPECT_EQ(DeviceListMenu(1),
              (M{{devmenu::kRemoteConfig}, {devmenu::kTimeSync}, {devmenu::kClearAlarm}, {devmenu::kShowQrCode}}));
    // The QR code belongs to a single device, so that entry goes as soon as two are selected.
    EXPECT_EQ(DeviceListMenu(2), (M{{devmenu::kRemoteConfig}, {devmenu::kTimeSync}, {devmenu::kClearAlarm}}));

    // For a local area the second argument changes nothing; it decides about the password entry of
    // cloud areas only.
    const M local = {{devmenu::kAddArea}, {devmenu::kModifyArea}, {devmenu::kDeleteArea}};
    EXPECT_EQ(AreaMenu(false, false), local);
    EXPECT_EQ(AreaMenu(false, true), local);
    // A cloud area: no add or modify, delete reads "log out"; the password
    // change only where the cloud web pages can be shown.
    EXPECT_EQ(AreaMenu(true, false), (M{{devmenu::kDeleteArea, 403}, {devmenu::kCloudInfo}}));
    EXPECT_EQ(AreaMenu(true, true),
              (M{{devmenu::kDeleteArea, 403}, {devmenu::kCloudInfo}, {devmenu::kCloudPassword}}));
}

// Position 0 is the entry for all areas, with id 0 and an empty name, and every rebuild puts it in
// front. Choose takes a position in the list, ChosenArea returns the id behind it.
TEST(DevicePageAreaFilter, ChoiceRebuildAndAdmission)
{
    AreaFilter filter;
    ASSERT_EQ(filter.Entries().size(), 1u);  // "all" alone
    // Area 7 is not listed anywhere, yet it is admitted: "all" does not look the area up.
    EXPECT_TRUE(filter.Admits(7));

    const AreaFilter::Entry areas[] = {{"Default", 1}, {"Hall", 2}};
    filter.Rebuild(areas);
    EXPECT_EQ(filter.Entries(), (std::vector<AreaFilter::Entry>{{"", 0}, {"Default", 1}, {"Hall", 2}}));
    ASSERT_TRUE(filter.Choose(2));
    EXPECT_EQ(filter.ChosenArea(), 2);
    EXPECT_TRUE(filter.Admits(2));
    EXPECT_FALSE(filter.Admits(1));  // a device added to another area stays out of the list
    // With three entries the last valid position is 2. A refused choice keeps the current one
    // instead of falling back to "all".
    EXPECT_FALSE(filter.Choose(3));
    EXPECT_EQ(filter.Chosen(), 2u);

    // An area change puts the box back to "all".
    const AreaFilter::Entry renamed[] = {{"Default", 1}, {"Lobby", 2}, {"Yard", 5}};
    filter.Rebuild(renamed);
    EXPECT_EQ(filter.Chosen(), 0u);
    EXPECT_EQ(filter.ChosenArea(), 0);
    EXPECT_TRUE(filter.Admits(1));
}

// A camera that is online with one channel, so that tests can change the alias, the state and the
// channels and see the difference.
TreeDevice Dev(int32_t id, int32_t area, std::string alias)
{
    return TreeDevice{id, area, std::move(alias), kDeviceCamera, true, {"CH1"}};
}

// The registry order 10, 11, 12 runs across the areas: the tree holds 10 and 12 under one area and
// 11 under the other. A list built by walking the tree would give 10, 12, 11.
DevicePageModel TwoAreas()
{
    DevicePageModel m;
    m.Reset({TreeArea{1, "Default", false, {Dev(10, 1, "a"), Dev(12, 1, "c")}},
             TreeArea{2, "Hall", false, {Dev(11, 2, "b")}}},
            {10, 11, 12});
    return m;
}

// The tree always holds every device, while the list holds the rows the filter let in when an
// entry was last chosen or a device added. The steps build on each other, so their order matters.
TEST(DevicePageModelTree, FilterAndAreaChanges)
{
    DevicePageModel m = TwoAreas();
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{10, 11, 12}));  // registry order
    ASSERT_EQ(m.Filter().Entries().size(), 3u);

    // With "Hall" chosen a device added to the default area shows in the
    // tree only; "all" brings it into the list.
    ASSERT_TRUE(m.ChooseFilter(2));
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{11}));
    ASSERT_TRUE(m.AddDevice(Dev(13, 1, "d")));
    EXPECT_NE(m.FindDevice(13), nullptr);
    EXPECT_EQ(m.FindArea(1)->devices.back().id, 13);
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{11}));
    ASSERT_TRUE(m.AddDevice(Dev(14, 2, "e")));
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{11, 14}));
    // The tree has no area 9 to hang the device under, so it is refused, and id 15 must not appear
    // in the lists below.
    EXPECT_FALSE(m.AddDevice(Dev(15, 9, "no area")));

    // An area added, renamed or removed: the box shows "all", the rows stay
    // until an entry is chosen.
    m.AddArea(TreeArea{3, "Yard", false, {}});
    EXPECT_EQ(m.Filter().Chosen(), 0u);
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{11, 14}));
    // Adding the area has put the box back to "all"; choosing "Hall" again makes the reset by the
    // renaming visible.
    ASSERT_TRUE(m.ChooseFilter(2));
    ASSERT_TRUE(m.RenameArea(2, "Lobby"));
    EXPECT_EQ(m.Filter().Chosen(), 0u);
    EXPECT_EQ(m.Filter().Entries()[2].name, "Lobby");
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{11, 14}));
    ASSERT_TRUE(m.ChooseFilter(0));
    // Devices added later follow in the order they were added, whatever their area: 13 went to the
    // first area and 14 to the second.
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{10, 11, 12, 13, 14}));

    // Removing an area takes its devices out of the tree and the list.
    m.RemoveArea(2);
    EXPECT_EQ(m.FindArea(2), nullptr);
    EXPECT_EQ(m.FindDevice(11), nullptr);
    // Unlike adding or renaming, removal acts on the rows at once: 11 and 14 go with their area,
    // without a new choice in the box.
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{10, 12, 13}));
    EXPECT_EQ(m.Filter().Entries().size(), 3u);  // all, Default, Yard
}

TEST(DevicePageModelTree, DeviceChanges)
{
    DevicePageModel m = TwoAreas();
    // The ids come from two areas, and 99 belongs to no device; unknown ids are passed over.
    const int32_t gone[] = {10, 11, 99};
    m.RemoveDevices(gone);
    EXPECT_EQ(m.ListRows(), (std::vector<int32_t>{12}));
    // An area that has lost its last device stays in the tree.
    EXPECT_TRUE(m.FindArea(2)->devices.empty());
    EXPECT_TRUE(m.SetAlias(12, "renamed"));
    EXPECT_EQ(m.FindDevice(12)->alias, "renamed");
    EXPECT_TRUE(m.SetOnline(12, false));
    EXPECT_FALSE(m.FindDevice(12)->online);
    EXPECT_TRUE(m.SetChannels(12, {"CH1", "CH2"}));
    EXPECT_EQ(m.FindDevice(12)->channels.size(), 2u);
    // Device 10 was removed above. A late change for such a device returns false and does not
    // bring it back.
    EXPECT_FALSE(m.SetAlias(10, "gone"));
    EXPECT_FALSE(m.SetOnline(10, true));
}

// The check yields either an error or the number of a question to ask, never both. The default
// area gives -33 and no question; others get a question that depends on whether the area is a
// cloud one.
TEST(DevicePageModelTree, DefaultAreaIsNotDeleted)
{
    const AreaDeleteStep step = AreaDeleteCheck(kDefaultAreaId, false);
    EXPECT_EQ(step.error, -33);
    EXPECT_EQ(step.question_id, 0);
    EXPECT_EQ(AreaDeleteCheck(2, false).question_id, 158);
    EXPECT_EQ(AreaDeleteCheck(-4, true).question_id, 632);
    EXPECT_EQ(AreaDeleteCheck(-4, true).error, 0);
}

// The low 16 bits hold the type and the bits above them the flags: 12 | (1 << 16) is 65548, which
// splits into 12 and 1.
TEST(DevicePageChanges, TypeAndFlagsFromLparam)
{
    EXPECT_EQ(DecodeDeviceListChange(12 | (1 << 16)).type, 12);
    EXPECT_EQ(DecodeDeviceListChange(12 | (1 << 16)).flags, 1);
    EXPECT_EQ(DecodeDeviceListChange(12).flags, 0);
    EXPECT_EQ(DecodeDeviceListChange(kDeviceListCapabilitiesRead).type, 13);
}

TEST(DevicePageSelection, CommandRulesAndQrCode)
{
    // The result is 0 when the command may run, else the text to show: 142 for no selection, 149
    // for several where one is needed. A double click gives -1 in both situations, so no message
    // appears for a click that missed a row.
    struct Case {
        size_t rows;
        bool one_only, double_click;
        int want;
    } const cases[] = {
        {0, false, false, 142}, {0, true, false, 142}, {2, true, false, 149}, {2, false, false, 0},
        {1, true, false, 0},    {0, true, true, -1},   {2, true, true, -1},   {1, true, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceSelectionCheck(c.rows, c.one_only, c.double_click), c.want) << c.rows << c.one_only;

    // ONVIF is refused even though this record has an id, whereas a K2V device fails only for lack
    // of one. The two reasons have separate error codes.
    EXPECT_EQ(DeviceQrCodeText(Device(kProtocolOnvif, "10.0.0.1", "ABC")).error, -31);
    EXPECT_EQ(DeviceQrCodeText(Device(kProtocolK2V, "10.0.0.1")).error, -29);
    // An overlong id is cut to 63 characters and is not an error.
    const QrCodeText qr = DeviceQrCodeText(Device(kProtocolKXP2P, "", std::string(70, 'Z')));
    EXPECT_EQ(qr.error, 0);
    EXPECT_EQ(qr.text, std::string(63, 'Z'));
}

// The two arrays run in parallel, one flag for each row. The result keeps the order of the list
// and is not sorted by id, so rows 1 and 3 give 3 before 1.
TEST(DevicePageSelection, IdsInListOrder)
{
    const int32_t ids[] = {5, 3, 9, 1};
    const bool selected[] = {false, true, false, true};
    EXPECT_EQ(SelectedDeviceIds(ids, selected), (std::vector<int32_t>{3, 1}));
    const bool none[] = {false, false, false, false};
    EXPECT_TRUE(SelectedDeviceIds(ids, none).empty());
}

TEST(DevicePageOpLog, LocalActionsOnlyWithTheirFields)
{
    const OpLogActor actor{4, "operator", 1700000000};
    DeviceRecord local;
    local.id = 12;
    local.area_id = 3;
    // Longer than the log field allows; the entry must carry the alias cut to kOpLogDevAliasChars.
    local.alias = std::string(80, 'a');
    // When a device is given, the area id comes from its record: the entry gets 3, not the 0
    // passed as argument.
    auto entry = DevicePageLogEntry(oplog::kDeviceAdded, &local, 0, "Hall", false, actor);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->appaction, 14);
    EXPECT_EQ(entry->channel, -1);
    EXPECT_EQ(entry->optid, 4u);
    EXPECT_EQ(entry->devid, 12u);
    EXPECT_EQ(entry->areaid, 3u);
    EXPECT_EQ(entry->logtime, 1700000000);
    EXPECT_EQ(entry->devalias.size(), kOpLogDevAliasChars);
    EXPECT_EQ(entry->areaname, "Hall");
    EXPECT_EQ(entry->optname, "operator");

    // An entry about an area has no device, so the device id is 0 and the area id is taken from
    // the argument.
    auto area = DevicePageLogEntry(oplog::kAreaAdded, nullptr, 6, "Yard", false, actor);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->devid, 0u);
    EXPECT_EQ(area->areaid, 6u);

    DeviceRecord cloud = local;
    // Either sign of the cloud is enough to keep an action out of the log: the record's origin
    // here, although the flag says local, or the flag alone for an area without a device.
    cloud.origin = 1;
    EXPECT_FALSE(DevicePageLogEntry(oplog::kDeviceAdded, &cloud, 0, "Hall", false, actor));
    EXPECT_FALSE(DevicePageLogEntry(oplog::kAreaDeleted, nullptr, 9, "account@example.com", true, actor));
}

}  // namespace
