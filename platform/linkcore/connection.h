// One TCP connection of a device link after its handshake: a reader thread
// that matches replies to waiting requests, hands pushes to a handler (on
// the reader thread), sends heartbeats when idle and declares the peer lost
// when nothing was heard for three heartbeat intervals. Before it runs, the
// blocking helpers below carry the handshake.
//
// A gathering link (a live stream's) reads its pushes in gathers: after
// handing on what arrived it sleeps until the gather time since its last
// wake has passed, then reads all that came meanwhile: one wake for many
// pushes. The wait ends at once for a stop and for a request that waits for
// its reply, and never runs past the next heartbeat; while a request is
// pending it is not entered. A gather is made shorter (GatherFor) when what
// it would bring, at the rate of the last one, could fill the socket's
// receive buffer: a sender facing a full window waits for the reader, and
// the kernel grows a buffer only from what the reader takes.
#pragma once

#include "frame.h"

#include <sockets.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace talvoro::linkcore {

using talvoro::sockets::Clock;

// What one read of a link takes at most.
constexpr size_t kReadChunk = 64 * 1024;

// What a link's protocol says: its framing, how a reply and a request
// look, and the library's result codes.
struct WireRules {
    Format format;
    uint16_t heartbeat;  // the type of a heartbeat request
    uint8_t reply_kind;  // the kind byte of our replies
    bool (*is_reply)(const Header&);
    bool (*is_request)(const Header&);  // a request of the peer's that wants a reply
    struct Codes {
        int ok;
        int stopped;      // a request on a closed link, or cut by Close
        int send;         // the peer took nothing for a whole command time-out
        int lost;         // the stream closed or failed
        int timeout;      // no reply in time, or the peer fell silent
        int protocol;     // framing or a reply broken
        int version;      // the peer speaks another version
        int connect;      // nobody answered the connect
        int no_resource;  // no socket to connect with
    } codes;
};

// The same with the library's time-outs, read at each use.
struct LinkRules : WireRules {
    const std::atomic<int>* connect_ms;
    const std::atomic<int>* command_ms;
    const std::atomic<int>* heartbeat_ms;
    const std::atomic<int>* gather_ms;  // null: the library never gathers
    // A request from the reader thread (a handler's) only goes out: its
    // reply could only be read by that very thread. Without this it waits
    // for its time-out.
    bool send_only_on_reader;
};

// The gather shorter than asked never goes below this (or below what was
// asked, when that is shorter).
constexpr int kShortestGatherMs = 100;

// The next gather (ms) of a link asked to gather for `asked` ms, whose last
// round read round_bytes that came over interval_ms, with a receive buffer
// of rcvbuf bytes: as long as asked, but so that the bytes it brings at that
// rate stay within a third of the buffer (a key frame arrives on top of the
// average; the window is less than the buffer); never below the shortest
// gather. Without a measured interval or buffer, or after a gather that
// brought half a buffer (the window may have held the device back), the
// shortest.
int GatherFor(int asked, size_t round_bytes, int64_t interval_ms, int rcvbuf);

// A connected TCP socket, or -1 with *error set to connect or no_resource.
int Dial(const WireRules& rules, const std::string& host, uint16_t port, int timeout_ms, int* error);
// Reads until the parser yields one message (or fails, or the deadline
// passes): ok with header and a copy of the body, or timeout, lost,
// protocol or version.
int ReadMessage(const WireRules& rules, int fd, Parser& parser, Clock::time_point deadline, Header& header,
                std::vector<uint8_t>& body);
// Sends a request and waits for the reply of the same type and id; pushes
// that arrive first are skipped. ok with the reply's status and payload,
// send when it could not go out, or a read error as ReadMessage.
int Exchange(const WireRules& rules, int fd, Parser& parser, uint16_t type, uint32_t id,
             std::span<const uint8_t> body, int timeout_ms, int32_t* status, std::vector<uint8_t>* payload);
// Connects a media connection and exchanges its first request (id 1): ok
// with the socket and the parser holding what came beyond the reply, the
// device's status when it refused, or the error.
int Attach(const LinkRules& rules, const std::string& host, uint16_t port, uint32_t max_body, uint16_t type,
           std::span<const uint8_t> body, std::vector<uint8_t>* payload, int* fd, Parser* parser);

class Link : public std::enable_shared_from_this<Link> {
public:
    using PushHandler = std::function<void(const Header&, std::span<const uint8_t>)>;
    // Called once on the reader thread when the connection ends by itself
    // (not after Close), with the code of the cause.
    using ClosedHandler = std::function<void(int error)>;

    // fd is connected; parser holds what the handshake read beyond its reply.
    Link(const LinkRules& rules, int fd, Parser parser, PushHandler on_push, ClosedHandler on_closed,
         bool gather = false);
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void Start();
    // Sends a request and waits up to the command time-out for its reply:
    // ok gives the device's status in *status and its payload.
    int Request(uint16_t type, std::span<const uint8_t> body, int32_t* status, std::vector<uint8_t>* payload);
    // A message that has no reply.
    int Post(uint8_t kind, uint16_t type, std::span<const uint8_t> body);
    // Ends the connection. From another thread it waits for the reader
    // (so no handler runs after the return); from the reader thread itself
    // (a handler closing its own link) it returns at once.
    void Close();
    bool alive() const { return !stop_.load(); }

private:
    struct Pending {
        bool done = false;
        int error = 0;
        int32_t status = 0;
        std::vector<uint8_t> payload;
    };

    void Run();
    void Dispatch(const Header& h, std::span<const uint8_t> body);
    void DispatchParsed();
    void FailPending(int error);
    // Sleeps until until_ms (NowMs) unless stopped or a request is or
    // becomes pending.
    void WaitToGather(int64_t until_ms);
    bool Write(const std::vector<uint8_t>& msg);

    const LinkRules& rules_;
    int fd_;
    Parser parser_;
    PushHandler on_push_;
    ClosedHandler on_closed_;
    talvoro::sockets::Waker waker_;
    std::mutex thread_mu_;  // Close may come from the reader and a user at once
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

}  // namespace talvoro::linkcore
