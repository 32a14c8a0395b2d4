/*
 * Pulls one album file over a device session into a local target, with the library's callback
 * filling the file and a waiting thread ending the transfer. Start opens the target and connects
 * the downloader, Progress appends pieces and records the end, and Wait sleeps until that end, a
 * cancel or a stall. Wait then stops the downloader and completes or fails the file, so it has to
 * follow a successful Start. Both threads share running_, outcome_ and last_progress_ under
 * mutex_.
 */
#include "album_kxp2p.h"

#include <chrono>

namespace talvoro {

namespace {

constexpr int kDownloadStart = 1;
constexpr int kDownloadStop = 2;
constexpr int kStatusData = 0;
constexpr int kStatusDone = 1;

}  // namespace

// Folder "/rec//" and name "a.dav" give "/rec/a.dav"; an empty folder gives "/a.dav".
std::string AlbumKxp2pSource(const RemoteAlbumFile& row)
{
    if (!IsPlainAlbumName(row.name))
        return {};
    std::string folder = row.folder;
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + row.name;
}

AlbumKxp2pDownload::AlbumKxp2pDownload(Env env) : env_(std::move(env))
{
    if (!env_.now_ms)
        env_.now_ms = AlbumMonotonicMs;
    if (!env_.status)
        env_.status = [](int, const std::string&) {};
}

AlbumKxp2pDownload::~AlbumKxp2pDownload()
{
    Release();
}

bool AlbumKxp2pDownload::Start(const RemoteAlbumFile& row, const AlbumPlaces& places, const DeviceRecord&)
{
    env_.status(684, {});
    target_ = AlbumDownloadTarget(places.BaseFor(row.kind), places.day, places.device_folder, row.name);
    const std::string source = AlbumKxp2pSource(row);
    if (target_.empty() || source.empty() || !file_.Open(target_)) {
        outcome_ = 452;
        env_.status(452, {});
        return false;
    }
    expected_ = row.size;
    {
        // This comes before the connect because Progress may already be called during it, and
        // drops whatever arrives while running_ is false.
        std::lock_guard lock(mutex_);
        last_progress_ = env_.now_ms();
        running_ = true;
        outcome_ = 0;
    }
    int value = 0;
    int rc = env_.access ? env_.access->FileDownloaderConnect(&handle_, env_.login, source.c_str(), &value,
                                                              &Progress, this)
                         : -1;
    // A zero result with a negative handle counts as a failure, since Release would see nothing to
    // stop or disconnect.
    if (rc == 0 && handle_ >= 0)
        rc = env_.access->FileDownloaderControl(env_.login, handle_, kDownloadStart);
    else if (rc == 0)
        rc = -1;
    if (rc != 0) {
        Release();
        file_.Fail();
        std::lock_guard lock(mutex_);
        running_ = false;
        outcome_ = 499;
        env_.status(499, {});
        return false;
    }
    return true;
}

int AlbumKxp2pDownload::Progress(int, const uint8_t* data, int length, int value, int status, void* user)
{
    auto* self = static_cast<AlbumKxp2pDownload*>(user);
    std::unique_lock lock(self->mutex_);
    // Once Wait has given up, late pieces must not change the outcome or the file.
    if (!self->running_)
        return 0;
    if (status == kStatusData) {
        if (self->failed_write_ || length <= 0 || !data)
            return 0;
        if (!self->file_.Append(data, size_t(length))) {
            // The disk refused a piece: the end comes from the wait.
            self->failed_write_ = true;
            self->running_ = false;
            self->outcome_ = 499;
            self->cond_.notify_all();
            return 0;
        }
        self->last_progress_ = self->env_.now_ms();
        const uint64_t expected = value > 0 ? uint64_t(value) : self->expected_;
        const std::string text = AlbumProgressText(self->file_.Received(), expected);
        // The status handler runs unlocked, so a slow one does not hold up Wait.
        lock.unlock();
        self->env_.status(0, text);
        return 0;
    }
    // The end: whole only when every byte the device announced came.
    const bool whole = status == kStatusDone && (value <= 0 || self->file_.Received() == uint64_t(value));
    self->running_ = false;
    // With value 1000 and 990 bytes received the outcome is 499; a value of 0 or less leaves
    // status alone to decide.
    self->outcome_ = whole ? 520 : 499;
    self->cond_.notify_all();
    return 0;
}

int AlbumKxp2pDownload::Wait()
{
    if (!file_.IsOpen())
        return outcome_;  // never started: its outcome is already shown
    {
        std::unique_lock lock(mutex_);
        while (running_) {
            if (env_.cancelled && env_.cancelled()) {
                running_ = false;
                outcome_ = 499;
                break;
            }
            if (env_.now_ms() - last_progress_ >= env_.stall_ms) {
                running_ = false;
                outcome_ = 691;
                break;
            }
            // Progress wakes this early at the end; otherwise cancel and stall are looked at again
            // after poll_ms.
            cond_.wait_for(lock, std::chrono::milliseconds(env_.poll_ms));
        }
    }
    // Stopped before the file is finished: no piece comes after the stop.
    Release();
    if (outcome_ == 520 && !file_.Complete())
        outcome_ = 499;
    else if (outcome_ != 520)
        file_.Fail();
    env_.status(outcome_, {});
    return outcome_;
}

void AlbumKxp2pDownload::Release()
{
    // handle_ goes back to -1 below, so the destructor's call after Wait does nothing.
    if (handle_ < 0 || !env_.access)
        return;
    env_.access->FileDownloaderControl(env_.login, handle_, kDownloadStop);
    env_.access->FileDownloaderDisconnect(env_.login, handle_);
    handle_ = -1;
}

}  // namespace talvoro
