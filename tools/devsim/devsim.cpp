/*
 * Simulates a multi-channel network camera that plays clips to clients over TCP. Start loads the
 * clips, opens the sockets, builds the tables clients can query, then starts the threads.
 * AcceptLoop gives a new connection its own thread in Serve, where the first message picks the
 * role: control, media, history or talk. A control login adds a token to a shared set, and a media
 * connection must present one to attach. Channels, connections, tokens and blocks are shared under
 * mu; the stop, online and stalled flags are read without it.
 */
#include "device_impl.h"
#include "kxp2p_side.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace devsim {

using tarnlink::net::Clock;
namespace wire = tarnlink::wire;
namespace net = tarnlink::net;

// Alternates codecs by index: channels 0, 2, 4 get the H.264 pair with sound on the main stream,
// channels 1, 3, 5 the H.265 pair.
ChannelSpec DefaultChannel(int i)
{
    if (i % 2 == 0)
        return {{"h264_640x360_high.h264", "tone.alaw"}, {"h264_352x288_baseline.h264", ""}};
    return {{"h265_640x360_main.hevc", ""}, {"h265_352x288_main.hevc", ""}};
}

namespace {

constexpr uint32_t kTick = 3600;  // 90 kHz ticks per video frame (25 fps)

// Copies at most n - 1 bytes and writes no terminator, so the field must already be zeroed and n
// must be at least 1. With n = 18 a 17-character MAC fits whole and the last byte stays zero.
void PutText(std::vector<uint8_t>& b, size_t at, const std::string& s, size_t n)
{
    std::memcpy(b.data() + at, s.data(), std::min(s.size(), n - 1));
}

}  // namespace

// config_forms reads from opt because o has already been moved from. Members initialise in
// declaration order, so opt has to be declared before config_forms.
Device::Impl::Impl(Options o) : opt(std::move(o)), config_forms(opt.config_forms) {}
Device::Impl::~Impl() = default;

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    impl_->album = Impl::MakeAlbum();
}
// The threads hold references to *impl_, so they must be joined before impl_ is destroyed.
Device::~Device() { Stop(); }

uint16_t Device::port() const { return impl_->port; }
uint16_t Device::probe_port() const { return impl_->probe_port; }
uint16_t Device::web_port() const { return impl_->web_port; }

// On failure returns false with a message in *error, which must not be null, and closes the
// sockets opened so far. The threads start last, so they never see half-built state.
bool Device::Start(std::string* error)
{
    Impl& d = *impl_;
    std::string err;
    std::vector<ChannelSpec> specs = d.opt.channels;
    if (specs.empty())
        for (int i = 0; i < d.opt.channel_count; ++i)
            specs.push_back(DefaultChannel(i));
    // The upper limit comes from the login reply, which sends the channel count in one byte.
    if (specs.empty() || specs.size() > 255) {
        *error = "a device has 1 to 255 channels";
        return false;
    }
    // Clips shared by several channels are read once.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Clip>> loaded;
    // The cache key is the video and audio pair, so one video with two different sound files is
    // loaded twice. Four default channels make eight calls here but read four clips. A failed load
    // returns null and leaves its message in err.
    auto load = [&](const ClipSpec& s) -> std::shared_ptr<const Clip> {
        auto& slot = loaded[{s.video, s.audio}];
        if (!slot)
            slot = LoadClip(d.opt.clip_dir, s, &err);
        return slot;
    };
    for (const ChannelSpec& s : specs) {
        Channel ch;
        ch.main = load(s.main);
        ch.sub = load(s.sub);
        if (!ch.main || !ch.sub) {
            *error = err;
            return false;
        }
        d.channels.push_back(std::move(ch));
    }
    // ListenTcp stores the bound port in d.port. The network block and the login reply quote that
    // value, so the socket has to be open before either is made.
    d.listen_fd = net::ListenTcp(d.opt.address, d.opt.port, &d.port);
    d.listen_address = d.opt.address;
    if (d.listen_fd < 0) {
        *error = "cannot listen on " + d.opt.address + ":" + std::to_string(d.opt.port);
        return false;
    }
    if (d.opt.probe) {
        d.probe_fd = net::BindUdp(d.opt.address, d.opt.probe_port, &d.probe_port);
        if (d.probe_fd < 0) {
            net::CloseFd(d.listen_fd);
            *error = "cannot bind the probe port " + std::to_string(d.opt.probe_port);
            return false;
        }
    }
    // Comes before BuildBlocks, which writes web_port into the network block when it is not zero.
    if (d.opt.web && !d.StartWeb(error)) {
        net::CloseFd(d.listen_fd);
        net::CloseFd(d.probe_fd);
        return false;
    }
    // One main clip per channel goes into recorded. The sub clips go into changed when
    // size_changes is set; otherwise it stays empty.
    std::vector<std::shared_ptr<const Clip>> recorded, changed;
    for (size_t i = 0; i < d.channels.size(); ++i) {
        // Unnamed channels as the client names a camera's that has no names
        // ("Channel 01"), so that devices side by side read alike.
        char unnamed[32];
        std::snprintf(unnamed, sizeof unnamed, "Channel %02zu", i + 1);
        // Numbers are one-based: index 0 reads "Channel 01" and index 99 "Channel 100". If the
        // name list is shorter than the channel list, the remaining channels use this fallback.
        d.channels[i].name = i < d.opt.channel_names.size() ? d.opt.channel_names[i] : unnamed;
        recorded.push_back(d.channels[i].main);
        if (d.opt.recordings.size_changes)
            changed.push_back(d.channels[i].sub);
    }
    {
        // The device's clock starts at the host's local time.
        std::lock_guard<std::mutex> lock(d.mu);
        d.firmware = d.opt.identity.firmware;
        const time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        // Seconds east of UTC, so a host at UTC+2 gives 7200.
        d.clock_offset = tm.tm_gmtoff;
    }
    // The log is built from the finished index, so the index must come first.
    d.index.Build(d.opt.recordings, recorded, changed);
    d.logs.Build(d.index);
    d.BuildBlocks();
    d.BuildProbeConfig();
    d.LoadTalkAudio();
    if (d.opt.p2p) {
        d.p2p = std::make_unique<Kxp2pSide>(d);
        if (!d.p2p->Start(error)) {
            // Cleared so that the later checks of p2p in Stop, SetOnline and RaiseEvent skip it.
            d.p2p.reset();
            d.StopWeb();
            net::CloseFd(d.listen_fd);
            net::CloseFd(d.probe_fd);
            return false;
        }
    }
    d.accept_thread = std::thread([&d] { d.AcceptLoop(); });
    if (d.probe_fd >= 0)
        d.probe_thread = std::thread([&d] { d.ProbeLoop(); });
    return true;
}

