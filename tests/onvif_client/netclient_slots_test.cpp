// The device table through the exports, without the monitor (nothing here
// reaches the network): argument checks, shared slots (one camera per
// address, port and account), the per-device
// export pattern over every export of the table, host names, motion
// marks and pushed motion notices.
#include "device_table.h"
#include "library.h"
#include "netclient_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "secret";

int Login(const char* ip, int* slot, void* user_value = nullptr, int kind = NETCLIENT_KIND_ONVIF)
{
    return netclient_login(slot, ip, 80, kUser, kPassword, kind, nullptr, user_value, 0);
}

class SlotsTest : public ::testing::Test {
protected:
    // Names resolve nowhere unless a test says otherwise: no lookups leave
    // the machine.
    void SetUp() override
    {
        onvif::SetResolver([](const char*, uint32_t*) { return false; });
    }
    void TearDown() override
    {
        nctest::LogoutAll();
        onvif::SetResolver(nullptr);
        netclient_async_event(nullptr);
    }
};

TEST_F(SlotsTest, BadArgumentsChangeNothing)
{
    int slot = 77;
    struct Case {
        const char* name;
        int* index;
        const char* ip;
        const char* user;
        const char* password;
        int kind;
    } cases[] = {
        {"kind 2", &slot, "127.0.0.1", kUser, kPassword, 2},
        {"null index", nullptr, "127.0.0.1", kUser, kPassword, 1},
        {"null address", &slot, nullptr, kUser, kPassword, 1},
        {"null user", &slot, "127.0.0.1", nullptr, kPassword, 1},
        {"null password", &slot, "127.0.0.1", kUser, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(netclient_login(c.index, c.ip, 80, c.user, c.password, c.kind, nullptr, nullptr, 0),
                  NETCLIENT_BAD_ARGUMENT);
        EXPECT_EQ(slot, 77);
    }
    // An address text the camera cannot hold whole.
    const std::string long_name(128, 'a');
    EXPECT_EQ(Login(long_name.c_str(), &slot), NETCLIENT_BAD_ARGUMENT);
    int state = 0;
    for (int i = 0; i < NETCLIENT_SLOTS; ++i)
        ASSERT_EQ(netclient_get_devstat(i, &state), NETCLIENT_EMPTY_SLOT) << i;
    // Empty texts are accepted, as the device access library may pass them.
    EXPECT_EQ(netclient_login(&slot, "127.0.0.1", 80, "", "", 1, nullptr, nullptr, 0), NETCLIENT_OK);
    EXPECT_EQ(slot, 0);

    EXPECT_EQ(netclient_logout(NETCLIENT_SLOTS), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_logout(-1), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_logout(5), NETCLIENT_OK);  // a free slot
}

TEST_F(SlotsTest, ASecondLoginSharesTheSlotUntilItsLogout)
{
    int first = -1, second = -1, other = -1;
    ASSERT_EQ(Login("Cam-1.example", &first), NETCLIENT_OK);
    ASSERT_EQ(Login("127.0.0.2", &other), NETCLIENT_OK);
    // Same address text in another case: the same camera, nothing created.
    ASSERT_EQ(Login("cam-1.EXAMPLE", &second), NETCLIENT_OK);
    EXPECT_EQ(second, first);
    EXPECT_NE(other, first);

    int state = -1;
    EXPECT_EQ(netclient_get_devstat(first, &state), NETCLIENT_OK);
    EXPECT_EQ(state, onvif::kStateNeverTried);  // no monitor runs in this test
    // The first logout leaves the camera to the other caller.
    EXPECT_EQ(netclient_logout(first), NETCLIENT_OK);
    EXPECT_EQ(netclient_get_devstat(first, &state), NETCLIENT_OK);
    EXPECT_EQ(netclient_logout(first), NETCLIENT_OK);
    EXPECT_EQ(netclient_get_devstat(first, &state), NETCLIENT_EMPTY_SLOT);
    // The freed slot is the lowest free one again.
    int again = -1;
    ASSERT_EQ(Login("127.0.0.3", &again), NETCLIENT_OK);
    EXPECT_EQ(again, first);
}

// A slot is one camera: its address, port and account. Another port at
// the same address is another camera (NAT, multi-channel encoders), so is
// another account; only the same camera shares its slot.
TEST_F(SlotsTest, SlotsAreSharedOnlyBySameAddressPortAndAccount)
{
    struct Second {
        const char* name;
        const char* ip;
        int port;
        const char* user;
        const char* password;
        bool shares;
    };
    const std::vector<Second> cases = {
        {"the same camera", "127.0.0.1", 8080, "admin", "secret", true},
        {"the address in another case", "CAM.lan", 8080, "admin", "secret", true},
        {"another port at the same address", "127.0.0.1", 8081, "admin", "secret", false},
        {"the default port at the same address", "127.0.0.1", 80, "admin", "secret", false},
        {"another user", "127.0.0.1", 8080, "operator", "secret", false},
        {"another password", "127.0.0.1", 8080, "admin", "Secret", false},
        {"another address on the same port", "127.0.0.2", 8080, "admin", "secret", false},
    };
    for (const Second& c : cases) {
        SCOPED_TRACE(c.name);
        const char* first_ip = std::strcmp(c.ip, "CAM.lan") == 0 ? "cam.LAN" : "127.0.0.1";
        int first = -1, second = -1;
        ASSERT_EQ(netclient_login(&first, first_ip, 8080, "admin", "secret", 1, nullptr, nullptr, 0), NETCLIENT_OK);
        ASSERT_EQ(netclient_login(&second, c.ip, c.port, c.user, c.password, 1, nullptr, nullptr, 0), NETCLIENT_OK);
        EXPECT_EQ(second == first, c.shares);
        // Each camera goes with its own last logout.
        EXPECT_EQ(netclient_logout(first), NETCLIENT_OK);
        int state = -1;
        EXPECT_EQ(netclient_get_devstat(second, &state), NETCLIENT_OK) << "the second login's camera stays";
        EXPECT_EQ(netclient_logout(second), NETCLIENT_OK);
        EXPECT_EQ(netclient_get_devstat(first, &state), NETCLIENT_EMPTY_SLOT);
        EXPECT_EQ(netclient_get_devstat(second, &state), NETCLIENT_EMPTY_SLOT);
    }
}

// Every per-device export: 8 for slot 64, 9 for a free slot, 8 for a
// null output before the slot is looked at.
TEST_F(SlotsTest, PerDeviceExportsFollowTheSlotPattern)
{
    int out = 0;
    OnvifDeviceInfo info{};
    const NetclientCalendarTime t = nctest::CalendarOf(1700000000);
    const std::map<std::string, std::function<int(int)>> exports = {
        {"get_devstat", [&](int s) { return netclient_get_devstat(s, &out); }},
        {"is_readyfor_config", [&](int s) { return netclient_is_readyfor_config(s, &out); }},
        {"get_motion_status", [&](int s) { return netclient_get_motion_status(s, &out); }},
        {"get_devinfo", [&](int s) { return netclient_get_devinfo(s, &info); }},
        {"set_time", [&](int s) { return netclient_set_time(s, t); }},
        {"set_time_withTZ", [&](int s) { return netclient_set_time_withTZ(s, t, 60); }},
        {"get_support_resolution", [&](int s) { return netclient_get_support_resolution(s, &out, 1); }},
        {"audio_enable", [&](int s) { return netclient_audio_enable(s, 1); }},
        // --- stream sessions
        {"start", [&](int s) { return netclient_start(s, 8, 25, 3048, nullptr, nullptr, 1); }},
        {"stop", [&](int s) { return netclient_stop(s, 1); }},
        {"getstatus", [&](int s) { return netclient_getstatus(s, 1, &out); }},
        {"get_support_audiocodec", [&](int s) {
             int four[4];
             return netclient_get_support_audiocodec(s, four);
         }},
        // --- end of stream sessions
    };
    for (const auto& [name, call] : exports) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(NETCLIENT_SLOTS), NETCLIENT_BAD_ARGUMENT);
        EXPECT_EQ(call(-1), NETCLIENT_BAD_ARGUMENT);
        EXPECT_EQ(call(3), NETCLIENT_EMPTY_SLOT);
    }
    EXPECT_EQ(netclient_get_devstat(3, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_is_readyfor_config(3, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_get_motion_status(3, nullptr), NETCLIENT_BAD_ARGUMENT);

    // On a camera that has never connected: the stored values.
    int slot = -1;
    ASSERT_EQ(Login("127.0.0.9", &slot), NETCLIENT_OK);
    EXPECT_EQ(netclient_get_devinfo(slot, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_get_support_resolution(slot, nullptr, 1), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_get_support_resolution(slot, &out, 1), NETCLIENT_OK);
    EXPECT_EQ(out, 12502);
    EXPECT_EQ(netclient_is_readyfor_config(slot, &out), NETCLIENT_OK);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(netclient_audio_enable(slot, 1), NETCLIENT_OK);
    EXPECT_EQ(netclient_set_broken_checktime(30), NETCLIENT_OK);

    // --- stream sessions: no session before a start and its pass; only
    // streams 0 and 1 exist.
    for (int stream : {0, 1}) {
        out = -1;
        EXPECT_EQ(netclient_getstatus(slot, stream, &out), NETCLIENT_OK);
        EXPECT_EQ(out, 6);
    }
    EXPECT_EQ(netclient_getstatus(slot, 2, &out), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_getstatus(slot, 1, nullptr), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_get_support_audiocodec(slot, nullptr), NETCLIENT_BAD_ARGUMENT);
    int audio[4] = {-1, -1, -1, -1};
    EXPECT_EQ(netclient_get_support_audiocodec(slot, audio), NETCLIENT_OK);
    EXPECT_EQ(std::vector<int>(audio, audio + 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(netclient_start(slot, 8, 25, 3048, nullptr, nullptr, 2), NETCLIENT_FAILED);
    EXPECT_EQ(netclient_start(slot, 8, 25, 3048, nullptr, nullptr, 0), NETCLIENT_OK);
    EXPECT_EQ(netclient_get_support_audiocodec(slot, audio), NETCLIENT_OK);
    EXPECT_EQ(std::vector<int>(audio, audio + 4), (std::vector<int>{0, 0, 16, 8000}));
    EXPECT_EQ(netclient_stop(slot, 2), NETCLIENT_OK);
    EXPECT_EQ(netclient_stop(slot, 0), NETCLIENT_OK);
    // --- end of stream sessions
}

// Names resolve to one address (a camera and its second name, or two
// cameras behind one NAT address); each name still gets its own slot,
// and a motion notice reaches the camera that subscribed alone.
TEST_F(SlotsTest, HostNamesGetSlotsOfTheirOwn)
{
    onvif::SetResolver([](const char* host, uint32_t* address) {
        if (std::strcmp(host, "front.cam.lan") != 0 && std::strcmp(host, "back.cam.lan") != 0)
            return false;
        inet_pton(AF_INET, "192.168.7.20", address);
        return true;
    });
    int front = -1, back = -1, unknown = -1, dotted = -1;
    ASSERT_EQ(Login("front.cam.lan", &front, reinterpret_cast<void*>(0xF0)), NETCLIENT_OK);
    ASSERT_EQ(Login("back.cam.lan", &back, reinterpret_cast<void*>(0xB0)), NETCLIENT_OK);
    ASSERT_EQ(Login("nowhere.lan", &unknown, reinterpret_cast<void*>(0x00)), NETCLIENT_OK);
    ASSERT_EQ(Login("192.168.7.21", &dotted, reinterpret_cast<void*>(0xD0)), NETCLIENT_OK);
    EXPECT_NE(front, back);

    static std::vector<std::pair<int, void*>> notices;
    notices.clear();
    netclient_async_event([](int slot, int event, int value, void* user) {
        EXPECT_EQ(event, 8);
        EXPECT_EQ(value, 1);
        notices.emplace_back(slot, user);
        return 0;
    });
    const auto serial = [](int slot) {
        onvif::DeviceSlot* s = onvif::SlotAt(slot);
        std::lock_guard<std::recursive_mutex> lock(s->mu);
        return s->serial;
    };
    onvif::DispatchMotionEvent(front, serial(front), 1);
    EXPECT_EQ(notices, (std::vector<std::pair<int, void*>>{{front, reinterpret_cast<void*>(0xF0)}}))
        << "not the other camera at 192.168.7.20";
    notices.clear();
    onvif::DispatchMotionEvent(dotted, serial(dotted), 1);
    EXPECT_EQ(notices, (std::vector<std::pair<int, void*>>{{dotted, reinterpret_cast<void*>(0xD0)}}));
    // A notice for a camera logged out since reaches nothing, not even
    // the next camera in its slot.
    notices.clear();
    const uint64_t gone = serial(back);
    ASSERT_EQ(netclient_logout(back), NETCLIENT_OK);
    onvif::DispatchMotionEvent(back, gone, 1);
    int again = -1;
    ASSERT_EQ(Login("192.168.7.22", &again, reinterpret_cast<void*>(0xA0)), NETCLIENT_OK);
    ASSERT_EQ(again, back) << "the freed slot is taken again";
    onvif::DispatchMotionEvent(back, gone, 1);
    EXPECT_TRUE(notices.empty());
    // No receiver, no notice.
    netclient_async_event(nullptr);
    notices.clear();
    onvif::DispatchMotionEvent(dotted, serial(dotted), 1);
    EXPECT_TRUE(notices.empty());
}

TEST_F(SlotsTest, MotionMarksReachOnlyTheNamedCamera)
{
    int a = -1, b = -1, motion = -1;
    ASSERT_EQ(Login("10.1.1.5", &a), NETCLIENT_OK);
    ASSERT_EQ(Login("Cam.Lan", &b), NETCLIENT_OK);

    EXPECT_EQ(netclient_set_event_status("10.1.1.55"), NETCLIENT_OK);
    EXPECT_EQ(netclient_set_event_status("10.1.1."), NETCLIENT_OK);
    EXPECT_EQ(netclient_set_event_status(nullptr), NETCLIENT_BAD_ARGUMENT);
    for (int slot : {a, b}) {
        EXPECT_EQ(netclient_get_motion_status(slot, &motion), NETCLIENT_OK);
        EXPECT_EQ(motion, 0) << slot;
    }
    EXPECT_EQ(netclient_set_event_status("cam.lan"), NETCLIENT_OK);
    EXPECT_EQ(netclient_get_motion_status(a, &motion), NETCLIENT_OK);
    EXPECT_EQ(motion, 0);
    EXPECT_EQ(netclient_get_motion_status(b, &motion), NETCLIENT_OK);
    EXPECT_EQ(motion, 1);
    EXPECT_EQ(netclient_get_motion_status(b, &motion), NETCLIENT_OK);
    EXPECT_EQ(motion, 0);  // read once
}

}  // namespace
