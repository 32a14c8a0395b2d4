/*
 * Opens connections and runs a link over a socket. Attach dials, makes one blocking request and
 * hands over the socket with its parser, which a Link can then take. From Start on, the thread in
 * Run does the reading: it feeds the parser, completes waiting requests by id, passes pushes to
 * the handler and keeps the heartbeat going. Senders share Write under write_mu_, while mu_ guards
 * the table of pending requests and thread_mu_ the thread handle. When the link ends, stop_ is set
 * before the pending requests are failed, so a request is either refused at the start or released.
 */
#include "connection.h"

#include "library_frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace talvoro::linkcore {

namespace sockets = talvoro::sockets;

int Dial(const WireRules& rules, const std::string& host, uint16_t port, int timeout_ms, int* error)
{
    int why = 0;
    const int fd = sockets::ConnectTcp(host, port, timeout_ms, &why);
    if (fd < 0)
        *error = why == sockets::kConnectNoSocket ? rules.codes.no_resource : rules.codes.connect;
    return fd;
}

// Asks the parser before the socket, because one read may have brought several messages. The
// deadline is a fixed point in time, so a peer that trickles bytes cannot extend it; a message
// already buffered is still returned after it has passed.
int ReadMessage(const WireRules& rules, int fd, Parser& parser, Clock::time_point deadline, Header& header,
                std::vector<uint8_t>& body)
{
    for (;;) {
        std::span<const uint8_t> b;
        switch (parser.Next(header, b)) {
        case Parser::kMessage:
            body.assign(b.begin(), b.end());
            return rules.codes.ok;
        case Parser::kWrongVersion:
            return rules.codes.version;
        case Parser::kBadMagic:
        case Parser::kTooLong:
            return rules.codes.protocol;
        case Parser::kNeedMore:
            break;
        }
        const int left = sockets::MsLeft(deadline);
        if (left == 0)
            return rules.codes.timeout;
        uint8_t buf[kReadChunk];
        size_t n = 0;
        switch (sockets::ReadSome(fd, left, buf, sizeof buf, &n)) {
        case sockets::kRead:
            parser.Append(buf, n);
            break;
        case sockets::kTimeout:
            return rules.codes.timeout;
        case sockets::kClosed:
        case sockets::kError:
            return rules.codes.lost;
        }
    }
}

int Exchange(const WireRules& rules, int fd, Parser& parser, uint16_t type, uint32_t id,
             std::span<const uint8_t> body, int timeout_ms, int32_t* status, std::vector<uint8_t>* payload)
{
    if (!sockets::SendAll(fd, Message(rules.format, 0, type, id, body), timeout_ms))
        return rules.codes.send;
    // The clock for the reply starts after the send, and messages skipped below do not restart it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        Header h;
        std::vector<uint8_t> b;
        const int rc = ReadMessage(rules, fd, parser, deadline, h, b);
        if (rc != rules.codes.ok)
            return rc;
        if (!rules.is_reply(h) || h.id != id)
            continue;
        std::span<const uint8_t> p;
        // The id already matches here, so a different type is a protocol error and not a message
        // to skip.
        if (h.type != type || !SplitReply(b, *status, p))
            return rules.codes.protocol;
        payload->assign(p.begin(), p.end());
        return rules.codes.ok;
    }
}

// On success the caller owns *fd and must keep *parser with it, as the parser may already hold
// bytes that followed the reply. On failure the socket is closed and both outputs stay untouched,
// though payload may have been filled if the device answered with a refusing status.
int Attach(const LinkRules& rules, const std::string& host, uint16_t port, uint32_t max_body, uint16_t type,
           std::span<const uint8_t> body, std::vector<uint8_t>* payload, int* fd, Parser* parser)
{
    int error = rules.codes.ok;
    int s = Dial(rules, host, port, rules.connect_ms->load(), &error);
    if (s < 0)
        return error;
    Parser p(rules.format, max_body);
    int32_t status = 0;
    int rc = Exchange(rules, s, p, type, 1, body, rules.command_ms->load(), &status, payload);
    // A status other than ok is returned as it came, so callers can get the device's own codes
    // here as well as those in rules.codes.
    if (rc == rules.codes.ok)
        rc = status;
    if (rc != rules.codes.ok) {
        sockets::CloseFd(s);
        return rc;
    }
    *fd = s;
    *parser = std::move(p);
    return rules.codes.ok;
}

