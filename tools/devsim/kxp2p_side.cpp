// The KXP2P side: listeners, the rendezvous service, logins and the
// requests of a control connection.
#include "kxp2p_side.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

namespace devsim {

// Translates a result of the shared device code into the number a KXP2P client expects. Codes
// without a case of their own fall to the general device error, so a new Tarnlink code still
// reaches the client as a failure, never as success.
int32_t Kxp2pCode(int32_t code)
{
    switch (code) {
    case TARNLINK_OK: return KXP2PLINK_OK;
    case TARNLINK_ERR_BAD_ARG: return KXP2PLINK_ERR_DEVICE_BAD_ARG;
    case TARNLINK_ERR_DEVICE: return KXP2PLINK_ERR_NO_DATA;
    case TARNLINK_ERR_DEVICE_UNSUPPORTED: return KXP2PLINK_ERR_NOT_SUPPORTED;
    case TARNLINK_ERR_NO_RESOURCE: return KXP2PLINK_ERR_DEVICE_BUSY;
    default: return KXP2PLINK_ERR_DEVICE;
    }
}

namespace {

// Text for the status line built in CgiAnswer. A status missing here still gives a well-formed
// line, with the word "Status" as its reason.
const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
    }
}

// The device's error numbers inside <statusCode> are Tarnlink's on the web
// port; a KXP2P client reads KXP2PLink's.
std::string WithKxp2pCodes(std::string body)
{
    const std::string open = "<statusCode>", close = "</statusCode>";
    size_t at = body.find(open);
    if (at == std::string::npos)
        return body;
    const size_t from = at + open.size();
    const size_t to = body.find(close, from);
    if (to == std::string::npos)
        return body;
    const int code = std::atoi(body.substr(from, to - from).c_str());
    return body.substr(0, from) + std::to_string(Kxp2pCode(code)) + body.substr(to);
}

}  // namespace

// Checks the id, prepares the per-channel state, opens both listeners and then starts one accept
// thread for each. On failure it fills *error and returns false with no thread started.
bool Kxp2pSide::Start(std::string* error)
{
    const Options& o = d_.opt;
    if (!p2p::DeviceIdValid(o.p2p_device_id)) {
        *error = "a KXP2P device id is 19 characters of A-Z a-z 0-9 -: " + o.p2p_device_id;
        return false;
    }
    // No lock is needed while these vectors are filled: the accept threads start further down, and
    // later access goes through mu_.
    quality_.clear();
    for (size_t i = 0; i < d_.channels.size(); ++i) {
        KXP2PLinkQualityBlock q{};
        q.channel = int32_t(i);
        q.width = 640;
        q.height = 360;
        q.frame_rate = 25;
        q.stream_type = KXP2PLINK_STREAM_MAIN;
        q.bit_rate_kbps = 1024;
        // The codec letter comes from the first recorded frame of the main stream, so each channel
        // must have a main stream with at least one frame.
        q.codec = media_codec_is_h264(d_.channels[i].main->frames.front().header.codec) ? 'N' : 'P';
        quality_.push_back(q);
    }
    quality_changes_.assign(quality_.size(), 0);
    listen_fd_ = talvoro::sockets::ListenTcp(o.address, o.p2p_port, &port_);
    rendezvous_fd_ = talvoro::sockets::ListenTcp(o.address, o.p2p_rendezvous_port, &rendezvous_port_);
    // One listener may have opened while the other failed, so both are closed before giving up.
    if (listen_fd_ < 0 || rendezvous_fd_ < 0) {
        talvoro::sockets::CloseFd(listen_fd_);
        talvoro::sockets::CloseFd(rendezvous_fd_);
        *error = "cannot listen for KXP2P on " + o.address;
        return false;
    }
    accept_thread_ = std::thread([this] { AcceptLoop(listen_fd_, false); });
    rendezvous_thread_ = std::thread([this] { AcceptLoop(rendezvous_fd_, true); });
    return true;
}

