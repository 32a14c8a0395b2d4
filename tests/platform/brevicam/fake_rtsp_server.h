// A scripted RTSP server in the test process, on 127.0.0.1 with an
// ephemeral port, for the byte-level faults that a real server does not
// produce: lost fragments, stale nonces, bad interleave lengths, silence.
// It takes one connection and runs the script on its own thread; after the
// script it records the client's requests until the client closes.
#pragma once

#include "rtsp_message.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake_rtsp {

using Bytes = std::vector<uint8_t>;

class Connection {
public:
    explicit Connection(int fd, class Server& server) : fd_(fd), server_(server) {}
    // The next request, or none when the client closed or 5 s passed.
    std::optional<brevicam::RtspMessage> ReadRequest();
    // A reply with CSeq echoed; extra: "Name: value" lines.
    void Reply(const brevicam::RtspMessage& request, int status, const std::vector<std::string>& extra = {},
               const std::string& body = "");
    void Send(const std::string& bytes);
    void SendInterleaved(uint8_t channel, const Bytes& packet);
    // OPTIONS, DESCRIBE (the SDP, no Content-Base), a SETUP per setups,
    // PLAY; each request checked for its method. False when the client
    // did something else.
    bool Handshake(const std::string& sdp, int setups, const std::string& session = "Session: 5E55;timeout=60",
                   const std::string& public_methods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER",
                   const std::vector<std::string>& describe_headers = {});
    void Close();

private:
    int fd_;
    Server& server_;
    std::string buffer_;
};

class Server {
public:
    using Script = std::function<void(Connection&)>;
    explicit Server(Script script);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string Url(const std::string& path) const;
    // Every request the client sent, in order.
    std::vector<brevicam::RtspMessage> Requests();
    // Waits up to timeout_ms for count requests with that method.
    bool WaitForRequest(const std::string& method, int timeout_ms, int count = 1);

private:
    friend class Connection;
    void Record(const brevicam::RtspMessage& m);

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<brevicam::RtspMessage> requests_;
    bool stop_ = false;
};

// RTP packet (payload type 96 unless given) around a payload.
Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint8_t pt = 96);
// An SDP with one H.264 video stream (control "trackID=1").
std::string H264Sdp(const std::string& extra_fmtp = "");

}  // namespace fake_rtsp
