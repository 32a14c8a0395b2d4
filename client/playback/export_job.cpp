/*
 * Exports recordings on a worker thread: Run searches, keeps the records that overlap the range
 * and opens one source after another, while library callbacks push the frames into OnFrame.
 * OnFrame filters by time, waits for the first key frame, opens output files as needed and feeds
 * the converter. The worker meanwhile sleeps in WaitSegment until a callback calls EndSegment, the
 * job is cancelled or frames stop coming. Segment state is guarded by segment_mutex_, output state
 * by frame_mutex_. Each source is closed before its Segment goes out of scope, because the
 * callbacks hold a pointer to it.
 */
#include "export_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinevok.h>
#include <cstring>
#include <optional>
#include <sifton.h>

#include "device_access.h"
#include "media_frame.h"
#include "text_ids.h"

namespace talvoro {

// Context of one record's source, handed to the C callbacks as their user pointer. It lives on the
// worker's stack for one loop pass, so a new one starts with no clock correction and not stopped.
struct ExportJob::Segment {
    ExportJob* job = nullptr;
    int64_t record_end = INT64_MAX;  // device records, seconds since 1970
    // Device records: the stream's start as asked for, and what moves the
    // device's frame times onto the same clock (fixed by the first frame).
    int64_t request_start = 0;
    std::optional<int64_t> correction;
    int64_t file_start = 0;          // MP4 files
    int64_t start_ms = 0;            // MP4 files: the start offset asked for
    bool stopped = false;            // MP4 files: the end was seen (Cinevok's thread only)
};

namespace {

int64_t Seconds(const DateTime& t)
{
    int64_t s = 0;
    // The -1 for a time that cannot be converted is what Run tests before it exports anything.
    return DateTimeToTime64(t, &s) == 0 ? s : -1;
}

int64_t Seconds(const HistoryTime& t)
{
    return Seconds(DateTime{t.year, t.month, t.day, t.hour, t.minute, t.second});
}

HistoryTime ToHistoryTime(const DateTime& t) { return {t.year, t.month, t.day, t.hour, t.minute, t.second}; }

// Devices stamp frames with UTC or with their own wall clock, and their
// zone may differ from the PC's; zones are whole quarter hours apart. The
// first frame of a stream lies within a few seconds of the start asked
// for, so the distance rounded to quarter hours is the clock difference.
int64_t ClockCorrection(int64_t asked, int64_t first_frame)
{
    constexpr int64_t kQuarter = 15 * 60;
    const int64_t d = asked - first_frame;
    // Rounds to the nearest quarter hour, negating first so that both signs round alike. For d =
    // 3605, (3605 + 450) / 900 = 4 gives 3600; for d = -3590, 4040 / 900 = 4 gives -3600.
    return (d >= 0 ? (d + kQuarter / 2) / kQuarter : -((-d + kQuarter / 2) / kQuarter)) * kQuarter;
}

std::mutex g_list_mutex;
std::string g_list_folder;

bool IsMp4Path(const std::string& path, bool* has_extension)
{
    // The dot counts only after the last slash, so "/a.b/file" has no extension.
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    *has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (!*has_extension)
        return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return ext == "MP4";
}

int ExportHistoryFrame(int, const MediaFrameRecord* record, void* user)
{
    auto& segment = *static_cast<ExportJob::Segment*>(user);
    ExportJob& job = *segment.job;
    // Counted before any check, so that even frames which are then dropped keep WaitSegment from
    // taking the source for idle.
    job.CountFrame();
    if (job.Cancelled() || !record || !record->data || record->length < MEDIA_FRAME_HEADER_SIZE ||
        record->frame_type > MEDIA_RECORD_MEDIA_MAX)
        return 0;
    const int64_t stamped = media_rd_le32(record->data + 14);
    // Fixed once per stream: recomputing it for later frames would round their growing distance
    // from the start into the correction and pull them back in time.
    if (!segment.correction)
        segment.correction = ClockCorrection(segment.request_start, stamped);
    const int64_t t = stamped + *segment.correction;
    if (!job.OnFrame(segment, record->data, size_t(record->length), t) || t >= segment.record_end)
        job.EndSegment();
    return 0;
}

int ExportParsedFrame(int, uint64_t file_size, uint64_t position, const MediaFrameHeader* header,
                      const uint8_t* frame, uint64_t length, void* user)
{
    auto& segment = *static_cast<ExportJob::Segment*>(user);
    ExportJob& job = *segment.job;
    job.CountFrame();
    if (job.Cancelled() || !header || !frame)
        return 0;
    job.OnFrame(segment, frame, size_t(length), int64_t(header->seconds));
    // An unknown file size of 0 never ends the segment here; ExportParseEnd or the idle timeout
    // does it then.
    if (file_size > 0 && position >= file_size)
        job.EndSegment();
    return 0;
}

int ExportParseEnd(int, const ParseEndInfo*, void* user)
{
    static_cast<ExportJob::Segment*>(user)->job->EndSegment();
    return 0;
}

int ExportMediaParseFrame(int, int, int64_t span_ms, int64_t time_ms, const CinevokFrame* frame, void* user, int)
{
    auto& segment = *static_cast<ExportJob::Segment*>(user);
    ExportJob& job = *segment.job;
    job.CountFrame();
    if (segment.stopped)
        return 0;
    if (!frame || !frame->data) {
        segment.stopped = true;
        job.EndSegment();
        return 0;
    }
    // Frame times count from the start of the file, in milliseconds: with file_start 5000, time_ms
    // 2500 becomes second 5002.
    const int64_t t = time_ms / 1000 + segment.file_start;
    job.OnFrame(segment, frame->data, frame->length, t);
    if (time_ms >= segment.start_ms + span_ms || job.Cancelled()) {
        segment.stopped = true;
        job.EndSegment();
    }
    return 0;
}

}  // namespace

void SetExportListFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(g_list_mutex);
    g_list_folder = folder;
}

