/*
 * Binds the shared linkcore connection code to this protocol's wire rules and to the library's
 * connect, command and heartbeat times. A media connection opens in two stages: a blocking
 * exchange of its first request on a new socket, then a running Link that takes over that socket
 * and its parser.
 */
#include "link.h"

#include "library.h"

namespace kxp2plink {

namespace {

const talvoro::linkcore::LinkRules& Rules()
{
    static const talvoro::linkcore::LinkRules rules = {
        kWireRules, &Attrs().connect_ms, &Attrs().command_ms, &Attrs().heartbeat_ms, nullptr, false,
    };
    return rules;
}

}  // namespace

int Dial(const std::string& host, uint16_t port, int* error)
{
    return talvoro::linkcore::Dial(kWireRules, host, port, Attrs().connect_ms, error);
}

Link::Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed)
    : talvoro::linkcore::Link(Rules(), fd, std::move(parser), std::move(on_push), std::move(on_closed))
{
}

int Link::Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload)
{
    int32_t status = 0;
    const int rc = talvoro::linkcore::Link::Request(type, body, &status, payload);
    // Two results fold into one int: a library error wins, and the device's status counts once the
    // exchange itself has succeeded.
    return rc != KXP2PLINK_OK ? rc : status;
}

int OpenMediaLinkRaw(const std::string& host, uint16_t port, uint16_t type, std::span<const uint8_t> body,
                     Link::PushHandler on_push, Link::ClosedHandler on_closed, std::vector<uint8_t>* payload,
                     std::shared_ptr<Link>* link)
{
    int fd = -1;
    wire::Parser parser(wire::kMaxMediaBody);
    const int rc = talvoro::linkcore::Attach(Rules(), host, port, wire::kMaxMediaBody, type, body, payload, &fd, &parser);
    if (rc != KXP2PLINK_OK)
        return rc;
    *link = std::make_shared<Link>(fd, std::move(parser), std::move(on_push), std::move(on_closed));
    (*link)->Start();
    return KXP2PLINK_OK;
}

}  // namespace kxp2plink
