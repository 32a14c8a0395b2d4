// Helpers of the Tarnlink tests against the device simulator: login
// records and a bounded wait for conditions set on the library's threads.
#pragma once

#include "tarnlink.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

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

// Waits, bounded, for a condition set from the library's threads.
class Waiter {
public:
    template <class F>
    bool WaitFor(F pred, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
    std::mutex mu;
    std::condition_variable cv;
};

}  // namespace tarnlink_test
