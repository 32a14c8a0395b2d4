// The simulated ONVIF device's HTTP side: requests on libmicrohttpd (one
// thread per connection, so that a delayed or silent answer holds only its
// own), HTTP authentication, the envelope and WS-Security checks, scripted
// faults and the request log.
#include "onvif_impl.h"

#include "soap_security.h"
#include "system/secret_box.h"
#include "system/text.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>

namespace devsim {

namespace {

// The limit is on the collected body: exactly 1 MiB passes, one byte more is answered with 413.
constexpr size_t kMaxRequest = 1u << 20;
// How many accepted nonces CheckToken remembers for spotting replays; past that the oldest is
// forgotten, which bounds the memory of a long run.
constexpr size_t kNoncesKept = 4096;
// The realm enters the HTTP Digest hash. The Basic challenge in HttpAuthorized spells it out once
// more as a literal, so the two must change together.
constexpr const char* kRealm = "ONVIF-SIM";

// The body of one request, collected over several OnAccess calls. It hangs on the request's
// con_cls pointer: OnAccess creates it and OnCompleted deletes it. Once too_large is set it stays
// set, whatever arrives later.
struct Pending {
    std::string body;
    bool too_large = false;
};

std::string HeaderValue(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? v : "";
}

// The action parameter of a SOAP 1.2 Content-Type, "" when none.
std::string ActionOf(const std::string& content_type)
{
    // The 7 below is the length of "action=". A quoted value ends at its closing quote and counts
    // as none when that is missing; an unquoted one ends at the next semicolon. So action="urn:x";
    // charset=utf-8 gives urn:x.
    const size_t at = content_type.find("action=");
    if (at == std::string::npos)
        return "";
    std::string v = content_type.substr(at + 7);
    if (!v.empty() && v.front() == '"') {
        const size_t end = v.find('"', 1);
        return end == std::string::npos ? "" : v.substr(1, end - 1);
    }
    return v.substr(0, v.find(';'));
}

// Queues one complete answer. The body is copied, because the caller's string is gone before the
// library has sent it. MHD_destroy_response only gives up this function's reference; the queued
// answer keeps its own. A null type leaves out the Content-Type, as the empty answers do.
MHD_Result Queue(MHD_Connection* c, unsigned status, const std::string& body, const char* type)
{
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    if (type)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

// An envelope around what body writes, with every namespace the answers
// use declared once on the root.
std::string Envelope(const std::function<void(xml::Writer&)>& body)
{
    // The namespaces are declared before the Body is opened, while the root's start tag can still
    // take attributes. If the writer reports an error the result is an empty string, never half an
    // envelope, and Serve turns that into a fault.
    xml::Writer w;
    w.Declaration();
    w.Open(Ns::Soap, "Envelope");
    for (Ns ns : {Ns::Soap, Ns::Schema, Ns::Device, Ns::Media, Ns::Media2, Ns::Imaging, Ns::Ptz, Ns::Events,
                  Ns::Error, Ns::Wsse})
        w.Declare(ns);
    w.Open(Ns::Soap, "Body");
    body(w);
    w.Close();
    w.Close();
    return w.ok() ? w.str() : std::string();
}

std::string FaultEnvelope(const SoapFault& f)
{
    // The codes are qualified names written as plain text ("s:Receiver", "ter:NotAuthorized"), so
    // their prefixes must be ones that Envelope declares. With reasons in several languages those
    // are written and f.reason is left out; otherwise f.reason stands as the single English text.
    return Envelope([&](xml::Writer& w) {
        w.Open(Ns::Soap, "Fault");
        w.Open(Ns::Soap, "Code");
        w.Element(Ns::Soap, "Value", f.code);
        if (!f.subcode.empty()) {
            w.Open(Ns::Soap, "Subcode");
            w.Element(Ns::Soap, "Value", f.subcode);
            w.Close();
        }
        w.Close();
        w.Open(Ns::Soap, "Reason");
        const std::vector<std::pair<std::string, std::string>> english = {{"en", f.reason}};
        for (const auto& [language, text] : f.reasons.empty() ? english : f.reasons) {
            w.Open(Ns::Soap, "Text");
            w.Attribute("xml:lang", language);
            w.Text(text);
            w.Close();
        }
        w.Close();
        w.Close();
    });
}

// A fault on the device's side, as opposed to one the sender caused, hence status 500. The faults
// built elsewhere keep SoapFault's own defaults for what they do not set.
SoapFault Receiver(const char* subcode, const char* reason)
{
    SoapFault f;
    f.status = 500;
    f.code = "s:Receiver";
    f.subcode = subcode;
    f.reason = reason;
    return f;
}

// The device's own wording of a refusal, when its options give one.
SoapFault Worded(SoapFault f, const OnvifRefusalText& wording)
{
    // Subcode and reasons are replaced independently, so options may reword just one of them.
    // Replaced reasons take the place of f.reason when the fault is written.
    if (!wording.subcode.empty())
        f.subcode = wording.subcode;
    if (!wording.reasons.empty())
        f.reasons = wording.reasons;
    return f;
}

SoapFault NotAuthorized(const OnvifRefusalText& wording = {})
{
    SoapFault f;
    f.subcode = "ter:NotAuthorized";
    f.reason = "Sender not Authorized";
    return Worded(f, wording);
}

// WS-Security's fault for a token whose Created lies outside the window
// of the device's clock.
SoapFault MessageExpired(const OnvifRefusalText& wording)
{
    SoapFault f;
    f.subcode = "wsse:MessageExpired";
    f.reason = "The message has expired";
    return Worded(f, wording);
}

// Service paths must match exactly; only subscriptions go by prefix. A service switched off in the
// options is skipped, so its path counts as unknown and gets 404. When *found is false the
// returned namespace means nothing.
Ns ServiceOfPath(const std::string& path, const OnvifOptions& opt, bool* found)
{
    // Subscriptions are served by the event service under paths of their own.
    if (path.starts_with(kSubscriptionPathPrefix)) {
        *found = true;
        return Ns::Events;
    }
    for (Ns ns : {Ns::Device, Ns::Media, Ns::Media2, Ns::Imaging, Ns::Ptz, Ns::Events,
                  /* image and overlay settings */ Ns::Analytics, Ns::MakerExt}) {
        if ((ns == Ns::Media2 && !opt.media2) || (ns == Ns::Ptz && !opt.ptz))
            continue;
        if (path == brevicam::Entry(ns).default_path) {
            *found = true;
            return ns;
        }
    }
    *found = false;
    return Ns::Device;
}

// One request, served on its connection's own thread. The log entry is filled in as the checks
// proceed and needs no lock until Record copies it into the device's log; everything shared in d_
// is used under d_.mu.
class Request {
public:
    Request(OnvifDevice::Impl& d, MHD_Connection* c, const std::string& path, std::string body)
        : d_(d), c_(c)
    {
        log_.path = path;
        log_.body = std::move(body);
        log_.action = ActionOf(HeaderValue(c, MHD_HTTP_HEADER_CONTENT_TYPE));
        // Only the scheme, the text before the first space, is logged, not the credentials after
        // it. HttpAuthorized compares this same word with "Digest" and "Basic".
        const std::string auth = HeaderValue(c, MHD_HTTP_HEADER_AUTHORIZATION);
        log_.http_auth = auth.substr(0, auth.find(' '));
    }
    MHD_Result Serve();
    // --- network settings, reboot and snapshots: a GET of a snapshot path.
    MHD_Result ServeSnapshot();

private:
    MHD_Result Answer(unsigned status, const std::string& body, const char* type = "application/soap+xml; charset=utf-8")
    {
        // Recorded before it is queued, so that a client that has its answer in hand finds the
        // request already in the log.
        log_.status = int(status);
        log_.answer = body;
        Record();
        return Queue(c_, status, body, type);
    }
    MHD_Result Fault(const SoapFault& f)
    {
        // The log names the most specific code there is: the subcode, or the main code for a fault
        // without one.
        log_.fault = f.subcode.empty() ? f.code : f.subcode;
        return Answer(unsigned(f.status), FaultEnvelope(f));
    }
    MHD_Result Drop()
    {
        // Returning MHD_NO makes the library close the connection without an answer. The request
        // is still logged.
        Record();
        return MHD_NO;
    }
    void Record()
    {
        {
            std::lock_guard<std::mutex> lock(d_.mu);
            d_.log.push_back(log_);
        }
        // Notified after the lock is released, so that a woken waiter does not run straight into a
        // held mutex.
        d_.log_cv.notify_all();
    }
    // Waits up to ms (forever when negative) or until the device stops;
    // false when it stopped.
    bool Wait(int ms)
    {
        // The predicate is tested before sleeping too, so a stop that came before the wait is not
        // missed. The wait releases the mutex, so other requests go on meanwhile.
        std::unique_lock<std::mutex> lock(d_.mu);
        if (ms < 0)
            d_.cv.wait(lock, [&] { return d_.stopping; });
        else
            d_.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return d_.stopping; });
        return !d_.stopping;
    }
    // Holds the request while the device is silent; true when it was.
    bool HeldBySilence()
    {
        std::unique_lock<std::mutex> lock(d_.mu);
        const auto quiet = [&] {
            return !d_.silent && std::chrono::steady_clock::now() >= d_.reboot_silence_until;
        };
        if (quiet())
            return false;
        // Loops because either condition may change during the wait: SetSilent can switch the
        // silence, and the reboot deadline can move. An open-ended silence is waited out by
        // notification, a reboot by its deadline. The result is true even when the silence has
        // ended, so the callers drop a held request and do not answer it late.
        while (!quiet() && !d_.stopping) {
            if (d_.silent)
                d_.cv.wait(lock);
            else
                d_.cv.wait_until(lock, d_.reboot_silence_until);
        }
        return true;
    }
    bool HttpAuthorized(MHD_Result* answered);
    // Four outcomes because Serve answers them differently: a missing token is allowed for one
    // operation, a refused one gets the configured refusal, and an expired one a fault of its own.
    enum class Token { Valid, Absent, Refused, Expired };
    Token CheckToken(const tinyxml2::XMLElement* root);
    OnvifFault TakeFault(const std::string& operation);