// The accept thread is joined before the connections are dropped, so none can be added behind the
// sweep. Listening sockets are closed at the end, when no thread polls them any more.
void Device::Stop()
{
    Impl& d = *impl_;
    d.stop = true;
    // Interrupts the poll in AcceptLoop, which would otherwise notice the stop flag only at its
    // 500 ms timeout.
    d.waker.Wake();
    d.cv.notify_all();
    if (d.accept_thread.joinable())
        d.accept_thread.join();
    if (d.probe_thread.joinable())
        d.probe_thread.join();
    if (d.p2p)
        d.p2p->Stop();
    d.DropConnections();
    // The list is moved out under mu but joined without it: Serve locks mu as its last step, so
    // joining with the lock held would deadlock.
    std::list<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        conns.swap(d.conns);
    }
    for (auto& c : conns)
        if (c->thread.joinable())
            c->thread.join();
    for (auto& c : conns)
        net::CloseFd(c->fd);
    d.StopWeb();
    net::CloseFd(d.listen_fd);
    net::CloseFd(d.probe_fd);
}

// Ends connections without closing their sockets: shutdown makes a blocked read return, and Serve
// then closes the descriptor itself. Clearing the tokens means that clients must log in again
// before they can attach a stream.
void Device::Impl::DropConnections()
{
    std::lock_guard<std::mutex> lock(mu);
    for (auto& c : conns) {
        c->done = true;
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    tokens.clear();
    cv.notify_all();
}

void Device::SetOnline(bool online)
{
    // exchange returns the previous value, so Restarted runs on a change from offline to online
    // and not when the device was online already.
    if (online && !impl_->online.exchange(true))
        impl_->Restarted();
    impl_->online = online;
    if (impl_->p2p)
        impl_->p2p->SetOnline(online);
    // online is already false here, so AcceptLoop turns away new connections and a login still in
    // progress fails its check under mu.
    if (!online)
        impl_->DropConnections();
    impl_->cv.notify_all();
}

// A stalled device keeps its connections open but takes no further requests from them. Events
// raised meanwhile are dropped by RaiseEvent, not queued.
void Device::SetStalled(bool stalled)
{
    impl_->stalled = stalled;
    impl_->cv.notify_all();
}

void Device::SetHistoryRefused(bool refused) { impl_->history_refused = refused; }

// Sends an event to logged-in connections whose subscription mask shares a bit with code: code 4
// reaches mask 6 but not mask 3, and code 0 reaches nobody. The P2P side gets only d1 to d3.
void Device::RaiseEvent(int code, int d1, int d2, int d3, int d4, int d5)
{
    Impl& d = *impl_;
    wire::EventPush e;
    e.code = code;
    e.data[0] = d1;
    e.data[1] = d2;
    e.data[2] = d3;
    e.data[3] = d4;
    e.data[4] = d5;
    const auto msg = wire::Encode(wire::kEvent, 0, false, wire::Body(e));
    // Targets are collected under mu and written after it is released, so a slow client does not
    // hold up the device. The shared pointers keep a Conn alive even if AcceptLoop reaps it
    // meanwhile.
    std::vector<std::shared_ptr<Conn>> to;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        for (auto& c : d.conns)
            if (c->control && (c->mask & uint32_t(code)) && !c->done)
                to.push_back(c);
    }
    for (auto& c : to)
        if (!d.stalled)
            d.Write(*c, msg);
    if (d.p2p)
        d.p2p->RaiseEvent(code, d1, d2, d3);
}

