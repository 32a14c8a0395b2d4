#include "live_cell.h"

#include <algorithm>
#include <cstdio>

#include "language.h"
#include "op_log.h"
#include "text_ids.h"
#include "user_store.h"

namespace talvoro {

namespace {


// Stream types the settings may name; anything else is the third stream.
int SettingsStreamType(int value)
{
    switch (value) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 32:
        return value;
    default:
        return DRSA_STREAM_THIRD;
    }
}

}  // namespace

LiveCell::LiveCell(int index, LiveCellEnv env) : index_(index), env_(std::move(env)) {}

LiveCell::~LiveCell()
{
    CloseBeforeGoing();
    // A cell destroyed while recording gives its count back.
    if (recording_.exchange(0) != 0)
        AddRecordingCell(-1);
    recorder_.Stop();
}

void LiveCell::CloseBeforeGoing()
{
    DeviceSession* s = session_.load();
    // Without a worker nothing has run, or will run before it starts.
    if (!s || !s->WorkerStarted())
        return;
    // No window to draw on and no messages any more: the event that would
    // finish the close never reaches this cell.
    view_ = nullptr;
    s->AddRef();
    SessionRef keep(s);
    const int channel = channel_;
    const bool opening = FirstHandle() == kStreamOpening;
    if (opening)
        s->TestAndResetLiveBit(channel);  // the open gives up at its next step
    else
        CloseLive();  // nothing new when a close is already on its way
    s->WaitForCommands();
    // An open past its last step: its stream is ours to close.
    if (opening && IsOpen()) {
        s->TestAndSetLiveBit(channel);
        s->PostCloseLive(channel, window_, FirstHandle(), SecondHandle());
        s->WaitForCommands();
    }
    // The cell's reference: a failed open has given it back itself.
    if (IsOpen())
        s->ReleaseRef();
    ResetState();
}

void LiveCell::Attach(LiveCellView* view, WindowId window)
{
    view_ = view;
    window_ = window;
}

AppSettings LiveCell::Settings() const { return env_.settings ? env_.settings() : AppSettings{}; }

std::string LiveCell::Text(int id) const
{
    if (env_.ctrl_text)
        return env_.ctrl_text(id);
    std::string text;
    GetCtrlText(id, text);
    return text;
}

std::string LiveCell::ErrorText(int code) const
{
    if (env_.error_text)
        return env_.error_text(code);
    return ErrorCodeText(code);
}

bool LiveCell::Kxp2p() const
{
    DeviceSession* s = session_.load();
    return s && s->Protocol() == kProtocolKXP2P;
}

void LiveCell::PostToGrid(unsigned message, intptr_t wparam, intptr_t lparam)
{
    if (env_.grid_window != kNoWindow)
        PostWindowMessage(env_.grid_window, message, wparam, lparam);
}

void LiveCell::ResetState()
{
    StoreHandle(&first_, kNoStream);
    StoreHandle(&second_, kNoStream);
    channel_ = -1;
    stream_type_ = 0;
    volume_ = -2;
    ptz_speed_ = 5;
    reopen_ = true;
    auto_quality_ = false;
    closing_ = false;
    close_when_open_ = false;
    close_posted_ = false;
    lost_ = false;
    restore_recording_ = false;  // a restore mark serves one open only
    zoom_.Reset();
    session_.store(nullptr);
}

void LiveCell::WriteOpLog(int32_t action)
{
    DeviceSession* s = session_.load();
    if (!s)
        return;
    const DeviceRecord r = s->Record();
    if (r.origin != 0)
        return;  // cloud devices write nothing
    OpLogEntry e = MakeOpLogEntry(action, std::time(nullptr));
    e.channel = channel_;
    e.devid = uint32_t(r.id);
    e.areaid = uint32_t(r.area_id);
    e.devalias = r.alias;
    if (env_.area_name)
        e.areaname = env_.area_name(r.area_id);
    PostOpLogEntry(std::move(e));
}