    OnvifDevice::Impl& d_;
    MHD_Connection* c_;
    OnvifRequestLog log_;
};

OnvifFault Request::TakeFault(const std::string& operation)
{
    std::lock_guard<std::mutex> lock(d_.mu);
    // An entry for the operation itself goes before the "*" entry; an entry of kind None is passed
    // over, so "*" can still apply.
    for (const std::string& key : {operation, std::string("*")}) {
        auto it = d_.faults.find(key);
        if (it == d_.faults.end() || it->second.kind == OnvifFaultKind::None)
            continue;
        // Copied before the erase, which would invalidate the iterator. With times = 2 the first
        // call leaves 1, and the second reaches 0 and removes the entry; a count of 0 or less from
        // the start is never used up.
        OnvifFault f = it->second;
        if (it->second.times > 0 && --it->second.times == 0)
            d_.faults.erase(it);
        return f;
    }
    return {};
}

// HTTP Digest or Basic as the options require; on refusal a 401 with the
// challenges has been queued into *answered.
bool Request::HttpAuthorized(MHD_Result* answered)
{
    const OnvifHttpAuth mode = d_.opt.http_auth;
    if (mode == OnvifHttpAuth::None)
        return true;
    const bool digest = mode == OnvifHttpAuth::Digest || mode == OnvifHttpAuth::DigestAndBasic;
    const bool basic = mode == OnvifHttpAuth::Basic || mode == OnvifHttpAuth::DigestAndBasic;
    int stale = MHD_NO;
    // The user name is allocated by the library and has to be released with MHD_free on each way
    // out. The loop goes through all accounts of that name, so any of their passwords can match.
    if (digest && log_.http_auth == "Digest") {
        char* user = MHD_digest_auth_get_username(c_);
        if (user) {
            for (const Account& a : d_.opt.accounts) {
                if (a.user != user)
                    continue;
                // The 300 is the nonce's lifetime in seconds.
                const int rc = MHD_digest_auth_check2(c_, kRealm, a.user.c_str(), a.password.c_str(), 300,
                                                      MHD_DIGEST_ALG_MD5);
                if (rc == MHD_YES) {
                    MHD_free(user);
                    return true;
                }
                // An outdated nonce is not a wrong password: marking the new challenge as stale
                // lets the client retry with a fresh nonce without asking its user again.
                if (rc == MHD_INVALID_NONCE)
                    stale = MHD_YES;
            }
            MHD_free(user);
        }
    } else if (basic && log_.http_auth == "Basic") {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(c_, &password);
        bool ok = false;
        // Either pointer may be null when the header cannot be decoded, and no account is compared
        // then. Both strings are freed below whatever the outcome.
        if (user && password)
            for (const Account& a : d_.opt.accounts)
                ok = ok || (a.user == user && brevicam::wss::SameText(a.password, password));
        MHD_free(user);
        MHD_free(password);
        if (ok)
            return true;
    }
    // Logged here by hand because this answer carries challenges and does not pass through
    // Answer().
    log_.status = MHD_HTTP_UNAUTHORIZED;
    Record();
    static const char kBody[] = "Unauthorized";
    // The text is static and outlives the response, so the library may use it in place; the size
    // leaves out the terminating zero.
    MHD_Response* r = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
    if (!r) {
        *answered = MHD_NO;
        return false;
    }
    // The digest call adds only its own challenge, so with both schemes offered the Basic one is
    // put on the response first. The client then picks from the two headers.
    if (digest) {
        if (basic)
            MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"ONVIF-SIM\"");
        *answered = MHD_queue_auth_fail_response2(c_, kRealm, "0a4f113b", r, stale, MHD_DIGEST_ALG_MD5);
    } else {
        *answered = MHD_queue_basic_auth_fail_response(c_, kRealm, r);
    }
    MHD_destroy_response(r);
    return false;
}

