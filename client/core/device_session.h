// DeviceSession: one device the client knows, its login and its command
// queue. The session owns one worker thread; user-interface code never calls
// the device access library for a session-bound operation itself but asks a
// builder (PostOpenLive and its siblings), which checks the session, copies
// the request into a payload and queues a command. The worker runs the
// commands in order, then keeps the device logged in, refreshes what it
// knows of it and keeps its clock in step, and waits for the next command.
//
// Threads: the builders run on the caller's thread; executors on the worker
// (the job-route kinds on the background job thread); event callbacks on the
// device access library's threads. The queue lock guards the queue only and
// is never held while an executor runs. The record (texts included) is
// guarded by its own lock and read as a copy; the run-time words below are
// atomics.
//
// Lifetime: the registry makes a session with one reference (its own),
// starts the worker, hands it out with raised counts and stops it; Stop
// drops the registry's reference. The session is deleted (its destructor is
// the Part's Destroy) by the registry's reaper once it is stopped and the
// count reached 0. Lookups, the worker, the login step and job-route
// commands each hold a reference while they use the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_messages.h"
#include "app_settings.h"
#include "background_jobs.h"
#include "device_access.h"
#include "device_record.h"
#include "device_settings_port.h"
#include "session_commands.h"
#include "system/event.h"

namespace talvoro {

class DeviceSession;

// Runs one command of a session; may take the payload (what it leaves is
// freed after it returns).
using SessionExecutor = std::function<void(DeviceSession&, SessionCommand&)>;

// The executor of each command kind run on a session's worker (and of kind
// QueryRecords run on the caller's thread). Kinds without one are dropped
// unrun, their payloads freed. Set at start-up, before sessions start.
class SessionExecutorTable {
public:
    void Set(int kind, SessionExecutor executor);
    SessionExecutor Get(int kind) const;

private:
    mutable std::mutex mutex_;
    std::map<int, SessionExecutor> executors_;
};

// The process's table, made with RegisterCoreSessionExecutors.
SessionExecutorTable& SessionExecutors();
// The executors this library holds: Logout, SyncTime, OpenLive, CloseLive,
// MediaCallback and those of device information and configuration
// (device_info_executors.h).
void RegisterCoreSessionExecutors(SessionExecutorTable& table);

// The LAN probe's configuration calls of the network-client library
// (Tarnlink_DeviceProbeGetConfig / SetConfig), for the address change.
class IProbeConfigAccess {
public:
    virtual ~IProbeConfigAccess() = default;
    virtual int DeviceProbeGetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer) = 0;
    virtual int DeviceProbeSetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer) = 0;
};

// What sessions are made with; shared by a registry and all its sessions.
struct DeviceContext {
    IDeviceAccess* access = nullptr;  // required
    IDeviceSettings* settings = nullptr;  // null: its operations give kDeviceSettingsMissing
    IProbeConfigAccess* probe_config = nullptr;  // null: ChangeIpByProbe gives kDeviceSettingsMissing
    SessionExecutorTable* executors = nullptr;  // null: SessionExecutors()
    std::function<AppSettings()> app_settings;  // null: the defaults
    std::function<int64_t()> uptime_seconds;  // null: the system's uptime
    std::function<int64_t()> utc_seconds;  // null: the system clock
    ProcessFlag* library_ready = nullptr;  // null: LibraryReady()
    ProcessFlag* panels_ready = nullptr;  // null: PanelsReady()
    int worker_wait_ms = 60000;  // the worker's wait between passes
    // Longest wait on a ready flag before the waiter looks at the closing
    // flag again (SetAppClosing wakes the process's flags at once).
    int flag_wait_ms = 500;
    // The information refresh step of the worker, run after the login
    // step; null: RefreshCloudInformation (cloud devices only).
    std::function<void(DeviceSession&)> information_refresh;
    // Called whenever a session's reference count drops to 0.
    std::function<void()> on_released;
};

