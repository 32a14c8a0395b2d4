// The registry the album tests run over: the scripted device access
// library, a database in a temporary folder and the default area of user 2.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "scripted_registry.h"
#include "user_store.h"

namespace talvoro {

class AlbumRegistryFixture : public ::testing::Test, protected client_test::ScriptedRegistry {
protected:
    // name: the temporary folder's.
    explicit AlbumRegistryFixture(const std::string& name) : ScriptedRegistry(name) {}

    void SetUp() override
    {
        SetAppClosing(false);
        OpenRegistry([] { return 2; });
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
};

}  // namespace talvoro
