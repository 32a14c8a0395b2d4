// talvoro: the operator client. Start-up: crash reports, one instance per
// user, the program folder and language, the database, the library start
// on its own thread, the login, the settings, the device registry, the
// main window and its panels, the background jobs, the recording server,
// then the purge, cloud and update threads. The close (caption button,
// an accepted update, SIGTERM) runs the shut-down; the process then ends
// with 0 at once.
//
// Where no one can answer a message box (the offscreen platform) boxes go
// to stderr and take their default button. TALVORO_GRAB names a PNG file
// that gets a grab of the main window when SIGTERM or SIGUSR1 arrives
// (SIGUSR1 only grabs). TALVORO_FIRST_PICTURE names a file that gets the
// CLOCK_MONOTONIC time (seconds) at which a live cell first painted a
// picture, and a line more as each other cell paints its first (the
// start-up benchmark reads them).
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include <cinevok.h>
#include <muxwell.h>
#include <omnivane.h>

#include "alarm_panel.h"
#include "album_panel.h"
#include "playback_tab.h"
#include "live_page.h"
#include "live_recorder.h"
#include "export_job.h"
#include "app_lifecycle.h"
#include "app_settings.h"
#include "app_widgets.h"
#include "background_jobs.h"
#include "busy_indicator.h"
#include "client_update.h"
#include "cloud_dialog_hooks.h"
#include "cloud_web_dialog.h"
#include "cloud_seam.h"
#include "common_helpers.h"
#include "device_registry.h"
#include "device_settings.h"
#include "device_settings_library.h"
#include "gui_call_queue.h"
#include "language.h"
#include "live_executors.h"
#include "local_database.h"
#include "login_dialog.h"
#include "main_window.h"
#include "message_box.h"
#include "message_hub.h"
#include "omnivane_device_access.h"
#include "op_log.h"
#include "plan_video_dlg.h"
#include "device_dialog_hooks.h"
#include "device_list_workers.h"
#include "device_settings_bridge.h"
#include "devmgr_dlg.h"
#include "transfer_commands.h"
#include "neighbour_prober.h"
#include "probe_engine.h"
#include "qr_code_dlg.h"
#include "qt_message_box.h"
#include "recording_server_seam.h"
#include "recording_server_start.h"
#include "registry_schedora.h"
#include "schedora_client.h"
#include "single_instance.h"
#include "system/crash_handler.h"
#include "user_store.h"
#include "video_surface.h"
#include "window_assembly.h"

using namespace talvoro;

namespace {

constexpr int kOpLogLogin = 0;

// Boxes nobody can see: their text on stderr, the default answer.
class StderrPresenter : public MessageBoxPresenter {
public:
    int Present(QWidget*, const MessageBoxModel& box) override
    {
        std::fprintf(stderr, "talvoro: %s\n", box.text.c_str());
        return box.default_button;
    }
};

int g_term_pipe[2] = {-1, -1};

// The pipe's bytes: what the main loop is asked to do.
constexpr char kTermByte = 1;
constexpr char kGrabByte = 2;

void OnTerm(int)
{
    const char c = kTermByte;
    (void)!write(g_term_pipe[1], &c, 1);
}

void OnGrabSignal(int)
{
    const char c = kGrabByte;
    (void)!write(g_term_pipe[1], &c, 1);
}

// The main window as a PNG at TALVORO_GRAB, when set; written beside it
// first, so a reader never sees half a file.
void GrabWindow(QWidget& window)
{
    const char* grab = std::getenv("TALVORO_GRAB");
    if (!grab || !*grab)
        return;
    const QString path = QString::fromLocal8Bit(grab);
    const QString part = path + QStringLiteral(".part");
    if (window.grab().save(part, "PNG"))
        std::rename(part.toLocal8Bit().constData(), grab);
}

bool Offscreen() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

// TALVORO_FIRST_PICTURE: the moment of the first painted picture, then a
// line for each further cell's first, written beside the file first, so a
// reader never sees half of it.
void MarkFirstPicture()
{
    const char* mark = std::getenv("TALVORO_FIRST_PICTURE");
    if (!mark || !*mark)
        return;
    const std::string path = mark;
    // The hook is copied for each call: the lines live apart.
    auto lines = std::make_shared<std::string>();
    VideoSurface::OnFirstPicturePainted([path, lines](int) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[48];
        std::snprintf(line, sizeof line, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        *lines += line;
        const std::string part = path + ".part";
        if (std::FILE* f = std::fopen(part.c_str(), "w")) {
            std::fputs(lines->c_str(), f);
            if (std::fclose(f) == 0)
                std::rename(part.c_str(), path.c_str());
        }
    });
}

}  // namespace

