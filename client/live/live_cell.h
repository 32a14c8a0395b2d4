// LiveCell: one cell of the live grid, GUI-free. It shows one device
// channel: it asks the channel's DeviceSession to open, switch and close
// streams (the session's worker answers with UM_SESSION_EVENT), records the
// channel to local MP4 files (LiveRecorder), takes snapshots, sets sound
// and volume, and applies a digital zoom region. Its widget (ui/
// LiveCellWidget) implements LiveCellView, owns the video surface, and
// hands the cell its hub messages, mouse events and timer.
//
// States: idle (first handle -1), opening (-3: the grid sets it before
// OpenLive), open (a device handle the library wrote from the worker), and
// back to idle on a refused open, on event 2 with a failure, or on event 3
// after a close. Recording (off, attached, writing) lives while open.
//
// Threads: everything runs on the GUI thread except the frame callback
// (PreviewMediaDataCallback -> the recorder, library thread) and the draw
// callback (RubberBand, decode thread). The handle words are written by the
// session's worker through the addresses in the requests and read here
// without a lock; the recording and zoom flags are atomics.
//
// Messages: UM_CELL_FOCUS, UM_CELL_DBLCLK, UM_CELL_OPENED and
// UM_CELL_CLOSED to the grid window (env.grid_window); UM_CHANNEL_PLAY_STATE
// relayed to the panels; UM_OPLOG_WRITE (actions 3 snapshot, 4 and 5
// recording started and stopped, 6 live opened, 7 closed) and UM_LIVE_ERROR
// to the main window.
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
#include "live_recorder.h"
#include "stream_helpers.h"
#include "reopen_backoff.h"
#include "zoom_drag.h"

namespace talvoro {

// Title modes of SetTitleMode.
enum LiveTitleMode : int {
    kTitleEmpty = 0,
    kTitleConnecting = 1,
    kTitleName = 2,  // 2, 3, 4: the name (with "recording" while recording)
    kTitleRecording = 3,
    kTitleOnline = 4,
    kTitleOffline = 5,  // the name and "device offline"; the record file is closed
    kTitleClosing = 6,
};

// Texts of the cell (CTRLSTRINGTABLE).
inline constexpr int kTextConnecting = 394;
inline constexpr int kTextClosing = 466;
inline constexpr int kTextRecording = 353;
inline constexpr int kTextDeviceOffline = 530;
inline constexpr int kTextCloseTip = 399;
inline constexpr int kTextQrTip = 525;
inline constexpr int kTextChannelWord = 135;

// Colours (0xRRGGBB).
inline constexpr uint32_t kCellIdleColour = 0x484E5C;
inline constexpr uint32_t kCellTitleColour = 0x2A303E;
inline constexpr int kCellTitleHeight = 20;
inline constexpr int kErrorTitleMs = 3000;

// Operation-log actions a cell writes.
enum LiveOpLogAction : int32_t {
    kOpSnapshot = 3,
    kOpRecordStart = 4,
    kOpRecordStop = 5,
    kOpLiveOpen = 6,
    kOpLiveClose = 7,
};

// The open modes of OpenLive.
enum LiveOpenMode : int {
    kOpenQuiet = 0,  // restore or open-all: failures not shown
    kOpenByUser = 1,  // failures reported (message box, UM_LIVE_ERROR)
    kOpenWithKind = 2,  // an explicit stream kind, failures not shown
};

// What the widget does for the cell (GUI thread).
class LiveCellView {
public:
    virtual ~LiveCellView() = default;
    // The surface the library draws into.
    virtual VideoSink* Surface() = 0;
    // Its size in pixels (the zoom's W and H).
    virtual void SurfaceSize(int* width, int* height) = 0;
    // The title strip's text.
    virtual void SetTitleText(const std::string& text) = 0;
    // Close and QR buttons: shown or hidden, over the open or idle colour.
    virtual void ShowButtons(bool close, bool qr, bool open_look) = 0;
    // Places the surface (LayoutSurface's rectangle, cell coordinates).
    virtual void PlaceSurface(const Rect& rect) = 0;
    // The cell's size.
    virtual void CellSize(int* width, int* height) = 0;
    // The 3 s timer that clears an open failure's text (OnErrorTimer).
    virtual void StartErrorTimer(int ms) = 0;
    virtual void StopErrorTimer() = 0;
    // Mouse confinement during a zoom drag (in place of cursor clipping).
    virtual void GrabPointer(bool grab) = 0;
    // The single-shot timer of a stream's next reopen attempt (OnRetryTimer).
    virtual void StartRetryTimer(int ms) { (void)ms; }
    // The surface's rectangle on the screen (a moved cell ends a drag).
    virtual Rect SurfaceScreenRect() = 0;
};

// What the grid and the program hand every cell.
struct LiveCellEnv {
    WindowId grid_window = kNoWindow;  // UM_CELL_* go there
    std::function<AppSettings()> settings;  // null: defaults
    // CTRLSTRINGTABLE and ERRORDESCRIPTION texts; null: GetCtrlText /
    // the error text of the language catalog.
    std::function<std::string(int id)> ctrl_text;
    std::function<std::string(int code)> error_text;
    // A channel's display name; null: the channel word and number ("%s %02d").
    std::function<std::string(DeviceSession&, int channel)> channel_name;
    // An area's name for the operation log; null: none.
    std::function<std::string(int area_id)> area_name;
    // The QR dialog of a cloud id (a factory of the dialog's owner).
    std::function<void(const std::string& cloud_id)> show_qr;
    // Recording seams for tests: local time and the conversion.
    std::function<std::tm()> local_now;
    IRecordConverter* converter = nullptr;
    // Polls of GetStreamPictureSize for the layout (attempts, interval).
    int picture_size_attempts = 10;
    int picture_size_interval_ms = 70;
};

class LiveCell {
public:
    LiveCell(int index, LiveCellEnv env);
    ~LiveCell();
    LiveCell(const LiveCell&) = delete;
    LiveCell& operator=(const LiveCell&) = delete;

