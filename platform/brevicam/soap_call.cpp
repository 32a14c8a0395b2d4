// One SOAP exchange: the envelope with its UsernameToken, the HTTP POST
// over libcurl, and the reading of the answer envelope.
#include "soap_call.h"

#include "auth_memory.h"
#include "onvif_ops.h"
#include "soap_security.h"
#include "system/curl_easy.h"
#include "system/secret_box.h"
#include "system/text.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

struct OnvifCancel {
    std::mutex mu;
    bool cancelled = false;
    std::vector<int> sockets;  // of the calls under way
};

OnvifCancel* onvif_cancel_new() { return new (std::nothrow) OnvifCancel; }

void onvif_cancel_free(OnvifCancel* cancel) { delete cancel; }

void onvif_cancel(OnvifCancel* cancel)
{
    if (!cancel)
        return;
    std::lock_guard<std::mutex> lock(cancel->mu);
    cancel->cancelled = true;
    // The socket stays open (its call closes it): only its traffic ends.
    for (int fd : cancel->sockets)
        ::shutdown(fd, SHUT_RDWR);
}

void onvif_cancel_reset(OnvifCancel* cancel)
{
    if (!cancel)
        return;
    std::lock_guard<std::mutex> lock(cancel->mu);
    cancel->cancelled = false;
}

namespace brevicam {

namespace {

// libcurl's socket hooks for a call with a cancel record: every socket is
// listed while open, so that a cancel can shut it; closing goes through
// the record's mutex, so a listed descriptor is always the call's own.
curl_socket_t OpenCancellableSocket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto* cancel = static_cast<OnvifCancel*>(user);
    std::lock_guard<std::mutex> lock(cancel->mu);
    if (cancel->cancelled)
        return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0)
        cancel->sockets.push_back(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int CloseCancellableSocket(void* user, curl_socket_t fd)
{
    auto* cancel = static_cast<OnvifCancel*>(user);
    std::lock_guard<std::mutex> lock(cancel->mu);
    std::erase(cancel->sockets, fd);
    return ::close(fd);
}

bool Cancelled(OnvifCancel* cancel)
{
    if (!cancel)
        return false;
    std::lock_guard<std::mutex> lock(cancel->mu);
    return cancel->cancelled;
}

constexpr int kConnectTimeoutMs = 3000;
constexpr int kTimeoutMs = 8000;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Clears what the last exchange left in the descriptor.
void ResetOutcome(OnvifRequestDescriptor* d)
{
    d->auth_refused = 0;
    d->time_refused = 0;
    d->http_status = 0;
    d->unreachable = 0;
    d->fault_subcode[0] = '\0';
    d->error[0] = '\0';
    d->tls_seen[0] = '\0';
}

// What one exchange accepts of the camera's certificate (the descriptor's
// https fields), and the fingerprint of one the CAs did not vouch for.
struct TlsCheck {
    std::string host;
    std::string pin;
    bool first_use = false;
    std::string seen;
    // Digest was offered in some answer of the exchange.
    bool digest_offered = false;
    // Set up: a plain connection to a device that offered Digest before,
    // which must not get Basic.
    bool no_basic = false;
    // The answer being read: its status and the schemes it offers.
    int status = 0;
    bool answer_digest = false, answer_basic = false;
    bool downgrade = false;  // a 401 offering Basic alone: the exchange was stopped
};

// Notes the schemes of WWW-Authenticate headers (the first challenge of
// each: devices send one header per scheme). With both schemes allowed,
// libcurl sends each request whole and answers a challenge by itself, so
// a 401 that offers Basic alone where it must not get it stops the
// exchange at its last header, before libcurl can answer it.
size_t NoteAuthOffers(char* text, size_t size, size_t count, void* user)
{
    auto* t = static_cast<TlsCheck*>(user);
    const std::string_view line(text, size * count);
    constexpr std::string_view kName = "www-authenticate:";
    if (line.starts_with("HTTP/")) {
        const size_t space = line.find(' ');
        t->status = 0;
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), t->status);
        t->answer_digest = t->answer_basic = false;
    } else if (line.size() > kName.size() && platform::IEquals(line.substr(0, kName.size()), kName)) {
        std::string_view value = line.substr(kName.size());
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        const std::string_view scheme = value.substr(0, value.find_first_of(" \t\r\n,"));
        t->answer_digest = t->answer_digest || platform::IEquals(scheme, "digest");
        t->answer_basic = t->answer_basic || platform::IEquals(scheme, "basic");
        t->digest_offered = t->digest_offered || t->answer_digest;
    } else if (line == "\r\n" || line == "\n") {
        if (t->no_basic && t->status == 401 && t->answer_basic && !t->answer_digest) {
            t->downgrade = true;
            return 0;
        }
    }
    return size * count;
}

