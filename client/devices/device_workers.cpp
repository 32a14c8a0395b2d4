#include "device_workers.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app_messages.h"
#include "device_list_change.h"
#include "device_page_model.h"
#include "device_registry.h"
#include "device_session.h"
#include "language.h"
#include "op_log.h"
#include "session_commands.h"
#include "system/text.h"
#include "text_ids.h"
#include "user_store.h"

namespace talvoro {

namespace {

constexpr int kDeviceDeletedLog = 16;
constexpr int kLocalDeviceLimitText = 626;  // ERRORDESCRIPTION
constexpr int kCurrentNumberText = 634;     // MSGSTRINGTABLE
constexpr int kMaximumNumberText = 633;
constexpr int kWarningCaption = 130;

void Call(const std::function<void()>& f)
{
    if (f)
        f();
}

void ShowError(const WorkerUi& ui, int code)
{
    if (!ui.show_box || code == 0)
        return;
    if (std::optional<MessageBoxModel> box = ErrorBox(ClientLanguage(), code))
        ui.show_box(*box);
}

}  // namespace

bool DiffersIgnoringCase(const std::string& a, const std::string& b) { return !platform::IEquals(a, b); }

void WipeSecret(std::string& text)
{
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

CloudAccountJob::~CloudAccountJob() { WipeSecret(password); }

int RunAddProbedDevices(DeviceRegistry& registry, std::vector<ProbeEntry> entries, const WorkerUi& ui)
{
    Call(ui.show_busy);
    const bool single = entries.size() == 1;
    int result = 0;
    bool limit = false;
    for (ProbeEntry& e : entries) {
        result = registry.AddDevice(e.record, single, true);
        if (result == 0) {
            PostRelayMessage(0, kUmDeviceListChanged, e.record.id, kDeviceListAdded);
        } else if (result == kAppChannelLimit || result == kAppDeviceLimit) {
            limit = true;
            break;
        }
    }
    Call(ui.hide_busy);
    if ((single && result != 0) || limit)
        ShowError(ui, result);
    for (ProbeEntry& e : entries)
        WipeSecret(e.record.password);
    Call(ui.wake_probe);
    return result;
}

int RunModifyDevice(DeviceRegistry& registry, DeviceRecord old_record, DeviceRecord new_record, const WorkerUi& ui)
{
    new_record.id = old_record.id;
    // A cloud device's alias and login live at the cloud service; only when
    // none of them changed is the change the local row's alone.
    const bool database = old_record.origin != 1 || (!DiffersIgnoringCase(old_record.alias, new_record.alias) &&
                                                     !DiffersIgnoringCase(old_record.account, new_record.account) &&
                                                     !DiffersIgnoringCase(old_record.password, new_record.password));
    Call(ui.show_busy);
    if (const int saved = registry.SaveDevice(new_record, database); saved != 0) {
        Call(ui.hide_busy);
        ShowError(ui, saved);
        WipeSecret(old_record.password);
        WipeSecret(new_record.password);
        return saved;
    }
    // A password differing only in case is another password.
    const bool reconnect = DiffersIgnoringCase(old_record.address, new_record.address) ||
                           DiffersIgnoringCase(old_record.cloud_id, new_record.cloud_id) ||
                           DiffersIgnoringCase(old_record.account, new_record.account) ||
                           old_record.password != new_record.password || old_record.port != new_record.port ||
                           old_record.http_port != new_record.http_port;
    WipeSecret(old_record.alias);
    WipeSecret(old_record.account);
    WipeSecret(old_record.password);
    WipeSecret(old_record.address);
    WipeSecret(old_record.cloud_id);

    // A device deleted meanwhile is left alone. The session takes the new
    // data before the notice, so the panels that redraw on it show the new
    // name, and before it is told to log out, so its next login cannot use
    // the old address or password.
    SessionRef s = registry.FindDevice(new_record.id);
    if (s) {
        s->EditRecord([&](DeviceRecord& r) {
            r.alias = new_record.alias;
            r.account = new_record.account;
            r.password = new_record.password;
            r.address = new_record.address;
            r.cloud_id = new_record.cloud_id;
            r.port = new_record.port;
            r.http_port = new_record.http_port;
            r.area_id = new_record.area_id;
            r.protocol = new_record.protocol;
        });
    }

    // Sent: the record lives on this stack.
    PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&new_record), kDeviceListModified);

    if (s) {
        if (s->IsOnline() && reconnect) {
            s->LogoutAfterStreamsClose();
        } else {
            s->Wake();
        }
    }
    Call(ui.hide_busy);
    WipeSecret(new_record.password);
    return 0;
}

