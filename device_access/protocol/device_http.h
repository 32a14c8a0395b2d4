// The device access library's own small HTTP/1.1 client, used to pass a
// command to a K2V device's web port with Basic authorization. One socket
// per request, closed at the end; everything runs on the caller's thread.
//
// Limits guard against a device (or anything answering on its port) that
// sends without end: a header line is at most 102,400 bytes, the headers
// at most kMaxHeaderBytes in all, and a body at most kMaxHttpBody bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Protocol {

enum HttpMethod { kHttpGet = 1, kHttpPost = 2, kHttpPut = 3, kHttpDelete = 4 };

constexpr size_t kMaxHttpBody = 16u << 20;
constexpr size_t kMaxHeaderBytes = 1u << 20;
constexpr int kMaxHeaderLine = 102400;

struct HttpTimeouts {
    int connect_ms = 5000;   // to establish the connection
    int receive_ms = 30000;  // for each receive
};

struct DeviceHttpRequest {
    std::string version = "HTTP/1.1";
    std::string url;
    std::string host;
    uint16_t port = 80;
    std::string path = "/";
    // Sent in byte order of the name.
    std::map<std::string, std::string> headers = {{"Accept", "*/*"},
                                                  {"Accept-Language", "zh-CN"},
                                                  {"User-Agent", "SDK C++ http client"},
                                                  {"Connection", "Keep-Alive"}};
    HttpTimeouts timeouts;
};

struct DeviceHttpReply {
    int status = 0;  // 0 until a status line was read
    bool chunked = false;
    bool has_content_length = false;
    int64_t content_length = 0;
    int64_t received = 0;
    int64_t chunk_remainder = 0;
    bool last_chunk = false;
    std::map<std::string, std::string> headers;
};

// Splits request.url ("http://host[:port][/path]") into host, port and path.
bool SplitUrl(DeviceHttpRequest& request);
std::string BuildRequestText(HttpMethod method, const DeviceHttpRequest& request);
// IPv4 address in network byte order; 0 when it cannot be resolved.
uint32_t ResolveHost(const std::string& host);
std::string Base64Encode(std::string_view text);
// Sets "Authorization: Basic base64(user:password)".
void SetBasicAuthorization(DeviceHttpRequest& request, std::string_view user_colon_password);

// True when the exchange succeeded; the reply body is appended to body.
// Every method reads the body, framed by length, chunks or the close (1xx,
// 204 and 304 replies have none); only a GET fails when it cannot be read
// whole, the others keep what arrived.
bool DeviceHttpGet(DeviceHttpRequest& request, DeviceHttpReply& reply, std::string& body);
bool DeviceHttpPost(DeviceHttpRequest& request, DeviceHttpReply& reply, std::string_view request_body, std::string& body);
bool DeviceHttpPut(DeviceHttpRequest& request, DeviceHttpReply& reply, std::string_view request_body, std::string& body);
bool DeviceHttpDelete(DeviceHttpRequest& request, DeviceHttpReply& reply, std::string_view request_body, std::string& body);

// Where reply bytes come from: a socket, or memory in tests and fuzzing.
class HttpByteSource {
public:
    virtual ~HttpByteSource() = default;
    // Up to cap bytes into buf: the count, 0 when the peer closed, -1 on a
    // failed or timed-out receive.
    virtual int Receive(char* buf, int cap) = 0;
};

// Reads the status line and headers, then the body, from a byte source;
// buffered, so a header line costs no receive per byte.
class HttpReplyReader {
public:
    explicit HttpReplyReader(HttpByteSource& source) : source_(source) {}
    // Never fails: a reply without headers leaves status 0.
    void ReadHeaders(DeviceHttpReply& reply);
    // Chunked: to the last chunk. With a Content-Length: to that length (0
    // ends at once). Without either: to the close. False on a failed
    // receive, a close before the length, or a body past kMaxHttpBody.
    bool ReadBody(DeviceHttpReply& reply, std::string& body);

private:
    // -1 failed receive before any byte, 0 closed before any byte, else the
    // line length (the "\n" kept when it was read).
    int ReadLine(std::string& line, int max);
    int Fill();
    HttpByteSource& source_;
    char buf_[4096];
    int pos_ = 0;
    int len_ = 0;
};

// Result codes of the CGI transfer.
enum CgiResult {
    kCgiOk = 0,
    kCgiRequestFailed = 10220,
    kCgiUnauthorized = 10221,
    kCgiBadStatus = 10222,
    kCgiNoMemory = 10239,
    kCgiNotFound = 10240,
};

struct CgiLogin {
    std::string address;
    uint16_t http_port = 80;  // 0 is read as 80 (and written back by the caller)
    std::string user;
    std::string password;
};

// The number in the first <statusCode> element of a reply body: the text
// between that tag and the next '<', at most 31 characters of it, read as
// a decimal; false when there is none. Reads nothing past the body.
bool FindStatusCode(std::string_view body, int* code);

// Re-issues a request written in HTTP form (request line, headers, an empty
// line, body) to the device's web port. On 0 *reply is a malloc'ed buffer
// holding the body and one zero byte, *reply_length the body length; the
// caller frees it with free(). A reply whose body has a <statusCode>
// element gives translate(that number) and no buffer.
int CgiTransferV2OverHttp(const CgiLogin& login, const char* request, int request_length, char** reply,
                          int* reply_length, int (*translate)(int device_code), const HttpTimeouts& timeouts = {});

}  // namespace Protocol
