#include "link.h"

#include "library.h"
#include "stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnlink {

Link::Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed, bool gather)
    : fd_(fd), parser_(std::move(parser)), on_push_(std::move(on_push)), on_closed_(std::move(on_closed)),
      gather_(gather)
{
    last_tx_ms_ = NowMs();
}

Link::~Link()
{
    if (thread_.joinable())
        thread_.detach();  // only when the reader itself dropped the last reference
    net::CloseFd(fd_);
}

void Link::Start()
{
    ThreadBegin();
    auto self = shared_from_this();
    thread_ = std::thread([self] {
        self->Run();
        ThreadEnd();
    });
}

bool Link::Write(const std::vector<uint8_t>& msg)
{
    std::lock_guard<std::mutex> lock(write_mu_);
    if (stop_)
        return false;
    if (!net::SendAll(fd_, msg, Attrs().command_ms)) {
        // A peer that takes nothing for a whole command time-out is gone.
        ::shutdown(fd_, SHUT_RDWR);
        return false;
    }
    last_tx_ms_ = NowMs();
    return true;
}

int Link::Request(uint16_t type, std::span<const uint8_t> body, int32_t* status, std::vector<uint8_t>* payload)
{
    const bool on_reader = std::this_thread::get_id() == reader_id_.load();
    Pending p;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_)
            return TARNLINK_ERR_OFFLINE;
        id = next_id_++;
        if (next_id_ == 0)
            next_id_ = 1;
        if (!on_reader)
            pending_[id] = &p;
    }
    // A reader sleeping to gather pushes reads the reply at once.
    if (!on_reader && gathering_.load())
        waker_.Wake();
    if (on_reader) {
        // Waiting here would wait for this very thread; no pending entry,
        // so the reply finds none and is dropped.
        if (!Write(wire::Encode(type, id, false, body)))
            return TARNLINK_ERR_SEND;
        *status = TARNLINK_OK;
        if (payload)
            payload->clear();
        return TARNLINK_OK;
    }
    int rc = TARNLINK_OK;
    if (!Write(wire::Encode(type, id, false, body)))
        rc = TARNLINK_ERR_SEND;
    std::unique_lock<std::mutex> lock(mu_);
    if (rc == TARNLINK_OK) {
        const auto deadline = net::Clock::now() + std::chrono::milliseconds(Attrs().command_ms.load());
        if (!cv_.wait_until(lock, deadline, [&] { return p.done; }))
            rc = TARNLINK_ERR_TIMEOUT;
        else
            rc = p.error;
    }
    pending_.erase(id);
    if (rc == TARNLINK_OK) {
        *status = p.status;
        if (payload)
            *payload = std::move(p.payload);
    }
    return rc;
}

int Link::Send(uint16_t type, std::span<const uint8_t> body)
{
    return Write(wire::Encode(type, 0, false, body)) ? TARNLINK_OK : TARNLINK_ERR_SEND;
}

void Link::Close()
{
    closing_ = true;
    stop_ = true;
    {
        // Wake writers blocked on a full socket and the reader's poll.
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    waker_.Wake();
    FailPending(TARNLINK_ERR_OFFLINE);
    JoinOrDetach(thread_);
}

void Link::FailPending(int error)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, p] : pending_) {
        if (!p->done) {
            p->done = true;
            p->error = error;
        }
    }
    cv_.notify_all();
}

