// The live grid and the PTZ panel offscreen against in-process device
// simulators, through the device access library's exports linked into
// the test and test audio devices: the focus frame, idle and live cells,
// maximise by double click, the drag swap with the mouse and the
// automatic stream rule seen at the device; the PTZ panel's commands as
// the device received them (held pad button, preset box, cruise editing);
// the panel disabled without the right or the capability; talks moved
// from one device to another and ended by bulk closes.
#include "app_widgets.h"
#include "cruise_editor.h"
#include "devsim_registry.h"
#include "live_grid.h"
#include "ptz_panel.h"
#include "talk_audio_testing.h"
#include "ui_test_support.h"
#include "user_store.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QTest>
#include <gtest/gtest.h>

using namespace talvoro;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("live_grid_devsim"));

// Upper bound in milliseconds for one wait. qWaitFor runs the event loop and returns as soon as
// its condition holds, so the full time is spent only on a failure.
constexpr int kWaitMs = 20000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr int kGridW = 606, kGridH = 456;

// Masks off the alpha byte, so a grabbed pixel compares equal to a plain 24-bit colour such as
// kGreen.
uint32_t Rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

// Two simulated devices with two channels each, their database rows, a loaded registry and a shown
// grid. Device ids count from 1 and devices_ from 0: device 1 is devices_[0]. The grid and the PTZ
// panel share the focused cell through focus_.
class LiveGridDevsim : public ::testing::Test, protected client_test::DevsimRegistry {
protected:
    LiveGridDevsim() : DevsimRegistry("live_grid_devsim") {}
    void SetUp() override
    {
        backend_ = std::make_shared<audio::TestBackend>();
        audio::SetBackend(backend_);
        for (int i = 0; i < 2; ++i) {
            devsim::Options o = client_test::LocalDevsimOptions(2);
            o.identity.serial = "SIMGRID000" + std::to_string(i);
            o.identity.mac = "02-00-00-00-01-0" + std::to_string(i);
            ASSERT_TRUE(StartDevice(o));
        }
        ASSERT_TRUE(StartLibrary(1000));

        hub_ = std::make_unique<QtMessageHub>();
        hub_->Install();
        hub_->OpenMainWindow(&main_owner_, [](const HubMessage&) {});

        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        // SQLite then skips its syncs to disk; the test database need not survive a crash.
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
        // The order of the rows gives the ids the tests use: the first row is device 1 on the port
        // of devices_[0].
        for (size_t i = 0; i < devices_.size(); ++i) {
            client_test::DeviceRow row;
            row.alias = "Sim" + std::to_string(i + 1);
            row.port = devices_[i]->port();
            ASSERT_TRUE(AddDeviceRow(row));
        }
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(OmnivaneContext()));
        ASSERT_EQ(registry_->LoadPreviews(), 0);
        // The logins run in the background. The tests open channels straight away, so the set-up
        // ends only once both sessions are online.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (int id = 1; id <= 2; ++id)
                    if (SessionRef s = registry_->FindDevice(id); !s || !s->IsOnline())
                        return false;
                return true;
            },
            kWaitMs));

        LiveGridEnv env;
        env.model.registry = registry_.get();
        env.model.database = db_.get();
        // Reads settings_ at the time of the call, so a test can change a setting after the grid
        // is built.
        env.model.settings = [this] { return settings_; };
        env.model.current_user_id = [] { return 2; };
        env.cell.settings = [this] { return settings_; };
        // Mirrors the grid's focus into focus_, the pointer the PTZ panel watches.
        env.focus_changed = [this](LiveCell* cell) { focus_.store(cell); };
        grid_ = std::make_unique<LiveGrid>(*hub_, env);
        grid_->resize(kGridW, kGridH);
        grid_->show();
        // Takes over the focus the new grid starts with, so focus_ does not depend on a change
        // being reported first.
        focus_.store(grid_->model().Focused());
    }
    // Runs after a failed SetUp too, hence the check for a grid. The panel goes first because it
    // points at focus_; the grid goes before the registry, whose raw pointer its environment
    // holds.
    void TearDown() override
    {
        panel_.reset();
        if (grid_) {
            grid_->model().CloseAll();
            // CloseAll only starts the closes. The event loop has to run until no cell holds a
            // session; only then may the widgets that show the streams be destroyed.
            QTest::qWaitFor(
                [&] {
                    for (int i = 0; i < kGridCells; ++i)
                        if (grid_->model().Cell(i)->Session())
                            return false;
                    return true;
                },
                kWaitMs);
        }
        grid_.reset();
        registry_.reset();
        hub_.reset();
        CloseRegistry();
        audio::SetBackend(nullptr);
    }

    GridModel& Model() { return grid_->model(); }
    // Opens channels of device 1 into the first cells and waits for pictures.
    void OpenTwo()
    {
        ASSERT_EQ(Model().OpenChannel(1, 0), 0);
        ASSERT_EQ(Model().OpenChannel(1, 1), 0);
        // A successful OpenChannel does not mean a picture is there yet, so the wait asks for two
        // open cells and a first picture in both.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return Model().CountOpenCells() == 2 && grid_->CellWidget(0)->surface().Pictures() > 0 &&
                       grid_->CellWidget(1)->surface().Pictures() > 0;
            },
            kWaitMs));
    }
    QImage Grab() { return grid_->grab().toImage(); }
    QRect CellRect(int index) { return grid_->CellWidget(index)->geometry(); }
    // Builds a panel that follows focus_, so a test picks the camera by storing a cell there. The
    // rights function is kept and asked again later; the default grants every bit.
    void MakePanel(std::function<uint32_t()> rights = [] { return 0xFFFFFFFFu; })
    {
        PtzPanelEnv env;
        env.focus = &focus_;
        env.user_rights = std::move(rights);
        // Stands in for showing the editor as a dialog: the test's function works its controls
        // directly, and without one the editor ends at once.
        env.run_editor = [this](CruiseEditor& editor) {
            if (drive_editor_)
                drive_editor_(editor);
        };
        panel_ = std::make_unique<PtzPanel>(env);
        panel_->resize(260, 280);
        panel_->show();
    }
    std::vector<devsim::PtzCommand> History(size_t device, int channel)
    {
        return devices_[device]->Ptz(channel).history;
    }
    // Counts the commands since the start of the test, on the first channel of the first device.
    // More than n also passes, so an exact count needs its own check.
    bool WaitHistory(size_t n)
    {
        return QTest::qWaitFor([&] { return History(0, 0).size() >= n; }, kWaitMs);
    }

    std::shared_ptr<audio::TestBackend> backend_;
    std::unique_ptr<QtMessageHub> hub_;
    QObject main_owner_;
    AppSettings settings_;
    // Declared before panel_, so it is destroyed after the panel that points to it.
    std::atomic<LiveCell*> focus_{nullptr};
    std::unique_ptr<LiveGrid> grid_;
    std::unique_ptr<PtzPanel> panel_;
    std::function<void(CruiseEditor&)> drive_editor_;
};

