// Servolith: a small HTTP server that hands the requests for a registered
// resource name to a handler function. Stand-in on libmicrohttpd.
//
//   IWebem* web = Servolith("127.0.0.1", "7777", "./");
//   web->RegisterHandler("Schedora", handler, context);
//   web->Run();              // on its own thread; returns after ServolithDestroy
//   ServolithDestroy(web);   // from another thread
//
// Only registered resources are served: "/<name>" exactly, query ignored
// (or every path below "/<name>/" for a name registered as "<name>/").
// Nothing below the document root is ever served as a file; any other path
// answers 404. Every request runs through the guards of ServolithLimits
// first (body cap, Origin refusal, Host check), so a handler sees only
// requests that passed them. A connection whose first byte cannot begin an
// HTTP request (a TLS handshake, say) is closed at once, and one whose
// request does not arrive whole within the request deadline is closed then,
// however busily it trickles. The listener is deferred (TCP_DEFER_ACCEPT):
// a connection that sends nothing is accepted only after a second, and one
// whose request is there when it is accepted is handed over at once, ahead
// of any silent one.
#pragma once

#include <sys/socket.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace servolith {

// What a handler may read of one request. Valid only during the handler call.
class IRequest {
public:
    // The body bytes (not zero-terminated) and their count; null and 0 when
    // the request carried no body.
    virtual const char* GetBody(size_t* length) const = 0;
    // A request header by name (case-insensitive), or null.
    virtual const char* GetHeader(const char* name) const = 0;
    // The path as sent, without the query ("/subscription/ab12").
    virtual const char* GetPath() const = 0;
    // The peer's address (IPv4 or IPv6), as the connection came.
    virtual const sockaddr* GetPeer() const = 0;
    // The user holding the other end of the (loopback) connection, asked
    // of the kernel once a connection: its peer cannot change, and the
    // question costs several system calls. nullopt when it cannot be
    // found; the next request of the connection asks again.
    virtual std::optional<uid_t> PeerOwner() const = 0;
    // Answers this status instead of 200, with the reply text if any.
    virtual void SetStatus(unsigned status) = 0;
    // Adds a header to the answer (Allow with a 405, say). Name and value
    // are copied; texts holding a line break are dropped.
    virtual void AddHeader(const char* name, const char* value) = 0;

protected:
    ~IRequest() = default;
};

// Called on a server thread for each request of its resource, with the
// HTTP method (as sent) and the address of the reply pointer. The handler
// may store a zero-terminated reply text there, in a block it allocated;
// the server sends it as the body (200 unless the handler set another
// status), without copying it, and once the answer is out (or its
// connection gone) calls the handler once more, on a server thread, with
// request and method null and the same reply address, so that the
// handler frees its block. No text means an empty 200 answer. The
// return value is ignored. Handlers of one resource may run concurrently.
using RequestHandler = int (*)(IRequest* request, void* context, const char* method, char** reply);

struct ServolithLimits {
    // Larger bodies answer 413 without reaching the handler.
    size_t max_body_bytes = 1024 * 1024;
    // Connections at once, waiting for their request or being served; more
    // are closed as they come, unless more than half of the slots hold
    // connections that have sent nothing yet: then the one silent longest
    // gives its slot to the newcomer. Once three quarters are taken, a
    // connection waiting for its request keeps its slot 500 ms at most
    // (with a request deadline set). Well above the threads: a connection
    // that waits costs a descriptor, not a thread.
    unsigned connection_limit = 256;
    // An idle connection is closed after this many seconds.
    unsigned connection_timeout_s = 10;
    // A whole request (request line, headers and body) must have arrived
    // this many milliseconds after its connection was accepted, or after
    // the previous answer; a client that trickles its request in loses the
    // connection. Time in the handler does not count. 0: no deadline.
    unsigned request_deadline_ms = 5000;
    // Server threads (handlers run on these).
    unsigned threads = 4;
    // Served connections at once from one address; more are closed as
    // they come. 0: no limit but connection_limit.
    unsigned per_address_limit = 0;
    // Requests carrying an Origin header come from a web page: 403.
    bool refuse_origin = true;
    // Only Host values naming the loopback interface (127.0.0.1, localhost,
    // [::1], with or without a port) are served; others, and a missing
    // Host, answer 403. Guards a loopback server against DNS rebinding.
    bool loopback_host_only = true;
};

class IWebem {
public:
    // Registers (or replaces) the handler of a resource name. False for an
    // empty name or one holding '/' anywhere but at its end; "name/"
    // serves every path below "/name/" (not "/name" itself).
    virtual bool RegisterHandler(const char* resource, RequestHandler handler, void* context) = 0;
    // Blocks the calling thread until ServolithDestroy.
    virtual void Run() = 0;
    // The port the server listens on (useful with port "0").
    virtual uint16_t Port() const = 0;

protected:
    virtual ~IWebem() = default;
    friend void ServolithDestroy(IWebem* instance);
};

// Starts listening on address (a numeric IPv4 or IPv6 address) and port
// (decimal text; "0" picks a free port). The document root is kept but
// never served. Null when the address or port is malformed or the socket
// cannot be bound (errno tells why).
IWebem* Servolith(const char* address, const char* port, const char* document_root);
IWebem* Servolith(const char* address, const char* port, const char* document_root, const ServolithLimits& limits);

// Stops listening, waits for running handler calls and for Run to return,
// and frees the instance. When Run has not been entered yet, the instance
// is freed by that later Run call instead, which then returns at once; so
// the thread that runs the loop may start late. Null is ignored.
void ServolithDestroy(IWebem* instance);

}  // namespace servolith
