// The recording-plan page's model against a scripted recording server, a
// scripted storage and an immediate clock: the load rounds, Save in the
// three modes, the channel plan requests, Copy's checks and removals.
#include "plan_controller.h"
#include "plan_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plan_fakes.h"
#include "text_ids.h"

using namespace talvoro;
using namespace plan_test;

namespace {

// The model under test with its own fakes. The controller is handed the fakes by name, so they are
// declared before it: they are built first and destroyed last.
struct Page {
    FakeServer server;
    FakeStorage storage;
    FakeDevices devices;
    PlanController plan{server, storage, devices};
    int waits = 0;

    bool Load()
    {
        // The wait returns at once, so a load takes no real time. It answers true, meaning the
        // page is still open, and counts itself in waits.
        return plan.RunLoadRounds([this](int ms) {
            EXPECT_EQ(ms, kPlanRoundMs);
            ++waits;
            return true;
        });
    }
    // A server with strategy 1 in the given mode; the page loaded.
    void Ready(int32_t mode)
    {
        // The second field is the strategy's UniqueId and the third its mode. Since a strategy is
        // already listed, the load does not add the default one.
        server.strategies = {{0, 1, mode, "Default"}};
        ASSERT_TRUE(Load());
        // Drops the Operates of the load, so a test compares just what its own calls send.
        server.ops.clear();
    }
};

// A mode 1 Save with no channel selected and an empty week. The roots are a bit mask: 1 is the
// first root, 0b11 the first two.
PlanSaveInput Custom(uint32_t roots)
{
    PlanSaveInput in;
    in.mode = 1;
    in.checked_roots = roots;
    in.storage = 2;
    in.week.fill(std::string(24, '0'));
    return in;
}

// Builds on Custom with the first root checked and gives all 24 hours of the seven days the same
// letter, so a test can tell two weeks apart by their letter.
PlanSaveInput OnChannel(uint32_t device, int32_t channel, char letter = 'A')
{
    PlanSaveInput in = Custom(1);
    in.channel_selected = true;
    in.device_id = device;
    in.channel = channel;
    in.enable = true;
    in.week.fill(std::string(24, letter));
    return in;
}

TEST(PlanLoad, NoServerDuringTheRoundsStaysNotLoaded)
{
    Page p;
    p.server.running = false;
    EXPECT_FALSE(p.Load());
    // The wait is called once for each round, the last one included.
    EXPECT_EQ(p.waits, kPlanLoadRounds);
    // Asking whether the server runs is not an Operate, so rounds without a server leave the list
    // empty.
    EXPECT_TRUE(p.server.ops.empty());
    // The server comes up later: the page still refuses.
    p.server.running = true;
    p.server.strategies = {{0, 1, 1, "Default"}};
    EXPECT_EQ(p.plan.Save(Custom(1)), kAppUnexpected);
    EXPECT_EQ(p.plan.CheckCopy(1, 0), kAppUnexpected);
    p.server.running = false;
    // The page is still not loaded here, yet the code differs from the one above: a server that is
    // not running is reported ahead of a page that never loaded.
    EXPECT_EQ(p.plan.Save(Custom(1)), kAppNoRecordingService);
}

TEST(PlanLoad, ServerWithoutStrategyGetsTheDefaultAndListsIt)
{
    Page p;
    p.server.starts_after = 3;
    EXPECT_TRUE(p.Load());
    EXPECT_EQ(p.waits, 5);  // three rounds without server, one adding, one listing
    const schedora::StrategyRow s = p.plan.Strategy();
    // The server gives out this id when the strategy is added, so the page can know it only by
    // listing the strategies again. That is why adding takes one more round.
    EXPECT_EQ(s.UniqueId, 1u);
    EXPECT_EQ(s.StrategyMode, 3);
    EXPECT_EQ(s.StrategyName, "Default");
    // Rounds 1 and 2, then the refresh loads plans and disk map.
    EXPECT_EQ(p.server.ops, (std::vector<int>{1, 2, 1, 9, 14}));
}

TEST(PlanLoad, ClosingStopsTheRounds)
{
    Page p;
    p.server.refuse[2] = -23;  // the default strategy never lands
    int calls = 0;
    // The wait comes before its round: calls 1 and 2 let a round run, and call 3 answers false and
    // ends the load before a third one.
    EXPECT_FALSE(p.plan.RunLoadRounds([&](int) { return ++calls < 3; }));
    EXPECT_EQ(calls, 3);
    // Two rounds, and no refresh after the close.
    EXPECT_EQ(p.server.ops, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_FALSE(p.plan.Loaded());
}

TEST(PlanLoad, RefreshTakesThePlansAndTheStrategysDiskMap)
{
    Page p;
    p.server.strategies = {{0, 4, 1, "Default"}};
    // The third field is the strategy a map belongs to. The first row names 9 and the second names
    // 4, so taking the first row listed would fail here.
    p.server.disk_maps = {{0b1, 3, 9, 1}, {0b101, 5, 4, 2}};
    schedora::RecordChannelRow row;
    row.DeviceId = 8;
    row.Channel = 1;
    row.StrategyId = 4;
    p.server.channels = {row};
    ASSERT_TRUE(p.Load());
    EXPECT_EQ(p.plan.DiskMap(), (schedora::DiskMapRow{0b101, 5, 4, 2}));
    // A plan is found by device and channel together, while DevicePlanned holds as soon as one
    // channel of the device has a plan.
    EXPECT_TRUE(p.plan.HasPlan(8, 1));
    EXPECT_FALSE(p.plan.HasPlan(8, 0));
    EXPECT_TRUE(p.plan.DevicePlanned(8));
}

TEST(PlanSave, DiskMapCases)
{
    struct Case {
        const char* name;
        uint32_t roots;
        bool checked;
        uint32_t recycle_gib;
        uint64_t free_bytes;
        int code;
        std::vector<int> ops;
    };
    // Shifting by 30 turns GiB into bytes. The threshold itself is enough: exactly 10 GiB passes
    // and one byte less is refused. A RecycleSpace of 0 stands for the default of 10 GiB. Once the
    // space counts as checked, even 0 free bytes pass.
    const Case cases[] = {
        {"no root checked", 0, true, 0, uint64_t(100) << 30, kAppNoDiskSpace, {}},
        {"space already checked", 1, true, 0, 0, 0, {15, 14}},
        {"default threshold of 10 GiB met", 1, false, 0, uint64_t(10) << 30, 0, {15, 14}},
        {"below the default threshold", 1, false, 0, (uint64_t(10) << 30) - 1, kAppNoDiskSpace, {}},
        {"below RecycleSpace GiB", 1, false, 40, uint64_t(39) << 30, kAppNoDiskSpace, {}},
        {"RecycleSpace met", 1, false, 40, uint64_t(40) << 30, 0, {15, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page for each case, because a Save that succeeds marks the space as checked and
        // leaves a disk map, and both would change what the next case sends.
        Page p;
        p.Ready(1);
        p.storage.checked = c.checked;
        p.storage.recycle_gib = c.recycle_gib;
        p.storage.free_bytes = c.free_bytes;
        EXPECT_EQ(p.plan.Save(Custom(c.roots)), c.code);
        // A refused Save sends nothing at all. An accepted one adds the map with 15 and lists it
        // with 14 to learn its UniqueId.
        EXPECT_EQ(p.server.ops, c.ops);
        if (c.code == 0) {
            // Holds for the cases that began unchecked too: a Save that passes the space check
            // marks it as done.
            EXPECT_TRUE(p.storage.checked);
            EXPECT_EQ(p.plan.DiskMap().UniqueId, 7u);
        }
    }
}

TEST(PlanSave, SecondSaveWithoutChangeSendsNothing)
{
    Page p;
    p.Ready(1);
    p.devices.devices = {Device(5, 2)};
    ASSERT_EQ(p.plan.Save(OnChannel(5, 0)), 0);
    // The order matters: the disk map is added and listed, then the device, then its channel.
    EXPECT_EQ(p.server.ops, (std::vector<int>{15, 14, 6, 10}));
    p.server.ops.clear();
    EXPECT_EQ(p.plan.Save(OnChannel(5, 0)), 0);
    // Save compares the input with the page's own copy of the map and the plan, and sends only
    // what differs.
    EXPECT_TRUE(p.server.ops.empty());
    // A changed week modifies the channel, and a changed map modifies the map.
    PlanSaveInput changed = OnChannel(5, 0, 'C');
    changed.checked_roots = 0b11;
    EXPECT_EQ(p.plan.Save(changed), 0);
    // No 14 follows the 16, since the page already knows the UniqueId of the map it modifies.
    EXPECT_EQ(p.server.ops, (std::vector<int>{16, 11}));
    EXPECT_EQ(p.plan.FindPlan(5, 0)->TimeSegment[3], std::string(24, 'C'));
    // The fake does not apply a modified map to its rows, so this value comes from the page's own
    // copy.
    EXPECT_EQ(p.plan.DiskMap().DiskMap, 0b11u);
}

TEST(PlanSave, WithoutChannelSelectedSavesTheDiskMapOnly)
{
    Page p;
    p.Ready(1);
    p.devices.devices = {Device(5, 2)};
    PlanSaveInput in = OnChannel(5, 0);
    // The device, channel and week stay filled in, so this flag alone keeps the plan from being
    // sent.
    in.channel_selected = false;
    EXPECT_EQ(p.plan.Save(in), 0);
    EXPECT_EQ(p.server.ops, (std::vector<int>{15, 14}));
    EXPECT_FALSE(p.plan.HasPlan(5, 0));
}

TEST(PlanSave, FirstChannelAddsTheDeviceSecondOnlyTheChannel)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    p.devices.devices = {Device(5, 2)};
    ASSERT_EQ(p.plan.Save(OnChannel(5, 0)), 0);
    ASSERT_EQ(p.plan.Save(OnChannel(5, 1)), 0);
    // The second Save adds just one 10: the map is unchanged and the device is already planned
    // through channel 0.
    EXPECT_EQ(p.server.ops, (std::vector<int>{15, 14, 6, 10, 10}));
    ASSERT_EQ(p.server.added_devices.size(), 1u);
    EXPECT_EQ(p.server.added_devices[0].strategy, 1u);
    const schedora::RecordChannelRow row = *p.plan.FindPlan(5, 1);
    // The input carries neither a duration nor a format, so the page supplies both for a new plan.
    EXPECT_EQ(row.Duration, 1800);
    EXPECT_EQ(row.RecordFormat, 1);
    EXPECT_EQ(row.StrategyId, 1u);
    EXPECT_EQ(row.Enable, 1);
    // The page keeps the very row it sent and does not list the channels again after adding one.
    EXPECT_EQ(row, p.server.added_channels.back());
}

TEST(PlanSave, ChannelPlanErrors)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    // The device is gone from the registry.
    EXPECT_EQ(p.plan.Save(OnChannel(5, 0)), kAppInvalidDevice);
    EXPECT_FALSE(p.plan.HasPlan(5, 0));
    // A refused device add ends Save before the channel; the map stays saved.
    p.devices.devices = {Device(5, 2)};
    p.server.refuse[6] = -23;
    p.server.ops.clear();
    EXPECT_EQ(p.plan.Save(OnChannel(5, 0)), -23);
    // The first Save failed on the device, but only after its map was stored, so this one has no
    // map left to send and starts with the device.
    EXPECT_EQ(p.server.ops, (std::vector<int>{6}));
    EXPECT_FALSE(p.plan.HasPlan(5, 0));
    EXPECT_NE(p.plan.DiskMap().UniqueId, 0u);
}

TEST(PlanSave, RefusedModeChangeKeepsTheOldMode)
{
    Page p;
    p.Ready(3);
    p.server.refuse[3] = -14;
    // The mode goes to the server first. When it is refused, Save ends there, before the disk map,
    // and the page's copy of the strategy is left as it was.
    EXPECT_EQ(p.plan.Save(Custom(1)), -14);
    EXPECT_EQ(p.plan.Strategy().StrategyMode, 3);
    EXPECT_EQ(p.server.ops, (std::vector<int>{3}));
    // Accepted: the copy follows, and mode 3 sends nothing more.
    p.server.refuse.clear();
    p.server.ops.clear();
    PlanSaveInput in;
    in.mode = 1;
    in.checked_roots = 1;
    EXPECT_EQ(p.plan.Save(in), 0);
    EXPECT_EQ(p.plan.Strategy().StrategyMode, 1);
    in.mode = 3;
    p.server.ops.clear();
    EXPECT_EQ(p.plan.Save(in), 0);
    // The checked root is still in the input, but mode 3 leaves the disk map and the channels
    // alone.
    EXPECT_EQ(p.server.ops, (std::vector<int>{3}));
}

TEST(PlanSave, AutomaticModeAddsEveryDeviceButKxp2p)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    // The third argument is the protocol, and 1 is KXP2P. Device 7 has protocol 2 and joins, so it
    // is not just protocol 0 that is accepted.
    p.devices.devices = {Device(5, 2), Device(6, 1, 1), Device(7, 3, 2)};
    PlanSaveInput in;
    in.mode = 2;
    EXPECT_EQ(p.plan.Save(in), 0);
    // The mode change comes first, then the map is added and listed. Device 5 follows with its two
    // channels and device 7 with its three; device 6 sends nothing.
    EXPECT_EQ(p.server.ops, (std::vector<int>{3, 15, 14, 6, 10, 10, 6, 10, 10, 10}));
    for (const auto& d : p.server.added_devices)
        EXPECT_NE(d.protocol, 1);
    // These roots come from the storage's automatic choice, as the input has none checked.
    EXPECT_EQ(p.plan.DiskMap().DiskMap, 0b10u);
    EXPECT_EQ(p.plan.DiskMap().StorageStrategy, 2);
    for (const auto& row : p.plan.Plans())
        for (const auto& day : row.TimeSegment)
            EXPECT_EQ(day, std::string(24, 'A'));
    // A device added later joins at once; a KXP2P one never does.
    p.server.ops.clear();
    p.plan.AddToAutomaticPlan(Device(8, 1));
    p.plan.AddToAutomaticPlan(Device(9, 1, 1));
    EXPECT_EQ(p.server.ops, (std::vector<int>{6, 10}));
    // Two channels of device 5, three of device 7 and one of device 8.
    EXPECT_EQ(p.plan.Plans().size(), 6u);
}

TEST(PlanCopy, ChecksBeforeThePicker)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    p.devices.devices = {Device(5, 2)};
    EXPECT_EQ(p.plan.CheckCopy(5, 0), kAppChoosePath);
    ASSERT_EQ(p.plan.Save(OnChannel(5, 0)), 0);
    EXPECT_EQ(p.plan.CheckCopy(5, 0), 0);
    // The check goes by channel: a plan on channel 0 does not make channel 1 of the same device a
    // source.
    EXPECT_EQ(p.plan.CheckCopy(5, 1), kAppChoosePath);
}