// Swaps the clip of a running channel. Open streams notice the new pointer before their next group
// of frames. A stream value other than main replaces the sub clip.
bool Device::SetClip(int channel, int stream, const ClipSpec& spec, std::string* error)
{
    Impl& d = *impl_;
    // Loaded before taking mu, so reading the files does not block the connections.
    auto clip = LoadClip(d.opt.clip_dir, spec, error);
    if (!clip)
        return false;
    std::lock_guard<std::mutex> lock(d.mu);
    if (channel < 0 || size_t(channel) >= d.channels.size()) {
        *error = "no such channel";
        return false;
    }
    (stream == TARNLINK_STREAM_MAIN ? d.channels[size_t(channel)].main : d.channels[size_t(channel)].sub) = clip;
    return true;
}

// HandleRequest reads the mask for each config request, so a change also affects connections that
// are already open.
void Device::SetConfigForms(unsigned mask)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->config_forms = mask;
}

// Returns a copy taken under mu; an unknown channel gives a default state.
PtzState Device::Ptz(int channel) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (channel < 0 || size_t(channel) >= impl_->channels.size())
        return {};
    return impl_->channels[size_t(channel)].ptz;
}

// Blocks that belong to no channel are stored under channel -1, as the network block is. An
// unknown pair gives an empty vector, the same as a stored block of no bytes.
std::vector<uint8_t> Device::Block(int block, int channel) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->blocks.find({block, channel});
    return it == impl_->blocks.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<RecordingInfo> Device::Recordings() const
{
    std::vector<RecordingInfo> out;
    for (const Recording& r : impl_->index.all()) {
        RecordingInfo i;
        i.channel = r.channel;
        i.type = r.type;
        i.start = FromEpoch(r.start_us / 1000000);
        // The end is rounded up and the start down, so the whole-second range covers the
        // recording: an end at 10.2 s becomes 11, one at exactly 10 s stays 10.
        i.end = FromEpoch((r.end_us() + 999999) / 1000000);
        i.frames = r.frames();
        uint32_t video = 0;
        for (const auto& f : r.clip->frames)
            video += media_frame_type_is_video(f.header.frame_type) ? 1 : 0;
        // A recording repeats its clip, so 50 video frames in the clip and 3 passes give 150.
        i.video_frames = video * r.passes;
        out.push_back(i);
    }
    return out;
}

std::string Device::ChannelName(int channel) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (channel < 0 || size_t(channel) >= impl_->channels.size())
        return {};
    return impl_->channels[size_t(channel)].name;
}

TarnlinkProbeConfig Device::ProbeConfig() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->probe_config;
}

// Takes mu itself. Code that already holds it must call logs.Add directly, as ServeControl does,
// because locking mu twice in one thread deadlocks.
void Device::Impl::Log(int main_type, int sub_type, int channel, const std::string& user, const std::string& detail)
{
    std::lock_guard<std::mutex> lock(mu);
    logs.Add({int64_t(std::time(nullptr)), main_type, sub_type, channel, user, detail});
}

Stats Device::stats() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Stats s = impl_->stats;
    // ServeMedia counts frames outside mu and apart from the other statistics, so the total is
    // copied in here.
    s.frames_sent = impl_->frames;
    s.open_connections = 0;
    s.open_streams = 0;
    // Open counts are worked out on each call. Ended connections can stay in the list until
    // AcceptLoop reaps them, so those marked done are skipped.
    for (auto& c : impl_->conns)
        if (!c->done) {
            ++s.open_connections;
            s.open_streams += c->media ? 1 : 0;
        }
    return s;
}

void Device::Impl::BuildBlocks()
{
    const Identity& id = opt.identity;
    // Starts zeroed, which PutText relies on to end its strings.
    std::vector<uint8_t> net_block(TARNLINK_BLOCK101_SIZE, 0);
    PutText(net_block, TARNLINK_BLOCK101_MAC, id.mac, 18);
    media_wr_le16(net_block.data() + TARNLINK_BLOCK101_HTTP_PORT, web_port ? web_port : id.http_port);
    media_wr_le16(net_block.data() + TARNLINK_BLOCK101_MEDIA_PORT, port);
    // The flag byte is set together with the ID, so a device without one leaves both fields zero.
    if (!id.device_id.empty()) {
        PutText(net_block, TARNLINK_BLOCK101_DEVICE_ID, id.device_id, 32);
        net_block[TARNLINK_BLOCK101_DEVICE_ID_FLAG] = 1;
    }
    FindStreamOffers();
    std::lock_guard<std::mutex> lock(mu);
    // Lookups match the exact pair, so a client has to ask for this block with channel -1.
    blocks[{TARNLINK_BLOCK_NETWORK, -1}] = std::move(net_block);
    BuildIdentityBlocksLocked();
    BuildSettingsBlocksLocked();
}

