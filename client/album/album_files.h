// The album's files, GUI-free: the local capture files of one channel and
// day (pictures under snap_path, recordings under record_path), the rows of
// a device's paged lists, page arithmetic, where a download goes, and the
// one download that runs at a time (".part" file, renamed when whole).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common_helpers.h"

namespace talvoro {

// Kind bits of an album file, and the two values of the kind selector.
inline constexpr uint32_t kAlbumPicture = 1;  // JPG
inline constexpr uint32_t kAlbumRawVideo = 2;  // PRV
inline constexpr uint32_t kAlbumOtherVideo = 4;  // AVI, MP4
inline constexpr uint32_t kAlbumPictures = 1;
inline constexpr uint32_t kAlbumVideos = kAlbumRawVideo | kAlbumOtherVideo;

struct LocalAlbumFile {
    int64_t time = 0;  // local time of the name, seconds since 1970
    std::string name;
    std::string folder;
    uint32_t size = 0;  // low 32 bits of the size
    uint32_t kind = 0;
    std::string Path() const { return folder + "/" + name; }
};

// The kind of a local file by its extension (without case): JPG 1, PRV 2,
// AVI and MP4 4, else 0.
uint32_t LocalAlbumKind(std::string_view name);
// The time of "<prefix>_YYYYMMDDhhmmss..." as local time; false without six
// numbers after the first "_" or when they are no valid time.
bool AlbumNameTime(std::string_view name, int64_t* time);
// "<base>/<Y>_<MM>_<DD>/<device folder>/<channel>".
std::string AlbumDayFolder(const std::string& base, const DateTime& day, const std::string& device_folder, int channel);
// The files of that folder in finding order: not folders, not empty, of a
// known kind, with a time in the name.
std::vector<LocalAlbumFile> ScanLocalAlbumFolder(const std::string& base, const DateTime& day,
                                                 const std::string& device_folder, int channel);
// Those sharing a bit with the kind value, with a time from start to end
// (both included), in list order.
std::vector<const LocalAlbumFile*> FilterLocalAlbum(const std::vector<LocalAlbumFile>& files, uint32_t kind_value,
                                                    int64_t start, int64_t end);

// A remote row's kind: pictures 1; recordings ".avi" 4, ".prv" 2, else 0.
uint32_t RemoteAlbumKind(std::string_view name, bool picture_page);

struct RemoteAlbumFile {
    uint32_t kind = 0;
    bool downloaded = false;
    bool convert_after_download = false;
    uint64_t size = 0;
    std::string folder;  // on the device
    std::string name;
    std::string time;  // creation (pictures) or start time text
    std::string end_time;  // recordings
};

// Pages of 50.
inline constexpr int kAlbumPageSize = 50;
int AlbumPageCount(int total);
// "%d/%d"; the current page is 0 when there are no pages.
std::string AlbumPageText(int current, int pages);
// The number before "/" of the page box; 0 when there is none.
int AlbumPageFromText(std::string_view text);
// The page a go-to moves to, or 0 when it stays (0, beyond the last, the same).
int AlbumGoToPage(int wanted, int current, int pages);

// A device's file name used as a local name: not empty, no "/" or "\",
// not "." or "..", no control characters.
bool IsPlainAlbumName(std::string_view name);
// Where a remote row lands: "<base>/<Y>_<MM>_<DD>/<device folder>/0/<name>"
// (channel 0 whatever channel is current); "" for a name that is not plain.
std::string AlbumDownloadTarget(const std::string& base, const DateTime& day, const std::string& device_folder,
                                const std::string& name);

// Opens a listed file: ".prv" (without case) in the local file player,
// anything else with the desktop's handler (xdg-open, never run itself).
// 0, or the errno of a handler that could not be started (none installed).
int OpenAlbumFile(const std::string& path, const std::function<void(const std::string&)>& open_player);

// One download into "<target>.part", renamed to the target once whole.
// An existing target is never touched until the rename; a failed download
// removes its .part. Any thread, one at a time (the caller serialises).
class AlbumDownloadFile {
public:
    AlbumDownloadFile() = default;
    ~AlbumDownloadFile();  // an unfinished download is removed
    AlbumDownloadFile(const AlbumDownloadFile&) = delete;
    AlbumDownloadFile& operator=(const AlbumDownloadFile&) = delete;

    // Makes the folders and the .part file; false when it cannot.
    bool Open(const std::string& target);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends a piece; false when the disk refuses it.
    bool Append(const void* data, size_t length);
    uint64_t Received() const { return received_; }
    // Closes and renames the .part to the target; false (and the .part gone)
    // when that fails.
    bool Complete();
    // Closes and removes the .part.
    void Fail();
    const std::string& Target() const { return target_; }

private:
    std::string target_;
    int fd_ = -1;
    uint64_t received_ = 0;
};

// The status of a download in progress: "%.2f%%" of received / total,
// 99.99 past the total, or "<text 496>: <bytes>" without a total.
std::string AlbumProgressText(uint64_t received, uint64_t total);

// A transfer without progress for this long fails with text 691.
inline constexpr int64_t kAlbumStallMs = 30000;

}  // namespace talvoro

namespace talvoro {
// A device's storage can be listed (remote album) when its capability
// block holds "true" (without case) as the text at byte 148.
bool AlbumHasStorage(const std::vector<uint8_t>& capability_block);
}  // namespace talvoro
