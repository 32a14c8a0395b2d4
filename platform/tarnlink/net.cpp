/*
 * Binds linkcore's stream functions to the K2V framing and result codes, and reads single UDP
 * messages. The TCP functions pass kRules on, so their callers get TARNLINK_ codes.
 * ReceiveDatagram works without linkcore's reader and parses each datagram by itself.
 */
#include "net.h"

#include <sys/socket.h>

namespace tarnlink::net {

namespace {
// One flag bit tells the two apart, so a push counts as a request.
bool IsReply(const talvoro::linkcore::Header& h) { return (h.kind & wire::kFlagReply) != 0; }
bool IsRequest(const talvoro::linkcore::Header& h) { return !IsReply(h); }
}  // namespace

// The result codes are matched by position, so their order must stay that of linkcore's struct.
const talvoro::linkcore::WireRules kRules = {
    wire::kFormat, wire::kHeartbeat, wire::kFlagReply, IsReply, IsRequest,
    {TARNLINK_OK, TARNLINK_ERR_OFFLINE, TARNLINK_ERR_SEND, TARNLINK_ERR_RECV, TARNLINK_ERR_TIMEOUT,
     TARNLINK_ERR_PROTOCOL, TARNLINK_ERR_VERSION, TARNLINK_ERR_CONNECT, TARNLINK_ERR_NO_RESOURCE},
};

int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* error)
{
    return talvoro::linkcore::Dial(kRules, host, port, timeout_ms, error);
}

ReadResult ReadInto(int fd, wire::Parser& parser, int timeout_ms, size_t* got)
{
    uint8_t buf[kReadChunk];
    size_t n = 0;
    const ReadResult r = talvoro::sockets::ReadSome(fd, timeout_ms, buf, sizeof buf, &n);
    if (r == kRead && n > 0)
        parser.Append(buf, n);
    if (got)
        *got = n;
    return r;
}

int ReadMessage(int fd, wire::Parser& parser, Clock::time_point deadline, wire::Header& header,
                std::vector<uint8_t>& body)
{
    return talvoro::linkcore::ReadMessage(kRules, fd, parser, deadline, header, body);
}

int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t& status, std::vector<uint8_t>& payload)
{
    return talvoro::linkcore::Exchange(kRules, fd, parser, type, id, body, timeout_ms, &status, &payload);
}

bool ReceiveDatagram(int fd, wire::Header& header, std::vector<uint8_t>& body, sockaddr_in* from)
{
    uint8_t buf[wire::kHeaderSize + wire::kMaxProbeBody];
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), &len);
    // Covers nothing waiting, a socket error and an empty datagram alike.
    if (n <= 0)
        return false;
    // A new parser for each datagram keeps a broken one from spoiling the next.
    wire::Parser parser(wire::kMaxProbeBody);
    parser.Append(buf, size_t(n));
    std::span<const uint8_t> b;
    if (parser.Next(header, b) != wire::Parser::kMessage)
        return false;
    // b views memory that ends with this call, hence the copy.
    body.assign(b.begin(), b.end());
    if (from)
        *from = addr;
    return true;
}

}  // namespace tarnlink::net
