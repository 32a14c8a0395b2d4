// PlaybackCell: the one cell of the playback grid, GUI-free. It plays one
// recording of one device channel at a time (a device recording, a file the
// client recorded, or a file of the recording server) through the device's
// DeviceSession and the playback executors, keeps the records of the
// searched day, moves on to the next record when a local file ends, takes
// snapshots and applies the digital zoom (ZoomDrag, shared with the live
// cell). Its widget (ui/ PlaybackCellWidget) implements PlaybackCellView,
// owns the video surface and hands the cell its hub messages and mouse
// events.
//
// States: idle (handle -1), opening (-3, set before the open is queued),
// open (a player handle the executor wrote through the request's address).
//
// Threads: the GUI thread runs everything except the draw callback (decode
// thread: reads the drag through ZoomDrag) and the progress callback (the
// media-file player's thread: only posts UM_PLAY_FILE_END). The record list
// arrives as the owned payload of SessionEvent 13 and is swapped in on the
// GUI thread; no worker ever holds the cell's list.
//
// Reports go to the page as UM_PLAYBACK_EVENT (10 opened, 11 stopped, 12
// closed for good, 13 search finished, 18 speed); UM_CELL_FOCUS and
// UM_CELL_DBLCLK go to the grid window.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_messages.h"
#include "app_settings.h"
#include "device_session.h"
#include "record_search.h"
#include "reopen_backoff.h"
#include "zoom_drag.h"

namespace talvoro {

inline constexpr uint32_t kPlaybackCellColour = 0x484E5C;  // RGB 72, 78, 92

// What the widget does for the cell (GUI thread).
class PlaybackCellView {
public:
    virtual ~PlaybackCellView() = default;
    virtual VideoSink* Surface() = 0;
    virtual void SurfaceSize(int* width, int* height) = 0;
    virtual Rect SurfaceScreenRect() = 0;
    // Mouse confinement during a zoom drag.
    virtual void GrabPointer(bool grab) = 0;
    // Paints the idle cell again.
    virtual void Repaint() = 0;
    // The single-shot timer of the next attempt to reopen a lost recording
    // (OnRetryTimer).
    virtual void StartRetryTimer(int ms) { (void)ms; }
    // A line over the picture: why the reopen failed; empty hides it.
    virtual void ShowTitle(const std::string& text) { (void)text; }
};

struct PlaybackCellEnv {
    WindowId grid_window = kNoWindow;  // UM_CELL_FOCUS, UM_CELL_DBLCLK
    std::function<AppSettings()> settings;  // snap_path; null: defaults
    std::function<std::tm()> local_now;     // snapshot names; null: the clock
    // Closes the page's busy indicator when the last record ended.
    std::function<void()> close_busy;
};

// A record time as one ordered number (compares within and across days).
int64_t RecordTimeKey(const HistoryTime& t);

class PlaybackCell {
public:
    explicit PlaybackCell(PlaybackCellEnv env);
    ~PlaybackCell();
    PlaybackCell(const PlaybackCell&) = delete;
    PlaybackCell& operator=(const PlaybackCell&) = delete;

    void Attach(PlaybackCellView* view, WindowId window);
    WindowId Window() const { return window_; }

    // ---- Operations (GUI thread; AppErrorCode results) ----
    // The cell keeps a counted reference to the session it last searched,
    // opened or was given, until it is reset or given another: the time bar
    // reads it long after the caller's pin went.
    void SetSession(DeviceSession* session) { HoldSession(session); }
    // An idle cell lets its session and records go (its device is deleted,
    // or the page closes); an open or opening one is left to its close.
    void Forget();
    // A day's search into the records (reply: event 13). Device source:
    // -31 ONVIF, -20 offline, -16 failed login, -73 no playback capability.
    int QueueSearch(bool local, int year, int month, int day, int channel, DeviceSession* session);
    // The same at once into the export records.
    int SearchNow(bool local, int year, int month, int day, int channel, DeviceSession* session);
    // Opens record (null: a device recording) from start; end is the end of
    // a device range, or the file's start for a local file. speed_sound is
    // speed << 16 | sound.
    int OpenRecord(const HistoryTime& start, const HistoryTime& end, DeviceSession* session,
                   const HistoryRecord* record, int speed_sound, int reopen, uint32_t source, int channel);
    // Nothing (0) without a stream; else the close with final << 16 | report.
    int CloseStream(bool final_close, bool report);
    int TogglePause();
    // -19 when no record covers the time (also for a device, after the seek
    // was queued); another local file is reopened at the target.
    int SeekTo(const HistoryTime& time, bool local);
    int Faster();
    int Slower();
    int RestoreNormalSpeed();
    int ToggleSound();
    // -4 no stream, -17 snapshot folder; the path written is copied out.
    int TakeSnapshot(std::string* path);
    // -31 for a media-file player stream.
    int SetZoomMode(bool on);
    int QueryMonth(int year, int month, bool local);
    void ClearRecords();
    // The record covering time (S <= time < E), or the one after the
    // current record (next); none when there is none.
    std::optional<HistoryRecord> FindRecord(const std::optional<HistoryTime>& time, bool next) const;
    bool IsOpen() const;
    int GetSpeedExponent() const { return IsOpen() ? exponent_ : 0xFFFF; }
    // The speed limit L: 2 for an IP camera's stream, else 4.
    int SpeedLimit() const;

