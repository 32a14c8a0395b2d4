// The device page offscreen over a registry of the scripted device access
// library (its sessions never log in: every device is offline): the layout
// at two sizes with and without the cloud account, red offline rows in a
// grab and the offline pictures, check boxes tied to the selection, the
// menus, the area commands with their boxes and relays, the area filter,
// the probe's rows, the forwarded capability notice, and the right that
// decides whether anything is built and probed. Grabs are saved as PNG
// beside the test programs (grabs/).
#include "devmgr_dlg.h"

#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QTreeWidget>

#include "device_registry.h"
#include "fake_device_access.h"
#include "language.h"
#include "local_database.h"
#include "message_hub.h"
#include "offline_registry_fixture.h"
#include "op_log.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;
using client_test::FakeDeviceAccess;

namespace {

using ui_test::RedPixels;
using ui_test::SaveGrab;

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("devmgr_dlg_ui"));

// Writes its calls into a Counts struct that belongs to the fixture, so a test can still read the
// numbers after the page has destroyed the probe. CloseStopsTheProbeBeforeThePageGoes depends on
// that.
class FakeProbe : public IPageProbe {
public:
    struct Counts {
        // All but filter are call counters. The filter field keeps the last value passed in, and
        // its start of -99 differs from the 2 that the protocol box test expects, so a call that
        // never came cannot pass for one that did.
        int starts = 0, stops = 0, refreshes = 0, shown = 0, hidden = 0, filter = -99;
    };
    explicit FakeProbe(Counts* counts) : c_(counts) {}
    void Start() override { ++c_->starts; }
    void Stop() override { ++c_->stops; }
    bool Refresh() override { return ++c_->refreshes, true; }
    void SetFilter(int filter) override { c_->filter = filter; }
    // The conditional picks which counter grows, so showing and hiding are told apart without
    // keeping a sequence of states.
    void SetShown(bool shown) override { ++(shown ? c_->shown : c_->hidden); }

private:
    // Not owned: the struct must live at least as long as the probe that writes to it.
    Counts* c_;
};

// SetUp fills the database and loads the registry, but builds no page. A test first sets what the
// page reads while it is made (commands_, the current user, the web page switch), then calls Make,
// and afterwards drives the page with Send, RunCommand or its widgets. Results come back through
// presenter_, probe_, logs_ and the relays_ list.
class DevmgrTest : public client_test::OfflineRegistryTest {
protected:
    // The ids the tests use for their two extra areas. kHall has to match the row OpenWithHall
    // stores, because the recorder is inserted under it. kCloud has no row there; tests announce
    // that area to the page by message.
    enum : int32_t { kHall = 2, kCloud = -2 };
    DevmgrTest() : OfflineRegistryTest("devmgr_dlg") {}
    void SetUp() override
    {
        // The order matters: the database and its area must exist before devices are inserted, and
        // the registry is loaded last so that it finds them. The macro is needed because a failed
        // ASSERT inside a helper returns from that helper alone.
        ASSERT_NO_FATAL_FAILURE(OpenWithHall());
        InsertDevice(1, "Door", "192.168.1.10", 1, 1);
        InsertDevice(1, "Gate", "192.168.1.9", 1, 1);
        // Four channels and another type than the cameras: the tree must give this device four
        // child items and the recorder pictures.
        InsertDevice(kHall, "Recorder", "192.168.1.20", 3, 4);
        ASSERT_NO_FATAL_FAILURE(LoadOffline());
    }

