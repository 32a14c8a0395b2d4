// The device registry's cloud accounts against a scripted cloud client and
// the scripted device access library: areas held in memory, devices loaded
// from the account (and a load stopped by the area's removal), the checks of
// adding a cloud device (binding, test login, the service's add), changes
// and removals sent to the service, and nothing of it written to areatable
// or devtable.
#include "app_settings.h"
#include "client_test_support.h"
#include "device_registry.h"
#include "fake_cloud_client.h"
#include "fake_device_access.h"
#include "local_database.h"
#include "recording_port.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <functional>

using namespace talvoro;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

// Builds a registry over a temporary database, an in-memory user list, a scripted cloud service
// and a fake device library. The tests call the registry, then check the script's call log, the
// relayed messages and the row counts. The registry reads settings_ through a lambda, so a test
// can change cloud_account after SetUp.
class RegistryCloudTest : public ::testing::Test {
protected:
    // The order matters: the database is opened with the secret box, and the users must be in
    // place before the registry is built and LoadAreas runs.
    void SetUp() override
    {
        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        db_ = testing_support::OpenTestDatabase(dir_.file("db.sqlite"), &*box_);
        script_ = std::make_shared<testsupport::CloudScript>();
        settings_.cloud_account = 1;

        UserStoreEnv env;
        env.db = db_.get();
        env.password_iterations = testing_support::kTestIterations;
        UserRecord cloud = testing_support::MakeUser(0, "cloud@example.com", 1, 1);
        cloud.password = "cloud-pw";
        cloud.inheritid = 2;
        ASSERT_EQ(UserStore(env).InsertUser(users_, cloud), 0);
        // Read only after InsertUser, since the record was made with id 0. The database checks at
        // the end look the row up by this id.
        cloud_user_ = cloud.id;
        users_.Append(cloud);
        // Id 2 is the current user given to the registry below, and also the local, non-cloud
        // owner in the refusal checks. It goes into the list only, not through InsertUser.
        users_.Append(testing_support::MakeUser(2, "admin", 1));

        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;  // unset: workers wait, nothing logs in on its own
        // Captures this and returns the fixture's settings_ each time it is called, so the
        // registry does not keep the values of SetUp.
        context->app_settings = [this] { return settings_; };
        context->worker_wait_ms = 60000;
        context->flag_wait_ms = 60000;
        DeviceRegistryOptions o;
        o.context = context;
        o.database = db_.get();
        o.current_user_id = [] { return 2; };
        o.users = &users_;
        o.cloud = testsupport::ScriptedCloudFactory(script_);
        o.language_id = [] { return std::string("0409"); };
        registry_ = std::make_unique<DeviceRegistry>(o);
        ASSERT_EQ(registry_->LoadAreas(), 0);
    }
    // The registry holds raw pointers to fake_, library_, db_ and users_, so it goes first, while
    // all of them still exist.
    void TearDown() override { registry_.reset(); }

    // Each call makes a new area, even for the same name and user. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value; after a failed add the caller gets 0,
    // which is no cloud area id.
    int32_t CloudArea()
    {
        int32_t id = 0;
        EXPECT_EQ(registry_->AddCloudArea("cloud@example.com", cloud_user_, &id), 0);
        return id;
    }

    // A device as the service would list it. Area and user are left unset, so a test can see the
    // registry fill them in, and the rights are kCapLive alone, so a test can tell kept rights
    // from replaced ones.
    static DeviceRecord Listed(int32_t id, const std::string& did)
    {
        DeviceRecord r;
        r.origin = 1;
        r.protocol = kProtocolKXP2P;
        r.id = id;
        r.cloud_id = did;
        r.alias = "cam";
        r.account = "admin";
        r.password = "secret";
        r.capabilities = kCapLive;
        return r;
    }

    // Counts over the whole log since SetUp. A test with several steps must therefore take the
    // difference from an earlier count.
    int Calls(const std::string& what) const
    {
        int n = 0;
        for (const auto& c : script_->Calls())
            n += c.what == what;
        return n;
    }

    // Starts at -1 so that a failed query cannot pass for an empty table. A table name cannot be
    // bound as a parameter, so it is joined into the SQL; pass literals only.
    int32_t Rows(const char* table)
    {
        int32_t n = -1;
        EXPECT_EQ(db_->QueryInt(std::string("SELECT COUNT(*) FROM ") + table, {}, &n), 0);
        return n;
    }

