#include "live_recorder.h"

#include "record_search.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <mp4/mp4_recover.h>

#include "common_helpers.h"
#include "nalscope.h"
#include "system/new_file.h"

namespace talvoro {

namespace {

class MuxwellConverter final : public IRecordConverter {
public:
    // The library's slots, made once (a second call only answers 1).
    MuxwellConverter() { Converter_Initialize(); }
    int Create(int* handle, Converter_DataCallback callback, void* user) override
    {
        return Converter_CreateStream(handle, CONVERTER_FORMAT_MP4_JOURNALED, callback, user);
    }
    int Input(int handle, const void* data, int length) override { return Converter_Input(handle, data, length); }
    int Destroy(int handle) override { return Converter_Destroy(handle); }
};

bool SameDay(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

bool LastSecondOfDay(const std::tm& t) { return t.tm_hour == 23 && t.tm_min == 59 && t.tm_sec == 59; }

// A power cut loses at most this much of a file being written.
constexpr auto kSyncEvery = std::chrono::seconds(3);

void SyncFolderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A mark as recovery finds it: held by its writer (or by another client's
// recovery) or not to be read, gone, no mark at all, or taken here and
// held until Drop.
class FoundMark {
public:
    explicit FoundMark(std::string mark) : mark_(std::move(mark))
    {
        fd_ = ::open(mark_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            state_ = errno == ENOENT ? State::Gone : State::Busy;
            return;
        }
        struct stat st {}, now {};
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &st) != 0) {
            state_ = State::Busy;
        } else if (!S_ISREG(st.st_mode) || st.st_size != 0) {
            state_ = State::Foreign;  // marks are empty files
        } else if (::lstat(mark_.c_str(), &now) != 0 || !SameFile(st, now)) {
            state_ = State::Gone;  // another recovery dropped it first
        } else {
            state_ = State::Taken;
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    ~FoundMark()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FoundMark(const FoundMark&) = delete;
    FoundMark& operator=(const FoundMark&) = delete;

    enum class State { Taken, Busy, Gone, Foreign };
    State state() const { return state_; }
    // Removed while still held: a writer that opened it meanwhile sees it go.
    void Drop()
    {
        ::unlink(mark_.c_str());
        SyncFolderOf(mark_);
    }

private:
    std::string mark_;
    int fd_ = -1;
    State state_ = State::Gone;
};

// The file at a mark nobody holds: finished, or removed when nothing of it
// plays, only when it is in the journaled form, which only this program's
// writers make; any other file there is left as it is. ours: the writer's
// own close, which knows the file for its own even when its first journal
// box never reached it (a disk full from the start).
RecoveredFile FinishFile(const std::string& path, bool ours = false)
{
    RecoveredFile result;
    result.path = path;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    mp4::RecoveryPlan plan;
    plan.result = mp4::RecoveryPlan::Result::CannotFinish;
    if (fd < 0) {
        plan.why = std::strerror(errno);
    } else {
        mp4::FileSource source(fd);
        if (source.Opened()) {
            plan = mp4::PlanRecovery(source);
            // Ours but closed, whatever became of its journal: it plays from
            // its index and stays as it is.
            if (plan.result == mp4::RecoveryPlan::Result::NothingPlayable && (plan.journaled || ours)) {
                const mp4::ClosedFileIndex index = mp4::ReadClosedFile(source);
                if (index.result == mp4::ClosedFileIndex::Result::Playable || index.read_failed) {
                    result.closed = index.result == mp4::ClosedFileIndex::Result::Playable;
                    plan.result = mp4::RecoveryPlan::Result::CannotFinish;
                    plan.why = index.result == mp4::ClosedFileIndex::Result::Playable ? "closed by its writer"
                                                                                         : index.why;
                }
            }
        } else {
            plan.why = "not a regular file";
        }
    }
    if (plan.result == mp4::RecoveryPlan::Result::Finish) {
        result.finished = mp4::ApplyRecovery(fd, plan, &result.why);
        result.seconds = plan.seconds;
    } else {
        result.why = plan.why;
    }
    if (fd >= 0)
        ::close(fd);
    if (plan.result == mp4::RecoveryPlan::Result::NothingPlayable && (plan.journaled || ours)) {
        // Ours, with nothing a player could show: the file only hides the failure.
        result.removed = ::unlink(path.c_str()) == 0;
        std::fprintf(stderr, "talvoro: removed %s, left unfinished with nothing playable (%s)\n", path.c_str(),
                     result.why.c_str());
    } else if (plan.result == mp4::RecoveryPlan::Result::Finish && !result.finished) {
        std::fprintf(stderr, "talvoro: %s cannot be finished now (%s)\n", path.c_str(), result.why.c_str());
    } else if (!result.finished) {
        std::fprintf(stderr, "talvoro: left %s as it is: not a recording this program can finish (%s)\n",
                     path.c_str(), result.why.c_str());
    }
    SyncFolderOf(path);
    return result;
}

}  // namespace

bool KeyFramePicture(const uint8_t* frame, int length, SpsPictureInfo* info)
{
    int offset = 0, size = 0, kind = 0;
    return get_sps_info_from_frame(frame, length, &offset, &size, &kind) == 0 && size > 4 &&
           get_picture_info_from_sps(frame + offset + 4, unsigned(size - 4), kind, info) == 0;
}

IRecordConverter& MuxwellRecordConverter()
{
    static MuxwellConverter converter;
    return converter;
}

std::tm LocalTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

std::string CaptureFolder(const std::string& base, const std::tm& t, const std::string& device_folder, int channel)
{
    const std::string folder = RecordDayFolder(base, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, device_folder, channel);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        return {};
    return folder;
}

std::string CaptureFileName(int kind, const std::tm& t, const char* extension)
{
    char name[64];
    std::snprintf(name, sizeof name, "%d_%d%02d%02d%02d%02d%02d.%s", kind, t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, extension);
    return name;
}

bool IsFolderWritable(const std::string& folder)
{
    if (folder.empty())
        return false;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only a file actually written proves it: a read-only mount, a full
    // disk or a foreign owner all fail here.
    const std::string probe = folder + "/" + RandomAlphanumeric(20);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "0", 1) == 1;
    const bool closed = ::close(fd) == 0;
    ::unlink(probe.c_str());
    return written && closed;
}

std::string NumberedPath(const std::string& path, int n)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = has_extension ? path.substr(0, dot) : path;
    return stem + "_" + std::to_string(n) + (has_extension ? path.substr(dot) : std::string());
}

WritingMark::~WritingMark() { Release(); }

bool WritingMark::Take(const std::string& path)
{
    Release();
    const std::string mark = path + kOpenMark;
    // A recovery may drop the mark between the open and the lock: then the
    // lock is on a file no longer there, and a new mark is made. Read only:
    // the lock needs no more, and a killed writer's mark of another user
    // can be taken over.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(mark.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e == EWOULDBLOCK ? EBUSY : e;
            return false;
        }
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && ::lstat(mark.c_str(), &now) == 0 && SameFile(held, now)) {
            fd_ = fd;
            mark_ = mark;
            SyncFolderOf(mark);
            return true;
        }
        ::close(fd);
    }
    errno = EBUSY;
    return false;
}

