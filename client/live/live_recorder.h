// LiveRecorder: a live cell's local recording of one channel into MP4
// files, fed with the frames of the recording stream on the device access
// library's frame thread and stopped or cut from the GUI thread.
//
// Files: <record_path>/<Y>_<MM>_<DD>/<device folder>/<channel>/2_<YYYYMMDDhhmmss>.MP4
// (local time when the file starts; _2, _3, ... before the extension when
// a file of that second exists), made with O_EXCL, in the journaled
// MP4 form (a killed client or a power cut leaves a file that
// RecoverLocalRecordings finishes at the next start; "<file>.open" marks it
// while it is written, held by the writer, and the file is synced every
// few seconds), each with a cover
// picture asked for once the file and its conversion exist. A file begins
// with a key frame and ends when its frame time passes record_length, when
// it reaches kRecordFileLimit bytes, at a key frame whose pictures differ
// in size or profile from the file's, at 23:59:59 local time, and when the
// local date is no longer the file's date (a day without a frame in its
// last second does not make a file span midnight).
//
// Threads: one lock around opening, feeding and closing a file, so the
// frame thread and the GUI thread never close the same file at once. The
// conversion's own worker writes the MP4 bytes through the file's own
// output record, never under that lock (the conversion waits for its
// worker while it is held), so bytes of a replaced conversion can never
// reach a newer file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_frame.h"
#include "muxwell.h"
#include "nalscope.h"

namespace talvoro {

// Converter_CreateStream / _Input / _Destroy, behind a seam for tests.
class IRecordConverter {
public:
    virtual ~IRecordConverter() = default;
    virtual int Create(int* handle, Converter_DataCallback callback, void* user) = 0;
    virtual int Input(int handle, const void* data, int length) = 0;
    virtual int Destroy(int handle) = 0;
};
// libMuxwell.so's push conversion, format MP4.
IRecordConverter& MuxwellRecordConverter();

// The pictures a key frame's SPS describes (size, profile, chroma format,
// bit depth); false when it carries none. A file holds pictures of one kind
// (sps_picture_info_same_kind), which its sample entry describes.
bool KeyFramePicture(const uint8_t* frame, int length, SpsPictureInfo* info);

inline constexpr uint64_t kRecordFileLimit = 0xECCCCCCCull;

struct LiveRecorderSetup {
    std::string record_path;  // base folder
    std::string device_folder;  // DeviceFolderName of the device
    int channel = 0;
    uint32_t record_length = 600;  // seconds of frame time per file
    uint64_t file_limit = kRecordFileLimit;  // bytes per file
    IRecordConverter* converter = nullptr;  // null: Muxwell
    // Local time now; null: the system clock.
    std::function<std::tm()> local_now;
    // Asks for the cover picture (path ending in ".jpg"); may be null.
    std::function<void(const std::string& jpg_path)> request_cover;
};

// "<base>/<Y>_<MM>_<DD>/<device folder>/<channel>" of a capture kind's file,
// made with its parents, and the file name "<kind>_<YYYYMMDDhhmmss>.<ext>".
// Empty when the folder cannot be made (-17 for the caller).
std::string CaptureFolder(const std::string& base, const std::tm& local, const std::string& device_folder,
                          int channel);
std::string CaptureFileName(int kind, const std::tm& local, const char* extension);
// The folder exists or is made, and a probe file can be written and removed.
bool IsFolderWritable(const std::string& folder);
std::tm LocalTimeNow();

// "<stem>_<n><extension>" of path: the name of a file that must not
// replace one of the same name.
std::string NumberedPath(const std::string& path, int n);

// The mark of a file being written ("<path>.open"): made before the file,
// held (flock) by its writer for as long as it writes, removed once the
// file is closed. The kernel lets go of the lock however the writer ends,
// so a mark nobody holds is one a killed writer left.
inline constexpr const char* kOpenMark = ".open";
class WritingMark {
public:
    WritingMark() = default;
    ~WritingMark();  // releases
    WritingMark(const WritingMark&) = delete;
    WritingMark& operator=(const WritingMark&) = delete;

