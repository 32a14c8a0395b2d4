/*
 * Builds a device registry over a real database in a folder of its own. Call OpenDatabase first,
 * then AddDeviceRow for each device, then LoadRegistry, because rows added later are not part of
 * that load. User id 2 ties the area row, the device rows, the registry's user and SetAdminUser
 * together, so change it in all of them.
 */
#include "test_registry.h"

#include "user_store.h"

namespace client_test {

using namespace talvoro;

// A failed ASSERT leaves only this function, so the caller runs on unless it checks for fatal
// failures.
void TestRegistry::OpenDatabase()
{
    box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
    ASSERT_TRUE(box_);
    LocalDatabaseOptions d;
    d.path = dir_.file("db.sqlite");
    // A pointer into box_, not a copy, so box_ must stay in place while the database uses it.
    d.secrets = &*box_;
    d.password_iterations = 1000;
    db_ = std::make_unique<LocalDatabase>(d);
    ASSERT_TRUE(db_->Open());
    // OR IGNORE accepts an area 1 that is already there.
    ASSERT_EQ(db_->Execute("INSERT OR IGNORE INTO areatable (id, userid, name) VALUES (1, 2, 'default area')"), 0);
}

::testing::AssertionResult TestRegistry::AddDeviceRow(const DeviceRow& row, int32_t* id)
{
    int64_t last = 0;
    const int r = db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, ip, account, "
                               "pwd, port, http_port) VALUES (?1, 2, ?2, ?3, ?4, ?5, ?6, 'admin', ?7, ?8, 80)",
                               {row.area, row.channels, row.protocol, row.type, row.alias, row.ip,
                                db_->SealSecret(row.password), row.port},
                               &last);
    if (r != 0)
        return ::testing::AssertionFailure() << "devtable insert of " << row.alias << " gave " << r;
    if (id)
        *id = int32_t(last);
    return ::testing::AssertionSuccess();
}

std::shared_ptr<DeviceContext> TestRegistry::MakeContext(IDeviceAccess& access)
{
    auto context = std::make_shared<DeviceContext>();
    context->access = &access;
    context->library_ready = &library_;
    context->panels_ready = &panels_;
    context->worker_wait_ms = 200;
    context->flag_wait_ms = 200;
    return context;
}

void TestRegistry::LoadRegistry(std::shared_ptr<DeviceContext> context)
{
    DeviceRegistryOptions r;
    r.context = std::move(context);
    r.database = db_.get();
    r.current_user_id = [] { return 2; };
    registry_ = std::make_unique<DeviceRegistry>(r);
    ASSERT_EQ(registry_->LoadAreas(), 0);
    ASSERT_EQ(registry_->LoadDevices(), 0);
}

void TestRegistry::SetAdminUser()
{
    UserRecord admin;
    admin.id = 2;
    admin.name = "admin";
    SetCurrentUser(admin);
}

}  // namespace client_test