int LiveCell::OpenLive(int mode, DeviceSession* session, int channel, int kind)
{
    // A close deferred for an earlier open that never reported must not
    // end this one; a reopen waiting for its retry gives way to it.
    close_when_open_ = false;
    resume_.reset();
    session_.store(session);
    if (!session) {
        ResetState();
        return kAppParameterError;
    }
    const DeviceRecord r = session->Record();
    if ((r.capabilities & kCapLive) == 0) {
        ResetState();
        return kAppAccessDenied;
    }
    channel_ = channel;
    const AppSettings settings = Settings();
    int type = SettingsStreamType(r.protocol == kProtocolKXP2P ? settings.p2p_stream : settings.k2v_stream);
    int high = 0xFFFF;
    if (mode == kOpenWithKind) {
        high = kind & 0xFFFF;
        if (r.protocol == kProtocolKXP2P)
            type = kind;
    }
    stream_type_ = type;
    LiveOpenRequest request;
    request.channel = channel;
    request.report = mode == kOpenWithKind ? 0 : mode;
    request.stream_word = int32_t((uint32_t(high) << 16) | (uint32_t(type) & 0xFFFF));
    request.video_window = view_ ? view_->Surface() : nullptr;
    request.frame_proc = &LiveCell::PreviewMediaDataCallback;
    request.frame_user = this;
    request.draw_proc = draw_proc_;
    request.draw_user = this;
    request.first_handle = &first_;
    // The frame callback always goes on the first stream: KXP2P devices
    // record from it, the others filter it out (the recording stream of
    // theirs is the second one, attached when recording starts).
    request.second_handle = nullptr;
    request.cell_window = window_;
    // The cell's reference, released on event 3 or by the executor of a
    // failed open; taken first, since the worker may run the open at once.
    session->AddRef();
    const int rc = session->PostOpenLive(request);
    if (rc != 0) {
        session->ReleaseRef();
        ResetState();
        return rc;
    }
    session->PostReadPtzConfig(window_, channel);
    return 0;
}

int LiveCell::CloseLive()
{
    resume_.reset();
    DeviceSession* s = session_.load();
    // The open under way still gets its stream playing into this cell's
    // surface; the owner waits for the close before the surface goes.
    if (s && FirstHandle() == kStreamOpening) {
        close_when_open_ = true;
        return 0;
    }
    if (!IsOpen() || !s)
        return 0;
    StopRecording();
    const int rc = s->PostCloseLive(channel_, window_, FirstHandle(), SecondHandle());
    if (rc != 0)
        return rc;
    close_posted_ = true;
    const std::string closing = Text(kTextClosing);
    if (!(closing_ && !title_.empty()))
        SetTitle(closing);
    if (view_)
        view_->ShowButtons(false, false, true);
    return 0;
}

StreamHandle LiveCell::DisplayHandle() const
{
    if (Kxp2p() || stream_type_ != DRSA_STREAM_MAIN)
        return FirstHandle();
    return SecondHandle() != kNoStream ? SecondHandle() : FirstHandle();
}

int LiveCell::Snapshot()
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    const AppSettings settings = Settings();
    const std::tm now = env_.local_now ? env_.local_now() : LocalTimeNow();
    const std::string folder = CaptureFolder(settings.snap_path, now, DeviceFolderName(s->Record()), channel_);
    if (folder.empty())
        return kAppCreateFileFailed;
    WriteOpLog(kOpSnapshot);
    return s->PostSnapshot(SecondHandle(), folder + "/" + CaptureFileName(3, now, "JPG"), FirstHandle(), 0);
}

int LiveCell::StartRecording()
{
    if (IsRecording())
        return 0;
    record_settings_ = Settings();
    if (!IsFolderWritable(record_settings_.record_path))
        return kAppCreateFileFailed;
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    if (!s->IsOnline())
        return kAppDeviceOffline;
    // KXP2P devices record from the first stream, whose frame callback the
    // open attached; the others get a second (main) connection.
    return s->PostMediaCallback(&second_, this, window_, 0, channel_, &LiveCell::PreviewMediaDataCallback);
}

void LiveCell::StopRecording()
{
    if (recording_.exchange(0) == 0)
        return;
    AddRecordingCell(-1);
    recorder_.Stop();  // a frame already past the flag opens no new file
    WriteOpLog(kOpRecordStop);
    SetTitleMode(kTitleRecording);
    DeviceSession* s = session_.load();
    if (stream_type_ == DRSA_STREAM_MAIN || !s || Kxp2p())
        return;  // the second stream is shown (or there is none) and stays
    s->PostMediaCallback(&second_, this, window_, 1, -1, nullptr);
}

