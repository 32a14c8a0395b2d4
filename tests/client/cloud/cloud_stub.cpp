/*
 * Runs an HTTP or HTTPS server on libmicrohttpd's own thread and shares two containers with the
 * test thread under one mutex: scripted replies go in, recorded requests come out. For a request,
 * libmicrohttpd calls LogUri, then Access repeatedly as headers and body arrive, then Completed; a
 * Pending object in the per-request state pointer ties these calls together. The rest is a socket
 * that listens without accepting, query decoding, and certificates built by a chain of openssl
 * commands that depend on each other's output files.
 */
#include "cloud_stub.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "system/text.h"

namespace testsupport {

namespace {

// One request while it arrives.
struct Pending {
    std::string target;
    std::string body;
    bool started = false;
};

// Compresses in a single call and returns an empty string on failure. Window bits 15 is zlib's
// largest window; adding 16 selects the gzip wrapper instead of the zlib one.
std::string Gzip(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // Z_FINISH with a buffer sized by deflateBound lets one call do all the work, so any result
    // but Z_STREAM_END counts as failure.
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

// A body that breaks off: the whole length is announced, only the first
// bytes are sent.
struct CutBody {
    std::string bytes;
    size_t cut = 0;
};

// libmicrohttpd passes in pos the number of body bytes already delivered. With cut = 10 the first
// call, at pos 0, copies 10 bytes; the next, at pos 10, returns the error code, which closes the
// connection short of the announced length.
ssize_t ReadCutBody(void* cls, uint64_t pos, char* buf, size_t max)
{
    const auto* body = static_cast<const CutBody*>(cls);
    if (pos >= body->cut)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    const size_t n = std::min<size_t>(max, body->cut - size_t(pos));
    std::memcpy(buf, body->bytes.data() + pos, n);
    return ssize_t(n);
}

// Called by libmicrohttpd once the response is released, so the body outlives the Access call that
// allocated it.
void FreeCutBody(void* cls) { delete static_cast<CutBody*>(cls); }

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<StubRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

}  // namespace

struct CloudStubCallbacks {
    // Runs before the request is parsed further and sees the target with its query still attached
    // and encoded, which the URL passed to Access no longer has. The returned pointer is what
    // Access finds in *state.
    static void* LogUri(void*, const char* uri, MHD_Connection*)
    {
        auto* p = new Pending;
        p->target = uri ? uri : "";
        return p;
    }

    // Also runs when a request is aborted, so Pending is freed even if Access never reached its
    // reply.
    static void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
    {
        delete static_cast<Pending*>(*state);
        *state = nullptr;
    }

