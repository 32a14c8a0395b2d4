// LAN probe: UDP requests to the probe port, one callback per answering
// device (told apart by MAC) and probe run.
#include "internal.h"
#include "library.h"
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <thread>

namespace tarnlink {

namespace {

// The one LAN probe of the library. Start binds the socket and launches a thread in Run, which
// sends requests, collects answers and calls back; Refresh and Stop change the shared state under
// mu_ and wake that thread through waker_. The callback runs under cb_mu_ but without mu_, so it
// may call Refresh or Stop itself.
class Probe {
public:
    int Start(const void* ports, TarnlinkProbeProc cb);
    int Refresh();
    int Stop();

private:
    void Run();
    void SendProbe(uint32_t run);

    std::mutex mu_;  // guards run_, seen_, thread_ and fd_ changes
    std::thread thread_;
    int fd_ = -1;
    sockaddr_in target_{};
    // Number of the current run. It travels in each request and comes back in the answer, which
    // tells late answers to an earlier run from current ones.
    uint32_t run_ = 0;
    // Asks Run to send at once instead of waiting out the resend interval.
    bool refresh_ = false;
    std::set<std::array<uint8_t, 6>> seen_;
    std::atomic<bool> stop_{false};
    net::Waker waker_;
    // Held around each callback.
    std::recursive_mutex cb_mu_;
    TarnlinkProbeProc cb_ = nullptr;
};

Probe& TheProbe()
{
    static Probe p;
    return p;
}

int Probe::Start(const void* ports, TarnlinkProbeProc cb)
{
    if (!cb)
        return TARNLINK_ERR_BAD_ARG;
    // Ends the previous probe before binding, which also frees its reply port for the same port to
    // be bound again. If the bind then fails, no probe is running.
    Stop();
    TarnlinkProbePorts p{};
    if (ports)
        std::memcpy(&p, ports, sizeof p);
    uint16_t bound = 0;
    int fd = net::BindUdp("0.0.0.0", p.reply_port, &bound);
    if (fd < 0)
        return TARNLINK_ERR_NO_RESOURCE;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    target_ = {};
    target_.sin_family = AF_INET;
    target_.sin_port = htons(p.device_port ? p.device_port : 5555);
    // An address from the caller is used as it stands and so must be in network byte order; the
    // attribute is in host order and is converted.
    target_.sin_addr.s_addr = p.address ? p.address : htonl(Attrs().probe_address.load());
    fd_ = fd;
    ++run_;
    seen_.clear();
    refresh_ = true;
    // Must come before the thread starts, or Run would leave its loop at once.
    stop_ = false;
    {
        std::lock_guard<std::recursive_mutex> cb_lock(cb_mu_);
        cb_ = cb;
    }
    // Counted before the thread exists, so that Tarnlink_Stop cannot miss a thread that is just
    // starting.
    ThreadBegin();
    thread_ = std::thread([this] {
        Run();
        ThreadEnd();
    });
    return TARNLINK_OK;
}

int Probe::Refresh()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0)
        return TARNLINK_OK;
    // A new run number with an empty seen_ makes every device count as new, so those already
    // reported are reported again.
    ++run_;
    seen_.clear();
    refresh_ = true;
    waker_.Wake();
    return TARNLINK_OK;
}

int Probe::Stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The flag is set before the wake-up, so the thread finds it set when its poll returns.
        stop_ = true;
        waker_.Wake();
        // Moving the thread out under the lock lets only one of two simultaneous calls join it.
        // The join itself runs unlocked because Run takes mu_.
        t = std::move(thread_);
    }
    JoinOrDetach(t);  // stopped from its own callback: that call is the last
    {
        std::lock_guard<std::recursive_mutex> cb_lock(cb_mu_);
        cb_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // If another thread started a new probe since the lock was released, thread_ is joinable again
    // and fd_ belongs to that probe, so it stays open.
    if (!thread_.joinable())
        net::CloseFd(fd_);
    return TARNLINK_OK;
}