// The UsernameToken of the envelope's header, checked strictly.
Request::Token Request::CheckToken(const tinyxml2::XMLElement* root)
{
    using brevicam::Ns;
    const auto* token = xml::ChildNs(
        xml::ChildNs(xml::ChildNs(root, Ns::Soap, "Header"), Ns::Wsse, "Security"), Ns::Wsse, "UsernameToken");
    if (!token)
        return Token::Absent;
    // Noted as soon as a token is present, and the user name just below, so that the log also
    // shows who was refused.
    log_.security_header = true;
    const auto* user = xml::ChildNs(token, Ns::Wsse, "Username");
    const auto* password = xml::ChildNs(token, Ns::Wsse, "Password");
    const auto* nonce = xml::ChildNs(token, Ns::Wsse, "Nonce");
    const auto* created = xml::ChildNs(token, Ns::Wsu, "Created");
    log_.user = std::string(xml::Text(user));
    const char* type = password ? password->Attribute("Type") : nullptr;
    const char* encoding = nonce ? nonce->Attribute("EncodingType") : nullptr;
    std::vector<uint8_t> nonce_bytes;
    int64_t when = 0;
    // A token that is there but incomplete counts as Refused, not Absent, so it is not let through
    // even where no token is needed. The password type must be the digest one; EncodingType may be
    // missing, but if given must say Base64. The nonce has to decode to at least one byte.
    if (!user || !password || !nonce || !created || !type || std::strcmp(type, brevicam::kPasswordDigestType) != 0 ||
        (encoding && std::strcmp(encoding, brevicam::kBase64EncodingType) != 0) ||
        !platform::Base64Decode(xml::Text(nonce), &nonce_bytes) || nonce_bytes.empty() ||
        !brevicam::wss::ParseCreated(xml::Text(created), &when))
        return Token::Refused;
    const Account* account = nullptr;
    for (const Account& a : d_.opt.accounts)
        if (a.user == log_.user)
            account = &a;
    if (!account)
        return Token::Refused;
    // The digest covers the decoded nonce, the Created text exactly as sent, and the password. The
    // parsed time must not be used in its place: another spelling of the same moment would hash
    // differently.
    const std::string expected = brevicam::wss::PasswordDigest(nonce_bytes, xml::Text(created), account->password);
    if (expected.empty() || !brevicam::wss::SameText(expected, xml::Text(password)))
        return Token::Refused;
    const std::string key(xml::Text(nonce));
    // Reached only with a right password, so wrong logins take no room among the remembered
    // nonces. The one lock covers the clock, the lookup and the insertion, so of two simultaneous
    // requests with the same nonce only one gets through.
    std::lock_guard<std::mutex> lock(d_.mu);
    if (d_.opt.created_window_s > 0) {
        // The window is open to both sides and includes its ends: with 300, a token 300 seconds
        // old or ahead passes and one of 301 is expired. A window of 0 switches the check off.
        const int64_t skew = when - d_.Now();
        if (skew > d_.opt.created_window_s || skew < -d_.opt.created_window_s)
            return Token::Expired;
    }
    // insert reports false when the nonce is already in the set, so test and insertion are one
    // step.
    if (!d_.nonces.insert(key).second)
        return Token::Refused;  // a replayed token
    // The set answers lookups and the queue keeps the order of arrival; both always hold the same
    // nonces. The 4097th puts out the first from both.
    d_.nonce_order.push_back(key);
    if (d_.nonce_order.size() > kNoncesKept) {
        d_.nonces.erase(d_.nonce_order.front());
        d_.nonce_order.pop_front();
    }
    return Token::Valid;
}

