// Logins and logouts from several threads racing the monitor's passes, its
// status callbacks (which call back into the library), per-device exports
// and motion notices. Run under ThreadSanitizer by scripts/test.
#include "device_table.h"
#include "netclient_support.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because the callbacks run on library threads while the test thread reads the count at the
// end.
std::atomic<int> g_callbacks{0};
std::atomic<int> g_notices{0};

// The slot's mutex is recursive, so calls made on the thread that already holds it get through
// instead of deadlocking.
void ReentrantStatus(int slot, int, int, void*)
{
    ++g_callbacks;
    int value = 0;
    // The reporting slot is held by the monitor: these calls re-enter it.
    EXPECT_EQ(netclient_get_devstat(slot, &value), NETCLIENT_OK);
    EXPECT_EQ(netclient_is_readyfor_config(slot, &value), NETCLIENT_OK);
}

// Logs out the camera that reports, once.
void LogoutFromCallback(int slot, int, int, void* user)
{
    // exchange returns the old value, so only the first report logs out. A second logout could hit
    // a camera that another thread has since put in the freed slot.
    if (!static_cast<std::atomic<bool>*>(user)->exchange(true)) {
        EXPECT_EQ(netclient_logout(slot), NETCLIENT_OK);
    }
}

int MotionNotice(int slot, int, int, void*)
{
    ++g_notices;
    int motion = 0;
    netclient_get_motion_status(slot, &motion);
    return 0;
}

TEST(NetclientRace, LoginsAndLogoutsRaceMonitorPassesAndCallbacks)
{
    nctest::StartFastLibrary(1, 1000);
    auto device = soaptest::StartDevice({});
    nctest::ClosedPort closed;
    netclient_async_event(&MotionNotice);

    std::atomic<bool> done{false};
    std::thread notices([&] {
        while (!done.load()) {
            for (int slot = 0; slot < NETCLIENT_SLOTS; ++slot) {
                uint64_t serial = 0;
                {
                    // The lock ends before the dispatch, leaving room for a logout or a new login
                    // in between. The serial is then stale and tells the old camera from the next
                    // one in that slot.
                    std::lock_guard<std::recursive_mutex> lock(onvif::SlotAt(slot)->mu);
                    serial = onvif::SlotAt(slot)->serial;
                }
                onvif::DispatchMotionEvent(slot, serial, 1);
            }
            netclient_set_event_status("127.0.0.1");
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; the locals taken by
        // reference outlive the joins below.
        threads.emplace_back([&, t] {
            const std::string other = "127.0.0." + std::to_string(10 + t);
            for (int i = 0; i < 20; ++i) {
                const bool shared = i % 2 == 0;
                int slot = -1;
                const int rc = netclient_login(&slot, shared ? "127.0.0.1" : other.c_str(),
                                               shared ? device->port() : closed.port(), soaptest::kUser,
                                               soaptest::kPassword, 1, &ReentrantStatus, nullptr, 0);
                ASSERT_EQ(rc, NETCLIENT_OK);
                // Rounds 0, 5, 10 and 15 wait for a further pass; the others may log out before
                // the monitor has seen the camera.
                if (i % 5 == 0)
                    onvif::WaitMonitorPasses(onvif::MonitorPasses() + 1, 5000);
                int motion = 0;
                netclient_get_motion_status(slot, &motion);
                if (shared && i % 4 == 0) {
                    OnvifDeviceInfo info{};
                    netclient_get_devinfo(slot, &info);
                }
                EXPECT_EQ(netclient_logout(slot), NETCLIENT_OK);
            }
        });
    }
    // Cameras logged out by their own status callbacks, beside the others.
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
            // The camera's callback holds a pointer to this local, so the round must not end while
            // a pass may still report.
            std::atomic<bool> logged_out{false};
            int slot = -1;
            ASSERT_EQ(netclient_login(&slot, "127.0.0.40", closed.port(), "admin", "pw", 1, &LogoutFromCallback,
                                      &logged_out, 0),
                      NETCLIENT_OK);
            for (int pass = 0; pass < 200 && !logged_out.load(); ++pass)
                onvif::WaitMonitorPasses(onvif::MonitorPasses() + 1, 5000);
            ASSERT_TRUE(logged_out.load());
            // The logout is carried out before the reporting pass ends.
            ASSERT_TRUE(onvif::WaitMonitorPasses(onvif::MonitorPasses(), 10000));
        }
    });
    for (std::thread& th : threads)
        th.join();
    // Set only after the workers are joined, so notices run against every login; without it the
    // join below would never return.
    done = true;
    notices.join();
    netclient_async_event(nullptr);

    int state = 0;
    // The 90 logins (4 x 20 + 10) are each matched by one logout, so a share count lost in a race
    // shows up as an occupied slot.
    for (int i = 0; i < NETCLIENT_SLOTS; ++i)
        EXPECT_EQ(netclient_get_devstat(i, &state), NETCLIENT_EMPTY_SLOT) << i;
    EXPECT_GT(g_callbacks.load(), 0);
}

}  // namespace
