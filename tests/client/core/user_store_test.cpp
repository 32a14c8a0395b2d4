// Local accounts on a real database file: who can log in, the user limit,
// older digests replaced at the login, the last user, ids of inserts, cloud
// users sealed and logged in again through a scripted cloud client, and the
// list shared by two threads.
#include "user_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "app_settings.h"
#include "client_test_support.h"
#include "fake_cloud_client.h"
#include "local_database.h"
#include "password_digest.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "text_ids.h"

namespace talvoro {
namespace {

using testing_support::kTestIterations;
using testing_support::MakeUser;

// Drives UserStore and UserList through their public calls and then looks at the table itself, so
// a test sees both what the store answers and what it left behind. SetUp gives each test its own
// folder, key, database and cloud script; Store() ties them into a store that asks the fixture for
// settings, language and time. AddRow plants rows past the store's own checks, while StoredPwd and
// Count read the raw result. The current user is shared state outside the fixture, so it is
// cleared before and after each test. Tests that add cloud users set a current user first.
class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_ = platform::SecretBox::Open(temp_.file("talvoro.key"));
        // The assertion ends SetUp here when no key could be opened, because MakeDb dereferences
        // the optional and an empty one must not get that far.
        ASSERT_TRUE(box_);
        db_ = MakeDb(true);
        script_ = std::make_shared<testsupport::CloudScript>();
        ClearCurrentUser();
    }
    void TearDown() override { ClearCurrentUser(); }

    // Opens a database in the test's folder. Without a key it passes a null box, which gives a
    // database that cannot seal cloud passwords; the name lets such a database lie beside the
    // normal one.
    std::unique_ptr<LocalDatabase> MakeDb(bool with_key, const std::string& name = kLocalDatabaseFile)
    {
        return testing_support::OpenTestDatabase(temp_.file(name), with_key ? &*box_ : nullptr);
    }

    // Builds a store over db_ unless another database is passed. The lambdas hold the fixture by
    // pointer, so a test may change settings_ or now_ after making the store, and the store must
    // not outlive the fixture.
    UserStore Store(LocalDatabase* db = nullptr)
    {
        UserStoreEnv env;
        env.db = db ? db : db_.get();
        env.password_iterations = kTestIterations;
        env.settings = [this] { return settings_; };
        env.language_id = [this] { return language_; };
        env.now = [this] { return now_; };
        env.cloud = testsupport::ScriptedCloudFactory(script_);
        return UserStore(env);
    }

    // Inserts a row directly, so pwd is stored exactly as given and privileges such as 0 or 4 can
    // be planted. Returns the id the insert reported, or 0 if it reported none.
    int32_t AddRow(const std::string& name, const std::string& pwd, int privilege, int clouduser = 0,
                   const DbValue& last_login = {})
    {
        int64_t id = 0;
        // EXPECT and not ASSERT, since a GoogleTest ASSERT returns without a value and cannot
        // stand in a function that returns an id.
        EXPECT_EQ(db_->Execute("INSERT INTO usertable (name, pwd, privilege, keeppwd, clouduser, inheritid, "
                               "auto_login, last_login) VALUES (?1, ?2, ?3, 0, ?4, 0, 0, ?5)",
                               {name, pwd, privilege, clouduser, last_login}, &id),
                  0);
        return int32_t(id);
    }

    std::string StoredPwd(int32_t id)
    {
        Recordset set;
        EXPECT_EQ(db_->OpenRecordset("SELECT pwd FROM usertable WHERE id = ?1", {id}, &set), 0);
        // The marker keeps a missing row apart from a row whose stored password is empty text.
        return set.rows.empty() ? std::string("<no row>") : set.rows[0][0].AsText();
    }

    int32_t Count(const std::string& sql, const DbParams& params = {})
    {
        // Starting at -1 keeps a query that wrote nothing from passing for a count of 0.
        int32_t n = -1;
        EXPECT_EQ(db_->QueryInt(sql, params, &n), 0);
        return n;
    }

    // Members are destroyed in reverse order, so the folder goes last, after the database inside
    // it has closed; box_ likewise outlives db_, which was given a pointer to it.
    testsupport::TempDir temp_{"user_store"};
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    std::shared_ptr<testsupport::CloudScript> script_;
    AppSettings settings_;
    std::string language_ = "0409";
    int64_t now_ = 1700000000;
};

