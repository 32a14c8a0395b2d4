/*
 * Runs an RTSP client session: one receive thread connects, negotiates streams and hands video NAL
 * units and G.711 audio to callbacks, with RTP interleaved on the RTSP socket or over UDP. CRtsp
 * is a thin front over Impl, which holds settings and results. Impl::Run makes one Connection per
 * hop and takes it through Connect, Open, Play and Teardown, looping on redirects. Replies and
 * interleaved media share one InterleaveReader, so both are dealt with wherever the thread waits.
 * Since callbacks run on the receive thread, rtsp_start and rtsp_stop refuse calls from it.
 * rtsp_auth instead probes on the caller's thread.
 */
#include "rtsp.h"

#include "rtp_depacketiser.h"
#include "rtsp_auth.h"
#include "rtsp_message.h"
#include "rtsp_text.h"
#include "sdp.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace brevicam;

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so a change of the wall clock cannot stretch or cut a deadline. Only differences
// between two values mean anything.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A request answered later than this is told in the log.
constexpr int64_t kSlowAnswerMs = 2000;

// Redirects a session follows before it gives up: a loop ends there.
constexpr int kMaxRedirects = 3;

// Other 3xx codes are not followed.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// What an answer other than 200 to a request says, in words for the log.
std::string RefusalWords(int status)
{
    // The text is appended straight to the method name, hence the leading space or colon:
    // "DESCRIBE refused the login (401)", "DESCRIBE: the server is busy (503)".
    const std::string code = std::to_string(status);
    if (status == 401 || status == 403)
        return " refused the login (" + code + ")";
    if (status == 503)
        return ": the server is busy (503)";
    return " refused (" + code + ")";
}

// A name from the peer, fit for one log line.
std::string PrintableName(const std::string& text)
{
    // Cut to 32 bytes, with control characters turned into '?', so that a line break in the peer's
    // text cannot split the log line. Bytes of 0x80 and above pass unchanged.
    std::string out;
    for (char c : text.substr(0, 32))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

// Compares the names as text without regard to case; nothing is resolved. A host name and the
// numeric address it stands for therefore count as different hosts, and Follow then drops the
// credentials.
bool SameHost(const std::string& a, const std::string& b)
{
    // The size test must come first, because this form of std::equal reads as many characters from
    // b as a has. The casts keep negative char values out of tolower, where they are undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Address text with its port, for the log.
std::string AddressText(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "", port[8] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    return a.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Owns one file descriptor and closes it on destruction. It can be moved but not copied, so two
// objects never close the same descriptor; -1 means empty.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    // The source is set to -1, or its destructor would close the descriptor that has just moved
    // here.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        // Without this test a self-move would close the descriptor and then keep -1.
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Can be called repeatedly, since fd_ is -1 afterwards. Descriptor 0 is valid, hence >= 0.
    void Reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One media stream of the session.
struct Track {
    // The SDP entry this track came from. OnRtp and ReadUdp drop packets whose payload type
    // differs from the one in it.
    SdpMedia media;
    // The control attribute resolved against the reply's base URL; SETUP is sent to this address.
    std::string control_url;
    bool video = false;
    // Both are -1 until Setup offers or receives channel numbers. An incoming channel is a
    // uint8_t, so it cannot match -1.
    int rtp_channel = -1, rtcp_channel = -1;  // interleaved
    Fd rtp_socket, rtcp_socket;                // UDP
    bool bye = false;                          // RTCP BYE came for this stream
    // Set for video tracks only. OnRtp uses it unchecked when video is true, so whoever sets that
    // flag must also emplace this.
    std::optional<NalDepacketiser> depacketiser;
    RtpReorder reorder;  // UDP only: interleaved RTP comes in order
};

}  // namespace

// State that outlives single connections: settings, target, results for the getters, and thread
// control. The numeric results are atomics because a getter may run on another thread while Open
// fills them in.
struct CRtsp::Impl {
    // Settings and callbacks, fixed while a receive thread runs.
    rtsp_notify_cb_t notify_cb = nullptr;
    void* notify_user = nullptr;
    rtsp_media_cb_t video_cb = nullptr;
    void* video_user = nullptr;
    rtsp_media_cb_t audio_cb = nullptr;
    void* audio_user = nullptr;
    rtsp_log_cb_t log_cb = nullptr;
    void* log_user = nullptr;
    bool prefer_udp = false;
    // Milliseconds without an accepted RTP packet: after loss_ms a loss notice goes out, after
    // close_ms the session ends.
    int loss_ms = 5000, close_ms = 15000;
    int request_ms = 10000;  // slow cameras take several seconds to DESCRIBE

    RtspUrl url;
    // Each Connection takes its copy when it is constructed, so Follow has to change these before
    // the next one is made.
    std::string user, password;

    // Read fields.
    std::atomic<int> video_codec{RTSP_VIDEO_NONE}, audio_codec{RTSP_AUDIO_NONE};
    std::atomic<int> sample_rate{0}, channels{0};
    std::vector<uint8_t> audio_config;
    std::string peer_ip;
    bool unit_ends_frame = false;
    bool unit_after_loss = false;
    std::atomic<bool> udp_in_use{false};

    std::thread worker;
    // Set by the receive thread itself: the std::thread above is written by
    // rtsp_start while the new thread may already run callbacks.
    std::atomic<std::thread::id> worker_id{};
    // Raised by rtsp_stop and cleared by rtsp_start before the thread exists. Connection::Stopping
    // reads it after each wait.
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};  // the receive thread has ended by itself
    Fd wake;  // eventfd that rtsp_stop writes to

    // One connection's state; lives on the thread that runs the session.
    struct Connection;

    void Run();
    // Takes a redirect's address for the next connection.
    bool Follow(const RtspUrl& to);
    // Runs on the calling thread, which during a session is the receive thread; a handler that
    // blocks holds up reception.
    void Notify(int notice)
    {
        if (notify_cb)
            notify_cb(notice, notify_user);
    }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!log_cb)
            return;
        // vsnprintf cuts longer text at 511 characters and still terminates it.
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        log_cb(line, log_user);
    }
};

