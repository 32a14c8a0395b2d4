// DeviceRegistry over a LocalDatabase in a temporary folder and the
// scripted device access library: limits, duplicates, the add paths with
// their test login, sealed passwords, the reaper's rules for sessions and
// areas, the recording-server seam, and the registry's pure helpers.
#include "device_registry.h"
#include "fake_device_access.h"
#include "language.h"
#include "local_database.h"
#include "recording_port.h"
#include "recording_server_seam.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "text_ids.h"
#include "text_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace talvoro;
using client_test::FakeDeviceAccess;
using client_test::RecordingPort;

namespace {

// Each test gets its own folder, key, database and scripted device library. The registry itself is
// built on the first call to Registry(), so a test can put rows into the database, or reopen it
// with or without the key, before anything is loaded.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        // Needs box_ already open, as the database options take a pointer to the box inside it.
        OpenDatabase(true);
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;  // unset: workers wait, the tests drive logins
        context->panels_ready = &panels_;
        context->worker_wait_ms = 60000;
        context->flag_wait_ms = 60000;
        context->app_settings = [] { return AppSettings{}; };
        // Taking mutex_ before the notify closes the gap between a waiter's look at RefCount() and
        // its going to sleep. Without the lock a release in that gap could be missed, and
        // WaitUnreferenced() would sit out its full ten seconds.
        context->on_released = [this] {
            {
                std::lock_guard lock(mutex_);
                ++releases_;
            }
            cond_.notify_all();
        };
        context_ = context;
    }
    void TearDown() override
    {
        // The registry goes while the database, the fake library, the flags and the mutex its
        // sessions report through still exist.
        registry_.reset();
        // The seam outlives a single test. Left in place, its lambdas would still refer to the
        // local variables of a test that has ended.
        SetRecordingServerSeam({});
    }

    // Opens the same file on every call, so the rows written so far are still there. Without the
    // key the database has no secret box: it can neither seal a new password nor open a stored
    // one.
    void OpenDatabase(bool with_key)
    {
        // The registry holds a bare pointer to the database, so it must go first. References taken
        // from Registry() before this call are dead afterwards.
        registry_.reset();
        db_.reset();
        LocalDatabaseOptions o;
        o.path = dir_.file("db.sqlite");
        o.secrets = with_key ? &*box_ : nullptr;
        o.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(o);
        ASSERT_TRUE(db_->Open());
        // A throw-away file: no syncing to disk on every row.
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
    }

    // Builds the registry and loads it from the database on the first call after SetUp(),
    // OpenDatabase() or a reset of registry_. Rows put in with plain SQL have to be there before
    // that call, since loading happens nowhere else here.
    DeviceRegistry& Registry()
    {
        if (!registry_) {
            DeviceRegistryOptions o;
            o.context = context_;
            o.database = db_.get();
            o.current_user_id = [] { return 2; };
            registry_ = std::make_unique<DeviceRegistry>(o);
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
            // does not compile in a function that returns a reference.
            EXPECT_EQ(registry_->LoadPreviews(), 0);
            EXPECT_EQ(registry_->LoadAreas(), 0);
            EXPECT_EQ(registry_->LoadDevices(), 0);
        }
        return *registry_;
    }

    // A record that passes every check on its own: area 1 exists, and the login port 6060 differs
    // from the HTTP port 80, so a test can tell which of the two a rule compares. The protocol
    // stays at the record's default, which the tests treat as K2V.
    static DeviceRecord Device(const std::string& mac, const std::string& serial, const std::string& address,
                               uint32_t channels = 4)
    {
        DeviceRecord r;
        r.area_id = 1;
        r.mac = mac;
        r.serial = serial;
        r.address = address;
        r.port = 6060;
        r.http_port = 80;
        r.account = "admin";
        r.password = "secret";
        r.channel_count = channels;
        r.device_type = kDeviceRecorder;
        return r;
    }

    // Rows straight into devtable (faster than adding 64 devices one by one).
    void InsertRows(int count, int channels)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                                   "account, pwd, port, http_port) VALUES (1, 2, ?1, 0, 3, ?2, ?3, ?4, 'admin', '', "
                                   "6060, 80)",
                                   {channels, "dev" + std::to_string(i), "02-00-00-00-01-" + std::to_string(10 + i),
                                    "10.0.1." + std::to_string(i + 1)}),
                      0);
    }

    // The condition is pasted into the SQL text as it stands, so pass only text made up in the
    // test.
    int Rows(const std::string& where = "1 = 1")
    {
        // Starts at -1 so that a failed query cannot pass for an empty table.
        int32_t n = -1;
        EXPECT_EQ(db_->QueryInt("SELECT count(*) FROM devtable WHERE " + where, {}, &n), 0);
        return n;
    }
    std::string StoredPassword(int id)
    {
        Recordset set;
        EXPECT_EQ(db_->OpenRecordset("SELECT pwd FROM devtable WHERE id = ?1", {id}, &set), 0);
        return set.rows.empty() ? "<none>" : set.rows[0][0].AsText();
    }

    // Waits until the session's count reaches 0.
    bool WaitUnreferenced(const DeviceSession* s)
    {
        // Drop your own SessionRef before calling, or the count cannot reach 0. The pointer stays
        // good only while the registry still lists the session, so call ReapOnce() after this and
        // not before. Returns false after ten seconds.
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return s->RefCount() == 0; });
    }

    testsupport::TempDir dir_{"registry"};
    // Declared before db_, which keeps a pointer to the box, so the box is destroyed after the
    // database.
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    FakeDeviceAccess fake_;
    RecordingPort port_;
    // The context holds plain pointers to both flags, and both start unset. A test that wants the
    // workers to log in by themselves sets library_.
    ProcessFlag library_, panels_;
    std::shared_ptr<DeviceContext> context_;
    std::unique_ptr<DeviceRegistry> registry_;
    // Members are destroyed in reverse order, so the mutex and the condition go before registry_.
    // The release callback uses both, which is why TearDown() has to reset the registry itself
    // instead of leaving it to the destructors.
    std::mutex mutex_;
    std::condition_variable cond_;
    int releases_ = 0;
};