    void InsertDevice(int area, const std::string& alias, const std::string& ip, int type, int channels)
    {
        // The values follow the placeholder numbers, not the column order at a glance: ?1 is the
        // area, ?2 the channel count, ?3 the type, then alias, MAC and address. The counter ends
        // the MAC, so the three devices of SetUp get endings 1, 2 and 3 and no two rows share one.
        ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                               "account, pwd, port, http_port) VALUES (?1, 2, ?2, 0, ?3, ?4, ?5, ?6, 'admin', '', "
                               "6060, 80)",
                               {area, channels, type, alias, "02-00-00-00-01-" + std::to_string(++macs_), ip}),
                  0);
    }
    // Looks ids up by alias because the database assigns them. With equal aliases the first device
    // in registry order wins.
    int32_t IdOf(const std::string& alias)
    {
        // An empty reference starts the walk and an empty one ends it. The current reference is
        // moved into the call that fetches its successor.
        for (SessionRef s = registry_->NextDevice({}); s; s = registry_->NextDevice(std::move(s)))
            if (s->Record().alias == alias)
                return s->Id();
        // No device has this alias. A test that needs the id of a device it is about to delete
        // must therefore fetch it beforehand.
        return 0;
    }

    // The main window also keeps the operation log's entries.
    void OnMain(const HubMessage& m) override
    {
        // The base class handles the message first, so its own bookkeeping goes on as before; the
        // log entries are kept in addition.
        OfflineRegistryTest::OnMain(m);
        if (m.message == kUmOpLogWrite) {
            if (const auto* log = dynamic_cast<const OpLogPayload*>(m.payload.get()))
                logs_.push_back(log->entry);
        }
    }

    // Builds a page and replaces the previous one, so a reference from an earlier call is dead
    // after the next. What the page takes from the fixture is fixed here: a command put into
    // commands_ later reaches only a page made after that.
    CDevmgrDlg& Make(bool cloud_account = true, QSize size = {1280, 800})
    {
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        env.settings = [cloud_account] {
            AppSettings s;
            s.cloud_account = cloud_account ? 1 : 0;
            return s;
        };
        // The window id is ignored and each probe writes to the same probe_, so counts add up over
        // the pages a test makes.
        env.make_probe = [this](WindowId) { return std::make_unique<FakeProbe>(&probe_); };
        // A constant clock keeps whatever the page derives from the time equal from run to run.
        env.now = [] { return int64_t(1700000000); };
        env.commands = commands_;
        page_ = std::make_unique<CDevmgrDlg>(env);
        page_->resize(size);
        page_->show();
        ui_test::Flush();
        return *page_;
    }
    // Calls the page's handler directly instead of posting through the hub. The effect is there
    // when Send returns, so tests check widgets at once, and a pointer to a local variable may
    // travel in wparam for the length of the call.
    void Send(unsigned message, intptr_t wparam, intptr_t lparam)
    {
        page_->HandleMessage({message, wparam, lparam, nullptr});
    }
    // Gives one string per area with its devices in braces, such as "default area{Door Gate}".
    // Channels below the devices are left out; tests look at those through DeviceItem.
    std::vector<std::string> TreeTexts() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < page_->Tree()->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* a = page_->Tree()->topLevelItem(i);
            std::string t = a->text(0).toStdString() + "{";
            for (int d = 0; d < a->childCount(); ++d)
                t += (d ? " " : "") + a->child(d)->text(0).toStdString();
            out.push_back(t + "}");
        }
        return out;
    }
    // A cell without an item yields an empty string, so the result has one entry per row and its
    // index is the row number.
    std::vector<std::string> ListColumn(QTableWidget* list, int column) const
    {
        std::vector<std::string> out;
        for (int r = 0; r < list->rowCount(); ++r)
            out.push_back(list->item(r, column) ? list->item(r, column)->text().toStdString() : "");
        return out;
    }

    // Records the message boxes the page raises and replies with the answers a test puts in
    // beforehand, so no modal box blocks the run.
    ui_test::ScriptedPresenter presenter_;
    FakeProbe::Counts probe_;
    DevicePageCommands commands_;
    std::vector<OpLogEntry> logs_;
    int macs_ = 0;
};

