/*
 * Runs the client's start, its two long-lived watch loops, its shut-down and the hand-over to the
 * upgrade launcher. The steps come in as hooks; an absent one is skipped or, in some places,
 * replaced by the real function. Both loops end through a StopSignal, whose wait doubles as their
 * pause. In the shut-down the order of the steps matters, as later ones rely on earlier ones being
 * finished.
 */
#include "app_lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app_messages.h"
#include "background_jobs.h"
#include "common_helpers.h"
#include "system/crash_handler.h"
#include "system/named_lock.h"

namespace talvoro {

void StopSignal::Stop()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
        // the flag and going to sleep.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::Stopped() const
{
    std::lock_guard lock(mutex_);
    return stopped_;
}

// True means stopped, at once if that happened before the call; false means the time ran out. The
// predicate absorbs spurious wake-ups.
bool StopSignal::WaitFor(int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return stopped_; });
}

// ---- The library start ----

void RunLibraryStart(const LibraryStartSteps& steps, ProcessFlag* ready)
{
    // The steps run in this order on the calling thread, and the ready flag is set only after the
    // last, so whoever waits for it finds them all done.
    if (steps.converter_initialize)
        steps.converter_initialize();
    if (steps.drsa_startup)
        steps.drsa_startup();
    if (steps.load_device_settings)
        steps.load_device_settings();
    if (steps.set_attribute)
        steps.set_attribute(2, 10000);
    if (steps.cinevok_create)
        steps.cinevok_create();
    (ready ? *ready : LibraryReady()).Set();
}

// ---- The update watcher ----

std::string UpdateQuestionText(const ClientUpdateInfo& info, const std::string& found, const std::string& now)
{
    // Each number packs two parts of 16 bits: version_ms 0x00020005 and version_ls 0x0001000A read
    // 2.5.1.10. A part has at most five digits, so the text fits the buffer.
    char version[64];
    std::snprintf(version, sizeof version, ": %u.%u.%u.%u, ", info.version_ms >> 16, info.version_ms & 0xFFFF,
                  info.version_ls >> 16, info.version_ls & 0xFFFF);
    return found + version + now;
}

std::string UpdateByHandText(const ClientUpdateInfo& info, const std::string& by_hand)
{
    char version[64];
    std::snprintf(version, sizeof version, ": %u.%u.%u.%u\n", info.version_ms >> 16, info.version_ms & 0xFFFF,
                  info.version_ls >> 16, info.version_ls & 0xFFFF);
    return by_hand + version + info.manual_url;
}

void RunUpdateWatch(const UpdateWatchHooks& hooks, const StopSignal& stop)
{
    // The setting is read afresh at each use. While it is off the loop goes on without checking,
    // so turning it on takes effect in the next round.
    auto swapstart = [&] { return hooks.swapstart_on && hooks.swapstart_on(); };
    while (!stop.Stopped()) {
        ClientUpdateInfo info;
        info.query_flag = 1;
        const bool found = swapstart() && (hooks.check ? hooks.check(info) : RunClientUpdateCheck(info));
        if (found) {
            // Once closing began, or with the setting turned off meanwhile,
            // the update is taken without a question.
            if (!IsAppClosing() && swapstart() && !(hooks.ask && hooks.ask(info))) {
                ::unlink(info.installer_path.c_str());
                ::unlink((info.installer_path + ".sha256").c_str());
                return;
            }
            if (hooks.accept)
                hooks.accept(info.installer_path);
            return;
        }
        // An update that can only be installed by hand is told once and ends the watch too.
        if (!info.manual_url.empty()) {
            if (hooks.tell)
                hooks.tell(info);
            return;
        }
        if (stop.WaitFor(hooks.interval_ms))
            return;
    }
}

// ---- The cloud synchronisation ----

void RunCloudSync(const CloudSyncHooks& hooks, const StopSignal& stop)
{
    if (!hooks.relogin)
        return;
    // Kept across rounds: after a failed login the area added earlier is still known, and a later
    // refusal can name it.
    int32_t area_id = 0;
    while (!stop.Stopped()) {
        CloudLoginStep step = hooks.relogin();
        if (step.result == -37 || step.result == -36) {
            if (hooks.refused)
                hooks.refused(area_id, step.result);
            continue;
        }
        // add_cloud_area runs only when mark_area_added returns true, and fills in area_id.
        // Otherwise the value of an earlier round stays.
        if (step.has_user && hooks.mark_area_added && hooks.mark_area_added(step.user_id)) {
            area_id = 0;
            if (hooks.add_cloud_area)
                hooks.add_cloud_area(step.name, step.user_id, &area_id);
        }
        if (step.result == 0 && step.has_user) {
            // Repeats the device load until it returns 0, the user is deleted or the stop comes. A
            // missing load hook counts as done.
            while (!(hooks.deleted && hooks.deleted(step.user_id))) {
                if (!hooks.load_cloud_devices || hooks.load_cloud_devices(step.name, step.user_id, area_id) == 0)
                    break;
                if (stop.WaitFor(hooks.retry_ms))
                    return;
            }
            // The hold is kept through all load attempts and given up here, before the next login
            // begins.
            step.hold.reset();
            area_id = 0;
        }
        if (step.done)
            return;
        // Only a failed login waits; after result 0 the next round calls relogin without a pause.
        if (step.result != 0 && stop.WaitFor(hooks.retry_ms))
            return;
    }
}

