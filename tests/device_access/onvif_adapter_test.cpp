// CProtocolOnvif over a scripted ONVIF client library: the blocking login
// (ready, failed, silent, refused password, reports of other slots), shared
// slots, events from status reports, live streams shared on one library
// stream, the frame record, PTZ, device information, the operations ONVIF
// does without, and callbacks that close what they run for.
#include "protocol/protocol_onvif.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Protocol::CProtocolOnvif;

// Logs each call; a login to an address already in a slot shares it, as the
// library does. Reports queued for a slot are fired from GetDevstat, on the
// logging-in thread, after the adapter registered its wait.
class ScriptedNetclient : public Protocol::NetclientApi {
public:
    // One library slot. A users count of zero means the entry is free and Login may take it again.
    // frames and frame_users are indexed by library stream: 1 carries the main stream, 0 the sub
    // stream.
    struct Slot {
        std::string address;
        int users = 0;
        netclient_status_cb status = nullptr;
        void* user = nullptr;
        // GetDevstat hands this value out. It starts at 1 and becomes 4 once a ready report for
        // the slot was fired; at 4 the tests treat the camera as connected, so a login need not
        // wait.
        int state = 1;
        netclient_frame_cb frames[2] = {};
        void* frame_users[2] = {};
    };
    // Guards the slots, the queued reports, the call log and the frame counts. It is not
    // recursive, and callbacks call back into this class, so callbacks and Log must run with it
    // released or the thread deadlocks. The scripted result values are read without it, so set
    // them before other threads use them.
    std::mutex mu;
    std::condition_variable frame_done;
    // FireFrame raises the count before it calls out and lowers it afterwards; Stop waits for
    // zero.
    std::map<std::pair<int, int>, int> in_frame;  // frame calls running, by (slot, stream)
    std::vector<std::string> calls;
    std::map<int, Slot> slots;
    // The first GetDevstat for an address uses its list up, so a later login that has to wait
    // needs a new one queued.
    std::map<std::string, std::vector<std::pair<int, int>>> reports;  // by address: {slot offset, event}
    int login_failure = NETCLIENT_LOGIN_FAILED;                       // the data of a failed login's report
    int password_result = 0;
    // A value other than 0 makes Start fail with it, after the call was logged and the hook ran,
    // and leaves no frame callback stored.
    int start_result = 0;
    int devinfo_result = 0;
    int last_tz = -1;
    // Runs inside Start (without the lock): how the camera of the slot answers.
    std::function<void(int slot)> start_hook;

