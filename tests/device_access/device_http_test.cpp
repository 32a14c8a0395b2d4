/*
 * Runs the device HTTP client against a throwaway TCP listener on the loopback address and checks
 * the result code, the returned body and the bytes that were sent. A test builds a ScriptedServer,
 * points a CgiLogin at its port and calls CgiTransferV2OverHttp on its own thread, while the
 * server's thread reads the request, stores it under a mutex and plays back the reply. The server
 * is destroyed after the transfer has returned, so with a held connection the client has to finish
 * without seeing a close. The remaining tests check URL splitting, request text and Base64 without
 * a socket.
 */
#include "protocol/device_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace Protocol;

// A scripted device web port on 127.0.0.1: accepts one connection, reads the
// request (headers and Content-Length body), sends the canned reply pieces,
// then closes, or holds the connection open until stopped.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> pieces, bool hold_open = false)
        : pieces_(std::move(pieces)), hold_open_(hold_open)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so the kernel picks a free port and getsockname
        // reads it back. Tests running side by side do not compete for a fixed one.
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        listen(fd_, 4);
        // The socket is already listening, so a client can connect before the thread reaches
        // accept. The thread starts here and not in the initializer list because Serve uses stop_,
        // m_ and request_, which are declared after thread_ and would not be constructed yet.
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer()
    {
        // The flag must be set before the join, since a Serve that is still waiting for a client
        // would otherwise never return. The listening socket is closed last because the thread
        // polls it.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string request()
    {
        std::lock_guard l(m_);
        return request_;
    }
    int connections() const { return connections_; }

private:
    bool WaitReadable(int fd)
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms limit brings the loop back to stop_ when the peer is silent. A hang-up
            // also counts as readable here; the recv that follows then returns 0 or less and ends
            // the read loop.
            if (poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    void Serve()
    {
        if (!WaitReadable(fd_))
            return;
        int c = accept(fd_, nullptr, nullptr);
        ++connections_;
        std::string req;
        char buf[4096];
        // npos means that the blank line ending the headers has not arrived yet; afterwards need
        // holds the full request size in bytes.
        size_t need = std::string::npos;
        while (WaitReadable(c)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, size_t(n));
            size_t end = req.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t cl = req.find("Content-Length: ");
                // The 4 covers the blank line's CRLFCRLF and the 16 is the length of
                // "Content-Length: ". With a 9-byte body the request is complete at end + 13
                // bytes, without the header at end + 4. Requiring cl < end ignores the same text
                // inside a body.
                need = end + 4 + (cl != std::string::npos && cl < end ? std::atoi(req.c_str() + cl + 16) : 0);
            }
            if (need != std::string::npos && req.size() >= need)
                break;
        }
        {
            // Stored before the first reply byte goes out, so a test that has received its reply
            // can read the whole request.
            std::lock_guard l(m_);
            request_ = req;
        }
        for (const std::string& p : pieces_) {
            // The client may have given up and closed already, for instance after an oversized
            // length. MSG_NOSIGNAL makes that an error return instead of a SIGPIPE that would end
            // the test process.
            send(c, p.data(), p.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // separate receives on the client
        }
        if (hold_open_)
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // For a reply with neither a length nor chunks, this close is what marks the end of the
        // body.
        close(c);
    }

    std::vector<std::string> pieces_;
    bool hold_open_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::string request_;
};

// The offset makes translated codes recognisable: a statusCode of 4 must come back as 5004, which
// shows that the device's code went through the caller's function.
int Translate(int device_code) { return 5000 + device_code; }

