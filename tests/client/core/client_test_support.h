// Shared by the client core's tests: a local database in a temporary
// folder with fast password digests, and account records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "local_database.h"
#include "user_store.h"

namespace talvoro::testing_support {

// Digests made by tests (default rows, new passwords): fast, still real.
inline constexpr int kTestIterations = 1000;

inline std::unique_ptr<LocalDatabase> OpenTestDatabase(const std::string& path,
                                                       const platform::SecretBox* secrets = nullptr)
{
    LocalDatabaseOptions o;
    o.path = path;
    o.secrets = secrets;
    o.password_iterations = kTestIterations;
    auto db = std::make_unique<LocalDatabase>(o);
    EXPECT_TRUE(db->Open()) << db->OpenError();
    return db;
}

inline UserRecord MakeUser(int32_t id, const std::string& name, int privilege, int clouduser = 0)
{
    UserRecord r;
    r.id = id;
    r.name = name;
    r.privilege = uint8_t(privilege);
    r.clouduser = uint8_t(clouduser);
    return r;
}

}  // namespace talvoro::testing_support
