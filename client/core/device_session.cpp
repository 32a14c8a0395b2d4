#include "device_session.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "alarm_event.h"
#include "common_helpers.h"
#include "device_info_executors.h"
#include "live_executors.h"
#include "playback_executors.h"
#include "record_executors.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

namespace {

template <class T>
std::unique_ptr<T> MakePayload()
{
    return std::unique_ptr<T>(new (std::nothrow) T());
}

bool ValidChannel(int channel) { return channel >= 0 && channel < kSessionChannelBits; }

// Copies UTF-8 text into a fixed 8-bit field, cut on a character boundary
// so that a terminating zero always fits.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text)
{
    const std::string_view cut = platform::Utf8PrefixBytes(text, N - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

}  // namespace

void SessionExecutorTable::Set(int kind, SessionExecutor executor)
{
    std::lock_guard lock(mutex_);
    executors_[kind] = std::move(executor);
}

SessionExecutor SessionExecutorTable::Get(int kind) const
{
    std::lock_guard lock(mutex_);
    const auto it = executors_.find(kind);
    return it == executors_.end() ? SessionExecutor() : it->second;
}

void RegisterCoreSessionExecutors(SessionExecutorTable& table)
{
    table.Set(kCmdLogout, [](DeviceSession& s, SessionCommand&) { s.Logout(); });
    table.Set(kCmdSyncTime, [](DeviceSession& s, SessionCommand&) { s.SyncTime(); });
    RegisterDeviceInfoExecutors(table);
    RegisterLiveExecutors(table);
    RegisterRecordExecutors(table);
    RegisterPlaybackExecutors(table);
}

SessionExecutorTable& SessionExecutors()
{
    static SessionExecutorTable* const table = [] {
        auto* t = new SessionExecutorTable;
        RegisterCoreSessionExecutors(*t);
        return t;
    }();
    return *table;
}

DeviceSession::DeviceSession(const DeviceRecord& record, std::shared_ptr<const DeviceContext> context)
    : context_(std::move(context)), record_(record)
{
    if (record_.origin == 0)
        record_.capabilities = -1;
    info_flags.store(record_.channel_count != 0 ? 3 : 0);
}

DeviceSession::~DeviceSession()
{
    stop_.store(true);
    WakeWaits();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    // Their callbacks carry this session or its rows: none may follow.
    if (const int upload = upload_handle.exchange(-1); upload != -1)
        Access().FileUploadDisconnect(upload);
    if (const int upload = config_upload_handle.exchange(-1); upload != -1)
        Access().FileUploadDisconnect(upload);
    if (const int download = config_download_handle.exchange(-1); download != -1)
        Access().FileDownloadDisconnect(download);
    const int handle = login_handle_.exchange(-1);
    if (handle != -1) {
        const int talk = talk_handle.exchange(-1);
        if (talk != -1)
            Access().VoiceStreamDisconnect(talk);
        // A test login that was never adopted is logged out as well.
        Access().UserLogout(int(uint32_t(handle) & ~kKeptLoginBit));
    }
}

void DeviceSession::AddRef() { ref_count_.fetch_add(1); }

DeviceSession::UpgradeView DeviceSession::ReadUpgradeView() const
{
    std::lock_guard lock(record_mutex_);
    return {record_.firmware, upgrade_stage.load()};
}

void DeviceSession::ReleaseRef()
{
    // The reaper may free the session as soon as the count is 0: keep what
    // the notice needs beforehand.
    const std::shared_ptr<const DeviceContext> context = context_;
    if (ref_count_.fetch_sub(1) == 1 && context->on_released)
        context->on_released();
}

int DeviceSession::RefCount() const { return ref_count_.load(); }

int DeviceSession::OtherHolders() const
{
    return RefCount() - (stop_.load() ? 0 : 1) - (worker_holds_.load() ? 1 : 0);
}

DeviceRecord DeviceSession::Record() const
{
    std::lock_guard lock(record_mutex_);
    return record_;
}

void DeviceSession::EditRecord(const std::function<void(DeviceRecord&)>& edit)
{
    std::lock_guard lock(record_mutex_);
    edit(record_);
}

bool DeviceSession::IsOnline() const { return offline_.load() == 0 && last_login_code_.load() == 0; }

bool DeviceSession::StopOrClosing() const { return stop_.load() || IsAppClosing(); }

AppSettings DeviceSession::Settings() const
{
    return context_->app_settings ? context_->app_settings() : AppSettings{};
}

int64_t DeviceSession::Uptime() const
{
    return context_->uptime_seconds ? context_->uptime_seconds() : int64_t(GetTickCount64Shared() / 1000);
}

void DeviceSession::Relay(unsigned message, intptr_t wparam, intptr_t lparam) const
{
    PostRelayMessage(0, message, wparam, lparam);
}

DeviceSettingsLogin DeviceSession::SettingsLogin() const { return {login_handle_.load(), Protocol()}; }

// ---- queue ----

void DeviceSession::PostCommand(int kind, std::unique_ptr<CommandPayload> payload, bool job, intptr_t value)
{
    // A stream's close still runs on a stopped session: dropped, the stream
    // would play on into its cell and the cell would never give the session
    // back.
    const bool close = kind == kCmdCloseLive || kind == kCmdClosePlayback;
    if (stop_.load() && !close)
        return;
    SessionCommand command{kind, std::move(payload), nullptr, value};
    if (job) {
        AddRef();
        command.session = this;
        PostBackgroundJob(std::move(command));  // drops it (and the reference) when it cannot run
        return;
    }
    bool queued = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (!worker_left_) {
            queue_.push_back(std::move(command));
            queued = true;
        }
    }
    if (!queued) {
        // The worker has left: a close runs here, after the commands it left
        // behind; anything else would never run.
        if (close) {
            std::lock_guard run_left(left_mutex_);
            RunCommand(command);
        }
        return;
    }
    if (worker_started_.load())
        wake_.Set();
}

std::vector<int> DeviceSession::QueuedKinds() const
{
    std::lock_guard lock(queue_mutex_);
    std::vector<int> kinds;
    for (const SessionCommand& c : queue_)
        kinds.push_back(c.kind);
    return kinds;
}

int DeviceSession::Queue(int kind, std::unique_ptr<CommandPayload> payload, bool job)
{
    if (!payload)
        return kAppMemoryLimit;
    PostCommand(kind, std::move(payload), job);
    return 0;
}

namespace {

// A command kind no executor serves: its payload only marks a place in the
// queue and sets its flag when it goes.
constexpr int kCmdQueueMark = -1;

struct QueueMarkPayload : CommandPayload {
    explicit QueueMarkPayload(std::shared_ptr<platform::Event> passed) : passed(std::move(passed)) {}
    ~QueueMarkPayload() override { passed->Set(); }
    std::shared_ptr<platform::Event> passed;
};

}  // namespace

void DeviceSession::WaitForCommands()
{
    auto passed = std::make_shared<platform::Event>(true);
    bool queued = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (!worker_left_) {
            // Queued also when stopped: the worker still runs what is
            // ahead of the mark before it leaves.
            queue_.push_back(SessionCommand{kCmdQueueMark, std::make_unique<QueueMarkPayload>(passed)});
            queued = true;
        }
    }
    if (queued) {
        wake_.Set();
        passed->Wait();
        return;
    }
    // The worker has left; the commands it took with it may still run.
    std::lock_guard wait(left_mutex_);
}

