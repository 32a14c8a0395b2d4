// Socket helpers of both K2V peers: connect and send with time-outs, read
// one message with a deadline, listeners, and a wake-up for poll loops.
// Every wait is bounded; SIGPIPE is never raised (MSG_NOSIGNAL).
#pragma once

#include "wire.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnlink::net {

using Clock = std::chrono::steady_clock;

// A connected TCP socket, or -1 with *error set to a TARNLINK_ERR_*.
int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* error);
// Writes all bytes; false on error or when the peer takes none for timeout_ms.
bool SendAll(int fd, std::span<const uint8_t> data, int timeout_ms);

enum ReadResult { kRead, kClosed, kError, kTimeout };
// Waits up to timeout_ms for bytes and appends what one read gives.
ReadResult ReadInto(int fd, wire::Parser& parser, int timeout_ms);

// Reads until the parser yields one message (or fails, or the deadline
// passes). Returns TARNLINK_OK with header and a copy of the body, or
// TIMEOUT, RECV (closed or error), PROTOCOL (framing broken) or VERSION.
int ReadMessage(int fd, wire::Parser& parser, Clock::time_point deadline, wire::Header& header,
                std::vector<uint8_t>& body);
// Sends a request and waits for the reply of the same type and id; pushes
// that arrive first are skipped. Returns TARNLINK_OK with the reply's status
// and payload, or a read error as ReadMessage.
int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t& status, std::vector<uint8_t>& payload);

// Takes one datagram without waiting. True when it holds one K2V message
// within the probe limit: its header and a copy of its body; the sender's
// address goes to from when given. Anything else in a datagram is dropped.
bool ReceiveDatagram(int fd, wire::Header& header, std::vector<uint8_t>& body, sockaddr_in* from = nullptr);

// A TCP listener on host:port (0: any free port); -1 on failure.
int ListenTcp(const std::string& host, uint16_t port, uint16_t* bound_port);
// A UDP socket bound to host:port (0: any free port); -1 on failure.
int BindUdp(const std::string& host, uint16_t port, uint16_t* bound_port);

// Wakes a poll loop from another thread (an eventfd).
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    void Wake();
    void Drain();

private:
    int fd_ = -1;
};

void CloseFd(int& fd);
int MsLeft(Clock::time_point deadline);

}  // namespace tarnlink::net