// gather_ can be true only when rules_.gather_ms is set, which lets Run dereference that pointer
// after testing gather_ alone.
Link::Link(const LinkRules& rules, int fd, Parser parser, PushHandler on_push, ClosedHandler on_closed, bool gather)
    : rules_(rules), fd_(fd), parser_(std::move(parser)), on_push_(std::move(on_push)),
      on_closed_(std::move(on_closed)), gather_(gather && rules.gather_ms)
{
    last_tx_ms_ = NowMs();
}

Link::~Link()
{
    if (thread_.joinable())
        thread_.detach();  // only when the reader itself dropped the last reference
    // Close and Run only shut the socket down. The descriptor is released here, so its number
    // cannot be reused while a thread holding the link still polls or writes to it.
    sockets::CloseFd(fd_);
}

// Needs a Link already owned by a shared_ptr, since shared_from_this throws otherwise; it
// therefore cannot be called from the constructor.
void Link::Start()
{
    auto self = shared_from_this();
    std::lock_guard<std::mutex> lock(thread_mu_);
    thread_ = StartThread(self, [](Link& l) { l.Run(); });
}

bool Link::Write(const std::vector<uint8_t>& msg)
{
    // Keeps messages from different threads from mixing their bytes on the stream.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (stop_)
        return false;
    if (!sockets::SendAll(fd_, msg, rules_.command_ms->load())) {
        // A peer that takes nothing for a whole command time-out is gone.
        ::shutdown(fd_, SHUT_RDWR);
        return false;
    }
    // Any message counts as a sign of life, so Run sends a heartbeat only after a whole interval
    // without a successful write.
    last_tx_ms_ = NowMs();
    return true;
}

int Link::Request(uint16_t type, std::span<const uint8_t> body, int32_t* status, std::vector<uint8_t>* payload)
{
    const auto& c = rules_.codes;
    // Replies are delivered by the reader thread, so a request made there, such as from on_push_,
    // would block the very thread that has to complete it. In this mode an ok status means only
    // that the message was sent.
    const bool send_only = rules_.send_only_on_reader && std::this_thread::get_id() == reader_id_.load();
    Pending p;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_)
            return c.stopped;
        id = next_id_++;
        // Skips 0 when the counter wraps: heartbeats and posts carry id 0, and a reply to one must
        // not match a waiting request.
        if (next_id_ == 0)
            next_id_ = 1;
        if (!send_only)
            pending_[id] = &p;
    }
    if (send_only) {
        // No pending entry: the reply finds none and is dropped.
        if (!Write(Message(rules_.format, 0, type, id, body)))
            return c.send;
        *status = c.ok;
        if (payload)
            payload->clear();
        return c.ok;
    }
    // A reader sleeping to gather pushes reads the reply at once.
    if (gathering_.load())
        waker_.Wake();
    int rc = c.ok;
    if (!Write(Message(rules_.format, 0, type, id, body)))
        rc = c.send;
    std::unique_lock<std::mutex> lock(mu_);
    if (rc == c.ok) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(rules_.command_ms->load());
        if (!cv_.wait_until(lock, deadline, [&] { return p.done; }))
            rc = c.timeout;
        else
            rc = p.error;
    }
    // p lives on this stack frame, so its entry must go before returning, also after a failed send
    // or a time-out. The lock is held from the end of the wait until here, so Dispatch cannot
    // write to p in between.
    pending_.erase(id);
    if (rc == c.ok) {
        *status = p.status;
        if (payload)
            *payload = std::move(p.payload);
    }
    return rc;
}

