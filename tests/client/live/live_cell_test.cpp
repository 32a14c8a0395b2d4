// The live cell's state machine over a session on the scripted device
// access library, its worker's replies pumped to the cell as the hub
// would: open and title, a refused open, recording with a duplicate
// attach reply counted once, an unwritable record folder, close; and the
// pure rules of the keep-ratio layout and the zoom selection.
#include "live_cell.h"
#include "op_log.h"
#include "test_support.h"
#include "text_ids.h"
#include "worker_session.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace talvoro;
using client_test::RecordingPort;

namespace {

constexpr WindowId kCellWindow = 5;
constexpr WindowId kGrid = 6;

struct FakeView : LiveCellView {
    VideoSink* Surface() override { return nullptr; }
    void SurfaceSize(int* w, int* h) override { *w = 400, *h = 300; }
    void SetTitleText(const std::string& text) override { title = text; }
    void ShowButtons(bool c, bool q, bool) override { close = c, qr = q; }
    void PlaceSurface(const Rect& r) override { placed = r; }
    void CellSize(int* w, int* h) override { *w = 400, *h = 320; }
    void StartErrorTimer(int ms) override { timer = ms; }
    void StopErrorTimer() override { timer = 0; }
    void StartRetryTimer(int ms) override { retries.push_back(ms); }
    void GrabPointer(bool) override {}
    Rect SurfaceScreenRect() override { return Rect{0, 20, 400, 320}; }
    std::string title;
    bool close = false, qr = false;
    Rect placed;
    int timer = 0;
    std::vector<int> retries;  // the retry timer's waits, in order
};

class LiveCellTest : public ::testing::Test, protected client_test::WorkerSessionFixture {
protected:
    void SetUp() override
    {
        DeviceRecord r;
        r.id = 3;
        r.alias = "Gate";
        r.address = "10.0.0.3";
        r.channel_count = 2;
        r.serial = "SN3";
        EXPECT_TRUE(StartSession(r));
        settings_.record_path = dir_.file("rec");
        settings_.snap_path = dir_.file("snap");
        LiveCellEnv env;
        env.grid_window = kGrid;
        env.settings = [this] { return settings_; };
        env.ctrl_text = [](int id) {
            switch (id) {
            case kTextChannelWord: return std::string("Channel");
            case kTextRecording: return std::string("Recording");
            case kTextConnecting: return std::string("Connecting");
            default: return std::to_string(id);
            }
        };
        env.error_text = [](int code) { return "error " + std::to_string(code); };
        env.picture_size_attempts = 1;
        cell_ = std::make_unique<LiveCell>(0, env);
        cell_->Attach(&view_, kCellWindow);
    }
    void TearDown() override
    {
        cell_.reset();
        session_->Stop();
        session_.reset();
    }

    // Hands the cell its session events (as the hub would) until pred holds.
    bool Pump(const std::function<bool()>& pred)
    {
        return Deliver(
            [&](const RecordingPort::Message& x) {
                if (!x.relay && x.window == kCellWindow && x.message == kUmSessionEvent)
                    cell_->OnSessionEvent(x.wparam, x.lparam, x.payload);
            },
            pred);
    }