// Login codes the sessions set themselves.
inline constexpr int kLoginNone = -1;  // before the first login
inline constexpr int kLoginOffline = -20;  // reported while the offline flag is set
inline constexpr int kLoginLoggedOut = 10241;
inline constexpr int kLoginDeviceLost = 10218;  // after device event 2
inline constexpr int kLoginWrongPassword = 10213;
inline constexpr int kLoginCloudRefused = 10249;  // also: the device id must be bound to the account first
inline constexpr int kLoginCloudIdUnknown = 10245;  // the P2P service knows no such device id

// Event subscription masks.
inline constexpr int kEventMaskUsual = 23;
inline constexpr int kEventMaskWithAi = 0x10017;

// Most channels a session tracks in its channel bits, and so the most a
// device may report.
inline constexpr int kSessionChannelBits = 64;
// Most entries a device log query keeps.
inline constexpr size_t kMaxDeviceLogEntries = 100000;

class DeviceSession final : public IJobSession {
public:
    // Construct: one reference (the registry's); the capability mask of a
    // database device becomes -1; the information flags 3 with a channel
    // count, else 0.
    DeviceSession(const DeviceRecord& record, std::shared_ptr<const DeviceContext> context);
    // Destroy: stops the worker and waits for it, ends running uploads and
    // configuration transfers (no callback of theirs follows) and a talk,
    // logs out (a kept test login too), drops queued commands unrun.
    ~DeviceSession() override;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // References.
    void AddRef();
    void ReleaseRef() override;
    int RefCount() const;
    // References beyond the registry's and the running worker's own: cells,
    // lookups and jobs under way.
    int OtherHolders() const;

    // The record, as a copy; edits run under the record lock.
    DeviceRecord Record() const;
    void EditRecord(const std::function<void(DeviceRecord&)>& edit);
    int32_t Id() const { return Field(&DeviceRecord::id); }
    int32_t Protocol() const { return Field(&DeviceRecord::protocol); }
    int32_t AreaId() const { return Field(&DeviceRecord::area_id); }
    uint8_t Origin() const { return Field(&DeviceRecord::origin); }

    // State.
    int LoginHandle() const { return login_handle_.load(); }
    int LastLoginCode() const { return last_login_code_.load(); }
    bool IsLoggingIn() const { return logging_in_.load() != 0; }
    bool IsStopped() const { return stop_.load(); }
    bool IsOffline() const { return offline_.load() != 0; }
    // Offline flag clear and last login code 0.
    bool IsOnline() const;
    bool IsSubscribed() const { return subscribed_.load() != 0; }
    void SetAutoOpen(bool on) { auto_open_.store(on ? 1 : 0); }
    void SetRestore(bool on) { restore_.store(on ? 1 : 0); }
    bool AutoOpen() const { return auto_open_.load() != 0; }
    bool Restore() const { return restore_.load() != 0; }

    // Queue. Nothing happens once the session is stopped, except a stream's
    // close (CloseLive, ClosePlayback): it still runs, on the caller's thread
    // once the worker has left. With job the
    // command goes to the background job queue with a reference of its own;
    // otherwise it is appended to the queue and the worker woken.
    void PostCommand(int kind, std::unique_ptr<CommandPayload> payload = nullptr, bool job = false,
                     intptr_t value = 0);
    std::vector<int> QueuedKinds() const;