// The checks run from the outside in: path, silence, HTTP login, content type, XML, envelope,
// namespace, addressing, scripted fault, token, and last the handler. The first that fails decides
// the answer. A scripted fault therefore needs a readable operation but no valid token.
MHD_Result Request::Serve()
{
    const std::string content_type = HeaderValue(c_, MHD_HTTP_HEADER_CONTENT_TYPE);
    bool known = false;
    const Ns service = ServiceOfPath(log_.path, d_.opt, &known);
    if (!known)
        return Answer(MHD_HTTP_NOT_FOUND, "", nullptr);
    if (HeldBySilence())
        return Drop();
    MHD_Result answered = MHD_NO;
    if (!HttpAuthorized(&answered))
        return answered;
    // Compares only the start, so parameters such as charset or action may follow.
    if (content_type.rfind("application/soap+xml", 0) != 0)
        return Answer(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "", nullptr);

    tinyxml2::XMLDocument doc;
    if (xml::Parse(doc, log_.body) != xml::ParseResult::Ok) {
        SoapFault f;
        f.subcode = "ter:WellFormed";
        f.reason = "The request is not well-formed XML";
        return Fault(f);
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    // The first element inside Body is the operation; later ones are not looked at. An envelope of
    // another SOAP version has a different namespace and so fails the test below.
    const tinyxml2::XMLElement* op = xml::FirstElement(xml::ChildNs(root, Ns::Soap, "Body"));
    if (!xml::Is(root, Ns::Soap, "Envelope") || !op) {
        SoapFault f;
        f.code = "s:VersionMismatch";
        // SoapFault comes with a subcode of its own, which does not belong to a version mismatch;
        // with it cleared, the log shows the main code.
        f.subcode.clear();
        f.reason = "A SOAP 1.2 envelope with a body is expected";
        return Fault(f);
    }
    const char* ns = xml::NamespaceOf(op);
    log_.ns = ns ? ns : "";
    log_.operation = std::string(xml::LocalName(op->Name()));
    // The event service also serves WS-BaseNotification's operations.
    Ns element = service == Ns::Events && log_.ns == brevicam::Uri(Ns::Notification) ? Ns::Notification : service;
    // --- image and overlay settings: a device that announces no analytics
    // service answers its operations at the media address.
    if (service == Ns::Media && !d_.opt.announce_analytics && log_.ns == brevicam::Uri(Ns::Analytics))
        element = Ns::Analytics;
    if (log_.ns != brevicam::Uri(element)) {
        SoapFault f;
        f.reason = "The operation is not in the namespace of the service at this address";
        return Fault(f);
    }
    // The body names the operation; the Content-Type's action parameter is
    // only logged. Cameras go by the body, and clients write that
    // parameter as they see fit ("<namespace>/<operation>" for operations
    // whose WSDL action differs, a stale one, none).
    const std::string expected_action = ExpectedAction(element, log_.operation);
    if (!AddressingHeadersValid(root, expected_action, log_.path)) {
        SoapFault f;
        f.reason = "The WS-Addressing headers do not name this operation at this address";
        return Fault(f);
    }

    // Taking the fault also counts it as used, so requests refused by the checks above do not use
    // up a limited one. Doctype has no case in the switch: it passes through default and is
    // applied to the finished answer further down.
    const OnvifFault scripted = TakeFault(log_.operation);
    switch (scripted.kind) {
    case OnvifFaultKind::NotAuthorized: return Fault(NotAuthorized());
    case OnvifFaultKind::Receiver:
        return Fault(Receiver("ter:ActionFailed", "The device could not carry out the action"));
    case OnvifFaultKind::Http500:
        return Answer(500, "<html><body>Internal Server Error</body></html>", "text/html");
    case OnvifFaultKind::Drop: return Drop();
    case OnvifFaultKind::Malformed:
        return Answer(200, "<?xml version=\"1.0\"?><s:Envelope><s:Body><broken", "application/soap+xml");
    case OnvifFaultKind::Delay:
        // Only a delay that runs its full time goes on to the normal answer; a stopping device
        // drops the request.
        if (!Wait(scripted.delay_ms))
            return Drop();
        break;
    case OnvifFaultKind::Silence: {
        {
            // The operation is listed as held before the wait starts and log_cv is notified,
            // because the request itself reaches the log only when it is dropped at the end.
            std::lock_guard<std::mutex> lock(d_.mu);
            d_.held.push_back(log_.operation);
        }
        d_.log_cv.notify_all();
        Wait(-1);
        {
            std::lock_guard<std::mutex> lock(d_.mu);
            // Entries are names, not requests: two held requests of the same operation have two
            // equal entries, and each removes one.
            d_.held.erase(std::find(d_.held.begin(), d_.held.end(), log_.operation));
        }
        return Drop();
    }
    default: break;
    }

    // The clock is read before a login, so that a client can date its
    // tokens by it: no token is needed for it (one sent is judged).
    switch (CheckToken(root)) {
    case Token::Valid: break;
    case Token::Absent:
        if (element == Ns::Device && log_.operation == "GetSystemDateAndTime")
            break;
        return Fault(NotAuthorized());
    case Token::Refused: return Fault(NotAuthorized(d_.opt.password_refusal));
    case Token::Expired: return Fault(MessageExpired(d_.opt.expired_refusal));
    }
    // Looked up only after the token check, so a client without a login cannot tell a missing
    // operation from an existing one.
    const OnvifHandler* handler = FindOnvifHandler(element, log_.operation);
    if (!handler)
        return Fault(Receiver("ter:ActionNotSupported", "Optional Action Not Implemented"));
    SoapFault fault;
    bool ok = true;
    // A named object and not a temporary, so that it lives until the handler below has returned.
    const ServingRequest serving(log_.path);
    // The handler writes straight into the open Body. If it reports failure, the half-written
    // envelope is thrown away and a separate one is built from the fault it filled in.
    std::string body = Envelope([&](xml::Writer& w) { ok = handler->fn(d_, op, w, &fault); });
    if (!ok)
        return Fault(fault);
    if (body.empty())
        return Fault(Receiver("ter:ActionFailed", "The answer could not be written"));
    if (scripted.kind == OnvifFaultKind::Doctype) {
        // A document type must stand between the XML declaration and the root element. Envelope
        // writes the declaration first, so the first "?>" is its end.
        const size_t decl_end = body.find("?>") + 2;
        body.insert(decl_end, "<!DOCTYPE s:Envelope [<!ENTITY sim \"simulated\">]>");
    }
    return Answer(200, body);
}

// --- network settings, reboot and snapshots: the picture of a profile, with
// the HTTP authentication the SOAP paths require, logged apart (its answer
// is no XML).
MHD_Result Request::ServeSnapshot()
{
    OnvifSnapshotLog entry;
    entry.path = log_.path;
    entry.host = HeaderValue(c_, MHD_HTTP_HEADER_HOST);
    entry.http_auth = log_.http_auth;
    auto record = [&](int status) {
        entry.status = status;
        std::lock_guard<std::mutex> lock(d_.mu);
        d_.snapshots.push_back(entry);
    };
    // A request held by silence is dropped without an entry in the snapshot log.
    if (HeldBySilence())
        return MHD_NO;
    MHD_Result answered = MHD_NO;
    if (!HttpAuthorized(&answered)) {
        // HttpAuthorized has already put the refusal into the request log; this adds it to the
        // snapshot log.
        record(MHD_HTTP_UNAUTHORIZED);
        return answered;
    }
    std::string picture;
    {
        // Copied under the lock, so that neither the snapshot source nor the sending runs with the
        // mutex held.
        std::lock_guard<std::mutex> lock(d_.mu);
        picture = d_.network.snapshot_jpeg;
    }
    // The substr relies on OnAccess having checked the prefix before it called this.
    const std::string token = log_.path.substr(std::strlen(kSnapshotPathPrefix));
    const OnvifProfileSpec* profile = d_.Profile(token);
    // A picture set in the network settings goes before the clips and is the same for all
    // profiles. Otherwise the source gets the profile's index, worked out as the distance from the
    // start of opt.profiles, which Profile() points into: the second profile gives 1.
    if (profile && picture.empty() && d_.opt.snapshot_source)
        picture = d_.opt.snapshot_source(token, size_t(profile - d_.opt.profiles.data()));
    if (!profile || picture.empty()) {
        record(MHD_HTTP_NOT_FOUND);
        return Queue(c_, MHD_HTTP_NOT_FOUND, "", nullptr);
    }
    record(MHD_HTTP_OK);
    return Queue(c_, MHD_HTTP_OK, picture, "image/jpeg");
}

// The library calls this several times for one request: first with the headers only, then for each
// piece of the body, and at last with a size of 0. Only that last call queues an answer; returning
// MHD_YES before it asks for more.
MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                    const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* d = static_cast<OnvifDevice::Impl*>(cls);
    auto* pending = static_cast<Pending*>(*con_cls);
    if (!pending) {
        *con_cls = pending = new Pending;
        return MHD_YES;
    }
    // Setting the size to 0 tells the library that the piece was used; otherwise it would offer
    // the same bytes again. The pieces of an oversized body are taken too, and the refusal waits
    // for the last call.
    if (*upload_data_size) {
        if (pending->body.size() + *upload_data_size > kMaxRequest)
            pending->too_large = true;
        else
            pending->body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (pending->too_large)
        return Queue(c, MHD_HTTP_CONTENT_TOO_LARGE, "", nullptr);
    // --- network settings, reboot and snapshots
    if (method && std::strcmp(method, "GET") == 0 && url && std::string_view(url).starts_with(kSnapshotPathPrefix))
        return Request(*d, c, url, {}).ServeSnapshot();
    // --- end of network settings, reboot and snapshots
    if (!method || std::strcmp(method, "POST") != 0)
        return Queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, "", nullptr);
    // The text is moved out of Pending, but Pending itself stays with the connection until
    // OnCompleted.
    Request request(*d, c, url ? url : "/", std::move(pending->body));
    return request.Serve();
}

