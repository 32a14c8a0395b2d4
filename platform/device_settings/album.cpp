// The device album's calls of the device-settings library.
#include "login_param.h"
#include "transfer.h"

#include <curl/curl.h>
#include <omnivane.h>
#include <tinyxml2.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace device_settings {
// The login handle the last ConfigurationUISetLoginparam named, -1 before.
int KeptLoginHandle();
}  // namespace device_settings

namespace {

// Guards the two kept queries below, which the Set calls write and the total and page calls copy.
// It is held only for those copies, never across a device request.
std::mutex g_mutex;
CuiFileQueryAttr g_snapshot_query{};
CuiFileQueryAttr g_record_query{};

int LoginHandle() { return device_settings::KeptLoginHandle(); }

// start and end in the query form of a URL ("+" for the space).
std::string RangeQuery(const CuiFileQueryAttr& q)
{
    // Drops everything but digits and the space, so "2024-05-01 08:30:00" becomes
    // "20240501+083000". The size bound also ends a field that has no terminating zero, and a
    // zero-filled query gives "start=&end=".
    auto field = [](const char* text, size_t size) {
        std::string out;
        for (size_t i = 0; i < size && text[i]; ++i) {
            const char c = text[i];
            if (c == ' ')
                out += '+';
            else if ((c >= '0' && c <= '9'))
                out += c;
        }
        return out;
    };
    return "start=" + field(q.start, sizeof q.start) + "&end=" + field(q.end, sizeof q.end);
}

// GETs path on the device of the login; the reply body, or an error.
int DeviceGet(const std::string& path, std::string* body)
{
    const int login = LoginHandle();
    if (login < 0)
        return kCuiErrNoLogin;
    return device_settings::TransferRequest(login, "GET " + path + " HTTP/1.1\r\n\r\n", body);
}

// Always terminates the field: a longer text is cut to size - 1 bytes and a null one becomes
// empty.
void CopyText(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text ? text : "");
}

// Never returns null: a missing parent, child or text gives "", which std::atoi turns into 0. The
// pointer belongs to the XML document and must not outlive it.
const char* Child(const tinyxml2::XMLElement* e, const char* name)
{
    const tinyxml2::XMLElement* c = e ? e->FirstChildElement(name) : nullptr;
    return c && c->GetText() ? c->GetText() : "";
}

// attr is output only; the range asked for is the kept one, so the matching Set call has to come
// first. On success attr holds that range with total filled in, and on an error it is left
// untouched. A reply without a FileList or total element counts as 0 files.
int GetTotal(const char* list, CuiFileQueryAttr* attr, const CuiFileQueryAttr& kept)
{
    if (!attr)
        return kCuiErrBadArgument;
    std::string body;
    const int r = DeviceGet(std::string("/") + list + "?" + RangeQuery(kept), &body);
    if (r != 0)
        return r;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return kCuiErrBadArgument;
    *attr = kept;
    attr->total = std::atoi(Child(doc.FirstChildElement("FileList"), "total"));
    return 0;
}

