// Login through the rendezvous service, logout, loss of the device and
// logging in again; status and event callbacks; the login's own requests.
#include "session.h"

#include "internal.h"
#include "library.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <cstring>

namespace kxp2plink {

namespace {

// Text of a fixed-size field that may be filled to its last byte with no terminator: strnlen stops
// at n, so nothing past the field is read.
std::string FieldText(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Asks the rendezvous service where the device is.
int Locate(const std::string& device_id, std::string* host, uint16_t* port)
{
    std::string service_host;
    uint16_t service_port = 0;
    int rc = Service(&service_host, &service_port);
    if (rc != KXP2PLINK_OK)
        return rc;
    int error = 0;
    int fd = Dial(service_host, service_port, &error);
    // Dial reports a failed connection in general terms. Here the peer is the service, so the
    // failure becomes NO_SERVICE and the caller can tell it from a device that does not answer;
    // NO_RESOURCE is a local matter and passes through.
    if (fd < 0)
        return error == KXP2PLINK_ERR_NO_RESOURCE ? error : KXP2PLINK_ERR_NO_SERVICE;
    wire::Parser parser(wire::kMaxControlBody);
    wire::Lookup lookup;
    lookup.device_id = device_id;
    int32_t status = 0;
    std::vector<uint8_t> payload;
    rc = Exchange(fd, parser, lookup, 1, Attrs().command_ms, &status, &payload);
    // The socket serves this one question. Closing it before the results are judged keeps each
    // return below free of clean-up.
    sockets::CloseFd(fd);
    // The same translation as after Dial: a time-out or loss while talking to the service gets a
    // service code, whereas Connect() passes these codes on unchanged for the device.
    if (rc == KXP2PLINK_ERR_TIMEOUT)
        return KXP2PLINK_ERR_SERVICE_TIMEOUT;
    if (rc == KXP2PLINK_ERR_CONNECTION_LOST)
        return KXP2PLINK_ERR_NO_SERVICE;
    if (rc != KXP2PLINK_OK)
        return rc;
    if (status != KXP2PLINK_OK)
        return status;
    wire::LookupReply where;
    if (!wire::Parse(payload, where))
        return KXP2PLINK_ERR_PROTOCOL;
    char text[INET_ADDRSTRLEN] = {};
    // The four address bytes, in network order, become dotted text, the form in which Dial and
    // host_ take a host.
    inet_ntop(AF_INET, where.address.data(), text, sizeof text);
    *host = text;
    *port = where.port;
    return KXP2PLINK_OK;
}

}  // namespace

// The texts are copied out of the block, so the session keeps no pointer into the caller's memory.
// The role is read to one byte less than its wire field and is cut there if longer.
Session::Session(int id, const KXP2PLinkLoginBlock& block)
    : LoginCore(Attrs().reconnect_ms),
      id_(id),
      device_id_(FieldText(block.device_id, sizeof block.device_id)),
      user_(FieldText(block.user, sizeof block.user)),
      password_(FieldText(block.password, sizeof block.password)),
      role_(FieldText(block.role, wire::kRoleField - 1))
{
}

Session::~Session()
{
    // Wipes the password before the string gives its memory back. OPENSSL_cleanse is used because
    // a plain memset just before the release may be optimised away.
    OPENSSL_cleanse(password_.data(), password_.size());
}

// Runs in four steps: look up the device, dial it, exchange hellos, exchange the login. The lookup
// is repeated on each call, so a device that has moved to another address is found again.
int Session::Connect()
{
    std::string host;
    uint16_t port = 0;
    int rc = Locate(device_id_, &host, &port);
    if (rc != KXP2PLINK_OK)
        return rc;
    int error = 0;
    int fd = Dial(host, port, &error);
    if (fd < 0)
        return error;
    const int timeout = Attrs().command_ms;
    wire::Parser parser(wire::kMaxControlBody);
    int32_t status = 0;
    std::vector<uint8_t> payload;
    wire::HelloReply hello;
    rc = Exchange(fd, parser, wire::Hello{}, 1, timeout, &status, &payload);
    // From here to the check before the link is made, failures are gathered in rc instead of
    // returned, because fd is still a bare descriptor that this function must close. The device's
    // status is looked at after a successful exchange, and the payload after a status of 0.
    if (rc == KXP2PLINK_OK && status != KXP2PLINK_OK)
        rc = status;
    else if (rc == KXP2PLINK_OK && (!wire::Parse(payload, hello) || hello.version != wire::kVersion))
        rc = KXP2PLINK_ERR_PROTOCOL;
    wire::LoginReply reply;
    if (rc == KXP2PLINK_OK) {
        wire::Login login;
        login.device_id = device_id_;
        login.user = user_;
        login.role = role_;
        if (!wire::RandomBytes(login.client_nonce.data(), login.client_nonce.size())) {
            rc = KXP2PLINK_ERR_SYSTEM;
        } else {
            // The request carries this proof and not the password. It covers the device's nonce
            // and a fresh one of ours, which ties it to this one login, and the device must answer
            // with a proof over the same values.
            login.proof = wire::ClientProof(password_, hello.nonce, login.client_nonce, device_id_, user_);
            rc = Exchange(fd, parser, login, 2, timeout, &status, &payload);
            if (rc == KXP2PLINK_OK && status != KXP2PLINK_OK)
                rc = status;
            else if (rc == KXP2PLINK_OK && !wire::Parse(payload, reply))
                rc = KXP2PLINK_ERR_PROTOCOL;
            // A peer that cannot prove the password is not the device.
            else if (rc == KXP2PLINK_OK &&
                     !wire::ProofEqual(reply.device_proof, wire::DeviceProof(password_, hello.nonce,
                                                                             login.client_nonce, device_id_, user_)))
                rc = KXP2PLINK_ERR_BAD_PASSWORD;
        }
    }
    if (rc != KXP2PLINK_OK) {
        sockets::CloseFd(fd);
        return rc;
    }
    // The link takes over fd and the parser with whatever it has already read, so fd must not be
    // closed here any more. It gets a weak reference to the session, which therefore does not stay
    // alive on account of its own link.
    auto link = LinkFor(weak_from_this(), fd, std::move(parser));
    // The target, token and channel count belong to this link, so they are handed to Adopt with it
    // and not written earlier, when the login could still fail. If Adopt declines, the result is
    // OFFLINE although the device accepted the login.
    const bool running = Adopt(link, [&] {
        host_ = host;
        port_ = port;
        token_ = reply.token;
        channels_ = reply.channels;
    });
    return running ? KXP2PLINK_OK : KXP2PLINK_ERR_OFFLINE;
}

// Needs a session already owned by a shared_ptr, as UserLogin makes it; shared_from_this throws
// otherwise.
int Session::Login() { return Begin(shared_from_this()); }

void Session::Logout()
{
    bool first = false;
    // One caller gets first set and carries out the teardown; a repeated Logout returns here.
    auto link = End(&first, [] {});
    if (!first)
        return;
    {
        // Waits for a status or event callback that runs on another thread.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        // Deliver tests this flag under the same mutex, so notes still in the queue are dropped
        // from now on. A Logout made inside a callback gets through because the mutex is
        // recursive.
        ended_ = true;
    }
    CloseOwned(id_);
    if (link)
        link->Push(wire::Logout{});  // a courtesy; the device also sees the close
    Finish(link);
}

int Session::Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload)
{
    auto link = Current();
    return link ? link->Request(type, body, payload) : KXP2PLINK_ERR_OFFLINE;
}

int Session::MediaTarget(std::string* host, uint16_t* port, wire::Token* token)
{
    // The three values are copied under one lock, so that a login made again meanwhile cannot pair
    // the old address with the new token.
    std::lock_guard<std::mutex> lock(mu_);
    if (!online_)
        return KXP2PLINK_ERR_OFFLINE;
    *host = host_;
    *port = port_;
    *token = token_;
    return KXP2PLINK_OK;
}

void Session::Info(KXP2PLinkSessionInfo* info)
{
    // The zeroing also ends the address text: strncpy below copies at most one byte less than the
    // field, and the last byte stays 0. While the device is away, online is 0 but address, port
    // and channels keep the values of the last login.
    std::memset(info, 0, sizeof *info);
    std::lock_guard<std::mutex> lock(mu_);
    info->mode = 1;
    info->online = online_ ? 1 : 0;
    std::strncpy(info->address, host_.c_str(), sizeof info->address - 1);
    info->port = port_;
    info->channels = channels_;
}

void Session::Lost()
{
    Note n;
    n.status = true;
    n.code = KXP2PLINK_STATUS_OFFLINE;
    LoginCore::Lost(n);
}

void Session::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    if (h.type == wire::kStatus) {
        wire::Status s;
        // The device says it goes away: the loss is known before the close.
        if (wire::Parse(body, s) && s.status == KXP2PLINK_STATUS_OFFLINE) {
            std::shared_ptr<Link> link;
            {
                // The link is copied before Lost(), which may let go of link_, and mu_ is released
                // before that call because it is not recursive.
                std::lock_guard<std::mutex> lock(mu_);
                link = link_;
            }
            Lost();
            if (link)
                link->Close();  // from its own reader: returns at once
        }
        return;
    }
    wire::Event e;
    if (h.type != wire::kEvent || !wire::Parse(body, e))
        return;  // pushes of later revisions are skipped
    // The event is queued for the worker, not delivered here. This is the reader thread, which
    // also brings in replies: a callback that made a request on it would wait for a reply nobody
    // reads.
    Note n;
    n.code = e.code;
    std::copy(std::begin(e.d), std::end(e.d), n.d);
    Queue(n);
}