    void Log(const std::string& c)
    {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(c);
    }
    std::string Calls()
    {
        std::lock_guard<std::mutex> lock(mu);
        std::string s;
        for (const auto& c : calls)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
    void ClearCalls()
    {
        std::lock_guard<std::mutex> lock(mu);
        calls.clear();
    }
    void Fire(int slot, int event, int data = 0)
    {
        netclient_status_cb cb;
        void* user;
        {
            // The callback and its user value are copied as a pair under the lock and called after
            // it is released, since the adapter may call Logout or Stop from inside. Indexing
            // creates a missing slot with a null callback, so firing at an unused slot calls
            // nothing.
            std::lock_guard<std::mutex> lock(mu);
            cb = slots[slot].status;
            user = slots[slot].user;
        }
        if (cb)
            cb(slot, event, data, user);
    }
    // One frame of payload bytes on a library stream; false without a callback.
    bool FireFrame(int slot, int index, const std::vector<uint8_t>& payload, int frame_type = 1)
    {
        netclient_frame_cb cb;
        void* user;
        {
            std::lock_guard<std::mutex> lock(mu);
            cb = slots[slot].frames[index];
            user = slots[slot].frame_users[index];
            // Counted under the same lock that read the callback. With a gap between the two, Stop
            // could see zero and return while this frame was still about to be delivered.
            if (cb)
                ++in_frame[{slot, index}];
        }
        if (!cb)
            return false;
        MediaFrameHeader header{};
        header.sequence = 77;
        header.frame_type = uint8_t(frame_type);
        header.seconds = 0x12345678;
        header.microseconds = 0x0001E240;
        header.payload_length = uint32_t(payload.size());
        // The header bytes at the front stay zero here, because the header travels as a separate
        // argument. A valid header in the bytes a test receives was therefore written by the
        // adapter.
        std::vector<uint8_t> frame(MEDIA_FRAME_HEADER_SIZE + payload.size());
        std::memcpy(frame.data() + MEDIA_FRAME_HEADER_SIZE, payload.data(), payload.size());
        FrameInfo info{};
        info.value = 5;
        info.frame_type = frame_type;
        info.stream_index = index;
        info.data = frame.data();
        // This length counts the payload alone although data points at the header area; the size
        // argument of the callback counts both. Five payload bytes give 5 here and
        // MEDIA_FRAME_HEADER_SIZE + 5 there.
        info.data_length = int32_t(payload.size());
        // info, header and frame are locals of this call, so a receiver that wants the bytes later
        // has to copy them before it returns.
        cb(&info, &header, frame.data(), int(frame.size()), user);
        {
            std::lock_guard<std::mutex> lock(mu);
            --in_frame[{slot, index}];
        }
        // Wakes a Stop that waits for this slot and stream. The count was lowered under the lock,
        // so the waiter cannot miss the change.
        frame_done.notify_all();
        return true;
    }

    int Init() override { Log("init"); return 0; }
    int Uninit() override { Log("uninit"); return 0; }
    int Login(int* slot, const char* address, int port, const char*, const char*, int kind, netclient_status_cb status,
              void* user_value, int tz) override
    {
        // Logged before the lock is taken, because Log locks the same mutex.
        Log("login(" + std::string(address) + ":" + std::to_string(port) + ")");
        std::lock_guard<std::mutex> lock(mu);
        last_tz = tz;
        if (kind != NETCLIENT_KIND_ONVIF)
            return NETCLIENT_BAD_ARGUMENT;
        // A shared login adds a user and returns the same slot number, but its own status callback
        // and user value are dropped: reports keep going to the ones the first login gave.
        for (auto& [i, s] : slots)
            if (s.users > 0 && s.address == address) {
                ++s.users;
                *slot = i;
                return 0;
            }
        // Takes the lowest free number, so a slot whose last user logged out is handed to the next
        // camera. The tests on leftovers of a former login depend on this reuse.
        int i = 0;
        while (slots.count(i) && slots[i].users > 0)
            ++i;
        // A full reset: a state of 4 or a frame callback left from the former camera would make
        // the new login look connected or receive frames.
        slots[i] = Slot{};
        slots[i].address = address;
        slots[i].users = 1;
        slots[i].status = status;
        slots[i].user = user_value;
        *slot = i;
        return 0;
    }
    int Logout(int slot) override
    {
        Log("logout(" + std::to_string(slot) + ")");
        std::lock_guard<std::mutex> lock(mu);
        if (!slots.count(slot) || slots[slot].users == 0)
            return NETCLIENT_EMPTY_SLOT;
        // Just the last user empties the slot. With two logins the first logout goes from 2 to 1
        // and callbacks stay in place; the second clears them, and later reports find nobody to
        // call.
        if (--slots[slot].users == 0)
            slots[slot] = Slot{};
        return 0;
    }
    int CheckPassword(const char* address, int port, const char*, const char*, int, NetclientCalendarTime utc,
                      int) override
    {
        // The year field counts from 1900, so 126 is logged as 2026. The log thus shows which
        // clock the adapter used for the check.
        Log("check_password(" + std::string(address) + ":" + std::to_string(port) + "," +
            std::to_string(utc.year + 1900) + ")");
        return password_result;
    }
    int GetDevstat(int slot, int* state) override
    {
        std::vector<std::pair<int, int>> fire;
        {
            std::lock_guard<std::mutex> lock(mu);
            *state = slots[slot].state;
            // Swapped out under the lock, so each queued report fires once even if the adapter
            // polls again, and the firing below can run without the lock.
            fire.swap(reports[slots[slot].address]);
        }
        for (auto [offset, event] : fire) {
            Fire(slot + offset, event, event == NETCLIENT_STATUS_LOGIN_FAILED ? login_failure : 0);
            // The state changes after the report went out, and *state was filled before it. The
            // poll that delivers ready still returns 1; the next one returns 4.
            if (event == NETCLIENT_STATUS_READY && offset == 0) {
                std::lock_guard<std::mutex> lock(mu);
                slots[slot].state = 4;
            }
        }
        return 0;
    }
    int Start(int slot, int mode, int fps, int kbps, netclient_frame_cb frame, void* user_value, int stream) override
    {
        Log("start(" + std::to_string(slot) + "," + std::to_string(stream) + "," + std::to_string(mode) + "," +
            std::to_string(fps) + "," + std::to_string(kbps) + ")");
        // Runs on the connecting thread before the frame callback is stored, so a hook can send
        // status reports or hold up this one connect while others go on.
        if (start_hook)
            start_hook(slot);
        if (start_result)
            return start_result;
        std::lock_guard<std::mutex> lock(mu);
        slots[slot].frames[stream] = frame;
        slots[slot].frame_users[stream] = user_value;
        return 0;
    }
    int Stop(int slot, int stream) override
    {
        Log("stop(" + std::to_string(slot) + "," + std::to_string(stream) + ")");
        // As the library: no frame callback runs once the stop returned.
        std::unique_lock<std::mutex> lock(mu);
        // Cleared before the wait, so no new frame can begin while the running ones drain. In the
        // other order a steady sender could keep the count above zero.
        slots[slot].frames[stream] = nullptr;
        // The wait releases mu, which lets FireFrame lower its count. Called from inside a frame
        // callback of the same stream it would never end, as that callback is itself counted; the
        // adapter has to stop the stream from another thread in that case.
        frame_done.wait(lock, [&] { return in_frame[{slot, stream}] == 0; });
        return 0;
    }
    int GetDevinfo(int slot, OnvifDeviceInfo* info) override
    {
        Log("get_devinfo(" + std::to_string(slot) + ")");
        if (devinfo_result)
            return devinfo_result;
        info->value = 0x1234;
        std::strcpy(info->manufacturer, "Maker");
        std::strcpy(info->model, "CAM-9");
        std::strcpy(info->firmware, "2.1.0");
        std::strcpy(info->serial, "SN0042");
        std::strcpy(info->hardware_id, "HW");
        return 0;
    }
    int ForceKeyFrame(int slot, int stream) override
    {
        Log("forcekeyframe(" + std::to_string(slot) + "," + std::to_string(stream) + ")");
        return 0;
    }
    int PtzInit(int slot, OnvifPtzInfo* info) override
    {
        Log("ptz_init(" + std::to_string(slot) + ")");
        std::memset(info, 0xAB, sizeof *info);  // the whole record is the adapter's buffer
        return 0;
    }
    int PtzSetMode(int slot, int mode) override
    {
        Log("ptz_setmode(" + std::to_string(slot) + "," + std::to_string(mode) + ")");
        return 0;
    }
    int PtzControl(int slot, int command, int speed) override
    {
        Log("ptz_control(" + std::to_string(slot) + "," + std::to_string(command) + "," + std::to_string(speed) + ")");
        return 0;
    }
    int PtzPreset(int slot, int op, int preset) override
    {
        Log("ptz_preset(" + std::to_string(slot) + "," + std::to_string(op) + "," + std::to_string(preset) + ")");
        return 0;
    }
};

DeviceLoginInfo LoginInfo(const char* address, uint16_t http_port = 8080)
{
    // Value initialised, so fields not set below are zero. The strings are copied without a length
    // check; keep test addresses short enough for the field.
    DeviceLoginInfo info{};
    std::strcpy(info.address, address);
    std::strcpy(info.user, "admin");
    std::strcpy(info.password, "secret");
    info.http_port = http_port;
    info.protocol_kind = DRSA_PROTOCOL_ONVIF;
    return info;
}

StreamConnectRequest Request(int type)
{
    StreamConnectRequest r{};
    r.stream_type = type;
    return r;
}

class OnvifAdapter : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedNetclient> lib = std::make_shared<ScriptedNetclient>();
    std::unique_ptr<CProtocolOnvif> adapter;