// One TCP connection and the RTSP session on it. A redirect gets a new object, so sequence
// numbers, session id, challenge, tracks and sockets all start afresh; the Fd members close the
// old sockets on destruction.
struct CRtsp::Impl::Connection {
    Impl& owner;
    int wake_fd;  // -1 for rtsp_auth on the caller's thread
    Fd sock;
    // The address Connect reached. FromServer compares the source of every UDP datagram with it.
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    // Our end of the RTSP connection; BindUdpPair binds the media sockets to the same address.
    sockaddr_storage local{};
    InterleaveReader reader;
    // Incremented before each send, so the first request carries 1. WaitReply tells replies apart
    // by it.
    int cseq = 0;
    RtspAuthenticator auth;
    std::string session_id;
    // Seconds. The value stays at 60 unless a SETUP reply names a positive timeout.
    int session_timeout = 60;
    // Taken from the OPTIONS reply; it decides which method SendKeepAlive uses.
    bool get_parameter = false;
    std::vector<Track> tracks;
    // Addresses the session as a whole: PLAY, TEARDOWN and the GET_PARAMETER keep-alive go here,
    // SETUP goes to the track's own URL.
    std::string aggregate_url;
    bool playing = false;
    bool closed = false;  // the session must end
    // Time of the last RTP packet with the expected payload type. Open sets it once PLAY is
    // answered; left at 0 it would make Play see a huge silence and end at once.
    int64_t last_media_ms = 0;
    std::string end_reason;  // why the session ended by itself, for the log
    bool foreign_told = false;
    std::optional<RtspUrl> redirect;  // where a 3xx answer sent the client

    // Keeps the first reason only: later failures follow from it. False.
    bool Fail(std::string why)
    {
        if (end_reason.empty())
            end_reason = std::move(why);
        return false;
    }

    // The authenticator receives the credentials here and keeps them for the life of the
    // connection.
    Connection(Impl& o, int wake) : owner(o), wake_fd(wake), auth(o.user, o.password) {}

    // With wake_fd at -1, as in rtsp_auth, nothing can stop the connection early; only the request
    // time-out bounds it.
    bool Stopping() const { return wake_fd >= 0 && owner.stopping.load(std::memory_order_acquire); }

    // Waits for fd to become ready (events), for at most until_ms. 1 ready,
    // 0 time-out, -1 stop or error.
    int WaitFor(int fd, short events, int64_t until_ms)
    {
        // The deadline is absolute, so neither EINTR nor the one-second slices extend it: a wait
        // of 2500 ms polls for about 1000, 1000 and 500 ms. The slices let a raised stop flag be
        // seen even if the eventfd was not written.
        while (true) {
            pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
            const int64_t left = until_ms - NowMs();
            if (left <= 0)
                return 0;
            const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, int(std::min<int64_t>(left, 1000)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || Stopping())
                return -1;
            // revents also holds POLLERR and POLLHUP, so 1 means that the next call on fd will not
            // block, not that it will succeed. A bare wake-up without a stop goes round again.
            if (r > 0 && p[0].revents)
                return 1;
        }
    }