    // The widget attaches itself; window is the cell's hub id (the session
    // events' target).
    void Attach(LiveCellView* view, WindowId window);
    WindowId Window() const { return window_; }
    int Index() const { return index_; }
    void SetIndex(int index) { index_ = index; }

    // ---- Operations of the grid and the live page ----
    // session: the grid's reference is not taken over; the cell raises its
    // own while open. The grid set the first handle to -3 before (SetOpening).
    int OpenLive(int mode, DeviceSession* session, int channel, int kind = 0);
    void SetOpening() { StoreHandle(&first_, kStreamOpening); }
    // 0 when idle or opening (an opening cell closes once its open
    // completes); else PostCloseLive's result.
    int CloseLive();
    // -4 not open; -17 snapshot folder; else PostSnapshot's result.
    int Snapshot();
    // 0 already recording; -17 record folder not writable; -4 not open;
    // -16 offline; else PostMediaCallback's result. Recording begins with
    // event 16.
    int StartRecording();
    void StopRecording();
    // -4 not open, -73 no audio capability; the library's result.
    int SetVolume(int value);
    // 6 main, 3 sub, 5 third; -4 not open.
    int SetQuality(int type);
    int ToggleMainSub(bool automatic);
    void SetZoomMode(bool on);
    int SetKeepRatio(bool on);
    void SetTitleMode(int mode);
    // The draw callback the session registers on the shown stream (the
    // widget's rubber-band drawer); user value the cell.
    void SetDrawProc(StreamDrawProc proc) { draw_proc_ = proc; }
    // The restored cell records as soon as its stream opens.
    void SetRestoreRecording(bool on) { restore_recording_ = on; }
    // The device went away (false) or came back (true). Streams do not
    // survive a device loss: a cell that was playing closes its dead stream
    // on the return and opens the channel again with the same stream
    // choice and recording; a failed reopen is retried with a back-off.
    void OnDeviceOnline(bool online);
    // A reopen waits for its retry (the cell is idle meanwhile).
    bool Resuming() const { return resume_.has_value(); }
    DeviceSession* ResumeSession() const { return resume_ ? resume_->session.get() : nullptr; }
    void CancelResume() { resume_.reset(); }

    // ---- Messages (from the widget's hub handler) ----
    void OnSessionEvent(intptr_t wparam, intptr_t lparam, const std::shared_ptr<MessagePayload>& payload);
    void OnSwitchStream(int kind);
    void OnErrorTimer();
    void OnRetryTimer();
    void OnCloseButton();
    void OnQrButton();
    // Mouse on the surface, in surface coordinates.
    void OnButtonDown(int x, int y);
    void OnMouseMove(int x, int y);
    void OnButtonUp(int x, int y);
    void OnRightButtonUp();
    void OnDoubleClick();
    // The cell was resized: places the surface.
    void LayoutSurface();
    // A picture was shown: with keep-ratio on, a picture size other than the
    // one laid out (the first picture of an open, a changed stream) lays
    // the surface out again.
    void OnPicture();

