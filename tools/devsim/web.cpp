// The device's web port: CGI requests over HTTP/1.1 with Basic
// authorization (RFC 7617) against the device's accounts, on libmicrohttpd;
// and the CGI handler itself, which command transfer over the control
// connection shares.
//
// Answers: 401 with a Basic challenge without valid credentials; 404 for
// an unknown path; 405 for a method a path does not take; 200 with an XML
// body otherwise. Device-level failures (a bad value, an unknown channel)
// are a 200 whose body holds <statusCode> with a TARNLINK_ERR_* number, as
// callers of the device's web port expect.
#include "device_impl.h"
#include "web_text.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>

namespace devsim {

namespace {

// The most body bytes OnAccess keeps in memory for one request.
constexpr size_t kMaxBody = 64 * 1024;

std::string Status(int code)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus><statusCode>" + std::to_string(code) +
           "</statusCode></ResponseStatus>\n";
}

// Takes digits only, without sign or spaces. Nine digits reach at most 999,999,999, which fits an
// int, so the sum can't overflow. On failure *out keeps its value, and callers count on that for
// their defaults.
bool ParseInt(const std::string& s, int* out)
{
    if (s.empty() || s.size() > 9)
        return false;
    int v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
    }
    *out = v;
    return true;
}

// Text of the child element name of root, or null.
const char* ChildText(const tinyxml2::XMLElement* root, const char* name)
{
    // An absent element gives null and an empty one "", so callers can tell them apart. The text
    // belongs to the XML document and is valid only as long as that is.
    const tinyxml2::XMLElement* e = root ? root->FirstChildElement(name) : nullptr;
    return e ? (e->GetText() ? e->GetText() : "") : nullptr;
}

std::string TimeText(const TarnlinkTime& t)
{
    char text[20];
    wire::WriteTimeText(t, text, sizeof text);
    return text;
}

// "Basic <base64 of user:password>" -> user and password.
bool DecodeBasic(const char* header, std::string* user, std::string* password)
{
    // The scheme is matched exactly, capital B and one space included.
    if (!header || std::strncmp(header, "Basic ", 6) != 0)
        return false;
    std::string b64(header + 6);
    while (!b64.empty() && b64.back() == ' ')
        b64.pop_back();
    // Base64 comes in groups of four characters. The size limit also keeps the buffer below small.
    if (b64.empty() || b64.size() > 1024 || b64.size() % 4 != 0)
        return false;
    std::vector<unsigned char> out(b64.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the bytes the padding stands for.
    size_t len = size_t(n);
    // Example: "YTo=" stands for "a:". The decoder reports 3 bytes, and the one "=" brings that
    // down to 2.
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len;
    const std::string text(reinterpret_cast<const char*>(out.data()), len);
    // Splits at the first colon, so a password may hold colons but a user name can't: "a:b:c" is
    // user a with password b:c.
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    *user = text.substr(0, colon);
    *password = text.substr(colon + 1);
    return true;
}

}  // namespace

// Declared between the two anonymous namespaces to keep external linkage. Inside one of them it
// would name a different function, private to this source.
MHD_Result AnswerAlbumFile(Device::Impl* d, MHD_Connection* c, const AlbumFile& f);

