#include "servolith/servolith.h"

#include <system/socket_owner.h>
#include <system/text.h>
#include <unistd.h>

#include <memory>

#include "servolith/connection_gate.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace servolith {

namespace {

// Host header naming the loopback interface, with an optional decimal port
// (RFC 9110 7.2: uri-host [ ":" port ]).
bool IsLoopbackHost(const char* host)
{
    if (!host)
        return false;
    std::string_view h(host);
    std::string_view name = h;
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        if (close == std::string_view::npos)
            return false;
        name = h.substr(0, close + 1);
        h.remove_prefix(close + 1);
    } else {
        size_t colon = h.find(':');
        name = h.substr(0, colon);
        h = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
    }
    if (!h.empty()) {
        if (h.front() != ':' || h.size() < 2 || h.size() > 6)
            return false;
        for (char c : h.substr(1))
            if (c < '0' || c > '9')
                return false;
    }
    return name == "127.0.0.1" || platform::IEquals(name, "localhost") || name == "[::1]";
}

class Webem;

class Request final : public IRequest {
public:
    Request(MHD_Connection* c, const char* url) : connection_(c), path_(url ? url : "") {}
    const char* GetBody(size_t* length) const override
    {
        if (length)
            *length = body_.size();
        return body_.empty() ? nullptr : body_.data();
    }
    const char* GetHeader(const char* name) const override
    {
        return MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
    }
    const char* GetPath() const override { return path_; }
    const sockaddr* GetPeer() const override
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        return info ? info->client_addr : nullptr;
    }
    std::optional<uid_t> PeerOwner() const override
    {
        if (tracked_) {
            const int64_t known = tracked_->peer_owner.load();
            if (known >= 0)
                return uid_t(known);
        }
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CONNECTION_FD);
        const std::optional<uid_t> owner = info ? platform::PeerOwner(info->connect_fd) : std::nullopt;
        if (owner && tracked_)
            tracked_->peer_owner.store(int64_t(*owner));
        return owner;
    }
    void SetStatus(unsigned status) override { status_ = status; }
    void AddHeader(const char* name, const char* value) override
    {
        if (!name || !value || std::strpbrk(name, "\r\n:") || std::strpbrk(value, "\r\n"))
            return;
        headers_.emplace_back(name, value);
    }

    MHD_Connection* connection_;
    const char* path_;  // libmicrohttpd's, kept until the request completes
    ConnectionGate::Tracked* tracked_ = nullptr;
    std::string body_;
    unsigned refused_ = 0;  // HTTP status of a refusal, 0 when accepted
    unsigned status_ = MHD_HTTP_OK;
    std::vector<std::pair<std::string, std::string>> headers_;
    RequestHandler handler_ = nullptr;
    void* context_ = nullptr;
    Webem* server_ = nullptr;
    char* reply_ = nullptr;  // the handler's block, until libmicrohttpd is done with it
    // The request until it completes, and the answer while it holds the
    // reply: the later of the two frees it.
    std::atomic<int> holders_{1};
};

class Webem final : public IWebem {
public:
    Webem(const ServolithLimits& limits, std::string document_root)
        : limits_(limits), document_root_(std::move(document_root))
    {
    }