    // Long enough that a scripted login never runs into it by chance, as its report is fired
    // during the first poll. Tests of silent cameras build an adapter with a short wait instead.
    void SetUp() override { Make(std::chrono::milliseconds(20000)); }
    void Make(std::chrono::milliseconds wait)
    {
        Protocol::OnvifAdapterTiming timing;
        timing.login_wait = wait;
        // A fixed clock and a zone of 330 minutes keep the logged year and the zone passed to the
        // library the same on each machine.
        timing.now = [] { return std::time_t(1767225600); };  // 2026-01-01
        timing.zone_minutes_east = [] { return 330; };
        adapter = std::make_unique<CProtocolOnvif>(lib, timing);
    }
    // A login whose camera reports ready while the adapter waits.
    int Login(const char* address, int* id, uint16_t http_port = 8080)
    {
        {
            std::lock_guard<std::mutex> lock(lib->mu);
            // Queued before UserLogin starts, because the report is fired from the GetDevstat call
            // made inside it. The entry replaces what was queued for the address before.
            lib->reports[address] = {{0, NETCLIENT_STATUS_READY}};
        }
        DeviceLoginInfo info = LoginInfo(address, http_port);
        return adapter->UserLogin(id, &info);
    }
};

TEST_F(OnvifAdapter, LoginResults)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> reports;  // fired while the login waits
        int password_result;
        int result;
        // A login that fails after the library accepted it must give its slot back; otherwise the
        // slot would stay in use with no adapter login owning it.
        bool logged_out;
        int login_failure = NETCLIENT_LOGIN_FAILED;
    };
    const Case cases[] = {
        {"ready, password accepted", {{0, NETCLIENT_STATUS_READY}}, 0, 0, false},
        {"ready, password refused", {{0, NETCLIENT_STATUS_READY}}, 13, 10213, true},
        {"ready, RTSP port closed or silent: unreachable", {{0, NETCLIENT_STATUS_READY}}, 1, 10209, true},
        {"ready, no memory for the check", {{0, NETCLIENT_STATUS_READY}}, 3, 1, true},
        {"login failed", {{0, NETCLIENT_STATUS_LOGIN_FAILED}}, 0, 1, true},
        {"login failed: nothing answered", {{0, NETCLIENT_STATUS_LOGIN_FAILED}}, 0, 10209, true,
         NETCLIENT_LOGIN_NO_ANSWER},
        {"login failed: the address refused the connection", {{0, NETCLIENT_STATUS_LOGIN_FAILED}}, 0, 10251, true,
         NETCLIENT_LOGIN_UNREACHABLE},
        {"login failed: credentials refused", {{0, NETCLIENT_STATUS_LOGIN_FAILED}}, 0, 10213, true,
         NETCLIENT_LOGIN_REFUSED},
        {"login failed: a web server, not an ONVIF device", {{0, NETCLIENT_STATUS_LOGIN_FAILED}}, 0, 10006, true,
         NETCLIENT_LOGIN_NOT_ONVIF},
        {"silent camera", {}, 0, 10209, true},
        // Reports of other cameras neither end nor fail this login.
        {"others fail, then ready",
         {{1, NETCLIENT_STATUS_LOGIN_FAILED}, {1, NETCLIENT_STATUS_READY}, {0, NETCLIENT_STATUS_READY}}, 0, 0, false},
        {"others ready only", {{1, NETCLIENT_STATUS_READY}}, 0, 10209, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library and adapter for each case, so the slot is always 0, the log starts empty
        // and no earlier login is counted. The 50 ms bound keeps the cases that time out short.
        lib = std::make_shared<ScriptedNetclient>();
        Make(std::chrono::milliseconds(50));
        lib->password_result = c.password_result;
        lib->login_failure = c.login_failure;
        lib->reports["10.0.0.5"] = c.reports;
        DeviceLoginInfo info = LoginInfo("10.0.0.5");
        // Neither of the expected values: 0 is the id of slot 0 and -1 marks a failed login. A
        // result still at 99 would show that the adapter did not write it.
        int id = 99;
        EXPECT_EQ(adapter->UserLogin(&id, &info), c.result);
        EXPECT_EQ(id, c.result == 0 ? 0 : -1);
        EXPECT_EQ(lib->Calls().find("logout(0)") != std::string::npos, c.logged_out) << lib->Calls();
        EXPECT_EQ(adapter->LoginCount(), c.result == 0 ? 1u : 0u);
    }
}

TEST_F(OnvifAdapter, PortZeroIsEightyAndTheZoneIsWholeHours)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id, 0), 0);
    // GetDevstat is not logged, so polling leaves no trace between the two calls. Both get port
    // 80, and the password check comes after the camera reported ready.
    EXPECT_EQ(lib->Calls(), "login(10.0.0.5:80) check_password(10.0.0.5:80,2026)");
    EXPECT_EQ(lib->last_tz, 300);
    // The rounding goes towards zero: 330 gives 300, -210 gives -180 and not -240, and -59 gives
    // 0.
    for (auto [east, given] : std::vector<std::pair<int, int>>{{330, 300}, {-210, -180}, {0, 0}, {60, 60}, {-59, 0}})
        EXPECT_EQ(Protocol::OnvifWholeHourZone(east), given) << east;
}

