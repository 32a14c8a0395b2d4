/*
 * One worker thread alternates between address jobs and probe cycles. A cycle opens an answer
 * window, collects the answers in a queue through the static callback, then merges them into the
 * rows and posts the changes to the page. Public methods leave their request in shared state and
 * raise a pulse count that wakes the worker. mutex_ guards the stop flag, job and counters,
 * rows_mutex_ the rows; the merge hooks take mutex_ while rows_mutex_ is held, so the two must not
 * be taken in the reverse order.
 */
#include "probe_engine.h"

#include "device_access.h"
#include "device_registry.h"
#include "device_session.h"
#include "device_settings_port.h"

#include <chrono>

namespace talvoro {

namespace {

// The probe callback has no user value: the engine that probes.
std::atomic<ProbeEngine*> g_engine{nullptr};

// An address job's result for a device it could not reach for a network
// fault of this machine.
constexpr int kResultNetworkError = 15;

}  // namespace

TarnlinkProbePorts ProductProbePorts()
{
    TarnlinkProbePorts p{};
    p.device_port = 5555;
    p.reply_port = 5555;
    p.address = 0;
    return p;
}

// Works through a temporary session built from the probed record. The probe's key, netmask and
// gateway are stored in it before the change is requested.
int ChangeProbedAddress(const ProbeEntry& e, const std::shared_ptr<const DeviceContext>& context, uint32_t address,
                        uint32_t netmask, uint32_t gateway)
{
    DeviceSession session(e.record, context);
    session.probe_kind.store(e.probe_key);
    session.probe_netmask.store(e.netmask);
    session.probe_gateway.store(e.gateway);
    return session.ChangeIpByProbe(address, netmask, gateway);
}

// The first three callbacks keep a reference to the registry, which must therefore outlive their
// use. change_ip instead shares ownership of the context fetched here, once.
void UseRegistry(ProbeEngineOptions& o, DeviceRegistry& registry)
{
    o.device_exists = [&registry](const DeviceRecord& r) { return registry.DeviceExists(r); };
    o.merge_probed = [&registry](DeviceRecord& r) { return registry.MergeProbedDevice(r); };
    o.update_conflict = [&registry](const DeviceRecord& r, bool resolved) { registry.UpdateIpConflict(r, resolved); };
    std::shared_ptr<const DeviceContext> context = registry.Context();
    o.change_ip = [context](const ProbeEntry& e, uint32_t address, uint32_t netmask, uint32_t gateway) {
        return ChangeProbedAddress(e, context, address, netmask, gateway);
    };
}

// filter_ is computed from options_, not from the moved-from parameter, so options_ has to be
// declared before it in the class.
ProbeEngine::ProbeEngine(ProbeEngineOptions options)
    : options_(std::move(options)), filter_(ProbeFilterFromSetting(options_.filter))
{
}

ProbeEngine::~ProbeEngine() { Stop(); }

void ProbeEngine::Start()
{
    std::lock_guard lock(mutex_);
    // A second Start is ignored while a thread is held. After Stop has joined it, Start can run
    // again, which is why stop_ is reset below.
    if (thread_.joinable())
        return;
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

// The worker may be waiting on cond_ or on the library flag, so both are woken. The join happens
// without mutex_, which the worker needs to see stop_ and finish.
void ProbeEngine::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cond_.notify_all();
    if (ProcessFlag* ready = options_.library_ready ? options_.library_ready : &LibraryReady())
        ready->Wake();
    if (thread_.joinable())
        thread_.join();
}

// Takes mutex_ itself, so code already holding it, as in Loop, reads stop_ directly.
bool ProbeEngine::Stopping() const
{
    std::lock_guard lock(mutex_);
    return stop_ || IsAppClosing();
}

// A count rather than a flag: Loop compares it with the value it saw before the cycle, so a pulse
// raised during a cycle is not lost.
void ProbeEngine::Pulse()
{
    {
        std::lock_guard lock(mutex_);
        ++pulses_;
    }
    cond_.notify_all();
}

bool ProbeEngine::Refresh()
{
    if (probing_.load())
        return false;
    Pulse();
    return true;
}

void ProbeEngine::SetFilter(int filter)
{
    filter = ProbeFilterFromSetting(filter);
    if (filter_.exchange(filter) == filter)
        return;
    // May be refused because a window is open. The new filter still counts then, as RunCycle reads
    // filter_ only after the window has closed.
    Refresh();
    if (options_.save_filter)
        options_.save_filter(filter);
}

void ProbeEngine::SetShown(bool shown)
{
    // A negative interval makes Loop wait for a pulse alone, without a time limit. The pulse below
    // ends the current wait so that the new interval takes effect.
    interval_ms_.store(shown ? options_.shown_interval_ms : -1);
    Pulse();
}

// Copies the rows, so later merges do not alter the job, and puts the request's account and
// password into each copy. ONVIF rows are left out; false means nothing remained.
bool ProbeEngine::StartAddressJob(const AddressJobRequest& request, const std::vector<ProbeEntry>& rows)
{
    auto job = std::make_unique<Job>();
    job->request = request;
    for (const ProbeEntry& row : rows) {
        if (row.record.device_type == kDeviceOnvifProbed)
            continue;
        ProbeEntry e = row;
        e.record.account = request.account;
        e.record.password = request.password;
        job->entries.push_back(std::move(e));
    }
    if (job->entries.empty())
        return false;
    {
        std::lock_guard lock(mutex_);
        // Replaces a job that has not begun; one already running was moved out by Loop and
        // continues. The job is stored before the pulse, so the woken worker finds it.
        job_ = std::move(job);
    }
    Pulse();
    return true;
}

std::vector<ProbeEntry> ProbeEngine::Rows() const
{
    std::lock_guard lock(rows_mutex_);
    std::vector<ProbeEntry> out;
    for (const auto& r : rows_.Rows())
        out.push_back(*r);
    return out;
}

uint64_t ProbeEngine::Cycles() const
{
    std::lock_guard lock(mutex_);
    return cycles_;
}

// n is compared with the running total, not with the cycles since this call: to wait for one more,
// pass Cycles() + 1. False on timeout.
bool ProbeEngine::WaitCycles(uint64_t n, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return cycles_ >= n; });
}