// Sets just the ids, as ApplyCopy takes the address and the account from the registry.
schedora::CopyDestination To(uint32_t device, int32_t channel)
{
    schedora::CopyDestination d;
    d.DeviceId = device;
    d.Channel = channel;
    return d;
}

TEST(PlanCopy, ReplacesOrAppendsAndSkipsGoneDevices)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    PlanDevice kx = Device(7, 2, 1);
    kx.device.device_id = "KX-7";
    kx.device.account = "admin";
    p.devices.devices = {Device(5, 2), Device(6, 2), kx};
    ASSERT_EQ(p.plan.Save(OnChannel(5, 0, 'C')), 0);
    // The target starts disabled and with an empty week, so that taking over the source's plan
    // shows in both fields.
    PlanSaveInput other = OnChannel(6, 1, '0');
    other.enable = false;
    ASSERT_EQ(p.plan.Save(other), 0);
    const uint64_t kept_strategy = 1;
    p.server.ops.clear();

    // Device 9 is gone from the registry: left out.
    EXPECT_EQ(p.plan.ApplyCopy(5, 0, {To(6, 1), To(9, 0), To(7, 1)}), 0);
    EXPECT_EQ(p.server.ops, (std::vector<int>{13}));
    const schedora::ChannelCopyRequest& r = p.server.copies.at(0);
    EXPECT_EQ(r.Channel, 0);
    EXPECT_EQ(r.DeviceId, 5u);
    EXPECT_EQ(r.StrategyId, 1u);
    EXPECT_EQ(r.UniqueId, 0u);
    // Three were chosen and two are sent. The request leaves out the same device that the page's
    // plans do.
    ASSERT_EQ(r.destinations.size(), 2u);
    EXPECT_EQ(r.destinations[0].Address, "10.0.0.6");
    EXPECT_EQ(r.destinations[1].Address, "KX-7");  // KXP2P by its device id
    EXPECT_EQ(r.destinations[1].UserName, "admin");

    // The plan of channel 1 on device 6 existed, so it is overwritten with the source's week and
    // enabled state instead of being listed twice.
    const schedora::RecordChannelRow replaced = *p.plan.FindPlan(6, 1);
    EXPECT_EQ(replaced.Enable, 1);
    EXPECT_EQ(replaced.TimeSegment[0], std::string(24, 'C'));
    EXPECT_EQ(replaced.StrategyId, kept_strategy);
    const schedora::RecordChannelRow appended = *p.plan.FindPlan(7, 1);
    EXPECT_EQ(appended.TimeSegment[6], std::string(24, 'C'));
    EXPECT_EQ(appended.UniqueId, 0u);
    EXPECT_FALSE(p.plan.HasPlan(9, 0));
    // The source, the replaced plan and the appended one.
    EXPECT_EQ(p.plan.Plans().size(), 3u);
}

