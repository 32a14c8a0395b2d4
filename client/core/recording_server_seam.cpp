/*
 * Keeps one process-wide set of recording-server calls behind a mutex and hands out copies, so
 * that callers run them without holding the lock, and reads the server's port from an ini file.
 */
#include "recording_server_seam.h"

#include <mutex>

#include "common_helpers.h"
#include "system/ini_file.h"

namespace talvoro {

namespace {
std::mutex g_mutex;
RecordingServerSeam g_seam;
}  // namespace

void SetRecordingServerSeam(RecordingServerSeam seam)
{
    std::lock_guard lock(g_mutex);
    g_seam = std::move(seam);
}

RecordingServerSeam GetRecordingServerSeam()
{
    std::lock_guard lock(g_mutex);
    return g_seam;
}

bool RecordingServerRunning()
{
    const RecordingServerSeam seam = GetRecordingServerSeam();
    return seam.is_running ? seam.is_running() : IsCantorelRunning();
}

uint16_t ReadSchedoraPort(const std::string& config_dir)
{
    platform::IniFile ini;
    if (!ini.Load(config_dir + "/" + kRecordingServerKeyFile))
        return kDefaultSchedoraPort;
    const int64_t port = ini.GetInt(kRecordingServerSection, "Port", kDefaultSchedoraPort);
    // Tested at full width before narrowing, as 65537 would otherwise pass as port 1.
    return port >= 1 && port <= 65535 ? uint16_t(port) : kDefaultSchedoraPort;
}

}  // namespace talvoro
