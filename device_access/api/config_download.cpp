/*
 * Downloads a device's configuration into a local file through the session's file downloader,
 * under handles of its own. Connect opens the downloader and a partial file beside the target, and
 * the other calls find the shared Download by its handle. Pieces appends what arrives and reports
 * progress, and EndLocked renames or removes the partial file, so the target name only ever
 * receives a finished download. The table's mutex and a download's mutex are never held together.
 */
#include "config_download.h"

#include "application/service.h"
#include "system/new_file.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using DRSA_ApplicationLayer::DeviceAccessService;

namespace drsa_api {
namespace {

// Handles run from here to 0x7FFFFFFF and then start over, so they stay positive.
constexpr int kFirstHandle = 0x60000000;

// Owned jointly by the table and by calls in progress, so a disconnect on another thread cannot
// free it under them.
struct Download {
    int handle = -1;
    int login = -1;
    int inner = -1;  // the session's file downloader
    std::string target, partial;
    std::mutex mu;   // the fields below; held over the caller's callback
    FileDownloadProc proc = nullptr;
    void* user = nullptr;
    FILE* file = nullptr;
    long long written = 0;
    bool ended = false;
};

struct Table {
    std::mutex mu;
    std::map<int, std::shared_ptr<Download>> downloads;
    int next = kFirstHandle;
};
Table& Downloads()
{
    // Never deleted, so the table stays usable while static objects are destroyed at exit.
    static auto* t = new Table;
    return *t;
}

std::shared_ptr<Download> Find(int handle)
{
    std::lock_guard<std::mutex> lock(Downloads().mu);
    const auto it = Downloads().downloads.find(handle);
    return it == Downloads().downloads.end() ? nullptr : it->second;
}

// The end of a download: the partial file in place or removed, then the
// caller hears the total or the failure.
void EndLocked(Download& d, int failure)
{
    if (d.ended)
        return;
    // Set first and never reset: the end is handled once, and later pieces are ignored.
    d.ended = true;
    bool ok = failure == 0;
    if (d.file) {
        // fclose stands first so that it always runs; it flushes buffered data, and a full disk
        // may show only here.
        ok = std::fclose(d.file) == 0 && ok;
        d.file = nullptr;
    }
    if (ok)
        ok = std::rename(d.partial.c_str(), d.target.c_str()) == 0;
    if (!ok)
        std::remove(d.partial.c_str());
    // The third argument is 0 for the end and 1 for progress. A failure of -5 is passed on as -5;
    // a failed close or rename after failure 0 becomes -DRSA_FAILED.
    if (d.proc)
        d.proc(d.handle, ok ? int(d.written) : (failure < 0 ? failure : -DRSA_FAILED), 0, d.user);
}

// Runs the caller's callback with d->mu held. The mutex is not recursive, so that callback must
// not set a callback on, or disconnect, its own handle.
int Pieces(int, const uint8_t* data, int length, int value, int status, void* user)
{
    auto* d = static_cast<Download*>(user);
    std::lock_guard<std::mutex> lock(d->mu);
    if (d->ended)
        return 0;
    if (status == 0 && length > 0 && data) {
        if (!d->file || std::fwrite(data, 1, size_t(length), d->file) != size_t(length)) {
            EndLocked(*d, -DRSA_FAILED);
            return 0;
        }
        d->written += length;
        if (d->proc)
            d->proc(d->handle, int(d->written), 1, d->user);
    } else if (status == 1) {
        EndLocked(*d, 0);
    } else if (status < 0) {
        // Brings the code to a negative value: 5 and -5 both give -5, and 0 gives -DRSA_FAILED.
        EndLocked(*d, value > 0 ? -value : (value < 0 ? value : -DRSA_FAILED));
    }
    return 0;
}

}  // namespace

int ConfigDownloadConnect(int* handle, int login, const FileUploadRequest* request)
{
    if (!handle || !request)
        return DRSA_ERR_BAD_ARGUMENT;
    *handle = -1;
    if (request->kind != 3)
        return DRSA_ERR_NOT_SUPPORTED;
    // A length equal to the array size means that no terminator was found.
    const size_t n = strnlen(request->local_path, sizeof request->local_path);
    if (n == 0 || n == sizeof request->local_path)
        return DRSA_ERR_BAD_ARGUMENT;
    auto d = std::make_shared<Download>();
    d->login = login;
    d->target.assign(request->local_path, n);
    int value = 0;
    // The downloader gets a plain pointer, so d must live until FileDownloaderDisconnect has
    // returned.
    const int rc = DeviceAccessService().FileDownloaderConnect(&d->inner, login, kConfigurationPath, &value, &Pieces,
                                                                d.get());
    if (rc != DRSA_OK)
        return rc;
    // The operator's folder may be open to others: the partial file is made
    // new, never opened through a link planted at its name.
    const int fd = platform::CreateTemporaryBeside(d->target, &d->partial, 0644);
    // On success the FILE owns the descriptor; if fdopen fails, it must be closed here.
    d->file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!d->file) {
        if (fd >= 0) {
            close(fd);
            std::remove(d->partial.c_str());
        }
        DeviceAccessService().FileDownloaderDisconnect(login, d->inner);
        return DRSA_FAILED;
    }
    std::lock_guard<std::mutex> lock(Downloads().mu);
    Table& t = Downloads();
    // After the numbers start over, handles still in use are skipped.
    while (t.downloads.count(t.next))
        t.next = t.next == 0x7FFFFFFF ? kFirstHandle : t.next + 1;
    d->handle = t.next;
    t.next = t.next == 0x7FFFFFFF ? kFirstHandle : t.next + 1;
    t.downloads[d->handle] = d;
    *handle = d->handle;
    return DRSA_OK;
}

bool IsConfigDownload(int handle) { return handle >= kFirstHandle && Find(handle) != nullptr; }

int ConfigDownloadCB(int handle, FileDownloadProc proc, void* user)
{
    const auto d = Find(handle);
    if (!d)
        return DRSA_ERR_BAD_ARGUMENT;
    // Waits for a running callback, so the old one is not called again after this returns.
    std::lock_guard<std::mutex> lock(d->mu);
    d->proc = proc;
    d->user = user;
    return DRSA_OK;
}

int ConfigDownloadControl(int handle, int command)
{
    const auto d = Find(handle);
    if (!d)
        return DRSA_ERR_BAD_ARGUMENT;
    if (command != 1 && command != 2)
        return DRSA_ERR_BAD_ARGUMENT;
    return DeviceAccessService().FileDownloaderControl(d->login, d->inner, command);
}

int ConfigDownloadDisconnect(int handle)
{
    std::shared_ptr<Download> d;
    {
        std::lock_guard<std::mutex> lock(Downloads().mu);
        const auto it = Downloads().downloads.find(handle);
        if (it == Downloads().downloads.end())
            return DRSA_ERR_BAD_ARGUMENT;
        // Taken out under the lock, so a second disconnect of the same handle finds nothing.
        d = it->second;
        Downloads().downloads.erase(it);
    }
    // Stopped first: no piece arrives once that returned.
    DeviceAccessService().FileDownloaderControl(d->login, d->inner, 2);
    const int rc = DeviceAccessService().FileDownloaderDisconnect(d->login, d->inner);
    // Stopped before its end: no file is left, and the caller hears no more.
    std::lock_guard<std::mutex> lock(d->mu);
    // Cleared before EndLocked, which would otherwise report a failure. After a finished download
    // EndLocked does nothing and the target file stays.
    d->proc = nullptr;
    EndLocked(*d, -DRSA_FAILED);
    return rc;
}

}  // namespace drsa_api
