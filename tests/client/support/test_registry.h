// A device registry over a client database in a temporary folder, mixed
// into a test fixture: passwords sealed with the folder's own key file, the
// default area 1 of user 2 (the user the registry runs for), sessions whose
// workers wait 200 ms between passes. The helpers fail the test themselves;
// SetUp wraps them in ASSERT_NO_FATAL_FAILURE or ASSERT_TRUE.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device_registry.h"
#include "device_session.h"
#include "local_database.h"
#include "system/secret_box.h"
#include "test_support.h"

namespace client_test {

// One devtable row of user 2, its password sealed.
struct DeviceRow {
    std::string alias = "sim";
    std::string ip = "127.0.0.1";
    int port = 6060;
    std::string password = "secret";
    int channels = 2;
    int protocol = 0;  // K2V
    int type = 3;      // recorder
    int area = 1;
};

class TestRegistry {
protected:
    // name: the temporary folder's.
    explicit TestRegistry(const std::string& name) : dir_(name) {}

    // The key, the database and its default area.
    void OpenDatabase();
    // The row's id in *id when given.
    ::testing::AssertionResult AddDeviceRow(const DeviceRow& row, int32_t* id = nullptr);
    // A context over access and the two flags.
    std::shared_ptr<talvoro::DeviceContext> MakeContext(talvoro::IDeviceAccess& access);
    // registry_ over context, its areas and devices loaded.
    void LoadRegistry(std::shared_ptr<talvoro::DeviceContext> context);
    // The current user: admin, id 2.
    static void SetAdminUser();

    testsupport::TempDir dir_;
    std::optional<platform::SecretBox> box_;
    std::unique_ptr<talvoro::LocalDatabase> db_;
    talvoro::ProcessFlag library_, panels_;
    std::unique_ptr<talvoro::DeviceRegistry> registry_;
};

}  // namespace client_test
