// One TCP connection to a device (or to the rendezvous service): the
// handshake exchanges before it runs, then linkcore's connection (reader
// thread, replies to waiting requests, pushes, heartbeats, loss) under the
// KXP2P rules and the library's attributes.
#pragma once

#include "io.h"
#include "wire.h"

#include <functional>
#include <memory>

namespace kxp2plink {

// A connection to host:port within the connect time-out; -1 with
// CONNECT (or NO_RESOURCE) in *error.
int Dial(const std::string& host, uint16_t port, int* error);

class Link : public talvoro::linkcore::Link {
public:
    // fd is connected; parser holds what the handshake read beyond its reply.
    Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed);

    // Sends a request and waits up to the command time-out for its reply:
    // the device's status (payload filled on 0), or the library's error.
    int Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload);
    template <class M>
    int Ask(const M& m, std::vector<uint8_t>* payload = nullptr)
    {
        return Request(M::kType, wire::Body(m), payload);
    }
    // A push of ours (no reply).
    template <class M>
    int Push(const M& m)
    {
        return Post(wire::kPush, M::kType, wire::Body(m));
    }
    int EndStream() { return Post(wire::kPush, wire::kStreamEnd, {}); }
};

// A media connection (live, playback, talk, download, upload): connects,
// exchanges its first request, and on status 0 starts a link whose pushes
// and end go to the handlers. Returns the device's status or the
// library's error; *payload is the reply's payload.
int OpenMediaLinkRaw(const std::string& host, uint16_t port, uint16_t type, std::span<const uint8_t> body,
                     Link::PushHandler on_push, Link::ClosedHandler on_closed, std::vector<uint8_t>* payload,
                     std::shared_ptr<Link>* link);
template <class M>
int OpenMediaLink(const std::string& host, uint16_t port, const M& first, Link::PushHandler on_push,
                  Link::ClosedHandler on_closed, std::vector<uint8_t>* payload, std::shared_ptr<Link>* link)
{
    return OpenMediaLinkRaw(host, port, M::kType, wire::Body(first), std::move(on_push), std::move(on_closed),
                            payload, link);
}

}  // namespace kxp2plink
