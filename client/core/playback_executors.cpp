/*
 * Runs the playback commands open, close, play, pause, seek and speed on a session's streams. A
 * stream is a device recording reached through IDeviceAccess, a Framix port (prv files) or a
 * Cinevok handle (mp4 files), and StreamKindOf tells from the handle which calls apply. Opening
 * writes the handle into the cell's word; play and seek read that word when they run, while close,
 * pause and speed carry the handle in their payload. Outcomes go back as posted events, except for
 * pause, which posts none. The same executors serve the session command table and the background
 * job queue.
 */
#include "playback_executors.h"

#include <strings.h>

#include <framix.h>

#include "cinevok_binding.h"
#include "common_helpers.h"
#include "device_session.h"
#include "live_executors.h"
#include "stream_helpers.h"
#include "text_ids.h"

namespace talvoro {

namespace {

constexpr int kPositionByTime = 2;
constexpr unsigned kFullVolume = 0xFFFF;
constexpr int kPrvOpenFailed = -61;

// False when the fields do not convert to a time; out is then not to be used.
bool TimeToSeconds(const HistoryTime& t, int64_t* out)
{
    return DateTimeToTime64({t.year, t.month, t.day, t.hour, t.minute, t.second}, out) == 0;
}

// local is 0 for a device recording and 1 for a local file; result is 0 for success.
void PostOpened(int local, int result, WindowId window)
{
    PostSessionEvent(result, SessionEventWord(kEvPlaybackOpened, local), window);
}

// The extension after the last dot, upper case; empty without a dot.
std::string Extension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: "/a.b/clip" has no extension. The letters
    // come back as written, so callers must compare without regard to case.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot + 1);
}

// The single-pass loop gives all steps one exit, so that each outcome reaches the cleanup and
// posts exactly one opened event.
void OpenDeviceRecording(DeviceSession& session, PlaybackOpenRequest& r)
{
    IDeviceAccess& access = session.Access();
    // A set close bit means a close was queued after this open.
    const auto cancelled = [&] { return session.TestAndResetCloseBit(r.channel); };
    // A negative verdict means go on with the next step; 0 or more ends the opening and becomes
    // the posted result.
    const auto after = [&](int rc) { return OpenStepVerdict(session, rc, cancelled); };
    int handle = -1;
    int result = 0;
    do {
        // A stopped session opens nothing more; it would only close it again.
        if (session.IsStopped() || cancelled()) {
            result = 1;
            break;
        }
        HistoryStreamRequest request{};
        request.channel = r.channel;
        request.value = int32_t(r.source);
        // From the start of the day; the position call below finds the second.
        request.start = HistoryTime{r.start.year, r.start.month, r.start.day, 0, 0, 0};
        request.end = r.end;
        int rc = access.HistoryStreamCreate(&handle, session.LoginHandle(), &request);
        // Whatever a failed create left in handle must not reach the cleanup, which closes any
        // handle from 0 up.
        if (rc != 0)
            handle = -1;
        if ((result = after(rc)) >= 0)
            break;
        rc = access.StreamOpenEx(handle, kLivePlayerType, kLiveDisplayMode, kLiveColourKey, kLiveDrawKind,
                                 nullptr, nullptr, kLivePlayerWidth, kLivePlayerHeight);
        if ((result = after(rc)) >= 0)
            break;
        rc = access.StreamPlay(handle, r.video_window);
        if ((result = after(rc)) >= 0)
            break;
        // With a start of 14:30:05 the stream was requested from 00:00:00 and jumps to 14:30:05
        // here.
        access.HistoryStreamPosition(handle, kPositionByTime, &r.start);
        access.HistoryStreamControl(handle, 1);
        access.StreamMediaCB(handle, r.frame_proc, r.frame_user);
        access.StreamResetDraw(handle, kLiveDrawKind, r.draw_proc, r.draw_user);
        // Published only after the callbacks are set, so the cell's word does not name a
        // half-opened stream.
        if (r.handle)
            StoreHandle(r.handle, handle);
        // Needed because result still holds the negative "go on" verdict of the last step, which
        // the cleanup would take for a failure.
        result = 0;
    } while (false);
    // Only a stream this open created is closed; the cell's word stays.
    if (result != 0 && handle >= 0) {
        access.StreamStop(handle);
        access.HistoryStreamDestroy(handle);
    }
    PostOpened(0, result, r.notify_window);
}

// Posts the file end of a PRV port to the cell window the target names.
void PostFileEnd(void* user, unsigned message, intptr_t wparam, intptr_t lparam)
{
    // The window id itself travels in the pointer value, so there is no object behind it to keep
    // alive or free.
    PostWindowMessage(WindowId(reinterpret_cast<intptr_t>(user)), message, wparam, lparam);
}

void OpenPrv(DeviceSession& session, PlaybackOpenRequest& r)
{
    const int port = Framix_LockNewPort();
    // A negative port means none was had; the file is then not opened and there is nothing to give
    // back below.
    bool ok = port >= 0 && Framix_OpenFile(port, r.path.c_str());
    if (ok) {
        Framix_RefreshPlay(port);
        Framix_SetPicQuality(port, 1);
        Framix_RigisterDrawFun_Ex(port, r.draw_proc, r.draw_user);
        ok = Framix_Play(port, r.video_window);
    }
    if (ok) {
        // -1 in the first field means that no display region was chosen, and the whole picture
        // stays.
        if (r.region[0] != -1) {
            const DisplayRegion region{r.region[0], r.region[1], r.region[2], r.region[3]};
            SetStreamDisplayRegion(session.Access(), FramixHandle(port), &region);
        }
        Framix_SetVolume(port, kFullVolume);
        if (r.sound)
            Framix_PlaySound(port);
        // Framix keeps a copy of the target.
        const FramixMessageTarget target{reinterpret_cast<void*>(intptr_t(r.notify_window)), PostFileEnd};
        Framix_SetFileEndMsg(port, &target, kUmPlayFileEnd);
        Framix_ResetSourceBuffer(port);
        // The request's end time is the file's start.
        RunSeek(session.Access(), FramixHandle(port), r.end, r.start);
        Framix_SetPlaySpeed(port, r.speed);
        if (r.handle)
            StoreHandle(r.handle, FramixHandle(port));
        // The bit is cleared without being looked at: unlike a device open, this one is not
        // cancelled by a queued close.
        session.TestAndResetCloseBit(r.channel);
        // The play state, carrying the speed, is posted before the opened event at the end.
        PostSessionEvent(r.speed, SessionEventWord(kEvPlayState, 1), r.notify_window);
        if (session.IsStopped()) {
            // No cell will close it: the port must not stay taken, nor the
            // cell's word name it.
            Framix_CloseFile(port);
            Framix_UnlockPort(port);
            if (r.handle)
                StoreHandle(r.handle, kNoStream);
        }
    } else if (port >= 0) {
        // The port was taken but the file did not open or play, so the port has to be returned or
        // it would stay locked.
        Framix_CloseFile(port);
        Framix_UnlockPort(port);
    }
    PostOpened(1, ok ? 0 : kPrvOpenFailed, r.notify_window);
}

// Every step runs only while rc is 0, so the first failure skips the rest, closes the handle and
// is the one reported.
void OpenMp4(PlaybackOpenRequest& r)
{
    int handle = -1;
    int rc = Cinevok_OpenFile(&handle, r.path.c_str());
    if (rc != 0)
        handle = -1;
    if (rc == 0)
        rc = Cinevok_SetWindow(handle, r.video_window);
    // The request's end time is the file's start.
    if (rc == 0)
        rc = Cinevok_SetPosition(handle, kPositionByTime, LocalPlayerOffsetMs(r.end, r.start));
    if (rc == 0 && r.sound)
        rc = Cinevok_Control(handle, 3);
    if (rc == 0)
        rc = Cinevok_Control(handle, 1);
    if (rc == 0)
        rc = Cinevok_SetSpeed(handle, 0, CinevokSpeed(r.speed));
    if (rc == 0)
        rc = Cinevok_SetProgressCB(handle, reinterpret_cast<CinevokProgressProc>(r.progress_proc),
                                   uint64_t(reinterpret_cast<uintptr_t>(r.progress_user)));
    // Comes last in the chain: a handle that is closed below has never been written to the cell's
    // word.
    if (rc == 0 && r.handle)
        StoreHandle(r.handle, CinevokHandle(handle));
    if (rc != 0 && handle >= 0)
        Cinevok_Close(handle);
    PostOpened(1, CinevokResultToAppError(rc), r.notify_window);
}

// Null when the command has no session or one of another type; the caller then drops the job.
DeviceSession* JobSession(SessionCommand& command) { return dynamic_cast<DeviceSession*>(command.session); }

}  // namespace

