#include "link.h"

#include "library.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kxp2plink {

int Dial(const std::string& host, uint16_t port, int* error)
{
    int why = 0;
    const int fd = sockets::ConnectTcp(host, port, Attrs().connect_ms, &why);
    if (fd < 0)
        *error = why == sockets::kConnectNoSocket ? KXP2PLINK_ERR_NO_RESOURCE : KXP2PLINK_ERR_CONNECT;
    return fd;
}

Link::Link(int fd, wire::Parser parser, PushHandler on_push, ClosedHandler on_closed)
    : fd_(fd), parser_(std::move(parser)), on_push_(std::move(on_push)), on_closed_(std::move(on_closed))
{
    last_tx_ms_ = NowMs();
}

Link::~Link()
{
    if (thread_.joinable())
        thread_.detach();  // only when the reader itself dropped the last reference
    sockets::CloseFd(fd_);
}

void Link::Start()
{
    ThreadBegin();
    auto self = shared_from_this();
    std::lock_guard<std::mutex> lock(thread_mu_);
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
    if (!sockets::SendAll(fd_, msg, Attrs().command_ms)) {
        // A peer that takes nothing for a whole command time-out is gone.
        ::shutdown(fd_, SHUT_RDWR);
        return false;
    }
    last_tx_ms_ = NowMs();
    return true;
}

int Link::Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload)
{
    Pending p;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_)
            return KXP2PLINK_ERR_CONNECTION_LOST;
        id = next_id_++;
        if (next_id_ == 0)
            next_id_ = 1;
        pending_[id] = &p;
    }
    int rc = KXP2PLINK_OK;
    if (!Write(wire::Message(wire::kRequest, type, id, body)))
        rc = KXP2PLINK_ERR_CONNECTION_LOST;
    std::unique_lock<std::mutex> lock(mu_);
    if (rc == KXP2PLINK_OK) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(Attrs().command_ms.load());
        if (!cv_.wait_until(lock, deadline, [&] { return p.done; }))
            rc = KXP2PLINK_ERR_TIMEOUT;
        else
            rc = p.error;
    }
    pending_.erase(id);
    if (rc != KXP2PLINK_OK)
        return rc;
    if (payload)
        *payload = std::move(p.payload);
    return p.status;
}

void Link::Close()
{
    closing_ = true;
    stop_ = true;
    {
        // Wakes writers blocked on a full socket and the reader's poll.
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    waker_.Wake();
    FailPending(KXP2PLINK_ERR_CONNECTION_LOST);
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
        if (!p->done) {
            p->done = true;
            p->error = error;
        }
    }
    cv_.notify_all();
}

void Link::Dispatch(const wire::Header& h, std::span<const uint8_t> body)
{
    if (h.kind == wire::kReply) {
        int32_t status = 0;
        std::span<const uint8_t> payload;
        const bool ok = wire::SplitReply(body, status, payload);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(h.id);
        if (it == pending_.end())
            return;  // a heartbeat's reply, or one that came after its time-out
        it->second->done = true;
        it->second->error = ok ? KXP2PLINK_OK : KXP2PLINK_ERR_PROTOCOL;
        it->second->status = status;
        it->second->payload.assign(payload.begin(), payload.end());
        cv_.notify_all();
        return;
    }
    if (h.kind == wire::kRequest && h.type == wire::kHeartbeat) {
        Write(wire::Reply(wire::kHeartbeat, h.id, KXP2PLINK_OK));
        return;
    }
    if (on_push_)
        on_push_(h, body);
}

void Link::Run()
{
    int64_t last_rx = NowMs();
    int error = KXP2PLINK_OK;
    {
        // What the handshake read beyond its reply comes first.
        wire::Header h;
        std::span<const uint8_t> body;
        while (!stop_ && parser_.Next(h, body) == wire::Parser::kMessage)
            Dispatch(h, body);
    }
    while (!stop_) {
        const int hb = std::max(1, Attrs().heartbeat_ms.load());
        const int64_t now = NowMs();
        if (now - last_rx >= 3 * int64_t(hb)) {
            error = KXP2PLINK_ERR_TIMEOUT;
            break;
        }
        if (now - last_tx_ms_ >= hb)
            Write(wire::Message(wire::kRequest, wire::kHeartbeat, 0, {}));
        pollfd p[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
        const int64_t until_hb = std::max<int64_t>(1, last_tx_ms_ + hb - NowMs());
        const int rc = ::poll(p, 2, int(std::min<int64_t>(until_hb, hb)));
        if (stop_)
            break;
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            error = KXP2PLINK_ERR_CONNECTION_LOST;
            break;
        }
        if (rc == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        uint8_t buf[64 * 1024];
        size_t n = 0;
        const sockets::ReadResult r = sockets::ReadSome(fd_, 0, buf, sizeof buf, &n);
        if (r == sockets::kClosed || r == sockets::kError) {
            error = KXP2PLINK_ERR_CONNECTION_LOST;
            break;
        }
        parser_.Append(buf, n);
        last_rx = NowMs();
        wire::Header h;
        std::span<const uint8_t> body;
        while (!stop_ && parser_.Next(h, body) == wire::Parser::kMessage)
            Dispatch(h, body);
        if (parser_.failed()) {
            error = KXP2PLINK_ERR_PROTOCOL;
            break;
        }
    }
    const bool deliberate = closing_.load();
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ::shutdown(fd_, SHUT_RDWR);
    }
    FailPending(deliberate ? KXP2PLINK_ERR_CONNECTION_LOST : (error == KXP2PLINK_OK ? KXP2PLINK_ERR_CONNECTION_LOST : error));
    if (!deliberate && on_closed_)
        on_closed_(error == KXP2PLINK_OK ? KXP2PLINK_ERR_CONNECTION_LOST : error);
}

int OpenMediaLinkRaw(const std::string& host, uint16_t port, uint16_t type, std::span<const uint8_t> body,
                     Link::PushHandler on_push, Link::ClosedHandler on_closed, std::vector<uint8_t>* payload,
                     std::shared_ptr<Link>* link)
{
    int error = KXP2PLINK_OK;
    int fd = Dial(host, port, &error);
    if (fd < 0)
        return error;
    wire::Parser parser(wire::kMaxMediaBody);
    int32_t status = 0;
    int rc = Exchange(fd, parser, type, 1, body, Attrs().command_ms, &status, payload);
    if (rc == KXP2PLINK_OK)
        rc = status;
    if (rc != KXP2PLINK_OK) {
        sockets::CloseFd(fd);
        return rc;
    }
    *link = std::make_shared<Link>(fd, std::move(parser), std::move(on_push), std::move(on_closed));
    (*link)->Start();
    return KXP2PLINK_OK;
}

}  // namespace kxp2plink
