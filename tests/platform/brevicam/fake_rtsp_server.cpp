/*
 * Runs a scripted RTSP peer over a loopback TCP socket. The constructor listens and starts a
 * thread that accepts one client, hands the script a connection to read requests and send replies
 * or raw bytes, then keeps reading until no further request comes. Parsed requests go into a list
 * shared with the test thread under the server's mutex, and waiters are woken through a condition
 * variable. The destructor raises a stop flag under that mutex, which the thread's waits check
 * about every 100 ms.
 */
#include "fake_rtsp_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace fake_rtsp {

std::optional<brevicam::RtspMessage> Connection::ReadRequest()
{
    // The 5 s run from the call, not from the last byte, so a request trickling in does not extend
    // them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        brevicam::RtspMessage m;
        size_t used = 0;
        const auto status = brevicam::ParseRtspMessage(reinterpret_cast<const uint8_t*>(buffer_.data()),
                                                       buffer_.size(), &used, &m);
        if (status == brevicam::ParseStatus::kDone) {
            // Only the parsed bytes go; a pipelined second request stays buffered for the next
            // call.
            buffer_.erase(0, used);
            // Recording comes before the caller can reply, so a test woken by WaitForRequest may
            // run before the answer is sent.
            server_.Record(m);
            return m;
        }
        if (status == brevicam::ParseStatus::kBad || fd_ < 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        // Waits in slices of at most 100 ms so that stop_ is noticed soon, not after the full 5 s.
        if (left <= 0 || poll(&p, 1, std::min(left, 100)) < 0)
            return std::nullopt;
        {
            std::lock_guard lock(server_.mutex_);
            if (server_.stop_)
                return std::nullopt;
        }
        if (!p.revents)
            continue;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(buf, size_t(n));
    }
}

void Connection::Reply(const brevicam::RtspMessage& request, int status, const std::vector<std::string>& extra,
                       const std::string& body)
{
    std::string r = "RTSP/1.0 " + std::to_string(status) + " X\r\nCSeq: " + std::to_string(request.CSeq()) + "\r\n";
    for (const std::string& h : extra)
        r += h + "\r\n";
    if (!body.empty())
        r += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    Send(r);
}

void Connection::Send(const std::string& bytes)
{
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return; a SIGPIPE would end the
        // test process. The rest of the bytes is then dropped silently.
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

void Connection::SendInterleaved(uint8_t channel, const Bytes& packet)
{
    // The length is two bytes, high byte first: a 300-byte packet gives 0x01 0x2C. Packets must
    // stay within 65535 bytes.
    std::string f = {'$', char(channel), char(packet.size() >> 8), char(packet.size() & 0xFF)};
    f.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    Send(f);
}

bool Connection::Handshake(const std::string& sdp, int setups, const std::string& session,
                           const std::string& public_methods, const std::vector<std::string>& describe_headers)
{
    auto expect = [&](const char* method) -> std::optional<brevicam::RtspMessage> {
        std::optional<brevicam::RtspMessage> m = ReadRequest();
        if (!m || m->method != method) {
            ADD_FAILURE() << "expected " << method << ", got " << (m ? m->method : "nothing");
            return std::nullopt;
        }
        return m;
    };
    auto m = expect("OPTIONS");
    if (!m)
        return false;
    Reply(*m, 200, {"Public: " + public_methods});
    if (!(m = expect("DESCRIBE")))
        return false;
    Reply(*m, 200, describe_headers, sdp);
    for (int i = 0; i < setups; i++) {
        if (!(m = expect("SETUP")))
            return false;
        // The client's own transport offer is echoed, so it gets the channels it asked for.
        const std::string* t = m->Header("Transport");
        Reply(*m, 200, {session, "Transport: " + (t ? *t : std::string())});
    }
    if (!(m = expect("PLAY")))
        return false;
    Reply(*m, 200, {session});
    return true;
}

void Connection::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // With -1 a later Close or Send does nothing, so the close after the script cannot hit a
    // reused descriptor.
    fd_ = -1;
}

Server::Server(Script script)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose; getsockname reads the choice back for Url. Listening starts
    // before the constructor returns, so a client may connect at once.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "fake server cannot listen";
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
        int fd = -1;
        while (fd < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            poll(&p, 1, 100);
            {
                std::lock_guard lock(mutex_);
                if (stop_)
                    return;
            }
            if (p.revents)
                fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        Connection c(fd, *this);
        script(c);
        while (c.ReadRequest()) {
        }
        c.Close();
    });
}

Server::~Server()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The lock is released before the join, since the thread needs it to see stop_. The listening
    // socket is closed after the thread has ended.
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string Server::Url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<brevicam::RtspMessage> Server::Requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts from the first recorded request, so earlier matches count too; false on timeout.
bool Server::WaitForRequest(const std::string& method, int timeout_ms, int count)
{
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        int n = 0;
        for (const auto& r : requests_)
            n += r.method == method;
        return n >= count;
    });
}

void Server::Record(const brevicam::RtspMessage& m)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(m);
    cond_.notify_all();
}

Bytes Rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, uint8_t pt)
{
    // Multi-byte fields are big-endian. Marker with payload type 96 gives 0xE0; pt must stay below
    // 128 or it sets the marker bit.
    const uint8_t header[12] = {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq),
                                uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                                0x11, 0x22, 0x33, 0x44};
    Bytes b(sizeof header + payload.size());
    std::memcpy(b.data(), header, sizeof header);
    if (!payload.empty())
        std::memcpy(b.data() + sizeof header, payload.data(), payload.size());
    return b;
}

// extra_fmtp is appended directly to the parameters, so it must bring its own leading semicolon.
std::string H264Sdp(const std::string& extra_fmtp)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1" +
           extra_fmtp + "\r\na=control:trackID=1\r\n";
}

}  // namespace fake_rtsp