std::string ExportListFolder()
{
    std::lock_guard<std::mutex> lock(g_list_mutex);
    return g_list_folder;
}

ExportJob::~ExportJob()
{
    Cancel();
    Wait();
}

bool ExportJob::Start(ExportSetup setup)
{
    if (running_.load())
        return false;
    // A finished run leaves its thread joinable, and assigning over a joinable std::thread
    // terminates the process. The join also waits for the old run's last reports, so Start must
    // not be called on the worker itself, from inside post.
    if (worker_.joinable())
        worker_.join();
    setup_ = std::move(setup);
    converter_ = setup_.converter ? setup_.converter : &MuxwellRecordConverter();
    if (setup_.open_list.empty())
        setup_.open_list = ExportListFolder();
    cancel_ = false;
    key_wanted_ = true;
    output_failed_ = false;
    picture_known_ = false;
    files_.clear();
    last_percent_ = -1;
    // Set before the thread exists, so a Start that follows at once is refused even if Run has not
    // begun.
    running_ = true;
    worker_ = std::thread([this] { Run(); });
    return true;
}

void ExportJob::Cancel()
{
    cancel_ = true;
    // WaitSegment tests cancel_ under this mutex. Taking it between the store and the notify means
    // the worker either sees the flag or is already waiting, so the wake-up cannot be lost.
    std::lock_guard<std::mutex> lock(segment_mutex_);
    segment_cv_.notify_all();
}

void ExportJob::Wait()
{
    if (worker_.joinable())
        worker_.join();
}

std::vector<std::string> ExportJob::Files() const
{
    std::lock_guard<std::mutex> lock(frame_mutex_);
    return files_;
}

void ExportJob::CountFrame()
{
    std::lock_guard<std::mutex> lock(segment_mutex_);
    // No notify here: WaitSegment compares the counter when its timeout runs out, which spares a
    // wake-up for each frame.
    ++frames_seen_;
}

void ExportJob::EndSegment()
{
    std::lock_guard<std::mutex> lock(segment_mutex_);
    segment_done_ = true;
    segment_cv_.notify_all();
}

void ExportJob::WaitSegment()
{
    std::unique_lock<std::mutex> lock(segment_mutex_);
    uint64_t seen = frames_seen_;
    while (!segment_done_ && !cancel_.load()) {
        // At the timeout the predicate is tested once more, and a changed counter starts another
        // full wait. With 10 s, a last frame at second 1 is noticed at second 10 and the segment
        // ends at second 20, so an idle source is left after one to two timeouts.
        const bool woken = segment_cv_.wait_for(lock, setup_.idle_timeout,
                                                [&] { return segment_done_ || cancel_.load() || frames_seen_ != seen; });
        if (!woken)
            break;  // no frame for idle_timeout: the source has nothing more
        seen = frames_seen_;
    }
    segment_done_ = false;
}

