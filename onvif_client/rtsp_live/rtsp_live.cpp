#include "rtsp_live.h"

#include <chrono>
#include <cstdio>

namespace onvif {

rtsp_live::rtsp_live(int stream) : assembly(stream), stream_number(stream) {}

rtsp_live::~rtsp_live() { Stop(); }

int rtsp_live::Start(const char* url, const char* user, const char* password, netclient_frame_cb cb,
                     void* user_value)
{
    closed = false;
    lost = false;
    playing = false;
    playing_told = false;
    // The callback is in place before the receive thread can deliver.
    assembly.SetFrameCallback(cb, user_value);
    assembly.SetAudioBitRate(audio_bit_rate);
    rtsp.set_notify_cb(&rtsp_live::rtsp_notify_cb, this);
    rtsp.set_log_cb(&rtsp_live::rtsp_log_cb, this);
    rtsp.set_video_cb(&rtsp_live::GetCompleteFrameFromSink, this);
    rtsp.set_audio_cb(&rtsp_live::GetAudioFrameFromSink, this);
    start_tick_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    const int result = rtsp.rtsp_start(url, user, password);
    // A session that never ran ends as one that closed by itself (notice
    // 0), so that the stream sessions close it and open it again.
    if (result != 0)
        closed = true;
    return result;
}

void rtsp_live::Stop()
{
    rtsp.rtsp_stop();
    rtsp.rtsp_close();
}

int rtsp_live::rtsp_notify_cb(int notice, void* session)
{
    auto* s = static_cast<rtsp_live*>(session);
    if (!s)
        return 0;
    if (notice == RTSP_NOTICE_CLOSED) {
        s->closed = true;
        s->lost = false;
    } else if (notice == RTSP_NOTICE_PLAYING) {
        s->playing = true;
    } else if (notice == RTSP_NOTICE_LOSS) {
        s->lost = true;
    }
    return 0;
}

void rtsp_live::rtsp_log_cb(const char* line, void* session)
{
    auto* s = static_cast<rtsp_live*>(session);
    if (!s || !line)
        return;
    if (s->told) {
        if (*s->told == line)
            return;
        *s->told = line;
    }
    std::fprintf(stderr, "onvif stream %d (%s port %d): %s\n", s->stream_number,
                 *s->rtsp.get_ip() ? s->rtsp.get_ip() : "server", s->rtsp.get_port(), line);
}

int rtsp_live::GetCompleteFrameFromSink(uint8_t* data, int length, uint32_t timestamp, uint16_t, void* session)
{
    auto* s = static_cast<rtsp_live*>(session);
    if (s)
        s->MediaArrived();
    if (s && data && length > 0)
        s->assembly.OnVideoUnit(s->rtsp.video_codec(), data, size_t(length), timestamp,
                                s->rtsp.video_unit_ends_frame(), s->rtsp.video_unit_follows_loss());
    return 0;
}

int rtsp_live::GetAudioFrameFromSink(uint8_t* data, int length, uint32_t, uint16_t, void* session)
{
    auto* s = static_cast<rtsp_live*>(session);
    if (s)
        s->MediaArrived();
    if (s && data && length > 0)
        s->assembly.OnAudioChunk(s->rtsp.audio_codec(), data, size_t(length));
    return 0;
}

}  // namespace onvif