TEST_F(UserStoreTest, NewDatabaseOffersOnlyAdminWithTheEmptyPassword)
{
    UserStore store = Store();
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);
    const std::vector<UserRecord> users = list.Entries();
    ASSERT_EQ(users.size(), 1u);
    // The only user offered has id 2: root has a row as well, but loading leaves it out of the
    // list.
    EXPECT_EQ(users[0].id, 2);
    EXPECT_EQ(users[0].name, "admin");
    EXPECT_EQ(users[0].privilege, 1);
    EXPECT_EQ(users[0].password, "");
    EXPECT_EQ(list.LastUserId(), 0);

    EXPECT_TRUE(store.CheckUserPassword("", 2));
    EXPECT_FALSE(store.CheckUserPassword("admin", 2));
    SetCurrentUser(users[0]);
    // Privilege 1 gives a mask with the ten lowest bits set.
    EXPECT_EQ(CurrentUserRights(), 0x3FFu);
    EXPECT_EQ(CurrentUser().id, 2);
}

// The first assertion proves that the password fits root's stored digest. The refusals after it
// therefore come from the id and not from a wrong password.
TEST_F(UserStoreTest, RootNeverLogsInEvenWithTheDatabasePassword)
{
    UserStore store = Store();
    // The stored value does belong to the known setting ...
    ASSERT_TRUE(VerifyPassword(StoredPwd(kRootUserId), kDefaultDatabasePassword));
    // ... and still no path takes it.
    EXPECT_FALSE(store.CheckUserPassword(kDefaultDatabasePassword, kRootUserId));
    EXPECT_FALSE(store.CheckUserPassword("", kRootUserId));
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);
    EXPECT_FALSE(list.Find(kRootUserId));
    // Root's row is never re-passworded or deleted through the store.
    const std::string before = StoredPwd(kRootUserId);
    UserRecord root;
    root.id = kRootUserId;
    root.password = "x";
    // The results of these two calls are not looked at; what counts is that the stored value is
    // the same afterwards.
    store.SetUserPassword(root);
    store.DeleteUsers({kRootUserId}, false);
    EXPECT_EQ(StoredPwd(kRootUserId), before);
    // Root is missing from the list, yet its name counts as taken, and the lookup ignores case.
    EXPECT_TRUE(store.UserNameExists("ROOT"));
}

TEST_F(UserStoreTest, SeventeenthLocalUserIsRefusedWhileCloudUsersDoNotCount)
{
    UserStore store = Store();
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);  // admin
    for (int i = 0; i < 3; ++i) {
        int32_t id = 0;
        ASSERT_EQ(store.AddCloudUser(list, "cloud" + std::to_string(i), "pw", &id, false), 0);
    }
    // Fifteen inserts, user2 to user16, make sixteen local users together with admin. The three
    // cloud users are in the same list but stay out of LocalCount.
    for (int i = 2; i <= 16; ++i) {
        UserRecord r;
        r.name = "user" + std::to_string(i);
        r.privilege = 3;
        r.password = "pw";
        ASSERT_EQ(store.InsertUser(list, r), 0) << i;
        // InsertUser fills in the record and writes the row, but the caller has to append it to
        // the list; AddCloudUser does its own appending.
        list.Append(r);
    }
    EXPECT_EQ(list.LocalCount(), 16u);
    UserRecord extra;
    extra.name = "user17";
    extra.privilege = 3;
    EXPECT_EQ(store.InsertUser(list, extra), kAppUserLimit);
    // A refusal leaves no trace: the record keeps id 0 and no row of that name exists.
    EXPECT_EQ(extra.id, 0);
    EXPECT_FALSE(store.UserNameExists("user17"));
    // A cloud user still goes in at the limit.
    int32_t id = 0;
    EXPECT_EQ(store.AddCloudUser(list, "cloud-more", "pw", &id, false), 0);
    EXPECT_GT(id, 0);
}

TEST_F(UserStoreTest, OlderDigestVerifiesAndIsReplacedAtTheLogin)
{
    UserStore store = Store();
    const int32_t id = AddRow("old", LegacyPasswordDigest("pw"), 2);
    // The older digest tells upper from lower case, so "PW" does not pass for "pw".
    EXPECT_FALSE(store.CheckUserPassword("PW", id));
    EXPECT_EQ(StoredPwd(id), LegacyPasswordDigest("pw"));  // a failed check changes nothing
    EXPECT_TRUE(store.CheckUserPassword("pw", id));
    const std::string now = StoredPwd(id);
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the text begins with the prefix of the current form.
    EXPECT_EQ(now.rfind("pbkdf2-sha256$", 0), 0u) << now;
    // This second check runs against the replaced digest, which shows that the upgrade kept the
    // same password.
    EXPECT_TRUE(store.CheckUserPassword("pw", id));
    EXPECT_FALSE(store.CheckUserPassword("", id));
}