// The expected rectangles are written as formulas of width and height. At 1280x800 with the cloud
// button the tree is 724 high, the cloud button covers 734 to 762 and the add button 772 to 800.
// Without the cloud button the tree grows to 762, keeping the gap of 10 above the add button.
TEST_F(DevmgrTest, ControlsFollowTheLayoutFormulasAtTwoSizes)
{
    struct Case {
        int w, h;
        bool cloud;
    };
    for (const Case c : {Case{1280, 800, true}, Case{1280, 800, false}, Case{1024, 600, true},
                         Case{1024, 600, false}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.cloud ? " cloud" : ""));
        CDevmgrDlg& page = Make(c.cloud, {c.w, c.h});
        const int W = c.w, H = c.h;
        auto at = [&](int id) { return page.Control(id)->geometry(); };
        EXPECT_EQ(at(devctl::kTree), QRect(0, 0, 250, c.cloud ? H - 76 : H - 38));
        EXPECT_EQ(at(devctl::kAddArea), QRect(0, H - 28, 250, 28));
        EXPECT_EQ(page.Control(devctl::kCloudAccount)->isVisible(), c.cloud);
        if (c.cloud) {
            EXPECT_EQ(at(devctl::kCloudAccount), QRect(0, H - 66, 250, 28));
        }
        // Buttons are 105 wide with a gap of 5, hence steps of 110: the first starts at 260 and
        // the sixth at 810.
        int x = 260;
        for (int id : {devctl::kAdd, devctl::kModify, devctl::kDelete, devctl::kUpgrade, devctl::kImport,
                       devctl::kExport}) {
            EXPECT_EQ(at(id), QRect(x, 30, 105, 28)) << id;
            x += 110;
        }
        // For both area controls only the corner is pinned, so their sizes may change without
        // breaking the test.
        EXPECT_EQ(at(devctl::kAreaLabel).topLeft(), QPoint(W - 225, 30));
        EXPECT_EQ(at(devctl::kAreaFilter).topLeft(), QPoint(W - 115, 32));
        // Width W - 273 from a left edge of 260 leaves 13 free on the right. At a height of 800
        // the list runs from 68 to 390, and the probe list below repeats it shifted by half the
        // height, from 468 to 790.
        EXPECT_EQ(at(devctl::kDeviceList), QRect(260, 68, W - 273, H / 2 - 78));
        EXPECT_EQ(at(devctl::kProbeList), QRect(260, H / 2 + 68, W - 273, H / 2 - 78));
        EXPECT_EQ(at(devctl::kAddProbed), QRect(260, H / 2 + 30, 105, 28));
        EXPECT_EQ(at(devctl::kChangeAddress), QRect(370, H / 2 + 30, 105, 28));
        EXPECT_EQ(at(devctl::kProtocolLabel), QRect(W - 335, H / 2 + 30, 105, 28));
        EXPECT_EQ(at(devctl::kRefresh), QRect(W - 115, H / 2 + 30, 105, 28));
        EXPECT_EQ(at(devctl::kProtocolFilter).topLeft(), QPoint(W - 225, H / 2 + 33));
        EXPECT_EQ(at(devctl::kDeviceGroup), QRect(255, 0, W - 256, H / 2 - 5));
        EXPECT_EQ(at(devctl::kProbeGroup), QRect(255, H / 2 + 5, W - 256, H / 2 - 5));
        EXPECT_FALSE(page.Control(devctl::kWakeAll)->isVisible());
        SaveGrab(&page, "devmgr_" + std::to_string(W) + "x" + std::to_string(H) + (c.cloud ? "_cloud" : ""));
    }
    // A resize places them again.
    page_->resize(900, 700);
    // With a height of 700 half is 350, so the list becomes 627 by 272 while its corner stays
    // where it was.
    EXPECT_EQ(page_->Control(devctl::kDeviceList)->geometry(), QRect(260, 68, 900 - 273, 350 - 78));
    // The background is white.
    EXPECT_EQ(page_->grab().toImage().pixel(252, 2), qRgb(255, 255, 255));
}

// Rows are expected in the order SetUp inserted them, which is also the order before any header
// click.
TEST_F(DevmgrTest, TreeAndListsFilledFromTheRegistry)
{
    CDevmgrDlg& page = Make();
    EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"default area{Door Gate}", "Hall{Recorder}"}));
    EXPECT_EQ(page.DeviceItem(IdOf("Recorder"))->childCount(), 4);
    EXPECT_TRUE(page.DeviceItem(IdOf("Recorder"))->isExpanded());
    EXPECT_EQ(ListColumn(page.DeviceList(), 0), (std::vector<std::string>{"Door", "Gate", "Recorder"}));
    EXPECT_EQ(ListColumn(page.DeviceList(), 8), (std::vector<std::string>{"default area", "default area", "Hall"}));
    EXPECT_EQ(page.DeviceList()->horizontalHeaderItem(7)->text().toStdString(), CtrlText(345));
    // Two areas plus the entry for all areas, which comes first.
    EXPECT_EQ(page.AreaFilterBox()->count(), 3);
    EXPECT_EQ(page.AreaFilterBox()->itemText(0).toStdString(), CtrlText(609));
    EXPECT_EQ(page.ProtocolBox()->count(), 3);
    // Sorting by address: numerically, and again reversed.
    page.DeviceList()->horizontalHeader()->sectionClicked(3);
    EXPECT_EQ(ListColumn(page.DeviceList(), 3), (std::vector<std::string>{"192.168.1.9", "192.168.1.10", "192.168.1.20"}));
    page.DeviceList()->horizontalHeader()->sectionClicked(3);
    EXPECT_EQ(ListColumn(page.DeviceList(), 3), (std::vector<std::string>{"192.168.1.20", "192.168.1.10", "192.168.1.9"}));
    // The probe started once; showing told it.
    EXPECT_EQ(probe_.starts, 1);
    // A lower bound, because the page may tell the probe more than once that it is shown.
    EXPECT_GE(probe_.shown, 1);
}