// "/<list>/Pages/<n>?Pathtype=<t>" with the kept range added.
int GetPage(const char* list, const char* request, const CuiFileQueryAttr& kept, bool pictures, void* buffer)
{
    if (!buffer || !request)
        return kCuiErrBadArgument;
    int page = 0, path_type = 0;
    char format[64];
    // The doubled percent signs survive this call as "%d", giving
    // "/SnapshotFileList/Pages/%d?Pathtype=%d" to scan with. A request of
    // "/SnapshotFileList/Pages/2?Pathtype=1" then yields page 2 and type 1, while one for the
    // other list fails to match.
    std::snprintf(format, sizeof format, "/%s/Pages/%%d?Pathtype=%%d", list);
    if (std::sscanf(request, format, &page, &path_type) != 2 || page < 1)
        return kCuiErrBadArgument;
    std::string body;
    // The request already has its "?" part, as the scan above requires, so the range is joined on
    // with "&".
    const int r = DeviceGet(std::string(request) + "&" + RangeQuery(kept), &body);
    if (r != 0)
        return r;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return kCuiErrBadArgument;
    // The caller's buffer must hold this many bytes for the kind of page asked for. They are all
    // cleared first, so slots without a file keep present at 0. The buffer is not touched before
    // the reply has parsed.
    const size_t bytes = pictures ? kCuiSnapshotPageBytes : kCuiRecordPageBytes;
    std::memset(buffer, 0, bytes);
    // Records start after a 4-byte head, which stays zero; record n lies at 4 + n * sizeof rec.
    auto* out = static_cast<uint8_t*>(buffer) + 4;
    const size_t limit = pictures ? 1000 : 500;
    size_t n = 0;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("FileList");
    // Files beyond the limit are dropped, and a reply without a FileList gives an empty page and
    // still returns 0.
    for (const tinyxml2::XMLElement* f = root ? root->FirstChildElement("File") : nullptr; f && n < limit;
         f = f->NextSiblingElement("File"), ++n) {
        if (pictures) {
            CuiSnapshotRecord rec{};
            rec.present = 1;
            CopyText(rec.folder, sizeof rec.folder, Child(f, "folder"));
            CopyText(rec.name, sizeof rec.name, Child(f, "name"));
            CopyText(rec.time, sizeof rec.time, Child(f, "time"));
            rec.size = std::atoi(Child(f, "size"));
            // Copied as bytes because a slot at this offset need not be aligned for the record
            // type.
            std::memcpy(out + n * sizeof rec, &rec, sizeof rec);
        } else {
            CuiRecordRecord rec{};
            rec.present = 1;
            CopyText(rec.folder, sizeof rec.folder, Child(f, "folder"));
            CopyText(rec.name, sizeof rec.name, Child(f, "name"));
            CopyText(rec.start, sizeof rec.start, Child(f, "time"));
            CopyText(rec.end, sizeof rec.end, Child(f, "end"));
            rec.size = std::atoi(Child(f, "size"));
            std::memcpy(out + n * sizeof rec, &rec, sizeof rec);
        }
    }
    return 0;
}

struct Download {
    CuiHttpDownloadProgress progress;
    void* user;
    int64_t total = 0;
    int64_t received = 0;
    bool stopped = false;
    std::chrono::steady_clock::time_point last_idle = std::chrono::steady_clock::now();
};

// A return other than n makes curl end the transfer with an error, which is how a non-zero answer
// from progress stops the download.
size_t OnData(char* data, size_t size, size_t count, void* user)
{
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    // An empty chunk is not passed on, since a length of 0 is what marks the final call.
    if (n == 0)
        return 0;
    d->received += int64_t(n);
    if (d->progress(d->total, data, int(n), d->user) != 0) {
        d->stopped = true;
        return 0;
    }
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    static const char kLength[] = "content-length:";
    // Header data has no terminating zero, so the value is copied out before parsing.
    // "Content-Length: 5000" gives 5000, and without the header total stays 0, meaning unknown.
    if (n > sizeof kLength - 1 && strncasecmp(data, kLength, sizeof kLength - 1) == 0)
        d->total = std::strtoll(std::string(data + sizeof kLength - 1, n - (sizeof kLength - 1)).c_str(), nullptr, 10);
    return n;
}