TEST_F(LiveGridDevsim, FrameCellsMaximiseAndDrag)
{
    grid_->SetLayout(3);
    OpenTwo();
    ASSERT_TRUE(Model().SetFocusCell(1));
    // Lets the event loop deliver the pending layout and paint events before the grab.
    QTest::qWait(20);
    QImage a = Grab();
    const QRect f = CellRect(1);
    const int mid_y = f.center().y(), mid_x = f.center().x();
    // Two green pixels on each side of the focused cell, white beyond.
    for (int d : {1, 2}) {
        EXPECT_EQ(Rgb(a, f.left() - d, mid_y), kGreen) << d;
        // QRect's right() is the last column inside the cell, so right() + d is the d-th pixel
        // outside, matching left() - d on the other side. The same holds for bottom().
        EXPECT_EQ(Rgb(a, f.right() + d, mid_y), kGreen) << d;
        EXPECT_EQ(Rgb(a, mid_x, f.top() - d), kGreen) << d;
        EXPECT_EQ(Rgb(a, mid_x, f.bottom() + d), kGreen) << d;
    }
    // Cell 4 is the middle one of the 3 by 3 page, directly below the focused cell 1, so the gap
    // under it lies a whole row away from the frame.
    EXPECT_EQ(Rgb(a, CellRect(4).center().x(), CellRect(4).bottom() + 1), 0xFFFFFFu) << "a gap away from it";
    EXPECT_EQ(Rgb(a, CellRect(0).left() - 1, CellRect(0).center().y()), 0xFFFFFFu) << "cell 0 is not framed";
    for (int idle = 2; idle < 9; ++idle)
        EXPECT_EQ(Rgb(a, CellRect(idle).center().x(), CellRect(idle).center().y()), kCellIdleColour) << idle;

    // Both open cells show changing pictures.
    const uint64_t p0 = grid_->CellWidget(0)->surface().Pictures();
    const uint64_t p1 = grid_->CellWidget(1)->surface().Pictures();
    // Counting 25 further pictures in both cells, instead of waiting a fixed time, makes sure the
    // streams have moved on before the second grab.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return grid_->CellWidget(0)->surface().Pictures() >= p0 + 25 &&
                   grid_->CellWidget(1)->surface().Pictures() >= p1 + 25;
        },
        kWaitMs));
    QTest::qWait(50);
    const QImage b = Grab();
    for (int c : {0, 1}) {
        // Leaves the title strip out, so a changed title alone cannot make the two grabs differ.
        const QRect r = CellRect(c).adjusted(0, kCellTitleHeight, 0, 0);
        EXPECT_NE(a.copy(r), b.copy(r)) << c;
        EXPECT_NE(Rgb(b, r.center().x(), r.center().y()), kCellIdleColour) << c;
    }

    // A double click fills the grid with the cell and draws no frame.
    VideoSurface& s1 = grid_->CellWidget(1)->surface();
    QTest::mouseDClick(&s1, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().Layout().maximised(); }, kWaitMs));
    // 606 - 5 = 601 columns starting at x = 2 end at 602, which leaves two pixels free on the left
    // and three on the right; the height works the same way.
    EXPECT_EQ(CellRect(1), QRect(2, 2, kGridW - 5, kGridH - 5));
    EXPECT_FALSE(grid_->CellWidget(0)->isVisible());
    QTest::qWait(20);
    const QImage m = Grab();
    // Looks at the two outermost rows at the top and at the bottom, where a frame would run.
    // ASSERT stops at the first green pixel instead of reporting one failure per column.
    for (int x = 0; x < m.width(); ++x)
        for (int y : {0, 1, m.height() - 2, m.height() - 1})
            ASSERT_NE(Rgb(m, x, y), kGreen) << x << "," << y;
    QTest::mouseDClick(&grid_->CellWidget(1)->surface(), Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Model().Layout().maximised(); }, kWaitMs));
    EXPECT_TRUE(grid_->CellWidget(4)->isVisible());

    // Drag cell 0 onto cell 4: they swap places.
    LiveCell* dragged = Model().Cell(0);
    // Taken before the drag, because after the swap index 4 refers to a different widget.
    const QRect target = CellRect(4);
    VideoSurface& s0 = grid_->CellWidget(0)->surface();
    QTest::mousePress(&s0, Qt::LeftButton, {}, QPoint(10, 10));
    // The release goes to the widget that got the press, as Qt's mouse grab would deliver it. The
    // centre of cell 4 is therefore given in that surface's coordinates and lies outside it.
    const QPoint over = s0.mapFrom(grid_.get(), target.center());
    QTest::mouseRelease(&s0, Qt::LeftButton, {}, over);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().Cell(4) == dragged; }, kWaitMs));
    EXPECT_EQ(grid_->WidgetOf(dragged)->geometry(), target);
    // The focus travels with the dragged cell: the model reports the new index 4, while focus_
    // holds the same cell object as before.
    EXPECT_EQ(Model().Layout().focused(), 4);
    EXPECT_EQ(focus_.load(), dragged);
    // The formerly idle cell 4 now sits at index 0, so that place has no stream.
    EXPECT_EQ(Model().Cell(0)->FirstHandle(), kNoStream);
}