// Row and tree are checked separately because they have different sources: the status message sets
// the row's text and colour, while the tree pictures follow the session, which never logs in here.
TEST_F(DevmgrTest, OfflineRowIsRedAndItsTreeItemsUseTheOfflinePictures)
{
    CDevmgrDlg& page = Make();
    const int32_t door = IdOf("Door");
    Send(kUmDeviceStatus, door, 10218);
    const int row = page.DeviceRow(door);
    ASSERT_GE(row, 0);
    EXPECT_EQ(page.DeviceList()->item(row, 7)->text().toStdString(), CtrlText(346));
    const QTableWidget* list = page.DeviceList();
    // visualRect answers in viewport coordinates, but the grab covers the whole list with its
    // header, so the corner is mapped to the list first. The width is that of the viewport, so the
    // red count covers the visible row and not one cell.
    auto row_rect = [&] {
        const QRect r = list->visualRect(list->model()->index(row, 1));
        return QRect(list->viewport()->mapTo(list, r.topLeft()), QSize(list->viewport()->width(), r.height()));
    };
    QImage grab = page.DeviceList()->grab().toImage();
    // A bound instead of an exact count, since the number of pure red pixels depends on the font
    // rendering.
    EXPECT_GT(RedPixels(grab, row_rect()), 20);
    SaveGrab(page.DeviceList(), "devmgr_offline_row");

    // The session never logged in: the tree shows the offline camera for
    // the device and its channel.
    const QImage offline = page.Icon(DeviceIcon::kIpcOffline).pixmap(24, 24).toImage();
    const QImage online = page.Icon(DeviceIcon::kIpc).pixmap(24, 24).toImage();
    // If both pictures were the same, the comparisons below would pass whatever the page drew.
    ASSERT_NE(offline, online);
    QTreeWidgetItem* item = page.DeviceItem(door);
    EXPECT_EQ(item->icon(0).pixmap(24, 24).toImage(), offline);
    EXPECT_EQ(item->child(0)->icon(0).pixmap(24, 24).toImage(), offline);
    const QImage nvr_offline = page.Icon(DeviceIcon::kNvrOffline).pixmap(24, 24).toImage();
    EXPECT_EQ(page.DeviceItem(IdOf("Recorder"))->icon(0).pixmap(24, 24).toImage(), nvr_offline);

    // Connected: the status text and black text again.
    Send(kUmDeviceStatus, door, 0);
    EXPECT_EQ(page.DeviceList()->item(row, 7)->text().toStdString(), CtrlText(349));
    grab = page.DeviceList()->grab().toImage();
    // Zero is exact here: one red pixel left in the row means a cell kept the offline colour.
    EXPECT_EQ(RedPixels(grab, row_rect()), 0);
    // -1 shows "-".
    Send(kUmDeviceStatus, door, -1);
    EXPECT_EQ(page.DeviceList()->item(row, 7)->text().toStdString(), "-");
}

