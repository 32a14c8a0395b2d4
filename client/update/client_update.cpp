/*
 * Asks the configured server over libcurl for an XML list of the newest client, compares versions
 * and fetches the installer into a new file with its hash beside it. CheckClientUpdate drives
 * this: the fetched text is read into a ClientUpdateInfo, which carries version, host, port and
 * path on to the download. Both transfers share one path: SetTransferOptions ties the curl handle
 * to a Sink, Collect filters and stores each piece, and Perform judges the result. DownloadFiles
 * undoes a download on each early return, so Keep must come last, after both files and their
 * folder are synced.
 */
#include "client_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cloud_request.h"
#include "common_helpers.h"
#include "language.h"
#include "system/curl_easy.h"
#include "system/sha256.h"
#include "system/text.h"
#include "system/update_folder.h"
#include "text_ids.h"

namespace talvoro {

namespace {

constexpr size_t kSha256HexChars = 64;

void Log(const char* step, int code) { std::fprintf(stderr, "client update: %s %d\n", step, code); }

// Returns a view into s, so the text behind it must outlive the result. For " 80\n" begin is 1 and
// the last kept index is 2, giving "80".
std::string_view Trim(std::string_view s)
{
    const size_t begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

bool IsSha256Hex(std::string_view s)
{
    if (s.size() != kSha256HexChars)
        return false;
    for (char c : s)
        if (platform::HexDigit(c) < 0)
            return false;
    return true;
}

// A text of the list into its field: trimmed, valid UTF-8 without
// controls, at most limit bytes; otherwise the field stays as it was.
void TakeText(const char* value, size_t limit, std::string& field)
{
    if (!value)
        return;
    // A text that cleaning would alter is refused whole instead of being stored changed, so a
    // damaged host or path is not turned into a different one.
    const std::string_view v = Trim(value);
    if (v.size() > limit || CleanLanguageText(v, v.size()) != v)
        return;
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative there and count as controls.
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return;
    field = v;
}

// What one transfer writes into: CurlWriteCallback's record (a buffer, or
// the installer's file), behind a cap, a status check and the hash.
struct Sink {
    DownloadBuffer target;
    // Set by SetTransferOptions; Collect needs it to read the status while the transfer runs.
    CURL* curl = nullptr;
    size_t limit = 0;
    // Counts stored bytes only and never passes limit, so limit - received cannot wrap below zero.
    size_t received = 0;
    // Null when the body needs no hash, as for the list.
    platform::Sha256* sha = nullptr;
};

// Any return other than the size of the piece makes libcurl abort the transfer with a write error,
// so returning 0 for a piece with data makes Perform fail.
size_t Collect(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    // The body of a refusal (an error page, a redirect) is never kept.
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return 0;
    const size_t n = size * count;
    // Compared with the room left, not by adding to received, which could overflow. With a limit
    // of 1000 and 900 received, a piece of 100 passes and one of 101 ends the transfer.
    if (n > sink->limit - sink->received)
        return 0;
    if (CurlWriteCallback(data, size, count, &sink->target) != n)
        return 0;
    // Hashed only after the write succeeded, so the digest covers exactly the bytes that were
    // stored.
    if (sink->sha)
        sink->sha->Update(data, n);
    sink->received += n;
    return n;
}

// Options every update transfer has. The URL names the configured host,
// whose certificate and name are checked; nothing else is reached.
void SetTransferOptions(CURL* c, const std::string& url, const ClientUpdateSource& source, Sink* sink)
{
    // libcurl copies string options, so url may be a temporary. The sink is kept by pointer and
    // must live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, source.server.scheme == "http" ? "http" : "https");
    // A redirect is not followed but stays the final answer, and its 3xx status then fails the
    // checks in Collect and Perform.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, source.limits.connect_timeout_ms);
    // Together with the next option this ends a stalled transfer. It is the only time limit on a
    // running installer download, whose total duration depends on size and line.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, source.limits.low_speed_time_s);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file of its own the transfer uses libcurl's default certificate store.
    if (!source.server.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, source.server.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Talvoro");
    // Lets libcurl refuse at once when the announced length is too large; a body without an
    // announced length is still capped by Collect.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(sink->limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
    sink->curl = c;
}

// Runs the transfer: true when it ended well with a 2xx status and every
// byte the server announced.
bool Perform(CURL* c, const Sink& sink)
{
    if (curl_easy_perform(c) != CURLE_OK)
        return false;
    // Asked again here because a refusal without a body never reaches Collect.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return false;
    // libcurl reports -1 when the server announced no length; only then is the byte count left
    // unchecked.
    curl_off_t announced = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return announced < 0 || curl_off_t(sink.received) == announced;
}

// Any scheme other than "http" gives https, the same choice as the protocol option. The result
// ends in "/", so the path added to it must be relative.
std::string ServerUrl(const ClientUpdateSource& source, const std::string& host, uint16_t port)
{
    return (source.server.scheme == "http" ? "http://" : "https://") + host + ":" + std::to_string(port) + "/";
}

// A new file of the user's alone: never an existing name, never through a link.
int CreateNew(const std::string& path, mode_t mode)
{
    // O_EXCL makes the open fail when the name exists, even as a dangling link, so nothing already
    // there is overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // The mode must not depend on the umask: the launcher runs the file.
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        // The caller sees only -1 and would not know that a file was made, so it is removed here.
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// Syncing a file does not secure its name in the folder; that takes an fsync of the folder itself.
// The path must contain a "/".
bool SyncFolderOf(const std::string& path)
{
    const int fd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Removes the installer and its hash file unless Keep() was called.
class DownloadFiles {
public:
    explicit DownloadFiles(ClientUpdateInfo& info) : info_(info) {}
    // Runs on every way out of DownloadClientUpdate. The path is cleared last because both unlink
    // calls still need it; after Keep() only an open descriptor is closed.
    ~DownloadFiles()
    {
        if (fd >= 0)
            close(fd);
        if (kept_)
            return;
        if (made_installer)
            unlink(info_.installer_path.c_str());
        if (made_hash)
            unlink(platform::InstallerHashFile(info_.installer_path).c_str());
        info_.installer_path.clear();
    }
    void Keep() { kept_ = true; }

    // Owned by the guard while it is not -1. Code that closes it itself sets it to -1 first, so
    // that no descriptor is closed twice.
    int fd = -1;
    // Set only after CreateNew succeeded, so a name that already belonged to another file is not
    // deleted.
    bool made_installer = false;
    bool made_hash = false;

private:
    ClientUpdateInfo& info_;
    bool kept_ = false;
};

}  // namespace

// The limits keep their defaults, as only identity and server come from the settings.
ClientUpdateSource ClientUpdateSourceOf(const ClientSettings& settings)
{
    ClientUpdateSource source;
    source.identity = settings.GetUpdateIdentity();
    source.server = settings.GetUpdateServer();
    return source;
}

ClientVersion RunningClientVersion()
{
    ClientVersion v;
    // This link leads to the running executable, whatever path or working directory it was started
    // from.
    GetFileVersion("/proc/self/exe", &v.version_ms, &v.version_ls);
    return v;
}

// Reads number by number and leaves the rest 0 at the first mismatch. Blanks are skipped before a
// number but not before a dot: "5. 1" reads as 5.1, while "5 .1" stops after 5.
ClientVersion ParseClientVersion(std::string_view text)
{
    uint32_t n[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= text.size() || text[i] != '.')
                break;
            ++i;
        }
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            break;
        // Only the lower 16 bits are kept, so they are all that is counted.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            n[k] = (n[k] * 10 + uint32_t(text[i] - '0')) & 0xFFFF;
    }
    // For "4.2.70000.1" the third number keeps 70000 - 65536 = 4464, so the words are 4 << 16 | 2
    // and 4464 << 16 | 1.
    return {n[0] << 16 | n[1], n[2] << 16 | n[3]};
}

bool IsNewerVersion(const ClientVersion& offered, const ClientVersion& own)
{
    return offered.version_ms > own.version_ms ||
           (offered.version_ms == own.version_ms && offered.version_ls > own.version_ls);
}

void ReadClientUpdateList(std::string_view text, ClientUpdateInfo& info)
{
    std::string version;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* firmware = nullptr;
    if (doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS)
        if (const tinyxml2::XMLElement* root = doc.FirstChildElement("root"))
            firmware = root->FirstChildElement("firmware");
    if (firmware) {
        if (const char* v = firmware->Attribute("version"))
            version = v;
        if (const tinyxml2::XMLElement* host = firmware->FirstChildElement("hostip"))
            TakeText(host->GetText(), kClientUpdateTextBytes, info.host);
        if (const tinyxml2::XMLElement* port = firmware->FirstChildElement("port"); port && port->GetText()) {
            // A port that does not fit its 16 bits names no server at all.
            const std::string_view p = Trim(port->GetText());
            int64_t n = 0;
            // At most five digits, so the sum stays small; the range check below then refuses
            // values such as 70000.
            bool digits = !p.empty() && p.size() <= 5;
            for (char c : p)
                digits = digits && c >= '0' && c <= '9';
            if (digits) {
                for (char c : p)
                    n = n * 10 + (c - '0');
                if (n >= 1 && n <= 65535)
                    info.port = uint16_t(n);
            }
        }
        if (const tinyxml2::XMLElement* file = firmware->FirstChildElement("file")) {
            TakeText(file->Attribute("URI"), kClientUpdateTextBytes, info.file_path);
            // One character more than a hash keeps a longer text wrong.
            TakeText(file->Attribute("sha256"), kSha256HexChars + 1, info.sha256);
        }
    }
    const ClientVersion v = ParseClientVersion(version);
    info.version_ms = v.version_ms;
    info.version_ls = v.version_ls;
}

bool IsInstallerFilePath(std::string_view path)
{
    if (path.empty() || path.size() > kClientUpdateTextBytes)
        return false;
    size_t start = 0;
    bool first = true;
    // The "<=" gives a path with a trailing "/" one more round, in which the empty segment is
    // found and refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty())
            return false;  // a leading "/", "//" or a trailing "/"
        // The dot and control checks run on the decoded text, so "%2e%2e" (2 * 16 + 14 = 46, a
        // dot, twice) is caught like "..".
        std::string decoded;
        for (size_t i = 0; i < segment.size(); ++i) {
            const char c = segment[i];
            if (c == '%') {
                // Both digits must lie within this segment: in "a%2" the sign is at 1, and 1 + 2
                // reaches the size 3.
                if (i + 2 >= segment.size())
                    return false;
                const int hi = platform::HexDigit(segment[i + 1]), lo = platform::HexDigit(segment[i + 2]);
                if (hi < 0 || lo < 0)
                    return false;
                decoded += char(hi * 16 + lo);
                i += 2;
                continue;
            }
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            const bool sub_delim = std::string_view("!$&'()*+,;=@").find(c) != std::string_view::npos;
            // A colon in the first segment would read as a scheme.
            if (!unreserved && !sub_delim && !(c == ':' && !first))
                return false;
            decoded += c;
        }
        if (decoded == "." || decoded == "..")
            return false;
        // An encoded "/" or back-slash would add a path level once the server decodes it.
        for (char c : decoded)
            if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return false;
        first = false;
        start = end + 1;
        if (end == path.size())
            break;
    }
    return true;
}

int FetchClientUpdateList(const ClientUpdateSource& source, std::string* text)
{
    if (text)
        text->clear();
    const UpdateIdentity& id = source.identity;
    // The order must match keys below, as both are walked with one index.
    const std::string* values[] = {&id.BoardId, &id.UserId, &id.UserVersionId, &id.ArchiveLang, &id.DeviceType};
    for (const std::string* v : values)
        if (v->empty())
            return kAppParameterError;
    if (!IsHostName(source.server.host) || source.server.port == 0)
        return kAppParameterError;
    platform::CurlEasy h;
    if (!h.curl)
        return kAppRequestFailed;
    const char* keys[] = {"boardID", "customer", "versionID", "lang", "deviceType"};
    std::string url = ServerUrl(source, source.server.host, source.server.port) + kClientUpdateListPath;
    for (size_t i = 0; i < 5; ++i) {
        url += i == 0 ? "?" : "&";
        url += keys[i];
        url += '=';
        // Cut before encoding, so that the cut cannot split a "%XX" group.
        url += CloudUrlEncode(platform::Utf8PrefixBytes(*values[i], kUpdateIdentityBytes));
    }
    Sink sink;
    sink.limit = source.limits.max_list_bytes;
    SetTransferOptions(h.curl, url, source, &sink);
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, source.limits.list_timeout_ms);
    const bool ok = Perform(h.curl, sink);
    // Takes the buffer before ok is looked at, so the part received by a failed transfer is freed
    // too.
    std::unique_ptr<uint8_t, decltype(&std::free)> body(sink.target.buffer, &std::free);
    if (!ok) {
        Log("list", kAppNetworkError);
        return kAppNetworkError;
    }
    if (text && body)
        text->assign(reinterpret_cast<const char*>(body.get()), sink.target.Used());
    return kAppOk;
}

int QueryClientUpdate(const ClientUpdateSource& source, ClientUpdateInfo& info)
{
    info.query_flag = 0;
    std::string text;
    if (const int rc = FetchClientUpdateList(source, &text); rc != kAppOk)
        return rc;
    if (text.empty())
        return kAppParameterError;
    // Parsing reports no error of its own: an unreadable list still returns kAppOk, with version
    // 0.0.0.0.
    ReadClientUpdateList(text, info);
    return kAppOk;
}

// Only builds a name; CreateNew makes the file. Callers recognise failure by the empty path.
void MakeInstallerPath(ClientUpdateInfo& info)
{
    info.installer_path.clear();
    const std::string folder = platform::PrivateUpdateFolder();
    const std::string name = RandomAlphanumeric(kInstallerNameChars);
    if (folder.empty() || name.size() != kInstallerNameChars)
        return;
    info.installer_path = folder + "/" + name + kInstallerSuffix;
}

int DownloadClientUpdate(const ClientUpdateSource& source, ClientUpdateInfo& info)
{
    info.installer_path.clear();
    if (info.host.empty() || info.file_path.empty() || info.port == 0)
        return kAppParameterError;
    // Only the configured host is trusted to hand out programs; a list
    // naming another would make the client run whatever that host serves.
    if (!IsHostName(source.server.host) || !platform::IEquals(info.host, source.server.host) ||
        !IsInstallerFilePath(info.file_path) || (!info.sha256.empty() && !IsSha256Hex(info.sha256))) {
        Log("download refused", kAppParameterError);
        return kAppParameterError;
    }

    // Over plain http anybody on the way could swap the installer and the
    // hash the list names alike: the client runs nothing that no checked
    // TLS connection vouched for, and only says where the update lies.
    if (source.server.scheme == "http") {
        info.manual_url = ServerUrl(source, source.server.host, info.port) + info.file_path;
        Log("download over plain http refused", kAppNotSupported);
        return kAppNotSupported;
    }

    MakeInstallerPath(info);
    if (info.installer_path.empty())
        return kAppWriteFileFailed;
    // Declared once the path is set and before the file is made, so each later return cleans up.
    DownloadFiles files(info);
    files.fd = CreateNew(info.installer_path, 0700);
    if (files.fd < 0) {
        Log("create", kAppWriteFileFailed);
        return kAppWriteFileFailed;
    }
    files.made_installer = true;

    platform::CurlEasy h;
    if (!h.curl)
        return kAppRequestFailed;
    platform::Sha256 sha;
    Sink sink;
    // With a descriptor set, the body goes to the file instead of a memory buffer.
    sink.target.fd = files.fd;
    sink.limit = source.limits.max_installer_bytes;
    sink.sha = &sha;
    SetTransferOptions(h.curl, ServerUrl(source, source.server.host, info.port) + info.file_path, source, &sink);
    if (!Perform(h.curl, sink)) {
        Log("download", kAppNetworkError);
        return kAppNetworkError;
    }
    const std::string hash = sha.Hex();
    if (hash.empty() || (!info.sha256.empty() && !platform::IEquals(hash, info.sha256))) {
        Log("download hash", kAppNetworkError);
        return kAppNetworkError;
    }
    // On disk before the hash file says it is complete.
    const int fd = files.fd;
    files.fd = -1;
    const bool synced = fsync(fd) == 0;
    // close comes first in the condition so that it runs even after a failed sync; it can also
    // report a late write error.
    if (close(fd) != 0 || !synced) {
        Log("sync", kAppWriteFileFailed);
        return kAppWriteFileFailed;
    }

    const std::string hash_path = platform::InstallerHashFile(info.installer_path);
    files.fd = CreateNew(hash_path, 0600);
    if (files.fd < 0) {
        Log("create hash", kAppWriteFileFailed);
        return kAppWriteFileFailed;
    }
    files.made_hash = true;
    const int hfd = files.fd;
    files.fd = -1;
    std::string line = hash + "\n";
    DownloadBuffer out;
    out.fd = hfd;
    const bool written = CurlWriteCallback(line.data(), 1, line.size(), &out) == line.size() && fsync(hfd) == 0;
    // The folder is synced last, when both names exist in it, so one sync covers the installer and
    // its hash file.
    if (close(hfd) != 0 || !written || !SyncFolderOf(info.installer_path)) {
        Log("write hash", kAppWriteFileFailed);
        return kAppWriteFileFailed;
    }
    files.Keep();
    return kAppOk;
}

bool CheckClientUpdate(const ClientUpdateSource& source, ClientUpdateInfo& info, ClientVersion own)
{
    QueryClientUpdate(source, info);
    if (!IsNewerVersion({info.version_ms, info.version_ls}, own))
        return false;
    return DownloadClientUpdate(source, info) == kAppOk;
}

ClientUpdateCheck MakeClientUpdateCheck(std::function<ClientUpdateSource()> source)
{
    return [source = std::move(source)](ClientUpdateInfo& info) {
        // An empty source gives false instead of throwing. The running version is read anew at
        // each check through the default argument.
        return source && CheckClientUpdate(source(), info);
    };
}

}  // namespace talvoro
