// The address, area and default-login dialogs offscreen: the address
// dialog's two layouts, its values and boxes; the area dialog through the
// device page's hook over a registry (its own name in another case is
// refused); the default logins written to config.ini at once and read back
// by fresh settings, Delete without a selection, the auto_openvideo box,
// the 30-character limit and the missing key file; the address change from
// the device page's probe list to the probe's job. Boxes go through a
// recording presenter; grabs are saved as PNG beside the test programs.
#include "device_dialog_hooks.h"
#include "device_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include "fake_device_access.h"
#include "language.h"
#include "message_hub.h"
#include "settings_dir.h"
#include "test_registry.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_test_support.h"
#include "user_store.h"

using namespace talvoro;
using client_test::FakeDeviceAccess;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("device_dialogs_ui"));

// An existing folder is fine for mkpath. A grab that cannot be saved fails the test but lets it go
// on.
void SaveGrab(QWidget* w, const std::string& name)
{
    const QString dir = QString(TALVORO_BIN_DIR) + "/grabs";
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + QString::fromStdString(name) + ".png"));
}

std::string Msg(int id) { return MsgText(id); }

// Host order, as the dialogs' values and the job request use it, so fixtures and results compare
// directly.
uint32_t Ip(const char* text) { return HostOrderAddress(text); }

// A probe row as the page lists it. The number is also the last digit of the MAC, so it has to
// stay below 10, and rows with different numbers count as different devices. Mask and gateway are
// what the address dialog opens with.
ProbeEntry Row(const char* address, uint64_t self = 1)
{
    ProbeEntry e;
    e.self = self;
    e.record.address = address;
    e.record.mac = "02-00-00-00-09-0" + std::to_string(self);
    e.netmask = Ip("255.255.255.0");
    e.gateway = Ip("192.168.1.1");
    return e;
}

// A dialog opened window-modal without a loop of its own, as exec() would
// show it; its result once it is done.
void Open(QDialog& dialog)
{
    dialog.open();
    ui_test::Flush();
}

// The key goes to the given control, not to the dialog, so a test also covers the way from the
// focused box to the dialog's own handling.
void Type(QWidget* w, int key) { QTest::keyClick(w, Qt::Key(key)); }

class DeviceDialogsTest : public ::testing::Test {
protected:
    // Records the message boxes instead of showing them. The list grows through a test, so later
    // checks expect the earlier boxes too.
    ui_test::ScriptedPresenter presenter_;
};

}  // namespace

TEST_F(DeviceDialogsTest, AddressDialogSwitchesLayoutsAndRestoresTheOpeningValues)
{
    FakeNetworkInfo network({{"eth0", Ip("10.0.0.254"), Ip("255.255.255.0"), Ip("10.0.0.1")},
                             {"eth1", Ip("172.16.0.7"), Ip("255.255.0.0"), Ip("172.16.0.1")}});
    CModifyIpDlg dialog(Row("192.168.1.10"), network);
    Open(dialog);
    EXPECT_EQ(dialog.windowTitle().toStdString(), CtrlText(151));
    // The proposal is the row's own address plus one.
    EXPECT_EQ(dialog.AddressBox(dlgctl::kAddress)->text(), "192.168.1.11");
    EXPECT_EQ(dialog.AddressBox(dlgctl::kMask)->text(), "255.255.255.0");
    EXPECT_EQ(dialog.AddressBox(dlgctl::kGateway)->text(), "192.168.1.1");
    EXPECT_EQ(dialog.AccountBox()->text(), "admin");
    EXPECT_EQ(dialog.AccountBox()->maxLength(), 31);
    EXPECT_EQ(dialog.PasswordBox()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog.AdapterList()->isEnabled());
    ASSERT_EQ(dialog.AdapterList()->count(), 2);
    EXPECT_EQ(dialog.AdapterList()->itemText(0), "eth0");
    // Kept to compare after the box has been checked and unchecked again.
    const QRect account = dialog.AccountBox()->geometry();
    const QRect password = dialog.PasswordBox()->geometry();
    const QRect ok = dialog.Control(dlgctl::kOk)->geometry();
    const QSize size = dialog.size();
    SaveGrab(&dialog, "modify_ip_manual");

    dialog.AutomaticBox()->click();
    ui_test::Flush();
    EXPECT_TRUE(dialog.AdapterList()->isEnabled());
    for (int id : {dlgctl::kAddress, dlgctl::kMask, dlgctl::kGateway})
        EXPECT_FALSE(dialog.AddressBox(id)->isVisible()) << id;
    // The three address boxes are hidden but keep their places, so they serve as the marks to
    // which account, password and OK move up. The dialog loses 80 pixels of height in turn.
    EXPECT_EQ(dialog.AccountBox()->y(), dialog.AddressBox(dlgctl::kAddress)->y());
    EXPECT_EQ(dialog.PasswordBox()->y(), dialog.AddressBox(dlgctl::kMask)->y());
    EXPECT_EQ(dialog.Control(dlgctl::kOk)->y(), dialog.AddressBox(dlgctl::kGateway)->y());
    EXPECT_EQ(dialog.height(), size.height() - 80);
    // The values come from the chosen adapter although the boxes that hold them are hidden.
    EXPECT_EQ(dialog.Values(), (AddressValues{Ip("10.0.0.2"), Ip("255.255.255.0"), Ip("10.0.0.1")}));
    SaveGrab(&dialog, "modify_ip_automatic");
    dialog.AdapterList()->setCurrentIndex(1);
    EXPECT_EQ(dialog.AddressBox(dlgctl::kAddress)->text(), "172.16.0.8");

    // Unchecking drops what the adapter filled in and brings back the values from the opening, not
    // those of the last selection.
    dialog.AutomaticBox()->click();
    ui_test::Flush();
    EXPECT_EQ(dialog.AccountBox()->geometry(), account);
    EXPECT_EQ(dialog.PasswordBox()->geometry(), password);
    EXPECT_EQ(dialog.Control(dlgctl::kOk)->geometry(), ok);
    EXPECT_EQ(dialog.size(), size);
    EXPECT_TRUE(dialog.AddressBox(dlgctl::kAddress)->isVisible());
    EXPECT_EQ(dialog.AddressBox(dlgctl::kAddress)->text(), "192.168.1.11");
    EXPECT_EQ(dialog.AddressBox(dlgctl::kGateway)->text(), "192.168.1.1");
}

