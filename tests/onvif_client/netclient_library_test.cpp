// The deliverable libparlix_onvif_client.so as its caller sees it: only the
// netclient_ functions are visible, each export resolves, and unloading the
// library with a camera logged in ends the monitor thread, so that no
// status callback comes afterwards.
#include <netclient.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "netclient_support.h"

namespace {

const std::string kLibrary = std::string(TALVORO_BIN_DIR) + "/libparlix_onvif_client.so";

const char* const kExports[] = {
    "netclient_init",         "netclient_uninit",         "netclient_login",
    "netclient_logout",       "netclient_async_event",    "netclient_set_event_status",
    "netclient_set_broken_checktime", "netclient_check_password", "netclient_get_devinfo",
    "netclient_set_time",     "netclient_set_time_withTZ", "netclient_get_devstat",
    "netclient_is_readyfor_config", "netclient_get_motion_status", "netclient_audio_enable",
    "netclient_get_support_resolution",
    // --- stream sessions
    "netclient_start", "netclient_stop", "netclient_getstatus", "netclient_get_support_audiocodec",
    // --- end of stream sessions
    // --- events
    "netclient_event_createpullpoint", "netclient_event_pullmessage", "netclient_event_deletepullpoint",
    "netclient_event_subscribe", "netclient_event_unsubscribe", "netclient_probe_device", "netclient_probe_stop",
    // --- end of events
    // --- network settings, reboot and snapshots
    "netclient_get_network", "netclient_set_network", "netclient_reboot_device", "netclient_snapshot",
    // --- end of network settings, reboot and snapshots
};

int Threads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The whole export table, one name a line: the netclient_ family and the
// two placeholders, with C linkage (plain names, also for the three that
// take the slot as a pointer-sized value).
std::vector<std::string> ExpectedTable()
{
    std::vector<std::string> names;
    FILE* f = std::fopen((std::string(TALVORO_SOURCE_DIR) + "/tests/onvif_client/netclient_exports.txt").c_str(), "r");
    if (!f)
        return names;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        if (!name.empty())
            names.push_back(name);
    }
    std::fclose(f);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OnvifClientLibrary, ExportsExactlyTheTable)
{
    const std::vector<std::string> expected = ExpectedTable();
    ASSERT_EQ(expected.size(), 63u);
    FILE* nm = popen(("nm -D --defined-only " + kLibrary).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    std::vector<std::string> symbols;
    while (std::fgets(line, sizeof line, nm)) {
        std::string symbol = line;
        symbol = symbol.substr(symbol.rfind(' ') + 1);
        symbol.pop_back();
        // AddressSanitizer marks exported variables with a symbol of its own.
        if (symbol.rfind("__odr_asan", 0) != 0)
            symbols.push_back(symbol);
    }
    EXPECT_EQ(pclose(nm), 0);
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, expected);

    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : expected)
        EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "fnparlix_onvif_client"));
    auto* n = static_cast<int*>(dlsym(lib, "nparlix_onvif_client"));
    ASSERT_TRUE(fn && n);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(*n, 0);
    EXPECT_EQ(dlclose(lib), 0);
}

struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
};

void Count(int, int, int, void* user)
{
    auto* calls = static_cast<Calls*>(user);
    {
        std::lock_guard<std::mutex> lock(calls->mu);
        ++calls->count;
    }
    calls->cv.notify_all();
}

TEST(OnvifClientLibrary, UnloadingEndsTheMonitorWithCamerasLoggedIn)
{
    const int threads_before = Threads();
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kExports)
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    auto init = reinterpret_cast<decltype(&netclient_init)>(dlsym(lib, "netclient_init"));
    auto uninit = reinterpret_cast<decltype(&netclient_uninit)>(dlsym(lib, "netclient_uninit"));
    auto login = reinterpret_cast<decltype(&netclient_login)>(dlsym(lib, "netclient_login"));
    auto devstat = reinterpret_cast<decltype(&netclient_get_devstat)>(dlsym(lib, "netclient_get_devstat"));
    ASSERT_TRUE(init && uninit && login && devstat);

    nctest::ClosedPort closed;
    Calls calls;
    int slot = -1;
    // Logged in before the start: the monitor's first pass tries it.
    ASSERT_EQ(login(&slot, "127.0.0.1", closed.port(), "admin", "pw", 1, &Count, &calls, 0), NETCLIENT_OK);
    ASSERT_EQ(init(), NETCLIENT_OK);
    // The monitor, and the event server's threads when its port was free.
    const int threads_started = Threads();
    EXPECT_GT(threads_started, threads_before);
    EXPECT_EQ(init(), NETCLIENT_OK);  // a second start starts nothing
    EXPECT_EQ(Threads(), threads_started);
    {
        std::unique_lock<std::mutex> lock(calls.mu);
        ASSERT_TRUE(calls.cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls.count > 0; }));
    }
    int state = -1;
    EXPECT_EQ(devstat(slot, &state), NETCLIENT_OK);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(uninit(), NETCLIENT_OK);  // the monitor and the camera stay
    EXPECT_EQ(Threads(), threads_before + 2) << "the event server ended; the monitor and the camera's worker stay";

    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_EQ(dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    // The monitor and worker threads are gone: nothing is left to call back.
    EXPECT_EQ(Threads(), threads_before);
}

}  // namespace