TEST_F(DevmgrTest, CheckBoxesFollowTheSelectionBothWays)
{
    CDevmgrDlg& page = Make();
    QTableWidget* list = page.DeviceList();
    list->item(1, 0)->setCheckState(Qt::Checked);  // what a click on the box does
    // The empty model index is the root, the parent of the rows in a flat table.
    EXPECT_TRUE(list->selectionModel()->isRowSelected(1, {}));
    EXPECT_EQ(page.SelectedDevices(), std::vector<int32_t>{IdOf("Gate")});
    // Select with Rows adds to the selection without clearing it, so Gate stays selected beside
    // Recorder.
    list->selectionModel()->select(list->model()->index(2, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(list->item(2, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(page.SelectedDevices(), (std::vector<int32_t>{IdOf("Gate"), IdOf("Recorder")}));
    // Sorting moves the selection and the ticks with their devices.
    page.DeviceList()->horizontalHeader()->sectionClicked(0);
    page.DeviceList()->horizontalHeader()->sectionClicked(0);  // Recorder, Gate, Door
    // SelectedDevices answers in row order, not in the order of selecting: Gate was chosen first
    // but now stands below Recorder.
    EXPECT_EQ(page.SelectedDevices(), (std::vector<int32_t>{IdOf("Recorder"), IdOf("Gate")}));
    EXPECT_EQ(list->item(0, 0)->checkState(), Qt::Checked);
    // Door has moved to the last row and was never selected. A tick left behind at its old row
    // number would show up here.
    EXPECT_EQ(list->item(2, 0)->checkState(), Qt::Unchecked);
    page.DeviceList()->horizontalHeader()->sectionClicked(0);  // Door, Gate, Recorder
    // Unticking must take out this one row and leave Recorder selected.
    list->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(list->selectionModel()->isRowSelected(1, {}));
    EXPECT_EQ(page.SelectedDevices(), std::vector<int32_t>{IdOf("Recorder")});
    list->clearSelection();
    EXPECT_EQ(list->item(2, 0)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(page.SelectedDevices().empty());
}

// Pairs each entry's command id, kept in the action's data, with its label, so one comparison
// covers the ids, the texts and their order.
std::vector<std::pair<int, std::string>> Entries(QMenu* menu)
{
    std::vector<std::pair<int, std::string>> out;
    for (QAction* a : menu->actions())
        out.push_back({a->data().toInt(), a->text().toStdString()});
    return out;
}

TEST_F(DevmgrTest, MenusByAreaKindAndSelection)
{
    CDevmgrDlg& page = Make();
    // A cloud account's area as the registry announces it.
    AreaRecord cloud{1, kCloud, 9, "someone@example.com"};
    // wparam carries the record's address and lparam the kind of change, 6 for an added area. The
    // local record is alive throughout because Send returns after the page has handled it.
    Send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(&cloud), 6);
    EXPECT_EQ(page.AreaItem(kCloud)->icon(0).pixmap(24, 24).toImage(),
              page.Icon(DeviceIcon::kCloud).pixmap(24, 24).toImage());
    EXPECT_TRUE(logs_.empty());  // no log entry for a cloud area

    std::unique_ptr<QMenu> menu = page.AreaMenuFor(kCloud);
    ASSERT_TRUE(menu);
    // A cloud area cannot be renamed or added to from here, and its delete entry has a label of
    // its own (403 instead of 32808).
    EXPECT_EQ(Entries(menu.get()), (std::vector<std::pair<int, std::string>>{
                                       {devmenu::kDeleteArea, CtrlText(403)}, {devmenu::kCloudInfo, CtrlText(32852)}}));
    menu = page.AreaMenuFor(kHall);
    EXPECT_EQ(Entries(menu.get()), (std::vector<std::pair<int, std::string>>{
                                       {devmenu::kAddArea, CtrlText(32805)},
                                       {devmenu::kModifyArea, CtrlText(32807)},
                                       {devmenu::kDeleteArea, CtrlText(32808)}}));

    EXPECT_FALSE(page.DeviceMenu());  // nothing selected: no menu
    page.DeviceList()->selectRow(0);
    menu = page.DeviceMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions().size(), 4);
    EXPECT_EQ(menu->actions().back()->data().toInt(), devmenu::kShowQrCode);
    // The tick selects a second row, which costs the menu its QR code entry: four entries for one
    // device, three for two.
    page.DeviceList()->item(1, 0)->setCheckState(Qt::Checked);
    menu = page.DeviceMenu();
    EXPECT_EQ(menu->actions().size(), 3);
    for (QAction* a : menu->actions())
        EXPECT_NE(a->data().toInt(), devmenu::kShowQrCode);
}

TEST_F(DevmgrTest, AreaDeleteAsksRelaysFourThenFiveAndLogs)
{
    CDevmgrDlg& page = Make();
    // The default area: -33 and nothing else.
    page.Tree()->setCurrentItem(page.AreaItem(kDefaultAreaId));
    // RunCommand works on the tree's current item, so the area has to be made current before each
    // command.
    page.RunCommand(devmenu::kDeleteArea);
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(presenter_.boxes[0], *ErrorBox(ClientLanguage(), kAppDefaultAreaDelete));
    EXPECT_TRUE(relays_.empty());
    EXPECT_TRUE(registry_->FindArea(kDefaultAreaId));

    // Hall, answered No: nothing.
    page.Tree()->setCurrentItem(page.AreaItem(kHall));
    presenter_.answers = {kIdNo};
    page.RunCommand(devmenu::kDeleteArea);
    ASSERT_EQ(presenter_.boxes.size(), 2u);
    EXPECT_EQ(presenter_.boxes[1].icon, MessageIcon::Warning);
    // The preset button is No, so confirming without reading does not delete the area.
    EXPECT_EQ(presenter_.boxes[1].default_button, kIdNo);
    std::string question;
    GetLanguageText("MSGSTRINGTABLE", 158, question);
    EXPECT_EQ(presenter_.boxes[1].text, question);
    EXPECT_TRUE(relays_.empty());

    // Yes: 4 then 5 through the main window, the log entry, the registry.
    presenter_.answers = {kIdYes};
    // Fetched before the delete: afterwards IdOf would return 0 and the check for the missing row
    // would ask about the wrong id.
    const int32_t recorder = IdOf("Recorder");
    page.RunCommand(devmenu::kDeleteArea);
    // The order is part of the contract: every panel hears 4 for the area before 5.
    EXPECT_EQ(relays_, (std::vector<std::pair<intptr_t, intptr_t>>{{kHall, 4}, {kHall, 5}}));
    EXPECT_EQ(TreeTexts(), (std::vector<std::string>{"default area{Door Gate}"}));
    EXPECT_EQ(page.DeviceRow(recorder), -1);
    EXPECT_EQ(page.AreaFilterBox()->count(), 2);
    EXPECT_FALSE(registry_->FindArea(kHall));
    // The relays are already checked above, but the log entry is looked for only after the event
    // queue has been run.
    ui_test::Flush();
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0].appaction, 13);
    EXPECT_EQ(logs_[0].areaname, "Hall");
    EXPECT_EQ(logs_[0].optname, "admin");
}

// With the web pages the cloud area offers the account change; a finished
// change tells the operator to sign in again and drops the area as a
// delete does; one not finished changes nothing.
TEST_F(DevmgrTest, CloudAccountChangeDropsTheArea)
{
    std::vector<std::string> changed;
    // The command captures this by reference, so the same page can be given an unfinished and then
    // a finished change.
    bool finished = false;
    commands_.cloud_change = [&](QWidget*, const std::string& account) {
        changed.push_back(account);
        return finished;
    };
    // The switch is not part of the page's environment, so it is turned off again right after the
    // menu is built and before the first ASSERT, which could leave the test early and keep it on
    // for the tests that follow.
    SetCloudWebPagesAvailable(true);
    CDevmgrDlg& page = Make();
    AreaRecord cloud{1, kCloud, 9, "someone@example.com"};
    Send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(&cloud), 6);
    std::unique_ptr<QMenu> menu = page.AreaMenuFor(kCloud);
    SetCloudWebPagesAvailable(false);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions().back()->data().toInt(), devmenu::kCloudPassword);
    EXPECT_TRUE(menu->actions().back()->isEnabled());

    page.Tree()->setCurrentItem(page.AreaItem(kCloud));
    page.RunCommand(devmenu::kCloudPassword);
    // The command receives the account name, which the page takes from the area's record.
    EXPECT_EQ(changed, std::vector<std::string>{"someone@example.com"});
    EXPECT_TRUE(presenter_.boxes.empty());
    EXPECT_TRUE(relays_.empty());

    finished = true;
    page.RunCommand(devmenu::kCloudPassword);
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    std::string text;
    GetLanguageText("MSGSTRINGTABLE", 624, text);
    EXPECT_EQ(presenter_.boxes[0].text, text);
    EXPECT_EQ(presenter_.boxes[0].icon, MessageIcon::Information);
    EXPECT_EQ(relays_, (std::vector<std::pair<intptr_t, intptr_t>>{{kCloud, 4}, {kCloud, 5}}));
    ui_test::Flush();
    EXPECT_FALSE(page.AreaItem(kCloud));
    EXPECT_TRUE(logs_.empty());  // no log entry for a cloud area
}

