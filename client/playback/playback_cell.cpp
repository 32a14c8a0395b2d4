/*
 * Drives one playback cell by posting opens, closes, seeks and speed changes to the device session
 * and following up when the results come back as events. The shared handle tells whether the cell
 * is idle, opening or open, and most commands check it first. OnFileEnd chains local files by
 * closing one and opening the next. After a device loss, Reopen closes the dead stream and parks a
 * Resume, which the stop event, the retry timer or the device's return hands to OpenAgain.
 * OpenRecord and CloseStream both cancel a parked Resume, so code that wants one must store it
 * after calling them.
 */
#include "playback_cell.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "language.h"
#include "live_recorder.h"
#include "record_executors.h"
#include "stream_helpers.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// The player a local file needs, by the text after the path's last dot.
bool IsMp4Path(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot != std::string::npos && strcasecmp(path.c_str() + dot + 1, "MP4") == 0;
}

}  // namespace

// Each factor is larger than its field's highest value (13 for months, 32 for days), so a later
// time has a larger key: December 2024 gives 26324 for the year and month part, January 2025 gives
// 26326. The keys are for comparing; across months their difference is not a number of seconds.
int64_t RecordTimeKey(const HistoryTime& t)
{
    return ((((int64_t{t.year} * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

PlaybackCell::PlaybackCell(PlaybackCellEnv env) : env_(std::move(env)) {}

PlaybackCell::~PlaybackCell() { HoldSession(nullptr); }

void PlaybackCell::HoldSession(DeviceSession* session)
{
    // The new count is taken before the old one is released, so passing the session already held,
    // as OnFileEnd does through OpenRecord, never drops the cell's last reference midway.
    if (session)
        session->AddRef();
    if (DeviceSession* old = session_.exchange(session))
        old->ReleaseRef();
}

void PlaybackCell::Forget()
{
    // A parked reopen holds its own session reference, so it has to go even when the stream itself
    // is left alone.
    CancelResume();
    if (Handle() != kNoStream)
        return;
    ClearRecords();
    Reset();
}

void PlaybackCell::Attach(PlaybackCellView* view, WindowId window)
{
    view_ = view;
    window_ = window;
}

int PlaybackCell::SpeedValue(int exponent)
{
    // Exponent 3 gives 8, 0 gives 1 and -3 gives -8. The magnitude is capped at 2^16 to keep the
    // shift in range.
    const int magnitude = 1 << std::min(std::abs(exponent), 16);
    return exponent >= 0 ? magnitude : -magnitude;
}

bool PlaybackCell::IsOpen() const
{
    const StreamHandle h = Handle();
    return h != kNoStream && h != kStreamOpening;
}

bool PlaybackCell::MediaFilePlayer() const { return StreamKindOf(Handle()) == StreamKind::kCinevok; }

int PlaybackCell::SpeedLimit() const
{
    // Local players carry bit 31 in their handle.
    if (Handle() < 0)
        return 4;
    DeviceSession* s = session_.load();
    return s && s->Record().device_type == kDeviceCamera ? 2 : 4;
}

// Returns the cell to idle but leaves the records, the current record and a parked Resume
// untouched. A failed reopen depends on this: it resets the cell and then schedules its retry from
// that Resume. A session pointer borrowed from the cell may no longer be valid afterwards unless
// another reference is held.
void PlaybackCell::Reset()
{
    HoldSession(nullptr);
    paused_ = false;
    sound_ = false;
    exponent_ = 0;
    zoom_.Reset();
    StoreHandle(&handle_, kNoStream);
    channel_ = -1;
    play_after_search_ = false;
    if (view_)
        view_->Repaint();
}

// The value travels in the message's first parameter and the event number in the second, the
// reverse of this method's argument order.
void PlaybackCell::Report(int event, intptr_t lparam) { PostPlaybackEvent(lparam, event); }

void PlaybackCell::PostToGrid(unsigned message, intptr_t wparam, intptr_t lparam)
{
    if (env_.grid_window != kNoWindow)
        PostWindowMessage(env_.grid_window, message, wparam, lparam);
}

// ---- Searches ----

int PlaybackCell::PostSearch(bool local, int year, int month, int day, int channel, DeviceSession* session,
                             int* result, HistoryRecordList* list)
{
    // Shared by both searches: QueueSearch passes null targets and gets its answer as an event,
    // while SearchNow passes its own result and list to be filled.
    if (!session)
        return kAppParameterError;
    if (!local && session->Protocol() == kProtocolOnvif)
        return kAppNotSupported;
    const uint32_t type = 1u | (local ? kLocalRecordSearch : 0u);
    return session->PostRecordQuery(channel, type, year, month, day, result, list, window_);
}

int PlaybackCell::QueueSearch(bool local, int year, int month, int day, int channel, DeviceSession* session)
{
    CancelResume();
    const int rc = PostSearch(local, year, month, day, channel, session, nullptr, nullptr);
    // The session is held only once the query is queued, so a refused search leaves the cell with
    // the session it had.
    if (rc == 0)
        HoldSession(session);
    return rc;
}

int PlaybackCell::SearchNow(bool local, int year, int month, int day, int channel, DeviceSession* session)
{
    export_records_.clear();
    int result = 0;
    const int rc = PostSearch(local, year, month, day, channel, session, &result, &export_records_);
    // An error in posting wins over the search's own result. Both targets are read right here, so
    // the query must have finished when PostSearch returns.
    return rc != 0 ? rc : result;
}

int PlaybackCell::QueryMonth(int year, int month, bool local)
{
    DeviceSession* s = session_.load();
    if (!s)
        return 0;
    // A search of local recordings skips these checks, since it needs neither the device's
    // protocol support nor its playback capability.
    if (!local) {
        if (s->Protocol() == kProtocolOnvif)
            return kAppNotSupported;
        if ((s->Record().capabilities & kCapPlayback) == 0)
            return kAppAccessDenied;
    }
    return s->PostMonthQuery(local ? 1 : 0, year, month);
}

void PlaybackCell::ClearRecords()
{
    records_.clear();
    search_finished_.store(0);
}

std::optional<HistoryRecord> PlaybackCell::FindRecord(const std::optional<HistoryTime>& time, bool next) const
{
    // The current record is looked up again by start and path instead of by a stored index,
    // because a new search may have replaced the list. If it is no longer there, or is the last
    // one, there is no next record.
    if (next) {
        if (!current_)
            return std::nullopt;
        const int64_t start = RecordTimeKey(current_->head.start);
        for (size_t i = 0; i < records_.size(); ++i) {
            const HistoryRecord& r = records_[i];
            if (RecordTimeKey(r.head.start) == start && r.path == current_->path)
                return i + 1 < records_.size() ? std::optional<HistoryRecord>(records_[i + 1]) : std::nullopt;
        }
        return std::nullopt;
    }
    if (!time)
        return std::nullopt;
    const int64_t t = RecordTimeKey(*time);
    // The end is exclusive: with files 10:00:00 to 10:05:00 and 10:05:00 to 10:10:00, the time
    // 10:05:00 belongs to the second. Where records overlap, the first in the list wins.
    for (const HistoryRecord& r : records_)
        if (RecordTimeKey(r.head.start) <= t && t < RecordTimeKey(r.head.end))
            return r;
    return std::nullopt;
}

// ---- Open and close ----

int PlaybackCell::OpenRecord(const HistoryTime& start, const HistoryTime& end, DeviceSession* session,
                             const HistoryRecord* record, int speed_sound, int reopen, uint32_t source, int channel)
{
    // The operator's choice replaces a reopen under way (a reopen sets its
    // own again after this).
    CancelResume();
    lost_ = false;
    HoldSession(session);
    if (!session)
        return kAppParameterError;
    if ((session->Record().capabilities & kCapPlayback) == 0)
        return kAppAccessDenied;
    // Set before the request is posted, because the executor writes the player handle to the same
    // variable; a later store could overwrite it.
    StoreHandle(&handle_, kStreamOpening);
    channel_ = channel;
    opened_start_ = start;
    opened_end_ = end;
    opened_source_ = source;

    PlaybackOpenRequest r;
    r.reopen = reopen;
    // The shift keeps the sign: speed -8 with sound on is packed as -524287, which unpacks to -8
    // and 1.
    r.speed = int16_t(speed_sound >> 16);
    r.sound = int16_t(speed_sound & 0xFFFF);
    r.channel = channel;
    r.source = source;
    r.notify_window = window_;
    r.video_window = view_ ? view_->Surface() : nullptr;
    r.handle = &handle_;
    r.frame_user = this;
    r.draw_proc = draw_proc_;
    r.draw_user = this;
    r.progress_proc = reinterpret_cast<void*>(&PlaybackCell::ProgressCallback);
    r.progress_user = this;
    const DisplayRegion region = zoom_.region();
    if (zoom_.mode() && !(region == kNoRegion)) {
        r.region[0] = region.left;
        r.region[1] = region.top;
        r.region[2] = region.right;
        r.region[3] = region.bottom;
    }
    r.start = start;
    r.end = end;
    if (record) {
        r.path = record->path;
        // Only the media-file player keeps no zoom; a PRV opens whole.
        if (!IsMp4Path(record->path) && record->path.find('.') != std::string::npos)
            std::fill(std::begin(r.region), std::end(r.region), -1);
        current_ = *record;
    } else {
        current_.reset();
    }
    // The flag the player starts with is the cell's: a toggle turns it
    // off, and the next record opens with it.
    sound_ = r.sound != 0;
    // A refused open resets the cell, which also releases the session taken above and turns the
    // opening handle back to none.
    const int rc = session->PostOpenPlayback(r, reopen);
    if (rc != 0)
        Reset();
    return rc;
}

int PlaybackCell::CloseStream(bool final_close, bool report)
{
    CancelResume();
    lost_ = false;
    DeviceSession* s = session_.load();
    const StreamHandle h = Handle();
    if (h == kNoStream || !s)
        return 0;
    // The handle is not cleared here, so the cell may still look open after this returns. The
    // final flag adds 65536 and the report flag 1.
    return s->PostClosePlayback(h, channel_, window_, (final_close ? 1 << 16 : 0) | (report ? 1 : 0), 0);
}

// ---- Player commands ----

int PlaybackCell::TogglePause()
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    const int rc = s->PostPause(Handle(), paused_ ? 0 : 1);
    // The flag flips only when the request was accepted, so a refused one can simply be pressed
    // again.
    if (rc == 0)
        paused_ = !paused_;
    return rc;
}

int PlaybackCell::SeekTo(const HistoryTime& time, bool local)
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    if (!local) {
        s->PostSeek(time, nullptr, &handle_, false);
        return kAppNothingToPlay;
    }
    const std::optional<HistoryRecord> found = FindRecord(time, false);
    if (!found)
        return kAppNothingToPlay;
    // Start and path together identify the file. If it is the one playing, a seek inside it is
    // enough and no close is needed.
    if (current_ && RecordTimeKey(found->head.start) == RecordTimeKey(current_->head.start) &&
        found->path == current_->path)
        return s->PostSeek(time, &found->head.start, &handle_, Handle() < 0);
    // Another file covers the time: close this one and open that one there.
    CloseStream(false, false);
    // The new file takes over the cell's present speed and sound, so the jump does not fall back
    // to normal playback.
    const int speed_sound = (SpeedValue(exponent_) << 16) | (sound_ ? 1 : 0);
    return OpenRecord(time, found->head.start, s, &*found, speed_sound, 1, kPlaybackLocalFile | 1, channel_);
}

int PlaybackCell::Faster()
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    const int limit = SpeedLimit();
    // At the upper limit the press is ignored and still returns 0, which is not an error to the
    // caller.
    if (exponent_ < -limit || exponent_ >= limit)
        return 0;
    ++exponent_;
    int value = 1 << std::abs(exponent_);
    // The media-file player gets the signed speed reached, other players a positive value for a
    // step up. Going from exponent -3 to -2 sends -4 to the former and 4 to the latter.
    if (MediaFilePlayer() && exponent_ < 0)
        value = -value;
    return s->PostPlaybackSpeed(Handle(), window_, value, 0);
}

int PlaybackCell::Slower()
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    const int limit = SpeedLimit();
    if (exponent_ <= -limit || exponent_ > limit)
        return 0;
    --exponent_;
    int value = -(1 << std::abs(exponent_));
    // The mirror of Faster: going from exponent 3 to 2 sends 4 to the media-file player and -4 to
    // the others.
    if (MediaFilePlayer() && exponent_ >= 0)
        value = 1 << exponent_;
    return s->PostPlaybackSpeed(Handle(), window_, value, 0);
}

int PlaybackCell::RestoreNormalSpeed()
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    exponent_ = 0;
    // The media-file player takes speed value 0 for this; the other players are sent a new play
    // command instead.
    if (MediaFilePlayer())
        return s->PostPlaybackSpeed(Handle(), window_, 0, 0);
    return s->PostPlay(&handle_, view_ ? view_->Surface() : nullptr, window_, 0);
}