TEST_F(DeviceDialogsTest, AddressDialogOkChecksEnterIsOkEscapeStays)
{
    FakeNetworkInfo network({{"eth0", Ip("10.0.0.7"), Ip("255.255.255.0"), Ip("10.0.0.1")}});
    CModifyIpDlg dialog(Row("192.168.1.10"), network);
    Open(dialog);
    // A loopback address, well formed but refused. Return in the box acts as OK, so the error
    // appears and the dialog stays open.
    dialog.AddressBox(dlgctl::kAddress)->setText("127.0.0.5");
    Type(dialog.AddressBox(dlgctl::kAddress), Qt::Key_Return);
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    EXPECT_EQ(presenter_.boxes[0].text, Msg(155));
    EXPECT_EQ(presenter_.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(dialog.isVisible());

    // The ones of this mask are not in one run, which makes it invalid.
    dialog.AddressBox(dlgctl::kMask)->setText("255.255.0.255");
    dialog.AddressBox(dlgctl::kAddress)->setText("192.168.1.300");  // a part over 255 reads 255
    EXPECT_EQ(dialog.AddressBox(dlgctl::kAddress)->Value(), Ip("192.168.1.255"));
    // With a valid address again, the mask alone causes the next refusal.
    dialog.AddressBox(dlgctl::kAddress)->setText("192.168.1.11");
    dialog.Ok();
    EXPECT_EQ(presenter_.boxes.back().text, Msg(156));

    Type(dialog.AccountBox(), Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible()) << "Escape does nothing";

    dialog.AddressBox(dlgctl::kMask)->setText("255.255.255.0");
    // An empty password is accepted; the account keeps its default.
    dialog.PasswordBox()->clear();
    Type(dialog.PasswordBox(), Qt::Key_Enter);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 1);
    EXPECT_EQ(dialog.Values(), (AddressValues{Ip("192.168.1.11"), Ip("255.255.255.0"), Ip("192.168.1.1")}));
    EXPECT_EQ(dialog.Account(), "admin");
    EXPECT_EQ(dialog.Password(), "");
    // The accepted OK raised no box of its own.
    EXPECT_EQ(presenter_.boxes.size(), 2u);

    // With the box checked the address failure reads 552.
    CModifyIpDlg loopback(Row("192.168.1.10"), network);
    FakeNetworkInfo local({{"lo0", Ip("127.0.0.4"), Ip("255.0.0.0"), Ip("127.0.0.1")}});
    CModifyIpDlg automatic(Row("192.168.1.10"), local);
    Open(automatic);
    automatic.AutomaticBox()->click();
    automatic.Ok();
    EXPECT_EQ(presenter_.boxes.back().text, Msg(552));
    // Cancel and the close button end it with 2.
    static_cast<QPushButton*>(automatic.Control(dlgctl::kCancel))->click();
    // The refused OK left the dialog open, so Cancel is what sets this result.
    EXPECT_EQ(automatic.result(), 2);
    Open(loopback);
    loopback.close();
    EXPECT_EQ(loopback.result(), 2);
}