// Uses two fillings of the table: one where both limits are reached, to see which is named, and
// one where only the number of devices is at its limit.
TEST_F(RegistryTest, ChannelLimitComesBeforeTheDeviceLimit)
{
    InsertRows(64, 4);  // 256 channels
    DeviceRegistry& reg = Registry();
    int count = 0;
    EXPECT_EQ(reg.CountDevices(&count), 0);
    EXPECT_EQ(count, 64);
    // No new channels keep the sum at 256, which is still allowed, so the full list of 64 devices
    // is what remains to report. One more channel makes 257 and the channel limit wins.
    EXPECT_EQ(reg.CheckLimits(0), kAppDeviceLimit);
    EXPECT_EQ(reg.CheckLimits(1), kAppChannelLimit) << "both limits are passed; the channels are named";
    // Its MAC, serial and address match none of the inserted rows, so a refusal can come only from
    // the limits.
    DeviceRecord one = Device("02-00-00-00-09-01", "X1", "10.0.9.1", 1);
    EXPECT_EQ(reg.AddDevice(one, false, false), kAppChannelLimit);
    EXPECT_EQ(Rows(), 64);

    // Ends the registry, so that the rows can be exchanged underneath and loaded afresh. From here
    // on reg no longer refers to a live registry; the next call goes through Registry() again.
    OpenDatabase(true);
    ASSERT_EQ(db_->Execute("DELETE FROM devtable"), 0);
    // 64 channels plus the new one make 65, far below 256, so only the device limit can refuse.
    InsertRows(64, 1);
    EXPECT_EQ(Registry().AddDevice(one, false, false), kAppDeviceLimit);
    EXPECT_EQ(Rows(), 64);
}

// Two devices added at once for the last of the 64 places, each with a test
// login: both pass the first check while the other logs in, but only one is
// listed; the other gets the limit, its row goes again and its test login
// is logged out rather than kept by a session that never starts.
TEST_F(RegistryTest, TwoAddsAtOnceForTheLastPlaceListOnlyOne)
{
    // 63 listed devices with one channel each leave exactly one place, and leave the channel limit
    // out of play.
    InsertRows(63, 1);
    DeviceRegistry& reg = Registry();
    std::mutex m;
    std::condition_variable cv;
    int logging_in = 0;
    // The hook runs inside the UserLogin call and holds it there until the other thread has
    // arrived too. That forces the overlap: neither add can list its device before both have
    // passed the first check.
    fake_.SetHook("UserLogin", [&](const client_test::DeviceCall&) {
        std::unique_lock lock(m);
        ++logging_in;
        cv.notify_all();
        // Both are past the first check before either goes on (bounded, so
        // a single add cannot hang the test).
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return logging_in >= 2; });
    });
    DeviceRecord a = Device("02-00-00-00-09-01", "A1", "10.0.9.1", 1);
    DeviceRecord b = Device("02-00-00-00-09-02", "B1", "10.0.9.2", 1);
    // 1 is neither of the expected results, so a call that did not deliver one would show.
    int result_a = 1, result_b = 1;
    std::thread first([&] { result_a = reg.AddDevice(a, true, false); });
    std::thread second([&] { result_b = reg.AddDevice(b, true, false); });
    first.join();
    second.join();
    std::vector<int> results{result_a, result_b};
    // Either thread may win, so the results are compared sorted. The refusal comes first in the
    // expected list because its code is below 0.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{kAppDeviceLimit, 0}));
    EXPECT_EQ(reg.ListedSessions(), 64u);
    EXPECT_EQ(Rows(), 64);
    // One test login for each add. The listed device's worker adds none, as library_ is still
    // unset.
    EXPECT_EQ(fake_.Count("UserLogin"), 2);
    EXPECT_EQ(fake_.OpenLogins().size(), 1u) << "the refused device's test login stays logged in";
    int count = 0;
    EXPECT_EQ(reg.CountDevices(&count), 0);
    EXPECT_EQ(count, 64);
}