void DeviceSession::RunCommand(SessionCommand& command)
{
    SessionExecutorTable& table = context_->executors ? *context_->executors : SessionExecutors();
    if (const SessionExecutor run = table.Get(command.kind))
        run(*this, command);
    command.payload.reset();
}

void DeviceSession::Drain()
{
    for (;;) {
        SessionCommand command;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty())
                return;
            command = std::move(queue_.front());
            queue_.pop_front();
        }
        // Without the lock: builders queue behind a running command.
        RunCommand(command);
    }
}

// ---- builders ----

int DeviceSession::PostPlay(StreamHandle* handle, VideoSink* video_window, WindowId notify_window, int echo)
{
    auto p = MakePayload<PlayPayload>();
    if (p) {
        p->echo = echo;
        p->video_window = video_window;
        p->notify_window = notify_window;
        p->handle = handle;
    }
    return Queue(kCmdPlay, std::move(p));
}

int DeviceSession::PostPause(StreamHandle handle, int pause)
{
    auto p = MakePayload<PausePayload>();
    if (p) {
        p->pause = pause;
        p->handle = handle;
    }
    return Queue(kCmdPause, std::move(p), handle < 0);
}

int DeviceSession::PostOpenLive(const LiveOpenRequest& r)
{
    if (login_handle_.load() == -1)
        return kAppNotLoggedIn;
    if (IsOffline())
        return kAppAddressConflict;
    if (last_login_code_.load() != 0)
        return kAppDeviceOffline;
    if (IsStopped() || !ValidChannel(r.channel))
        return kAppParameterError;
    // The test claims the channel: a second open finds the bit set.
    if (TestAndSetLiveBit(r.channel))
        return kAppLiveAlreadyOpen;
    auto p = MakePayload<OpenLivePayload>();
    if (!p) {
        TestAndResetLiveBit(r.channel);
        return kAppMemoryLimit;
    }
    p->report = r.report;
    p->channel = r.channel;
    p->stream_word = r.stream_word;
    p->cell_window = r.cell_window;
    p->video_window = r.video_window;
    p->second_handle = r.second_handle;
    p->first_handle = r.first_handle;
    p->frame_proc = r.frame_proc;
    p->frame_user = r.frame_user;
    p->draw_proc = r.draw_proc;
    p->draw_user = r.draw_user;
    PostCommand(kCmdOpenLive, std::move(p));
    return 0;
}

