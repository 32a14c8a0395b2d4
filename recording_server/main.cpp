// cantorel: the recording server, run in the foreground by systemd or a
// terminal. Logs to stderr; ends on SIGTERM, SIGINT or Schedora Operate 18
// with GlobalFlag 2.
//
//   cantorel [--port N]      N: the Schedora port on 127.0.0.1 (7777; 0 any free)
//
// Settings (config.ini) and the database (Schedora.db) live beside the
// program, or in $CANTOREL_HOME when set; so does the lock that keeps a
// second server off them. Exit status 1 when it does not start.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cantorel_server.h"
#include "library_bindings.h"
#include "server_log.h"
#include "system/crash_handler.h"
#include "system/folder_lock.h"
#include "system/named_lock.h"
#include "system/program_dir.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: cantorel [--port N]\n");
    return 2;
}

bool ParsePort(const char* text, std::string* port)
{
    if (!text || !*text || std::strlen(text) > 5 || std::strspn(text, "0123456789") != std::strlen(text) ||
        std::stoul(text) > 65535)
        return false;
    *port = text;
    return true;
}

// False, with the reason logged, when another holder has it or it cannot
// be made.
template <typename Lock>
bool TakeLock(Lock& lock, const std::string& path, const std::string& when_held)
{
    if (lock.TryAcquire())
        return true;
    if (errno == EWOULDBLOCK)
        cantorel::LogEvent("%s (%s is held); not starting", when_held.c_str(), path.c_str());
    else
        cantorel::LogEvent("lock %s cannot be made: %s; not starting", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    cantorel::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            if (!ParsePort(argv[++i], &options.port))
                return Usage();
        } else {
            return Usage();
        }
    }

    options.program_dir = platform::ProgramDir("CANTOREL_HOME");
    // One server per data folder, whoever starts it in whichever session:
    // a second one would record the same channels into the same index and
    // take the files the first is writing for interrupted ones. Held on the
    // folder itself, which no cleaning of files can take away.
    platform::FolderLock data_lock(options.program_dir);
    if (!TakeLock(data_lock, options.program_dir, "another cantorel uses the data folder " + options.program_dir))
        return 1;
    // The session's lock, by which the client tells that the server runs.
    const std::string session_lock_path = platform::NamedLock::PathFor(cantorel::kServerLockName);
    platform::NamedLock lock(cantorel::kServerLockName);
    if (!TakeLock(lock, session_lock_path, "another instance runs in this session"))
        return 1;

    // The stop signals are taken through a descriptor by this thread only;
    // every thread started below inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    const int close_fd = eventfd(0, EFD_CLOEXEC);
    if (signal_fd < 0 || close_fd < 0) {
        cantorel::LogEvent("cannot set up the stop signals: %s", std::strerror(errno));
        return 1;
    }

    if (chdir(options.program_dir.c_str()) != 0) {
        cantorel::LogEvent("program folder %s: %s", options.program_dir.c_str(), std::strerror(errno));
        return 1;
    }
    platform::InstallCrashHandler("Cantorel");

    // The libraries live beside the program (not in $CANTOREL_HOME).
    const std::string library_folder = platform::ProgramDir();
    std::string why;
    auto devices = cantorel::LoadDeviceLibrary(library_folder, &why);
    if (!why.empty())
        cantorel::LogEvent("%s", why.c_str());
    why.clear();
    auto converter = cantorel::LoadConverterLibrary(library_folder, &why);
    if (!why.empty())
        cantorel::LogEvent("%s", why.c_str());
    if (!devices || !converter)
        cantorel::LogEvent("the plan is kept and served, but nothing is recorded");
    options.device_access = devices.get();
    options.converter = converter.get();

    options.on_close_request = [close_fd] {
        const uint64_t one = 1;
        (void)!write(close_fd, &one, sizeof one);
    };
    cantorel::CCantorelServer server(options);
    if (!server.Start())
        return 1;

    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {close_fd, POLLIN, 0}};
        const int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == ssize_t(sizeof info))
                cantorel::LogEvent("signal %s received", sigabbrev_np(int(info.ssi_signo)));
            break;
        }
        if (fds[1].revents & POLLIN)
            break;
    }
    server.Close();
    close(signal_fd);
    close(close_fd);
    return 0;
}
