// CCantorelServer: the recording server's process-wide state and its start
// and stop sequences. It owns the database worker, the strategy list, the
// device, disk and channel managers and the Schedora web server.
//
// Start: settings, the database (a database that cannot be opened or read
// ends the start), conversion library, web server (its own thread), the
// device library's start-up (its own thread; the start barrier opens when
// it returns), then the managers in dependency order: strategies,
// devices, disk maps, channels. Commands answer 4 until all have started.
//
// Close (once; a second call does nothing): commands answer 12 from its
// first step; the managers stop, the database queue is written out
// completely, crash reports end, the web server stops (waiting for running
// requests), and only then are the managers freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "channel_manager.h"
#include "channel_recorder.h"
#include "device_manager.h"
#include "device_services.h"
#include "disk_manager.h"
#include "server_settings.h"
#include "servolith/servolith.h"
#include "sql_worker.h"
#include "strategy_list.h"
#include "system/event.h"
#include "system_services.h"

namespace cantorel {

enum class ServerState : int32_t { Running = 0, Closing = 1, Stopped = 2 };

inline constexpr const char* kServerLockName = "Cantorel_77";

struct ServerOptions {
    std::string program_dir;  // config.ini, Schedora.db and the key file
    std::string port = "7777";  // "0" picks a free port (tests)
    IDeviceAccess* device_access = nullptr;  // null: NullDeviceAccess()
    IMediaConverter* converter = nullptr;  // null: NullMediaConverter()
    IClock* clock = nullptr;  // null: SystemClock()
    IFreeSpace* free_space = nullptr;  // null: SystemFreeSpace()
    RecorderTuning recorder;  // the recorders' pace (tests shorten it)
    // The write of recorded bytes; empty: write(2).
    std::function<ssize_t(int fd, const void* data, size_t length)> file_write;
    // Operate 18 with GlobalFlag 2 asks for the server to close. Runs on a
    // web server thread and must not block; whoever owns the server then
    // calls Close() from its own thread.
    std::function<void()> on_close_request;
    // Test seams: run right before the started flag is set, and right after
    // the closing flag is set.
    std::function<void()> before_started;
    std::function<void()> while_closing;
};

struct WebServerContext {
    servolith::IWebem* instance = nullptr;
    class CCantorelServer* server = nullptr;
};

class CCantorelServer {
public:
    explicit CCantorelServer(ServerOptions options);
    ~CCantorelServer();
    CCantorelServer(const CCantorelServer&) = delete;
    CCantorelServer& operator=(const CCantorelServer&) = delete;

    // False when the database cannot be opened or read, or the web server
    // cannot listen (nothing else is started then).
    bool Start();
    void Close();
    void RequestClose();

    uint16_t Port() const;
    ServerState State() const { return state_; }
    bool Closing() const { return closing_; }
    bool Started() const { return started_; }
    const ServerSettings& Settings() const { return settings_; }
    // Opens once the device library has started; recording threads wait on it.
    platform::Event& StartBarrier() { return start_barrier_; }
    OpenFileSet& OpenFiles() { return open_files_; }
    // Waits until the database has run every change queued so far (tests).
    void Flush()
    {
        if (worker_)
            worker_->Flush(-1);
    }
    // How long a command waits for the database to take its changes (its
    // busy time-out).
    static constexpr int kCommitWaitMs = 60000;
    // Until it ends, the changes this thread queues are the command's, run
    // as one transaction by its Commit.
    CSQLWorker::CommandScope BeginCommand() { return CSQLWorker::CommandScope(worker_.get()); }
    // Commands take it alone, from their dispatch until their changes are
    // committed (or undone); the lists of the plan share it. So commands
    // change the plan in memory and in the database in one order, and a
    // list never shows a change that is not stored.
    std::shared_mutex& PlanMutex() { return plan_mutex_; }

    // Valid once Started() (the interface checks that first).
    CStrategyList& Strategies() { return *strategies_; }
    CDeviceManager& Devices() { return *devices_; }
    CDiskManager& Disks() { return *disks_; }
    CChannelManager& Channels() { return *channels_; }

private:
    // Makes the database worker over Schedora.db; false (and no worker)
    // when the file cannot be opened or read.
    bool OpenDatabase();
    // A start that ends early: the worker runs what it was given and goes.
    void CloseDatabase();
    bool StartWebServer();
    void StartManagers();
    void StopManagers();
    void FreeManagers();

    ServerOptions options_;
    IDeviceAccess& device_access_;
    IMediaConverter& converter_;
    IClock& clock_;
    IFreeSpace& free_space_;
    ServerSettings settings_;

    std::shared_mutex plan_mutex_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> started_{false};
    std::atomic<ServerState> state_{ServerState::Running};
    bool managers_ended_ = true;

    platform::Event start_barrier_{true};
    std::thread startup_thread_;
    WebServerContext web_;
    std::thread web_thread_;
    OpenFileSet open_files_;

    std::unique_ptr<CSQLWorker> worker_;
    std::unique_ptr<CStrategyList> strategies_;
    std::unique_ptr<CDeviceManager> devices_;
    std::unique_ptr<CDiskManager> disks_;
    std::unique_ptr<CChannelManager> channels_;
};

}  // namespace cantorel
