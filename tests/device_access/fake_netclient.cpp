/*
 * Keeps login slots, a log of calls, probe answers and a canned password result in one shared
 * state behind a single mutex. The netclient_ functions, called by the code under test, fill slots
 * with callbacks, and the fake_netclient functions, called by tests, read the log and fire those
 * callbacks. Callbacks are copied under the mutex but run after it is released, so they may call
 * back into the client. A probe run has its own thread, which is stopped and joined before another
 * run starts or the state is reset.
 */
#include "fake_netclient.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

struct Slot {
    bool used = false;
    netclient_status_cb status = nullptr;
    void* user = nullptr;
    // Indexed by stream_index, which is 0 or 1. A null entry means that the stream has no callback
    // to fire.
    std::array<netclient_frame_cb, 2> frames{};
    std::array<void*, 2> frame_users{};
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::array<Slot, NETCLIENT_SLOTS> slots;
    std::vector<OnvifProbeRecord> answers;
    int probe_starts = 0;
    int password_result = NETCLIENT_OK;
    // Must be joined through StopProbeThread before the process ends, because destroying a
    // joinable std::thread terminates the program.
    std::thread probe;
    bool stop_probe = false;
    // Set only when a run has gone through its whole answer list, so a run that was stopped early
    // leaves it false.
    bool delivered = false;
};

State& S()
{
    static State s;
    return s;
}

void Log(const std::string& call)
{
    // The mutex is not recursive, so callers must log before they take it themselves.
    std::lock_guard<std::mutex> lk(S().mu);
    S().calls.push_back(call);
}

bool ValidSlot(int slot) { return slot >= 0 && slot < NETCLIENT_SLOTS; }

// Once this returns, no probe callback is running or will run. It must not be called from the
// probe callback, since the thread would then be joining itself.
void StopProbeThread()
{
    State& s = S();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // The probe thread looks at this flag only between answers, so a callback already under
        // way finishes first.
        s.stop_probe = true;
        s.cv.notify_all();
    }
    // The join happens with the mutex released. The probe thread needs it to read the flag and to
    // mark delivery, and would otherwise never finish.
    if (s.probe.joinable())
        s.probe.join();
    std::lock_guard<std::mutex> lk(s.mu);
    // Lowered again so that the next run does not quit at its first check.
    s.stop_probe = false;
}

}  // namespace

namespace fake_netclient {

void Reset()
{
    // Comes before the lock is taken, because stopping locks the same mutex. It also keeps an old
    // run from setting delivered after it is cleared below.
    StopProbeThread();
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    s.calls.clear();
    s.slots = {};
    s.answers.clear();
    s.probe_starts = 0;
    s.password_result = NETCLIENT_OK;
    s.delivered = false;
}

void SetProbeAnswers(std::vector<OnvifProbeRecord> answers)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().answers = std::move(answers);
}

int ProbeStarts()
{
    std::lock_guard<std::mutex> lk(S().mu);
    return S().probe_starts;
}

// Stays true after the last answer is delivered, until the thread is joined by a stop, a reset or
// a new probe.
bool Probing() { return S().probe.joinable(); }

void WaitProbeDelivered()
{
    std::unique_lock<std::mutex> lk(S().mu);
    // Gives up after ten seconds and returns normally either way, so a test has to check for
    // itself that the answers arrived.
    S().cv.wait_for(lk, std::chrono::seconds(10), [] { return S().delivered; });
}

std::vector<std::string> Calls()
{
    std::lock_guard<std::mutex> lk(S().mu);
    return S().calls;
}

void FireStatus(int slot, int event, int data)
{
    netclient_status_cb cb = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lk(S().mu);
        if (!ValidSlot(slot) || !S().slots[size_t(slot)].used)
            return;
        // Copied out so that the callback runs unlocked. A callback that calls netclient_logout,
        // for example, needs this same mutex.
        cb = S().slots[size_t(slot)].status;
        user = S().slots[size_t(slot)].user;
    }
    if (cb)
        cb(slot, event, data, user);
}