    // ---- Messages (from the widget's hub handler) ----
    void OnSessionEvent(intptr_t wparam, intptr_t lparam, const std::shared_ptr<MessagePayload>& payload);
    void OnFileEnd();
    void OnButtonDown(int x, int y);
    void OnMouseMove(int x, int y);
    void OnButtonUp(int x, int y);
    void OnRightButtonUp();
    void OnDoubleClick();
    // The device went away (false) or came back (true). A device recording
    // does not survive the loss: on the return the cell closes the dead
    // stream and opens the recording again at the second it had reached,
    // with its speed and sound. A failed reopen shows in the title and is
    // tried again with the live cells' back-off.
    void OnDeviceOnline(bool online);
    void OnRetryTimer();
    // A reopen waits for the device or its retry (the cell is idle meanwhile).
    bool Resuming() const { return resume_.has_value(); }
    DeviceSession* ResumeSession() const { return resume_ ? resume_->session.get() : nullptr; }
    void CancelResume();

    // ---- State ----
    StreamHandle Handle() const { return LoadHandle(&handle_); }
    void SetOpening() { StoreHandle(&handle_, kStreamOpening); }
    DeviceSession* Session() const { return session_.load(); }
    int Channel() const { return channel_; }
    bool Paused() const { return paused_; }
    bool Sound() const { return sound_; }
    bool ZoomMode() const { return zoom_.mode(); }
    DisplayRegion Region() const { return zoom_.region(); }
    bool SearchFinished() const { return search_finished_.load() != 0; }
    bool Advancing() const { return advancing_.load() != 0; }
    void SetPlayAfterSearch(bool on) { play_after_search_ = on; }
    bool PlayAfterSearch() const { return play_after_search_; }
    const HistoryRecordList& Records() const { return records_; }
    const HistoryRecordList& ExportRecords() const { return export_records_; }
    const std::optional<HistoryRecord>& CurrentRecord() const { return current_; }
    // The playing second of the day for the time bar: 0 when not open,
    // without a session, or for a local file without a current record.
    int64_t StreamTimeOfDay() const;

    // Speed value of an exponent: +2^e, or -(2^|e|) below 0.
    static int SpeedValue(int exponent);
    // The draw callback the open registers (the widget's selection drawer;
    // user value the cell) and the selection it draws (decode thread).
    void SetDrawProc(StreamDrawProc proc) { draw_proc_ = proc; }
    bool RubberBand(int* x1, int* y1, int* x2, int* y2) const { return zoom_.RubberBand(x1, y1, x2, y2); }
    // The media-file player's progress (user value: the cell).
    static int ProgressCallback(int handle, double percent, int64_t position_ms, uint64_t user);

private:
    void HoldSession(DeviceSession* session);
    void Reset();
    void Report(int event, intptr_t lparam);
    void PostToGrid(unsigned message, intptr_t wparam, intptr_t lparam);
    std::optional<ZoomDrag::Surface> ZoomSurface() const;
    void ApplyRegion(const std::optional<DisplayRegion>& region);
    int PostSearch(bool local, int year, int month, int day, int channel, DeviceSession* session, int* result,
                   HistoryRecordList* list);
    bool MediaFilePlayer() const;
    // What a lost device recording is opened again with.
    struct Resume {
        SessionRef session;
        HistoryTime start{};  // the second reached
        HistoryTime end{};
        uint32_t source = 0;
        int channel = 0;
        int exponent = 0;
        bool sound = false;
        ReopenBackoff backoff;
    };
    void Reopen();
    void OpenAgain(Resume r);
    void ScheduleRetry();
    void ShowTitle(const std::string& text);

    PlaybackCellEnv env_;
    PlaybackCellView* view_ = nullptr;
    StreamDrawProc draw_proc_ = nullptr;
    WindowId window_ = kNoWindow;

    std::atomic<DeviceSession*> session_{nullptr};
    int channel_ = -1;
    StreamHandle handle_ = kNoStream;
    bool paused_ = false;
    bool sound_ = false;
    int exponent_ = 0;
    std::atomic<int> advancing_{0};
    std::atomic<int> search_finished_{0};
    bool play_after_search_ = false;
    std::optional<HistoryRecord> current_;
    HistoryRecordList records_;
    HistoryRecordList export_records_;
    ZoomDrag zoom_;
    // The last open's range and source, for a reopen.
    HistoryTime opened_start_{};
    HistoryTime opened_end_{};
    uint32_t opened_source_ = 0;
    // The device recording was lost with its device; the second it reached.
    bool lost_ = false;
    int64_t lost_at_ = 0;
    std::optional<Resume> resume_;
};

}  // namespace talvoro