void RunDeleteDevices(DeviceRegistry& registry, const std::vector<int32_t>& ids, const WorkerUi& ui)
{
    Call(ui.show_busy);
    // Every panel drops the devices before their rows and sessions go.
    RelayDevicesDeleted(ids);
    const UserRecord user = CurrentUser();
    const OpLogActor actor{uint32_t(user.id), user.name, int64_t(std::time(nullptr))};
    for (int32_t id : ids) {
        SessionRef s = registry.FindDevice(id);
        if (!s)
            continue;
        const DeviceRecord r = s->Record();
        s = {};
        const std::string area = registry.GetAreaName(r.area_id);
        if (std::optional<OpLogEntry> e =
                DevicePageLogEntry(kDeviceDeletedLog, &r, r.area_id, area, registry.IsCloudArea(r.area_id), actor))
            PostOpLogEntry(std::move(*e));
    }
    registry.RemoveDevices(ids);
    Call(ui.hide_busy);
    Call(ui.wake_probe);
}

int RunAddCloudAccount(DeviceRegistry& registry, CloudAccountJob& job, const WorkerUi& ui)
{
    Call(ui.show_busy);
    int32_t user_id = 0;
    int result = job.add_cloud_user ? job.add_cloud_user(job.username, job.password, &user_id, job.opttype == 1)
                                    : kAppParameterError;
    WipeSecret(job.password);
    if (result != 0) {
        Call(ui.hide_busy);
        ShowError(ui, result);
        return result;
    }
    int32_t area_id = 0;
    // Without its area the account's devices have nowhere to go.
    result = registry.AddCloudArea(job.username, user_id, &area_id);
    if (result == 0)
        result = registry.LoadCloudDevices(job.username, user_id, area_id, false);
    Call(ui.hide_busy);
    if (result != 0)
        ShowError(ui, result);
    else
        ShowDeviceCountWarning(registry, ui);
    return result;
}

std::optional<MessageBoxModel> DeviceCountWarning(const DeviceRegistry& registry)
{
    int count = 0;
    registry.CountDevices(&count);
    if (count <= kMaxDevices)
        return std::nullopt;
    std::string limit, current, maximum, caption;
    GetLanguageText(kErrorDescription, kLocalDeviceLimitText, limit);
    GetLanguageText(kMsgStringTable, kCurrentNumberText, current);
    GetLanguageText(kMsgStringTable, kMaximumNumberText, maximum);
    GetLanguageText(kMsgStringTable, kWarningCaption, caption);
    const std::string text = limit + ", " + current + ": " + std::to_string(count) + ", " + maximum + ": " +
                             std::to_string(kMaxDevices);
    return MakeMessageBox(caption, text, mb::kOk | mb::kIconWarning);
}

void ShowDeviceCountWarning(const DeviceRegistry& registry, const WorkerUi& ui)
{
    if (std::optional<MessageBoxModel> box = DeviceCountWarning(registry); box && ui.show_box)
        ui.show_box(*box);
}

// ---- DeviceWorkers ----

DeviceWorkers::DeviceWorkers(DeviceRegistry* registry, WorkerUi ui) : registry_(registry), ui_(std::move(ui)) {}

DeviceWorkers::~DeviceWorkers() { Join(); }

void DeviceWorkers::Start(std::function<void()> job)
{
    std::list<Worker> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            const auto next = std::next(it);
            if (it->done)
                ended.splice(ended.end(), workers_, it);
            it = next;
        }
        ++started_;
        Worker& w = workers_.emplace_back();
        w.thread = std::thread([this, &w, job = std::move(job)] {
            job();
            std::lock_guard l(mutex_);
            w.done = true;
        });
    }
    // Threads that have ended are joined outside the lock.
    for (Worker& w : ended)
        w.thread.join();
}

void DeviceWorkers::AddProbed(std::vector<ProbeEntry> entries)
{
    Start([this, e = std::move(entries)]() mutable { RunAddProbedDevices(*registry_, std::move(e), ui_); });
}

void DeviceWorkers::Modify(DeviceRecord old_record, DeviceRecord new_record)
{
    Start([this, o = std::move(old_record), n = std::move(new_record)]() mutable {
        RunModifyDevice(*registry_, std::move(o), std::move(n), ui_);
    });
}

void DeviceWorkers::Delete(std::vector<int32_t> ids)
{
    Start([this, ids = std::move(ids)] { RunDeleteDevices(*registry_, ids, ui_); });
}

void DeviceWorkers::AddCloudAccount(std::unique_ptr<CloudAccountJob> job)
{
    std::shared_ptr<CloudAccountJob> j(std::move(job));
    Start([this, j] { RunAddCloudAccount(*registry_, *j, ui_); });
}

int DeviceWorkers::Started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

int DeviceWorkers::Running() const
{
    std::lock_guard lock(mutex_);
    int running = 0;
    for (const Worker& w : workers_)
        running += w.done ? 0 : 1;
    return running;
}

