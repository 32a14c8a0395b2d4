// The client program's start-up and shut-down, GUI-free: the library start
// that opens the device-library latch, the update watcher, the cloud
// synchronisation, the purge, the shut-down order and the upgrade
// launcher's start. The program binds each step to its window, its boxes
// and the libraries; tests bind their own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_update_seam.h"

namespace talvoro {

class ProcessFlag;

// A stop request that threads wait on instead of sleeping: a wait ends at
// once when Stop is called (also before the wait began).
class StopSignal {
public:
    void Stop();
    bool Stopped() const;
    // True when stopped (now or during the wait), false after timeout_ms.
    bool WaitFor(int timeout_ms) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
};

// ---- The library start ----

// Each step's result is not examined; a missing step is skipped.
struct LibraryStartSteps {
    std::function<int()> converter_initialize;
    std::function<int()> drsa_startup;
    std::function<int()> load_device_settings;  // LoadOmnivaneAndInitFunction
    std::function<int(int attribute, int value)> set_attribute;
    std::function<int()> cinevok_create;
};
// Runs the steps in order, then opens the latch (null: LibraryReady()).
// The latch is never closed again: device workers and the probe wait on it.
void RunLibraryStart(const LibraryStartSteps& steps, ProcessFlag* ready = nullptr);

// ---- The update watcher ----

inline constexpr int kUpdateCheckIntervalMs = 3600000;
inline constexpr int kUpdateFoundTextId = 644;
inline constexpr int kUpdateNowTextId = 645;
inline constexpr int kUpdateByHandTextId = 706;

struct UpdateWatchHooks {
    // The Swapstart setting, read at each use; null: off.
    std::function<bool()> swapstart_on;
    // Null: RunClientUpdateCheck.
    ClientUpdateCheck check;
    // The Yes/No question; true for Yes. Not asked once closing began.
    std::function<bool(const ClientUpdateInfo& info)> ask;
    // The installer is to be run: keep it as the pending installer and ask
    // the main window to close.
    std::function<void(const std::string& installer)> accept;
    // A newer client that the check would not download (info.manual_url
    // says where it lies): tell the operator. The watcher ends then.
    std::function<void(const ClientUpdateInfo& info)> tell;
    int interval_ms = kUpdateCheckIntervalMs;
};
// "<644>: a.b.c.d, <645>" of the new version.
std::string UpdateQuestionText(const ClientUpdateInfo& info, const std::string& found, const std::string& now);
// "<706>: a.b.c.d\n<manual_url>".
std::string UpdateByHandText(const ClientUpdateInfo& info, const std::string& by_hand);
// Checks, then waits interval_ms for the next check, until stop. A declined
// update deletes the installer (and its ".sha256" beside it) and ends the
// watcher; an accepted one hands the installer over and ends it; one that
// was not downloaded (manual_url) is told and ends it.
void RunUpdateWatch(const UpdateWatchHooks& hooks, const StopSignal& stop);

// ---- The cloud synchronisation ----

inline constexpr int kCloudRetryMs = 60000;

// One login step of the synchronisation (UserStore::CloudReLogin).
struct CloudLoginStep {
    int result = 0;
    bool done = false;  // no cloud user was left to choose
    bool has_user = false;
    int32_t user_id = 0;
    std::string name;
    // Holds the account's entry while the step is in use (may be empty).
    std::shared_ptr<void> hold;
};

struct CloudSyncHooks {
    std::function<CloudLoginStep()> relogin;
    // Sets the account's area flag; true when it was clear.
    std::function<bool(int32_t user_id)> mark_area_added;
    std::function<int(const std::string& name, int32_t user_id, int32_t* area_id)> add_cloud_area;
    std::function<int(const std::string& name, int32_t user_id, int32_t area_id)> load_cloud_devices;
    // The account was deleted meanwhile.
    std::function<bool(int32_t user_id)> deleted;
    // The service refused the account (-36, -37): relay the area's change
    // (type 5) and show the error.
    std::function<void(int32_t area_id, int code)> refused;
    int retry_ms = kCloudRetryMs;
};
// Logs the cloud accounts in one after the other and loads their devices,
// trying again every retry_ms, until none is left or stop; a wait ends at
// once on stop.
void RunCloudSync(const CloudSyncHooks& hooks, const StopSignal& stop);

// ---- The shut-down ----

inline constexpr int kQuitQuestionTextId = 356;
inline constexpr int kRecordingWaitRounds = 50;
inline constexpr int kRecordingWaitStepMs = 200;
inline constexpr int kServerLockWaitMs = 10000;
inline constexpr int kPanelDrainMs = 2000;
inline constexpr int kOpLogQuit = 2;

struct ShutdownHooks {
    // The pending installer, empty when no update waits.
    std::function<std::string()> pending_installer;
    // Box 356; true for Yes.
    std::function<bool()> confirm_quit;
    std::function<void()> show_busy;  // disable the window, hide the panels, the busy indicator
    std::function<void(int action)> write_op_log;
    std::function<void()> stop_threads;  // wakes the update watcher and the cloud synchronisation
    std::function<bool()> server_running;  // null: IsCantorelRunning()
    std::function<int()> stop_server;  // Schedora GlobalFlag 2
    std::function<void()> close_panels;
    // Delivers the GUI's messages until the panels' cells have given their
    // device sessions back, at most ms; runs before the closing flag is set.
    std::function<void(int ms)> drain_panels;
    std::function<int()> recording_cells;  // null: RecordingCellCount()
    std::function<void(int ms)> sleep_ms;
    std::function<void(const std::string& installer)> start_launcher;
    std::function<void()> stop_background_jobs;  // null: StopBackgroundJobs()
    std::function<void()> destroy_registry;
    std::function<void()> release_libraries;
    // Waits up to ms for the server's lock to be free; null: polls
    // platform::NamedLock::IsHeld.
    std::function<bool(int ms)> wait_server_gone;
    std::function<void()> hide_busy;
};
// The shut-down in order; false (and nothing changed) when the operator
// declines box 356. Sets the closing flag (once the panels are closed and
// drained) and turns crash reports off.
bool RunShutdown(const ShutdownHooks& hooks);

// ---- The upgrade launcher ----

inline constexpr char kUpgradeLauncherProgram[] = "swapstart";
// {installer, the client's file name, its pid}: what swapstart expects.
std::vector<std::string> UpgradeLauncherArguments(const std::string& installer, const std::string& client_path,
                                                  pid_t pid);
// Runs swapstart beside client_path; 87 when client_path names no folder.
int StartUpgradeLauncher(const std::string& installer, const std::string& client_path, pid_t pid,
                         const std::function<int(const std::string&, const std::vector<std::string>&)>& run = {});
// StartUpgradeLauncher for this process's own program file and pid; 87
// when the program file cannot be read.
int StartUpgradeLauncherForThisProcess(const std::string& installer);

}  // namespace talvoro