int Link::Post(uint8_t kind, uint16_t type, std::span<const uint8_t> body)
{
    return Write(Message(rules_.format, kind, type, 0, body)) ? rules_.codes.ok : rules_.codes.send;
}

void Link::Close()
{
    // Set before stop_, because Run may leave its loop as soon as it sees stop_ and then reads
    // closing_ to decide whether to call on_closed_.
    closing_ = true;
    stop_ = true;
    {
        // Wakes writers blocked on a full socket and the reader's poll.
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    waker_.Wake();
    FailPending(rules_.codes.stopped);
    // One caller takes the reader: the user joins it, or the reader closing
    // from its own callback lets itself go (it holds the link meanwhile).
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(thread_mu_);
        reader = std::move(thread_);
    }
    JoinOrDetach(reader);
}

void Link::FailPending(int error)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, p] : pending_) {
        // A request whose reply has arrived keeps it, even if the link ends before its caller
        // wakes. Entries are only marked; each Request erases its own.
        if (!p->done) {
            p->done = true;
            p->error = error;
        }
    }
    cv_.notify_all();
}

void Link::Dispatch(const Header& h, std::span<const uint8_t> body)
{
    if (rules_.is_reply(h)) {
        int32_t status = 0;
        std::span<const uint8_t> payload;
        const bool ok = SplitReply(body, status, payload);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(h.id);
        if (it == pending_.end())
            return;  // a heartbeat's reply, or one that came after its time-out
        it->second->done = true;
        it->second->error = ok ? rules_.codes.ok : rules_.codes.protocol;
        it->second->status = status;
        // Copied under the lock because the waiting caller reads it later, when the reader may
        // have moved on from this body.
        it->second->payload.assign(payload.begin(), payload.end());
        cv_.notify_all();
        return;
    }
    if (h.type == rules_.heartbeat && rules_.is_request(h)) {
        // The device may probe us too.
        Write(Message(rules_.format, rules_.reply_kind, rules_.heartbeat, h.id, ReplyBody(rules_.codes.ok, {})));
        return;
    }
    // Runs on the reader thread with no link mutex held. While the handler works, no replies are
    // delivered and no heartbeats sent.
    if (on_push_)
        on_push_(h, body);
}

void Link::DispatchParsed()
{
    Header h;
    std::span<const uint8_t> body;
    // stop_ is tested before each message, so a handler that closes the link gets no more of those
    // already buffered.
    while (!stop_ && parser_.Next(h, body) == Parser::kMessage)
        Dispatch(h, body);
}

int GatherFor(int asked, size_t round_bytes, int64_t interval_ms, int rcvbuf)
{
    const int shortest = std::min(asked, kShortestGatherMs);
    if (interval_ms <= 0 || rcvbuf <= 0)
        return shortest;
    if (round_bytes == 0)
        return asked;
    // Half a buffer in one gather is about what the window lets through:
    // the device may have had more to send, at a rate this one cannot show.
    if (round_bytes >= size_t(rcvbuf) / 2)
        return shortest;
    // Picks the time in which about a third of the buffer fills at the last rate. With rcvbuf
    // 300000 and 50000 bytes in 10 ms, that is 100000 * 10 / 50000 = 20 ms, then held between
    // shortest and asked.
    const double fits = double(rcvbuf) / 3.0 * double(interval_ms) / double(round_bytes);
    return int(std::clamp<double>(fits, shortest, asked));
}

void Link::WaitToGather(int64_t until_ms)
{
    // Set before looking at the requests, which look at it after adding
    // theirs: either this sees the request or the request wakes this.
    gathering_ = true;
    bool idle;
    {
        std::lock_guard<std::mutex> lock(mu_);
        idle = pending_.empty();
    }
    bool woken = false;
    while (idle && !stop_) {
        const int64_t left = until_ms - NowMs();
        if (left <= 0)
            break;
        // Only the waker is polled, not the socket: arriving bytes are meant to pile up in the
        // kernel's buffer until the time is over.
        pollfd w{waker_.fd(), POLLIN, 0};
        const int rc = ::poll(&w, 1, int(left));
        if (rc > 0) {
            woken = true;
            break;
        }
        if (rc < 0 && errno != EINTR)
            break;
    }
    gathering_ = false;
    if (woken && !stop_)
        waker_.Drain();
}