int LiveCell::SetVolume(int value)
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    if ((s->Record().capabilities & kCapAudio) == 0)
        return kAppAccessDenied;
    IDeviceAccess& access = s->Access();
    const StreamHandle h = DisplayHandle();
    int rc = access.StreamSetVolume(h, value);
    if (rc == 0 && value == -1)
        rc = access.StreamSetVolume(h, 0xFFFF);
    if (rc == 0)
        volume_ = value;
    return rc;
}

StreamSwitchRequest LiveCell::SwitchRequest(bool main)
{
    StreamSwitchRequest r;
    r.one_shot = reopen_ ? 1 : 0;
    reopen_ = false;
    r.main = main ? 1 : 0;
    r.not_recording = IsRecording() ? 0 : 1;
    r.channel = channel_;
    r.video_window = view_ ? view_->Surface() : nullptr;
    r.second_handle = &second_;
    r.first_handle = &first_;
    r.draw_proc = draw_proc_;
    r.draw_user = this;
    r.frame_proc = &LiveCell::PreviewMediaDataCallback;
    r.frame_user = this;
    return r;
}

int LiveCell::ToggleMainSub(bool automatic)
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    if (Kxp2p()) {
        const int type = stream_type_ == DRSA_STREAM_MAIN ? DRSA_STREAM_SUB : DRSA_STREAM_MAIN;
        const int rc = s->PostStreamOptions(FirstHandle(), type, channel_, window_);
        if (rc == 0)
            auto_quality_ = automatic;
        return rc;
    }
    const int rc = s->PostSwitchStream(SwitchRequest(stream_type_ != DRSA_STREAM_MAIN), window_);
    if (rc == 0)
        auto_quality_ = automatic;
    return rc;
}

int LiveCell::SetQuality(int type)
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    if (type == stream_type_)
        return 0;
    if (Kxp2p()) {
        s->PostStreamOptions(FirstHandle(), type, channel_, window_);
        return 0;
    }
    ToggleMainSub(false);
    return 0;
}

void LiveCell::OnSwitchStream(int kind)
{
    DeviceSession* s = session_.load();
    if (!s || Kxp2p())
        return;
    s->PostSwitchStream(SwitchRequest(kind == DRSA_STREAM_MAIN), window_);
}

std::string LiveCell::NameText() const
{
    DeviceSession* s = session_.load();
    if (!s || !IsOpen())
        return {};
    std::string channel;
    if (env_.channel_name) {
        channel = env_.channel_name(*s, channel_);
    } else {
        char buf[300];
        std::snprintf(buf, sizeof buf, "%s %02d", Text(kTextChannelWord).c_str(), channel_ + 1);
        channel = buf;
    }
    return s->Record().alias + "-" + channel;
}

void LiveCell::SetTitle(const std::string& text)
{
    if (closing_ && !text.empty())
        return;
    title_ = text;
    if (view_)
        view_->SetTitleText(text);
}

void LiveCell::SetTitleMode(int mode)
{
    std::string text;
    switch (mode) {
    case kTitleConnecting:
        text = Text(kTextConnecting);
        break;
    case kTitleClosing:
        text = Text(kTextClosing);
        break;
    case kTitleName:
    case kTitleRecording:
    case kTitleOnline:
        text = NameText();
        if (!text.empty() && IsRecording())
            text += "-" + Text(kTextRecording);
        break;
    case kTitleOffline:
        text = NameText();
        if (!text.empty())
            text += "-" + Text(kTextDeviceOffline);
        // Recording goes on in a new file when frames come back.
        recorder_.CloseFile();
        break;
    default:
        break;
    }
    SetTitle(text);
}

