// The device list workers over the real registry (a temporary database) and
// the scripted device access library: adding probed devices (the limits,
// the single add's test login), deleting (the panels hear first), modifying
// (what reaches the session, a device gone meanwhile), the automatic add
// (the default logins in order, the failure rule, exclusions, the default
// area, the kept login) and its thread, and the device-count warning.
#include "device_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app_settings.h"
#include "device_page_model.h"
#include "english_home.h"
#include "device_registry.h"
#include "device_session.h"
#include "fake_cloud_client.h"
#include "fake_device_access.h"
#include "language.h"
#include "local_database.h"
#include "recording_port.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "text_ids.h"
#include "user_store.h"

using namespace talvoro;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new client_test::EnglishHomeEnvironment("device_workers_home"));

// Stands in for the window side of a worker and keeps its callbacks in the order they came, so a
// test can compare the whole sequence at once. The mutex covers the writes; tests read the vectors
// without it, after the worker function has returned.
struct UiLog {
    std::mutex mutex;
    std::vector<std::string> calls;  // "busy", "idle", "wake", or a box's text
    // The full models, for tests that look beyond the order of calls. Clearing calls leaves these
    // in place.
    std::vector<MessageBoxModel> boxes;

    // The callbacks capture this, so the log must outlive each WorkerUi it hands out.
    WorkerUi Ui()
    {
        WorkerUi ui;
        ui.show_busy = [this] { Add("busy"); };
        ui.hide_busy = [this] { Add("idle"); };
        ui.wake_probe = [this] { Add("wake"); };
        // Writes both vectors under one lock. It must not go through Add() while holding it,
        // because std::mutex is not recursive and the thread would block on itself.
        ui.show_box = [this](const MessageBoxModel& box) {
            std::lock_guard lock(mutex);
            boxes.push_back(box);
            calls.push_back("box: " + box.text);
        };
        return ui;
    }
    void Add(std::string s)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(s));
    }
};

// Expected box text for a code, taken from the same ErrorBox lookup and client language as the
// product code. A code without a box gives an empty string.
std::string ErrorText(int code)
{
    std::optional<MessageBoxModel> box = ErrorBox(ClientLanguage(), code);
    return box ? box->text : "";
}

// Fixture in two steps: Open() prepares the database and the current user, Load() builds the
// registry from the rows. Tests insert their devices between the two, since LoadDevices() runs
// once per Load().
class WorkersTest : public ::testing::Test {
protected:
    void SetUp() override { Open(true); }
    void TearDown() override
    {
        // The hooks hold a test's locals; the registry's end still posts and logs out.
        port_.SetHook({});
        fake_.SetHook("UserLogin", nullptr);
        fake_.SetHook("UserLogout", nullptr);
        // Destroyed by hand because port_ is declared after registry_ and would otherwise go
        // first, while the registry's end still posts messages.
        registry_.reset();
        ClearCurrentUser();
    }

