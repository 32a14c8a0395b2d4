// The live grid's model over 36 live cells, a device registry in a
// temporary database and the scripted device access library, the
// sessions' replies pumped to the cells and the grid as the hub would:
// auto-grow, the automatic main/sub stream rule across layouts, the drag
// swap and the saved rows it leads to, restoring saved cells into their
// own indexes, and one physical device entered twice.
#include "call_gate.h"
#include "fake_device_access.h"
#include "grid_model.h"
#include "recording_port.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

using namespace talvoro;
using client_test::DeviceCall;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

constexpr WindowId kGrid = 6;
constexpr WindowId kFirstCellWindow = 100;
constexpr int kW = 803, kH = 611;

struct NullCellView : LiveCellView {
    VideoSink* Surface() override { return nullptr; }
    void SurfaceSize(int* w, int* h) override { *w = 200, *h = 150; }
    void SetTitleText(const std::string&) override {}
    void ShowButtons(bool, bool, bool) override {}
    void PlaceSurface(const Rect&) override {}
    void CellSize(int* w, int* h) override { *w = 200, *h = 170; }
    void StartErrorTimer(int) override {}
    void StopErrorTimer() override {}
    void GrabPointer(bool) override {}
    Rect SurfaceScreenRect() override { return Rect{}; }
};

using client_test::CallGate;

struct RecordingGridView : GridView {
    void GridSize(int* w, int* h) override { *w = kW, *h = kH; }
    void PlaceCell(LiveCell& cell, const Rect& rect) override { placed[&cell] = rect; }
    void HideCell(LiveCell& cell) override { placed.erase(&cell); }
    void FrameChanged() override {}
    std::map<const LiveCell*, Rect> placed;
};

class GridModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_.Set();
        panels_.Set();
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context->worker_wait_ms = 60000;
        context_ = context;
        LocalDatabaseOptions o;
        o.path = dir_.file("db.sqlite");
        o.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(o);
        ASSERT_TRUE(db_->Open());
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
    }
    void TearDown() override
    {
        if (model_) {
            model_->CloseAll();
            Pump([&] { return Idle(); });
        }
        model_.reset();
        cells_.clear();
        registry_.reset();
    }

    // A device row in area 1 of user 2 (ids count from 1).
    void AddDevice(int channels, const std::string& mac)
    {
        ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                               "account, pwd, port, http_port) VALUES (1, 2, ?1, 0, 3, ?2, ?2, ?3, 'admin', '', "
                               "6060, 80)",
                               {channels, mac, "10.0.2." + std::to_string(++devices_)}),
                  0);
    }
    void SaveRow(int device, int channel, int cell)
    {
        ASSERT_EQ(db_->Execute("INSERT INTO previewtable (areaid, userid, devUniqueId, channel, preview_layout) "
                               "VALUES (1, 2, ?1, ?2, ?3)",
                               {device, channel, cell}),
                  0);
    }

    void Start()
    {
        DeviceRegistryOptions o;
        o.context = context_;
        o.database = db_.get();
        o.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(o);
        ASSERT_EQ(registry_->LoadPreviews(), 0);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);
        ASSERT_TRUE(Pump([&] {
            for (int id = 1; id <= devices_; ++id)
                if (SessionRef s = registry_->FindDevice(id); !s || !s->IsOnline())
                    return false;
            return true;
        }));
        LiveCellEnv env;
        env.grid_window = kGrid;
        env.settings = [this] { return settings_; };
        env.ctrl_text = [](int id) { return std::to_string(id); };
        env.error_text = [](int code) { return std::to_string(code); };
        env.picture_size_attempts = 1;
        std::vector<LiveCell*> cells;
        for (int i = 0; i < kGridCells; ++i) {
            cells_.push_back(std::make_unique<LiveCell>(i, env));
            cells_.back()->Attach(&cell_view_, kFirstCellWindow + WindowId(i));
            cells.push_back(cells_.back().get());
        }
        GridModelEnv genv;
        genv.registry = registry_.get();
        genv.database = db_.get();
        genv.settings = [this] { return settings_; };
        genv.current_user_id = [] { return 2; };
        model_ = std::make_unique<GridModel>(cells, genv, &view_);
    }

    // Hands the cells their session events and the grid its cell messages
    // (as the hub would) until pred holds.
    bool Pump(const std::function<bool()>& pred)
    {
        // A deadline, not a count of rounds: a slow machine delivers the
        // messages one by one and would use up the rounds early.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred())
                return true;
            port_.WaitFor([&](const auto& m) { return m.size() > delivered_; }, 25);
            const auto m = port_.Messages();
            for (; delivered_ < m.size(); ++delivered_) {
                const auto& x = m[delivered_];
                if (x.relay)
                    continue;
                if (x.window == kGrid && x.message == kUmCellOpened && model_)
                    model_->OnCellOpened(reinterpret_cast<LiveCell*>(x.lparam));
                else if (x.window == kGrid && x.message == kUmCellClosed && model_)
                    model_->OnCellClosed(int32_t(x.lparam));
                else if (LiveCell* c = ByWindow(x.window)) {
                    if (x.message == kUmSessionEvent)
                        c->OnSessionEvent(x.wparam, x.lparam, x.payload);
                    else if (x.message == kUmSwitchStream)
                        c->OnSwitchStream(int(x.wparam));
                }
            }
        }
        return pred();
    }
    LiveCell* ByWindow(WindowId w)
    {
        for (auto& c : cells_)
            if (c->Window() == w)
                return c.get();
        return nullptr;
    }
    bool Idle()
    {
        for (auto& c : cells_)
            if (c->FirstHandle() != kNoStream || c->Session())
                return false;
        return true;
    }
    // Pumps until the open cells are n and no cell is opening or switching.
    bool Settle(int n)
    {
        return Pump([&] {
            if (model_->CountOpenCells() != n)
                return false;
            for (auto& c : cells_)
                if (c->FirstHandle() == kStreamOpening)
                    return false;
            return true;
        });
    }
    LiveCell& At(int index) { return *model_->Cell(index); }
    // Hands over what was posted so far, without waiting for more.
    void DeliverPosted()
    {
        Pump([&] { return delivered_ == port_.Messages().size(); });
    }

    FakeDeviceAccess fake_;
    RecordingPort port_;
    ProcessFlag library_, panels_;
    std::shared_ptr<const DeviceContext> context_;
    testsupport::TempDir dir_{"grid_model"};
    std::unique_ptr<LocalDatabase> db_;
    std::unique_ptr<DeviceRegistry> registry_;
    AppSettings settings_;
    NullCellView cell_view_;
    RecordingGridView view_;
    std::vector<std::unique_ptr<LiveCell>> cells_;
    std::unique_ptr<GridModel> model_;
    size_t delivered_ = 0;
    int devices_ = 0;
};

