// The firmware upgrade dialog offscreen over scripted devices: captions and
// columns, the layout at two sizes, red rows in a grab, the registration
// with the device page, progress and capability notices through its hub
// window, Start's boxes, the ticks of its timer with a fake clock, and the
// close box refused while an upgrade runs.
#include "upgrade_device_dlg.h"

#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <fstream>

#include "language.h"
#include "message_hub.h"
#include "test_support.h"
#include "ui_test_support.h"
#include "upgrade_fakes.h"

using namespace talvoro;
using client_test::FakeUpgradeDevices;

namespace {

using ui_test::RedPixels;
using ui_test::SaveGrab;

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("upgrade_device_dlg_ui"));

class UpgradeDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hub is installed before the page window is opened on it, and the page must exist
        // before Make() passes its id to the dialog.
        hub_.Install();
        page_ = hub_.OpenWindow(&page_owner_, [this](const HubMessage& m) { page_posts_.push_back(m); });
        // The one device that can be upgraded from the start; it becomes row 0.
        devices_.Add(1);
        devices_.Add(2, kProtocolK2V, false);              // offline
        devices_.Add(3, kProtocolKXP2P, true, "false");    // not upgradable
        devices_.Add(4, kProtocolKXP2P, true, std::nullopt);  // capabilities not read yet
        devices_.Add(5, kProtocolOnvif);
        firmware_ = dir_.file("fw.bin");
        // 200 bytes keep the percentages easy: 50 bytes sent make 25.00%.
        std::ofstream(firmware_, std::ios::binary) << std::string(200, 'f');
    }

    // The flush delivers what the dialog posts while being shown, so its registration is already
    // in page_posts_ on return. timer_ms is left alone, which lets a test check the dialog's own
    // interval.
    std::unique_ptr<CUpgradeDevice> Make()
    {
        UpgradeDlgSeams seams;
        seams.pick_file = [this](QWidget*) { return std::optional<std::string>(firmware_); };
        seams.now = [this] { return now_; };
        auto d = std::make_unique<CUpgradeDevice>(devices_, hub_, std::vector<int32_t>{1, 2, 3, 4, 5}, page_, seams);
        d->show();
        ui_test::Flush();
        return d;
    }
    void Post(CUpgradeDevice& d, unsigned message, intptr_t wparam, intptr_t lparam,
              std::unique_ptr<MessagePayload> payload = nullptr)
    {
        // With a payload, ownership moves to the hub and lparam is not used. A failed ASSERT
        // returns from this helper only, and the test goes on.
        if (payload)
            ASSERT_TRUE(hub_.PostOwned(d.OwnWindow(), message, wparam, std::move(payload)));
        else
            ASSERT_TRUE(hub_.Post(d.OwnWindow(), message, wparam, lparam));
        // The hub delivers through the event loop, so the flush is needed before the caller can
        // check the effect.
        ui_test::Flush();
    }
    // The first value is the number of bytes sent, the second the status of the upload.
    static std::unique_ptr<FirmwareUploadProgress> Progress(int sent, int status)
    {
        auto p = std::make_unique<FirmwareUploadProgress>();
        p->values[0] = sent;
        p->values[1] = status;
        return p;
    }
    // Joins the cells of columns 0 and 5 to get the whole row, then maps it from the list's
    // viewport to the dialog, because the grabs are of the dialog and their pixels are counted in
    // its coordinates.
    QRect RowRect(CUpgradeDevice& d, int row) const
    {
        QTableWidget* list = d.Table();
        const QRect r = list->visualRect(list->model()->index(row, 0)).united(
            list->visualRect(list->model()->index(row, 5)));
        return QRect(list->viewport()->mapTo(&d, r.topLeft()), r.size());
    }

    testsupport::TempDir dir_{"upgrade_dlg"};
    std::string firmware_;
    QtMessageHub hub_;
    QObject page_owner_;
    WindowId page_ = kNoWindow;
    std::vector<HubMessage> page_posts_;
    FakeUpgradeDevices devices_;
    ui_test::ScriptedPresenter presenter_;
    // The dialog's clock, read at each call, so a test can move it after the dialog is made.
    int64_t now_ = 5000;
};

