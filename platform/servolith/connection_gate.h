// The front door of the server: it accepts connections itself, drops those
// that do not start like an HTTP request, and hands the others to
// libmicrohttpd; from then on it holds each connection to a deadline for
// one whole request (request line, headers and body), which libmicrohttpd
// does not know (its time-out is for idleness only, and a client that
// sends one header line every few seconds is never idle).
//
// A connection whose first bytes are there when it is accepted (a client
// that sent its request at once and waited in the backlog) is handed over
// then, without a turn through the gate's watch; accepts come in batches
// between the other events, so a stream of new connections cannot hold up
// those whose requests have come.
//
// Threads: one of its own (accepting, classifying, the deadline sweep); the
// hooks Started, Closed, HandlerBegins/Ends and RequestEnds run on the
// server's threads. A connection past its deadline, started by the
// server or still waiting for it to start, is shut down (both directions) through a duplicate of its socket that the gate keeps until
// the server reports it closed, so the descriptor can never name another
// socket by then. A socket the server closes without ever starting it is
// noticed by the sweep (its number no longer names the duplicate's socket)
// and the duplicate closed, so that it cannot hold the connection open.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace servolith {

struct GateLimits {
    // Connections at once: waiting for their first byte, and served.
    unsigned connection_limit = 256;
    // A request must have arrived whole this long after its connection was
    // accepted (or after the previous answer was handed over); time spent
    // in the handler does not count. 0: no deadline.
    unsigned request_deadline_ms = 5000;
    // Once three quarters of the slots are taken, a connection that has
    // sent nothing of its request (waiting for its first byte, for its next
    // request, or for its answer to be taken) keeps its slot only this
    // long: idle sockets must not keep requests out for a whole deadline.
    // A request under way keeps the whole deadline.
    unsigned idle_when_short_ms = 500;
    // The server's threads. It gives a handed-over socket to the thread its
    // number names (number mod threads), so the gate hands each connection
    // over under a number that names the thread serving the fewest.
    unsigned threads = 1;
};

class ConnectionGate {
public:
    // One served connection, from the hand-over until the server closes it.
    static constexpr uint64_t kUnsampled = ~uint64_t(0);
    struct Tracked {
        int watch = -1;  // a duplicate of the socket, for the shutdown
        unsigned thread = 0;  // the server thread its number names
        std::atomic<int64_t> phase_start_ms{0};  // the current request's clock
        std::atomic<bool> in_handler{false};
        // From the handler's end until the answer is out: the request is
        // whole, the connection waits for its client to take the answer.
        std::atomic<bool> answering{false};
        // The bytes the socket had received when the current request's
        // clock started; a request is under way once more have come. 0 for
        // the first request, which was handed over for its first bytes;
        // kUnsampled after a request ended, until the gate first looks (a
        // look costs a system call, which every request would pay).
        std::atomic<uint64_t> phase_bytes{0};
        bool shut = false;  // under the gate's mutex
        // The user holding the other end once found (IRequest::PeerOwner),
        // -1 before.
        std::atomic<int64_t> peer_owner{-1};
    };

    // hand_over passes a socket to the server (which closes it in any case)
    // and answers whether the server took it.
    using HandOver = std::function<bool(int fd, const sockaddr* addr, socklen_t len)>;

    ConnectionGate(int listen_fd, const GateLimits& limits, HandOver hand_over);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    bool Start();
    // Stops accepting and closes the connections not yet handed over.
    // Served connections stay until the server closes them.
    void Stop();

    // The server's connection hooks. Started answers the tracking record of
    // a socket that was handed over (null for any other).
    Tracked* Started(int fd);
    void Closed(Tracked* tracked);
    static void HandlerBegins(Tracked* tracked);
    static void HandlerEnds(Tracked* tracked);
    // An answer was sent: the next request on the connection starts its clock.
    static void RequestEnds(Tracked* tracked);

private:
    struct Pending {
        int64_t accepted_ms = 0;
        uint64_t serial = 0;  // its place in order_
        sockaddr_storage addr{};
        socklen_t len = 0;
    };

    void Loop();
    // Accepts at most a batch, so that a stream of connections does not
    // keep the gate from the requests that have come.
    void AcceptSome(int64_t now);
    void Classify(int fd);
    void Drop(int fd);
    // Takes a pending connection out of the gate's watch.
    Pending Unwatch(int fd);
    void Give(int fd, const Pending& p);
    // The server thread serving the fewest connections. Under mutex_.
    unsigned LeastLoadedThread();
    void Sweep(int64_t now);
    // With every slot taken: closes the connection that has waited longest
    // for its first byte, when more than half of the slots wait so (one
    // whose bytes have come meanwhile is handed over instead). True when a
    // slot came free.
    bool EvictSilent();
    // With every slot taken, for a newcomer whose whole request has come:
    // shuts the served connection that has sent nothing of its request for
    // longest, else the one whose request has been under way longest (not
    // one in its handler). True when a slot came free.
    bool EvictServed();
    // Whether a served connection has sent something of its current
    // request (an answer not yet taken counts as nothing).
    // A connection not looked at since its last request ended is counted
    // from this look on, and taken as under way until the next.
    static bool RequestUnderWay(Tracked& t);
    // The oldest pending connection (stale entries of order_ dropped), or -1.
    int OldestPending();
    // Closes and deletes a record taken out of handed_ or live_, keeping
    // shut_ its count of shut records. Under mutex_.
    void Forget(Tracked* t);
    // Forgets the handed-over sockets that the server closed without
    // starting them (refused after it took them). Under mutex_.
    void DropUnstarted();
    size_t Count();

    const int listen_fd_;
    const GateLimits limits_;
    const HandOver hand_over_;
    int epoll_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;

    // Gate thread only. order_ holds the pending connections in the order
    // they came, and entries of those gone since (their serial no longer
    // matches), dropped as they reach the front.
    std::map<int, Pending> pending_;
    std::deque<std::pair<uint64_t, int>> order_;
    uint64_t next_serial_ = 0;
    bool listening_ = true;
    int64_t resume_accept_ms_ = 0;

    std::mutex mutex_;  // handed_, live_, shut_, and each record's shut flag
    std::map<int, Tracked*> handed_;  // handed over, not yet started
    std::set<Tracked*> live_;
    // Live connections shut and not yet closed by the server: their slots
    // are free already.
    size_t shut_ = 0;
};

int64_t SteadyMs();

}  // namespace servolith