TEST_F(GridModelTest, AutoGrowByTheOpenCells)
{
    for (int d = 0; d < 4; ++d)
        AddDevice(9, "02-00-00-00-00-0" + std::to_string(d));
    Start();
    model_->SetLayout(3);
    EXPECT_EQ(model_->OpenDevice(1), 0);
    ASSERT_TRUE(Settle(9));
    EXPECT_EQ(model_->Layout().layout(), 3);
    // One more than the page holds.
    EXPECT_EQ(model_->OpenChannel(2, 0), 0);
    ASSERT_TRUE(Settle(10));
    ASSERT_TRUE(Pump([&] { return model_->Layout().layout() == 4; }));
    EXPECT_EQ(view_.placed.size(), 16u);
    for (int d = 2; d <= 4; ++d)
        EXPECT_EQ(model_->OpenDevice(d), 0) << d;
    ASSERT_TRUE(Settle(36));
    ASSERT_TRUE(Pump([&] { return model_->Layout().layout() == 6; }));
    // Shown channels are not opened twice; no cell is left for a new one.
    EXPECT_EQ(model_->OpenChannel(2, 0), 0);
    EXPECT_EQ(model_->OpenDevice(4), 0);
    EXPECT_EQ(model_->CountOpenCells(), 36);
    EXPECT_EQ(model_->OpenChannel(7, 0), kAppInvalidDevice);
}

TEST_F(GridModelTest, AutomaticStreamsFollowTheLayout)
{
    AddDevice(4, "02-00-00-00-00-01");
    settings_.auto_stream = 1;
    Start();
    model_->SetLayout(2);
    for (int ch = 0; ch < 3; ++ch)
        ASSERT_EQ(model_->OpenChannel(1, ch), 0);
    // Opened in a page of 4: each cell goes to main by itself.
    ASSERT_TRUE(Pump([&] {
        return model_->CountOpenCells() == 3 && At(0).StreamType() == 6 && At(1).StreamType() == 6 &&
               At(2).StreamType() == 6;
    }));
    EXPECT_TRUE(At(0).AutoQuality());
    // The user picks sub and then main again for cell 2.
    ASSERT_EQ(At(2).ToggleMainSub(false), 0);
    ASSERT_TRUE(Pump([&] { return At(2).StreamType() == 3; }));
    ASSERT_EQ(At(2).ToggleMainSub(false), 0);
    ASSERT_TRUE(Pump([&] { return At(2).StreamType() == 6; }));
    EXPECT_FALSE(At(2).AutoQuality());

    // A page of 9: the grid's main streams go back to sub, the user's stays.
    model_->SetLayout(3);
    ASSERT_TRUE(Pump([&] { return At(0).StreamType() == 3 && At(1).StreamType() == 3; }));
    EXPECT_EQ(At(2).StreamType(), 6);
    // Maximising the focused cell wants main again.
    ASSERT_TRUE(model_->SetFocusCell(1));
    ASSERT_TRUE(model_->ToggleMaximised());
    ASSERT_TRUE(Pump([&] { return At(1).StreamType() == 6; }));
    EXPECT_EQ(view_.placed.size(), 1u);
    EXPECT_EQ(view_.placed[&At(1)], (Rect{2, 2, 2 + kW - 5, 2 + kH - 5}));
}

