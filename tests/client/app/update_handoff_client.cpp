// A client for the update hand-off test: the client's own update watcher,
// shut-down and launcher start (client/core) with a fake update check and
// nothing else. It writes what it does to client.log in UPDATE_TEST_DIR.
// The check offers the installer UPDATE_TEST_INSTALLER once (a mark in
// that folder remembers it), so the start after the update finds none.
// After its shut-down it waits, as the program may be ended by the
// launcher before it ends by itself, and logs a SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "app_lifecycle.h"

using namespace talvoro;

namespace {

std::string g_dir;

void Log(const std::string& line) { std::ofstream(g_dir + "/client.log", std::ios::app) << line << '\n'; }

}  // namespace

int main()
{
    const char* dir = std::getenv("UPDATE_TEST_DIR");
    const char* installer = std::getenv("UPDATE_TEST_INSTALLER");
    if (!dir || !*dir || !installer || !*installer)
        return 2;
    g_dir = dir;
    // SIGTERM is taken by sigtimedwait at the end.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    Log("started " + std::to_string(getpid()));

    StopSignal stop;
    SetClientUpdateCheck([&](ClientUpdateInfo& info) {
        const std::string mark = g_dir + "/offered";
        if (access(mark.c_str(), F_OK) == 0) {
            stop.Stop();  // once is enough here: no hourly round
            return false;
        }
        std::ofstream(mark) << "";
        info.version_ms = 9u << 16;
        info.installer_path = installer;
        return true;
    });
    std::string pending;
    UpdateWatchHooks watch;
    watch.swapstart_on = [] { return true; };
    watch.ask = [](const ClientUpdateInfo&) {
        Log("update question");
        return true;
    };
    watch.accept = [&](const std::string& path) { pending = path; };
    RunUpdateWatch(watch, stop);
    if (pending.empty()) {
        Log("no update");
        return 0;
    }

    ShutdownHooks h;
    h.pending_installer = [&] { return pending; };
    h.confirm_quit = [] {
        Log("quit question");
        return true;
    };
    h.server_running = [] { return true; };
    h.stop_server = [] {
        Log("server stop request");
        return 0;
    };
    h.close_panels = [] { Log("panels closed"); };
    h.recording_cells = [] { return 0; };
    h.start_launcher = [](const std::string& path) {
        Log("launcher " + std::to_string(StartUpgradeLauncherForThisProcess(path)));
    };
    h.stop_background_jobs = [] {};
    h.wait_server_gone = [](int) { return true; };
    if (!RunShutdown(h))
        return 3;
    Log("closed");
    const timespec wait{20, 0};
    Log(sigtimedwait(&term, nullptr, &wait) == SIGTERM ? "terminated" : "not ended");
    return 0;
}