    bool Listen(const sockaddr* addr, socklen_t addr_len)
    {
        listen_fd_ = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0)
            return false;
        const int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The kernel keeps a connection until its first bytes come (a second
        // at most, then it is accepted all the same): a flood of silent
        // connections costs neither a slot nor the gate's time meanwhile,
        // where accepting each as it came took the gate's whole thread.
        const int defer_s = 1;
        setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
        if (bind(listen_fd_, addr, addr_len) != 0 || listen(listen_fd_, SOMAXCONN) != 0)
            return false;
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            if (bound.ss_family == AF_INET)
                port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            else if (bound.ss_family == AF_INET6)
                port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        }
        // The gate accepts; the daemon serves what it hands over.
        const unsigned threads = limits_.threads ? limits_.threads : 1;
        const unsigned slots = limits_.connection_limit ? limits_.connection_limit : 1u;
        // The gate alone holds the connection limit. libmicrohttpd splits
        // its own limit over the pool's threads and checks a thread's share
        // only when that thread takes up a handed-over connection, after
        // MHD_add_connection has said yes (it picks the thread by the socket
        // number, from counts that leave out connections still queued). A
        // connection refused there is closed unannounced, and libmicrohttpd
        // 0.9.75 (Debian 12) also leaves that thread's cleanup lock held, so
        // the thread stops for good and the daemon can no longer be stopped.
        // So every thread's share is the whole limit: the gate counts each
        // connection a thread holds until that thread reports it closed, so
        // no share can fill.
        const unsigned daemon_limit = unsigned(std::min<uint64_t>(uint64_t(slots) * threads, UINT_MAX));
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET |
                                       MHD_USE_ITC,
                                   0, nullptr, nullptr, &OnAccess, this, MHD_OPTION_CONNECTION_LIMIT, daemon_limit,
                                   MHD_OPTION_CONNECTION_TIMEOUT, limits_.connection_timeout_s,
                                   MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                   limits_.per_address_limit, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted,
                                   this, MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this, MHD_OPTION_END);
        if (!daemon_)
            return false;
        GateLimits gate_limits;
        gate_limits.connection_limit = slots;
        gate_limits.request_deadline_ms = limits_.request_deadline_ms;
        gate_limits.threads = threads;
        gate_ = std::make_unique<ConnectionGate>(
            listen_fd_, gate_limits, [this](int fd, const sockaddr* a, socklen_t l) {
                return MHD_add_connection(daemon_, fd, a, l) == MHD_YES;
            });
        return gate_->Start();
    }

    bool RegisterHandler(const char* resource, RequestHandler handler, void* context) override
    {
        if (!resource || !*resource || *resource == '/' || !handler)
            return false;
        // A '/' only at the end: the name of a subtree.
        const char* slash = std::strchr(resource, '/');
        if (slash && slash[1] != '\0')
            return false;
        std::lock_guard lock(handlers_mutex_);
        const Handlers* now = handlers_.load(std::memory_order_relaxed);
        auto next = std::make_unique<Handlers>(now ? *now : Handlers());
        (*next)["/" + std::string(resource)] = {handler, context};
        handlers_.store(next.get(), std::memory_order_release);
        handler_tables_.push_back(std::move(next));
        return true;
    }

    void Run() override
    {
        std::unique_lock lock(run_mutex_);
        if (run_state_ == RunState::kOrphaned) {
            // ServolithDestroy came first and left the freeing to us.
            lock.unlock();
            delete this;
            return;
        }
        run_state_ = RunState::kRunning;
        run_cond_.wait(lock, [this] { return stopped_; });
        run_state_ = RunState::kReturned;
        run_cond_.notify_all();
    }

    uint16_t Port() const override { return port_; }

    // Returns true when the caller may free the instance now.
    bool Stop()
    {
        if (gate_)
            gate_->Stop();
        if (daemon_) {
            // A request being answered gets its answer out first: a handler
            // may itself have asked for this stop (the server's own "end"
            // command), and its caller must not see a dropped connection.
            // Bounded, so that a client that never reads cannot hold the stop.
            {
                stopping_ = true;
                std::unique_lock lock(answering_mutex_);
                answering_cond_.wait_for(lock, std::chrono::seconds(2), [this] { return answering_ == 0; });
            }
            // Waits for the server threads, and so for running handlers.
            MHD_stop_daemon(daemon_);
            daemon_ = nullptr;
        }
        gate_.reset();
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
        std::unique_lock lock(run_mutex_);
        stopped_ = true;
        run_cond_.notify_all();
        run_cond_.wait(lock, [this] { return run_state_ != RunState::kRunning; });
        if (run_state_ == RunState::kNotEntered) {
            run_state_ = RunState::kOrphaned;
            return false;
        }
        return true;
    }

    // Destroy right after a failed start: no Run will follow.
    void MarkNoRun() { run_state_ = RunState::kNever; }

