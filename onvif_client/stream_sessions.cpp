// The stream sessions of an ONVIF camera: the caller's requests, and the
// monitor's side that opens, watches, reports and closes one rtsp_live per
// requested stream.
#include "ipc_onvif.h"

#include "library.h"
#include "rtsp_live.h"

#include <chrono>
#include <new>
#include <string>

namespace onvif {

namespace {

// Opens of one camera closer together than this are refused; the next
// pass opens the stream.
constexpr uint32_t kOpenGuardMs = 3;

uint32_t TickMs()
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

int ipc_onvif::start_stream(int mode, int fps, int kbps, netclient_frame_cb cb, void* user, int number)
{
    StreamSlot* s = stream(number);
    if (!s)
        return NETCLIENT_FAILED;
    OnvifStreamRecord& r = s->record;
    bool changed = false;
    if (r.mode != mode || r.mode2 != 0) {
        r.mode = mode;
        r.mode2 = 0;
        changed = true;
    }
    // The rates are recorded for the encoder operations; only a change of
    // mode replaces an open session. A new callback reaches the next one.
    r.requested_kbps = kbps;
    r.requested_fps = fps;
    r.frame_cb = cb;
    r.frame_user = user;
    r.bit_rate = 64000;
    r.audio_channels = 1;
    r.audio_bits = 16;
    r.sample_rate = 8000;
    if (changed)
        r.restart = 1;
    r.requested = 1;
    return NETCLIENT_OK;
}

int ipc_onvif::stop_stream(int number)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    StreamSlot* s = stream(number);
    if (!s)
        return NETCLIENT_OK;
    OnvifStreamRecord& r = s->record;
    r.requested = 0;
    r.restart = 0;
    close_session(*s);
    // A stream the caller stopped owes no "receiving again".
    r.receiving_report = 2;
    r.state = 8;
    return NETCLIENT_OK;
}

int ipc_onvif::get_stream_state(int number)
{
    StreamSlot* s = stream(number);
    if (!s)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(s->mu);
    if (!s->session)
        return 6;
    return s->session->assembly.FirstFramePending() ? 0 : 7;
}

void ipc_onvif::get_support_audiocodec(int out[4])
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    const OnvifStreamRecord& r = streams[0].record;
    out[0] = r.audio_codec;
    out[1] = 0;
    out[2] = r.audio_bits;
    out[3] = r.sample_rate;
}

bool ipc_onvif::close_session(StreamSlot& s)
{
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    rtsp_live* session = s.session;
    if (!session)
        return false;
    // The receive thread has ended when Stop returns: the counter is final.
    session->Stop();
    s.record.video_sequence = session->assembly.VideoSequence();
    s.record.oversized_frames = session->assembly.DroppedVideoFrames();
    s.record.state = 8;
    s.record.opened_report = 1;
    s.session = nullptr;
    delete session;
    return true;
}

void ipc_onvif::close_stream(int number)
{
    StreamSlot* s = stream(number);
    if (s && close_session(*s))
        s->record.receiving_report = 0;
}

void ipc_onvif::close_all_streams()
{
    close_stream(0);
    close_stream(1);
}

void ipc_onvif::auto_start_all()
{
    auto_start(0);
    auto_start(1);
}

int ipc_onvif::auto_start(int number)
{
    StreamSlot* s = stream(number);
    if (!s)
        return 1;
    OnvifStreamRecord& r = s->record;
    if (!r.requested) {
        r.state = 8;
        return 1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(s->mu);
        if (s->session) {
            if (!r.restart)
                return 0;
            close_session(*s);
        }
    }
    start(number);
    return 0;
}

