// Login, logout, loss of the device and logging in again.
#include "session.h"

#include "library.h"
#include "internal.h"
#include "stream.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace tarnlink {

namespace {

// A field may fill all its n bytes without a terminator, so the scan is bounded. Four bytes
// holding "ab", a zero and "x" give "ab"; "abcd" gives all four.
std::string FieldText(const char* p, size_t n)
{
    const void* z = std::memchr(p, 0, n);
    return std::string(p, z ? size_t(static_cast<const char*>(z) - p) : n);
}

}  // namespace

Session::Session(int id, const TarnlinkLoginInfo& info)
    : LoginCore(Attrs().reconnect_ms),
      id_(id),
      host_(FieldText(info.address, sizeof info.address)),
      port_(uint16_t(info.port)),
      user_(FieldText(info.user, sizeof info.user)),
      password_(FieldText(info.password, sizeof info.password))
{
}

Session::~Session()
{
    // The password is kept for later logins and wiped here. Unlike a plain memset before the
    // memory is freed, this call is not optimized away.
    OPENSSL_cleanse(password_.data(), password_.size());
}

// Hello fetches the device's nonce and version, login sends a proof made from the password and
// both nonces instead of the password itself, and the reply must carry the device's own proof.
// Only then does the socket become the session's link.
int Session::Connect()
{
    const Attributes& a = Attrs();
    int error = TARNLINK_OK;
    int fd = net::ConnectTcp(host_, port_, a.connect_ms, &error);
    if (fd < 0)
        return error;
    // One parser serves both exchanges and then moves into the link, so its state carries over
    // from the login to the running connection.
    wire::Parser parser(wire::kMaxControlBody);
    int32_t status = 0;
    std::vector<uint8_t> payload;
    int rc = net::Exchange(fd, parser, wire::kHello, 1, wire::EncodeHelloRequest(), a.command_ms, status, payload);
    wire::HelloReply hello;
    // rc says whether the exchange worked, status what the device answered. The body is parsed
    // only when both are OK.
    if (rc == TARNLINK_OK && status != TARNLINK_OK)
        rc = status;
    else if (rc == TARNLINK_OK && (!wire::Parse(payload, hello) || hello.device_version != wire::kVersion))
        rc = TARNLINK_ERR_PROTOCOL;
    wire::LoginReply reply;
    if (rc == TARNLINK_OK) {
        wire::LoginRequest req;
        req.user = user_;
        // The nonce is new for each login, so a device proof from an earlier one does not fit. If
        // no random bytes can be had, no login is sent.
        if (!wire::RandomBytes(req.client_nonce.data(), req.client_nonce.size())) {
            rc = TARNLINK_ERR_FAILED;
        } else {
            req.proof = wire::ClientProof(password_, hello.nonce, req.client_nonce, user_);
            rc = net::Exchange(fd, parser, wire::kLogin, 2, wire::Body(req), a.command_ms, status,
                               payload);
            if (rc == TARNLINK_OK && status != TARNLINK_OK)
                rc = status;
            else if (rc == TARNLINK_OK && !wire::Parse(payload, reply))
                rc = TARNLINK_ERR_PROTOCOL;
            // A peer that cannot prove the password is not the device.
            else if (rc == TARNLINK_OK &&
                     !wire::ProofEqual(reply.device_proof,
                                       wire::DeviceProof(password_, hello.nonce, req.client_nonce, user_)))
                rc = TARNLINK_ERR_BAD_PASSWORD;
        }
    }
    // Failures after the connect meet here, so the socket is closed in one place.
    if (rc != TARNLINK_OK) {
        net::CloseFd(fd);
        return rc;
    }
    // The link gets the socket, and only a weak reference to the session, so it does not keep its
    // owner alive.
    auto link = LinkFor(weak_from_this(), fd, std::move(parser));
    // Token and ports are read under mu_, so they are set through Adopt and replaced together at
    // each login. A false result means the session did not go online with this link.
    const bool running = Adopt(link, [&] {
        token_ = reply.token;
        media_port_ = reply.media_port;
        talk_port_ = reply.talk_port;
    });
    return running ? TARNLINK_OK : TARNLINK_ERR_OFFLINE;
}

// Needs a Session owned by a shared_ptr, since shared_from_this throws otherwise; UserLogin
// creates it with make_shared.
int Session::Login() { return Begin(shared_from_this()); }

