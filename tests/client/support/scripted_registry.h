// A device registry over the scripted device access library and a client
// database in a temporary folder (fast password digests), mixed into a test
// fixture; the ready flags stay the test's to set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../core/client_test_support.h"
#include "device_registry.h"
#include "device_session.h"
#include "fake_device_access.h"
#include "test_support.h"

namespace client_test {

class ScriptedRegistry {
protected:
    // name: the temporary folder's.
    explicit ScriptedRegistry(const std::string& name) : temp_(name) {}

    // db_, and registry_ over it with no area or device loaded yet;
    // current_user: the registry's user (null: none).
    void OpenRegistry(std::function<int32_t()> current_user = {})
    {
        db_ = talvoro::testing_support::OpenTestDatabase(temp_.file("db.sqlite"));
        auto context = std::make_shared<talvoro::DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context->app_settings = [] { return talvoro::AppSettings{}; };
        talvoro::DeviceRegistryOptions o;
        o.context = context;
        o.database = db_.get();
        o.current_user_id = std::move(current_user);
        registry_ = std::make_unique<talvoro::DeviceRegistry>(o);
    }

    testsupport::TempDir temp_;
    std::unique_ptr<talvoro::LocalDatabase> db_;
    FakeDeviceAccess fake_;
    talvoro::ProcessFlag library_, panels_;
    std::unique_ptr<talvoro::DeviceRegistry> registry_;
};

}  // namespace client_test