    // Builders: 0 when the command was queued or there was nothing to do,
    // -22 when the payload could not be made, else the refusal (checked in
    // the order listed beside each).
    int PostPlay(StreamHandle* handle, VideoSink* video_window, WindowId notify_window, int echo);
    int PostPause(StreamHandle handle, int pause);  // job route for a local player (negative handle)
    // -5 not logged in, -20 offline, -16 last login failed, -23 stopped or
    // no such channel, -3 the channel is open or opening (its live bit is
    // set by this test).
    int PostOpenLive(const LiveOpenRequest& request);
    // -23 no handle, -4 the channel is not open (its live bit is cleared).
    int PostCloseLive(int channel, WindowId cell_window, StreamHandle handle, StreamHandle second_handle);
    // -23 without the address of the first handle.
    int PostSwitchStream(const StreamSwitchRequest& request, WindowId cell_window);
    // -23 without a handle address, or attaching without callback or user value.
    int PostMediaCallback(StreamHandle* handle, void* user, WindowId notify_window, int detach, int channel,
                          StreamMediaProc proc);
    // 0 (nothing) when stopped, -16 not online, -23 no window, -31 ONVIF.
    int PostReadPtzConfig(WindowId reply_window, int channel);
    // Nothing when both handles are -1; job route when the primary is negative.
    int PostSnapshot(StreamHandle alternative, const std::string& path, StreamHandle primary, int cover);
    int PostStreamOptions(StreamHandle handle, int stream_type, int channel, WindowId reply_window);
    // -5 not logged in, -73 capability bit 3 (talk) clear.
    int PostTalkStart(int value);
    // 1 without a text.
    int PostMultiOsd(std::optional<std::string> text, int channel);
    // Device maps: -20 offline, -16 last login failed. Job route for local maps.
    int PostMonthQuery(int local, int year, int month);
    // Device searches: -20, -16, -73 capability bit 1 (playback) clear. With
    // a result address the executor runs at once on this thread; local
    // searches go the job route.
    int PostRecordQuery(int channel, uint32_t record_type, int year, int month, int day, int* result,
                        void* result_list, WindowId reply_window);
    // Device recordings: -5, -20, -16; local files: -23 without a path.
    int PostOpenPlayback(const PlaybackOpenRequest& request, int reopen);
    // Nothing when a close of the channel is pending (its close bit is set by
    // this test); job route for a local player.
    int PostClosePlayback(StreamHandle handle, int channel, WindowId notify_window, int value, int first_word);
    int PostSeek(const HistoryTime& target, const HistoryTime* file_start, StreamHandle* handle, bool job);
    int PostPlaybackSpeed(StreamHandle handle, WindowId notify_window, int speed, int flag);
    // 0 when stopped, -16 not online.
    int PostPtz(const PtzRequest& request);
    // -16 not online, -31 ONVIF, 0 (nothing) when stopped. The command
    // holds the row until it has run; a started transfer holds it until it
    // is disconnected.
    int PostConfigDownload(std::shared_ptr<ConfigTransferRow> row);
    // -16 not online, 0 (nothing) when stopped, -31 ONVIF or KXP2P with
    // more than one channel.
    int PostConfigUpload(std::shared_ptr<ConfigTransferRow> row);

    // Life cycle.
    // Adopts a kept test login (bit 31 still set), starts the worker with a
    // reference of its own. Once only.
    void StartWorker();
    bool WorkerStarted() const { return worker_started_.load(); }
    // Once only: sets the stop flag, unsubscribes events, wakes the worker
    // and drops the registry's reference.
    void Stop();
    void Wake();
    // Logs the device out so that the worker logs in again (new address or
    // login data), its streams closed first: the library hands a freed
    // stream handle to the next stream opened, so a close queued after the
    // logout would close another device's stream. The cells are told by a
    // sent UM_CLOSE_DEVICE_STREAMS; cells still opening are waited for (at
    // most wait_ms) until their closes are queued. Not on the GUI thread.
    void LogoutAfterStreamsClose(int wait_ms = 3000);
    // Some channel is open or opening live.
    bool AnyLiveBit() const;
    // Blocks until every command queued before the call has run or been
    // dropped unrun, also on a stopped session: after it no executor still
    // holds an address a caller handed over (cells before they go). Not on
    // the worker itself.
    void WaitForCommands();

