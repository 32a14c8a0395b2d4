// RTSP 1.0 text on the wire (RFC 2326): stream addresses, requests,
// replies, the Transport and Session headers, and the reader that splits a
// TCP byte stream into RTSP messages and interleaved RTP/RTCP frames.
//
// Everything here reads untrusted bytes from the camera: sizes are capped,
// a malformed message is reported, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevicam {

// rtsp://[user[:password]@]host[:port][/path]. host may be [IPv6].
struct RtspUrl {
    std::string host;       // without brackets
    uint16_t port = 554;
    std::string user;       // percent-decoded userinfo, when the text had one
    std::string password;
    std::string request_uri;  // the text as given, less its userinfo: what requests carry
};

// False for another scheme, an empty host, a bad port, or a character that
// cannot stand in a request line (space, control characters).
bool ParseRtspUrl(std::string_view text, RtspUrl* out);

// Caps on what is read from the peer.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 256 * 1024;

struct RtspMessage {
    bool is_request = false;  // a request from the server (e.g. ANNOUNCE); replies otherwise
    int status = 0;           // replies
    std::string method;       // requests
    std::string uri;          // requests
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or null.
    const std::string* Header(std::string_view name) const;
    std::vector<const std::string*> AllHeaders(std::string_view name) const;
    // CSeq, or -1 when missing or not a number.
    int CSeq() const;
};

enum class ParseStatus { kNeedMore, kDone, kBad };

// Reads one message from the start of data: the start line, headers and a
// body of Content-Length bytes. On kDone *consumed is its size.
ParseStatus ParseRtspMessage(const uint8_t* data, size_t size, size_t* consumed, RtspMessage* out);

// Session: <id>[;timeout=<seconds>]. timeout 0 when not given.
struct SessionHeader {
    std::string id;
    int timeout = 0;
};
bool ParseSessionHeader(std::string_view value, SessionHeader* out);

// The parts of a Transport reply that the client uses.
struct TransportHeader {
    bool tcp = false;  // RTP/AVP/TCP
    int interleaved[2] = {-1, -1};
    int server_port[2] = {0, 0};
    std::string source;
};
bool ParseTransportHeader(std::string_view value, TransportHeader* out);

// True when a Public header lists the method.
bool PublicHasMethod(const RtspMessage& reply, std::string_view method);

// Builds a request. headers: already formatted "Name: value" lines without
// line ends. Values come from this library or were checked for line breaks.
std::string BuildRequest(std::string_view method, std::string_view uri, int cseq,
                         const std::vector<std::string>& headers);

// Splits the TCP stream of an RTSP connection: "$" channel length payload
// frames (RFC 2326 10.12) and RTSP messages, in arrival order.
class InterleaveReader {
public:
    struct Item {
        enum Kind { kNone, kFrame, kMessage, kBad } kind = kNone;
        uint8_t channel = 0;
        uint8_t* data = nullptr;  // kFrame: the payload, valid until the next Feed or Next
        size_t size = 0;
        RtspMessage message;      // kMessage
    };

    // Room for at least n more bytes; write into WritePtr(), then Commit(n).
    uint8_t* Reserve(size_t n);
    void Commit(size_t n) { end_ += n; }
    void Feed(const uint8_t* data, size_t size);
    // The next whole item, kNone when more bytes are needed, kBad when the
    // stream is not RTSP (then the connection must close: it cannot resync).
    Item Next();
    size_t Buffered() const { return end_ - begin_; }

private:
    std::vector<uint8_t> buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace brevicam