void DeviceWorkers::Join()
{
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (Worker& w : workers)
        w.thread.join();
}

// ---- AutoAdder ----

AutoAdder::AutoAdder(AutoAddOptions options) : options_(std::move(options)) {}

AutoAdder::~AutoAdder() { Stop(); }

void AutoAdder::Start()
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stop_)
        return;
    thread_ = std::thread([this] { Run(); });
}

void AutoAdder::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool AutoAdder::Stopping() const
{
    std::lock_guard lock(mutex_);
    return stop_ || IsAppClosing();
}

bool AutoAdder::Offer(const std::vector<DeviceRecord>& records)
{
    std::lock_guard lock(mutex_);
    if (!idle_ || stop_)
        return false;
    queue_.insert(queue_.end(), records.begin(), records.end());
    return true;
}

void AutoAdder::Wake()
{
    {
        std::lock_guard lock(mutex_);
        ++pulses_;
    }
    wake_.notify_all();
}

bool AutoAdder::Idle() const
{
    std::lock_guard lock(mutex_);
    return idle_;
}

uint64_t AutoAdder::Walks() const
{
    std::lock_guard lock(mutex_);
    return walks_;
}

bool AutoAdder::WaitWalks(uint64_t n, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return walks_ >= n; });
}

void AutoAdder::Run()
{
    // The flag's waits are bounded, so a Stop during this wait is seen.
    if (options_.ready)
        while (!options_.ready->Wait([this] { return Stopping(); }, 200))
            if (Stopping())
                return;
    uint64_t seen = 0;
    for (;;) {
        std::vector<DeviceRecord> walk;
        {
            std::unique_lock lock(mutex_);
            if (stop_)
                return;
            walk.swap(queue_);
            idle_ = walk.empty();
        }
        if (!walk.empty()) {
            const std::vector<DefaultDeviceLogin> logins =
                options_.default_logins ? options_.default_logins() : std::vector<DefaultDeviceLogin>{};
            const std::vector<std::string> exclusions =
                options_.exclusions ? options_.exclusions() : std::vector<std::string>{};
            for (DeviceRecord& r : walk) {
                if (Stopping())
                    return;
                AddOne(std::move(r), logins, exclusions);
            }
        }
        std::unique_lock lock(mutex_);
        idle_ = true;
        ++walks_;
        wake_.notify_all();
        wake_.wait(lock, [&] { return stop_ || pulses_ != seen; });
        seen = pulses_;
    }
}

AutoAddResult AutoAdder::AddOne(DeviceRecord record, const std::vector<DefaultDeviceLogin>& logins,
                                const std::vector<std::string>& exclusions)
{
    if (IsAppClosing())
        return kAutoSkippedClosing;
    for (const std::string& name : exclusions)
        if (!name.empty() && record.probe_text.find(name) != std::string::npos)
            return kAutoExcluded;

    DeviceRegistry& registry = *options_.registry;
    bool accepted = false;
    for (const DefaultDeviceLogin& login : logins) {
        record.account = login.user;
        record.password = login.password;
        record.kept_login = -1;
        // A session of its own for the try, built as the registry builds them;
        // its destructor logs out a login it still keeps (a refused try).
        DeviceSession probe(record, registry.Context());
        const int tried = probe.TestLogin();
        if (tried != 0)
            continue;
        record.kept_login = probe.Record().kept_login;
        probe.EditRecord([](DeviceRecord& r) { r.kept_login = -1; });
        accepted = true;
        break;
    }
    if (!accepted) {
        WipeSecret(record.password);
        return kAutoNoLogin;
    }

    AreaRecord display;
    display.name = options_.default_area_name ? options_.default_area_name() : CtrlText(kDefaultAreaTextId);
    const bool had_area = bool(registry.NextArea({}));
    record.area_id = registry.EnsureDefaultArea(display);
    if (!had_area && record.area_id != 0) {
        AreaRecord created;
        created.id = record.area_id;
        created.name = display.name;
        // Sent: the record lives on this stack.
        PostRelayMessage(1, kUmDeviceListChanged, reinterpret_cast<intptr_t>(&created), kDeviceListAreaAdded);
    }
    const int added = registry.AddDevice(record, false, false);
    if (added == 0) {
        PostRelayMessage(0, kUmDeviceListChanged, record.id, kDeviceListAdded);
        WipeSecret(record.password);
        return kAutoAdded;
    }
    // The registry logs out a kept login on its refusals; one it left behind
    // is logged out here.
    if (record.kept_login != -1 && (uint32_t(record.kept_login) & kKeptLoginBit) != 0) {
        const int handle = int(uint32_t(record.kept_login) & ~kKeptLoginBit);
        record.kept_login = -1;
        registry.Context()->access->UserLogout(handle);
    }
    WipeSecret(record.password);
    return kAutoAddFailed;
}

}  // namespace talvoro
