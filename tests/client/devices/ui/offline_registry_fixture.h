// What the device page's offscreen tests stand on: a registry of the
// scripted device access library over a temporary database (the default
// area 1 and area 2 "Hall") whose sessions never log in (the library flag
// is never set), the message hub whose main window relays to the page, and
// admin as the current user.
#pragma once

#include <gtest/gtest.h>

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devmgr_dlg.h"
#include "fake_device_access.h"
#include "message_hub.h"
#include "test_registry.h"
#include "user_store.h"

namespace client_test {

// A base of its own so that the library outlives the registry's sessions.
struct OfflineAccess {
    FakeDeviceAccess fake_;
};

class OfflineRegistryTest : public ::testing::Test, protected OfflineAccess, protected TestRegistry {
protected:
    // dir: the temporary folder's name.
    explicit OfflineRegistryTest(const std::string& dir) : TestRegistry(dir) {}

    // The database with its two areas; devices are added before LoadOffline.
    void OpenWithHall()
    {
        ASSERT_NO_FATAL_FAILURE(OpenDatabase());
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
        ASSERT_EQ(db_->Execute("INSERT INTO areatable (id, userid, name) VALUES (2, 2, 'Hall')"), 0);
    }
    // The registry over the rows so far, the hub and its main window, the
    // current user.
    void LoadOffline()
    {
        auto context = MakeContext(fake_);
        // The waits only end with the test: nothing logs in or polls.
        context->worker_wait_ms = 60000;
        context->flag_wait_ms = 60000;
        context->app_settings = [] { return talvoro::AppSettings{}; };
        ASSERT_NO_FATAL_FAILURE(LoadRegistry(context));
        hub_.Install();
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const talvoro::HubMessage& m) { OnMain(m); }));
        SetAdminUser();
    }
    void TearDown() override
    {
        page_.reset();
        talvoro::ClearCurrentUser();
    }

    // The main window: relays go to the page, as every panel gets them.
    virtual void OnMain(const talvoro::HubMessage& m)
    {
        if (m.message != talvoro::kUmRelay)
            return;
        const auto* relay = dynamic_cast<const talvoro::RelayPayload*>(m.payload.get());
        ASSERT_TRUE(relay);
        relays_.push_back({relay->relay.wparam, relay->relay.lparam});
        if (page_)
            page_->HandleMessage(
                {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
    }

    QObject main_owner_;
    talvoro::QtMessageHub hub_;
    std::unique_ptr<talvoro::CDevmgrDlg> page_;
    std::vector<std::pair<intptr_t, intptr_t>> relays_;
};

}  // namespace client_test
