// The probe port: answers to LAN probes, and the probe configuration read
// and written by an address change before any login.
#include "device_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace devsim {

namespace {

constexpr auto kNonceLife = std::chrono::seconds(30);
constexpr size_t kMaxNonces = 32;

// inet_pton takes four decimal numbers with dots between them; an empty text or a host name fails.
bool Ipv4Text(const char* text)
{
    in_addr a;
    return inet_pton(AF_INET, text, &a) == 1;
}

}  // namespace

// Fills a local copy and publishes it under mu in one step, since the probe answers read the same
// structure. The caller must not hold mu, as it is taken here.
void Device::Impl::BuildProbeConfig()
{
    const Identity& id = opt.identity;
    // Zeroed first, so the strncpy calls below, which leave the last byte alone, end in a
    // terminator even when a text is cut.
    TarnlinkProbeConfig c{};
    c.version = 1;
    c.interface_count = 1;
    TarnlinkProbeInterface& e = c.interfaces[0];
    // Unless all six hex fields parse, the MAC stays zero instead of half filled.
    unsigned m[6] = {};
    if (std::sscanf(id.mac.c_str(), "%x-%x-%x-%x-%x-%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
        for (int i = 0; i < 6; ++i)
            e.mac[i] = uint8_t(m[i]);
    const std::string& reported = opt.probe_reported_address.empty() ? opt.address : opt.probe_reported_address;
    std::strncpy(e.ip, reported.c_str(), sizeof e.ip - 1);
    std::strncpy(e.netmask, "255.0.0.0", sizeof e.netmask - 1);
    std::strncpy(e.gateway, opt.address.c_str(), sizeof e.gateway - 1);
    std::strncpy(e.name, "ETH0", sizeof e.name - 1);
    // The configured probe port; a simulator on a port picked at random
    // (tests) still reports the protocol's 5555, which clients check for.
    c.probe_port = opt.probe_reported_port ? opt.probe_reported_port : opt.probe_port ? opt.probe_port : 5555;
    c.command_port = port;
    c.http_port = web_port ? web_port : id.http_port;
    c.media_port = port;
    std::lock_guard<std::mutex> lock(mu);
    probe_config = c;
}

// Takes mu for two short copies, the addresses and the firmware text. An address written through
// ProbeConfigRequest thus shows up in the answer to the next probe.
TarnlinkProbeRecord Device::Impl::ProbeRecord() const
{
    const Identity& id = opt.identity;
    TarnlinkProbeRecord r{};
    r.board_type = id.board_number;
    r.channels = uint8_t(channels.size());
    {
        // The address the device reports is that of its probe configuration.
        std::lock_guard<std::mutex> lock(mu);
        const TarnlinkProbeInterface& e = probe_config.interfaces[0];
        std::memcpy(r.mac, e.mac, 6);
        std::memcpy(r.ip, e.ip, sizeof r.ip);
        std::memcpy(r.netmask, e.netmask, sizeof r.netmask);
        std::memcpy(r.gateway, e.gateway, sizeof r.gateway);
    }
    r.probe_kind = 1;
    r.command_port = port;
    r.media_port = port;
    r.http_port = web_port ? web_port : id.http_port;
    {
        std::lock_guard<std::mutex> lock(mu);
        std::strncpy(r.firmware, firmware.c_str(), sizeof r.firmware - 1);
    }
    std::strncpy(r.device_id, id.device_id.c_str(), sizeof r.device_id - 1);
    std::strncpy(r.board_type_text, id.board_type.c_str(), sizeof r.board_type_text - 1);
    std::strncpy(r.serial, id.serial.c_str(), sizeof r.serial - 1);
    r.kind = 1;
    std::strncpy(r.trade_name, "Talvoro device simulator", sizeof r.trade_name - 1);
    return r;
}

// The exchange takes two requests. A challenge hands out a nonce; a read or write then sends it
// back with a client nonce and a proof made from the account's password, and on success gets a
// proof by the device in return. An empty result means that no answer is sent.
std::vector<uint8_t> Device::Impl::ProbeConfigRequest(const wire::Header& h, std::span<const uint8_t> body)
{
    // Requests for another device (by MAC and probe kind) stay unanswered,
    // as every device on the LAN sees them.
    wire::ProbeTarget target;
    wire::ProbeConfigRequest q;
    const bool write = h.type == wire::kProbeConfigSet;
    if (h.type == wire::kProbeChallenge) {
        if (!wire::Parse(body, target))
            return {};
    } else if (!wire::DecodeProbeConfigRequest(body, write, q)) {
        return {};
    } else {
        target = q.target;
    }
    // Held to the end, so checking a nonce, changing the configuration and storing the answer are
    // one step for other threads.
    std::lock_guard<std::mutex> lock(mu);
    if (std::memcmp(target.mac.data(), probe_config.interfaces[0].mac, 6) != 0 || target.kind != 1)
        return {};
    const auto now = Clock::now();
    // Expired nonces go first, so the search below cannot find one. A nonce made at 0 s is gone
    // from 30 s on.
    probe_nonces.remove_if([&](const ProbeNonce& n) { return n.expires <= now; });
    if (h.type == wire::kProbeChallenge) {
        ProbeNonce n;
        if (!wire::RandomBytes(n.nonce.data(), n.nonce.size()))
            return {};
        n.expires = now + kNonceLife;
        // Nonces are appended as they are made, so the front one is the oldest; with 32 open it
        // makes room for the new one.
        if (probe_nonces.size() >= kMaxNonces)
            probe_nonces.pop_front();
        probe_nonces.push_back(n);
        return wire::EncodeReply(h.type, h.id, TARNLINK_OK, n.nonce);
    }
    auto it = std::find_if(probe_nonces.begin(), probe_nonces.end(),
                           [&](const ProbeNonce& n) { return n.nonce == q.device_nonce; });
    if (it == probe_nonces.end())
        return wire::EncodeReply(h.type, h.id, TARNLINK_ERR_DEVICE);
    // Each nonce serves one request; a repeat of it (its answer was lost)
    // gets the same answer, anything else with it is refused.
    if (!it->answer.empty()) {
        if (it->client_nonce != q.client_nonce)
            return wire::EncodeReply(h.type, h.id, TARNLINK_ERR_DEVICE);
        std::vector<uint8_t> again = it->answer;
        // The stored answer carries the id of an earlier request; the repeat gets a copy with its
        // own id written at byte 8.
        media_wr_le32(again.data() + 8, h.id);
        return again;
    }
    const Account* account = nullptr;
    for (const Account& a : opt.accounts)
        if (a.user == q.user)
            account = &a;
    const auto* config_bytes = reinterpret_cast<const uint8_t*>(&q.config);
    std::vector<uint8_t> answer;
    // An unknown user and a wrong proof give the same answer. For a write the proof also covers
    // the configuration bytes, so a configuration altered on the way fails here.
    if (!account || !wire::ProofEqual(q.proof, wire::ProbeClientProof(account->password, write, q.device_nonce,
                                                                       q.client_nonce, q.user, q.target,
                                                                       write ? std::span(config_bytes, sizeof q.config)
                                                                             : std::span<const uint8_t>()))) {
        answer = wire::EncodeReply(h.type, h.id, TARNLINK_ERR_BAD_PASSWORD);
    } else if (!write) {
        wire::ProbeConfigReply r;
        r.has_config = true;
        r.config = probe_config;
        // The proof is made over r.config, so the configuration has to be filled in first.
        r.device_proof = wire::ProbeDeviceProof(account->password, q.device_nonce, q.client_nonce, q.user,
                                                std::span(reinterpret_cast<const uint8_t*>(&r.config), sizeof r.config));
        answer = wire::EncodeReply(h.type, h.id, TARNLINK_OK, wire::Body(r));
    } else {
        const TarnlinkProbeConfig& c = q.config;
        // The count is checked before it bounds the loop. The loop stops at the first bad address;
        // a gateway may be left empty, an address or netmask may not.
        bool ok = c.interface_count >= 1 && c.interface_count <= 3;
        for (int i = 0; ok && i < c.interface_count; ++i)
            ok = Ipv4Text(c.interfaces[i].ip) && Ipv4Text(c.interfaces[i].netmask) &&
                 (c.interfaces[i].gateway[0] == 0 || Ipv4Text(c.interfaces[i].gateway));
        if (!ok) {
            answer = wire::EncodeReply(h.type, h.id, TARNLINK_ERR_BAD_ARG);
        } else {
            // The simulator keeps listening where it is; it reports the new
            // address in its probe answers from now on.
            probe_config = c;
            logs.Add({int64_t(std::time(nullptr)), 2, 104, -1, q.user, "probe"});
            wire::ProbeConfigReply r;
            // A write returns no configuration, so its proof is made over an empty span.
            r.device_proof = wire::ProbeDeviceProof(account->password, q.device_nonce, q.client_nonce, q.user, {});
            answer = wire::EncodeReply(h.type, h.id, TARNLINK_OK, wire::Body(r));
        }
    }
    // Refusals are stored as well, so a wrong proof uses up the nonce and a new try needs a new
    // challenge.
    it->answer = answer;
    it->client_nonce = q.client_nonce;
    return answer;
}

void Device::Impl::ProbeLoop()
{
    while (!stop) {
        pollfd p[2] = {{probe_fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        // A timeout, an error or a wake without a datagram leads back to the test of stop.
        if (::poll(p, 2, 500) <= 0 || stop || !(p[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        wire::Header h;
        std::vector<uint8_t> body;
        // The datagram is read before the state is tested, so probes that arrive while the device
        // is offline or stalled are dropped and not answered later.
        if (!net::ReceiveDatagram(probe_fd, h, body, &from) || !online || stalled || h.is_reply())
            continue;
        std::vector<uint8_t> msg;
        uint32_t run = 0;
        if (h.type == wire::kProbe && wire::DecodeU32(body, run)) {
            wire::ProbeAnswer a;
            a.run = run;
            a.record = ProbeRecord();
            msg = wire::Encode(wire::kProbeAnswer, h.id, true, wire::Body(a));
        } else if (h.type == wire::kProbeChallenge || h.type == wire::kProbeConfigGet ||
                   h.type == wire::kProbeConfigSet) {
            msg = ProbeConfigRequest(h, body);
        }
        // With MSG_DONTWAIT a full send buffer costs this answer instead of blocking the loop.
        if (!msg.empty())
            ::sendto(probe_fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
}

}  // namespace devsim
