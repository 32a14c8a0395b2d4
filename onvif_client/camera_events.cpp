#include "camera_events.h"

#include "device_table.h"
#include "ipc_onvif.h"
#include "library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

namespace onvif {

namespace {

constexpr int kPullPointTermSeconds = 600;
constexpr int kRenewSeconds = 60;
constexpr int kPushTermSeconds = 60;
constexpr int kPullTimeoutSeconds = 10;
constexpr int kPullMessageLimit = 10;
// An answer that leaves less of the term than this asks for a renewal.
constexpr int64_t kRenewBelowSeconds = 10;
// Shorter addresses are no subscription reference.
constexpr size_t kMinAddress = 10;
constexpr const char* kSubscriptionPath = "/subscription";

std::atomic<int> g_pull_pause_ms{1000};
std::atomic<int> g_live_workers{0};

bool ContainsNoCase(std::string_view text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

std::string_view Text(const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); }

template <size_t N>
void Copy(char (&field)[N], std::string_view text)
{
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Which camera each push subscription's token belongs to (its slot and
// the slot's serial), and the address its Notify messages must come from.
struct TokenEntry {
    int slot;
    uint64_t serial;
    uint32_t address;
};

// One notification server per local address that faces a subscribed
// camera: a computer on a camera LAN and an office LAN answers each camera
// on the address the camera can reach, and listens on no other.
struct Listener {
    HttpServer* server = nullptr;
    std::string address;  // "http://a.b.c.d:port/subscription"
};

struct Library {
    std::mutex mu;  // guards the listeners and the endpoint
    std::map<uint32_t, Listener> listeners;  // by local address, network byte order
    uint32_t endpoint_address = 0;
    uint16_t endpoint_port = kNotificationPort;

    std::mutex tokens_mu;  // a leaf
    std::map<std::string, TokenEntry, std::less<>> tokens;
};

Library& library()
{
    static Library* l = new Library;  // outlives the server's last call
    return *l;
}

// The notify handler: a Notify counts only on the path of a live token and
// from its camera's address; its motion then goes to that camera alone,
// not to others behind the same address.
int event_notify_cb(const OnvifNotify* notify, void*)
{
    std::string_view path = notify->path ? notify->path : "";
    const std::string_view prefix = "/subscription/";
    if (!path.starts_with(prefix))
        return 0;
    path.remove_prefix(prefix.size());
    TokenEntry entry{};
    {
        Library& l = library();
        std::lock_guard<std::mutex> lock(l.tokens_mu);
        const auto it = l.tokens.find(path);
        if (it == l.tokens.end())
            return 0;
        entry = it->second;
    }
    if (entry.address == 0 || notify->sender_ipv4 != entry.address)
        return 0;
    DispatchMotionEvent(entry.slot, entry.serial, motion_of_messages(notify->messages));
    return 1;
}

// The push timer lost a subscription: the device is told to end it. The
// camera keeps its record until netclient_event_unsubscribe.
void subscribe_disconnect_cb(const OnvifRequestDescriptor* subscription, void*)
{
    OnvifRequestDescriptor d = *subscription;
    onvif_Unsubscribe(&d);
}

std::string RandomToken()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return "";
    std::string token;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

void AddToken(const std::string& token, TokenEntry entry)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.tokens_mu);
    l.tokens[token] = entry;
}

void RemoveToken(const std::string& token)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.tokens_mu);
    l.tokens.erase(token);
}

// Stops the server when the library is unloaded.
struct ServerUnloader {
    ~ServerUnloader()
    {
        stop_notification_server();
        onvif_event_timer_shutdown();
    }
} g_server_unloader;

}  // namespace

void SetNotificationEndpoint(uint32_t address, uint16_t port)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mu);
    l.endpoint_address = address;
    l.endpoint_port = port;
}

namespace {

// The local address a packet to camera leaves from (network byte order);
// 0 when there is no route.
uint32_t LocalAddressTowards(uint32_t camera)
{
    if (camera == 0)
        return 0;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = camera;
    to.sin_port = htons(kNotificationPort);  // a UDP connect sends nothing
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uint32_t address = 0;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        address = local.sin_addr.s_addr;
    close(s);
    return address;
}

// Where a listener for camera goes: the endpoint's address, else the
// local address facing the camera, else the default interface's.
uint32_t ListenAddress(const Library& l, uint32_t camera)
{
    uint32_t address = l.endpoint_address;
    if (!address)
        address = LocalAddressTowards(camera);
    if (!address)
        address = get_default_if_ip();
    return address;
}

}  // namespace