int FireFrame(int slot, int stream_index, FrameInfo* info, const MediaFrameHeader* header, uint8_t* frame, int length)
{
    netclient_frame_cb cb = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lk(S().mu);
        // The used flag is not tested here. A free slot holds null callbacks, so it ends in -1 at
        // the return below.
        if (!ValidSlot(slot) || stream_index < 0 || stream_index > 1)
            return -1;
        cb = S().slots[size_t(slot)].frames[size_t(stream_index)];
        user = S().slots[size_t(slot)].frame_users[size_t(stream_index)];
    }
    return cb ? cb(info, header, frame, length, user) : -1;
}

void SetPasswordResult(int result)
{
    std::lock_guard<std::mutex> lk(S().mu);
    S().password_result = result;
}

}  // namespace fake_netclient

extern "C" {

int netclient_init(void)
{
    Log("init");
    return NETCLIENT_OK;
}

int netclient_uninit(void)
{
    Log("uninit");
    return NETCLIENT_OK;
}

int netclient_login(int* slot, const char* address, int port, const char*, const char*, int kind,
                    netclient_status_cb status, void* user, int)
{
    // Arguments refused here return before the log entry, so they do not show up in Calls. A login
    // that finds no free slot does.
    if (!slot || !address || kind != NETCLIENT_KIND_ONVIF)
        return NETCLIENT_BAD_ARGUMENT;
    Log(std::string("login(") + address + ":" + std::to_string(port) + ")");
    std::lock_guard<std::mutex> lk(S().mu);
    // The lowest free slot wins: with 0, 1 and 2 taken, a logout of 1 makes the next login get 1
    // again.
    for (int i = 0; i < NETCLIENT_SLOTS; ++i) {
        Slot& s = S().slots[size_t(i)];
        if (s.used)
            continue;
        s = Slot{};
        s.used = true;
        s.status = status;
        s.user = user;
        *slot = i;
        return NETCLIENT_OK;
    }
    return NETCLIENT_NO_FREE_SLOT;
}

int netclient_logout(int slot)
{
    Log("logout(" + std::to_string(slot) + ")");
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ValidSlot(slot))
        return NETCLIENT_BAD_ARGUMENT;
    if (!S().slots[size_t(slot)].used)
        return NETCLIENT_EMPTY_SLOT;
    // Drops the status and frame callbacks together, so a later FireStatus does nothing and
    // FireFrame returns -1.
    S().slots[size_t(slot)] = Slot{};
    return NETCLIENT_OK;
}

// Logged-in slots read as connecting: logins wait for a fired 7 or 6.
int netclient_get_devstat(int slot, int* state)
{
    // Not logged, so polling the state leaves Calls unchanged.
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ValidSlot(slot) || !state)
        return NETCLIENT_BAD_ARGUMENT;
    if (!S().slots[size_t(slot)].used)
        return NETCLIENT_EMPTY_SLOT;
    *state = 1;
    return NETCLIENT_OK;
}

int netclient_check_password(const char* address, int port, const char*, const char*, int, NetclientCalendarTime, int)
{
    // A null address is logged as empty text, because building a std::string from a null pointer
    // is undefined.
    Log(std::string("check_password(") + (address ? address : "") + ":" + std::to_string(port) + ")");
    std::lock_guard<std::mutex> lk(S().mu);
    return S().password_result;
}

int netclient_start(int slot, int, int, int, netclient_frame_cb frame, void* user, int stream_index)
{
    Log("start(" + std::to_string(slot) + "," + std::to_string(stream_index) + ")");
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ValidSlot(slot) || stream_index < 0 || stream_index > 1)
        return NETCLIENT_BAD_ARGUMENT;
    Slot& s = S().slots[size_t(slot)];
    if (!s.used)
        return NETCLIENT_EMPTY_SLOT;
    // Starting the same stream again replaces its callback and user pointer.
    s.frames[size_t(stream_index)] = frame;
    s.frame_users[size_t(stream_index)] = user;
    return NETCLIENT_OK;
}