int OnIdle(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* d = static_cast<Download*>(user);
    const auto now = std::chrono::steady_clock::now();
    // curl may call this far more often than progress should hear of it, so calls within 900 ms of
    // the last tick are swallowed. A tick carries no data and a length of -1, and a non-zero
    // return aborts the transfer.
    if (now - d->last_idle < std::chrono::milliseconds(900))
        return 0;
    d->last_idle = now;
    if (d->progress(d->total, nullptr, -1, d->user) != 0) {
        d->stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

int ConfigurationUISetSnapshotFileQueryAttr(const CuiFileQueryAttr* attr)
{
    if (!attr)
        return kCuiErrBadArgument;
    std::lock_guard lock(g_mutex);
    g_snapshot_query = *attr;
    return 0;
}

int ConfigurationUISetRecordFileQueryAttr(const CuiFileQueryAttr* attr)
{
    if (!attr)
        return kCuiErrBadArgument;
    std::lock_guard lock(g_mutex);
    g_record_query = *attr;
    return 0;
}

int ConfigurationUIGetSnapshotFileQueryAttr(CuiFileQueryAttr* attr)
{
    CuiFileQueryAttr kept;
    {
        // The copy lets the lock go before the network exchange, so a slow device does not hold up
        // the Set calls.
        std::lock_guard lock(g_mutex);
        kept = g_snapshot_query;
    }
    return GetTotal("SnapshotFileList", attr, kept);
}

int ConfigurationUIGetRecordFileQueryAttr(CuiFileQueryAttr* attr)
{
    CuiFileQueryAttr kept;
    {
        std::lock_guard lock(g_mutex);
        kept = g_record_query;
    }
    return GetTotal("RecordFileList", attr, kept);
}

int ConfigurationUIGetSnapshotPage(void* buffer, const char* request)
{
    CuiFileQueryAttr kept;
    {
        std::lock_guard lock(g_mutex);
        kept = g_snapshot_query;
    }
    return GetPage("SnapshotFileList", request, kept, true, buffer);
}

int ConfigurationUIGetRecordPage(void* buffer, const char* request)
{
    CuiFileQueryAttr kept;
    {
        std::lock_guard lock(g_mutex);
        kept = g_record_query;
    }
    return GetPage("RecordFileList", request, kept, false, buffer);
}

// Returns once the thread is started; the outcome arrives only through progress, which runs on
// that thread. user_value must stay valid until the call with length 0, which comes even after
// progress has asked to stop. The second parameter is ignored.
int ConfigurationUIHttpDownload(const char* url, const char*, const char* user, const char* password,
                                CuiHttpDownloadProgress progress, void* user_value)
{
    if (!url || !progress || std::strncmp(url, "http://", 7) != 0)
        return kCuiErrBadArgument;
    // The texts are copied because the detached thread can outlive the caller's pointers.
    std::thread([url = std::string(url), account = std::string(user ? user : ""),
                 secret = std::string(password ? password : ""), progress, user_value]() mutable {
        Download d{progress, user_value};
        CURL* curl = curl_easy_init();
        // Stays in place when no curl handle can be made, so the final call reports failure.
        CURLcode rc = CURLE_FAILED_INIT;
        long status = 0;
        if (curl) {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
            // The device's account goes in the request: never through a proxy
            // taken from the environment.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(curl, CURLOPT_USERNAME, account.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, secret.c_str());
            // Limits only the connecting phase, so a long download is not cut off.
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
            // Keeps curl from using signals for timeouts, which is unsuitable in a program with
            // several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &d);
            // curl leaves the progress callback uncalled unless this is switched off.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnIdle);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
            rc = curl_easy_perform(curl);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
        }
        explicit_bzero(secret.data(), secret.size());
        // Whole: the transfer ended cleanly with every announced byte.
        const bool whole = rc == CURLE_OK && status == 200 && (d.total == 0 || d.received >= d.total);
        // 0 stands for failure, so a complete but empty file is reported as 1; a whole file of
        // 5000 bytes gives 5000.
        int64_t result = whole ? std::max<int64_t>(d.received, 1) : 0;
        if (rc == CURLE_OPERATION_TIMEDOUT)
            result = -kCuiErrTimeout;
        // The closing call: null data with length 0, and its return value is not used.
        progress(result, nullptr, 0, user_value);
    }).detach();
    return 0;
}

}  // extern "C"