TEST_F(LiveGridDevsim, FullScreenAndBackWithEscape)
{
    QWidget page;
    QWidget main_window;
    main_window.show();
    grid_->setParent(&page);
    grid_->setGeometry(10, 20, kGridW, kGridH);
    page.resize(800, 600);
    page.show();
    grid_->SetLayout(3);
    grid_->SetMainWindow(&main_window);

    // Layout 0 is a request for full screen, not a page size: the model keeps layout 3 for the way
    // back.
    grid_->SetLayout(0);
    EXPECT_TRUE(grid_->IsFullScreen());
    EXPECT_EQ(grid_->parentWidget(), nullptr);
    // Qt's own window state, next to the grid's IsFullScreen(), which differs only in the case of
    // its first letter.
    EXPECT_TRUE(grid_->isFullScreen());
    EXPECT_FALSE(main_window.isVisible());
    EXPECT_EQ(Model().Layout().layout(), 3);

    // A key press alone does not leave; the release of Escape does.
    QTest::keyPress(grid_.get(), Qt::Key_Escape);
    EXPECT_TRUE(grid_->IsFullScreen());
    QTest::keyRelease(grid_.get(), Qt::Key_Escape);
    EXPECT_FALSE(grid_->IsFullScreen());
    EXPECT_EQ(grid_->parentWidget(), &page);
    EXPECT_EQ(grid_->geometry(), QRect(10, 20, kGridW, kGridH));
    EXPECT_TRUE(main_window.isVisible());

    // In a layout: back into the same place of it.
    auto* box = new QVBoxLayout(&page);
    auto* above = new QWidget(&page);
    box->addWidget(above);
    box->addWidget(grid_.get());
    grid_->SetLayout(0);
    // -1 means the layout no longer holds the grid. Escape has to put it back at index 1, below
    // the other widget, and not just append it to the page.
    EXPECT_EQ(box->indexOf(grid_.get()), -1);
    QTest::keyRelease(grid_.get(), Qt::Key_Escape);
    EXPECT_EQ(box->indexOf(grid_.get()), 1);
    box->removeWidget(grid_.get());
    grid_->SetMainWindow(nullptr);
    // The grid belongs to grid_, but a parent deletes its children. Without this, page would
    // delete the grid at the end of the test and grid_ would delete it again.
    grid_->setParent(nullptr);
}