void LiveCell::OnSessionEvent(intptr_t wparam, intptr_t lparam, const std::shared_ptr<MessagePayload>& payload)
{
    const int code = int(wparam & 0xFFFF);
    const int high = int(int16_t(uint16_t(uint32_t(wparam) >> 16)));
    DeviceSession* s = session_.load();
    switch (code) {
    case kEvConnecting:
        SetTitleMode(kTitleConnecting);
        break;
    case kEvLiveOpened: {
        // An open the close overtook: the stream, the reference and the
        // cell stay the close's until it reports.
        if (close_posted_)
            break;
        const int result = int(lparam);
        if (result != 0) {
            // An open the device's loss broke is tried again like a lost stream.
            if (!resume_ && lost_ && s) {
                s->AddRef();
                resume_ = Resume{SessionRef(s), channel_, stream_type_, restore_recording_, auto_quality_, {}};
            }
            // The session disconnected and dropped the cell's reference.
            ResetState();
            if (view_) {
                view_->StartErrorTimer(kErrorTitleMs);
                view_->ShowButtons(false, false, false);
            }
            SetTitle(ErrorText(result));
            if (high != 0)
                PostWindowMessage(kMainWindow, kUmLiveError, 0, result);
            ScheduleRetry();
            break;
        }
        // One row per open, and only for one that opened (its close writes
        // the other): a failed open shows its error in the cell only.
        WriteOpLog(kOpLiveOpen);
        if (close_when_open_) {
            close_when_open_ = false;
            CloseLive();
            break;
        }
        if (!Settings().preview_fill)
            keep_ratio_ = true;
        LayoutSurface();
        PostToGrid(kUmCellOpened, 0, intptr_t(this));
        if (s)
            PostRelayMessage(0, kUmChannelPlayState, s->Id(), (intptr_t(channel_) << 16) | 1);
        if (view_)
            view_->ShowButtons(true, s && !s->Record().cloud_id.empty(), true);
        if (restore_recording_) {
            restore_recording_ = false;
            StartRecording();
        }
        if (resume_) {
            // The stream choice of before the loss.
            const Resume r = std::move(*resume_);
            resume_.reset();
            if (r.stream_type != stream_type_)
                SetQuality(r.stream_type);
            auto_quality_ = r.auto_quality;
        }
        SetTitleMode(kTitleName);
        break;
    }
    case kEvStreamSwitched:
        if (high == 0) {
            stream_type_ = lparam ? DRSA_STREAM_MAIN : DRSA_STREAM_SUB;
            if (zoom_.mode() && s && !(zoom_.region() == kNoRegion)) {
                const DisplayRegion region = zoom_.region();
                SetStreamDisplayRegion(s->Access(), DisplayHandle(), &region);
            }
            if (volume_ != -2)
                SetVolume(-1);
            LayoutSurface();
        }
        break;
    case kEvStreamTypeSet:
        stream_type_ = int(lparam);
        LayoutSurface();
        break;
    case kEvCallbackAttached:
        // Only the first attach starts a recording: a second reply must not
        // count it again or reset the file under way.
        if (high == 0 && recording_.exchange(1) == 0) {
            LiveRecorderSetup setup;
            setup.record_path = record_settings_.record_path;
            setup.record_length = record_settings_.record_length;
            setup.channel = channel_;
            setup.local_now = env_.local_now;
            setup.converter = env_.converter;
            if (s) {
                setup.device_folder = DeviceFolderName(s->Record());
                setup.request_cover = [this, s](const std::string& jpg) {
                    s->PostSnapshot(SecondHandle(), jpg, FirstHandle(), 1);
                };
            }
            recorder_.Start(std::move(setup));
            restore_recording_ = false;
            AddRecordingCell(1);
            WriteOpLog(kOpRecordStart);
            SetTitleMode(kTitleRecording);
        }
        break;
    case kEvCallbackDetached:
        reopen_ = true;
        break;
    case kEvPtzConfig:
        if (auto* p = dynamic_cast<const ReadPtzConfigPayload*>(payload.get()))
            if (s && p->device_id == s->Id() && p->channel == channel_)
                ptz_speed_ = p->value;
        break;
    case kEvStopRequest:
        if (s)
            CloseLive();
        break;
    case kEvClosing:
        closing_ = true;
        break;
    case kEvLiveClosed: {
        const bool again = resume_.has_value();
        const int channel = channel_;
        const int device = s ? s->Id() : 0;
        if (s) {
            WriteOpLog(kOpLiveClose);
            PostRelayMessage(0, kUmChannelPlayState, s->Id(), intptr_t(channel) << 16);
        }
        closing_ = false;
        SetTitleMode(kTitleEmpty);
        ResetState();
        if (s)
            s->ReleaseRef();
        LayoutSurface();
        if (s && !again)
            PostToGrid(kUmCellClosed, channel, device);
        if (view_)
            view_->ShowButtons(false, false, false);
        if (again) {
            Resume r = std::move(*resume_);
            resume_.reset();
            OpenAgain(std::move(r));
        }
        break;
    }
    default:
        break;
    }
}