void Session::Logout()
{
    bool first = false;
    auto link = End(&first, [this] { ended_ = true; });
    // Only the first caller goes on to the teardown; later calls return at once.
    if (!first)
        return;
    std::vector<std::shared_ptr<MediaStream>> streams;
    std::vector<std::shared_ptr<Search>> searches;
    std::vector<std::shared_ptr<Transfer>> transfers;
    {
        // The owned objects are taken out under the lock but closed after it, because closing can
        // wait for callbacks and threads.
        std::lock_guard<std::mutex> lock(Lib().mu);
        Lib().TakeOwned(id_, &streams, &searches, &transfers);
    }
    CloseOwned(streams, searches, transfers);
    // There is no link to send on while the device is away.
    if (link)
        link->Send(wire::kLogout, {});
    Finish(link);
}

int Session::Request(uint16_t type, std::span<const uint8_t> body, std::vector<uint8_t>* payload)
{
    auto link = Current();
    if (!link)
        return TARNLINK_ERR_OFFLINE;
    int32_t status = 0;
    const int rc = link->Request(type, body, &status, payload);
    // A failed exchange wins over the device's status, so callers get one code for both.
    return rc != TARNLINK_OK ? rc : status;
}

int Session::MediaTarget(std::string* host, wire::Token* token, uint16_t* media_port)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!online_)
        return TARNLINK_ERR_OFFLINE;
    *host = host_;
    *token = token_;
    *media_port = media_port_ ? media_port_ : port_;
    return TARNLINK_OK;
}

int Session::TalkTarget(std::string* host, wire::Token* token, uint16_t* port)
{
    // MediaTarget locks mu_ itself and the mutex is not recursive, so it must return before the
    // lock below. With login port 8000, no media port and talk port 8002, media goes to 8000 and a
    // talk to 8002; with no talk port either, both go to 8000.
    const int rc = MediaTarget(host, token, port);
    std::lock_guard<std::mutex> lock(mu_);
    if (rc == TARNLINK_OK && talk_port_)
        *port = talk_port_;
    return rc;
}

void Session::Lost() { LoginCore::Lost(Event{TARNLINK_EVENT_OFFLINE, {0, 0, 0, 0, 0}}); }

void Session::OnPush(const wire::Header& h, std::span<const uint8_t> body)
{
    if (h.type != wire::kEvent)
        return;  // pushes of later protocol revisions are skipped
    wire::EventPush e;
    // A malformed event is dropped and the connection stays up.
    if (!wire::Parse(body, e))
        return;
    // Queued for the worker, so user callbacks do not run on the connection's reader thread.
    Queue(Event{e.code, {e.data[0], e.data[1], e.data[2], e.data[3], e.data[4]}});
}

void Session::Reconnected()
{
    SendMask();  // the device forgot our subscription with the old connection
}

// ---- Calls of the C face --------------------------------------------------------

const talvoro::linkcore::LoginCodes kLoginCodes = {TARNLINK_OK, TARNLINK_ERR_NOT_STARTED, TARNLINK_ERR_BAD_LOGIN};

int UserLogin(int* login, const TarnlinkLoginInfo* info)
{
    if (!login || !info)
        return TARNLINK_ERR_BAD_ARG;
    *login = -1;
    // The range check also lets the Session constructor narrow the port to 16 bits without loss.
    if (info->port <= 0 || info->port > 65535 || info->address[0] == 0)
        return TARNLINK_ERR_BAD_ARG;
    return talvoro::linkcore::EnterLogin(Lib(), kLoginCodes, login,
                                         [&](int id) { return std::make_shared<Session>(id, *info); });
}

int UserLogout(int login) { return talvoro::linkcore::LeaveLogin(Lib(), kLoginCodes, login); }

int SubscribeEvent(int login, int mask, TarnlinkEventProc cb, void* user)
{
    auto s = FindSession(login);
    return s ? s->Subscribe(mask, cb, user) : TARNLINK_ERR_BAD_LOGIN;
}

int SubscribeEventEx(int login, int mask, TarnlinkEventExProc cb, void* user)
{
    auto s = FindSession(login);
    return s ? s->SubscribeEx(mask, cb, user) : TARNLINK_ERR_BAD_LOGIN;
}

int UnSubscribeEvent(int login, int mask)
{
    auto s = FindSession(login);
    return s ? s->Unsubscribe(mask) : TARNLINK_ERR_BAD_LOGIN;
}

}  // namespace tarnlink