// Milliseconds from the file's start to the target: 10:00:00 to 10:01:30 gives 90000. A target at
// or before the start, or a time that does not convert, gives 0, the beginning of the file.
int64_t LocalPlayerOffsetMs(const HistoryTime& file_start, const HistoryTime& target)
{
    int64_t start = 0, at = 0;
    if (!TimeToSeconds(file_start, &start) || !TimeToSeconds(target, &at) || at <= start)
        return 0;
    return (at - start) * 1000;
}

// Speed 1 is passed to Cinevok as 0; other values go through unchanged.
int CinevokSpeed(int speed) { return speed == 1 ? 0 : speed; }

// Only a device stream's own result is returned; local players and an empty handle give 0.
int RunPause(IDeviceAccess& access, StreamHandle handle, int pause)
{
    switch (StreamKindOf(handle)) {
    case StreamKind::kCinevok:
        // Control code 2 pauses and 1 plays, the same 1 that starts a newly opened file.
        Cinevok_Control(CinevokHandleOf(handle), pause ? 2 : 1);
        return 0;
    case StreamKind::kFramixPort:
        Framix_Pause(FramixPortOf(handle), pause ? 1 : 0);
        return 0;
    case StreamKind::kDevice:
        return access.StreamPause(handle, pause);
    case StreamKind::kNone:
        break;
    }
    return 0;
}

