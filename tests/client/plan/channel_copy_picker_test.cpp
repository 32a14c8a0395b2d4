// The channel copy picker's decisions over a scripted registry: what the
// tree lists, the device / first-channel check link, the copy result, the
// plan colour, and each device notification as a table row.
#include "channel_copy_picker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "app_messages.h"
#include "fake_picker_source.h"
#include "text_ids.h"

using namespace talvoro;
using client_test::FakeChannelPlans;
using client_test::FakePickerSource;

namespace {

// "area{device[ch ch] ...} ..." with check marks: "*" after a checked item.
std::string Describe(const ChannelCopyPicker& p)
{
    // Areas, devices and channels are each separated by one blank, left out before the first. A
    // recorder ticked together with its channel 0 reads 13:Recorder*[0* 1 2 3], and an area
    // without devices reads 1:default area{}.
    std::string out;
    for (const PickerAreaItem& a : p.Tree()) {
        out += (out.empty() ? "" : " ") + std::to_string(a.id) + ":" + a.name + "{";
        for (size_t i = 0; i < a.devices.size(); ++i) {
            const PickerDeviceItem& d = a.devices[i];
            out += (i ? " " : "") + std::to_string(d.id) + ":" + d.alias + (d.checked ? "*" : "") + "[";
            for (size_t j = 0; j < d.channels.size(); ++j)
                out += (j ? " " : "") + std::to_string(d.channels[j].channel) + (d.channels[j].checked ? "*" : "");
            out += "]";
        }
        out += "}";
    }
    return out;
}

// The picker works on source_ and plans_ themselves, not on copies, so a test may change them
// after Make and then notify the picker.
class PickerTest : public ::testing::Test {
protected:
    void SetUp() override { source_.AddStandardSet(); }
    ChannelCopyPicker Make(int32_t device = FakePickerSource::kSource, int32_t channel = 0)
    {
        ChannelCopyPicker p(source_, &plans_, device, channel);
        // The constructor alone is not enough for a test: Fill builds the tree that the checks
        // read.
        p.Fill();
        return p;
    }
    FakePickerSource source_;
    FakeChannelPlans plans_;
};

// The source is left out by channel. Device 14 has one channel and vanishes as a whole, while
// recorder 13 with source channel 2 stays as 13:Recorder[0 1 3]. The standard set also holds a
// KXP2P device and a cloud area, which appear in none of the expected trees.
TEST_F(PickerTest, ListsNeitherSourceNorKxp2pNorCloudAreas)
{
    struct Case {
        const char* name;
        int32_t device;
        int32_t channel;
        std::string tree;
    };
    const Case cases[] = {
        {"one-channel source camera: its device is not listed", FakePickerSource::kSource, 0,
         "1:default area{10:Door[0]} 2:Hall{11:Onvif cam[0] 13:Recorder[0 1 2 3]}"},
        {"NVR source channel 2: only that channel is left out", FakePickerSource::kNvr, 2,
         "1:default area{10:Door[0] 14:Source[0]} 2:Hall{11:Onvif cam[0] 13:Recorder[0 1 3]}"},
        {"NVR source channel 0: the device stays with its other channels", FakePickerSource::kNvr, 0,
         "1:default area{10:Door[0] 14:Source[0]} 2:Hall{11:Onvif cam[0] 13:Recorder[1 2 3]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(Make(c.device, c.channel)), c.tree);
    }
}

TEST_F(PickerTest, ChannelNamesAndImages)
{
    // Names are keyed by device and channel. The entry has to exist before Make, since Fill reads
    // the names; a later one needs OnChannelsLoaded.
    source_.names.push_back({{FakePickerSource::kNvr, 1}, "Gate"});
    ChannelCopyPicker p = Make();
    const PickerDeviceItem* nvr = p.FindDeviceItem(FakePickerSource::kNvr);
    ASSERT_TRUE(nvr);
    // Channel 0 has no entry, so it gets the generated name.
    EXPECT_EQ(nvr->channels[0].name, ChannelDisplayName("", 0));
    EXPECT_EQ(nvr->channels[1].name, "Gate");
    EXPECT_EQ(ChannelDisplayName("Own", 4), "Own");
    // Generated names count from one with two digits: channel 8 is shown as 09.
    EXPECT_NE(ChannelDisplayName("", 8).find(" 09"), std::string::npos);

    struct Case {
        int32_t type;
        bool online;
        PickerImage device;
        PickerImage channel;
    };
    // The channel image follows the online flag alone, so a recorder's channels look like cameras.
    // A type that is neither camera nor recorder gets the area image for the device, online or
    // not.
    const Case cases[] = {
        {kDeviceCamera, true, PickerImage::Ipc, PickerImage::Ipc},
        {kDeviceOnvifProbed, false, PickerImage::IpcOffline, PickerImage::IpcOffline},
        {kDeviceRecorder, true, PickerImage::Nvr, PickerImage::Ipc},
        {kDeviceRecorder, false, PickerImage::NvrOffline, PickerImage::IpcOffline},
        {2, true, PickerImage::Area, PickerImage::Ipc},
        {0, false, PickerImage::Area, PickerImage::IpcOffline},
    };
    for (const Case& c : cases) {
        // Packs both inputs into one number for the failure text: type 2 online gives 21, type 0
        // offline gives 0.
        SCOPED_TRACE(c.type * 10 + c.online);
        PickerDeviceItem d;
        d.device_type = c.type;
        d.online = c.online;
        EXPECT_EQ(ChannelCopyPicker::DeviceImage(d), c.device);
        EXPECT_EQ(ChannelCopyPicker::ChannelImage(d), c.channel);
    }
}

// The link joins the device to its first listed channel and works in both directions; the other
// channels are ticked independently of the device.
TEST_F(PickerTest, DeviceAndFirstChannelAreLinked)
{
    struct Case {
        const char* name;
        int32_t source_device;
        int32_t source_channel;
        // d: device click, c: channel click; id, channel, state
        std::vector<std::tuple<char, int32_t, int32_t, bool>> clicks;
        std::string recorder;  // the NVR's part of the tree
    };
    // In the fourth case the first click ticks 13 and channel 0, the second ticks channel 3, and
    // the third clears 13 and channel 0 again, which leaves 3*. In the last case channel 0 is the
    // source and not listed, so channel 1 takes the role of the first.
    const Case cases[] = {
        {"device ticks only its first channel", FakePickerSource::kSource, 0, {{'d', 13, 0, true}},
         "13:Recorder*[0* 1 2 3]"},
        {"first channel ticks the device", FakePickerSource::kSource, 0, {{'c', 13, 0, true}},
         "13:Recorder*[0* 1 2 3]"},
        {"another channel leaves the device alone", FakePickerSource::kSource, 0, {{'c', 13, 2, true}},
         "13:Recorder[0 1 2* 3]"},
        {"untick the device unticks the first channel only", FakePickerSource::kSource, 0,
         {{'d', 13, 0, true}, {'c', 13, 3, true}, {'d', 13, 0, false}}, "13:Recorder[0 1 2 3*]"},
        {"with the source channel 0 left out the first channel is 1", FakePickerSource::kNvr, 0,
         {{'d', 13, 0, true}}, "13:Recorder*[1* 2 3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelCopyPicker p = Make(c.source_device, c.source_channel);
        // For a device click the channel number in the tuple is not used. The calls return true
        // because each clicked item is in the tree.
        for (const auto& [kind, id, channel, state] : c.clicks)
            EXPECT_TRUE(kind == 'd' ? p.SetDeviceChecked(id, state) : p.SetChannelChecked(id, channel, state));
        const std::string tree = Describe(p);
        // Only the recorder's part is looked for, because the rest depends on the source: with 13
        // as source, device 14 is listed as well.
        EXPECT_NE(tree.find(c.recorder), std::string::npos) << tree;
    }
    ChannelCopyPicker p = Make();
    // An item that is not in the tree cannot be ticked: the KXP2P device is not listed, and the
    // recorder's channels end at 3.
    EXPECT_FALSE(p.SetDeviceChecked(FakePickerSource::kP2p, true));
    EXPECT_FALSE(p.SetChannelChecked(FakePickerSource::kNvr, 9, true));
}

TEST_F(PickerTest, CopyGivesCheckedChannelsInTreeOrder)
{
    ChannelCopyPicker p = Make();
    // With nothing ticked, Copy reports a message code instead of 0 and leaves the result empty.
    EXPECT_EQ(p.Copy(), kAppChooseCopyTargets);
    EXPECT_TRUE(p.Result().empty());

    // Ticking the device yields one destination, its linked channel 0; the device's own tick adds
    // none.
    ASSERT_TRUE(p.SetDeviceChecked(FakePickerSource::kNvr, true));
    EXPECT_EQ(p.Copy(), 0);
    ASSERT_EQ(p.Result().size(), 1u);
    // A destination carries the device's login, address and ports along with the channel, all
    // taken from the registry's record of device 13.
    const schedora::CopyDestination& d = p.Result()[0];
    EXPECT_EQ(d.Channel, 0);
    EXPECT_EQ(d.DeviceId, uint64_t(FakePickerSource::kNvr));
    EXPECT_EQ(d.Mac, "02-00-00-00-00-13");
    EXPECT_EQ(d.UserName, "admin");
    EXPECT_EQ(d.Password, "pw13");
    EXPECT_EQ(d.SerialNum, "SN13");
    EXPECT_EQ(d.Address, "192.0.2.13");
    EXPECT_EQ(d.CmdPort, 6060);
    EXPECT_EQ(d.HttpPort, 80);
    EXPECT_EQ(d.MediaPort, 6061);
    EXPECT_EQ(d.ProtocolType, kProtocolK2V);

    // Tree order: areas, then devices, then channels; a second Copy starts anew.
    ASSERT_TRUE(p.SetChannelChecked(FakePickerSource::kNvr, 3, true));
    // The clicks go 13, 11, 10, but the result runs 10, 11, 13, so the order comes from the tree.
    // Channel 0 of device 13 is still ticked from above and appears once, which shows that the
    // second Copy did not append to the first result.
    ASSERT_TRUE(p.SetChannelChecked(FakePickerSource::kOnvif, 0, true));
    ASSERT_TRUE(p.SetChannelChecked(FakePickerSource::kCamera, 0, true));
    EXPECT_EQ(p.Copy(), 0);
    std::vector<std::pair<uint64_t, int32_t>> got;
    for (const auto& r : p.Result())
        got.push_back({r.DeviceId, r.Channel});
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, int32_t>>{{10, 0}, {11, 0}, {13, 0}, {13, 3}}));
}

TEST_F(PickerTest, PlanColourFollowsThePlanPageAndStopsWhenClosing)
{
    // A plan belongs to a device and channel pair: the entry for 13 and 2 colours neither channel
    // 1 of the same device nor channel 2 of another.
    plans_.plans.insert({uint64_t(FakePickerSource::kNvr), 2});
    ChannelCopyPicker p = Make();
    EXPECT_TRUE(p.HasPlan(FakePickerSource::kNvr, 2));
    EXPECT_FALSE(p.HasPlan(FakePickerSource::kNvr, 1));
    EXPECT_FALSE(p.HasPlan(FakePickerSource::kCamera, 2));
    // A planned channel can still be chosen.
    ASSERT_TRUE(p.SetChannelChecked(FakePickerSource::kNvr, 2, true));
    EXPECT_EQ(p.Copy(), 0);
    ASSERT_EQ(p.Result().size(), 1u);
    EXPECT_EQ(p.Result()[0].Channel, 2);

    // The flag is global to the program, so it must be cleared again for the tests that follow.
    // The check in between is an EXPECT, which lets the reset run even when it fails.
    SetAppClosing(true);
    EXPECT_FALSE(p.HasPlan(FakePickerSource::kNvr, 2));
    SetAppClosing(false);

    // The plan source is optional; without one no channel counts as planned.
    ChannelCopyPicker without(source_, nullptr, FakePickerSource::kSource, 0);
    without.Fill();
    EXPECT_FALSE(without.HasPlan(FakePickerSource::kNvr, 2));
}

// Each row starts from the same tree, applies an optional registry change, sends one notice and
// compares both the return value and the tree. In this table false goes with an unchanged tree and
// true with a changed one.
TEST_F(PickerTest, DeviceListNotifications)
{
    const std::string start = "1:default area{10:Door[0]} 2:Hall{11:Onvif cam[0] 13:Recorder[0 1 2 3]}";
    struct Case {
        const char* name;
        std::function<void(FakePickerSource&)> before;  // the registry's change
        DeviceListNotice notice;
        bool changed;
        std::string tree;
    };
    // The id is a device or an area depending on the type; for kPickerAreaDeleted it names the
    // area.
    auto device_notice = [](int type, int32_t id) {
        DeviceListNotice n;
        n.type = type;
        n.id = id;
        return n;
    };
    auto record_notice = [](DeviceRecord r) {
        DeviceListNotice n;
        n.type = kPickerDeviceModified;
        n.device = std::move(r);
        return n;
    };
    // In the records used below the first value is 0 for an ordinary area and 1 for a cloud area,
    // and the second is the id, so {0, 30, 2, "Yard"} is listed as 30:Yard{}.
    auto area_notice = [](int type, AreaRecord a) {
        DeviceListNotice n;
        n.type = type;
        n.area = std::move(a);
        return n;
    };
    // Ids that are not listed are skipped: deleting 10, 13 and 77 still returns true for the two
    // that were found, while the KXP2P device alone returns false.
    auto deleted = [](std::vector<int32_t> ids) {
        DeviceListNotice n;
        n.type = kPickerDevicesDeleted;
        n.deleted = std::move(ids);
        return n;
    };
    // Channels are built only when the flag is set and the device item has none yet.
    auto rebuilt = [](int32_t id, uint32_t flags) {
        DeviceListNotice n;
        n.type = kPickerChannelsRebuilt;
        n.id = id;
        n.flags = flags;
        return n;
    };
    // The device is captured by copy because the change runs later, in the loop, when the
    // temporary passed in is gone. The notice carries just an id, so the registry must hold the
    // device before the picker is told.
    auto add = [](talvoro::PickerDeviceState d) { return [d](FakePickerSource& s) { s.devices.push_back(d); }; };
    using F = FakePickerSource;
    DeviceRecord renamed = F::Device(F::kNvr, F::kHall, kProtocolK2V, kDeviceRecorder, 4, "Yard").record;
    // Same device, different area: the item is sought under the area the record names, so the one
    // under Hall keeps its old name.
    DeviceRecord renamed_elsewhere = renamed;
    renamed_elsewhere.area_id = F::kDefaultArea;
    DeviceRecord p2p_renamed = F::Device(F::kP2p, F::kDefaultArea, kProtocolKXP2P, kDeviceCamera, 1, "X").record;
    const Case cases[] = {
        {"1 device added under its area", add(F::Device(20, F::kHall, kProtocolOnvif, kDeviceCamera, 2, "New")),
         device_notice(kPickerDeviceAdded, 20), true,
         "1:default area{10:Door[0]} 2:Hall{11:Onvif cam[0] 13:Recorder[0 1 2 3] 20:New[0 1]}"},
        {"1 KXP2P device added: not listed",
         add(F::Device(21, F::kHall, kProtocolKXP2P, kDeviceCamera, 1, "P2P")),
         device_notice(kPickerDeviceAdded, 21), false, start},
        {"1 device of a cloud area: no area item",
         add(F::Device(22, F::kCloudArea, kProtocolK2V, kDeviceCamera, 1, "Cloud cam")),
         device_notice(kPickerDeviceAdded, 22), false, start},
        {"1 unknown device", nullptr, device_notice(kPickerDeviceAdded, 99), false, start},
        {"2 devices deleted", nullptr, deleted({F::kCamera, F::kNvr, 77}), true,
         "1:default area{} 2:Hall{11:Onvif cam[0]}"},
        {"2 nothing listed", nullptr, deleted({F::kP2p}), false, start},
        {"3 device renamed", nullptr, record_notice(renamed), true,
         "1:default area{10:Door[0]} 2:Hall{11:Onvif cam[0] 13:Yard[0 1 2 3]}"},
        {"3 record names another area: no item there", nullptr, record_notice(renamed_elsewhere), false, start},
        {"3 KXP2P ignored", nullptr, record_notice(p2p_renamed), false, start},
        {"5 area deleted", nullptr, device_notice(kPickerAreaDeleted, F::kHall), true, "1:default area{10:Door[0]}"},
        {"5 unknown area", nullptr, device_notice(kPickerAreaDeleted, 55), false, start},
        {"6 area added", nullptr, area_notice(kPickerAreaAdded, {0, 30, 2, "Yard"}), true, start + " 30:Yard{}"},
        {"6 cloud area added: not listed", nullptr, area_notice(kPickerAreaAdded, {1, -31, 7, "cloud 2"}), false,
         start},
        {"7 area renamed", nullptr, area_notice(kPickerAreaRenamed, {0, F::kHall, 2, "Lobby"}), true,
         "1:default area{10:Door[0]} 2:Lobby{11:Onvif cam[0] 13:Recorder[0 1 2 3]}"},
        {"7 cloud area renamed: ignored", nullptr, area_notice(kPickerAreaRenamed, {1, F::kCloudArea, 7, "c"}),
         false, start},
        {"12 with bit 16: channels of a device that had none",
         nullptr, rebuilt(23, kPickerBuildChannelsFlag), true,
         "1:default area{10:Door[0]} 2:Hall{11:Onvif cam[0] 13:Recorder[0 1 2 3] 23:Empty[0 1]}"},
        {"12 without bit 16: nothing", nullptr, rebuilt(F::kNvr, 0), false, start},
        {"12 device with channels already: nothing", nullptr, rebuilt(F::kNvr, kPickerBuildChannelsFlag), false,
         start},
        {"other types ignored", nullptr, device_notice(4, F::kHall), false, start},
        {"type 8 ignored", nullptr, device_notice(8, F::kNvr), false, start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh registry and picker for each row keep one row's changes out of the next; the
        // fixture's source_ is not used here.
        FakePickerSource source;
        source.AddStandardSet();
        ChannelCopyPicker p(source, nullptr, F::kSource, 0);
        p.Fill();
        // This row needs a notice to the picker between two registry changes, which a before
        // function cannot send because it sees only the registry. The row is recognised by its
        // name, so renaming it would skip this setup.
        if (std::string(c.name).rfind("12 with bit 16", 0) == 0) {
            // The device was listed before its channel count was known.
            source.devices.push_back(F::Device(23, F::kHall, kProtocolK2V, kDeviceRecorder, 0, "Empty"));
            // Adding the device with a channel count of 0 lists it as 23:Empty[]; the count then
            // rises to 2, and the notice under test builds channels 0 and 1.
            ASSERT_TRUE(p.OnDeviceListChanged(device_notice(kPickerDeviceAdded, 23)));
            source.Find(23)->record.channel_count = 2;
        } else if (c.before) {
            // Rows without a registry change hold an empty function, and calling one would throw.
            c.before(source);
        }
        EXPECT_EQ(p.OnDeviceListChanged(c.notice), c.changed);
        EXPECT_EQ(Describe(p), c.tree);
    }
}

TEST_F(PickerTest, StatusAndChannelNames)
{
    // The picker keeps its own copy of the online state and the channel names; a change in the
    // registry reaches the tree through OnDeviceStatus and OnChannelsLoaded.
    ChannelCopyPicker p = Make();
    EXPECT_FALSE(p.FindDeviceItem(FakePickerSource::kNvr)->online);
    source_.Find(FakePickerSource::kNvr)->online = true;
    EXPECT_TRUE(p.OnDeviceStatus(FakePickerSource::kNvr));
    EXPECT_TRUE(p.FindDeviceItem(FakePickerSource::kNvr)->online);
    EXPECT_FALSE(p.OnDeviceStatus(FakePickerSource::kP2p));  // not listed

    source_.names.push_back({{FakePickerSource::kNvr, 3}, "Back door"});
    // Reads the device's channel names again, here for channel 3.
    EXPECT_TRUE(p.OnChannelsLoaded(FakePickerSource::kNvr));
    EXPECT_EQ(p.FindDeviceItem(FakePickerSource::kNvr)->channels[3].name, "Back door");

    // A stopping session changes nothing.
    source_.Find(FakePickerSource::kNvr)->stopping = true;
    // The registry now differs from the tree in both state and name, so a notice that was wrongly
    // obeyed would show in the checks below.
    source_.Find(FakePickerSource::kNvr)->online = false;
    source_.names.push_back({{FakePickerSource::kNvr, 2}, "Side"});
    EXPECT_FALSE(p.OnDeviceStatus(FakePickerSource::kNvr));
    EXPECT_FALSE(p.OnChannelsLoaded(FakePickerSource::kNvr));
    // Still the value taken over by the earlier notice, although the registry already says
    // offline.
    EXPECT_TRUE(p.FindDeviceItem(FakePickerSource::kNvr)->online);
    EXPECT_NE(p.FindDeviceItem(FakePickerSource::kNvr)->channels[2].name, "Side");
}

}  // namespace
