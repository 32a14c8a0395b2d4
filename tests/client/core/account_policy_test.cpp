// The account management without widgets: who sees and may change which
// accounts, the checks of the two small dialogs, and creating, deleting and
// re-passwording accounts with their log entries and announcements; a
// deleted user's devices and areas leave the registry too (not area 1).
#include "account_policy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "alarm_event.h"
#include "client_test_support.h"
#include "device_registry.h"
#include "fake_device_access.h"
#include "local_database.h"
#include "op_log.h"
#include "recording_port.h"
#include "test_support.h"
#include "text_ids.h"

namespace talvoro {
namespace {

using client_test::RecordingPort;
using testing_support::kTestIterations;
using testing_support::MakeUser;

// Reads the zero-terminated id list of UM_USER_LIST_CHANGED 2 while it is
// lent, as a panel would.
class IdListPort : public RecordingPort {
public:
    // The list must be copied during the call, as it is only lent. The ids 4, 5, 0 give {4, 5},
    // and a list that starts with 0 gives nothing. The two messages carry their parts the other
    // way round: users have the 2 in wparam and the list in lparam, devices the list in wparam and
    // the 2 in lparam.
    bool Relay(const RelayMessage& relay) override
    {
        if (relay.message == kUmUserListChanged && relay.wparam == 2)
            for (auto* p = reinterpret_cast<const int32_t*>(relay.lparam); *p; ++p)
                deleted.push_back(*p);
        // Devices deleted: the same kind of list, in wparam, sent.
        if (relay.message == kUmDeviceListChanged && relay.lparam == 2 && relay.send != 0)
            for (auto* p = reinterpret_cast<const int32_t*>(relay.wparam); *p; ++p)
                devices_gone.push_back(*p);
        // The base class still records the message, so Relays() finds it as well. The list pointer
        // in that record must not be followed afterwards.
        return RecordingPort::Relay(relay);
    }
    std::vector<int32_t> deleted;
    std::vector<int32_t> devices_gone;
};

// Each test gets its own directory and database. The current user is shared by the whole process,
// so it is cleared both before and after a test, and a test that needs one sets it itself.
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_ = testing_support::OpenTestDatabase(temp_.file("db.sqlite"));
        env_.db = db_.get();
        env_.password_iterations = kTestIterations;
        ClearCurrentUser();
    }
    void TearDown() override { ClearCurrentUser(); }

    // admin (2, privilege 1) is made with the database; three more and a
    // cloud user of admin's.
    void AddUsers()
    {
        UserStore store(env_);
        for (auto [name, privilege] : {std::pair{"chief", 1}, {"operator", 2}, {"viewer", 3}}) {
            UserRecord r = MakeUser(0, name, privilege);
            r.password = "pw";
            ASSERT_EQ(store.InsertUser(list_, r), 0);
        }
        // This row is written past the UserStore, so list_ learns of it only through the LoadUsers
        // below.
        ASSERT_EQ(db_->Execute("INSERT INTO usertable (name, pwd, privilege, clouduser, inheritid) VALUES "
                               "('cloud@example.org', '', 1, 1, 2)"),
                  0);
        ASSERT_EQ(store.LoadUsers(list_), 0);
    }
    // Looks in list_, not in the database, and gives 0 for an unknown name. Ids of users about to
    // be deleted must therefore be fetched before the deletion.
    int32_t IdOf(const std::string& name)
    {
        for (const UserRecord& r : list_.Entries())
            if (r.name == name)
                return r.id;
        return 0;
    }
    // Keeps the order of the list, so comparing the result also checks the order.
    std::vector<std::string> Names(const std::vector<UserRecord>& users)
    {
        std::vector<std::string> out;
        for (const auto& u : users)
            out.push_back(u.name);
        return out;
    }
    // A failed query is reported but does not end the test; n then stays -1, which matches no
    // expected count.
    int32_t Count(const std::string& sql)
    {
        int32_t n = -1;
        EXPECT_EQ(db_->QueryInt(sql, {}, &n), 0);
        return n;
    }

    // Members are destroyed from the last to the first, so the database is closed before its
    // directory goes. env_ holds only a plain pointer to db_.
    testsupport::TempDir temp_{"accounts"};
    std::unique_ptr<LocalDatabase> db_;
    UserStoreEnv env_;
    UserList list_;
};

