// Helpers of the Tarnlink tests against the device simulator: login
// records, and the tests' bounded wait for conditions set on the library's
// threads.
#pragma once

#include "tarnlink.h"

#include <waiter.h>

#include <chrono>
#include <cstring>

namespace tarnlink_test {

using namespace std::chrono_literals;

inline TarnlinkLoginInfo LoginInfo(uint16_t port, const char* user = "admin", const char* password = "secret")
{
    TarnlinkLoginInfo info{};
    std::strcpy(info.address, "127.0.0.1");
    info.port = port;
    std::strncpy(info.user, user, sizeof info.user - 1);
    std::strncpy(info.password, password, sizeof info.password - 1);
    return info;
}

using Waiter = talvoro_test::WaiterOf<5000>;

}  // namespace tarnlink_test