std::string Fingerprint(X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1)
        return {};
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

// The chain against the system's CAs and the name against the camera's
// address; else the pinned fingerprint; else, on first use, any.
int VerifyCamera(X509_STORE_CTX* store, void* arg)
{
    auto* t = static_cast<TlsCheck*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf)
        return 0;
    if (X509_verify_cert(store) == 1) {
        const bool named = X509_check_ip_asc(leaf, t->host.c_str(), 0) == 1 ||
                           X509_check_host(leaf, t->host.c_str(), t->host.size(), 0, nullptr) == 1;
        if (named)
            return 1;
    }
    t->seen = Fingerprint(leaf);
    const bool taken = !t->seen.empty() && (t->pin.empty() ? t->first_use : t->seen == t->pin);
    X509_STORE_CTX_set_error(store, taken ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
    return taken ? 1 : 0;
}

// The check above takes the place of libcurl's own (switched off), so
// that a self-signed camera can be pinned.
CURLcode SetUpTls(CURL*, void* ssl_ctx, void* arg)
{
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &VerifyCamera, arg);
    return CURLE_OK;
}

// The set-up every HTTP exchange with a camera shares: no redirects, no
// proxy, no signals, the descriptor's time-outs, the answer collected up
// to limit bytes, the account and the cancel record's socket hooks. False
// when the camera's certificate could not be checked (a libcurl without
// OpenSSL): nothing may go out then.
bool SetUpHttp(CURL* c, const OnvifRequestDescriptor& d, const std::string& url, size_t limit,
               platform::CappedReply* reply, TlsCheck* tls)
{
    reply->limit = limit;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // A camera reached over TLS is never asked in the clear, nor the other way.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, d.https ? "https" : "http");
    if (d.https) {
        tls->host = std::string(FieldText(d.ip));
        tls->pin = std::string(FieldText(d.tls_pin));
        tls->first_use = d.tls_first_use != 0;
        if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &SetUpTls) != CURLE_OK ||
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, tls) != CURLE_OK)
            return false;
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Cameras sit on the local network; a proxy from the environment must
    // not see their requests or credentials.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(d.connect_timeout_ms > 0 ? d.connect_timeout_ms : kConnectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(d.timeout_ms > 0 ? d.timeout_ms : kTimeoutMs));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, platform::CappedReply::Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &NoteAuthOffers);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, tls);
    const std::string user(FieldText(d.user));
    if (!user.empty()) {
        // With two schemes allowed libcurl sends the first request whole,
        // without HTTP credentials, and picks Digest from the challenge
        // whenever it is offered; Basic goes out only when it is all the
        // device offers, and in clear only to a device that never offered
        // Digest (NoteAuthOffers stops the others). Digest alone would make
        // libcurl send a POST's first pass without its body, which a device
        // that no longer asks for HTTP authentication answers as it stands.
        // libcurl keeps copies of both texts.
        const std::string password(FieldText(d.password));
        tls->no_basic = !d.https && DigestOffered("http", FieldText(d.ip), d.port);
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_DIGEST | CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    if (d.cancel) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenCancellableSocket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, d.cancel);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &CloseCancellableSocket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, d.cancel);
    }
    return true;
}

// Runs an exchange SetUpHttp prepared: false with the descriptor's error
// set when no HTTP answer came (too_large names an answer past the limit).
bool PerformHttp(CURL* c, OnvifRequestDescriptor* d, const platform::CappedReply& reply, const TlsCheck& tls,
                 const char* too_large, long* status)
{
    *status = 0;
    if (Cancelled(d->cancel)) {
        SetError(d, "cancelled");
        return false;
    }
    const CURLcode rc = curl_easy_perform(c);
    CopyText(d->tls_seen, tls.seen);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    d->http_status = int(*status);
    if (rc != CURLE_OK && tls.downgrade) {
        (void)BasicAllowed("http", FieldText(d->ip), d->port, false);  // logs the refusal
        d->auth_refused = 1;
        SetError(d, "the device asks for Basic after it offered Digest: refused as a downgrade");
        return false;
    }
    if (rc != CURLE_OK) {
        curl_off_t connected = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
        d->unreachable = rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && connected == 0) ? 1 : 0;
        if (Cancelled(d->cancel))
            SetError(d, "cancelled");
        else if (reply.overflow || rc == CURLE_FILESIZE_EXCEEDED)
            SetError(d, too_large);
        else
            SetError(d, curl_easy_strerror(rc));  // fixed texts: no address, no credential
        return false;
    }
    const std::string_view host = FieldText(d->ip);
    if (tls.digest_offered)
        NoteDigestOffered("http", host, d->port);
    return true;
}

