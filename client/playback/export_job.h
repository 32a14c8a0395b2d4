// ExportJob: the export of one channel's recordings between two times of
// one day into an MP4 file, on a worker thread of its own. Every frame goes
// through a push conversion (Muxwell), whose bytes are appended to the
// output file; device recordings come as history streams of the device
// access library, local raw recordings (PRV) are split by Sifton, local MP4
// recordings are read back into frames by Cinevok.
//
// A key frame whose pictures differ in kind from the file's (size,
// profile, chroma format, bit depth: what one sample entry describes)
// begins the next file, named after the chosen one with _2, _3, ...
// before the extension (the next name not taken). Files are written in the
// journaled form, marked and listed while written (MarkedOutput), so that
// a killed client's export is finished at the next start
// (RecoverListedFiles over ExportListFolder()).
//
// The job reports through post(code, value), called on the worker and on
// the libraries' threads (the dialog hands it to the GUI thread):
//   kExportPercent   value = percent of the range reached
//   kExportCancelled  the operator stopped it (or the output failed)
//   kExportOutputFailed  value = errno of making the output file, or -1
//   kExportFinished  value = 100, not cancelled
//   kExportDeviceError  value = the failed device call's result
//   kExportNothing   value = the search's code or kAppInvalidDevice for an
//                    error box, 0 when no record overlaps the range
// A run ends with exactly one of kExportFinished, kExportDeviceError or
// kExportNothing unless it was cancelled, and with kExportCancelled when it
// was.
//
// Segments (one per record) end at the end of the range, at the record's
// end, at the end of the source file (Sifton's end callback, Cinevok's end
// frame), or after idle_timeout without any frame: a device stream whose
// last frame lies before the record's end, or a raw file cut inside its
// last frame, never delivers the frame that would end it.
//
// Times: frames carry seconds since 1970. The range and the records of a
// device are its wall-clock times; a device stream's frames are moved onto
// them by the difference, in whole quarter hours, between the stream's
// first frame and the start asked for (the device's zone and clock
// convention need not be the PC's). Records that overlap the range but
// give it no frame end with kExportNothing (0), never kExportFinished.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_helpers.h"
#include "device_session.h"
#include "live_recorder.h"
#include "record_search.h"

namespace talvoro {

enum ExportCode : int {
    kExportPercent = 0,
    kExportCancelled = 2,
    kExportOutputFailed = 3,
    kExportFinished = 5,
    kExportDeviceError = 8,
    kExportNothing = 9,
};

struct ExportSetup {
    bool local = false;  // the client's files; false: the device's recordings
    int channel = 0;
    DateTime start, end;  // one day, start before end (CheckExportRange)
    std::string output_path;
    // The day's records, run on the worker: 0 or an AppErrorCode.
    std::function<int(HistoryRecordList& records)> search;
    // Device recordings: the device's session (none: kAppInvalidDevice).
    std::function<SessionRef()> find_session;
    IRecordConverter* converter = nullptr;  // null: Muxwell
    std::function<void(int code, int64_t value)> post;
    std::chrono::milliseconds idle_timeout{10000};
    // Where files being written are listed; empty: ExportListFolder().
    std::string open_list;
};

// The process's folder listing exports being written (set once at start,
// before any export; empty: exports are marked but not listed).
void SetExportListFolder(const std::string& folder);
std::string ExportListFolder();

class ExportJob {
public:
    ExportJob() = default;
    ~ExportJob();  // cancels and waits
    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    // Starts the worker; false while one runs.
    bool Start(ExportSetup setup);
    // Stops the input; the MP4 converted so far is finished and kept.
    void Cancel();
    // Waits for the worker.
    void Wait();
    bool Running() const { return running_.load(); }
    // The files the last run made, in order (after Wait).
    std::vector<std::string> Files() const;

    // The callbacks' entries (public for the C callbacks).
    struct Segment;
    // false when t lies past the range's end.
    bool OnFrame(Segment& segment, const uint8_t* frame, size_t length, int64_t t);
    void EndSegment();
    void CountFrame();
    bool Cancelled() const { return cancel_.load(); }

private:
    void Run();
    int ExportDevice(const HistoryRecordList& records, int* device_result);
    void ExportLocal(const HistoryRecordList& records);
    // Waits until the segment ends: done, cancelled, or idle.
    void WaitSegment();
    // Under frame_mutex_: the next file and its conversion; the one before
    // is finished first.
    bool MakeOutput();
    void FinishOutput();

    ExportSetup setup_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    // Range in seconds since 1970, for frames.
    int64_t range_start_ = 0, range_end_ = 0;

    std::mutex segment_mutex_;
    std::condition_variable segment_cv_;
    bool segment_done_ = false;
    uint64_t frames_seen_ = 0;

    // Accepting frames: key frame rule, output, conversion input, progress.
    mutable std::mutex frame_mutex_;
    bool key_wanted_ = true;
    bool output_failed_ = false;
    int conversion_ = -1;
    int last_percent_ = -1;
    IRecordConverter* converter_ = nullptr;
    bool picture_known_ = false;  // the SPS of the file's first key frame
    SpsPictureInfo picture_{};
    // The file being written (the conversion's worker writes it) and the
    // files made.
    std::unique_ptr<MarkedOutput> output_;
    std::vector<std::string> files_;
};

// Sifton's slots for the export dialog's life: released only when this
// scope made them.
class SiftonScope {
public:
    SiftonScope();
    ~SiftonScope();
    SiftonScope(const SiftonScope&) = delete;
    SiftonScope& operator=(const SiftonScope&) = delete;

private:
    bool made_ = false;
};

}  // namespace talvoro
