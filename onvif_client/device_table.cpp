#include "device_table.h"

#include "library.h"
#include "onvif_rules.h"

#include "system/text.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace onvif {

namespace {

// The connection monitor: one thread that passes over the slots, hands the
// device pass of every camera whose worker is free to that worker, waits a
// little for them (kPassWaitMs: the passes of cameras that answer end well
// within it) and sleeps between passes. It never waits longer for a camera.
constexpr int kPassWaitMs = 250;

class Monitor {
public:
    void Start();
    // Stops the loop and joins the thread.
    void Stop();
    uint64_t passes() const { return passes_.load(); }
    bool WaitPasses(uint64_t ended, int timeout_ms);
    // A worker ended its pass, or the monitor handed out a whole pass.
    void UpdateEnded();

private:
    void Run();
    bool Pass(uint64_t pass);

    std::mutex mu_;  // guards started_, handed_, ended_ and the wait between passes
    std::condition_variable cv_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<uint64_t> passes_{0};
    uint64_t handed_ = 0;  // passes handed out whole, under mu_
    uint64_t ended_ = 0;   // passes ended, under mu_
    std::condition_variable ended_cv_;
};

struct Table {
    std::mutex mu;  // the table mutex
    DeviceSlot slots[NETCLIENT_SLOTS];
    Monitor monitor;
    std::atomic<netclient_async_event_cb> async_cb{nullptr};
};

// The table lives as long as the process: threads of callers may still
// call an export while the process ends. It is built on first use and
// never destroyed; the cameras are deleted when the library unloads.
Table& table()
{
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static Table* t = new (storage) Table;
    return *t;
}

// The camera whose device pass runs on this thread, and the slots its
// status callbacks logged out: the monitor logs them out once the pass
// has let go of the slot, since taking the table mutex inside a slot
// mutex would invert the lock order.
thread_local ipc_onvif* t_pass_camera = nullptr;
thread_local int t_deferred_logouts[NETCLIENT_SLOTS];
thread_local int t_deferred_count = 0;
thread_local uint64_t t_pass = 0;  // the pass of the device pass on this thread

// One camera's turn in a pass (its slot mutex held).
void DevicePass(ipc_onvif& c)
{
    if (c.need_connect) {
        c.set_state(kStateConnecting);
        if (c.connect() != 0) {
            c.set_state(kStateConnectFailed);
            return;
        }
        c.need_connect = false;
        c.set_state(kStateConnected);
        if (c.connect_count > 0)
            c.report_status(NETCLIENT_STATUS_RECONNECTED, -1);
        ++c.connect_count;
    }
    if (!c.enabled)
        return;  // logged out by a status callback
    if (c.keep_alive() != 0) {
        c.need_connect = true;
        c.ready_for_config = 0;
        c.report_status(NETCLIENT_STATUS_KEEPALIVE_FAILED, -1);
        c.close_all_streams();
        return;
    }
    c.sweep_stream_status();
    int lost1 = 0, lost0 = 0;
    const int closed1 = c.get_stream_alive(1, &lost1);
    const int closed0 = c.get_stream_alive(0, &lost0);
    if (lost1 || lost0) {
        c.report_status(NETCLIENT_STATUS_STREAM_LOST, -1);
        return;
    }
    if (closed1 && closed0) {
        c.need_connect = true;
        c.ready_for_config = 0;
        c.report_status(NETCLIENT_STATUS_STREAM_FAILED, -1);
        c.close_all_streams();
        return;
    }
    if (!closed1 && !closed0) {
        c.auto_start_all();
        return;
    }
    if (closed1) {
        c.report_status(NETCLIENT_STATUS_STREAM_FAILED, -1);
        c.close_stream(1);
    }
    if (closed0)
        c.close_stream(0);
}

void StopAllAtExit();

void Monitor::Start()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (started_)
        return;
    // The device passes use OpenSSL (token nonces, digests), whose
    // clean-up runs at exit in the reverse order of registration (a bare
    // initialisation registers none): the stop of the monitor and the
    // workers is registered after it, so they end while their OpenSSL
    // state can still be freed. It also runs when the library is unloaded.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::atexit(StopAllAtExit);
    thread_ = std::thread([this] { Run(); });
    started_ = true;
}