// ---- The shut-down ----

bool RunShutdown(const ShutdownHooks& h)
{
    // The library latch stays as it is whatever the answer: device workers
    // must not mistake a declined quit for a started library.
    const std::string installer = h.pending_installer ? h.pending_installer() : std::string();
    // A pending installer replaces the quit question and leaves the server running. A declined
    // quit returns before any step has changed anything.
    const bool update = !installer.empty();
    if (!update && h.confirm_quit && !h.confirm_quit())
        return false;
    if (h.show_busy)
        h.show_busy();
    if (h.write_op_log)
        h.write_op_log(kOpLogQuit);
    if (h.stop_threads)
        h.stop_threads();
    bool server_stopping = false;
    if (!update && (h.server_running ? h.server_running() : IsCantorelRunning())) {
        if (h.stop_server)
            h.stop_server();
        server_stopping = true;
    }
    // The cells' "closed" events give their sessions back; once closing
    // began the hub would refuse them, the sessions would stay held and the
    // registry would wait in vain with the devices still logged in.
    if (h.close_panels)
        h.close_panels();
    if (h.drain_panels)
        h.drain_panels(kPanelDrainMs);
    // From here on code that asks IsAppClosing sees the end coming, so the panels must have been
    // closed and drained before.
    SetAppClosing(true);
    platform::SetCrashReportsEnabled(false);
    auto sleep = [&](int ms) {
        if (h.sleep_ms)
            h.sleep_ms(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    // Waits for recording cells to finish, at most kRecordingWaitRounds times
    // kRecordingWaitStepMs, then goes on even if some still record.
    for (int i = 0; i < kRecordingWaitRounds; ++i) {
        if ((h.recording_cells ? h.recording_cells() : RecordingCellCount()) == 0)
            break;
        sleep(kRecordingWaitStepMs);
    }
    if (update && h.start_launcher)
        h.start_launcher(installer);
    if (h.stop_background_jobs)
        h.stop_background_jobs();
    else
        StopBackgroundJobs();
    if (h.destroy_registry)
        h.destroy_registry();
    if (h.release_libraries)
        h.release_libraries();
    // The stop was only requested above; the server is gone when its lock is free. The lock is
    // polled every 50 ms, and the shut-down goes on when the time is up.
    if (server_stopping) {
        if (h.wait_server_gone) {
            h.wait_server_gone(kServerLockWaitMs);
        } else {
            for (int waited = 0; waited < kServerLockWaitMs && platform::NamedLock::IsHeld(kCantorelLockName);
                 waited += 50)
                sleep(50);
        }
    }
    if (h.hide_busy)
        h.hide_busy();
    return true;
}

// ---- The upgrade launcher ----

std::vector<std::string> UpgradeLauncherArguments(const std::string& installer, const std::string& client_path,
                                                  pid_t pid)
{
    // For /opt/app/client the launcher gets the installer, "client" and the process id; a path
    // without a slash is passed whole.
    const size_t slash = client_path.rfind('/');
    const std::string file = slash == std::string::npos ? client_path : client_path.substr(slash + 1);
    return {installer, file, std::to_string(unsigned(pid))};
}

int StartUpgradeLauncher(const std::string& installer, const std::string& client_path, pid_t pid,
                         const std::function<int(const std::string&, const std::vector<std::string>&)>& run)
{
    const size_t slash = client_path.rfind('/');
    // The launcher is looked for in the client's own directory, so a path without one cannot be
    // used.
    if (slash == std::string::npos)
        return 87;
    const std::string launcher = client_path.substr(0, slash + 1) + kUpgradeLauncherProgram;
    const std::vector<std::string> args = UpgradeLauncherArguments(installer, client_path, pid);
    return run ? run(launcher, args) : RunProgram(launcher, args);
}

int StartUpgradeLauncherForThisProcess(const std::string& installer)
{
    char self[4096];
    // readlink writes no terminating zero, so one byte is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 87;
    self[n] = '\0';
    return StartUpgradeLauncher(installer, self, getpid());
}

}  // namespace talvoro
