// The settings panel and the account dialogs, offscreen, with scripted
// message boxes, folder picker and program start: refused and saved values
// and their boxes, the folder rule on a picked folder, the configuration
// tool's button, the account list by privilege, creating past the user
// limit, deleting, and the checks of the two small dialogs.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "account_dialogs.h"
#include "app_settings.h"
#include "../client_test_support.h"
#include "limit_line_edit.h"
#include "login_dialog.h"
#include "message_box.h"
#include "options_panel.h"
#include "text_ids.h"
#include "ui_test_support.h"

namespace talvoro {
namespace {

namespace fs = std::filesystem;
using testing_support::MakeUser;
using ui_test::ScriptedPresenter;

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ui_test::UiEnvironment("settings_ui"));

// Takes the text from the same ErrorBox the client uses, so the tests hold no wording of their
// own. The result is dereferenced unchecked, so the code must be one that has a box.
std::string ErrorText(int code) { return ErrorBox(ClientLanguage(), code)->text; }

// Gives each test its own database, settings and user list in a temporary folder, with an
// administrator signed in. Panels and dialogs work on these members directly, so a test can check
// both what is shown and what is stored.
class SettingsUiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = testing_support::OpenTestDatabase(temp_.file("db.sqlite"));
        store_env_.db = db_.get();
        store_env_.password_iterations = testing_support::kTestIterations;
        SettingsEnvironment s;
        s.config_dir = temp_.file("config");
        s.home = temp_.file("home");
        s.autostart_dir = temp_.file("autostart");
        s.program_path = temp_.file("Talvoro");
        s.folder_usable = Usable;
        settings_ = std::make_unique<ClientSettings>(s);
        // Reading comes first and a changed copy is set back, so everything apart from the three
        // folders keeps the value the read gave it, such as the record length of 600 seconds.
        settings_->ReadSettings();
        AppSettings a = settings_->Settings();
        a.snap_path = "/ok/a/TalvoroImage";
        a.record_path = "/ok/a/TalvoroVideo";
        a.media_path = "/ok/a/TalvoroMedia";
        settings_->SetSettings(a);
        // The signed-in user is process-wide state, which TearDown clears. Id 2 with privilege 1
        // is the account that counts as one's own in the account list.
        SetCurrentUser(MakeUser(2, "admin", 1));
    }
    void TearDown() override { ClearCurrentUser(); }
    // Any path that starts with a slash passes here, "/elsewhere" included. The panel gets a
    // stricter rule in PanelEnv, so a refusal of such a folder comes from the panel's own check.
    static bool Usable(const std::string& f) { return f.rfind("/ok/", 0) == 0 || f.rfind("/", 0) == 0; }

    OptionsPanelEnv PanelEnv()
    {
        // The environment points at members of the fixture and its run_program captures this, so a
        // panel built from it must not outlive the test.
        OptionsPanelEnv e;
        e.settings = settings_.get();
        e.users = &users_;
        e.user_store = store_env_;
        e.folder_usable = [](const std::string& f) { return f.rfind("/ok/", 0) == 0; };
        e.program_dir = temp_.path();
        // Nothing is started: the path and arguments are noted in started_, and 0 tells the panel
        // that the start succeeded.
        e.run_program = [this](const std::string& path, const std::vector<std::string>& args) {
            started_.push_back({path, args});
            return 0;
        };
        return e;
    }
    template <class W>
    W* Ctrl(OptionsPanel& p, int id)
    {
        // A missing control or one of another class fails the expectation but still returns null,
        // so a caller that uses the pointer at once will crash after the message.
        auto* w = dynamic_cast<W*>(p.Control(id));
        EXPECT_TRUE(w) << id;
        return w;
    }
    // Writes the given accounts to the database and then loads the whole list. Called without
    // arguments it just loads what a new database already holds, which is the administrator.
    void LoadUsers(std::initializer_list<std::pair<const char*, int>> more = {})
    {
        UserStore store(store_env_);
        for (auto [name, privilege] : more) {
            UserRecord r = MakeUser(0, name, privilege);
            r.password = "pw";
            ASSERT_EQ(store.InsertUser(users_, r), 0);
        }
        // InsertUser leaves the list in memory as it was. This load brings the new accounts into
        // users_; tests that insert by themselves call Append instead.
        ASSERT_EQ(store.LoadUsers(users_), 0);
    }
    std::vector<std::string> Names(AccountManagerDialog& d)
    {
        std::vector<std::string> out;
        for (int i = 0; i < d.List()->topLevelItemCount(); ++i)
            out.push_back(d.List()->topLevelItem(i)->text(0).toStdString());
        return out;
    }

    // Declared first and so destroyed last: the database is closed before its folder is removed.
    testsupport::TempDir temp_{"settings_ui"};
    std::unique_ptr<LocalDatabase> db_;
    UserStoreEnv store_env_;
    std::unique_ptr<ClientSettings> settings_;
    UserList users_;
    std::vector<std::pair<std::string, std::vector<std::string>>> started_;
};

