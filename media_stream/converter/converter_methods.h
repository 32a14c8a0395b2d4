// The three conversion methods behind a Muxwell handle: a raw recording
// file to an MP4 file (CFileToFile), a raw recording file to MP4 bytes for
// a callback (CFileStream), and frames pushed by the caller to MP4 bytes
// for a callback (CStreamToStream). Each owns one frame splitter and one
// output writer (through CStandardAdapter); the file methods add a file
// reader and a progress timer.
//
// Threads: frames and MP4 bytes go through the splitter's worker; progress
// runs on the timer; the closing MP4 bytes reach the output on the thread
// that calls Destroy, before it returns. The caller's callbacks are called
// one at a time (one lock per conversion), never after Destroy returns.
// Destroy waits for Input calls in progress, then hands every frame still
// buffered to the writer before it finishes the MP4.
#pragma once

#include "file_factory.h"
#include "standard_adapter.h"
#include "stream_analysis.h"
#include "template/TTimer.h"

#include <muxwell.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Converter {

class IConverterMethod : public MediaStream::IAnalysisEvent, public IStandardData {
public:
    // Stops the conversion and finishes its output; safe twice.
    virtual int Destroy() = 0;
    virtual int Input(const void* data, int length) = 0;
    // True on the conversion's own threads (its worker or timer), that is
    // inside one of its callbacks.
    virtual bool OnWorkerThread() const = 0;
};

// What the three methods share: the splitter, the adapter, the lock around
// the caller's callbacks, and finishing with every buffered frame written.
class CConverterMethod : public IConverterMethod {
public:
    bool OnWorkerThread() const override;
    int DisposeHeaderBlock(const StreamHeaderBlock* block) override { return adapter_.DisposeHeaderBlock(block); }
    int DisposeFrame(const MediaFrameHeader* header, int frame_rate, const uint8_t* frame, uint32_t length) override;
    void DisposeEnd(const MediaStream::AnalysisEnd& end) override;

protected:
    // Marks the method created; false (with a line) when it already was.
    bool Claim();
    // Makes the adapter for format, then the splitter: 0 or their code.
    // The splitter's buffer starts at 256 KB, which holds a key picture of
    // a 4 Mbit/s stream and the pictures after it, and grows for a longer
    // frame up to kLargestFrame, for files and pushed frames alike. Against
    // 512 KB, a conversion touches half the fresh pages, and the buffer
    // stays in the core's cache beside the MP4 being gathered: 10 % less
    // CPU on a camera's 20 s, 5 % on a 13 Mbit/s stream.
    int StartConversion(int handle, int format);
    // No more input: the splitter hands on what it holds, stops, and the
    // writer finishes the MP4 (closing bytes on this thread).
    void FinishConversion();
    // Tells the splitter that the input has ended, once.
    void EndInput();
    // Marks the thread of a progress tick as one of the conversion's own;
    // forgotten once the timer has stopped.
    void NoteTimerThread() { timer_thread_ = std::this_thread::get_id(); }
    void ForgetTimerThread() { timer_thread_ = std::thread::id(); }

    MediaStream::CStreamAnalysis analysis_;
    CStandardAdapter adapter_;
    std::atomic<bool> created_{false};
    int handle_ = -1;
    // Held around every call of the caller's callback: the worker's data,
    // the timer's progress and the closing bytes never overlap.
    std::mutex callback_mutex_;

private:
    std::atomic<bool> input_ended_{false};
    std::mutex end_mutex_;
    std::condition_variable end_cv_;
    bool end_seen_ = false;
    std::atomic<std::thread::id> timer_thread_{};
};

// Knobs for tests: faster progress ticks, smaller mdat boxes (so MP4
// bytes leave often). They apply to conversions created afterwards.
struct TestSeams {
    int file_to_file_period_ms = 100;
    int file_stream_period_ms = 500;
    CStandardMpeg4::Options writer;
};
void SetTestSeams(const TestSeams& seams);
TestSeams GetTestSeams();

