#include "servolith/connection_gate.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace servolith {

namespace {

// How often the deadlines are checked, at most.
constexpr int64_t kSweepMs = 100;
// After accept(2) ran out of descriptors, the next try.
constexpr int64_t kAcceptPauseMs = 100;
// Connections accepted before the gate looks at its other events again.
constexpr int kAcceptBatch = 64;

// A request line begins with its method, a token (RFC 9110 5.6.2); an empty
// line before it is tolerated (RFC 9112 2.2). Anything else, such as a TLS
// handshake (first byte 0x16), is no HTTP request at all.
bool StartsLikeHttp(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    if (c == 0)
        return false;
    return c == '\r' || c == '\n' || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Whether two descriptors name one open socket (a closed or reused
// number names another file, or none).
bool SameSocket(int fd, int other)
{
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The bytes a TCP socket has received in order since it was opened
// (whether the server has read them or not); 0 when that cannot be told.
uint64_t BytesReceived(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        size_t(len) < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

// Whether a whole request waits on the socket: its request line, headers
// and the body its Content-Length announces (or a chunked body's last
// chunk), as a client sends it that writes its request at once. Requests
// larger than the peek count as not whole.
bool WholeRequestWaiting(int fd)
{
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return false;
    const std::string_view text(buf, size_t(n));
    const size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return false;
    const std::string_view head = text.substr(0, head_end + 2);
    const size_t body = text.size() - (head_end + 4);
    size_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, next - (at + 2));
        at = next;
        const auto named = [&](std::string_view name) {
            return line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
        };
        if (named("transfer-encoding:"))
            return text.size() >= 5 && text.substr(text.size() - 5) == "0\r\n\r\n";
        if (named("content-length:"))
            length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    return body >= length;
}

}  // namespace

int64_t SteadyMs()
{
    // Read twice a request: the coarse clock is a memory read, the precise
    // one a clock read (costly in a virtual machine), and a few ms do not
    // matter to deadlines swept every 100 ms.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

ConnectionGate::ConnectionGate(int listen_fd, const GateLimits& limits, HandOver hand_over)
    : listen_fd_(listen_fd), limits_(limits), hand_over_(std::move(hand_over))
{
}

ConnectionGate::~ConnectionGate()
{
    Stop();
    // Records the server never started or never closed.
    std::lock_guard lock(mutex_);
    for (auto& [fd, t] : handed_) {
        close(t->watch);
        delete t;
    }
    for (Tracked* t : live_) {
        close(t->watch);
        delete t;
    }
    handed_.clear();
    live_.clear();
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
    if (stop_fd_ >= 0)
        close(stop_fd_);
    epoll_fd_ = stop_fd_ = -1;
}

bool ConnectionGate::Start()
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || stop_fd_ < 0)
        return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_fd_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0)
        return false;
    ev.data.fd = listen_fd_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0)
        return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

void ConnectionGate::Stop()
{
    if (!thread_.joinable())
        return;
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, p] : pending_)
        close(fd);
    pending_.clear();
    order_.clear();
}

void ConnectionGate::Loop()
{
    epoll_event events[64];
    int64_t last_sweep = SteadyMs();
    for (;;) {
        const int n = epoll_wait(epoll_fd_, events, 64, int(kSweepMs));
        if (n < 0 && errno != EINTR)
            return;
        const int64_t now = SteadyMs();
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stop_fd_)
                return;
            if (fd == listen_fd_)
                AcceptSome(now);
            else
                Classify(fd);
        }
        if (now - last_sweep >= kSweepMs || n == 0) {
            Sweep(now);
            last_sweep = now;
        }
    }
}

size_t ConnectionGate::Count()
{
    std::lock_guard lock(mutex_);
    return pending_.size() + handed_.size() + live_.size() - shut_;
}

void ConnectionGate::AcceptSome(int64_t now)
{
    for (int n = 0; n < kAcceptBatch; ++n) {
        Pending p;
        p.len = sizeof p.addr;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&p.addr), &p.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listener stays readable: stop watching it for a moment
                // instead of spinning on it.
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
                listening_ = false;
                resume_accept_ms_ = now + kAcceptPauseMs;
            }
            return;
        }
        // A client that sent its request at once has it here already (it
        // waited in the backlog): it is handed over now, taking the slot of
        // a silent connection if need be, and never waits behind them; and
        // when every slot is served, the slot of the connection that has
        // kept it longest without a whole request (one that sends its
        // request a byte at a time never keeps a whole one out).
        unsigned char first = 0;
        const ssize_t got = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool silent = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if ((!silent && (got <= 0 || !StartsLikeHttp(first))) ||
            (Count() >= limits_.connection_limit && !EvictSilent() &&
             (silent || !WholeRequestWaiting(fd) || !EvictServed()))) {
            close(fd);
            continue;
        }
        p.accepted_ms = now;
        if (!silent) {
            Give(fd, p);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        p.serial = ++next_serial_;
        pending_[fd] = p;
        order_.emplace_back(p.serial, fd);
    }
}