private:
    ~Webem() override
    {
        if (gate_)
            gate_->Stop();
        if (daemon_)
            MHD_stop_daemon(daemon_);
        gate_.reset();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    friend void servolith::ServolithDestroy(IWebem* instance);

    struct Entry {
        RequestHandler handler;
        void* context;
    };
    using Handlers = std::map<std::string, Entry, std::less<>>;

    // Answers the status with the request's reply, if any, as the body:
    // libmicrohttpd sends the handler's block itself and hands it back to
    // the handler once the answer is gone (the request stays until then).
    static MHD_Result Answer(MHD_Connection* c, unsigned status, Request* req = nullptr)
    {
        MHD_Response* r = nullptr;
        if (req && req->reply_) {
            const size_t length = std::strlen(req->reply_);
            r = MHD_create_response_from_buffer_with_free_callback_cls(length, req->reply_, &ReleaseReply, req);
            if (!r) {
                req->handler_(nullptr, req->context_, nullptr, &req->reply_);
                return MHD_NO;
            }
            ++req->holders_;
            if (length)
                MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/xml; charset=utf-8");
        } else {
            r = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
            if (!r)
                return MHD_NO;
        }
        if (req)
            for (const auto& [name, value] : req->headers_)
                MHD_add_response_header(r, name.c_str(), value.c_str());
        MHD_Result ret = MHD_queue_response(c, status, r);
        MHD_destroy_response(r);
        return ret;
    }

    static void ReleaseReply(void* cls)
    {
        auto* req = static_cast<Request*>(cls);
        req->handler_(nullptr, req->context_, nullptr, &req->reply_);
        Let(req);
    }

    // One holder of the request let it go: the request completed, or its
    // reply was sent (or dropped).
    static void Let(Request* req)
    {
        if (--req->holders_ == 0)
            delete req;
    }

    static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* upload_data, size_t* upload_data_size, void** con_cls)
    {
        auto* self = static_cast<Webem*>(cls);
        auto* req = static_cast<Request*>(*con_cls);
        if (!req) {
            req = new Request(c, url);
            req->server_ = self;
            req->tracked_ = TrackedOf(c);
            self->Answering(+1);
            *con_cls = req;
            self->Admit(*req, url);
            // Refusals answer before the body is read.
            if (req->refused_)
                return Answer(c, req->refused_);
            return MHD_YES;
        }
        if (*upload_data_size) {
            if (req->body_.size() + *upload_data_size > self->limits_.max_body_bytes) {
                req->refused_ = MHD_HTTP_CONTENT_TOO_LARGE;
                req->body_.clear();
                req->body_.shrink_to_fit();
            } else if (!req->refused_) {
                req->body_.append(upload_data, *upload_data_size);
            }
            *upload_data_size = 0;
            return MHD_YES;
        }
        if (req->refused_)
            return Answer(c, req->refused_);
        req->path_ = url ? url : "";
        ConnectionGate::HandlerBegins(req->tracked_);
        req->handler_(req, req->context_, method, &req->reply_);
        ConnectionGate::HandlerEnds(req->tracked_);
        return Answer(c, req->status_, req);
    }

    static void OnCompleted(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode)
    {
        auto* req = static_cast<Request*>(*con_cls);
        *con_cls = nullptr;
        ConnectionGate::Tracked* tracked = req ? req->tracked_ : TrackedOf(c);
        if (req) {
            req->server_->Answering(-1);
            Let(req);
        }
        ConnectionGate::RequestEnds(tracked);
    }

    static ConnectionGate::Tracked* TrackedOf(MHD_Connection* c)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionGate::Tracked*>(info->socket_context) : nullptr;
    }

    static void OnConnection(void* cls, MHD_Connection* c, void** socket_context,
                             MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<Webem*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            *socket_context = info ? self->gate_->Started(info->connect_fd) : nullptr;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->gate_->Closed(static_cast<ConnectionGate::Tracked*>(*socket_context));
            *socket_context = nullptr;
        }
    }

    // A counter, not a lock: every request passes here twice, and only a
    // stop waits for it to reach zero.
    void Answering(int step)
    {
        if (step > 0) {
            answering_.fetch_add(1);
            return;
        }
        if (answering_.fetch_sub(1) == 1 && stopping_) {
            std::lock_guard lock(answering_mutex_);
            answering_cond_.notify_all();
        }
    }

    void Admit(Request& req, const char* url)
    {
        if (limits_.refuse_origin && req.GetHeader(MHD_HTTP_HEADER_ORIGIN)) {
            req.refused_ = MHD_HTTP_FORBIDDEN;
            return;
        }
        if (limits_.loopback_host_only && !IsLoopbackHost(req.GetHeader(MHD_HTTP_HEADER_HOST))) {
            req.refused_ = MHD_HTTP_FORBIDDEN;
            return;
        }
        {
            const Handlers* handlers = handlers_.load(std::memory_order_acquire);
            const std::string_view path = url ? url : "";
            const Entry* entry = nullptr;
            if (handlers && !path.empty()) {
                auto it = handlers->find(path);
                if (it != handlers->end() && path.back() != '/')  // a subtree's name: nothing below it asked
                    entry = &it->second;
                // A subtree: "/name/" registered, a path below it asked.
                const size_t slash = path.find('/', 1);
                if (!entry && slash != std::string_view::npos && slash + 1 < path.size()) {
                    it = handlers->find(path.substr(0, slash + 1));
                    if (it != handlers->end())
                        entry = &it->second;
                }
            }
            if (!entry) {
                req.refused_ = MHD_HTTP_NOT_FOUND;
                return;
            }
            req.handler_ = entry->handler;
            req.context_ = entry->context;
        }
        if (const char* cl = req.GetHeader(MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            char* end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(cl, &end, 10);
            if (errno == ERANGE || n > limits_.max_body_bytes)
                req.refused_ = MHD_HTTP_CONTENT_TOO_LARGE;
        }
    }

    const ServolithLimits limits_;
    const std::string document_root_;  // kept; never served
    int listen_fd_ = -1;
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<ConnectionGate> gate_;
    uint16_t port_ = 0;

    // Requests read the newest table without a lock; a registration makes
    // a new one. Old tables stay until the server goes, as a request may
    // still be reading one (registrations are few).
    std::mutex handlers_mutex_;  // registrations
    std::atomic<const Handlers*> handlers_{nullptr};
    std::vector<std::unique_ptr<const Handlers>> handler_tables_;

    // Requests begun and not yet completed (answered, or their connection gone).
    std::atomic<unsigned> answering_{0};
    std::atomic<bool> stopping_{false};
    std::mutex answering_mutex_;  // for the stop's wait only
    std::condition_variable answering_cond_;

    std::mutex run_mutex_;
    std::condition_variable run_cond_;
    enum class RunState { kNotEntered, kRunning, kReturned, kOrphaned, kNever };
    RunState run_state_ = RunState::kNotEntered;
    bool stopped_ = false;
};

}  // namespace

IWebem* Servolith(const char* address, const char* port, const char* document_root)
{
    return Servolith(address, port, document_root, ServolithLimits{});
}

IWebem* Servolith(const char* address, const char* port, const char* document_root, const ServolithLimits& limits)
{
    if (!address || !port || !*port) {
        errno = EINVAL;
        return nullptr;
    }
    char* end = nullptr;
    unsigned long p = std::strtoul(port, &end, 10);
    if (*end || p > 65535 || port[0] == '-' || port[0] == '+') {
        errno = EINVAL;
        return nullptr;
    }
    sockaddr_storage addr{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(p));
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(p));
    } else {
        errno = EINVAL;
        return nullptr;
    }
    auto* web = new Webem(limits, document_root ? document_root : "");
    const socklen_t addr_len = addr.ss_family == AF_INET ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
    if (!web->Listen(reinterpret_cast<sockaddr*>(&addr), addr_len)) {
        const int err = errno ? errno : EADDRINUSE;
        web->MarkNoRun();
        ServolithDestroy(web);
        errno = err;
        return nullptr;
    }
    return web;
}

void ServolithDestroy(IWebem* instance)
{
    auto* web = static_cast<Webem*>(instance);
    if (web && web->Stop())
        delete web;
}

}  // namespace servolith