// Waits for a new client or a wake-up, which means either stop or a move to another address. It
// also turns clients away while offline and joins the threads of ended connections.
void Device::Impl::AcceptLoop()
{
    while (!stop) {
        // Built anew in each round because a rebind replaces listen_fd.
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        if (::poll(p, 2, 500) <= 0 || stop)
            continue;
        if (p[1].revents & POLLIN) {
            std::string to;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The swap takes the request and empties it, so one rebind is carried out once.
                to.swap(rebind_address);
            }
            if (!to.empty()) {
                waker.Drain();
                uint16_t bound = 0;
                // The new socket is opened before the old one is closed, so if this fails the
                // device goes on listening at its old address. The port number is kept.
                const int fd = net::ListenTcp(to, port, &bound);
                if (fd >= 0) {
                    net::CloseFd(listen_fd);
                    listen_fd = fd;
                    std::lock_guard<std::mutex> lock(mu);
                    listen_address = to;
                }
                continue;
            }
        }
        if (!(p[0].revents & POLLIN))
            continue;
        // Accepted even while offline, because a connection left in the queue would make poll
        // return again at once.
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (!online) {
            ::close(fd);  // an unreachable device
            continue;
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        std::lock_guard<std::mutex> lock(mu);
        // Connections that ended are reaped here, so the list stays short.
        for (auto it = conns.begin(); it != conns.end();) {
            // done alone is not enough, since Serve sets it before its cleanup. It sets fd to -1
            // under mu after its last use of that lock, so a negative fd seen here means the join
            // is short and cannot deadlock.
            if ((*it)->done && (*it)->thread.joinable() && (*it)->fd < 0) {
                (*it)->thread.join();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        conns.push_back(c);
        // Started with mu held, so nobody walking the list sees the Conn before its thread is
        // assigned. The lambda's copy of c keeps the Conn alive until Serve returns.
        c->thread = std::thread([this, c] { Serve(c); });
    }
}

// Reads the first message within io_timeout_ms and hands the connection to the matching role. The
// same parser is passed on because it may already hold bytes of the next message. A timeout or a
// stray reply closes the connection unanswered.
void Device::Impl::Serve(std::shared_ptr<Conn> c)
{
    wire::Parser parser(wire::kMaxControlBody);
    wire::Header h;
    std::vector<uint8_t> body;
    const int rc =
        net::ReadMessage(c->fd, parser, Clock::now() + std::chrono::milliseconds(opt.io_timeout_ms), h, body);
    if (rc == TARNLINK_ERR_VERSION)
        Reply(*c, h, TARNLINK_ERR_VERSION, wire::EncodeU32(wire::kVersion));
    else if (rc == TARNLINK_OK && !h.is_reply() && h.type == wire::kHello)
        ServeControl(*c, parser, h, body);
    else if (rc == TARNLINK_OK && !h.is_reply() && h.type == wire::kStreamAttach)
        ServeMedia(*c, parser, h, body);
    else if (rc == TARNLINK_OK && !h.is_reply() && h.type == wire::kHistoryAttach)
        ServeHistory(*c, parser, h, body);
    else if (rc == TARNLINK_OK && !h.is_reply() && h.type == wire::kTalkAttach)
        ServeTalk(*c, parser, h, body);
    else if (rc == TARNLINK_OK && !h.is_reply())
        Reply(*c, h, TARNLINK_ERR_DEVICE);  // log in first
    c->done = true;
    // Both locks are held while closing, so neither DropConnections nor a writer under write_mu
    // can use a descriptor number the system has given to something else. Code that needs both
    // must take mu first.
    std::lock_guard<std::mutex> lock(mu);
    std::lock_guard<std::mutex> write_lock(c->write_mu);
    ::close(c->fd);
    c->fd = -1;
    cv.notify_all();
}

// Runs one login session: version check, nonce, login proof, then requests until logout, a closed
// socket or a parse failure. Failures before login end the session without a token or a log entry.
void Device::Impl::ServeControl(Conn& c, wire::Parser& parser, const wire::Header& hello_h,
                                std::span<const uint8_t> hello_body)
{
    uint16_t lo = 0, hi = 0;
    // The client offers a version range, and it is accepted when kVersion lies within it, ends
    // included. A refusal carries kVersion so the client can see what is spoken here.
    if (!wire::DecodeHelloRequest(hello_body, &lo, &hi) || lo > wire::kVersion || hi < wire::kVersion) {
        Reply(c, hello_h, TARNLINK_ERR_VERSION, wire::EncodeU32(wire::kVersion));
        return;
    }
    wire::HelloReply hello;
    if (!wire::RandomBytes(hello.nonce.data(), hello.nonce.size()))
        return;
    Reply(c, hello_h, TARNLINK_OK, wire::Body(hello));

    wire::Header h;
    std::vector<uint8_t> body;
    if (net::ReadMessage(c.fd, parser, Clock::now() + std::chrono::milliseconds(opt.io_timeout_ms), h, body) !=
            TARNLINK_OK ||
        h.is_reply())
        return;
    wire::LoginRequest login;
    if (h.type != wire::kLogin || !wire::Parse(body, login)) {
        Reply(c, h, TARNLINK_ERR_BAD_ARG);
        return;
    }
    // The password is checked here, on the device; an unknown user and a
    // wrong password get the same answer.
    const Account* account = nullptr;
    // There is no break, so if two accounts share a name the last one counts.
    for (const Account& a : opt.accounts)
        if (a.user == login.user)
            account = &a;
    // The proof covers the nonce sent above, so one made for another connection's nonce does not
    // match.
    if (!account || !wire::ProofEqual(login.proof, wire::ClientProof(account->password, hello.nonce,
                                                                       login.client_nonce, login.user))) {
        {
            std::lock_guard<std::mutex> lock(mu);
            ++stats.failed_logins;
        }
        Reply(c, h, TARNLINK_ERR_BAD_PASSWORD);
        return;
    }
    wire::LoginReply reply;
    // Made from the same inputs, so the client can check that the device knows the password too.
    reply.device_proof = wire::DeviceProof(account->password, hello.nonce, login.client_nonce, login.user);
    if (!wire::RandomBytes(reply.token.data(), reply.token.size()))
        return;
    reply.http_port = web_port ? web_port : opt.identity.http_port;
    reply.media_port = port;
    // Media and talk use the listening port as well; Serve tells them apart by their first
    // message.
    reply.talk_port = port;
    reply.channels = uint8_t(channels.size());
    {
        std::lock_guard<std::mutex> lock(mu);
        // Checked under mu because the device may have gone offline during the login. SetOnline
        // clears the flag before it drops the tokens, so a login either stops here or has its
        // token removed by that drop.
        if (!online || stop)
            return;
        ++stats.logins;
        tokens.insert(reply.token);
        c.control = true;
        c.token = reply.token;
        c.user = login.user;
        logs.Add({int64_t(std::time(nullptr)), 4, 304, -1, login.user, "login"});
    }
    // Sent after the token is stored, so the client can attach a stream as soon as it has the
    // reply.
    Reply(c, h, TARNLINK_OK, wire::Body(reply));

    while (WaitUnstalled(c)) {
        wire::Parser::Result pr;
        std::span<const uint8_t> b;
        // Both conditions are tested again before each message, so a stall or drop takes effect
        // between two buffered requests.
        while (Alive(c) && !stalled && (pr = parser.Next(h, b)) == wire::Parser::kMessage) {
            if (h.is_reply())
                continue;  // answers to our heartbeats (we send none) or stray ones
            if (h.type == wire::kLogout) {
                Reply(c, h, TARNLINK_OK);
                c.done = true;
                break;
            }
            HandleRequest(c, h, b);
        }
        if (parser.failed()) {
            if (parser.error() == wire::Parser::kWrongVersion)
                Reply(c, h, TARNLINK_ERR_VERSION, wire::EncodeU32(wire::kVersion));
            break;
        }
        if (!Alive(c) || stalled)
            continue;
        // The 200 ms limit lets the loop look at the stall and stop state again when the client is
        // silent.
        const net::ReadResult r = net::ReadInto(c.fd, parser, 200);
        if (r == net::kClosed || r == net::kError)
            break;
    }
    CloseTransfers(c);
    std::lock_guard<std::mutex> lock(mu);
    // From here on the token opens no new stream. The logout entry is written for a dropped
    // connection as well as for a proper logout.
    tokens.erase(reply.token);
    logs.Add({int64_t(std::time(nullptr)), 4, 305, -1, login.user, "logout"});
}

// Needs mu held. Returns no more than length bytes: for a 64-byte block, length 16 gives the first
// 16 and length 100 gives 64, with no error for the shortfall.
int32_t Device::Impl::ConfigGetLocked(int32_t block, int32_t channel, uint32_t length, std::vector<uint8_t>* data)
{
    const auto it = blocks.find({block, channel});
    if (it == blocks.end())
        return TARNLINK_ERR_DEVICE;
    data->assign(it->second.begin(), it->second.begin() + long(std::min<size_t>(length, it->second.size())));
    return TARNLINK_OK;
}

// Needs mu held. ApplySettingsSetLocked can refuse the data or clear keep, in which case nothing
// is stored. Otherwise the data replaces the whole block, so its size becomes the size sent.
int32_t Device::Impl::ConfigSetLocked(int32_t block, int32_t channel, std::span<const uint8_t> data)
{
    bool keep = true;
    if (!ApplySettingsSetLocked(block, channel, data, &keep))
        return TARNLINK_ERR_BAD_ARG;
    if (!keep)
        return TARNLINK_OK;  // a command, done
    // The limit applies to new pairs; a block that exists can still be overwritten when the table
    // is full.
    if (!blocks.count({block, channel}) && blocks.size() >= 256)
        return TARNLINK_ERR_NO_RESOURCE;  // bounded memory for blocks a client makes up
    blocks[{block, channel}].assign(data.begin(), data.end());
    return TARNLINK_OK;
}

void Device::Impl::HandleRequest(Conn& c, const wire::Header& h, std::span<const uint8_t> body)
{
    switch (h.type) {
    case wire::kHeartbeat:
        Reply(c, h, TARNLINK_OK);
        return;
    case wire::kConfigGetV1:
    case wire::kConfigGetV2:
    case wire::kConfigGetV3: {
        // The low four bits of the type pick the mask bit: 1 gives 1, 2 gives 2 and 3 gives 4.
        const unsigned form = 1u << ((h.type & 0xF) - 1);
        wire::ConfigGetRequest r;
        std::vector<uint8_t> data;
        int32_t status = TARNLINK_OK;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!(config_forms & form))
                status = TARNLINK_ERR_DEVICE_UNSUPPORTED;
            else if (!wire::Parse(body, r))
                status = TARNLINK_ERR_BAD_ARG;
            else
                status = ConfigGetLocked(r.block, r.channel, r.length, &data);
        }
        Reply(c, h, status, data);
        return;
    }
    case wire::kConfigSetV1:
    case wire::kConfigSetV2:
    case wire::kConfigSetV3: {
        const unsigned form = 1u << ((h.type & 0xF) - 1);
        wire::ConfigSetRequest r;
        int32_t status = TARNLINK_OK;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!(config_forms & form))
                status = TARNLINK_ERR_DEVICE_UNSUPPORTED;
            else if (!wire::Parse(body, r))
                status = TARNLINK_ERR_BAD_ARG;
            else
                status = ConfigSetLocked(r.block, r.channel, r.data);
        }
        Reply(c, h, status);
        return;
    }
    case wire::kPtzControl: {
        wire::PtzRequest r;
        Reply(c, h, wire::Parse(body, r) ? Ptz(r) : TARNLINK_ERR_BAD_ARG);
        return;
    }
    // force_key is a counter and not a flag. Streams compare it with the value they saw last, so
    // one request reaches both main and sub viewers, and several before the next group act as one.
    case wire::kForceIFrame: {
        uint32_t channel = 0;
        int32_t status = TARNLINK_OK;
        std::lock_guard<std::mutex> lock(mu);
        if (!wire::DecodeU32(body, channel) || channel >= channels.size())
            status = TARNLINK_ERR_BAD_ARG;
        else
            ++channels[channel].force_key;
        Reply(c, h, status);
        return;
    }
    case wire::kSubscribe: {
        uint32_t mask = 0;
        // The mask is stored whatever this configured status is, so events flow even when the
        // reply reports a failure or is withheld.
        int32_t status = opt.subscribe_reply;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (wire::DecodeU32(body, mask))
                c.mask = mask;
            else
                status = TARNLINK_ERR_BAD_ARG;
        }
        if (opt.subscribe_reply < 0)
            return;  // left unanswered
        Reply(c, h, status);
        return;
    }
    case wire::kCgiTransfer: {
        // The request in HTTP form; answered as the web port would, with
        // the rights of the login.
        if (body.empty() || body.size() > wire::kMaxCgiRequest) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return;
        }
        const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
        const size_t line_end = text.find_first_of("\r\n");
        const std::string line = text.substr(0, line_end);
        const size_t sp1 = line.find(' ');
        // Without a second space the path runs to the end of the line. In "GET /a.cgi HTTP/1.1"
        // the spaces are at 3 and 10, which gives a path of 10 - 3 - 1 = 6 characters.
        const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp1 == 0) {
            Reply(c, h, TARNLINK_ERR_BAD_ARG);
            return;
        }
        const std::string method = line.substr(0, sp1);
        const std::string path = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        std::string request_body;
        // The body starts after the first blank line, with CRLF endings tried first. Without a
        // blank line it stays empty.
        for (const char* sep : {"\r\n\r\n", "\n\n"}) {
            const size_t at = text.find(sep);
            if (at != std::string::npos) {
                request_body = text.substr(at + std::strlen(sep));
                break;
            }
        }
        CgiAnswer a = Cgi(method, path, request_body, c.user);
        // An answer too large for the message becomes a 500. The outer status is still OK, as the
        // HTTP status travels inside the reply.
        if (a.body.size() > wire::kMaxCgiReply)
            a = {500, ""};
        Reply(c, h, TARNLINK_OK,
              wire::EncodeCgiReply(uint32_t(a.status), std::span(reinterpret_cast<const uint8_t*>(a.body.data()),
                                                                  a.body.size())));
        return;
    }
    default:
        if (HandleRecordingRequest(c, h, body) || HandleFileRequest(c, h, body))
            return;
        // Requests of later revisions: refused, the connection stays.
        Reply(c, h, TARNLINK_ERR_DEVICE_UNSUPPORTED);
        return;
    }
}