// Checks which field decides whether two records are the same device, then which error AddDevice()
// gives for each kind of refusal, and that a refused device leaves no row.
TEST_F(RegistryTest, DuplicatesByMacOverSerialAndOnvifByAddressAndPort)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord base = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    base.cloud_id = "ABCDEF-123456-GHIJK";
    ASSERT_EQ(reg.AddDevice(base, false, false), 0);
    DeviceRecord onvif = Device("02-00-00-00-00-0A", "", "10.0.0.2");
    onvif.protocol = kProtocolOnvif;
    ASSERT_EQ(reg.AddDevice(onvif, false, false), 0);
    struct Case {
        const char* name;
        DeviceRecord record;
        bool duplicate;
    };
    // Takes the record by value, so the edit changes a copy and the record passed in can be used
    // again.
    const auto with = [](DeviceRecord r, auto edit) {
        edit(r);
        return r;
    };
    const Case cases[] = {
        {"same MAC, other serial", Device("02-00-00-00-00-01", "S2", "10.0.0.9"), true},
        {"same MAC in other case", Device("02-00-00-00-00-01", "", "10.0.0.9"), true},
        {"other MAC, same serial: the MACs decide", Device("02-00-00-00-00-02", "S1", "10.0.0.9"), false},
        {"no MAC, same serial in other case", Device("", "s1", "10.0.0.9"), true},
        {"neither MAC nor serial, same cloud id",
         with(Device("", "", "10.0.0.9"), [](DeviceRecord& r) { r.cloud_id = "abcdef-123456-ghijk"; }), true},
        {"nothing to compare", Device("", "", "10.0.0.1"), false},
        {"ONVIF at the same address, other MAC",
         with(Device("02-00-00-00-00-0B", "", "10.0.0.2"), [](DeviceRecord& r) { r.protocol = kProtocolOnvif; }),
         true},
        {"ONVIF elsewhere with a listed MAC: the addresses decide",
         with(Device("02-00-00-00-00-01", "", "10.0.0.3"), [](DeviceRecord& r) { r.protocol = kProtocolOnvif; }),
         false},
        {"K2V at the ONVIF device's address, on its own port", Device("02-00-00-00-00-0C", "", "10.0.0.2"), false},
        {"K2V at the ONVIF device's address and port",
         with(Device("02-00-00-00-00-0C", "", "10.0.0.2"), [](DeviceRecord& r) { r.port = 80; }), true},
        {"ONVIF at the same address on another port: another camera",
         with(Device("", "", "10.0.0.2"), [](DeviceRecord& r) { r.protocol = kProtocolOnvif; r.http_port = 8081; }),
         false},
        {"ONVIF at the same address, port 80 named",
         with(Device("", "", "10.0.0.2"), [](DeviceRecord& r) { r.protocol = kProtocolOnvif; r.http_port = 80; }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg.DeviceExists(c.record), c.duplicate);
    }
    // Serial and address are new; the known MAC alone is enough to refuse it.
    DeviceRecord again = Device("02-00-00-00-00-01", "S9", "10.0.0.9");
    EXPECT_EQ(reg.AddDevice(again, false, false), kAppDeviceAlreadyAdded);
    DeviceRecord same_address = Device("02-00-00-00-00-0D", "S9", "10.0.0.1");
    EXPECT_EQ(reg.AddDevice(same_address, false, true), kAppSameAddressAdded);
    // An empty cloud id is no valid one, and a KXP2P device cannot be added without it.
    DeviceRecord p2p = Device("", "", "");
    p2p.protocol = kProtocolKXP2P;
    EXPECT_EQ(reg.AddDevice(p2p, false, false), kAppInvalidDeviceId);
    DeviceRecord nowhere = Device("02-00-00-00-00-0E", "S8", "10.0.0.8");
    nowhere.area_id = 99;
    EXPECT_EQ(reg.AddDevice(nowhere, false, false), kAppNoSuchArea);
    // The base device and the ONVIF camera; none of the four refused adds left a row behind.
    EXPECT_EQ(Rows(), 2);
    // A second camera behind the ONVIF device's address passes the address check.
    DeviceRecord behind = with(Device("02-00-00-00-00-0F", "", "10.0.0.2"), [](DeviceRecord& r) {
        r.protocol = kProtocolOnvif;
        r.http_port = 8081;
    });
    EXPECT_EQ(reg.AddDevice(behind, false, true), 0);
    EXPECT_TRUE(reg.DeviceExists(behind));
    // DeviceExists() is true for it as well, so this code shows that the address check runs before
    // the duplicate check.
    EXPECT_EQ(reg.AddDevice(behind, false, true), kAppSameAddressAdded);
    EXPECT_EQ(Rows(), 3);
}

// One address rule for every protocol: the same address (without case) and
// login port, and for KXP2P the same id too; port forwarding puts several
// devices behind one address.
TEST_F(RegistryTest, TheAddressRuleIsAddressAndPortForEveryProtocol)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord recorder = Device("02-00-00-00-00-01", "S1", "cam.example");
    ASSERT_EQ(reg.AddDevice(recorder, false, true), 0);
    DeviceRecord p2p = Device("02-00-00-00-00-02", "S2", "10.0.0.5");
    p2p.protocol = kProtocolKXP2P;
    p2p.cloud_id = "ABCDEF-123456-GHIJK";
    ASSERT_EQ(reg.AddDevice(p2p, false, true), 0);
    const auto with = [](DeviceRecord r, auto edit) {
        edit(r);
        return r;
    };
    struct Case {
        const char* name;
        DeviceRecord record;
        bool in_use;
    };
    // The port compared is http_port for ONVIF and port for the others. The ONVIF record on port
    // 80 still carries 6060 in port, which must not count; only when its http_port becomes 6060
    // does it collide with the recorder. For KXP2P an equal address and port are not enough while
    // the ids differ.
    const Case cases[] = {
        {"K2V at the recorder's address and port, in other case", Device("", "", "CAM.example"), true},
        {"K2V at the recorder's address, another port",
         with(Device("", "", "cam.example"), [](DeviceRecord& r) { r.port = 6061; }), false},
        {"ONVIF at the recorder's address on port 80",
         with(Device("", "", "cam.example"), [](DeviceRecord& r) { r.protocol = kProtocolOnvif; }), false},
        {"ONVIF at the recorder's address on its port",
         with(Device("", "", "cam.example"),
              [](DeviceRecord& r) {
                  r.protocol = kProtocolOnvif;
                  r.http_port = 6060;
              }),
         true},
        {"KXP2P at the same address and port with another id",
         with(p2p, [](DeviceRecord& r) { r.cloud_id = "ZZZZZZ-123456-GHIJK"; }), false},
        {"KXP2P with the same id in other case",
         with(p2p, [](DeviceRecord& r) { r.cloud_id = "abcdef-123456-ghijk"; }), true},
        {"K2V at the KXP2P device's address and port", Device("", "", "10.0.0.5"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg.AddressInUse(c.record), c.in_use);
    }
    // A copy, because AddDevice() writes into the record it is given and p2p should keep its
    // values.
    DeviceRecord again = p2p;
    EXPECT_EQ(reg.AddDevice(again, false, true), kAppSameAddressAdded) << "refused before any login";
}

