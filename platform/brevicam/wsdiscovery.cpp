// The WS-Discovery probe: one UDP socket bound on the interface's address,
// one thread that sends a Probe at each interval and reads the answers
// between, and the readers the fuzz target shares.
//
// Lock: g_probe.mu guards the handler, the endpoint and the thread record;
// it is never held across a handler call.
#include "onvif_discovery.h"

#include "onvif_events.h"
#include "onvif_ops.h"
#include "rtsp_text.h"
#include "soap_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace brevicam::discovery {

namespace {

constexpr const char* kTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char* kProbeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
constexpr std::string_view kHardwareScope = "onvif://www.onvif.org/hardware/";
constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/";

// The space-separated words of a list text (XAddrs, Scopes).
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const size_t end = std::min(text.find_first_of(" \t\r\n"), text.size());
        out.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return out;
}

// A host a client on another machine can reach: a dotted IPv4 address
// outside 0/8, loopback, link-local (169.254/16, what a camera without
// DHCP gives itself) and 224/3 (multicast, reserved, broadcast).
bool RoutableIpv4(std::string_view host)
{
    in_addr a{};
    if (host.size() >= 16 || inet_pton(AF_INET, std::string(host).c_str(), &a) != 1)
        return false;
    const uint32_t v = ntohl(a.s_addr);
    const uint32_t first = v >> 24;
    return first != 0 && first != 127 && (v >> 16) != 0xA9FE && first < 224;
}

// Where a device answering with these XAddrs is reached: the first http
// XAddr on a routable IPv4 host, else the first https one (a camera that
// serves https only is still listed, at its https port). When no XAddr
// names such a host (link-local or IPv6 first, a host name, a camera's
// stale address), the datagram's source with the port of the first http
// XAddr (else https): the device answered from there. False when no XAddr
// can be read, or no source is known then.
bool ChooseXAddr(const std::vector<std::string_view>& xaddrs, std::string_view source_ip, OnvifServiceAddress* out)
{
    OnvifServiceAddress first[2]{};  // the first readable http and https XAddrs
    bool have[2] = {false, false};
    for (int https = 0; https < 2; ++https) {
        for (std::string_view x : xaddrs) {
            OnvifServiceAddress where{};
            const bool secure = x.size() >= 6 && IEquals(x.substr(0, 6), "https:");
            if (secure != bool(https) || !ops::SplitXAddr(x, &where))
                continue;
            if (RoutableIpv4(FieldText(where.host))) {
                *out = where;
                return true;
            }
            if (!have[https]) {
                first[https] = where;
                have[https] = true;
            }
        }
    }
    if ((!have[0] && !have[1]) || source_ip.empty() || source_ip.size() >= sizeof out->host)
        return false;
    *out = have[0] ? first[0] : first[1];
    CopyText(out->host, source_ip);
    return true;
}

}  // namespace