void Session::Reconnected()
{
    SendMask(event_mask_);  // the device forgot the subscription with the old connection
}

Session::Note Session::OnlineNote() const
{
    Note n;
    n.status = true;
    n.code = KXP2PLINK_STATUS_ONLINE;
    return n;
}

void Session::Deliver(const Note& n)
{
    // Held for the whole callback, not just the checks. This is what makes Logout, Unsubscribe and
    // the setters wait until a callback on another thread has returned.
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    if (ended_)
        return;
    if (n.status) {
        // The event code is tested as bits of the mask: with mask 6, code 4 is delivered (6 & 4 =
        // 4) and code 8 is dropped (6 & 8 = 0). Testing at delivery also stops events queued
        // before an Unsubscribe.
        if (status_cb_)
            status_cb_(id_, n.code, status_user_);
    } else if (event_cb_ && (event_mask_ & uint32_t(n.code))) {
        event_cb_(id_, n.code, n.d[0], n.d[1], n.d[2], event_user_);
    }
}

// Sends the complete set of wanted events, not a change to it; Unsubscribe therefore sends what is
// left.
int Session::SendMask(uint32_t mask)
{
    wire::Subscribe s;
    s.mask = mask;
    return Ask(s);
}

int Session::SetStatusCallback(KXP2PLinkStatusProc cb, void* user)
{
    std::lock_guard<std::recursive_mutex> lock(cb_mu_);
    status_cb_ = cb;
    status_user_ = cb ? user : nullptr;
    return KXP2PLINK_OK;
}