TEST_F(OnvifAdapter, SecondLoginToACameraSharesItsSlotAndItsOwnLogout)
{
    int first = -1, second = -1;
    ASSERT_EQ(Login("10.0.0.5", &first), 0);
    {
        std::lock_guard<std::mutex> lock(lib->mu);
        lib->slots[0].state = 4;  // connected: the second login does not wait
    }
    // No report is queued for this login. If it waited all the same, it would run out the 20
    // seconds and fail with 10209.
    DeviceLoginInfo info = LoginInfo("10.0.0.5");
    ASSERT_EQ(adapter->UserLogin(&second, &info), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 64) << "the same slot, an id of its own";

    int stream = -1;
    StreamConnectRequest main = Request(DRSA_STREAM_MAIN);
    ASSERT_EQ(adapter->RealStreamConnect(&stream, second, &main), 0);
    std::atomic<int> frames{0};
    // The lambda captures nothing so that it converts to a plain function pointer; the counter
    // travels through the user argument instead.
    auto count = [](int, const MediaFrameRecord*, void* user) {
        ++*static_cast<std::atomic<int>*>(user);
        return 0;
    };
    ASSERT_EQ(adapter->StreamMediaCB(second, stream, count, &frames), 0);
    // Drops the logins and the stream start, so the comparisons below hold nothing but what the
    // two logouts cause.
    lib->ClearCalls();
    EXPECT_EQ(adapter->UserLogout(first), 0);
    EXPECT_EQ(lib->Calls(), "logout(0)") << "only the first login's use of the slot";
    // The slot went from two users to one, so the frame callback registered for the second login
    // is still in the library.
    EXPECT_TRUE(lib->FireFrame(0, 1, {1, 2, 3}));
    EXPECT_EQ(frames, 1) << "the second login still streams";
    EXPECT_EQ(adapter->UserLogout(second), 0);
    // The log keeps growing from the clear above, so the first logout(0) is the earlier one. The
    // second logout stops its stream before it releases the slot.
    EXPECT_EQ(lib->Calls(), "logout(0) stop(0,1) logout(0)");
}

// Collects events from any thread. The object itself is passed as the user value and must outlive
// the subscription.
struct Events {
    std::mutex mu;
    std::vector<std::vector<int>> got;  // {login, event, data3}
    static int Proc(int login, int event, int, int, int data3, void* user)
    {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->got.push_back({login, event, data3});
        return 0;
    }
    std::vector<std::vector<int>> Take()
    {
        std::lock_guard<std::mutex> lock(mu);
        // Returns the events and empties the list in one locked step, so each comparison sees just
        // what came since the previous one.
        return std::exchange(got, {});
    }
};

TEST_F(OnvifAdapter, StatusReportsBecomeEventsOfEveryLoginOfTheSlot)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    Events events;
    ASSERT_EQ(adapter->SubscribeEvent(id, 23, &Events::Proc, &events), 0);
    // Each row gives a library status, its data and the events expected from it. The data decides
    // for RECEIVING_AGAIN: 1 gives event 4, 0 gives none. A failed and a lost stream share event
    // 16 and differ in the last value, 0 or 1. The last three rows must stay silent.
    const struct {
        int event, data;
        std::vector<std::vector<int>> expected;
    } table[] = {
        {NETCLIENT_STATUS_KEEPALIVE_FAILED, 0, {{id, 2, 0}}},
        {NETCLIENT_STATUS_RECONNECTED, 0, {{id, 4, 0}}},
        {NETCLIENT_STATUS_RECEIVING_AGAIN, 1, {{id, 4, 0}}},
        {NETCLIENT_STATUS_RECEIVING_AGAIN, 0, {}},
        {NETCLIENT_STATUS_STREAM_FAILED, 1, {{id, 16, 0}}},
        {NETCLIENT_STATUS_STREAM_LOST, 0, {{id, 16, 1}}},
        {NETCLIENT_STATUS_READY, 0, {}},
        {NETCLIENT_STATUS_LOGIN_FAILED, 0, {}},
        {NETCLIENT_STATUS_STREAM_OPENED, 0, {}},
    };
    for (const auto& row : table) {
        // Read back straight after firing, without a wait, so the adapter has to deliver the event
        // before its status callback returns. Passing it to another thread would make these rows
        // fail.
        lib->Fire(0, row.event, row.data);
        EXPECT_EQ(events.Take(), row.expected) << "status " << row.event << " data " << row.data;
    }
    ASSERT_EQ(adapter->UnSubscribeEvent(id, 23), 0);
    lib->Fire(0, NETCLIENT_STATUS_KEEPALIVE_FAILED, 0);
    EXPECT_TRUE(events.Take().empty()) << "none after the unsubscribe";

    // A subscription ends with its logout: a new login in the same slot
    // gets nothing meant for the former one.
    ASSERT_EQ(adapter->SubscribeEvent(id, 23, &Events::Proc, &events), 0);
    ASSERT_EQ(adapter->UserLogout(id), 0);
    EXPECT_EQ(adapter->EventTargetCount(), 0u);
    int next = -1;
    ASSERT_EQ(Login("10.0.0.6", &next), 0);
    // The new login has the same slot and the same id as the former one. A subscription left under
    // that id would now receive this camera's events.
    EXPECT_EQ(next, 0) << "the slot is reused";
    lib->Fire(0, NETCLIENT_STATUS_KEEPALIVE_FAILED, 0);
    EXPECT_TRUE(events.Take().empty());
}

