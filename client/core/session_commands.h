// The commands of a DeviceSession: their kinds, the events a worker reports
// to the asking window, and the payload of each kind. A builder of the
// session copies the caller's request into a payload; the command owns it
// and the executor (or the queue that drops the command) frees it. Records
// that a payload only points to (a cell's StreamHandle, a configuration
// transfer row, a result list) stay the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_messages.h"
#include "background_jobs.h"
#include "drsa_types.h"

namespace talvoro {

enum SessionCommandKind : int {
    kCmdLogout = 0,
    kCmdSyncTime = 1,
    kCmdPlay = 2,
    kCmdPause = 3,
    kCmdSeek = 4,
    kCmdSnapshot = 5,
    kCmdStreamOptions = 6,
    kCmdClearAlarmOut = 7,
    kCmdReadDeviceInfo = 8,
    kCmdReadOsd = 9,
    kCmdReadCapabilities = 10,
    kCmdTalkStart = 11,  // carries its value in SessionCommand::value
    kCmdTalkStop = 12,
    kCmdOpenLive = 13,
    kCmdCloseLive = 14,
    kCmdSwitchStream = 15,
    kCmdOpenPlayback = 16,
    kCmdClosePlayback = 17,
    kCmdPlaybackSpeed = 18,
    kCmdQueryRecords = 19,
    kCmdQueryMonth = 20,
    kCmdFirmwareUpload = 21,
    kCmdPtz = 22,
    kCmdMediaCallback = 23,
    kCmdConfigDownload = 24,
    kCmdConfigUpload = 25,
    kCmdCloseTransfer = 26,
    kCmdReadPtzConfig = 27,
    kCmdWriteMultiOsd = 28,
    kSessionCommandKinds = 29,
};

// SessionEvent: the low word of UM_SESSION_EVENT's wparam (SessionEventWord).
enum SessionEventCode : int {
    kEvLiveOpened = 2,          // high word: the request's report flag; lparam 0 or the failure code
    kEvLiveClosed = 3,
    kEvStreamSwitched = 4,      // high word: result; lparam: the main-stream flag
    kEvStopRequest = 5,         // to an ONVIF live cell whose stream was lost
    kEvConnecting = 6,
    kEvClosing = 7,
    kEvStreamTypeSet = 9,       // lparam: the stream type
    kEvPlaybackOpened = 10,     // high word: 0 device, 1 local file; lparam: result
    kEvPlaybackStopped = 11,
    kEvPlaybackClosed = 12,
    kEvSearchFinished = 13,     // high word: records; lparam: result
    kEvCallbackAttached = 16,   // high word: result
    kEvCallbackDetached = 17,   // high word: result
    kEvPlayState = 18,
    kEvPtzConfig = 19,          // the payload, owned by the message
};

// The handle word of a live or playback cell: a MediaHandle of the device
// access library (0 to 0x7FFFFFFF), a video play library port (top bit set)
// or a media-file player handle (top two bits set); the cells define the
// tags. Negative values other than these two are local players.
using StreamHandle = int32_t;
inline constexpr StreamHandle kNoStream = -1;
inline constexpr StreamHandle kStreamOpening = -3;
// A cell's handle word is written by the session's worker through its
// address and read by the cell's threads: both go through these.
inline StreamHandle LoadHandle(const StreamHandle* word)
{
    return std::atomic_ref<StreamHandle>(*const_cast<StreamHandle*>(word)).load();
}
inline void StoreHandle(StreamHandle* word, StreamHandle value) { std::atomic_ref<StreamHandle>(*word).store(value); }

// Live streams (executors: live_executors.h and the live cell's issue).

// What a live cell hands to DeviceSession::PostOpenLive.
struct LiveOpenRequest {
    int32_t channel = 0;  // 0-based
    int32_t report = 0;  // 1: a failure is shown to the user
    // Low 16 bits the stream type (6 main, 3 sub, 5 third); high 16 bits,
    // signed, a second type a KXP2P device connects with instead (-1 none).
    int32_t stream_word = 0;
    VideoSink* video_window = nullptr;
    StreamMediaProc frame_proc = nullptr;
    void* frame_user = nullptr;
    StreamDrawProc draw_proc = nullptr;
    void* draw_user = nullptr;
    StreamHandle* first_handle = nullptr;  // the library writes the new MediaHandle here
    StreamHandle* second_handle = nullptr;  // the extra main stream, or null
    // The cell that receives the SessionEvents (the video window's parent).
    WindowId cell_window = kNoWindow;
};

struct OpenLivePayload : CommandPayload {
    int32_t report = 0;
    int32_t channel = 0;
    int32_t stream_word = 0;
    WindowId cell_window = kNoWindow;
    VideoSink* video_window = nullptr;
    StreamHandle* second_handle = nullptr;
    StreamHandle* first_handle = nullptr;
    StreamMediaProc frame_proc = nullptr;
    void* frame_user = nullptr;
    StreamDrawProc draw_proc = nullptr;
    void* draw_user = nullptr;
};

struct CloseLivePayload : CommandPayload {
    int32_t channel = 0;
    WindowId cell_window = kNoWindow;
    StreamHandle second_handle = kNoStream;
    StreamHandle handle = kNoStream;
};

// A cell's switch between its sub and main stream (the builder adds the
// cell window).
struct StreamSwitchRequest {
    int32_t one_shot = 0;  // re-open the player of the second stream
    int32_t main = 0;  // 1: switch to the main stream
    int32_t not_recording = 0;
    int32_t channel = 0;
    VideoSink* video_window = nullptr;
    WindowId cell_window = kNoWindow;
    StreamHandle* second_handle = nullptr;
    StreamHandle* first_handle = nullptr;
    StreamDrawProc draw_proc = nullptr;
    void* draw_user = nullptr;
    StreamMediaProc frame_proc = nullptr;
    void* frame_user = nullptr;
};

struct SwitchStreamPayload : CommandPayload {
    StreamSwitchRequest request;
};

struct MediaCallbackPayload : CommandPayload {
    int32_t channel = 0;
    int32_t detach = 0;
    WindowId notify_window = kNoWindow;
    StreamHandle* handle = nullptr;
    StreamMediaProc frame_proc = nullptr;
    void* frame_user = nullptr;
};

struct StreamOptionsPayload : CommandPayload {
    int32_t stream_type = 0;
    int32_t channel = 0;
    WindowId reply_window = kNoWindow;
    StreamHandle handle = kNoStream;
};

struct SnapshotPayload : CommandPayload {
    int32_t cover = 0;  // the cover picture of a local recording
    StreamHandle alternative = kNoStream;
    StreamHandle primary = kNoStream;
    std::string path;  // UTF-8
};

// PtzCommandCode and its parameters, as DRSA_PtzControl takes them.
struct PtzRequest {
    int32_t channel = 0;
    int32_t code = 0;
    int32_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
};

struct PtzPayload : CommandPayload {
    PtzRequest request;
};

// Playback (executors: the playback issue).

struct PlaybackOpenRequest {
    int32_t reopen = 0;
    int16_t speed = 0;
    int16_t sound = 0;
    int32_t channel = 0;
    uint32_t source = 0;  // bit 31 a local file (by path), else a device recording; low bits the record type
    WindowId notify_window = kNoWindow;
    VideoSink* video_window = nullptr;
    StreamHandle* handle = nullptr;
    StreamMediaProc frame_proc = nullptr;
    void* frame_user = nullptr;
    StreamDrawProc draw_proc = nullptr;
    void* draw_user = nullptr;
    void* progress_proc = nullptr;  // the cell's progress callback, as its player takes it
    void* progress_user = nullptr;
    int32_t region[4] = {-1, -1, -1, -1};  // 1/10000 of the picture; all -1: the whole picture
    HistoryTime start{};
    HistoryTime end{};
    std::string path;  // UTF-8; local files
};
inline constexpr uint32_t kPlaybackLocalFile = 0x80000000u;

struct OpenPlaybackPayload : CommandPayload {
    PlaybackOpenRequest request;
};

struct PlayPayload : CommandPayload {
    int32_t echo = 0;
    VideoSink* video_window = nullptr;
    WindowId notify_window = kNoWindow;
    StreamHandle* handle = nullptr;
};

struct PausePayload : CommandPayload {
    int32_t pause = 0;
    StreamHandle handle = kNoStream;
};

struct SeekPayload : CommandPayload {
    StreamHandle* handle = nullptr;
    std::optional<HistoryTime> file_start;
    HistoryTime target{};
};

struct ClosePlaybackPayload : CommandPayload {
    int32_t first_word = 0;
    int32_t close = 0;  // set: closed for good (event 12), else stopped (event 11)
    int32_t value = 0;  // 16-bit value echoed to a local cell
    int32_t channel = 0;
    WindowId notify_window = kNoWindow;
    StreamHandle handle = kNoStream;
};

struct PlaybackSpeedPayload : CommandPayload {
    int32_t speed = 0;
    int32_t flag = 0;
    WindowId notify_window = kNoWindow;
    StreamHandle handle = kNoStream;
};

// Record searches (executors: the record search issue). The result list is
// the caller's list of HistoryRecords.
struct RecordQueryPayload : CommandPayload {
    int* result = nullptr;  // set: run at once on the caller's thread, the result written here
    int32_t channel = 0;
    uint32_t record_type = 0;  // bit 31 a local search; the rest a RecordTypeMask
    int32_t year = 0, month = 0, day = 0;
    WindowId reply_window = kNoWindow;
    void* result_list = nullptr;
};
inline constexpr uint32_t kLocalRecordSearch = 0x80000000u;

struct MonthQueryPayload : CommandPayload {
    int32_t local = 0;
    int32_t year = 0, month = 0;
};

// Device configuration (executors: the device information issue).

struct ClearAlarmOutPayload : CommandPayload {
    int32_t value = 1;
};

struct FirmwareUploadPayload : CommandPayload {
    int32_t start = 0;  // 1 start, 0 stop
    int32_t row = -1;
    WindowId window = kNoWindow;  // receives UM_UPLOAD_PROGRESS
    std::string path;  // local file, UTF-8
};

// A row of a configuration-file list. Shared: the list and every command
// queued with the row hold it, so a row outlives a list closed while its
// transfers still run; texts for a closed list are dropped on the way.
class DeviceSession;
struct ConfigTransferRow {
    WindowId list_window = kNoWindow;
    int32_t row = 0;
    int32_t column = 0;
    DeviceSession* session = nullptr;
    std::string path;  // local file, UTF-8
};

struct ConfigTransferPayload : CommandPayload {
    std::shared_ptr<ConfigTransferRow> row;
};

struct CloseTransferPayload : CommandPayload {
    int32_t upload = 0;
    int32_t handle = -1;  // MediaHandle of the transfer
    int32_t result = 0;  // 0 done; else how it failed (the callback's failure value)
    std::shared_ptr<ConfigTransferRow> row;
};

// Also the reply: posted back to the window as the owned payload of
// SessionEvent 19.
struct ReadPtzConfigPayload : CommandPayload, MessagePayload {
    int32_t channel = 0;
    int32_t value = 0;
    int32_t device_id = 0;
    WindowId reply_window = kNoWindow;
};

struct WriteMultiOsdPayload : CommandPayload {
    std::string text;  // UTF-8
    int32_t channel = 0;
};

}  // namespace talvoro
