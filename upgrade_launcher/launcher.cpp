#include "launcher.h"

#include <climits>

#include "system/update_folder.h"

namespace swapstart {

namespace {

// Uninstaller beside the client, run before the installer in the
// four-argument form; both run silently.
constexpr const char* kUninstaller = "uninst.exe";
constexpr const char* kSilent = "/S";

// A process id as Linux has them: decimal digits only, 1 and up. Anything
// else (a sign, 0, text) would make kill() reach a whole process group or
// a process the caller never named.
bool ParsePid(const std::string& text, pid_t* pid)
{
    if (text.empty() || text.size() > 10)
        return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > INT_MAX)
        return false;
    *pid = pid_t(v);
    return true;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args, SwapstartCommandLine* out)
{
    if (args.size() < 2)
        return ParseResult::kNothing;
    SwapstartCommandLine c;
    c.installer = args[0];
    c.client = args[1];
    if (args.size() == 3 && !ParsePid(args[2], &c.client_pid))
        return ParseResult::kMalformed;
    c.uninstall_first = args.size() == 4;
    *out = c;
    return ParseResult::kRun;
}

std::string HashFileOf(const std::string& installer) { return platform::InstallerHashFile(installer); }

std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || name.empty())
        return {};
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += name;
    // A path cut to fit would name another file: none at all instead.
    return path.size() < PATH_MAX ? path : std::string();
}

int RunSwapstart(const std::vector<std::string>& args, System& system)
{
    SwapstartCommandLine c;
    if (ParseCommandLine(args, &c) != ParseResult::kRun)
        return 0;
    const std::string folder = system.CurrentFolder();
    const std::string client = JoinPath(folder, c.client);
    if (c.client_pid) {
        // The client is closing by itself; give it a second first.
        system.Sleep(1000);
        if (!client.empty())
            system.EndProcess(c.client_pid, client);
    }
    const InstallerCheck check = system.CheckInstaller(c.installer);
    if (check != InstallerCheck::kPassed) {
        if (check == InstallerCheck::kRefused) {
            system.Remove(c.installer);
            system.Remove(HashFileOf(c.installer));
        }
        // The client closed for this update; without it the user would be
        // left with nothing running.
        if (!client.empty())
            system.Start(client, {});
        return 0;
    }
    if (c.uninstall_first) {
        // The installer must not run while files are still being removed.
        const std::string uninstaller = JoinPath(folder, kUninstaller);
        const pid_t pid = uninstaller.empty() ? -1 : system.Start(uninstaller, {kSilent});
        if (pid >= 0)
            system.WaitFor(pid, kUninstallerWaitMs);
    }
    const pid_t installer = system.Start(c.installer, {kSilent});
    if (installer < 0)
        return 0;  // the client stays closed and the installer stays for another try
    system.WaitFor(installer, -1);
    if (!client.empty())
        system.Start(client, {});
    system.Remove(c.installer);
    system.Remove(HashFileOf(c.installer));
    return 0;
}

}  // namespace swapstart