// Posts text; false with the descriptor's error set when no HTTP answer came.
bool Post(OnvifRequestDescriptor* d, const std::string& url, const std::string& action, const std::string& text,
          HttpAnswer* answer)
{
    platform::CurlEasy h;
    if (!h.curl) {
        SetError(d, "no HTTP handle");
        return false;
    }
    const std::string content_type = "Content-Type: application/soap+xml; charset=utf-8; action=\"" + action + "\"";
    h.headers = curl_slist_append(h.headers, content_type.c_str());
    // No "Expect: 100-continue" round trip; devices answer it unevenly.
    h.headers = curl_slist_append(h.headers, "Expect:");
    platform::CappedReply reply;
    TlsCheck tls;
    CURL* c = h.curl;
    if (!SetUpHttp(c, *d, url, xml::kMaxDocument, &reply, &tls)) {
        SetError(d, "no certificate check");
        return false;
    }
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(text.size()));
    if (!PerformHttp(c, d, reply, tls, "the answer is too large", &answer->status))
        return false;
    answer->body = std::move(reply.body);
    return true;
}

// Characters an address path may hold as it is.
bool PathSafe(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return false;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}#", ch))
            return false;
    }
    return true;
}

bool HostSafe(std::string_view host)
{
    if (host.empty())
        return false;
    for (char ch : host) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '-' || ch == ':' || ch == '_' || ch == '%';
        if (!ok)
            return false;
    }
    return true;
}

std::string Origin(const OnvifRequestDescriptor& d, int port)
{
    const std::string_view host = FieldText(d.ip);
    const std::string shown = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
    return (d.https ? "https://" : "http://") + shown + ":" + std::to_string(port > 0 ? port : (d.https ? 443 : 80));
}

const OnvifServiceAddress* CapabilityOf(const OnvifCapabilities& c, Ns service)
{
    switch (service) {
    case Ns::Device: return &c.device;
    case Ns::Media: return &c.media;
    case Ns::Media2: return &c.media2;
    case Ns::Imaging: return &c.imaging;
    case Ns::Ptz: return &c.ptz;
    case Ns::Events: return &c.events;
    case Ns::Analytics: return &c.analytics;
    default: return nullptr;
    }
}

// True when value (a QName "ter:NotAuthorized") names a refusal of the
// credentials: the ONVIF NotAuthorized subcode or WS-Security's
// FailedAuthentication.
bool IsAuthRefusal(std::string_view value)
{
    const std::string v(value);
    const std::string_view local = xml::LocalName(v.c_str());
    return local == "NotAuthorized" || local == "FailedAuthentication";
}

bool LocalNameIs(std::string_view value, std::string_view name)
{
    const std::string v(value);
    return xml::LocalName(v.c_str()) == name;
}

void ReadFault(const tinyxml2::XMLElement* fault, FaultInfo* info)
{
    // SOAP 1.2: Code/Value, then Subcode/Value nested to any depth (the
    // parser's depth limit bounds the walk).
    bool expired = false;
    auto take = [&](std::string_view value) {
        if (value.empty())
            return;
        info->subcode = std::string(value);
        if (IsAuthRefusal(value))
            info->not_authorized = true;
        expired = expired || LocalNameIs(value, "MessageExpired");
    };
    for (const tinyxml2::XMLElement* code = xml::Child(fault, "Code"); code; code = xml::Child(code, "Subcode"))
        take(xml::Text(xml::Child(code, "Value")));
    // SOAP 1.1, which some devices still answer with.
    take(xml::Text(xml::Child(fault, "faultcode")));
    // Only the code counts: reason texts are free words in any language,
    // and "created" or "time" in them says nothing of the token's age. The
    // caller tells a clock from a password by reading the clock again.
    info->time_refused = expired;
    if (info->time_refused)
        info->not_authorized = true;
}

}  // namespace

void SetError(OnvifRequestDescriptor* d, const char* text) { CopyText(d->error, text ? text : ""); }

