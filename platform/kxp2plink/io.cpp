/*
 * Binds linkcore's blocking message read and its request-and-reply exchange to the KXP2P format
 * and result codes, so callers need not pass the rules themselves.
 */
#include "io.h"

namespace kxp2plink {

namespace {
bool IsReply(const wire::Header& h) { return h.kind == wire::kReply; }
bool IsRequest(const wire::Header& h) { return h.kind == wire::kRequest; }
}  // namespace

// Entries are matched by position. The nine result codes at the end share one enum and some
// repeat, so a swapped pair would still compile but report the wrong failure.
const talvoro::linkcore::WireRules kWireRules = {
    wire::kFormat, wire::kHeartbeat, wire::kReply, IsReply, IsRequest,
    {KXP2PLINK_OK, KXP2PLINK_ERR_CONNECTION_LOST, KXP2PLINK_ERR_CONNECTION_LOST, KXP2PLINK_ERR_CONNECTION_LOST,
     KXP2PLINK_ERR_TIMEOUT, KXP2PLINK_ERR_PROTOCOL, KXP2PLINK_ERR_PROTOCOL, KXP2PLINK_ERR_CONNECT,
     KXP2PLINK_ERR_NO_RESOURCE},
};

int ReadMessage(int fd, wire::Parser& parser, Clock::time_point deadline, wire::Header& header,
                std::vector<uint8_t>& body)
{
    return talvoro::linkcore::ReadMessage(kWireRules, fd, parser, deadline, header, body);
}

int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t* status, std::vector<uint8_t>* payload)
{
    return talvoro::linkcore::Exchange(kWireRules, fd, parser, type, id, body, timeout_ms, status, payload);
}

}  // namespace kxp2plink