void WritingMark::Release()
{
    if (fd_ < 0)
        return;
    ::unlink(mark_.c_str());
    Leave();
}

void WritingMark::Leave()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    mark_.clear();
}

std::vector<RecoveredFile> RecoverLocalRecordings(const std::string& base)
{
    namespace fs = std::filesystem;
    std::vector<RecoveredFile> results;
    std::error_code ec;
    if (base.empty() || !fs::is_directory(base, ec))
        return results;
    std::vector<std::string> marks;
    const std::string suffix = kOpenMark;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            it->is_regular_file(ec))
            marks.push_back(it->path().string());
    }
    for (const std::string& mark : marks) {
        FoundMark found(mark);
        if (found.state() != FoundMark::State::Taken)
            continue;
        const std::string path = mark.substr(0, mark.size() - suffix.size());
        if (fs::exists(fs::symlink_status(path, ec)))
            results.push_back(FinishFile(path));
        found.Drop();
    }
    return results;
}

namespace {

// A list entry's text: a path, at most a few KiB.
std::string ReadSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[4097];
    size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    return got < sizeof buffer ? std::string(buffer, got) : std::string();
}

// "<list folder>/<random>.path" holding path; "" when it cannot be made.
// The entry appears whole or not at all: it is written under a name that
// recovery passes by, then renamed into place (never over another entry).
std::string ListOpenFile(const std::string& list_folder, const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(list_folder, ec);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string name = RandomAlphanumeric(16);
        const std::string temporary = list_folder + "/." + name + ".new";
        const std::string entry = list_folder + "/" + name + ".path";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        const bool written = ::write(fd, path.data(), path.size()) == ssize_t(path.size());
        const bool synced = ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        int moved = -1;
        if (written && synced && closed) {
            moved = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, entry.c_str(), RENAME_NOREPLACE);
            if (moved != 0 && errno == EINVAL) {
                // A file system without it: a hard link never replaces either.
                moved = ::link(temporary.c_str(), entry.c_str());
            }
        }
        const int e = errno;
        ::unlink(temporary.c_str());
        if (moved == 0) {
            SyncFolderOf(entry);
            return entry;
        }
        if (written && synced && closed && e == EEXIST)
            continue;
        return {};
    }
    return {};
}

}  // namespace

