// The notification server: Servolith (libmicrohttpd behind its connection
// gate) serving the subtree "/subscription/" on one address, one thread,
// with the caps of onvif_events.h. It reads each Notify and hands it to the
// notify handler, which knows the subscriptions and judges the sender.
#include "onvif_events.h"
#include "onvif_ops_events.h"

#include <servolith/servolith.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <new>
#include <thread>

struct HttpServer {
    servolith::IWebem* web = nullptr;
    std::thread loop;
};

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr unsigned kConnections = 64;
constexpr unsigned kRequestDeadlineMs = 5000;
constexpr unsigned kIdleSeconds = 5;

std::mutex g_handler_mu;  // guards the handler and its user value
onvif_event_notify_fn g_handler = nullptr;
void* g_handler_user = nullptr;

int Handle(servolith::IRequest* request, void*, const char* method, char** reply)
{
    if (!request)
        return 0;  // nothing to free: no reply text is ever set
    *reply = nullptr;
    if (!method || std::strcmp(method, "POST") != 0) {
        request->SetStatus(405);
        request->AddHeader("Allow", "POST");
        return 0;
    }
    size_t length = 0;
    const char* body = request->GetBody(&length);
    brevicam::ops::MessageVector messages;
    if (!body || brevicam::ops::ReadNotify(std::string_view(body, length), &messages) != brevicam::ops::NotifyRead::Ok) {
        request->SetStatus(400);
        return 0;
    }
    OnvifNotify notify{};
    notify.path = request->GetPath();
    notify.sender = request->GetPeer();
    if (notify.sender && notify.sender->sa_family == AF_INET)
        notify.sender_ipv4 = reinterpret_cast<const sockaddr_in*>(notify.sender)->sin_addr.s_addr;
    notify.messages.messages = messages.empty() ? nullptr : messages.data();
    notify.messages.count = int(messages.size());
    onvif_event_notify_fn handler;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_handler_mu);
        handler = g_handler;
        user = g_handler_user;
    }
    const int taken = handler ? handler(&notify, user) : 0;
    request->SetStatus(taken ? 200 : 404);
    return 0;
}

}  // namespace

void onvif_set_event_notify_cb(onvif_event_notify_fn handler, void* user)
{
    std::lock_guard<std::mutex> lock(g_handler_mu);
    g_handler = handler;
    g_handler_user = user;
}

int http_srv_init(HttpServer** server, uint32_t address, uint16_t port, int per_sender_limit, uint16_t* bound_port)
{
    if (!server || *server || address == 0)
        return -1;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, text, sizeof text))
        return -1;
    servolith::ServolithLimits limits;
    limits.max_body_bytes = kMaxBody;
    limits.connection_limit = kConnections;
    limits.connection_timeout_s = kIdleSeconds;
    limits.request_deadline_ms = kRequestDeadlineMs;
    // One thread: Notifies of a camera are handed on in the order they
    // came. A half-sent request whose sender closed is ended by the gate at
    // the request deadline.
    limits.threads = 1;
    limits.per_address_limit = per_sender_limit > 0 ? unsigned(per_sender_limit) : 0u;
    limits.refuse_origin = true;
    // Cameras name the computer by its LAN address in Host.
    limits.loopback_host_only = false;
    auto* s = new (std::nothrow) HttpServer;
    if (!s)
        return -1;
    s->web = servolith::Servolith(text, std::to_string(port).c_str(), "", limits);
    if (!s->web) {
        delete s;
        return -1;
    }
    servolith::IWebem* web = s->web;
    s->loop = std::thread([web] { web->Run(); });
    if (!web->RegisterHandler("subscription/", &Handle, nullptr)) {
        http_srv_deinit(&s);
        return -1;
    }
    if (bound_port)
        *bound_port = web->Port();
    *server = s;
    return 0;
}

void http_srv_deinit(HttpServer** server)
{
    if (!server || !*server)
        return;
    HttpServer* s = *server;
    *server = nullptr;
    // Waits for a handler call under way; none runs afterwards.
    servolith::ServolithDestroy(s->web);
    if (s->loop.joinable())
        s->loop.join();
    delete s;
}