int PlaybackCell::ToggleSound()
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    const int rc = SetStreamSound(s->Access(), Handle(), !sound_);
    if (rc == 0)
        sound_ = !sound_;
    return rc;
}

int PlaybackCell::TakeSnapshot(std::string* path)
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return kAppLiveNotOpen;
    const AppSettings settings = env_.settings ? env_.settings() : AppSettings{};
    // One time serves both the folder and the file name, so the two agree even when a snapshot
    // falls on midnight.
    const std::tm now = env_.local_now ? env_.local_now() : LocalTimeNow();
    const std::string folder = CaptureFolder(settings.snap_path, now, DeviceFolderName(s->Record()), channel_);
    if (folder.empty())
        return kAppCreateFileFailed;
    const std::string file = folder + "/" + CaptureFileName(3, now, "JPG");
    // Copied out before the snapshot is posted, so the caller gets the name even if the post then
    // fails.
    if (path)
        *path = file;
    return s->PostSnapshot(kNoStream, file, Handle(), 0);
}

// Returns 0 both for midnight and for a time that cannot be told; Reopen takes 0 as unknown and
// falls back to the time noted at the loss.
int64_t PlaybackCell::StreamTimeOfDay() const
{
    DeviceSession* s = session_.load();
    if (!IsOpen() || !s)
        return 0;
    // A device stream tells its own time; a local player counts from the
    // start of its file, so it needs the current record.
    const bool device = StreamKindOf(Handle()) == StreamKind::kDevice;
    if (!device && !current_)
        return 0;
    int seconds = 0;
    const int start_of_day = current_ ? int(SecondsOfDay(current_->head.start)) : 0;
    if (GetStreamTime(s->Access(), Handle(), start_of_day, &seconds) != 0)
        return 0;
    return seconds;
}