std::vector<RecoveredFile> RecoverListedFiles(const std::string& list_folder)
{
    namespace fs = std::filesystem;
    std::vector<RecoveredFile> results;
    std::error_code ec;
    if (list_folder.empty() || !fs::is_directory(list_folder, ec))
        return results;
    std::vector<std::string> entries;
    for (fs::directory_iterator it(list_folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".path" && it->is_regular_file(ec))
            entries.push_back(it->path().string());
    for (const std::string& entry : entries) {
        // Only a file whose own mark is still there, and held by nobody, is
        // touched: the mark goes first when a file is closed.
        // An entry that cannot be read says nothing of its file: it stays
        // (an older client may still be writing it).
        const std::string path = ReadSmallFile(entry);
        if (path.empty() || path.find('\0') != std::string::npos)
            continue;
        FoundMark found(path + kOpenMark);
        if (found.state() == FoundMark::State::Busy)
            continue;  // still written; its writer drops the entry
        if (found.state() == FoundMark::State::Taken) {
            if (fs::exists(fs::symlink_status(path, ec)))
                results.push_back(FinishFile(path));
            found.Drop();
        }
        ::unlink(entry.c_str());
    }
    return results;
}

MarkedOutput::~MarkedOutput() { Close(); }

bool MarkedOutput::Open(const std::string& path, bool exclusive, const std::string& list_folder)
{
    Close();
    // A file that exists is never marked: the mark may be its writer's.
    struct stat st {};
    if (exclusive && ::lstat(path.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    // The mark comes first: a file without one is never touched by recovery.
    if (!mark_.Take(path))
        return false;
    // Without a list entry the file is still written, only not finished
    // by the next start should the program be killed.
    if (!list_folder.empty())
        entry_ = ListOpenFile(list_folder, path);
    fd_ = exclusive ? platform::CreateNewFile(path, 0644) : platform::OpenForWriting(path);
    if (fd_ < 0) {
        const int e = errno;
        mark_.Release();
        if (!entry_.empty())
            ::unlink(entry_.c_str());
        entry_.clear();
        errno = e;
        return false;
    }
    path_ = path;
    bytes_ = 0;
    failed_ = false;
    synced_ = std::chrono::steady_clock::now();
    return true;
}

void MarkedOutput::Close()
{
    if (fd_ < 0)
        return;
    if (::fdatasync(fd_) != 0 && errno != EINVAL)
        failed_ = true;
    if (::close(fd_) != 0 && errno != EINTR)
        failed_ = true;
    fd_ = -1;
    if (failed_) {
        // The index never reached the file: what did is finished from its
        // journal now, or by the next start when that fails too (the disk
        // still full), so the file is never left unplayable and unmarked.
        const RecoveredFile r = FinishFile(path_, true);
        if (!r.finished && !r.removed && !r.closed) {
            std::fprintf(stderr, "talvoro: %s stays marked for the next start to finish\n", path_.c_str());
            mark_.Leave();
            entry_.clear();
            return;
        }
    }
    mark_.Release();
    if (!entry_.empty())
        ::unlink(entry_.c_str());
    entry_.clear();
}

bool MarkedOutput::OpenUnused(const std::string& path, int from, const std::string& list_folder)
{
    // Taken: a file of that name, or the mark of one about to be made.
    for (int n = std::max(from, 1); n < 10000; ++n) {
        if (Open(n == 1 ? path : NumberedPath(path, n), true, list_folder))
            return true;
        if (errno != EEXIST && errno != EBUSY)
            return false;
    }
    errno = EEXIST;
    return false;
}

void MarkedOutput::Discard()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    mark_.Release();
    if (!entry_.empty())
        ::unlink(entry_.c_str());
    entry_.clear();
}

int MarkedOutput::OnData(int, double, const void* data, uint64_t length, uint64_t, void* user)
{
    auto* out = static_cast<MarkedOutput*>(user);
    // After a failed write the file stays what reached it: bytes written
    // past a gap would lie where the journal does not say.
    if (!out || !data || length == 0 || out->fd_ < 0 || out->failed_.load())
        return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(out->fd_, p + done, size_t(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out->failed_.store(true);
            break;
        }
        done += uint64_t(n);
    }
    out->bytes_.fetch_add(done);
    // Journal boxes vouch only for what reached the disk.
    const auto now = std::chrono::steady_clock::now();
    if (now - out->synced_ >= kSyncEvery) {
        ::fdatasync(out->fd_);
        out->synced_ = now;
    }
    return 0;
}

LiveRecorder::LiveRecorder() = default;

LiveRecorder::~LiveRecorder() { Stop(); }

void LiveRecorder::Start(LiveRecorderSetup setup)
{
    std::lock_guard lock(mutex_);
    CloseLocked();
    setup_ = std::move(setup);
    if (!setup_.converter)
        setup_.converter = &MuxwellRecordConverter();
    if (!setup_.local_now)
        setup_.local_now = LocalTimeNow;
    wait_key_ = true;
    day_roll_ = false;
    start_seconds_ = 0;
    active_ = true;
}

void LiveRecorder::Stop()
{
    std::lock_guard lock(mutex_);
    CloseLocked();
    active_ = false;
}

bool LiveRecorder::OpenFile(const std::tm& now, uint32_t first_seconds)
{
    if (!setup_.converter)
        return false;
    const std::string folder = CaptureFolder(setup_.record_path, now, setup_.device_folder, setup_.channel);
    if (folder.empty())
        return false;
    auto out = std::make_unique<MarkedOutput>();
    // Pictures that change twice within a second make files of the same second.
    if (!out->OpenUnused(folder + "/" + CaptureFileName(2, now, "MP4"), 1))
        return false;
    int handle = -1;
    if (setup_.converter->Create(&handle, &MarkedOutput::OnData, out.get()) != 0 || handle < 0) {
        out->Discard();
        return false;
    }
    conversion_ = handle;
    start_seconds_ = first_seconds;
    file_day_ = now;
    files_opened_.fetch_add(1);
    if (setup_.request_cover) {
        std::string jpg = out->path();
        jpg.replace(jpg.size() - 3, 3, "jpg");
        setup_.request_cover(jpg);
    }
    output_ = std::move(out);
    return true;
}

void LiveRecorder::CloseLocked()
{
    if (output_) {
        // The conversion hands its last bytes to the file before this returns.
        if (conversion_ >= 0 && setup_.converter)
            setup_.converter->Destroy(conversion_);
        output_->Close();
        output_.reset();
    }
    conversion_ = -1;
    wait_key_ = true;
    start_seconds_ = 0;
}

void LiveRecorder::CloseFile()
{
    std::lock_guard lock(mutex_);
    CloseLocked();
}

void LiveRecorder::RecordFrame(const uint8_t* frame, int length)
{
    if (!frame || length < int(sizeof(MediaFrameHeader)))
        return;
    MediaFrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    const bool key = header.frame_type == MEDIA_FRAME_TYPE_KEY;
    SpsPictureInfo picture{};
    const bool picture_known = key && KeyFramePicture(frame, length, &picture);

    std::lock_guard lock(mutex_);
    // Not started, or stopped while this frame was on its way.
    if (!active_ || !setup_.converter)
        return;
    if (wait_key_ && !key)
        return;
    const std::tm now = setup_.local_now();
    const bool last_second = LastSecondOfDay(now);
    if (last_second && day_roll_)
        return;
    day_roll_ = false;
    if (output_) {
        // A new day; or a file long enough, cut at a key frame that then
        // begins the next file, so no frame is lost at the cut.
        const bool new_day = !SameDay(now, file_day_);
        const bool full = key && header.seconds - start_seconds_ > setup_.record_length;
        // Pictures of another size or profile begin a file of their own,
        // whose sample entry describes them.
        const bool other_picture =
            picture_known && file_picture_known_ && !sps_picture_info_same_kind(&picture, &file_picture_);
        if (new_day || full || other_picture) {
            CloseLocked();
            if (!key)
                return;
        }
    }
    // Waiting for a key frame goes on until a file and its conversion exist.
    if (!output_) {
        if (!OpenFile(now, header.seconds))
            return;
        file_picture_known_ = picture_known;
        file_picture_ = picture;
    }
    wait_key_ = false;
    setup_.converter->Input(conversion_, frame, length);
    if (last_second) {
        day_roll_ = true;
        CloseLocked();
    } else if (output_->bytes() >= setup_.file_limit) {
        CloseLocked();  // never past the limit
    }
}

bool LiveRecorder::FileOpen() const
{
    std::lock_guard lock(mutex_);
    return output_ != nullptr;
}

std::string LiveRecorder::FilePath() const
{
    std::lock_guard lock(mutex_);
    return output_ ? output_->path() : std::string();
}

uint64_t LiveRecorder::FileBytes() const
{
    std::lock_guard lock(mutex_);
    return output_ ? output_->bytes() : 0;
}

}  // namespace talvoro