    // Members are destroyed in reverse order: registry_ goes first, db_ goes before the box_ it
    // was opened with, and dir_ goes last, after the database in it is closed.
    testsupport::TempDir dir_{"registry_cloud"};
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    std::shared_ptr<testsupport::CloudScript> script_;
    AppSettings settings_;
    UserList users_;
    int32_t cloud_user_ = 0;
    FakeDeviceAccess fake_;
    RecordingPort port_;
    ProcessFlag library_;
    std::unique_ptr<DeviceRegistry> registry_;
};

// Three steps: the message for a new area, a full load of two devices, and a load cut short from
// inside a message hook.
TEST_F(RegistryCloudTest, AreasAndTheirDevicesLiveInMemoryOnly)
{
    // Compared with a second count after the adds, so rows that were there from the start do not
    // matter.
    const int32_t areas = Rows("areatable");
    int32_t seen_id = 0;
    std::string seen_name;
    // With lparam 6, wparam is the address of an AreaRecord; with lparam 1 it is a device id. The
    // hook copies id and name out because the pointer is good only during the call.
    port_.SetHook([&](const RecordingPort::Message& m) {
        // Sent, so the record is still there while it is handled.
        if (m.relay && m.message == kUmDeviceListChanged && m.lparam == 6) {
            const auto* a = reinterpret_cast<const AreaRecord*>(m.wparam);
            seen_id = a->id;
            seen_name = a->name;
        }
    });
    const int32_t area = CloudArea();
    // Cloud area ids start below -1 and count down.
    EXPECT_LT(area, -1);
    EXPECT_EQ(seen_id, area);
    EXPECT_EQ(seen_name, "cloud@example.com");
    // Must be sent and not posted, because the message carries a pointer.
    EXPECT_EQ(port_.Relays(kUmDeviceListChanged)[0].send, 1);
    EXPECT_EQ(CloudArea(), area - 1) << "each cloud area takes the next id down";
    EXPECT_TRUE(registry_->IsCloudArea(area));

    script_->devices = {Listed(-11, "AAAAAA-000011-BBBBB"), Listed(-12, "AAAAAA-000012-BBBBB")};
    port_.SetHook({});
    ASSERT_EQ(registry_->LoadCloudDevices("cloud@example.com", cloud_user_, area, true), 0);
    // The log is read from its end: the last call must be the device query, and the one before it
    // is then SetAccount. With another last call an empty CloudCall is taken, and the comparison
    // of what fails.
    const auto set_account = script_->Calls().back().what == "FindDevicesByAccount"
                                 ? script_->Calls()[script_->Calls().size() - 2]
                                 : testsupport::CloudCall{};
    EXPECT_EQ(set_account.what, "SetAccount");
    EXPECT_FALSE(set_account.has_password) << "the device list asks with the account alone";
    for (const int32_t id : {-11, -12}) {
        SCOPED_TRACE(id);
        SessionRef s = registry_->FindDevice(id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->AreaId(), area);
        EXPECT_EQ(s->Record().user_id, cloud_user_);
        EXPECT_EQ(s->Record().device_type, kDeviceCamera);
        EXPECT_EQ(s->Record().capabilities, kCapLive) << "the service's rights stay";
        EXPECT_TRUE(s->Restore());
        // The worker is started although library_ is unset; it then waits.
        EXPECT_TRUE(s->WorkerStarted());
    }
    EXPECT_EQ(port_.Relays(kUmDeviceListChanged).back().lparam, 1);
    EXPECT_EQ(Rows("areatable"), areas);
    EXPECT_EQ(Rows("devtable"), 0);

    // Deleting the area while its devices load stops the load at the next
    // device.
    const int32_t other = CloudArea();
    script_->devices = {Listed(-21, "AAAAAA-000021-BBBBB"), Listed(-22, "AAAAAA-000022-BBBBB"),
                        Listed(-23, "AAAAAA-000023-BBBBB")};
    // Runs inside LoadCloudDevices. Once -21 is announced the area is marked deleted, so -22 and
    // -23 are not added. The load still returns 0: being stopped is no error, and -21 stays
    // findable.
    port_.SetHook([&](const RecordingPort::Message& m) {
        if (m.relay && m.message == kUmDeviceListChanged && m.lparam == 1 && m.wparam == -21)
            registry_->MarkAreaDeleted(other);
    });
    ASSERT_EQ(registry_->LoadCloudDevices("cloud@example.com", cloud_user_, other, false), 0);
    EXPECT_TRUE(registry_->FindDevice(-21));
    EXPECT_FALSE(registry_->FindDevice(-22));
    EXPECT_FALSE(registry_->FindDevice(-23));

    // The service's error comes back to the caller unchanged.
    script_->Queue("FindDevicesByAccount", {kAppNetworkError});
    EXPECT_EQ(registry_->LoadCloudDevices("cloud@example.com", cloud_user_, area, false), kAppNetworkError);
}