    // Tries the resolved addresses in turn until one connects, then records both ends of the
    // connection. On failure the reason of the last attempt that set one is kept for the log.
    bool Connect()
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const std::string port = std::to_string(owner.url.port);
        if (getaddrinfo(owner.url.host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
            return false;
        // All addresses share this one deadline. If the first uses up the full request_ms, WaitFor
        // returns 0 at once for the rest. The name lookup above is not counted.
        const int64_t begun = NowMs(), until = begun + owner.request_ms;
        bool ok = false;
        std::string why = "no connection to the server";
        for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
            // Each continue below closes this socket through its destructor; only a connected one
            // is moved into sock.
            Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (s.get() < 0)
                continue;
            // On a non-blocking socket EINPROGRESS is the normal answer; the outcome comes later,
            // signalled by POLLOUT.
            if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
                why = std::string("no connection to the server: ") + std::strerror(errno);
                continue;
            }
            const int ready = WaitFor(s.get(), POLLOUT, until);
            if (ready == 0)
                why = "no connection to the server: timed out after " + Seconds(NowMs() - begun);
            if (ready != 1)
                continue;
            // A writable socket only says that the attempt is over. SO_ERROR tells whether it
            // succeeded or, for example, was refused.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                why = std::string("no connection to the server: ") + std::strerror(err);
                continue;
            }
            // Copied now, because freeaddrinfo releases the list that ai points into.
            std::memcpy(&peer, ai->ai_addr, ai->ai_addrlen);
            peer_len = ai->ai_addrlen;
            sock = std::move(s);
            ok = true;
        }
        freeaddrinfo(res);
        if (!ok)
            return Fail(why);
        // Sends each small request at once instead of letting TCP hold it back to join it with
        // later data.
        const int one = 1;
        setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The system chose this address while connecting, so it is one from which the server can
        // be reached.
        socklen_t local_len = sizeof local;
        getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len);
        char text[INET6_ADDRSTRLEN] = "";
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_len, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        owner.peer_ip = text;
        return true;
    }

    // Sends everything or returns false. A short write continues from sent, and a full socket
    // buffer waits for POLLOUT; the deadline covers the whole text, not each part. The caller
    // records the reason.
    bool SendAll(const std::string& data)
    {
        const int64_t until = NowMs() + owner.request_ms;
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL: a peer that has gone away must not end the process.
            const ssize_t n = ::send(sock.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(sock.get(), POLLOUT, until) == 1)
                continue;
            return false;
        }
        return true;
    }

    // Reads what the socket has into the reader. False on close or error.
    bool ReadSome()
    {
        // Reserve gives room for 64 KiB, and Commit then makes only the n bytes received part of
        // the stream.
        uint8_t* p = reader.Reserve(64 * 1024);
        const ssize_t n = ::recv(sock.get(), p, 64 * 1024, 0);
        if (n > 0) {
            reader.Commit(size_t(n));
            return true;
        }
        // A wake-up without data is no failure. True therefore means that the connection still
        // stands, not that new bytes came.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        return Fail(n == 0 ? "the server closed the connection" : std::string("the connection failed: ") +
                                                                       std::strerror(errno));
    }

    // Built anew for each request, because a Digest answer covers the method and the URI. Before
    // the first SETUP reply there is no session id and so no Session header.
    std::vector<std::string> CommonHeaders(std::string_view method, std::string_view uri)
    {
        std::vector<std::string> h;
        const std::string a = auth.Header(method, uri);
        if (!a.empty())
            h.push_back(a);
        if (!session_id.empty())
            h.push_back("Session: " + session_id);
        return h;
    }

    // Sends without waiting. Request passes the number in cseq_out on to WaitReply; SendKeepAlive
    // ignores it.
    bool SendRequest(std::string_view method, std::string_view uri, std::vector<std::string> extra, int* cseq_out)
    {
        std::vector<std::string> h = CommonHeaders(method, uri);
        h.insert(h.end(), extra.begin(), extra.end());
        *cseq_out = ++cseq;
        return SendAll(BuildRequest(method, uri, *cseq_out, h));
    }

    // Handles one item of the stream outside a reply wait. False when the
    // session must end.
    bool Handle(InterleaveReader::Item& item)
    {
        // Frames go on to the tracks. Requests from the server and ordinary late replies are
        // dropped without an answer.
        switch (item.kind) {
        case InterleaveReader::Item::kFrame:
            // Frames that come before PLAY is sent are dropped. Open sets the flag just before
            // sending, so media that overtakes the reply is kept.
            if (playing)
                OnInterleaved(item.channel, item.data, item.size);
            return true;
        case InterleaveReader::Item::kMessage:
            // A late keep-alive reply; 454 means the server forgot the session.
            if (!item.message.is_request && item.message.status == 454)
                return Fail("the server ended the session (454 Session Not Found)");
            return true;
        // Without a known start of the next item the reader cannot go on, so the connection is
        // given up.
        case InterleaveReader::Item::kBad:
            return Fail("the server's stream went out of step");
        case InterleaveReader::Item::kNone:
            return true;
        }
        return true;
    }

    // Sends a request and waits for its reply, answering one authentication
    // challenge (and one more for a stale Digest nonce). Interleaved data
    // that arrives meanwhile is handled.
    std::optional<RtspMessage> Request(std::string_view method, std::string_view uri,
                                       const std::vector<std::string>& extra = {})
    {
        // If an earlier request has already adopted a challenge, a plain 401 now means that the
        // answer was refused, and it goes back to the caller. Only a Digest challenge marked stale
        // earns another try. On a fresh connection one call thus sends at most three times:
        // without an answer, with one, and with a new nonce.
        bool answered_challenge = auth.HasChallenge();
        bool stale_retried = false;
        while (true) {
            int my_cseq = 0;
            const int64_t sent = NowMs();
            if (!SendRequest(method, uri, extra, &my_cseq)) {
                Fail(std::string(method) + " could not be sent");
                return std::nullopt;
            }
            std::optional<RtspMessage> reply = WaitReply(my_cseq);
            const int64_t took = NowMs() - sent;
            if (!reply) {
                // A requested stop also ends the wait without a reply, but it is not a fault of
                // the server and leaves no reason. Fail keeps a more exact reason if ReadSome or
                // Handle gave one.
                if (!Stopping())
                    Fail(std::string("no answer to ") + std::string(method) + ": timed out after " + Seconds(took));
                return reply;
            }
            if (took >= kSlowAnswerMs)
                owner.Log("the server took %s to answer %.*s", Seconds(took).c_str(), int(method.size()),
                          method.data());
            if (reply->status != 401)
                return reply;
            // Without credentials, or without a challenge this client can answer, the 401 itself
            // is the result.
            AuthChallenge c;
            bool retry = auth.HasCredentials() && PickChallenge(*reply, &c);
            if (retry && !answered_challenge) {
                answered_challenge = true;
            } else if (retry && c.scheme == AuthChallenge::kDigest && c.stale && !stale_retried) {
                stale_retried = true;
            } else {
                retry = false;
            }
            if (!retry)
                return reply;
            // The next round builds its headers again and so answers this challenge, under a new
            // CSeq.
            auth.SetChallenge(c);
        }
    }

    // One decimal place: 1500 becomes "1.5 s".
    static std::string Seconds(int64_t ms)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", double(ms) / 1000);
        return text;
    }

    // Empties the reader before it waits on the socket, since the reply may already be buffered
    // behind media. The deadline is fixed at the start, so a steady flow of frames cannot prolong
    // the wait for a missing reply once the buffer runs dry.
    std::optional<RtspMessage> WaitReply(int my_cseq)
    {
        const int64_t until = NowMs() + owner.request_ms;
        while (true) {
            InterleaveReader::Item item = reader.Next();
            if (item.kind == InterleaveReader::Item::kMessage && !item.message.is_request) {
                if (item.message.CSeq() == my_cseq)
                    return std::move(item.message);
                if (item.message.status == 454)
                    return std::nullopt;
                continue;  // the reply to an earlier keep-alive
            }
            if (item.kind != InterleaveReader::Item::kNone) {
                if (!Handle(item))
                    return std::nullopt;
                continue;
            }
            if (WaitFor(sock.get(), POLLIN, until) != 1 || !ReadSome())
                return std::nullopt;
        }
    }

    // The base for relative control attributes: Content-Base, then Content-Location, then the
    // requested URL. A header that is not a usable RTSP address is passed over.
    std::string BaseUrl(const RtspMessage& reply) const
    {
        for (const char* name : {"Content-Base", "Content-Location"}) {
            const std::string* v = reply.Header(name);
            RtspUrl u;
            if (v && ParseRtspUrl(*v, &u))
                return u.request_uri;
        }
        return owner.url.request_uri;
    }

    // Binds an even RTP port and the odd RTCP port above it on the address
    // of the RTSP connection.
    bool BindUdpPair(Track& t)
    {
        // The system picks the first port. If it is odd, or the port above is taken, both sockets
        // close and another pair is tried: 50000 gives RTCP 50001, while 50001 is rejected. After
        // 32 attempts the search ends.
        for (int attempt = 0; attempt < 32; attempt++) {
            Fd rtp(::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (rtp.get() < 0)
                return false;
            sockaddr_storage a = local;
            // Port 0 asks the system for a free port; getsockname then tells which one it gave.
            SetPort(&a, 0);
            if (::bind(rtp.get(), reinterpret_cast<sockaddr*>(&a), AddrLen(a)) != 0)
                return false;
            socklen_t len = sizeof a;
            getsockname(rtp.get(), reinterpret_cast<sockaddr*>(&a), &len);
            const int port = GetPort(a);
            if (port % 2 != 0 || port == 65535)
                continue;
            Fd rtcp(::socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            SetPort(&a, port + 1);
            if (rtcp.get() < 0 || ::bind(rtcp.get(), reinterpret_cast<sockaddr*>(&a), AddrLen(a)) != 0)
                continue;
            // A larger receive buffer holds bursts, such as the many packets of a key frame, while
            // the thread is busy in a callback. The system may grant less, and the result is not
            // needed.
            const int size = 2 * 1024 * 1024;
            setsockopt(rtp.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            t.rtp_socket = std::move(rtp);
            t.rtcp_socket = std::move(rtcp);
            return true;
        }
        return false;
    }

    static socklen_t AddrLen(const sockaddr_storage& a)
    {
        return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }
    // In host byte order, as SetPort expects it back.
    static int GetPort(const sockaddr_storage& a)
    {
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(a).sin_port);
    }
    static void SetPort(sockaddr_storage* a, int port)
    {
        if (a->ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(a)->sin6_port = htons(uint16_t(port));
        else
            reinterpret_cast<sockaddr_in*>(a)->sin_port = htons(uint16_t(port));
    }
    // True when from is the RTSP server's host.
    bool FromServer(const sockaddr_storage& from) const
    {
        // Only the host address is compared, because the server sends RTP and RTCP from other
        // ports than the RTSP one.
        if (from.ss_family != peer.ss_family)
            return false;
        if (from.ss_family == AF_INET6)
            return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                               &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, sizeof(in6_addr)) == 0;
        return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
    }

    // Offers one transport and takes what the server grants. Interleaved channels come in pairs
    // from the index: track 0 asks for 0-1, track 1 for 2-3. The second round exists only for the
    // change to UDP after status 461.
    bool Setup(Track& t, size_t index)
    {
        // Read from the owner rather than from prefer_udp, so that once one track has been moved
        // to UDP the following ones ask for it straight away.
        bool udp = owner.udp_in_use.load();
        for (int round = 0; round < 2; round++) {
            std::string transport;
            if (!udp) {
                t.rtp_channel = int(2 * index);
                t.rtcp_channel = int(2 * index + 1);
                transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(t.rtp_channel) + "-" +
                            std::to_string(t.rtcp_channel);
            } else {
                if (t.rtp_socket.get() < 0 && !BindUdpPair(t))
                    return false;
                sockaddr_storage a{};
                socklen_t len = sizeof a;
                getsockname(t.rtp_socket.get(), reinterpret_cast<sockaddr*>(&a), &len);
                const int port = GetPort(a);
                transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                            std::to_string(port + 1);
            }
            std::optional<RtspMessage> r = Request("SETUP", t.control_url, {transport});
            if (!r)
                return false;
            // The 461 that leads to UDP must not reach Answered: Fail keeps the first reason, and
            // this one would then hide the real cause of a later end.
            if (!(r->status == 461 && !udp) && !Answered("SETUP", r))
                return false;
            if (r->status == 461 && !udp) {
                // The server does not interleave: RTP over UDP from here on.
                udp = true;
                owner.udp_in_use = true;
                continue;
            }
            if (r->status != 200)
                return false;
            // CommonHeaders sends the id with every later request, so the SETUP of a second track
            // joins the same session instead of opening another.
            if (const std::string* s = r->Header("Session")) {
                SessionHeader sh;
                if (ParseSessionHeader(*s, &sh)) {
                    if (HasControlChars(sh.id))
                        return false;  // it goes back into our headers
                    session_id = sh.id;
                    if (sh.timeout > 0)
                        session_timeout = sh.timeout;
                }
            }
            TransportHeader th;
            if (const std::string* tr = r->Header("Transport"); tr && ParseTransportHeader(*tr, &th)) {
                // The server may assign other channels than those offered. Its numbers win, since
                // OnInterleaved sorts frames by them.
                if (!udp && th.interleaved[0] >= 0) {
                    t.rtp_channel = th.interleaved[0];
                    t.rtcp_channel = th.interleaved[1];
                }
            }
            // Without a session id PLAY and TEARDOWN could not name the session, so a 200 without
            // one counts as a failure.
            return !session_id.empty();
        }
        return false;
    }

    // True for a 200 answer; otherwise the session ends for the reason.
    bool Answered(const char* method, const std::optional<RtspMessage>& r)
    {
        if (!r)
            return false;  // the reason is kept already
        if (r->status == 200)
            return true;
        return Fail(method + RefusalWords(r->status));
    }

    // A 301, 302, 303 or 307 answer with a usable Location: kept in
    // redirect for the session to follow. True when it was one (the
    // session on this connection ends either way).
    bool Redirected(const char* method, const RtspMessage& r)
    {
        if (!IsRedirect(r.status))
            return false;
        const std::string* location = r.Header("Location");
        RtspUrl to;
        if (!location || !ParseRtspUrl(*location, &to)) {
            Fail(std::string("the server redirected ") + method + " (" + std::to_string(r.status) +
                 ") without a usable rtsp address");
            return true;
        }
        // Kept before Fail, whose text names the new host and port. Run logs that text when it
        // follows the redirect.
        redirect = std::move(to);
        Fail(std::string("the server redirected ") + method + " (" + std::to_string(r.status) + ") to " +
             redirect->host + " port " + std::to_string(redirect->port));
        return true;
    }

    // OPTIONS, DESCRIBE, SETUP of each stream used, PLAY. False when the
    // session cannot play.
    bool Open()
    {
        const std::string& uri = owner.url.request_uri;
        std::optional<RtspMessage> r = Request("OPTIONS", uri);
        // Only a missing answer or a redirect ends the session here. A server that refuses OPTIONS
        // can still answer DESCRIBE; it is merely unlikely to list GET_PARAMETER.
        if (!r || Redirected("OPTIONS", *r))
            return false;
        get_parameter = PublicHasMethod(*r, "GET_PARAMETER");
        r = Request("DESCRIBE", uri, {"Accept: application/sdp"});
        if (r && Redirected("DESCRIBE", *r))
            return false;
        if (!Answered("DESCRIBE", r))
            return false;
        SdpSession sdp;
        if (!ParseSdp(r->body, &sdp))
            return Fail("the stream description cannot be read");
        // ChooseTracks resolves each track's control against the same base.
        const std::string base = BaseUrl(*r);
        aggregate_url = ResolveControl(base, sdp.control);
        ChooseTracks(sdp, base);
        if (tracks.empty())
            return Fail("the stream description names no H.264, H.265 or G.711 stream");
        // Set before the first SETUP, which reads it; a 461 may still turn it on for this session.
        owner.udp_in_use = owner.prefer_udp;
        for (size_t i = 0; i < tracks.size(); i++)
            if (!Setup(tracks[i], i))
                return Fail("SETUP failed");  // unless a reason is kept already
        playing = true;  // media may follow the reply in the same read
        // The open range asks for playback from the start with no end.
        r = Request("PLAY", aggregate_url, {"Range: npt=0.000-"});
        if (!Answered("PLAY", r))
            return false;
        // Media is due from here on, not from the start of the session.
        last_media_ms = NowMs();
        owner.Notify(RTSP_NOTICE_PLAYING);
        return true;
    }

    // Takes the first H.264 or H.265 stream and the first audio stream; further ones are ignored.
    // An audio entry in another codec still uses up the audio place, so a G.711 entry after it is
    // not considered.
    void ChooseTracks(const SdpSession& sdp, const std::string& base)
    {
        bool have_video = false, have_audio = false;
        for (const SdpMedia& m : sdp.media) {
            // A prefix test, so profiles such as RTP/AVPF and RTP/AVP/TCP pass as well.
            if (m.payload_type < 0 || m.protocol.rfind("RTP/AVP", 0) != 0)
                continue;
            if (m.media == "video" && !have_video && (m.encoding == "H264" || m.encoding == "H265")) {
                have_video = true;
                Track t;
                t.media = m;
                t.video = true;
                t.control_url = ResolveControl(base, m.control);
                const bool h265 = m.encoding == "H265";
                // H.265 packets carry extra decoding order numbers when the SDP announces
                // reordering. The depacketiser has to know this, or it would take those bytes for
                // NAL unit data.
                bool donl = false;
                if (h265) {
                    for (const char* key : {"sprop-max-don-diff", "sprop-depack-buf-nalus"}) {
                        const auto it = m.fmtp.find(key);
                        if (it != m.fmtp.end() && std::atoi(it->second.c_str()) > 0)
                            donl = true;
                    }
                }
                t.depacketiser.emplace(h265 ? VideoCodec::kH265 : VideoCodec::kH264, donl, SdpParameterSets(m));
                owner.video_codec = h265 ? RTSP_VIDEO_H265 : RTSP_VIDEO_H264;
                tracks.push_back(std::move(t));
            } else if (m.media == "audio" && !have_audio) {
                have_audio = true;
                // Recorded even for audio that is not received, so the getters describe what the
                // server offers.
                owner.sample_rate = m.clock_rate;
                owner.channels = m.channels;
                const auto cfg = m.fmtp.find("config");
                owner.audio_config = cfg == m.fmtp.end() ? std::vector<uint8_t>() : HexBytes(cfg->second, 64);
                if (m.encoding == "PCMA" || m.encoding == "PCMU") {
                    owner.audio_codec = m.encoding == "PCMA" ? RTSP_AUDIO_PCMA : RTSP_AUDIO_PCMU;
                    Track t;
                    t.media = m;
                    t.control_url = ResolveControl(base, m.control);
                    tracks.push_back(std::move(t));
                } else {
                    // Reported, not received: the frame format carries G.711 only.
                    owner.audio_codec = RTSP_AUDIO_OTHER;
                    const std::string name = m.encoding.empty() ? "payload " + std::to_string(m.payload_type)
                                                                : m.encoding;
                    owner.Log("the stream's audio (%s) is not recorded: only G.711 (PCMA, PCMU) is",
                              PrintableName(name).c_str());
                }
            }
        }
    }

    // Called by the depacketiser for each NAL unit. The two flags are set before the callback, so
    // video_unit_ends_frame and video_unit_follows_loss describe the unit being delivered; the
    // next unit overwrites them.
    static void VideoSink(const NalUnit& u, void* user)
    {
        Impl& o = *static_cast<Impl*>(user);
        o.unit_ends_frame = u.access_unit_end;
        o.unit_after_loss = u.after_loss;
        if (o.video_cb)
            o.video_cb(const_cast<uint8_t*>(u.data), int(u.size), u.timestamp, u.sequence, o.video_user);
    }

    // Both transports end here: interleaved frames directly, UDP packets through the reorder
    // window. A packet with another payload type does not renew last_media_ms, so a stream of
    // nothing else still runs into the time-outs.
    void OnRtp(Track& t, const uint8_t* data, size_t size)
    {
        RtpPacket p;
        if (!ParseRtpPacket(data, size, &p) || p.payload_type != t.media.payload_type)
            return;
        last_media_ms = NowMs();
        if (t.video) {
            t.depacketiser->Push(p, &VideoSink, &owner);
        } else if (owner.audio_cb && p.payload_size > 0) {
            owner.audio_cb(const_cast<uint8_t*>(p.payload), int(p.payload_size), p.timestamp, p.sequence,
                           owner.audio_user);
        }
    }

    // Each stream says BYE for itself; the session ends with the last one.
    void OnRtcp(Track& t, const uint8_t* data, size_t size)
    {
        if (!RtcpHasBye(data, size))
            return;
        t.bye = true;
        // With video and audio set up, a BYE for audio alone leaves the session running. Play
        // checks closed after each item and each poll round.
        closed = std::all_of(tracks.begin(), tracks.end(), [](const Track& x) { return x.bye; });
    }

    // Frames on a channel that belongs to no track are dropped.
    void OnInterleaved(uint8_t channel, const uint8_t* data, size_t size)
    {
        for (Track& t : tracks) {
            if (channel == t.rtp_channel) {
                OnRtp(t, data, size);
                return;
            }
            if (channel == t.rtcp_channel) {
                OnRtcp(t, data, size);
                return;
            }
        }
    }

    void ReadUdp(int fd, Track* t, bool rtcp)
    {
        // As large as any UDP datagram can be, so none is cut short. Every call on the thread
        // reuses it, and the next recvfrom overwrites it.
        static thread_local std::vector<uint8_t> buf(65536);
        // At most 64 datagrams per call, so that one busy stream cannot hold up the RTSP socket,
        // the timers or the other track. What remains makes the next poll return at once.
        for (int n = 0; n < 64; n++) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r < 0)
                return;
            if (!FromServer(from)) {
                // Kept out (anyone could send to the port), but told once:
                // a camera that sends from another address gives no frames.
                if (!foreign_told) {
                    foreign_told = true;
                    owner.Log("RTP from %s refused: the RTSP server is %s", AddressText(from).c_str(),
                              owner.peer_ip.c_str());
                }
                continue;
            }
            if (rtcp) {
                OnRtcp(*t, buf.data(), size_t(r));
            } else {
                RtpPacket p;
                // Checked before the reorder window, so that packets of another payload type do
                // not enter it. OnRtp parses the packet again once the window releases it.
                if (ParseRtpPacket(buf.data(), size_t(r), &p) && p.payload_type == t->media.payload_type) {
                    UdpRelease target{this, t};
                    t->reorder.Push(buf.data(), size_t(r), p.sequence, NowMs(), &UdpRelease::Call, &target);
                }
            }
            if (Stopping())
                return;
        }
    }

    // Where the reorder window hands a packet on.
    struct UdpRelease {
        Connection* c;
        Track* t;
        static void Call(const uint8_t* data, size_t size, void* user)
        {
            auto* r = static_cast<UdpRelease*>(user);
            r->c->OnRtp(*r->t, data, size);
        }
    };

    // Packets whose wait for a missing one is over go on; the earliest
    // deadline left, or -1.
    int64_t ExpireReorder(int64_t now_ms)
    {
        // Play shortens its poll to this deadline; otherwise a held packet would wait until some
        // other event woke the thread. Tracks without a UDP socket hold nothing.
        int64_t deadline = -1;
        for (Track& t : tracks) {
            if (t.rtp_socket.get() < 0)
                continue;
            UdpRelease target{this, &t};
            t.reorder.Expire(now_ms, &UdpRelease::Call, &target);
            const int64_t d = t.reorder.Deadline();
            if (d >= 0 && (deadline < 0 || d < deadline))
                deadline = d;
        }
        return deadline;
    }

    // The reply is not awaited, as that would hold up media. It arrives later through Handle or
    // WaitReply and is dropped there, unless it is a 454. A failed send shows itself at the next
    // read.
    void SendKeepAlive()
    {
        int unused = 0;
        if (get_parameter)
            SendRequest("GET_PARAMETER", aggregate_url, {}, &unused);
        else
            SendRequest("OPTIONS", owner.url.request_uri, {}, &unused);
    }

    void Teardown()
    {
        // No session id means that no SETUP succeeded, so the server has nothing to release.
        if (session_id.empty() || sock.get() < 0)
            return;
        // One non-blocking attempt without waiting for a reply, so that stopping does not hang on
        // a server that has gone silent.
        const std::string req = BuildRequest("TEARDOWN", aggregate_url, ++cseq, CommonHeaders("TEARDOWN", aggregate_url));
        ::send(sock.get(), req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // Receives until the session ends. True when it ended by itself.
    bool Play()
    {
        // Half the session time-out, as RFC 2326 12.37 leaves the server free to end it then.
        const int64_t keepalive_every = std::max<int64_t>(500, int64_t(session_timeout) * 500);
        // With a time-out of 60 s this is 60 * 500 = 30000 ms. The floor of 500 ms keeps a tiny
        // time-out from flooding the server.
        int64_t next_keepalive = NowMs() + keepalive_every;
        // One notice per gap: it is armed again only after media has returned.
        bool loss_notified = false;
        std::vector<pollfd> fds;
        std::vector<std::pair<Track*, bool>> udp_of;  // per pollfd after the first two
        // Each round empties the reader, checks the silence, sends a due keep-alive, then polls up
        // to the nearest deadline. The reader must come first: bytes already taken from the socket
        // no longer make poll report it.
        while (!closed) {
            // Items already buffered (e.g. frames behind the PLAY reply).
            for (InterleaveReader::Item item = reader.Next(); item.kind != InterleaveReader::Item::kNone;
                 item = reader.Next()) {
                if (!Handle(item) || closed)
                    return closed ? Bye() : true;
                if (Stopping())
                    return false;
            }
            const int64_t now = NowMs();
            const int64_t silent = now - last_media_ms;
            if (silent >= owner.close_ms) {
                Fail("no media for " + Seconds(silent));
                return true;
            }
            if (silent >= owner.loss_ms && !loss_notified) {
                loss_notified = true;
                owner.Notify(RTSP_NOTICE_LOSS);
            } else if (silent < owner.loss_ms) {
                loss_notified = false;
            }
            if (now >= next_keepalive) {
                SendKeepAlive();
                next_keepalive = now + keepalive_every;
            }
            // The nearest event sets the wait. With the keep-alive 12000 ms away, close_ms at
            // 15000 and loss_ms at 5000 just after a packet, it is 5000 ms, which the poll then
            // takes in steps of 1000.
            int64_t wait = std::min(next_keepalive, last_media_ms + owner.close_ms) - now;
            if (!loss_notified)
                wait = std::min(wait, last_media_ms + owner.loss_ms - now);
            if (const int64_t held_until = ExpireReorder(now); held_until >= 0)
                wait = std::min(wait, held_until - now);
            // The order is fixed: 0 is the wake eventfd, 1 the RTSP socket, then RTP and RTCP for
            // each UDP track. udp_of runs parallel from index 2 on, hence i - 2 below.
            fds.clear();
            udp_of.clear();
            fds.push_back({wake_fd, POLLIN, 0});
            fds.push_back({sock.get(), POLLIN, 0});
            for (Track& t : tracks) {
                if (t.rtp_socket.get() >= 0) {
                    fds.push_back({t.rtp_socket.get(), POLLIN, 0});
                    udp_of.emplace_back(&t, false);
                    fds.push_back({t.rtcp_socket.get(), POLLIN, 0});
                    udp_of.emplace_back(&t, true);
                }
            }
            // The lower bound of 1 matters when a deadline has just passed, as a negative time-out
            // would make poll wait without end. The upper bound limits how long a raised stop flag
            // can go unseen.
            const int r = ::poll(fds.data(), fds.size(), int(std::clamp<int64_t>(wait, 1, 1000)));
            if (Stopping())
                return false;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                Fail(std::string("poll failed: ") + std::strerror(errno));
                return true;
            }
            // A hang-up or an error also sets revents; recv in ReadSome then finds the cause.
            if (fds[1].revents) {
                if (!ReadSome())
                    return true;
            }
            for (size_t i = 2; i < fds.size(); i++)
                if (fds[i].revents)
                    ReadUdp(fds[i].fd, udp_of[i - 2].first, udp_of[i - 2].second);
        }
        // Packets sent before the last BYE may still wait in the sockets.
        for (Track& t : tracks)
            if (t.rtp_socket.get() >= 0)
                ReadUdp(t.rtp_socket.get(), &t, false);
        ExpireReorder(INT64_MAX);  // what is held goes on as it is
        return Bye();
    }

    // Returns true because Play reports in this way that the session ended by itself.
    bool Bye()
    {
        Fail("the server ended the stream (RTCP BYE)");
        return true;
    }
};