// The order matters: the accept threads end first, so that no connection can be added after the
// list is taken; then the sockets are shut down to wake blocked workers; then the workers are
// joined. The listening sockets close last, when nothing polls them any more.
void Kxp2pSide::Stop()
{
    stop_ = true;
    waker_.Wake();
    if (accept_thread_.joinable())
        accept_thread_.join();
    if (rendezvous_thread_.joinable())
        rendezvous_thread_.join();
    // The list is moved out under the lock and joined outside it. A control connection takes mu_
    // on its way out of ServeControl, so joining it with mu_ held would deadlock.
    std::list<std::shared_ptr<P2pConn>> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        c->done = true;
        // write_mu guards fd as well as writes. The worker closes the socket and sets fd to -1
        // under the same lock, so this shutdown cannot hit a descriptor number that has since been
        // reused.
        std::lock_guard<std::mutex> lock(c->write_mu);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : conns)
        if (c->thread.joinable())
            c->thread.join();
    talvoro::sockets::CloseFd(listen_fd_);
    talvoro::sockets::CloseFd(rendezvous_fd_);
}

// The result carries the rendezvous port, not the device's own: a client asks there first and
// learns port_ from the lookup reply. Call it after Start, which sets the port.
std::string Kxp2pSide::Access() const
{
    std::array<uint8_t, 4> address{};
    inet_pton(AF_INET, d_.opt.address.c_str(), address.data());
    return p2p::EncodeServiceAccess(address, rendezvous_port_);
}

// Going offline drops the current connections; going online just lifts the flag, and clients have
// to connect again. The flag is cleared first so that AcceptLoop already turns new device
// connections away while the existing ones are being closed.
void Kxp2pSide::SetOnline(bool online)
{
    online_ = online;
    if (online)
        return;
    std::vector<std::shared_ptr<P2pConn>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all.assign(conns_.begin(), conns_.end());
    }
    p2p::Status going;
    going.status = KXP2PLINK_STATUS_OFFLINE;
    const auto msg = p2p::Push(going);
    // Control connections get the offline status before their socket is shut down, as nothing
    // could be sent afterwards. Other connections are shut down without a message. The control
    // flag is read under mu_, but the write happens outside it because a slow client can hold it
    // up.
    for (auto& c : all) {
        bool control;
        {
            std::lock_guard<std::mutex> lock(mu_);
            control = c->control;
        }
        if (control)
            Write(*c, msg);
        c->done = true;
        std::lock_guard<std::mutex> lock(c->write_mu);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
    }
}

// Sends an event to the logged-in connections whose subscription mask shares a bit with the code.
// With code 4, a mask of 6 receives it (6 & 4 = 4) and a mask of 3 does not (3 & 4 = 0).
void Kxp2pSide::RaiseEvent(int code, int d1, int d2, int d3)
{
    p2p::Event e;
    e.code = code;
    e.d[0] = d1;
    e.d[1] = d2;
    e.d[2] = d3;
    const auto msg = p2p::Push(e);
    // Receivers are gathered under mu_ and written to after it is released, so one stalled client
    // does not block logins, lookups of tokens or accepting. The shared pointers keep each
    // connection object alive even if it is reaped meanwhile.
    std::vector<std::shared_ptr<P2pConn>> to;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : conns_)
            if (c->control && (c->mask & uint32_t(code)) && !c->done)
                to.push_back(c);
    }
    for (auto& c : to)
        Write(*c, msg);
}

// Stores a ready-made answer for a path, replacing an earlier one. CgiAnswer returns it unchanged,
// so the text must be a complete HTTP response with status line and headers.
void Kxp2pSide::SetCgiReply(const std::string& path, const std::string& reply)
{
    std::lock_guard<std::mutex> lock(mu_);
    cgi_replies_[path] = reply;
}

// Returns a copy made under the lock. A channel out of range gives a zeroed block instead of an
// error, so callers that must tell the two apart check the channel first, as HandleRequest does.
KXP2PLinkQualityBlock Kxp2pSide::Quality(int channel) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return channel >= 0 && size_t(channel) < quality_.size() ? quality_[size_t(channel)] : KXP2PLinkQualityBlock{};
}

// Sends one whole message under write_mu, which keeps a pushed event from landing in the middle of
// a reply written by the connection's own thread. After a failed send the stream may hold half a
// message, so the socket is shut down; that also wakes the thread reading from it.
bool Kxp2pSide::Write(P2pConn& c, const std::vector<uint8_t>& msg)
{
    std::lock_guard<std::mutex> lock(c.write_mu);
    if (c.fd < 0 || !talvoro::sockets::SendAll(c.fd, msg, d_.opt.io_timeout_ms)) {
        if (c.fd >= 0)
            ::shutdown(c.fd, SHUT_RDWR);
        return false;
    }
    return true;
}

