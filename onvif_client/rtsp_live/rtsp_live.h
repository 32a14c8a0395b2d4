// rtsp_live: one open stream of an ONVIF camera, the RTSP client CRtsp and
// the frame assembly of its units. The stream sessions of the library make
// one per open stream and destroy it to close the stream.
//
// Callbacks of the RTSP client (notice, video, audio) arrive on its
// receive thread and take no lock; Stop (and the destructor) end them.
#pragma once

#include "frame_assembler.h"

#include <rtsp.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace onvif {

// The RTSP client's lines of one stream, kept across its sessions: each
// event is told when it happens, with how often lines of its kind came in
// the last 10 minutes; one of a kind told less than kQuietMs before is
// only counted, and the next one told says so. RTP refused from another
// address is told once an hour.
class StreamLog {
public:
    static constexpr int64_t kWindowMs = 10 * 60 * 1000;
    static constexpr int64_t kQuietMs = 5000;
    static constexpr int64_t kForeignMs = 60 * 60 * 1000;
    // The line as it goes to the log ("" when it is held back), at now_ms.
    std::string Line(const std::string& text, int64_t now_ms);

private:
    struct Kind {
        std::string key;              // the text with its numbers left out
        std::vector<int64_t> times;   // of the lines of this kind in the window
        int64_t told_ms = -1;         // the last one told
    };
    std::vector<Kind> kinds_;
};

// "YYYY-MM-DD HH:MM:SS <program>: " as the server's own lines begin.
std::string LogPrefix();

class rtsp_live {
public:
    explicit rtsp_live(int stream_number);
    ~rtsp_live();
    rtsp_live(const rtsp_live&) = delete;
    rtsp_live& operator=(const rtsp_live&) = delete;

    // Clears the closed and lost flags, wires the receivers and the frame
    // callback, and starts the RTSP client (its result is returned: 0 when
    // its thread runs; otherwise the session is closed as by notice 0).
    // The ticks of start and last unit become now.
    int Start(const char* url, const char* user, const char* password, netclient_frame_cb cb, void* user_value);
    // rtsp_stop and rtsp_close: no callback after the return.
    void Stop();

    // Notice receiver: 0 -> closed (and not lost), 1 -> playing (PLAY was
    // answered), 6 -> lost; others ignored. Media that comes back after a
    // loss clears the lost flag.
    static int rtsp_notify_cb(int notice, void* session);
    // Log receiver: the RTSP client's lines on stderr (the log of the
    // process), dated, with the program, the stream and the server's
    // address (never the stream address, whose path or query may carry a
    // secret), through the stream's StreamLog.
    static void rtsp_log_cb(const char* line, void* session);
    // Video receiver: H.265 assembly for the client's codec 4, H.264 for 1.
    static int GetCompleteFrameFromSink(uint8_t* data, int length, uint32_t timestamp, uint16_t sequence,
                                        void* session);
    static int GetAudioFrameFromSink(uint8_t* data, int length, uint32_t timestamp, uint16_t sequence,
                                     void* session);

    CRtsp rtsp;
    FrameAssembler assembly;
    const int stream_number;
    std::atomic<bool> closed{false};
    std::atomic<bool> lost{false};
    std::atomic<bool> playing{false};
    bool playing_told = false;  // by the stream sessions' sweep
    StreamLog* told = nullptr;  // the stream's log, kept across its sessions
    int64_t start_tick_ms = 0;
    // Audio parameters of the profile: the codec code is kept, not used;
    // the bit rate sizes the audio frames.
    int audio_codec_code = 0;
    int audio_sample_rate = 8000;
    int audio_bits = 16;
    int audio_channels = 1;
    int audio_bit_rate = 0;

private:
    void MediaArrived()
    {
        if (lost.load(std::memory_order_relaxed))
            lost.store(false);
    }
};

}  // namespace onvif