// The device page over a registry from a test database, with a probe that merely records address
// jobs. SetUp prepares registry, hub and user; a test then calls Make once with the function that
// plays the user in each dialog.
class PageDialogsTest : public DeviceDialogsTest, protected client_test::TestRegistry {
protected:
    PageDialogsTest() : TestRegistry("device_dialogs_ui") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        // The area has to be in the table before LoadRegistry reads it.
        ASSERT_EQ(db_->Execute("INSERT INTO areatable (id, userid, name) VALUES (2, 2, 'Hall')"), 0);
        auto context = MakeContext(fake_);  // library_ never set: no session logs in
        context->worker_wait_ms = 60000;
        context->flag_wait_ms = 60000;
        context->app_settings = [] { return AppSettings{}; };
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        hub_.Install();
        // Relays reach the page as the main window hands them to every panel.
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            // The cast gives null for a missing payload or one of another type, and the page is
            // null before Make and after TearDown; both are tested before the relay is passed on.
            const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get());
            if (m.message == kUmRelay && relay && page_)
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        SetAdminUser();
    }
    void TearDown() override
    {
        // The page goes first, as it was given a plain pointer to the registry.
        page_.reset();
        registry_.reset();  // before the scripted library it holds
        ClearCurrentUser();
    }

    // Stands in for the LAN probe. The page owns it, while the list it writes to belongs to the
    // fixture, so the recorded jobs can be read whatever happens to the probe.
    class JobProbe : public IPageProbe {
    public:
        explicit JobProbe(std::vector<std::pair<AddressJobRequest, std::vector<ProbeEntry>>>* jobs) : jobs_(jobs) {}
        void Start() override {}
        void Stop() override {}
        bool Refresh() override { return true; }
        void SetFilter(int) override {}
        void SetShown(bool) override {}
        bool StartAddressJob(const AddressJobRequest& r, const std::vector<ProbeEntry>& rows) override
        {
            // Request and rows are copied, and the true below tells the page that the job has
            // started.
            jobs_->push_back({r, rows});
            return true;
        }

    private:
        std::vector<std::pair<AddressJobRequest, std::vector<ProbeEntry>>>* jobs_;
    };

    // The runner takes the place of a modal loop: it gets the dialog, works its controls and
    // returns the result the page acts on.
    CDevmgrDlg& Make(DialogRunner runner)
    {
        DevicePageEnv env;
        env.registry = registry_.get();
        env.hub = &hub_;
        env.make_probe = [this](WindowId) { return std::make_unique<JobProbe>(&jobs_); };
        env.now = [] { return int64_t(1700000000); };
        // The dialog commands have to be in the environment before the page is built from it.
        FillDeviceDialogCommands(env.commands, registry_.get(), network_, std::move(runner));
        page_ = std::make_unique<CDevmgrDlg>(env);
        page_->resize(1280, 800);
        page_->show();
        ui_test::Flush();
        return *page_;
    }
    // The names of the areas after the default one.
    std::vector<std::string> AreaNames()
    {
        std::vector<std::string> out;
        // An empty reference starts the walk and a null one ends it. The current reference is
        // moved into the call that finds its successor.
        for (AreaRef a = registry_->NextArea({}); a; a = registry_->NextArea(std::move(a)))
            if (a->Id() != 1)
                out.push_back(a->Name());
        return out;
    }
    // The name is compared exactly, case included; 0 means there is no such area.
    int32_t AreaId(const std::string& name)
    {
        for (AreaRef a = registry_->NextArea({}); a; a = registry_->NextArea(std::move(a)))
            if (a->Name() == name)
                return a->Id();
        return 0;
    }

    FakeDeviceAccess fake_;
    QObject main_owner_;
    QtMessageHub hub_;
    std::shared_ptr<FakeNetworkInfo> network_ =
        std::make_shared<FakeNetworkInfo>(std::vector<NetworkAdapter>{{"eth0", Ip("10.0.0.7"), Ip("255.255.255.0"),
                                                                      Ip("10.0.0.1")}});
    std::vector<std::pair<AddressJobRequest, std::vector<ProbeEntry>>> jobs_;
    std::unique_ptr<CDevmgrDlg> page_;
};