TEST_F(DevmgrTest, FilterKeepsRowsUntilChosenAndNewDevicesOfOtherAreas)
{
    CDevmgrDlg& page = Make();
    // Emitting activated stands for the operator's choice. Entry 0 is all areas, 1 the default
    // area and 2 Hall.
    page.AreaFilterBox()->activated(2);  // Hall
    EXPECT_EQ(ListColumn(page.DeviceList(), 0), std::vector<std::string>{"Recorder"});

    DeviceRecord porch;
    porch.area_id = kDefaultAreaId;
    porch.alias = "Porch";
    porch.mac = "02-00-00-00-02-01";
    porch.address = "192.168.1.30";
    porch.port = 6060;
    porch.channel_count = 1;
    porch.device_type = kDeviceCamera;
    ASSERT_EQ(registry_->AddDevice(porch, false, false), 0);
    // AddDevice has filled in porch.id, which the message passes on; kind 1 announces an added
    // device.
    Send(kUmDeviceListChanged, porch.id, 1);
    // The filter applies to the list alone: the tree shows Porch at once, while the list still
    // shows only Hall's device.
    EXPECT_EQ(TreeTexts()[0], "default area{Door Gate Porch}");
    EXPECT_EQ(ListColumn(page.DeviceList(), 0), std::vector<std::string>{"Recorder"});
    ui_test::Flush();
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0].appaction, 14);

    // An area added: the box shows "all", the rows stay until chosen.
    AreaRecord yard{0, 7, 2, "Yard"};
    Send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(&yard), 6);
    EXPECT_EQ(page.AreaFilterBox()->currentIndex(), 0);
    // The entry for all areas, the two from SetUp and Yard.
    EXPECT_EQ(page.AreaFilterBox()->count(), 4);
    EXPECT_EQ(ListColumn(page.DeviceList(), 0), std::vector<std::string>{"Recorder"});
    page.AreaFilterBox()->activated(0);
    EXPECT_EQ(ListColumn(page.DeviceList(), 0), (std::vector<std::string>{"Door", "Gate", "Recorder", "Porch"}));

    // Deleted devices leave tree and list.
    const int32_t ids[] = {IdOf("Gate"), 0};
    // Gate is still in the registry; the page removes its item and row on the strength of the
    // message, kind 2, alone.
    Send(kUmDeviceListChanged, reinterpret_cast<intptr_t>(ids), 2);
    EXPECT_EQ(TreeTexts()[0], "default area{Door Porch}");
    EXPECT_EQ(ListColumn(page.DeviceList(), 0), (std::vector<std::string>{"Door", "Recorder", "Porch"}));
}

