/*
 * Turns bytes from an RTSP connection into messages and frames, takes apart the URL and header
 * values that go with them, and writes request text. Received bytes enter InterleaveReader through
 * Feed, or through Reserve and Commit, and Next hands them out one item at a time, calling
 * ParseRtspMessage for what is not a '$' frame. begin_ and end_ bound the unread part of the
 * buffer: Next advances the first, Commit the second. The Session, Transport and Public helpers
 * work on header values. The parsers declared in the header build their result in a local and
 * store it on success, so a failed call leaves the caller's object unchanged.
 */
#include "rtsp_message.h"

#include "rtsp_text.h"

#include <algorithm>
#include <cstring>

namespace brevicam {
namespace {

// On failure out keeps what was decoded so far; ParseRtspUrl passes fields of a local that it then
// drops.
bool PercentDecode(std::string_view in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // Both digits must exist: "%41" passes with i = 0 and size 3 and gives 'A', while "%4"
        // fails.
        if (i + 2 >= in.size())
            return false;
        const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(char(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// "a-b" or "a" as a pair of numbers.
bool ParseRange(std::string_view s, int out[2])
{
    const size_t dash = s.find('-');
    const long a = DecimalNumber(s.substr(0, dash), 65535);
    // A single number fills both ends, so "8000" gives {8000, 8000} and "0-1" gives {0, 1}.
    const long b = dash == std::string_view::npos ? a : DecimalNumber(s.substr(dash + 1), 65535);
    if (a < 0 || b < 0 || a > 65535 || b > 65535)
        return false;
    out[0] = int(a);
    out[1] = int(b);
    return true;
}

}  // namespace

bool ParseRtspUrl(std::string_view text, RtspUrl* out)
{
    if (HasControlChars(text) || text.find(' ') != std::string_view::npos)
        return false;
    constexpr std::string_view kScheme = "rtsp://";
    if (text.size() <= kScheme.size() || !IEquals(text.substr(0, kScheme.size()), kScheme))
        return false;
    RtspUrl url;
    std::string_view rest = text.substr(kScheme.size());
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The last '@' ends the userinfo and the first ':' splits it, so a password may hold either
    // character unescaped: "u:p@ss:1@cam" gives user "u", password "p@ss:1" and host "cam".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        if (!PercentDecode(userinfo.substr(0, colon), &url.user))
            return false;
        if (colon != std::string_view::npos && !PercentDecode(userinfo.substr(colon + 1), &url.password))
            return false;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    // An IPv6 address has colons of its own, so the brackets must be handled before looking for
    // the port: "[::1]:8554" gives host "::1" and port "8554".
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty())
        return false;
    url.host = std::string(host);
    // An empty port, as in "cam" or "cam:", keeps the default 554. Port 0 is refused along with
    // non-numbers, for which DecimalNumber returns -1.
    if (!port.empty()) {
        const long p = DecimalNumber(port, 65535);
        if (p <= 0 || p > 65535)
            return false;
        url.port = uint16_t(p);
    }
    url.request_uri = "rtsp://" + std::string(authority) + std::string(path);
    *out = std::move(url);
    return true;
}

const std::string* RtspMessage::Header(std::string_view name) const
{
    for (const auto& h : headers)
        if (IEquals(h.first, name))
            return &h.second;
    return nullptr;
}

// The pointers refer into headers, so they last only as long as this message and its header list
// stay unchanged.
std::vector<const std::string*> RtspMessage::AllHeaders(std::string_view name) const
{
    std::vector<const std::string*> all;
    for (const auto& h : headers)
        if (IEquals(h.first, name))
            all.push_back(&h.second);
    return all;
}

int RtspMessage::CSeq() const
{
    const std::string* v = Header("CSeq");
    // The cap of 999999999 keeps the value within a 32-bit int.
    return v ? int(DecimalNumber(Trim(*v), 999999999)) : -1;
}

ParseStatus ParseRtspMessage(const uint8_t* data, size_t size, size_t* consumed, RtspMessage* out)
{
    // The blank line that ends the headers is searched for in the first kMaxHeaderBytes only. The
    // body may reach past that, so it is later copied from data, not from text.
    const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, kMaxHeaderBytes));
    size_t head_end = text.find("\r\n\r\n");
    size_t sep = 4;
    if (head_end == std::string_view::npos) {
        // Some servers end lines with a bare LF.
        head_end = text.find("\n\n");
        sep = 2;
    }
    // Once a full window holds no blank line, more bytes cannot help, so waiting would never end.
    if (head_end == std::string_view::npos)
        return size >= kMaxHeaderBytes ? ParseStatus::kBad : ParseStatus::kNeedMore;