    // May run again in one test: the directory belongs to the fixture, so the same key and
    // database files are opened once more. Reset registry_ before that, because it holds a raw
    // pointer to the database that is replaced here.
    void Open(bool with_area)
    {
        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        LocalDatabaseOptions o;
        o.path = dir_.file("db.sqlite");
        o.secrets = &*box_;
        o.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(o);
        ASSERT_TRUE(db_->Open());
        // SQLite then no longer waits for the disk to sync. That costs durability after a power
        // loss, which a temporary database does not need.
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
        // OR IGNORE keeps a second Open() on the same file from failing on area 1, which is
        // already there.
        if (with_area)
            ASSERT_EQ(db_->Execute("INSERT OR IGNORE INTO areatable (id, userid, name) VALUES (1, 2, 'default area')"),
                      0);
        else
            ASSERT_EQ(db_->Execute("DELETE FROM areatable"), 0);
        // Id 2 has to agree with the userid of the inserted areas and devices and with
        // current_user_id in Load().
        UserRecord admin;
        admin.id = 2;
        admin.name = "admin";
        SetCurrentUser(admin);
    }
    // Loads the registry after the rows a test put into the database.
    void Load(UserList* users = nullptr, CloudClientFactory cloud = {}, int cloud_account = 0)
    {
        // The context and the options take raw pointers to fixture members, so the registry must
        // be gone before any of those members is replaced or destroyed.
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;  // set by tests that want sessions logged in
        context->panels_ready = &panels_;
        context->worker_wait_ms = 50;
        context->flag_wait_ms = 50;
        // Captures the account by value, because the lambda outlives this call.
        context->app_settings = [cloud_account] {
            AppSettings a;
            a.cloud_account = cloud_account;
            return a;
        };
        RegisterCoreSessionExecutors(executors_);
        context->executors = &executors_;
        DeviceRegistryOptions r;
        r.context = context;
        r.database = db_.get();
        r.current_user_id = [] { return 2; };
        r.users = users;
        r.cloud = std::move(cloud);
        r.language_id = [] { return std::string("0409"); };
        registry_ = std::make_unique<DeviceRegistry>(r);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);
    }
    // Puts a device row straight into the table and returns its row id, which is the id
    // FindDevice() takes after Load(). A registry that is already loaded does not pick the row up
    // here.
    int32_t InsertDevice(const std::string& ip, const std::string& mac, const std::string& password = "")
    {
        int64_t id = 0;
        // ?1 is used twice, so the alias equals the address. An empty password is stored as it is;
        // any other is sealed first, as the registry expects to unseal it on loading.
        EXPECT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                               "account, pwd, port, http_port) VALUES (1, 2, 1, 0, 1, ?1, ?2, ?1, 'admin', ?3, "
                               "6060, 80)",
                               {ip, mac, password.empty() ? std::string() : db_->SealSecret(password)}, &id),
                  0);
        return int32_t(id);
    }
    // A camera with the fields an add needs. Area 1 is the one Open(true) inserts.
    static ProbeEntry Probed(const std::string& ip, const std::string& mac)
    {
        ProbeEntry e;
        e.record.address = ip;
        e.record.mac = mac;
        e.record.account = "admin";
        e.record.password = "pw";
        e.record.area_id = 1;
        e.record.channel_count = 1;
        e.record.device_type = kDeviceCamera;
        e.record.port = 6060;
        return e;
    }
    // Ids from the messages that were posted, not sent: an added device travels as a plain number
    // in wparam, so nothing has to stay alive for the receiver.
    std::vector<intptr_t> Added() const
    {
        std::vector<intptr_t> ids;
        for (const auto& m : port_.Relays(kUmDeviceListChanged))
            if (m.lparam == kDeviceListAdded && m.send == 0)
                ids.push_back(m.wparam);
        return ids;
    }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // directory outlives the database in it, and box_ outlives db_, which points to it.
    testsupport::TempDir dir_{"device_workers"};
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    FakeDeviceAccess fake_;
    SessionExecutorTable executors_;
    // Both flags start unset, so sessions stay logged out until a test sets them after Load().
    ProcessFlag library_;
    ProcessFlag panels_;
    std::unique_ptr<DeviceRegistry> registry_;
    RecordingPort port_;
    UiLog ui_;
};