namespace {

// What one request gathers across several OnAccess calls. The first call creates it and
// OnCompleted deletes it.
struct WebRequest {
    std::string body;
    bool too_large = false;
};

// Queues one complete answer. The library copies the body, so a caller may pass a string that ends
// with its own scope.
MHD_Result Answer(MHD_Connection* c, unsigned status, const std::string& body, bool challenge)
{
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    if (!body.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/xml; charset=utf-8");
    if (challenge)
        MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"K2V device\"");
    // One request per connection, as the clients of the web port use it.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    // Queueing takes the library's own reference to the response. The destroy that follows gives
    // up only the one held here, and is needed whether or not queueing worked.
    const MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

// libmicrohttpd calls this several times for one request: first with the headers, then with each
// piece of the body, and finally with an upload size of 0. Only that last call answers.
MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                    const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    auto* d = static_cast<Device::Impl*>(cls);
    auto* req = static_cast<WebRequest*>(*con_cls);
    // The first call just attaches the request state. The body has not been read at this point.
    if (!req) {
        *con_cls = req = new WebRequest;
        return MHD_YES;
    }
    // Setting the size to 0 tells the library that the piece was used up. That also happens to
    // pieces over the limit, so the upload runs to its end and the refusal is sent then.
    if (*upload_data_size) {
        if (req->body.size() + *upload_data_size > kMaxBody)
            req->too_large = true;
        else
            req->body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    // MHD_NO makes the library close the connection without a response. This comes before the
    // credentials check, so not even a 401 goes out.
    if (!d->online || d->stalled)
        return MHD_NO;  // a device that is away answers nothing
    if (req->too_large)
        return Answer(c, MHD_HTTP_CONTENT_TOO_LARGE, "", false);
    std::string user, password;
    if (!DecodeBasic(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION), &user,
                     &password) ||
        !d->CheckAccount(user, password))
        return Answer(c, MHD_HTTP_UNAUTHORIZED, "", true);
    std::string path = url ? url : "/";
    // Album files are answered directly and don't pass through Cgi, whose answers are a status and
    // a string.
    if (method && std::strcmp(method, "GET") == 0)
        if (const auto file = d->AlbumFileAt(path))
            return AnswerAlbumFile(d, c, *file);
    // libmicrohttpd hands the path without its query; put it back.
    std::string query;
    // Joins the arguments back as key=value pairs with "&" between them. A key without a value
    // comes out as "key=".
    MHD_get_connection_values(
        c, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            auto* q = static_cast<std::string*>(cls);
            *q += (q->empty() ? "" : "&") + std::string(key) + "=" + (value ? value : "");
            return MHD_YES;
        },
        &query);
    if (!query.empty())
        path += "?" + query;
    const Device::Impl::CgiAnswer a = d->Cgi(method ? method : "", path, req->body, user);
    return Answer(c, unsigned(a.status), a.body, false);
}

// The library calls this once a request is over, also when it was cut short, so the state is freed
// on those paths too. Deleting null does nothing if no state was attached.
void OnCompleted(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    delete static_cast<WebRequest*>(*con_cls);
    *con_cls = nullptr;
}

}  // namespace

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the bytes differ, and the loop goes on after a
// match.
bool Device::Impl::CheckAccount(const std::string& user, const std::string& password) const
{
    bool ok = false;
    for (const Account& a : opt.accounts)
        if (a.user == user && a.password.size() == password.size() &&
            CRYPTO_memcmp(a.password.data(), password.data(), password.size()) == 0)
            ok = true;
    return ok;
}

// Opens the web port on opt.address, which must be a dotted IPv4 address. On success web holds the
// daemon until StopWeb.
bool Device::Impl::StartWeb(std::string* error)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opt.web_port);
    if (inet_pton(AF_INET, opt.address.c_str(), &addr.sin_addr) != 1) {
        *error = "bad web address " + opt.address;
        return false;
    }
    // The port argument is 0 because the socket address option carries the port. Two pool threads
    // serve the requests, so OnAccess and Cgi can run twice at once and shared device state needs
    // mu. The timeout is in seconds, and the option list must close with MHD_OPTION_END.
    web = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &OnAccess, this,
                           MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_LIMIT, 32u,
                           MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_THREAD_POOL_SIZE, 2u,
                           MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr, MHD_OPTION_END);
    if (!web) {
        *error = "cannot open the web port " + std::to_string(opt.web_port);
        return false;
    }
    // Reads back the port in use: with web_port 0 in the options the system picks a free one. If
    // the lookup fails, web_port keeps its value.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(web, MHD_DAEMON_INFO_LISTEN_FD);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (info && ::getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        web_port = ntohs(bound.sin_port);
    return true;
}

// Does nothing when the port is not open, so a second call is fine. Don't call it with mu held: it
// waits for running requests, and one of them may be waiting for mu.
void Device::Impl::StopWeb()
{
    if (web)
        MHD_stop_daemon(web);  // waits for running requests
    web = nullptr;
}

