/*
 * Reads the recording server's entry, finds its program on disk and starts it unless it is running
 * already. The entry from ReadRecordingServerEntry goes into StartRecordingServer, which checks
 * the path, builds the arguments and returns what the main window should show. Nothing is kept
 * between calls.
 */
#include "recording_server_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common_helpers.h"
#include "system/ini_file.h"
#include "recording_server_seam.h"

namespace talvoro {

RecordingServerEntry ReadRecordingServerEntry(const std::string& config_dir)
{
    RecordingServerEntry entry;
    // Set before the key file is loaded, so a file that fails to load still leaves a port, with
    // enable 0 and an empty path.
    entry.port = ReadSchedoraPort(config_dir);
    platform::IniFile ini;
    if (!ini.Load(config_dir + "/" + kRecordingServerKeyFile))
        return entry;
    entry.enable = ini.GetInt(kRecordingServerSection, "Enable", 0);
    entry.install_path = ini.Get(kRecordingServerSection, "InstallPath");
    return entry;
}

std::string CantorelProgramIn(const std::string& install_path)
{
    if (install_path.empty() || install_path[0] != '/')
        return {};
    struct stat folder{};
    if (stat(install_path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return {};
    std::string program = install_path;
    // Both /opt/rec and /opt/rec/ give /opt/rec/cantorel.
    if (program.back() != '/')
        program += '/';
    program += kCantorelProgram;
    struct stat file{};
    if (stat(program.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || access(program.c_str(), X_OK) != 0)
        return {};
    return program;
}

std::vector<std::string> CantorelArguments(uint16_t port)
{
    if (port == kDefaultSchedoraPort)
        return {};
    return {"--port", std::to_string(port)};
}

RecordingServerStart StartRecordingServer(const RecordingServerEntry& entry, const RecordingServerStartHooks& hooks)
{
    RecordingServerStart result;
    result.plan_tab_visible = entry.enable != 0;
    if (entry.enable == 0 || entry.install_path.empty())
        return result;
    struct stat st{};
    if (entry.install_path[0] == '/' && stat(entry.install_path.c_str(), &st) != 0)
        return result;  // names nothing: the server is not installed here
    result.program = CantorelProgramIn(entry.install_path);
    // A relative path gets this far, because the stat above is made only for absolute ones, and
    // ends in the error below.
    int rc = result.program.empty() ? 87 : 0;
    // A server that is already running counts as success without a second start.
    if (rc == 0 && !(hooks.is_running ? hooks.is_running() : IsCantorelRunning())) {
        const std::vector<std::string> args = CantorelArguments(entry.port);
        rc = hooks.run ? hooks.run(result.program, args) : RunProgram(result.program, args);
    }
    if (rc != 0) {
        result.plan_tab_visible = false;
        result.error = kRecordingServerStartError;
        return result;
    }
    result.swap_tabs = true;
    return result;
}

}  // namespace talvoro