int DeviceSession::PostCloseLive(int channel, WindowId cell_window, StreamHandle handle, StreamHandle second_handle)
{
    if (handle == kNoStream || !ValidChannel(channel))
        return kAppParameterError;
    // Clearing the bit also tells an open still under way to give up.
    if (!TestAndResetLiveBit(channel))
        return kAppLiveNotOpen;
    auto p = MakePayload<CloseLivePayload>();
    if (!p) {
        // No close will run: the open keeps its claim and its teardown.
        TestAndSetLiveBit(channel);
        return kAppMemoryLimit;
    }
    p->channel = channel;
    p->cell_window = cell_window;
    p->second_handle = second_handle;
    p->handle = handle;
    return Queue(kCmdCloseLive, std::move(p));
}

int DeviceSession::PostSwitchStream(const StreamSwitchRequest& request, WindowId cell_window)
{
    if (!request.first_handle)
        return kAppParameterError;
    auto p = MakePayload<SwitchStreamPayload>();
    if (p) {
        p->request = request;
        p->request.cell_window = cell_window;
    }
    return Queue(kCmdSwitchStream, std::move(p));
}

int DeviceSession::PostMediaCallback(StreamHandle* handle, void* user, WindowId notify_window, int detach,
                                     int channel, StreamMediaProc proc)
{
    if (!handle || (!detach && (!proc || !user)))
        return kAppParameterError;
    auto p = MakePayload<MediaCallbackPayload>();
    if (p) {
        p->channel = channel;
        p->detach = detach;
        p->notify_window = notify_window;
        p->handle = handle;
        p->frame_proc = proc;
        p->frame_user = user;
    }
    return Queue(kCmdMediaCallback, std::move(p));
}