TEST_F(GridModelTest, DragSwapsAndTheSaveStoresTheNewIndexes)
{
    AddDevice(2, "02-00-00-00-00-01");
    // The same physical device entered again (its MAC in another case).
    AddDevice(2, "02-00-00-00-00-0a");
    AddDevice(2, "02-00-00-00-00-0A");
    Start();
    model_->SetLayout(3);
    ASSERT_EQ(model_->OpenChannel(1, 0), 0);
    ASSERT_EQ(model_->OpenChannel(1, 1), 0);
    ASSERT_EQ(model_->OpenChannel(2, 0), 0);
    ASSERT_TRUE(Settle(3));
    EXPECT_TRUE(model_->IsChannelOpen(3, 0));
    EXPECT_FALSE(model_->IsChannelOpen(3, 1));
    EXPECT_EQ(model_->OpenChannel(3, 0), 0);
    EXPECT_EQ(model_->CountOpenCells(), 3);
    EXPECT_EQ(model_->FindCell(1, 1), &At(1));
    EXPECT_EQ(model_->FindCell(3, 0), nullptr) << "a cell of the other entry";

    LiveCell* first = &At(0);
    const Rect rect4 = view_.placed[&At(4)];
    model_->BeginDrag(0);
    EXPECT_FALSE(model_->Drop(0)) << "dropped on itself";
    EXPECT_EQ(&At(0), first);
    model_->BeginDrag(0);
    EXPECT_TRUE(model_->Drop(4));
    EXPECT_EQ(&At(4), first);
    EXPECT_EQ(first->Index(), 4);
    EXPECT_EQ(model_->Layout().focused(), 4);
    EXPECT_EQ(view_.placed[first], rect4);
    EXPECT_EQ(At(0).FirstHandle(), kNoStream);
    // An idle cell is no drag source.
    model_->BeginDrag(0);
    EXPECT_FALSE(model_->Drop(1));
    EXPECT_EQ(model_->Layout().focused(), 1);

    ASSERT_EQ(model_->SavePreviewRows(), 0);
    Recordset rows;
    ASSERT_EQ(db_->OpenRecordset("SELECT areaid, userid, devUniqueId, channel, preview_layout FROM previewtable "
                                 "ORDER BY preview_layout",
                                 {}, &rows),
              0);
    ASSERT_EQ(rows.rows.size(), 3u);
    const int want[3][5] = {{1, 2, 1, 1, 1}, {1, 2, 2, 0, 2}, {1, 2, 1, 0, 4}};
    for (size_t r = 0; r < 3; ++r)
        for (size_t f = 0; f < 5; ++f)
            EXPECT_EQ(rows.rows[r][f].AsInt(), want[r][f]) << r << "," << f;
}

TEST_F(GridModelTest, AreaMainOpensSixteenAtMostAndSubTheRest)
{
    AddDevice(10, "02-00-00-00-00-01");
    AddDevice(10, "02-00-00-00-00-02");
    Start();
    model_->SetLayout(6);
    EXPECT_EQ(model_->OpenAreaMain(1), 0);
    ASSERT_TRUE(Settle(16));
    auto on = [&](int type) {
        int n = 0;
        for (int i = 0; i < kGridCells; ++i)
            n += At(i).IsOpen() && At(i).StreamType() == type;
        return n;
    };
    // The main stream follows the open (the worker asks the cell to switch).
    ASSERT_TRUE(Pump([&] { return on(6) == 16; }));
    // Again: the 16 already on main count, nothing more opens.
    EXPECT_EQ(model_->OpenAreaMain(1), 0);
    EXPECT_EQ(model_->CountOpenCells(), 16);
    // Sub: the main cells switch, the four channels left open.
    EXPECT_EQ(model_->OpenAreaSub(1), 0);
    ASSERT_TRUE(Pump([&] { return model_->CountOpenCells() == 20 && on(3) == 20; }));
    // No other area's devices; area 0 opens nothing.
    EXPECT_EQ(model_->OpenArea(0), 0);
    model_->CloseArea(1);
    ASSERT_TRUE(Pump([&] { return Idle(); }));
    EXPECT_EQ(model_->OpenArea(1), 0);
    ASSERT_TRUE(Settle(20));
}