    // ---- State ----
    StreamHandle FirstHandle() const { return LoadHandle(&first_); }
    StreamHandle SecondHandle() const { return LoadHandle(&second_); }
    // The drawn stream: the first for KXP2P or a stream type other than 6,
    // else the second when set.
    StreamHandle DisplayHandle() const;
    bool IsOpen() const
    {
        const StreamHandle h = FirstHandle();
        return h != kNoStream && h != kStreamOpening;
    }
    bool IsRecording() const { return recording_.load() != 0; }
    bool IsClosing() const { return closing_; }
    int Channel() const { return channel_; }
    int StreamType() const { return stream_type_; }
    int Volume() const { return volume_; }
    bool KeepRatio() const { return keep_ratio_; }
    bool ZoomMode() const { return zoom_.mode(); }
    bool AutoQuality() const { return auto_quality_; }
    int PtzSpeed() const { return ptz_speed_; }
    // GUI thread: the speed the device's settings window gave the channel.
    void SetPtzSpeed(int speed) { ptz_speed_ = speed; }
    DeviceSession* Session() const { return session_.load(); }
    const std::string& TitleText() const { return title_; }
    DisplayRegion SavedRegion() const { return zoom_.region(); }
    const LiveRecorder& Recorder() const { return recorder_; }

    // The rubber band being dragged (decode thread): false when none.
    bool RubberBand(int* x1, int* y1, int* x2, int* y2) const;

    // ---- Pure rules ----
    // The picture rectangle inside area: a smaller picture at its own size,
    // else fitted keeping the ratio; centred; integer divisions.
    static Rect FitPictureRect(const Rect& area, int picture_width, int picture_height);
    // A selection of a W x H surface as a region of the whole picture; the
    // full region for 4 pixels or less, or 32 units or less.
    static DisplayRegion SelectionRegion(int width, int height, const Rect& selection);

    // The frame and draw callbacks (user value: the cell).
    static int PreviewMediaDataCallback(int handle, const MediaFrameRecord* record, void* user);

private:
    void ResetState();
    // Closes the stream and waits until the session's worker has finished
    // every command queued for this cell, which hold its addresses.
    void CloseBeforeGoing();
    void WriteOpLog(int32_t action);
    void PostToGrid(unsigned message, intptr_t wparam, intptr_t lparam);
    std::string Text(int id) const;
    std::string ErrorText(int code) const;
    std::string NameText() const;
    AppSettings Settings() const;
    StreamSwitchRequest SwitchRequest(bool main);
    std::optional<ZoomDrag::Surface> ZoomSurface() const;
    void ApplyRegion(const std::optional<DisplayRegion>& region);
    void RecordFrame(int handle, const MediaFrameRecord* record);
    void SetTitle(const std::string& text);
    bool Kxp2p() const;

    // What a lost stream is opened again with.
    struct Resume {
        SessionRef session;
        int channel = 0;
        int stream_type = 0;
        bool recording = false;
        bool auto_quality = false;
        ReopenBackoff backoff;
    };
    void Reopen();
    void OpenAgain(Resume resume);
    void ScheduleRetry();

    int index_;
    LiveCellEnv env_;
    LiveCellView* view_ = nullptr;
    StreamDrawProc draw_proc_ = nullptr;
    WindowId window_ = kNoWindow;

    std::atomic<DeviceSession*> session_{nullptr};
    int channel_ = -1;
    StreamHandle first_ = kNoStream;
    StreamHandle second_ = kNoStream;
    int stream_type_ = 0;
    int volume_ = -2;
    bool keep_ratio_ = false;
    // The picture size the surface was last fitted to; 0 x 0 when it fills
    // the area.
    int laid_out_width_ = 0, laid_out_height_ = 0;
    std::atomic<int> recording_{0};
    bool restore_recording_ = false;
    bool reopen_ = true;
    bool auto_quality_ = false;
    bool closing_ = false;
    // A close asked for while the open was under way: run it on the reply.
    bool close_when_open_ = false;
    // A close is queued for the open stream: its report ends the cell's use.
    bool close_posted_ = false;
    // The device was lost while the stream played.
    bool lost_ = false;
    std::optional<Resume> resume_;
    int ptz_speed_ = 5;
    std::string title_;
    AppSettings record_settings_;
    LiveRecorder recorder_;

    // Zoom.
    ZoomDrag zoom_;
};

}  // namespace talvoro