// ---- Zoom ----

int PlaybackCell::SetZoomMode(bool on)
{
    if (MediaFilePlayer())
        return kAppNotSupported;
    DeviceSession* s = session_.load();
    // Leaving zoom mode first has the player show the whole picture again. Entering it changes
    // nothing on screen until a drag yields a region.
    if (!on && s && IsOpen())
        SetStreamDisplayRegion(s->Access(), Handle(), nullptr);
    zoom_.SetMode(on);
    return 0;
}

std::optional<ZoomDrag::Surface> PlaybackCell::ZoomSurface() const
{
    if (!view_ || !session_.load() || MediaFilePlayer())
        return std::nullopt;
    ZoomDrag::Surface surface;
    view_->SurfaceSize(&surface.width, &surface.height);
    surface.screen = view_->SurfaceScreenRect();
    return surface;
}

void PlaybackCell::ApplyRegion(const std::optional<DisplayRegion>& region)
{
    DeviceSession* s = session_.load();
    if (region && s && IsOpen())
        SetStreamDisplayRegion(s->Access(), Handle(), &*region);
}

void PlaybackCell::OnButtonDown(int x, int y)
{
    // The pointer is confined only when the drag accepts the press; OnButtonUp frees it again.
    if (view_ && !MediaFilePlayer() && zoom_.Press(x, y, view_->SurfaceScreenRect()))
        view_->GrabPointer(true);
}

