// The client's pages in English (the recording plan's too), offscreen, at
// the main window's default size and at 1200 x 728, with a simulated
// device listed: every text a
// label, button or tick shows fits the widget that shows it (measured with
// the widget's own font metrics), no edit box is cut vertically, the
// record-type legend has its texts, small cells keep their state in their
// titles, the album's converter window fits a queued recording's texts,
// and usable tools look usable. (The device page and its windows:
// device_pages_text_fit_test.cpp.)
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include "album_panel.h"
#include "converter_dialog.h"
#include "language.h"
#include "devsim_client_fixture.h"
#include "live_window.h"
#include "plan_video_dlg.h"
#include "playback_page.h"
#include "skin_button.h"
#include "test_support.h"
#include "text_fit.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;
using text_fit::Clipped;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("pages_text_fit"));

// The pages' own factories rather than the program's assembly.
class PagesTextFit : public client_test::DevsimClientTest {
protected:
    PagesTextFit() : DevsimClientTest("pages_text_fit") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartClient("Entrance recorder", 1000));
        ASSERT_EQ(registry_->LoadPreviews(), 0);
        // The super administrator, whose rights open the recording plan.
        UserRecord super = ui_test::AdminUser();
        super.privilege = 0;
        SetCurrentUser(super);
        window_ = std::make_unique<MainWindow>(
            ui_test::TestMainWindowEnv(hub_.get(), registry_.get(), users_.get(), settings_.get(), db_.get()));
        LocalDatabase* db = db_.get();
        window_->SetPanelFactory(panel::kLive,
                                 MakeLivePageFactory([db](LivePageEnv& e) { e.grid.model.database = db; }));
        window_->SetPanelFactory(panel::kAlarms, MakeAlarmPanelFactory());
        window_->SetPanelFactory(panel::kPlayback, MakePlaybackPageFactory());
        window_->SetPanelFactory(panel::kAlbum, MakeAlbumPanelFactory());
        // The plan page as the program makes it; no recording server
        // answers (its port bound, not listening), which changes none of its
        // texts.
        ASSERT_NE(no_server_.port(), 0);
        const uint16_t port = uint16_t(no_server_.port());
        window_->SetPanelFactory(panel::kRecordingPlan, MakePlanPanelFactory(
                                                            [port] {
                                                                SchedoraEndpoint e;
                                                                e.port = port;
                                                                e.connect_timeout_ms = 200;
                                                                e.transfer_timeout_ms = 200;
                                                                return e;
                                                            },
                                                            dir_.path()));
        window_->show();
        window_->Start();
    }
    void TearDown() override
    {
        if (window_)
            window_->ClosePanels();
        CloseClient();
    }

    testsupport::ClosedPort no_server_;  // where no recording server listens
};

TEST_F(PagesTextFit, EveryTextFitsItsWidget)
{
    const QSize default_size = window_->size();
    const struct {
        const char* name;
        QSize size;
    } sizes[] = {{"default size", default_size}, {"1200 x 728", QSize(1200, 728)}};
    // The recording plan first: the playback page's search keeps the tabs
    // while it runs.
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.name);
        window_->resize(s.size);
        window_->SelectPanel(panel::kRecordingPlan);
        QTest::qWait(50);
        ASSERT_EQ(window_->ActivePanel(), panel::kRecordingPlan);
        auto* plan = dynamic_cast<CPlanVideoDlg*>(window_->Panel(panel::kRecordingPlan));
        ASSERT_TRUE(plan);
        // Each mode shows its own rows: custom the disks and "when the disk
        // is full", automatic its note.
        for (int mode : {1, 2, 3}) {
            SCOPED_TRACE(mode);
            plan->SelectMode(mode);
            QTest::qWait(20);
            ui_test::SaveGrab(window_.get(),
                              "text_fit_plan_" + std::to_string(mode) + "_" + std::to_string(s.size.width()));
            for (const std::string& c : Clipped(plan))
                ADD_FAILURE() << c;
        }
    }
    const int panels[] = {panel::kAlarms, panel::kLive, panel::kAlbum, panel::kPlayback};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.name);
        window_->resize(s.size);
        for (int p : panels) {
            SCOPED_TRACE(p);
            window_->SelectPanel(p);
            QTest::qWait(50);
            QWidget* page = window_->Panel(p);
            ASSERT_TRUE(page);
            // The PTZ panel's texts too.
            if (p == panel::kLive)
                static_cast<LivePage*>(page)->SetPtzPanelVisible(true);
            QTest::qWait(20);
            ui_test::SaveGrab(window_.get(), "text_fit_" + std::to_string(p) + "_" + std::to_string(s.size.width()));
            for (const std::string& c : Clipped(page))
                ADD_FAILURE() << c;
            // The record types' colours come with their names.
            if (p == panel::kPlayback)
                for (int id : {1209, 1210, 1211, 1212}) {
                    bool shown = false;
                    for (QLabel* l : page->findChildren<QLabel*>())
                        shown |= l->isVisibleTo(page) && l->text().toStdString() == CtrlText(id);
                    EXPECT_TRUE(shown) << "no legend text " << CtrlText(id);
                }
        }
    }
}