// Each row fills the table, loads a fresh registry and compares the full sequence of callbacks. A
// box comes after the busy display is gone, and the probe is woken last, whether or not the add
// worked.
TEST_F(WorkersTest, AddProbedDevices)
{
    struct Case {
        const char* name;
        int registered;  // devices in the database first
        std::vector<ProbeEntry> entries;
        int login_result;  // the test login's answer
        size_t added;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"three, the second refused: first and third added, no box",
         1,
         {Probed("10.0.0.11", "00-00-00-00-01-11"), Probed("10.0.0.100", "00-00-00-00-01-12"),
          Probed("10.0.0.13", "00-00-00-00-01-13")},
         0,
         2,
         {"busy", "idle", "wake"}},
        {"one whose test login fails shows 10213",
         0,
         {Probed("10.0.0.11", "00-00-00-00-01-11")},
         kLoginWrongPassword,
         0,
         {"busy", "idle", "box: " + ErrorText(kLoginWrongPassword), "wake"}},
        {"64 registered: the first stops the run with -53",
         64,
         {Probed("10.0.0.11", "00-00-00-00-01-11"), Probed("10.0.0.12", "00-00-00-00-01-12")},
         0,
         0,
         {"busy", "idle", "box: " + ErrorText(kAppDeviceLimit), "wake"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old registry goes before its rows are deleted, so no session is left working on
        // them.
        registry_.reset();
        ASSERT_EQ(db_->Execute("DELETE FROM devtable"), 0);
        for (int i = 0; i < c.registered; ++i) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "00-00-00-00-00-%02X", i);
            InsertDevice("10.0.0." + std::to_string(100 + i), mac);
        }
        Load();
        port_.Clear();
        ui_.calls.clear();
        fake_.ClearCalls();
        // Queued just where a login will use it. With several entries no test login takes place,
        // and the answer would be left over.
        if (c.entries.size() == 1)
            fake_.QueueResult("UserLogin", c.login_result);
        RunAddProbedDevices(*registry_, c.entries, ui_.Ui());
        EXPECT_EQ(Added().size(), c.added);
        EXPECT_EQ(ui_.calls, c.calls);
        int count = 0;
        registry_->CountDevices(&count);
        EXPECT_EQ(count, c.registered + int(c.added));
        // Only a single entry is test-logged in.
        EXPECT_EQ(fake_.Count("UserLogin"), c.entries.size() == 1 ? 1 : 0);
    }
}

// The hook looks at the registry while the message is being delivered, which is the one moment
// that shows the order: the panels must be able to look up both devices before they disappear.
TEST_F(WorkersTest, DeleteTellsThePanelsBeforeTheRowsGo)
{
    const int32_t a = InsertDevice("10.0.0.2", "00-00-00-00-00-02");
    const int32_t b = InsertDevice("10.0.0.3", "00-00-00-00-00-03");
    Load();
    std::vector<int32_t> told;
    bool listed_when_told = false;
    port_.SetHook([&](const RecordingPort::Message& m) {
        if (m.message != kUmDeviceListChanged || m.lparam != kDeviceListDeleted)
            return;
        EXPECT_EQ(m.send, 1);  // the list lives on the worker's stack
        // wparam is the address of an id list that ends with 0. It is copied here because the
        // pointer is good just for the duration of the send.
        for (auto* id = reinterpret_cast<const int32_t*>(m.wparam); *id != 0; ++id)
            told.push_back(*id);
        listed_when_told = registry_->FindDevice(a) && registry_->FindDevice(b);
    });
    RunDeleteDevices(*registry_, {a, b}, ui_.Ui());
    EXPECT_EQ(told, (std::vector<int32_t>{a, b}));
    EXPECT_TRUE(listed_when_told);
    EXPECT_FALSE(registry_->FindDevice(a));
    EXPECT_FALSE(registry_->FindDevice(b));
    // Starts at -1 so that the expected 0 has to come from the query.
    int32_t rows = -1;
    ASSERT_EQ(db_->QueryInt("SELECT COUNT(*) FROM devtable", {}, &rows), 0);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(ui_.calls, (std::vector<std::string>{"busy", "idle", "wake"}));
}

