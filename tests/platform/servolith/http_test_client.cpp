#include "http_test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testing_http {

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

Response Send(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
              const std::vector<std::string>& headers, bool send_empty_body)
{
    static CurlInit init;
    Response r;
    CURL* curl = curl_easy_init();
    if (!curl)
        return r;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* list = nullptr;
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || send_empty_body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (list)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.curl_code = int(curl_easy_perform(curl));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
}

Response Put(uint16_t port, const std::string& body)
{
    return Send(port, "PUT", "/Schedora", body, {"Content-Type: application/xml"});
}

Response Post(uint16_t port, const std::string& body) { return Send(port, "POST", "/Schedora", body); }

RawConnection::RawConnection(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RawConnection::Send(const std::string& bytes)
{
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool RawConnection::ClosedWithin(int timeout_ms)
{
    bool closed = false;
    Read(timeout_ms, &closed);
    return closed;
}

std::string RawConnection::ReadAll(int timeout_ms) { return Read(timeout_ms, nullptr); }

namespace {

// Where the body of an answer begins, and its length; false while the
// head has not come whole.
bool AnswerHead(const std::string& got, size_t* body_at, size_t* length)
{
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    *body_at = end + 4;
    *length = 0;
    const std::string head = got.substr(0, end);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
            *length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            break;
        }
    }
    return true;
}

bool WholeAnswer(const std::string& got)
{
    size_t body_at = 0, length = 0;
    return AnswerHead(got, &body_at, &length) && got.size() >= body_at + length;
}

}  // namespace

std::string RawConnection::ReadAnswer(int timeout_ms)
{
    const std::string got = Read(timeout_ms, nullptr, &WholeAnswer);
    size_t body_at = 0, length = 0;
    if (!WholeAnswer(got) || !AnswerHead(got, &body_at, &length))
        return "";
    return got.substr(body_at, length);
}

std::string RawConnection::Read(int timeout_ms, bool* closed, bool (*whole)(const std::string&))
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return got;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[512];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            return got;
        }
        got.append(buf, size_t(n));
        if (whole && whole(got))
            return got;
    }
}

}  // namespace testing_http