bool CRtsp::Impl::Follow(const RtspUrl& to)
{
    // The credentials go to the host they were given for, never elsewhere.
    if (!SameHost(to.host, url.host)) {
        // Overwrites the characters before clear, which only sets the length to zero and may leave
        // them in memory. OPENSSL_cleanse is not optimised away as a plain memset could be.
        OPENSSL_cleanse(password.data(), password.size());
        user.clear();
        password.clear();
    }
    url = to;
    // Credentials written into a redirect's address are not used: the session goes on with its own
    // or with none.
    url.user.clear();
    url.password.clear();
    return true;
}

// Body of the receive thread. Every hop builds a new Connection from the current url and
// credentials; the loop ends with the first one that is not redirected onward.
void CRtsp::Impl::Run()
{
    std::string end_reason;
    bool ended_by_itself = false;
    // hops counts the redirects already followed. With kMaxRedirects at 3 there are at most four
    // connections, and a fourth redirect ends the session.
    for (int hops = 0;; hops++) {
        Connection c(*this, wake.get());
        const bool opened = c.Connect() && c.Open();
        if (!opened && c.redirect && !c.Stopping()) {
            Log("%s", c.end_reason.c_str());
            if (hops < kMaxRedirects && Follow(*c.redirect))
                continue;
            c.end_reason = "more than " + std::to_string(kMaxRedirects) + " redirects";
        }
        // A failure to open counts as ending by itself unless a stop caused it. Teardown follows
        // in both cases, because an attempt that failed after SETUP may have left a session on the
        // server.
        ended_by_itself = opened ? c.Play() : !c.Stopping();
        c.Teardown();
        end_reason = c.end_reason;
        break;
    }
    // A stop by the caller gives neither a log line nor a notice; the caller already knows of it.
    if (ended_by_itself && !stopping.load()) {
        Log("session ended: %s", end_reason.empty() ? "the connection to the server failed" : end_reason.c_str());
        Notify(RTSP_NOTICE_CLOSED);
    }
    // Set last: from here on rtsp_start may join this thread and begin a new session without
    // rtsp_stop.
    finished = true;
}

