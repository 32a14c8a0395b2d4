#include "live_executors.h"

#include "device_session.h"

namespace talvoro {

void ExecuteOpenLive(DeviceSession& session, SessionCommand& command)
{
    auto* p = dynamic_cast<OpenLivePayload*>(command.payload.get());
    if (!p)
        return;
    IDeviceAccess& access = session.Access();
    const DeviceRecord record = session.Record();
    PostSessionEvent(0, SessionEventWord(kEvConnecting, 0), p->cell_window);

    int type = p->stream_word & 0xFFFF;
    const int second_type = int16_t(uint32_t(p->stream_word) >> 16);
    if (record.protocol == kProtocolKXP2P && second_type >= 0)
        type = second_type;
    StreamConnectRequest request{};
    request.channel = p->channel;
    request.media_port = record.media_port;
    request.stream_type = type;

    // A clear bit means a close was queued after this open.
    const auto cancelled = [&] { return !session.TestAndSetLiveBit(p->channel); };
    int handle = -1;
    int result = 0;
    // The verdict after a call that can fail: -1 go on, else the result.
    const auto after = [&](int rc) {
        if (session.IsStopped())
            return rc != 0 ? rc : 1;
        if (rc != 0)
            return rc;
        if (cancelled())
            return 1;
        return -1;
    };
    bool failed = true;
    do {
        // A stopped session opens nothing more; it would only close it again.
        if (session.IsStopped() || cancelled()) {
            result = 1;
            break;
        }
        int rc = access.RealStreamConnect(&handle, session.LoginHandle(), &request);
        if (rc != 0)
            handle = -1;
        if (p->first_handle)
            *p->first_handle = handle;
        if ((result = after(rc)) >= 0)
            break;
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

    if (failed) {
        if (p->second_handle && *p->second_handle != kNoStream) {
            access.RealStreamDisconnect(*p->second_handle);
            *p->second_handle = kNoStream;
        }
        // Only a stream this open connected is closed; the cell's word may
        // still hold its "opening" mark.
        if (handle >= 0) {
            access.StreamStop(handle);
            access.RealStreamDisconnect(handle);
        }
        if (p->first_handle)
            *p->first_handle = kNoStream;
        session.TestAndResetLiveBit(p->channel);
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
    session.TestAndResetLiveBit(p->channel);
    PostSessionEvent(0, SessionEventWord(kEvLiveClosed, 0), p->cell_window);
}

int RunMediaCallback(DeviceSession& session, MediaCallbackPayload& p)
{
    IDeviceAccess& access = session.Access();
    const DeviceRecord record = session.Record();
    int result = 0;
    // KXP2P devices use one connection: nothing to attach.
    if (record.protocol != kProtocolKXP2P && p.handle && (*p.handle == kNoStream || p.detach)) {
        if (!session.IsOnline() || session.IsStopped())
            return 0;
        if (p.detach) {
            const StreamHandle handle = *p.handle;
            if (handle != kNoStream) {
                access.StreamStop(handle);
                access.StreamMediaControl(handle, 2);
                result = access.RealStreamDisconnect(handle);
                *p.handle = kNoStream;
            }
        } else {
            StreamConnectRequest request{};
            request.channel = p.channel;
            request.media_port = record.media_port;
            request.stream_type = DRSA_STREAM_MAIN;
            int handle = -1;
            result = access.RealStreamConnect(&handle, session.LoginHandle(), &request);
            if (result == 0) {
                result = access.StreamMediaControl(handle, 1);
                if (result != 0) {
                    access.RealStreamDisconnect(handle);
                } else {
                    access.StreamMediaCB(handle, p.frame_proc, p.frame_user);
                    *p.handle = handle;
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

}  // namespace talvoro