// Keeps what each callback received, with equal indexes in the three lists belonging to one frame.
// handles shows which stream id the frame was delivered for.
struct Frames {
    std::mutex mu;
    std::vector<int> handles;
    std::vector<std::vector<uint8_t>> data;
    std::vector<MediaFrameRecord> records;
    static int Proc(int handle, const MediaFrameRecord* record, void* user)
    {
        auto* self = static_cast<Frames*>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->handles.push_back(handle);
        self->records.push_back(*record);
        // The bytes are copied because the frame buffer belongs to the sender and may be gone
        // after the return. Read them from data later, not through the pointer kept in the copied
        // record.
        self->data.emplace_back(record->data, record->data + record->length);
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mu);
        return records.size();
    }
};

TEST_F(OnvifAdapter, StreamTypesOpenTheLibraryStreamsAndFramesCarryACompleteHeader)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    lib->ClearCalls();
    int main = -1, sub = -1;
    StreamConnectRequest r6 = Request(DRSA_STREAM_MAIN), r3 = Request(DRSA_STREAM_SUB);
    ASSERT_EQ(adapter->RealStreamConnect(&main, id, &r6), 0);
    ASSERT_EQ(adapter->RealStreamConnect(&sub, id, &r3), 0);
    // The stream type picks both the id and the library stream: main gives id 1 on library stream
    // 1, sub gives id 0 on library stream 0.
    EXPECT_EQ(main, 1);
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(lib->Calls(), "start(0,1,8,25,3048) start(0,0,8,25,3048)");

    Frames frames;
    ASSERT_EQ(adapter->StreamMediaCB(id, main, &Frames::Proc, &frames), 0);
    ASSERT_TRUE(lib->FireFrame(0, 1, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
    // FireFrame still returns true, since the adapter's own callback was stored by Start; the
    // adapter then finds no receiver and drops the frame.
    EXPECT_TRUE(lib->FireFrame(0, 0, {1})) << "no callback on the sub stream yet: nothing delivered";
    ASSERT_EQ(frames.Count(), 1u) << "frames flow without a media control";
    const MediaFrameRecord& rec = frames.records[0];
    EXPECT_EQ(frames.handles[0], main);
    EXPECT_EQ(rec.library_value, 5);
    EXPECT_EQ(rec.length, MEDIA_FRAME_HEADER_SIZE + 5);
    // The record holds just the low 16 bits: 0x12345678 leaves 0x5678 and 0x0001E240 leaves
    // 0xE240. The full values are checked in the decoded header below.
    EXPECT_EQ(rec.seconds_low, 0x5678);
    EXPECT_EQ(rec.microseconds_low, 0xE240);
    EXPECT_EQ(rec.frame_type, 1);
    MediaFrameHeader h{};
    // Decoded from the delivered bytes, not from the record, which shows that the data begins with
    // a usable header followed by the payload.
    ASSERT_EQ(media_frame_header_decode(frames.data[0].data(), frames.data[0].size(), &h), 0);
    EXPECT_EQ(uint32_t(h.sequence), 77u);
    EXPECT_EQ(int(h.frame_type), 1);
    EXPECT_EQ(uint32_t(h.seconds), 0x12345678u);
    EXPECT_EQ(uint32_t(h.microseconds), 0x0001E240u);
    EXPECT_EQ(uint32_t(h.payload_length), 5u);

    // The last argument is the adapter's stream id, which is translated into a slot and a library
    // stream: id 1 becomes (0,1), id 0 becomes (0,0).
    EXPECT_EQ(adapter->ForceIFrame(id, 0, main), 0);
    EXPECT_EQ(adapter->ForceIFrame(id, 0, sub), 0);
    EXPECT_NE(lib->Calls().find("forcekeyframe(0,1) forcekeyframe(0,0)"), std::string::npos);
}

TEST_F(OnvifAdapter, TwoOpensOfOneLibraryStreamShareItUntilTheLastClose)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    lib->ClearCalls();
    int a = -1, b = -1;
    StreamConnectRequest r3 = Request(DRSA_STREAM_SUB), r5 = Request(DRSA_STREAM_THIRD);
    ASSERT_EQ(adapter->RealStreamConnect(&a, id, &r3), 0);
    ASSERT_EQ(adapter->RealStreamConnect(&b, id, &r5), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 2) << "a stream id of its own on library stream 0";
    // The second open joins the running library stream, so the log holds a single start. Another
    // start would replace the stored frame callback.
    EXPECT_EQ(lib->Calls(), "start(0,0,8,25,3048)");
    Frames fa, fb;
    ASSERT_EQ(adapter->StreamMediaCB(id, a, &Frames::Proc, &fa), 0);
    ASSERT_EQ(adapter->StreamMediaCB(id, b, &Frames::Proc, &fb), 0);
    ASSERT_TRUE(lib->FireFrame(0, 0, {1, 2}));
    EXPECT_EQ(fa.Count(), 1u);
    EXPECT_EQ(fb.Count(), 1u);

    ASSERT_EQ(adapter->RealStreamDisconnect(id, a), 0);
    EXPECT_EQ(lib->Calls(), "start(0,0,8,25,3048)") << "the other open keeps the library stream";
    // a is closed, so this frame reaches just b: fa stays at 1 while fb goes to 2.
    ASSERT_TRUE(lib->FireFrame(0, 0, {3}));
    EXPECT_EQ(fa.Count(), 1u);
    EXPECT_EQ(fb.Count(), 2u);
    ASSERT_EQ(adapter->RealStreamDisconnect(id, b), 0);
    EXPECT_EQ(lib->Calls(), "start(0,0,8,25,3048) stop(0,0)");
    EXPECT_EQ(adapter->StreamCount(), 0u);
    EXPECT_EQ(adapter->LibraryStreamCount(), 0u);
}