TEST_F(UpgradeDlgTest, RowsColumnsLayoutAndRedRows)
{
    auto d = Make();
    EXPECT_EQ(d->windowTitle().toStdString(), CtrlText(455));
    // Registered with the device page when shown.
    ASSERT_EQ(page_posts_.size(), 1u);
    EXPECT_EQ(page_posts_[0].message, kUmRegisterNotifyWindow);
    // lparam carries the dialog's hub window, which tells the page where to send its notices.
    EXPECT_EQ(page_posts_[0].lparam, d->OwnWindow());

    QTableWidget* list = d->Table();
    // Device 5 speaks ONVIF and is left out, so rows 0 to 3 are devices 1 to 4.
    ASSERT_EQ(list->rowCount(), 4) << "no ONVIF row";
    EXPECT_EQ(list->horizontalHeaderItem(3)->text().toStdString(), CtrlText(511));
    // The columns share the list's width, none cut, no horizontal scroll bar.
    int total = 0;
    // Each header text must fit its column, and the sum must fit the viewport, not the wider list
    // frame.
    for (int c = 0; c < list->columnCount(); ++c) {
        total += list->columnWidth(c);
        EXPECT_GE(list->columnWidth(c), list->horizontalHeader()->fontMetrics().horizontalAdvance(
                                            list->horizontalHeaderItem(c)->text()))
            << c;
    }
    EXPECT_LE(total, list->viewport()->width());
    EXPECT_GE(list->columnWidth(5), list->columnWidth(0)) << "the status column has the most room";
    EXPECT_EQ(d->CellText(0, 0), "1");
    EXPECT_EQ(d->CellText(0, 1), "dev1");
    EXPECT_EQ(d->CellText(0, 2), "10.0.0.1");
    EXPECT_EQ(d->CellText(0, 3), "1.0");
    EXPECT_EQ(d->CellText(0, 5), "");
    // Rows 1 and 2 explain themselves with error texts, while row 3 shows a control text because
    // its capabilities are still unknown.
    std::string offline;
    GetLanguageText("ERRORDESCRIPTION", 437, offline);
    EXPECT_EQ(d->CellText(1, 5), offline);
    std::string unsupported;
    GetLanguageText("ERRORDESCRIPTION", 422, unsupported);
    EXPECT_EQ(d->CellText(2, 5), unsupported);
    EXPECT_EQ(d->CellText(3, 5), CtrlText(623));

    for (const QSize size : {QSize(910, 507), QSize(640, 400)}) {
        d->resize(size);
        ui_test::Flush();
        QWidget* label = d->Control(upgctl::kLabel);
        QWidget* path = d->Control(upgctl::kPath);
        QWidget* browse = d->Control(upgctl::kBrowse);
        QWidget* start = d->Control(upgctl::kStart);
        EXPECT_LT(label->x(), 20);
        // QRect::right() is x + width - 1, so width - 9 leaves a margin of 8 pixels: at width 910
        // the button ends at 901 and 902 to 909 stay free. bottom() below works the same way, and
        // width - 16 is that margin on both sides.
        EXPECT_EQ(start->geometry().right(), d->width() - 9);
        EXPECT_LT(browse->geometry().right(), start->x());
        EXPECT_GT(path->x(), label->geometry().right());
        EXPECT_LT(path->geometry().right(), browse->x());
        EXPECT_EQ(list->geometry().bottom(), d->height() - 9);
        EXPECT_EQ(list->width(), d->width() - 16);
    }

    // The loop ended at the small size; the grab is taken at the larger one.
    d->resize(910, 507);
    ui_test::Flush();
    const QImage grab = SaveGrab(d.get(), "upgrade_device_dlg");
    EXPECT_EQ(RedPixels(grab, RowRect(*d, 0)), 0);
    // The three rows that can't be upgraded must show red, each in its own rectangle.
    for (const int row : {1, 2, 3})
        EXPECT_GT(RedPixels(grab, RowRect(*d, row)), 0) << row;

    // The capabilities of device 4 arrive: its row becomes upgradable.
    devices_.devices[4].upgrade_entry = "true";
    // wparam is the device id 4, which is row 3. The scripted answer is changed first, because the
    // dialog looks at the device again when the notice arrives.
    Post(*d, kUmDeviceListChanged, 4, 13);
    EXPECT_EQ(d->CellText(3, 5), "");
    EXPECT_EQ(RedPixels(SaveGrab(d.get(), "upgrade_device_dlg_after_caps"), RowRect(*d, 3)), 0);
}

TEST_F(UpgradeDlgTest, StartProgressTicksAndClose)
{
    auto d = Make();
    // No file has been chosen yet, so Start stops at a message box.
    d->Start();
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0].text, MsgText(514));
    d->Browse();
    EXPECT_EQ(static_cast<QLineEdit*>(d->Control(upgctl::kPath))->text().toStdString(), firmware_);
    EXPECT_EQ(d->Model().FileSize(), 200u);
    d->Start();
    // Still the one box from before: this Start had nothing to complain about.
    EXPECT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_TRUE(d->Timer().isActive());
    EXPECT_EQ(d->Timer().interval(), 5000);
    EXPECT_EQ(devices_.sessions[1]->queued.size(), 1u);
    // The upload was given the dialog's own window, so its progress comes back to the dialog and
    // not to the page.
    EXPECT_EQ(devices_.sessions[1]->window_seen, d->OwnWindow());
    EXPECT_EQ(d->CellText(0, 5), CtrlText(517));

    // 50 of the 200 bytes in the file: 50 / 200 = 25.00%.
    Post(*d, kUmUploadProgress, 0, 0, Progress(50, 0));
    EXPECT_EQ(d->CellText(0, 5), CtrlText(509) + ": 25.00%");

    // The close box and Escape are refused while it runs.
    d->close();
    ui_test::Flush();
    EXPECT_TRUE(d->isVisible());
    ASSERT_EQ(presenter_.boxes.size(), 2u);
    EXPECT_EQ(presenter_.boxes[1].text, MsgText(518));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once and does not take ownership, so the event may live on the stack.
    // Escape is sent separately because QDialog handles it apart from the close box.
    QApplication::sendEvent(d.get(), &escape);
    EXPECT_TRUE(d->isVisible());

    Post(*d, kUmUploadProgress, 0, 0, Progress(200, 5));
    // Ticks are called by hand, which fixes the order: the finished upload is taken in first, and
    // only then does the device report its new version and the clock move on.
    d->Tick();
    devices_.sessions[1]->view = {"2.0", 3};
    now_ += 10;
    d->Tick();
    EXPECT_EQ(d->CellText(0, 5), CtrlText(515));
    EXPECT_EQ(d->CellText(0, 4), "2.0");
    // The verdict came with the previous tick; after one more the timer must have stopped, as no
    // row is left to watch.
    d->Tick();
    EXPECT_FALSE(d->Timer().isActive());
    // With nothing running, the same call that was refused above now closes the dialog and sets
    // its result.
    d->close();
    ui_test::Flush();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), kUpgradeDialogResult);
}

}  // namespace
