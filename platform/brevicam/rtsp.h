// CRtsp: Brevicam's RTSP 1.0 client for one live stream of a camera.
//
// rtsp_start returns at once; the session (OPTIONS, DESCRIBE, SETUP, PLAY,
// keep-alive, TEARDOWN) runs on the client's own receive thread, which
// calls the callbacks:
// - video: one H.264 or H.265 NAL unit per call, with a 4-byte start code,
//   the RTP time stamp (90 kHz) and the sequence number of its last packet;
//   video_unit_ends_frame() tells, during the call, whether the unit ended
//   its access unit (the RTP marker), video_unit_follows_loss() whether
//   packets were lost right before it. Parameter sets of the SDP come in
//   front of a key picture that had none in band since the previous one.
// - audio: the payload of each G.711 packet, with its RTP time stamp.
// - notice: RTSP_NOTICE_PLAYING when the server has answered PLAY (media
//   is due from then on), RTSP_NOTICE_LOSS once media has stopped for the
//   loss time (5 s; again after media came back and stopped again), and
//   RTSP_NOTICE_CLOSED when the session has ended by itself: connection
//   closed or refused, a failed request, RTCP BYE, or no media for the
//   close time (15 s), after which the session is torn down. Nothing
//   follows RTSP_NOTICE_CLOSED.
// - log: one line of text in words for what a log should keep: a request
//   the server was slow to answer (and how long it took), a redirect (the
//   new host and port), why the session ended (the server closed it, a
//   time-out, a refusal, busy (503), no media), RTP that came from another
//   address than the server's (once per session, both addresses), audio
//   that is not received (its encoding). Never a credential.
// A 301, 302, 303 or 307 answer to OPTIONS or DESCRIBE is followed (at
// most 3 times); the credentials go only to the host they were given for.
// Callbacks must not change the data they get, which is valid during the
// call only. rtsp_stop and rtsp_close wait for the receive thread: no
// callback runs after they return. Called from a callback they refuse (-1)
// because they would wait for themselves.
//
// RTP comes interleaved on the RTSP connection first, over UDP (a client
// port pair per stream) when set_rtp_over_udp is on or the server refuses
// interleaving (461). UDP packets are taken only from the server's address.
// Credentials come from the arguments, else from the address's userinfo;
// no text this class keeps or shows carries them.
#pragma once

#include <cstdint>
#include <memory>

typedef int (*rtsp_notify_cb_t)(int notice, void *user);
typedef void (*rtsp_log_cb_t)(const char *line, void *user);
typedef int (*rtsp_media_cb_t)(uint8_t *data, int length, uint32_t timestamp, uint16_t sequence, void *user);

enum { RTSP_NOTICE_CLOSED = 0, RTSP_NOTICE_PLAYING = 1, RTSP_NOTICE_LOSS = 6 };
enum { RTSP_VIDEO_NONE = 0, RTSP_VIDEO_H264 = 1, RTSP_VIDEO_H265 = 4 };
enum { RTSP_AUDIO_NONE = 0, RTSP_AUDIO_PCMA = 1, RTSP_AUDIO_PCMU = 2, RTSP_AUDIO_OTHER = 3 };
// rtsp_auth results.
enum { RTSP_AUTH_ACCEPTED = 0, RTSP_AUTH_NO_ANSWER = 1, RTSP_AUTH_REFUSED = 6, RTSP_AUTH_BUSY = 7 };

class CRtsp {
public:
    CRtsp();
    ~CRtsp();  // stops and closes
    CRtsp(const CRtsp &) = delete;
    CRtsp &operator=(const CRtsp &) = delete;

    // Set before rtsp_start.
    void set_notify_cb(rtsp_notify_cb_t cb, void *user);
    void set_video_cb(rtsp_media_cb_t cb, void *user);
    void set_audio_cb(rtsp_media_cb_t cb, void *user);
    void set_log_cb(rtsp_log_cb_t cb, void *user);
    void set_rtp_over_udp(bool udp);
    // Loss notice and close after this long without media (ms; 5000, 15000).
    void set_media_timeouts(int loss_ms, int close_ms);
    // Longest wait for a connection or a reply (ms; 10000).
    void set_request_timeout(int ms);

    // 0: the receive thread runs. -1: a bad address, credentials with
    // control characters, a session still running, or no thread.
    int rtsp_start(const char *url, const char *user, const char *password);
    // Ends the session (TEARDOWN, best effort) and joins the receive thread.
    int rtsp_stop();
    // rtsp_stop, then forgets the session's description.
    int rtsp_close();
    // On the calling thread: DESCRIBE with the credentials. 0 accepted,
    // 6 refused (401/403), 7 busy (503), 1 no answer or another failure.
    int rtsp_auth(const char *url, const char *user, const char *password);

    // What the session found; valid from the first media callback on and
    // meant to be read on the receive thread or after rtsp_stop.
    const char *get_url() const;  // the address without credentials
    const char *get_ip() const;   // the server's address text
    int get_port() const;
    int video_codec() const;  // RTSP_VIDEO_*
    int audio_codec() const;  // RTSP_AUDIO_*
    int get_audio_samplerate() const;
    int get_audio_channels() const;
    const uint8_t *get_audio_config() const;  // fmtp config= bytes (e.g. AAC)
    int get_audio_config_len() const;
    bool video_unit_ends_frame() const;
    bool video_unit_follows_loss() const;
    bool rtp_over_udp() const;  // the transport in use

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