void LiveCell::OnErrorTimer()
{
    if (FirstHandle() != kNoStream)
        return;
    SetTitleMode(kTitleEmpty);
    if (view_)
        view_->StopErrorTimer();
}

void LiveCell::OnDeviceOnline(bool online)
{
    if (!online) {
        if (FirstHandle() != kNoStream)
            lost_ = true;
        return;
    }
    if (lost_ && IsOpen()) {
        lost_ = false;
        Reopen();
        return;
    }
    // A retry waiting for the device goes now.
    if (resume_ && FirstHandle() == kNoStream && resume_->session->IsOnline()) {
        Resume r = std::move(*resume_);
        resume_.reset();
        OpenAgain(std::move(r));
    }
}

void LiveCell::Reopen()
{
    DeviceSession* s = session_.load();
    if (!s)
        return;
    s->AddRef();
    Resume r{SessionRef(s), channel_, stream_type_, IsRecording(), auto_quality_, {}};
    // The dead stream is closed first; its close event opens the channel again.
    if (CloseLive() == 0)
        resume_ = std::move(r);
}

void LiveCell::OpenAgain(Resume r)
{
    DeviceSession* s = r.session.get();
    if (!s || s->IsStopped())
        return;
    SetOpening();
    const int rc = OpenLive(kOpenWithKind, s, r.channel, r.stream_type);
    if (rc == 0)
        SetRestoreRecording(r.recording);
    resume_ = std::move(r);
    if (rc != 0) {
        SetTitle(ErrorText(rc));
        ScheduleRetry();
    }
}

void LiveCell::ScheduleRetry()
{
    if (!resume_)
        return;
    const int wait = resume_->backoff.Next();
    if (view_)
        view_->StartRetryTimer(wait);
}

void LiveCell::OnRetryTimer()
{
    if (!resume_)
        return;
    DeviceSession* s = resume_->session.get();
    // The cell shows something else now, or the device is going away.
    if (FirstHandle() != kNoStream || s->IsStopped()) {
        resume_.reset();
        return;
    }
    if (!s->IsOnline())
        return;  // the device's return reopens it
    Resume r = std::move(*resume_);
    resume_.reset();
    OpenAgain(std::move(r));
}

void LiveCell::OnCloseButton()
{
    if (session_.load())
        CloseLive();
}

void LiveCell::OnQrButton()
{
    DeviceSession* s = session_.load();
    if (!s || !env_.show_qr)
        return;
    const std::string id = s->Record().cloud_id;
    if (!id.empty())
        env_.show_qr(id);
}

Rect LiveCell::FitPictureRect(const Rect& area, int pw, int ph)
{
    const int aw = area.Width(), ah = area.Height();
    if (pw <= 0 || ph <= 0)
        return area;
    int w, h;
    if (pw < aw && ph < ah) {
        w = pw;
        h = ph;
    } else {
        w = aw;
        h = aw * ph / pw;
        if (h > ah) {
            w = ah * pw / ph;
            h = ah;
        }
    }
    const int left = area.left + (aw - w) / 2;
    const int top = area.top + (ah - h) / 2;
    return Rect{left, top, left + w, top + h};
}

