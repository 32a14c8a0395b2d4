/*
 * Answers WS-Discovery Probes that arrive by UDP multicast from a background thread, and keeps a
 * copy of each Probe it answers. Start opens the socket and an eventfd and launches the thread;
 * Stop wakes the thread through the eventfd, joins it and only then closes both. The thread and
 * the callers share the two document lists under one mutex, while the options are set in the
 * constructor and only read afterwards. A waiting caller is woken through the condition variable
 * once a Probe and its answer are stored.
 */
#include "onvif_probe_responder.h"

#include "onvif_namespaces.h"
#include "soap_xml.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace devsim {

using brevicam::Ns;
namespace xml = brevicam::xml;

struct OnvifProbeResponder::Impl {
    OnvifProbeOptions opt;
    int fd = -1;
    int wake = -1;
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> probes, answers;

    // Reads only opt, so Run calls it without the mutex. The stray and the real answer differ only
    // in relates_to and endpoint; even the MessageID is the same.
    std::string Answer(const std::string& relates_to, const std::string& endpoint) const
    {
        xml::Writer w;
        w.Declaration();
        w.Open(Ns::Soap, "Envelope");
        w.Declare(Ns::Soap);
        w.Declare(Ns::DiscoveryAddressing);
        w.Declare(Ns::Discovery);
        w.Declare(Ns::Network);
        w.Open(Ns::Soap, "Header");
        w.Element(Ns::DiscoveryAddressing, "MessageID", "urn:uuid:00000000-0000-4000-8000-000000000abc");
        w.Element(Ns::DiscoveryAddressing, "RelatesTo", relates_to);
        w.Element(Ns::DiscoveryAddressing, "To", "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
        w.Element(Ns::DiscoveryAddressing, "Action", "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
        w.Close();
        w.Open(Ns::Soap, "Body");
        w.Open(Ns::Discovery, "ProbeMatches");
        w.Open(Ns::Discovery, "ProbeMatch");
        w.Open(Ns::DiscoveryAddressing, "EndpointReference");
        w.Element(Ns::DiscoveryAddressing, "Address", endpoint);
        w.Close();
        w.Element(Ns::Discovery, "Types", "dn:NetworkVideoTransmitter");
        w.Element(Ns::Discovery, "Scopes", opt.scopes);
        w.Element(Ns::Discovery, "XAddrs", opt.xaddrs);
        w.IntElement(Ns::Discovery, "MetadataVersion", 1);
        // Closes ProbeMatch, ProbeMatches, Body and Envelope, in that order.
        w.Close();
        w.Close();
        w.Close();
        w.Close();
        return w.str();
    }

    void Run()
    {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        std::vector<char> buffer(65536);
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // Wake is tested before the socket is read, so Stop takes effect even while Probes are
            // queued.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_DONTWAIT because poll may report a datagram the kernel then drops, for a bad
            // checksum say; a blocking read would leave the thread deaf to wake.
            const ssize_t n =
                ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            const std::string body(buffer.data(), size_t(n));
            tinyxml2::XMLDocument doc;
            if (xml::Parse(doc, body) != xml::ParseResult::Ok)
                continue;
            const tinyxml2::XMLElement* root = doc.RootElement();
            const tinyxml2::XMLElement* probe =
                xml::ChildNs(xml::ChildNs(root, Ns::Soap, "Body"), Ns::Discovery, "Probe");
            const tinyxml2::XMLElement* id =
                xml::ChildNs(xml::ChildNs(root, Ns::Soap, "Header"), Ns::DiscoveryAddressing, "MessageID");
            if (!probe || !id)
                continue;
            const std::string_view types = xml::Text(xml::ChildNs(probe, Ns::Discovery, "Types"));
            // A substring search, so the name matches under whatever prefix the prober chose and
            // anywhere in a list of types.
            if (!types.empty() && types.find("NetworkVideoTransmitter") == std::string_view::npos)
                continue;
            if (!opt.stray_endpoint.empty()) {
                // The stray answer is not added to answers, so Answers() lists only the real ones.
                const std::string stray = Answer("urn:uuid:00000000-0000-4000-8000-0000000000ff", opt.stray_endpoint);
                ::sendto(fd, stray.data(), stray.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
            }
            const std::string answer =
                Answer(opt.relates_to.empty() ? std::string(xml::Text(id)) : opt.relates_to, opt.endpoint);
            // Kept before it is answered: a test that has the answer may
            // read the Probe at once.
            {
                // Both lists grow under one lock, so answers[i] belongs to probes[i].
                std::lock_guard<std::mutex> lock(mu);
                probes.push_back(body);
                answers.push_back(answer);
            }
            cv.notify_all();
            ::sendto(fd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
};

OnvifProbeResponder::OnvifProbeResponder(OnvifProbeOptions options) : impl_(new Impl)
{
    impl_->opt = std::move(options);
}

// Stop has to come first: the thread uses Impl, and destroying a joinable std::thread ends the
// process.
OnvifProbeResponder::~OnvifProbeResponder() { Stop(); }

bool OnvifProbeResponder::Start()
{
    Impl& d = *impl_;
    d.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    d.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Stop closes whichever of the two did open and skips the one that is -1.
    if (d.fd < 0 || d.wake < 0) {
        Stop();
        return false;
    }
    const int on = 1;
    // Bound to any address, since on Linux a socket bound to a unicast address does not get
    // datagrams sent to the group. The interface is chosen by the membership instead.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(d.opt.port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq join{};
    inet_pton(AF_INET, d.opt.group.c_str(), &join.imr_multiaddr);
    inet_pton(AF_INET, d.opt.interface_address.c_str(), &join.imr_interface);
    // Several devices on one computer share the port, each getting every Probe.
    if (::setsockopt(d.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(d.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::setsockopt(d.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        Stop();
        return false;
    }
    // Started last, as Run reads fd and wake without a lock. The captured reference is to *impl_,
    // which outlives this call.
    d.thread = std::thread([&d] { d.Run(); });
    return true;
}

// Can be called again or after a failed Start: without a thread the wake-up is skipped, and
// descriptors at -1 are not closed.
void OnvifProbeResponder::Stop()
{
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(d.wake, &one, sizeof one);
        // The join precedes the closes; otherwise Run could poll a descriptor number already given
        // to something else.
        d.thread.join();
    }
    if (d.fd >= 0)
        ::close(d.fd);
    if (d.wake >= 0)
        ::close(d.wake);
    d.fd = d.wake = -1;
}

std::vector<std::string> OnvifProbeResponder::Probes() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->probes;
}

std::vector<std::string> OnvifProbeResponder::Answers() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->answers;
}

bool OnvifProbeResponder::WaitForProbes(size_t count, int timeout_ms) const
{
    // The predicate is tested before waiting, so Probes that came earlier count and a count of 0
    // returns true at once.
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return impl_->probes.size() >= count; });
}

}  // namespace devsim