// The pointers are not owned, so they must refer to literals or to strings that live until the
// tests have run.
struct CgiCase {
    const char* name;
    const char* request;
    std::vector<std::string> reply;
    bool hold_open;
    int expect_result;
    const char* expect_body;  // nullptr: no buffer handed out
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a raw
// byte dump.
void PrintTo(const CgiCase& c, std::ostream* os) { *os << c.name; }

class CgiTransfer : public testing::TestWithParam<CgiCase> {};

TEST_P(CgiTransfer, ResultAndBody)
{
    const CgiCase& c = GetParam();
    ScriptedServer server(c.reply, c.hold_open);
    CgiLogin login{"127.0.0.1", server.port(), "admin", "secret"};
    HttpTimeouts quick{1000, 300};
    char* reply = nullptr;
    int reply_len = -1;
    const std::string req = c.request;
    // The length passed counts the terminating zero, hence size() + 1.
    const int rc = CgiTransferV2OverHttp(login, req.c_str(), int(req.size()) + 1, &reply, &reply_len, Translate, quick);
    EXPECT_EQ(rc, c.expect_result);
    // An empty string and nullptr are different expectations: a 200 with length 0 still hands out
    // a buffer holding just the terminator, with reply_len 0, while a failed transfer leaves the
    // pointer null.
    if (c.expect_body) {
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::string(reply, size_t(reply_len)), c.expect_body);
        EXPECT_EQ(reply[reply_len], '\0');
    } else {
        EXPECT_EQ(reply, nullptr);
    }
    // The caller owns the buffer and releases it with free, which does nothing for null.
    std::free(reply);
}

const std::string kGet = "GET /cgi-bin/status?ch=1 HTTP/1.0\r\nHost: ignored\r\n\r\n";
const std::string kPost = "POST /cgi-bin/set HTTP/1.1\r\nContent-Length: 9\r\n\r\n<a>1</a>\n";
const std::string kPut = "PUT /cgi-bin/set HTTP/1.1\r\nContent-Length: 9\r\n\r\n<a>1</a>\n";