// Runs when a request ends in whatever way, an aborted connection included, so the collected body
// is freed even if no answer was made. Deleting a null pointer is harmless.
void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    delete static_cast<Pending*>(*con_cls);
    *con_cls = nullptr;
}

}  // namespace

std::vector<OnvifProfileSpec> OnvifProfiles(int count, OnvifVideoCodec video, OnvifAudioCodec audio)
{
    static constexpr struct {
        int width, height, kbps;
        const char* name;
    } kSizes[] = {{1920, 1080, 4096, "MainStream"}, {640, 360, 768, "SubStream"}, {352, 288, 384, "ThirdStream"}};
    std::vector<OnvifProfileSpec> out;
    for (int i = 0; i < count; ++i) {
        OnvifProfileSpec p;
        // Profiles past the table reuse its last size under a numbered name: i = 3 gives
        // Profile_4, 352 by 288, called Stream4. A count of 0 or less gives an empty list.
        const auto& s = kSizes[std::min<size_t>(size_t(i), std::size(kSizes) - 1)];
        p.token = "Profile_" + std::to_string(i + 1);
        p.name = i < int(std::size(kSizes)) ? s.name : "Stream" + std::to_string(i + 1);
        p.video = video;
        p.width = s.width;
        p.height = s.height;
        p.bitrate_kbps = s.kbps;
        p.audio = audio;
        out.push_back(p);
    }
    return out;
}