// Follows one change to three places: the record sent to the panels, the live session and the
// database row.
TEST_F(WorkersTest, ModifySavesAndTellsThePanels)
{
    const int32_t id = InsertDevice("10.0.0.2", "00-00-00-00-00-02", "old");
    Load();
    const DeviceRecord old_record = registry_->FindDevice(id)->Record();
    DeviceRecord typed = old_record;
    typed.id = 0;  // the dialog's record: the worker gives it the device's id
    typed.alias = "porch";
    typed.password = "new";
    DeviceRecord told;
    port_.SetHook([&](const RecordingPort::Message& m) {
        if (m.message == kUmDeviceListChanged && m.lparam == kDeviceListModified) {
            EXPECT_EQ(m.send, 1);
            // Copied inside the hook, since the pointer is valid only while the message is being
            // sent.
            told = *reinterpret_cast<const DeviceRecord*>(m.wparam);
        }
    });
    ASSERT_EQ(RunModifyDevice(*registry_, old_record, typed, ui_.Ui()), 0);
    EXPECT_EQ(told.id, id);
    EXPECT_EQ(told.alias, "porch");
    const DeviceRecord now = registry_->FindDevice(id)->Record();
    EXPECT_EQ(now.alias, "porch");
    EXPECT_EQ(now.password, "new");
    int32_t stored = 0;
    ASSERT_EQ(db_->QueryInt("SELECT COUNT(*) FROM devtable WHERE alias = 'porch' AND id = ?1", {id}, &stored), 0);
    EXPECT_EQ(stored, 1);
    // Not online: no streams closed, the session only woken.
    EXPECT_TRUE(port_.Relays(kUmCloseDeviceStreams).empty());
    // Unlike adding and deleting, modifying does not wake the probe.
    EXPECT_EQ(ui_.calls, (std::vector<std::string>{"busy", "idle"}));
}

// Removes the device from within the worker's own message, after the save and before the session
// is updated. The worker must then find no session, close no streams and still return 0.
TEST_F(WorkersTest, ModifyOfADeviceDeletedMeanwhileLeavesItAlone)
{
    const int32_t id = InsertDevice("10.0.0.2", "00-00-00-00-00-02");
    Load();
    const DeviceRecord old_record = registry_->FindDevice(id)->Record();
    DeviceRecord typed = old_record;
    typed.address = "10.0.0.9";
    port_.SetHook([&](const RecordingPort::Message& m) {
        // The lparam test also keeps the hook from reacting to messages that the removal itself
        // may cause.
        if (m.message == kUmDeviceListChanged && m.lparam == kDeviceListModified)
            registry_->RemoveDevices({id});
    });
    ASSERT_EQ(RunModifyDevice(*registry_, old_record, typed, ui_.Ui()), 0);
    EXPECT_TRUE(port_.Relays(kUmCloseDeviceStreams).empty());
    EXPECT_FALSE(registry_->FindDevice(id));
}

// With the table gone the save fails, and the checks show that saving comes first: no message
// reaches the panels and the session keeps its empty password.
TEST_F(WorkersTest, ModifyThatCannotBeSavedShowsTheCode)
{
    const int32_t id = InsertDevice("10.0.0.2", "00-00-00-00-00-02");
    Load();
    const DeviceRecord old_record = registry_->FindDevice(id)->Record();
    DeviceRecord typed = old_record;
    typed.password = "new";
    ASSERT_EQ(db_->Execute("DROP TABLE devtable"), 0);
    EXPECT_EQ(RunModifyDevice(*registry_, old_record, typed, ui_.Ui()), kAppDatabaseError);
    EXPECT_EQ(ui_.calls, (std::vector<std::string>{"busy", "idle", "box: " + ErrorText(kAppDatabaseError)}));
    EXPECT_TRUE(port_.Relays(kUmDeviceListChanged).empty());
    EXPECT_EQ(registry_->FindDevice(id)->Record().password, "");  // the session untouched
}