// Checks the command, applies it to the channel's simulated position and records it. Refused
// commands return before the recording step, so the counter and history hold accepted ones only.
int32_t Device::Impl::Ptz(const wire::PtzRequest& r)
{
    static const std::set<int> kKnown = {1,  2,  3,  5,  11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26,
                                         27, 28, 29, 40, 42, 51, 52, 53, 54, 55, 61, 62, 63, 64, 65};
    std::lock_guard<std::mutex> lock(mu);
    if (r.channel < 0 || size_t(r.channel) >= channels.size())
        return TARNLINK_ERR_BAD_ARG;
    if (!kKnown.count(r.command))
        return TARNLINK_ERR_DEVICE_UNSUPPORTED;
    PtzState& s = channels[size_t(r.channel)].ptz;
    // The range also limits the preset table to 256 entries.
    if ((r.command == 40 || r.command == 42) && (r.p[0] < 0 || r.p[0] > 255))
        return TARNLINK_ERR_BAD_ARG;
    if (r.command == 42) {
        auto it = s.presets.find(r.p[0]);
        if (it == s.presets.end())
            return TARNLINK_ERR_DEVICE;
        s.pan = it->second[0];
        s.tilt = it->second[1];
        s.zoom = it->second[2];
    } else if (r.command == 40) {
        s.presets[r.p[0]] = {s.pan, s.tilt, s.zoom};
    } else if (r.p[0] == 1) {
        // A start command moves by its speed once; enough to tell moves apart.
        const int v = std::clamp(r.p[1], 1, 10);
        switch (r.command) {
        case 21: s.tilt += v; break;
        case 22: s.tilt -= v; break;
        case 23: s.pan -= v; break;
        case 24: s.pan += v; break;
        case 25: s.tilt += v; s.pan -= v; break;
        case 26: s.tilt += v; s.pan += v; break;
        case 27: s.tilt -= v; s.pan -= v; break;
        case 28: s.tilt -= v; s.pan += v; break;
        case 11: s.zoom += v; break;
        case 12: s.zoom -= v; break;
        default: break;
        }
    }
    // Also reached by known commands that move nothing, such as one whose first parameter is not
    // 1.
    ++s.commands;
    s.last_command = r.command;
    s.last_params = {r.p[0], r.p[1], r.p[2], r.p[3]};
    // Drops the oldest entry first, so the history stays at kPtzCommandsKept entries.
    if (s.history.size() >= kPtzCommandsKept)
        s.history.erase(s.history.begin());
    s.history.push_back({r.command, s.last_params});
    return TARNLINK_OK;
}