CRtsp::CRtsp() : impl_(std::make_unique<Impl>()) {}

// Joins the receive thread before impl_ goes, since that thread works on it. The object must
// therefore not be destroyed from within a callback.
CRtsp::~CRtsp() { rtsp_close(); }

// The callback and its user pointer are read without a lock, so this and the other setters belong
// before rtsp_start.
void CRtsp::set_notify_cb(rtsp_notify_cb_t cb, void* user)
{
    impl_->notify_cb = cb;
    impl_->notify_user = user;
}

void CRtsp::set_video_cb(rtsp_media_cb_t cb, void* user)
{
    impl_->video_cb = cb;
    impl_->video_user = user;
}

void CRtsp::set_audio_cb(rtsp_media_cb_t cb, void* user)
{
    impl_->audio_cb = cb;
    impl_->audio_user = user;
}

void CRtsp::set_log_cb(rtsp_log_cb_t cb, void* user)
{
    impl_->log_cb = cb;
    impl_->log_user = user;
}

// A preference for the next session, read by Open; rtp_over_udp tells what is really in use.
void CRtsp::set_rtp_over_udp(bool udp) { impl_->prefer_udp = udp; }

void CRtsp::set_media_timeouts(int loss_ms, int close_ms)
{
    // At least 1, because at 0 any moment would count as silent and the session would end right
    // after PLAY.
    impl_->loss_ms = std::max(1, loss_ms);
    impl_->close_ms = std::max(1, close_ms);
}

