// CChannelRecorder: records one channel of one device to MP4 files.
//
// It holds the channel's live stream (main stream) on its device's login
// and checks every frame against the channel's week schedule: in an hour
// whose letter records, a key frame opens a file at the current storage
// root (RecordFileLayout) and starts a push conversion; that key frame and
// every frame after it go into the conversion, whose MP4 bytes come back on
// the conversion's thread and are written to the file. Frames are handed to
// the conversion in batches (RecorderTuning::input_batch_ms): one wake-up
// of its thread per batch rather than per frame. Each file gets its
// row in the device's file table at the opening and its end time, duration
// and size at the closing.
//
// Files are written in the journaled MP4 format and synced every few
// seconds (RecorderTuning::durable), so that what was recorded survives a
// kill, a crash or a power cut (start-up recovery, disk manager).
//
// A file ends at the first key frame once it has run Duration seconds (so
// that every file starts with a key frame and no frame falls between two
// files), at a key frame whose pictures differ in size or profile from the
// file's (so that one sample entry describes every picture of a file),
// when the local date changes, when the hour's letter turns "0",
// at 4262755041 bytes, when a write fails, when the channel is disabled or
// its strategy stops recording, when the device reports it is offline and
// when the stream goes. The recorder's own pass (every 500 ms) ends files
// by the same rules when no frames arrive, and a stream that has delivered
// nothing for a while is connected again.
//
// Threads: frames arrive on the device library's thread, events on its
// event thread (or the connection's), MP4 bytes on the conversion's thread;
// connecting, disconnecting and closing files happen on the recorder's own
// thread, so that the frame path does no disk or database work beyond
// creating a file. Lock order: the connection's listener lock or its
// stream lock, then the file lock, then the settings and queue locks. The
// stream is held through a lease of the connection, whose stream lock is
// held across the device library calls made with it; otherwise no lock is
// held while calling the device library except Converter calls under the
// file lock.
#pragma once

#include <sys/types.h>

#include <array>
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

#include "device_connection.h"
#include "device_services.h"
#include "record_file_layout.h"
#include "record_recovery.h"
#include "schedora_records.h"
#include "sql_worker.h"
#include "system/event.h"
#include "system_services.h"

namespace cantorel {

inline constexpr uint64_t kMaxRecordFileBytes = 4262755041ull;

struct RecorderTuning {
    bool own_thread = true;  // false: the owner calls RunPass (tests)
    int pass_ms = 500;
    // A stream that delivers nothing for this long loses its file and is
    // connected again.
    int64_t stall_seconds = 10;
    // A stream that tells when it begins to play (ONVIF: RTSP, whose
    // OPTIONS, DESCRIBE, SETUP and PLAY may each take up to the request
    // time-out of 10 s, some twice for a login) has this long to begin;
    // the stall limit counts from then.
    int64_t open_seconds = 90;
    // Without a key frame, the pass ends a file this long after Duration.
    int64_t key_frame_grace_seconds = 10;
    int64_t reconnect_min_seconds = 1;
    int64_t reconnect_max_seconds = 30;
    uint64_t max_file_bytes = kMaxRecordFileBytes;
    // Crash safety: files in the journaled MP4 format, synced to disk this
    // often while they are written (their folder once, at the first sync),
    // so that start-up recovery finishes them after a kill or a power cut.
    bool durable = true;
    int64_t sync_seconds = 2;
    // Frames go into the conversion in batches: at each key frame, once a
    // batch is this old (or kInputBatchBytes large), at every pass, and
    // before a file ends.
    int input_batch_ms = 500;
};

inline constexpr size_t kInputBatchBytes = 256 * 1024;

// What every recorder of the server shares.
struct RecorderEnvironment {
    IDeviceAccess* devices = nullptr;
    IMediaConverter* converter = nullptr;
    IClock* clock = nullptr;
    CSQLWorker* worker = nullptr;
    IRecordingRoot* roots = nullptr;
    OpenFileSet* open_files = nullptr;
    platform::Event* start_barrier = nullptr;
    // The write of MP4 bytes into a file (tests put failing writers here).
    std::function<ssize_t(int fd, const void* data, size_t length)> write;
    // The periodic sync of a file being written (fdatasync; tests count it).
    std::function<int(int fd)> sync;
    // Reads a journaled file's journal (FinishJournaledFile, the default):
    // finish true cuts it after its last whole sample and writes its index;
    // false only tells whether anything in it plays. Tests whose converter
    // writes no MP4 put their own here.
    std::function<RecoveryResult(int fd, RecordFileRow& row, bool finish)> journal;
    // Called on the recorder's thread as its last act (the owner frees it then).
    std::function<void()> on_finished;
    RecorderTuning tuning;
};

class CChannelRecorder final : public IDeviceEventListener {
public:
    struct Stats {
        uint64_t frames_in = 0;  // frames of the current stream
        uint64_t frames_written = 0;  // frames taken for files (into conversions at once or in a batch)
        uint64_t video_frames_written = 0;
        uint64_t files_opened = 0;
        uint64_t files_closed = 0;  // closed and kept
        uint64_t files_dropped = 0;  // closed and deleted (discarded or failed)
    };