    static MHD_Result Access(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* upload_data, size_t* upload_size, void** state)
    {
        auto* self = static_cast<CloudStub*>(cls);
        auto* p = static_cast<Pending*>(*state);
        if (!p)
            return MHD_NO;
        // The first call comes with the headers only. Returning MHD_YES without queuing a response
        // asks for the body.
        if (!p->started) {
            p->started = true;
            return MHD_YES;
        }
        // Body data may come in several chunks. Setting the size to zero reports the chunk as
        // consumed; otherwise libmicrohttpd would offer the same bytes again.
        if (*upload_size) {
            p->body.append(upload_data, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        StubRequest r;
        r.method = method ? method : "";
        r.target = p->target;
        // For "/a?x=1" q is 2, giving path "/a" and query "x=1". Without a "?" q is npos, and
        // substr then takes the whole target as the path.
        const size_t q = r.target.find('?');
        r.path = r.target.substr(0, q);
        r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
        r.body = std::move(p->body);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &r);

        StubReply reply{200, R"({"code":0})", false};
        {
            // Held just long enough to take one reply, so compression below does not block the
            // test thread.
            std::lock_guard lock(self->mutex_);
            if (!self->replies_.empty()) {
                reply = std::move(self->replies_.front());
                self->replies_.pop_front();
            }
        }
        const bool gzip = reply.gzip && r.Header("Accept-Encoding").find("gzip") != std::string::npos;
        std::string bytes = gzip ? Gzip(reply.body) : reply.body;
        {
            // Recorded before the response is queued, so a client that has its answer can already
            // find the request in Requests().
            std::lock_guard lock(self->mutex_);
            self->requests_.push_back(std::move(r));
        }
        MHD_Response* response = nullptr;
        if (reply.cut_after) {
            // The cut counts bytes as sent, so after compression it applies to the gzip data.
            // Clamping it keeps ReadCutBody inside the buffer.
            const size_t cut = std::min(*reply.cut_after, bytes.size());
            const size_t size = bytes.size();
            response = MHD_create_response_from_callback(size, 4096, ReadCutBody, new CutBody{std::move(bytes), cut},
                                                         FreeCutBody);
        } else {
            // bytes is a local that dies on return while the response is sent later, hence the
            // copy.
            response = MHD_create_response_from_buffer(bytes.size(), bytes.data(), MHD_RESPMEM_MUST_COPY);
        }
        for (const auto& [name, value] : reply.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        if (gzip)
            MHD_add_response_header(response, "Content-Encoding", "gzip");
        // Has to follow the loop above, since it looks for a Content-Type the script may have
        // added.
        if (!MHD_get_response_header(response, "Content-Type"))
            MHD_add_response_header(response, "Content-Type", "application/json;charset=UTF-8");
        const MHD_Result rc = MHD_queue_response(connection, reply.status, response);
        // Drops only this function's reference; the queued response keeps its own until it is
        // sent.
        MHD_destroy_response(response);
        return rc;
    }
};

// With repeated headers the first one received wins.
std::string StubRequest::Header(const std::string& name) const
{
    for (const auto& [k, v] : headers)
        if (platform::IEquals(k, name))
            return v;
    return {};
}

// addr leaves the port at zero, so the system picks a free one, read back afterwards. If the
// daemon fails to start, daemon_ stays null and port_ 0. The callbacks hold this, so the object
// must stay at its address. The PEM pointers come from the member tls_, which outlives the daemon.
CloudStub::CloudStub(std::optional<StubTls> tls) : tls_(std::move(tls))
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
    if (tls_) {
        flags |= MHD_USE_TLS;
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &CloudStubCallbacks::Access, this, MHD_OPTION_SOCK_ADDR,
                                   &addr, MHD_OPTION_URI_LOG_CALLBACK, &CloudStubCallbacks::LogUri, this,
                                   MHD_OPTION_NOTIFY_COMPLETED, &CloudStubCallbacks::Completed, this,
                                   MHD_OPTION_HTTPS_MEM_KEY, tls_->key_pem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                                   tls_->cert_pem.c_str(), MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    } else {
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &CloudStubCallbacks::Access, this, MHD_OPTION_SOCK_ADDR,
                                   &addr, MHD_OPTION_URI_LOG_CALLBACK, &CloudStubCallbacks::LogUri, this,
                                   MHD_OPTION_NOTIFY_COMPLETED, &CloudStubCallbacks::Completed, this,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    }
    if (daemon_)
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
}

CloudStub::~CloudStub()
{
    // Stops the server thread before the mutex and containers it uses are destroyed.
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

void CloudStub::Reply(StubReply reply)
{
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

// Returns a copy, so the caller can examine it while the server thread goes on recording.
std::vector<StubRequest> CloudStub::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t CloudStub::Count() const
{
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Drops replies not yet used as well as the records, so script new replies after this call.
void CloudStub::Clear()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
    replies_.clear();
}

// Nothing calls accept: the kernel itself completes connections for a listening socket, within the
// backlog. getsockname overwrites addr with the chosen port; if any step fails, port_ stays 0.
SilentServer::SilentServer()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::string PercentDecode(const std::string& text)
{
    using platform::HexDigit;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, "A". An incomplete or non-hex escape such as "%4" or "%zz"
        // is kept literally.
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // Using <= keeps an empty last item: "a=1&" yields ("a", "1") and then ("", ""). An empty
    // query yields no pairs.
    while (start <= query.size() && !query.empty()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string item = query.substr(start, end - start);
        // Splitting comes before decoding, so an encoded "&" or "=" stays within its name or
        // value. Only the first "=" splits: "a=b=c" gives "a" and "b=c".
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(PercentDecode(item), "");
        else
            pairs.emplace_back(PercentDecode(item.substr(0, eq)), PercentDecode(item.substr(eq + 1)));
        start = end + 1;
    }
    return pairs;
}

namespace {

// The ca, server and other sections are picked by name through -extensions; the subject names in
// them decide which hosts a certificate is valid for.
const char kOpensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Talvoro test
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1,DNS:localhost
[other]
basicConstraints = CA:FALSE
subjectAltName = DNS:other.example
)";

// Runs in cwd, which is why the callers can use bare file names.
bool Openssl(std::vector<std::string> args, const std::string& cwd)
{
    args.insert(args.begin(), "openssl");
    const RunResult r = Run(args, cwd);
    return r.status == 0;
}

// An EC key and a certificate request in the folder, named stem.key and
// stem.csr.
bool MakeRequest(const std::string& dir, const std::string& stem, const std::string& subject)
{
    return Openssl({"req", "-new", "-config", "openssl.cnf", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", stem + ".key", "-out", stem + ".csr",
                    "-subj", subject},
                   dir);
}

// Needs stem.csr from MakeRequest and the CA's files to exist already. The extensions come from
// the named config section, not from the request.
bool SignWithCa(const std::string& dir, const std::string& stem, const std::string& section, const char* serial)
{
    return Openssl({"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", serial,
                    "-days", "2", "-extfile", "openssl.cnf", "-extensions", section, "-out", stem + ".pem"},
                   dir);
}

StubTls Load(const TempDir& dir, const std::string& stem)
{
    return {ReadFileText(dir.file(stem + ".pem")), ReadFileText(dir.file(stem + ".key"))};
}

}  // namespace

TestCertificates::TestCertificates()
{
    const std::string d = dir_.path();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_.file("openssl.cnf")) << kOpensslConfig;
    // The CA must come first, since both signing steps use it. The && chain stops at the first
    // command that fails, leaving the public certificate members and ca_file_ empty.
    made_ = Openssl({"req", "-x509", "-config", "openssl.cnf", "-extensions", "ca", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                     "-subj", "/CN=Talvoro test CA"},
                    d) &&
            MakeRequest(d, "server", "/CN=127.0.0.1") && SignWithCa(d, "server", "server", "2") &&
            MakeRequest(d, "other", "/CN=other.example") && SignWithCa(d, "other", "other", "3") &&
            Openssl({"req", "-x509", "-config", "openssl.cnf", "-extensions", "server", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-noenc", "-keyout", "self.key", "-out", "self.pem", "-days",
                     "2", "-subj", "/CN=127.0.0.1"},
                    d);
    if (!made_)
        return;
    ca_file_ = dir_.file("ca.pem");
    server = Load(dir_, "server");
    self_signed = Load(dir_, "self");
    other_name = Load(dir_, "other");
    made_ = !server.cert_pem.empty() && !self_signed.key_pem.empty() && !other_name.cert_pem.empty();
}

}  // namespace testsupport
