// The remote album, GUI-free: a device's pictures and recordings counted
// and paged through the device-settings library, and the one download that
// runs at a time, from the device's web port into "<file>.part", renamed
// when whole. Its outcome is a row text: 520 downloaded, 499 error, 691
// timed out (also after 30 s without progress), 452 the file could not be
// made.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "album_files.h"
#include "device_record.h"
#include "login_param.h"

namespace talvoro {

// The device-settings library's album calls; tests may script them.
class IAlbumLibrary {
public:
    virtual ~IAlbumLibrary() = default;
    virtual int SetLoginparam(const CuiLoginParam& param) = 0;
    virtual int SetQuery(bool pictures, const CuiFileQueryAttr& attr) = 0;
    virtual int GetQuery(bool pictures, CuiFileQueryAttr* attr) = 0;
    virtual int GetPage(bool pictures, void* buffer, const std::string& request) = 0;
    virtual int HttpDownload(const std::string& url, const std::string& user, const std::string& password,
                             CuiHttpDownloadProgress progress, void* user_value) = 0;
};
// libconfiguration_ui_based_omnivane.so (album_library.cpp, its own target).
IAlbumLibrary& AlbumDeviceLibrary();

// The login parameters of a device for the album: 1, protocol (2 KXP2P,
// else 1), 0, its channel count, 0, 0, its LoginHandle.
CuiLoginParam AlbumLoginParamFor(const DeviceRecord& device, int login_handle);
// "%d%02d%02d %02d%02d%02d".
std::string AlbumQueryTime(const DateTime& t);

struct RemotePageResult {
    int total = 0;
    int pages = 0;
    std::vector<RemoteAlbumFile> rows;
};

// Where local copies of one search's rows are: base folders, the start
// picker's day and the device folder.
struct AlbumPlaces {
    std::string snap_path;
    std::string record_path;
    DateTime day;
    std::string device_folder;
    std::string BaseFor(uint32_t kind) const { return kind == kAlbumPicture ? snap_path : record_path; }
};

// Counts the files between start and end (pages of 50); 0 or the error.
int CountRemoteFiles(IAlbumLibrary& library, bool pictures, const DateTime& start, const DateTime& end,
                     RemotePageResult* out);
// Loads page (from 1); each row is marked downloaded when its local copy
// exists. 0 or the error.
int LoadRemotePage(IAlbumLibrary& library, bool pictures, int page, bool kxp2p, const AlbumPlaces& places,
                   std::vector<RemoteAlbumFile>* rows);

// "http://<address>:<port><folder>/<name>", names percent-encoded; "" when
// the folder does not start with "/" or holds a ".." part, or the name is
// not plain.
std::string AlbumFileUrl(const std::string& address, int port, const std::string& folder, const std::string& name);

// The album's clock: milliseconds of the monotonic clock.
int64_t AlbumMonotonicMs();

// One download of a remote row into its local target ("<name>.part" until
// whole), over the device's own transport.
class AlbumDownload {
public:
    virtual ~AlbumDownload();
    // Starts the download; false when it did not start (the outcome is then
    // already known).
    virtual bool Start(const RemoteAlbumFile& row, const AlbumPlaces& places, const DeviceRecord& device) = 0;
    // Waits for the end; the outcome's text id (520, 499, 691, 452).
    virtual int Wait() = 0;
    virtual const std::string& Target() const = 0;
};

// One HTTP download of a remote row.
class AlbumHttpDownload : public AlbumDownload {
public:
    struct Env {
        IAlbumLibrary* library = nullptr;
        std::function<int64_t()> now_ms;  // null: the monotonic clock
        int64_t stall_ms = kAlbumStallMs;
        // The row's status text on every change (any thread): a text id, or
        // 0 with a progress text.
        std::function<void(int text_id, const std::string& progress)> status;
        // Asked at every data and idle report (about once a second); true
        // ends the transfer (499). Null: never.
        std::function<bool()> cancelled;
    };
    explicit AlbumHttpDownload(Env env);
    ~AlbumHttpDownload() override;  // waits for a running transfer's end

    bool Start(const RemoteAlbumFile& row, const AlbumPlaces& places, const DeviceRecord& device) override;
    int Wait() override;
    bool Running() const;
    const std::string& Target() const override { return target_; }

private:
    static int Progress(int64_t total, const void* data, int length, void* user);
    void Finish(int text_id);

    Env env_;
    AlbumDownloadFile file_;
    std::string target_;
    uint64_t expected_ = 0;
    int64_t last_progress_ = 0;
    bool stalled_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool running_ = false;
    int outcome_ = 0;
};

}  // namespace talvoro