void CRtsp::set_request_timeout(int ms) { impl_->request_ms = std::max(1, ms); }

namespace {

// Address and credentials as the session uses them: arguments first, then
// the address's userinfo.
bool PrepareTarget(const char* url, const char* user, const char* password, RtspUrl* out, std::string* u,
                   std::string* p)
{
    // A non-empty user argument brings its own password with it, empty if null. Otherwise both
    // come from the address, and a password argument given alone is ignored.
    if (!url || !ParseRtspUrl(url, out))
        return false;
    *u = (user && *user) ? user : out->user;
    *p = (user && *user) ? (password ? password : "") : out->password;
    // From here on the credentials are kept apart from the address, so the stored url does not
    // carry them in these fields.
    out->user.clear();
    out->password.clear();
    return RtspAuthenticator::UsableCredentials(*u, *p);
}

}  // namespace

int CRtsp::rtsp_start(const char* url, const char* user, const char* password)
{
    Impl& m = *impl_;
    // A callback runs on the receive thread, which cannot join itself to start anew.
    if (m.worker_id.load() == std::this_thread::get_id())
        return -1;
    // A thread that has ended by itself is still joinable. It must be joined first, since
    // assigning to a joinable std::thread terminates the process.
    if (m.worker.joinable()) {
        if (!m.stopping.load() && !m.finished.load())
            return -1;  // still running: rtsp_stop first
        m.worker.join();
        m.worker_id = std::thread::id();
    }
    // Parsed into locals, so a refused address or refused credentials leave the url and results of
    // the last session in place.
    RtspUrl u;
    std::string cu, cp;
    if (!PrepareTarget(url, user, password, &u, &cu, &cp))
        return -1;
    m.url = std::move(u);
    m.user = std::move(cu);
    m.password = std::move(cp);
    // Results are cleared before the thread exists, so the getters do not show the previous
    // session's values for the new one.
    m.video_codec = RTSP_VIDEO_NONE;
    m.audio_codec = RTSP_AUDIO_NONE;
    m.sample_rate = 0;
    m.channels = 0;
    m.audio_config.clear();
    m.peer_ip.clear();
    m.stopping = false;
    m.finished = false;
    // A new eventfd for each session: the counter is never read back to zero, so one already
    // written to would make every poll return at once.
    m.wake = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (m.wake.get() < 0)
        return -1;
    try {
        m.worker = std::thread([&m] {
            // Stored before Run, so that the first callback is already recognised as running on
            // this thread.
            m.worker_id = std::this_thread::get_id();
            m.Run();
        });
    } catch (...) {
        // std::thread throws when the system cannot create a thread. worker then stays unjoinable,
        // and a later rtsp_start can try again.
        return -1;
    }
    return 0;
}

