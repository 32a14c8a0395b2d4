// Blocking reads of KXP2P messages with a deadline, and one request with
// its reply (linkcore's, under the KXP2P rules): the handshakes of both
// peers, before a connection gets a reader of its own.
#pragma once

#include "wire.h"

#include <linkcore/connection.h>
#include <sockets.h>

namespace kxp2plink {

namespace sockets = talvoro::sockets;
using sockets::Clock;

// The KXP2P framing and result codes of linkcore's byte stream.
extern const talvoro::linkcore::WireRules kWireRules;

// Reads until the parser yields one message, the stream breaks or the
// deadline passes: 0 with header and a copy of the body, or TIMEOUT,
// CONNECTION_LOST or PROTOCOL (framing broken or another version).
int ReadMessage(int fd, wire::Parser& parser, Clock::time_point deadline, wire::Header& header,
                std::vector<uint8_t>& body);
// Sends a request and waits for the reply of its type and id (pushes that
// come first are skipped): 0 with the reply's status and payload, or a
// read error as ReadMessage.
int Exchange(int fd, wire::Parser& parser, uint16_t type, uint32_t id, std::span<const uint8_t> body,
             int timeout_ms, int32_t* status, std::vector<uint8_t>* payload);
template <class M>
int Exchange(int fd, wire::Parser& parser, const M& m, uint32_t id, int timeout_ms, int32_t* status,
             std::vector<uint8_t>* payload)
{
    return Exchange(fd, parser, M::kType, id, wire::Body(m), timeout_ms, status, payload);
}

}  // namespace kxp2plink