void PlaybackCell::OnMouseMove(int x, int y)
{
    ApplyRegion(zoom_.Move(x, y, ZoomSurface()));
}

void PlaybackCell::OnButtonUp(int x, int y)
{
    // The focus message goes out before the mode check, so a plain click selects the cell with
    // zoom off as well.
    PostToGrid(kUmCellFocus, 0, intptr_t(this));
    if (!zoom_.mode())
        return;
    ApplyRegion(zoom_.Release(x, y, ZoomSurface()));
    if (view_)
        view_->GrabPointer(false);
}

void PlaybackCell::OnRightButtonUp() { PostToGrid(kUmCellFocus, 0, intptr_t(this)); }

void PlaybackCell::OnDoubleClick() { PostToGrid(kUmCellDblClk, 0, 0); }

int PlaybackCell::ProgressCallback(int handle, double percent, int64_t, uint64_t user)
{
    auto* cell = reinterpret_cast<PlaybackCell*>(uintptr_t(user));
    if (!cell || percent != 100.0)
        return 0;
    const StreamHandle own = cell->Handle();
    // The handle is compared because a player that was already replaced may still report its end;
    // that must not advance the record now playing.
    if (StreamKindOf(own) == StreamKind::kCinevok && CinevokHandleOf(own) == handle)
        PostWindowMessage(cell->window_, kUmPlayFileEnd, 0, 0);
    return 0;
}

