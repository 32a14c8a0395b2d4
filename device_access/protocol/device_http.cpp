/*
 * Sends one HTTP request over a fresh IPv4 TCP connection, reads the reply, and can also replay a
 * request handed over as text. The four method calls meet in one exchange that splits the URL,
 * builds the head, resolves the host, connects, sends, then wraps the socket as a byte source for
 * the reply reader. The reader must parse headers before the body: the framing it finds is kept in
 * the reply, and body bytes received along with the headers wait in its buffer. The text replay
 * sits on top, turning the exchange result, HTTP status and body into one result code.
 */
#include "device_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Protocol {

namespace {

// Decimal digits at the start of s (after blanks); stops at the first
// non-digit and saturates instead of overflowing.
int64_t LeadingDecimal(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool neg = false;
    // The sign is kept so that a negative Content-Length stays negative and ReadBody can refuse
    // it.
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        neg = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Stopping past 2^40 keeps the next multiplication far from the int64 limit. The value
        // left is still too large for the port and body length checks, so an endless digit string
        // is refused there.
        if (v > (int64_t(1) << 40))
            break;
    }
    return neg ? -v : v;
}

// Strips line ends but not blanks. The result points into the caller's string and is valid only
// while that string is unchanged.
std::string_view TrimLineEnds(std::string_view s)
{
    while (!s.empty() && (s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Borrows the socket, which Exchange closes. The timeout covers one Receive call, not the whole
// reply.
class SocketSource : public HttpByteSource {
public:
    SocketSource(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
    int Receive(char* buf, int cap) override
    {
        pollfd p{fd_, POLLIN, 0};
        int rc;
        do {
            rc = poll(&p, 1, timeout_ms_);
        } while (rc < 0 && errno == EINTR);
        // A timeout (0 from poll) is reported as -1, because 0 from Receive must mean that the
        // peer closed: a body without framing ends successfully on it.
        if (rc <= 0)
            return -1;
        ssize_t n;
        do {
            n = recv(fd_, buf, size_t(cap), 0);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : int(n);
    }

private:
    int fd_;
    int timeout_ms_;
};

// The socket starts non-blocking so that connect returns at once and the poll below bounds the
// wait. On success the caller owns a blocking, connected socket; on -1 nothing is left open.
int ConnectWithTimeout(uint32_t addr, uint16_t port, const HttpTimeouts& t)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The address is already in network byte order, as ResolveHost returns it; the port is not,
    // hence its htons.
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&p, 1, t.connect_ms);
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also wakes the poll; SO_ERROR tells them apart.
    if (rc <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    // SendAll takes EAGAIN as a failure, so on a non-blocking socket a merely full send buffer
    // would break off a large request.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A peer that stops reading must not hold a send for ever.
    timeval tv{t.receive_ms / 1000, (t.receive_ms % 1000) * 1000};
    // The milliseconds were split into seconds and microseconds: 1500 gives 1 s and 500000 us.
    // When the limit passes, send fails and SendAll returns false.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool SendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process. One send may take only part of the data, so the
        // loop goes on with the rest.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

// 1xx, 204 and 304 replies end with their headers, whatever they say.
bool ReplyHasNoBody(const DeviceHttpReply& reply)
{
    return (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
}

// True means the exchange ran, not that the device agreed: any HTTP status can come with it. For
// methods other than GET even status 0 can, so callers must look at reply.status too.
bool Exchange(HttpMethod method, DeviceHttpRequest& request, DeviceHttpReply& reply, std::string_view request_body,
              std::string& body)
{
    // Fills host, port and path, which the request text and the connection below depend on.
    if (!SplitUrl(request))
        return false;
    const std::string text = BuildRequestText(method, request);
    const uint32_t addr = ResolveHost(request.host);
    if (addr == 0)
        return false;
    int fd = ConnectWithTimeout(addr, request.port, request.timeouts);
    if (fd < 0)
        return false;
    // The head and the body go out as separate sends. A GET sends its head alone.
    bool ok = SendAll(fd, text) && (method == kHttpGet || SendAll(fd, request_body));
    if (ok) {
        SocketSource source(fd, request.timeouts.receive_ms);
        HttpReplyReader reader(source);
        reader.ReadHeaders(reply);
        // Every method reads the body whatever its framing: a device answers
        // a refused PUT or POST with its code in the body, chunked or not.
        // Only a GET fails when the body cannot be read whole.
        const bool read = !ReplyHasNoBody(reply) ? reader.ReadBody(reply, body) : true;
        if (method == kHttpGet)
            ok = read;
    }
    close(fd);
    return ok;
}

}  // namespace

bool SplitUrl(DeviceHttpRequest& r)
{
    const std::string_view url = r.url;
    if (url.size() <= 7 || url.substr(0, 7) != "http://")
        return false;
    const std::string_view rest = url.substr(7);
    const size_t c = rest.find(':');
    const size_t s = rest.find('/');
    auto port_of = [&](std::string_view digits) -> bool {
        // Digits are read up to the first other character; 0 and values above 65535 are refused
        // and leave r.port as it was.
        const int64_t p = LeadingDecimal(digits);
        if (p <= 0 || p > 65535)
            return false;
        r.port = uint16_t(p);
        return true;
    };
    if (c != std::string_view::npos && s != std::string_view::npos) {
        if (s < c)
            return false;
        // For "cam:8080/a" the colon is at 3 and the slash at 8, so the host is "cam", the port
        // text is the 4 characters from 4, and the path is "/a".
        r.host = std::string(rest.substr(0, c));
        if (!port_of(rest.substr(c + 1, s - c - 1)))
            return false;
        r.path = std::string(rest.substr(s));
    } else if (s != std::string_view::npos) {
        r.host = std::string(rest.substr(0, s));
        r.path = std::string(rest.substr(s));
    } else if (c != std::string_view::npos) {
        r.host = std::string(rest.substr(0, c));
        if (!port_of(rest.substr(c + 1)))
            return false;
    } else {
        r.host = std::string(rest);
    }
    return !r.host.empty();
}

// Builds only the head, closing empty line included; the body is sent separately and its
// Content-Length must already be among the headers.
std::string BuildRequestText(HttpMethod method, const DeviceHttpRequest& r)
{
    // Indexed by HttpMethod, whose values start at 1, so the first entry is a filler and the order
    // must follow the enum.
    static const char* const kNames[] = {"", "GET", "POST", "PUT", "DELETE"};
    std::string t = std::string(kNames[method]) + " " + r.path + " " + r.version + "\r\n";
    t += "Host: " + r.host;
    // Port 80 is the HTTP default and is left out; port 8080 gives "Host: cam:8080".
    if (r.port != 80)
        t += ":" + std::to_string(r.port);
    t += "\r\n";
    for (const auto& [name, value] : r.headers)
        t += name + ": " + value + "\r\n";
    t += "\r\n";
    return t;
}

uint32_t ResolveHost(const std::string& host)
{
    bool letters = false;
    for (char ch : host)
        letters |= (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    // A host without ASCII letters is parsed as a dotted IPv4 address and never reaches the name
    // resolver.
    if (!letters) {
        in_addr a{};
        return inet_pton(AF_INET, host.c_str(), &a) == 1 ? a.s_addr : 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return 0;
    // The hints ask for AF_INET alone, which is what makes this cast valid. The first address is
    // taken and the others are not tried.
    const uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

std::string Base64Encode(std::string_view text)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Room for whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((text.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        // The uint8_t casts stop bytes from 0x80 up from being sign-extended into the other bits.
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" becomes "TWFu".
        const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over: its 8 bits are zero-filled to 12 and give two characters, so "M" becomes
    // "TQ==".
    if (i + 1 == text.size()) {
        const uint32_t v = uint8_t(text[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        // Two bytes left over: 16 bits are zero-filled to 18 and give three characters, so "Ma"
        // becomes "TWE=".
        const uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void SetBasicAuthorization(DeviceHttpRequest& r, std::string_view user_colon_password)
{
    r.headers["Authorization"] = "Basic " + Base64Encode(user_colon_password);
}

bool DeviceHttpGet(DeviceHttpRequest& rq, DeviceHttpReply& rp, std::string& body)
{
    return Exchange(kHttpGet, rq, rp, {}, body);
}
bool DeviceHttpPost(DeviceHttpRequest& rq, DeviceHttpReply& rp, std::string_view b, std::string& body)
{
    return Exchange(kHttpPost, rq, rp, b, body);
}
bool DeviceHttpPut(DeviceHttpRequest& rq, DeviceHttpReply& rp, std::string_view b, std::string& body)
{
    return Exchange(kHttpPut, rq, rp, b, body);
}
bool DeviceHttpDelete(DeviceHttpRequest& rq, DeviceHttpReply& rp, std::string_view b, std::string& body)
{
    return Exchange(kHttpDelete, rq, rp, b, body);
}

// Returns the count of unread bytes and receives only when there are none, so nothing buffered is
// overwritten. A positive result means pos_ < len_; 0 and -1 come straight from the source and
// leave the buffer empty.
int HttpReplyReader::Fill()
{
    if (pos_ < len_)
        return len_ - pos_;
    const int n = source_.Receive(buf_, int(sizeof buf_));
    pos_ = 0;
    len_ = n > 0 ? n : 0;
    return n;
}

int HttpReplyReader::ReadLine(std::string& line, int max)
{
    line.clear();
    for (;;) {
        const int n = Fill();
        // If the source ends or fails in mid-line, the part already gathered is returned as a
        // line.
        if (n <= 0)
            return line.empty() ? n : int(line.size());
        while (pos_ < len_) {
            const char ch = buf_[pos_++];
            line += ch;
            // A line cut at max has no "\n", and its remainder comes back as the next line. A max
            // of 0 or less sets no limit.
            if (ch == '\n' || (max > 0 && int(line.size()) >= max))
                return int(line.size());
        }
    }
}

void HttpReplyReader::ReadHeaders(DeviceHttpReply& reply)
{
    std::string line;
    size_t total = 0;
    for (;;) {
        if (ReadLine(line, kMaxHeaderLine) <= 0 || line == "\r\n")
            return;
        // Counts the line ends too, so many short lines reach the limit as surely as a few long
        // ones.
        total += line.size();
        if (total > kMaxHeaderBytes) {
            reply.status = 0;  // not a reply this client will read
            return;
        }
        const std::string_view l = TrimLineEnds(line);
        // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, and the text between them gives 200.
        // Without a second space the status becomes 0.
        if (l.substr(0, 4) == "HTTP") {
            const size_t sp = l.find(' ');
            const size_t sp2 = sp == std::string_view::npos ? sp : l.find(' ', sp + 1);
            reply.status = sp2 == std::string_view::npos ? 0 : int(LeadingDecimal(l.substr(sp + 1, sp2 - sp - 1)));
            continue;
        }
        std::string name, value;
        // Tries ": " first so that the blank does not become part of the value; "Name:value" is
        // handled by the second search.
        size_t sep = l.find(": ");
        size_t skip = 2;
        if (sep == std::string_view::npos) {
            sep = l.find(':');
            skip = 1;
        }
        if (sep != std::string_view::npos) {
            name = std::string(l.substr(0, sep));
            value = std::string(l.substr(sep + skip));
        }
        if (name == "Transfer-Encoding" && value == "chunked")
            reply.chunked = true;
        if (name == "Content-Length") {
            reply.has_content_length = true;
            reply.content_length = LeadingDecimal(value);
        }
        // A repeated name keeps its last value. The value is moved away here, so the tests that
        // read it must come before.
        reply.headers[name] = std::move(value);
    }
}

// Chunked framing wins over a Content-Length. Progress is kept in reply, and body holds whatever
// arrived even when the result is false.
bool HttpReplyReader::ReadBody(DeviceHttpReply& reply, std::string& body)
{
    if (reply.chunked) {
        std::string line;
        for (;;) {
            // Chunk data is consumed before any line is read, because data may itself contain line
            // ends.
            if (reply.chunk_remainder > 0) {
                const int n = Fill();
                if (n <= 0)
                    return false;
                const int take = int(std::min<int64_t>({reply.chunk_remainder, int64_t(len_ - pos_), int64_t(1024)}));
                body.append(buf_ + pos_, size_t(take));
                pos_ += take;
                reply.received += take;
                reply.chunk_remainder -= take;
                continue;
            }
            if (ReadLine(line, 1024) <= 0)
                return false;
            // This test must precede the empty-line test. For "0\r\n\r\n" the first line sets
            // last_chunk and the second ends the body here; skipped as empty, it would leave the
            // reader waiting for more.
            if (reply.last_chunk)
                return true;
            // The line end that follows a chunk's data, not a size line.
            if (line == "\r\n")
                continue;
            // The hexadecimal size ends at the first other character, so "1A;x" reads as 26 and a
            // chunk extension is ignored.
            const int64_t size = int64_t(std::strtoll(line.c_str(), nullptr, 16));
            if (int32_t(size) < 0 || size > INT32_MAX)
                continue;  // a size that reads negative is ignored
            // Checked on the announced size, before any of the chunk's data is stored.
            if (reply.received + size > int64_t(kMaxHttpBody))
                return false;
            reply.chunk_remainder = size;
            if (size == 0)
                reply.last_chunk = true;
        }
    }
    if (reply.has_content_length) {
        if (reply.content_length < 0 || reply.content_length > int64_t(kMaxHttpBody))
            return false;
        while (reply.received < reply.content_length) {
            const int n = Fill();
            if (n <= 0)
                return false;
            // Takes no more than the announced length, even if the buffer holds further bytes.
            const int take = int(std::min<int64_t>(reply.content_length - reply.received, int64_t(len_ - pos_)));
            body.append(buf_ + pos_, size_t(take));
            pos_ += take;
            reply.received += take;
        }
        return true;
    }
    // No length and no chunking: the body ends when the peer closes.
    for (;;) {
        const int n = Fill();
        // Only in this framing is a close the regular end; the two above treat it as a truncated
        // body.
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        // Fill returns exactly the unread count, so n is what the append below adds, including
        // bytes left over from the headers.
        if (reply.received + n > int64_t(kMaxHttpBody))
            return false;
        body.append(buf_ + pos_, size_t(len_ - pos_));
        reply.received += len_ - pos_;
        pos_ = len_;
    }
}

bool FindStatusCode(std::string_view body, int* code)
{
    const size_t tag = body.find("<statusCode>");
    if (tag == std::string_view::npos)
        return false;
    // Finds the '>' of the tag itself. In "<statusCode>401</statusCode>" it is at 11 and the next
    // '<' at 15, so 3 characters from 12 are read. A value without leading digits gives 0 and
    // still returns true.
    const size_t gt = body.find('>', tag);
    const size_t lt = body.find('<', gt + 1);
    const std::string_view value =
        body.substr(gt + 1, std::min<size_t>(lt == std::string_view::npos ? body.size() : lt, gt + 1 + 31) - gt - 1);
    *code = int(LeadingDecimal(value));
    return true;
}

// The two outputs are written only at the very end; each earlier return leaves them untouched.
int CgiTransferV2OverHttp(const CgiLogin& login, const char* request, int request_length, char** reply,
                          int* reply_length, int (*translate)(int), const HttpTimeouts& timeouts)
{
    if (!request || request_length <= 0 || !reply || !reply_length)
        return kCgiRequestFailed;
    // The text ends at the given length or at an earlier zero byte, so the request need not be
    // zero-terminated.
    const std::string_view text(request, strnlen(request, size_t(request_length)));

    // Request line: up to the first line end, at most 1023 characters.
    std::string_view line = text.substr(0, std::min<size_t>(text.find_first_of("\r\n"), size_t(request_length - 1)));
    line = line.substr(0, std::min<size_t>(line.size(), 1023));
    const size_t method_end = std::min<size_t>(line.find_first_of(" \t"), 254);
    const std::string method(line.substr(0, std::min(method_end, line.size())));
    std::string path;
    // Without a blank after the method the path stays empty, and SplitUrl then keeps the default
    // "/".
    if (method_end < line.size()) {
        std::string_view after = line.substr(method_end + 1);
        // Stops at the next blank, at most 511 characters on. The HTTP version in the text is
        // dropped; the request's own version is sent.
        path = std::string(after.substr(0, std::min<size_t>(after.find_first_of(" \t"), 511)));
    }

    // The body follows the first empty line.
    std::string body;
    if (method != "GET") {
        size_t at = 0;
        while (at < text.size()) {
            size_t eol = text.find('\n', at);
            if (eol == std::string_view::npos)
                break;
            std::string_view l = text.substr(at, eol - at);
            at = eol + 1;
            // Accepts both "\n" and "\r\n" line ends. Without an empty line the body stays empty.
            if (l.empty() || l == "\r") {
                body = std::string(text.substr(at));
                break;
            }
        }
    }

    DeviceHttpRequest rq;
    rq.timeouts = timeouts;
    rq.url = "http://" + login.address + ":" + std::to_string(login.http_port ? login.http_port : 80) + path;
    SetBasicAuthorization(rq, login.user + ":" + login.password);
    // Header lines of the given text are not passed on; the device sees the request defaults and
    // those set here.
    rq.headers["Content-Type"] = "text/xml,charset=utf-8";
    // Computed from the body actually found, whatever length the text declared.
    rq.headers["Content-Length"] = method == "GET" ? "0" : std::to_string(body.size());

    DeviceHttpReply rp;
    std::string out;
    bool ok;
    if (method == "GET")
        ok = DeviceHttpGet(rq, rp, out);
    else if (method == "PUT")
        ok = DeviceHttpPut(rq, rp, body, out);
    else if (method == "POST")
        ok = DeviceHttpPost(rq, rp, body, out);
    else if (method == "DELETE")
        ok = DeviceHttpDelete(rq, rp, body, out);
    else
        return kCgiRequestFailed;

    // The status test catches PUT, POST and DELETE exchanges that returned true without a status
    // line having been read.
    if (!ok || rp.status == 0)
        return kCgiRequestFailed;
    if (rp.status == 401)
        return kCgiUnauthorized;
    if (rp.status == 404 || rp.status == 500 || rp.status == 501)
        return kCgiNotFound;
    if (rp.status != 200 || method == "DELETE")
        return kCgiBadStatus;
    int code = 0;
    // Reached with HTTP status 200 only: a device can report its own code inside such a reply, and
    // that code then replaces the body as the result.
    if (FindStatusCode(out, &code))
        return translate ? translate(code) : code;
    // The extra byte stays zero and ends the text, but is not counted in the length. It must come
    // from the C allocator because the caller releases it with free().
    char* buf = static_cast<char*>(std::calloc(out.size() + 1, 1));
    if (!buf)
        return kCgiNoMemory;
    std::memcpy(buf, out.data(), out.size());
    *reply = buf;
    *reply_length = int(out.size());
    return kCgiOk;
}

}  // namespace Protocol