int ConnectionGate::OldestPending()
{
    while (!order_.empty()) {
        const auto [serial, fd] = order_.front();
        const auto it = pending_.find(fd);
        if (it != pending_.end() && it->second.serial == serial)
            return fd;
        order_.pop_front();
    }
    return -1;
}

bool ConnectionGate::EvictSilent()
{
    // A few silent connections are clients about to write; more than half
    // of the slots silent is a flood, and a newcomer is worth more than the
    // connection that has sent nothing for longest.
    while (pending_.size() * 2 > limits_.connection_limit) {
        const int oldest = OldestPending();
        if (oldest < 0)
            return false;
        // Bytes may wait on a connection whose event is not handled yet:
        // that one has spoken, and is handed over (or dropped) as it is.
        unsigned char first = 0;
        if (recv(oldest, &first, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            const size_t before = Count();
            Classify(oldest);
            if (Count() < before)
                return true;
            continue;
        }
        Drop(oldest);
        return true;
    }
    return false;
}

bool ConnectionGate::RequestUnderWay(Tracked& t)
{
    if (t.answering)
        return false;
    const uint64_t at_start = t.phase_bytes;
    if (at_start == kUnsampled) {
        t.phase_bytes = BytesReceived(t.watch);
        return true;
    }
    // The first request: its bytes are what brought the hand-over.
    return at_start == 0 || BytesReceived(t.watch) > at_start;
}

bool ConnectionGate::EvictServed()
{
    std::lock_guard lock(mutex_);
    Tracked* idle = nullptr;
    Tracked* busy = nullptr;
    for (Tracked* t : live_) {
        if (t->shut || t->in_handler)
            continue;
        Tracked*& oldest = RequestUnderWay(*t) ? busy : idle;
        if (!oldest || t->phase_start_ms < oldest->phase_start_ms)
            oldest = t;
    }
    Tracked* victim = idle ? idle : busy;
    if (!victim)
        return false;
    // The server sees the connection end and closes it itself.
    shutdown(victim->watch, SHUT_RDWR);
    victim->shut = true;
    ++shut_;
    return true;
}

void ConnectionGate::Drop(int fd)
{
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    pending_.erase(fd);
}

ConnectionGate::Pending ConnectionGate::Unwatch(int fd)
{
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    const auto it = pending_.find(fd);
    const Pending p = it->second;
    pending_.erase(it);
    return p;
}

void ConnectionGate::Classify(int fd)
{
    unsigned char first = 0;
    const ssize_t n = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0 || !StartsLikeHttp(first)) {
        Drop(fd);
        return;
    }
    const Pending p = Unwatch(fd);
    Give(fd, p);
}

void ConnectionGate::Give(int fd, const Pending& p)
{
    const unsigned threads = std::max(limits_.threads, 1u);
    unsigned thread = 0;
    if (threads > 1) {
        std::lock_guard lock(mutex_);
        thread = LeastLoadedThread();
    }
    // Two numbers of the socket: one naming that thread, handed over, and
    // the watch. Duplicates take the lowest free numbers, so a few tries
    // find one unless other files hold the numbers in between; then the
    // connection goes where its own number says.
    int hand = fd;
    int watch = -1;
    std::vector<int> spare;
    for (unsigned tries = 0; unsigned(hand) % threads != thread && tries < 2 * threads; ++tries) {
        const int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d < 0)
            break;
        if (unsigned(d) % threads == thread) {
            hand = d;
            watch = fd;
        } else {
            spare.push_back(d);
        }
    }
    if (watch < 0 && !spare.empty()) {
        watch = spare.back();
        spare.pop_back();
    }
    for (int d : spare)
        close(d);
    if (watch < 0)
        watch = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch < 0) {
        close(fd);
        return;
    }
    auto* t = new Tracked;
    t->watch = watch;
    t->thread = unsigned(hand) % threads;
    t->phase_start_ms = p.accepted_ms;
    {
        std::lock_guard lock(mutex_);
        // A record left under this number is of a socket the server closed
        // without starting it; its duplicate would hold that socket open.
        DropUnstarted();
        handed_[hand] = t;
    }
    if (hand_over_(hand, reinterpret_cast<const sockaddr*>(&p.addr), p.len))
        return;
    // Refused (and closed) by the server; unless it started it after all.
    std::lock_guard lock(mutex_);
    auto it = handed_.find(hand);
    if (it != handed_.end() && it->second == t) {
        handed_.erase(it);
        Forget(t);
    }
}