// Returns false only for frames past the range, which lets the caller end the segment. Frames
// dropped for other reasons return true, so that the source keeps running.
bool ExportJob::OnFrame(Segment&, const uint8_t* frame, size_t length, int64_t t)
{
    if (t > range_end_)
        return false;
    if (t < range_start_ || length < MEDIA_FRAME_HEADER_SIZE)
        return true;
    const bool key = frame[8] == MEDIA_FRAME_TYPE_KEY;
    SpsPictureInfo picture{};
    const bool picture_known = key && KeyFramePicture(frame, int(length), &picture);
    std::unique_lock<std::mutex> lock(frame_mutex_);
    // Tested again under the lock, since another thread may have cancelled or failed the output
    // while this one waited.
    if (cancel_.load() || output_failed_)
        return true;
    // A file has to begin with a key frame to be decodable, so frames before the first one are
    // dropped. The flag is cleared once per run, not per record.
    if (key_wanted_ && !key)
        return true;
    key_wanted_ = false;
    // Pictures of another kind begin a file whose sample entry describes them.
    const bool other_picture =
        conversion_ >= 0 && picture_known && picture_known_ && !sps_picture_info_same_kind(&picture, &picture_);
    if (conversion_ < 0 || other_picture) {
        if (!MakeOutput()) {
            // Released before Cancel and EndSegment take segment_mutex_, so the two mutexes are
            // never held together. Cancelling here is why a failed output ends with
            // kExportCancelled after kExportOutputFailed.
            lock.unlock();
            Cancel();
            EndSegment();
            return true;
        }
        picture_known_ = picture_known;
        picture_ = picture;
    }
    // At least 1, so the division below is always defined. In a range of 3600 s, a frame 900 s in
    // gives 25 percent; post is called only when the number changes. It runs under frame_mutex_,
    // so it must not call Files().
    const int64_t span = std::max<int64_t>(1, range_end_ - range_start_);
    const int percent = int(std::clamp<int64_t>((t - range_start_) * 100 / span, 0, 100));
    if (percent != last_percent_) {
        last_percent_ = percent;
        if (setup_.post)
            setup_.post(kExportPercent, percent);
    }
    converter_->Input(conversion_, frame, int(length));
    return true;
}

bool ExportJob::MakeOutput()
{
    FinishOutput();
    auto out = std::make_unique<MarkedOutput>();
    // The chosen name first (replaced: the operator confirmed it); the
    // files after a picture change never replace one.
    bool made = false;
    int error = 0;
    if (files_.empty()) {
        made = out->Open(setup_.output_path, false, setup_.open_list);
        // Saved at once, because later calls may overwrite errno.
        error = errno;
    } else {
        // With one file made the number passed is 2, matching the _2 suffix of the second file.
        made = out->OpenUnused(setup_.output_path, int(files_.size()) + 1, setup_.open_list);
        error = errno;
    }
    if (!made) {
        output_failed_ = true;
        if (setup_.post)
            setup_.post(kExportOutputFailed, error);
        return false;
    }
    int handle = -1;
    if (converter_->Create(&handle, &MarkedOutput::OnData, out.get()) != 0 || handle < 0) {
        out->Discard();
        output_failed_ = true;
        if (setup_.post)
            setup_.post(kExportOutputFailed, -1);
        return false;
    }
    conversion_ = handle;
    files_.push_back(out->path());
    // The converter was given the raw pointer; moving the unique_ptr leaves the object at the same
    // address, so that pointer stays valid.
    output_ = std::move(out);
    return true;
}

// Also after a cancel: the closing bytes that Converter_Destroy hands out
// are what makes the part converted so far a playable file.
void ExportJob::FinishOutput()
{
    // The order matters: Destroy still writes through the output object, so it comes before Close,
    // and the object is freed last.
    if (conversion_ >= 0)
        converter_->Destroy(conversion_);
    conversion_ = -1;
    if (output_)
        output_->Close();
    output_.reset();
}

void ExportJob::Run()
{
    auto post = [this](int code, int64_t value) {
        if (setup_.post)
            setup_.post(code, value);
    };
    HistoryRecordList all;
    const int searched = setup_.search ? setup_.search(all) : kAppParameterError;
    const int64_t start = Seconds(setup_.start), end = Seconds(setup_.end);
    HistoryRecordList kept;
    // Both comparisons are strict, so a record that ends exactly at the range's start or begins
    // exactly at its end is left out.
    for (const HistoryRecord& r : all)
        if (Seconds(r.head.end) > start && Seconds(r.head.start) < end)
            kept.push_back(r);
    range_start_ = start;
    range_end_ = end;

    std::optional<int> nothing;  // kExportNothing's value
    int device_result = 0;
    if (kept.empty() || start < 0 || end < 0)
        nothing = searched;
    else if (setup_.local)
        ExportLocal(kept);
    else if (ExportDevice(kept, &device_result) != 0)
        nothing = kAppInvalidDevice;

    bool made;
    {
        // The last file is closed before any final report is posted, so a handler of
        // kExportFinished finds it complete.
        std::lock_guard<std::mutex> lock(frame_mutex_);
        made = !files_.empty();
        FinishOutput();
    }
    // Read once, so that a Cancel arriving during the reports below cannot make them contradict
    // each other.
    const bool cancelled = cancel_.load();
    // Records overlapped the range but no frame of theirs fell in it: no
    // file was made, which is not a finished export.
    if (!nothing && !cancelled && !made && device_result == 0)
        nothing = 0;
    // No longer running before the last reports: whoever handles them may
    // start the next export at once, and every run ends with a report
    // posted after this point.
    running_ = false;
    if (nothing)
        post(kExportNothing, *nothing);
    else if (!cancelled)
        post(device_result != 0 ? kExportDeviceError : kExportFinished, device_result != 0 ? device_result : 100);
    // Posted last, even when kExportNothing went out just before; a device error of a cancelled
    // run is not reported.
    if (cancelled)
        post(kExportCancelled, 0);
}