int DeviceSession::PostReadPtzConfig(WindowId reply_window, int channel)
{
    if (IsStopped())
        return 0;
    if (!IsOnline())
        return kAppDeviceOffline;
    if (reply_window == kNoWindow)
        return kAppParameterError;
    if (Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    auto p = MakePayload<ReadPtzConfigPayload>();
    if (p) {
        p->channel = channel;
        p->device_id = Id();
        p->reply_window = reply_window;
    }
    return Queue(kCmdReadPtzConfig, std::move(p));
}

int DeviceSession::PostSnapshot(StreamHandle alternative, const std::string& path, StreamHandle primary, int cover)
{
    if (alternative == kNoStream && primary == kNoStream)
        return 0;
    auto p = MakePayload<SnapshotPayload>();
    if (p) {
        p->cover = cover;
        p->alternative = alternative;
        p->primary = primary;
        p->path = path;
    }
    return Queue(kCmdSnapshot, std::move(p), primary < 0);
}

int DeviceSession::PostStreamOptions(StreamHandle handle, int stream_type, int channel, WindowId reply_window)
{
    if (handle == kNoStream)
        return 0;
    auto p = MakePayload<StreamOptionsPayload>();
    if (p) {
        p->stream_type = stream_type;
        p->channel = channel;
        p->reply_window = reply_window;
        p->handle = handle;
    }
    return Queue(kCmdStreamOptions, std::move(p));
}

int DeviceSession::PostTalkStart(int value)
{
    if (login_handle_.load() == -1)
        return kAppNotLoggedIn;
    if ((Record().capabilities & kCapTalk) == 0)
        return kAppAccessDenied;
    PostCommand(kCmdTalkStart, nullptr, false, value);
    return 0;
}

int DeviceSession::PostMultiOsd(std::optional<std::string> text, int channel)
{
    if (!text)
        return 1;
    auto p = MakePayload<WriteMultiOsdPayload>();
    if (!p)
        return 1;
    p->text = std::move(*text);
    p->channel = channel;
    PostCommand(kCmdWriteMultiOsd, std::move(p));
    return 0;
}

int DeviceSession::PostMonthQuery(int local, int year, int month)
{
    if (!local) {
        if (IsOffline())
            return kAppAddressConflict;
        if (last_login_code_.load() != 0)
            return kAppDeviceOffline;
    }
    auto p = MakePayload<MonthQueryPayload>();
    if (p) {
        p->local = local;
        p->year = year;
        p->month = month;
    }
    return Queue(kCmdQueryMonth, std::move(p), local != 0);
}

int DeviceSession::PostRecordQuery(int channel, uint32_t record_type, int year, int month, int day, int* result,
                                   void* result_list, WindowId reply_window)
{
    const bool local = (record_type & kLocalRecordSearch) != 0;
    if (!local) {
        if (IsOffline())
            return kAppAddressConflict;
        if (last_login_code_.load() != 0)
            return kAppDeviceOffline;
        if ((Record().capabilities & kCapPlayback) == 0)
            return kAppAccessDenied;
    }
    auto p = MakePayload<RecordQueryPayload>();
    if (!p)
        return kAppMemoryLimit;
    p->result = result;
    p->channel = channel;
    p->record_type = record_type;
    p->year = year;
    p->month = month;
    p->day = day;
    p->reply_window = reply_window;
    p->result_list = result_list;
    if (!result)
        return Queue(kCmdQueryRecords, std::move(p), local);
    // Wanted at once: run here, with a reference for the run.
    SessionExecutorTable& table = context_->executors ? *context_->executors : SessionExecutors();
    const SessionExecutor run = table.Get(kCmdQueryRecords);
    if (!run) {
        *result = kAppNotSupported;
        return 0;
    }
    SessionCommand command{kCmdQueryRecords, std::move(p), this, 0};
    AddRef();
    run(*this, command);
    command.payload.reset();
    ReleaseRef();
    return 0;
}

int DeviceSession::PostOpenPlayback(const PlaybackOpenRequest& request, int reopen)
{
    const bool local = (request.source & kPlaybackLocalFile) != 0;
    if (local) {
        if (request.path.empty())
            return kAppParameterError;
    } else {
        if (login_handle_.load() == -1)
            return kAppNotLoggedIn;
        if (IsOffline())
            return kAppAddressConflict;
        if (last_login_code_.load() != 0)
            return kAppDeviceOffline;
    }
    auto p = MakePayload<OpenPlaybackPayload>();
    if (p) {
        p->request = request;
        p->request.reopen = reopen;
    }
    return Queue(kCmdOpenPlayback, std::move(p), local);
}

int DeviceSession::PostClosePlayback(StreamHandle handle, int channel, WindowId notify_window, int value,
                                     int first_word)
{
    if (!ValidChannel(channel))
        return kAppParameterError;
    if (TestAndSetCloseBit(channel))
        return 0;  // a close of the channel is pending already
    auto p = MakePayload<ClosePlaybackPayload>();
    if (!p) {
        TestAndResetCloseBit(channel);
        return kAppMemoryLimit;
    }
    p->first_word = first_word;
    p->close = (uint32_t(value) >> 16) & 0xFFFF;
    p->value = value & 0xFFFF;
    p->channel = channel;
    p->notify_window = notify_window;
    p->handle = handle;
    PostCommand(kCmdClosePlayback, std::move(p), handle < 0);
    return 0;
}

int DeviceSession::PostSeek(const HistoryTime& target, const HistoryTime* file_start, StreamHandle* handle, bool job)
{
    auto p = MakePayload<SeekPayload>();
    if (p) {
        p->handle = handle;
        if (file_start)
            p->file_start = *file_start;
        p->target = target;
    }
    return Queue(kCmdSeek, std::move(p), job);
}

int DeviceSession::PostPlaybackSpeed(StreamHandle handle, WindowId notify_window, int speed, int flag)
{
    if (handle == kNoStream)
        return 0;
    auto p = MakePayload<PlaybackSpeedPayload>();
    if (p) {
        p->speed = speed;
        p->flag = flag;
        p->notify_window = notify_window;
        p->handle = handle;
    }
    return Queue(kCmdPlaybackSpeed, std::move(p), handle < 0);
}

int DeviceSession::PostPtz(const PtzRequest& request)
{
    if (IsStopped())
        return 0;
    if (!IsOnline())
        return kAppDeviceOffline;
    auto p = MakePayload<PtzPayload>();
    if (p)
        p->request = request;
    return Queue(kCmdPtz, std::move(p));
}

int DeviceSession::PostConfigDownload(std::shared_ptr<ConfigTransferRow> row)
{
    if (!IsOnline())
        return kAppDeviceOffline;
    if (Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    if (IsStopped())
        return 0;
    auto p = MakePayload<ConfigTransferPayload>();
    if (p)
        p->row = std::move(row);
    return Queue(kCmdConfigDownload, std::move(p));
}

int DeviceSession::PostConfigUpload(std::shared_ptr<ConfigTransferRow> row)
{
    if (!IsOnline())
        return kAppDeviceOffline;
    if (IsStopped())
        return 0;
    const DeviceRecord r = Record();
    if (r.protocol == kProtocolOnvif || (r.protocol == kProtocolKXP2P && r.channel_count > 1))
        return kAppNotSupported;
    auto p = MakePayload<ConfigTransferPayload>();
    if (p)
        p->row = std::move(row);
    return Queue(kCmdConfigUpload, std::move(p));
}

// ---- life cycle ----

void DeviceSession::StartWorker()
{
    // Claimed first, so that two callers never start two workers.
    if (worker_started_.exchange(true))
        return;
    EditRecord([&](DeviceRecord& r) {
        if (r.kept_login < 0 && r.kept_login != -1) {
            // Adopted by the first login step, without a second login.
            login_handle_.store(r.kept_login);
            r.kept_login = -1;
        }
    });
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
    }
    wake_.Reset();
    AddRef();  // the worker's, taken before it runs so that nothing frees the session under it
    worker_holds_.store(true);
    try {
        worker_ = std::thread(&DeviceSession::RunWorker, this);
    } catch (...) {
        worker_started_.store(false);
        worker_holds_.store(false);
        ReleaseRef();
    }
}

void DeviceSession::Stop()
{
    if (stop_.exchange(true))
        return;
    const int handle = login_handle_.load();
    if (subscribed_.load() && handle >= 0)
        Access().UnSubscribeEvent(handle, ai_events.load() ? kEventMaskWithAi : kEventMaskUsual);
    WakeWaits();
    ReleaseRef();  // the registry's
}

void DeviceSession::WakeWaits()
{
    wake_.Set();
    (context_->library_ready ? *context_->library_ready : LibraryReady()).Wake();
    (context_->panels_ready ? *context_->panels_ready : PanelsReady()).Wake();
}

void DeviceSession::LogoutAfterStreamsClose(int wait_ms)
{
    // Sent: every cell of the device queues its close before the logout
    // below. A cell still opening closes once its open comes back, which
    // clears the channel's live bit; the logout waits for that too.
    PostRelayMessage(1, kUmCloseDeviceStreams, 0, Id());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (AnyLiveBit() && !stop_.load() && !IsAppClosing() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostCommand(kCmdLogout);
}

bool DeviceSession::AnyLiveBit() const { return (live_bits_[0].load() | live_bits_[1].load()) != 0; }

void DeviceSession::Wake()
{
    if (worker_started_.load())
        wake_.Set();
}

bool DeviceSession::WaitFlag(ProcessFlag& flag)
{
    // Every slice ends on the flag, the stop flag (Stop wakes the flag's
    // waiters) or closing; none waits for ever.
    while (!flag.Wait([this] { return stop_.load(); }, context_->flag_wait_ms))
        if (StopOrClosing())
            return false;
    return !StopOrClosing();
}

void DeviceSession::RunWorker()
{
    ProcessFlag& library = context_->library_ready ? *context_->library_ready : LibraryReady();
    if (WaitFlag(library)) {
        for (;;) {
            // Reset before the queue is drained: a command queued once
            // Drain has found the queue empty sets it again, and the wait
            // below returns for it at once.
            wake_.Reset();
            Drain();
            if (stop_.load())
                break;
            KeepLoggedIn();
            if (stop_.load())
                break;
            if (context_->information_refresh)
                context_->information_refresh(*this);
            else
                RefreshCloudInformation(*this);
            if (stop_.load())
                break;
            TimeSyncTick();
            if (stop_.load())
                break;
            wake_.Wait(context_->worker_wait_ms);
            if (stop_.load())
                break;
        }
    }
    // Commands that arrived while the worker left still run (their
    // executors see the stop flag and give up), so that a cell's reference
    // carried by an open is not lost with them.
    std::deque<SessionCommand> left;
    {
        std::unique_lock run_left(left_mutex_);
        {
            std::lock_guard lock(queue_mutex_);
            worker_left_ = true;
            left.swap(queue_);
        }
        for (SessionCommand& command : left)
            RunCommand(command);
    }
    worker_holds_.store(false);
    ReleaseRef();
}

// ---- login ----

DeviceLoginInfo DeviceSession::LoginRequest(const DeviceRecord& r, bool with_cloud_token) const
{
    DeviceLoginInfo info{};
    CopyField(info.address, r.protocol == kProtocolKXP2P ? r.cloud_id : r.address);
    info.port = r.protocol == kProtocolOnvif ? r.http_port : r.port;
    CopyField(info.user, r.account);
    if (!r.password.empty())
        CopyField(info.password, r.password);
    info.http_port = r.http_port;
    info.protocol_kind = int8_t(r.protocol);
    if (with_cloud_token && !r.cloud_token.empty()) {
        CopyField(info.cloud_token, r.cloud_token);
        CopyField(info.role, std::string(r.guest != 0 ? "GUE" : "OWN"));
    }
    return info;
}

int DeviceSession::KeepLoggedIn()
{
    AddRef();
    struct Release {
        DeviceSession* s;
        ~Release() { s->ReleaseRef(); }
    } release{this};

    const int handle = login_handle_.load();
    if (handle >= 0)
        return 0;
    if (IsOffline())
        return kLoginOffline;
    bool adopted = false;
    if (handle != -1) {
        login_handle_.store(int(uint32_t(handle) & ~kKeptLoginBit));
        adopted = true;
    }
    if (StopOrClosing())
        return kLoginNone;

    const DeviceRecord record = Record();
    DeviceLoginInfo request = LoginRequest(record, true);
    int result = 0;
    if (!adopted) {
        logging_in_.store(1);
        int login = -1;
        result = Access().UserLogin(&login, &request);
        login_handle_.store(result == 0 ? login : -1);
        // The cloud service refuses a wrong password with its own code.
        if (!record.cloud_token.empty() && result == kLoginCloudRefused)
            result = kLoginWrongPassword;
        logging_in_.store(0);
    }
    SetLoginCode(IsOffline() ? kLoginOffline : result);

    if (login_handle_.load() >= 0 && !IsStopped()) {
        if (!adopted) {
            EditRecord([&](DeviceRecord& r) {
                r.http_port = request.http_port;
                r.media_port = request.media_port;
            });
            // The device's ports may have changed while it was away (an
            // imported configuration): a new login reads them again.
            info_flags.fetch_and(uint16_t(~4u));
        }
        PostCommand(kCmdReadOsd);
        PostCommand(kCmdReadDeviceInfo);
        PostCommand(kCmdReadCapabilities);
    }

    if (result == 0 && record.origin == 0 && (Restore() || AutoOpen())) {
        // The live page must exist before it is asked to open cells; the
        // wait also ends when the session stops or the client closes.
        ProcessFlag& panels = context_->panels_ready ? *context_->panels_ready : PanelsReady();
        if (WaitFlag(panels)) {
            const int id = Id();
            if (Restore())
                Relay(kUmDeviceReady, 0, id);
            else if (AutoOpen())
                Relay(kUmAutoOpenVideo, 0, id);
            restore_.store(0);
            auto_open_.store(0);
        }
    }
    return result;
}

void DeviceSession::SetLoginCode(int code)
{
    if (IsStopped())
        return;
    last_login_code_.store(code);
    Relay(kUmDeviceStatus, Id(), code);
}

void DeviceSession::SetOffline(bool offline)
{
    const int flag = offline ? 1 : 0;
    if (offline_.exchange(flag) == flag)
        return;
    Relay(kUmDeviceStatus, Id(), offline ? kLoginOffline : last_login_code_.load());
}

int DeviceSession::LoginOnce(int* handle)
{
    if (!handle)
        return 1;
    if (IsOffline())
        return kLoginOffline;
    if (StopOrClosing())
        return 0;
    DeviceLoginInfo request = LoginRequest(Record(), false);
    const int result = Access().UserLogin(handle, &request);
    last_login_code_.store(result);
    return result;
}

int DeviceSession::TestLogin()
{
    int handle = -1;
    const int result = LoginOnce(&handle);
    if (handle >= 0)
        EditRecord([&](DeviceRecord& r) { r.kept_login = int(uint32_t(handle) | kKeptLoginBit); });
    const DeviceRecord r = Record();
    const bool strict = r.protocol == kProtocolOnvif || r.device_type == kDeviceOnvifProbed;
    // An unreachable device may still be added; a wrong password may not.
    if (strict ? result != 0 : result == kLoginWrongPassword)
        return result;
    return 0;
}

void DeviceSession::Logout()
{
    int handle = login_handle_.load();
    if (handle >= 0 && login_handle_.compare_exchange_strong(handle, -1)) {
        Access().UserLogout(handle);
        // The subscription ended with the login; the next login's capability
        // step makes a new one.
        subscribed_.store(0);
    }
    SetLoginCode(kLoginLoggedOut);
}

int DeviceSession::QueryTimeZoneOffset(int64_t* seconds)
{
    if (IsOffline() || last_login_code_.load() != 0)
        return kAppDeviceOffline;
    if (Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    IDeviceSettings* settings = context_->settings;
    if (!settings)
        return kDeviceSettingsMissing;
    std::string zone;
    const int result = ReadTimeZone(*settings, SettingsLogin(), &zone);
    if (result != 0)
        return result;
    if (zone.empty())
        return kAppInternalError;
    *seconds = settings->TimeZoneToSeconds(zone);
    return 0;
}

int DeviceSession::SyncTime()
{
    if (IsOffline() || last_login_code_.load() != 0)
        return kAppDeviceOffline;
    if (Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    int64_t offset = 0;
    const int zone = QueryTimeZoneOffset(&offset);
    if (zone != 0)
        return zone;
    // The device's wall clock: UTC moved by the device's own zone.
    const int64_t utc = context_->utc_seconds ? context_->utc_seconds() : int64_t(std::time(nullptr));
    const time_t t = time_t(utc + offset);
    std::tm tm{};
    if (!gmtime_r(&t, &tm))
        return kAppInternalError;
    char text[32];
    std::snprintf(text, sizeof text, "%d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return WriteTime(*context_->settings, SettingsLogin(), text);
}

void DeviceSession::TimeSyncTick()
{
    const int32_t period = Settings().time_sync;
    if (period <= 0) {
        last_time_sync_.store(0);
        return;
    }
    const int64_t now = Uptime();
    if (now - last_time_sync_.load() >= period && IsOnline()) {
        SyncTime();
        last_time_sync_.store(now);
    }
}

int DeviceSession::SubscribeEventsOnce(int mask)
{
    const int handle = login_handle_.load();
    if (handle < 0)
        return kAppNotLoggedIn;
    if (subscribed_.exchange(1))
        return 0;
    const bool extended = (mask & DRSA_EVENT_AI) != 0 && Protocol() == kProtocolK2V;
    const int result = extended ? Access().SubscribeEventEx(handle, mask, DeviceEventCallbackEx, this)
                                : Access().SubscribeEvent(handle, mask, DeviceEventCallback, this);
    if (result != 0)
        subscribed_.store(0);  // the next login's capability step tries again
    return result;
}

void DeviceSession::OnEvent(int event, int a, int b, int c, int d)
{
    if (StopOrClosing())
        return;
    if (event == DRSA_EVENT_ONLINE) {
        SetLoginCode(0);
        // Read again on the worker: on this thread the reads would race the
        // worker's own reads of the same buffers.
        PostCommand(kCmdReadOsd);
        PostCommand(kCmdReadDeviceInfo);
        return;
    }
    if (event == DRSA_EVENT_AI && a != 0)
        return;
    if (event == DRSA_EVENT_NOTICE && d == 1) {
        const WindowId window = onvif_live_window.exchange(kNoWindow);
        if (window != kNoWindow) {
            PostSessionEvent(0, SessionEventWord(kEvStopRequest, 0), window);
            return;
        }
    }
    if ((event & (DRSA_EVENT_AI | DRSA_EVENT_ALARM | DRSA_EVENT_OFFLINE)) == 0)
        return;
    auto alarm = std::shared_ptr<AlarmEvent>(new (std::nothrow) AlarmEvent());
    if (event == DRSA_EVENT_OFFLINE)
        SetLoginCode(kLoginDeviceLost);
    if (!alarm)
        return;
    alarm->time = context_->utc_seconds ? context_->utc_seconds() : int64_t(std::time(nullptr));
    alarm->device_name = Record().alias;
    if (event == DRSA_EVENT_ALARM) {
        alarm->channel = int16_t(c);
        switch (b) {
        case 0:
            alarm->alarm_type = kAlarmInput;
            break;
        case 1:
            alarm->alarm_type = kAlarmMotion;
            break;
        case 8:
            alarm->alarm_type = kAlarmVideoLost;
            break;
        default:
            break;  // a type the client does not know: still reported, type 0
        }
    } else if (event == DRSA_EVENT_AI) {
        alarm->channel = c;
        alarm->alarm_type = kAlarmHuman;
    } else if (event == DRSA_EVENT_OFFLINE) {
        alarm->alarm_type = kAlarmHeartbeatLost;
    }
    PostRelayPayload(0, kUmAlarmEvent, 0, std::move(alarm));
}

int DeviceSession::ReadDeviceIdentity(DeviceInfo* info)
{
    int handle = login_handle_.load();
    bool temporary = false;
    if (handle < 0) {
        int login = -1;
        const int result = LoginOnce(&login);
        if (result != 0)
            return result;
        if (login < 0)
            return kAppNotLoggedIn;
        handle = login;
        temporary = true;
    }
    *info = DeviceInfo{};
    const int result = Access().GetDeviceInfo(handle, info);
    if (result == 0 && context_->settings) {
        const DeviceSettingsLogin login{handle, Protocol()};
        if (info->mac_address[0] == '\0') {
            NetworkInfo network;
            if (ReadNetworkInfo(*context_->settings, login, &network) == 0)
                CopyField(info->mac_address, network.mac);
        }
        if (info->serial_number[0] == '\0') {
            BasicInfo basic;
            if (ReadBasicInfo(*context_->settings, login, &basic) == 0)
                CopyField(info->serial_number, basic.serial);
        }
    }
    for (char& ch : info->mac_address)
        if (ch == ':')
            ch = '-';
    if (temporary)
        EditRecord([&](DeviceRecord& r) { r.kept_login = int(uint32_t(handle) | kKeptLoginBit); });
    return result;
}

int DeviceSession::ForceIFrame(StreamHandle handle, int channel)
{
    if (Protocol() == kProtocolKXP2P) {
        IDeviceSettings* settings = context_->settings;
        return settings ? ForceRemoteIFrame(*settings, SettingsLogin(), channel) : kDeviceSettingsMissing;
    }
    return Access().ForceIFrame(handle, channel);
}

// ---- channel bits ----

namespace {

// Channel c is bit c mod 32 of the word for channels 0-31 or 32-63; the
// atomic operations report whether the bit was set before.
bool BitOp(std::atomic<uint32_t> (&words)[2], int channel, bool set)
{
    if (!ValidChannel(channel))
        return false;
    const uint32_t bit = uint32_t(1) << (channel % 32);
    std::atomic<uint32_t>& word = words[channel / 32];
    return ((set ? word.fetch_or(bit) : word.fetch_and(~bit)) & bit) != 0;
}

bool BitOf(const std::atomic<uint32_t> (&words)[2], int channel)
{
    return ValidChannel(channel) && (words[channel / 32].load() & (uint32_t(1) << (channel % 32))) != 0;
}

}  // namespace

bool DeviceSession::TestAndSetLiveBit(int channel) { return BitOp(live_bits_, channel, true); }
bool DeviceSession::TestAndResetLiveBit(int channel) { return BitOp(live_bits_, channel, false); }
bool DeviceSession::LiveBit(int channel) const { return BitOf(live_bits_, channel); }
bool DeviceSession::TestAndSetCloseBit(int channel) { return BitOp(close_bits_, channel, true); }
bool DeviceSession::TestAndResetCloseBit(int channel) { return BitOp(close_bits_, channel, false); }
bool DeviceSession::CloseBit(int channel) const { return BitOf(close_bits_, channel); }

// ---- callbacks ----

int DeviceEventCallback(int, int event, int d1, int d2, int d3, void* user)
{
    auto* session = static_cast<DeviceSession*>(user);
    if (!session)
        return 87;
    if (!session->IsStopped())
        session->OnEvent(event, 0, d1, d2, d3);
    return 0;
}

int DeviceEventCallbackEx(int, int event, int d1, int d2, int d3, int d4, int, void* user)
{
    auto* session = static_cast<DeviceSession*>(user);
    if (!session)
        return 87;
    if (!session->IsStopped())
        session->OnEvent(event, d1, d2, d3, d4);
    return 0;
}

}  // namespace talvoro
