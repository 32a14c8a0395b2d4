// The client update check: ask the update server for its newest client
// version and, when it is newer than the running program, download its
// installer into the private update folder for the upgrade launcher.
//
// Every call blocks the calling thread for its whole exchange (libcurl on
// that thread, bounded by ClientUpdateLimits) and returns 0 or an
// AppErrorCode. Nothing is shared between calls. The installer comes only
// from the configured update host, and every failure deletes what was
// written; only an installer that arrived whole, matched the list's
// SHA-256 when the list names one and was synced to disk gets its hash file
// "<installer>.sha256", which the launcher checks before running it; and
// only over https with a checked certificate: an update offered over plain
// http is never downloaded, only its address handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app_settings.h"
#include "client_update_seam.h"

namespace talvoro {

// Time-outs and size caps of the update transfers.
struct ClientUpdateLimits {
    long connect_timeout_ms = 5000;
    // A transfer slower than 1 byte/s for this long ends (seconds).
    long low_speed_time_s = 30;
    // The update list, whole exchange.
    long list_timeout_ms = 60000;
    size_t max_list_bytes = size_t(1) << 20;
    size_t max_installer_bytes = size_t(512) << 20;
};

// Where and as whom the client asks.
struct ClientUpdateSource {
    UpdateIdentity identity;
    UpdateServerSettings server;
    ClientUpdateLimits limits;
};

// The identity and update server the settings read at start-up.
ClientUpdateSource ClientUpdateSourceOf(const ClientSettings& settings);

// The path of the list on the update server.
inline constexpr char kClientUpdateListPath[] = "Kestrane/device/CloudUpgradeFirmwareList";
// Suffix of the installer's name (50 random letters and digits before it).
inline constexpr char kInstallerSuffix[] = ".run";
inline constexpr size_t kInstallerNameChars = 50;

// A version as two words: first and second number in version_ms, third
// and fourth in version_ls, each number in 16 bits, the first of a pair high.
struct ClientVersion {
    uint32_t version_ms = 0;
    uint32_t version_ls = 0;
};
// The running program's own version (GetFileVersion).
ClientVersion RunningClientVersion();
// Up to four decimal numbers joined by "." (missing ones count 0); each
// keeps its lower 16 bits. Reading stops at the first character that is
// not part of a number or its ".".
ClientVersion ParseClientVersion(std::string_view text);
// Unsigned comparison: the high words first, then the low words.
bool IsNewerVersion(const ClientVersion& offered, const ClientVersion& own);

// Reads an update list into info: the version, host, port, file path and
// SHA-256 the list names; what the list lacks leaves its field as it was
// (a missing version reads as 0.0.0.0). A host or path longer than its
// field, or a port outside 1..65535, also leaves its field unchanged.
void ReadClientUpdateList(std::string_view text, ClientUpdateInfo& info);

// True for a path the installer may have on the update host: relative,
// non-empty segments none of which is "." or ".." (also when
// percent-encoded), no query, fragment, scheme, back-slash or control
// character.
bool IsInstallerFilePath(std::string_view path);

// -23 when an identity text is empty or the server is unusable (nothing
// sent), -34 without a libcurl handle, -14 when the transfer fails, takes
// too long, exceeds max_list_bytes or is answered outside 200..299;
// otherwise 0 and the body in *text ("" when it was empty).
int FetchClientUpdateList(const ClientUpdateSource& source, std::string* text);

// Sets info.query_flag to 0, fetches the list (its error is returned
// unchanged), -23 for an empty list, else reads it into info and returns 0.
int QueryClientUpdate(const ClientUpdateSource& source, ClientUpdateInfo& info);

// A new installer path in the private update folder: the folder, "/",
// kInstallerNameChars random letters and digits, kInstallerSuffix. Empty
// when there is no private folder.
void MakeInstallerPath(ClientUpdateInfo& info);

// Downloads the installer info names into a new file at a new installer
// path. -23 (nothing fetched, no file) when host, file path or port are
// missing, the host is not the configured update host, the file path is not
// an IsInstallerFilePath or the named SHA-256 is not 64 hexadecimal digits;
// -31 (nothing fetched, no file) over plain http, with info.manual_url
// naming the installer's address, as no hash that came that way can vouch
// for a program the client would run; -57 when the file cannot be made, written or synced; -34 without a
// libcurl handle; -14 when the transfer fails, is answered outside
// 200..299, arrives short of its Content-Length, exceeds
// max_installer_bytes or does not match the named SHA-256. After every
// failure neither the file nor a hash file remains and the installer path
// is empty.
int DownloadClientUpdate(const ClientUpdateSource& source, ClientUpdateInfo& info);

// Queries the list (its result is not consulted: after a failure the
// version stays what the caller put there) and, when the version offered
// is newer than own, downloads the installer. True when it now lies at
// info.installer_path.
bool CheckClientUpdate(const ClientUpdateSource& source, ClientUpdateInfo& info,
                       ClientVersion own = RunningClientVersion());

// The check for the client core's seam (SetClientUpdateCheck); source is
// asked at every check.
ClientUpdateCheck MakeClientUpdateCheck(std::function<ClientUpdateSource()> source);

}  // namespace talvoro
