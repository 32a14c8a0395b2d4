/*
 * Builds a real device registry over a database file and a fake device access object, and forwards
 * the test's calls to it. The constructor opens the database, fills a context with pointers to the
 * fake and to the library flag, and loads the areas last. The registry works through raw pointers
 * into Impl, so Impl must outlive it.
 */
#include "registry_side.h"

#include <gtest/gtest.h>

#include "device_registry.h"
#include "fake_device_access.h"
#include "local_database.h"

namespace client_test {

using namespace talvoro;

struct RegistrySide::Impl {
    std::unique_ptr<LocalDatabase> db;
    FakeDeviceAccess fake;
    ProcessFlag library;  // never set: no device is reached here
    std::unique_ptr<DeviceRegistry> registry;
};

RegistrySide::RegistrySide(const std::string& database_path) : impl_(std::make_unique<Impl>())
{
    LocalDatabaseOptions d;
    d.path = database_path;
    d.password_iterations = 1000;
    impl_->db = std::make_unique<LocalDatabase>(d);
    EXPECT_TRUE(impl_->db->Open());
    auto context = std::make_shared<DeviceContext>();
    context->access = &impl_->fake;
    context->library_ready = &impl_->library;
    DeviceRegistryOptions o;
    o.context = context;
    o.database = impl_->db.get();
    impl_->registry = std::make_unique<DeviceRegistry>(o);
    EXPECT_EQ(impl_->registry->LoadAreas(), 0);
}

// The registry goes first, while the database, fake and flag it points to still exist.
RegistrySide::~RegistrySide() { impl_->registry.reset(); }

int RegistrySide::AddDevice(DeviceRecord& record) { return impl_->registry->AddDevice(record, false, false); }
int RegistrySide::SaveIp(const std::string& address, int id) { return impl_->registry->SaveIp(address, id); }
void RegistrySide::RemoveAreaDevices(int area_id) { impl_->registry->RemoveAreaDevices(area_id); }

}  // namespace client_test