TEST(PlanCopy, ErrorsLeaveThePlansAlone)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    p.devices.devices = {Device(5, 2), Device(6, 2)};
    // The source channel has no plan yet, so there is nothing to copy and the request is not
    // built.
    EXPECT_EQ(p.plan.ApplyCopy(5, 0, {To(6, 0)}), kAppChoosePath);
    ASSERT_EQ(p.plan.Save(OnChannel(5, 0)), 0);
    p.server.ops.clear();
    // Nothing chosen: nothing sent.
    EXPECT_EQ(p.plan.ApplyCopy(5, 0, {}), 0);
    EXPECT_TRUE(p.server.ops.empty());
    p.server.refuse[13] = -23;
    EXPECT_EQ(p.plan.ApplyCopy(5, 0, {To(6, 0)}), -23);
    // The page changes its plans only after the server has accepted the copy.
    EXPECT_FALSE(p.plan.HasPlan(6, 0));
}

TEST(PlanNotices, ModifiedDeviceGoesOutUnderTheStrategyButKxp2p)
{
    Page p;
    p.Ready(1);
    // Neither device has a channel plan here. The notice still goes out for the first one, so it
    // depends on the protocol and not on being planned.
    p.plan.OnDeviceModified(Device(5, 1).device);
    p.plan.OnDeviceModified(Device(6, 1, 1).device);
    EXPECT_EQ(p.server.ops, (std::vector<int>{7}));
    ASSERT_EQ(p.server.modified_devices.size(), 1u);
    EXPECT_EQ(p.server.modified_devices[0].strategy, 1u);
}

