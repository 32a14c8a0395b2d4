/*
 * Carries out the queued live-view commands of a device session: opening, switching and closing
 * streams, media callbacks, snapshots, talk and camera control. RegisterLiveExecutors ties command
 * codes to functions; those with a payload cast it, drop the command when it has another type,
 * call the device library and mostly report through posted events. Open and switch share handle
 * words with the cell, where kNoStream means none and kStreamOpening an open under way. The
 * channel's live bit settles whether a failing open or the cell's close ends a connected stream.
 */
#include "live_executors.h"

#include "device_session.h"
#include "stream_helpers.h"
#include "text_ids.h"

namespace talvoro {

// -1 tells the open to go on with its next step. The stop is asked first and keeps a library error
// if there is one; 1 stands for a stop or a cancelled open without such an error.
int OpenStepVerdict(const DeviceSession& session, int rc, const std::function<bool()>& cancelled)
{
    if (session.IsStopped())
        return rc != 0 ? rc : 1;
    if (rc != 0)
        return rc;
    if (cancelled())
        return 1;
    return -1;
}

void ExecuteOpenLive(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<OpenLivePayload*>(command.payload.get());
    if (!p)
        return;
    IDeviceAccess& access = session.Access();
    const DeviceRecord record = session.Record();
    PostSessionEvent(0, SessionEventWord(kEvConnecting, 0), p->cell_window);

    int type = p->stream_word & 0xFFFF;
    // The word packs two stream types of 16 bits; the signed cast turns 0xFFFF into -1, which the
    // tests below read as none. So 0xFFFF0000 gives type 0 and second type -1.
    const int second_type = int16_t(uint32_t(p->stream_word) >> 16);
    if (record.protocol == kProtocolKXP2P && second_type >= 0)
        type = second_type;
    StreamConnectRequest request{};
    request.channel = p->channel;
    request.media_port = record.media_port;
    request.stream_type = type;

    // A clear bit means a close was queued after this open.
    const auto cancelled = [&] { return !session.LiveBit(p->channel); };
    int handle = -1;
    int result = 0;
    const auto after = [&](int rc) { return OpenStepVerdict(session, rc, cancelled); };
    bool failed = true;
    do {
        // A stopped session opens nothing more; it would only close it again.
        if (session.IsStopped() || cancelled()) {
            result = 1;
            break;
        }
        // A failed connect puts handle back to -1, so the teardown cannot end a stream that never
        // opened. A good one is stored in the cell's word at once, before the verdict can break
        // off.
        int rc = access.RealStreamConnect(&handle, session.LoginHandle(), &request);
        if (rc != 0)
            handle = -1;
        else if (p->first_handle)
            StoreHandle(p->first_handle, handle);
        if ((result = after(rc)) >= 0)
            break;
        // With a second stream the frames come from that one, attached below, so this one gets no
        // frame callback.
        if (!p->second_handle)
            access.StreamMediaCB(handle, p->frame_proc, p->frame_user);
        rc = access.StreamOpenEx(handle, kLivePlayerType, kLiveDisplayMode, kLiveColourKey, kLiveDrawKind, nullptr,
                                 nullptr, kLivePlayerWidth, kLivePlayerHeight);
        if ((result = after(rc)) >= 0)
            break;
        rc = access.StreamPlay(handle, p->video_window);
        if ((result = after(rc)) >= 0)
            break;
        access.StreamMediaControl(handle, 1);
        if (!session.IsStopped() && p->second_handle) {
            MediaCallbackPayload attach;
            attach.channel = p->channel;
            attach.handle = p->second_handle;
            attach.frame_proc = p->frame_proc;
            attach.frame_user = p->frame_user;
            RunMediaCallback(session, attach);
        }
        if (second_type >= 0)
            PostWindowMessage(p->cell_window, kUmSwitchStream, second_type, 0);
        if (record.protocol == kProtocolOnvif)
            session.onvif_live_window.store(p->cell_window);
        access.StreamResetDraw(handle, kLiveDrawKind, p->draw_proc, p->draw_user);
        session.ForceIFrame(handle, p->channel);
        if (session.IsStopped()) {
            result = 1;
            break;
        }
        result = 0;
        failed = false;
    } while (false);

    // Clearing the bit claims the teardown. Found clear after a connect, it
    // was the cell's close: that close carries the handle, ends the stream
    // and gives the cell's reference back, so tearing down here too would
    // end the handle twice.
    if (failed && (session.TestAndResetLiveBit(p->channel) || handle < 0)) {
        // A second stream can be connected already when the stop was noticed at the end of the
        // loop. Its word is reset so that no later command uses the dead handle.
        if (p->second_handle && LoadHandle(p->second_handle) != kNoStream) {
            access.RealStreamDisconnect(LoadHandle(p->second_handle));
            StoreHandle(p->second_handle, kNoStream);
        }
        if (handle >= 0) {
            access.StreamStop(handle);
            access.RealStreamDisconnect(handle);
        }
        // The opening mark stays until the cell hears of the failure: a cell
        // that looked free before then could be handed a new open, which
        // that late event would wipe.
        if (p->first_handle)
            StoreHandle(p->first_handle, kStreamOpening);
        session.ReleaseRef();  // the cell's
    }
    PostSessionEvent(result, SessionEventWord(kEvLiveOpened, p->report), p->cell_window);
}

void ExecuteCloseLive(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<CloseLivePayload*>(command.payload.get());
    if (!p)
        return;
    IDeviceAccess& access = session.Access();
    PostSessionEvent(0, SessionEventWord(kEvClosing, 0), p->cell_window);
    // The payload carries handle values, not the cell's words, so nothing has to be reset here.
    for (const StreamHandle handle : {p->handle, p->second_handle}) {
        // Negative words (none, opening) name no stream of the library.
        if (handle < 0)
            continue;
        access.StreamMediaCB(handle, nullptr, nullptr);
        access.StreamResetDraw(handle, kLiveDrawKind, nullptr, nullptr);
        access.StreamMediaControl(handle, 2);
        access.StreamStop(handle);
        access.RealStreamDisconnect(handle);
    }
    // The bit went when the close was posted; clearing it here could end a
    // newer open of the channel queued behind this close.
    PostSessionEvent(0, SessionEventWord(kEvLiveClosed, 0), p->cell_window);
}

// Runs from the queue and also directly inside an open or a switch, with a payload on the stack
// there. 0 also means that nothing was done (one connection, offline, stopped, already attached),
// so a caller that needs the stream must look at the handle word.
int RunMediaCallback(DeviceSession& session, MediaCallbackPayload& p)
{
    IDeviceAccess& access = session.Access();
    const DeviceRecord record = session.Record();
    int result = 0;
    // KXP2P devices use one connection: nothing to attach.
    if (record.protocol != kProtocolKXP2P && p.handle && (LoadHandle(p.handle) == kNoStream || p.detach)) {
        if (!session.IsOnline() || session.IsStopped())
            return 0;
        if (p.detach) {
            const StreamHandle handle = LoadHandle(p.handle);
            if (handle != kNoStream) {
                access.StreamStop(handle);
                access.StreamMediaControl(handle, 2);
                result = access.RealStreamDisconnect(handle);
                StoreHandle(p.handle, kNoStream);
            }
        } else {
            StreamConnectRequest request{};
            request.channel = p.channel;
            request.media_port = record.media_port;
            request.stream_type = DRSA_STREAM_MAIN;
            int handle = -1;
            result = access.RealStreamConnect(&handle, session.LoginHandle(), &request);
            if (result == 0) {
                // Only a stream that passed this call reaches the handle word; on failure it is
                // disconnected and the word stays kNoStream, so the attach can be tried again.
                result = access.StreamMediaControl(handle, 1);
                if (result != 0) {
                    access.RealStreamDisconnect(handle);
                } else {
                    // The callback is set before the handle is stored, so whoever reads the handle
                    // finds a stream that has its receiver.
                    access.StreamMediaCB(handle, p.frame_proc, p.frame_user);
                    StoreHandle(p.handle, handle);
                }
            }
        }
    }
    if (p.notify_window != kNoWindow)
        PostSessionEvent(0, SessionEventWord(p.detach ? kEvCallbackDetached : kEvCallbackAttached, result),
                         p.notify_window);
    return result;
}

void ExecuteMediaCallback(DeviceSession& session, SessionCommand& command)
{
    if (auto* p = dynamic_cast<MediaCallbackPayload*>(command.payload.get()))
        RunMediaCallback(session, *p);
}

namespace {

// Reopens the player of the second (main) stream for display. The result of
// the first failing call, else 0.
int ShowSecondStream(DeviceSession& session, const StreamSwitchRequest& r)
{
    IDeviceAccess& access = session.Access();
    const StreamHandle second = LoadHandle(r.second_handle);
    int rc = access.StreamOpenEx(second, kLivePlayerType, kLiveDisplayMode, kLiveColourKey, kLiveDrawKind, nullptr,
                                 nullptr, kLivePlayerWidth, kLivePlayerHeight);
    if (rc == 0)
        rc = access.StreamPlay(second, r.video_window);
    // The first stream's decoder is unloaded only once the second plays, so a failed reopen does
    // not cost the picture.
    if (rc == 0) {
        access.StreamResetDraw(second, kLiveDrawKind, r.draw_proc, r.draw_user);
        access.StreamUnloadDecoder(LoadHandle(r.first_handle));
        session.ForceIFrame(second, r.channel);
        return 0;
    }
    if (second != kNoStream)
        access.RealStreamDisconnect(second);
    // Back to the first stream: its decoder may have been unloaded by an earlier switch. With the
    // second word reset, the next switch to main attaches anew.
    access.StreamLoadDecoder(LoadHandle(r.first_handle));
    StoreHandle(r.second_handle, kNoStream);
    session.ForceIFrame(LoadHandle(r.first_handle), r.channel);
    return rc;
}

}  // namespace

// request.main picks the direction: nonzero shows the second stream, 0 goes back to the first.
// Once past the payload check, every path through the loop ends in the one event at the bottom.
void ExecuteSwitchStream(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<SwitchStreamPayload*>(command.payload.get());
    if (!p || !p->request.first_handle)
        return;
    StreamSwitchRequest& r = p->request;
    IDeviceAccess& access = session.Access();
    int result = 0;
    bool one_shot = r.one_shot != 0;
    do {
        if (!r.main && LoadHandle(r.first_handle) == kNoStream)
            break;
        if (!r.second_handle) {
            result = kAppParameterError;
            break;
        }
        if (r.main && LoadHandle(r.second_handle) == kNoStream) {
            MediaCallbackPayload attach;
            attach.channel = r.channel;
            attach.handle = r.second_handle;
            attach.frame_proc = r.frame_proc;
            attach.frame_user = r.frame_user;
            result = RunMediaCallback(session, attach);
            if (result != 0)
                break;
            // An attach that did nothing (offline, stopped) leaves no stream to show.
            if (LoadHandle(r.second_handle) == kNoStream) {
                result = kAppDeviceOffline;
                break;
            }
            // A stream just attached has no player yet, so it takes the path that opens one.
            one_shot = true;
        }
        if (one_shot) {
            result = ShowSecondStream(session, r);
            break;
        }
        // Both streams keep their connection here; only the decoders change places, and the
        // I-frame request lets the shown one start with a full picture.
        const StreamHandle leave = r.main ? LoadHandle(r.first_handle) : LoadHandle(r.second_handle);
        const StreamHandle show = r.main ? LoadHandle(r.second_handle) : LoadHandle(r.first_handle);
        access.StreamUnloadDecoder(leave);
        access.StreamLoadDecoder(show);
        session.ForceIFrame(show, r.channel);
        // Back on the first stream and with no recording, the second connection is not needed and
        // is ended; the cell hears of it through the detach event.
        if (!r.main && r.not_recording) {
            MediaCallbackPayload detach;
            detach.channel = r.channel;
            detach.detach = 1;
            detach.notify_window = r.cell_window;
            detach.handle = r.second_handle;
            RunMediaCallback(session, detach);
        }
        result = 0;
    } while (false);
    PostSessionEvent(r.main, SessionEventWord(kEvStreamSwitched, result), r.cell_window);
}

void ExecuteStreamOptions(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<StreamOptionsPayload*>(command.payload.get());
    if (!p || p->handle == kNoStream)
        return;
    IDeviceAccess& access = session.Access();
    StreamConnectRequest request{};
    request.channel = p->channel;
    request.stream_type = p->stream_type;
    // A refused change ends here without an event; the reply window hears only of success.
    if (access.SetRealStreamQuality(p->handle, &request) != 0)
        return;
    if (p->stream_type == DRSA_STREAM_MAIN)
        access.StreamSetAIOverlayEnable(p->handle, 1);
    session.ForceIFrame(p->handle, p->channel);
    PostSessionEvent(p->stream_type, SessionEventWord(kEvStreamTypeSet, 0), p->reply_window);
}

void ExecuteSnapshot(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<SnapshotPayload*>(command.payload.get());
    if (p)
        RunSnapshot(session.Access(), *p);
}

void ExecuteTalkStart(DeviceSession& session, SessionCommand& command)
{
    const intptr_t v = command.value;
    // One talk per session: a start is ignored until ExecuteTalkStop has put -1 back.
    if (session.talk_handle.load() != -1)
        return;
    VoiceTalkRequest request{};
    request.audio_type = kTalkAudioType;
    // A nonzero high half selects a channel, counted from 1: 0x00010002 gives 3, while 0x00000002
    // gives 0.
    request.channel = (uint32_t(v) >> 16) != 0 ? int32_t((v & 0xFFFF) + 1) : 0;
    int handle = -1;
    const int rc = session.Access().VoiceStreamConnect(&handle, session.LoginHandle(), &request);
    if (rc == 0) {
        session.talk_handle.store(handle);
        session.talk_value.store(v);
    }
    PostRelayMessage(0, kUmTalkState, v, session.Id());
}

void ExecuteTalkStop(DeviceSession& session, SessionCommand&)
{
    // Taking the handle and writing -1 is one atomic step, so a second stop finds nothing to
    // disconnect.
    const int handle = session.talk_handle.exchange(-1);
    if (handle == -1)
        return;
    session.Access().VoiceStreamDisconnect(handle);
    PostRelayMessage(0, kUmTalkState, session.talk_value.load(), session.Id());
}

void ExecutePtz(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<PtzPayload*>(command.payload.get());
    // Moves for an offline or stopped session are dropped, not kept for later, and no event tells
    // of it.
    if (!p || session.IsStopped() || !session.IsOnline())
        return;
    const PtzRequest& r = p->request;
    session.Access().PtzControl(session.LoginHandle(), r.channel, r.code, r.p1, r.p2, r.p3, r.p4);
}

// Binds the same snapshot work to the background queue, whose commands hold a more general session
// pointer; a command for another session type is dropped by the null cast.
void RegisterLiveJobExecutors(BackgroundJobQueue& queue)
{
    queue.SetExecutor(kCmdSnapshot, [](SessionCommand& command) {
        auto* session = dynamic_cast<DeviceSession*>(command.session);
        auto* p = dynamic_cast<SnapshotPayload*>(command.payload.get());
        if (session && p)
            RunSnapshot(session->Access(), *p);
    });
}

void RegisterLiveExecutors(SessionExecutorTable& table)
{
    table.Set(kCmdOpenLive, ExecuteOpenLive);
    table.Set(kCmdCloseLive, ExecuteCloseLive);
    table.Set(kCmdMediaCallback, ExecuteMediaCallback);
    table.Set(kCmdSwitchStream, ExecuteSwitchStream);
    table.Set(kCmdStreamOptions, ExecuteStreamOptions);
    table.Set(kCmdSnapshot, ExecuteSnapshot);
    table.Set(kCmdTalkStart, ExecuteTalkStart);
    table.Set(kCmdTalkStop, ExecuteTalkStop);
    table.Set(kCmdPtz, ExecutePtz);
}

}  // namespace talvoro