TEST_F(SettingsUiTest, RefusedValuesShowTheirTextAndSavedOnesAreReadBack)
{
    // The presenter is passed to no one, yet it takes the message boxes while it exists. It must
    // therefore be created before anything that may show one.
    ScriptedPresenter boxes;
    OptionsPanel panel(PanelEnv());
    // The box counts minutes and the setting seconds: "10" stands for the stored 600, and the 30
    // saved further down becomes 1800.
    auto* length = Ctrl<LimitLineEdit>(panel, options_ctrl::kRecordLength);
    EXPECT_EQ(length->text(), "10");
    EXPECT_EQ(Ctrl<QComboBox>(panel, options_ctrl::kApplog)->currentIndex(), 2) << "six months";
    EXPECT_EQ(Ctrl<QLineEdit>(panel, options_ctrl::kSnapPath)->text(), "/ok/a/TalvoroImage");

    // One above the highest length accepted, as 30 passes below. The refusal shows its text and
    // leaves the stored 600 alone.
    length->setText("31");
    panel.Save();
    ASSERT_EQ(boxes.Texts(), std::vector<std::string>{MsgText(330)});
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(settings_->Settings().record_length, 600u);

    boxes.boxes.clear();
    length->setText("30");
    panel.Save();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{MsgText(390)});
    // A second settings object on the same folder proves that the value was written to disk and
    // not just kept in memory by settings_.
    ClientSettings fresh([&] {
        SettingsEnvironment s;
        s.config_dir = temp_.file("config");
        s.folder_usable = Usable;
        return s;
    }());
    fresh.ReadSettings();
    EXPECT_EQ(fresh.Settings().record_length, 1800u);

    // Time sync: its box shows with its check box; 29 is refused.
    auto* sync_on = Ctrl<QCheckBox>(panel, options_ctrl::kTimeSyncOn);
    auto* sync = Ctrl<QLineEdit>(panel, options_ctrl::kTimeSync);
    // isVisible() is true only for a widget whose parents are shown too, so without this the check
    // for true below could not pass.
    panel.show();
    sync_on->setChecked(false);
    EXPECT_FALSE(sync->isVisible());
    sync_on->setChecked(true);
    EXPECT_TRUE(sync->isVisible());
    sync->setText("29");
    boxes.boxes.clear();
    panel.Save();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{MsgText(329)});

    // A picked folder gets the client's folder name; the change warns and
    // saves.
    sync->setText("60");
    OptionsPanelEnv env = PanelEnv();
    // Stands in for the folder picker. It must be opened at the current folder, and it answers
    // with a trailing slash: "/ok/pictures/" has to become "/ok/pictures/TalvoroImage", with no
    // doubled slash.
    env.choose_folder = [](QWidget*, const std::string& start) {
        EXPECT_EQ(start, "/ok/a/TalvoroImage");
        return std::optional<std::string>("/ok/pictures/");
    };
    OptionsPanel picked(env);
    picked.ChooseFolder(options_ctrl::kSnapBrowse);
    EXPECT_EQ(Ctrl<QLineEdit>(picked, options_ctrl::kSnapPath)->text(), "/ok/pictures/TalvoroImage");
    EXPECT_EQ(settings_->Settings().snap_path, "/ok/a/TalvoroImage") << "nothing stored before Save";
    boxes.boxes.clear();
    picked.Save();
    // Order matters: first the warning about the changed folder, then the notice that the settings
    // were saved.
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{MsgText(364), MsgText(390)}));
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Warning);
    EXPECT_EQ(settings_->Settings().snap_path, "/ok/pictures/TalvoroImage");

    // A folder that cannot be used: -55, nothing stored.
    Ctrl<QLineEdit>(picked, options_ctrl::kMediaPath)->setText("/elsewhere");
    boxes.boxes.clear();
    picked.Save();
    // The error is the only box. The saved notice, text 390, must not follow it.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{ErrorText(kAppInvalidPath)});
}