    // Login, keep-alive and events.
    // The worker's login step; the login code of this pass.
    int KeepLoggedIn();
    // Unless stopped: stores the code and relays UM_DEVICE_STATUS.
    void SetLoginCode(int code);
    // On a change: stores the flag and relays UM_DEVICE_STATUS (-20 or the
    // last login code).
    void SetOffline(bool offline);
    // One login into *handle (no cloud token or role). 1 without handle, -20
    // offline, 0 without calling when closing or stopped, else the login's
    // result, also stored as the last login code.
    int LoginOnce(int* handle);
    // LoginOnce into a fresh handle, kept in the record with bit 31. 0
    // passed; otherwise the login's result: any failure for ONVIF devices and
    // devices of type 5, only 10213 for the others.
    int TestLogin();
    // The Logout executor: logs out a login, clears the subscription (it
    // ended with the login), reports 10241.
    void Logout();
    // Sets the device's wall clock to UTC + the device's time-zone offset.
    // -16 not online, -31 ONVIF, -61 the device names no time zone.
    int SyncTime();
    int QueryTimeZoneOffset(int64_t* seconds);
    // The worker's time-sync tick.
    void TimeSyncTick();
    // Once per login: events with the mask (the extended callback when it
    // holds 0x10000 and the device is K2V). The subscribe's result; -5 when
    // not logged in.
    int SubscribeEventsOnce(int mask);
    // A device event (the plain callback passes (event, 0, its three values)).
    void OnEvent(int event, int a, int b, int c, int d);
    // Device log entries of the request appended to *entries (at most
    // kMaxDeviceLogEntries); the search's connect result, else 0.
    int QueryDeviceLog(const LogSearchRequest& request, std::vector<LogSearchEntry>* entries);
    // A database device found by the LAN probe (probe_kind, probe_netmask
    // and probe_gateway set by the device page): its address, netmask and
    // gateway (host byte order) through the probe configuration, sent only
    // when the device names its probe port 5555 and its command and web
    // ports. 0 when nothing is to change or nothing was sent; -31 for a
    // device of a cloud account, -23 a MAC that is not one, -11 no
    // interface with the device's MAC, else the library's result.
    int ChangeIpByProbe(uint32_t address, uint32_t netmask, uint32_t gateway);
    // The device information for adding a device: a one-shot login when not
    // logged in (kept in the record with bit 31), DRSA_GetDeviceInfo, the MAC
    // and serial from the device settings when missing, ":" in the MAC
    // becomes "-". The device information's result.
    int ReadDeviceIdentity(DeviceInfo* info);

    // Channel bits (channel 0..63): true when the bit was set before.
    bool TestAndSetLiveBit(int channel);
    bool TestAndResetLiveBit(int channel);
    bool LiveBit(int channel) const;
    bool TestAndSetCloseBit(int channel);
    bool TestAndResetCloseBit(int channel);
    bool CloseBit(int channel) const;

    IDeviceAccess& Access() const { return *context_->access; }
    const DeviceContext& Context() const { return *context_; }
    // The client's settings (the context's, else the defaults).
    AppSettings Settings() const;
    DeviceSettingsLogin SettingsLogin() const;
    // A key frame on a stream: the device settings for KXP2P devices, else
    // DRSA_ForceIFrame.
    int ForceIFrame(StreamHandle handle, int channel);

    // Run-time words the executors of the other command kinds share (written
    // with atomic operations, read anywhere).
    std::atomic<uint16_t> probe_kind{0};
    std::atomic<int32_t> talk_handle{-1};
    std::atomic<int32_t> upload_handle{-1};
    std::atomic<WindowId> onvif_live_window{kNoWindow};  // receives SessionEvent 5
    std::atomic<intptr_t> talk_value{0};
    std::atomic<WindowId> upload_window{kNoWindow};
    std::atomic<int32_t> upload_row{-1};
    std::atomic<int32_t> upgrade_stage{0};
    std::atomic<uint32_t> probe_netmask{0};
    std::atomic<uint32_t> probe_gateway{0};
    std::atomic<int32_t> config_upload_handle{-1};
    std::atomic<int32_t> config_download_handle{-1};
    std::atomic<int32_t> config_upload_state{0};
    std::atomic<int32_t> config_download_state{0};
    std::atomic<uint16_t> info_flags{0};
    // The rows of the connected configuration transfers (the callbacks'
    // user values), kept alive until their transfer is disconnected.
    std::mutex config_rows_mutex;
    std::shared_ptr<ConfigTransferRow> config_upload_row;
    std::shared_ptr<ConfigTransferRow> config_download_row;

    // The firmware text and the upgrade stage as one reading: the stage a
    // device-information read sets is taken with the firmware it read.
    struct UpgradeView {
        std::string firmware;
        int32_t stage = 0;
    };
    UpgradeView ReadUpgradeView() const;