// ---- A device's loss and return ----

void PlaybackCell::ShowTitle(const std::string& text)
{
    if (view_)
        view_->ShowTitle(text);
}

void PlaybackCell::CancelResume()
{
    if (!resume_)
        return;
    resume_.reset();
    ShowTitle("");
}

void PlaybackCell::OnDeviceOnline(bool online)
{
    // Local files and the recording server's do not depend on the device.
    const bool device_stream = IsOpen() && StreamKindOf(Handle()) == StreamKind::kDevice;
    if (!online) {
        // Only the first offline notice is taken. A repeated one would overwrite the noted second
        // with whatever the dead stream tells by then.
        if (device_stream && !lost_) {
            lost_ = true;
            lost_at_ = StreamTimeOfDay();
        }
        return;
    }
    if (lost_ && device_stream) {
        Reopen();
        return;
    }
    // A retry waiting for the device goes now.
    if (resume_ && Handle() == kNoStream && resume_->session->IsOnline()) {
        // Moved out and reset directly instead of through CancelResume, which would also clear the
        // error title. The title thus stays up until the reopen succeeds or is cancelled.
        Resume r = std::move(*resume_);
        resume_.reset();
        OpenAgain(std::move(r));
    }
}

void PlaybackCell::Reopen()
{
    DeviceSession* s = session_.load();
    if (!s)
        return;
    // The player may still tell the last second it showed.
    const int64_t reached = StreamTimeOfDay();
    const int64_t at = reached != 0 ? reached : lost_at_;
    // The Resume needs a count of its own, since the one in session_ is released whenever the cell
    // is reset.
    s->AddRef();
    Resume r{SessionRef(s), opened_start_, opened_end_, opened_source_, channel_, exponent_, sound_, {}};
    // Second 3725 becomes 01:02:05 on the date of the original start. With no known second the
    // recording opens from its original start again.
    if (at > 0) {
        r.start.hour = int(at / 3600);
        r.start.minute = int(at / 60 % 60);
        r.start.second = int(at % 60);
    }
    // The dead stream is closed first; its close event opens it again.
    if (CloseStream(false, false) == 0)
        resume_ = std::move(r);
}

// Takes the Resume by value, so its session reference outlives the OpenRecord call, which clears
// resume_. It is stored again afterwards because the opened event needs it to restore the speed or
// to schedule another retry.
void PlaybackCell::OpenAgain(Resume r)
{
    DeviceSession* s = r.session.get();
    if (!s || s->IsStopped())
        return;
    const int speed_sound = (SpeedValue(r.exponent) << 16) | (r.sound ? 1 : 0);
    const int rc = OpenRecord(r.start, r.end, s, nullptr, speed_sound, 1, r.source, r.channel);
    resume_ = std::move(r);
    if (rc != 0) {
        ShowTitle(ErrorCodeText(rc));
        ScheduleRetry();
    }
}

void PlaybackCell::ScheduleRetry()
{
    // The back-off travels inside the Resume through each attempt, so repeated failures continue
    // its sequence instead of starting over.
    if (resume_ && view_)
        view_->StartRetryTimer(resume_->backoff.Next());
}

void PlaybackCell::OnRetryTimer()
{
    if (!resume_)
        return;
    DeviceSession* s = resume_->session.get();
    // The cell shows something else now, or the device is going away.
    if (Handle() != kNoStream || s->IsStopped()) {
        CancelResume();
        return;
    }
    // The Resume stays parked here, and no new timer is started.
    if (!s->IsOnline())
        return;  // the device's return reopens it
    Resume r = std::move(*resume_);
    resume_.reset();
    OpenAgain(std::move(r));
}

// ---- Messages ----