int main(int argc, char** argv)
{
    platform::InstallCrashHandler("Talvoro");
    // The cloud pages' browser (Qt WebEngine) needs its OpenGL sharing, and
    // as root its sandbox off, before QApplication starts.
    PrepareCloudWebPages();
    QApplication app(argc, argv);
    MarkFirstPicture();
    const bool web_pages = InitCloudWebPages();
    app.setQuitOnLastWindowClosed(false);

    SingleInstance instance("Talvoro");
    if (!instance.Claim())
        return 0;
    // SIGTERM from here on waits in the pipe until the window can close.
    // Close-on-exec: the programs the client starts must not hold the pipe.
    if (pipe2(g_term_pipe, O_CLOEXEC) == 0) {
        std::signal(SIGTERM, OnTerm);
        std::signal(SIGUSR1, OnGrabSignal);
    }

    StderrPresenter stderr_boxes;
    QtMessageBoxPresenter qt_boxes;
    MessageBoxPresenter* const boxes = Offscreen() ? static_cast<MessageBoxPresenter*>(&stderr_boxes) : &qt_boxes;
    SetMessageBoxPresenter(boxes);

    ClientSettings settings(SettingsEnvironment::ForProgram());
    AppEnvironmentHooks hooks;
    hooks.select_language = [] { SelectLanguage(); };
    hooks.read_update_identity = [&settings] { settings.ReadUpdateIdentity(); };
    InitAppEnvironment(hooks);
    if (!ClientLanguage().LanguageFound()) {
        boxes->Present(nullptr, MakeMessageBox("", kNoLanguageFileMessage, mb::kOk | mb::kIconError));
        return 0;
    }
    GetLocalDatabase();

    // The library start: device workers and the probe wait for its latch.
    LibraryStartSteps steps;
    steps.converter_initialize = [] { return Converter_Initialize(); };
    steps.drsa_startup = [] { return DRSA_StartUp(); };
    steps.load_device_settings = [] { return LoadOmnivaneAndInitFunction(); };
    steps.set_attribute = [](int a, int v) { return DRSA_SetAttribute(a, v); };
    steps.cinevok_create = [] { return Cinevok_Create(); };
    std::thread library([steps] { RunLibraryStart(steps); });
    library.detach();

    // The seams to the other components.
    settings.ReadCloudSettings();
    SetCloudClientFactory(MakeCloudRequestFactory(settings.CloudSettings(), DeviceRecordBinding()));
    SetClientUpdateCheck(MakeClientUpdateCheck([&settings] { return ClientUpdateSourceOf(settings); }));
    const std::string config_dir = settings.ConfigPath().substr(0, settings.ConfigPath().rfind('/'));
    const RecordingServerEntry server = ReadRecordingServerEntry(config_dir);
    SchedoraEndpoint endpoint;
    endpoint.port = server.port;
    SetSchedoraEndpoint(endpoint);
    InstallRecordingServerSeam([] { return CurrentSchedoraEndpoint(); });

    // The login; automatic login skips the dialog.
    UserStoreEnv user_env;
    user_env.settings = [&settings] { return settings.Settings(); };
    user_env.cloud_hosts = settings.CloudSettings().hosts;
    LoginModelEnv login_env;
    login_env.users = user_env;
    login_env.write_language_choice = [&settings](const std::string& id) { return settings.WriteLanguageChoice(id); };
    login_env.select_language = [] { SelectLanguage(); };
    settings.ReadSettings();
    {
        LoginDialog login(login_env);
        bool automatic = false;
        if (const int rc = login.LoadLoginUsers(&automatic)) {
            ShowErrorBox(rc, nullptr);
            return 0;
        }
        // SIGTERM at the login (a session ending, a service manager) ends
        // the program: there is no window to close yet, and nothing to shut
        // down but what a cancelled login leaves.
        bool terminated = false;
        std::unique_ptr<QSocketNotifier> at_login;
        if (g_term_pipe[0] >= 0 && !automatic) {
            at_login = std::make_unique<QSocketNotifier>(g_term_pipe[0], QSocketNotifier::Read);
            QObject::connect(at_login.get(), &QSocketNotifier::activated, [&terminated] {
                char c = 0;
                if (read(g_term_pipe[0], &c, 1) == 1 && c == kTermByte) {
                    terminated = true;
                    QCoreApplication::exit(0);  // ends every loop running, the dialog's and its boxes'
                }
            });
        }
        if (!automatic && (login.exec() != QDialog::Accepted || terminated))
            return 0;
    }
    settings.ReadSettings();
    // Local recordings and exports a killed client or a power cut left
    // unfinished (exports lie wherever the operator put them: a list says where).
    RecoverLocalRecordings(settings.Settings().record_path);
    SetExportListFolder(config_dir + "/open_exports");
    RecoverListedFiles(ExportListFolder());
    settings.ReadAlarmColors();
    settings.ReadDefaultUsers();
    settings.ReadOnvifBindExclusions();

    // The device registry and the user list.
    auto context = std::make_shared<DeviceContext>();
    context->access = &OmnivaneDeviceAccess();
    context->settings = &DeviceSettingsLibrary();
    context->probe_config = &TarnlinkProbeConfigAccess();
    context->app_settings = [&settings] { return settings.Settings(); };
    auto users = std::make_unique<UserList>();
    DeviceRegistryOptions options;
    options.context = context;
    options.current_user_id = [] { return CurrentUser().id; };
    options.users = users.get();
    options.cloud_hosts = settings.CloudSettings().hosts;
    auto registry = std::make_unique<DeviceRegistry>(options);
    registry->LoadPreviews();
    registry->LoadAreas();
    registry->LoadDevices();
    registry->StartReaper();
    registry->RenameDefaultArea(CtrlText(kDefaultAreaTextId));
    UserStore(user_env).LoadUsers(*users);

    // The main window.
    QtMessageHub hub;
    hub.Install();
    StopSignal stop_threads;
    std::string pending_installer;  // written by the update watcher before it asks to close
    std::mutex pending_mutex;
    bool no_question = false;  // SIGTERM: the shut-down runs without box 356
    bool shut_down = false;
    MainWindow* window_ptr = nullptr;

    MainWindowEnv env;
    env.hub = &hub;
    env.registry = registry.get();
    env.users = users.get();
    env.settings = &settings;
    env.user_store = user_env;
    env.login = login_env;
    env.on_close = [&] {
        if (shut_down)
            return true;
        ShutdownHooks h;
        h.pending_installer = [&] {
            std::lock_guard lock(pending_mutex);
            return pending_installer;
        };
        h.confirm_quit = [&] {
            return no_question ||
                   ShowMessageBox(kMsgStringTable, window_ptr, kQuitQuestionTextId,
                                  mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) == kIdYes;
        };
        h.show_busy = [&] {
            window_ptr->HidePanels();
            window_ptr->repaint();
            ShowBusyIndicator(window_ptr);
        };
        h.write_op_log = [&](int action) { window_ptr->WriteOpLog(action); };
        h.stop_threads = [&] { stop_threads.Stop(); };
        h.stop_server = [] {
            schedora::GlobalFlagRequest request;
            request.GlobalFlag = 2;
            return SchedoraSetGlobalFlag(request);
        };
        h.close_panels = [&] { window_ptr->ClosePanels(); };
        h.drain_panels = [&](int ms) {
            QElapsedTimer waited;
            waited.start();
            while (registry && registry->HeldSessions() > 0 && waited.elapsed() < ms) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        h.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        h.start_launcher = [](const std::string& installer) { StartUpgradeLauncherForThisProcess(installer); };
        h.destroy_registry = [&] {
            registry.reset();
            users.reset();
        };
        h.release_libraries = [] {
            Converter_Release();
            Cinevok_Destroy();
        };
        h.hide_busy = [] { HideBusyIndicator(); };
        shut_down = RunShutdown(h);
        if (shut_down)
            QApplication::quit();
        return shut_down;
    };
    WindowAssemblyEnv parts;
    parts.settings = &settings;
    parts.registry = registry.get();
    parts.context = context.get();
    parts.users = &users;
    parts.user_env = user_env;
    parts.hub = &hub;
    parts.settings_window = LibrarySettingsWindowCalls();
    parts.web_pages = web_pages;
    parts.plan_endpoint = [] { return CurrentSchedoraEndpoint(); };
    parts.config_dir = config_dir;
    WindowAssembly assembly(std::move(parts));
    assembly.FillWindowEnv(env);
    MainWindow window(std::move(env));
    GuiCallQueue gui_calls;
    window_ptr = &window;
    instance.OnRaise([&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
    assembly.InstallPanels(window);
    SetVersionedTitle(&window);
    window.SetUserName(CurrentUser().name);
    window.WriteOpLog(kOpLogLogin);

    RegisterLiveJobExecutors(BackgroundJobs());
    StartBackgroundJobs();
    assembly.InstallPlanTab(window, StartRecordingServer(server));
    window.Start();
    window.show();

    // The three threads beside the window.
    const int purge_months = settings.Settings().applog_alive;
    std::thread purge([purge_months] { PurgeOpLog(purge_months); });
    std::thread cloud;
    if (settings.Settings().cloud_account) {
        CloudSyncHooks ch;
        UserList* list = users.get();
        DeviceRegistry* reg = registry.get();
        ch.relogin = [list, user_env] {
            auto ref = std::make_shared<UserRef>();
            int done = 0;
            CloudLoginStep step;
            step.result = UserStore(user_env).CloudReLogin(*list, ref.get(), &done);
            step.done = done != 0;
            if (*ref) {
                const UserRecord r = ref->Record();
                step.has_user = true;
                step.user_id = r.id;
                step.name = r.name;
                step.hold = ref;
            }
            return step;
        };
        ch.mark_area_added = [list](int32_t id) {
            bool was_clear = false;
            list->Update(id, [&](UserRecord& r) {
                was_clear = r.cloud_area_added == 0;
                r.cloud_area_added = 1;
            });
            return was_clear;
        };
        ch.add_cloud_area = [reg](const std::string& name, int32_t id, int32_t* area) {
            return reg->AddCloudArea(name, id, area);
        };
        ch.load_cloud_devices = [reg](const std::string& name, int32_t id, int32_t area) {
            return reg->LoadCloudDevices(name, id, area, true);
        };
        ch.deleted = [list](int32_t id) { return !list->Find(id); };
        ch.refused = [&window](int32_t area, int code) {
            PostRelayMessage(0, kUmDeviceListChanged, area, 5);
            ShowErrorBox(code, &window);
        };
        cloud = std::thread([ch, &stop_threads] { RunCloudSync(ch, stop_threads); });
    }
    UpdateWatchHooks uh;
    uh.swapstart_on = [&settings] { return settings.Settings().Swapstart != 0; };
    uh.ask = [&window, boxes](const ClientUpdateInfo& info) {
        const std::string text = UpdateQuestionText(info, MsgText(kUpdateFoundTextId), MsgText(kUpdateNowTextId));
        return boxes->Present(&window, MakeMessageBox(MsgText(130), text,
                                                      mb::kYesNo | mb::kIconQuestion | mb::kDefButton2)) == kIdYes;
    };
    uh.tell = [&window, boxes](const ClientUpdateInfo& info) {
        boxes->Present(&window, MakeMessageBox(MsgText(130), UpdateByHandText(info, MsgText(kUpdateByHandTextId)),
                                               mb::kOk | mb::kIconInformation));
    };
    uh.accept = [&](const std::string& installer) {
        {
            std::lock_guard lock(pending_mutex);
            pending_installer = installer;
        }
        gui_calls.Post([&window] { window.close(); });
    };
    std::thread update([uh, &stop_threads] { RunUpdateWatch(uh, stop_threads); });

    // SIGTERM closes like the caption button, without the question.
    if (g_term_pipe[0] >= 0) {
        auto* notifier = new QSocketNotifier(g_term_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] {
            char c = 0;
            if (read(g_term_pipe[0], &c, 1) != 1)
                return;
            GrabWindow(window);
            if (c != kTermByte)
                return;
            no_question = true;
            window.close();
        });
    }

    app.exec();
    stop_threads.Stop();
    update.join();
    if (cloud.joinable())
        cloud.join();
    purge.join();
    std::fflush(nullptr);
    // Workers of the device library may still run: no clean-up of globals.
    std::_Exit(0);
}