std::vector<OnvifProfileSpec> OnvifCameraProfiles(int count)
{
    // Starts from the plain profiles and changes the first two only; the size checks keep a count
    // of 0 or 1 from reaching past the end. A third profile stays as OnvifProfiles made it.
    std::vector<OnvifProfileSpec> out = OnvifProfiles(count);
    if (out.size() > 0)
        out[0].audio = OnvifAudioCodec::PCMU;
    if (out.size() > 1) {
        out[1].video = OnvifVideoCodec::H265;
        out[1].audio = OnvifAudioCodec::PCMA;
    }
    return out;
}

std::vector<std::string> OnvifScopes(const OnvifInformation& information)
{
    // Model and manufacturer are free text inside a URI. Scopes are sent as a list separated by
    // spaces, so an unencoded space would cut one scope in two.
    return {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/Network_Video_Transmitter",
            "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/hardware/" + platform::PercentEncode(information.model),
            "onvif://www.onvif.org/name/" + platform::PercentEncode(information.manufacturer), "onvif://www.onvif.org/location/"};
}

OnvifDevice::Impl::Impl(OnvifOptions o) : opt(std::move(o))
{
    // The defaults are filled in before the copies below are made. opt then remains the device as
    // configured, while encoders, presets, imaging and the like are its working state. Profile()
    // and the login checks read opt without the lock, so it must not change while requests are
    // served.
    if (opt.profiles.empty())
        opt.profiles = OnvifProfiles(1);
    if (opt.scopes.empty())
        opt.scopes = OnvifScopes(opt.information);
    clock_offset_s = opt.clock_offset_s;
    time_zone = opt.time_zone;
    encoders = opt.profiles;
    // Has to come before the presets are copied, since it may write to the options.
    PtzDefaults(&opt);
    presets = opt.presets;
    // --- image and overlay settings
    imaging = opt.imaging;
    osds = opt.osds;
    modules = opt.analytics_modules;
    rules = opt.rules;
    masks = opt.masks;
    // --- network settings, reboot and snapshots
    network = opt.network;
}

