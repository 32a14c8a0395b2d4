#include "io.h"

namespace kxp2plink {

int ReadMessage(int fd, wire::Parser& parser, Clock::time_point deadline, wire::Header& header,
                std::vector<uint8_t>& body)
{
    for (;;) {
        std::span<const uint8_t> b;
        switch (parser.Next(header, b)) {
        case wire::Parser::kMessage:
            body.assign(b.begin(), b.end());
            return KXP2PLINK_OK;
        case wire::Parser::kWrongVersion:
        case wire::Parser::kBadMagic:
        case wire::Parser::kTooLong:
            return KXP2PLINK_ERR_PROTOCOL;
        case wire::Parser::kNeedMore:
            break;
        }
        const int left = sockets::MsLeft(deadline);
        if (left == 0)
            return KXP2PLINK_ERR_TIMEOUT;
        uint8_t buf[64 * 1024];
        size_t n = 0;
        switch (sockets::ReadSome(fd, left, buf, sizeof buf, &n)) {
        case sockets::kRead:
            parser.Append(buf, n);
            break;
        case sockets::kTimeout:
            return KXP2PLINK_ERR_TIMEOUT;
        case sockets::kClosed:
        case sockets::kError:
            return KXP2PLINK_ERR_CONNECTION_LOST;
        }
    }
}

int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t* status, std::vector<uint8_t>* payload)
{
    if (!sockets::SendAll(fd, wire::Message(wire::kRequest, type, id, body), timeout_ms))
        return KXP2PLINK_ERR_CONNECTION_LOST;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        wire::Header h;
        std::vector<uint8_t> b;
        const int rc = ReadMessage(fd, parser, deadline, h, b);
        if (rc != KXP2PLINK_OK)
            return rc;
        if (h.kind != wire::kReply || h.id != id)
            continue;
        std::span<const uint8_t> p;
        if (h.type != type || !wire::SplitReply(b, *status, p))
            return KXP2PLINK_ERR_PROTOCOL;
        payload->assign(p.begin(), p.end());
        return KXP2PLINK_OK;
    }
}

}  // namespace kxp2plink