TEST_F(PageDialogsTest, AreaDialogRefusesEmptyAndTakenNamesThenAddsAndRenames)
{
    // Counts the dialogs: the first run adds an area, the second renames one.
    int runs = 0;
    CDevmgrDlg& page = Make([&](QDialog& d) {
        // A cast to a reference throws if the page opens some other dialog, so a wrong one cannot
        // pass unnoticed.
        auto& dialog = dynamic_cast<CAreaHandleDlg&>(d);
        EXPECT_EQ(dialog.NameBox()->text(), "") << "the box starts empty in both modes";
        EXPECT_EQ(dialog.NameBox()->maxLength(), 99);
        EXPECT_EQ(dialog.windowTitle().toStdString(), CtrlText(runs == 0 ? 153 : 32807));
        if (runs++ == 0) {
            SaveGrab(&dialog, "area_handle");
            // The empty name brings 159, HALL brings 160 because Hall exists in another case, and
            // Yard is accepted and ends the dialog.
            for (const char* name : {"", "HALL", "Yard"}) {
                dialog.NameBox()->setText(name);
                Type(dialog.NameBox(), Qt::Key_Return);
            }
        } else {
            Type(dialog.NameBox(), Qt::Key_Escape);  // nothing
            // The first name differs from the area's present one in case alone and still counts as
            // taken; the second goes through.
            for (const char* name : {"yARD", "Garden"}) {
                dialog.NameBox()->setText(name);
                dialog.Ok();
            }
        }
        return dialog.result();
    });
    page.RunCommand(devctl::kAddArea);
    EXPECT_EQ(presenter_.Texts(), (std::vector<std::string>{Msg(159), Msg(160)}));
    ASSERT_EQ(AreaNames(), (std::vector<std::string>{"Hall", "Yard"}));
    ASSERT_TRUE(page.AreaItem(AreaId("Yard")));
    // Renaming works on the tree's current item, so the new area is selected first.
    page.Tree()->setCurrentItem(page.AreaItem(AreaId("Yard")));
    page.RunCommand(devmenu::kModifyArea);
    EXPECT_EQ(presenter_.Texts(), (std::vector<std::string>{Msg(159), Msg(160), Msg(160)}))
        << "its own name in another case";
    EXPECT_EQ(AreaNames(), (std::vector<std::string>{"Hall", "Garden"}));
}

TEST_F(PageDialogsTest, AddressChangeHandsTheDialogValuesToTheProbe)
{
    // The opening address comes from the row, .20 plus one. Checking the box then replaces it with
    // the adapter's proposal, which is what the job must receive.
    CDevmgrDlg& page = Make([&](QDialog& d) {
        auto& dialog = dynamic_cast<CModifyIpDlg&>(d);
        EXPECT_EQ(dialog.AddressBox(dlgctl::kAddress)->text(), "192.168.1.21") << "the first selected row + 1";
        dialog.AutomaticBox()->click();
        dialog.AccountBox()->setText("root");
        dialog.PasswordBox()->setText("pw");
        dialog.Ok();
        return dialog.result();
    });
    // With no row selected the command stops at a box, before any dialog is run.
    page.RunCommand(devctl::kChangeAddress);
    EXPECT_EQ(presenter_.Texts(), std::vector<std::string>{Msg(142)}) << "no probe row selected";
    // The rows arrive as the messages a probe posts, so the page builds its list in the ordinary
    // way.
    for (const ProbeEntry& e : {Row("192.168.1.20", 1), Row("192.168.1.30", 2)}) {
        auto payload = std::make_shared<ProbeRowMessage>();
        payload->change = ProbeRowChange::kAdded;
        payload->entry = e;
        page.HandleMessage({kUmProbeRow, 0, 0, payload});
    }
    ASSERT_EQ(page.ProbeList()->rowCount(), 2);
    page.ProbeList()->selectAll();
    page.RunCommand(devctl::kChangeAddress);
    ASSERT_EQ(jobs_.size(), 1u);
    const AddressJobRequest& r = jobs_[0].first;
    // One above the adapter's 10.0.0.7. The request carries just this first address, while both
    // selected rows go along with it.
    EXPECT_EQ(r.first_address, Ip("10.0.0.8"));
    EXPECT_EQ(r.netmask, Ip("255.255.255.0"));
    EXPECT_EQ(r.gateway, Ip("10.0.0.1"));
    EXPECT_EQ(r.account, "root");
    EXPECT_EQ(r.password, "pw");
    EXPECT_EQ(jobs_[0].second.size(), 2u);
}