// Three ids are tried with the empty password: a row that accepts it, a row with another
// password's digest, and an id with no row. The refused row keeps its older digest, since only a
// successful check replaces one.
TEST_F(UserStoreTest, EmptyPasswordMatchesTheThirtyTwoZeroDigestOfThatUserOnly)
{
    UserStore store = Store();
    const uint8_t zeros[32] = {};
    const int32_t a = AddRow("a", LegacyDigestText(zeros, sizeof zeros), 3);
    const int32_t b = AddRow("b", LegacyPasswordDigest("x"), 3);
    EXPECT_TRUE(store.CheckUserPassword("", a));
    EXPECT_FALSE(store.CheckUserPassword("", b));
    EXPECT_FALSE(store.CheckUserPassword("", 999));
    EXPECT_EQ(StoredPwd(b), LegacyPasswordDigest("x"));
}

// The rows mix texts, an empty text and an integer in last_login. The largest value wins by
// number: 300 beats 5, although "5" would sort after "300" as text. Of the two rows with 300 the
// earlier one is taken.
TEST_F(UserStoreTest, LoadingTakesPrivilegeLastUserAndCutTexts)
{
    AddRow("late", "", 2, 0, "200");
    const int32_t first300 = AddRow("first300", "", 3, 0, "300");
    AddRow("second300", "", 3, 0, "300");
    AddRow("text", "", 3, 0, "");
    const int32_t odd = AddRow("odd", "", 4, 0, DbValue(int64_t(5)));
    AddRow(std::string(250, 'n'), "", 1);
    AddRow("zero", "", 0);

    UserStore store = Store();
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);
    EXPECT_EQ(list.LastUserId(), first300);
    EXPECT_EQ(list.Entries().size(), 7u);  // admin and six rows above privilege 0
    // Index 6 is the long name: admin is 0, then late, first300, second300, text and odd. Its 250
    // characters are cut to kUserNameChars on loading.
    EXPECT_EQ(list.Entries()[6].name, std::string(kUserNameChars, 'n'));
    SetCurrentUser(*list.Find(odd));
    // Privilege 4 is loaded like the others but gives no rights at all.
    EXPECT_EQ(CurrentUserRights(), 0u);

    UserList none;
    // A last_login of 0 means no login, so the result is 0 and not the first of several equal
    // rows.
    db_->Execute("UPDATE usertable SET last_login = '0'");
    ASSERT_EQ(store.LoadUsers(none), 0);
    EXPECT_EQ(none.LastUserId(), 0);
}

TEST_F(UserStoreTest, LoginFlagsAndLastLogin)
{
    UserStore store = Store();
    // Set after the store was made: the store asks for the time when it saves, and the count below
    // finds exactly this value as text.
    now_ = 1700000123;
    ASSERT_EQ(store.SaveLoginFlags(2, true, true), 0);
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);
    EXPECT_EQ(list.LastUserId(), 2);
    EXPECT_EQ(list.Find(2)->keeppwd, 1);
    EXPECT_EQ(list.Find(2)->auto_login, 1);
    EXPECT_EQ(Count("SELECT count(*) FROM usertable WHERE last_login = '1700000123'"), 1);
    ASSERT_EQ(store.ClearAutoLogin(2), 0);
    // A second list makes the check read what the table now holds. Clearing auto_login must leave
    // keeppwd as it was.
    UserList again;
    ASSERT_EQ(store.LoadUsers(again), 0);
    EXPECT_EQ(again.Find(2)->auto_login, 0);
    EXPECT_EQ(again.Find(2)->keeppwd, 1);
}