TEST_F(RegistryCloudTest, WithoutCloudAccountsNothingHappens)
{
    settings_.cloud_account = 0;
    // 77 is a marker: with cloud accounts off, AddCloudArea returns 0 and leaves the id alone. A
    // caller that needs to tell the two outcomes apart must preset it.
    int32_t id = 77;
    EXPECT_EQ(registry_->AddCloudArea("cloud@example.com", cloud_user_, &id), 0);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(registry_->ListedAreas(), 1u) << "the default area alone";
    script_->devices = {Listed(-11, "AAAAAA-000011-BBBBB")};
    // Area -2 was not created, yet the result is 0 and no call reaches the service: the setting is
    // looked at first.
    EXPECT_EQ(registry_->LoadCloudDevices("cloud@example.com", cloud_user_, -2, false), 0);
    EXPECT_TRUE(script_->Calls().empty());
    EXPECT_EQ(registry_->ListedSessions(), 0u);
}

TEST_F(RegistryCloudTest, AddingACloudDeviceChecksBindingAndLogin)
{
    const int32_t area = CloudArea();
    // query_status is the binding state the service reports: 0 unbound, 1 another account, 2 this
    // account. The vectors are queued results, and an empty one leaves the script's default,
    // success. bound says whether AddHost is expected.
    struct Case {
        const char* name;
        std::function<void(DeviceRecord&)> change;
        int query_status;
        std::vector<int> query_results, login_results, add_results;
        int result;
        bool added, bound;
    };
    const auto none = [](DeviceRecord&) {};
    const Case cases[] = {
        {"unbound, the test login passes", none, 0, {}, {}, {}, 0, true, false},
        {"the test login asks for binding", none, 0, {}, {kLoginCloudRefused}, {}, 0, true, true},
        {"the test login fails otherwise: still added", none, 0, {}, {10218}, {}, 0, true, false},
        {"bound to this account already", none, 2, {}, {}, {}, kAppDeviceAlreadyAdded, false, false},
        {"bound to another account", none, 1, {}, {}, {}, kAppBoundToOtherAccount, false, false},
        {"the binding cannot be asked", none, 0, {kAppNetworkError}, {}, {}, kAppNetworkError, false, false},
        {"the device id is unknown", none, 0, {}, {kLoginCloudIdUnknown}, {}, kAppInvalidDeviceId, false, false},
        {"the service refuses the device", none, 0, {}, {}, {kAppRequestFailed}, kAppRequestFailed, false, false},
        {"no cloud id", [](DeviceRecord& r) { r.cloud_id.clear(); }, 0, {}, {}, {}, kAppInvalidDeviceId, false,
         false},
        {"no such area", [](DeviceRecord& r) { r.area_id = -999; }, 0, {}, {}, {}, kAppNoSuchArea, false, false},
    };
    // Lowered before use, so the first row gets -101 and the cloud id "CCCCCC-101-DDDDD". Every
    // row has its own id, so no row meets a device added by an earlier one.
    int32_t next_id = -100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_->query_host_status = c.query_status;
        // A row should queue only results that its own path uses up, or one left over could answer
        // a later row's call.
        script_->Queue("QueryHost", c.query_results);
        script_->Queue("AddDevice", c.add_results);
        for (const int r : c.login_results)
            fake_.QueueResult("UserLogin", r);
        script_->added_id = --next_id;
        const int add_hosts = Calls("AddHost");
        const int adds = Calls("AddDevice");
        // The count rises by one only where the test login passes and the device is added. In "the
        // service refuses the device" the login passes but must be closed again, so the count
        // stays.
        const size_t logins = fake_.OpenLogins().size();
        DeviceRecord r = Listed(0, "CCCCCC-" + std::to_string(-next_id) + "-DDDDD");
        // Undoes the origin set by Listed; the registry must set it to 1 itself.
        r.origin = 0;
        r.area_id = area;
        r.capabilities = kCapLive;
        // Applied last, so a row can override any field set above, such as the area or the cloud
        // id.
        c.change(r);
        EXPECT_EQ(registry_->AddDevice(r, true, true), c.result);
        SessionRef s = registry_->FindDevice(next_id);
        EXPECT_EQ(bool(s), c.added);
        EXPECT_EQ(Calls("AddHost") - add_hosts, c.bound ? 1 : 0);
        if (c.added) {
            EXPECT_EQ(s->Origin(), 1);
            EXPECT_EQ(s->Record().capabilities, -1) << "added by the client: every right";
            EXPECT_EQ(s->Record().user_id, cloud_user_);
            EXPECT_EQ(Calls("AddDevice") - adds, 1);
        }
        // A test login made for a device that is not added is logged out.
        EXPECT_EQ(fake_.OpenLogins().size(), logins + (c.added && c.login_results.empty() ? 1 : 0));
    }
    // The account's name and password went with the calls.
    bool with_password = false;
    for (const auto& call : script_->Calls())
        with_password = with_password || (call.what == "SetAccount" && call.account == "cloud@example.com" &&
                                          call.password == "cloud-pw");
    EXPECT_TRUE(with_password);
    EXPECT_EQ(Rows("devtable"), 0);

    // An area whose owner is no cloud user.
    AreaRecord local;
    // Marked as a cloud area but owned by local user 2. The area is found, unlike -999 above, and
    // the add then fails on its owner.
    local.cloud = 1;
    local.id = -500;
    local.owner = 2;
    ASSERT_EQ(registry_->AddArea(local), 0);
    DeviceRecord r = Listed(0, "EEEEEE-000001-FFFFF");
    r.area_id = -500;
    EXPECT_EQ(registry_->AddDevice(r, true, true), kAppParameterError);
}

