// One K2V connection after its handshake: linkcore's connection (reader
// thread, replies to waiting requests, pushes, heartbeats, loss) under the
// K2V rules and the library's attributes. A live stream's link reads in
// gathers when TARNLINK_ATTR_RECEIVE_GATHER_MS is set.
#pragma once

#include "net.h"
#include "wire.h"

#include <functional>
#include <memory>

namespace tarnlink {

class Link : public talvoro::linkcore::Link {
public:
    using PushHandler = std::function<void(const wire::Header&, std::span<const uint8_t>)>;

    // fd is connected; parser holds what the handshake read beyond its reply.
    Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed, bool gather = false);
    // A message that has no reply.
    int Send(uint16_t type, std::span<const uint8_t> body) { return Post(0, type, body); }
};

class MediaStream;

// Connects a media connection and exchanges its first message (an attach
// of the given type); on success the reply's payload and the started link,
// whose pushes and end go to the stream while it lives (read in gathers
// when gather is set).
int OpenMediaLink(const std::string& host, uint16_t port, uint16_t type, std::span<const uint8_t> body,
                  std::weak_ptr<MediaStream> stream, std::vector<uint8_t>* payload, std::shared_ptr<Link>* link,
                  bool gather = false);

}  // namespace tarnlink
