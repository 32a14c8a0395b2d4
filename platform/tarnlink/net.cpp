#include "net.h"

#include <sys/socket.h>

namespace tarnlink::net {

int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* error)
{
    int why = 0;
    const int fd = talvoro::sockets::ConnectTcp(host, port, timeout_ms, &why);
    if (fd < 0)
        *error = why == talvoro::sockets::kConnectNoSocket ? TARNLINK_ERR_NO_RESOURCE : TARNLINK_ERR_CONNECT;
    return fd;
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
    for (;;) {
        std::span<const uint8_t> b;
        switch (parser.Next(header, b)) {
        case wire::Parser::kMessage:
            body.assign(b.begin(), b.end());
            return TARNLINK_OK;
        case wire::Parser::kWrongVersion:
            return TARNLINK_ERR_VERSION;
        case wire::Parser::kBadMagic:
        case wire::Parser::kTooLong:
            return TARNLINK_ERR_PROTOCOL;
        case wire::Parser::kNeedMore:
            break;
        }
        const int left = MsLeft(deadline);
        if (left == 0)
            return TARNLINK_ERR_TIMEOUT;
        switch (ReadInto(fd, parser, left)) {
        case kRead:
            break;
        case kTimeout:
            return TARNLINK_ERR_TIMEOUT;
        case kClosed:
        case kError:
            return TARNLINK_ERR_RECV;
        }
    }
}

int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t& status, std::vector<uint8_t>& payload)
{
    if (!SendAll(fd, wire::Encode(type, id, false, body), timeout_ms))
        return TARNLINK_ERR_SEND;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        wire::Header h;
        std::vector<uint8_t> b;
        const int rc = ReadMessage(fd, parser, deadline, h, b);
        if (rc != TARNLINK_OK)
            return rc;
        if (!h.is_reply() || h.id != id)
            continue;
        std::span<const uint8_t> p;
        if (h.type != type || !wire::SplitReply(b, status, p))
            return TARNLINK_ERR_PROTOCOL;
        payload.assign(p.begin(), p.end());
        return TARNLINK_OK;
    }
}

bool ReceiveDatagram(int fd, wire::Header& header, std::vector<uint8_t>& body, sockaddr_in* from)
{
    uint8_t buf[wire::kHeaderSize + wire::kMaxProbeBody];
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), &len);
    if (n <= 0)
        return false;
    wire::Parser parser(wire::kMaxProbeBody);
    parser.Append(buf, size_t(n));
    std::span<const uint8_t> b;
    if (parser.Next(header, b) != wire::Parser::kMessage)
        return false;
    body.assign(b.begin(), b.end());
    if (from)
        *from = addr;
    return true;
}

}  // namespace tarnlink::net