OnvifProfileSpec OnvifDevice::Encoder(size_t profile) const { return impl_->EncoderProfile(profile); }

OnvifProfileSpec OnvifDevice::Impl::EncoderProfile(size_t i) const
{
    // Prefers the working settings over the configured ones. An index that neither list has makes
    // at() throw.
    std::lock_guard<std::mutex> lock(mu);
    return i < encoders.size() ? encoders[i] : opt.profiles.at(i);
}

// Takes no lock itself: CheckToken and ClockNow call it with mu held, and locking that mutex a
// second time would deadlock.
int64_t OnvifDevice::Impl::Now() const { return int64_t(std::time(nullptr)) + clock_offset_s; }

std::string OnvifDevice::Impl::Origin() const
{
    // xaddr_host changes only what is written into addresses, not where the device listens. The
    // port is the one Start found bound, so the result is of use only after Start.
    const std::string& host = opt.xaddr_host.empty() ? opt.address : opt.xaddr_host;
    return (opt.tls_cert_pem.empty() ? "http://" : "https://") + host + ":" + std::to_string(port.load());
}

std::string OnvifDevice::Impl::XAddr(Ns service) const { return Origin() + brevicam::Entry(service).default_path; }

const OnvifProfileSpec* OnvifDevice::Impl::Profile(std::string_view token) const
{
    // The pointer leads into opt.profiles and stays valid as long as that vector is not changed;
    // ServeSnapshot also derives the index from it.
    for (const OnvifProfileSpec& p : opt.profiles)
        if (p.token == token)
            return &p;
    return nullptr;
}

std::string OnvifDevice::Impl::StreamUri(const OnvifProfileSpec& p) const
{
    // An address given in the options is used as it stands. Otherwise it is made from the host,
    // port 554 and the token; nothing in this class listens there.
    if (!p.stream_uri.empty())
        return p.stream_uri;
    const std::string& host = opt.xaddr_host.empty() ? opt.address : opt.xaddr_host;
    return "rtsp://" + host + ":554/" + p.token;
}