void LiveCell::LayoutSurface()
{
    if (!view_)
        return;
    int cw = 0, ch = 0;
    view_->CellSize(&cw, &ch);
    const Rect area{0, kCellTitleHeight, cw, std::max(kCellTitleHeight, ch)};
    Rect placed = area;
    int pw = 0, ph = 0;
    DeviceSession* s = session_.load();
    if (keep_ratio_ && s && IsOpen()) {
        GetStreamPictureSize(s->Access(), DisplayHandle(), &pw, &ph, env_.picture_size_attempts,
                             env_.picture_size_interval_ms);
        if (pw > 0 && ph > 0)
            placed = FitPictureRect(area, pw, ph);
        else
            pw = ph = 0;
    }
    laid_out_width_ = pw;
    laid_out_height_ = ph;
    view_->PlaceSurface(placed);
}

void LiveCell::OnPicture()
{
    DeviceSession* s = session_.load();
    if (!keep_ratio_ || !s || !IsOpen())
        return;
    // One look, no waiting: the pictures keep coming.
    int pw = 0, ph = 0;
    GetStreamPictureSize(s->Access(), DisplayHandle(), &pw, &ph, 1, 0);
    if (pw > 0 && ph > 0 && (pw != laid_out_width_ || ph != laid_out_height_))
        LayoutSurface();
}

int LiveCell::SetKeepRatio(bool on)
{
    if (!IsOpen())
        return kAppLiveNotOpen;
    keep_ratio_ = on;
    LayoutSurface();
    return 0;
}

// ---- Zoom ----

void LiveCell::SetZoomMode(bool on)
{
    DeviceSession* s = session_.load();
    if (!on && s && IsOpen())
        SetStreamDisplayRegion(s->Access(), DisplayHandle(), nullptr);
    zoom_.SetMode(on);
}

DisplayRegion LiveCell::SelectionRegion(int width, int height, const Rect& sel)
{
    return ZoomDrag::SelectionRegion(width, height, sel);
}

std::optional<ZoomDrag::Surface> LiveCell::ZoomSurface() const
{
    if (!view_ || !session_.load())
        return std::nullopt;
    ZoomDrag::Surface surface;
    view_->SurfaceSize(&surface.width, &surface.height);
    surface.screen = view_->SurfaceScreenRect();
    return surface;
}

void LiveCell::ApplyRegion(const std::optional<DisplayRegion>& region)
{
    DeviceSession* s = session_.load();
    if (region && s)
        SetStreamDisplayRegion(s->Access(), DisplayHandle(), &*region);
}

void LiveCell::OnButtonDown(int x, int y)
{
    if (view_ && zoom_.Press(x, y, view_->SurfaceScreenRect()))
        view_->GrabPointer(true);
    if (FirstHandle() != kNoStream) {
        PostToGrid(kUmCellFocus, 1, intptr_t(this));
    }
}

void LiveCell::OnMouseMove(int x, int y)
{
    ApplyRegion(zoom_.Move(x, y, ZoomSurface()));
}

void LiveCell::OnButtonUp(int x, int y)
{
    PostToGrid(kUmCellFocus, 0, intptr_t(this));
    if (!zoom_.mode())
        return;
    ApplyRegion(zoom_.Release(x, y, ZoomSurface()));
    if (view_)
        view_->GrabPointer(false);
}

void LiveCell::OnRightButtonUp() { PostToGrid(kUmCellFocus, 0, intptr_t(this)); }

void LiveCell::OnDoubleClick() { PostToGrid(kUmCellDblClk, 0, 0); }

bool LiveCell::RubberBand(int* x1, int* y1, int* x2, int* y2) const
{
    return zoom_.RubberBand(x1, y1, x2, y2);
}

// ---- Frames ----

int LiveCell::PreviewMediaDataCallback(int handle, const MediaFrameRecord* record, void* user)
{
    auto* cell = static_cast<LiveCell*>(user);
    if (!cell || !record || (record->frame_type & 0xFF) == 128 || cell->recording_.load() == 0)
        return 0;
    cell->RecordFrame(handle, record);
    return 0;
}

void LiveCell::RecordFrame(int handle, const MediaFrameRecord* record)
{
    // Only the recording stream: the first for KXP2P devices, else the second.
    const StreamHandle recording_stream = Kxp2p() ? FirstHandle() : SecondHandle();
    if (handle != recording_stream)
        return;
    recorder_.RecordFrame(record->data, record->length);
}

}  // namespace talvoro