int CRtsp::rtsp_stop()
{
    Impl& m = *impl_;
    if (m.worker_id.load() == std::this_thread::get_id())
        return -1;  // from a callback: the thread cannot wait for itself
    if (!m.worker.joinable())
        return 0;
    // The flag goes up before the write, so the thread finds it set when the eventfd wakes it.
    m.stopping = true;
    const uint64_t one = 1;
    if (::write(m.wake.get(), &one, sizeof one) < 0) {
        // The flag alone ends the thread at its next poll (at most 1 s).
    }
    m.worker.join();
    // The system may reuse the id of an ended thread; left here, it could make a new thread of the
    // caller look like the receive thread.
    m.worker_id = std::thread::id();
    return 0;
}

int CRtsp::rtsp_close()
{
    Impl& m = *impl_;
    if (m.worker_id.load() == std::this_thread::get_id())
        return -1;
    // The thread polls the eventfd, so it has to be gone before the descriptor is closed.
    rtsp_stop();
    m.wake.Reset();
    return 0;
}

// Tests address and credentials with a single DESCRIBE, without setting up a stream. Blocks the
// caller for the name lookup and up to the request time-out at each step.
int CRtsp::rtsp_auth(const char* url, const char* user, const char* password)
{
    // A separate client so that a running session is not disturbed.
    Impl probe;
    // Only the time-out is taken over. The callbacks stay null, so the probe neither logs nor
    // notifies.
    probe.request_ms = impl_->request_ms;
    if (!PrepareTarget(url, user, password, &probe.url, &probe.user, &probe.password))
        return RTSP_AUTH_NO_ANSWER;
    for (int hops = 0;; hops++) {
        Impl::Connection c(probe, -1);
        if (!c.Connect())
            return RTSP_AUTH_NO_ANSWER;
        std::optional<RtspMessage> r = c.Request("DESCRIBE", probe.url.request_uri, {"Accept: application/sdp"});
        if (!r)
            return RTSP_AUTH_NO_ANSWER;
        if (r->status >= 200 && r->status < 300)
            return RTSP_AUTH_ACCEPTED;
        // Request has already answered a challenge where it could, so a 401 here means that the
        // credentials were refused or that there were none to offer.
        if (r->status == 401 || r->status == 403)
            return RTSP_AUTH_REFUSED;
        if (r->status == 503)
            return RTSP_AUTH_BUSY;
        // Any other status, an unusable Location or a fourth redirect says nothing about the
        // credentials.
        if (!c.Redirected("DESCRIBE", *r) || !c.redirect || hops >= kMaxRedirects)
            return RTSP_AUTH_NO_ANSWER;
        // Another host never gets the credentials, so it cannot judge them:
        // the camera that redirected has answered without refusing them.
        if (!SameHost(c.redirect->host, probe.url.host))
            return RTSP_AUTH_ACCEPTED;
        probe.Follow(*c.redirect);
    }
}