TEST_F(UserStoreTest, TwoUsersOfOneNameGetTheirOwnIds)
{
    UserStore store = Store();
    // The cloud user added below is tied to the current user: its inheritid and privilege match id
    // 2 and privilege 1 set here.
    SetCurrentUser(MakeUser(2, "admin", 1));
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);
    UserRecord local;
    local.name = "bob";
    local.privilege = 2;
    local.password = "local-pw";
    ASSERT_EQ(store.InsertUser(list, local), 0);
    list.Append(local);
    int32_t cloud_id = 0;
    // Each insert reports its own row, not the first row of that name.
    ASSERT_EQ(store.AddCloudUser(list, "bob", "cloud-pw", &cloud_id, false), 0);
    EXPECT_NE(local.id, cloud_id);
    // Both rows are called bob, so a check by id is the only way to tell them apart.
    EXPECT_TRUE(store.CheckUserPassword("local-pw", local.id));
    EXPECT_FALSE(store.CheckUserPassword("cloud-pw", cloud_id));  // a cloud user never logs in
    EXPECT_EQ(list.Find(cloud_id)->clouduser, 1);
    EXPECT_EQ(list.Find(cloud_id)->inheritid, 2);
    EXPECT_EQ(list.Find(cloud_id)->privilege, 1);
    EXPECT_TRUE(store.UserNameExists("BOB"));
}

TEST_F(UserStoreTest, PasswordChangesStoreTheCurrentForm)
{
    UserStore store = Store();
    UserRecord admin;
    admin.id = 2;
    admin.password = "new";
    ASSERT_EQ(store.SetUserPassword(admin), 0);
    EXPECT_EQ(StoredPwd(2).rfind("pbkdf2-sha256$", 0), 0u);
    EXPECT_TRUE(store.CheckUserPassword("new", 2));
    EXPECT_FALSE(store.CheckUserPassword("", 2));
    UserRecord cloud;
    cloud.id = 2;
    // A record marked as a cloud user reports success but changes nothing, even with a local
    // user's id: "new" still passes for id 2 afterwards.
    cloud.clouduser = 1;
    cloud.password = "ignored";
    EXPECT_EQ(store.SetUserPassword(cloud), 0);
    EXPECT_TRUE(store.CheckUserPassword("new", 2));
}

TEST_F(UserStoreTest, CloudPasswordIsSealedAndReLoginSendsThePlainOne)
{
    UserStore store = Store();
    SetCurrentUser(MakeUser(2, "admin", 1));
    UserList list;
    ASSERT_EQ(store.LoadUsers(list), 0);
    int32_t id = 0;
    // The last argument asks for a login at the service before the account is stored. With false,
    // as in other tests, the account is added without one.
    ASSERT_EQ(store.AddCloudUser(list, "me@cloud", "s3cret pw", &id, true), 0);
    EXPECT_EQ(StoredPwd(id).rfind("sealed1:", 0), 0u);
    EXPECT_EQ(StoredPwd(id).find("s3cret"), std::string::npos);

    // A new run: the cloud user loads with its password and is logged in.
    UserList run;
    ASSERT_EQ(store.LoadUsers(run), 0);
    ASSERT_TRUE(run.Find(id));
    EXPECT_EQ(run.Find(id)->password, "s3cret pw");
    // The login state belongs to the run and is not restored from the table, so the loaded user
    // waits for CloudReLogin.
    EXPECT_EQ(run.Find(id)->cloud_logged_in, 0);
    UserRef entry;
    // Starting at -1 shows that the call really sets done: 0 while it had a user to handle, 1 when
    // none was left.
    int done = -1;
    ASSERT_EQ(store.CloudReLogin(run, &entry, &done), 0);
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry.id(), id);
    EXPECT_EQ(entry.Record().cloud_logged_in, 1);
    const std::vector<testsupport::CloudCall> calls = script_->Calls();
    ASSERT_GE(calls.size(), 2u);
    // Adding the account already recorded calls of its own, so the last two are read from the end:
    // SetAccount, then Login. The size check above keeps the index in range.
    const testsupport::CloudCall& set = calls[calls.size() - 2];
    EXPECT_EQ(set.what, "SetAccount");
    EXPECT_EQ(set.account, "me@cloud");
    EXPECT_EQ(set.password, "s3cret pw");
    EXPECT_EQ(calls.back().what, "Login");
    EXPECT_EQ(calls.back().host, CloudHosts{}.second);
    EXPECT_EQ(calls.back().port, 8090);
    // Lets go of the entry before the same UserRef is used for the next call, which must come back
    // empty.
    entry.Release();
    // Nothing left to log in.
    ASSERT_EQ(store.CloudReLogin(run, &entry, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(entry);
}

// A refused account or password removes the user's row and list entry, while a network or service
// error keeps both for another try. In each case the call returns the login's own result, hands
// out no entry and leaves done at 0.
TEST_F(UserStoreTest, CloudLoginFailuresTable)
{
    struct Case {
        const char* what;
        int login_result;
        bool removed;  // the account row and entry go
    };
    const Case cases[] = {
        {"no such cloud account", kAppCloudNoAccount, true},
        {"wrong cloud password", kAppCloudWrongPassword, true},
        {"network down: tried again later", kAppNetworkError, false},
        {"service error", kAppCloudServiceError, false},
    };
    settings_.cloud_server = 1;  // first host, port 8080
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserStore store = Store();
        SetCurrentUser(MakeUser(2, "admin", 1));
        UserList list;
        int32_t id = 0;
        ASSERT_EQ(store.AddCloudUser(list, std::string("acct-") + c.what, "pw", &id, false), 0);
        // CloudReLogin picks entries whose flag is 0, so clearing it makes this account the one to
        // be tried.
        list.Update(id, [](UserRecord& r) { r.cloud_logged_in = 0; });
        db_->Execute("INSERT INTO areatable (userid, name) VALUES (?1, 'cloud area')", {id});
        db_->Execute("INSERT INTO devtable (userid, alias) VALUES (?1, 'cam')", {id});
        script_->Queue("Login", {c.login_result});
        UserRef entry;
        int done = -1;
        EXPECT_EQ(store.CloudReLogin(list, &entry, &done), c.login_result);
        EXPECT_EQ(done, 0);
        EXPECT_FALSE(entry);
        EXPECT_EQ(script_->Calls().back().port, 8080);
        EXPECT_EQ(bool(list.Find(id)), !c.removed);
        EXPECT_EQ(Count("SELECT count(*) FROM usertable WHERE id = ?1", {id}), c.removed ? 0 : 1);
        // Even when the user's row goes, its areas and devices stay: a failed login must not cost
        // the user their data.
        EXPECT_EQ(Count("SELECT count(*) FROM areatable WHERE userid = ?1", {id}), 1);
        EXPECT_EQ(Count("SELECT count(*) FROM devtable WHERE userid = ?1", {id}), 1);
        if (!c.removed) {
            EXPECT_EQ(list.Find(id)->cloud_logged_in, 0);  // chosen again next time
        }
        // The cases share one database, so the account goes here together with its area and device
        // rows before the next case counts its own.
        store.DeleteUsers({id}, false);
    }
}