// The id has to come back from the INSERT, as a lookup by serial or MAC would find nothing for
// these two devices, or the wrong one.
TEST_F(RegistryTest, NewIdsComeFromTheInsertItself)
{
    DeviceRegistry& reg = Registry();
    // No serial, no MAC: nothing to read an id back by.
    DeviceRecord a = Device("", "", "10.0.0.1"), b = Device("", "", "10.0.0.2");
    ASSERT_EQ(reg.AddDevice(a, false, false), 0);
    ASSERT_EQ(reg.AddDevice(b, false, false), 0);
    // AddDevice() writes the new id into the caller's record.
    EXPECT_NE(a.id, 0);
    EXPECT_NE(a.id, b.id);
    // Ties the id to its own row: with the two ids mixed up, this row would hold the other
    // address.
    EXPECT_EQ(Rows("id = " + std::to_string(b.id) + " AND ip = '10.0.0.2'"), 1);
    SessionRef s = reg.FindDevice(b.id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Record().address, "10.0.0.2");
    EXPECT_EQ(s->Record().alias, "10.0.0.2") << "a K2V device is named by its address";
    EXPECT_EQ(s->Record().user_id, 2);
}

// Follows a test login through its three ends: refused by the device, taken over by the new
// session, and logged out again because the device could not be stored.
TEST_F(RegistryTest, AddWithTestLogin)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord wrong = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    // Used up by the next UserLogin alone, so the second add below logs in normally. The library's
    // 10213 reaches the caller as kLoginWrongPassword.
    fake_.QueueResult("UserLogin", 10213);
    EXPECT_EQ(reg.AddDevice(wrong, true, false), kLoginWrongPassword);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(reg.ListedSessions(), 0u);

    // Same MAC and serial as the refused one. It would count as a duplicate if the failed add had
    // left anything listed.
    DeviceRecord right = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    ASSERT_EQ(reg.AddDevice(right, true, false), 0);
    EXPECT_EQ(fake_.Count("UserLogin"), 2);
    library_.Set();  // the worker may log in now: it adopts the test login
    // The status message comes from the session's worker thread, so the test has to wait for it.
    // An lparam of 0 means logged in.
    ASSERT_TRUE(port_.WaitFor([&](const auto& m) {
        for (const auto& x : m)
            if (x.relay && x.message == kUmDeviceStatus && x.wparam == right.id && x.lparam == 0)
                return true;
        return false;
    }));
    EXPECT_EQ(fake_.Count("UserLogin"), 2) << "no second login";
    EXPECT_EQ(fake_.OpenLogins().size(), 1u);

    // A kept login whose device cannot be stored is logged out again.
    OpenDatabase(false);
    DeviceRecord unsealable = Device("02-00-00-00-00-02", "S2", "10.0.0.2");
    EXPECT_EQ(Registry().AddDevice(unsealable, true, false), kAppDatabaseError);
    // The login is closed, so the record must not go on carrying its handle; -1 stands for none.
    EXPECT_EQ(unsealable.kept_login, -1);
    EXPECT_EQ(fake_.Count("UserLogout"), 2) << "the first registry's device at its end, and the kept login";
}

// Covers sealing on the way in, opening on load, and what happens to each way of saving when there
// is no key. In no case may the plain password end up in the table.
TEST_F(RegistryTest, PasswordsAreSealedAndNeverStoredWithoutAKey)
{
    DeviceRecord r = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    ASSERT_EQ(Registry().AddDevice(r, false, false), 0);
    EXPECT_TRUE(platform::SecretBox::IsSealed(StoredPassword(r.id)));
    EXPECT_EQ(StoredPassword(r.id).find("secret"), std::string::npos);

    // A value sealed with another key loads as no password.
    DeviceRecord other = Device("02-00-00-00-00-02", "S2", "10.0.0.2");
    ASSERT_EQ(Registry().AddDevice(other, false, false), 0);
    // A second box with a key file of its own, so what it seals cannot be opened with the
    // database's key.
    auto foreign = platform::SecretBox::Open(dir_.file("other.key"));
    ASSERT_EQ(db_->Execute("UPDATE devtable SET pwd = ?1 WHERE id = ?2", {foreign->Seal("old"), other.id}), 0);
    // The next Registry() call must read the passwords from the table again; without the reset the
    // sessions would still hold the values they were added with.
    registry_.reset();
    EXPECT_EQ(Registry().FindDevice(r.id)->Record().password, "secret");
    EXPECT_EQ(Registry().FindDevice(other.id)->Record().password, "");

    // Without a key: a password fails the save and leaves the row as it was.
    OpenDatabase(false);
    DeviceRegistry& reg = Registry();
    const std::string before = StoredPassword(r.id);
    // The account is compared without case: "ADMIN" matches the stored "admin" and gets as far as
    // the sealing that fails. An account that did not match would return 0, as the last line of
    // this test shows.
    EXPECT_EQ(reg.SavePassword("ADMIN", "new", r.id), kAppDatabaseError);
    EXPECT_EQ(StoredPassword(r.id), before);
    EXPECT_EQ(reg.FindDevice(r.id)->Record().password, "") << "the session keeps what it had (it did not open either)";
    DeviceRecord copy = reg.FindDevice(r.id)->Record();
    copy.password = "new";
    // Changed along with the password to show that the save is all or nothing: the alias alone
    // must not be written either.
    copy.alias = "renamed";
    EXPECT_EQ(reg.SaveDevice(copy, true), kAppDatabaseError);
    EXPECT_EQ(Rows("alias = 'renamed'"), 0);
    DeviceRecord fresh = Device("02-00-00-00-00-03", "S3", "10.0.0.3");
    EXPECT_EQ(reg.AddDevice(fresh, false, false), kAppDatabaseError);
    fresh.password.clear();
    EXPECT_EQ(reg.AddDevice(fresh, false, false), 0) << "no password: nothing to seal";
    EXPECT_EQ(reg.SavePassword("someone", "new", r.id), 0) << "another account changes nothing";
}