TEST(PlanEnable, FillsOnlyAnUnplannedChannel)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    p.devices.devices = {Device(5, 2)};
    ASSERT_EQ(p.plan.Save(OnChannel(5, 0)), 0);
    // True is returned in one case out of three: the box is being ticked and the channel has no
    // plan. An existing plan keeps its week, and unticking fills nothing.
    EXPECT_FALSE(p.plan.EnableFillsWeek(true, 5, 0));
    EXPECT_TRUE(p.plan.EnableFillsWeek(true, 5, 1));
    EXPECT_FALSE(p.plan.EnableFillsWeek(false, 5, 1));
}

TEST(PlanRemove, TwoDevicesOneRequest)
{
    Page p;
    p.Ready(1);
    p.storage.checked = true;
    p.devices.devices = {Device(5, 1), Device(6, 1), Device(7, 1)};
    for (uint32_t id : {5u, 6u, 7u})
        ASSERT_EQ(p.plan.Save(OnChannel(id, 0)), 0);
    p.server.ops.clear();
    EXPECT_EQ(p.plan.RemoveDevices({5, 6}, true), 0);
    EXPECT_EQ(p.server.ops, (std::vector<int>{8}));
    ASSERT_EQ(p.server.removals.size(), 1u);
    // Both devices travel in a single request, one entry each, with the device id in the middle.
    EXPECT_EQ(p.server.removals[0].entries,
              (std::vector<schedora::DeviceRemoveEntry>{{1, 5, 1}, {1, 6, 1}}));
    EXPECT_FALSE(p.plan.DevicePlanned(5));
    EXPECT_FALSE(p.plan.DevicePlanned(6));
    EXPECT_TRUE(p.plan.DevicePlanned(7));
    // Refused: the plans stay.
    p.server.refuse[8] = -14;
    EXPECT_EQ(p.plan.RemoveDevices({7}, false), -14);
    // As with a copy, the page drops its plans only once the server has agreed.
    EXPECT_TRUE(p.plan.DevicePlanned(7));
}

