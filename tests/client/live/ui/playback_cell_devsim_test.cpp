// The playback cell offscreen against an in-process device simulator
// through the real device access library: the day's search gives exactly
// the simulator's recordings of that day and channel, a recording plays
// from the chosen second onto the surface, an IP camera's speed stops at
// x4 and 1/4, and a final close leaves the device without streams.
#include "devsim.h"
#include "devsim_options.h"
#include "message_hub.h"
#include "omnivane_device_access.h"
#include "playback_cell_widget.h"
#include "record_executors.h"
#include "test_support.h"
#include "ui_test_support.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::QtEnvironment("playback_cell_devsim"));

constexpr int kWaitMs = 20000;
constexpr int kChannel = 1;

HistoryTime ToHistoryTime(const TarnlinkTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

}  // namespace

TEST(PlaybackCellDevsim, SearchPlaySpeedAndClose)
{
    devsim::Options o = client_test::LocalDevsimOptions(2);
    o.recordings = {1, 4, 10, 2024, 3, 14};
    devsim::Device device(o);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;

    IDeviceAccess& access = OmnivaneDeviceAccess();
    const int r = access.StartUp();
    ASSERT_TRUE(r == 0 || r == DRSA_ERR_ALREADY_STARTED) << r;
    ProcessFlag library, panels;
    library.Set();
    panels.Set();
    QtMessageHub hub;
    hub.Install();

    auto context = std::make_shared<DeviceContext>();
    context->access = &access;
    context->library_ready = &library;
    context->panels_ready = &panels;
    context->worker_wait_ms = 200;
    context->flag_wait_ms = 200;
    DeviceRecord d;
    d.id = 5;
    d.address = "127.0.0.1";
    d.port = device.port();
    d.account = "admin";
    d.password = "secret";
    d.channel_count = 2;
    d.device_type = kDeviceCamera;
    auto session = std::make_unique<DeviceSession>(d, context);
    session->StartWorker();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->IsOnline(); }, kWaitMs));

    auto widget = std::make_unique<PlaybackCellWidget>(hub, PlaybackCellEnv{});
    widget->resize(352, 288);
    widget->show();
    PlaybackCell& cell = widget->cell();
    // However the test ends, the surface goes only once no stream draws
    // into it.
    struct Closer {
        PlaybackCell& cell;
        ~Closer()
        {
            if (cell.Handle() != kNoStream && cell.CloseStream(true, false) == 0)
                QTest::qWaitFor([&] { return cell.Handle() == kNoStream; }, kWaitMs);
        }
    };
    const Closer closer{cell};

    // The day's search: the simulator's recordings of that channel, in order.
    ASSERT_EQ(cell.QueueSearch(false, 2024, 3, 14, kChannel, session.get()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.SearchFinished(); }, kWaitMs));
    std::vector<devsim::RecordingInfo> want;
    for (const devsim::RecordingInfo& info : device.Recordings())
        if (info.channel == kChannel)
            want.push_back(info);
    ASSERT_EQ(cell.Records().size(), want.size());
    ASSERT_EQ(want.size(), 4u);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const HistoryRecord& got = cell.Records()[i];
        EXPECT_EQ(got.type(), want[i].type);
        EXPECT_EQ(RecordTimeKey(got.head.start), RecordTimeKey(ToHistoryTime(want[i].start)));
        EXPECT_EQ(RecordTimeKey(got.head.end), RecordTimeKey(ToHistoryTime(want[i].end)));
    }

    // Play the second recording from 3 s in.
    HistoryTime start = cell.Records()[1].head.start;
    start.second += 3;
    const HistoryTime end{2024, 3, 14, 23, 59, 59};
    ASSERT_EQ(cell.OpenRecord(start, end, session.get(), nullptr, 0, 1, 1, kChannel), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.IsOpen() && widget->surface().Pictures() > 0; }, kWaitMs))
        << "handle " << cell.Handle() << " pictures " << widget->surface().Pictures();
    const int64_t chosen = SecondsOfDay(start);
    int64_t shown = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (shown = cell.StreamTimeOfDay()) != 0; }, kWaitMs));
    EXPECT_GE(shown, chosen - 1);  // from the key frame before it, one GOP at most
    EXPECT_LE(shown, chosen + 2);

    // An IP camera: two steps each way.
    for (int i = 0; i < 4; ++i)
        cell.Faster();
    EXPECT_EQ(cell.GetSpeedExponent(), 2);
    for (int i = 0; i < 8; ++i)
        cell.Slower();
    EXPECT_EQ(cell.GetSpeedExponent(), -2);

    // A final close: idle, the records gone, no stream left on the device.
    ASSERT_EQ(cell.CloseStream(true, true), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.Handle() == kNoStream && cell.Records().empty(); }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return device.stats().open_streams == 0; }, kWaitMs));

}