// Removing a device and freeing its session are two steps. RemoveDevices() deletes the row, stops
// the session and hides it from lookups at once; the object stays listed until a ReapOnce() finds
// it without references.
TEST_F(RegistryTest, ReaperFreesStoppedSessionsOnlyOnceUnreferenced)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord r = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    ASSERT_EQ(reg.AddDevice(r, false, false), 0);
    SessionRef pinned = reg.FindDevice(r.id);
    ASSERT_TRUE(pinned);
    reg.RemoveDevices({r.id});
    EXPECT_EQ(Rows(), 0);
    EXPECT_TRUE(pinned->IsStopped());
    EXPECT_FALSE(reg.FindDevice(r.id));
    reg.ReapOnce();
    EXPECT_EQ(reg.ListedSessions(), 1u) << "still held by a lookup";
    // Taken before the reference goes, as WaitUnreferenced() still has to read the count. This
    // relies on the session staying listed until the ReapOnce() below.
    DeviceSession* raw = pinned.get();
    pinned.reset();
    ASSERT_TRUE(WaitUnreferenced(raw));  // the worker leaves too
    reg.ReapOnce();
    EXPECT_EQ(reg.ListedSessions(), 0u);
}

// An area marked as deleted may be freed only when no listed device belongs to it and no lookup
// holds it. The first half tests the devices, the second the lookup.
TEST_F(RegistryTest, AreaStaysWhileItsDevicesOrItselfArePinned)
{
    DeviceRegistry& reg = Registry();
    AreaRecord yard;
    yard.name = "Yard";
    ASSERT_EQ(reg.AddArea(yard), 0);
    EXPECT_GT(yard.id, 1);
    // Names are compared without case: "YARD" finds "Yard".
    EXPECT_TRUE(reg.AreaNameExists("YARD"));
    DeviceRecord r = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    r.area_id = yard.id;
    ASSERT_EQ(reg.AddDevice(r, false, false), 0);
    // Counted with the yard included, so all later counts are relative to it: one less once the
    // yard is reaped, the same again with the shed, and one less at the end.
    const size_t areas = reg.ListedAreas();

    SessionRef pinned = reg.FindDevice(r.id);
    reg.MarkAreaDeleted(yard.id);
    reg.RemoveAreaDevices(yard.id);
    // The name is gone for callers at once, although the area object is still listed.
    EXPECT_EQ(reg.GetAreaName(yard.id), "");
    reg.ReapOnce();
    EXPECT_EQ(reg.ListedAreas(), areas) << "a listed device still belongs to it";
    DeviceSession* raw = pinned.get();
    pinned.reset();
    ASSERT_TRUE(WaitUnreferenced(raw));
    // One pass frees both. That works only if sessions are reaped before areas; the other way
    // round the area would still see its device and wait for another pass.
    reg.ReapOnce();
    EXPECT_EQ(reg.ListedSessions(), 0u);
    EXPECT_EQ(reg.ListedAreas(), areas - 1);

    AreaRecord shed;
    shed.name = "Shed";
    ASSERT_EQ(reg.AddArea(shed), 0);
    AreaRef held = reg.FindArea(shed.id);
    ASSERT_TRUE(held);
    reg.MarkAreaDeleted(shed.id);
    reg.ReapOnce();
    EXPECT_EQ(reg.ListedAreas(), areas) << "pinned by a lookup";
    // A held reference keeps the area's data usable even after it was marked as deleted.
    EXPECT_EQ(held->Name(), "Shed");
    held.reset();
    reg.ReapOnce();
    EXPECT_EQ(reg.ListedAreas(), areas - 1);
}

TEST_F(RegistryTest, DefaultAreaTakesItsLocalName)
{
    DeviceRegistry& reg = Registry();
    // 0x0409 is the Windows language id of US English.
    LanguageCatalog catalog(std::string(TALVORO_SOURCE_DIR) + "/client/resources/lan", 0x0409);
    catalog.SelectLanguage("");
    const std::string local = catalog.LanguageText(kCtrlStringTable, kDefaultAreaTextId);
    EXPECT_EQ(local, "Default area");
    reg.RenameDefaultArea(local);
    EXPECT_EQ(reg.GetAreaName(1), "Default area");
    // The default area exists already, so its id 1 comes back and the name "x" is not used.
    EXPECT_EQ(reg.EnsureDefaultArea(AreaRecord{0, 0, 0, "x"}), 1);
    // The second field is the id, so this renames area 1, as a user would.
    AreaRecord renamed{0, 1, 0, "Front"};
    ASSERT_EQ(reg.RenameArea(renamed), 0);
    reg.RenameDefaultArea(local);
    EXPECT_EQ(reg.GetAreaName(1), "Front") << "only while it still has its stored name";
}