TEST_F(UserStoreTest, CloudAccountSettingOffDoesNothing)
{
    // With the setting off even a cloud row already in the table is not counted. Adding reports
    // success but leaves id at -5, and a re-login says done at once, so a loop waiting for done
    // still ends.
    settings_.cloud_account = 0;
    UserStore store = Store();
    SetCurrentUser(MakeUser(2, "admin", 1));
    UserList list;
    AddRow("cloud", "", 1, 1);
    ASSERT_EQ(store.LoadUsers(list), 0);
    EXPECT_EQ(store.CountCloudUsers(list), 0);
    int32_t id = -5;
    EXPECT_EQ(store.AddCloudUser(list, "acct", "pw", &id, true), 0);
    EXPECT_EQ(id, -5);
    UserRef entry;
    int done = 0;
    EXPECT_EQ(store.CloudReLogin(list, &entry, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(script_->Calls().empty());
    // The three rows are root, admin and the planted one; the add wrote nothing.
    EXPECT_EQ(Count("SELECT count(*) FROM usertable"), 3);
}

TEST_F(UserStoreTest, CloudUserAddRefusedByTheServiceOrWithoutAKey)
{
    UserStore store = Store();
    SetCurrentUser(MakeUser(2, "admin", 2));
    UserList list;
    // The scripted refusal comes back as the result of the add, and no cloud row may be left in
    // the table.
    script_->Queue("Login", {kAppCloudWrongPassword});
    int32_t id = 0;
    EXPECT_EQ(store.AddCloudUser(list, "acct", "bad", &id, true), kAppCloudWrongPassword);
    EXPECT_EQ(Count("SELECT count(*) FROM usertable WHERE clouduser = 1"), 0);

    // Without a key the cloud password cannot be sealed: refused, not stored.
    std::unique_ptr<LocalDatabase> keyless = MakeDb(false, "keyless.sqlite");
    UserStore plain = Store(keyless.get());
    // No login is asked for here, so the refusal comes from the storing step alone.
    EXPECT_EQ(plain.AddCloudUser(list, "acct", "pw", &id, false), kAppDatabaseError);
    EXPECT_EQ(list.Entries().size(), 0u);
    int32_t n = -1;
    // Count() reads db_, so the second database is queried directly.
    keyless->QueryInt("SELECT count(*) FROM usertable WHERE clouduser = 1", {}, &n);
    EXPECT_EQ(n, 0);
}

// The flag decides about the data: with true, user a loses only its own row; with false, the areas
// and devices of user b go too. The area with id 1 is spared even though its owner, user 2, is
// deleted in that call.
TEST_F(UserStoreTest, DeleteUsersKeepsTheDefaultAreaAndDataOnRequest)
{
    UserStore store = Store();
    const int32_t a = AddRow("a", "", 3);
    const int32_t b = AddRow("b", "", 3);
    for (int32_t id : {a, b}) {
        db_->Execute("INSERT INTO areatable (userid, name) VALUES (?1, 'area')", {id});
        db_->Execute("INSERT INTO devtable (userid, alias) VALUES (?1, 'cam')", {id});
    }
    ASSERT_EQ(store.DeleteUsers({a}, true), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM usertable WHERE id = ?1", {a}), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM areatable WHERE userid = ?1", {a}), 1);
    ASSERT_EQ(store.DeleteUsers({b, 2}, false), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM usertable WHERE id IN (?1, 2)", {b}), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM areatable WHERE userid = ?1", {b}), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM devtable WHERE userid = ?1", {b}), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM areatable WHERE id = 1"), 1);  // admin's default area stays
}