std::string start_notification_server(uint32_t camera)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mu);
    const uint32_t address = ListenAddress(l, camera);
    if (!address)
        return "";
    if (const auto it = l.listeners.find(address); it != l.listeners.end())
        return it->second.address;
    onvif_set_event_notify_cb(&event_notify_cb, nullptr);
    onvif_set_subscribe_disconnect_cb(&subscribe_disconnect_cb, nullptr);
    Listener listener;
    uint16_t port = 0;
    // At most two connections from one sender: a camera posts one Notify
    // after another.
    if (http_srv_init(&listener.server, address, l.endpoint_port, 2, &port) < 0)
        return "";
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    listener.address = "http://" + std::string(dotted) + ":" + std::to_string(port) + kSubscriptionPath;
    return l.listeners.emplace(address, std::move(listener)).first->second.address;
}

void stop_notification_server()
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mu);
    for (auto& [address, listener] : l.listeners)
        http_srv_deinit(&listener.server);
    l.listeners.clear();
}

std::string NotificationAddress(uint32_t camera)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mu);
    const auto it = l.listeners.find(ListenAddress(l, camera));
    return it == l.listeners.end() ? std::string() : it->second.address;
}

int motion_of_messages(const OnvifMessageList& messages)
{
    for (int i = 0; i < messages.count && messages.messages; ++i) {
        const OnvifNotificationMessage& m = messages.messages[i];
        if (!ContainsNoCase(Text(m.topic, sizeof m.topic), "motion"))
            continue;
        for (int k = 0; k < std::min(m.data.count, 8); ++k) {
            const OnvifMessageItem& item = m.data.items[k];
            const std::string_view name = Text(item.name, sizeof item.name);
            if (!ContainsNoCase(name, "State") && !ContainsNoCase(name, "IsMotion"))
                continue;
            const std::string_view value = Text(item.value, sizeof item.value);
            if (ContainsNoCase(value, "true"))
                return 1;
            if (ContainsNoCase(value, "false"))
                return 0;
        }
        return 1;
    }
    return 0;
}

void SetPullPause(int ms) { g_pull_pause_ms.store(ms); }

int LivePullWorkers() { return g_live_workers.load(); }

// The push subscription: the timer knows it by the address of d.
struct CameraEvents::Push {
    OnvifRequestDescriptor d{};
    std::string token;
};

CameraEvents::CameraEvents() = default;

CameraEvents::~CameraEvents()
{
    StopWorker();
    event_unsubscribe();
}

int CameraEvents::event_createpullpoint(const ipc_onvif& camera)
{
    if (strnlen(camera.events_addr, sizeof camera.events_addr) < kMinAddress)
        return 16;
    OnvifRequestDescriptor d = camera.descriptor(0);
    OnvifCreatePullPointRequest request{kPullPointTermSeconds};
    OnvifSubscriptionAnswer answer{};
    if (!onvif_CreatePullPointSubscription(&d, &request, &answer) || !answer.reference[0])
        return 1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        base_ = camera.descriptor(0);
        base_.cancel = nullptr;  // the worker's own, not the device pass's
        Copy(pull_point_, Text(answer.reference, sizeof answer.reference));
    }
    if (!worker_.joinable() && !StartWorker())
        return 1;
    return 0;
}

int CameraEvents::event_pullmessage(int* motion, int* other) const
{
    if (motion)
        *motion = last_motion_.load();
    if (other)
        *other = 0;
    return 0;
}

int CameraEvents::event_deletepullpoint()
{
    OnvifRequestDescriptor d = PullDescriptor();
    if (strnlen(d.subscription_address, sizeof d.subscription_address) < kMinAddress)
        return 1;
    // The worker stops first, so that it cannot take the ended pull point
    // for a failure and make a new one.
    const bool was_running = worker_.joinable();
    StopWorker();
    d.cancel = nullptr;
    if (onvif_Unsubscribe(&d))
        return 0;
    if (was_running)
        StartWorker();
    return 1;
}

int CameraEvents::event_subscribe(const ipc_onvif& camera, int slot, uint64_t serial, uint32_t slot_address)
{
    if (push_)
        return 1;
    // The server facing this camera starts with its push subscription: a
    // process that takes no pushed events listens for none.
    const std::string address = start_notification_server(slot_address);
    if (address.empty())
        return 1;  // no server: a device could post nowhere
    auto push = std::unique_ptr<Push>(new (std::nothrow) Push);
    if (!push)
        return 1;
    push->token = RandomToken();
    if (push->token.empty())
        return 1;
    OnvifSubscribeRequest request{};
    const std::string consumer = address + "/" + push->token;
    if (consumer.size() >= sizeof request.consumer)
        return 1;
    Copy(request.consumer, consumer);
    request.initial_termination_seconds = kPushTermSeconds;
    // Known before the request: a device may post at once.
    AddToken(push->token, {slot, serial, slot_address});
    OnvifRequestDescriptor d = camera.descriptor(0);
    OnvifSubscriptionAnswer answer{};
    if (!onvif_Subscribe(&d, &request, &answer) || !answer.reference[0]) {
        RemoveToken(push->token);
        return 1;
    }
    push->d = camera.descriptor(0);
    push->d.cancel = nullptr;  // kept by the push timer beyond the device pass
    Copy(push->d.subscription_address, Text(answer.reference, sizeof answer.reference));
    // The device's own term when it grants less: renewals come in time.
    const int64_t granted = answer.termination_time - answer.current_time;
    push->d.termination_seconds =
        answer.current_time && granted > 0 && granted < kPushTermSeconds ? int(granted) : kPushTermSeconds;
    push_ = std::move(push);
    onvif_event_timer_init(&push_->d);
    return 0;
}