TEST_F(RegistryCloudTest, ChangesAndRemovalsGoToTheService)
{
    const int32_t area = CloudArea();
    script_->devices = {Listed(-11, "AAAAAA-000011-BBBBB")};
    ASSERT_EQ(registry_->LoadCloudDevices("cloud@example.com", cloud_user_, area, false), 0);
    DeviceRecord r = registry_->FindDevice(-11)->Record();
    r.alias = "renamed";
    // Saving a cloud device sends one ModifyDevice; the password change below sends the second.
    EXPECT_EQ(registry_->SaveDevice(r, false), 0);
    EXPECT_EQ(Calls("ModifyDevice"), 1);
    script_->Queue("ModifyDevice", {kAppRequestFailed});
    EXPECT_EQ(registry_->SavePassword("admin", "new", -11), kAppRequestFailed);
    r.user_id = 2;  // a local user's device
    EXPECT_EQ(registry_->ModifyCloudDevice(r), kAppParameterError);
    // An unknown user gives 0 but sends nothing, and the local user's device is refused before any
    // call, so the count below stays at 2.
    r.user_id = 999;  // no such user
    EXPECT_EQ(registry_->ModifyCloudDevice(r), 0);
    EXPECT_EQ(Calls("ModifyDevice"), 2);

    // Even when the service refuses the removal, the device leaves the registry.
    script_->Queue("RemoveDevice", {kAppRequestFailed});
    registry_->RemoveDevices({-11});
    EXPECT_EQ(Calls("RemoveDevice"), 1);
    EXPECT_FALSE(registry_->FindDevice(-11));
    EXPECT_EQ(Rows("devtable"), 0);

    // Deleting the area deletes its account.
    EXPECT_EQ(registry_->DeleteArea(area), 0);
    EXPECT_FALSE(users_.Find(cloud_user_));
    // Preset to -1 so that 0 can only come from the query.
    int32_t rows = -1;
    ASSERT_EQ(db_->QueryInt("SELECT COUNT(*) FROM usertable WHERE id = ?1", {cloud_user_}, &rows), 0);
    EXPECT_EQ(rows, 0);
}

}  // namespace