TEST_F(DevmgrTest, CommandsCheckTheSelectionAndWaitForTheirDialogs)
{
    std::vector<int32_t> deleted;
    // Set before Make because the page enables its buttons by the commands it is given. Delete is
    // the one dialog command supplied here.
    commands_.delete_devices = [&](QWidget*, const std::vector<int32_t>& ids) { deleted = ids; };
    CDevmgrDlg& page = Make();
    // Commands whose dialogs are not given are disabled.
    EXPECT_FALSE(page.Control(devctl::kAdd)->isEnabled());
    EXPECT_FALSE(page.Control(devctl::kUpgrade)->isEnabled());
    EXPECT_TRUE(page.Control(devctl::kDelete)->isEnabled());
    // Refresh needs no dialog, as it goes straight to the probe.
    EXPECT_TRUE(page.Control(devctl::kRefresh)->isEnabled());

    // With nothing selected the page explains itself in a box and must not call the command.
    page.RunCommand(devctl::kDelete);
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    std::string text;
    GetLanguageText("MSGSTRINGTABLE", 142, text);
    EXPECT_EQ(presenter_.boxes[0].text, text);
    EXPECT_TRUE(deleted.empty());

    page.DeviceList()->selectRow(1);
    presenter_.answers = {kIdNo};
    page.RunCommand(devctl::kDelete);
    EXPECT_TRUE(deleted.empty());
    presenter_.answers = {kIdYes};
    page.RunCommand(devctl::kDelete);
    GetLanguageText("MSGSTRINGTABLE", 162, text);
    EXPECT_EQ(presenter_.boxes.back().text, text);
    EXPECT_EQ(presenter_.boxes.back().icon, MessageIcon::Question);
    EXPECT_EQ(deleted, std::vector<int32_t>{IdOf("Gate")});

    // The QR code of a device without device id: -29.
    page.RunCommand(devmenu::kShowQrCode);  // no dialog given: nothing
    std::string qr;
    commands_.show_qr_code = [&](QWidget*, const std::string& t) { qr = t; };
    // A second page is needed, since the first took its commands before show_qr_code was set.
    CDevmgrDlg& again = Make();
    again.DeviceList()->selectRow(0);
    // The boxes of both pages pile up in one presenter, so the check counts from here.
    const size_t before = presenter_.boxes.size();
    again.RunCommand(devmenu::kShowQrCode);
    ASSERT_EQ(presenter_.boxes.size(), before + 1);
    EXPECT_EQ(presenter_.boxes.back(), *ErrorBox(ClientLanguage(), kAppInvalidDeviceId));
    EXPECT_TRUE(qr.empty());

    again.RunCommand(devctl::kRefresh);
    EXPECT_EQ(probe_.refreshes, 1);
}