    RtspMessage msg;
    std::string_view head = text.substr(0, head_end);
    size_t line_end = head.find('\n');
    std::string_view start = Trim(head.substr(0, line_end));
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);

    if (start.size() >= 5 && start.substr(0, 5) == "RTSP/") {
        // RTSP/1.0 200 OK
        const size_t sp = start.find(' ');
        if (sp == std::string_view::npos)
            return ParseStatus::kBad;
        std::string_view code = start.substr(sp + 1);
        code = code.substr(0, code.find(' '));
        const long status = DecimalNumber(code, 999);
        // DecimalNumber gives -1 for anything but digits, which fails the same test as a code
        // below 100. The length check turns away forms such as "0200".
        if (code.size() != 3 || status < 100)
            return ParseStatus::kBad;
        msg.status = int(status);
    } else {
        // METHOD uri RTSP/1.0
        const size_t sp1 = start.find(' ');
        const size_t sp2 = start.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1 || start.substr(sp2 + 1, 5) != "RTSP/")
            return ParseStatus::kBad;
        for (char c : start.substr(0, sp1))
            if (c < 'A' || c > 'Z')
                if (c != '_')
                    return ParseStatus::kBad;
        msg.is_request = true;
        msg.method = std::string(start.substr(0, sp1));
        msg.uri = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
    }

    while (!head.empty()) {
        line_end = head.find('\n');
        std::string_view line = head.substr(0, line_end);
        head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // A line that starts with a blank continues the previous header's value, joined by one
        // space. Without an earlier header it is parsed as an ordinary line.
        if ((line.front() == ' ' || line.front() == '\t') && !msg.headers.empty()) {
            msg.headers.back().second += ' ';
            msg.headers.back().second += std::string(Trim(line));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return ParseStatus::kBad;
        msg.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
        if (msg.headers.size() > 128)
            return ParseStatus::kBad;
    }

    // No Content-Length means no body. The size limit is checked before asking for more data, so
    // an oversized body is refused at once instead of being buffered.
    size_t body = 0;
    if (const std::string* cl = msg.Header("Content-Length")) {
        const long n = DecimalNumber(Trim(*cl), 999999999);
        if (n < 0 || size_t(n) > kMaxBodyBytes)
            return ParseStatus::kBad;
        body = size_t(n);
    }
    // With head_end 100, a CRLF blank line and Content-Length 20, total is 100 + 4 + 20 = 124.
    // Until that many bytes are there nothing is kept, and the next call parses from the start
    // again.
    const size_t total = head_end + sep + body;
    if (size < total)
        return ParseStatus::kNeedMore;
    msg.body.assign(reinterpret_cast<const char*>(data) + head_end + sep, body);
    *consumed = total;
    *out = std::move(msg);
    return ParseStatus::kDone;
}

bool ParseSessionHeader(std::string_view value, SessionHeader* out)
{
    value = Trim(value);
    const size_t semi = value.find(';');
    const std::string_view id = Trim(value.substr(0, semi));
    if (id.empty() || id.size() > 256)
        return false;
    SessionHeader s;
    s.id = std::string(id);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view p = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        // A timeout that is not a number from 1 to 86400 is ignored and the session is still
        // accepted with timeout 0. "12345678;timeout=60" gives id "12345678" and timeout 60.
        if (p.size() > 8 && IEquals(p.substr(0, 8), "timeout=")) {
            const long t = DecimalNumber(p.substr(8), 86400);
            if (t > 0 && t <= 86400)
                s.timeout = int(t);
        }
    }
    *out = std::move(s);
    return true;
}