// The seam stands in for the recording server and writes down what it is told. Only devices that
// are not KXP2P are reported, and only while the server runs; saving in the registry succeeds
// either way.
TEST_F(RegistryTest, RecordingServerHearsOfChangedAndRemovedDevices)
{
    struct Seen {
        std::vector<DeviceRecord> modified;
        std::vector<schedora::DeviceRemoveRequest> removed;
        bool running = true;
    } seen;
    RecordingServerSeam seam;
    // Reads the flag through the reference at each call, so the test can stop and start the server
    // in the middle.
    seam.is_running = [&] { return seen.running; };
    seam.modify_device = [&](const DeviceRecord& r) {
        seen.modified.push_back(r);
        return 0;
    };
    seam.remove_devices = [&](const schedora::DeviceRemoveRequest& q) {
        seen.removed.push_back(q);
        return 0;
    };
    SetRecordingServerSeam(seam);
    DeviceRegistry& reg = Registry();
    DeviceRecord k2v = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    DeviceRecord p2p = Device("02-00-00-00-00-02", "S2", "");
    p2p.protocol = kProtocolKXP2P;
    p2p.cloud_id = "ABCDEF-123456-GHIJK";
    ASSERT_EQ(reg.AddDevice(k2v, false, false), 0);
    ASSERT_EQ(reg.AddDevice(p2p, false, false), 0);

    EXPECT_EQ(reg.SaveIp("10.0.0.50", k2v.id), 0);
    ASSERT_EQ(seen.modified.size(), 1u);
    EXPECT_EQ(seen.modified[0].address, "10.0.0.50");
    EXPECT_EQ(Rows("ip = '10.0.0.50'"), 1);
    // Returns 0 because the address is stored; the server is just not told of it.
    EXPECT_EQ(reg.SaveIp("10.0.0.51", p2p.id), 0);
    seen.running = false;
    EXPECT_EQ(reg.SaveIp("10.0.0.52", k2v.id), 0);
    EXPECT_EQ(seen.modified.size(), 1u) << "nothing for KXP2P, nothing while the server is down";

    seen.running = true;
    EXPECT_EQ(reg.SavePassword("admin", "changed", k2v.id), 0);
    // The second entry is this password change. The two address changes before it, for the KXP2P
    // device and with the server down, added none.
    ASSERT_EQ(seen.modified.size(), 2u);
    EXPECT_EQ(seen.modified[1].password, "changed");
    const auto close = port_.Relays(kUmCloseDeviceStreams);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].send, 1) << "sent: the cells close before the new login";
    EXPECT_EQ(close[0].lparam, k2v.id);
    // The logout makes the session log in again with the new password. It is still in the queue
    // because library_ is unset and the worker has not started on its commands.
    const std::vector<int> queued = reg.FindDevice(k2v.id)->QueuedKinds();
    EXPECT_EQ(queued, std::vector<int>{kCmdLogout});

    // Both devices are in area 1, yet the server gets one request with a single entry.
    reg.RemoveAreaDevices(1);
    ASSERT_EQ(seen.removed.size(), 1u);
    ASSERT_EQ(seen.removed[0].entries.size(), 1u) << "the KXP2P device is not the server's";
    EXPECT_TRUE(seen.removed[0].entries[0] == (schedora::DeviceRemoveEntry{1, uint64_t(k2v.id), 1}));
    EXPECT_FALSE(reg.FindDevice(k2v.id));
}

// Asked for one device, the registry returns that device's own reason for a refusal; asked for
// several, it returns 0. Ids it does not know are no error.
TEST_F(RegistryTest, SessionsAskedByIdReportWhyNot)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord a = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    DeviceRecord b = Device("02-00-00-00-00-02", "S2", "10.0.0.2");
    ASSERT_EQ(reg.AddDevice(a, false, false), 0);
    ASSERT_EQ(reg.AddDevice(b, false, false), 0);
    SessionRef sa = reg.FindDevice(a.id);
    EXPECT_EQ(reg.SyncTime({a.id}), kAppDeviceOffline) << "not logged in yet";
    EXPECT_EQ(reg.ClearAlarmOut({a.id}), kAppDeviceOffline);
    // Logs in on the test's own thread, as the worker is still waiting for library_.
    ASSERT_EQ(sa->KeepLoggedIn(), 0);
    EXPECT_EQ(reg.SyncTime({a.id}), 0);
    EXPECT_EQ(reg.ClearAlarmOut({a.id}), 0);
    EXPECT_EQ(reg.SyncTime({a.id, b.id, 4711}), 0) << "several ids: 0 whatever each gave";
    // The offline mark stands for an address conflict here, and it gives a different error from a
    // device that is merely not logged in.
    sa->SetOffline(true);
    EXPECT_EQ(reg.ClearAlarmOut({a.id}), kAppAddressConflict);
    EXPECT_EQ(reg.ClearAlarmOut({4711}), 0) << "unknown ids are passed over";
    const std::vector<int> kinds = sa->QueuedKinds();
    // Accepted requests alone are queued: two time syncs, from the single call and the one with
    // three ids, and one alarm clear. The calls refused before the login and during the conflict
    // left nothing.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kCmdSyncTime), 2);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kCmdClearAlarmOut), 1);
}

// MergeProbedDevice() applies what a device says about itself, while UpdateIpConflict() looks for
// other devices answering at a listed device's address.
TEST_F(RegistryTest, ProbeAnswersMoveDevicesAndMarkAddressConflicts)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord r = Device("02-00-00-00-00-01", "S1", "10.0.0.1");
    r.firmware = "1.0";
    ASSERT_EQ(reg.AddDevice(r, false, false), 0);
    SessionRef s = reg.FindDevice(r.id);

    DeviceRecord probed = Device("02-00-00-00-00-01", "", "10.0.0.7");
    probed.firmware = "1.0";
    probed.port = 7070;
    // 1 means the device has a new address or port, 2 that only other details such as the firmware
    // changed, and 0 that nothing changed or the device is not listed. The three calls with this
    // record give each of them in turn.
    EXPECT_EQ(reg.MergeProbedDevice(probed), 1);
    // The listed device's id is written into the probe's record.
    EXPECT_EQ(probed.id, r.id);
    EXPECT_EQ(s->Record().address, "10.0.0.7");
    EXPECT_EQ(s->Record().port, 7070);
    EXPECT_EQ(Rows("ip = '10.0.0.7' AND port = 7070"), 1);
    // The session has to drop its login at the old address before it can log in at the new one.
    EXPECT_EQ(s->QueuedKinds(), std::vector<int>{kCmdLogout});
    probed.firmware = "2.0";
    EXPECT_EQ(reg.MergeProbedDevice(probed), 2);
    EXPECT_EQ(reg.MergeProbedDevice(probed), 0);
    // An unlisted MAC at the address the listed device has just moved to, which is what makes it a
    // conflict below.
    DeviceRecord stranger = Device("02-00-00-00-00-FF", "", "10.0.0.7");
    EXPECT_EQ(reg.MergeProbedDevice(stranger), 0);

    reg.UpdateIpConflict(stranger, false);
    EXPECT_TRUE(s->IsOffline());
    EXPECT_EQ(port_.Relays(kUmDeviceStatus).back().lparam, kLoginOffline);
    // The device answering for itself neither raises a conflict nor lifts one that another device
    // caused.
    reg.UpdateIpConflict(probed, false);
    EXPECT_TRUE(s->IsOffline()) << "the device itself answering is no conflict";
    // With true the same stranger lifts the conflict it raised.
    reg.UpdateIpConflict(stranger, true);
    EXPECT_FALSE(s->IsOffline());
    EXPECT_EQ(port_.Relays(kUmDeviceStatus).back().lparam, kLoginNone) << "back to its last login code";

    // Answers at the device's address that are no other device there.
    DeviceRecord onvif = Device("", "1a2b3c4d-0000-4000-8000-0000000000e1", "10.0.0.7");
    onvif.protocol = kProtocolOnvif;
    // The MAC differs, but the serial S1 is the listed device's own, and that is enough to treat
    // it as the same device. The ONVIF answer above has no MAC at all that could prove it to be
    // another one.
    DeviceRecord same_serial = Device("02-00-00-00-00-FE", "S1", "10.0.0.7");
    for (const DeviceRecord* own : {&onvif, &same_serial}) {
        reg.UpdateIpConflict(*own, false);
        EXPECT_FALSE(s->IsOffline()) << "MAC '" << own->mac << "' serial " << own->serial;
    }
}