// Chunk sizes are hexadecimal: "18" announces the 24 bytes from "sCode>4" to "</r>", and "21"
// announces 33. The PUT case cuts the statusCode tag between two chunks, so the element can be
// found only after the chunks are joined. Cases with hold_open true must finish without a close
// from the server, either because the headers settle the matter or because the client gives up.
INSTANTIATE_TEST_SUITE_P(
    Replies, CgiTransfer,
    testing::Values(
        CgiCase{"ok_with_length", kGet.c_str(), {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, 0, "hello"},
        CgiCase{"status_code_element", kGet.c_str(),
                {"HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n<r><statusCode>1</statusCode>"}, false, 5001, nullptr},
        CgiCase{"unauthorized", kGet.c_str(), {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, false, 10221, nullptr},
        CgiCase{"not_found", kGet.c_str(), {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, false, 10240, nullptr},
        CgiCase{"server_error", kGet.c_str(), {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}, false, 10240, nullptr},
        CgiCase{"redirect", kGet.c_str(), {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, false, 10222, nullptr},
        CgiCase{"no_length_read_to_close", kGet.c_str(), {"HTTP/1.1 200 OK\r\n\r\nfirst ", "second"}, false, 0,
                "first second"},
        CgiCase{"zero_length_does_not_wait", kGet.c_str(), {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, 0, ""},
        CgiCase{"chunked_get", kGet.c_str(),
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"},
                false, 0, "hello world"},
        CgiCase{"chunked_post_reads_the_body", kPost.c_str(),
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, false, 0,
                "hello"},
        // A refused setting: the device's code reaches the caller whatever
        // the method and the framing of the reply.
        CgiCase{"chunked_put_status_code", kPut.c_str(),
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n<r><statu", "18\r\nsCode>4</statusCode></r>\r\n0\r\n\r\n"},
                false, 5004, nullptr},
        CgiCase{"chunked_post_status_code", kPost.c_str(),
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n21\r\n<r><statusCode>4</statusCode></r>\r\n0\r\n\r\n"},
                false, 5004, nullptr},
        CgiCase{"put_body_to_close_status_code", kPut.c_str(),
                {"HTTP/1.1 200 OK\r\n\r\n<r><statusCode>", "7</statusCode></r>"}, false, 5007, nullptr},
        CgiCase{"post_body_to_close_status_code", kPost.c_str(),
                {"HTTP/1.1 200 OK\r\n\r\n<r><statusCode>", "7</statusCode></r>"}, false, 5007, nullptr},
        CgiCase{"no_content_does_not_wait_for_a_body", kGet.c_str(), {"HTTP/1.1 204 No Content\r\n\r\n"}, true, 10222,
                nullptr},
        CgiCase{"never_answers", kGet.c_str(), {}, true, 10220, nullptr},
        CgiCase{"oversized_length", kGet.c_str(), {"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nabc"}, true,
                10220, nullptr},
        CgiCase{"oversized_chunk", kGet.c_str(),
                {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc"}, true, 10220, nullptr},
        CgiCase{"short_body_then_close", kGet.c_str(), {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, false, 10220,
                nullptr},
        CgiCase{"status_line_without_reason", kGet.c_str(), {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"}, false, 10220,
                nullptr},
        CgiCase{"delete_ok_is_not_success", "DELETE /x HTTP/1.1\r\n\r\n", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                false, 10222, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CgiTransferRequest, SendsPathQueryHostAuthorizationAndBody)
{
    ScriptedServer get_server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    CgiLogin login{"127.0.0.1", get_server.port(), "admin", "secret"};
    char* reply = nullptr;
    int len = 0;
    // The timeouts argument is left out here, so the defaults apply.
    ASSERT_EQ(CgiTransferV2OverHttp(login, kGet.c_str(), int(kGet.size()) + 1, &reply, &len, Translate), 0);
    std::free(reply);
    const std::string req = get_server.request();
    // rfind with position 0 matches only at the start of the text. The caller's HTTP/1.0 goes out
    // as HTTP/1.1, and the next check shows its Host line replaced by the login's address and
    // port.
    EXPECT_EQ(req.rfind("GET /cgi-bin/status?ch=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(get_server.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(req.find("Authorization: Basic YWRtaW46c2VjcmV0\r\n"), std::string::npos);
    EXPECT_NE(req.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(req.find("Content-Type: text/xml,charset=utf-8\r\n"), std::string::npos);

    // A ScriptedServer accepts a single connection, so the second transfer needs its own server
    // and port.
    ScriptedServer post_server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    login.http_port = post_server.port();
    reply = nullptr;
    ASSERT_EQ(CgiTransferV2OverHttp(login, kPost.c_str(), int(kPost.size()) + 1, &reply, &len, Translate), 0);
    std::free(reply);
    const std::string post = post_server.request();
    EXPECT_NE(post.find("Content-Length: 9\r\n"), std::string::npos);
    // The request ends exactly with the 9 body bytes, so the terminating zero counted in the
    // length argument is not sent.
    EXPECT_EQ(post.substr(post.size() - 9), "<a>1</a>\n");

    // A method in lower case is refused before any connection.
    ScriptedServer idle({});
    login.http_port = idle.port();
    const std::string lower = "get / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(CgiTransferV2OverHttp(login, lower.c_str(), int(lower.size()) + 1, &reply, &len, Translate), 10220);
    EXPECT_EQ(idle.connections(), 0);
}

TEST(DeviceHttp, UrlSplittingAndHostLine)
{
    // A missing port becomes 80 and a missing path becomes "/", while a query stays part of the
    // path. 99999 is refused because a port has to fit in 16 bits.
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://10.0.0.5:8080/a/b?c=1", true, "10.0.0.5", 8080, "/a/b?c=1"},
        {"http://10.0.0.5/a", true, "10.0.0.5", 80, "/a"},
        {"http://10.0.0.5:81", true, "10.0.0.5", 81, "/"},
        {"http://cam.local", true, "cam.local", 80, "/"},
        {"http://10.0.0.5/a:b", false, "", 0, ""},  // path colon without a port
        {"http://", false, "", 0, ""},
        {"ftp://10.0.0.5/", false, "", 0, ""},
        {"http://10.0.0.5:99999/", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        DeviceHttpRequest r;
        r.url = c.url;
        ASSERT_EQ(SplitUrl(r), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.path, c.path);
    }
    DeviceHttpRequest r;
    r.url = "http://10.0.0.5/x";
    ASSERT_TRUE(SplitUrl(r));
    const std::string t = BuildRequestText(kHttpGet, r);
    // Port 80 is left out of the Host line, whereas the transfer test above expects its
    // non-default port to be written there.
    EXPECT_EQ(t.rfind("GET /x HTTP/1.1\r\nHost: 10.0.0.5\r\nAccept: */*\r\n", 0), 0u) << t;
}

TEST(DeviceHttp, Base64MatchesRfc4648Vectors)
{
    // Input lengths 0 to 6 cover each remainder modulo 3 twice or more: one leftover byte gives
    // two padding signs, two give one, and none gives no padding.
    const std::pair<const char*, const char*> v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : v)
        EXPECT_EQ(Base64Encode(in), out) << in;
}

}  // namespace
