#include "cantorel_server.h"

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "schedora_interface.h"
#include "server_log.h"
#include "system/crash_handler.h"
#include "system/secret_box.h"

namespace cantorel {

namespace {

// The shutdown waits this long for the managers' threads; a thread still
// running then keeps its manager (the process ends right after).
constexpr auto kManagerStopWait = std::chrono::milliseconds(10100);

// The process keeps the heap memory it frees, up to this much per arena,
// instead of handing it back at once: the request threads allocate and
// free a reply's worth every request, and each hand-back (madvise) stops
// every CPU the process runs on to flush its page tables. The threshold
// also keeps blocks below it in the heap rather than in mappings of their
// own (made and unmade with each file's buffers).
constexpr int kHeapKeep = 32 << 20;
// Arenas the threads share. By default every thread (one per recorder, per
// device, per request) may get one of its own, up to 8 per core, and each
// keeps its own freed memory and its own holes: the resident size crept up
// file after file. Few allocations run per second, so sharing costs no waiting.
constexpr int kArenas = 4;

}  // namespace

CCantorelServer::CCantorelServer(ServerOptions options)
    : options_(std::move(options)),
      device_access_(options_.device_access ? *options_.device_access : NullDeviceAccess()),
      converter_(options_.converter ? *options_.converter : NullMediaConverter()),
      clock_(options_.clock ? *options_.clock : SystemClock()),
      free_space_(options_.free_space ? *options_.free_space : SystemFreeSpace())
{
}

CCantorelServer::~CCantorelServer() { Close(); }

uint16_t CCantorelServer::Port() const { return web_.instance ? web_.instance->Port() : 0; }

bool CCantorelServer::StartWebServer()
{
    servolith::ServolithLimits limits;
    limits.max_body_bytes = 1024 * 1024;
    web_.server = this;
    web_.instance = servolith::Servolith("127.0.0.1", options_.port.c_str(), "./", limits);
    if (!web_.instance) {
        LogEvent("cannot listen on 127.0.0.1:%s: %s", options_.port.c_str(), std::strerror(errno));
        return false;
    }
    web_.instance->RegisterHandler("Schedora", &SchedoraRequestHandler, &web_);
    web_thread_ = std::thread([instance = web_.instance] { RunWebServer(instance); });
    return true;
}

bool CCantorelServer::Start()
{
    mallopt(M_TRIM_THRESHOLD, kHeapKeep);
    mallopt(M_MMAP_THRESHOLD, kHeapKeep);
    mallopt(M_ARENA_MAX, kArenas);
    settings_ = ReadServerSettings(options_.program_dir);
    if (!OpenDatabase())
        return false;
    if (int r = converter_.Initialize(); r != 0)
        LogEvent("conversion library did not start (%d); recordings cannot be written", r);
    if (!StartWebServer()) {
        CloseDatabase();
        return false;
    }
    LogEvent("listening on 127.0.0.1:%u; every Operate answers 4 until the plan is loaded", unsigned(Port()));
    startup_thread_ = std::thread([this] {
        if (int r = device_access_.StartUp(); r != 0)
            LogEvent("device library did not start (%d)", r);
        start_barrier_.Set();
    });
    StartManagers();
    LogEvent("started: Schedora on 127.0.0.1:%u, data in %s, keep %llu GiB free, recycle %llu GiB", unsigned(Port()),
             options_.program_dir.c_str(), (unsigned long long)(settings_.VolumeFreeBytes / kGiB),
             (unsigned long long)(settings_.RecycleSpaceBytes / kGiB));
    return true;
}

bool CCantorelServer::OpenDatabase()
{
    SecretCodec codec;
    if (auto box = platform::SecretBox::Open(options_.program_dir + "/cantorel.key")) {
        codec.seal = [box = *box](const std::string& plain) { return box.Seal(plain); };
        codec.open = [box = *box](const std::string& stored, std::string* plain) { return box.Unseal(stored, plain); };
    } else {
        LogEvent("key file %s/cantorel.key cannot be read or made; device passwords are stored unsealed",
                 options_.program_dir.c_str());
    }
    const std::string path = options_.program_dir + "/Schedora.db";
    worker_ = std::make_unique<CSQLWorker>(path, &open_files_, std::move(codec));
    if (worker_->Start())
        return true;
    // Run without the plan and the index, the server would record nothing
    // and answer changes it cannot keep; a new database in its place would
    // lose the one that is there. The file stays as it is for its owner.
    CloseDatabase();
    LogEvent("database %s cannot be opened or read; not starting (the file is left as it is)", path.c_str());
    return false;
}

void CCantorelServer::CloseDatabase()
{
    worker_->Stop();
    worker_.reset();
}

void CCantorelServer::StartManagers()
{
    // Each step relies on the ones before: the devices and channels ask for
    // strategy modes, and the channels find their devices because the
    // worker loads the devices first.
    strategies_ = std::make_unique<CStrategyList>(*worker_);
    strategies_->Load();
    devices_ = std::make_unique<CDeviceManager>(*worker_, *strategies_, settings_, device_access_, start_barrier_);
    devices_->Start();
    disks_ = std::make_unique<CDiskManager>(*worker_, settings_, free_space_, clock_);
    disks_->Start();
    RecorderEnvironment env;
    env.devices = &device_access_;
    env.converter = &converter_;
    env.clock = &clock_;
    env.worker = worker_.get();
    env.roots = disks_.get();
    env.open_files = &open_files_;
    env.start_barrier = &start_barrier_;
    env.write = options_.file_write;
    env.tuning = options_.recorder;
    env.tuning.sync_seconds = settings_.SyncSeconds;
    channels_ = std::make_unique<CChannelManager>(*worker_, *strategies_, *devices_, env);
    // Commands come only once started: no rename can happen before this.
    devices_->SetRenameHandler([this](uint64_t old_id, uint64_t new_id, uint64_t strategy_id) {
        channels_->RenameDevice(old_id, new_id, strategy_id);
    });
    channels_->Start();
    // The devices and channels load on the worker; commands that came before
    // the plan is complete would add a stored device a second time.
    worker_->Flush(-1);
    if (options_.before_started)
        options_.before_started();
    started_ = true;
}

void CCantorelServer::RequestClose()
{
    LogEvent("stop requested through the interface");
    if (options_.on_close_request)
        options_.on_close_request();
}

void CCantorelServer::StopManagers()
{
    if (!worker_)
        return;
    channels_->Stop();
    devices_->Stop();
    // A login under way with a device that does not answer would hold its
    // connection, and so the stop, for as long as the device takes.
    device_access_.AbortLogins();
    disks_->Stop();
    strategies_->SetStopping();

    const auto deadline = std::chrono::steady_clock::now() + kManagerStopWait;
    // Recorders close their files (conversions end, rows are queued) here.
    const bool channels_ended = channels_->WaitStopped(deadline);
    // Freed recorders let go of their connections: free those now too.
    devices_->Wake();
    const bool devices_ended = devices_->WaitStopped(deadline);
    managers_ended_ = channels_ended && devices_ended;
    if (!managers_ended_)
        LogEvent("a manager did not stop in time; the process ends without freeing it");

    // The disk threads end at their next step; recycling and clean-up may
    // be waiting for the worker, which answers them before it ends.
    disks_->Join();
    if (size_t pending = worker_->Pending())
        LogEvent("writing %zu queued database changes", pending);
    worker_->Stop();

    state_ = ServerState::Stopped;
    platform::SetCrashReportsEnabled(false);
}

void CCantorelServer::FreeManagers()
{
    if (!managers_ended_) {
        // Threads that still run use these; the process is about to end.
        (void)channels_.release();
        (void)devices_.release();
        (void)disks_.release();
        (void)strategies_.release();
        (void)worker_.release();
        return;
    }
    channels_.reset();
    devices_.reset();
    disks_.reset();
    strategies_.reset();
    worker_.reset();
}

void CCantorelServer::Close()
{
    if (closing_.exchange(true))
        return;
    state_ = ServerState::Closing;
    if (web_.instance)
        LogEvent("stopping");
    if (options_.while_closing)
        options_.while_closing();
    StopManagers();
    // Requests still running may use the managers: stop the web server
    // (which waits for them) before freeing anything.
    if (web_.instance) {
        servolith::ServolithDestroy(web_.instance);
        web_.instance = nullptr;
    }
    if (web_thread_.joinable())
        web_thread_.join();
    if (startup_thread_.joinable())
        startup_thread_.join();
    const bool was_started = started_;
    FreeManagers();
    state_ = ServerState::Stopped;
    if (was_started)
        LogEvent("stopped");
}

}  // namespace cantorel