    CChannelRecorder(const RecordChannelRow& row, std::shared_ptr<CDeviceConnection> connection,
                     bool recording_allowed, const RecorderEnvironment& environment);
    ~CChannelRecorder() override;
    CChannelRecorder(const CChannelRecorder&) = delete;
    CChannelRecorder& operator=(const CChannelRecorder&) = delete;

    // Registers with the connection and starts the thread.
    void Start();
    // The thread disconnects, closes its files and ends; with discard the
    // file being written is deleted instead of kept.
    void Stop(bool discard);
    bool Stopped() const { return stop_; }
    bool Finished() const { return finished_; }
    void Join();
    void Wake();

    RecordChannelRow Row() const;
    // The ids that name the channel, without copying its schedule texts.
    struct Key {
        uint64_t UniqueId = 0;
        uint64_t DeviceId = 0;
        int32_t Channel = 0;
        uint64_t StrategyId = 0;
    };
    Key Ids() const;
    // Duration, Enable, RecordFormat and the schedule of a modify request;
    // the thread is woken only when they change. False: they were already so.
    bool ApplySettings(const RecordChannelRow& request);
    void SetUniqueId(uint64_t id);
    void SetDeviceId(uint64_t id);
    void SetRecordingAllowed(bool allowed);
    bool RecordingAllowed() const { return recording_allowed_; }
    const std::shared_ptr<CDeviceConnection>& Connection() const { return connection_; }
    Stats GetStats() const;

    // One pass of the recorder's thread; with own_thread false, the owner's.
    void RunPass();
    // The thread's last steps; with own_thread false, the owner's.
    void Shutdown();

    void OnDeviceEvent(int32_t event) override;

private:
    struct RecordFile;
    struct Settings {
        int32_t enable = 0;
        int32_t channel = 0;
        int32_t duration = 0;
        int32_t format = 1;
        uint64_t device_id = 0;
        uint64_t strategy_id = 0;
        WeekMasks masks;
    };

    static void FrameCallback(int media, const uint8_t* frame, size_t length, void* user);
    static void DataCallback(int handle, double percent, const uint8_t* data, uint64_t length, uint64_t total,
                             void* user);
    void OnFrame(int media, const uint8_t* frame, size_t length);
    void Run();
    Settings CurrentSettings() const;
    bool WantStream(const Settings& s) const;
    // now: Monotonic(), as are the frame, retry and sync times below.
    void ConnectStream(int64_t now);
    void DisconnectStream(const char* reason);
    // Under file_mutex_.
    // media_ticks: the media time from the file's first frame to this one.
    const char* EndReasonLocked(const Settings& s, int64_t now, int32_t mask, bool key_frame,
                                uint64_t media_ticks);
    // The local time of now and its date key (local_date_key_).
    const tm& LocalLocked(int64_t now);
    bool OpenFileLocked(const Settings& s, int64_t now, const tm& local, int32_t mask);
    void EndFileLocked(const char* reason);
    // The frames held for the open file into its conversion.
    void HandOverLocked();
    void CloseQueuedFiles();
    void CloseFile(std::unique_ptr<RecordFile> file);
    // A file whose write failed: finished from its journal, else kept in
    // unfinished_ and tried again (RetryUnfinished) until space returns.
    void FinishFromJournal(std::unique_ptr<RecordFile> file);
    void RetryUnfinished(int64_t now, bool last);
    // Deleted with its row.
    void DropFile(RecordFile& f, const char* why);
    // The recorder's thread: the open file reaches the disk every sync_seconds.
    void SyncOpenFile(int64_t now);
    void LogOnce(const std::string& problem);

    RecorderEnvironment env_;
    const std::shared_ptr<CDeviceConnection> connection_;

    mutable std::mutex settings_mutex_;
    RecordChannelRow row_;
    WeekMasks masks_;

    std::mutex file_mutex_;  // stream_, file_, frame times, the batch, the problem last logged
    int stream_ = -1;
    std::unique_ptr<RecordFile> file_;
    int64_t last_frame_time_ = 0;  // Monotonic(); or when the stream began to play
    bool playing_ = true;          // false while the stream has yet to tell it plays
    std::string last_problem_;
    // Frames of the open file not yet in its conversion.
    std::vector<uint8_t> batch_;
    uint64_t batch_frames_ = 0;
    std::chrono::steady_clock::time_point batch_since_;
    // The local time of the second local_at_.
    bool local_valid_ = false;
    int64_t local_at_ = 0;
    tm local_{};
    int32_t local_date_key_ = 0;

    std::mutex queue_mutex_;  // closing_, woken_
    std::condition_variable wake_;
    std::vector<std::unique_ptr<RecordFile>> closing_;
    bool woken_ = false;

    // The recorder's thread only.
    std::vector<std::unique_ptr<RecordFile>> unfinished_;  // write failed, not yet finished
    int64_t unfinished_retry_at_ = 0;
    CDeviceConnection::StreamLease lease_ = 0;  // of the stream, while one is connected
    int64_t retry_at_ = 0;
    int64_t retry_delay_ = 0;
    bool stall_logged_ = false;

    std::atomic<bool> stop_{false};
    std::atomic<bool> discard_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> recording_allowed_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> plain_format_logged_{false};

    mutable std::mutex stats_mutex_;
    Stats stats_;

    std::thread thread_;
};

}  // namespace cantorel