OnvifDevice::OnvifDevice(OnvifOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop may already have been called by the owner, so it has to bear a second call; the daemon
// pointer it clears is what guards against stopping that twice.
OnvifDevice::~OnvifDevice() { Stop(); }

bool OnvifDevice::Start(std::string* error)
{
    Impl& d = *impl_;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(d.opt.port);
    // Only a numeric IPv4 address is accepted; a host name fails here.
    if (inet_pton(AF_INET, d.opt.address.c_str(), &addr.sin_addr) != 1) {
        *error = "bad ONVIF address " + d.opt.address;
        return false;
    }
    // The seed for the Digest nonces is a member because the library goes on using the buffer for
    // as long as the daemon runs.
    d.digest_random.resize(32);
    if (RAND_bytes(d.digest_random.data(), int(d.digest_random.size())) != 1) {
        *error = "no random bytes for HTTP Digest nonces";
        return false;
    }
    {
        // Cleared before the daemon can accept anything, so that a device started again after Stop
        // does not drop its held requests at once.
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = false;
    }
    // The certificate alone decides on TLS. A missing key is then an error, so the port never
    // falls back to plain HTTP.
    const bool tls = !d.opt.tls_cert_pem.empty();
    if (tls && (d.opt.tls_key_pem.empty() || MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)) {
        *error = "no TLS for the ONVIF port (a key is missing or libmicrohttpd has no TLS)";
        return false;
    }
    // Without TLS the two options name nothing (an empty array ends the list).
    MHD_OptionItem tls_options[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(d.opt.tls_cert_pem.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(d.opt.tls_key_pem.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    // A thread for each connection is what allows Wait and HeldBySilence to block. The options are
    // variadic, so their types must be exactly what the library reads: unsigned for the limits,
    // size_t before the random buffer. Without TLS the array is passed from its third item on,
    // which is the end mark.
    d.daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | (tls ? MHD_USE_TLS : 0), 0, nullptr,
        nullptr, &OnAccess, &d, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_LIMIT, 64u,
        MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_DIGEST_AUTH_RANDOM, d.digest_random.size(),
        d.digest_random.data(), MHD_OPTION_NONCE_NC_SIZE, 1000u, MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
        MHD_OPTION_ARRAY, tls ? tls_options : tls_options + 2, MHD_OPTION_END);
    if (!d.daemon) {
        *error = "cannot open the ONVIF port " + std::to_string(d.opt.port);
        return false;
    }
    // With port 0 the system picks the port, so the real number is read back from the listening
    // socket for Origin() and port().
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d.daemon, MHD_DAEMON_INFO_LISTEN_FD);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (info && ::getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        d.port = ntohs(bound.sin_port);
    return true;
}

// The flag and the notification must come before the daemon is stopped: its stop joins the
// connection threads, and one held by a silence or a scripted fault would otherwise never return.
// The mutex is released by then, because those threads need it to wake up.
void OnvifDevice::Stop()
{
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
    }
    d.cv.notify_all();
    if (d.daemon)
        MHD_stop_daemon(d.daemon);  // joins every connection thread
    d.daemon = nullptr;
    StopEventPoster(d);
}

uint16_t OnvifDevice::port() const { return impl_->port.load(); }

const OnvifOptions& OnvifDevice::options() const { return impl_->opt; }

void OnvifDevice::SetFault(const std::string& operation, OnvifFault fault)
{
    // Replaces an earlier fault of the same operation together with what was left of its count.
    // The name "*" stands for all operations.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults[operation] = fault;
}

void OnvifDevice::ClearFaults()
{
    // A request already held or delayed works on its own copy of the fault and is not released by
    // this.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
}

std::vector<OnvifRequestLog> OnvifDevice::Requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

void OnvifDevice::ClearRequests()
{
    // The recorded PTZ calls go with the requests; the snapshot log is left alone.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log.clear();
    impl_->ptz_calls.clear();
}

int64_t OnvifDevice::ClockNow() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->Now();
}

std::string OnvifDevice::TimeZone() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->time_zone;
}

void OnvifDevice::SetClock(int64_t utc, const std::string& zone)
{
    // Stores the distance from the host's clock, not the time itself, so the device's clock runs
    // on: a utc one hour ahead gives 3600. CheckToken judges tokens by the new time from then on.
    // An empty zone leaves the present one.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->clock_offset_s = utc - int64_t(std::time(nullptr));
    if (!zone.empty())
        impl_->time_zone = zone;
}

void OnvifDevice::SetSilent(bool silent)
{
    {
        // Ending the silence also cancels what remains of a reboot's, or HeldBySilence would go on
        // holding requests until that deadline. The notification then wakes the held ones, which
        // are dropped, while new ones are answered.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->silent = silent;
        if (!silent)
            impl_->reboot_silence_until = {};
    }
    impl_->cv.notify_all();
}

}  // namespace devsim