    testsupport::TempDir dir_{"live_cell"};
    AppSettings settings_;
    FakeView view_;
    std::unique_ptr<LiveCell> cell_;
};

TEST_F(LiveCellTest, OpenRecordOnceAndClose)
{
    // The registry's and the worker's references (the login step takes a
    // passing one of its own).
    const int refs = 2;
    cell_->SetOpening();
    ASSERT_EQ(cell_->OpenLive(kOpenByUser, session_.get(), 1), 0);
    ASSERT_TRUE(Pump([&] { return cell_->IsOpen() && view_.close; }));
    EXPECT_EQ(view_.title, "Gate-Channel 02");
    EXPECT_TRUE(Pump([&] { return session_->RefCount() == refs + 1; })) << "the cell's reference";
    EXPECT_EQ(cell_->StreamType(), settings_.k2v_stream);

    ASSERT_EQ(cell_->StartRecording(), 0);
    ASSERT_TRUE(Pump([&] { return cell_->IsRecording(); }));
    EXPECT_EQ(RecordingCellCount(), 1);
    EXPECT_EQ(view_.title, "Gate-Channel 02-Recording");
    EXPECT_NE(cell_->SecondHandle(), kNoStream);
    // A second attach reply changes nothing.
    cell_->OnSessionEvent(SessionEventWord(kEvCallbackAttached, 0), 0, nullptr);
    EXPECT_EQ(RecordingCellCount(), 1);
    cell_->StopRecording();
    EXPECT_EQ(RecordingCellCount(), 0);
    EXPECT_FALSE(cell_->IsRecording());
    ASSERT_TRUE(Pump([&] { return cell_->SecondHandle() == kNoStream; })) << "sub stream: the second one closes";

    ASSERT_EQ(cell_->CloseLive(), 0);
    ASSERT_TRUE(Pump([&] { return !cell_->IsOpen() && !cell_->IsClosing() && cell_->Session() == nullptr; }));
    EXPECT_TRUE(Pump([&] { return session_->RefCount() == refs; }));
    EXPECT_TRUE(fake_.OpenStreams().empty());
    EXPECT_EQ(view_.title, "");
    EXPECT_EQ(port_.Posts(kGrid, kUmCellOpened).size(), 1u);
    ASSERT_EQ(port_.Posts(kGrid, kUmCellClosed).size(), 1u);
    EXPECT_EQ(port_.Posts(kGrid, kUmCellClosed)[0].wparam, 1);
    EXPECT_EQ(port_.Posts(kGrid, kUmCellClosed)[0].lparam, 3);
    // Operation log: one row for the open (written once it opened),
    // recording started and stopped, closed.
    std::vector<int> actions;
    for (const auto& m : port_.Posts(kMainWindow, kUmOpLogWrite))
        if (auto* e = dynamic_cast<const OpLogPayload*>(m.payload.get())) {
            actions.push_back(e->entry.appaction);
            EXPECT_EQ(e->entry.devid, 3u);
            EXPECT_EQ(e->entry.channel, 1);
            EXPECT_EQ(e->entry.devalias, "Gate");
        }
    EXPECT_EQ(actions, (std::vector<int>{kOpLiveOpen, kOpRecordStart, kOpRecordStop, kOpLiveClose}));
    const auto states = port_.Relays(kUmChannelPlayState);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].lparam, (1 << 16) | 1);
    EXPECT_EQ(states[1].lparam, 1 << 16);
}

TEST_F(LiveCellTest, FailedOpenShowsTheErrorAndRefusals)
{
    const int refs = 2;  // the registry's and the worker's
    fake_.QueueResult("RealStreamConnect", 10002);
    cell_->SetOpening();
    ASSERT_EQ(cell_->OpenLive(kOpenByUser, session_.get(), 0), 0);
    ASSERT_TRUE(Pump([&] { return view_.timer != 0; }));
    EXPECT_EQ(view_.title, "error 10002");
    EXPECT_FALSE(view_.close);
    EXPECT_EQ(cell_->FirstHandle(), kNoStream);
    ASSERT_EQ(port_.Posts(kMainWindow, kUmLiveError).size(), 1u);
    EXPECT_EQ(port_.Posts(kMainWindow, kUmLiveError)[0].lparam, 10002);
    EXPECT_TRUE(Pump([&] { return session_->RefCount() == refs; }));
    cell_->OnErrorTimer();
    EXPECT_EQ(view_.title, "");

    // Not open: the operations refuse.
    EXPECT_EQ(cell_->Snapshot(), kAppLiveNotOpen);
    EXPECT_EQ(cell_->SetVolume(-1), kAppLiveNotOpen);
    EXPECT_EQ(cell_->SetQuality(6), kAppLiveNotOpen);

    // An unwritable record folder.
    cell_->SetOpening();
    ASSERT_EQ(cell_->OpenLive(kOpenQuiet, session_.get(), 0), 0);
    ASSERT_TRUE(Pump([&] { return cell_->IsOpen(); }));
    { std::ofstream(dir_.file("file")) << "x"; }
    settings_.record_path = dir_.file("file");
    EXPECT_EQ(cell_->StartRecording(), kAppCreateFileFailed);
    EXPECT_FALSE(cell_->IsRecording());
    ASSERT_EQ(cell_->CloseLive(), 0);
    ASSERT_TRUE(Pump([&] { return cell_->Session() == nullptr; }));
}