int CameraEvents::event_unsubscribe()
{
    if (!push_)
        return 0;
    RemoveToken(push_->token);
    // Out of the timer first: no renewal crosses the unsubscription.
    onvif_event_timer_deinit(&push_->d);
    OnvifRequestDescriptor d = push_->d;
    onvif_Unsubscribe(&d);
    push_.reset();
    return 0;
}

bool CameraEvents::worker_running() const { return worker_.joinable(); }

std::string CameraEvents::pull_point() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return std::string(Text(pull_point_, sizeof pull_point_));
}

bool CameraEvents::StartWorker()
{
    OnvifCancel* cancel = onvif_cancel_new();
    if (!cancel)
        return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = false;
        cancel_ = cancel;
    }
    try {
        worker_ = std::thread([this] { Run(); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        cancel_ = nullptr;
        onvif_cancel_free(cancel);
        return false;
    }
    return true;
}

void CameraEvents::StopWorker()
{
    if (!worker_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        onvif_cancel(cancel_);  // a held pull ends at once
    }
    stop_cv_.notify_all();
    worker_.join();
    std::lock_guard<std::mutex> lock(mu_);
    onvif_cancel_free(cancel_);
    cancel_ = nullptr;
}

void CameraEvents::Run()
{
    g_live_workers.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        lock.unlock();
        pull_once();
        lock.lock();
        stop_cv_.wait_for(lock, std::chrono::milliseconds(g_pull_pause_ms.load()), [this] { return stop_; });
    }
    g_live_workers.fetch_sub(1);
}

OnvifRequestDescriptor CameraEvents::PullDescriptor() const
{
    std::lock_guard<std::mutex> lock(mu_);
    OnvifRequestDescriptor d = base_;
    Copy(d.subscription_address, Text(pull_point_, sizeof pull_point_));
    d.cancel = cancel_;
    return d;
}

void CameraEvents::pull_once()
{
    OnvifRequestDescriptor d = PullDescriptor();
    int motion = 0;
    if (strnlen(d.subscription_address, sizeof d.subscription_address) >= kMinAddress) {
        // The device may hold the request for the whole pull time-out.
        const int answer_ms = d.timeout_ms > 0 ? d.timeout_ms : 8000;
        d.timeout_ms = kPullTimeoutSeconds * 1000 + answer_ms;
        OnvifPullMessagesRequest request{kPullTimeoutSeconds, kPullMessageLimit};
        OnvifPullMessagesAnswer answer{};
        if (!onvif_PullMessages(&d, &request, &answer)) {
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(mu_);
                stopping = stop_;
            }
            if (!stopping && !renew_pull_point(d))
                recreate_pull_point(d);
        } else {
            if (answer.messages.count > 0 && motion_of_messages(answer.messages) == 1)
                motion = 1;
            if (answer.termination_time - answer.current_time < kRenewBelowSeconds)
                renew_pull_point(d);
            onvif_free_Messages(&answer.messages);
        }
    }
    last_motion_.store(motion);
}

bool CameraEvents::renew_pull_point(OnvifRequestDescriptor d)
{
    if (strnlen(d.subscription_address, sizeof d.subscription_address) < kMinAddress)
        return false;
    OnvifRenewRequest request{kRenewSeconds};
    OnvifRenewAnswer answer{};
    return onvif_Renew(&d, &request, &answer) == 1;
}

bool CameraEvents::recreate_pull_point(OnvifRequestDescriptor d)
{
    if (d.subscription_address[0]) {
        OnvifRequestDescriptor old = d;
        onvif_Unsubscribe(&old);
    }
    d.subscription_address[0] = '\0';
    OnvifCreatePullPointRequest request{kPullPointTermSeconds};
    OnvifSubscriptionAnswer answer{};
    if (!onvif_CreatePullPointSubscription(&d, &request, &answer) || !answer.reference[0])
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    Copy(pull_point_, Text(answer.reference, sizeof answer.reference));
    return true;
}

}  // namespace onvif
