// Starting the recording server with the client, from its entry in
// config/registry.ini, [Schedora77]: Enable (not 0: the recording-plan tab
// is shown and the server started), InstallPath (the folder holding the
// program cantorel) and Port (of its Schedora interface).
//
// InstallPath must be an absolute folder holding an executable cantorel:
// the program is started by path with an argument vector, never through a
// shell, and a relative path would depend on the client's working folder.
// cantorel finds its config.ini beside itself or in CANTOREL_HOME, which it
// inherits from the client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvoro {

inline constexpr char kCantorelProgram[] = "cantorel";
// The error code of a recording server that cannot be started.
inline constexpr int kRecordingServerStartError = -70;

struct RecordingServerEntry {
    int64_t enable = 0;  // a missing file or section counts as 0
    std::string install_path;
    uint16_t port = 7777;
};
RecordingServerEntry ReadRecordingServerEntry(const std::string& config_dir);

// What the start decided for the main window.
struct RecordingServerStart {
    bool plan_tab_visible = false;
    // The server runs (or was started): the plan tab goes before settings.
    bool swap_tabs = false;
    int error = 0;  // kRecordingServerStartError: show it, the tab is hidden
    std::string program;  // the program that was (or would have been) started
};

struct RecordingServerStartHooks {
    // Null: IsCantorelRunning().
    std::function<bool()> is_running;
    // Null: RunProgram.
    std::function<int(const std::string& path, const std::vector<std::string>& arguments)> run;
};

// The program's path when install_path is an absolute folder holding an
// executable regular file cantorel; empty otherwise.
std::string CantorelProgramIn(const std::string& install_path);
// The server's arguments: "--port N" unless the port is the default one.
std::vector<std::string> CantorelArguments(uint16_t port);

// Nothing is started when the entry is disabled, its path is empty or the
// path names nothing; a path that is relative or does not hold the program,
// or a start that fails, gives kRecordingServerStartError.
RecordingServerStart StartRecordingServer(const RecordingServerEntry& entry,
                                          const RecordingServerStartHooks& hooks = {});

}  // namespace talvoro