bool ProbeEngine::WaitJobsDone(uint64_t n, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return jobs_ >= n; });
}

int ProbeEngine::Callback(const ProbeRecord* record)
{
    ProbeEngine* engine = g_engine.load();
    if (engine && record)
        engine->OnAnswer(*record);
    return 0;
}

void ProbeEngine::OnAnswer(const ProbeRecord& record)
{
    // probing_ is set by RunCycle alone, so answers that arrive during an address job are dropped
    // here.
    if (IsAppClosing() || !probing_.load() || !ProbeAnswerAccepted(record))
        return;
    ProbeEntry entry = MakeProbeEntry(record, options_.board_name);
    // A device already in the registry does not become a row: its record is merged there, and the
    // page is told only when the merge reports a change. For ONVIF nothing is merged.
    if (options_.device_exists && options_.device_exists(entry.record)) {
        if (entry.record.protocol == kProtocolOnvif || !options_.merge_probed)
            return;
        const int bits = options_.merge_probed(entry.record);
        if (bits != 0)
            PostWindowMessage(options_.page, kUmProbeDeviceMerged, bits, entry.record.id);
        return;
    }
    ProbeEntry replaced;
    // New answers wait in the queue until the window closes. When Add reports a replacement, the
    // page gets the entry that Add handed back, not the one just built.
    if (pending_.Add(entry, &replaced) == ProbeAnswerQueue::Added::kReplaced) {
        auto payload = std::make_unique<ProbeRowMessage>();
        payload->change = ProbeRowChange::kUpdated;
        payload->entry = replaced;
        PostOwnedMessage(options_.page, kUmDeviceListChanged, kDeviceListProbeReplaced, std::move(payload));
    }
}

// Runs as a merge hook with rows_mutex_ held, hence a posted message with its own copy of the
// entry.
void ProbeEngine::PostRow(ProbeRowChange change, const ProbeEntry& entry)
{
    auto payload = std::make_unique<ProbeRowMessage>();
    payload->change = change;
    payload->entry = entry;
    PostOwnedMessage(options_.page, kUmProbeRow, intptr_t(change), std::move(payload));
}

void ProbeEngine::Loop()
{
    ProcessFlag& ready = options_.library_ready ? *options_.library_ready : LibraryReady();
    // A wait that ends without the flag is repeated until the engine stops. No probe call is made
    // before the library is ready.
    while (!ready.Wait([this] { return Stopping(); }, options_.flag_wait_ms))
        if (Stopping())
            return;
    g_engine.store(this);
    while (!Stopping()) {
        std::unique_ptr<Job> job;
        {
            std::lock_guard lock(mutex_);
            // Moved out under the lock and run without it, so StartAddressJob can leave a
            // successor meanwhile.
            job = std::move(job_);
        }
        if (job) {
            RunJob(*job);
            std::lock_guard lock(mutex_);
            ++jobs_;
        }
        std::unique_lock lock(mutex_);
        const uint64_t seen = pulses_;
        // A pulse that came while a job ran asks for the job's successor
        // first, not for a cycle.
        if (!job_) {
            // RunCycle takes mutex_ itself and lasts at least as long as the answer window, so the
            // lock is released around it.
            lock.unlock();
            RunCycle();
            lock.lock();
        }
        // Goes round again without waiting if work arrived during the cycle. Example: seen is 4, a
        // Refresh makes pulses_ 5, and the next cycle starts at once.
        if (stop_ || job_ || pulses_ != seen)
            continue;
        const int interval = interval_ms_.load();
        auto woken = [&] { return stop_ || pulses_ != seen; };
        if (interval < 0)
            cond_.wait(lock, woken);
        else
            cond_.wait_for(lock, std::chrono::milliseconds(interval), woken);
    }
    // Cleared only if it still points here, so another engine that registered meanwhile stays. A
    // failed exchange overwrites its first argument, hence the local copy of this.
    ProbeEngine* self = this;
    g_engine.compare_exchange_strong(self, nullptr);
}