bool ParseTransportHeader(std::string_view value, TransportHeader* out)
{
    // Several transports may be listed; a reply carries the chosen one first.
    value = Trim(value.substr(0, value.find(',')));
    TransportHeader t;
    bool first = true;
    while (!value.empty()) {
        const size_t next = value.find(';');
        const std::string_view p = Trim(value.substr(0, next));
        value = next == std::string_view::npos ? std::string_view() : value.substr(next + 1);
        // The first part names the protocol and must start with "RTP/AVP"; only the exact
        // "RTP/AVP/TCP" sets tcp. Later parts are key=value pairs or bare words, and unknown ones
        // are skipped.
        if (first) {
            if (!IEquals(p.substr(0, 7), "RTP/AVP"))
                return false;
            t.tcp = IEquals(p, "RTP/AVP/TCP");
            first = false;
            continue;
        }
        const size_t eq = p.find('=');
        const std::string_view key = p.substr(0, eq);
        const std::string_view val = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
        if (IEquals(key, "interleaved")) {
            // A channel number is one byte in the '$' frame header, hence the limit of 255.
            if (!ParseRange(val, t.interleaved) || t.interleaved[0] > 255 || t.interleaved[1] > 255)
                return false;
        } else if (IEquals(key, "server_port")) {
            if (!ParseRange(val, t.server_port))
                return false;
        } else if (IEquals(key, "source")) {
            t.source = std::string(val.substr(0, 64));
        }
    }
    // Still set when the value was empty, so no protocol was seen.
    if (first)
        return false;
    *out = std::move(t);
    return true;
}

bool PublicHasMethod(const RtspMessage& reply, std::string_view method)
{
    // The methods may be spread over several Public headers, each a comma-separated list.
    for (const std::string* v : reply.AllHeaders("Public")) {
        std::string_view list = *v;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            if (IEquals(Trim(list.substr(0, comma)), method))
                return true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return false;
}

std::string BuildRequest(std::string_view method, std::string_view uri, int cseq,
                         const std::vector<std::string>& headers)
{
    std::string r;
    r.reserve(256);
    r.append(method).append(" ").append(uri).append(" RTSP/1.0\r\nCSeq: ").append(std::to_string(cseq));
    r.append("\r\nUser-Agent: Talvoro\r\n");
    for (const std::string& h : headers)
        r.append(h).append("\r\n");
    // The empty line ends the header section; without it the peer would keep waiting for more
    // headers.
    r.append("\r\n");
    return r;
}

// May move or reallocate the buffer, so a frame payload pointer from Next must not be used after
// this call. The returned pointer is good for n bytes, which count as unread only after Commit.
uint8_t* InterleaveReader::Reserve(size_t n)
{
    // Unread bytes are moved to the front only when there are none or when more than half the
    // buffer is already consumed, which keeps copying rare. In a 4096-byte buffer with begin_ 3000
    // and end_ 4000, 1000 bytes move and end_ becomes 1000.
    if (begin_ > 0 && (begin_ == end_ || begin_ > buf_.size() / 2)) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // buf_.size() is the room available, not the amount of data. Growing at least twofold keeps
    // repeated small reads from reallocating each time.
    if (buf_.size() < end_ + n)
        buf_.resize(std::max(end_ + n, buf_.size() * 2));
    return buf_.data() + end_;
}

void InterleaveReader::Feed(const uint8_t* data, size_t size)
{
    std::memcpy(Reserve(size), data, size);
    Commit(size);
}

// Returns one item per call, so call it until it gives kNone or kBad before feeding more. Neither
// of those moves begin_: an incomplete item is tried again from its first byte, and a bad stream
// stays bad.
InterleaveReader::Item InterleaveReader::Next()
{
    Item item;
    const size_t have = end_ - begin_;
    if (have == 0)
        return item;
    uint8_t* p = buf_.data() + begin_;
    if (p[0] == '$') {
        if (have < 4)
            return item;
        // The length is big-endian and leaves out the 4 header bytes: 0x01 0x02 means 258 bytes of
        // payload, 262 in all.
        const size_t len = (size_t(p[2]) << 8) | p[3];
        if (have < 4 + len)
            return item;
        item.kind = Item::kFrame;
        item.channel = p[1];
        // The payload is not copied. Advancing begin_ leaves its bytes in place until the buffer
        // is next written to or moved.
        item.data = p + 4;
        item.size = len;
        begin_ += 4 + len;
        return item;
    }
    // An RTSP message begins with a capital letter: "RTSP/1.0 ..." or a method.
    if (p[0] < 'A' || p[0] > 'Z') {
        item.kind = Item::kBad;
        return item;
    }
    size_t used = 0;
    switch (ParseRtspMessage(p, have, &used, &item.message)) {
    case ParseStatus::kNeedMore:
        return item;
    case ParseStatus::kBad:
        item.kind = Item::kBad;
        return item;
    case ParseStatus::kDone:
        item.kind = Item::kMessage;
        begin_ += used;
        return item;
    }
    return item;
}

}  // namespace brevicam