// The pointer is valid only until rtsp_start or a followed redirect replaces the url.
const char* CRtsp::get_url() const { return impl_->url.request_uri.c_str(); }
// Empty until Connect has succeeded; in numeric form even if the address given held a host name.
const char* CRtsp::get_ip() const { return impl_->peer_ip.c_str(); }
int CRtsp::get_port() const { return impl_->url.port; }
int CRtsp::video_codec() const { return impl_->video_codec.load(); }
int CRtsp::audio_codec() const { return impl_->audio_codec.load(); }
int CRtsp::get_audio_samplerate() const { return impl_->sample_rate.load(); }
int CRtsp::get_audio_channels() const { return impl_->channels.load(); }
// Null when the description gave no config value; get_audio_config_len is then 0.
const uint8_t* CRtsp::get_audio_config() const
{
    return impl_->audio_config.empty() ? nullptr : impl_->audio_config.data();
}
int CRtsp::get_audio_config_len() const { return int(impl_->audio_config.size()); }
// Meant to be read inside the video callback, where it describes the unit just handed over.
bool CRtsp::video_unit_ends_frame() const { return impl_->unit_ends_frame; }
bool CRtsp::video_unit_follows_loss() const { return impl_->unit_after_loss; }
// Can be true although UDP was not asked for, when the server refused interleaving with status
// 461.
bool CRtsp::rtp_over_udp() const { return impl_->udp_in_use.load(); }
