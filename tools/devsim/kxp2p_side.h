// The KXP2P side of the simulator (platform/kxp2plink's PROTOCOL.md): a
// rendezvous service that knows this one device, and the device's own
// listener, serving the same Device as the K2V side: its channels and
// clips, recordings, talks, upload folder and web answers.
//
// Locks: Kxp2pSide::mu guards the side's own state (connections, quality
// blocks, canned command replies); it may be taken with Impl::mu held but
// not the other way round, and neither is held while writing to a socket.
#pragma once

#include "device_impl.h"
#include "io.h"
#include "kxp2plink.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

namespace p2p = kxp2plink::wire;

// A time of the device's clock as the wire carries it, and back (false for
// a date that does not exist).
p2p::Time P2pTime(int64_t seconds);
bool FromP2pTime(const p2p::Time& t, int64_t* seconds);

// The device's statuses are KXP2PLink's; where the K2V side's shared code
// answers with a Tarnlink code, this gives the KXP2P code of the same case.
int32_t Kxp2pCode(int32_t tarnlink_code);

struct P2pConn {
    int fd = -1;
    std::mutex write_mu;
    std::thread thread;
    std::atomic<bool> done{false};      // to end (or ended)
    std::atomic<bool> finished{false};  // its thread is through: it can be joined at once
    bool control = false;      // a logged-in control connection (under Kxp2pSide::mu)
    uint32_t mask = 0;         // its event subscription (under Kxp2pSide::mu)
    p2p::Token token{};        // of the control connection
    std::string user;
};

class Kxp2pSide {
public:
    explicit Kxp2pSide(Device::Impl& d) : d_(d) {}
    ~Kxp2pSide() { Stop(); }

    bool Start(std::string* error);
    void Stop();
    uint16_t port() const { return port_; }
    uint16_t rendezvous_port() const { return rendezvous_port_; }
    std::string Access() const;

    // Going offline pushes STATUS 0 on every control connection, then drops
    // every connection; the rendezvous service says "offline" meanwhile.
    void SetOnline(bool online);
    void RaiseEvent(int code, int d1, int d2, int d3);
    void SetCgiReply(const std::string& path, const std::string& reply);
    KXP2PLinkQualityBlock Quality(int channel) const;

private:
    void AcceptLoop(int listen_fd, bool rendezvous);
    void Serve(std::shared_ptr<P2pConn> c);
    void Rendezvous(P2pConn& c);
    // The connection's first message decides what it is.
    void ServeControl(P2pConn& c, p2p::Parser& parser, const p2p::Header& hello, std::span<const uint8_t> body);
    void HandleRequest(P2pConn& c, const p2p::Header& h, std::span<const uint8_t> body);
    std::string CgiAnswer(const std::string& request, const std::string& user);
    bool TokenKnown(const p2p::Token& t);

    // Media connections (kxp2p_media.cpp).
    void ServeLive(P2pConn& c, p2p::Parser& parser, const p2p::Header& h, std::span<const uint8_t> body);
    void ServePlayback(P2pConn& c, p2p::Parser& parser, const p2p::Header& h, std::span<const uint8_t> body);
    void ServeTalk(P2pConn& c, p2p::Parser& parser, const p2p::Header& h, std::span<const uint8_t> body);
    void ServeDownload(P2pConn& c, p2p::Parser& parser, const p2p::Header& h, std::span<const uint8_t> body);
    void ServeUpload(P2pConn& c, p2p::Parser& parser, const p2p::Header& h, std::span<const uint8_t> body);

    bool Write(P2pConn& c, const std::vector<uint8_t>& msg);
    void Reply(P2pConn& c, const p2p::Header& h, int32_t status, std::span<const uint8_t> payload = {})
    {
        Write(c, p2p::Reply(h.type, h.id, status, payload));
    }
    template <class P>
    void ReplyWith(P2pConn& c, const p2p::Header& h, const P& payload)
    {
        Write(c, p2p::ReplyWith(h.type, h.id, payload));
    }
    bool Alive(const P2pConn& c) const { return !stop_ && online_ && !c.done; }

    Device::Impl& d_;
    mutable std::mutex mu_;
    std::list<std::shared_ptr<P2pConn>> conns_;
    std::vector<KXP2PLinkQualityBlock> quality_;
    std::vector<uint32_t> quality_changes_;  // bumped by each QUALITY_SET of the channel
    std::map<std::string, std::string> cgi_replies_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> online_{true};
    int listen_fd_ = -1, rendezvous_fd_ = -1;
    uint16_t port_ = 0, rendezvous_port_ = 0;
    talvoro::sockets::Waker waker_;
    std::thread accept_thread_, rendezvous_thread_;
};

}  // namespace devsim