TEST(PlanLoader, LoadsOnItsThreadWhileThePageReads)
{
    // The fakes and the promise are declared before the loader, so they outlive its thread, which
    // uses them.
    FakeServer server;
    FakeStorage storage;
    FakeDevices devices;
    schedora::RecordChannelRow row;
    row.DeviceId = 5;
    server.strategies = {{0, 1, 1, "Default"}};
    server.channels = {row};
    auto plan = std::make_shared<PlanController>(server, storage, devices);
    std::promise<bool> loaded;
    // A round time of 0 makes the load run without pauses. A promise takes its value once and
    // throws on a second try, so the callback must not come twice.
    PlanLoader loader(plan, 0, [&](bool ok) { loaded.set_value(ok); });
    loader.Start();
    // The page's thread reads the plans while the load thread fills them.
    auto result = loaded.get_future();
    // Polls without blocking, so the reads overlap the load. Their results are dropped, since they
    // depend on how far the load has come.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        (void)plan->HasPlan(5, 0);
        (void)plan->Strategy();
        (void)plan->EnableFillsWeek(true, 5, 0);
    }
    EXPECT_TRUE(result.get());
    loader.Stop();
    EXPECT_TRUE(plan->HasPlan(5, 0));
}

TEST(PlanLoader, ClosingDuringTheRoundsEndsThemAtOnce)
{
    FakeServer server;
    server.running = false;
    FakeStorage storage;
    FakeDevices devices;
    auto plan = std::make_shared<PlanController>(server, storage, devices);
    // A result would be stored as 0 or 1, so -1 can only mean that the callback never ran, not
    // even with false.
    std::atomic<int> done{-1};
    {
        // A round of an hour: only the close can end it.
        PlanLoader loader(plan, 3600 * 1000, [&](bool ok) { done = ok; });
        loader.Start();
    }  // the page closes
    EXPECT_EQ(done.load(), -1);  // the rounds ended without a result
    EXPECT_FALSE(plan->Loaded());
    EXPECT_TRUE(server.ops.empty());
}

}  // namespace