// The album's converter window with a recording queued: the column titles
// and the row's texts (the output name above all) fit their columns.
TEST_F(PagesTextFit, TheConverterFits)
{
    window_->resize(1200, 728);
    window_->SelectPanel(panel::kAlbum);
    ConverterQueueEnv env;
    env.media_path = dir_.file("media");
    ConverterDialog converter(window_->Panel(panel::kAlbum), std::move(env));
    ConvertJob job;
    job.name = "2_20261216213000.frs";  // as the live cells name a recording
    job.folder = dir_.file("rec");
    job.size = 1234567890;
    converter.AddJob(std::move(job));
    ASSERT_TRUE(QTest::qWaitFor([&] { return converter.Queue().AllDone(); }, 20000));
    QTest::qWait(20);
    ui_test::SaveGrab(&converter, "text_fit_converter");
    for (const std::string& c : Clipped(&converter))
        ADD_FAILURE() << c;
    QTableWidget* list = converter.List();
    ASSERT_EQ(list->rowCount(), 1);
    for (int c = 0; c < list->columnCount(); ++c) {
        const QTableWidgetItem* item = list->item(0, c);
        ASSERT_TRUE(item);
        const int need = list->fontMetrics().horizontalAdvance(item->text()) + 8;
        EXPECT_LE(need, list->columnWidth(c)) << "\"" << item->text().toStdString() << "\" in column " << c;
        EXPECT_LE(list->horizontalHeader()->sectionViewportPosition(c) + list->columnWidth(c),
                  list->viewport()->width())
            << "column " << c << " past the list's edge";
    }
}

// Cells of a 25-cell grid whose device went offline: the titles fit their
// strips and still end with the state (the end used to be cut off).
TEST_F(PagesTextFit, SmallCellTitlesKeepTheirState)
{
    window_->resize(1200, 728);
    window_->SelectPanel(panel::kLive);
    auto* page = static_cast<LivePage*>(window_->Panel(panel::kLive));
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return registry_->FindDevice(1) && registry_->FindDevice(1)->IsOnline(); },
                                20000));
    GridModel& model = page->grid().model();
    page->grid().SetLayout(5);
    ASSERT_EQ(model.OpenDevice(1), 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.FindCell(1, 0) && model.FindCell(1, 0)->IsOpen() && model.FindCell(1, 1) &&
                     model.FindCell(1, 1)->IsOpen(); },
        20000));
    devices_[0]->SetOnline(false);
    const QString offline = QString::fromStdString(CtrlText(kTextDeviceOffline));
    for (int ch : {0, 1}) {
        SCOPED_TRACE(ch);
        LiveCellWidget* w = page->grid().WidgetOf(model.FindCell(1, ch));
        ASSERT_TRUE(w);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->title().text().endsWith(offline); }, 20000))
            << w->title().text().toStdString();
        EXPECT_TRUE(w->title().toolTip().startsWith("Entrance recorder")) << w->title().toolTip().toStdString();
    }
    for (const std::string& c : Clipped(&page->grid()))
        ADD_FAILURE() << c;
    model.CloseAll();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < kGridCells; ++i)
                if (model.Cell(i)->Session())
                    return false;
            return true;
        },
        20000));
}

// The toolbars' tools that can be used look usable: in colour, not in the
// grey that reads as disabled (they used to show the grey face); a disabled
// tool shows the grey one.
TEST_F(PagesTextFit, UsableToolsLookUsable)
{
    const auto coloured = [](QWidget* w) {
        const QImage image = w->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                n += c.hsvSaturation() > 100 && c.value() > 80;
            }
        return n;
    };
    window_->SelectPanel(panel::kLive);
    auto* live = static_cast<LivePage*>(window_->Panel(panel::kLive));
    ASSERT_TRUE(live);
    QTest::qWait(20);
    for (int id : {live_ctrl::kCloseAll, live_ctrl::kSnapshotAll, live_ctrl::kRecordAll, live_ctrl::kSound,
                   live_ctrl::kLayoutMenu, live_ctrl::kFullScreen, live_ctrl::kNextScreen}) {
        SCOPED_TRACE(id);
        SkinButton* b = live->ToolButton(id);
        ASSERT_TRUE(b);
        const int usable = coloured(b);
        EXPECT_GT(usable, 20);
        b->setEnabled(false);
        EXPECT_LE(coloured(b), usable);
        b->setEnabled(true);
    }
}

}  // namespace