int Session::Subscribe(int mask, KXP2PLinkEventProc cb, void* user)
{
    if (!cb)
        return KXP2PLINK_ERR_BAD_ARG;
    {
        // Callback and mask are in place before the device is asked, so an event right behind the
        // reply finds its receiver. The new mask replaces the old one: Subscribe(1) followed by
        // Subscribe(2) leaves 2. The lock ends before the request, so that callbacks are not held
        // up while it waits.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        event_cb_ = cb;
        event_user_ = user;
        event_mask_ = uint32_t(mask);
    }
    // An error does not undo the registration. After OFFLINE, for example, the stored mask is sent
    // by Reconnected() once the device is back.
    return SendMask(uint32_t(mask));
}

int Session::Unsubscribe(int mask)
{
    uint32_t left;
    {
        // Waits for a running event callback: none for these codes follows.
        std::lock_guard<std::recursive_mutex> lock(cb_mu_);
        // Clears just the given bits: 7 without 2 leaves 5, and the callback stays. It is dropped
        // with its user pointer when no bit is left.
        left = event_mask_ & ~uint32_t(mask);
        event_mask_ = left;
        if (left == 0) {
            event_cb_ = nullptr;
            event_user_ = nullptr;
        }
    }
    const int rc = SendMask(left);
    // The device forgets the subscription of a login that is away anyway.
    return rc == KXP2PLINK_ERR_OFFLINE ? KXP2PLINK_OK : rc;
}

// ---- Calls of the C face --------------------------------------------------------