TEST_F(OnvifAdapter, AFailedConnectLeavesNothingBehind)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    lib->ClearCalls();
    lib->start_result = NETCLIENT_EMPTY_SLOT;
    // A value no connect returns, so it shows that a failed connect leaves the output alone.
    int stream = -7;
    StreamConnectRequest r6 = Request(DRSA_STREAM_MAIN);
    EXPECT_NE(adapter->RealStreamConnect(&stream, id, &r6), 0);
    EXPECT_EQ(stream, -7);
    // The adapter calls stop even though the start failed, so the library keeps nothing of the
    // attempt.
    EXPECT_EQ(lib->Calls(), "start(0,1,8,25,3048) stop(0,1)");
    EXPECT_EQ(adapter->StreamCount(), 0u);
    EXPECT_EQ(adapter->LibraryStreamCount(), 0u);
    // The same open must now succeed with the usual id 1; an entry left from the failure could be
    // taken for a running stream.
    lib->start_result = 0;
    EXPECT_EQ(adapter->RealStreamConnect(&stream, id, &r6), 0);
    EXPECT_EQ(stream, 1);
}

// Two cameras start their streams at once and one stream fails: each
// connect takes the outcome its own camera reported (the failure of one
// used to answer both).
TEST_F(OnvifAdapter, CamerasConnectingAtOnceEachTakeTheirOwnOutcome)
{
    int good = -1, bad = -1;
    ASSERT_EQ(Login("10.0.0.5", &good), 0);
    ASSERT_EQ(Login("10.0.0.6", &bad), 0);
    // A mutex for the order of the two threads, apart from lib->mu, which other calls need while
    // the hook is waiting.
    std::mutex m;
    std::condition_variable cv;
    bool good_started = false, bad_done = false;
    // Start itself returns 0 for both cameras, so what separates the two connects is the status
    // report fired here. The hook runs on the thread of the connect it serves.
    lib->start_hook = [&](int slot) {
        std::string address;
        {
            std::lock_guard<std::mutex> lock(lib->mu);
            address = lib->slots[slot].address;
        }
        if (address == "10.0.0.5") {
            std::unique_lock<std::mutex> lock(m);
            good_started = true;
            cv.notify_all();
            // Bounded: a connect that never overlaps still ends the test.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return bad_done; });
            // Released before the report goes out, so the adapter's status handling does not run
            // under the test's lock.
            lock.unlock();
            lib->Fire(slot, NETCLIENT_STATUS_STREAM_OPENED, 1);  // the main stream
        } else {
            lib->Fire(slot, NETCLIENT_STATUS_STREAM_FAILED);
        }
    };
    StreamConnectRequest r6 = Request(DRSA_STREAM_MAIN);
    int good_stream = -1, good_result = -1;
    std::thread first([&] { good_result = adapter->RealStreamConnect(&good_stream, good, &r6); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Goes on once the good connect is inside Start, so the failing connect below really
        // overlaps it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return good_started; }));
    }
    int bad_stream = -7;
    const int bad_result = adapter->RealStreamConnect(&bad_stream, bad, &r6);
    {
        std::lock_guard<std::mutex> lock(m);
        bad_done = true;
    }
    cv.notify_all();
    // The join also makes good_result and good_stream, written by the other thread, readable here.
    first.join();
    EXPECT_NE(bad_result, 0);
    EXPECT_EQ(bad_stream, -7);
    EXPECT_EQ(good_result, 0) << "the other camera's failure answered this connect";
    EXPECT_EQ(good_stream, 1);
    EXPECT_EQ(adapter->StreamCount(), 1u);
}

TEST_F(OnvifAdapter, PtzCodesSpeedsAndPresets)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    lib->ClearCalls();
    EXPECT_EQ(adapter->PtzControl(id, 0, 25, 1, 5, 0, 0), -1);
    EXPECT_EQ(lib->Calls(), "") << "an unknown code sends nothing, not even the init";
    EXPECT_EQ(adapter->PtzControl(id, 0, 23, 1, 5, 0, 0), 0);
    // The first command on a slot brings the init and the mode with it; the rows below expect the
    // control call alone. Speed 5 is sent as 50, ten times the value.
    EXPECT_EQ(lib->Calls(), "ptz_init(0) ptz_setmode(0,2) ptz_control(0,2,50)");
    const struct {
        int code, p1, p2;
        std::string sent;
    } table[] = {
        {23, 0, 5, "ptz_control(0,1,50)"}, {24, 1, 3, "ptz_control(0,3,30)"}, {21, 1, 1, "ptz_control(0,4,10)"},
        {22, 1, 10, "ptz_control(0,5,100)"}, {11, 1, 2, "ptz_control(0,6,20)"}, {12, 1, 2, "ptz_control(0,7,20)"},
        {0, 1, 4, "ptz_control(0,1,40)"},  {10, 1, 4, "ptz_control(0,1,40)"}, {23, 2, 5, ""},
        {40, 3, 0, "ptz_preset(0,1,3)"},   {41, 3, 0, "ptz_preset(0,2,3)"},  {42, 3, 0, "ptz_preset(0,3,3)"},
    };
    // For code 23 the p1 value picks the command: 1 sends 2, 0 sends 1, and 2 sends nothing but
    // still returns 0, unlike an unknown code, which returns -1. Codes 40 to 42 become preset
    // operations 1 to 3 and take the preset number from p1. The two trailing arguments of 9 must
    // not show up in the calls.
    for (const auto& row : table) {
        lib->ClearCalls();
        EXPECT_EQ(adapter->PtzControl(id, 0, row.code, row.p1, row.p2, 9, 9), 0);
        EXPECT_EQ(lib->Calls(), row.sent) << "code " << row.code << " p1 " << row.p1;
    }
    // The PTZ entry goes with the logout: the next camera in the slot is initialised.
    ASSERT_EQ(adapter->UserLogout(id), 0);
    ASSERT_EQ(Login("10.0.0.6", &id), 0);
    lib->ClearCalls();
    EXPECT_EQ(adapter->PtzControl(id, 0, 23, 1, 5, 0, 0), 0);
    EXPECT_EQ(lib->Calls(), "ptz_init(0) ptz_setmode(0,2) ptz_control(0,2,50)");
}

