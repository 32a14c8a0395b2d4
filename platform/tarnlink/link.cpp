/*
 * Fits linkcore's connection to K2V and opens the media connections of streams. OpenMediaLink
 * attaches first and builds the link only when that succeeded, so a refused attach starts no
 * reader thread. From then on the reader hands pushes and the end of the link to the stream.
 */
#include "link.h"

#include "library.h"
#include "stream.h"

namespace tarnlink {

namespace {

const talvoro::linkcore::LinkRules& Rules()
{
    // Holds the addresses of the attributes, not copies, so values set later show through.
    static const talvoro::linkcore::LinkRules rules = {
        net::kRules, &Attrs().connect_ms, &Attrs().command_ms, &Attrs().heartbeat_ms, &Attrs().receive_gather_ms,
        true,
    };
    return rules;
}

}  // namespace

Link::Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed, bool gather)
    : talvoro::linkcore::Link(
          Rules(), fd, std::move(parser),
          [on_push = std::move(on_push)](const talvoro::linkcore::Header& h, std::span<const uint8_t> body) {
              if (on_push)
                  on_push(wire::Header{h}, body);
          },
          std::move(on_closed), gather)
{
}

int OpenMediaLink(const std::string& host, uint16_t port, uint16_t type, std::span<const uint8_t> body,
                  std::weak_ptr<MediaStream> stream, std::vector<uint8_t>* payload, std::shared_ptr<Link>* link,
                  bool gather)
{
    int fd = -1;
    wire::Parser parser(wire::kMaxMediaBody);
    const int rc = talvoro::linkcore::Attach(Rules(), host, port, wire::kMaxMediaBody, type, body, payload, &fd, &parser);
    if (rc != TARNLINK_OK)
        return rc;
    *link = std::make_shared<Link>(
        fd, std::move(parser),
        [stream](const wire::Header& h, std::span<const uint8_t> b) {
            // The stream owns the link, so a strong pointer here would keep both alive forever.
            // The lock holds the stream through this one push.
            if (auto s = stream.lock())
                s->OnPush(h, b);
        },
        [stream](int) {
            if (auto s = stream.lock())
                s->OnLinkEnded();
        },
        gather);
    (*link)->Start();
    return TARNLINK_OK;
}

}  // namespace tarnlink