TEST_F(SettingsUiTest, OtherComponentsButtonsAndTheConfigurationTool)
{
    ScriptedPresenter boxes;
    OptionsPanel plain(PanelEnv());
    plain.show();
    EXPECT_FALSE(plain.Control(options_ctrl::kConfigTool)->isVisible()) << "no program beside the client";
    EXPECT_FALSE(plain.Control(options_ctrl::kAppQrCode)->isVisible());
    // Even with automatic login on, the button stays hidden, because this environment supplies no
    // dialog for it to open.
    Ctrl<QCheckBox>(plain, options_ctrl::kAutoLogin)->setChecked(true);
    EXPECT_FALSE(plain.Control(options_ctrl::kDefaultLogins)->isVisible());

    // The tool is looked for in program_dir, which PanelEnv sets to the temporary folder. The file
    // has to exist before the second panel is built and shown.
    const std::string tool = temp_.file(kConfigToolName);
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    // One handler adds 1 and the other 10, so the total of 11 shows that each button opened its
    // own dialog exactly once.
    int opened = 0;
    OptionsPanelEnv env = PanelEnv();
    env.dialogs.default_logins = [&](QWidget*) { ++opened; };
    env.dialogs.app_qrcode = [&](QWidget*) { opened += 10; };
    OptionsPanel full(env);
    full.show();
    EXPECT_TRUE(full.Control(options_ctrl::kConfigTool)->isVisible());
    EXPECT_TRUE(full.Control(options_ctrl::kAppQrCode)->isVisible());
    auto* auto_login = Ctrl<QCheckBox>(full, options_ctrl::kAutoLogin);
    // Switched off and on again, so that the test sees both changes whatever state the box began
    // in.
    auto_login->setChecked(false);
    EXPECT_FALSE(full.Control(options_ctrl::kDefaultLogins)->isVisible());
    auto_login->setChecked(true);
    EXPECT_TRUE(full.Control(options_ctrl::kDefaultLogins)->isVisible());
    QTest::mouseClick(Ctrl<QPushButton>(full, options_ctrl::kDefaultLogins), Qt::LeftButton);
    QTest::mouseClick(Ctrl<QPushButton>(full, options_ctrl::kAppQrCode), Qt::LeftButton);
    EXPECT_EQ(opened, 11);

    // The answers are used in order: the first run is declined and must start nothing, the second
    // is confirmed and starts the tool once.
    boxes.answers = {kIdNo, kIdYes};
    full.RunConfigTool();
    EXPECT_TRUE(started_.empty());
    full.RunConfigTool();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, MsgText(533));
    EXPECT_EQ(boxes.boxes[0].default_button, kIdNo);
    EXPECT_EQ(started_[0].first, tool);
    ASSERT_EQ(started_[0].second.size(), 1u);
    EXPECT_EQ(fs::path(started_[0].second[0]).filename(), "English.ini") << "the language file, one argument";
}

