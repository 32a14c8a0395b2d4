#include "channel_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <media_frame.h>
#include <mp4/frame_timeline.h>

#include "analysis.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "server_log.h"
#include "text_utils.h"

namespace cantorel {

namespace {

constexpr uint32_t kTicksPerSecond = 90000;  // frame time stamps
// A media duration this far beyond the wall clock is not trusted.
constexpr int64_t kMediaSlackSeconds = 5;
constexpr int kBarrierPoll = 200;  // ms between checks of the stop flag
// A file whose write failed and that cannot be finished yet is tried again
// this often.
constexpr int64_t kWriteFailureSeconds = 5;

// What a key frame's SPS says of its pictures; a file holds pictures of
// one kind only, so that its sample entry describes all of them.
struct PictureKind {
    bool known = false;
    bool h265 = false;
    SpsPictureInfo info{};
    bool Differs(const PictureKind& o) const
    {
        return known && o.known && (h265 != o.h265 || !sps_picture_info_same_kind(&info, &o.info));
    }
};

PictureKind KindOf(const MediaFrameHeader& h, const uint8_t* payload, size_t size)
{
    PictureKind k;
    k.h265 = h.codec == MEDIA_CODEC_H265;
    if (!k.h265 && !media_codec_is_h264(h.codec))
        return k;
    const auto codec = k.h265 ? Nalscope::Codec::H265 : Nalscope::Codec::H264;
    Nalscope::NalUnit sps;
    k.known = Nalscope::FindLeadingSps(codec, payload, size, &sps) &&
              Nalscope::GetPictureInfo(codec, sps.data, sps.size, &k.info) == Nalscope::SpsError::None;
    return k;
}

}  // namespace

struct CChannelRecorder::RecordFile {
    CChannelRecorder* recorder = nullptr;
    int handle = -1;  // conversion
    int fd = -1;
    std::atomic<uint64_t> written{0};  // bytes written by the conversion's thread
    std::atomic<int> write_error{0};  // errno of the first failed write
    RecordFileRow row;
    CSQLWorker::FileRowId row_id;
    int32_t date_key = 0;  // local date of the opening
    int64_t day_end = 0;  // its last second
    // Monotonic() at the opening: how long it has run, whatever the wall
    // clock did meanwhile.
    int64_t opened_at = 0;
    // Media clock of the video frames written.
    mp4::FrameTimeline timeline;
    PictureKind picture;  // of the key frame that opened it
    uint64_t video_frames = 0;
    uint64_t frames = 0;
    bool input_failed = false;
    bool journaled = false;  // written in the journaled format
    // The recorder's thread only.
    int64_t synced_at = 0;  // Monotonic()
    bool folder_synced = false;
    bool sync_failed = false;
    bool finish_failed = false;  // from its journal, said once
};

CChannelRecorder::CChannelRecorder(const RecordChannelRow& row, std::shared_ptr<CDeviceConnection> connection,
                                   bool recording_allowed, const RecorderEnvironment& environment)
    : env_(environment),
      connection_(std::move(connection)),
      row_(row),
      masks_(CompileWeekSchedule(row.TimeSegment)),
      recording_allowed_(recording_allowed)
{
    if (!env_.write)
        env_.write = [](int fd, const void* data, size_t length) { return ::write(fd, data, length); };
    if (!env_.sync)
        env_.sync = [](int fd) { return ::fdatasync(fd); };
    if (!env_.journal)
        env_.journal = [clock = env_.clock](int fd, RecordFileRow& row, bool finish) {
            return FinishJournaledFile(fd, *clock, row, finish);
        };
}

CChannelRecorder::~CChannelRecorder()
{
    Stop(false);
    Join();
    if (!finished_)
        Shutdown();
}

void CChannelRecorder::Start()
{
    connection_->AddListener(this);
    listening_ = true;
    if (env_.tuning.own_thread)
        thread_ = std::thread([this] { Run(); });
}

void CChannelRecorder::Stop(bool discard)
{
    if (!stop_) {
        discard_ = discard;
        stop_ = true;
    }
    Wake();
}

void CChannelRecorder::Join()
{
    if (thread_.joinable())
        thread_.join();
}

void CChannelRecorder::Wake()
{
    std::lock_guard lock(queue_mutex_);
    woken_ = true;
    wake_.notify_all();
}

RecordChannelRow CChannelRecorder::Row() const
{
    std::lock_guard lock(settings_mutex_);
    return row_;
}

CChannelRecorder::Key CChannelRecorder::Ids() const
{
    std::lock_guard lock(settings_mutex_);
    return {row_.UniqueId, row_.DeviceId, row_.Channel, row_.StrategyId};
}

bool CChannelRecorder::ApplySettings(const RecordChannelRow& r)
{
    {
        std::lock_guard lock(settings_mutex_);
        if (row_.Duration == r.Duration && row_.Enable == r.Enable && row_.RecordFormat == r.RecordFormat &&
            row_.TimeSegment == r.TimeSegment)
            return false;
        row_.Duration = r.Duration;
        row_.Enable = r.Enable;
        row_.RecordFormat = r.RecordFormat;
        row_.TimeSegment = r.TimeSegment;
        masks_ = CompileWeekSchedule(r.TimeSegment);
    }
    // Enable takes effect at once: the pass connects or disconnects.
    Wake();
    return true;
}

void CChannelRecorder::SetUniqueId(uint64_t id)
{
    std::lock_guard lock(settings_mutex_);
    row_.UniqueId = id;
}

void CChannelRecorder::SetDeviceId(uint64_t id)
{
    std::lock_guard lock(settings_mutex_);
    row_.DeviceId = id;
}

void CChannelRecorder::SetRecordingAllowed(bool allowed)
{
    if (recording_allowed_.exchange(allowed) != allowed)
        Wake();
}

CChannelRecorder::Stats CChannelRecorder::GetStats() const
{
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

CChannelRecorder::Settings CChannelRecorder::CurrentSettings() const
{
    std::lock_guard lock(settings_mutex_);
    Settings s;
    s.enable = row_.Enable;
    s.channel = row_.Channel;
    s.duration = row_.Duration;
    s.format = row_.RecordFormat;
    s.device_id = row_.DeviceId;
    s.strategy_id = row_.StrategyId;
    s.masks = masks_;
    return s;
}

bool CChannelRecorder::WantStream(const Settings& s) const
{
    return !stop_ && s.enable != 0 && recording_allowed_ && !connection_->Deleted() && !connection_->Draining() &&
           connection_->LoginHandle() != -1;
}

void CChannelRecorder::LogOnce(const std::string& problem)
{
    if (problem == last_problem_)
        return;
    last_problem_ = problem;
    LogEvent("%s", problem.c_str());
}

void CChannelRecorder::OnDeviceEvent(int32_t event)
{
    if (event == kMainStreamPlaying) {
        std::lock_guard lock(file_mutex_);
        if (stream_ != -1) {
            playing_ = true;
            last_frame_time_ = std::max(last_frame_time_, env_.clock->Monotonic());
        }
        return;
    }
    if (event == kDeviceEventOffline) {
        // The stream stays: when frames come back, a new file starts at
        // the next key frame.
        std::lock_guard lock(file_mutex_);
        EndFileLocked("the device went offline");
    }
    if (event == kDeviceEventOffline || event == kDeviceEventOnline || event == kConnectionDraining)
        Wake();
}

void CChannelRecorder::FrameCallback(int media, const uint8_t* frame, size_t length, void* user)
{
    if (user)
        static_cast<CChannelRecorder*>(user)->OnFrame(media, frame, length);
}

void CChannelRecorder::OnFrame(int media, const uint8_t* frame, size_t length)
{
    // Whole frames only: header blocks, bytes of another kind and frames
    // whose length disagrees with their header are not recorded.
    MediaFrameHeader h{};
    if (!frame || media_frame_header_decode(frame, length, &h) != 0 || h.payload_length == 0 ||
        size_t(h.payload_length) + MEDIA_FRAME_HEADER_SIZE != length)
        return;
    const bool video = h.frame_type == MEDIA_FRAME_TYPE_KEY || h.frame_type == MEDIA_FRAME_TYPE_VIDEO;
    const bool key = h.frame_type == MEDIA_FRAME_TYPE_KEY;
    if (!video && h.frame_type != MEDIA_FRAME_TYPE_AUDIO)
        return;

    std::lock_guard lock(file_mutex_);
    if (media != stream_)
        return;  // a frame of an old stream
    const int64_t now = env_.clock->Now();
    last_frame_time_ = env_.clock->Monotonic();
    {
        std::lock_guard s(stats_mutex_);
        ++stats_.frames_in;
    }
    const Settings s = CurrentSettings();
    if (stop_ || s.enable == 0 || !recording_allowed_) {
        EndFileLocked("the channel stopped recording");
        return;
    }
    const tm& local = LocalLocked(now);
    const int32_t mask = s.masks.At(local.tm_wday, local.tm_hour);
    if (file_ && key)
        HandOverLocked();  // a write error or the size shows before the key frame decides
    const uint8_t* payload = frame + MEDIA_FRAME_HEADER_SIZE;
    const PictureKind kind = key ? KindOf(h, payload, h.payload_length) : PictureKind{};
    // Where this frame falls on the file's media clock, if it goes in.
    mp4::FrameTimeline timeline;
    if (file_) {
        timeline = file_->timeline;
        if (video)
            timeline.Place(h.time_stamp, mp4::FrameWallMicros(h.seconds, h.microseconds), 0, !key);
        const char* reason = EndReasonLocked(s, now, mask, key, uint64_t(std::max<int64_t>(timeline.Head(), 0)));
        // Pictures of another size or profile start a file of their own,
        // whose sample entry describes them.
        if (!reason && kind.Differs(file_->picture))
            reason = "the picture size or profile changed";
        if (reason)
            EndFileLocked(reason);
    }
    if (!file_) {
        if (mask == 0 || !key)
            return;
        if (!OpenFileLocked(s, now, local, mask))
            return;  // the next key frame tries again
        file_->picture = kind;
        timeline = mp4::FrameTimeline{};
        timeline.Place(h.time_stamp, mp4::FrameWallMicros(h.seconds, h.microseconds), 0, true);
    }
    RecordFile& f = *file_;
    if (f.input_failed)
        return;
    // Held and handed over in batches: a hand-over wakes the conversion's
    // thread, which per frame would cost more than the frame itself.
    if (batch_.empty())
        batch_since_ = std::chrono::steady_clock::now();
    batch_.insert(batch_.end(), frame, frame + length);
    ++batch_frames_;
    if (video) {
        f.timeline = timeline;
        ++f.video_frames;
    }
    {
        std::lock_guard st(stats_mutex_);
        ++stats_.frames_written;
        stats_.video_frames_written += video ? 1 : 0;
    }
    if (batch_.size() >= kInputBatchBytes ||
        std::chrono::steady_clock::now() - batch_since_ >= std::chrono::milliseconds(env_.tuning.input_batch_ms))
        HandOverLocked();
}

void CChannelRecorder::HandOverLocked()
{
    if (batch_.empty())
        return;
    RecordFile& f = *file_;
    if (!f.input_failed && env_.converter->Input(f.handle, batch_.data(), batch_.size()) == 0)
        f.frames += batch_frames_;
    else
        f.input_failed = true;
    // Cleared, not freed: the next batch reuses the memory.
    batch_.clear();
    batch_frames_ = 0;
}

const tm& CChannelRecorder::LocalLocked(int64_t now)
{
    // Once a second rather than per frame: the zone conversion takes a
    // lock every recorder's frames would meet.
    if (!local_valid_ || now != local_at_) {
        local_ = env_.clock->Local(now);
        local_date_key_ = DateKeyOf(local_);
        local_at_ = now;
        local_valid_ = true;
    }
    return local_;
}

const char* CChannelRecorder::EndReasonLocked(const Settings& s, int64_t now, int32_t mask, bool key_frame,
                                              uint64_t media_ticks)
{
    const RecordFile& f = *file_;
    LocalLocked(now);
    if (local_date_key_ != f.date_key)
        return "the day ended";
    if (mask == 0)
        return "the schedule stops recording";
    if (f.write_error)
        return "a write failed";
    if (f.input_failed)
        return "the conversion refused a frame";
    if (f.written + batch_.size() >= env_.tuning.max_file_bytes)
        return "the size limit was reached";
    const int64_t clock_elapsed = env_.clock->Monotonic() - f.opened_at;
    const double media_elapsed = double(media_ticks) / kTicksPerSecond;
    // At a key frame, so that the next file starts with it. The media clock
    // is exact; the wall clock (whole seconds) serves streams without stamps.
    if (key_frame && (media_elapsed >= s.duration || clock_elapsed - 1 >= s.duration))
        return "its duration is reached";
    if (clock_elapsed >= s.duration + env_.tuning.key_frame_grace_seconds)
        return "its duration is reached (no key frame came)";
    return nullptr;
}

bool CChannelRecorder::OpenFileLocked(const Settings& s, int64_t now, const tm& local, int32_t mask)
{
    const std::string root = env_.roots->CurrentRoot();
    const ServerDeviceRow device = connection_->Row();
    const std::string& serial = SerialOrMac(device);
    char what[96];
    std::snprintf(what, sizeof what, "channel %d of device %llu", s.channel, (unsigned long long)device.DeviceId);
    if (root.empty()) {
        LogOnce(std::string(what) + ": no storage root has room; not recording");
        return false;
    }
    if (!IsSafePathComponent(serial)) {
        LogOnce(std::string(what) + ": serial or MAC is no folder name; not recording");
        return false;
    }
    const std::string path = RecordFilePath(root, local, serial, s.channel, mask, now, s.format);
    std::error_code ec;
    std::filesystem::create_directories(ParentFolder(path), ec);
    if (ec) {
        LogOnce(std::string(what) + ": folder " + ParentFolder(path) + " cannot be made: " + ec.message());
        return false;
    }
    // Read as well: a file whose write failed is finished from its journal.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        LogOnce(std::string(what) + ": " + path + " cannot be created: " + std::strerror(errno));
        return false;
    }
    auto f = std::make_unique<RecordFile>();
    f->recorder = this;
    f->fd = fd;
    // Known as open before its row exists, so that no clean-up takes it.
    env_.open_files->Add(path);
    // Filled before the conversion starts: its thread reads the path.
    RecordFileRow& row = f->row;
    row.TableName = connection_->GetTableName();
    row.Channel = s.channel;
    row.DeviceId = device.DeviceId;
    row.StrategyId = s.strategy_id;
    row.RecordType = mask;
    row.RecordFormat = s.format;
    row.StartTime = now;
    row.FilePath = path;
    f->date_key = LocalDateKey(*env_.clock, now);
    f->day_end = LocalDayEnd(*env_.clock, now);
    f->opened_at = env_.clock->Monotonic();
    f->synced_at = f->opened_at;
    int rc = env_.converter->CreateStream(
        &f->handle, env_.tuning.durable ? kConverterFormatMp4Journaled : kConverterFormatMp4, &DataCallback, f.get());
    f->journaled = env_.tuning.durable && rc == 0;
    if (rc == 1 && env_.tuning.durable) {
        // A conversion library without the journaled format still records.
        if (!plain_format_logged_.exchange(true))
            LogEvent("%s: the conversion library has no journaled MP4; its files cannot be recovered after a crash",
                     what);
        rc = env_.converter->CreateStream(&f->handle, kConverterFormatMp4, &DataCallback, f.get());
    }
    if (rc != 0 || f->handle < 0) {
        close(fd);
        unlink(path.c_str());
        env_.open_files->Remove(path);
        LogOnce(std::string(what) + ": no conversion can be started; not recording");
        return false;
    }
    f->row_id = std::make_shared<std::atomic<uint64_t>>(0);
    env_.worker->QueueRecordFileOpen(row, f->row_id);
    file_ = std::move(f);
    // Room for a whole batch and the frame that ends it, made once: grown
    // by doubling instead, each step would copy the batch into fresh memory.
    if (batch_.capacity() == 0)
        batch_.reserve(2 * kInputBatchBytes);
    last_problem_.clear();
    std::lock_guard st(stats_mutex_);
    ++stats_.files_opened;
    return true;
}

void CChannelRecorder::EndFileLocked(const char* reason)
{
    if (!file_)
        return;
    HandOverLocked();  // every frame taken goes into the file
    RecordFile& f = *file_;
    RecordFileRow& row = f.row;
    // Measured on the monotonic clock: a step of the wall clock while the
    // file was open changes neither its length nor its end.
    const int64_t clock_elapsed = std::max<int64_t>(0, env_.clock->Monotonic() - f.opened_at);
    // The row's duration is the media's, in whole seconds, when the stamps
    // are plausible: then the row and the file agree. A lone picture has no
    // step yet and is no sign of bad stamps: the silence after it is not in
    // the file.
    const double media = double(std::max<int64_t>(f.timeline.Head(), 0) + f.timeline.LastStep()) / kTicksPerSecond;
    const bool stamps_plausible = f.timeline.Head() > 0 || f.video_frames == 1;
    const int64_t elapsed = stamps_plausible && media <= double(clock_elapsed + kMediaSlackSeconds)
                                ? std::llround(media)
                                : clock_elapsed;
    // A file ended by the change of date still belongs to its day.
    row.EndTime = std::clamp(row.StartTime + elapsed, row.StartTime, std::max(row.StartTime, f.day_end));
    row.Duration = uint32_t(row.EndTime - row.StartTime);
    LogEvent("recording %s ends: %s", row.FilePath.c_str(), reason);
    {
        std::lock_guard lock(queue_mutex_);
        closing_.push_back(std::move(file_));
        woken_ = true;
    }
    wake_.notify_all();
}

void CChannelRecorder::DataCallback(int, double, const uint8_t* data, uint64_t length, uint64_t, void* user)
{
    auto* f = static_cast<RecordFile*>(user);
    if (!f || !data || length == 0 || f->write_error)
        return;
    // Short writes are continued; a failure ends the file and is reported.
    while (length > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(length, SSIZE_MAX));
        const ssize_t n = f->recorder->env_.write(f->fd, data, chunk);
        if (n > 0) {
            data += n;
            length -= uint64_t(n);
            f->written += uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n == 0 ? EIO : errno;
        f->write_error = error;
        LogEvent("recording %s: write failed after %llu bytes: %s", f->row.FilePath.c_str(),
                 (unsigned long long)f->written.load(), std::strerror(error));
        return;
    }
}

void CChannelRecorder::CloseQueuedFiles()
{
    std::vector<std::unique_ptr<RecordFile>> files;
    {
        std::lock_guard lock(queue_mutex_);
        files.swap(closing_);
    }
    for (auto& f : files)
        CloseFile(std::move(f));
}

void CChannelRecorder::CloseFile(std::unique_ptr<RecordFile> file)
{
    RecordFile& f = *file;
    // The last MP4 bytes (the index) come through DataCallback before this returns.
    if (f.handle != -1)
        env_.converter->Destroy(f.handle);
    f.handle = -1;
    if (discard_ || f.frames == 0) {
        DropFile(f, nullptr);  // asked away, or nothing went in
        return;
    }
    if (f.write_error != 0) {
        if (f.journaled) {
            // What reached the disk stays: the journal says which samples lie whole.
            FinishFromJournal(std::move(file));
        } else {
            DropFile(f, "its bytes could not all be written and it has no journal to finish it from");
        }
        return;
    }
    if (f.journaled) {
        // Frames the conversion could not use (key frames without parameter
        // sets) make a file with nothing to play: no row may offer it.
        RecordFileRow probe = f.row;
        const RecoveryResult r = env_.journal(f.fd, probe, false);
        if (r.outcome == RecoveryResult::Outcome::NothingPlayable) {
            DropFile(f, "nothing in it can be played");
            return;
        }
    }
    // Durable before its row says it is finished: the file, then its folder
    // (whose entry for it may be new).
    struct stat st {};
    if (fsync(f.fd) != 0)
        LogEvent("recording %s may not be complete on disk: %s", f.row.FilePath.c_str(), std::strerror(errno));
    const int folder = open(ParentFolder(f.row.FilePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    if (fstat(f.fd, &st) != 0)
        st.st_size = off_t(f.written.load());
    close(f.fd);
    f.fd = -1;
    env_.open_files->Remove(f.row.FilePath);
    f.row.FileSize = uint32_t(uint64_t(st.st_size));  // the low 32 bits, as the table keeps them
    env_.worker->QueueRecordFileFinish(f.row, f.row_id);
    std::lock_guard lock(stats_mutex_);
    ++stats_.files_closed;
}

void CChannelRecorder::DropFile(RecordFile& f, const char* why)
{
    if (f.fd != -1)
        close(f.fd);
    f.fd = -1;
    unlink(f.row.FilePath.c_str());
    env_.open_files->Remove(f.row.FilePath);
    env_.worker->QueueRecordFileForget(f.row, f.row_id);
    if (why)
        LogEvent("recording %s removed: %s", f.row.FilePath.c_str(), why);
    std::lock_guard lock(stats_mutex_);
    ++stats_.files_dropped;
}

void CChannelRecorder::FinishFromJournal(std::unique_ptr<RecordFile> file)
{
    RecordFile& f = *file;
    RecordFileRow row = f.row;
    const RecoveryResult r = env_.journal(f.fd, row, true);
    if (r.outcome == RecoveryResult::Outcome::NothingPlayable) {
        DropFile(f, ("nothing in it can be played (" + r.why + ")").c_str());
        return;
    }
    if (r.outcome == RecoveryResult::Outcome::Failed) {
        // Left as it is, row and journal included: the next try, or the
        // next start's recovery, finishes it.
        if (!f.finish_failed)
            LogEvent("recording %s cannot be finished yet: %s; trying again", f.row.FilePath.c_str(), r.why.c_str());
        f.finish_failed = true;
        if (unfinished_.empty())
            unfinished_retry_at_ = env_.clock->Monotonic() + kWriteFailureSeconds;
        unfinished_.push_back(std::move(file));
        return;
    }
    close(f.fd);
    f.fd = -1;
    env_.open_files->Remove(f.row.FilePath);
    f.row = row;
    env_.worker->QueueRecordFileFinish(f.row, f.row_id);
    LogEvent("recording %s finished from its journal: %llu samples, %.1f s", f.row.FilePath.c_str(),
             (unsigned long long)r.samples, r.seconds);
    std::lock_guard lock(stats_mutex_);
    ++stats_.files_closed;
}

void CChannelRecorder::RetryUnfinished(int64_t now, bool last)
{
    if (unfinished_.empty() || (!last && now < unfinished_retry_at_))
        return;
    unfinished_retry_at_ = now + kWriteFailureSeconds;
    std::vector<std::unique_ptr<RecordFile>> files;
    files.swap(unfinished_);
    for (auto& f : files) {
        if (discard_)
            DropFile(*f, nullptr);  // the channel went with its recordings
        else
            FinishFromJournal(std::move(f));
    }
    if (!last)
        return;
    for (auto& f : unfinished_) {
        // Its row stays open: start-up recovery finishes it.
        LogEvent("recording %s left for the next start's recovery", f->row.FilePath.c_str());
        close(f->fd);
        env_.open_files->Remove(f->row.FilePath);
    }
    unfinished_.clear();
}

void CChannelRecorder::SyncOpenFile(int64_t now)
{
    if (!env_.tuning.durable || env_.tuning.sync_seconds <= 0)
        return;
    RecordFile* f;
    {
        std::lock_guard lock(file_mutex_);
        if (!file_ || now - file_->synced_at < env_.tuning.sync_seconds)
            return;
        file_->synced_at = now;
        f = file_.get();
    }
    // Only this thread closes and frees files: f and its descriptor stay
    // valid even when the frame thread has ended the file meanwhile.
    if (env_.sync(f->fd) != 0 && !f->sync_failed) {
        f->sync_failed = true;
        LogEvent("recording %s cannot be synced to disk: %s", f->row.FilePath.c_str(), std::strerror(errno));
    }
    if (!f->folder_synced) {
        // The file's entry in its (maybe new) folder, once.
        f->folder_synced = true;
        const int folder = open(ParentFolder(f->row.FilePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            fsync(folder);
            close(folder);
        }
    }
}

void CChannelRecorder::ConnectStream(int64_t now)
{
    const Settings s = CurrentSettings();
    const ServerDeviceRow device = connection_->Row();
    int login = -1;
    const CDeviceConnection::StreamLease lease = connection_->AcquireStreamLogin(&login);
    if (lease == 0)
        return;
    int media = -1;
    int r = env_.devices->RealStreamConnect(login, s.channel, uint16_t(device.MediaPort), kStreamTypeMain, &media);
    if (r == 0 && media < 0)
        r = kDeviceResultNotStarted;
    // A login that ended during the connect took its streams along.
    if (r == 0 && !connection_->BindStream(lease, media))
        r = kDeviceResultNotStarted;
    if (r == 0) {
        const bool tells_playing = connection_->StreamsTellPlaying();
        {
            std::lock_guard lock(file_mutex_);
            stream_ = media;
            last_frame_time_ = now;
            playing_ = !tells_playing;
        }
        const bool held = connection_->WithStream(lease, [&](int m) {
            r = env_.devices->StreamMediaCB(m, &FrameCallback, this);
            if (r == 0)
                r = env_.devices->StreamMediaControl(m, kStreamStart);
            if (r == 0)
                env_.devices->ForceIFrame(m, s.channel);
        });
        if (!held)
            r = kDeviceResultNotStarted;
        if (r == 0) {
            lease_ = lease;
            retry_delay_ = 0;
            stall_logged_ = false;
            LogEvent("channel %d of device %llu: stream connected", s.channel, (unsigned long long)device.DeviceId);
            return;
        }
    }
    connection_->ReleaseStreamLogin(lease, [&](int m) {
        if (m == -1)
            return;
        env_.devices->StreamMediaCB(m, nullptr, nullptr);
        env_.devices->RealStreamDisconnect(m);
    });
    {
        std::lock_guard lock(file_mutex_);
        stream_ = -1;
    }
    const auto& t = env_.tuning;
    retry_delay_ = std::clamp(retry_delay_ * 2, t.reconnect_min_seconds, t.reconnect_max_seconds);
    retry_at_ = now + retry_delay_;
    if (retry_delay_ == t.reconnect_min_seconds)
        LogEvent("channel %d of device %llu: stream cannot be connected (%d: %s); trying again", s.channel,
                 (unsigned long long)device.DeviceId, r, ResultWords(r));
}

void CChannelRecorder::DisconnectStream(const char* reason)
{
    {
        std::lock_guard lock(file_mutex_);
        if (stream_ == -1)
            return;
    }
    // Through the lease: once a logout has ended it, the stream is gone
    // with the login and its handle may be another stream's by now.
    connection_->ReleaseStreamLogin(lease_, [&](int media) {
        // No frame callback runs once this returns.
        env_.devices->StreamMediaCB(media, nullptr, nullptr);
        env_.devices->StreamMediaControl(media, kStreamStop);
        {
            std::lock_guard lock(file_mutex_);
            stream_ = -1;
            EndFileLocked(reason);
        }
        env_.devices->RealStreamDisconnect(media);
    });
    lease_ = 0;
    std::lock_guard lock(file_mutex_);
    stream_ = -1;
    EndFileLocked(reason);
}

void CChannelRecorder::RunPass()
{
    CloseQueuedFiles();
    // Stalls, retries and syncs are timed on the monotonic clock.
    const int64_t now = env_.clock->Monotonic();
    const Settings s = CurrentSettings();
    int media;
    int64_t last_frame;
    bool playing;
    {
        std::lock_guard lock(file_mutex_);
        media = stream_;
        last_frame = last_frame_time_;
        playing = playing_;
    }
    if (media != -1) {
        if (!WantStream(s)) {
            DisconnectStream(stop_ ? "the recorder stopped" : "the channel stopped recording");
        } else if (!connection_->WithStream(lease_, [](int) {})) {
            DisconnectStream("the login ended");
        } else if (now - last_frame >= (playing ? env_.tuning.stall_seconds : env_.tuning.open_seconds)) {
            if (!stall_logged_ && playing)
                LogEvent("channel %d of device %llu: no frames for %llds; connecting again", s.channel,
                         (unsigned long long)s.device_id, (long long)(now - last_frame));
            else if (!stall_logged_)
                LogEvent("channel %d of device %llu: the stream did not begin to play in %llds; connecting again",
                         s.channel, (unsigned long long)s.device_id, (long long)(now - last_frame));
            stall_logged_ = true;
            DisconnectStream("no frames arrived");
            retry_at_ = now;
        }
    }
    {
        std::lock_guard lock(file_mutex_);
        media = stream_;
    }
    if (media == -1 && WantStream(s) && now >= retry_at_)
        ConnectStream(now);
    {
        // The same ends as at a frame, for a stream that has gone quiet. The
        // time is read again under the lock: a frame may have opened the
        // file after this pass began, and an older time would end it at once
        // (its day would differ at midnight).
        std::lock_guard lock(file_mutex_);
        if (file_) {
            HandOverLocked();  // a quiet stream's last frames
            const int64_t at = env_.clock->Now();
            const tm local = LocalLocked(at);
            const char* reason = s.enable == 0 || !recording_allowed_ || stop_
                                     ? "the channel stopped recording"
                                     : EndReasonLocked(s, at, s.masks.At(local.tm_wday, local.tm_hour), false,
                                                       uint64_t(std::max<int64_t>(file_->timeline.Head(), 0)) +
                                                           file_->timeline.LastStep());
            if (reason)
                EndFileLocked(reason);
        }
    }
    CloseQueuedFiles();
    RetryUnfinished(now, false);
    SyncOpenFile(now);
}

void CChannelRecorder::Shutdown()
{
    if (finished_)
        return;
    DisconnectStream("the recorder stopped");
    {
        std::lock_guard lock(file_mutex_);
        EndFileLocked("the recorder stopped");
    }
    CloseQueuedFiles();
    RetryUnfinished(env_.clock->Monotonic(), true);
    if (listening_.exchange(false))
        connection_->RemoveListener(this);
    finished_ = true;
    if (env_.on_finished)
        env_.on_finished();
}

void CChannelRecorder::Run()
{
    while (!stop_ && !env_.start_barrier->Wait(kBarrierPoll)) {
    }
    while (!stop_) {
        RunPass();
        std::unique_lock lock(queue_mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(env_.tuning.pass_ms), [this] { return woken_; });
        woken_ = false;
    }
    Shutdown();
}

}  // namespace cantorel