class DefaultLoginsTest : public DeviceDialogsTest {
protected:
    // Env takes the address of the opened key box, so a test must not go on without one.
    void SetUp() override { ASSERT_TRUE(dir_.Ready()); }
    SettingsEnvironment Env(bool with_key = true) { return dir_.Env(with_key); }
    // Loads the file anew at each call, so the checks see what is on disk and not what the
    // settings hold in memory.
    platform::IniFile Ini() { return dir_.Ini(); }
    static std::vector<std::string> Rows(const CDefaultUserDlg& d, int column = 0)
    {
        std::vector<std::string> out;
        for (int i = 0; i < d.List()->topLevelItemCount(); ++i)
            out.push_back(d.List()->topLevelItem(i)->text(column).toStdString());
        return out;
    }
    // Answers the add dialog with this account and password.
    static DialogRunner Typing(std::vector<std::pair<std::string, std::string>>* logins)
    {
        // Each run of the dialog uses up one login, and with none left it answers Cancel instead
        // of reading from an empty list. Only the pointer is captured, so the caller's list has to
        // outlive the dialog.
        return [logins](QDialog& d) {
            auto& add = dynamic_cast<CAddDefaultUserDlg&>(d);
            if (logins->empty())
                return kDialogCancel;
            add.AccountBox()->setText(QString::fromStdString(logins->front().first));
            add.PasswordBox()->setText(QString::fromStdString(logins->front().second));
            logins->erase(logins->begin());
            add.Save();
            return add.result();
        };
    }

    client_test::SettingsDir dir_{"default_logins_ui"};
};

TEST_F(DefaultLoginsTest, AddTwoDeleteTheSecondAndReadBack)
{
    ClientSettings settings(Env());
    CDefaultUserDlg dialog(settings);
    std::vector<std::pair<std::string, std::string>> typed = {{"admin", "first"}, {"viewer", "second"}};
    dialog.SetRunner(Typing(&typed));
    Open(dialog);
    EXPECT_EQ(dialog.windowTitle().toStdString(), CtrlText(560));
    EXPECT_FALSE(dialog.Control(dlgctl::kModifyLogin)->isVisible());
    dialog.Add();
    dialog.Add();
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{"admin", "viewer"}));
    // The masks are equally long although the passwords have five and six characters, so the
    // length is not shown either.
    EXPECT_EQ(Rows(dialog, 1), (std::vector<std::string>{"******", "******"}));
    SaveGrab(&dialog, "default_user");

    // Delete with nothing selected: 169, nothing changes.
    dialog.Delete();
    EXPECT_EQ(presenter_.Texts(), std::vector<std::string>{Msg(169)});
    EXPECT_EQ(presenter_.boxes[0].icon, MessageIcon::Error);
    // Both additions are in the file already, with the dialog still open.
    EXPECT_EQ(Ini().Get("DefaultUser", "CountNum"), "2");

    // Checking a row selects it; the selection is what Delete takes.
    dialog.List()->topLevelItem(1)->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(dialog.List()->topLevelItem(1)->isSelected());
    EXPECT_EQ(dialog.List()->currentItem(), dialog.List()->topLevelItem(1));
    // Check mark and selection follow each other both ways. Row 0 has to be deselected again
    // below, or Delete would find it selected too; row 1 stays selected throughout.
    dialog.List()->topLevelItem(0)->setSelected(true);
    EXPECT_EQ(dialog.List()->topLevelItem(0)->checkState(0), Qt::Checked);
    dialog.List()->topLevelItem(0)->setSelected(false);
    EXPECT_EQ(dialog.List()->topLevelItem(0)->checkState(0), Qt::Unchecked);
    dialog.Delete();
    EXPECT_EQ(Rows(dialog), std::vector<std::string>{"admin"});

    const platform::IniFile ini = Ini();
    EXPECT_EQ(ini.Get("DefaultUser", "CountNum"), "1");
    EXPECT_EQ(ini.Get("DefaultUser", "UserName01"), "admin");
    // A search limited to position 0 tests the prefix: the password is stored in sealed form, not
    // as typed.
    EXPECT_EQ(ini.Get("DefaultUser", "PassWord01").rfind("sealed1:", 0), 0u);
    // New settings over the same folder and key show that the file alone is enough to get the
    // password back.
    ClientSettings fresh(Env());
    fresh.ReadDefaultUsers();
    EXPECT_EQ(fresh.DefaultUsers(), (std::vector<DefaultDeviceLogin>{{1, "admin", "first"}}));

    // Enter and Escape close it with 1 and 2.
    Type(dialog.List(), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), 1);
}