// The device came back but the channel's stream will not open at once: the
// cell shows the failure and tries again after 1 s, then 2 s; the close of
// a cell waiting to retry ends the retries.
TEST_F(LiveCellTest, LostStreamReopensWithABackOff)
{
    cell_->SetOpening();
    ASSERT_EQ(cell_->OpenLive(kOpenByUser, session_.get(), 0), 0);
    ASSERT_TRUE(Pump([&] { return cell_->IsOpen() && view_.close; }));
    const StreamHandle lost = cell_->FirstHandle();
    fake_.QueueResult("RealStreamConnect", 10002);
    fake_.QueueResult("RealStreamConnect", 10002);
    cell_->OnDeviceOnline(false);
    cell_->OnDeviceOnline(true);
    ASSERT_TRUE(Pump([&] { return view_.retries.size() == 1; }));
    EXPECT_EQ(view_.title, "error 10002");
    EXPECT_TRUE(cell_->Resuming());
    EXPECT_EQ(port_.Posts(kMainWindow, kUmLiveError).size(), 0u) << "a reopen reports in its title only";
    cell_->OnRetryTimer();
    ASSERT_TRUE(Pump([&] { return view_.retries.size() == 2; }));
    cell_->OnRetryTimer();
    ASSERT_TRUE(Pump([&] { return cell_->IsOpen() && view_.close; }));
    EXPECT_EQ(view_.retries, (std::vector<int>{1000, 2000}));
    EXPECT_EQ(view_.title, "Gate-Channel 01");
    EXPECT_FALSE(cell_->Resuming());
    EXPECT_NE(cell_->FirstHandle(), lost);
    EXPECT_EQ(port_.Posts(kGrid, kUmCellClosed).size(), 0u) << "the grid never saw the cell go";
    EXPECT_EQ(fake_.OpenStreams().size(), 1u) << "the lost stream was closed";

    // Lost again, the reopen fails, and the operator closes the cell.
    fake_.QueueResult("RealStreamConnect", 10002);
    cell_->OnDeviceOnline(false);
    cell_->OnDeviceOnline(true);
    ASSERT_TRUE(Pump([&] { return view_.retries.size() == 3; }));
    EXPECT_EQ(cell_->CloseLive(), 0);
    EXPECT_FALSE(cell_->Resuming());
    cell_->OnRetryTimer();
    cell_->OnDeviceOnline(true);
    EXPECT_EQ(cell_->FirstHandle(), kNoStream);
    EXPECT_TRUE(fake_.OpenStreams().empty());
}

TEST(LiveCellRules, FitPictureRect)
{
    const Rect area{0, 20, 400, 320};  // 400 x 300
    const struct {
        int pw, ph;
        Rect out;
    } cases[] = {
        {320, 240, {40, 50, 360, 290}},   // smaller: own size, centred
        {640, 360, {0, 57, 400, 282}},    // wide: full width
        {300, 600, {125, 20, 275, 320}},  // tall: full height
        {0, 0, area},                     // unknown: the whole area
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiveCell::FitPictureRect(area, c.pw, c.ph), c.out) << c.pw << "x" << c.ph;
}

TEST(LiveCellRules, SelectionRegion)
{
    const struct {
        Rect sel;
        DisplayRegion out;
    } cases[] = {
        {{100, 75, 300, 225}, {2500, 2500, 7500, 7500}},
        {{10, 10, 14, 100}, kFullRegion},     // 4 pixels wide
        {{10, 10, 100, 14}, kFullRegion},     // 4 pixels high
        {{10, 10, 11, 11}, kFullRegion},
        {{0, 0, 1, 1}, kFullRegion},
        {{100, 100, 105, 200}, {2500, 3333, 2625, 6666}},  // 5 pixels of 400 are 125 units
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiveCell::SelectionRegion(400, 300, c.sel), c.out);
    // 32 units or less: the whole picture. 1 pixel of 10000 is 1 unit.
    EXPECT_EQ(LiveCell::SelectionRegion(10000, 10000, {0, 0, 32, 500}), kFullRegion);
    EXPECT_EQ(LiveCell::SelectionRegion(10000, 10000, {0, 0, 33, 500}), (DisplayRegion{0, 0, 33, 500}));
}

}  // namespace