// A probe answer is applied only if its address is one the device can be reached at. What counts
// as usable depends partly on the address the device has now.
TEST_F(RegistryTest, ProbeAnswersWithUnusableAddressesLeaveTheDeviceWhereItIs)
{
    DeviceRegistry& reg = Registry();
    DeviceRecord r = Device("02-00-00-00-00-01", "S1", "10.77.0.2");
    r.firmware = "1.0";
    ASSERT_EQ(reg.AddDevice(r, false, false), 0);
    SessionRef s = reg.FindDevice(r.id);
    for (const char* address : {"0.0.0.0", "0.1.2.3", "255.255.255.255", "10.77.0.255", "169.254.7.9", "", "x"}) {
        DeviceRecord probed = Device("02-00-00-00-00-01", "", address);
        // Same firmware as stored, so the result cannot be 2 and 0 really means that the address
        // was ignored.
        probed.firmware = "1.0";
        EXPECT_EQ(reg.MergeProbedDevice(probed), 0) << address;
        EXPECT_EQ(s->Record().address, "10.77.0.2") << address;
    }
    EXPECT_EQ(Rows("ip = '10.77.0.2'"), 1);
    // Another network is fine: the rule is about unusable addresses, not about staying in
    // 10.77.0.x.
    DeviceRecord moved = Device("02-00-00-00-00-01", "", "10.78.0.3");
    moved.firmware = "1.0";
    EXPECT_EQ(reg.MergeProbedDevice(moved), 1) << "a usable address is the device's new one";
    DeviceRecord r2 = Device("02-00-00-00-00-02", "S2", "169.254.1.1");
    ASSERT_EQ(reg.AddDevice(r2, false, false), 0);
    DeviceRecord link_local = Device("02-00-00-00-00-02", "", "169.254.1.2");
    EXPECT_EQ(reg.MergeProbedDevice(link_local), 1) << "a device reached link-local may move on that network";
}

// Only address, port and account are given; serial, MAC, board type and channel count are read
// from the device during one login. The cases after that show at which step each refusal happens.
TEST_F(RegistryTest, AddByAddressAndLoginReadsTheDeviceFirst)
{
    DeviceRegistry& reg = Registry();
    DeviceInfo info{};
    std::strcpy(info.serial_number, "SIM0000001");
    // Written with colons on purpose: the registry stores MACs with dashes, and the comparison
    // with listed devices needs one form.
    std::strcpy(info.mac_address, "02:00:00:00:00:01");
    std::strcpy(info.board_type, "K2V-SIM");
    std::strcpy(info.firmware_version, "1.0.0");
    info.channel_count = 1;
    fake_.SetDeviceInfo(info);
    DeviceRecord r;
    r.area_id = 1;
    r.address = "10.0.0.1";
    r.port = 6060;
    r.account = "admin";
    r.password = "secret";
    ASSERT_EQ(reg.AddDeviceWithLogin(r), 0);
    EXPECT_EQ(r.mac, "02-00-00-00-00-01");
    EXPECT_EQ(r.serial, "SIM0000001");
    EXPECT_EQ(r.board_type, "K2V-SIM");
    EXPECT_EQ(r.channel_count, 1u);
    EXPECT_EQ(r.device_type, kDeviceCamera) << "one channel: a camera";
    EXPECT_EQ(r.alias, "10.0.0.1");
    EXPECT_EQ(Rows("mac = '02-00-00-00-00-01'"), 1);
    EXPECT_EQ(fake_.Count("UserLogin"), 1) << "the one-shot login is kept for the session";

    DeviceRecord again = r;
    // The new address gets it past the address check, so it is the MAC and serial read from the
    // device that reveal the duplicate.
    again.address = "10.0.0.2";
    again.alias.clear();
    EXPECT_EQ(reg.AddDeviceWithLogin(again), kAppDeviceAlreadyAdded);
    fake_.SetDeviceInfo(DeviceInfo{});
    // Copied from a record that already has a serial and a MAC. It is refused all the same, so the
    // device's answer counts and not what the caller filled in.
    DeviceRecord blank = again;
    blank.address = "10.0.0.3";
    EXPECT_EQ(reg.AddDeviceWithLogin(blank), kAppReadDeviceInfoFailed) << "neither serial nor MAC";
    // Fails the next read only. This library code is handed back unchanged, unlike the wrong
    // password code at login.
    fake_.QueueResult("GetDeviceInfo", 10218);
    EXPECT_EQ(reg.AddDeviceWithLogin(blank), 10218);
    EXPECT_EQ(fake_.OpenLogins().size(), 1u) << "every refused device's login was logged out again";
    DeviceRecord p2p = blank;
    p2p.protocol = kProtocolKXP2P;
    // The right characters without dashes: 17 long, where a valid id has 19.
    p2p.cloud_id = "ABCDEF123456GHIJK";
    EXPECT_EQ(reg.AddDeviceWithLogin(p2p), kAppInvalidDeviceId);
    // The device is a duplicate too, but its address and port are looked at first.
    EXPECT_EQ(reg.AddDeviceWithLogin(r), kAppSameAddressAdded);
}