// 0, or kAppInvalidDevice without a session; *device_result is the first
// failed device call's result.
int ExportJob::ExportDevice(const HistoryRecordList& records, int* device_result)
{
    SessionRef session = setup_.find_session ? setup_.find_session() : SessionRef();
    if (!session)
        return kAppInvalidDevice;
    // The range and the records stay in the device's wall-clock times (as
    // the PC's seconds); each stream's frames are moved onto them.
    const int64_t picked_start = range_start_;
    IDeviceAccess& access = session->Access();
    for (const HistoryRecord& r : records) {
        if (cancel_.load())
            break;
        Segment segment;
        segment.job = this;
        segment.record_end = Seconds(r.head.end);
        HistoryStreamRequest request{};
        request.channel = setup_.channel;
        request.value = 1;
        // Starts at the later of the record's start and the range's start. The end stays the
        // record's own, and OnFrame's false result stops the stream at the range's end.
        request.start = Seconds(r.head.start) < picked_start ? ToHistoryTime(setup_.start) : r.head.start;
        request.end = r.head.end;
        segment.request_start = Seconds(request.start);
        int stream = -1;
        int rc = access.HistoryStreamCreate(&stream, session->LoginHandle(), &request);
        if (rc != 0) {
            *device_result = rc;
            break;
        }
        access.StreamMediaCB(stream, ExportHistoryFrame, &segment);
        {
            // Cleared before the stream is started: its end may be signalled before WaitSegment is
            // entered, and the flag then keeps that signal.
            std::lock_guard<std::mutex> lock(segment_mutex_);
            segment_done_ = false;
        }
        rc = access.HistoryStreamControl(stream, 1);
        if (rc != 0) {
            access.StreamMediaCB(stream, nullptr, nullptr);
            access.HistoryStreamDestroy(stream);
            *device_result = rc;
            break;
        }
        WaitSegment();
        access.HistoryStreamControl(stream, 2);
        // The callback is detached and the stream destroyed while segment still exists, since the
        // next loop pass destroys it.
        access.StreamMediaCB(stream, nullptr, nullptr);
        access.HistoryStreamDestroy(stream);
    }
    // A failed device call also returns 0 and is told through device_result; what was converted
    // before it is still finished and kept.
    return 0;
}

void ExportJob::ExportLocal(const HistoryRecordList& records)
{
    for (const HistoryRecord& r : records) {
        if (cancel_.load())
            break;
        bool has_extension = false;
        const bool mp4 = IsMp4Path(r.path, &has_extension);
        if (!has_extension)
            continue;
        Segment segment;
        segment.job = this;
        {
            std::lock_guard<std::mutex> lock(segment_mutex_);
            segment_done_ = false;
        }
        int handle = -1;
        if (mp4) {
            CinevokParseRequest request{};
            // The request holds the path in a fixed array, so a path that leaves no room for its
            // terminating zero is skipped rather than cut.
            if (r.path.size() >= sizeof request.path)
                continue;
            std::memcpy(request.path, r.path.c_str(), r.path.size() + 1);
            segment.file_start = Seconds(r.head.start);
            // Offsets are milliseconds from the file's start: a file starting at 1000 and a range
            // starting at 1060 give 60000. A file that begins inside the range is read from 0.
            request.start_ms = range_start_ > segment.file_start ? (range_start_ - segment.file_start) * 1000 : 0;
            request.end_ms = Seconds(r.head.end) > range_end_ ? (range_end_ - segment.file_start) * 1000 : -1;
            // Set before the file is opened, because the callback reads it and may run as soon as
            // the open call is made.
            segment.start_ms = request.start_ms;
            if (Cinevok_OpenFileParse(&handle, &request, ExportMediaParseFrame, &segment, 0) != 0)
                continue;
            WaitSegment();
            Cinevok_CloseParse(handle);
        } else {
            if (Parse_CreateFileToStreamEx(&handle, r.path.c_str(), 0, ExportParsedFrame, ExportParseEnd, &segment) !=
                0)
                continue;
            WaitSegment();
            Parse_Destroy(handle);
        }
    }
}

SiftonScope::SiftonScope() : made_(Parse_Initialize() == 0) {}

SiftonScope::~SiftonScope()
{
    if (made_)
        Parse_Release();
}

}  // namespace talvoro