TEST_F(DevmgrTest, ProbeRowsResultsAndForwardedCapabilities)
{
    CDevmgrDlg& page = Make();
    ProbeEntry onvif;
    onvif.self = 5;
    onvif.record.address = "192.168.1.77";
    onvif.record.device_type = 5;
    onvif.record.protocol = kProtocolOnvif;
    onvif.record.serial = "uuid-1";
    // Sends a row in either of its two forms: with type 0 as a probe row message, otherwise as a
    // device list change carrying the type in lparam. The payload is the same in both.
    auto row = [&](ProbeRowChange change, const ProbeEntry& e, intptr_t type = 0) {
        auto payload = std::make_shared<ProbeRowMessage>();
        payload->change = change;
        payload->entry = e;
        page.HandleMessage({type ? kUmDeviceListChanged : kUmProbeRow, 0, type, payload});
    };
    row(ProbeRowChange::kAdded, onvif);
    ASSERT_EQ(page.ProbeList()->rowCount(), 1);
    EXPECT_EQ(ListColumn(page.ProbeList(), 1), std::vector<std::string>{"-"}) << "a UUID is no MAC";
    EXPECT_EQ(ListColumn(page.ProbeList(), 5), std::vector<std::string>{"ONVIF"});
    // The 5 is the entry's self value, which is how the result finds its row; wparam 0 is the
    // success text compared below.
    Send(kUmLanScanResult, 0, 5);
    std::string ok;
    GetLanguageText("ERRORDESCRIPTION", 488, ok);
    EXPECT_EQ(ListColumn(page.ProbeList(), 7), std::vector<std::string>{ok});
    // A K2V answer replaced it (type 11).
    ProbeEntry k2v = onvif;
    k2v.record.device_type = 1;
    k2v.record.protocol = kProtocolK2V;
    k2v.record.mac = "02-00-00-00-03-01";
    row(ProbeRowChange::kUpdated, k2v, kDeviceListProbeReplaced);
    EXPECT_EQ(ListColumn(page.ProbeList(), 5), std::vector<std::string>{"K2V"});
    row(ProbeRowChange::kRemoved, k2v);
    EXPECT_EQ(page.ProbeList()->rowCount(), 0);

    // Type 13 goes unchanged to the registered window, and nowhere after it left.
    std::vector<std::pair<intptr_t, intptr_t>> got;
    QObject owner;
    const WindowId upgrade = hub_.OpenWindow(&owner, [&](const HubMessage& m) {
        if (m.message == kUmDeviceListChanged)
            got.push_back({m.wparam, m.lparam});
    });
    // lparam names the window that gets the forwarded notices; 0 further down takes the
    // registration back.
    Send(kUmRegisterNotifyWindow, 0, upgrade);
    Send(kUmDeviceListChanged, 42, 13);
    // The forwarded notice travels through the hub's queue, so it arrives only when events are
    // run. The second flush gives the notice for 43 the same chance, which makes its absence
    // meaningful.
    ui_test::Flush();
    EXPECT_EQ(got, (std::vector<std::pair<intptr_t, intptr_t>>{{42, 13}}));
    Send(kUmRegisterNotifyWindow, 0, 0);
    Send(kUmDeviceListChanged, 43, 13);
    ui_test::Flush();
    EXPECT_EQ(got.size(), 1u);

    // The protocol box tells the probe.
    page.ProtocolBox()->activated(2);
    EXPECT_EQ(probe_.filter, 2);
}

TEST_F(DevmgrTest, WithoutTheDeviceRightThePageIsEmptyAndNothingProbes)
{
    UserRecord viewer;
    viewer.id = 3;
    viewer.name = "viewer";
    viewer.privilege = 3;
    // Must come before Make, because the page decides while it is built whether this user gets any
    // controls.
    SetCurrentUser(viewer);
    CDevmgrDlg& page = Make();
    EXPECT_TRUE(page.Empty());
    EXPECT_EQ(page.Control(devctl::kTree), nullptr);
    EXPECT_EQ(probe_.starts, 0);
    Send(kUmDeviceStatus, IdOf("Door"), 0);  // handled as nothing
    page.close();
    // No probe was started, so closing has none to stop.
    EXPECT_EQ(probe_.stops, 0);
}

TEST_F(DevmgrTest, CloseStopsTheProbeBeforeThePageGoes)
{
    CDevmgrDlg& page = Make();
    EXPECT_EQ(probe_.starts, 1);
    page.close();
    EXPECT_EQ(probe_.stops, 1);
    page_.reset();
    // Still 1: destroying a page that was closed must not stop the probe a second time.
    EXPECT_EQ(probe_.stops, 1);
}

}  // namespace
