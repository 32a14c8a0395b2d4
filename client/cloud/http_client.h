// The small HTTP request object of the cloud web interface, on libcurl.
// It carries one request at a time: the caller sets request headers by
// number, hands over an HttpRequestInfo (method, URL, body) and gets back
// the HTTP status and, for a 2xx answer, the body.
//
// One object is used by one thread. Every call blocks that thread for the
// whole exchange, bounded by the time-outs of HttpOptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace talvoro {

// Header names by number (SetHeader).
enum HttpHeaderId : int {
    kHttpAccept = 0,
    kHttpAcceptLanguage = 1,
    kHttpAcceptEncoding = 2,
    kHttpAcceptCharset = 3,
    kHttpAcceptRanges = 4,
    kHttpUserAgent = 5,
    kHttpCookie = 6,
    kHttpContentType = 7,
    kHttpDate = 8,
    kHttpKeepAlive = 9,
    kHttpConnection = 10,
    kHttpSetCookie = 11,
    kHttpContentEncoding = 12,
    kHttpTransferEncoding = 13,
    kHttpContentDisposition = 14,
    kHttpContentTransferEncoding = 15,
    kHttpAuthorization = 16,
};
// The name of a header id; null outside 0 to 16.
const char* HttpHeaderName(int id);

// Method codes of HttpRequestInfo: 1 POST, 2 and 3 PUT, 4 GET; any other
// code sends GET.
enum HttpMethod : int32_t {
    kHttpPost = 1,
    kHttpPut = 2,
    kHttpPutToo = 3,
    kHttpGet = 4,
};

// One request.
struct HttpRequestInfo {
    int32_t result = 0;  // set by Execute to the client's status
    int32_t method = 0;  // HttpMethod
    std::string url;  // http:// or https:// URL, ASCII
    std::string body;  // UTF-8; may be empty
    std::string reply;  // receives the body of a 2xx answer
};

struct HttpOptions {
    long connect_timeout_ms = 5000;
    long total_timeout_ms = 30000;  // the whole exchange, the body included
    size_t max_reply_bytes = size_t(4) << 20;  // after content decoding
    // Certificates trusted over HTTPS (PEM); empty: the system's trust store.
    std::string ca_file;
};

// A transfer that failed (name resolution, connection, TLS, time-out, a
// body over the cap) leaves this plus libcurl's code in the status: always
// above 299, so callers that accept 200..299 only see it as a failure.
inline constexpr uint32_t kHttpTransportErrorBase = 12000;

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Stores the value under the name of id, replacing an earlier value of
    // that name; an id outside 0 to 16, or a value holding CR, LF or NUL,
    // stores nothing. The headers leave in name order.
    void SetHeader(const std::string& value, int id);

    // Runs the request: Send with its method's verb, URL, body and reply;
    // the status goes into request.result and is returned. What Send
    // returned is not passed on: callers judge the call by the status.
    uint32_t Execute(HttpRequestInfo& request);

    // 0 after a 2xx answer whose body was appended to reply; 1 when the URL
    // is not http or https (nothing sent, the status keeps its value) or the
    // status is not 2xx (reply untouched); else the transport failure's
    // status. Always ends with Close, so the headers are gone afterwards.
    uint32_t Send(const std::string& body, const char* verb, const std::string& url, std::string& reply);

    // Forgets the headers.
    void Close();

    // 0 on a new object; the last request's HTTP status or transport failure.
    uint32_t Status() const { return status_; }

private:
    HttpOptions options_;
    std::map<std::string, std::string> headers_;  // by name, byte order
    uint32_t status_ = 0;
};

}  // namespace talvoro