TEST_F(AccountTest, WhoSeesAndMayChangeWhichAccounts)
{
    AddUsers();
    const int32_t admin = IdOf("admin"), chief = IdOf("chief"), op = IdOf("operator"), viewer = IdOf("viewer");
    struct Case {
        const char* name;
        UserRecord current;
        std::vector<std::string> listed;
        std::vector<int> offered;
        bool create;
    };
    // The offered privileges lie strictly below one's own: 0 offers 1 to 3, 1 offers 2 and 3, 3
    // offers none. Privilege 2 is offered 3 and still may not create, so CanCreate has to be asked
    // separately. The cloud user is in none of the lists.
    const Case cases[] = {
        {"privilege 0", MakeUser(1, "root", 0), {"admin", "chief", "operator", "viewer"}, {1, 2, 3}, true},
        {"privilege 1: no root, no cloud users", MakeUser(admin, "admin", 1), {"admin", "chief", "operator", "viewer"},
         {2, 3}, true},
        {"privilege 2: only itself", MakeUser(op, "operator", 2), {"operator"}, {3}, false},
        {"privilege 3: only itself", MakeUser(viewer, "viewer", 3), {"viewer"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AccountPolicy policy(c.current);
        EXPECT_EQ(Names(policy.Listed(list_)), c.listed);
        EXPECT_EQ(policy.OfferedPrivileges(), c.offered);
        EXPECT_EQ(policy.CanCreate(), c.create);
    }

    const AccountPolicy manager(MakeUser(admin, "admin", 1));
    // chief has the same privilege as admin and may be deleted all the same; only one's own row is
    // barred.
    EXPECT_TRUE(manager.CanDelete({chief, op}));
    // One barred row refuses the whole selection, although op alone would be allowed.
    EXPECT_FALSE(manager.CanDelete({op, admin})) << "one's own row";
    EXPECT_FALSE(manager.CanDelete({}));
    EXPECT_TRUE(manager.CanModify({op}));
    // Modifying takes a single row, unlike deleting, which accepts several.
    EXPECT_FALSE(manager.CanModify({op, viewer}));
    EXPECT_FALSE(manager.NeedsOldPassword());
    const AccountPolicy peer(MakeUser(op, "operator", 2));
    EXPECT_FALSE(peer.CanDelete({viewer}));
    EXPECT_FALSE(peer.CanModify({viewer}));
    EXPECT_TRUE(peer.CanModify({op}));
    EXPECT_TRUE(peer.NeedsOldPassword());
}

TEST_F(AccountTest, TheDialogsChecksAndTheirTexts)
{
    AddUsers();
    const UserStore store(env_);
    const AccountPolicy manager(MakeUser(IdOf("admin"), "admin", 1));
    // Each refused row breaks one rule only, so the returned text shows which check answered. The
    // two taken names come with matching passwords for that reason.
    const struct {
        const char* name;
        std::string user, password, confirm;
        int text;
    } accounts[] = {
        {"empty name", "", "a", "a", account_text::kEmptyName},
        {"passwords differ", "new", "a", "b", account_text::kPasswordsDiffer},
        {"name taken, other case", "CHIEF", "a", "a", account_text::kNameExists},
        {"root's name", "root", "", "", account_text::kNameExists},
        {"empty password allowed", "new", "", "", 0},
    };
    for (const auto& c : accounts)
        EXPECT_EQ(manager.CheckNewAccount(c.user, c.password, c.confirm, store), c.text) << c.name;

    // The empty old password is passed over because NeedsOldPassword() is false for this user.
    EXPECT_EQ(manager.CheckNewPassword("", "x", "x", store), 0) << "no old password for a manager";
    const AccountPolicy peer(MakeUser(IdOf("operator"), "operator", 2));
    // The new passwords match here, so only the old one can be the cause. The next line turns this
    // round, with the right old password and two that differ.
    EXPECT_EQ(peer.CheckNewPassword("wrong", "x", "x", store), account_text::kWrongOldPassword);
    EXPECT_EQ(peer.CheckNewPassword("pw", "x", "y", store), account_text::kPasswordsDiffer);
    EXPECT_EQ(peer.CheckNewPassword("pw", "x", "x", store), 0);
}

TEST_F(AccountTest, CreatingUpToSixteenLocalAccountsLoggedAndAnnounced)
{
    // The new database already holds admin, who counts towards the limit of sixteen.
    UserStore(env_).LoadUsers(list_);
    SetCurrentUser(MakeUser(2, "admin", 1));
    RecordingPort port;
    const AccountActions actions(list_, env_, nullptr);
    UserRecord refused = MakeUser(0, "boss", 1);
    EXPECT_EQ(actions.Create(refused), kAppParameterError) << "privilege 1 makes 2 and 3 only";
    // 2 to 16 makes fifteen accounts, which with admin are sixteen. The next one must fail with
    // kAppUserLimit.
    for (int i = 2; i <= 16; ++i) {
        UserRecord r = MakeUser(0, "user" + std::to_string(i), 3);
        r.password = "pw";
        ASSERT_EQ(actions.Create(r), 0) << i;
        // Create writes the new id back into the record; 2 is already admin's.
        EXPECT_GT(r.id, 2);
        EXPECT_TRUE(list_.Find(r.id));
        // r still carries "pw", but the entry in the list must not keep the password.
        EXPECT_TRUE(list_.Find(r.id)->password.empty());
    }
    UserRecord seventeenth = MakeUser(0, "user17", 3);
    EXPECT_EQ(actions.Create(seventeenth), kAppUserLimit);
    // The condition leaves out privilege 0, which does not count towards the limit.
    EXPECT_EQ(Count("SELECT count(*) FROM usertable WHERE privilege > 0"), 16);
    const auto added = port.Relays(kUmUserListChanged);
    // Fifteen and not seventeen: neither the refused "boss" nor "user17" was announced, and the
    // log entries below agree.
    ASSERT_EQ(added.size(), 15u);
    EXPECT_EQ(added[0].send, 1);
    EXPECT_EQ(added[0].wparam, 1);
    const auto logged = port.Posts(kMainWindow, kUmOpLogWrite);
    ASSERT_EQ(logged.size(), 15u);
    const auto* entry = dynamic_cast<const OpLogPayload*>(logged[0].payload.get());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->entry.appaction, oplog::kUserAdded);
    EXPECT_EQ(entry->entry.append, "user2");
    EXPECT_EQ(entry->entry.optname, "admin");

    // A user who does not manage creates nobody.
    SetCurrentUser(MakeUser(3, "user2", 2));
    // Privilege 3 is among those offered to privilege 2, so this refusal comes from the right to
    // create and not from the privilege asked for.
    UserRecord more = MakeUser(0, "more", 3);
    EXPECT_EQ(actions.Create(more), kAppParameterError);
}

TEST_F(AccountTest, DeletingUsersTakesTheirDevicesAndAreasOutOfTheRegistryButNeverAreaOne)
{
    AddUsers();
    const int32_t op = IdOf("operator"), viewer = IdOf("viewer");
    // operator's own area 5, a device there and one in area 1 (which he
    // made); admin's device stays.
    ASSERT_EQ(db_->Execute("UPDATE areatable SET userid = ?1 WHERE id = 1", {op}), 0);
    ASSERT_EQ(db_->Execute("INSERT INTO areatable (id, name, userid) VALUES (5, 'yard', ?1)", {op}), 0);
    // Writes the device row directly and returns its new row id. ?3 is used twice, so the alias
    // equals the mac, and the differing macs keep the rows apart.
    auto add_device = [&](int area, int user, const std::string& mac) {
        int64_t id = 0;
        EXPECT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                               "account, pwd, port, http_port) VALUES (?1, ?2, 1, 0, 3, ?3, ?3, '10.0.0.9', 'admin', "
                               "'', 6060, 80)",
                               {area, user, mac}, &id),
                  0);
        return int32_t(id);
    };
    // The three cover different cases: a device in an area that goes too, a device of the deleted
    // user in an area that stays, and a device of another user in that same area.
    const int32_t in_yard = add_device(5, op, "02-00-00-00-00-01");
    const int32_t in_default = add_device(1, op, "02-00-00-00-00-02");
    const int32_t admins = add_device(1, 2, "02-00-00-00-00-03");

    client_test::FakeDeviceAccess fake;
    ProcessFlag library, panels;  // never set: the workers wait, nothing logs in
    auto context = std::make_shared<DeviceContext>();
    context->access = &fake;
    context->library_ready = &library;
    context->panels_ready = &panels;
    context->app_settings = [] { return AppSettings{}; };
    DeviceRegistryOptions o;
    o.context = context;
    o.database = db_.get();
    DeviceRegistry registry(o);
    // The registry reads the database here, so the rows above must be in place first. Rows added
    // by SQL later would not be noticed.
    ASSERT_EQ(registry.LoadAreas(), 0);
    ASSERT_EQ(registry.LoadDevices(), 0);

    SetCurrentUser(MakeUser(2, "admin", 1));
    // Made after the loading, so that only messages from the deletions are recorded.
    IdListPort port;
    const AccountActions actions(list_, env_, &registry);
    int text = 0;
    // The operator could be deleted, but admin's own id in the list refuses the whole call. The
    // count of six below shows that nothing was deleted in part.
    EXPECT_EQ(actions.Delete({op, 2}, &text), -1) << "not one's own row";
    EXPECT_EQ(text, account_text::kFailed);
    EXPECT_EQ(actions.Delete({}, &text), -1);
    EXPECT_EQ(text, account_text::kNoneSelected);
    EXPECT_EQ(Count("SELECT count(*) FROM usertable"), 6);

    ASSERT_EQ(actions.Delete({op, viewer}, &text), 0);
    // The ids arrive in one list, in the order they were passed to Delete.
    EXPECT_EQ(port.deleted, (std::vector<int32_t>{op, viewer}));
    EXPECT_FALSE(list_.Find(op));
    EXPECT_FALSE(list_.Find(viewer));
    EXPECT_EQ(Count("SELECT count(*) FROM usertable"), 4);
    // The one device left is admin's in area 1.
    EXPECT_EQ(Count("SELECT count(*) FROM devtable"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM areatable WHERE id = 1"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM areatable WHERE id = 5"), 0);

    // The registry follows the database at once.
    EXPECT_FALSE(registry.FindDevice(in_yard));
    // The device goes with its owner although its area stays.
    EXPECT_FALSE(registry.FindDevice(in_default));
    EXPECT_TRUE(registry.FindDevice(admins));
    EXPECT_FALSE(registry.FindArea(5));
    EXPECT_TRUE(registry.FindArea(1));
    // Device deletions have a list pointer in wparam, which cannot be compared with an id. They
    // are left out of the first loop and added from devices_gone as pairs of id and 2.
    std::vector<std::pair<intptr_t, intptr_t>> changes, closes;
    for (const auto& m : port.Relays(kUmDeviceListChanged))
        if (m.lparam != 2)
            changes.push_back({m.wparam, m.lparam});
    for (const int32_t id : port.devices_gone)
        changes.push_back({id, 2});
    for (const auto& m : port.Relays(kUmCloseDeviceStreams))
        closes.push_back({m.send, m.lparam});
    // Both sides are sorted because the order of the messages is not part of the check. Equal
    // vectors also rule out extra or repeated messages.
    std::sort(changes.begin(), changes.end());
    std::vector<std::pair<intptr_t, intptr_t>> want_changes = {{in_yard, 2}, {in_default, 2}, {5, 4}, {5, 5}};
    std::sort(want_changes.begin(), want_changes.end());
    EXPECT_EQ(changes, want_changes);
    // Only the number is compared: two, as many as the devices removed.
    EXPECT_EQ(closes.size(), 2u);
    const auto logged = port.Posts(kMainWindow, kUmOpLogWrite);
    ASSERT_EQ(logged.size(), 2u);
    // One entry is written for each user, in the order of the ids, so the second names viewer.
    EXPECT_EQ(dynamic_cast<const OpLogPayload*>(logged[1].payload.get())->entry.append, "viewer");
    EXPECT_EQ(dynamic_cast<const OpLogPayload*>(logged[1].payload.get())->entry.appaction, oplog::kUserDeleted);

    // Privilege 2 deletes nobody, not even with the ids in hand.
    SetCurrentUser(MakeUser(IdOf("chief") + 100, "someone", 2));
    EXPECT_EQ(actions.Delete({IdOf("chief")}, &text), -1);
    // Had chief been deleted, IdOf would give 0 and Find would have nothing to return.
    EXPECT_TRUE(list_.Find(IdOf("chief")));
}

