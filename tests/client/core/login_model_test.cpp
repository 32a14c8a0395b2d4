// The login dialog's decisions on a real database file: the remembered-
// password placeholder, the coupling of the two boxes, who is offered,
// automatic login, saved flags and the language switch.
#include "login_model.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "app_settings.h"
#include "client_test_support.h"
#include "local_database.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace talvoro {
namespace {

// Every model in a test works on the same real database file, language catalog and config folder.
// A second model therefore sees what the first one saved, which is how the tests imitate another
// program start.
class LoginModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = testing_support::OpenTestDatabase(temp_.file(kLocalDatabaseFile));
        fs::create_directories(temp_.file("lan"));
        // The catalog member is constructed before SetUp runs, when these files do not exist yet.
        // They must be written before SelectLanguage is called.
        WriteLanguage("English.ini", "0409", "English", "User");
        WriteLanguage("Zhongwen.ini", "0804", "Zhongwen", "Yonghu");
        catalog_.SelectLanguage("0409");
        // The current user is global to the process, so it is cleared both before and after each
        // test. Otherwise a login from one test would show up in the next.
        ClearCurrentUser();
    }
    void TearDown() override { ClearCurrentUser(); }

    // Writes the smallest language file these tests need: an id, a display name and the one label,
    // 1005, that shows which language is active.
    void WriteLanguage(const std::string& file, const std::string& id, const std::string& name,
                       const std::string& user_label)
    {
        std::ofstream(temp_.file("lan/" + file)) << "[language]\nid=" << id << "\nname=" << name
                                                 << "\n[CTRLSTRINGTABLE]\n1005=" << user_label << "\n";
    }

    UserStoreEnv StoreEnv()
    {
        UserStoreEnv env;
        env.db = db_.get();
        env.password_iterations = testing_support::kTestIterations;
        // A fixed clock makes the saved last_login predictable, so a test can compare it as text.
        env.now = [] { return int64_t(1700000000); };
        return env;
    }

    // The callbacks capture the fixture, so a model must not outlive it. The language switch runs
    // through two of them: one writes the choice to the settings, the other reads it back from
    // there and selects it.
    LoginModelEnv Env()
    {
        LoginModelEnv env;
        env.users = StoreEnv();
        env.catalog = &catalog_;
        env.write_language_choice = [this](const std::string& id) { return Settings().WriteLanguageChoice(id); };
        env.select_language = [this] { catalog_.SelectLanguage(Settings().LanguageChoice()); };
        return env;
    }

    // Each call builds a new object, so a choice is read back through the config folder and not
    // from the object that wrote it.
    ClientSettings Settings()
    {
        SettingsEnvironment env;
        env.config_dir = temp_.file("config");
        return ClientSettings(env);
    }

    // InsertUser fills in r.id, which is returned for later checks. The list starts empty and is
    // thrown away, as only the database row matters here.
    int32_t AddUser(const std::string& name, const std::string& password, int privilege)
    {
        UserStore store(StoreEnv());
        UserList list;
        UserRecord r;
        r.name = name;
        r.password = password;
        r.privilege = uint8_t(privilege);
        EXPECT_EQ(store.InsertUser(list, r), 0);
        return r.id;
    }

    // Runs the two steps in the order the dialog needs: load the users, then open. The flag starts
    // true so that the check proves it was set to false. A test with automatic login saved cannot
    // use this helper.
    std::unique_ptr<LoginModel> Opened()
    {
        auto model = std::make_unique<LoginModel>(Env());
        bool automatic = true;
        EXPECT_EQ(model->LoadLoginUsers(&automatic), 0);
        EXPECT_FALSE(automatic);
        model->Open();
        return model;
    }

    testsupport::TempDir temp_{"login_model"};
    std::unique_ptr<LocalDatabase> db_;
    // Its initializer calls temp_.file(), so it must stay declared after temp_.
    LanguageCatalog catalog_{temp_.file("lan"), 0x0409};
};