// Routes by path. In each of the path branches here the method is checked before the arguments, so
// a wrong method gives 405 whatever the query says. The caller must have checked the account
// already, as user serves only for the log.
Device::Impl::CgiAnswer Device::Impl::Cgi(const std::string& method, const std::string& target,
                                          const std::string& body, const std::string& user)
{
    // Without a "?" q is npos, and substr then returns the whole target as the path.
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    auto not_allowed = CgiAnswer{405, ""};
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

    if (path == "/cgi-bin/deviceInfo.cgi") {
        if (method != "GET")
            return not_allowed;
        const Identity& id = opt.identity;
        std::string version;
        {
            // Holds the lock just long enough to copy the version. The text is built without it.
            std::lock_guard<std::mutex> lock(mu);
            version = firmware;
        }
        std::ostringstream x;
        x << head << "<DeviceInfo><model>" << XmlEscape(id.board_type) << "</model><serialNumber>"
          << XmlEscape(id.serial) << "</serialNumber><firmwareVersion>" << XmlEscape(version)
          << "</firmwareVersion><macAddress>" << XmlEscape(id.mac) << "</macAddress><channelCount>" << channels.size()
          << "</channelCount></DeviceInfo>\n";
        return {200, x.str()};
    }
    if (path == "/cgi-bin/time.cgi") {
        if (method != "GET")
            return not_allowed;
        int64_t clock = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The device's clock is the host's time plus an offset, so it keeps running and can
            // differ from the host without changing it.
            clock = int64_t(std::time(nullptr)) + clock_offset;
        }
        return {200, head + "<Time><localTime>" + TimeText(FromUtcEpoch(clock)) + "</localTime></Time>\n"};
    }
    if (path == "/cgi-bin/configBlock.cgi") {
        // A configuration block as raw bytes: GET reads up to length
        // bytes, PUT writes the body. 404: the device has no such block.
        if (method != "GET" && method != "PUT")
            return not_allowed;
        // Holds one query value at a time, so block is parsed before channel overwrites it. "-1"
        // is compared as text because ParseInt takes no sign.
        std::string v;
        int block = 0, channel = 0, length = 0;
        // Channel -1: a block of the whole device.
        if (!QueryValue(query, "block", &v) || !ParseInt(v, &block) || !QueryValue(query, "channel", &v) ||
            !(v == "-1" ? (channel = -1, true) : ParseInt(v, &channel)))
            return {400, ""};
        // Covers both branches, since ConfigGetLocked and ConfigSetLocked do their work under this
        // lock.
        std::lock_guard<std::mutex> lock(mu);
        if (method == "GET") {
            if (!QueryValue(query, "length", &v) || !ParseInt(v, &length) || length < 1 ||
                length > TARNLINK_CONFIG_DATA_MAX)
                return {400, ""};
            std::vector<uint8_t> data;
            // A failed read of whatever kind becomes a 404.
            if (ConfigGetLocked(block, channel, uint32_t(length), &data) != TARNLINK_OK)
                return {404, ""};
            return {200, std::string(data.begin(), data.end())};
        }
        if (body.empty() || body.size() > TARNLINK_CONFIG_DATA_MAX)
            return {400, ""};
        const auto* p = reinterpret_cast<const uint8_t*>(body.data());
        const int32_t status = ConfigSetLocked(block, channel, std::span<const uint8_t>(p, body.size()));
        // The result goes into the HTTP status here, not into a statusCode body: 507 when the
        // device has no room, 400 for other failures.
        return {status == TARNLINK_OK ? 200 : status == TARNLINK_ERR_NO_RESOURCE ? 507 : 400, ""};
    }
    if (path == "/cgi-bin/channelName.cgi") {
        if (method != "GET" && method != "PUT")
            return not_allowed;
        std::string v;
        int channel = -1;
        // Channels count from 0 here. ParseInt yields no negative number, so the cast keeps the
        // value.
        if (!QueryValue(query, "channel", &v) || !ParseInt(v, &channel) || size_t(channel) >= channels.size())
            return {200, Status(TARNLINK_ERR_BAD_ARG)};
        std::lock_guard<std::mutex> lock(mu);
        if (method == "GET")
            return {200, head + "<ChannelName><channel>" + std::to_string(channel) + "</channel><name>" +
                             XmlEscape(channels[size_t(channel)].name) + "</name></ChannelName>\n"};
        // name points into doc, so doc has to stay in scope until the name has been set.
        tinyxml2::XMLDocument doc;
        const char* name = doc.Parse(body.c_str(), body.size()) == tinyxml2::XML_SUCCESS
                               ? ChildText(doc.FirstChildElement("ChannelName"), "name")
                               : nullptr;
        // The limit counts bytes, not characters: with two-byte UTF-8 letters 31 fit.
        if (!name || std::strlen(name) == 0 || std::strlen(name) > 63)
            return {200, Status(TARNLINK_ERR_BAD_ARG)};
        SetChannelNameLocked(size_t(channel), name);
        logs.Add({int64_t(std::time(nullptr)), 2, 102, channel, user, "name"});
        return {200, Status(TARNLINK_OK)};
    }
    if (path == "/cgi-bin/recordSearch.cgi") {
        if (method != "POST")
            return not_allowed;
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLElement* root =
            doc.Parse(body.c_str(), body.size()) == tinyxml2::XML_SUCCESS ? doc.FirstChildElement("RecordSearch") : nullptr;
        const char* ch = ChildText(root, "channel");
        const char* start = ChildText(root, "start");
        const char* end = ChildText(root, "end");
        // Optional: without it mask stays 0 and is passed on like that.
        const char* types = ChildText(root, "types");
        int channel = -1, mask = 0;
        TarnlinkTime ts, te;
        int64_t from = 0, to = 0;
        // The order matters: the null checks stand before ParseInt and strlen, which need real
        // text. An end equal to the start is accepted, an earlier one is not.
        if (!ch || !start || !end || !ParseInt(ch, &channel) || size_t(channel) >= channels.size() ||
            (types && !ParseInt(types, &mask)) ||
            !wire::ParseTimeText(std::span(reinterpret_cast<const uint8_t*>(start), std::strlen(start)), ts) ||
            !wire::ParseTimeText(std::span(reinterpret_cast<const uint8_t*>(end), std::strlen(end)), te) ||
            !ToEpoch(ts, &from) || !ToEpoch(te, &to) || to < from)
            return {200, Status(TARNLINK_ERR_BAD_ARG)};
        // Seconds become microseconds, and the end is stretched over its whole last second. A
        // search from 10 to 10 covers 10,000,000 to 10,999,999.
        const auto found = index.Find(channel, uint32_t(mask), from * 1000000, to * 1000000 + 999999);
        std::ostringstream x;
        x << head << "<RecordList><count>" << found.size() << "</count>";
        for (const Recording* r : found) {
            const TarnlinkRecordSearchEntry e = r->Entry();
            x << "<Record><type>" << e.record_type << "</type><start>" << e.start << "</start><end>" << e.end
              << "</end><sizeKiB>" << e.size_kib << "</sizeKiB></Record>";
        }
        x << "</RecordList>\n";
        return {200, x.str()};
    }
    if (path == "/cgi-bin/file.cgi") {
        if (method != "DELETE")
            return not_allowed;
        std::string name;
        // The name is checked before it is joined to upload_dir. Without an upload directory there
        // is nothing to delete from, and the request counts as a bad argument.
        if (opt.upload_dir.empty() || !QueryValue(query, "name", &name) || !wire::FileNameValid(name))
            return {200, Status(TARNLINK_ERR_BAD_ARG)};
        return {200, Status(::unlink((opt.upload_dir + "/" + name).c_str()) == 0 ? TARNLINK_OK : TARNLINK_ERR_DEVICE)};
    }
    CgiAnswer album_answer;
    // Asked last, after the fixed paths. When it returns false the path is unknown and gets the
    // 404.
    if (method == "GET" && AlbumCgi(path, query, &album_answer))
        return album_answer;
    return {404, ""};
}

}  // namespace devsim
