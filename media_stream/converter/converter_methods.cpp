#include "converter_methods.h"

#include "debug_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace Converter {

namespace {

std::mutex g_seams_mutex;
TestSeams g_seams;
// Ticks without progress after which a file conversion reports 100.
constexpr int kIdleTicks = 20;
// Waits below re-check their stop condition this often.
constexpr auto kRecheck = std::chrono::milliseconds(100);
// The splitter's first buffer (StartConversion).
constexpr uint32_t kFirstBuffer = 256 * 1024;

// True when both paths name one existing file: writing the destination
// would truncate the source before it is read.
bool SameFile(const char* a, const char* b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void SetTestSeams(const TestSeams& seams)
{
    std::lock_guard l(g_seams_mutex);
    g_seams = seams;
}

TestSeams GetTestSeams()
{
    std::lock_guard l(g_seams_mutex);
    return g_seams;
}

// ---- CConverterMethod ----

bool CConverterMethod::OnWorkerThread() const
{
    return analysis_.OnWorkerThread() || timer_thread_.load() == std::this_thread::get_id();
}

bool CConverterMethod::Claim()
{
    if (created_.exchange(true)) {
        MEDIA_LOG_FAILED();
        return false;
    }
    return true;
}

int CConverterMethod::StartConversion(int handle, int format)
{
    handle_ = handle;
    int rc = adapter_.Create(format, this, GetTestSeams().writer);
    if (rc != 0)
        return rc;
    MediaStream::CStreamAnalysis::Options options;
    options.buffer_size = kLargestFrame;
    options.initial_buffer_size = kFirstBuffer;
    rc = analysis_.Create(this, options);
    if (rc != 0) {
        MEDIA_LOG_FAILED();
        adapter_.Destroy();
    }
    return rc;
}

int CConverterMethod::DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame,
                                   uint32_t length)
{
    return adapter_.DisposeFrame(header, frame_rate, frame, length);
}

void CConverterMethod::DisposeEnd(const MediaStream::AnalysisEnd&)
{
    std::lock_guard l(end_mutex_);
    end_seen_ = true;
    end_cv_.notify_all();
}

void CConverterMethod::EndInput()
{
    if (!input_ended_.exchange(true))
        analysis_.InputEnd();
}

void CConverterMethod::FinishConversion()
{
    if (analysis_.Running()) {
        // The splitter keeps the last frame until more bytes follow it;
        // ending the input hands it and every other buffered frame on.
        EndInput();
        std::unique_lock l(end_mutex_);
        while (!end_seen_ && analysis_.Running())
            end_cv_.wait_for(l, kRecheck);
    }
    analysis_.Destroy();
    // The worker has ended: the closing bytes run on this thread alone.
    adapter_.Destroy();
    handle_ = -1;
}

// ---- CFileMethod ----

int CFileMethod::Input(const void*, int)
{
    MEDIA_LOG_WORD("This is file stream");
    return 1;
}

int CFileMethod::MeasureSource(const char* source)
{
    source_size_ = source ? System::FileSize(source) : 0;
    if (source_size_ == 0) {
        MEDIA_LOG_FAILED();
        return 2;
    }
    return 0;
}

int CFileMethod::StartReading(const char* source)
{
    const int rc = reader_.Create(source, this, nullptr);
    if (rc != 0) {
        MEDIA_LOG_FAILED();
        return rc;
    }
    source_size_ = reader_.SourceSize();
    return 0;
}

int CFileMethod::StartTimer(int period_ms)
{
    std::lock_guard l(timer_mutex_);
    if (timer_.Start(this, period_ms) != 0) {
        MEDIA_LOG_FAILED();
        return 4;
    }
    timer_started_ = true;
    return 0;
}

void CFileMethod::TickNow()
{
    std::lock_guard l(timer_mutex_);
    if (timer_started_)
        timer_.TickNow();
}

int CFileMethod::Destroy()
{
    if (!created_.exchange(false))
        return 0;
    {
        std::lock_guard l(timer_mutex_);
        if (timer_started_) {
            timer_.Stop();
            timer_started_ = false;
            ForgetTimerThread();
        }
    }
    // A reader waiting for room in the splitter gets it as the worker
    // drains; blocks after this one are not taken any more.
    reader_.Destroy();
    FinishConversion();
    Finished();
    return 0;
}

int CFileMethod::DisposeFileBlock(const uint8_t* block, int length, void*)
{
    if (!created_)
        return 1;  // stopping: the rest of the source is not read
    if (analysis_.Input(block, length) != 0) {
        MEDIA_LOG_FAILED();
        return 1;
    }
    return 0;
}

int64_t CFileMethod::ReadFileInto(std::FILE* source, size_t most, void*)
{
    // Stopping: the block path drops the rest of the source.
    if (!created_)
        return -1;
    return analysis_.InputFrom(most, &System::CFileFactory::Read, source);
}

void CFileMethod::DisposeFileEnd(bool read_error, void*)
{
    if (read_error)
        MEDIA_LOG_FAILED();
    EndInput();
}

double CFileMethod::Percent(uint64_t consumed) const
{
    if (source_size_ == 0)
        return 0.0;
    return std::min(100.0, double(consumed) * 100.0 / double(source_size_));
}

// ---- CFileToFile ----

int CFileToFile::Create(int handle, const char* source, const char* destination, int format,
                        Converter_ProgressCallback callback, void* user)
{
    if (!Claim())
        return 1;
    callback_ = callback;
    user_ = user;
    last_consumed_ = 0;
    idle_ticks_ = 0;
    destination_failed_ = false;
    verdict_ = -1;
    verdict_reported_ = false;
    // Format and source are checked before the destination is touched, so
    // a refused conversion leaves an existing destination as it was.
    int rc = StartConversion(handle, format);
    if (rc == 0)
        rc = MeasureSource(source);
    if (rc == 0 && (!destination || SameFile(source, destination))) {
        MEDIA_LOG_FAILED();
        rc = 2;
    }
    if (rc == 0) {
        if (destination_.create(destination, "wb+") != 0) {
            rc = 2;
        } else {
            destination_path_ = destination;
            rc = StartReading(source);
            if (rc == 0)
                rc = StartTimer(GetTestSeams().file_to_file_period_ms);
        }
    }
    if (rc != 0) {
        Destroy();
        if (!destination_path_.empty())
            std::remove(destination_path_.c_str());
        destination_path_.clear();
    }
    return rc;
}

void CFileToFile::Finished()
{
    if (destination_.opened()) {
        if (std::fflush(destination_.get()) != 0 || std::ferror(destination_.get())) {
            MEDIA_LOG_SYSERR(errno);
            destination_failed_ = true;
        }
        destination_.close();
        // Stopped before its first picture, or a source with none: a file
        // without a sample is no MP4 anyone can play; nor is one whose
        // bytes did not all reach it.
        struct stat st {};
        if ((!adapter_.WroteSamples() || destination_failed_) && !destination_path_.empty() &&
            lstat(destination_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            std::remove(destination_path_.c_str());  // never a device such as /dev/null
    }
    callback_ = nullptr;
    user_ = nullptr;
}

int CFileToFile::DisposeData(const uint8_t* data, uint64_t length, uint64_t)
{
    if (destination_failed_ || !destination_.opened())
        return kOutputFailed;
    if (std::fwrite(data, 1, length, destination_.get()) != length) {
        MEDIA_LOG_SYSERR(errno);
        destination_failed_ = true;
        TickNow();  // the caller learns of it at once
        return kOutputFailed;
    }
    return kTaken;
}

void CFileToFile::DisposeEnd(const MediaStream::AnalysisEnd& end)
{
    // No frame follows: the closing bytes go now (Destroy finds the writer
    // gone), and only bytes that reached the file count.
    adapter_.Destroy();
    if (destination_.opened() && (std::fflush(destination_.get()) != 0 || std::ferror(destination_.get()))) {
        MEDIA_LOG_SYSERR(errno);
        destination_failed_ = true;
    }
    int verdict = CONVERTER_OK;
    if (destination_failed_)
        verdict = CONVERTER_WRITE_ERROR;
    else if (!adapter_.WroteSamples())
        verdict = CONVERTER_NOTHING_CONVERTED;
    else if (end.too_long > 0)
        verdict = CONVERTER_FRAME_ERROR;
    if (verdict != CONVERTER_OK)
        MEDIA_LOG_WORD("conversion failed");
    verdict_ = verdict;
    CConverterMethod::DisposeEnd(end);
    TickNow();
}

// Reports whenever the splitter has moved on; 100 once the whole source is
// in and the MP4 finished, or after more than 20 idle ticks (and every
// 2.2 s while idle); minus the failure's code instead of 100 when the file
// is not what the source holds (at once, when a write fails).
void CFileToFile::OnTimer()
{
    NoteTimerThread();
    const uint64_t consumed = analysis_.Consumed();
    const int verdict = destination_failed_ ? CONVERTER_WRITE_ERROR : verdict_.load();
    const bool news = verdict >= 0 && !verdict_reported_;
    if (consumed == last_consumed_ && idle_ticks_ <= kIdleTicks && !news) {
        ++idle_ticks_;
        return;
    }
    last_consumed_ = consumed;
    // Short of the end, 100 would be taken for a whole file.
    double percent = std::min(Percent(consumed), 99.99);
    if (verdict > 0)
        percent = -double(verdict);
    else if (verdict == CONVERTER_OK || idle_ticks_ > kIdleTicks)
        percent = 100.0;
    verdict_reported_ = verdict >= 0;
    idle_ticks_ = 0;
    std::lock_guard l(callback_mutex_);
    if (callback_)
        callback_(handle_, percent, user_);
}

// ---- CFileStream ----

int CFileStream::Create(int handle, const char* source, int format, Converter_DataCallback callback, void* user)
{
    if (!Claim())
        return 1;
    callback_ = callback;
    user_ = user;
    noted_consumed_ = 0;
    total_ = 0;
    int rc = StartConversion(handle, format);
    if (rc == 0)
        rc = MeasureSource(source);
    if (rc == 0)
        rc = StartReading(source);
    if (rc == 0)
        rc = StartTimer(GetTestSeams().file_stream_period_ms);
    if (rc != 0)
        Destroy();
    return rc;
}

void CFileStream::Finished()
{
    callback_ = nullptr;
    user_ = nullptr;
}

int CFileStream::DisposeData(const uint8_t* data, uint64_t length, uint64_t)
{
    std::lock_guard l(callback_mutex_);
    if (!callback_)
        return kDropped;
    noted_consumed_ = analysis_.Consumed();
    total_ += length;
    callback_(handle_, Percent(noted_consumed_), data, length, total_, user_);
    return kTaken;
}

// A progress-only call when the splitter has moved on since the last call.
void CFileStream::OnTimer()
{
    NoteTimerThread();
    const uint64_t consumed = analysis_.Consumed();
    std::lock_guard l(callback_mutex_);
    if (!callback_ || consumed == noted_consumed_)
        return;
    noted_consumed_ = consumed;
    callback_(handle_, Percent(consumed), nullptr, 0, total_, user_);
}

// ---- CStreamToStream ----

int CStreamToStream::Create(int handle, int format, Converter_DataCallback callback, void* user)
{
    if (!Claim())
        return 1;
    callback_ = callback;
    user_ = user;
    total_ = 0;
    {
        std::lock_guard l(input_mutex_);
        inputs_ = 0;
        closing_ = false;
    }
    const int rc = StartConversion(handle, format);
    if (rc != 0)
        Destroy();
    return rc;
}

int CStreamToStream::Destroy()
{
    if (!created_.exchange(false))
        return 0;
    {
        // Input calls already inside finish (the worker drains the buffer
        // they wait on); later ones are refused.
        std::unique_lock l(input_mutex_);
        closing_ = true;
        while (inputs_ > 0)
            input_cv_.wait_for(l, kRecheck);
    }
    FinishConversion();
    callback_ = nullptr;
    user_ = nullptr;
    return 0;
}

int CStreamToStream::Input(const void* data, int length)
{
    {
        std::lock_guard l(input_mutex_);
        if (closing_ || !created_) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        ++inputs_;
    }
    const int rc = analysis_.Input(data, length);
    {
        std::lock_guard l(input_mutex_);
        if (--inputs_ == 0)
            input_cv_.notify_all();
    }
    return rc;
}

int CStreamToStream::DisposeData(const uint8_t* data, uint64_t length, uint64_t)
{
    std::lock_guard l(callback_mutex_);
    if (!callback_)
        return kDropped;
    total_ += length;
    callback_(handle_, 0.0, data, length, total_, user_);
    return kTaken;
}

}  // namespace Converter
