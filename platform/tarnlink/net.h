// Socket helpers of both K2V peers: connect with K2V codes, read one
// message with a deadline, request and reply (linkcore's, under the K2V
// rules), datagrams; the plain socket work (sends, listeners, wake-ups) is
// the shared sockets library's.
#pragma once

#include "wire.h"

#include <linkcore/connection.h>
#include <sockets.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnlink::net {

using talvoro::linkcore::kReadChunk;
using talvoro::sockets::Clock;
using talvoro::sockets::CloseFd;
using talvoro::sockets::MsLeft;
using talvoro::sockets::SendAll;
using talvoro::sockets::ListenTcp;
using talvoro::sockets::BindUdp;
using talvoro::sockets::Waker;
using talvoro::sockets::ReadResult;
using talvoro::sockets::kRead;
using talvoro::sockets::kClosed;
using talvoro::sockets::kError;
using talvoro::sockets::kTimeout;

// The K2V framing and result codes of linkcore's byte stream.
extern const talvoro::linkcore::WireRules kRules;

// A connected TCP socket, or -1 with *error set to a TARNLINK_ERR_*.
int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* error);

// Waits up to timeout_ms for bytes and appends what one read gives (its
// count to *got when given).
ReadResult ReadInto(int fd, wire::Parser& parser, int timeout_ms, size_t* got = nullptr);

// Reads until the parser yields one message (or fails, or the deadline
// passes). Returns TARNLINK_OK with header and a copy of the body, or
// TIMEOUT, RECV (closed or error), PROTOCOL (framing broken) or VERSION.
int ReadMessage(int fd, wire::Parser& parser, Clock::time_point deadline, wire::Header& header,
                std::vector<uint8_t>& body);
// Sends a request and waits for the reply of the same type and id; pushes
// that arrive first are skipped. Returns TARNLINK_OK with the reply's status
// and payload, SEND, or a read error as ReadMessage.
int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t& status, std::vector<uint8_t>& payload);

// Takes one datagram without waiting. True when it holds one K2V message
// within the probe limit: its header and a copy of its body; the sender's
// address goes to from when given. Anything else in a datagram is dropped.
bool ReceiveDatagram(int fd, wire::Header& header, std::vector<uint8_t>& body, sockaddr_in* from = nullptr);

}  // namespace tarnlink::net
