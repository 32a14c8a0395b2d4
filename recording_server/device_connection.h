// CDeviceConnection: one device's login, kept by a thread of its own.
//
// The thread waits for the device library to start, then logs in and stays
// logged in. A failed login is tried again after 10 s, and after repeated
// failures less often (RetryDelay). K2V logins subscribe to the device's
// events; offline (2) and back online (4) go to the listeners (the
// device's channel recorders), and a successful login is announced to them
// as 4 as well. ONVIF logins subscribe only to hear that the main stream
// began to play (kMainStreamPlaying to the listeners).
//
// A new address, port, account or password logs in again at once, and so
// does a login that becomes allowed (the strategy's mode left "recording
// off"); a login that is no longer allowed is ended. Before any logout the
// connection drains: it tells the listeners, waits (bounded) until every
// stream opened on the login has been released, and only then logs out, so
// that no stream outlives its login.
//
// A stream is held through a lease, not through its raw handle: the device
// library frees a logged-out login's streams and gives their handles to new
// streams. A logout that gives up waiting ends the leases left, and every
// use of a lease's stream runs under the stream lock while the lease
// holds, so a recorder that comes late finds its lease ended and never
// acts on a handle that may by then be another stream's.
//
// Locks: the listener lock is taken after the channel manager's lock and
// held while listeners run; listeners must not call back into the
// connection's listener functions. The stream lock is held across the
// device library calls made with a lease's stream (a recorder's file lock
// may be taken under it); neither it nor the listener lock is taken under
// the other. The state lock is never held while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_services.h"
#include "schedora_records.h"
#include "system/event.h"

namespace cantorel {

// Told to the listeners when the login is about to end: release streams.
inline constexpr int32_t kConnectionDraining = -1;
// Told when the device's main stream began to play (ONVIF: its RTSP PLAY
// was answered); its frames are due from then on.
inline constexpr int32_t kMainStreamPlaying = -2;

class IDeviceEventListener {
public:
    virtual ~IDeviceEventListener() = default;
    // Runs on the device library's event thread or the connection's thread,
    // under the connection's listener lock; must not block.
    virtual void OnDeviceEvent(int32_t event) = 0;
};

struct ConnectionTuning {
    // How long a logout waits for streams to be released.
    std::chrono::milliseconds drain_wait{5000};
};

class CDeviceConnection {
public:
    CDeviceConnection(const ServerDeviceRow& row, bool login_allowed, IDeviceAccess& devices,
                      platform::Event& start_barrier, ConnectionTuning tuning = {});
    ~CDeviceConnection();
    CDeviceConnection(const CDeviceConnection&) = delete;
    CDeviceConnection& operator=(const CDeviceConnection&) = delete;

    // on_finished runs on the connection's thread as its last act.
    void Start(std::function<void()> on_finished = {});

    ServerDeviceRow Row() const;
    uint64_t DeviceId() const;
    // True when its streams tell kMainStreamPlaying (ONVIF devices).
    bool StreamsTellPlaying() const;
    uint64_t StrategyId() const;
    // The device's file table: the name given by KeepTableName, else "_" +
    // serial, or + MAC when the serial is empty; fixed at the first call
    // for the life of the connection, whatever serial the device takes.
    std::string GetTableName();
    // The name of the table the device was given when it was added (a
    // stored device's). Before Start.
    void KeepTableName(std::string name);

    bool Deleted() const { return deleted_; }
    // The thread logs out and ends.
    void MarkDeleted();
    bool Finished() const { return finished_; }
    void Join();

    bool LoginAllowed() const { return login_allowed_; }
    void SetLoginAllowed(bool allowed);
    // Takes the changeable fields of a modify request (not strategy or
    // protocol); logs in again when a login value changed.
    void Update(const ServerDeviceRow& request);
    // True until a channel was created for a device added in this run.
    bool JustAdded() const { return just_added_; }
    void SetJustAdded(bool value) { just_added_ = value; }

    void AddListener(IDeviceEventListener* listener);
    void RemoveListener(IDeviceEventListener* listener);

    // A lease on the login, held until ReleaseStreamLogin, and the login a
    // stream may be opened on; 0 (and -1) when not logged in or while the
    // login is ending.
    using StreamLease = uint64_t;
    StreamLease AcquireStreamLogin(int* login);
    // Gives the lease the stream opened on its login. False when the lease
    // has ended meanwhile: the stream went with the login, leave it alone.
    bool BindStream(StreamLease lease, int media);
    // Runs f with the lease's stream (-1 when none is bound) while the lease
    // holds, under the stream lock; false, without f, when it has ended.
    bool WithStream(StreamLease lease, const std::function<void(int media)>& f);
    // Ends the lease; f, when given, runs first as in WithStream.
    void ReleaseStreamLogin(StreamLease lease, const std::function<void(int media)>& f = {});
    // Leases held.
    size_t StreamsHeld() const;
    bool Draining() const { return draining_; }
    int LoginHandle() const;

    // Delay before the next login attempt after failures in a row.
    static std::chrono::seconds RetryDelay(int failures);

private:
    static void EventCallback(int login, int32_t event, int32_t value1, int32_t value2, int32_t value3, void* user);
    void NotifyListeners(int32_t event);
    void Run();
    void Wake();
    // Logs in once; the library's result.
    int LoginStep();
    void Logout();
    DeviceLogin MakeLogin() const;

    IDeviceAccess& devices_;
    platform::Event& start_barrier_;
    const ConnectionTuning tuning_;

    mutable std::mutex mutex_;  // row, table name, login state
    std::condition_variable cond_;
    ServerDeviceRow row_;
    std::string table_name_;
    int login_ = -1;
    bool relogin_ = false;
    bool woken_ = false;

    std::atomic<bool> deleted_{false};
    std::atomic<uint32_t> subscribed_mask_{0};  // of the login's event subscription
    std::atomic<bool> finished_{false};
    std::atomic<bool> login_allowed_;
    std::atomic<bool> draining_{false};
    std::atomic<bool> just_added_{false};

    mutable std::mutex streams_mutex_;  // leases_, next_lease_
    std::condition_variable streams_released_;
    std::map<StreamLease, int> leases_;  // lease -> stream (-1: none yet)
    StreamLease next_lease_ = 1;

    std::mutex listeners_mutex_;
    std::vector<IDeviceEventListener*> listeners_;

    std::function<void()> on_finished_;
    std::thread thread_;
};

}  // namespace cantorel