void Link::Dispatch(const wire::Header& h, std::span<const uint8_t> body)
{
    if (h.is_reply()) {
        int32_t status = 0;
        std::span<const uint8_t> payload;
        const bool ok = wire::SplitReply(body, status, payload);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(h.id);
        if (it == pending_.end())
            return;  // a heartbeat's reply, or one that came after its time-out
        it->second->done = true;
        it->second->error = ok ? TARNLINK_OK : TARNLINK_ERR_PROTOCOL;
        it->second->status = status;
        it->second->payload.assign(payload.begin(), payload.end());
        cv_.notify_all();
        return;
    }
    if (h.type == wire::kHeartbeat) {
        // The device may probe us too.
        Write(wire::EncodeReply(wire::kHeartbeat, h.id, TARNLINK_OK));
        return;
    }
    if (on_push_)
        on_push_(h, body);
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
    reader_id_ = std::this_thread::get_id();
    int64_t last_rx = NowMs();
    int64_t woke = 0;     // when this round of reads began
    bool ready = false;   // bytes are likely there: read before polling
    bool more = false;    // the last read filled its chunk: read on
    int error = TARNLINK_OK;
    while (!stop_) {
        const int hb = std::max(1, Attrs().heartbeat_ms.load());
        const int64_t now = NowMs();
        if (now - last_rx >= 3 * int64_t(hb)) {
            error = TARNLINK_ERR_TIMEOUT;
            break;
        }
        if (now - last_tx_ms_ >= hb)
            Write(wire::Encode(wire::kHeartbeat, 0, false, {}));
        if (!ready && !more) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
            const int64_t until_hb = std::max<int64_t>(1, last_tx_ms_ + hb - NowMs());
            const int rc = ::poll(p, 2, int(std::min<int64_t>(until_hb, hb)));
            if (stop_)
                break;
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                error = TARNLINK_ERR_RECV;
                break;
            }
            if (rc > 0 && (p[1].revents & POLLIN))
                waker_.Drain();  // a request's wake that came after its gather wait
            if (rc == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ready = true;
        }
        if (!more)
            woke = NowMs();
        size_t got = 0;
        const net::ReadResult r = net::ReadInto(fd_, parser_, 0, &got);
        if (r == net::kClosed || r == net::kError) {
            error = TARNLINK_ERR_RECV;
            break;
        }
        ready = false;
        more = got == net::kReadChunk;
        if (got > 0)
            last_rx = NowMs();
        wire::Header h;
        std::span<const uint8_t> body;
        wire::Parser::Result pr;
        while (!stop_ && (pr = parser_.Next(h, body)) == wire::Parser::kMessage)
            Dispatch(h, body);
        if (parser_.failed()) {
            error = parser_.error() == wire::Parser::kWrongVersion ? TARNLINK_ERR_VERSION : TARNLINK_ERR_PROTOCOL;
            break;
        }
        if (more || got == 0 || !gather_)
            continue;
        const int gather = Attrs().receive_gather_ms.load();
        if (gather > 0) {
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
    FailPending(deliberate ? TARNLINK_ERR_OFFLINE : (error == TARNLINK_OK ? TARNLINK_ERR_RECV : error));
    if (!deliberate && on_closed_)
        on_closed_(error == TARNLINK_OK ? TARNLINK_ERR_RECV : error);
}

int OpenMediaLink(const std::string& host, uint16_t port, uint16_t type, std::span<const uint8_t> body,
                  std::weak_ptr<MediaStream> stream, std::vector<uint8_t>* payload, std::shared_ptr<Link>* link,
                  bool gather)
{
    const Attributes& a = Attrs();
    int error = TARNLINK_OK;
    int fd = net::ConnectTcp(host, port, a.connect_ms, &error);
    if (fd < 0)
        return error;
    wire::Parser parser(wire::kMaxMediaBody);
    int32_t status = 0;
    int rc = net::Exchange(fd, parser, type, 1, body, a.command_ms, status, *payload);
    if (rc == TARNLINK_OK)
        rc = status;
    if (rc != TARNLINK_OK) {
        net::CloseFd(fd);
        return rc;
    }
    *link = std::make_shared<Link>(
        fd, std::move(parser),
        [stream](const wire::Header& h, std::span<const uint8_t> b) {
            if (auto s = stream.lock())
                s->OnPush(h, b);
        },
        [stream](int) {
            if (auto s = stream.lock())
                s->OnLinkEnded();
        },
        gather);
    (*link)->Start();
    return TARNLINK_OK;
}

}  // namespace tarnlink