// The port is read from the file at every call. Section and key names are matched without case,
// and a value that is not a number from 1 to 65535 falls back to the default, 7777.
TEST_F(RegistryTest, RecordingServerPortFromTheRegistryFile)
{
    EXPECT_EQ(ReadSchedoraPort(dir_.path()), kDefaultSchedoraPort) << "no file";
    const struct {
        const char* text;
        uint16_t port;
    } cases[] = {
        {"[Schedora77]\nEnable=1\nPort=17777\n", 17777},
        {"[schedora77]\nport=8080\n", 8080},
        {"[Schedora77]\nPort=0\n", 7777},
        {"[Schedora77]\nPort=70000\n", 7777},
        {"[Schedora77]\nPort=-5\n", 7777},
        {"[Schedora77]\nPort=abc\n", 7777},
        {"[Other]\nPort=8080\n", 7777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Opened with "w", so each case replaces the text of the one before.
        FILE* f = std::fopen(dir_.file(kRecordingServerKeyFile).c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(c.text, f);
        std::fclose(f);
        EXPECT_EQ(ReadSchedoraPort(dir_.path()), c.port);
    }
}

TEST(RegistryHelpers, DeriveAlias)
{
    struct Case {
        const char* name;
        int protocol;
        std::string alias, address, cloud_id, board_type;
        std::string expect;
    };
    // The order of choice: an alias already set, the address for K2V and ONVIF, the cloud id for
    // KXP2P, the board type, and last "Unknown". A cloud id is shortened to its middle only if it
    // has three parts and the middle is not empty; otherwise the whole id is used.
    const Case cases[] = {
        {"an alias is kept", kProtocolK2V, "Gate", "10.0.0.1", "", "", "Gate"},
        {"K2V: the address", kProtocolK2V, "", "10.0.0.1", "", "", "10.0.0.1"},
        {"ONVIF: the address", kProtocolOnvif, "", "cam.local", "", "", "cam.local"},
        {"KXP2P: the middle of the cloud id", kProtocolKXP2P, "", "", "ABCDEF-123456-GHIJK", "", "123456"},
        {"KXP2P: a cloud id without a middle part", kProtocolKXP2P, "", "", "ABCDEF-123456", "", "ABCDEF-123456"},
        {"KXP2P: an empty middle part", kProtocolKXP2P, "", "", "ABCDEF--GHIJK", "", "ABCDEF--GHIJK"},
        {"KXP2P without cloud id: the board type", kProtocolKXP2P, "", "", "", "NVR-8", "NVR-8"},
        {"unknown protocol without board type", 7, "", "", "", "", "Unknown"},
        {"cut at 63 characters", kProtocolK2V, "", std::string(70, 'a'), "", "", std::string(63, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRecord r;
        r.protocol = c.protocol;
        r.alias = c.alias;
        r.address = c.address;
        r.cloud_id = c.cloud_id;
        r.board_type = c.board_type;
        DeviceRegistry::DeriveAlias(r);
        EXPECT_EQ(r.alias, c.expect);
    }
}

TEST(RegistryHelpers, IsValidCloudId)
{
    // A valid id is 19 bytes long, with a dash at index 6, at index 13 or at both, and none
    // elsewhere; the rest are ASCII letters and digits. "ABCDEF1234567-GHIJK" passes with its
    // single dash at 13, "ABCDEF1234567890ABC" has the length but no dash, and
    // "ABC-EF-123456-GHIJK" has an extra one at 3. The last text is 19 bytes too and fails on its
    // non-ASCII letter.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ABCDEF-123456-GHIJK", true},  {"ABCDEF-1234567890AB", true}, {"ABCDEF1234567-GHIJK", true},
        {"ABCDEF-123456-GHIJ", false},  {"ABCDEF-123456-GHIJKL", false}, {"ABCDEF1234567890ABC", false},
        {"ABC-EF-123456-GHIJK", false}, {"ABCDEF-123456-GH-JK", false}, {"", false},
        {"ABCDEF-12345\xC3\xA4-GHIJ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceRegistry::IsValidCloudId(c.text), c.valid) << c.text;
}

TEST(RegistryHelpers, DeviceFolderNamesStayInsideTheirFolder)
{
    // The serial is used if there is one, otherwise the MAC. Separators, colons, blanks and
    // control characters each become an underscore, and so does each byte of a non-ASCII letter,
    // hence two for one letter in the last row. A name that is empty or made of dots alone becomes
    // "_", so it cannot mean the folder itself or its parent.
    const struct {
        const char* serial;
        const char* mac;
        const char* expect;
    } cases[] = {
        {"../x", "", ".._x"},
        {"a/b", "", "a_b"},
        {"..", "", "_"},
        {"...", "", "_"},
        {"", "", "_"},
        {"", "02-00-00-00-00-01", "02-00-00-00-00-01"},  // devsim's MAC, kept
        {"", "02:00:00:00:00:01", "02_00_00_00_00_01"},
        {"SIM0000001", "02-00-00-00-00-01", "SIM0000001"},
        {"A B\\C\n", "", "A_B_C_"},
        {"K\xC3\xA4", "", "K__"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string name = DeviceFolderName(c.serial, c.mac);
        EXPECT_EQ(name, c.expect);
        EXPECT_TRUE(cantorel::IsSafePathComponent(name)) << "the recording server takes every such name";
    }
}

// Reads the language files from the build's output folder, unlike the default area test, which
// reads them from the source tree. It fails if they were not put there or lack the text; the
// wording itself is checked in the other test.
TEST(ShippedLanguageTest, EnglishHasTheDeviceRegistryTexts)
{
    LanguageCatalog catalog(std::string(TALVORO_BIN_DIR) + "/lan", 0x0409);
    catalog.SelectLanguage("");
    EXPECT_FALSE(catalog.LanguageText(kCtrlStringTable, kDefaultAreaTextId).empty());
}

}  // namespace
