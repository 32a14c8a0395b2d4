// The device registry and its sessions over the real device access library
// (libOmnivane.so) against an in-process device simulator: two stored
// devices, one with a wrong password; logins and their reports, the panels'
// ready flag, device events, going away and back, adding a device with a
// test login that the new session adopts, and sealed passwords that log in
// again after a reload.
#include "alarm_event.h"
#include "device_registry.h"
#include "devsim.h"
#include "devsim_options.h"
#include "local_database.h"
#include "omnivane_device_access.h"
#include "recording_port.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "text_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace talvoro;
using client_test::RecordingPort;
using Messages = std::vector<RecordingPort::Message>;

namespace {

bool Status(const Messages& m, int id, int code, int times = 1)
{
    return client_test::CountRelays(m, kUmDeviceStatus, id, code) >= times;
}

bool Ready(const Messages& m, int id) { return client_test::CountRelays(m, kUmDeviceReady, 0, id) > 0; }

const AlarmEvent* Alarm(const Messages& m, uint32_t type, int channel)
{
    return client_test::FindAlarm(m, type, channel);
}

class DevsimRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        devsim::Options o = client_test::LocalDevsimOptions(2);
        device_ = std::make_unique<devsim::Device>(o);
        std::string error;
        ASSERT_TRUE(device_->Start(&error)) << error;

        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        LocalDatabaseOptions d;
        d.path = dir_.file("db.sqlite");
        d.secrets = &*box_;
        d.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(d);
        ASSERT_TRUE(db_->Open());

        RegisterCoreSessionExecutors(executors_);
        // The capability step subscribes the events; the test waits for it.
        executors_.Set(kCmdReadCapabilities, [this](DeviceSession& s, SessionCommand&) {
            if (s.SubscribeEventsOnce(kEventMaskUsual) == 0 || s.IsSubscribed()) {
                std::lock_guard lock(mutex_);
                subscribed_.push_back(s.Id());
                cond_.notify_all();
            }
        });
        auto context = std::make_shared<DeviceContext>();
        context->access = &OmnivaneDeviceAccess();
        context->executors = &executors_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context->worker_wait_ms = 200;  // the keep-alive retries that often
        context->flag_wait_ms = 200;
        context_ = context;
    }
    void TearDown() override
    {
        registry_.reset();
        device_->Stop();
    }

    // The library start: short time-outs so that a device that goes away is
    // noticed and found again within a test's patience.
    void StartLibrary()
    {
        IDeviceAccess& access = OmnivaneDeviceAccess();
        const int r = access.StartUp();
        ASSERT_TRUE(r == 0 || r == DRSA_ERR_ALREADY_STARTED) << r;
        access.SetAttribute(1, 1000);  // connect
        access.SetAttribute(2, 1000);  // command
        access.SetAttribute(3, 1000);  // heartbeat: a loss takes 3 s of silence, none in this test
        access.SetAttribute(4, 50);    // reconnect
        library_.Set();
    }

    int InsertDevice(const std::string& alias, const std::string& password)
    {
        int64_t id = 0;
        EXPECT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, ip, account, "
                               "pwd, port, http_port) VALUES (1, 2, 2, 0, 3, ?1, '127.0.0.1', 'admin', ?2, ?3, 80)",
                               {alias, db_->SealSecret(password), int(device_->port())}, &id),
                  0);
        return int(id);
    }

    DeviceRegistry& Load()
    {
        DeviceRegistryOptions o;
        o.context = context_;
        o.database = db_.get();
        o.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(o);
        EXPECT_EQ(registry_->LoadAreas(), 0);
        EXPECT_EQ(registry_->LoadDevices(), 0);
        registry_->StartReaper();
        return *registry_;
    }

    bool WaitSubscribed(int id)
    {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end();
        });
    }

    testsupport::TempDir dir_{"devsim_registry"};
    std::unique_ptr<devsim::Device> device_;
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    RecordingPort port_;
    SessionExecutorTable executors_;
    ProcessFlag library_, panels_;
    std::shared_ptr<DeviceContext> context_;
    std::unique_ptr<DeviceRegistry> registry_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<int> subscribed_;
};

TEST_F(DevsimRegistry, StoredDevicesLogInReportEventsAndAddedOnesAdoptTheirTestLogin)
{
    const int good = InsertDevice("good", "secret");
    const int bad = InsertDevice("bad", "wrong");
    Load();
    StartLibrary();  // the workers waited for it

    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Status(m, good, 0); }));
    EXPECT_FALSE(Ready(port_.Messages(), good)) << "the panels are not there yet";
    panels_.Set();
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Ready(m, good); }));
    // Each pass of the worker tries the wrong password again.
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Status(m, bad, kLoginWrongPassword, 2); }));
    EXPECT_FALSE(Ready(port_.Messages(), bad));

    ASSERT_TRUE(WaitSubscribed(good));
    device_->RaiseEvent(DRSA_EVENT_ALARM, 1, 1, 1, 1);
    ASSERT_TRUE(port_.WaitFor([](const Messages& m) { return Alarm(m, kAlarmMotion, 1) != nullptr; }));
    EXPECT_EQ(Alarm(port_.Messages(), kAlarmMotion, 1)->device_name, "good");

    port_.Clear();
    device_->SetOnline(false);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) {
        return Status(m, good, kLoginDeviceLost) && Alarm(m, kAlarmHeartbeatLost, -1) != nullptr;
    }));
    {
        SessionRef s = registry_->FindDevice(good);
        ASSERT_TRUE(s);
        LiveOpenRequest r;
        StreamHandle word = kStreamOpening;
        r.first_handle = &word;
        EXPECT_EQ(s->PostOpenLive(r), kAppDeviceOffline) << "no live view of a lost device";
    }
    device_->SetOnline(true);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Status(m, good, 0); }));

    // Adding: a wrong password is refused by the test login; the right one
    // is added and its session takes over the test login.
    DeviceRecord add;
    add.area_id = 1;
    add.address = "127.0.0.1";
    add.port = device_->port();
    add.account = "admin";
    add.password = "nope";
    add.channel_count = 2;
    EXPECT_EQ(registry_->AddDevice(add, true, false), kLoginWrongPassword);
    const int logins = device_->stats().logins;
    add.password = "secret";
    ASSERT_EQ(registry_->AddDevice(add, true, false), 0);
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Status(m, add.id, 0); }));
    EXPECT_EQ(device_->stats().logins, logins + 1) << "one login: the test login, adopted";
    Recordset set;
    ASSERT_EQ(db_->OpenRecordset("SELECT pwd FROM devtable WHERE id = ?1", {add.id}, &set), 0);
    ASSERT_EQ(set.rows.size(), 1u);
    EXPECT_EQ(set.rows[0][0].AsText().rfind("sealed1:", 0), 0u);

    // Reloaded from the database, the added device logs in again.
    registry_.reset();
    port_.Clear();
    Load();
    ASSERT_TRUE(port_.WaitFor([&](const Messages& m) { return Status(m, add.id, 0) && Status(m, good, 0); }));
}

}  // namespace