void Link::Run()
{
    const auto& c = rules_.codes;
    reader_id_ = std::this_thread::get_id();
    int64_t last_rx = NowMs();
    int64_t woke = 0;        // when this round of reads began
    int64_t last_woke = 0;   // when the round before it began
    size_t round_bytes = 0;  // read in this round
    bool ready = false;      // bytes are likely there: read before polling
    bool more = false;       // the last read filled its chunk: read on
    int error = c.ok;
    // What the handshake read beyond its reply comes first.
    DispatchParsed();
    while (!stop_) {
        // Read anew on each pass, so a changed setting takes effect on a running link. A value of
        // 0 would make the silence test below true at once.
        const int hb = std::max(1, rules_.heartbeat_ms->load());
        const int64_t now = NowMs();
        // Any received bytes reset this, not just heartbeat replies. With a heartbeat of 5000 ms
        // the link is given up after 15000 ms of silence.
        if (now - last_rx >= 3 * int64_t(hb)) {
            error = c.timeout;
            break;
        }
        if (now - last_tx_ms_ >= hb)
            Write(Message(rules_.format, 0, rules_.heartbeat, 0, {}));
        if (!ready && !more) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
            // At least 1 ms, as a negative time-out would make poll wait without limit. With hb
            // 5000 and the last write 1200 ms ago, it sleeps up to 3800 ms.
            const int64_t until_hb = std::max<int64_t>(1, last_tx_ms_ + hb - NowMs());
            const int rc = ::poll(p, 2, int(std::min<int64_t>(until_hb, hb)));
            if (stop_)
                break;
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                error = c.lost;
                break;
            }
            if (rc > 0 && (p[1].revents & POLLIN))
                waker_.Drain();  // a request's wake that came after its gather wait
            if (rc == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ready = true;
        }
        if (!more) {
            last_woke = woke;
            woke = NowMs();
            round_bytes = 0;
        }
        // Read straight into the parser's buffer: a stream's bytes are
        // copied once less.
        size_t got = 0;
        const sockets::ReadResult r = sockets::ReadSome(fd_, 0, parser_.Room(kReadChunk), kReadChunk, &got);
        if (r == sockets::kClosed || r == sockets::kError) {
            error = c.lost;
            break;
        }
        if (r != sockets::kRead)
            got = 0;
        parser_.Commit(got);
        round_bytes += got;
        ready = false;
        // A full chunk suggests that more is waiting, so the next pass reads again without polling
        // and still counts towards the same round.
        more = got == kReadChunk;
        if (got > 0)
            last_rx = NowMs();
        DispatchParsed();
        if (parser_.failed()) {
            error = parser_.error() == Parser::kWrongVersion ? c.version : c.protocol;
            break;
        }
        if (more || got == 0 || !gather_)
            continue;
        if (const int asked = rules_.gather_ms->load(); asked > 0) {
            // The buffer as the kernel has grown it so far.
            int rcvbuf = 0;
            socklen_t len = sizeof rcvbuf;
            if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0)
                rcvbuf = 0;
            const int gather = GatherFor(asked, round_bytes, last_woke > 0 ? woke - last_woke : 0, rcvbuf);
            // Cut short at the time the next heartbeat is due, so gathering does not hold it back.
            // Afterwards ready skips the poll and reads what has piled up.
            WaitToGather(std::min<int64_t>(woke + gather, last_tx_ms_ + hb));
            ready = true;
        }
    }
    const bool deliberate = closing_.load();
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (error == c.ok)
        error = c.lost;
    FailPending(deliberate ? c.stopped : error);
    // Called only when the link broke by itself, after the waiting requests were released and with
    // no mutex held.
    if (!deliberate && on_closed_)
        on_closed_(error);
}

}  // namespace talvoro::linkcore