TEST_F(DefaultLoginsTest, TheAutoOpenBoxIsStoredWithTheDialogOpen)
{
    ClientSettings settings(Env());
    CDefaultUserDlg dialog(settings);
    Open(dialog);
    EXPECT_FALSE(dialog.AutoOpenBox()->isChecked());
    dialog.AutoOpenBox()->click();
    EXPECT_TRUE(dialog.isVisible());
    // The click itself writes the file; nothing waits for the dialog to close.
    EXPECT_EQ(Ini().Get("Talvoro", "auto_openvideo"), "1");
    EXPECT_EQ(settings.Settings().auto_openvideo, 1);
    // Unchecking stores a 0 instead of removing the entry.
    dialog.AutoOpenBox()->click();
    EXPECT_EQ(Ini().Get("Talvoro", "auto_openvideo"), "0");
    Type(dialog.List(), Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), 2);
}

TEST_F(DefaultLoginsTest, AddDialogTakesThirtyCharactersAndNeedsAnAccount)
{
    CAddDefaultUserDlg add;
    Open(add);
    EXPECT_EQ(add.windowTitle().toStdString(), CtrlText(565));
    // Typed key by key, because the limit is tested on input as a user gives it: of 31 characters
    // the last is refused.
    QTest::keyClicks(add.AccountBox(), QString(31, 'a'));
    EXPECT_EQ(add.AccountBox()->text(), QString(30, 'a')) << "a 31st character cannot be typed";
    QTest::keyClicks(add.PasswordBox(), QString(31, 'p'));
    EXPECT_EQ(add.PasswordBox()->text().size(), 30);
    EXPECT_EQ(add.PasswordBox()->echoMode(), QLineEdit::Password);
    SaveGrab(&add, "add_default_user");
    // Escape leaves this dialog open, unlike the list of logins, which it closes with 2.
    Type(add.AccountBox(), Qt::Key_Escape);
    EXPECT_TRUE(add.isVisible());
    add.AccountBox()->clear();
    // An empty account is refused and the dialog stays, while an empty password is accepted
    // further down.
    Type(add.AccountBox(), Qt::Key_Return);
    EXPECT_EQ(presenter_.Texts(), std::vector<std::string>{Msg(171)});
    EXPECT_TRUE(add.isVisible());
    add.AccountBox()->setText("op");
    add.PasswordBox()->clear();
    Type(add.AccountBox(), Qt::Key_Return);
    EXPECT_EQ(add.result(), 1);
    EXPECT_EQ(add.Record().user, "op");
    EXPECT_EQ(add.Record().password, "");
}

TEST_F(DefaultLoginsTest, WithoutTheKeyFileTheAddShowsTheWriteFailureAndTheListStays)
{
    {
        // Written with the key first, so the file holds one login against which the failed
        // addition can be compared.
        ClientSettings settings(Env());
        settings.SetDefaultUsers({{1, "admin", "first"}});
        ASSERT_TRUE(settings.WriteDefaultUsers());
    }
    ClientSettings keyless(Env(false));
    // Without the key these settings get the login set directly, the same one the file holds.
    keyless.SetDefaultUsers({{1, "admin", "first"}});
    CDefaultUserDlg dialog(keyless);
    std::vector<std::pair<std::string, std::string>> typed = {{"viewer", "x"}};
    dialog.SetRunner(Typing(&typed));
    Open(dialog);
    // The addition is complete in the dialog and fails at the write, so it has to be undone: list,
    // settings and file are each checked for still holding the one old login.
    dialog.Add();
    ASSERT_EQ(presenter_.boxes.size(), 1u);
    std::string failed;
    GetLanguageText("ERRORDESCRIPTION", ErrorTextId(kAppWriteFileFailed), failed);
    EXPECT_EQ(presenter_.boxes[0].text, failed);
    EXPECT_EQ(Rows(dialog), std::vector<std::string>{"admin"});
    EXPECT_EQ(keyless.DefaultUsers(), (std::vector<DefaultDeviceLogin>{{1, "admin", "first"}}));
    EXPECT_EQ(Ini().Get("DefaultUser", "CountNum"), "1");
}