bool ServiceUrl(const OnvifRequestDescriptor& d, Ns service, std::string* url)
{
    if (!HostSafe(FieldText(d.ip)))
        return false;
    const std::string_view extra = FieldText(d.extra_path);
    if (!extra.empty()) {
        if (!PathSafe(extra))
            return false;
        *url = Origin(d, d.port) + std::string(extra);
        return true;
    }
    if (service == Ns::Device && d.device_address[0]) {
        // The caller's own device service address, used as it is.
        const std::string_view address = FieldText(d.device_address);
        if (!address.starts_with("http://") && !address.starts_with("https://"))
            return false;
        if (address.find('@') != std::string_view::npos)
            return false;  // credentials never travel in an address
        for (char ch : address)
            if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7F)
                return false;
        *url = std::string(address);
        return true;
    }
    const OnvifServiceAddress* cap = CapabilityOf(d.capabilities, service);
    if (cap && cap->path[0]) {
        const std::string_view path = FieldText(cap->path);
        if (!PathSafe(path))
            return false;
        *url = Origin(d, cap->port > 0 ? cap->port : d.port) + std::string(path);
        return true;
    }
    const char* path = Entry(service).default_path;
    if (!path)
        return false;
    *url = Origin(d, d.port) + path;
    return true;
}

bool SubscriptionUrl(const OnvifRequestDescriptor& d, std::string* url)
{
    // The reference gives port and path; the request goes to the device's
    // address text all the same.
    OnvifServiceAddress where{};
    if (!HostSafe(FieldText(d.ip)) || !ops::SplitXAddr(FieldText(d.subscription_address), &where) ||
        !PathSafe(FieldText(where.path)))
        return false;
    *url = Origin(d, where.port) + std::string(FieldText(where.path));
    return true;
}

Envelope ReadEnvelope(std::string_view body, const char* operation, tinyxml2::XMLDocument& doc,
                      const tinyxml2::XMLElement** response, FaultInfo* fault)
{
    switch (xml::Parse(doc, body)) {
    case xml::ParseResult::Ok: break;
    case xml::ParseResult::TooLarge: return Envelope::TooLarge;
    case xml::ParseResult::Doctype: return Envelope::Doctype;
    case xml::ParseResult::Malformed: return Envelope::Malformed;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (xml::LocalName(root->Name()) != "Envelope")
        return Envelope::Malformed;
    const tinyxml2::XMLElement* first = xml::FirstElement(xml::Child(root, "Body"));
    if (!first)
        return Envelope::Unexpected;
    if (xml::LocalName(first->Name()) == "Fault") {
        ReadFault(first, fault);
        return Envelope::Fault;
    }
    const std::string expected = std::string(operation) + "Response";
    if (xml::LocalName(first->Name()) != expected)
        return Envelope::Unexpected;
    *response = first;
    return Envelope::Response;
}

bool Exchange(OnvifRequestDescriptor* d, Ns service, const char* operation,
              const std::function<void(xml::Writer&)>& write_body, tinyxml2::XMLDocument& doc,
              const tinyxml2::XMLElement** response, const Addressing* addressing)
{
    ResetOutcome(d);
    std::string url;
    if (addressing && addressing->to_subscription) {
        if (!SubscriptionUrl(*d, &url)) {
            SetError(d, "no usable subscription address");
            return false;
        }
    } else if (!ServiceUrl(*d, service, &url)) {
        SetError(d, "no usable service address");
        return false;
    }
    const Ns element = addressing ? addressing->element : service;

    xml::Writer w;
    w.Declaration();
    w.Open(Ns::Soap, "Envelope");
    w.Declare(Ns::Soap);
    w.Declare(service);
    w.Declare(Ns::Schema);
    if (element != service)
        w.Declare(element);
    if (addressing)
        w.Declare(Ns::Addressing);
    const std::string_view user = FieldText(d->user);
    if (!user.empty() || addressing)
        w.Open(Ns::Soap, "Header");
    if (addressing) {
        w.Element(Ns::Addressing, "Action", addressing->action);
        // To names the subscription as the device wrote its reference.
        w.Element(Ns::Addressing, "To",
                  addressing->to_subscription ? FieldText(d->subscription_address) : std::string_view(url));
    }
    if (!user.empty()) {
        std::array<uint8_t, wss::kNonceSize> nonce{};
        std::string created;
        const int64_t offset = d->clock_source ? d->clock_source->load() : d->clock_offset;
        const int64_t when = d->created != 0 ? d->created : int64_t(std::time(nullptr)) + offset;
        if (!wss::RandomNonce(&nonce) || !wss::CreatedText(when, &created)) {
            SetError(d, "no security token could be made");
            return false;
        }
        std::string digest = wss::PasswordDigest(nonce, created, FieldText(d->password));
        w.Open(Ns::Wsse, "Security");
        w.Declare(Ns::Wsse);
        w.Declare(Ns::Wsu);
        w.Attribute("s:mustUnderstand", "1");
        w.Open(Ns::Wsse, "UsernameToken");
        w.Element(Ns::Wsse, "Username", user);
        w.Open(Ns::Wsse, "Password");
        w.Attribute("Type", kPasswordDigestType);
        w.Text(digest);
        w.Close();
        w.Open(Ns::Wsse, "Nonce");
        w.Attribute("EncodingType", kBase64EncodingType);
        w.Text(platform::Base64Encode(nonce.data(), nonce.size()));
        w.Close();
        w.Element(Ns::Wsu, "Created", created);
        w.Close();  // UsernameToken
        w.Close();  // Security
    }
    if (!user.empty() || addressing)
        w.Close();  // Header
    w.Open(Ns::Soap, "Body");
    w.Open(element, operation);
    write_body(w);
    w.Close();
    w.Close();  // Body
    w.Close();  // Envelope
    if (!w.ok()) {
        SetError(d, "a request text holds characters XML cannot carry");
        return false;
    }

    HttpAnswer http;
    const std::string action = addressing ? std::string(addressing->action) : std::string(Uri(service)) + "/" + operation;
    if (!Post(d, url, action, w.str(), &http))
        return false;
    if (http.status == 401) {
        d->auth_refused = 1;
        SetError(d, "the device refused the credentials (HTTP 401)");
        return false;
    }
    FaultInfo fault;
    switch (ReadEnvelope(http.body, operation, doc, response, &fault)) {
    case Envelope::Response:
        if (http.status != 200) {
            SetError(d, "an answer with an HTTP status other than 200");
            return false;
        }
        return true;
    case Envelope::Fault:
        CopyText(d->fault_subcode, fault.subcode);
        d->auth_refused = fault.not_authorized ? 1 : 0;
        d->time_refused = fault.time_refused ? 1 : 0;
        SetError(d, fault.time_refused     ? "the device refused the token for its time"
                    : fault.not_authorized ? "the device refused the credentials"
                                           : "the device answered a fault");
        return false;
    case Envelope::TooLarge: SetError(d, "the answer is too large"); return false;
    case Envelope::Doctype: SetError(d, "the answer carries a document type"); return false;
    case Envelope::Malformed:
        SetError(d, http.status == 200 ? "the answer is not a SOAP envelope" : "the device answered an HTTP error");
        return false;
    case Envelope::Unexpected: SetError(d, "the answer is not this operation's"); return false;
    }
    return false;
}

}  // namespace brevicam