void Probe::SendProbe(uint32_t run)
{
    const auto msg = wire::Encode(wire::kProbe, run, false, wire::EncodeU32(run));
    ::sendto(fd_, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
}

void Probe::Run()
{
    int64_t next_send = 0;
    while (!stop_) {
        uint32_t run;
        {
            std::lock_guard<std::mutex> lock(mu_);
            run = run_;
            if (refresh_) {
                refresh_ = false;
                // Zero is in the past for the clock test below, so the request goes out in this
                // pass.
                next_send = 0;
            }
        }
        // Requests are repeated while the probe runs, since UDP may lose
        // them; answers are counted once per device and run.
        if (NowMs() >= next_send) {
            SendProbe(run);
            next_send = NowMs() + std::max(1, Attrs().probe_resend_ms.load());
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
        // Sleeps until the next send is due. With a 300 ms interval and a send at 1000, an answer
        // at 1100 leaves 200 ms to wait. The minimum of 1 keeps a late send from giving a negative
        // timeout, which poll takes as endless.
        const int rc = ::poll(p, 2, int(std::max<int64_t>(1, next_send - NowMs())));
        if (stop_)
            break;
        if (rc <= 0)
            continue;
        // Without draining, the waker would stay readable and each later poll would return
        // immediately.
        if (p[1].revents & POLLIN)
            waker_.Drain();
        if (!(p[0].revents & POLLIN))
            continue;
        wire::Header h;
        std::vector<uint8_t> body;
        wire::ProbeAnswer answer;
        if (!net::ReceiveDatagram(fd_, h, body) || h.type != wire::kProbeAnswer || !h.is_reply() ||
            !wire::Parse(body, answer))
            continue;
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), answer.record.mac, 6);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The run is compared first, so an answer to an old run does not enter its MAC in
            // seen_. If run 2 has begun, a late answer to run 1 is dropped and the device is still
            // reported when it answers run 2.
            if (answer.run != run_ || !seen_.insert(mac).second)
                continue;
        }
        std::lock_guard<std::recursive_mutex> cb_lock(cb_mu_);
        // Stop may have been called while this thread waited for cb_mu_, so both are checked again
        // under it.
        if (cb_ && !stop_)
            cb_(&answer.record);
    }
}

// ---- Probe configuration ----------------------------------------------------------

std::atomic<uint32_t> g_config_request{1};

// Sends one request over UDP, again every resend interval, until the reply
// of the same type and id comes or the deadline passes.
int UdpExchange(int fd, const sockaddr_in& to, uint16_t type, std::span<const uint8_t> body, net::Clock::time_point deadline,
                int32_t* status, std::vector<uint8_t>* payload)
{
    const uint32_t id = g_config_request++;
    // Encoded once with one id, so a late reply to an earlier sending still matches after a
    // resend.
    const auto msg = wire::Encode(type, id, false, body);
    for (;;) {
        ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const auto resend = net::Clock::now() + std::chrono::milliseconds(std::max(1, Attrs().probe_resend_ms.load()));
        for (;;) {
            // Waits for whichever comes first. With a 300 ms interval and a deadline at 1000 ms,
            // requests go out at about 0, 300, 600 and 900, and the last wait is cut to 100 ms.
            const int left = net::MsLeft(std::min(resend, deadline));
            pollfd p{fd, POLLIN, 0};
            if (left == 0 || ::poll(&p, 1, left) <= 0)
                break;
            wire::Header h;
            std::vector<uint8_t> b;
            std::span<const uint8_t> p_body;
            if (!net::ReceiveDatagram(fd, h, b) || !h.is_reply() || h.type != type || h.id != id ||
                !wire::SplitReply(b, *status, p_body))
                continue;  // another device's answer, or an old one
            payload->assign(p_body.begin(), p_body.end());
            return TARNLINK_OK;
        }
        if (net::Clock::now() >= deadline)
            return TARNLINK_ERR_TIMEOUT;
    }
}

