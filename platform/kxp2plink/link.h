// One TCP connection to a device (or to the rendezvous service): the
// handshake exchanges before it runs, then a reader thread that matches
// replies to waiting requests, hands pushes to a handler on the reader
// thread, sends heartbeats when idle and declares the peer lost when
// nothing was heard for three heartbeat intervals.
#pragma once

#include "io.h"
#include "wire.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kxp2plink {

// A connection to host:port within the connect time-out; -1 with
// CONNECT (or NO_RESOURCE) in *error.
int Dial(const std::string& host, uint16_t port, int* error);

class Link : public std::enable_shared_from_this<Link> {
public:
    using PushHandler = std::function<void(const wire::Header&, std::span<const uint8_t>)>;
    // Once, on the reader thread, when the connection ends by itself (not
    // after Close), with the KXP2PLINK_ERR_* of the cause.
    using ClosedHandler = std::function<void(int error)>;

    // fd is connected; parser holds what the handshake read beyond its reply.
    Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void Start();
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
        return Write(wire::Push(m)) ? KXP2PLINK_OK : KXP2PLINK_ERR_CONNECTION_LOST;
    }
    int EndStream() { return Write(wire::Message(wire::kPush, wire::kStreamEnd, 0, {})) ? 0 : KXP2PLINK_ERR_CONNECTION_LOST; }
    // Ends the connection. From another thread it waits for the reader (no
    // handler runs after the return); from the reader thread itself (a
    // handler closing its own link) it returns at once.
    void Close();
    bool alive() const { return !stop_.load(); }

private:
    struct Pending {
        bool done = false;
        int error = KXP2PLINK_OK;
        int32_t status = 0;
        std::vector<uint8_t> payload;
    };

    void Run();
    void Dispatch(const wire::Header& h, std::span<const uint8_t> body);
    void FailPending(int error);
    bool Write(const std::vector<uint8_t>& msg);

    int fd_;
    wire::Parser parser_;
    PushHandler on_push_;
    ClosedHandler on_closed_;
    sockets::Waker waker_;
    std::mutex thread_mu_;  // Close may come from the reader and a user at once
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};
    std::mutex write_mu_;
    std::mutex mu_;  // guards pending_, next_id_
    std::condition_variable cv_;
    std::map<uint32_t, Pending*> pending_;
    uint32_t next_id_ = 1;
    std::atomic<int64_t> last_tx_ms_{0};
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