// Device streams take the calendar time itself, local players an offset from the file's start.
// Without a file_start the offset is 0, so a local file goes back to its beginning.
int RunSeek(IDeviceAccess& access, StreamHandle handle, const std::optional<HistoryTime>& file_start,
            const HistoryTime& target)
{
    const StreamKind kind = StreamKindOf(handle);
    if (kind == StreamKind::kDevice) {
        // The call takes a pointer to a changeable time, so it gets a copy and the caller's target
        // stays as it is.
        HistoryTime at = target;
        return access.HistoryStreamPosition(handle, kPositionByTime, &at);
    }
    const int64_t offset = file_start ? LocalPlayerOffsetMs(*file_start, target) : 0;
    if (kind == StreamKind::kCinevok)
        return CinevokResultToAppError(Cinevok_SetPosition(CinevokHandleOf(handle), kPositionByTime, offset));
    if (kind == StreamKind::kFramixPort)
        return Framix_SetPlayedTimeEx(FramixPortOf(handle), uint32_t(offset)) ? 0 : kPrvOpenFailed;
    return 0;
}

// The local-file bit in source decides first; only then does the path's extension choose the
// player. An unknown or missing extension is answered with kAppParameterError, so the window still
// hears about its request.
void ExecuteOpenPlayback(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<OpenPlaybackPayload*>(command.payload.get());
    if (!p)
        return;
    PlaybackOpenRequest& r = p->request;
    if (!(r.source & kPlaybackLocalFile)) {
        OpenDeviceRecording(session, r);
        return;
    }
    const std::string ext = Extension(r.path);
    if (strcasecmp(ext.c_str(), "mp4") == 0)
        OpenMp4(r);
    else if (strcasecmp(ext.c_str(), "prv") == 0)
        OpenPrv(session, r);
    else
        PostOpened(1, kAppParameterError, r.notify_window);
}

void ExecuteClosePlayback(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<ClosePlaybackPayload*>(command.payload.get());
    if (!p)
        return;
    const StreamHandle h = p->handle;
    // The teardown is the same for both; close only selects which event the window receives.
    const int event = p->close ? kEvPlaybackClosed : kEvPlaybackStopped;
    if (StreamKindOf(h) == StreamKind::kDevice) {
        IDeviceAccess& access = session.Access();
        // The callback is detached before the stream is stopped and destroyed, so the receiver
        // given at the opening is released first.
        access.StreamMediaCB(h, nullptr, nullptr);
        access.StreamStop(h);
        access.HistoryStreamControl(h, 2);
        const int rc = access.HistoryStreamDestroy(h);
        // This close is now done. A bit left set would make the next device open on the channel
        // believe it had been cancelled.
        session.TestAndResetCloseBit(p->channel);
        PostSessionEvent(rc, SessionEventWord(event, 1), p->notify_window);
        return;
    }
    if (StreamKindOf(h) == StreamKind::kCinevok) {
        Cinevok_Close(CinevokHandleOf(h));
    } else if (StreamKindOf(h) == StreamKind::kFramixPort) {
        const int port = FramixPortOf(h);
        // Takes no port, unlike the calls after it, which stop the port, close its file and unlock
        // it in that order.
        Framix_StopSound();
        Framix_Stop(port);
        Framix_CloseFile(port);
        Framix_UnlockPort(port);
    }
    // Local players and an empty handle both end here, so closing a cell without a stream also
    // clears the bit and posts its event.
    session.TestAndResetCloseBit(p->channel);
    PostSessionEvent(0, SessionEventWord(event, p->value & 0xFFFF), p->notify_window);
}

