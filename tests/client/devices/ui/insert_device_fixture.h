// The fixture of the add-device dialog's and the device list workers'
// offscreen tests: a registry of the scripted device access library over a
// temporary database (areas 1 and 2, one device "Door" in area 2), the
// message hub whose main window relays to the page, and a scripted
// message-box presenter.
#pragma once

#include "insert_device_dlg.h"
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "device_list_workers.h"
#include "device_registry.h"
#include "fake_device_access.h"
#include "language.h"
#include "local_database.h"
#include "message_hub.h"
#include "system/secret_box.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_test_support.h"
#include "user_store.h"

namespace insert_device_test {

using namespace talvoro;
using client_test::FakeDeviceAccess;

class InsertDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        box_ = platform::SecretBox::Open(dir_.file("talvoro.key"));
        ASSERT_TRUE(box_);
        LocalDatabaseOptions o;
        o.path = dir_.file("db.sqlite");
        o.secrets = &*box_;
        o.password_iterations = 1000;
        db_ = std::make_unique<LocalDatabase>(o);
        ASSERT_TRUE(db_->Open());
        ASSERT_EQ(db_->Execute("PRAGMA synchronous = OFF"), 0);
        ASSERT_EQ(db_->Execute("INSERT OR IGNORE INTO areatable (id, userid, name) VALUES (1, 2, 'default area')"), 0);
        ASSERT_EQ(db_->Execute("INSERT INTO areatable (id, userid, name) VALUES (2, 2, 'Hall')"), 0);
        int64_t id = 0;
        ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                               "account, pwd, port, http_port) VALUES (2, 2, 1, 0, 1, 'Door', '02-00-00-00-00-01', "
                               "'192.168.1.10', 'admin', '', 6060, 80)",
                               {}, &id),
                  0);
        door_ = int32_t(id);
        auto context = std::make_shared<DeviceContext>();
        context->access = &fake_;
        context->library_ready = &library_;  // never set: no session logs in
        context->panels_ready = &panels_;
        context->worker_wait_ms = 60000;
        context->flag_wait_ms = 60000;
        context->app_settings = [] { return AppSettings{}; };
        DeviceRegistryOptions r;
        r.context = context;
        r.database = db_.get();
        r.current_user_id = [] { return 2; };
        registry_ = std::make_unique<DeviceRegistry>(r);
        ASSERT_EQ(registry_->LoadAreas(), 0);
        ASSERT_EQ(registry_->LoadDevices(), 0);
        hub_.Install();
        ASSERT_TRUE(hub_.OpenMainWindow(&main_owner_, [this](const HubMessage& m) {
            if (m.message != kUmRelay)
                return;
            const auto* relay = dynamic_cast<const RelayPayload*>(m.payload.get());
            ASSERT_TRUE(relay);
            relays_.push_back({relay->relay.wparam, relay->relay.lparam});
            if (page_)
                page_->HandleMessage(
                    {relay->relay.message, relay->relay.wparam, relay->relay.lparam, relay->relay.payload});
        }));
        UserRecord admin;
        admin.id = 2;
        admin.name = "admin";
        SetCurrentUser(admin);
    }
    void TearDown() override
    {
        page_.reset();
        workers_.reset();
        ClearCurrentUser();
    }

    testsupport::TempDir dir_{"insert_device_dlg"};
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<LocalDatabase> db_;
    FakeDeviceAccess fake_;
    ProcessFlag library_, panels_;
    std::unique_ptr<DeviceRegistry> registry_;
    QObject main_owner_;
    QtMessageHub hub_;
    ui_test::ScriptedPresenter presenter_;
    std::vector<std::pair<intptr_t, intptr_t>> relays_;
    int32_t door_ = 0;
    std::shared_ptr<DeviceListWorkers> workers_;
    std::unique_ptr<CDevmgrDlg> page_;
};

}  // namespace insert_device_test
