// The fixture of the add-device dialog's and the device list workers'
// offscreen tests: the device page's offline registry with one device
// "Door" in area 2, and a scripted message-box presenter.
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
#include "offline_registry_fixture.h"
#include "test_support.h"
#include "text_ids.h"
#include "ui_test_support.h"
#include "user_store.h"

namespace insert_device_test {

using namespace talvoro;
using client_test::FakeDeviceAccess;

class InsertDeviceTest : public client_test::OfflineRegistryTest {
protected:
    InsertDeviceTest() : OfflineRegistryTest("insert_device_dlg") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenWithHall());
        int64_t id = 0;
        ASSERT_EQ(db_->Execute("INSERT INTO devtable (areaid, userid, channel, protocol, devtype, alias, mac, ip, "
                               "account, pwd, port, http_port) VALUES (2, 2, 1, 0, 1, 'Door', '02-00-00-00-00-01', "
                               "'192.168.1.10', 'admin', '', 6060, 80)",
                               {}, &id),
                  0);
        door_ = int32_t(id);
        ASSERT_NO_FATAL_FAILURE(LoadOffline());
    }
    void TearDown() override
    {
        page_.reset();
        workers_.reset();
        OfflineRegistryTest::TearDown();
    }

    ui_test::ScriptedPresenter presenter_;
    int32_t door_ = 0;
    std::shared_ptr<DeviceListWorkers> workers_;
};

}  // namespace insert_device_test