void ExecutePlay(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<PlayPayload*>(command.payload.get());
    if (!p)
        return;
    // The word is read now and not when the command was made, so an open that ran in between is
    // taken into account.
    const StreamHandle h = p->handle ? LoadHandle(p->handle) : kNoStream;
    switch (StreamKindOf(h)) {
    case StreamKind::kCinevok:
        Cinevok_Control(CinevokHandleOf(h), 1);
        break;
    case StreamKind::kFramixPort:
        Framix_Play(FramixPortOf(h), p->video_window);
        break;
    case StreamKind::kDevice:
        if (session.Access().StreamPlay(h, p->video_window) != 0) {
            // A device stream that will not play is stopped and destroyed here.
            session.Access().StreamStop(h);
            session.Access().HistoryStreamDestroy(h);
        }
        break;
    case StreamKind::kNone:
        break;
    }
    PostSessionEvent(p->echo, SessionEventWord(kEvPlayState, 1), p->notify_window);
}

void ExecutePause(DeviceSession& session, SessionCommand& command)
{
    // The payload holds the handle itself, so this acts on the stream that was current when the
    // command was made.
    if (auto* p = dynamic_cast<PausePayload*>(command.payload.get()))
        RunPause(session.Access(), p->handle, p->pause);
}

void ExecuteSeek(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<SeekPayload*>(command.payload.get());
    // A missing word ends the command without a seeked event; a word holding no stream passes
    // through RunSeek and still posts one.
    if (!p || !p->handle)
        return;
    RunSeek(session.Access(), LoadHandle(p->handle), p->file_start, p->target);
    PostPlaybackEvent(0, kPlaybackSeeked);
}

void ExecutePlaybackSpeed(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<PlaybackSpeedPayload*>(command.payload.get());
    if (!p)
        return;
    const StreamHandle h = p->handle;
    const int v = p->speed;
    switch (StreamKindOf(h)) {
    case StreamKind::kCinevok:
        // Cinevok is given the speed itself, whereas Framix and device streams only move one step,
        // slower for values below 1 and faster otherwise. Each branch then resumes play, so
        // changing the speed of a paused stream sets it going again.
        Cinevok_SetSpeed(CinevokHandleOf(h), 0, CinevokSpeed(v));
        Cinevok_Control(CinevokHandleOf(h), 1);
        break;
    case StreamKind::kFramixPort:
        if (v < 1)
            Framix_Slow(FramixPortOf(h));
        else
            Framix_Fast(FramixPortOf(h));
        Framix_Pause(FramixPortOf(h), 0);
        break;
    case StreamKind::kDevice:
        if (v < 1)
            session.Access().HistoryStreamSlow(h);
        else
            session.Access().HistoryStreamFast(h);
        session.Access().StreamPause(h, 0);
        break;
    case StreamKind::kNone:
        break;
    }
    PostSessionEvent(v, SessionEventWord(kEvPlayState, p->flag ? 0 : 1), p->notify_window);
}

// Commands without an entry here are not handled by this code; a new playback command needs a line
// here and, to run as a job too, one in the function below.
void RegisterPlaybackExecutors(SessionExecutorTable& table)
{
    table.Set(kCmdPlay, ExecutePlay);
    table.Set(kCmdPause, ExecutePause);
    table.Set(kCmdSeek, ExecuteSeek);
    table.Set(kCmdOpenPlayback, ExecuteOpenPlayback);
    table.Set(kCmdClosePlayback, ExecuteClosePlayback);
    table.Set(kCmdPlaybackSpeed, ExecutePlaybackSpeed);
}

void RegisterPlaybackJobExecutors(BackgroundJobQueue& queue)
{
    using Executor = void (*)(DeviceSession&, SessionCommand&);
    const std::pair<int, Executor> kinds[] = {
        {kJobPlay, ExecutePlay},
        {kJobPause, ExecutePause},
        {kJobSeek, ExecuteSeek},
        {kJobOpenPlayback, ExecuteOpenPlayback},
        {kJobClosePlayback, ExecuteClosePlayback},
        {kJobPlaybackSpeed, ExecutePlaybackSpeed},
    };
    for (const auto& [kind, executor] : kinds) {
        // The function pointer is copied into the lambda, which the queue keeps after the local
        // array is gone. A job whose session is not a DeviceSession ends without any event.
        queue.SetExecutor(kind, [executor = executor](SessionCommand& command) {
            if (DeviceSession* session = JobSession(command))
                executor(*session, command);
        });
    }
}

}  // namespace talvoro