std::string PercentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            const char c = char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            // A decoded NUL would end the field early: kept as written.
            if (c != '\0') {
                out += c;
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string NewMessageId()
{
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        return "";
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string ProbeMessage(const std::string& message_id)
{
    xml::Writer w;
    w.Declaration();
    w.Open(Ns::Soap, "Envelope");
    w.Declare(Ns::Soap);
    w.Declare(Ns::DiscoveryAddressing);
    w.Declare(Ns::Discovery);
    w.Declare(Ns::Network);
    w.Open(Ns::Soap, "Header");
    w.Element(Ns::DiscoveryAddressing, "MessageID", message_id);
    w.Element(Ns::DiscoveryAddressing, "To", kTo);
    w.Element(Ns::DiscoveryAddressing, "Action", kProbeAction);
    w.Close();
    w.Open(Ns::Soap, "Body");
    w.Open(Ns::Discovery, "Probe");
    w.Element(Ns::Discovery, "Types", std::string(Entry(Ns::Network).prefix) + ":NetworkVideoTransmitter");
    w.Close();
    w.Close();
    w.Close();
    return w.str();
}

std::vector<OnvifProbeAnswer> ReadProbeMatches(std::string_view body, const std::vector<std::string>& message_ids,
                                               std::string_view source_ip)
{
    std::vector<OnvifProbeAnswer> out;
    tinyxml2::XMLDocument doc;
    if (xml::Parse(doc, body) != xml::ParseResult::Ok)
        return out;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root || xml::LocalName(root->Name()) != "Envelope")
        return out;
    const std::string_view relates = xml::Text(xml::Path(root, {"Header", "RelatesTo"}));
    if (relates.empty() || std::find(message_ids.begin(), message_ids.end(), relates) == message_ids.end())
        return out;
    const tinyxml2::XMLElement* matches = xml::Path(root, {"Body", "ProbeMatches"});
    int count = 0;
    for (const tinyxml2::XMLElement* m = xml::Child(matches, "ProbeMatch"); m && count < 64;
         m = xml::Next(m, "ProbeMatch"), ++count) {
        OnvifProbeAnswer a{};
        OnvifServiceAddress where{};
        if (!ChooseXAddr(Words(xml::Text(xml::Child(m, "XAddrs"))), source_ip, &where))
            continue;
        CopyText(a.ip, FieldText(where.host));
        a.port = where.port;
        CopyText(a.endpoint, xml::Text(xml::Path(m, {"EndpointReference", "Address"})));
        for (std::string_view scope : Words(xml::Text(xml::Child(m, "Scopes")))) {
            if (scope.starts_with(kHardwareScope) && !a.hardware[0])
                CopyText(a.hardware, PercentDecode(scope.substr(kHardwareScope.size())));
            else if (scope.starts_with(kNameScope) && !a.name[0])
                CopyText(a.name, PercentDecode(scope.substr(kNameScope.size())));
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace brevicam::discovery

namespace {

using Clock = std::chrono::steady_clock;
namespace discovery = brevicam::discovery;

constexpr size_t kMaxDatagram = 65536;
// Answers may come late: those to the last few Probes count.
constexpr size_t kRememberedIds = 8;

struct Probe {
    std::mutex mu;
    onvif_probe_fn handler = nullptr;
    void* user = nullptr;
    uint32_t group = 0;  // 0: 239.255.255.250
    uint16_t port = 3702;
    uint32_t interface_address = 0;
    std::thread thread;
    int wake = -1;  // eventfd that ends the thread
    // The running thread's own stop flag: a thread let go by a handler
    // that stopped the probe never sees the flag of a later start.
    std::shared_ptr<std::atomic<bool>> stop;
};

Probe& probe()
{
    static Probe* p = new Probe;
    return *p;
}

int OpenSocket(uint32_t interface_address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = interface_address;
    in_addr via{};
    via.s_addr = interface_address;
    const unsigned char ttl = 1;
    const unsigned char loop = 1;  // devices on this computer answer too
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Run(int fd, int wake, sockaddr_in group, int interval_ms, std::shared_ptr<std::atomic<bool>> stop)
{
    Probe& p = probe();
    std::deque<std::string> ids;
    std::vector<char> buffer(kMaxDatagram);
    auto next = Clock::now();
    while (!stop->load()) {
        if (Clock::now() >= next) {
            std::string id = discovery::NewMessageId();
            const std::string message = discovery::ProbeMessage(id);
            ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group),
                     sizeof group);
            ids.push_back(std::move(id));
            if (ids.size() > kRememberedIds)
                ids.pop_front();
            next = Clock::now() + std::chrono::milliseconds(interval_ms);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        if (::poll(fds, 2, int(std::max<int64_t>(left, 0) + 1)) <= 0 || (fds[1].revents & POLLIN))
            continue;
        if (!(fds[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0)
            continue;
        char source[INET_ADDRSTRLEN] = "";
        if (from.sin_family != AF_INET || !inet_ntop(AF_INET, &from.sin_addr, source, sizeof source))
            source[0] = '\0';
        const std::vector<std::string> known(ids.begin(), ids.end());
        for (const OnvifProbeAnswer& a :
             discovery::ReadProbeMatches(std::string_view(buffer.data(), size_t(n)), known, source)) {
            onvif_probe_fn handler;
            void* user;
            {
                std::lock_guard<std::mutex> lock(p.mu);
                handler = p.handler;
                user = p.user;
            }
            if (stop->load())
                break;
            if (handler)
                handler(&a, user);
        }
    }
    ::close(fd);
    ::close(wake);
}

}  // namespace

void set_probe_cb(onvif_probe_fn handler, void* user)
{
    Probe& p = probe();
    std::lock_guard<std::mutex> lock(p.mu);
    p.handler = handler;
    p.user = user;
}

void set_probe_endpoint(uint32_t group, uint16_t port, uint32_t interface_address)
{
    Probe& p = probe();
    std::lock_guard<std::mutex> lock(p.mu);
    p.group = group;
    p.port = port;
    p.interface_address = interface_address;
}

void stop_probe()
{
    Probe& p = probe();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        if (!p.thread.joinable())
            return;
        // The wake first: the thread ends (and closes the descriptor) only
        // once it sees the flag.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(p.wake, &one, sizeof one);
        p.stop->store(true);
        thread = std::move(p.thread);
        p.wake = -1;
    }
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // the handler stops the probe: the loop ends after it
    else
        thread.join();
}

int start_probe(int interval_seconds)
{
    stop_probe();
    Probe& p = probe();
    std::lock_guard<std::mutex> lock(p.mu);
    const uint32_t via = p.interface_address ? p.interface_address : get_default_if_ip();
    if (via == 0)
        return -1;
    const int fd = OpenSocket(via);
    if (fd < 0)
        return -1;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(p.port);
    if (p.group)
        group.sin_addr.s_addr = p.group;
    else
        inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    p.stop = stop;
    p.wake = wake;
    const int interval_ms = std::max(interval_seconds, 1) * 1000;
    try {
        p.thread = std::thread(Run, fd, wake, group, interval_ms, stop);
    } catch (...) {
        ::close(fd);
        ::close(wake);
        p.wake = -1;
        return -1;
    }
    return 0;
}