unsigned ConnectionGate::LeastLoadedThread()
{
    std::vector<size_t> load(std::max(limits_.threads, 1u));
    for (const auto& [fd, t] : handed_)
        ++load[t->thread];
    for (const Tracked* t : live_)
        ++load[t->thread];
    return unsigned(std::min_element(load.begin(), load.end()) - load.begin());
}

// A record taken out of handed_ or live_: a shut one leaves the count of
// shut records with it.
void ConnectionGate::Forget(Tracked* t)
{
    if (t->shut)
        --shut_;
    close(t->watch);
    delete t;
}

void ConnectionGate::DropUnstarted()
{
    for (auto it = handed_.begin(); it != handed_.end();) {
        if (SameSocket(it->first, it->second->watch)) {
            ++it;
            continue;
        }
        Forget(it->second);
        it = handed_.erase(it);
    }
}

void ConnectionGate::Sweep(int64_t now)
{
    if (!listening_ && now >= resume_accept_ms_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd_;
        listening_ = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
        if (!listening_)
            resume_accept_ms_ = now + kAcceptPauseMs;
    }
    const int64_t deadline = limits_.request_deadline_ms;
    int64_t idle_deadline = deadline;
    // Slots running short: whoever waits without sending gets far less
    // time; a request under way keeps its whole deadline.
    const bool short_of_slots = Count() * 4 >= size_t(limits_.connection_limit) * 3;
    if (short_of_slots && deadline > 0 && limits_.idle_when_short_ms > 0)
        idle_deadline = std::min<int64_t>(deadline, limits_.idle_when_short_ms);
    // Oldest first: the first one within its time ends the sweep.
    for (int fd = OldestPending(); deadline > 0 && fd >= 0 && now - pending_[fd].accepted_ms >= idle_deadline;
         fd = OldestPending())
        Drop(fd);
    std::lock_guard lock(mutex_);
    DropUnstarted();
    if (deadline == 0)
        return;
    // Handed over but not started by the server (its thread busy, or
    // stopped for good by a refusal inside libmicrohttpd): the deadline
    // holds all the same, or the sender would wait on a connection that
    // nobody serves.
    for (auto& [fd, t] : handed_) {
        if (t->shut || now - t->phase_start_ms < deadline)
            continue;
        shutdown(t->watch, SHUT_RDWR);
        t->shut = true;
        ++shut_;
    }
    for (Tracked* t : live_) {
        const int64_t waited = now - t->phase_start_ms;
        if (t->shut || t->in_handler || waited < idle_deadline || (waited < deadline && RequestUnderWay(*t)))
            continue;
        // The server sees the connection end and closes it itself.
        shutdown(t->watch, SHUT_RDWR);
        t->shut = true;
        ++shut_;
    }
}

ConnectionGate::Tracked* ConnectionGate::Started(int fd)
{
    std::lock_guard lock(mutex_);
    auto it = handed_.find(fd);
    if (it == handed_.end())
        return nullptr;
    Tracked* t = it->second;
    handed_.erase(it);
    live_.insert(t);
    return t;
}

void ConnectionGate::Closed(Tracked* tracked)
{
    if (!tracked)
        return;
    std::lock_guard lock(mutex_);
    if (!live_.erase(tracked))
        return;
    Forget(tracked);
}

void ConnectionGate::HandlerBegins(Tracked* tracked)
{
    if (tracked)
        tracked->in_handler = true;
}

void ConnectionGate::HandlerEnds(Tracked* tracked)
{
    if (!tracked)
        return;
    // The answer gets a deadline of its own to be taken.
    tracked->phase_start_ms = SteadyMs();
    tracked->answering = true;
    tracked->in_handler = false;
}

void ConnectionGate::RequestEnds(Tracked* tracked)
{
    if (!tracked)
        return;
    // Bytes that come from the gate's next look on belong to the next
    // request.
    tracked->phase_bytes = kUnsampled;
    tracked->answering = false;
    tracked->phase_start_ms = SteadyMs();
}

}  // namespace servolith