// What the two file methods add: the reader of the source and the timer.
class CFileMethod : public CConverterMethod, public System::CFileFactory::IFileBlock {
public:
    // Stops the timer and the reader (the rest of the source is not read),
    // writes what the splitter holds, finishes the MP4, then Finished().
    int Destroy() final;
    // File conversions take no pushed input: "This is file stream", 1.
    int Input(const void* data, int length) override;
    int DisposeFileBlock(const uint8_t* block, int length, void* user) override;
    int64_t ReadFileInto(std::FILE* source, size_t most, void* user) override;
    void DisposeFileEnd(bool read_error, void* user) override;
    // Runs on the timer thread every period.
    virtual void OnTimer() = 0;

protected:
    // 0, or 2 for a source that is missing or empty.
    int MeasureSource(const char* source);
    // Starts reading the source: the reader's code.
    int StartReading(const char* source);
    // 0, or 4.
    int StartTimer(int period_ms);
    // The next tick comes now rather than at the end of its period (the
    // end of the input is seen at once, not a period later).
    void TickNow();
    // After the MP4 is finished: the method lets go of its output.
    virtual void Finished() = 0;
    double Percent(uint64_t consumed) const;

    // Read by the worker and the timer; set before the reader starts and
    // once more from the reader's own measure.
    std::atomic<uint64_t> source_size_{0};
    System::CFileFactory reader_;

private:
    // Start and Stop of the timer against TickNow from the worker.
    std::mutex timer_mutex_;
    System::TTimer<CFileMethod> timer_;
    bool timer_started_ = false;
};

// The largest frame a conversion takes, header included: live cameras' key
// frames reach several MiB (12 MP, 4K at high quality), and a file of
// theirs converts as their pushed frames do.
inline constexpr uint32_t kLargestFrame = MEDIA_FRAME_HEADER_SIZE + (16u << 20);

class CFileToFile final : public CFileMethod {
public:
    ~CFileToFile() override { Destroy(); }
    int Create(int handle, const char* source, const char* destination, int format,
               Converter_ProgressCallback callback, void* user);
    int DisposeData(const uint8_t* data, uint64_t length, uint64_t total) override;
    // Worker, the whole source handed on: the MP4 is finished and flushed
    // here, so that the end is reported (100, or the failure) once the
    // file is whole, at once rather than a tick later.
    void DisposeEnd(const MediaStream::AnalysisEnd& end) override;
    void OnTimer() override;

private:
    void Finished() override;

    System::CFile destination_;
    std::string destination_path_;
    std::atomic<bool> destination_failed_{false};  // worker, then Destroy
    // -1 until the end was seen; then CONVERTER_OK or the failure's code.
    std::atomic<int> verdict_{-1};
    Converter_ProgressCallback callback_ = nullptr;
    void* user_ = nullptr;
    // Timer thread only.
    uint64_t last_consumed_ = 0;
    int idle_ticks_ = 0;
    bool verdict_reported_ = false;
};

class CFileStream final : public CFileMethod {
public:
    ~CFileStream() override { Destroy(); }
    int Create(int handle, const char* source, int format, Converter_DataCallback callback, void* user);
    int DisposeData(const uint8_t* data, uint64_t length, uint64_t total) override;
    void OnTimer() override;

private:
    void Finished() override;

    Converter_DataCallback callback_ = nullptr;
    void* user_ = nullptr;
    // Under callback_mutex_.
    uint64_t noted_consumed_ = 0;
    uint64_t total_ = 0;
};

class CStreamToStream final : public CConverterMethod {
public:
    ~CStreamToStream() override { Destroy(); }
    int Create(int handle, int format, Converter_DataCallback callback, void* user);
    int Destroy() override;
    int Input(const void* data, int length) override;

    int DisposeData(const uint8_t* data, uint64_t length, uint64_t total) override;

private:
    Converter_DataCallback callback_ = nullptr;
    void* user_ = nullptr;
    uint64_t total_ = 0;  // under callback_mutex_
    // Input calls in progress; Destroy waits for them and refuses new ones.
    std::mutex input_mutex_;
    std::condition_variable input_cv_;
    int inputs_ = 0;
    bool closing_ = false;
};

}  // namespace Converter