TEST_F(AccountTest, ChangingAPasswordIsLoggedAndOnlyOwnForPeers)
{
    AddUsers();
    const UserStore store(env_);
    RecordingPort port;
    const AccountActions actions(list_, env_, nullptr);
    SetCurrentUser(MakeUser(IdOf("operator"), "operator", 2));
    int text = 0;
    // A copy, so setting the password on it leaves the entry in list_ as it is.
    UserRecord other = *list_.Find(IdOf("viewer"));
    other.password = "taken";
    EXPECT_EQ(actions.ChangePassword(other, &text), -1);
    EXPECT_EQ(text, account_text::kFailed);
    // The old password must still fit, which shows that the refusal came before anything was
    // written.
    EXPECT_TRUE(store.CheckUserPassword("pw", other.id));
    UserRecord own = *list_.Find(IdOf("operator"));
    own.password = "new";
    EXPECT_EQ(actions.ChangePassword(own, &text), 0);
    EXPECT_TRUE(store.CheckUserPassword("new", own.id));
    const auto logged = port.Posts(kMainWindow, kUmOpLogWrite);
    // Only the successful change is logged; the refused one leaves no entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(dynamic_cast<const OpLogPayload*>(logged[0].payload.get())->entry.appaction, oplog::kPasswordChanged);
}

}  // namespace
}  // namespace talvoro