// Reads or writes a device's configuration in two exchanges: the first fetches the device's nonce,
// the second carries the request with a proof made from the password and both nonces. The password
// itself is not put in the request. The caller's buffer is changed only by a read that passed
// every check.
int ProbeConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer, bool write)
{
    if (!mac || !credentials || !buffer || probe_kind < 0 || probe_kind > 0xFFFF)
        return TARNLINK_ERR_BAD_ARG;
    auto* buf = static_cast<TarnlinkProbeConfigBuffer*>(buffer);
    // Length 0 stands for the full record. A read may ask for less or more, up to the size of
    // data; a write must give exactly the full record.
    const size_t want = buf->length == 0 ? sizeof(TarnlinkProbeConfig) : buf->length;
    if (want > sizeof buf->data || (write && want != sizeof(TarnlinkProbeConfig)))
        return TARNLINK_ERR_BAD_ARG;
    // The account in a 32-byte field, then the password, zero-ended.
    const std::string user(credentials, strnlen(credentials, 32));
    const std::string password(credentials + 32, strnlen(credentials + 32, 32));
    wire::ProbeTarget target;
    std::memcpy(target.mac.data(), mac, 6);
    target.kind = uint16_t(probe_kind);

    uint16_t bound = 0;
    int fd = net::BindUdp("0.0.0.0", 0, &bound);
    if (fd < 0)
        return TARNLINK_ERR_NO_RESOURCE;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(Attrs().probe_port.load()));
    to.sin_addr.s_addr = htonl(Attrs().probe_address.load());
    // One deadline covers both exchanges, so a slow challenge leaves less time for the request.
    const auto deadline = net::Clock::now() + std::chrono::milliseconds(Attrs().command_ms.load());

    int32_t status = 0;
    std::vector<uint8_t> payload;
    int rc = UdpExchange(fd, to, wire::kProbeChallenge, wire::Body(target), deadline, &status, &payload);
    // rc so far says only that a reply came; the device's own refusal is in status.
    if (rc == TARNLINK_OK && status != TARNLINK_OK)
        rc = status;
    wire::ProbeConfigRequest q;
    if (rc == TARNLINK_OK && payload.size() != q.device_nonce.size())
        rc = TARNLINK_ERR_PROTOCOL;
    if (rc == TARNLINK_OK) {
        std::copy(payload.begin(), payload.end(), q.device_nonce.begin());
        q.target = target;
        q.user = user;
        q.has_config = write;
        if (write)
            std::memcpy(&q.config, buf->data, sizeof q.config);
        const auto* config = reinterpret_cast<const uint8_t*>(&q.config);
        if (!wire::RandomBytes(q.client_nonce.data(), q.client_nonce.size()))
            rc = TARNLINK_ERR_FAILED;
        // The proof covers the configuration only when writing; a read passes an empty span. After
        // a failure of RandomBytes it is still computed, but rc keeps the request from being sent.
        q.proof = wire::ProbeClientProof(password, write, q.device_nonce, q.client_nonce, user, target,
                                         write ? std::span(config, sizeof q.config) : std::span<const uint8_t>());
    }
    if (rc == TARNLINK_OK)
        rc = UdpExchange(fd, to, write ? wire::kProbeConfigSet : wire::kProbeConfigGet,
                         wire::Body(q), deadline, &status, &payload);
    net::CloseFd(fd);
    if (rc == TARNLINK_OK && status != TARNLINK_OK)
        rc = status;
    wire::ProbeConfigReply a;
    if (rc == TARNLINK_OK && !wire::DecodeProbeConfigReply(payload, !write, a))
        rc = TARNLINK_ERR_PROTOCOL;
    if (rc != TARNLINK_OK)
        return rc;
    // An answer that does not prove the password is not the device's.
    const auto* got = reinterpret_cast<const uint8_t*>(&a.config);
    // The roles are reversed here: the device's proof covers the configuration when reading,
    // because then the device is the one that sends it.
    if (!wire::ProofEqual(a.device_proof,
                          wire::ProbeDeviceProof(password, q.device_nonce, q.client_nonce, user,
                                                 write ? std::span<const uint8_t>() : std::span(got, sizeof a.config))))
        return TARNLINK_ERR_BAD_PASSWORD;
    if (!write) {
        // Bytes asked for beyond the record become zero, and a shorter request gets the start of
        // it. length reports the full size either way, so a caller can tell that its copy was cut.
        std::memset(buf->data, 0, want);
        std::memcpy(buf->data, &a.config, std::min(want, sizeof a.config));
        buf->length = uint16_t(sizeof a.config);
    }
    return TARNLINK_OK;
}

}  // namespace

int ProbeGetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer)
{
    return ProbeConfig(mac, probe_kind, credentials, buffer, false);
}

int ProbeSetConfig(const uint8_t* mac, int probe_kind, const char* credentials, void* buffer)
{
    return ProbeConfig(mac, probe_kind, credentials, buffer, true);
}

int ProbeStart(const void* ports, TarnlinkProbeProc cb) { return TheProbe().Start(ports, cb); }
int ProbeRefresh() { return TheProbe().Refresh(); }
int ProbeStop() { return TheProbe().Stop(); }

}  // namespace tarnlink
