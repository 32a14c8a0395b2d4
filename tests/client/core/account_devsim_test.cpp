// Deleting an account against a real device: a user adds an in-process
// simulated device through the registry (libOmnivane.so); deleting that user
// drops the device from the registry at once and logs it out of the device,
// while the default area stays.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_policy.h"
#include "client_test_support.h"
#include "device_registry.h"
#include "devsim.h"
#include "devsim_options.h"
#include "local_database.h"
#include "omnivane_device_access.h"
#include "recording_port.h"
#include "system/secret_box.h"
#include "test_support.h"

namespace talvoro {
namespace {

using client_test::RecordingPort;
using Messages = std::vector<RecordingPort::Message>;

// The device's own count has no notification: look again every 10 ms.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    // The limit is fixed once on the steady clock, so a change of the system time neither cuts the
    // wait short nor stretches it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The time is checked only after pred has failed, so pred is tried at least once even with
        // a limit of zero. A condition that is true at once costs no sleep.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(AccountDevsim, DeletingAUserLogsHisDeviceOutAndDropsItButKeepsAreaOne)
{
    devsim::Options o = client_test::LocalDevsimOptions(1);
    devsim::Device device(o);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;

    testsupport::TempDir dir("account_devsim");
    auto box = platform::SecretBox::Open(dir.file("talvoro.key"));
    ASSERT_TRUE(box);
    auto db = testing_support::OpenTestDatabase(dir.file("db.sqlite"), &*box);
    UserStoreEnv env;
    env.db = db.get();
    env.password_iterations = testing_support::kTestIterations;
    UserList users;
    UserRecord op = testing_support::MakeUser(0, "operator", 2);
    // op goes in with id 0. Everything below that uses op.id, the registry's user and the Delete
    // call, relies on the insert having filled it in.
    ASSERT_EQ(UserStore(env).InsertUser(users, op), 0);
    ASSERT_EQ(UserStore(env).LoadUsers(users), 0);

    IDeviceAccess& access = OmnivaneDeviceAccess();
    const int started = access.StartUp();
    // A library that is already running counts as started, so the test does not depend on being
    // the first in the process to start it.
    ASSERT_TRUE(started == 0 || started == DRSA_ERR_ALREADY_STARTED) << started;
    access.SetAttribute(1, 1000);
    access.SetAttribute(2, 1000);
    ProcessFlag library, panels;
    // Only library is set; panels stays unset to the end of the test.
    library.Set();
    auto context = std::make_shared<DeviceContext>();
    context->access = &access;
    context->library_ready = &library;
    context->panels_ready = &panels;
    context->worker_wait_ms = 200;
    context->flag_wait_ms = 200;
    context->app_settings = [] { return AppSettings{}; };
    DeviceRegistryOptions ro;
    ro.context = context;
    ro.database = db.get();
    // The id is copied into the lambda, so the device keeps being added in the operator's name
    // whoever the current user is.
    ro.current_user_id = [id = op.id] { return id; };  // the operator adds the device
    ro.reaper_interval_ms = 20;
    RecordingPort port;
    {
        // The block ends the registry while the database, the flags and the context it points to
        // are still alive, and before the device is stopped.
        DeviceRegistry registry(ro);
        ASSERT_EQ(registry.LoadAreas(), 0);
        registry.StartReaper();
        DeviceRecord add;
        add.area_id = kDefaultAreaId;
        add.address = "127.0.0.1";
        add.port = device.port();
        add.account = "admin";
        add.password = "secret";
        add.channel_count = 1;
        ASSERT_EQ(registry.AddDevice(add, true, false), 0);
        // AddDevice returns before the login is through. Without this wait the device could still
        // have no connection, and the later check for zero would pass without a logout.
        ASSERT_TRUE(port.WaitFor([&](const Messages& m) {
            for (const auto& x : m)
                if (x.relay && x.message == kUmDeviceStatus && x.wparam == add.id && x.lparam == 0)
                    return true;
            return false;
        }));
        EXPECT_EQ(device.stats().open_connections, 1);

        // One's own row cannot be deleted, so somebody other than the operator has to be the
        // current user here.
        SetCurrentUser(testing_support::MakeUser(2, "admin", 1));
        const AccountActions actions(users, env, &registry);
        int text = 0;
        ASSERT_EQ(actions.Delete({op.id}, &text), 0);
        // This is checked without waiting, because Delete itself must take the device out. The
        // logout and the freeing of the session come later, so those two checks poll.
        EXPECT_FALSE(registry.FindDevice(add.id)) << "gone from the registry at once";
        EXPECT_TRUE(Eventually([&] { return device.stats().open_connections == 0; }))
            << "logged out of the device";
        EXPECT_TRUE(Eventually([&] { return registry.ListedSessions() == 0; })) << "freed by the reaper";
        EXPECT_TRUE(registry.FindArea(kDefaultAreaId));
        // Starts at -1 so that a query that wrote nothing is not taken for an empty table.
        int32_t rows = -1;
        ASSERT_EQ(db->QueryInt("SELECT count(*) FROM devtable", {}, &rows), 0);
        EXPECT_EQ(rows, 0);
        ASSERT_EQ(db->QueryInt("SELECT count(*) FROM areatable WHERE id = 1", {}, &rows), 0);
        EXPECT_EQ(rows, 1);
    }
    ClearCurrentUser();
    device.Stop();
}

}  // namespace
}  // namespace talvoro