TEST_F(OnvifAdapter, DeviceInformationAtItsOffsets)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    DeviceInfo info;
    // A known pattern in each byte makes those the adapter leaves alone visible afterwards.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(adapter->GetDeviceInfo(id, &info), 0);
    // Read by byte offset and not by field name, so a field that moved is noticed even if the code
    // still compiles. Integers are copied out with memcpy to avoid a misaligned or wrongly typed
    // read.
    const auto* b = reinterpret_cast<const uint8_t*>(&info);
    int32_t v;
    std::memcpy(&v, b + 0, 4);
    EXPECT_EQ(v, 0x1234);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 4), "CAM-9");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 100), "Maker");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 356), "SN0042");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 420), "2.1.0");
    // This text and the two integers after it do not come from the library's record; the adapter
    // supplies them itself.
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 484), "yes");
    std::memcpy(&v, b + 516, 4);
    EXPECT_EQ(v, 1);
    std::memcpy(&v, b + 520, 4);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(b[524], 0x5A) << "the MAC address is left as it was";

    lib->devinfo_result = NETCLIENT_FAILED;
    EXPECT_EQ(adapter->GetDeviceInfo(id, &info), 1);
}

// Settings blocks in command transfer form: a request not of that form,
// out of bounds, or for a block or channel the camera's operations do not
// serve reaches no library call and hands out no reply.
TEST_F(OnvifAdapter, SettingsBlockRequestsOutsideWhatTheCameraServes)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    const std::string put_head = "PUT /cgi-bin/configBlock.cgi?block=1040&channel=0 HTTP/1.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        // Two kinds of answer: a request that is not in the expected form gives DRSA_OK, a
        // well-formed one the camera cannot serve gives DRSA_ERR_NOT_SUPPORTED. Since OK can come
        // with no reply, a caller has to look at the reply pointer as well.
        int result;
    };
    const Case cases[] = {
        {"another command transfer", "GET /cgi-bin/other.cgi HTTP/1.1\r\n\r\n", DRSA_OK},
        {"no length", "GET /cgi-bin/configBlock.cgi?block=1040&channel=0 HTTP/1.1\r\n\r\n", DRSA_OK},
        {"length 0", "GET /cgi-bin/configBlock.cgi?block=1040&channel=0&length=0 HTTP/1.1\r\n\r\n", DRSA_OK},
        {"length past the bound", "GET /cgi-bin/configBlock.cgi?block=1040&channel=0&length=600000 HTTP/1.1\r\n\r\n",
         DRSA_OK},
        {"a length that is no number", "GET /cgi-bin/configBlock.cgi?block=1040&channel=0&length=64x HTTP/1.1\r\n\r\n",
         DRSA_OK},
        {"channel below -1", "GET /cgi-bin/configBlock.cgi?block=1040&channel=-2&length=64 HTTP/1.1\r\n\r\n", DRSA_OK},
        {"no end of the head", "GET /cgi-bin/configBlock.cgi?block=1040&channel=0&length=64 HTTP/1.1\r\n", DRSA_OK},
        {"a PUT without a body", put_head, DRSA_OK},
        {"another method", "POST /cgi-bin/configBlock.cgi?block=1040&channel=0 HTTP/1.1\r\n\r\nx", DRSA_OK},
        {"the disks", "GET /cgi-bin/configBlock.cgi?block=1060&channel=-1&length=136 HTTP/1.1\r\n\r\n",
         DRSA_ERR_NOT_SUPPORTED},
        {"a second channel", "GET /cgi-bin/configBlock.cgi?block=1040&channel=1&length=64 HTTP/1.1\r\n\r\n",
         DRSA_ERR_NOT_SUPPORTED},
        {"a picture block too short", "GET /cgi-bin/configBlock.cgi?block=1040&channel=0&length=8 HTTP/1.1\r\n\r\n",
         DRSA_ERR_NOT_SUPPORTED},
        {"a clock read", "GET /cgi-bin/configBlock.cgi?block=1006&channel=-1&length=196 HTTP/1.1\r\n\r\n",
         DRSA_ERR_NOT_SUPPORTED},
    };
    lib->ClearCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* reply = nullptr;
        // Starts at a value no reply can have, so that a length of 0 written by the adapter would
        // also be noticed.
        int length = -1;
        EXPECT_EQ(adapter->TransferCGICommand(id, c.request.data(), int(c.request.size()), &reply, &length), c.result);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(length, -1);
    }
    EXPECT_EQ(lib->Calls(), "");
}