    // Makes or takes the mark of path and holds it. false with errno set,
    // EBUSY when another writer (or a recovery) holds it.
    bool Take(const std::string& path);
    // Removes the mark and lets go of it.
    void Release();
    // Lets go of the mark and leaves it where it is: the next start's
    // recovery finishes the file.
    void Leave();

private:
    int fd_ = -1;
    std::string mark_;
};

// Finishes every marked file below base that its writer never closed (the
// client was killed or the power failed), as the recording server does.
// Marks that a running writer holds (another client recording into the
// same folder) are left as they are. Only a file in the journaled form is
// finished, or removed when it holds not one playable second; anything
// else at a marked path is left alone (and said so on stderr), and its
// mark dropped. Returns the marked files looked at.
struct RecoveredFile {
    std::string path;
    bool finished = false;
    bool removed = false;
    bool closed = false;  // whole already: it plays from its own index
    double seconds = 0;
    std::string why;  // when not finished
};
std::vector<RecoveredFile> RecoverLocalRecordings(const std::string& base);

// Files written outside the record folder (exports, wherever the operator
// put them) are also listed, while marked, in a folder of the client's:
// one entry per file, holding its path, so that the next start finds them.
// RecoverListedFiles finishes those whose mark is still there and held by
// nobody (as RecoverLocalRecordings does) and drops their entries; the
// entries of files still being written stay.
std::vector<RecoveredFile> RecoverListedFiles(const std::string& list_folder);

// One MP4 file fed by a conversion's worker in the journaled form: marked
// (and listed) before it is made, synced every few seconds so the journal
// vouches only for what reached the disk, unmarked once closed. After a
// failed write (a full disk) nothing more is written: the file holds what
// the conversion made up to there, which Close finishes from its journal
// (or removes, when nothing of it plays); a file that cannot be finished
// then keeps its mark and list entry for the next start.
class MarkedOutput {
public:
    MarkedOutput() = default;
    ~MarkedOutput();  // closes
    MarkedOutput(const MarkedOutput&) = delete;
    MarkedOutput& operator=(const MarkedOutput&) = delete;

    // Makes path (exclusive: an existing file is an error, else it is
    // emptied), marked, and listed in list_folder unless that is empty (or
    // cannot take the entry). false with errno set (EBUSY: another writer
    // holds its mark).
    bool Open(const std::string& path, bool exclusive, const std::string& list_folder = {});
    // Opens (exclusive) the first name not taken of path (from < 2 only),
    // NumberedPath(path, from), NumberedPath(path, from + 1), ...
    bool OpenUnused(const std::string& path, int from, const std::string& list_folder = {});
    // Synced, closed, unmarked and unlisted (after a failed write: finished
    // or removed first, else left marked). Nothing else may write then (the
    // conversion was destroyed).
    void Close();
    // Closed and removed with its mark (no conversion came of it).
    void Discard();
    // The conversion's data callback; user is the MarkedOutput.
    static int OnData(int handle, double percent, const void* data, uint64_t length, uint64_t total, void* user);

    const std::string& path() const { return path_; }
    uint64_t bytes() const { return bytes_.load(); }
    bool failed() const { return failed_.load(); }

private:
    int fd_ = -1;
    std::string path_;
    WritingMark mark_;
    std::string entry_;  // the list's entry, "" none
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> failed_{false};
    std::chrono::steady_clock::time_point synced_{};
};

class LiveRecorder {
public:
    LiveRecorder();
    ~LiveRecorder();  // closes the file
    LiveRecorder(const LiveRecorder&) = delete;
    LiveRecorder& operator=(const LiveRecorder&) = delete;

    // A new recording: the setup, waiting for a key frame, no file. Closes
    // a file still open.
    void Start(LiveRecorderSetup setup);
    // One frame of the recording stream (header and payload). Frame thread.
    void RecordFrame(const uint8_t* frame, int length);
    // Ends the current file (the next key frame starts a new one).
    void CloseFile();
    // Ends the recording: the file is closed and frames still arriving are
    // ignored until the next Start.
    void Stop();

    // For tests and the title.
    bool FileOpen() const;
    std::string FilePath() const;
    uint64_t FileBytes() const;
    int FilesOpened() const { return files_opened_.load(); }

private:
    // Under mutex_.
    bool OpenFile(const std::tm& now, uint32_t first_seconds);
    void CloseLocked();

    mutable std::mutex mutex_;
    LiveRecorderSetup setup_;
    std::unique_ptr<MarkedOutput> output_;  // the open file and its conversion
    int conversion_ = -1;
    bool active_ = false;  // between Start and Stop
    bool wait_key_ = true;
    bool day_roll_ = false;
    uint32_t start_seconds_ = 0;
    std::tm file_day_{};
    bool file_picture_known_ = false;  // the SPS of the file's first key frame
    SpsPictureInfo file_picture_{};
    std::atomic<int> files_opened_{0};
};

}  // namespace talvoro