const talvoro::linkcore::LoginCodes kLoginCodes = {KXP2PLINK_OK, KXP2PLINK_ERR_NOT_STARTED, KXP2PLINK_ERR_BAD_LOGIN};

int UserLogin(int* login, const KXP2PLinkLoginBlock* block)
{
    if (!login || !block)
        return KXP2PLINK_ERR_BAD_ARG;
    *login = -1;
    // strnlen equal to the field's size means that no terminator was found. Such a user or
    // password is refused instead of being used cut off or unterminated.
    if (!wire::DeviceIdValid(FieldText(block->device_id, sizeof block->device_id)) ||
        strnlen(block->user, sizeof block->user) == sizeof block->user ||
        strnlen(block->password, sizeof block->password) == sizeof block->password)
        return KXP2PLINK_ERR_BAD_ARG;
    return talvoro::linkcore::EnterLogin(Lib(), kLoginCodes, login,
                                         [&](int id) { return std::make_shared<Session>(id, *block); });
}

int UserLogout(int login) { return talvoro::linkcore::LeaveLogin(Lib(), kLoginCodes, login); }

int GetSessionInfo(int login, void* info)
{
    if (!info)
        return KXP2PLINK_ERR_BAD_ARG;
    auto s = FindSession(login);
    if (!s)
        return KXP2PLINK_ERR_BAD_LOGIN;
    s->Info(static_cast<KXP2PLinkSessionInfo*>(info));
    return KXP2PLINK_OK;
}

int GetDeviceInfoBlock(int login, KXP2PLinkDeviceInfo* info)
{
    if (!info)
        return KXP2PLINK_ERR_BAD_ARG;
    auto s = FindSession(login);
    if (!s)
        return KXP2PLINK_ERR_BAD_LOGIN;
    wire::DeviceInfoReply reply;
    // The reply is read into a local and copied out on success, so after an error the caller's
    // block is as it was.
    const int rc = s->AskFor(wire::DeviceInfoRequest{}, &reply);
    if (rc == KXP2PLINK_OK)
        *info = reply.info;
    return rc;
}

int PtzControl(int login, int channel, int command, int p1, int p2, int p3, int p4)
{
    auto s = FindSession(login);
    if (!s)
        return KXP2PLINK_ERR_BAD_LOGIN;
    return s->Ask(wire::Ptz{{channel, command, {p1, p2, p3, p4}}});
}

int SetDeviceStatusCB(int login, KXP2PLinkStatusProc cb, void* user)
{
    auto s = FindSession(login);
    return s ? s->SetStatusCallback(cb, user) : KXP2PLINK_ERR_BAD_LOGIN;
}

int SubscribeEvent(int login, int mask, KXP2PLinkEventProc cb, void* user)
{
    auto s = FindSession(login);
    return s ? s->Subscribe(mask, cb, user) : KXP2PLINK_ERR_BAD_LOGIN;
}

int UnSubscribeEvent(int login, int mask)
{
    auto s = FindSession(login);
    return s ? s->Unsubscribe(mask) : KXP2PLINK_ERR_BAD_LOGIN;
}

int GetQuality(int login, int channel, KXP2PLinkQualityBlock* block)
{
    if (!block)
        return KXP2PLINK_ERR_BAD_ARG;
    // The channel is checked before the login, so a bad channel is reported as such even when the
    // login is unknown too.
    if (!wire::ChannelValid(channel))
        return KXP2PLINK_ERR_BAD_CHANNEL;
    auto s = FindSession(login);
    if (!s)
        return KXP2PLINK_ERR_BAD_LOGIN;
    wire::QualityGet q;
    q.channel = channel;
    wire::QualityBlock reply;
    const int rc = s->AskFor(q, &reply);
    if (rc == KXP2PLINK_OK)
        *block = reply.block;
    return rc;
}

int SetQuality(int login, int channel, const KXP2PLinkQualityBlock* block)
{
    if (!block)
        return KXP2PLINK_ERR_BAD_ARG;
    if (!wire::ChannelValid(channel))
        return KXP2PLINK_ERR_BAD_CHANNEL;
    auto s = FindSession(login);
    if (!s)
        return KXP2PLINK_ERR_BAD_LOGIN;
    wire::QualitySet q;
    q.channel = channel;
    q.block = *block;
    return s->Ask(q);
}

}  // namespace kxp2plink
