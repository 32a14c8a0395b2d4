// The picker's result carried to the recording server: the channels chosen
// in the picker, sent with Operate 13 to the in-process server, come back
// in its channel list (Operate 9) with the source channel's week strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "copy_picker_side.h"
#include "schedora_client.h"
#include "schedora_server_test.h"
#include "week_schedule.h"

namespace {

using namespace schedora;
using namespace talvoro;

using ChannelCopyServerTest = client_test::SchedoraServerTest;

TEST_F(ChannelCopyServerTest, ChosenChannelsGetTheSourcePlan)
{
    StartServer();
    const SchedoraEndpoint e = Endpoint();
    const uint64_t strategy = AddStrategy("Plan");
    ASSERT_NE(strategy, 0u);

    const client_test::PickerSide side = client_test::RunPickerSide(uint32_t(strategy));
    ASSERT_EQ(side.copy_result, 0);
    ASSERT_EQ(side.destinations.size(), 3u);
    // The plan page adds a device before its first channel; here the
    // source and the two devices chosen.
    for (const SchedoraDevice& d : side.devices)
        ASSERT_EQ(SchedoraAddDevice(e, d), 0) << d.id;

    // The source plan, painted in the editor's grid: Sunday all day normal,
    // Wednesday 8 to 18 on events.
    WeekScheduleGrid grid;
    grid.SetPen(kRecordNormal);
    grid.Press(0, 5);
    grid.Move(kScheduleWidth - 1, 5, true);
    grid.Release(kScheduleWidth - 1, 5);
    grid.SetPen(kRecordEvent);
    grid.Press(8 * kScheduleCellWidth + 3, 3 * kScheduleCellHeight + 3);
    grid.Move(17 * kScheduleCellWidth + 3, 3 * kScheduleCellHeight + 3, true);
    grid.Release(17 * kScheduleCellWidth + 3, 3 * kScheduleCellHeight + 3);
    RecordChannelRow channel;
    channel.DeviceId = uint64_t(side.source_device);
    channel.StrategyId = strategy;
    channel.Enable = 1;
    channel.Channel = 0;
    channel.Duration = 600;
    channel.RecordFormat = 1;
    grid.GetWeekSchedule(channel);
    ASSERT_EQ(channel.TimeSegment[0], std::string(24, 'A'));
    ASSERT_EQ(channel.TimeSegment[3], std::string(8, '0') + std::string(10, 'C') + std::string(6, '0'));
    ASSERT_EQ(SchedoraAddChannel(e, channel), 0);
    std::optional<std::vector<RecordChannelRow>> listed;
    ASSERT_EQ(SchedoraListChannels(e, listed), 0);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const RecordChannelRow source_row = listed->front();

    ChannelCopyRequest request;
    request.Channel = source_row.Channel;
    request.UniqueId = source_row.UniqueId;
    request.DeviceId = source_row.DeviceId;
    request.StrategyId = source_row.StrategyId;
    request.destinations = side.destinations;
    ASSERT_EQ(SchedoraCopyChannel(e, request), 0);

    ASSERT_EQ(SchedoraListChannels(e, listed), 0);
    ASSERT_TRUE(listed);
    std::vector<std::pair<uint64_t, int32_t>> got;
    for (const RecordChannelRow& r : *listed) {
        got.push_back({r.DeviceId, r.Channel});
        EXPECT_EQ(r.TimeSegment, source_row.TimeSegment) << r.DeviceId << "/" << r.Channel;
        EXPECT_EQ(r.StrategyId, strategy);
        EXPECT_EQ(r.Enable, 1);
    }
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<uint64_t, int32_t>> want = {{uint64_t(side.onvif), 0},
                                                            {uint64_t(side.nvr), 0},
                                                            {uint64_t(side.nvr), 2},
                                                            {uint64_t(side.source_device), 0}};
    EXPECT_EQ(got, want);
}

}  // namespace