TEST_F(GridModelTest, RestorePutsChannelsBackIntoTheirCells)
{
    AddDevice(3, "02-00-00-00-00-01");
    AddDevice(1, "02-00-00-00-00-02");
    SaveRow(1, 0, 5);
    SaveRow(1, 2, 7);
    SaveRow(1, 1, 99);  // names no cell
    SaveRow(2, 0, 5);  // the same cell as device 1's channel 0
    Start();
    model_->SetLayout(3);
    EXPECT_EQ(model_->RestoreDevice(1), 0);
    ASSERT_TRUE(Settle(2));
    EXPECT_EQ(At(5).Channel(), 0);
    EXPECT_EQ(At(7).Channel(), 2);
    EXPECT_EQ(At(5).Session()->Id(), 1);
    EXPECT_EQ(model_->RestoreDevice(2), 0);
    ASSERT_TRUE(Settle(2)) << "a used cell is not taken";
    EXPECT_EQ(At(5).Session()->Id(), 1);
    // Restoring again opens nothing twice.
    EXPECT_EQ(model_->RestoreDevice(1), 0);
    EXPECT_EQ(model_->CountOpenCells(), 2);

    model_->CloseDevice(1);
    ASSERT_TRUE(Pump([&] { return Idle(); }));
}

// A cell is free for the next open only once it has heard how its last
// one ended: the late event of a failed open, or the report of a close that
// overtook an open, must not wipe the open the grid put there meanwhile.
TEST_F(GridModelTest, ACellTakesANewOpenOnlyOnceItsLastOneHasReported)
{
    AddDevice(2, "02-00-00-00-00-01");
    Start();
    model_->SetLayout(3);
    SessionRef s = registry_->FindDevice(1);
    // The login's reads hold the session while they run, and the worker
    // holds it for a moment after every wake: the least count seen is the
    // steady one, and a leak shows as a count that never comes back to it.
    s->WaitForCommands();
    int refs = s->RefCount();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        refs = std::min(refs, s->RefCount());
    }
    const auto refs_back = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s->RefCount() != refs && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return s->RefCount();
    };
    const auto check_channel_one_plays = [&] {
        ASSERT_TRUE(Settle(1));
        LiveCell* c = model_->FindCell(1, 1);
        ASSERT_NE(c, nullptr) << "the open lost its session";
        EXPECT_TRUE(c->IsOpen());
        EXPECT_EQ(fake_.OpenStreams().size(), 1u);
        model_->CloseDevice(1);
        ASSERT_TRUE(Pump([&] { return Idle(); }));
        EXPECT_TRUE(fake_.OpenStreams().empty()) << "a stream no cell can close";
        EXPECT_EQ(refs_back(), refs);
    };

    {
        SCOPED_TRACE("a refused open");
        fake_.QueueResult("RealStreamConnect", 10002);
        EXPECT_EQ(model_->OpenChannel(1, 0), 0);
        // The worker is done with the open; the cell has not heard yet.
        ASSERT_TRUE(port_.WaitFor([&](const auto& m) {
            for (const auto& x : m)
                if (x.message == kUmSessionEvent && (x.wparam & 0xFFFF) == kEvLiveOpened && x.lparam != 0)
                    return true;
            return false;
        }));
        EXPECT_EQ(model_->OpenChannel(1, 1), 0);
        check_channel_one_plays();
    }
    {
        SCOPED_TRACE("a close that overtook the open");
        CallGate opening, closing;
        fake_.SetHook("StreamOpenEx", [&](const DeviceCall&) { opening.Pass(); });
        // Only the close resets the draw before this open fails.
        fake_.SetHook("StreamResetDraw", [&](const DeviceCall&) { closing.Pass(); });
        EXPECT_EQ(model_->OpenChannel(1, 0), 0);
        opening.WaitEntered();
        ASSERT_TRUE(At(0).IsOpen()) << "the connect gave the cell its stream";
        model_->CloseDevice(1);
        opening.Open();
        // The abandoned open has reported; the close is held.
        closing.WaitEntered();
        DeliverPosted();
        EXPECT_EQ(model_->OpenChannel(1, 1), 0);
        closing.Open();
        check_channel_one_plays();
    }
}

}  // namespace