TEST_F(OnvifAdapter, OperationsWithoutOnvifSupport)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    lib->ClearCalls();
    int out = -1;
    HistoryStreamRequest history{};
    VoiceTalkRequest talk{};
    FileUploadRequest upload{};
    EXPECT_EQ(adapter->HistoryStreamCreate(&out, id, &history), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(adapter->VoiceStreamConnect(&out, id, &talk), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(adapter->FileUploadConnect(&out, id, &upload), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(out, -1) << "nothing is written";
    // The exception in this list: it succeeds although no stream is open, and it sends nothing to
    // the library.
    EXPECT_EQ(adapter->StreamMediaControl(id, 1, 1), 0);
    // The null pointers here and below are intended: the refusal has to come before any argument
    // is used.
    EXPECT_EQ(adapter->SubscribeEventEx(id, 1, nullptr, nullptr), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(adapter->HistoryLogQueryConnect(&out, id, nullptr), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(adapter->HistoryLogQueryDisconnect(0), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(adapter->HistoryLogQueryNext(0, nullptr), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(adapter->GetProtCapFromHttp(id, nullptr, nullptr), DRSA_ERR_NOT_SUPPORTED);
    EXPECT_EQ(lib->Calls(), "");
}

// A frame callback that closes its own stream, one that logs out, and an
// event callback that logs out: none waits for itself, the library's stop
// runs off the frame thread, and nothing is called after the close.
TEST_F(OnvifAdapter, CallbacksCloseWhatTheyRunFor)
{
    int id = -1;
    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    int stream = -1;
    StreamConnectRequest r6 = Request(DRSA_STREAM_MAIN);
    ASSERT_EQ(adapter->RealStreamConnect(&stream, id, &r6), 0);
    // Shared by both rounds of the frame callback. The plain integers need no lock, since the test
    // reads them after joining the thread that wrote them.
    struct Ctx {
        CProtocolOnvif* adapter;
        int id, stream, calls = 0, result = -1;
        bool logout = false;
    } ctx{adapter.get(), id, stream};
    auto close = [](int, const MediaFrameRecord*, void* user) {
        auto* c = static_cast<Ctx*>(user);
        ++c->calls;
        c->result = c->logout ? c->adapter->UserLogout(c->id) : c->adapter->RealStreamDisconnect(c->id, c->stream);
        return 0;
    };
    ASSERT_EQ(adapter->StreamMediaCB(id, stream, close, &ctx), 0);
    // If the adapter called stop inside the callback, the library would wait for this very frame
    // and the join below would hang.
    std::thread receive([&] { lib->FireFrame(0, 1, {1}); });  // the library's receive thread
    receive.join();
    // The disconnect returned before the library stream was stopped. Without this wait the checks
    // for stop(0,1) and for an empty stream count could run too early.
    adapter->WaitWorkerIdle();
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_EQ(ctx.result, 0);
    EXPECT_NE(lib->Calls().find("stop(0,1)"), std::string::npos);
    // False means that the library holds no frame callback for the stream any more, so the second
    // frame does not reach the adapter at all.
    EXPECT_FALSE(lib->FireFrame(0, 1, {1}));
    EXPECT_EQ(adapter->LibraryStreamCount(), 0u);

    ASSERT_EQ(adapter->RealStreamConnect(&stream, id, &r6), 0);
    ctx.stream = stream;
    // The same callback now logs out, which has to close the stream and release the slot without
    // waiting for the frame it runs in.
    ctx.logout = true;
    ASSERT_EQ(adapter->StreamMediaCB(id, stream, close, &ctx), 0);
    std::thread receive2([&] { lib->FireFrame(0, 1, {1}); });
    receive2.join();
    adapter->WaitWorkerIdle();
    EXPECT_EQ(ctx.calls, 2);
    EXPECT_EQ(adapter->LoginCount(), 0u);
    EXPECT_EQ(lib->slots[0].users, 0) << lib->Calls();

    ASSERT_EQ(Login("10.0.0.5", &id), 0);
    struct EventCtx {
        CProtocolOnvif* adapter;
        int id, calls = 0;
    } ectx{adapter.get(), id};
    auto logout = [](int, int, int, int, int, void* user) {
        auto* c = static_cast<EventCtx*>(user);
        ++c->calls;
        c->adapter->UserLogout(c->id);
        return 0;
    };
    ASSERT_EQ(adapter->SubscribeEvent(id, 23, logout, &ectx), 0);
    lib->Fire(0, NETCLIENT_STATUS_KEEPALIVE_FAILED);
    // Fired after the first event already logged out. The count of 1 shows that the subscription
    // ended inside its own callback.
    lib->Fire(0, NETCLIENT_STATUS_KEEPALIVE_FAILED);
    EXPECT_EQ(ectx.calls, 1);
    EXPECT_EQ(adapter->LoginCount(), 0u);
}

// Logouts and closes racing status reports and frames on other threads:
// after each close returned, no callback of it runs (ThreadSanitizer run).
TEST_F(OnvifAdapter, ClosesRaceCallbacks)
{
    std::atomic<bool> running{true};
    // closed is set once the logout has returned; a callback that sees it set counts itself in
    // late. Both members are atomic because callbacks run on the two threads below.
    struct Guarded {
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
    };
    auto frame = [](int, const MediaFrameRecord*, void* user) {
        auto* g = static_cast<Guarded*>(user);
        if (g->closed)
            ++g->late;
        return 0;
    };
    auto event = [](int, int, int, int, int, void* user) {
        auto* g = static_cast<Guarded*>(user);
        if (g->closed)
            ++g->late;
        return 0;
    };
    // Both threads fire at slot 0 without a pause, also between rounds, when the slot is free and
    // the calls find no callback. Each round's login gets slot 0 again, as nothing else is logged
    // in.
    std::thread status([&] {
        while (running)
            lib->Fire(0, NETCLIENT_STATUS_KEEPALIVE_FAILED);
    });
    std::thread frames([&] {
        while (running)
            lib->FireFrame(0, 1, {1, 2, 3});
    });
    for (int round = 0; round < 200; ++round) {
        int id = -1;
        ASSERT_EQ(Login("10.0.0.5", &id), 0);
        int stream = -1;
        StreamConnectRequest r6 = Request(DRSA_STREAM_MAIN);
        ASSERT_EQ(adapter->RealStreamConnect(&stream, id, &r6), 0);
        // Lives for one round on the stack, so a callback after the logout would also touch an
        // object that is gone or reused, which the sanitizer can report.
        Guarded g;
        ASSERT_EQ(adapter->StreamMediaCB(id, stream, frame, &g), 0);
        ASSERT_EQ(adapter->SubscribeEvent(id, 23, event, &g), 0);
        // Odd rounds close the stream first and then log out; even rounds leave the open stream to
        // the logout, so both ways of closing race the frames.
        if (round % 2) {
            ASSERT_EQ(adapter->RealStreamDisconnect(id, stream), 0);
        }
        ASSERT_EQ(adapter->UserLogout(id), 0);
        g.closed = true;
        EXPECT_EQ(g.late, 0) << "round " << round;
    }
    // The threads use the fixture's library and must end before it is torn down.
    running = false;
    status.join();
    frames.join();
}

}  // namespace
