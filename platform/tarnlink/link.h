// One TCP connection to a device after its handshake: a reader thread that
// matches replies to waiting requests, hands pushes to a handler (on the
// reader thread), sends heartbeats when idle and declares the peer lost
// when nothing was heard for three heartbeat intervals.
//
// A gathering link (a live stream's) reads its pushes in gathers: after
// handing on what arrived it sleeps until the receive gather time
// (TARNLINK_ATTR_RECEIVE_GATHER_MS) since its last wake has passed, then
// reads all that came meanwhile: one wake for many pushes. The wait ends at
// once for a stop and for a request that waits for its reply, and never
// runs past the next heartbeat; while a request is pending it is not entered.
#pragma once

#include "net.h"
#include "wire.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnlink {

class Link : public std::enable_shared_from_this<Link> {
public:
    using PushHandler = std::function<void(const wire::Header&, std::span<const uint8_t>)>;
    // Called once on the reader thread when the connection ends by itself
    // (not after Close), with the TARNLINK_ERR_* of the cause.
    using ClosedHandler = std::function<void(int error)>;

    // fd is connected; parser holds what the handshake read beyond its reply.
    Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed, bool gather = false);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void Start();
    // Sends a request and waits up to the command time-out for its reply.
    // TARNLINK_OK gives the device's status in *status and its payload.
    // On the reader thread (a handler's request) it only sends: the reply
    // can only be read by that thread once the handler has returned, so
    // TARNLINK_OK then says the request went out (status 0, no payload)
    // and the reply is dropped when it comes.
    int Request(uint16_t type, std::span<const uint8_t> body, int32_t* status, std::vector<uint8_t>* payload);
    // A message that has no reply.
    int Send(uint16_t type, std::span<const uint8_t> body);
    // Ends the connection. From another thread it waits for the reader
    // (so no handler runs after the return); from the reader thread itself
    // (a handler closing its own link) it returns at once.
    void Close();
    bool alive() const { return !stop_.load(); }

private:
    struct Pending {
        bool done = false;
        int error = TARNLINK_OK;
        int32_t status = 0;
        std::vector<uint8_t> payload;
    };

    void Run();
    void Dispatch(const wire::Header& h, std::span<const uint8_t> body);
    void FailPending(int error);
    // Sleeps until until_ms (NowMs) unless stopped or a request is or
    // becomes pending.
    void WaitToGather(int64_t until_ms);
    bool Write(const std::vector<uint8_t>& msg);

    int fd_;
    wire::Parser parser_;
    PushHandler on_push_;
    ClosedHandler on_closed_;
    net::Waker waker_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};
    const bool gather_;
    std::atomic<bool> gathering_{false};  // the reader sleeps in WaitToGather
    std::mutex write_mu_;
    std::mutex mu_;  // guards pending_, next_id_
    std::condition_variable cv_;
    std::map<uint32_t, Pending*> pending_;
    uint32_t next_id_ = 1;
    std::atomic<int64_t> last_tx_ms_{0};
    std::atomic<std::thread::id> reader_id_{};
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