// Checks the attach request, then reads commands and sends frames from this one thread. Each round
// handles the buffered commands, waits for input until the next group is due and then sends that
// group.
void Device::Impl::ServeMedia(Conn& c, wire::Parser& parser, const wire::Header& attach_h,
                              std::span<const uint8_t> attach_body)
{
    wire::AttachRequest a;
    size_t ch = 0;
    std::shared_ptr<const Clip> clip;
    uint32_t force_seen = 0;
    const bool main_stream = [&] {
        wire::AttachRequest t;
        return wire::Parse(attach_body, t) && t.stream == TARNLINK_STREAM_MAIN;
    }();
    {
        std::lock_guard<std::mutex> lock(mu);
        int32_t status = TARNLINK_OK;
        if (!wire::Parse(attach_body, a) || a.transport != 1)
            status = TARNLINK_ERR_BAD_ARG;
        else if (!tokens.count(a.token))
            status = TARNLINK_ERR_BAD_PASSWORD;
        else if (a.channel < 0 || size_t(a.channel) >= channels.size() ||
                 (a.stream != TARNLINK_STREAM_MAIN && a.stream != TARNLINK_STREAM_SUB &&
                  a.stream != TARNLINK_STREAM_THIRD))
            status = TARNLINK_ERR_BAD_ARG;
        if (status != TARNLINK_OK) {
            Write(c, wire::EncodeReply(attach_h.type, attach_h.id, status));
            return;
        }
        ch = size_t(a.channel);
        // A stream other than main, the third included, plays the sub clip.
        clip = main_stream ? channels[ch].main : channels[ch].sub;
        force_seen = channels[ch].force_key;
        c.media = true;
    }
    Reply(c, attach_h, TARNLINK_OK, wire::EncodeU32(uint32_t(ch)));

    // Live clock of the stream: one 3600-tick step per group of frames that
    // share a stamp in the clip (a video frame and its audio block).
    const uint32_t base_stamp = 0x1000;
    // One step behind the base, because the step is added before sending: 4096 - 3600 = 496, and
    // the first group goes out stamped 4096.
    uint32_t stamp = base_stamp - kTick;
    uint32_t sequence = 0;
    size_t at = 0;
    uint32_t group_src = 0xFFFFFFFFu;
    bool media_on = false;
    bool want_key = true;
    const auto wall_start = std::chrono::system_clock::now();
    const auto steady_start = Clock::now();
    const double rate = opt.rate;

    while (WaitUnstalled(c)) {
        // Commands from the client: media on and off, heartbeats, the end.
        wire::Header h;
        std::span<const uint8_t> b;
        wire::Parser::Result pr;
        while ((pr = parser.Next(h, b)) == wire::Parser::kMessage) {
            if (h.is_reply())
                continue;
            uint32_t cmd = 0;
            if (h.type == wire::kMediaControl && wire::DecodeU32(b, cmd)) {
                // Only a change from off to on asks for a key frame; a repeated "on" leaves the
                // running stream undisturbed.
                if (cmd == 1 && !media_on)
                    want_key = true;  // delivery starts with a key frame
                media_on = cmd == 1;
            } else if (h.type == wire::kHeartbeat) {
                Reply(c, h, TARNLINK_OK);
            } else if (h.type == wire::kStreamEnd) {
                return;
            } else {
                Reply(c, h, TARNLINK_ERR_DEVICE_UNSUPPORTED);
            }
        }
        if (parser.failed())
            return;

        // When the next frame is due.
        int wait_ms = 200;
        if (media_on) {
            const uint32_t next = stamp + kTick;
            // A rate of zero or less turns pacing off, and groups go out as fast as the socket
            // takes them.
            if (rate <= 0) {
                wait_ms = 0;
            } else {
                // The due time is counted from the start and not from the last frame, so small
                // delays do not add up. The third group is 7200 ticks in: 80 ms at rate 1, 40 ms
                // at rate 2.
                const auto due = steady_start + std::chrono::microseconds(int64_t(
                                                    double(uint32_t(next - base_stamp)) * 1e6 / 90000.0 / rate));
                wait_ms = WaitMsUntil(due, 200);
            }
        }
        // The wait for input doubles as the frame timer, so a command arriving between frames is
        // read at once.
        const net::ReadResult r = net::ReadInto(c.fd, parser, wait_ms);
        if (r == net::kClosed || r == net::kError)
            return;
        if (r == net::kRead && parser.buffered() > 0)
            continue;  // answer commands before sending
        if (!media_on || !Alive(c))
            continue;
        if (rate > 0) {
            // Tested again because the read can return before the frame is due, for instance when
            // a command came in.
            const auto due = steady_start + std::chrono::microseconds(int64_t(
                                                double(uint32_t(stamp + kTick - base_stamp)) * 1e6 / 90000.0 / rate));
            if (Clock::now() < due)
                continue;
        }

        // One group of frames.
        {
            std::lock_guard<std::mutex> lock(mu);
            // The local pointer keeps the old clip alive until the switch, even after SetClip has
            // replaced it in the channel.
            auto current = main_stream ? channels[ch].main : channels[ch].sub;
            if (current != clip) {
                clip = current;  // a switched clip starts at its first (key) frame
                at = 0;
                group_src = 0xFFFFFFFFu;
            }
            if (channels[ch].force_key != force_seen) {
                force_seen = channels[ch].force_key;
                want_key = true;
            }
        }
        if (want_key) {
            want_key = false;
            // Finds the first key frame at or after the current position and goes back to the
            // first one when none is left. With keys at 0 and 50, position 20 moves to 50 and
            // position 60 to 0. The key list must be sorted and not empty.
            auto k = std::lower_bound(clip->keys.begin(), clip->keys.end(), at);
            at = k == clip->keys.end() ? clip->keys.front() : *k;
            group_src = 0xFFFFFFFFu;
        }
        stamp += kTick;
        // Frame times follow the stamps and not the moment of sending: 7200 ticks give 80000
        // microseconds after wall_start. The product is formed in 64 bits because it soon exceeds
        // 32.
        const auto wall = wall_start + std::chrono::microseconds(int64_t(uint32_t(stamp - base_stamp)) * 1000000 / 90000);
        const int64_t wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
        const time_t secs = time_t(wall_us / 1000000);
        std::tm tm{};
        localtime_r(&secs, &tm);
        uint8_t lib_time[wire::kLibraryTimeSize];
        const uint16_t parts[6] = {uint16_t(tm.tm_year + 1900), uint16_t(tm.tm_mon + 1), uint16_t(tm.tm_mday),
                                   uint16_t(tm.tm_hour),        uint16_t(tm.tm_min),     uint16_t(tm.tm_sec)};
        // Writes six little-endian 16-bit values, year to second in local time, so lib_time needs
        // at least 12 bytes.
        for (int i = 0; i < 6; ++i)
            media_wr_le16(lib_time + 2 * i, parts[i]);
        bool first = true;
        for (;;) {
            const framebuilder::Frame& f = clip->frames[at];
            // The first frame is sent whatever its stamp. Source stamps 0, 0, 3600 make one group
            // of two, and the third frame waits for the next round.
            if (!first && f.header.time_stamp != group_src)
                break;
            first = false;
            group_src = f.header.time_stamp;
            // Changed in a copy, as the clip is shared with other streams. The sequence counts
            // video and audio together and runs on when the clip loops or is switched.
            MediaFrameHeader hdr = f.header;
            hdr.sequence = sequence++;
            hdr.time_stamp = stamp;
            hdr.seconds = uint32_t(wall_us / 1000000);
            hdr.microseconds = uint32_t(wall_us % 1000000);
            const int32_t rec_type = hdr.frame_type;
            if (!Write(c, wire::Encode(wire::kFrame, 0, false, wire::EncodeFramePush(rec_type, lib_time, hdr, f.payload))))
                return;
            ++frames;
            // The per-channel counters cover the main stream; frames of other streams show up in
            // the overall total alone.
            if (main_stream) {
                std::lock_guard<std::mutex> lock(mu);
                ++(media_frame_type_is_video(hdr.frame_type) ? stats.main_video_sent : stats.main_audio_sent)[int(ch)];
            }
            at = (at + 1) % clip->frames.size();
            if (at == 0)
                break;  // the loop starts a new group
        }
    }
}

}  // namespace devsim
