// LAN probe: UDP requests to the probe port, one callback per answering
// device (told apart by MAC) and probe run.
#include "internal.h"
#include "library.h"
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>

namespace tarnlink {

namespace {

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
    uint32_t run_ = 0;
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
    target_.sin_addr.s_addr = p.address ? p.address : htonl(Attrs().probe_address.load());
    fd_ = fd;
    ++run_;
    seen_.clear();
    refresh_ = true;
    stop_ = false;
    {
        std::lock_guard<std::recursive_mutex> cb_lock(cb_mu_);
        cb_ = cb;
    }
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
        stop_ = true;
        waker_.Wake();
        t = std::move(thread_);
    }
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stopped from its own callback: it is the last
        else
            t.join();
    }
    {
        std::lock_guard<std::recursive_mutex> cb_lock(cb_mu_);
        cb_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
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
        const int rc = ::poll(p, 2, int(std::max<int64_t>(1, next_send - NowMs())));
        if (stop_)
            break;
        if (rc <= 0)
            continue;
        if (p[1].revents & POLLIN)
            waker_.Drain();
        if (!(p[0].revents & POLLIN))
            continue;
        uint8_t buf[wire::kHeaderSize + wire::kMaxProbeBody];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        // Each datagram is one message; anything else in it is dropped.
        wire::Parser parser(wire::kMaxProbeBody);
        parser.Append(buf, size_t(n));
        wire::Header h;
        std::span<const uint8_t> body;
        wire::ProbeAnswer answer;
        if (parser.Next(h, body) != wire::Parser::kMessage || h.type != wire::kProbeAnswer || !h.is_reply() ||
            !wire::DecodeProbeAnswer(body, answer))
            continue;
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), answer.record.mac, 6);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (answer.run != run_ || !seen_.insert(mac).second)
                continue;
        }
        std::lock_guard<std::recursive_mutex> cb_lock(cb_mu_);
        if (cb_ && !stop_)
            cb_(&answer.record);
    }
}

}  // namespace

int ProbeStart(const void* ports, TarnlinkProbeProc cb) { return TheProbe().Start(ports, cb); }
int ProbeRefresh() { return TheProbe().Refresh(); }
int ProbeStop() { return TheProbe().Stop(); }

}  // namespace tarnlink