// With the remember flag saved, the password box holds a random text in place of the password.
// Login accepts that text unchanged and treats anything else as a typed password.
TEST_F(LoginModelTest, UntouchedPlaceholderLogsInWithoutACheck)
{
    UserStore store(StoreEnv());
    UserRecord admin;
    admin.id = 2;
    admin.password = "secret";
    store.SetUserPassword(admin);
    ASSERT_EQ(store.SaveLoginFlags(2, true, false), 0);

    std::unique_ptr<LoginModel> model = Opened();
    const std::string placeholder = model->Placeholder();
    ASSERT_EQ(placeholder.size(), kPlaceholderChars);
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : placeholder)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << placeholder;
    EXPECT_TRUE(model->RememberChecked());
    EXPECT_EQ(model->PasswordText(), placeholder);
    EXPECT_EQ(model->Login(), LoginModel::LoginOutcome::Accepted);
    EXPECT_EQ(CurrentUser().id, 2);
    EXPECT_EQ(CurrentUserRights(), 0x3FFu);

    // One changed character: the password is checked, and fails.
    ClearCurrentUser();
    model = Opened();
    std::string changed = model->Placeholder();
    // Guarantees a real change: an 'a' at this place becomes 'b', anything else becomes 'a'.
    // Writing a fixed letter would sometimes leave the placeholder as it was.
    changed[3] = changed[3] == 'a' ? 'b' : 'a';
    model->SetPasswordText(changed);
    EXPECT_EQ(model->Login(), LoginModel::LoginOutcome::WrongPassword);
    EXPECT_EQ(CurrentUser().id, 0);
    // The same model can be tried again after a wrong password, without being reopened.
    model->SetPasswordText("secret");
    EXPECT_EQ(model->Login(), LoginModel::LoginOutcome::Accepted);
}

TEST_F(LoginModelTest, EveryOpeningDrawsANewPlaceholder)
{
    UserStore(StoreEnv()).SaveLoginFlags(2, true, false);
    LoginModel model(Env());
    ASSERT_EQ(model.LoadLoginUsers(nullptr), 0);
    model.Open();
    // Taken as a copy, since the second Open replaces the model's placeholder.
    const std::string first = model.Placeholder();
    model.Open();
    EXPECT_NE(model.Placeholder(), first);
    // The earlier one no longer passes (admin's password is empty).
    model.SetPasswordText(first);
    // The old text is now checked like any typed password and fails against the empty one.
    // Accepting it would mean a placeholder stays valid beyond its own opening.
    EXPECT_EQ(model.Login(), LoginModel::LoginOutcome::WrongPassword);
}

// Automatic login depends on the remember box. Ticking it without remember has no effect, and
// clearing remember also clears it, disables it and wipes the password text.
TEST_F(LoginModelTest, AutomaticLoginNeedsRememberFirst)
{
    std::unique_ptr<LoginModel> model = Opened();
    EXPECT_FALSE(model->RememberChecked());
    EXPECT_FALSE(model->AutoChecked());
    EXPECT_FALSE(model->AutoEnabled());
    EXPECT_EQ(model->PasswordText(), "");
    model->ClickAuto(true);
    EXPECT_FALSE(model->AutoChecked());
    model->ClickRemember(true);
    EXPECT_TRUE(model->AutoEnabled());
    model->ClickAuto(true);
    EXPECT_TRUE(model->AutoChecked());
    model->SetPasswordText("typed");
    model->ClickRemember(false);
    EXPECT_FALSE(model->AutoChecked());
    EXPECT_FALSE(model->AutoEnabled());
    EXPECT_EQ(model->PasswordText(), "");
}

