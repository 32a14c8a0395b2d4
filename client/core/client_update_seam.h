// The seam to the client update check. The client core's update watcher
// asks through it whether a newer client has been downloaded; the program
// installs the real check (client/update's MakeClientUpdateCheck) at
// start-up, tests install their own. Without a check nothing is asked and
// the answer is always "no update".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace talvoro {

// Byte limit of the host and file-path texts of an update list.
inline constexpr size_t kClientUpdateTextBytes = 259;

// The result of one check; the caller makes a fresh one for each check.
struct ClientUpdateInfo {
    uint32_t version_ms = 0;  // new version: first number in the upper 16 bits, second in the lower
    uint32_t version_ls = 0;  // third number in the upper 16 bits, fourth in the lower
    int32_t query_flag = 0;  // the watcher sets 1 before a check; every query sets it to 0
    uint16_t port = 0;  // of the download server
    std::string host;  // of the download server, UTF-8, at most kClientUpdateTextBytes
    std::string file_path;  // of the installer on that server, UTF-8, at most kClientUpdateTextBytes
    // The installer's SHA-256 as the list names it (hexadecimal); empty when
    // the list names none.
    std::string sha256;
    // Where the downloaded installer lies (UTF-8); its SHA-256 is in the file
    // of the same name plus ".sha256" beside it.
    std::string installer_path;
    // A newer client offered over plain http: where to get it by hand.
    // Nothing was downloaded, as nothing but a checked TLS connection can
    // vouch for a program the client would run.
    std::string manual_url;
};

// True when a newer client's installer now lies at info.installer_path.
// Blocks the calling thread for the whole exchange.
using ClientUpdateCheck = std::function<bool(ClientUpdateInfo& info)>;

// Installs the process's check (null removes it); any thread may call.
void SetClientUpdateCheck(ClientUpdateCheck check);
// Runs the installed check on the calling thread; false without one.
bool RunClientUpdateCheck(ClientUpdateInfo& info);

}  // namespace talvoro