    // Buffers of the device information executors, guarded by
    // buffers_mutex: the worker fills them, any thread reads the names.
    // Never held across a device call.
    mutable std::mutex buffers_mutex;
    std::vector<uint8_t> channel_names;  // one name block a channel
    std::vector<uint8_t> osd_blocks;
    std::vector<uint8_t> multi_osd_blocks;
    uint64_t osd_read = 0;  // bit c: channel c's OSD block came from the device
    uint64_t multi_osd_read = 0;
    std::vector<uint8_t> capability_block;
    // The capability block says the device sends AI events; Stop reads it.
    std::atomic<bool> ai_events{false};

private:
    // One field of the record, read under the record lock.
    template <class T>
    T Field(T DeviceRecord::*field) const
    {
        std::lock_guard lock(record_mutex_);
        return record_.*field;
    }
    void RunWorker();
    // Runs the queued commands in order until the queue is empty.
    void Drain();
    void RunCommand(SessionCommand& command);
    // Ends every wait of the worker (after the stop flag was set).
    void WakeWaits();
    // Waits on a ready flag until it is set; false when stopped or closing.
    bool WaitFlag(ProcessFlag& flag);
    DeviceLoginInfo LoginRequest(const DeviceRecord& record, bool with_cloud_token) const;
    void Relay(unsigned message, intptr_t wparam, intptr_t lparam) const;
    bool StopOrClosing() const;
    int64_t Uptime() const;
    // Queues when not stopped; the payload and its refusal handling of the
    // builders.
    int Queue(int kind, std::unique_ptr<CommandPayload> payload, bool job = false);

    const std::shared_ptr<const DeviceContext> context_;
    mutable std::mutex record_mutex_;
    DeviceRecord record_;

    // Run-time fields, in their order.
    std::atomic<int> last_login_code_{kLoginNone};
    std::atomic<int> logging_in_{0};
    std::atomic<int> login_handle_{-1};  // bit 31 with another value: a test login not yet adopted
    platform::Event wake_{true};
    std::atomic<bool> worker_started_{false};
    std::atomic<bool> worker_holds_{false};  // the worker's reference is not given back yet
    std::atomic<int> ref_count_{1};
    std::atomic<bool> stop_{false};
    std::atomic<int> offline_{0};
    std::atomic<int> auto_open_{0};
    std::atomic<int> restore_{0};
    std::atomic<int> subscribed_{0};
    std::atomic<int64_t> last_time_sync_{0};  // seconds of uptime
    std::atomic<uint32_t> live_bits_[2]{};
    std::atomic<uint32_t> close_bits_[2]{};
    mutable std::mutex queue_mutex_;
    std::deque<SessionCommand> queue_;
    bool worker_left_ = false;  // under queue_mutex_
    std::mutex left_mutex_;  // held while the commands left at the worker's end run
    std::thread worker_;
};

// The event callbacks handed to the device access library; user is the
// session. 0, or 87 without a session.
int DeviceEventCallback(int login, int event, int d1, int d2, int d3, void* user);
int DeviceEventCallbackEx(int login, int event, int d1, int d2, int d3, int d4, int d5, void* user);

// A counted reference to a session: released when it goes.
class SessionRef {
public:
    SessionRef() = default;
    // Takes over a reference already raised.
    explicit SessionRef(DeviceSession* session) : session_(session) {}
    ~SessionRef() { reset(); }
    SessionRef(SessionRef&& other) noexcept : session_(other.release()) {}
    SessionRef& operator=(SessionRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            session_ = other.release();
        }
        return *this;
    }
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;

    DeviceSession* get() const { return session_; }
    DeviceSession* operator->() const { return session_; }
    DeviceSession& operator*() const { return *session_; }
    explicit operator bool() const { return session_ != nullptr; }
    DeviceSession* release()
    {
        DeviceSession* s = session_;
        session_ = nullptr;
        return s;
    }
    void reset()
    {
        if (session_)
            session_->ReleaseRef();
        session_ = nullptr;
    }

private:
    DeviceSession* session_ = nullptr;
};

}  // namespace talvoro