void Monitor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_.store(true);
    }
    cv_.notify_all();
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void Monitor::Run()
{
    while (!stop_.load()) {
        const uint64_t pass = passes_.fetch_add(1) + 1;
        const bool ran = Pass(pass);
        {
            std::lock_guard<std::mutex> lock(mu_);
            handed_ = pass;
        }
        UpdateEnded();
        std::unique_lock<std::mutex> lock(mu_);
        // The quick device passes end within this; one that waits for its
        // camera goes on alone, and its slot skips passes until it ends.
        cv_.wait_for(lock, std::chrono::milliseconds(kPassWaitMs), [&] { return stop_.load() || ended_ >= pass; });
        const int ms = tuning().pass_ms.load() + (ran ? 0 : tuning().idle_extra_ms.load());
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    }
}

void Monitor::UpdateEnded()
{
    // The passes handed over are read before the workers: a pass handed
    // over after a worker was looked at would count as ended while its
    // device pass has not run yet.
    uint64_t handed = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        handed = handed_;
    }
    uint64_t oldest = 0;  // the oldest pass still owed by a worker
    for (DeviceSlot& slot : table().slots) {
        std::lock_guard<std::mutex> lock(slot.work_mu);
        if (slot.owed != 0 && (oldest == 0 || slot.owed < oldest))
            oldest = slot.owed;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t ended = oldest == 0 ? handed : std::min(handed, oldest - 1);
    if (ended > ended_) {
        ended_ = ended;
        ended_cv_.notify_all();
        cv_.notify_all();
    }
}

bool Monitor::WaitPasses(uint64_t ended, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return ended_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_ >= ended; });
}

// One device pass on the slot's worker: the camera the slot holds now, if
// it still takes part, under its slot mutex; then the logouts its status
// callbacks asked for.
void RunDevicePass(DeviceSlot& slot, uint64_t pass)
{
    t_pass = pass;
    {
        std::lock_guard<std::recursive_mutex> lock(slot.mu);
        ipc_onvif* c = slot.device.get();
        if (c && c->enabled) {
            t_pass_camera = c;
            c->in_device_pass = true;
            try {
                DevicePass(*c);
            } catch (...) {
                // A failed allocation costs this camera its turn only.
            }
            c->in_device_pass = false;
            t_pass_camera = nullptr;
        }
    }
    for (int i = 0; i < t_deferred_count; ++i)
        Logout(t_deferred_logouts[i]);
    t_deferred_count = 0;
    t_pass = 0;
}

void WorkerLoop(DeviceSlot& slot)
{
    std::unique_lock<std::mutex> lock(slot.work_mu);
    while (true) {
        slot.work_cv.wait(lock, [&] { return slot.quit || slot.owed != 0; });
        if (slot.quit)
            return;
        const uint64_t pass = slot.owed;
        lock.unlock();
        RunDevicePass(slot, pass);
        lock.lock();
        slot.owed = 0;
        lock.unlock();
        table().monitor.UpdateEnded();
        lock.lock();
    }
}

// Hands the pass to the slot's worker unless it is still busy with an
// earlier one (a camera that does not answer skips passes, alone).
void HandOver(DeviceSlot& slot, uint64_t pass)
{
    std::lock_guard<std::mutex> lock(slot.work_mu);
    if (slot.owed != 0 || slot.quit)
        return;
    if (!slot.worker.joinable()) {
        try {
            slot.worker = std::thread([&slot] { WorkerLoop(slot); });
        } catch (...) {
            return;  // no thread now: the next pass tries again
        }
    }
    slot.owed = pass;
    slot.work_cv.notify_one();
}

bool Monitor::Pass(uint64_t pass)
{
    Table& t = table();
    bool ran = false;
    std::lock_guard<std::mutex> table_lock(t.mu);
    for (DeviceSlot& slot : t.slots) {
        if (stop_.load())
            break;
        if (!slot.device)
            continue;
        HandOver(slot, pass);
        ran = true;
    }
    return ran;
}

