// Small functions shared by the client's panels: formatting, address
// checks, time conversions, HTML export of a list, random texts, the cloud
// host choice, the libcurl write callback and program start. All run on the
// calling thread. The GUI forms (images, save dialog, media thumbnail) live
// in ui/ and use the GUI-free parts below.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

// Start-up: program folder (TALVORO_HOME overrides), made the current
// folder; the language choice and update identity through the hooks;
// libcurl initialised. Returns 0.
struct AppEnvironmentHooks {
    std::function<void()> select_language;
    std::function<void()> read_update_identity;
};
int InitAppEnvironment(const AppEnvironmentHooks& hooks = {});
// The folder set by InitAppEnvironment (empty before).
const std::string& AppProgramDir();

// The recording server holds its named lock while it runs.
bool IsCantorelRunning();
inline constexpr const char* kCantorelLockName = "Cantorel_77";

// "<name>_v<a>.<b>.<c>.<d>" from the two 32-bit version words (most
// significant first, each high half first).
std::string FormatVersionedTitle(std::string_view name, uint32_t version_ms, uint32_t version_ls);
// The program's own version; other files carry none on Linux (false).
bool GetFileVersion(const std::string& path, uint32_t* version_ms, uint32_t* version_ls);

// "1023 B", "1.5 KB", "1024 KB": two decimals, halves up, after the division.
std::string FormatByteSize(uint64_t bytes);
void StripLineFeeds(std::string& text);

struct FitBox {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// The size scaled down into the box when larger, keeping the aspect, and
// centred; the result is relative to the box's top-left corner.
FitBox FitRect(const FitBox& box, int width, int height);

// MD5 of the bytes as 32 upper-case hexadecimal characters.
std::string DigestText(const void* data, size_t length);

bool IsValidIpFormat(std::string_view text);
bool IsValidIpAddress(std::string_view text);
// mask: first octet in the high byte.
bool IsValidSubnetMask(uint32_t mask);

// Milliseconds since the system started (monotonic).
uint64_t GetTickCount64Shared();
// Kept for callers that branch on the old Windows version; always true.
bool IsVistaOrLater();

// UserRights of a privilege: 0 all bits, 1 0x3FF, 2 0xF8, 3 0x88, else 0.
uint32_t UserRightsForPrivilege(int privilege);

// The path of an image file of the folder "image", or "" for a name that
// is not a plain file name.
std::string AppImagePath(std::string_view file_name);

// Starts the program with an argument vector (no shell), its own folder as
// working folder; the child is reaped when it ends. 0, 87 without a path,
// else the errno of the start.
int RunProgram(const std::string& path, const std::vector<std::string>& arguments = {});
// Waits for the child on a thread of its own, so that it leaves no zombie.
void ReapChild(pid_t pid);
// Shows the folder holding path in the desktop's file manager.
int OpenFolderAndSelect(const std::string& path);

// A recording's cover picture: the path with its extension replaced by
// ".cover" (the path and ".cover" when its name has no extension).
std::string CoverPathOf(const std::string& path);

// A list as the user sees it: column titles and rows of cell texts (UTF-8).
struct ListContent {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};
// The HTML page of the list; cell texts are escaped.
std::string ListToHtml(const ListContent& list);
// 1 when the path is empty, else 0 or the errno of writing the file.
int ExportListToHtml(const ListContent& list, const std::string& path);

// The proposed name of a save-file dialog: local time "%Y_%m_%d_%H_%M_%S".
std::string DefaultSaveFileName(time_t now);

// count characters of "0-9A-Za-z" from the system's random source.
std::string RandomAlphanumeric(size_t count);

struct DateTime {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// Local time (daylight saving decided by the system). 0, or 1 when the
// year is 0 or a field is out of range.
int DateTimeToTime64(const DateTime& dt, int64_t* out);
// 0, or 1 when the value is not above 0 or cannot be converted.
int Time64ToDateTime(int64_t seconds, DateTime* out);

// cloud_server 1: first host, port 8080; 2: second host, 8090; otherwise
// by the language id ("0804": first host).
struct CloudHosts {
    std::string first = "cloud1.talvoro.example";
    std::string second = "cloud2.talvoro.example";

    bool operator==(const CloudHosts&) const = default;
};
std::string GetCloudHost(int cloud_server, std::string_view language_id, const CloudHosts& hosts = {});
int GetCloudPort(int cloud_server, std::string_view language_id);

// libcurl's write callback. With a file descriptor the bytes go to the
// file; otherwise they are appended to the buffer, which grows in steps of
// 1024 bytes. Returns the bytes taken (fewer makes libcurl stop).
struct DownloadBuffer {
    uint32_t capacity = 0;
    uint32_t free = 0;
    int fd = -1;
    uint8_t* buffer = nullptr;  // malloc'd; the caller frees it
    uint32_t Used() const { return capacity - free; }
};
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* download_buffer);

// Of the folders given, the one with the most space free for the user
// ("" when none can be read); whether a folder is writable.
std::string GetLargestFixedDrive(const std::vector<std::string>& folders);
bool IsDriveWritable(const std::string& folder);

// The rounding of the grid layouts: to the nearest whole number, halves
// away from zero (2.5 gives 3, -2.5 gives -3).
int RoundHalfAway(double x);

}  // namespace talvoro
