// The registry the album tests run over: a database in a temporary folder,
// the scripted device access library and the default area of user 2.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../core/client_test_support.h"
#include "device_registry.h"
#include "device_session.h"
#include "fake_device_access.h"
#include "test_support.h"
#include "user_store.h"

namespace talvoro {

class AlbumRegistryFixture : public ::testing::Test {
protected:
    // name: the temporary folder's.
    explicit AlbumRegistryFixture(const std::string& name) : temp_(name) {}

    void SetUp() override
    {
        SetAppClosing(false);
        db_ = testing_support::OpenTestDatabase(temp_.file("db.sqlite"));
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;
        context->panels_ready = &panels_;
        context->app_settings = [] { return AppSettings{}; };
        DeviceRegistryOptions o;
        o.context = context;
        o.database = db_.get();
        o.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(o);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        registry_->EnsureDefaultArea(AreaRecord{0, 1, 2, "default area"});
    }
    void TearDown() override
    {
        registry_.reset();
        ClearCurrentUser();
    }

    // A device of the default area with live view and playback, not yet
    // added.
    static DeviceRecord AlbumDevice(const std::string& alias, uint32_t channels, const std::string& serial,
                                    const std::string& mac, const std::string& address)
    {
        DeviceRecord r;
        r.area_id = kDefaultAreaId;
        r.serial = serial;
        r.mac = mac;
        r.address = address;
        r.alias = alias;
        r.port = 6060;
        r.account = "admin";
        r.channel_count = channels;
        r.capabilities = kCapLive | kCapPlayback;
        return r;
    }

    testsupport::TempDir temp_;
    std::unique_ptr<LocalDatabase> db_;
    client_test::FakeDeviceAccess fake_;
    ProcessFlag library_, panels_;
    std::unique_ptr<DeviceRegistry> registry_;
};

}  // namespace talvoro