// Ends the monitor, then the workers: the device passes under way are cut
// short (their cameras are going), so no camera holds the end up.
void StopAll()
{
    Table& t = table();
    t.monitor.Stop();
    {
        std::lock_guard<std::mutex> table_lock(t.mu);
        for (DeviceSlot& slot : t.slots)
            if (slot.device)
                slot.device->cancel_requests();
    }
    for (DeviceSlot& slot : t.slots) {
        {
            std::lock_guard<std::mutex> lock(slot.work_mu);
            slot.quit = true;
        }
        slot.work_cv.notify_all();
        if (!slot.worker.joinable())
            continue;
        // A status callback ending the process runs on a worker.
        if (slot.worker.get_id() == std::this_thread::get_id())
            slot.worker.detach();
        else
            slot.worker.join();
    }
}

void StopAllAtExit() { StopAll(); }

// Ends the monitor and the workers and deletes the cameras when the library
// is unloaded (or the process ends), so that no callback reaches a caller
// afterwards.
struct Unloader {
    ~Unloader()
    {
        Table& t = table();
        StopAll();
        std::lock_guard<std::mutex> table_lock(t.mu);
        for (DeviceSlot& slot : t.slots) {
            std::lock_guard<std::recursive_mutex> lock(slot.mu);
            if (slot.device)
                slot.device->disable();
            slot.device.reset();
            slot.state.store(-1);
            slot.logins = 0;
        }
    }
} g_unloader;

}  // namespace

DeviceSlot* SlotAt(int index)
{
    if (index < 0 || index >= NETCLIENT_SLOTS)
        return nullptr;
    return &table().slots[index];
}

void StartMonitor() { table().monitor.Start(); }

uint64_t MonitorPasses() { return table().monitor.passes(); }

uint64_t PassOfThisThread() { return t_pass != 0 ? t_pass : MonitorPasses(); }

bool WaitMonitorPasses(uint64_t ended, int timeout_ms) { return table().monitor.WaitPasses(ended, timeout_ms); }

namespace {

// One camera is one device service: address, port and account. Cameras
// behind one address (NAT, multi-channel encoders) differ by port; a caller
// with other credentials gets a camera of its own, which its credentials
// must open.
bool SameCamera(const ipc_onvif& camera, const char* ip, int port, const char* user, const char* password)
{
    bool https = false;
    const std::string_view host = SplitScheme(ip, &https);
    return platform::IEquals(camera.ip, host) && camera.https == https && camera.port == port &&
           std::strncmp(camera.user, user, sizeof camera.user - 1) == 0 &&
           std::strncmp(camera.password, password, sizeof camera.password - 1) == 0;
}

}  // namespace

int Login(int* index, const char* ip, int port, const char* user, const char* password, int kind,
          netclient_status_cb cb, void* user_value, int tz_minutes)
{
    if (!index || !ip || !user || !password)
        return NETCLIENT_BAD_ARGUMENT;
    // A longer address text would be cut to another address.
    if (strnlen(ip, sizeof ipcamera::ip) >= sizeof ipcamera::ip)
        return NETCLIENT_BAD_ARGUMENT;
    // Resolved before the table is locked: a name may take a while.
    bool https = false;
    const uint32_t address = NumericAddress(std::string(SplitScheme(ip, &https)).c_str());
    Table& t = table();
    std::lock_guard<std::mutex> table_lock(t.mu);
    if (kind != NETCLIENT_KIND_ONVIF)
        return NETCLIENT_BAD_ARGUMENT;
    for (int i = 0; i < NETCLIENT_SLOTS; ++i) {
        DeviceSlot& slot = t.slots[i];
        if (slot.device && SameCamera(*slot.device, ip, port, user, password)) {
            // The camera stays as its first login made it; this caller
            // shares it and sees its state through netclient_get_devstat.
            std::lock_guard<std::recursive_mutex> lock(slot.mu);
            ++slot.logins;
            *index = i;
            return NETCLIENT_OK;
        }
    }
    int free_index = -1;
    for (int i = 0; i < NETCLIENT_SLOTS && free_index < 0; ++i)
        if (!t.slots[i].device)
            free_index = i;
    if (free_index < 0)
        return NETCLIENT_NO_FREE_SLOT;
    std::unique_ptr<ipc_onvif> camera(new (std::nothrow) ipc_onvif);
    if (!camera)
        return NETCLIENT_NO_FREE_SLOT;
    // Set up whole before the slot shows it, so that no export or pass
    // sees a half-made camera.
    camera->set_index(free_index);
    camera->set_ip(ip);
    camera->set_port(port);
    camera->set_login(user, password, cb, user_value);
    DeviceSlot& slot = t.slots[free_index];
    std::lock_guard<std::recursive_mutex> lock(slot.mu);
    if (slot.device)
        return NETCLIENT_NO_FREE_SLOT;
    slot.state.store(camera->device_state);
    camera->published_state = &slot.state;
    slot.device = std::move(camera);
    slot.address = address;
    slot.user_value = user_value;
    slot.logins = 1;
    static uint64_t next_serial = 0;  // under the table mutex
    slot.serial = ++next_serial;
    slot.device->activate(tz_minutes);
    *index = free_index;
    return NETCLIENT_OK;
}

