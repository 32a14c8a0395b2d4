// The remote album's downloads from KXP2P devices: the file comes over the
// device's KXP2P link (the device access library's file downloader) into
// "<name>.part", renamed when every byte the device announced came.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "album_remote.h"
#include "device_access.h"

namespace talvoro {

// The device's path of a row: "<folder>/<name>"; "" for a name that is not
// plain.
std::string AlbumKxp2pSource(const RemoteAlbumFile& row);

class AlbumKxp2pDownload : public AlbumDownload {
public:
    struct Env {
        IDeviceAccess* access = nullptr;
        int login = -1;  // the device session's LoginHandle
        std::function<int64_t()> now_ms;  // null: the monotonic clock
        int64_t stall_ms = kAlbumStallMs;
        // How often the wait looks at the clock for a stall.
        int poll_ms = 1000;
        // True once the download is to end (its device went); looked at
        // with the clock. Null: never.
        std::function<bool()> cancelled;
        // The row's status text on every change (any thread), as for HTTP.
        std::function<void(int text_id, const std::string& progress)> status;
    };
    explicit AlbumKxp2pDownload(Env env);
    ~AlbumKxp2pDownload() override;  // stops and lets go of a running downloader

    bool Start(const RemoteAlbumFile& row, const AlbumPlaces& places, const DeviceRecord& device) override;
    // Waits for the end (a stall stops the downloader); then the
    // downloader is stopped and disconnected, here and never on the
    // library's thread.
    int Wait() override;
    const std::string& Target() const override { return target_; }

private:
    static int Progress(int handle, const uint8_t* data, int length, int value, int status, void* user);
    void Release();

    Env env_;
    AlbumDownloadFile file_;
    std::string target_;
    int handle_ = -1;
    uint64_t expected_ = 0;
    std::mutex mutex_;
    std::condition_variable cond_;
    int64_t last_progress_ = 0;
    bool running_ = false;
    bool failed_write_ = false;
    int outcome_ = 0;
};

}  // namespace talvoro