TEST_F(LiveGridDevsim, AutomaticStreamsAtTheDevice)
{
    // Set before any cell opens; the grid reads it through its settings function.
    settings_.auto_stream = 1;
    grid_->SetLayout(3);
    OpenTwo();
    devsim::Device& d = *devices_[0];
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.stats().open_streams == 2; }, kWaitMs));
    // A page of 4: both cells add their main streams.
    grid_->SetLayout(2);
    // Two cells with two streams each make four at the device: the main stream is added while the
    // first one stays open.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return d.stats().open_streams == 4 && Model().Cell(0)->StreamType() == 6 &&
                   Model().Cell(1)->StreamType() == 6;
        },
        kWaitMs));
    // Back to 9: the grid's main streams close again. The device sees the
    // close before the cell hears of the switch, so both are waited for.
    grid_->SetLayout(3);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return d.stats().open_streams == 2 && Model().Cell(0)->StreamType() == 3 &&
                   Model().Cell(1)->StreamType() == 3;
        },
        kWaitMs));
}

TEST_F(LiveGridDevsim, PtzCommandsReachTheDevice)
{
    grid_->SetLayout(3);
    OpenTwo();
    // Points the panel at the first channel of device 1, the one History(0, 0) and WaitHistory
    // read.
    focus_.store(Model().Cell(0));
    MakePanel();
    panel_->EnablePanel();
    ASSERT_TRUE(panel_->Control(kPtzIdUp)->isEnabled());

    // Holding the up button.
    QWidget* up = panel_->Control(kPtzIdUp);
    QTest::mousePress(up, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(WaitHistory(1));
    // Press and release send the same command 21; its first value is 1 for the start and 0 for the
    // stop.
    EXPECT_EQ(History(0, 0)[0], (devsim::PtzCommand{21, {1, 5, 0, 0}}));
    QTest::mouseRelease(up, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(WaitHistory(2));
    EXPECT_EQ(History(0, 0)[1], (devsim::PtzCommand{21, {0, 5, 0, 0}}));
    // Kept as the position the preset will store: nothing moves the camera between here and the
    // set command.
    const devsim::PtzState at_set = devices_[0]->Ptz(0);
    EXPECT_EQ(at_set.tilt, 5);

    // 300 typed into the preset box shows 255; set and call use 254.
    QLineEdit* edit = panel_->presetBox().lineEdit();
    ASSERT_NE(edit, nullptr);
    edit->clear();
    // Typed key by key, so the box's own limit acts on the input as it would for a user.
    QTest::keyClicks(edit, "300");
    EXPECT_EQ(panel_->presetBox().currentText(), "255");
    static_cast<QAbstractButton*>(panel_->Control(kPtzIdSetPreset))->click();
    ASSERT_TRUE(WaitHistory(3));
    // The device counts presets from 0, so the 255 shown goes out as 254.
    EXPECT_EQ(History(0, 0)[2], (devsim::PtzCommand{40, {254, 0, 0, 0}}));
    // Move away, then call the preset: the camera returns.
    QWidget* right = panel_->Control(kPtzIdRight);
    QTest::mousePress(right, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseRelease(right, Qt::LeftButton, {}, QPoint(20, 20));
    // Three commands so far plus the press and the release of the right button make five.
    ASSERT_TRUE(WaitHistory(5));
    EXPECT_NE(devices_[0]->Ptz(0).pan, at_set.pan);
    static_cast<QAbstractButton*>(panel_->Control(kPtzIdGoPreset))->click();
    ASSERT_TRUE(WaitHistory(6));
    EXPECT_EQ(History(0, 0)[5], (devsim::PtzCommand{42, {254, 0, 0, 0}}));
    EXPECT_EQ(devices_[0]->Ptz(0).pan, at_set.pan);
    EXPECT_EQ(devices_[0]->Ptz(0).tilt, at_set.tilt);

    // Editing cruise 3: two points, a dwell of 04:15, clear, one more.
    static_cast<QComboBox*>(panel_->Control(kPtzIdCruise))->setCurrentIndex(2);
    size_t before_editor = 0;
    drive_editor_ = [&](CruiseEditor& e) {
        // Six commands came before the edit button and the panel sends two more before it runs the
        // editor, so eight must have arrived here.
        EXPECT_TRUE(WaitHistory(8));
        before_editor = History(0, 0).size();
        // Index 4 is sent as preset 4, speed index 2 as speed 3, and 04:15 as 4 * 60 + 15 = 255
        // seconds: together {53, {2, 4, 255, 3}}.
        e.presetBox().setCurrentIndex(4);
        e.speedBox().setCurrentIndex(2);
        e.dwellPicker().setTime(QTime(0, 4, 15));
        e.dwellPicker().setTime(QTime(0, 9, 0));  // beyond the range: kept at 04:15
        e.addButton().click();
        e.dwellPicker().setTime(QTime(0, 0, 7));
        e.addButton().click();
        e.clearButton().click();
        // The boxes keep their values after the clear, so this adds the 7 second point again, as
        // the only row.
        e.addButton().click();
        EXPECT_EQ(e.pointList().rowCount(), 1);
        EXPECT_EQ(e.pointList().item(0, 1)->text(), "7 s");
        e.closeButton().click();
    };
    static_cast<QAbstractButton*>(panel_->Control(kPtzIdEditCruise))->click();
    // Six earlier commands, two from the panel before the editor, eight from the editor and one
    // from the panel after it: 17.
    ASSERT_TRUE(WaitHistory(6 + 2 + 8 + 1));
    const auto h = History(0, 0);
    EXPECT_EQ(before_editor, 8u) << "55 and 51 before the editor";
    // The first value is the cruise counted from 0, so cruise 3 is 2. A 51 precedes the first
    // point and again the first one after the clear; the second point follows without one.
    const std::vector<devsim::PtzCommand> want = {
        {55, {2, 0, 0, 0}}, {51, {2, 0, 0, 0}},                                     // the panel
        {51, {2, 0, 0, 0}}, {53, {2, 4, 255, 3}}, {53, {2, 4, 7, 3}},              // two points
        {51, {2, 0, 0, 0}}, {52, {2, 0, 0, 0}}, {65, {2, 0, 0, 0}},                // clear
        {51, {2, 0, 0, 0}}, {53, {2, 4, 7, 3}},                                     // one more
        {52, {2, 0, 0, 0}},                                                         // the panel
    };
    // The wait accepts extra commands, so the exact count is checked before the lists are
    // compared.
    ASSERT_EQ(h.size(), 6 + want.size());
    EXPECT_EQ(std::vector<devsim::PtzCommand>(h.begin() + 6, h.end()), want);
}

TEST_F(LiveGridDevsim, PanelDisabledWithoutRightOrCapability)
{
    grid_->SetLayout(3);
    OpenTwo();
    focus_.store(Model().Cell(0));
    // The variable does not hide the namespace of the same name: a name before :: is looked up
    // only among namespaces and types.
    uint32_t rights = 0xFFFFFFFFu & ~rights::kPtzControl;
    MakePanel([&] { return rights; });
    auto all_disabled = [&] {
        // Without this count an empty list would pass as all disabled.
        EXPECT_EQ(panel_->WorkingControls().size(), 30u);
        for (QWidget* w : panel_->WorkingControls())
            if (w->isEnabled())
                return false;
        return true;
    };
    panel_->EnablePanel();
    EXPECT_TRUE(all_disabled()) << "no PTZ right";
    // The disabled face is what the pad draws.
    QTest::qWait(20);
    const QImage shot = panel_->grab().toImage();
    // The pad image holds faces of 40 by 40 pixels; the disabled one for the up button starts at x
    // = 3 * 40 = 120 in the top row.
    const QImage disabled = LoadAppImage("ptz_pad.png").copy(3 * 40, 0, 40, 40);
    const QRect up = panel_->Control(kPtzIdUp)->geometry();
    EXPECT_EQ(shot.pixel(up.left() + 3, up.top() + 20) & 0xFFFFFF, disabled.pixel(3, 20) & 0xFFFFFF);

    rights = 0xFFFFFFFFu;
    panel_->EnablePanel();
    EXPECT_TRUE(panel_->WorkingControls()[0]->isEnabled());
    // Kept to be put back below, so that the last check fails the panel for the missing focus
    // alone.
    const int32_t caps = Model().Cell(0)->Session()->Record().capabilities;
    Model().Cell(0)->Session()->EditRecord([](DeviceRecord& r) { r.capabilities &= ~kCapPtz; });
    panel_->EnablePanel();
    EXPECT_TRUE(all_disabled()) << "no PTZ capability";
    Model().Cell(0)->Session()->EditRecord([&](DeviceRecord& r) { r.capabilities = caps; });
    // No focused cell: disabled, and nothing is sent.
    focus_.store(nullptr);
    panel_->EnablePanel();
    EXPECT_TRUE(all_disabled());
    // Calls the controller directly, since a disabled button would swallow a mouse press; the
    // controller itself has to refuse without a focused cell.
    panel_->controller().ButtonDown(kPtzIdUp);
    EXPECT_TRUE(History(0, 0).empty());
}

TEST_F(LiveGridDevsim, TalkMovesBetweenDevicesAndEndsWithBulkCloses)
{
    grid_->SetLayout(3);
    // One channel of each device: device 1 lands in cell 0 and device 2 in cell 1, which the focus
    // changes below rely on.
    ASSERT_EQ(Model().OpenChannel(1, 0), 0);
    ASSERT_EQ(Model().OpenChannel(2, 0), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().CountOpenCells() == 2; }, kWaitMs));
    // Counts only the talks still running. The simulator's list keeps ended ones too, which the
    // totals at the end use.
    auto open_talks = [&](size_t device) {
        int n = 0;
        for (const auto& t : devices_[device]->Talks())
            n += t.open;
        return n;
    };
    Model().SetFocusCell(0);
    ASSERT_EQ(Model().StartTalk(0), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open_talks(0) == 1; }, kWaitMs));

    // Talking to the second device ends the first one's talk.
    ASSERT_TRUE(Model().SetFocusCell(1));
    ASSERT_EQ(Model().StartTalk(0), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open_talks(0) == 0 && open_talks(1) == 1; }, kWaitMs));

    // Closing the talking device's cells ends its talk.
    Model().CloseDevice(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open_talks(1) == 0; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().CountOpenCells() == 1; }, kWaitMs));

    // CloseAll ends every talk.
    Model().SetFocusCell(0);
    // The device can see a talk end before the client's session has let go of it. A handle of -1
    // means the session holds no talk, so a new one can start.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        SessionRef s = registry_->FindDevice(1);
        return s && s->talk_handle.load() == -1;
    }, kWaitMs));
    ASSERT_EQ(Model().StartTalk(0), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return open_talks(0) == 1; }, kWaitMs));
    // The last cell of another device closing leaves this talk alone.
    ASSERT_EQ(Model().OpenChannel(2, 1), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().CountOpenCells() == 2; }, kWaitMs));
    Model().CloseDevice(2);
    // The empty cell 1 shows that the close has run to its end, not merely that it was asked for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model().CountOpenCells() == 1 && !Model().Cell(1)->Session(); },
                                kWaitMs));
    // That nothing happens cannot be waited for as a condition, so a talk ended by mistake gets
    // 100 ms to show at the device.
    QTest::qWait(100);
    EXPECT_EQ(open_talks(0), 1);
    Model().CloseAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return open_talks(0) == 0 && open_talks(1) == 0; }, kWaitMs));
    // Device 1 was talked to twice and device 2 once; a higher total would mean a talk had been
    // started again unasked.
    EXPECT_EQ(devices_[0]->Talks().size(), 2u);
    EXPECT_EQ(devices_[1]->Talks().size(), 1u);
}

}  // namespace