int Logout(int index)
{
    DeviceSlot* slot = SlotAt(index);
    if (!slot)
        return NETCLIENT_BAD_ARGUMENT;
    if (t_pass_camera) {
        // A status callback on the monitor thread, inside a slot mutex.
        if (t_deferred_count < NETCLIENT_SLOTS)
            t_deferred_logouts[t_deferred_count++] = index;
        // The reporting camera's last caller leaves: the pass stops here.
        if (index == t_pass_camera->index && slot->logins == 1)
            t_pass_camera->enabled = false;
        return NETCLIENT_OK;
    }
    std::unique_ptr<ipc_onvif> camera;
    {
        Table& t = table();
        std::lock_guard<std::mutex> table_lock(t.mu);
        // The last caller leaves: a device pass under way (a camera that
        // does not answer) is cut short rather than waited for.
        if (slot->device && slot->logins <= 1)
            slot->device->cancel_requests();
        std::lock_guard<std::recursive_mutex> lock(slot->mu);
        if (!slot->device || --slot->logins > 0)
            return NETCLIENT_OK;
        camera = std::move(slot->device);
        camera->published_state = nullptr;
        slot->state.store(-1);
        slot->address = 0;
        slot->user_value = nullptr;
        slot->logins = 0;
        camera->disable();
    }
    // Deleted out of the locks: its event unsubscription waits on the
    // device, and a silent one must not hold other logins up.
    camera.reset();
    return NETCLIENT_OK;
}

int DeviceState(int index, int* state)
{
    DeviceSlot* slot = SlotAt(index);
    if (!slot)
        return NETCLIENT_BAD_ARGUMENT;
    const int s = slot->state.load();
    if (s < 0)
        return NETCLIENT_EMPTY_SLOT;
    *state = s;
    return NETCLIENT_OK;
}

void SetAsyncEventCallback(netclient_async_event_cb cb) { table().async_cb.store(cb); }

void DispatchMotionEvent(int index, uint64_t serial, int value)
{
    const netclient_async_event_cb cb = table().async_cb.load();
    DeviceSlot* slot = SlotAt(index);
    if (!cb || !slot || serial == 0)
        return;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> table_lock(table().mu);
        // A camera logged out since (its slot empty or reused) gets nothing.
        if (!slot->device || slot->serial != serial)
            return;
        user = slot->user_value;
    }
    // Called without a lock: the receiver may call any export.
    cb(index, 8, value, user);
}

void SetEventStatus(const char* ip_text)
{
    for (DeviceSlot& slot : table().slots) {
        std::lock_guard<std::recursive_mutex> lock(slot.mu);
        if (slot.device && platform::IEquals(slot.device->ip, ip_text)) {
            slot.device->set_motion(1);
            return;
        }
    }
}

}  // namespace onvif