void ProbeEngine::RunCycle()
{
    if (Stopping())
        return;
    // Set before the probe starts, or the first answers would be dropped by OnAnswer.
    probing_.store(true);
    options_.access->DeviceProbeStartV2(&options_.ports, &ProbeEngine::Callback);
    {
        std::unique_lock lock(mutex_);
        // Only stop_ cuts the window short; a pulse wakes the wait but does not end it.
        cond_.wait_for(lock, std::chrono::milliseconds(options_.window_ms), [&] { return stop_; });
    }
    options_.access->DeviceProbeStopV2();
    probing_.store(false);

    const std::vector<ProbeEntry> pending = pending_.Take();
    ProbeRows::Hooks hooks;
    hooks.closing = [this] { return Stopping(); };
    hooks.changed = [this](ProbeRowChange c, const ProbeEntry& e) { PostRow(c, e); };
    hooks.update_conflict = [this](const ProbeEntry& e, int kind) {
        if (options_.update_conflict)
            options_.update_conflict(e.record, kind == 1);
    };
    // Copied under rows_mutex_ so that the automatic adding below runs without the lock.
    std::vector<DeviceRecord> listed;
    {
        std::lock_guard lock(rows_mutex_);
        rows_.Merge(pending, filter_.load(), hooks);
        for (const auto& r : rows_.Rows())
            listed.push_back(r->record);
    }
    if (!Stopping() && options_.auto_login && options_.auto_login()) {
        if (options_.auto_add)
            options_.auto_add(listed);
        if (options_.wake_auto_add)
            options_.wake_auto_add();
    }
    if (!Stopping())
        PostWindowMessage(options_.page, kUmProbeCycleDone, 0, 0);
    {
        std::lock_guard lock(mutex_);
        ++cycles_;
    }
    cond_.notify_all();
}

void ProbeEngine::RunJob(const Job& job)
{
    // The probe runs meanwhile (its answers are dropped: no window is open),
    // as the devices' probe configuration travels with it.
    options_.access->DeviceProbeStartV2(&options_.ports, &ProbeEngine::Callback);
    // One candidate sequence serves the whole job, so its state carries over from device to
    // device; only the tries are reset for each.
    AddressCandidates candidates(job.request.first_address, job.request.netmask, job.request.gateway);
    for (size_t i = 0; i < job.entries.size() && !Stopping(); ++i) {
        const ProbeEntry& e = job.entries[i];
        candidates.ResetTries();
        std::optional<uint32_t> free;
        // Without a prober no address can be checked, which is treated like a network fault.
        bool fault = !options_.prober;
        while (!fault && !free) {
            const std::optional<uint32_t> candidate = candidates.Next();
            if (!candidate)
                break;
            const ArpAnswer a = options_.prober->Probe(*candidate);
            if (a == ArpAnswer::kFree)
                free = candidate;
            else if (a == ArpAnswer::kError)
                fault = true;
        }
        if (fault) {
            // This machine cannot see that network: no device of the job is
            // touched, and each row says so.
            for (size_t j = i; j < job.entries.size(); ++j)
                PostWindowMessage(options_.page, kUmLanScanResult, kResultNetworkError,
                                  intptr_t(job.entries[j].self));
            break;
        }
        if (!free)
            break;
        // The result, or kDeviceSettingsMissing when no callback is set, goes to the page with the
        // entry's self value, which tells it which row is meant.
        const int rc = options_.change_ip ? options_.change_ip(e, *free, job.request.netmask, job.request.gateway)
                                          : kDeviceSettingsMissing;
        PostWindowMessage(options_.page, kUmLanScanResult, rc, intptr_t(e.self));
    }
    // The early exits above only break out of the loop, so the probe started at the top is stopped
    // on those paths too.
    options_.access->DeviceProbeStopV2();
}

}  // namespace talvoro