int netclient_stop(int slot, int stream_index)
{
    Log("stop(" + std::to_string(slot) + "," + std::to_string(stream_index) + ")");
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ValidSlot(slot) || stream_index < 0 || stream_index > 1)
        return NETCLIENT_BAD_ARGUMENT;
    S().slots[size_t(slot)].frames[size_t(stream_index)] = nullptr;
    return NETCLIENT_OK;
}

int netclient_get_devinfo(int slot, OnvifDeviceInfo* out)
{
    Log("get_devinfo(" + std::to_string(slot) + ")");
    if (!ValidSlot(slot) || !out)
        return NETCLIENT_BAD_ARGUMENT;
    std::snprintf(out->manufacturer, sizeof out->manufacturer, "Fake");
    std::snprintf(out->model, sizeof out->model, "FAKE-CAM");
    std::snprintf(out->firmware, sizeof out->firmware, "1.0");
    // The slot number is padded to two digits, so slot 3 reports FAKE03.
    std::snprintf(out->serial, sizeof out->serial, "FAKE%02d", slot);
    return NETCLIENT_OK;
}

int netclient_forcekeyframe(int slot, int stream_index)
{
    Log("forcekeyframe(" + std::to_string(slot) + "," + std::to_string(stream_index) + ")");
    return ValidSlot(slot) ? NETCLIENT_OK : NETCLIENT_BAD_ARGUMENT;
}

int netclient_ptz_init(int slot, OnvifPtzInfo* info)
{
    Log("ptz_init(" + std::to_string(slot) + ")");
    if (info)
        std::memset(info, 0, NETCLIENT_PTZ_INFO_SIZE);
    return ValidSlot(slot) ? NETCLIENT_OK : NETCLIENT_BAD_ARGUMENT;
}

int netclient_ptz_setmode(int slot, int mode)
{
    Log("ptz_setmode(" + std::to_string(slot) + "," + std::to_string(mode) + ")");
    return ValidSlot(slot) ? NETCLIENT_OK : NETCLIENT_BAD_ARGUMENT;
}

int netclient_ptz_control(int slot, int command, int speed)
{
    Log("ptz_control(" + std::to_string(slot) + "," + std::to_string(command) + "," + std::to_string(speed) + ")");
    return ValidSlot(slot) ? NETCLIENT_OK : NETCLIENT_BAD_ARGUMENT;
}

int netclient_ptz_preset(int slot, int operation, int preset)
{
    Log("ptz_preset(" + std::to_string(slot) + "," + std::to_string(operation) + "," + std::to_string(preset) + ")");
    return ValidSlot(slot) ? NETCLIENT_OK : NETCLIENT_BAD_ARGUMENT;
}

int netclient_probe_device(netclient_probe_cb probe, void* user)
{
    Log("probe_device");
    // The earlier run must be joined first, as assigning to a std::thread that is still joinable
    // terminates the program.
    StopProbeThread();
    State& s = S();
    std::vector<OnvifProbeRecord> answers;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        ++s.probe_starts;
        s.delivered = false;
        // The run works on its own copy, so SetProbeAnswers during a run affects only later runs.
        answers = s.answers;
    }
    s.probe = std::thread([probe, user, answers] {
        for (const OnvifProbeRecord& r : answers) {
            {
                std::lock_guard<std::mutex> lk(S().mu);
                if (S().stop_probe)
                    return;
            }
            // Called without the mutex, so the callback may log in to a device. The record belongs
            // to the thread's copy and is gone once the run ends.
            if (probe)
                probe(&r, user);
        }
        std::lock_guard<std::mutex> lk(S().mu);
        S().delivered = true;
        S().cv.notify_all();
    });
    return NETCLIENT_OK;
}

int netclient_probe_stop(void)
{
    Log("probe_stop");
    StopProbeThread();
    return NETCLIENT_OK;
}

}  // extern "C"
