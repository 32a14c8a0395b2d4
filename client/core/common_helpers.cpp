/*
 * Holds free-standing helpers that report failure through their return values: errno numbers,
 * small codes, false, or empty texts. The one variable they share is the program folder, which
 * InitAppEnvironment sets without a lock and which AppProgramDir and AppImagePath read, so
 * InitAppEnvironment belongs at start-up, before other threads run. OpenFolderAndSelect first asks
 * the file manager and falls back to RunProgram, which passes each started child to ReapChild.
 */
#include "common_helpers.h"
#include "system/new_file.h"

#include <system/named_lock.h>
#include <system/program_dir.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; started children are given this environment.
extern char** environ;

namespace talvoro {

namespace {

std::string g_program_dir;

// The program's version: major, minor, revision, build.
constexpr uint16_t kVersion[4] = {1, 0, 0, 1};

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".", so the result can be used as a
// folder in each case.
std::string Dirname(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int InitAppEnvironment(const AppEnvironmentHooks& hooks)
{
    // The folder is set before the hooks run, so they can already use AppProgramDir.
    g_program_dir = platform::ProgramDir("TALVORO_HOME");
    if (!g_program_dir.empty() && chdir(g_program_dir.c_str()) != 0) {
        // Relative paths are always made from the program folder, so a
        // failed change of the current folder only matters to the shell.
    }
    if (hooks.select_language)
        hooks.select_language();
    if (hooks.read_update_identity)
        hooks.read_update_identity();
    curl_global_init(CURL_GLOBAL_ALL);
    return 0;
}

const std::string& AppProgramDir() { return g_program_dir; }

bool IsCantorelRunning() { return platform::NamedLock::IsHeld(kCantorelLockName); }

std::string FormatVersionedTitle(std::string_view name, uint32_t ms, uint32_t ls)
{
    char v[64];
    std::snprintf(v, sizeof v, "_v%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    return std::string(name) + v;
}

bool GetFileVersion(const std::string& path, uint32_t* ms, uint32_t* ls)
{
    char self[PATH_MAX], want[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // realpath resolves symbolic links and relative parts, so a link to the running program also
    // compares equal. It fails for a path that does not exist.
    if (n <= 0 || !realpath(path.c_str(), want))
        return false;
    // readlink does not terminate its result; the buffer size passed above leaves room for this
    // zero.
    self[n] = 0;
    if (std::strcmp(self, want) != 0)
        return false;
    if (ms)
        *ms = uint32_t(kVersion[0]) << 16 | kVersion[1];
    if (ls)
        *ls = uint32_t(kVersion[2]) << 16 | kVersion[3];
    return true;
}

std::string FormatByteSize(uint64_t bytes)
{
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes);
    int unit = 0;
    // The limit of 6 is the index of "EB", the last unit, so even the largest 64-bit count stays
    // inside kUnits.
    while (value >= 1024.0 && unit < 6) {
        value /= 1024.0;
        ++unit;
    }
    // Rounding comes after the unit is chosen, so 1048575 bytes, or 1023.999 KB, shows as "1024
    // KB" and not as "1 MB".
    value = std::floor(value * 100.0 + 0.5) / 100.0;
    char out[64];
    // %g drops trailing zeros and keeps six significant digits, just enough for a value such as
    // 1023.99.
    std::snprintf(out, sizeof out, "%g %s", value, kUnits[unit]);
    return out;
}

// Only the line feed goes; a carriage return before it stays in the text.
void StripLineFeeds(std::string& text) { std::erase(text, '\n'); }

FitBox FitRect(const FitBox& box, int width, int height)
{
    const int bw = box.right - box.left, bh = box.bottom - box.top;
    if (width <= 0 || height <= 0 || bw <= 0 || bh <= 0)
        return {};
    // The products below are made in 64 bits, as two large int sizes multiplied could overflow 32
    // bits.
    int64_t w = width, h = height;
    if (w > bw || h > bh) {
        if (w > bw) {
            h = h * bw / w;
            w = bw;
        }
        // The height is tested after the width step has changed it. A 200 x 200 picture in a 100 x
        // 50 box becomes 100 x 100, then 50 x 50, and lands at left 25, right 75, top 0, bottom
        // 50.
        if (h > bh) {
            w = w * bh / h;
            h = bh;
        }
    }
    FitBox r;
    r.left = int((bw - w) / 2);
    r.top = int((bh - h) / 2);
    r.right = r.left + int(w);
    r.bottom = r.top + int(h);
    return r;
}

std::string DigestText(const void* data, size_t length)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // With length 0 the data pointer is not used, so it may be null. A failed digest gives an
    // empty text.
    if (!EVP_Digest(length ? data : "", length, md, &md_len, EVP_md5(), nullptr))
        return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < md_len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

bool IsValidIpFormat(std::string_view text)
{
    int parts = 0;
    size_t i = 0;
    while (true) {
        const size_t start = i;
        int value = 0;
        // Reading stops after four digits: enough to see that a part is too long, while value
        // cannot overflow on a long run of digits.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4)
            value = value * 10 + (text[i++] - '0');
        const size_t digits = i - start;
        // An empty part, as in "1..2.3" or after a final dot, is refused, and so is a leading
        // zero: "0" passes, "01" does not.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        ++parts;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
}

bool IsValidIpAddress(std::string_view text)
{
    if (!IsValidIpFormat(text))
        return false;
    const int first = std::atoi(std::string(text.substr(0, text.find('.'))).c_str());
    return first != 0 && first != 127 && first < 224;
}

bool IsValidSubnetMask(uint32_t mask)
{
    if (mask == 0 || mask == 0xFFFFFFFFu)
        return false;
    // Contiguous ones from the top: the inverted mask plus one is a power of two.
    const uint32_t inv = ~mask;
    return (inv & (inv + 1)) == 0;
}

uint64_t GetTickCount64Shared()
{
    timespec ts{};
    // CLOCK_BOOTTIME also counts the time the system is suspended, which CLOCK_MONOTONIC leaves
    // out on Linux.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

bool IsVistaOrLater() { return true; }

uint32_t UserRightsForPrivilege(int privilege)
{
    // Each set of bits from 0 to 3 contains the next one, so a higher number never adds a right;
    // an unknown privilege gets none.
    switch (privilege) {
    case 0:
        return 0xFFFFFFFFu;
    case 1:
        return 0x3FF;
    case 2:
        return 0xF8;
    case 3:
        return 0x88;
    default:
        return 0;
    }
}

std::string AppImagePath(std::string_view name)
{
    // These two names pass the character test below but mean folders. A slash fails that test, so
    // the result stays directly inside "image".
    if (name.empty() || name == "." || name == "..")
        return {};
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok)
            return {};
    }
    // Before InitAppEnvironment has run, the folder is looked up afresh and not stored.
    const std::string& base = g_program_dir.empty() ? platform::ProgramDir("TALVORO_HOME") : g_program_dir;
    return base + "/image/" + std::string(name);
}

void ReapChild(pid_t pid)
{
    // The client never asks how a started program ended; unwaited, every
    // one would stay a zombie until the client exits.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait, which is then repeated; any other error ends the
        // thread. Waiting for this pid alone leaves other children's results to their own waiters.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int RunProgram(const std::string& path, const std::vector<std::string>& arguments)
{
    if (path.empty())
        return 87;
    // The array borrows the characters of path and arguments, which outlive the spawn call. By
    // convention the first entry is the program itself, and a null pointer ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A bare name such as "xdg-open" is searched for on PATH and keeps the client's current
    // folder, because there is no folder of its own to change to.
    const bool has_dir = path.find('/') != std::string::npos;
    const std::string dir = Dirname(path);
    if (has_dir)
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec of the child as its result.
    const int r = has_dir ? posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ)
                          : posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r == 0)
        ReapChild(pid);
    return r;
}

namespace {
// "file://" and the path, every byte outside the unreserved set and "/"
// percent-encoded (so the URI needs no quoting inside a D-Bus text).
std::string FileUri(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

// The file manager's ShowItems call, which opens the folder with the file
// selected; true when the file manager took it.
bool ShowItemInFileManager(const std::string& path)
{
    std::string absolute = path;
    // A file URI needs an absolute path, so a relative one is completed from the current folder.
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        absolute = std::string(cwd) + "/" + path;
    }
    const std::string items = "['" + FileUri(absolute) + "']";
    // The timeout is in seconds and limits how long the calling thread waits for the file
    // manager's answer.
    const char* argv[] = {"gdbus", "call", "--session", "--timeout", "3", "--dest", "org.freedesktop.FileManager1",
                          "--object-path", "/org/freedesktop/FileManager1", "--method",
                          "org.freedesktop.FileManager1.ShowItems", items.c_str(), "", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, "gdbus", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return false;
    int status = 0;
    // The child is waited for here and not by ReapChild, because its exit status decides whether
    // the caller needs the fallback.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

int OpenFolderAndSelect(const std::string& path)
{
    if (path.empty())
        return 87;
    if (ShowItemInFileManager(path))
        return 0;
    // The fallback opens the folder without selecting the file, and its result only tells whether
    // xdg-open could be started.
    return RunProgram("xdg-open", {Dirname(path)});
}

std::string CoverPathOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot in a folder name is no extension, and neither is one that begins the name after a
    // slash. "/r.d/clip" gives "/r.d/clip.cover", "/r/.clip" gives "/r/.clip.cover", and
    // "/r/clip.mp4" gives "/r/clip.cover".
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? path.substr(0, dot) : path) + ".cover";
}

namespace {
// Titles and cells pass through here so that their characters cannot be read as markup. The text
// is walked once, so the "&" of an added entity is not escaped again.
void AppendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}
}  // namespace

std::string ListToHtml(const ListContent& list)
{
    std::string out =
        "<head>"
        "<meta http-equiv=\"Content-type\" content=\"text/css;charset=utf-8\"/>"
        "<title>LOG</title>"
        "<style type=\"text/css\" media=\"screen\">"
        "body{font-family:Arial;font-size:small;text-align:Center;color:Black;background:White;}"
        "table{margin-left:auto;margin-right:auto;text-align:center;}"
        ".step_row_pass{text-align:center;background-color:rgb(0,255,0);vertical-align:middle;border:Black;padding:1%;}"
        "</style></head>"
        "<h3 style = \"background-color:rgb(0,255,0);text-align:center\">Log</h3>"
        "<table width=\"50%\" >";
    out += "<tr>";
    for (const std::string& c : list.columns) {
        out += "<th>";
        AppendEscaped(out, c);
        out += "</th>";
    }
    out += "</tr>";
    for (const auto& row : list.rows) {
        out += "<tr>";
        // The column count sets the width of each row: a short row is filled with empty cells, and
        // cells beyond the last column are left out.
        for (size_t i = 0; i < list.columns.size(); ++i) {
            out += "<td>";
            if (i < row.size())
                AppendEscaped(out, row[i]);
            out += "</td>";
        }
        out += "</tr>";
    }
    out += "</table>";
    return out;
}

int ExportListToHtml(const ListContent& list, const std::string& path)
{
    if (path.empty())
        return 1;
    const std::string html = ListToHtml(list);
    const int fd = platform::OpenForWriting(path);
    if (fd < 0)
        return errno;
    int err = 0;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte.
    while (done < html.size()) {
        const ssize_t n = write(fd, html.data() + done, html.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += size_t(n);
    }
    // Some file systems report a write error only at close, so its result counts too, but an
    // earlier error is kept.
    if (close(fd) != 0 && !err)
        err = errno;
    return err;
}

std::string DefaultSaveFileName(time_t now)
{
    tm local{};
    localtime_r(&now, &local);
    char out[64];
    // The fields run from year to second with fixed widths, so the names sort by time, and none of
    // their characters is a path separator.
    std::strftime(out, sizeof out, "%Y_%m_%d_%H_%M_%S", &local);
    return out;
}

std::string RandomAlphanumeric(size_t count)
{
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    out.reserve(count);
    unsigned char pool[64];
    while (out.size() < count) {
        // When the random source fails, the loop ends and the text holds only the characters
        // gathered so far.
        if (RAND_bytes(pool, sizeof pool) != 1)
            break;
        // On average 62 of the 64 bytes in a pool are usable, so longer texts take several rounds.
        // Byte 61 gives "z" and byte 62 starts again at "0".
        for (unsigned char b : pool) {
            // 248 = 4 x 62: bytes above it would favour the first characters.
            if (b < 248 && out.size() < count)
                out += kChars[b % 62];
        }
    }
    return out;
}

int DateTimeToTime64(const DateTime& dt, int64_t* out)
{
    if (!out || dt.year == 0)
        return 1;
    if (dt.year < 1900 || dt.year > 9999 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31 ||
        dt.hour < 0 || dt.hour > 23 || dt.minute < 0 || dt.minute > 59 || dt.second < 0 || dt.second > 59)
        return 1;
    tm t{};
    t.tm_year = dt.year - 1900;
    t.tm_mon = dt.month - 1;
    t.tm_mday = dt.day;
    t.tm_hour = dt.hour;
    t.tm_min = dt.minute;
    t.tm_sec = dt.second;
    // A negative value makes mktime work out from the time zone rules whether daylight saving
    // applies.
    t.tm_isdst = -1;
    errno = 0;
    const time_t v = mktime(&t);
    // -1 is also the valid time one second before the epoch, so errno, cleared above, separates it
    // from a failure.
    if (v == time_t(-1) && errno != 0)
        return 1;
    *out = int64_t(v);
    return 0;
}

int Time64ToDateTime(int64_t seconds, DateTime* out)
{
    if (!out || seconds <= 0)
        return 1;
    const time_t v = time_t(seconds);
    tm t{};
    // tm_year counts from 1900; the limit keeps the year within the four digits that
    // DateTimeToTime64 accepts.
    if (!localtime_r(&v, &t) || t.tm_year > 9999 - 1900)
        return 1;
    *out = DateTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    return 0;
}

namespace {
// Host and port are both chosen by this one test, so they match as long as callers pass the same
// server setting and language id.
bool FirstCloudHost(int cloud_server, std::string_view language_id)
{
    if (cloud_server == 1)
        return true;
    if (cloud_server == 2)
        return false;
    return language_id == "0804";
}
}  // namespace

std::string GetCloudHost(int cloud_server, std::string_view language_id, const CloudHosts& hosts)
{
    return FirstCloudHost(cloud_server, language_id) ? hosts.first : hosts.second;
}

int GetCloudPort(int cloud_server, std::string_view language_id)
{
    return FirstCloudHost(cloud_server, language_id) ? 8080 : 8090;
}

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* user)
{
    auto* b = static_cast<DownloadBuffer*>(user);
    // The division tests for overflow before the multiplication is made; size 0 is let through and
    // ends at the empty case below.
    if (!b || (size && count > SIZE_MAX / size))
        return 0;
    const size_t n = size * count;
    if (n == 0)
        return 0;
    if (b->fd >= 0) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = write(b->fd, data + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            // Returning the bytes written so far, fewer than offered, makes libcurl end the
            // transfer with a write error.
            if (w <= 0)
                return done;
            done += size_t(w);
        }
        return n;
    }
    // The first block is allocated on the first data. A capacity set beforehand without a buffer
    // is kept and enlarged by 1024.
    if (!b->buffer) {
        if (uint64_t(b->capacity) + 1024 > UINT32_MAX)
            return 0;
        b->capacity = b->free = b->capacity + 1024;
        b->buffer = static_cast<uint8_t*>(std::malloc(b->capacity));
        if (!b->buffer) {
            b->capacity = b->free = 0;
            return 0;
        }
    }
    if (b->free < n) {
        // Rounds the missing bytes up to whole 1024 steps. With 1000 of 1024 bytes used and 2000
        // arriving, 1976 are missing, so it grows by 2048 to 3072.
        const uint64_t grow = (uint64_t(n - b->free) + 1023) / 1024 * 1024;
        const uint64_t capacity = uint64_t(b->capacity) + grow;
        // The record counts in 32 bits; a reply that would not fit is refused.
        if (capacity > UINT32_MAX)
            return 0;
        auto* bigger = static_cast<uint8_t*>(std::realloc(b->buffer, size_t(capacity)));
        // A failed realloc leaves the old block valid, and the record still points to it for the
        // caller to free.
        if (!bigger)
            return 0;
        b->buffer = bigger;
        b->capacity = uint32_t(capacity);
        // Capacity and free space grow by the same amount, so Used() still gives the end of the
        // data.
        b->free = uint32_t(b->free + grow);
    }
    // The copy must come before free is reduced, because Used() is computed from free and would
    // otherwise point past the gap.
    std::memcpy(b->buffer + b->Used(), data, n);
    b->free -= uint32_t(n);
    return n;
}

std::string GetLargestFixedDrive(const std::vector<std::string>& folders)
{
    std::string best;
    uint64_t best_free = 0;
    for (const std::string& f : folders) {
        struct statvfs s {};
        if (f.empty() || statvfs(f.c_str(), &s) != 0)
            continue;
        // f_bavail leaves out blocks reserved for the superuser, and it is counted in units of
        // f_frsize.
        const uint64_t avail = uint64_t(s.f_bavail) * s.f_frsize;
        // The first readable folder is taken even with no space free; on a tie the earlier folder
        // stays.
        if (best.empty() || avail > best_free) {
            best = f;
            best_free = avail;
        }
    }
    return best;
}

bool IsDriveWritable(const std::string& folder)
{
    struct statvfs s {};
    if (folder.empty() || statvfs(folder.c_str(), &s) != 0 || (s.f_flag & ST_RDONLY))
        return false;
    // Creating a file in a folder needs search permission as well as write permission.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

// Negative values need the ceil branch: floor(-2.5 + 0.5) would give -2, while ceil(-2.5 - 0.5)
// gives -3. The rounded value must fit an int.
int RoundHalfAway(double x) { return int(x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5)); }

}  // namespace talvoro