TEST_F(WorkersTest, ModifyOfAnOnlineDevice)
{
    const int32_t id = InsertDevice("10.0.0.2", "00-00-00-00-00-02", "old");
    Load();
    // Set after Load(), so the session already exists and goes online from here.
    library_.Set();
    panels_.Set();
    SessionRef s = registry_->FindDevice(id);
    // WaitFor() looks again as messages arrive. The second IsOnline() covers a session that came
    // online without a further message.
    ASSERT_TRUE(port_.WaitFor([&](const auto&) { return s->IsOnline(); }, 20000) || s->IsOnline());
    const DeviceRecord old_record = s->Record();

    // The alias alone: no logout, no streams closed.
    DeviceRecord typed = old_record;
    typed.alias = "porch";
    // A baseline count, so logouts made before the change do not disturb the comparison.
    const int logouts = fake_.Count("UserLogout");
    ASSERT_EQ(RunModifyDevice(*registry_, old_record, typed, ui_.Ui()), 0);
    EXPECT_TRUE(port_.Relays(kUmCloseDeviceStreams).empty());
    EXPECT_EQ(fake_.Count("UserLogout"), logouts);

    // The password: streams closed, logged out, logged in with the new one.
    // The hook runs on the session's thread, after the call is counted:
    // what it saw is read once it has said so.
    std::mutex m;
    std::condition_variable seen;
    std::string password_at_logout;
    fake_.SetHook("UserLogout", [&](const client_test::DeviceCall&) {
        std::lock_guard lock(m);
        // Keeps the password seen at the first logout; later logouts do not replace it. Finding
        // "new" there shows that the session's record changes before the old login is closed.
        if (password_at_logout.empty())
            password_at_logout = s->Record().password;
        seen.notify_all();
    });
    DeviceRecord changed = s->Record();
    changed.password = "new";
    ASSERT_EQ(RunModifyDevice(*registry_, s->Record(), changed, ui_.Ui()), 0);
    EXPECT_EQ(client_test::CountRelays(port_.Messages(), kUmCloseDeviceStreams, 0, id), 1);
    {
        std::unique_lock lock(m);
        // The wait is needed because the worker returns without waiting for the session's thread
        // to log out.
        ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(20), [&] { return !password_at_logout.empty(); }));
        EXPECT_EQ(password_at_logout, "new");
    }
    // Later logouts (the registry's end) must not reach this test's stack.
    fake_.SetHook("UserLogout", nullptr);
    // Released after the hook is gone, because the hook reads s.
    s = {};
}

// ---- The automatic add ----

class AutoAddTest : public WorkersTest {
protected:
    // Empty on purpose of the table below: each test calls Open() itself and so decides whether an
    // area exists.
    void SetUp() override {}
    // Takes the registry's current address, so it must be called after Load() and again after each
    // new Load().
    AutoAddOptions Options()
    {
        AutoAddOptions o;
        o.registry = registry_.get();
        o.default_area_name = [] { return CtrlText(kDefaultAreaTextId); };
        return o;
    }
    // A probed row as the adder gets it. An ONVIF row has the probed kind, not a camera's, and the
    // account set here is replaced by the default login that succeeds.
    static DeviceRecord Record(int32_t protocol, std::string probe_text = "")
    {
        DeviceRecord r = Probed("10.0.0.50", "00-00-00-00-00-50").record;
        r.protocol = protocol;
        r.device_type = protocol == kProtocolOnvif ? kDeviceOnvifProbed : kDeviceCamera;
        r.account = "admin";
        r.password = "";
        r.probe_text = std::move(probe_text);
        return r;
    }
};

