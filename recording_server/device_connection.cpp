/*
 * Keeps one device logged in from a dedicated thread. Run loops over three steps: it takes the
 * pending flags under the state lock, logs out or in as they demand, then sleeps on a condition
 * variable. Other threads change the row or a flag and wake the loop; the login and logout calls
 * themselves are made on that thread alone. Recorders reach the login through numbered leases,
 * which Logout drains before it ends the login, while library events pass through EventCallback to
 * the listeners.
 */
#include "device_connection.h"

#include <algorithm>

#include "server_log.h"

namespace cantorel {

namespace {

constexpr auto kLoggedInWait = std::chrono::seconds(10);
constexpr auto kBarrierPoll = 200;  // ms between checks of the deleted flag
constexpr int kSteadyRetries = 6;  // failures tried every 10 s before backing off
constexpr auto kRetryMax = std::chrono::seconds(300);
constexpr int32_t kProtocolK2V = 0;
constexpr int32_t kProtocolOnvif = 2;

// MAC, serial and device id are left out, so a change of those alone keeps the running login and
// its streams.
bool LoginValuesDiffer(const ServerDeviceRow& a, const ServerDeviceRow& b)
{
    return a.Address != b.Address || a.UserName != b.UserName || a.Password != b.Password || a.CmdPort != b.CmdPort ||
           a.HttpPort != b.HttpPort || a.MediaPort != b.MediaPort;
}

}  // namespace

CDeviceConnection::CDeviceConnection(const ServerDeviceRow& row, bool login_allowed, IDeviceAccess& devices,
                                     platform::Event& start_barrier, ConnectionTuning tuning)
    : devices_(devices), start_barrier_(start_barrier), tuning_(tuning), row_(row), login_allowed_(login_allowed)
{
}

CDeviceConnection::~CDeviceConnection()
{
    // Run leaves its loops only once the deleted flag is set, so joining first would wait forever.
    // The thread cannot join itself: on_finished_ must not destroy the connection.
    MarkDeleted();
    Join();
}

void CDeviceConnection::Start(std::function<void()> on_finished)
{
    // Stored before the thread exists, because Run reads it without a lock.
    on_finished_ = std::move(on_finished);
    thread_ = std::thread([this] { Run(); });
}

void CDeviceConnection::Join()
{
    if (thread_.joinable())
        thread_.join();
}

std::chrono::seconds CDeviceConnection::RetryDelay(int failures)
{
    // Failures 1 to 6 give 10 s, 7 gives 20 s, 8 gives 40 s, 10 gives 160 s; 11 would give 320 s
    // and is cut to 300 s.
    if (failures <= kSteadyRetries)
        return kLoggedInWait;
    // The failure count grows without limit, so the exponent is capped to keep the shift below in
    // range.
    const int doublings = std::min(failures - kSteadyRetries, 8);
    return std::min(kLoggedInWait * (1 << doublings), std::chrono::duration_cast<std::chrono::seconds>(kRetryMax));
}

ServerDeviceRow CDeviceConnection::Row() const
{
    std::lock_guard lock(mutex_);
    return row_;
}

uint64_t CDeviceConnection::DeviceId() const
{
    std::lock_guard lock(mutex_);
    return row_.DeviceId;
}

uint64_t CDeviceConnection::StrategyId() const
{
    std::lock_guard lock(mutex_);
    return row_.StrategyId;
}

std::string CDeviceConnection::GetTableName()
{
    std::lock_guard lock(mutex_);
    if (table_name_.empty())
        table_name_ = "_" + SerialOrMac(row_);
    return table_name_;
}

void CDeviceConnection::KeepTableName(std::string name)
{
    std::lock_guard lock(mutex_);
    // The first name wins: once GetTableName has made one up, a name given here is ignored.
    if (table_name_.empty())
        table_name_ = std::move(name);
}

int CDeviceConnection::LoginHandle() const
{
    std::lock_guard lock(mutex_);
    return login_;
}

void CDeviceConnection::Wake()
{
    std::lock_guard lock(mutex_);
    // The flag keeps a wake that comes while the thread is busy logging in or out; the
    // notification alone would be lost.
    woken_ = true;
    cond_.notify_all();
}

void CDeviceConnection::MarkDeleted()
{
    deleted_ = true;
    Wake();
}

void CDeviceConnection::SetLoginAllowed(bool allowed)
{
    // Only a real change wakes the thread; setting the same value again does nothing.
    if (login_allowed_.exchange(allowed) != allowed)
        Wake();
}

void CDeviceConnection::Update(const ServerDeviceRow& r)
{
    std::lock_guard lock(mutex_);
    // Compared before the fields below are overwritten, or no difference would be found.
    const bool relogin = LoginValuesDiffer(row_, r);
    row_.Address = r.Address;
    row_.UserName = r.UserName;
    row_.Password = r.Password;
    row_.Mac = r.Mac;
    row_.SerialNum = r.SerialNum;
    row_.CmdPort = r.CmdPort;
    row_.HttpPort = r.HttpPort;
    row_.MediaPort = r.MediaPort;
    row_.DeviceId = r.DeviceId;
    if (relogin) {
        relogin_ = true;
        woken_ = true;
        // Notifies directly because Wake would lock mutex_ a second time and deadlock.
        cond_.notify_all();
    }
}

void CDeviceConnection::AddListener(IDeviceEventListener* listener)
{
    if (deleted_)
        return;
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(listener);
}

void CDeviceConnection::RemoveListener(IDeviceEventListener* listener)
{
    // NotifyListeners holds this lock while it calls out, so waiting for it means that no
    // notification is still running when the listener is taken off.
    std::lock_guard lock(listeners_mutex_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end())
        listeners_.erase(it);
}

void CDeviceConnection::NotifyListeners(int32_t event)
{
    std::lock_guard lock(listeners_mutex_);
    for (IDeviceEventListener* l : listeners_)
        l->OnDeviceEvent(event);
}

CDeviceConnection::StreamLease CDeviceConnection::AcquireStreamLogin(int* login)
{
    *login = -1;
    // Held from the draining check to the lease's insertion. Logout sets draining_ before it takes
    // this lock, so it either finds the new lease and waits for it, or the lease is refused here.
    std::lock_guard streams(streams_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (login_ == -1 || draining_ || deleted_)
            return 0;
        *login = login_;
    }
    // Numbers start at 1 and are not reused, so 0 can mean refusal and an ended lease never
    // matches a later one.
    const StreamLease lease = next_lease_++;
    leases_[lease] = -1;
    return lease;
}

bool CDeviceConnection::BindStream(StreamLease lease, int media)
{
    std::lock_guard streams(streams_mutex_);
    auto it = leases_.find(lease);
    if (it == leases_.end())
        return false;
    it->second = media;
    return true;
}

bool CDeviceConnection::WithStream(StreamLease lease, const std::function<void(int media)>& f)
{
    // The lock is not recursive: f must not call any of the lease functions or StreamsHeld.
    std::lock_guard streams(streams_mutex_);
    auto it = leases_.find(lease);
    if (it == leases_.end())
        return false;
    f(it->second);
    return true;
}

void CDeviceConnection::ReleaseStreamLogin(StreamLease lease, const std::function<void(int media)>& f)
{
    std::lock_guard streams(streams_mutex_);
    auto it = leases_.find(lease);
    if (it == leases_.end())
        return;  // ended by a logout: nothing of it is left to release
    if (f)
        f(it->second);
    leases_.erase(it);
    streams_released_.notify_all();
}

size_t CDeviceConnection::StreamsHeld() const
{
    std::lock_guard streams(streams_mutex_);
    return leases_.size();
}

bool CDeviceConnection::StreamsTellPlaying() const
{
    std::lock_guard lock(mutex_);
    return row_.ProtocolType == kProtocolOnvif;
}

void CDeviceConnection::EventCallback(int, int32_t event, int32_t value1, int32_t, int32_t value3, void* user)
{
    auto* self = static_cast<CDeviceConnection*>(user);
    if (!self || self->deleted_)
        return;
    // Handled before the mask check below, which would drop it for ONVIF logins. A playing notice
    // for a stream other than the main one is swallowed.
    if (event == kDeviceEventNotice && value3 == kNoticeStreamPlaying) {
        if (value1 == kMainStreamIndex)
            self->NotifyListeners(kMainStreamPlaying);
        return;
    }
    if (self->subscribed_mask_.load() == uint32_t(kDeviceEventNotice))
        return;  // subscribed for the playing notice only
    if (event == kDeviceEventOffline || event == kDeviceEventOnline)
        LogEvent("device %llu %s", (unsigned long long)self->DeviceId(),
                 event == kDeviceEventOffline ? "went offline" : "is back online");
    self->NotifyListeners(event);
}

DeviceLogin CDeviceConnection::MakeLogin() const
{
    std::lock_guard lock(mutex_);
    DeviceLogin l;
    l.address = row_.Address;
    // ONVIF logs in on the HTTP port, other protocols on the command port.
    l.port = row_.ProtocolType == kProtocolOnvif ? row_.HttpPort : row_.CmdPort;
    l.user = row_.UserName;
    l.password = row_.Password;
    l.http_port = uint16_t(row_.HttpPort);
    l.protocol = row_.ProtocolType;
    return l;
}

int CDeviceConnection::LoginStep()
{
    // Works on a copy so that the library call runs without the state lock. If Update changes the
    // row meanwhile, relogin_ makes the next pass log in again.
    const DeviceLogin login = MakeLogin();
    int handle = -1;
    int r = devices_.UserLogin(login, &handle);
    // A negative handle counts as a failure, since login_ uses -1 for "not logged in".
    if (r == 0 && handle < 0)
        r = kDeviceResultNotStarted;
    if (r != 0)
        return r;
    {
        // Published before the listeners are told, so that a lease asked for on that news finds
        // the login.
        std::lock_guard lock(mutex_);
        login_ = handle;
    }
    // K2V logins hear offline and online; ONVIF logins only when a stream
    // began to play, so that its recorder times its wait for frames from
    // then on.
    const uint32_t mask = login.protocol == kProtocolK2V     ? kDeviceEventMask
                          : login.protocol == kProtocolOnvif ? uint32_t(kDeviceEventNotice)
                                                             : 0;
    if (mask != 0) {
        subscribed_mask_ = mask;  // before the call: an event may come during it
        if (int s = devices_.SubscribeEvent(handle, mask, &EventCallback, this); s != 0) {
            LogEvent("device %llu: events not subscribed (%d: %s); %s", (unsigned long long)DeviceId(), s,
                     ResultWords(s),
                     mask == kDeviceEventMask ? "offline and online go unnoticed"
                                              : "its streams get the longest wait to begin");
        }
    }
    // Every recorder of the device connects its stream now.
    NotifyListeners(kDeviceEventOnline);
    return 0;
}

void CDeviceConnection::Logout()
{
    // Set before the listeners are told, so that a recorder that lets go cannot take a new lease
    // on the ending login.
    draining_ = true;
    NotifyListeners(kConnectionDraining);
    {
        std::unique_lock streams(streams_mutex_);
        if (!streams_released_.wait_for(streams, tuning_.drain_wait, [this] { return leases_.empty(); })) {
            // The logout frees those streams; their holders learn it from
            // their ended leases.
            LogEvent("device %llu: %zu stream(s) still open at logout", (unsigned long long)DeviceId(),
                     leases_.size());
            leases_.clear();
        }
    }
    int handle;
    {
        std::lock_guard lock(mutex_);
        handle = login_;
    }
    // Reads and clears the mask in one step; unsubscribing comes before the logout, while the
    // handle is still valid.
    if (const uint32_t mask = subscribed_mask_.exchange(0); mask != 0)
        devices_.UnSubscribeEvent(handle, mask);
    devices_.UserLogout(handle);
    {
        std::lock_guard lock(mutex_);
        login_ = -1;
    }
    // Cleared only after login_ is -1; the other way round, a lease could be given on the login
    // just ended.
    draining_ = false;
}

void CDeviceConnection::Run()
{
    // Wake does not signal this barrier, so a removal before it opens is noticed only by polling.
    while (!deleted_ && !start_barrier_.Wait(kBarrierPoll)) {
    }
    int failures = 0;
    int last_result = 0;
    while (!deleted_) {
        bool logged_in, relogin;
        {
            // Taken and cleared under one lock: an Update that comes later sets the flag again for
            // the next pass.
            std::lock_guard lock(mutex_);
            logged_in = login_ != -1;
            relogin = relogin_;
            relogin_ = false;
        }
        if (logged_in && (relogin || !login_allowed_)) {
            LogEvent("device %llu: logging out (%s)", (unsigned long long)DeviceId(),
                     relogin ? "login values changed" : "recording off");
            Logout();
            logged_in = false;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLoggedInWait);
        if (!logged_in && login_allowed_ && !deleted_) {
            // New login values start the retry schedule afresh instead of inheriting a long delay.
            if (relogin)
                failures = 0;
            const int r = LoginStep();
            const ServerDeviceRow row = Row();
            if (r != 0 && deleted_)
                break;  // ended by the stop (or the removal), not by the device
            if (r == 0) {
                LogEvent("device %llu (%s) logged in%s", (unsigned long long)row.DeviceId, row.Address.c_str(),
                         failures ? " after failed attempts" : "");
                failures = 0;
                last_result = 0;
            } else {
                ++failures;
                // Logs the first failure of a row and each change of result, so a device that
                // stays unreachable does not fill the log.
                if (failures == 1 || r != last_result)
                    LogEvent("device %llu (%s): login failed (%d: %s); trying again every %llds at first",
                             (unsigned long long)row.DeviceId, row.Address.c_str(), r, ResultWords(r),
                             (long long)RetryDelay(1).count());
                last_result = r;
                wait = RetryDelay(failures);
            }
        }
        std::unique_lock lock(mutex_);
        // Returns at once if a wake came during the steps above; otherwise an idle pass follows
        // after the wait.
        cond_.wait_for(lock, wait, [this] { return woken_ || deleted_; });
        woken_ = false;
    }
    // The loop can end with the login still up, as deletion only sets a flag.
    if (LoginHandle() != -1)
        Logout();
    // Set before the callback, because the device manager's pass that it wakes frees only finished
    // connections.
    finished_ = true;
    if (on_finished_)
        on_finished_();
}

}  // namespace cantorel
