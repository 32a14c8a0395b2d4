// The device list's workers: adding probed devices, modifying one device,
// deleting devices and adding a cloud account, each as a job on a thread of
// its own (DeviceWorkers), and the automatic add of probed devices with the
// default logins (AutoAdder), a long-lived thread woken by the probe.
//
// The jobs never touch a widget: they reach the user interface through
// WorkerUi (the page hands its calls to the GUI thread through its
// GuiCallQueue) and the panels through relayed UM_DEVICE_LIST_CHANGED
// notifications. A notification that carries a record on the job's stack
// is sent (the sender waits until every panel has used it), never posted.
//
// Each Run* function is one job on the calling thread; tests call them
// directly, DeviceWorkers runs them on their threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_messages.h"
#include "app_settings.h"
#include "device_record.h"
#include "message_box.h"
#include "probe_entry.h"

namespace talvoro {

class DeviceRegistry;

// What the jobs show; any member may be null. Called on the job's thread.
struct WorkerUi {
    std::function<void()> show_busy;
    std::function<void()> hide_busy;
    std::function<void(const MessageBoxModel&)> show_box;
    std::function<void()> wake_probe;  // the probe's next cycle now
};

// Overwrites a text before it is dropped, so no secret stays in freed memory.
void WipeSecret(std::string& text);

// The login of a cloud account, as the cloud login dialog leaves it. The
// password is wiped when the job is done with it.
struct CloudAccountJob {
    int opttype = -1;  // 1 a finished sign-up, 2 a finished login
    int status = -1;   // 0 success
    std::string username;
    std::string password;
    // UserStore::AddCloudUser on the client's user list.
    std::function<int(const std::string& account, const std::string& password, int32_t* id, bool login_first)>
        add_cloud_user;

    ~CloudAccountJob();
};

// Adds the entries in order (the test login only for a single entry, the
// address check always); stops at the limits (-52, -53). Shows the code of
// a single entry that failed or of a limit. Returns the last result.
int RunAddProbedDevices(DeviceRegistry& registry, std::vector<ProbeEntry> entries, const WorkerUi& ui);
// Saves the dialog's record for the device of old_record; on success tells
// the panels (type 3) and, for an online device whose address, id, account,
// password or port changed, closes its streams and logs it out so that its
// session logs in again with the new data. Returns SaveDevice's result.
int RunModifyDevice(DeviceRegistry& registry, DeviceRecord old_record, DeviceRecord new_record, const WorkerUi& ui);
// Tells the panels (type 2) before the registry removes the devices.
void RunDeleteDevices(DeviceRegistry& registry, const std::vector<int32_t>& ids, const WorkerUi& ui);
// The account's cloud user, its area and its devices; then the count warning.
int RunAddCloudAccount(DeviceRegistry& registry, CloudAccountJob& job, const WorkerUi& ui);

// The warning shown when more devices are registered than the client
// handles: none while at most 64 are.
std::optional<MessageBoxModel> DeviceCountWarning(const DeviceRegistry& registry);
void ShowDeviceCountWarning(const DeviceRegistry& registry, const WorkerUi& ui);

// Whether two texts differ, ASCII case ignored.
bool DiffersIgnoringCase(const std::string& a, const std::string& b);

// The page's short jobs, each on its own thread. Join (and the destructor)
// waits for every job started.
class DeviceWorkers {
public:
    DeviceWorkers(DeviceRegistry* registry, WorkerUi ui);
    ~DeviceWorkers();
    DeviceWorkers(const DeviceWorkers&) = delete;
    DeviceWorkers& operator=(const DeviceWorkers&) = delete;

    void AddProbed(std::vector<ProbeEntry> entries);
    void Modify(DeviceRecord old_record, DeviceRecord new_record);
    void Delete(std::vector<int32_t> ids);
    void AddCloudAccount(std::unique_ptr<CloudAccountJob> job);
    // Jobs started so far; jobs not yet ended.
    int Started() const;
    int Running() const;
    void Join();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };
    void Start(std::function<void()> job);

    DeviceRegistry* registry_;
    WorkerUi ui_;
    mutable std::mutex mutex_;
    int started_ = 0;
    std::list<Worker> workers_;
};

struct AutoAddOptions {
    DeviceRegistry* registry = nullptr;  // required
    // One copy of the default logins per walk through the queue, so a change
    // of the list never reaches a walk in progress (null: none).
    std::function<std::vector<DefaultDeviceLogin>()> default_logins;
    // [OnvifAutoBindDisable]: trade names never added automatically (null: none).
    std::function<std::vector<std::string>()> exclusions;
    // The name the default area is shown with when the add creates it
    // (CTRLSTRINGTABLE 409); null: that text of the client's language.
    std::function<std::string()> default_area_name;
    // Set once the client is up; the thread waits for it before its first
    // walk (null: no wait).
    const ProcessFlag* ready = nullptr;
};

// Why AutoAddOne left a device out, or 0 when it was added.
enum AutoAddResult : int {
    kAutoAdded = 0,
    kAutoSkippedClosing = 1,
    kAutoExcluded = 2,
    kAutoNoLogin = 3,    // every default login refused (or there is none)
    kAutoAddFailed = 4,  // the registry refused the device
};

// The automatic add. The probe offers its rows while the thread is idle
// (Offer) and wakes it after every cycle (Wake); the thread walks what it
// took, one device after the other, without the queue's lock.
class AutoAdder {
public:
    explicit AutoAdder(AutoAddOptions options);
    ~AutoAdder();  // Stop
    AutoAdder(const AutoAdder&) = delete;
    AutoAdder& operator=(const AutoAdder&) = delete;

    void Start();
    // Ends a walk at the next device and joins the thread.
    void Stop();
    // Any thread: appends the records when the thread is idle (then true).
    bool Offer(const std::vector<DeviceRecord>& records);
    void Wake();
    bool Idle() const;
    // Walks ended since Start (a test's notified wait).
    uint64_t Walks() const;
    // Waits until at least n walks have ended or timeout_ms passed.
    bool WaitWalks(uint64_t n, int timeout_ms) const;

    // One device with the given logins, on the calling thread.
    AutoAddResult AddOne(DeviceRecord record, const std::vector<DefaultDeviceLogin>& logins,
                         const std::vector<std::string>& exclusions);

private:
    void Run();
    bool Stopping() const;

    const AutoAddOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    std::vector<DeviceRecord> queue_;
    bool idle_ = true;
    bool stop_ = false;
    uint64_t pulses_ = 0;
    uint64_t walks_ = 0;
    std::thread thread_;
};

}  // namespace talvoro