// Marking hides an entry from Find and Acquire at once, but a UserRef taken earlier keeps its
// record readable. The entry leaves the count when that UserRef is released. Id 77 is not in the
// list and is passed over.
TEST(UserListTest, DeletedEntryLivesUntilItsLastHolderLetsGo)
{
    UserList list;
    list.Append(MakeUser(5, "five", 0));
    list.Append(MakeUser(6, "six", 0, 1));
    UserRef held = list.Acquire(5);
    ASSERT_TRUE(held);
    UserStore::MarkUsersDeleted(list, {5, 77});
    EXPECT_FALSE(list.Find(5));
    EXPECT_FALSE(list.Acquire(5));
    EXPECT_EQ(list.LocalCount(), 1u);  // held entries still count
    EXPECT_EQ(held.Record().name, "five");
    held.Release();
    // Entry six is a cloud user, so the local count falls to 0 while one entry remains.
    EXPECT_EQ(list.LocalCount(), 0u);
    EXPECT_EQ(list.Entries().size(), 1u);
}

// The cloud synchronisation logs users in while the user-interface thread
// walks the list and deletes entries; run under ThreadSanitizer too.
TEST_F(UserStoreTest, ReLoginAndDeletionsShareTheList)
{
    UserStore store = Store();
    SetCurrentUser(MakeUser(2, "admin", 1));
    UserList list;
    std::vector<int32_t> ids;
    for (int i = 0; i < 12; ++i) {
        int32_t id = 0;
        ASSERT_EQ(store.AddCloudUser(list, "acct" + std::to_string(i), "pw", &id, false), 0);
        list.Update(id, [](UserRecord& r) { r.cloud_logged_in = 0; });
        ids.push_back(id);
    }
    std::atomic<int> logged_in{0};
    std::thread sync([&] {
        int done = 0;
        // Each round logs in at most one user; the loop ends when the store finds none left and
        // sets done.
        while (!done) {
            UserRef entry;
            if (store.CloudReLogin(list, &entry, &done) == 0 && entry)
                ++logged_in;
        }
    });
    // Every second account is deleted while the other thread works: first its row, then its list
    // entry, which may be held by a login at that moment.
    for (size_t i = 0; i < ids.size(); i += 2) {
        store.DeleteUsers({ids[i]}, true);
        UserStore::MarkUsersDeleted(list, {ids[i]});
        (void)list.Entries();
    }
    sync.join();
    EXPECT_EQ(list.Entries().size(), ids.size() / 2);
    // The six accounts left alone must all be logged in. A deleted one may have been logged in
    // before its turn came, so the total can be higher than six.
    EXPECT_GE(logged_in.load(), int(ids.size() / 2));
    EXPECT_EQ(store.CountCloudUsers(list), int(ids.size() / 2));
}

}  // namespace
}  // namespace talvoro