// The rows differ in what a failure means. For K2V, 10209 ends the search and the device is added
// with the first login; for ONVIF the same code counts as a refusal and the second login is tried.
// An exclusion is decided before any login.
TEST_F(AutoAddTest, TriesTheDefaultLoginsInOrder)
{
    const std::vector<DefaultDeviceLogin> logins = {{1, "first", "one"}, {2, "second", "two"}};
    struct Case {
        const char* name;
        int32_t protocol;
        std::vector<int> answers;  // the logins' results in order
        std::string probe_text;
        std::vector<std::string> exclusions;
        AutoAddResult result;
        int logins_tried;
        std::string account;  // of the added device
    };
    // "Acme" is found inside "AcmeVision IPC", and being second in the list is enough. "acme" does
    // not match, so that device is added.
    const Case cases[] = {
        {"K2V refusing the first is added with the second", kProtocolK2V, {kLoginWrongPassword, 0}, "", {},
         kAutoAdded, 2, "second"},
        {"K2V timing out counts as accepted by the first", kProtocolK2V, {10209}, "", {}, kAutoAdded, 1, "first"},
        {"K2V refusing both is not added", kProtocolK2V, {kLoginWrongPassword, kLoginWrongPassword}, "", {},
         kAutoNoLogin, 2, ""},
        {"ONVIF: any failure is a refusal", kProtocolOnvif, {10209, 0}, "", {}, kAutoAdded, 2, "second"},
        {"ONVIF with an excluded trade name", kProtocolOnvif, {0}, "AcmeVision IPC", {"Other", "Acme"},
         kAutoExcluded, 0, ""},
        {"exclusions are case-sensitive", kProtocolOnvif, {0}, "AcmeVision IPC", {"acme"}, kAutoAdded, 1, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry must go before Open() replaces the database it points to.
        registry_.reset();
        Open(true);
        ASSERT_EQ(db_->Execute("DELETE FROM devtable"), 0);
        Load();
        fake_.ClearCalls();
        for (int a : c.answers)
            fake_.QueueResult("UserLogin", a);
        std::vector<std::string> users;
        // library_ stays unset, so sessions do not log in by themselves and the list holds the
        // adder's own tries.
        fake_.SetHook("UserLogin", [&](const client_test::DeviceCall&) { users.push_back(fake_.LastLogin().user); });
        AutoAdder adder(Options());
        EXPECT_EQ(adder.AddOne(Record(c.protocol, c.probe_text), logins, c.exclusions), c.result);
        EXPECT_EQ(int(users.size()), c.logins_tried);
        for (size_t i = 0; i < users.size(); ++i)
            EXPECT_EQ(users[i], logins[i].user);
        const std::vector<intptr_t> added = Added();
        if (c.result == kAutoAdded) {
            ASSERT_EQ(added.size(), 1u);
            EXPECT_EQ(registry_->FindDevice(int32_t(added[0]))->Record().account, c.account);
        } else {
            EXPECT_TRUE(added.empty());
        }
        // Refused tries leave no login behind; an added device's session holds its one.
        registry_.reset();
        EXPECT_TRUE(fake_.OpenLogins().empty());
        port_.Clear();
        fake_.SetHook("UserLogin", nullptr);
    }
}

// Starts with an empty area table. The new area must be announced with a sent message, as its
// record is passed by pointer, and the device must land in it.
TEST_F(AutoAddTest, WithoutAnAreaTheDefaultAreaIsMadeAndAnnounced)
{
    Open(false);
    Load();
    ASSERT_FALSE(registry_->NextArea({}));
    AreaRecord told;
    port_.SetHook([&](const RecordingPort::Message& m) {
        if (m.message == kUmDeviceListChanged && m.lparam == kDeviceListAreaAdded) {
            EXPECT_EQ(m.send, 1);
            told = *reinterpret_cast<const AreaRecord*>(m.wparam);
        }
    });
    AutoAdder adder(Options());
    ASSERT_EQ(adder.AddOne(Record(kProtocolK2V), {{1, "admin", ""}}, {}), kAutoAdded);
    EXPECT_EQ(told.id, 1);
    EXPECT_EQ(told.name, CtrlText(kDefaultAreaTextId));
    EXPECT_EQ(registry_->GetAreaName(1), CtrlText(kDefaultAreaTextId));
    ASSERT_EQ(Added().size(), 1u);
    EXPECT_EQ(registry_->FindDevice(int32_t(Added()[0]))->AreaId(), 1);
    // A second add finds the area and announces none.
    port_.Clear();
    // A different address and MAC, so this add is not refused as a duplicate and really reaches
    // the area lookup.
    DeviceRecord other = Record(kProtocolK2V);
    other.address = "10.0.0.51";
    other.mac = "00-00-00-00-00-51";
    ASSERT_EQ(adder.AddOne(other, {{1, "admin", ""}}, {}), kAutoAdded);
    EXPECT_EQ(client_test::CountRelays(port_.Messages(), kUmDeviceListChanged, 1, kDeviceListAreaAdded), 0);
}

// The login works but the add fails on the duplicate. No session takes the login over, so the
// adder has to close it itself: one login, one logout, none open.
TEST_F(AutoAddTest, AKeptLoginIsLoggedOutWhenTheAddFails)
{
    Open(true);
    InsertDevice("10.0.0.50", "00-00-00-00-00-50");  // the same device: the add is refused
    Load();
    AutoAdder adder(Options());
    EXPECT_EQ(adder.AddOne(Record(kProtocolK2V), {{1, "admin", ""}}, {}), kAutoAddFailed);
    EXPECT_EQ(fake_.Count("UserLogin"), 1);
    EXPECT_EQ(fake_.Count("UserLogout"), 1);
    EXPECT_TRUE(fake_.OpenLogins().empty());
}

// The thread: offered rows while idle, woken, walked; the default logins
// changed and written on another thread meanwhile (run under TSan).
TEST_F(AutoAddTest, ThreadWalksWhatTheProbeOffers)
{
    Open(true);
    Load();
    testsupport::TempDir config("auto_add_config");
    SettingsEnvironment env;
    env.config_dir = config.path();
    env.secrets = &*box_;
    ClientSettings settings(env);
    settings.SetDefaultUsers({{1, "admin", ""}});
    AutoAddOptions o = Options();
    // Given as callbacks, so the adder asks the settings for their present content instead of
    // holding a copy from its construction.
    o.default_logins = [&] { return settings.DefaultUsers(); };
    o.exclusions = [&] { return settings.OnvifBindExclusions(); };
    AutoAdder adder(o);
    adder.Start();
    // Waits for the first walk, which has no rows, so that the thread is idle when Offer() is
    // called below.
    ASSERT_TRUE(adder.WaitWalks(1, 20000));
    std::atomic<bool> stop{false};
    // Changes the second login again and again but leaves the first as it is, so the result does
    // not depend on which version the adder reads.
    std::thread editor([&] {
        for (int i = 0; !stop.load(); ++i) {
            settings.SetDefaultUsers({{1, "admin", ""}, {2, "user" + std::to_string(i), "pw"}});
            settings.WriteDefaultUsers();
        }
    });
    std::vector<DeviceRecord> rows;
    for (int i = 0; i < 3; ++i) {
        DeviceRecord r = Record(kProtocolK2V);
        r.address = "10.0.1." + std::to_string(i + 1);
        r.mac = "00-00-00-00-01-0" + std::to_string(i);
        rows.push_back(r);
    }
    // Offer() hands over the rows and Wake() starts the walk; the second walk is the one that adds
    // them.
    ASSERT_TRUE(adder.Offer(rows));
    adder.Wake();
    ASSERT_TRUE(adder.WaitWalks(2, 20000));
    EXPECT_TRUE(adder.Idle());
    stop = true;
    // Joined before settings leaves scope, because the editor thread uses it by reference.
    editor.join();
    EXPECT_EQ(Added().size(), 3u);
    adder.Stop();
    EXPECT_FALSE(adder.Offer(rows));  // stopped: nothing taken
}

// Checks both sides of the limit: 65 devices give a warning, and 64, after one is removed, give
// none.
TEST_F(WorkersTest, DeviceCountWarning)
{
    registry_.reset();
    for (int i = 0; i < 65; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00-00-00-00-00-%02X", i);
        InsertDevice("10.0.0." + std::to_string(100 + i), mac);
    }
    Load();
    const std::optional<MessageBoxModel> box = DeviceCountWarning(*registry_);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->icon, MessageIcon::Warning);
    EXPECT_EQ(box->caption, MsgText(130));
    std::string limit;
    GetLanguageText(kErrorDescription, 626, limit);
    // Builds the text from the language entries, while the next check compares it with the literal
    // English. The first fails on a wrong composition, the second also on a changed entry.
    EXPECT_EQ(box->text, limit + ", " + MsgText(634) + ": 65, " + MsgText(633) + ": 64");
    EXPECT_EQ(box->text, "The limit of local devices has been reached., Current number: 65, Maximum number: 64");

    registry_->RemoveDevices({registry_->NextDevice({})->Id()});
    EXPECT_FALSE(DeviceCountWarning(*registry_));
}