TEST_F(SettingsUiTest, TheAccountListByPrivilegeAndItsButtons)
{
    LoadUsers({{"chief", 1}, {"operator", 2}, {"viewer", 3}});
    ScriptedPresenter boxes;
    AccountManagerDialog manager(users_, store_env_, nullptr);
    EXPECT_EQ(Names(manager), (std::vector<std::string>{"admin", "chief", "operator", "viewer"}));
    // Row 2 is operator, and the second column gives its privilege as a text, here for privilege
    // 2.
    EXPECT_EQ(manager.List()->topLevelItem(2)->text(1).toStdString(), CtrlText(166));
    EXPECT_TRUE(manager.CreateButton()->isEnabled());
    // SetChecked takes an account id, not a row number. The signed-in user has id 2, and one's own
    // account can be modified but not deleted.
    manager.SetChecked(2, true);  // one's own row
    EXPECT_EQ(manager.SelectedIds(), std::vector<int32_t>{2});
    EXPECT_FALSE(manager.DeleteButton()->isEnabled());
    EXPECT_TRUE(manager.ModifyButton()->isEnabled());
    // The ids follow the order of the list, so ids[2] belongs to operator. They are taken before
    // the deletion, and the copy still names that account afterwards.
    const std::vector<int32_t> ids = manager.ListedIds();
    manager.SetChecked(ids[2], true);
    EXPECT_FALSE(manager.ModifyButton()->isEnabled()) << "two rows";
    // With one's own row unchecked, operator alone is left: a single foreign account, which may be
    // both deleted and modified.
    manager.SetChecked(2, false);
    EXPECT_TRUE(manager.DeleteButton()->isEnabled());
    EXPECT_TRUE(manager.ModifyButton()->isEnabled());
    // Selecting a row checks it.
    manager.List()->topLevelItem(3)->setSelected(true);
    EXPECT_EQ(manager.List()->topLevelItem(3)->checkState(0), Qt::Checked);

    // Delete asks, then removes the rows.
    boxes.answers = {kIdYes};
    manager.Delete();
    EXPECT_EQ(boxes.boxes.back().text, MsgText(account_text::kDeleteQuestion));
    // Two rows are gone, not one: operator was checked by its id, and viewer became checked when
    // its row was selected.
    EXPECT_EQ(Names(manager), (std::vector<std::string>{"admin", "chief"}));
    EXPECT_FALSE(users_.Find(ids[2]));
    boxes.boxes.clear();
    // The deleted rows took their checks with them, so nothing is selected now and a notice
    // appears in place of the question.
    manager.Delete();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{MsgText(account_text::kNoneSelected)});

    UserRecord peer = MakeUser(0, "peer", 2);
    peer.password = "pw";
    ASSERT_EQ(UserStore(store_env_).InsertUser(users_, peer), 0);
    // InsertUser wrote to the database only, so the account has to be added to the list in memory
    // for the dialog to show it.
    users_.Append(peer);
    // The dialog is given no user and goes by the signed-in one, so the switch has to happen
    // before it is built.
    SetCurrentUser(peer);
    AccountManagerDialog own(users_, store_env_, nullptr);
    EXPECT_EQ(Names(own), std::vector<std::string>{"peer"}) << "privilege 2 sees only itself";
    EXPECT_FALSE(own.CreateButton()->isEnabled());
    EXPECT_FALSE(own.DeleteButton()->isEnabled());
}

