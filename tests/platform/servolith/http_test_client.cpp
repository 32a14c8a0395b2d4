/*
 * Drives loopback servers in three ways: whole HTTP exchanges through libcurl, raw bytes on one
 * blocking TCP socket, and a thread that holds many connections open. The raw connection's waits
 * all end in Read, a poll-and-recv loop with one fixed end time; its callers differ in whether
 * they ask about the close or pass a test for a whole answer. The flood's thread alone opens and
 * closes its client sockets, working from one epoll set. An eventfd in that set lets the
 * destructor wake the thread, which must be joined before the shared descriptors are closed.
 */
#include "http_test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <chrono>
#include <cstdlib>

namespace testing_http {

namespace {

// libcurl may call this several times for one response, so it appends. Returning less than size *
// n would make libcurl abort the transfer.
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
    // A function-local static is set up once even when several test threads make their first call
    // together.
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
    // Keeps libcurl from using signals for its time-outs, which would not suit calls from several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    // Replaces only the method word; whether a body goes out is decided by the POSTFIELDS options
    // below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty() || send_empty_body) {
        // libcurl keeps this pointer without copying, so body must outlive the perform call. The
        // explicit size lets NUL bytes through and makes an empty body a real one of length 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    if (list)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.curl_code = int(curl_easy_perform(curl));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The header list is borrowed by the handle, so it is freed only after the transfer.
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
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test binary. A partial send is false too.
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
    // Starts at the first line break, so the status line is skipped. In "HTTP/1.1 200
    // OK\r\nContent-Length: 2\r\n\r\nok" the head ends at 34, the body begins at 38 and the answer
    // is whole at 40 bytes. Without the header the length stays 0.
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
    // The end is fixed once, so a server that trickles bytes cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return got;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the clock check, which alone decides when
        // to give up.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[512];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // An orderly end and an error such as a reset both count as closed. The flag is only ever
        // set to true here, so the caller starts it at false.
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

ConnectionFlood::ConnectionFlood(uint16_t port, int connections, std::string opening)
    : port_(port), opening_(std::move(opening))
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_fd_;
    // On failure no thread is started, and the destructor closes whichever descriptors were made.
    if (epoll_fd_ < 0 || stop_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0)
        return;
    started_ = true;
    thread_ = std::thread([this, connections] { Run(connections); });
}

ConnectionFlood::~ConnectionFlood()
{
    if (thread_.joinable()) {
        // An eventfd takes writes of exactly eight bytes; this one makes stop_fd_ readable and
        // ends Run's epoll_wait.
        const uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0)
        close(stop_fd_);
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
}

void ConnectionFlood::SendOpening(int fd)
{
    if (!opening_.empty())
        (void)!send(fd, opening_.data(), opening_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

int ConnectionFlood::OpenOne(bool* connecting)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool done = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    *connecting = !done && errno == EINPROGRESS;
    // A connect still under way reports its end as an event, as a drop does.
    epoll_event ev{};
    // EPOLLOUT is asked for only while an opening waits to be sent: a connected socket is nearly
    // always writable and would wake the loop without pause.
    ev.events = EPOLLIN | EPOLLRDHUP | (*connecting && !opening_.empty() ? uint32_t(EPOLLOUT) : 0u);
    ev.data.fd = fd;
    if ((!done && !*connecting) || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return -1;
    }
    if (done)
        SendOpening(fd);
    // Counts connects still under way as well, so one that fails later stays in the count.
    ++opened_;
    return fd;
}

void ConnectionFlood::Run(int connections)
{
    std::set<int> open, connecting;
    // Sockets in open plus missing always add up to connections at the top of the loop. With 3
    // wanted and 1 dropped, missing is 1 and one socket is opened.
    int missing = connections;
    for (;;) {
        for (; missing > 0; --missing) {
            bool under_way = false;
            const int fd = OpenOne(&under_way);
            if (fd < 0)
                break;
            open.insert(fd);
            if (under_way && !opening_.empty())
                connecting.insert(fd);
        }
        epoll_event events[128];
        // With sockets missing (descriptors ran out), try again soon.
        const int n = epoll_wait(epoll_fd_, events, 128, missing > 0 ? 10 : 100);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stop_fd_) {
                for (int s : open)
                    close(s);
                return;
            }
            const bool ended = events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
            // The erase succeeds once per socket, so its opening is sent only once.
            if ((events[i].events & EPOLLOUT) && !ended && connecting.erase(fd)) {
                SendOpening(fd);
                epoll_event ev{};
                // Drops EPOLLOUT now that the opening has been sent.
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.fd = fd;
                epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
            }
            // Whatever the server sends is read and dropped; its end (or a
            // failed connect) opens a new connection in its place.
            char buf[512];
            // One read per event is enough: epoll is level-triggered here and reports the socket
            // again while bytes remain.
            const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0 && !ended)
                continue;
            // Nothing to read is normal after a mere writable event; a result of 0 or another
            // error falls through to the close.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !ended)
                continue;
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            open.erase(fd);
            connecting.erase(fd);
            ++missing;
        }
    }
}

}  // namespace testing_http