void PlaybackCell::OnFileEnd()
{
    // A second end arriving while the cell is already moving on is dropped; otherwise one record
    // would be skipped.
    if (advancing_.exchange(1) != 0)
        return;
    const std::optional<HistoryRecord> next = FindRecord(std::nullopt, true);
    // The close's event 11 clears the advancing flag; without a close
    // nothing would, and every later file end would be ignored.
    const bool closing = Handle() != kNoStream;
    // The stop is to be reported only when nothing follows; between two files the page is not
    // told.
    if (closing)
        CloseStream(false, !next);
    DeviceSession* s = session_.load();
    if (!next) {
        Reset();
        if (env_.close_busy)
            env_.close_busy();
    } else if (s) {
        const int speed_sound = (SpeedValue(exponent_) << 16) | (sound_ ? 1 : 0);
        // The return code needs no handling here: a refused open has already reset the cell.
        OpenRecord(next->head.start, next->head.start, s, &*next, speed_sound, 0, kPlaybackLocalFile | 1, channel_);
    }
    if (!closing)
        advancing_.store(0);
}

void PlaybackCell::OnSessionEvent(intptr_t wparam, intptr_t lparam, const std::shared_ptr<MessagePayload>& payload)
{
    // The low word is the event number, the high word a flag whose meaning depends on the event.
    const int event = int(wparam & 0xFFFF);
    const int flag = int((wparam >> 16) & 0xFFFF);
    switch (event) {
    case kEvPlaybackOpened:
        if (resume_ && !flag) {
            if (lparam != 0) {
                // Told in the title, not in a box: nobody asked for this open.
                Reset();
                ShowTitle(ErrorCodeText(int(lparam)));
                ScheduleRetry();
                return;
            }
            // The speed of before the loss, step by step as the buttons
            // went (the device's stream opens at normal speed).
            const Resume r = std::move(*resume_);
            // The moved-from optional still counts as set, so this call does empty it and hide the
            // error title.
            CancelResume();
            DeviceSession* s = session_.load();
            // Exponent -2 posts -2 and then -4; exponent 0 posts nothing.
            for (int e = 1; s && e <= std::abs(r.exponent); ++e)
                s->PostPlaybackSpeed(Handle(), window_, r.exponent > 0 ? 1 << e : -(1 << e), 0);
            exponent_ = r.exponent;
        }
        if (lparam != 0) {
            if (flag) {
                // A local file that does not open: try the next record;
                // an open that starts reports for itself.
                StoreHandle(&handle_, kNoStream);
                // With the handle cleared, OnFileEnd sees nothing to close, so it posts no close
                // and resets the advancing flag itself.
                OnFileEnd();
                if (Handle() == kStreamOpening)
                    return;
            } else {
                Reset();
            }
        }
        Report(kEvPlaybackOpened, lparam);
        break;
    case kEvPlaybackStopped:
        advancing_.store(0);
        // Without the flag the cell is not reset, because OnFileEnd or SeekTo may already have
        // begun the next open on it, and a reset would drop that open's session and handle.
        if (flag) {
            Reset();
            Report(kEvPlaybackStopped, 0);
        }
        // The close that Reopen asked for has come through; the Resume runs only now that the
        // handle is free.
        if (resume_ && Handle() == kNoStream) {
            Resume r = std::move(*resume_);
            resume_.reset();
            OpenAgain(std::move(r));
        }
        break;
    case kEvPlaybackClosed:
        ClearRecords();
        Reset();
        Report(kEvPlaybackClosed, 0);
        break;
    case kEventRecordsFound: {
        int result = int(lparam);
        if (auto* found = dynamic_cast<RecordListPayload*>(payload.get())) {
            // The swap hands the old list to the payload, which frees it along with itself. The
            // payload's own result then replaces the one in the message.
            records_.swap(found->records);
            result = found->result;
        }
        search_finished_.store(1);
        const intptr_t after = play_after_search_ ? 1 : 0;
        // The wish to play is used once: it goes out with this reply and does not carry over to
        // the next search.
        play_after_search_ = false;
        // The result is cut to 16 bits, so -31 travels as 65505 and the receiver has to restore
        // the sign. Bit 16 carries the wish to play, and the record count sits above the event
        // number in the other parameter.
        PostPlaybackEvent((after << 16) | (result & 0xFFFF),
                          intptr_t(uint32_t(kEventRecordsFound) | (uint32_t(records_.size() & 0xFFFF) << 16)));
        break;
    }
    case kEvPlayState:
        // Every speed change and play resumes the player: the cell's pause
        // flag follows, so the next pause press pauses. The exponent is
        // the cell's own (the event carries the speed value).
        paused_ = false;
        Report(kEvPlayState, exponent_);
        break;
    default:
        break;
    }
}

}  // namespace talvoro