int ipc_onvif::start(int number)
{
    StreamSlot* s = stream(number);
    if (!s)
        return 1;
    const uint32_t now = TickMs();
    if (last_open_tick != 0 && now - last_open_tick < kOpenGuardMs)
        return 1;
    last_open_tick = now != 0 ? now : 1;
    OnvifStreamRecord& r = s->record;
    close_session(*s);
    r.restart = 1;
    r.state = 5;

    std::lock_guard<std::recursive_mutex> lock(s->mu);
    rtsp_live* session = new (std::nothrow) rtsp_live(number);
    if (!session)
        return NETCLIENT_NO_FREE_SLOT;
    s->session = session;
    std::string url;
    if (stream_address(number, &url) != 0 || url.empty()) {
        // The profiles may have changed (or reached this stream only now).
        if (read_profiles() != 0) {
            r.state = 12;
            return 1;
        }
        report_status(NETCLIENT_STATUS_LOGGED_IN, 0);
        // The status callback may have stopped this stream (and freed the
        // session).
        if (s->session != session)
            return 1;
        // No address is no session either: an empty one would only fail.
        if (stream_address(number, &url) != 0 || url.empty()) {
            r.state = 12;
            return 1;
        }
    }
    session->told = &s->told;
    session->assembly.SetVideoSequence(r.video_sequence);
    session->assembly.CarryDroppedVideoFrames(r.oversized_frames);
    session->audio_codec_code = r.audio_codec;
    session->audio_channels = r.audio_channels;
    session->audio_bits = r.audio_bits;
    session->audio_sample_rate = r.sample_rate;
    session->audio_bit_rate = r.bit_rate;
    const Tuning& t = tuning();
    if (t.rtsp_loss_ms.load() > 0 || t.rtsp_close_ms.load() > 0)
        session->rtsp.set_media_timeouts(t.rtsp_loss_ms.load() > 0 ? t.rtsp_loss_ms.load() : 5000,
                                         t.rtsp_close_ms.load() > 0 ? t.rtsp_close_ms.load() : 15000);
    if (t.rtsp_request_ms.load() > 0)
        session->rtsp.set_request_timeout(t.rtsp_request_ms.load());
    // A session that cannot start counts as closed (rtsp_live::Start):
    // the monitor closes it and opens it again.
    session->Start(url.c_str(), user, password, r.frame_cb, r.frame_user);
    r.state = 7;
    r.restart = 0;
    return 0;
}

int ipc_onvif::get_stream_alive(int number, int* lost)
{
    StreamSlot* s = stream(number);
    if (!s)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(s->mu);
    if (!s->session)
        return 0;
    const bool is_lost = s->session->lost.load();
    *lost = is_lost ? 1 : 0;
    // A stream reported lost receives again when its media comes back.
    if (is_lost)
        s->record.receiving_report = 0;
    return s->session->closed.load() ? 1 : 0;
}

void ipc_onvif::sweep_stream_status()
{
    for (StreamSlot& s : streams) {
        OnvifStreamRecord& r = s.record;
        if (r.state != 7)
            continue;
        bool began_playing = false;
        {
            std::lock_guard<std::recursive_mutex> lock(s.mu);
            if (s.session && s.session->playing.load() && !s.session->playing_told) {
                s.session->playing_told = true;
                began_playing = true;
            }
        }
        // Frames are due from the PLAY answer on, however long the session
        // took to set up: a recorder times its wait for them from here.
        if (began_playing)
            report_status(NETCLIENT_STATUS_STREAM_PLAYING, s.number);
        {
            std::lock_guard<std::recursive_mutex> lock(s.mu);
            if (!s.session || s.session->assembly.FirstFramePending() || s.session->lost.load())
                continue;
        }
        if (r.opened_report) {
            report_status(NETCLIENT_STATUS_STREAM_OPENED, s.number);
            r.opened_report = 0;
            // A stream that failed says in the next pass that it receives again.
            if (r.receiving_report != 0)
                r.receiving_report = 1;
        } else if (r.receiving_report == 0) {
            report_status(NETCLIENT_STATUS_RECEIVING_AGAIN, s.number);
            r.receiving_report = 1;
        }
    }
}

}  // namespace onvif