// --- network settings, reboot and snapshots: the snapshot's HTTP GET, here
// for the address checks and the HTTP set-up the SOAP requests use.
namespace brevicam {
namespace {

// Bytes a picture may have at most, whatever the caller's buffer.
constexpr size_t kMaxSnapshot = size_t(16) << 20;

}  // namespace
}  // namespace brevicam

using namespace brevicam;

int onvif_GetSnapshot(OnvifRequestDescriptor* d, const char* uri, char* buffer, int* length)
{
    if (!d || !uri || !length || *length < 0 || (!buffer && *length > 0))
        return 0;
    ResetOutcome(d);
    // The address names the port and path; the host is always the
    // descriptor's, so that the credentials go to the camera only.
    OnvifServiceAddress a{};
    if (!ops::SplitXAddr(uri, &a) || !PathSafe(FieldText(a.path)) || !HostSafe(FieldText(d->ip))) {
        SetError(d, "no snapshot address");
        return 0;
    }
    const std::string url = Origin(*d, a.port) + std::string(FieldText(a.path));
    platform::CurlEasy h;
    if (!h.curl) {
        SetError(d, "no HTTP handle");
        return 0;
    }
    platform::CappedReply reply;
    TlsCheck tls;
    CURL* c = h.curl;
    if (!SetUpHttp(c, *d, url, kMaxSnapshot, &reply, &tls)) {
        SetError(d, "no certificate check");
        return 0;
    }
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    long status = 0;
    if (!PerformHttp(c, d, reply, tls, "the picture is too large", &status))
        return 0;
    if (status == 401)
        d->auth_refused = 1;
    if (status != 200 || reply.body.empty()) {
        SetError(d, "no picture");
        return 0;
    }
    if (reply.body.size() > size_t(*length)) {
        *length = int(reply.body.size());  // what the caller must offer
        SetError(d, "the buffer is too small");
        return 0;
    }
    std::memcpy(buffer, reply.body.data(), reply.body.size());
    *length = int(reply.body.size());
    return 1;
}
// --- end of network settings, reboot and snapshots
