/*
 * Joins an RTSP client to a frame assembler for one live stream. Start registers the static
 * handlers with this object as their context and opens the session. The handlers then note state
 * changes in flags and pass video and audio units to the assembler, which calls the caller's frame
 * callback. Log lines pass through a StreamLog, when one is set, that thins out repeats, and go to
 * stderr.
 */
#include "rtsp_live.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace onvif {

rtsp_live::rtsp_live(int stream) : assembly(stream), stream_number(stream) {}

// The client's callbacks hold this object's address, so it is stopped before the members go.
rtsp_live::~rtsp_live() { Stop(); }

int rtsp_live::Start(const char* url, const char* user, const char* password, netclient_frame_cb cb,
                     void* user_value)
{
    // The flags are reset before rtsp_start, because a notice that came during that call would
    // otherwise be wiped out.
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
    // Steady clock milliseconds, the same scale as the assembler's last video tick, so the two can
    // be compared.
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
    // Closing overrides an earlier loss, so a session is not left marked as both. Notices other
    // than these three change nothing.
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

namespace {

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lines that differ only in numbers (ports, seconds) are of one kind.
std::string KindOf(const std::string& text)
{
    // "retry in 5 s" and "retry in 10 s" both give "retry in  s" and so share one count.
    std::string key;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            key += c;
    return key;
}

}  // namespace

// Returns the line to print, or "" while its kind is to stay quiet. Silenced lines are counted
// too, so the next one told shows how many came.
std::string StreamLog::Line(const std::string& text, int64_t now_ms)
{
    const std::string key = KindOf(text);
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.key == key; });
    if (it == kinds_.end()) {
        // -1 marks a kind never told, so its first line always gets through. The iterator is taken
        // anew because push_back may invalidate the old one.
        kinds_.push_back({key, {}, -1});
        it = kinds_.end() - 1;
    }
    Kind& k = *it;
    // Old times go before the present one is added, so the count covers the window and is at least
    // 1.
    std::erase_if(k.times, [&](int64_t t) { return now_ms - t >= kWindowMs; });
    k.times.push_back(now_ms);
    const bool foreign = text.rfind("RTP from ", 0) == 0;
    const int64_t quiet = foreign ? kForeignMs : kQuietMs;
    if (k.told_ms >= 0 && now_ms - k.told_ms < quiet)
        return "";
    k.told_ms = now_ms;
    if (k.times.size() < 2)
        return text;
    // The 10 min is written out here, apart from kWindowMs, so the two have to change together.
    return text + " (" + std::to_string(k.times.size()) + " times in the last 10 min)";
}

std::string LogPrefix()
{
    char stamp[32];
    const time_t now = time(nullptr);
    tm local{};
    // The reentrant form is needed, since lines may come from several threads at once.
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " " + program_invocation_short_name + ": ";
}

void rtsp_live::rtsp_log_cb(const char* line, void* session)
{
    auto* s = static_cast<rtsp_live*>(session);
    if (!s || !line)
        return;
    std::string text = line;
    if (s->told) {
        text = s->told->Line(text, SteadyMs());
        if (text.empty())
            return;
    }
    // An overlong head is cut to 159 characters; the message itself is appended separately and
    // stays whole.
    char head[160];
    std::snprintf(head, sizeof head, "onvif stream %d (%s port %d): ", s->stream_number,
                  *s->rtsp.get_ip() ? s->rtsp.get_ip() : "server", s->rtsp.get_port());
    const std::string out = LogPrefix() + head + text + "\n";
    // One write per line, so that lines of different threads never mix.
    (void)!write(STDERR_FILENO, out.data(), out.size());
}

int rtsp_live::GetCompleteFrameFromSink(uint8_t* data, int length, uint32_t timestamp, uint16_t, void* session)
{
    auto* s = static_cast<rtsp_live*>(session);
    if (s)
        s->MediaArrived();
    // The marker and loss flags are asked of the client, not passed in, so they are read here
    // while this unit is being delivered.
    if (s && data && length > 0)
        s->assembly.OnVideoUnit(s->rtsp.video_codec(), data, size_t(length), timestamp,
                                s->rtsp.video_unit_ends_frame(), s->rtsp.video_unit_follows_loss());
    return 0;
}

// The RTP time stamp is left unused: the assembler stamps audio along the video's time stamps.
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