// A token counts while the control connection that received it is logged in and not done. Logging
// out or losing that connection therefore withdraws the token at once.
bool Kxp2pSide::TokenKnown(const p2p::Token& t)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_)
        if (c->control && !c->done && c->token == t)
            return true;
    return false;
}

// Runs once per listener, with both loops sharing conns_. Each accepted socket gets a thread of
// its own, which owns the socket until it closes it.
void Kxp2pSide::AcceptLoop(int listen_fd, bool rendezvous)
{
    while (!stop_) {
        // The waker ends the wait early when Stop is called; the 500 ms limit has stop_ checked
        // regularly even without it. A wake-up without a pending connection just goes round the
        // loop again.
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
        if (::poll(p, 2, 500) <= 0 || stop_ || !(p[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The rendezvous listener keeps accepting while the device is offline, because it has to
        // answer that the device is offline.
        if (!online_ && !rendezvous) {
            ::close(fd);  // an unreachable device
            continue;
        }
        auto c = std::make_shared<P2pConn>();
        c->fd = fd;
        std::lock_guard<std::mutex> lock(mu_);
        // Connections that ended are reaped here, so the list stays short.
        for (auto it = conns_.begin(); it != conns_.end();) {
            // Joining under mu_ cannot deadlock here: finished is the last thing a worker sets, so
            // it needs no lock any more and the join returns almost immediately.
            if ((*it)->finished && (*it)->thread.joinable()) {
                (*it)->thread.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        conns_.push_back(c);
        // mu_ is still held while the thread object is assigned, so the other accept loop cannot
        // look at c->thread half-way. The lambda keeps its own shared pointer, so the connection
        // outlives its removal from the list.
        c->thread = std::thread([this, c, rendezvous] {
            if (rendezvous)
                Rendezvous(*c);
            else
                Serve(c);
            c->done = true;
            {
                std::lock_guard<std::mutex> write_lock(c->write_mu);
                ::close(c->fd);
                c->fd = -1;
            }
            // Must stay last. Setting it earlier would let an accept loop join this thread, with
            // mu_ held, while it still had work to do.
            c->finished = true;
        });
    }
}

// Answers a single lookup and returns, after which the connection closes. The id is compared
// before the online state, so a client asking for another device hears that it is unknown, even
// while this one is offline.
void Kxp2pSide::Rendezvous(P2pConn& c)
{
    p2p::Parser parser(p2p::kMaxControlBody);
    p2p::Header h;
    std::vector<uint8_t> body;
    const int rc = kxp2plink::ReadMessage(
        c.fd, parser, Clock::now() + std::chrono::milliseconds(d_.opt.io_timeout_ms), h, body);
    if (rc != KXP2PLINK_OK || h.kind != p2p::kRequest)
        return;
    p2p::Lookup lookup;
    if (h.type != p2p::kLookup)
        return Reply(c, h, KXP2PLINK_ERR_NOT_SUPPORTED);
    if (!p2p::Parse(body, lookup))
        return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
    if (lookup.device_id != d_.opt.p2p_device_id)
        return Reply(c, h, KXP2PLINK_ERR_UNKNOWN_DEVICE);
    if (!online_)
        return Reply(c, h, KXP2PLINK_ERR_OFFLINE);
    p2p::LookupReply where;
    // The reply names the device listener's port_, where the client connects next, not the port
    // this request came in on.
    inet_pton(AF_INET, d_.opt.address.c_str(), where.address.data());
    where.port = port_;
    ReplyWith(c, h, where);
}

// The first message decides what the connection is for, and the chosen handler keeps it until the
// end. A client that sends nothing complete within io_timeout_ms is dropped without a reply.
void Kxp2pSide::Serve(std::shared_ptr<P2pConn> c)
{
    p2p::Parser parser(p2p::kMaxMediaBody);
    p2p::Header h;
    std::vector<uint8_t> body;
    const int rc = kxp2plink::ReadMessage(
        c->fd, parser, Clock::now() + std::chrono::milliseconds(d_.opt.io_timeout_ms), h, body);
    if (rc == KXP2PLINK_ERR_PROTOCOL && parser.error() == p2p::Parser::kWrongVersion) {
        // Another revision: one error reply, then the close.
        return Reply(*c, h, KXP2PLINK_ERR_PROTOCOL);
    }
    if (rc != KXP2PLINK_OK || h.kind != p2p::kRequest)
        return;
    // The parser is passed on along with the message, because it may already hold bytes that
    // arrived behind the first one.
    switch (h.type) {
    case p2p::kHello: return ServeControl(*c, parser, h, body);
    case p2p::kLiveOpen: return ServeLive(*c, parser, h, body);
    case p2p::kPlayOpen: return ServePlayback(*c, parser, h, body);
    case p2p::kTalkOpen: return ServeTalk(*c, parser, h, body);
    case p2p::kFileGet: return ServeDownload(*c, parser, h, body);
    case p2p::kFilePut: return ServeUpload(*c, parser, h, body);
    default: return Reply(*c, h, KXP2PLINK_ERR_BAD_LOGIN);  // log in first
    }
}

// Runs a control connection from version check through login to its request loop. Each stage must
// succeed before the next is read; the early returns end the connection, since Serve has nothing
// left to do after them.
void Kxp2pSide::ServeControl(P2pConn& c, p2p::Parser& parser, const p2p::Header& hello_h,
                             std::span<const uint8_t> hello_body)
{
    // The client's range must include kVersion. If kVersion were 2, a range of 1 to 3 would pass,
    // while 3 to 4 or 1 to 1 would be refused.
    p2p::Hello range;
    if (!p2p::Parse(hello_body, range) || range.min_version > p2p::kVersion || range.max_version < p2p::kVersion)
        return Reply(c, hello_h, KXP2PLINK_ERR_PROTOCOL);
    // A fresh nonce for each connection makes a proof recorded from one login useless for another.
    // Without random bytes the login is abandoned rather than continued with a predictable nonce.
    p2p::HelloReply hello;
    if (!p2p::RandomBytes(hello.nonce.data(), hello.nonce.size()))
        return;
    ReplyWith(c, hello_h, hello);

    p2p::Header h;
    std::vector<uint8_t> body;
    if (kxp2plink::ReadMessage(c.fd, parser, Clock::now() + std::chrono::milliseconds(d_.opt.io_timeout_ms), h,
                               body) != KXP2PLINK_OK ||
        h.kind != p2p::kRequest)
        return;
    p2p::Login login;
    if (h.type != p2p::kLogin || !p2p::Parse(body, login))
        return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
    if (login.device_id != d_.opt.p2p_device_id)
        return Reply(c, h, KXP2PLINK_ERR_UNKNOWN_DEVICE);
    // The password is checked here, on the device.
    const Account* account = nullptr;
    for (const Account& a : d_.opt.accounts)
        if (a.user == login.user)
            account = &a;
    // The proof covers both nonces, the device id and the user name, so the password itself never
    // travels. An unknown user and a wrong password get different codes.
    int32_t refusal = KXP2PLINK_OK;
    if (!account)
        refusal = KXP2PLINK_ERR_BAD_USER;
    else if (!p2p::ProofEqual(login.proof, p2p::ClientProof(account->password, hello.nonce, login.client_nonce,
                                                             login.device_id, login.user)))
        refusal = KXP2PLINK_ERR_BAD_PASSWORD;
    if (refusal != KXP2PLINK_OK) {
        std::lock_guard<std::mutex> lock(d_.mu);
        ++d_.stats.failed_logins;
        Reply(c, h, refusal);
        return;
    }
    // The device proves in turn that it knows the password, using the same inputs, so the client
    // can check whom it is talking to.
    p2p::LoginReply reply;
    reply.device_proof =
        p2p::DeviceProof(account->password, hello.nonce, login.client_nonce, login.device_id, login.user);
    if (!p2p::RandomBytes(reply.token.data(), reply.token.size()))
        return;
    reply.channels = uint8_t(d_.channels.size());
    {
        std::lock_guard<std::mutex> lock(d_.mu);
        // The device may have gone offline or begun stopping since the connection was accepted;
        // such a login is neither counted, logged nor answered.
        if (!online_ || stop_)
            return;
        ++d_.stats.logins;
        d_.logs.Add({int64_t(std::time(nullptr)), 4, 304, -1, login.user, "login"});
    }
    {
        // The token is registered before the reply leaves. A client may use it on another
        // connection the moment it arrives, and TokenKnown has to find it by then.
        std::lock_guard<std::mutex> lock(mu_);
        c.control = true;
        c.token = reply.token;
        c.user = login.user;
    }
    // From here on this thread serves requests, while RaiseEvent and SetOnline may push messages
    // on the same socket from other threads.
    ReplyWith(c, h, reply);

    while (Alive(c)) {
        std::span<const uint8_t> b;
        bool end = false;
        // Buffered messages are handled before the socket is read, both because the login read may
        // have left some in the parser and because one read can bring several. Logout gets no
        // reply, and whatever follows it is ignored.
        while (!end && Alive(c) && parser.Next(h, b) == p2p::Parser::kMessage) {
            if (h.kind == p2p::kReply)
                continue;
            if (h.type == p2p::kLogout)
                end = true;
            else if (h.kind == p2p::kRequest)
                HandleRequest(c, h, b);
        }
        if (parser.failed() && parser.error() == p2p::Parser::kWrongVersion)
            Reply(c, h, KXP2PLINK_ERR_PROTOCOL);  // once, then the close
        if (end || parser.failed())
            break;
        uint8_t buf[64 * 1024];
        size_t n = 0;
        // The 200 ms limit lets an idle connection notice that it should end. On a timeout n is
        // still 0, so appending adds nothing and the loop returns to the Alive check.
        const auto r = talvoro::sockets::ReadSome(c.fd, 200, buf, sizeof buf, &n);
        if (r == talvoro::sockets::kClosed || r == talvoro::sockets::kError)
            break;
        parser.Append(buf, n);
    }
    std::lock_guard<std::mutex> lock(mu_);
    c.control = false;  // its token opens nothing more
}

// Handles one request after login, on the connection's own thread. The cases that carry a body
// parse it first and check the channel next, so quality_ and the recording index are never reached
// with a channel out of range. A refused request leaves the connection open.
void Kxp2pSide::HandleRequest(P2pConn& c, const p2p::Header& h, std::span<const uint8_t> body)
{
    const auto channel_ok = [&](int32_t ch) { return ch >= 0 && size_t(ch) < d_.channels.size(); };
    switch (h.type) {
    case p2p::kHeartbeat:
        return Reply(c, h, KXP2PLINK_OK);
    case p2p::kDeviceInfo: {
        const Identity& id = d_.opt.identity;
        p2p::DeviceInfoReply r;
        KXP2PLinkDeviceInfo& i = r.info;
        // A device with one channel reports class 1, one with several reports class 3.
        i.device_class = d_.channels.size() > 1 ? 3 : 1;
        // These copies stop one byte short of each field, so a longer text is cut and the last
        // byte is left alone.
        std::strncpy(i.board_type, id.board_type.c_str(), sizeof i.board_type - 1);
        std::strncpy(i.manufacturer, "Talvoro device simulator", sizeof i.manufacturer - 1);
        std::strncpy(i.serial, id.serial.c_str(), sizeof i.serial - 1);
        {
            std::lock_guard<std::mutex> lock(d_.mu);
            std::strncpy(i.firmware, d_.firmware.c_str(), sizeof i.firmware - 1);
        }
        std::strncpy(i.flag, "P2P", sizeof i.flag - 1);
        i.hardware = 1;
        i.channels = int32_t(d_.channels.size());
        std::strncpy(i.mac, id.mac.c_str(), sizeof i.mac - 1);
        return ReplyWith(c, h, r);
    }
    case p2p::kQualityGet: {
        p2p::QualityGet q;
        if (!p2p::Parse(body, q))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        if (!channel_ok(q.channel))
            return Reply(c, h, KXP2PLINK_ERR_BAD_CHANNEL);
        p2p::QualityBlock r;
        r.block = Quality(q.channel);
        return ReplyWith(c, h, r);
    }
    case p2p::kQualitySet: {
        p2p::QualitySet q;
        if (!p2p::Parse(body, q))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        if (!channel_ok(q.channel))
            return Reply(c, h, KXP2PLINK_ERR_BAD_CHANNEL);
        // The type is checked before anything is stored, so a refused request leaves the current
        // settings as they were.
        const int t = q.block.stream_type;
        if (t != KXP2PLINK_STREAM_MAIN && t != KXP2PLINK_STREAM_SUB && t != KXP2PLINK_STREAM_THIRD)
            return Reply(c, h, KXP2PLINK_ERR_BAD_PARAMETER);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // There is one block per channel, not one per stream: setting the sub stream replaces
            // what Quality returned for the main stream.
            KXP2PLinkQualityBlock& b = quality_[size_t(q.channel)];
            // The client's values are kept except for channel and picture size, which follow from
            // the request and the stream type. A main stream asked for at 1920x1080 is stored as
            // 640x360, any other type as 352x288.
            b = q.block;
            b.channel = q.channel;
            b.width = t == KXP2PLINK_STREAM_MAIN ? 640 : 352;
            b.height = t == KXP2PLINK_STREAM_MAIN ? 360 : 288;
            ++quality_changes_[size_t(q.channel)];
        }
        return Reply(c, h, KXP2PLINK_OK);
    }
    case p2p::kPtz: {
        p2p::Ptz p;
        if (!p2p::Parse(body, p))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        if (!channel_ok(p.channel))
            return Reply(c, h, KXP2PLINK_ERR_BAD_CHANNEL);
        // The request is recast in Tarnlink's form so that both protocols drive the same PTZ code,
        // and its result is translated on the way back.
        tarnlink::wire::PtzRequest r;
        r.channel = p.channel;
        r.command = p.command;
        std::copy(std::begin(p.p), std::end(p.p), r.p);
        return Reply(c, h, Kxp2pCode(d_.Ptz(r)));
    }
    case p2p::kSubscribe: {
        p2p::Subscribe s;
        if (!p2p::Parse(body, s))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The new mask replaces the old one instead of adding to it, so a mask of 0 ends the
            // events. It is written under mu_ because RaiseEvent reads it from other threads.
            c.mask = s.mask;
        }
        return Reply(c, h, KXP2PLINK_OK);
    }
    case p2p::kCgi: {
        p2p::Cgi cgi;
        if (!p2p::Parse(body, cgi))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        // The reply below refers to this string without copying it, so it has to live until
        // ReplyWith returns. An answer over the limit is exchanged for an empty 500 response,
        // since a shortened one would contradict its own Content-Length.
        std::string answer =
            CgiAnswer(std::string(reinterpret_cast<const char*>(cgi.text.data()), cgi.text.size()), c.user);
        if (answer.size() > p2p::kMaxCgiReply)
            answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        p2p::CgiReply r;
        r.text = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        return ReplyWith(c, h, r);
    }
    case p2p::kSearch: {
        p2p::Search s;
        if (!p2p::Parse(body, s))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        if (!channel_ok(s.channel))
            return Reply(c, h, KXP2PLINK_ERR_BAD_CHANNEL);
        // The search covers one whole day. Midnight is converted first and also serves as the
        // check of the date; the second conversion changes just the time of day, so its result is
        // not tested.
        TarnlinkTime day{s.year, s.month, s.day, 0, 0, 0};
        int64_t from = 0;
        if (!ToEpoch(day, &from))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        day.hour = 23;
        day.minute = 59;
        day.second = 59;
        int64_t to = 0;
        ToEpoch(day, &to);
        p2p::SearchReply r;
        // Find works in microseconds. Adding 999999 to the end extends it through the whole of
        // second 23:59:59, so a recording that starts at 23:59:59.5 still falls inside the range.
        for (const Recording* rec : d_.index.Find(s.channel, s.record_types, from * 1000000, to * 1000000 + 999999)) {
            // A reply has a limited number of entries; the search stops there and sends those
            // gathered so far.
            if (r.entries.size() == p2p::kMaxSearchEntries)
                break;
            p2p::SearchEntry e;
            e.channel = rec->channel;
            e.record_type = uint32_t(rec->type);
            // Rounded up to whole KiB: 1024 bytes give 1 and 1025 give 2, so a recording that is
            // not empty never shows as 0.
            e.size_kib = uint32_t((rec->bytes() + 1023) / 1024);
            e.start = P2pTime(rec->start_us / 1000000);
            // The start is cut to the second and the end rounded up, so the listed span covers the
            // whole recording. One running from 10.9 s to 20.2 s is listed as 10 to 21.
            e.end = P2pTime((rec->end_us() + 999999) / 1000000);
            char name[64];
            const TarnlinkTime t = FromEpoch(rec->start_us / 1000000);
            // Channel and start second make up the name: channel 0 starting on 9 March 2024 at
            // 14:05:07 becomes ch0_20240309140507.
            std::snprintf(name, sizeof name, "ch%d_%04u%02u%02u%02u%02u%02u", rec->channel, t.year, t.month, t.day,
                          t.hour, t.minute, t.second);
            e.name = name;
            r.entries.push_back(std::move(e));
        }
        return ReplyWith(c, h, r);
    }
    case p2p::kDayMap: {
        p2p::DayMap m;
        if (!p2p::Parse(body, m))
            return Reply(c, h, KXP2PLINK_ERR_DEVICE_BAD_ARG);
        if (!channel_ok(m.channel))
            return Reply(c, h, KXP2PLINK_ERR_BAD_CHANNEL);
        const uint32_t bits = d_.index.DayMap(m.channel, 0, m.year, m.month);
        p2p::DayMapReply r;
        // Bit i of the map becomes character i, so bits 0x6 put '1' at positions 1 and 2 and '0'
        // at the other thirty.
        for (int i = 0; i < 32; ++i)
            r.days[size_t(i)] = (bits >> i) & 1 ? '1' : '0';
        return ReplyWith(c, h, r);
    }
    default:
        // Requests of later revisions: refused, the connection stays.
        return Reply(c, h, KXP2PLINK_ERR_NOT_SUPPORTED);
    }
}

// Turns the text of an HTTP request into the text of a complete response. A reply stored by
// SetCgiReply wins; otherwise the request goes to the device's own CGI code and the result is
// wrapped in a status line and headers.
std::string Kxp2pSide::CgiAnswer(const std::string& text, const std::string& user)
{
    const size_t line_end = text.find_first_of("\r\n");
    const std::string line = text.substr(0, line_end);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the method is "GET" and the target
    // the six characters from 4. Without a second space the target runs to the end of the line;
    // without a first one, or with an empty method, the answer is 400.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp1 == 0)
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The query is left out of the lookup, so "/a?x=1" finds the reply stored for "/a". The
        // method plays no part: a stored reply answers GET and PUT alike.
        auto it = cgi_replies_.find(target.substr(0, target.find('?')));
        if (it != cgi_replies_.end())
            return it->second;
    }
    std::string request_body;
    // The body starts after the first blank line. Line ends of CR LF are tried before bare LF, and
    // a request without a blank line has an empty body.
    for (const char* sep : {"\r\n\r\n", "\n\n"}) {
        const size_t at = text.find(sep);
        if (at != std::string::npos) {
            request_body = text.substr(at + std::strlen(sep));
            break;
        }
    }
    const Device::Impl::CgiAnswer a = d_.Cgi(method, target, request_body, user);
    // Codes are translated before the length is taken, as Content-Length must match the body that
    // is actually sent.
    const std::string body = WithKxp2pCodes(a.body);
    std::ostringstream out;
    out << "HTTP/1.1 " << a.status << ' ' << Reason(a.status) << "\r\n";
    if (!body.empty())
        out << "Content-Type: application/xml; charset=utf-8\r\n";
    out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
    return out.str();
}

// ---- Device's KXP2P face ----------------------------------------------------------

uint16_t Device::p2p_port() const { return impl_->p2p ? impl_->p2p->port() : 0; }
// These accessors work on a device without a KXP2P side too: ports read as 0, the access string is
// empty and a quality block is zeroed.
uint16_t Device::p2p_rendezvous_port() const { return impl_->p2p ? impl_->p2p->rendezvous_port() : 0; }
std::string Device::p2p_access() const { return impl_->p2p ? impl_->p2p->Access() : std::string(); }
// Without a KXP2P side the reply is dropped, not kept for later.
void Device::SetP2pCgiReply(const std::string& path, const std::string& reply)
{
    if (impl_->p2p)
        impl_->p2p->SetCgiReply(path, reply);
}
KXP2PLinkQualityBlock Device::P2pQuality(int channel) const
{
    return impl_->p2p ? impl_->p2p->Quality(channel) : KXP2PLinkQualityBlock{};
}

}  // namespace devsim