TEST_F(SettingsUiTest, CreatingPastSixteenUsersShowsTheLimit)
{
    LoadUsers();
    // These 14 and the administrator make 15 accounts, so the first Create below reaches the limit
    // of 16 and the second would pass it.
    for (int i = 0; i < 14; ++i) {
        UserRecord r = MakeUser(0, "user" + std::to_string(i), 3);
        ASSERT_EQ(UserStore(store_env_).InsertUser(users_, r), 0);
        users_.Append(r);
    }
    ScriptedPresenter boxes;
    AccountManagerDialog manager(users_, store_env_, nullptr);
    // Every new account gets a different name, late0 and then late1, so the second refusal can
    // only be about the limit and not about a name already in use.
    int next = 0;
    // Takes the place of running the dialog modally: it fills in the boxes, saves, and hands back
    // the result. The reference cast throws if Create ever opens another kind of dialog.
    manager.SetRunner([&](QDialog& d) {
        auto& add = dynamic_cast<NewAccountDialog&>(d);
        EXPECT_EQ(add.PrivilegeBox()->count(), 2) << "privilege 1 offers 2 and 3";
        add.NameBox()->setText(QString::fromStdString("late" + std::to_string(next++)));
        add.PasswordBox()->setText("abc1");
        add.ConfirmBox()->setText("abc1");
        add.Save();
        return add.result();
    });
    manager.Create();  // the sixteenth
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(manager.ListedIds().size(), 16u);
    manager.Create();  // the seventeenth
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{ErrorText(kAppUserLimit)});
    // The dialog accepted its input, but the refused account must not appear in the list.
    EXPECT_EQ(manager.ListedIds().size(), 16u);
}

TEST_F(SettingsUiTest, TheSmallDialogsChecksKeepThemOpen)
{
    LoadUsers({{"chief", 1}, {"operator", 2}});
    ScriptedPresenter boxes;
    const UserStore store(store_env_);
    const AccountPolicy manager(CurrentUser());
    NewAccountDialog add(manager, store);
    // Three saves fail one after the other: with no name, with "Chief", which clashes with chief
    // as case is ignored, and with a password that was not confirmed. Each shows one text and
    // leaves the dialog open.
    add.Save();
    add.NameBox()->setText("Chief");
    add.Save();
    add.NameBox()->setText("new");
    add.PasswordBox()->setText("a");
    add.Save();
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{MsgText(171), MsgText(172), MsgText(170)}));
    EXPECT_EQ(add.result(), 0) << "still open";
    add.ConfirmBox()->setText("a");
    // The list offers privileges 2 and 3 to this user, so index 1 is privilege 3, as the record
    // shows below.
    add.PrivilegeBox()->setCurrentIndex(1);
    add.Save();
    EXPECT_EQ(add.result(), QDialog::Accepted);
    EXPECT_EQ(add.Record().name, "new");
    EXPECT_EQ(add.Record().privilege, 3);
    // Password boxes take what the login's password box takes.
    QTest::keyClicks(add.PasswordBox(), "x-y z");
    // The box still held "a". Of the typed "x-y z" the hyphen and the space are dropped, which
    // gives "axyz".
    EXPECT_EQ(add.PasswordBox()->text(), "axyz");

    // Looks the account up by name, because its id was given by the database. The record is
    // copied, so the dialogs do not work on the entry in users_.
    UserRecord own = *users_.Find([&] {
        for (const auto& u : users_.Entries())
            if (u.name == "operator")
                return u.id;
        return 0;
    }());
    // A manager who changes someone else's password is not asked for the old one, so that box is
    // disabled.
    ChangePasswordDialog by_manager(manager, store, own);
    EXPECT_FALSE(by_manager.OldBox()->isEnabled());
    boxes.boxes.clear();
    // A policy made from the account itself: whoever changes their own password must enter the old
    // one.
    const AccountPolicy peer(own);
    ChangePasswordDialog by_peer(peer, store, own);
    EXPECT_TRUE(by_peer.OldBox()->isEnabled());
    // The new password and its confirmation match here, so the first refusal is due to the old
    // password alone. The second attempt has the right one, "pw" from LoadUsers, and fails on the
    // confirmation.
    by_peer.OldBox()->setText("wrong");
    by_peer.NewBox()->setText("n");
    by_peer.ConfirmBox()->setText("n");
    by_peer.Save();
    by_peer.OldBox()->setText("pw");
    by_peer.ConfirmBox()->setText("m");
    by_peer.Save();
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{MsgText(396), MsgText(170)}));
    by_peer.ConfirmBox()->setText("n");
    by_peer.Save();
    EXPECT_EQ(by_peer.result(), QDialog::Accepted);
    // The dialog hands on the new password as it was typed.
    EXPECT_EQ(by_peer.Record().password, "n");
}

}  // namespace
}  // namespace talvoro