TEST_F(LoginModelTest, LoginSavesTheFlagsAndTheNextStartLogsInAutomatically)
{
    std::unique_ptr<LoginModel> model = Opened();
    model->ClickRemember(true);
    model->ClickAuto(true);
    model->SetPasswordText("");
    ASSERT_EQ(model->Login(), LoginModel::LoginOutcome::Accepted);
    int32_t n = 0;
    // All conditions sit in one WHERE clause, so n is 1 only if a single login saved both flags
    // and the time from the fixed clock.
    db_->QueryInt("SELECT count(*) FROM usertable WHERE id = 2 AND keeppwd = 1 AND auto_login = 1 "
                  "AND last_login = '1700000000'",
                  {}, &n);
    EXPECT_EQ(n, 1);

    ClearCurrentUser();
    // A new model with the current user cleared stands for the next program start. Neither Open
    // nor Login is called: LoadLoginUsers performs the login itself and reports it through the
    // flag.
    LoginModel next(Env());
    bool automatic = false;
    ASSERT_EQ(next.LoadLoginUsers(&automatic), 0);
    EXPECT_TRUE(automatic);
    EXPECT_EQ(CurrentUser().id, 2);
    EXPECT_EQ(CurrentUserRights(), 0x3FFu);

    // After a log-out the flag is cleared: the dialog is shown again.
    UserStore(StoreEnv()).ClearAutoLogin(2);
    ClearCurrentUser();
    LoginModel after(Env());
    // automatic is still true from the earlier model, so the false below has to be written by this
    // call.
    ASSERT_EQ(after.LoadLoginUsers(&automatic), 0);
    EXPECT_FALSE(automatic);
    EXPECT_EQ(CurrentUser().id, 0);
}

// Root and cloud users are left out of the offered list. SelectedUser is a position in that list,
// not a user id: admin is 0 and bob is 1.
TEST_F(LoginModelTest, OffersLocalUsersWithTheLastOneSelected)
{
    const int32_t bob = AddUser("bob", "pw", 3);
    db_->Execute("INSERT INTO usertable (name, pwd, privilege, clouduser) VALUES ('cloud', '', 1, 1)");
    UserStore store(StoreEnv());
    {
        std::unique_ptr<LoginModel> model = Opened();
        EXPECT_EQ(model->Users(), (std::vector<LoginUserItem>{{2, "admin"}, {bob, "bob"}}));
        EXPECT_EQ(model->SelectedUser(), 0);  // no last user: the first
    }
    // Saving the flags also makes bob the last user, so the next opening selects position 1.
    store.SaveLoginFlags(bob, true, false);
    std::unique_ptr<LoginModel> model = Opened();
    EXPECT_EQ(model->SelectedUser(), 1);
    EXPECT_TRUE(model->RememberChecked());
    model->SelectUser(0);  // admin never chose remember
    EXPECT_FALSE(model->RememberChecked());
    EXPECT_EQ(model->PasswordText(), "");
    model->SelectUser(1);
    EXPECT_EQ(model->PasswordText(), model->Placeholder());
}

// With only id 1 left, the list is empty and the selection is -1. Even root's default password
// gives NoUser, because login works only for a user who is offered.
TEST_F(LoginModelTest, OnlyRootLeftOffersNobody)
{
    db_->Execute("DELETE FROM usertable WHERE id <> 1");
    std::unique_ptr<LoginModel> model = Opened();
    EXPECT_TRUE(model->Users().empty());
    EXPECT_EQ(model->SelectedUser(), -1);
    EXPECT_FALSE(model->RememberChecked());
    model->SetPasswordText(kDefaultDatabasePassword);
    EXPECT_EQ(model->Login(), LoginModel::LoginOutcome::NoUser);
    EXPECT_EQ(CurrentUser().id, 0);
}

TEST_F(LoginModelTest, LanguageSwitchWritesTheChoiceUnlessDisabled)
{
    std::unique_ptr<LoginModel> model = Opened();
    ASSERT_EQ(model->Languages().size(), 2u);
    EXPECT_EQ(model->SelectedLanguage(), 0);
    EXPECT_EQ(catalog_.LanguageText(kCtrlStringTable, 1005), "User");
    // One call has to do three things: store the choice, load the other catalog so that label 1005
    // changes, and move the selection.
    ASSERT_TRUE(model->ChooseLanguage(1));
    EXPECT_EQ(Settings().LanguageChoice(), "0804");
    EXPECT_EQ(catalog_.Current()->id, "0804");
    EXPECT_EQ(catalog_.LanguageText(kCtrlStringTable, 1005), "Yonghu");
    EXPECT_EQ(model->SelectedLanguage(), 1);

    model->SetLanguageEnabled(false);  // the login after a log-out
    EXPECT_FALSE(model->LanguageEnabled());
    // When disabled, the call returns false and writes nothing, so the stored choice is still the
    // one made above.
    EXPECT_FALSE(model->ChooseLanguage(0));
    EXPECT_EQ(Settings().LanguageChoice(), "0804");
}

}  // namespace
}  // namespace talvoro
