// The configuration dialog offscreen over a registry of the scripted device
// access library (its sessions never log in): captions by mode, Start
// before Browse, the export names and the import file in every row, the
// refusals of sessions that are not online, the texts the sessions post to
// its window, Enter and Escape, and a grab of its white background.
#include "config_dlg.h"

#include <QImage>

#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableWidget>

#include "device_registry.h"
#include "fake_device_access.h"
#include "language.h"
#include "local_database.h"
#include "message_hub.h"
#include "skin_button.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_test_support.h"

using namespace talvoro;
using client_test::FakeDeviceAccess;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("config_dlg_ui"));

class ConfigDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LocalDatabaseOptions o;
        o.path = dir_.file("db.sqlite");
        o.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(o);
        ASSERT_TRUE(db_->Open());
        ASSERT_EQ(db_->Execute("INSERT OR IGNORE INTO areatable (id, userid, name) VALUES (1, 2, 'default area')"), 0);
        for (const auto& [alias, mac] : {std::pair{"Door", "02:00:00:00:00:01"}, std::pair{"Gate", ""}}) {
            int64_t id = 0;
            ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                                   "account, pwd, port, http_port) VALUES (1, 2, 1, 0, 1, ?1, ?2, '10.0.0.1', "
                                   "'admin', '', 6060, 80)",
                                   {std::string(alias), std::string(mac)}, &id),
                      0);
            ids_.push_back(int32_t(id));
        }
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;  // never set: no session logs in
        context->panels_ready = &library_;
        context->worker_wait_ms = 60000;
        context->flag_wait_ms = 60000;
        DeviceRegistryOptions r;
        r.context = context;
        r.database = db_.get();
        r.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(r);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);
        hub_.Install();
    }

    std::unique_ptr<CConfigDlg> Make(int mode)
    {
        ConfigDlgSeams seams;
        seams.pick_folder = [this](QWidget*, const std::string& title) {
            titles_.push_back(title);
            return folder_;
        };
        seams.pick_file = [this](QWidget*) { return file_; };
        seams.now = [] {
            std::tm t{};
            t.tm_year = 126;
            t.tm_mon = 11;
            t.tm_mday = 15;
            t.tm_hour = 8;
            t.tm_min = 30;
            t.tm_sec = 5;
            return t;
        };
        std::vector<int32_t> ids = ids_;
        ids.push_back(999);  // gone: no row
        auto d = std::make_unique<CConfigDlg>(mode, *registry_, hub_, ids, seams);
        d->show();
        ui_test::Flush();
        return d;
    }

    testsupport::TempDir dir_{"config_dlg"};
    std::unique_ptr<LocalDatabase> db_;
    FakeDeviceAccess fake_;
    ProcessFlag library_;
    std::unique_ptr<DeviceRegistry> registry_;
    QtMessageHub hub_;
    ui_test::ScriptedPresenter presenter_;
    std::vector<int32_t> ids_;
    std::optional<std::string> folder_ = std::string("/tmp/configs");
    std::optional<std::string> file_ = std::string("/tmp/in.xml");
    std::vector<std::string> titles_;
};

TEST_F(ConfigDlgTest, ExportRowsNamesRefusalsAndPostedTexts)
{
    auto d = Make(kConfigExportMode);
    EXPECT_EQ(d->windowTitle().toStdString(), CtrlText(1237));
    EXPECT_EQ(d->StartButton()->text().toStdString(), CtrlText(589));
    EXPECT_EQ(d->BrowseButton()->text().toStdString(), CtrlText(1499));
    EXPECT_EQ(d->Table()->horizontalHeaderItem(2)->text().toStdString(), CtrlText(593));
    ASSERT_EQ(d->Table()->rowCount(), 2);
    EXPECT_EQ(d->CellText(0, 0), "Door");
    EXPECT_TRUE(d->PathBox()->isReadOnly());
    // It looks read-only: drawn in the window's grey, not an edit box's white.
    d->resize(708, 362);
    d->show();
    const QImage box = d->PathBox()->grab().toImage();
    const QColor inside = box.pixelColor(box.width() / 2, box.height() / 2);
    EXPECT_NE(inside, QColor(Qt::white)) << inside.name().toStdString();
    EXPECT_EQ(inside, d->PathBox()->palette().color(QPalette::Window)) << inside.name().toStdString();

    // Start before Browse: 661 and nothing queued.
    d->Start();
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0].text, MsgText(661));
    EXPECT_EQ(d->CellText(0, 2), "");

    // Cancel changes nothing; a folder names one file per row.
    const std::optional<std::string> folder = folder_;
    folder_.reset();
    d->Browse();
    EXPECT_EQ(d->PathBox()->text().toStdString(), "");
    folder_ = folder;
    d->Browse();
    EXPECT_EQ(titles_.back(), CtrlText(538));
    EXPECT_EQ(d->PathBox()->text().toStdString(), "/tmp/configs/");
    EXPECT_EQ(d->CellText(0, 1), "/tmp/configs/20261215083005_02-00-00-00-00-01.xml");
    EXPECT_EQ(d->CellText(1, 1), "/tmp/configs/20261215083005_device2.xml");

    // Sessions not logged in refuse with -16, shown in the rows.
    d->Start();
    std::string offline;
    GetLanguageText("ERRORDESCRIPTION", AppErrorTextId(kAppDeviceOffline), offline);
    ASSERT_FALSE(offline.empty());
    EXPECT_EQ(d->CellText(0, 2), offline);
    EXPECT_EQ(d->CellText(1, 2), offline);

    // A session's text for row 1 reaches its status column.
    auto text = std::make_unique<ConfigTransferText>();
    text->row = 1;
    text->column = kConfigStatusColumn;
    text->text_id = 663;
    ASSERT_TRUE(hub_.PostOwned(d->OwnWindow(), kUmConfigTransferText, 1, std::move(text)));
    ui_test::Flush();
    EXPECT_EQ(d->CellText(1, 2), CtrlText(663));

    // White background beside the controls.
    const QImage grab = ui_test::SaveGrab(d.get(), "config_dlg_export");
    EXPECT_EQ(grab.pixel(2, grab.height() - 2), qRgb(255, 255, 255));

    // Once the dialog is gone its texts are dropped.
    const WindowId window = d->OwnWindow();
    d.reset();
    text = std::make_unique<ConfigTransferText>();
    text->row = 0;
    text->column = kConfigStatusColumn;
    EXPECT_FALSE(hub_.PostOwned(window, kUmConfigTransferText, 0, std::move(text)));
}

TEST_F(ConfigDlgTest, ImportUsesOneFileForEveryRowAndEnterOrEscapeClose)
{
    auto d = Make(kConfigImportMode);
    EXPECT_EQ(d->windowTitle().toStdString(), CtrlText(1236));
    EXPECT_EQ(d->StartButton()->text().toStdString(), CtrlText(588));
    d->Browse();
    EXPECT_EQ(d->PathBox()->text().toStdString(), "/tmp/in.xml");
    EXPECT_EQ(d->CellText(0, 1), "/tmp/in.xml");
    EXPECT_EQ(d->CellText(1, 1), "/tmp/in.xml");
    const QImage grab = ui_test::SaveGrab(d.get(), "config_dlg_import");

    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        d->show();
        ui_test::Flush();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(d.get(), &press);
        EXPECT_FALSE(d->isVisible()) << key;
    }
}

}  // namespace
