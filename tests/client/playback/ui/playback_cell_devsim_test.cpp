// The playback cell offscreen against an in-process device simulator
// through the real device access library: the day's search gives exactly
// the simulator's recordings of that day and channel, a recording plays
// from the chosen second onto the surface, an IP camera's speed stops at
// x4 and 1/4, a recorder's at x16 and 1/16, slowing from x4 goes on where
// the pictures were, and a final close leaves the device without streams.
#include "devsim.h"
#include "devsim_library.h"
#include "devsim_options.h"
#include "message_hub.h"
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

// The simulator with four recordings a channel on 2024-03-14, a session logged in to
// it through the real library, and a playback cell showing on a widget.
class PlaybackCellDevsim : public ::testing::Test {
protected:
    // seconds: the length of each recording.
    void Start(int device_type, int seconds = 10)
    {
        devsim::Options o = client_test::LocalDevsimOptions(2);
        o.recordings = {1, 4, seconds, 2024, 3, 14};
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;

        ASSERT_EQ(library_.Start(), 0);
        hub_.Install();

        library_.context->worker_wait_ms = 200;
        library_.context->flag_wait_ms = 200;
        DeviceRecord d;
        d.id = 5;
        d.address = "127.0.0.1";
        d.port = device_->port();
        d.account = "admin";
        d.password = "secret";
        d.channel_count = 2;
        d.device_type = device_type;
        session_ = std::make_unique<DeviceSession>(d, library_.context);
        session_->StartWorker();
        ASSERT_TRUE(QTest::qWaitFor([&] { return session_->IsOnline(); }, kWaitMs));

        widget_ = std::make_unique<PlaybackCellWidget>(hub_, PlaybackCellEnv{});
        widget_->resize(352, 288);
        widget_->show();
    }
    // However the test ends, the surface goes only once no stream draws
    // into it.
    void TearDown() override
    {
        if (widget_) {
            PlaybackCell& cell = widget_->cell();
            if (cell.Handle() != kNoStream && cell.CloseStream(true, false) == 0) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return cell.Handle() == kNoStream; }, kWaitMs));
            }
        }
        widget_.reset();
        if (session_)
            session_->Stop();
        session_.reset();
        if (device_)
            device_->Stop();
    }

    client_test::DevsimLibrary library_;
    QtMessageHub hub_;
    std::unique_ptr<devsim::Device> device_;
    std::unique_ptr<DeviceSession> session_;
    std::unique_ptr<PlaybackCellWidget> widget_;
};

}  // namespace

TEST_F(PlaybackCellDevsim, SearchPlaySpeedAndClose)
{
    Start(kDeviceCamera);
    devsim::Device& device = *device_;
    auto& session = session_;
    auto& widget = widget_;
    PlaybackCell& cell = widget->cell();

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

// A recorder goes to x16 and 1/16 and no further. Slowing from x4 back to
// the device's own pace goes on where the pictures were, in a zone other
// than UTC (frames carry seconds since 1970; positions are local times).
TEST_F(PlaybackCellDevsim, ARecorderStopsAtSixteenAndSlowingFromFourGoesOnWhereThePicturesWere)
{
    testsupport::ZoneScope zone("EST5");  // UTC-5 all year
    Start(kDeviceRecorder, 60);
    PlaybackCell& cell = widget_->cell();
    PlaybackCellWidget& widget = *widget_;
    ASSERT_EQ(cell.QueueSearch(false, 2024, 3, 14, kChannel, session_.get()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.SearchFinished(); }, kWaitMs));
    ASSERT_FALSE(cell.Records().empty());
    const HistoryRecord record = cell.Records()[0];
    const int64_t first = SecondsOfDay(record.head.start), last = SecondsOfDay(record.head.end);
    ASSERT_EQ(cell.OpenRecord(record.head.start, {2024, 3, 14, 23, 59, 59}, session_.get(), nullptr, 0, 1, 1,
                              kChannel),
              0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.IsOpen() && widget.surface().Pictures() > 0; }, kWaitMs));
    EXPECT_EQ(cell.SpeedLimit(), 4);

    // At x4 the pictures' time runs ahead.
    cell.Faster();
    cell.Faster();
    ASSERT_EQ(cell.GetSpeedExponent(), 2);
    int64_t before = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (before = cell.StreamTimeOfDay()) >= first + 8; }, kWaitMs))
        << "at " << before << ", the recording from " << first;

    // One step slower: the device's own pace again, from where the
    // pictures were (a position in UTC would be five hours off, outside the
    // recording).
    cell.Slower();
    const uint64_t pictures = widget.surface().Pictures();
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget.surface().Pictures() > pictures + 25; }, kWaitMs))
        << "no pictures after slowing";
    const int64_t after = cell.StreamTimeOfDay();
    EXPECT_GE(after, before - 2);
    EXPECT_LE(after, before + 8);
    EXPECT_LE(after, last);

    // Four steps each way and no further.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(cell.Faster(), 0);
    EXPECT_EQ(cell.GetSpeedExponent(), 4);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(cell.Slower(), 0);
    EXPECT_EQ(cell.GetSpeedExponent(), -4);
    const uint64_t slow = widget.surface().Pictures();
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget.surface().Pictures() > slow; }, kWaitMs)) << "still playing";

    ASSERT_EQ(cell.CloseStream(true, true), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.Handle() == kNoStream; }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return device_->stats().open_streams == 0; }, kWaitMs));
}