// The callback refuses with -37, and that code must come back unchanged and appear in the box. The
// password is cleared from the job on this failing path too.
TEST_F(WorkersTest, CloudAccountWhoseUserCannotBeAdded)
{
    Load();
    CloudAccountJob job;
    // With status 0, opttype 1 reaches the callback as first = true; opttype 2 in the next test
    // gives false.
    job.opttype = 1;
    job.status = 0;
    job.username = "me@example.com";
    job.password = "secret";
    bool login_first = false;
    job.add_cloud_user = [&](const std::string&, const std::string& password, int32_t*, bool first) {
        EXPECT_EQ(password, "secret");
        login_first = first;
        return -37;
    };
    EXPECT_EQ(RunAddCloudAccount(*registry_, job, ui_.Ui()), -37);
    EXPECT_TRUE(login_first);  // a finished sign-up signs in first
    EXPECT_TRUE(job.password.empty());
    EXPECT_EQ(ui_.calls, (std::vector<std::string>{"busy", "idle", "box: " + ErrorText(-37)}));
}

// A signed-in account: its area and devices appear; with more than 64
// devices registered the warning gives the count and 64.
TEST_F(WorkersTest, CloudAccountBringsItsAreaAndDevices)
{
    // 60 local devices plus the 6 scripted below make 66, which passes the limit of 64. Neither
    // group does so alone.
    for (int i = 0; i < 60; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00-00-00-00-00-%02X", i);
        InsertDevice("10.0.0." + std::to_string(100 + i), mac);
    }
    // Declared before Load() because the registry keeps a pointer to the list. The cloud user
    // added later names this admin, id 2, in inheritid.
    UserList users;
    UserRecord admin;
    admin.id = 2;
    admin.name = "admin";
    users.Append(admin);
    auto script = std::make_shared<testsupport::CloudScript>();
    for (int i = 0; i < 6; ++i) {
        DeviceRecord d;
        d.origin = 1;
        d.protocol = kProtocolKXP2P;
        // Cloud devices carry negative ids, here -100 down to -105, while rows of the local table
        // have positive ones.
        d.id = -(100 + i);
        d.cloud_id = "ABCDEF-00000" + std::to_string(i) + "-ABCDE";
        d.alias = "cloud" + std::to_string(i);
        d.channel_count = 1;
        script->devices.push_back(d);
    }
    Load(&users, testsupport::ScriptedCloudFactory(script), 1);
    CloudAccountJob job;
    job.opttype = 2;
    job.status = 0;
    job.username = "me@example.com";
    job.password = "secret";
    job.add_cloud_user = [&](const std::string& account, const std::string& password, int32_t* id, bool first) {
        EXPECT_FALSE(first);  // a login already made
        UserRecord cloud;
        cloud.id = 9;
        cloud.name = account;
        cloud.password = password;
        cloud.clouduser = 1;
        cloud.inheritid = 2;
        users.Append(cloud);
        *id = cloud.id;
        return 0;
    };
    ASSERT_EQ(RunAddCloudAccount(*registry_, job, ui_.Ui()), 0);
    // Starts at 0, so the check for a negative id also fails when no cloud area was found.
    int32_t area = 0;
    // NextArea() starts from an empty reference and returns an empty one after the last area.
    // Moving a in hands over the old reference.
    for (AreaRef a = registry_->NextArea({}); a; a = registry_->NextArea(std::move(a)))
        if (a->Cloud())
            area = a->Id();
    ASSERT_LT(area, 0);
    EXPECT_EQ(registry_->GetAreaName(area), "me@example.com");
    int added = 0, areas = 0;
    for (const auto& m : port_.Relays(kUmDeviceListChanged)) {
        added += m.lparam == kDeviceListAdded ? 1 : 0;
        areas += m.lparam == kDeviceListAreaAdded ? 1 : 0;
    }
    EXPECT_EQ(added, 6);
    EXPECT_EQ(areas, 1);
    int count = 0;
    registry_->CountDevices(&count);
    EXPECT_EQ(count, 66);
    // One box for the whole account, not one for each device above the limit.
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, "The limit of local devices has been reached., Current number: 66, Maximum number: 64");
    EXPECT_EQ(ui_.calls.front(), "busy");
    EXPECT_EQ(ui_.calls[1], "idle");
}

}  // namespace
